"""The progress display of `vireo.Index.add(..., progress=True)`: a tqdm bar when tqdm is
installed (an optional dependency), else a line on stderr rewritten in place."""

from __future__ import annotations

import importlib
import sys
from types import TracebackType
from typing import Any, Optional, Type


class Progress:
    """Counts points added out of `total`; a context manager that closes the display."""

    def __init__(self, total: int, description: str) -> None:
        self._total = total
        self._done = 0
        self._description = description
        self._bar: Any = None
        try:
            tqdm = importlib.import_module("tqdm")
        except ImportError:
            self._show_line()
        else:
            self._bar = tqdm.tqdm(total=total, desc=description, unit="points")

    def advance_to(self, done: int) -> None:
        """Show `done` points added so far (never fewer than shown before)."""
        done = min(int(done), self._total)
        if done <= self._done:
            return
        if self._bar is not None:
            self._bar.update(done - self._done)
        self._done = done
        if self._bar is None:
            self._show_line()

    def _show_line(self) -> None:
        percent = 100.0 * self._done / self._total if self._total else 100.0
        sys.stderr.write("\r%s: %d/%d points (%.0f%%)" % (self._description, self._done, self._total, percent))
        sys.stderr.flush()

    def __enter__(self) -> "Progress":
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if self._bar is not None:
            self._bar.close()
        else:
            # Ends the line, so that what is printed next starts on a fresh one.
            sys.stderr.write("\n")
            sys.stderr.flush()
