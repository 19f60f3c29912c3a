"""The file a save writes, replacing its target atomically.

The content goes to a new file in the target's folder: unnamed where the system has O_TMPFILE
(and /proc, through which it gets its name), so that a process killed at any moment leaves
nothing behind; else a hidden named one beside the target, removed on any failure. Only once
it is complete and on disk does it get a name and replace the target, and the folder is synced
after the rename. A target that is a symbolic link is followed: the file it points to is
replaced and the link stays. The target's permission bits are kept.
"""

from __future__ import annotations

import errno
import os
from typing import Any, Optional


def followed(path: str) -> str:
    """The file a chain of symbolic links at `path` ends in (`path` itself when it is not a
    link or does not exist), so that a save replaces the file a link points to, not the link."""
    for _ in range(40):  # the system's own limit on links in a path, so that a cycle fails
        try:
            link = os.readlink(path)
        except OSError:
            return path
        path = os.path.join(os.path.dirname(path), link)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


class ReplacingFile:
    """The file a save writes: unnamed in the target's folder where the system allows it,
    named (hidden, beside the target) where not; it replaces the target at `commit`, and
    nothing of it remains without one."""

    def __init__(self, target: str) -> None:
        self.target = target
        self.folder = os.path.dirname(os.path.abspath(target))
        self.temporary: Optional[str] = None
        self.unnamed = False
        self.descriptor = self._open()

    def _open(self) -> int:
        # Mode 0666 lets the umask decide, as it does for any file a save creates.
        # The unnamed file gets its name through /proc (linkat with AT_EMPTY_PATH needs a
        # capability most processes lack), so it is of use only where /proc is mounted.
        unnamed = getattr(os, "O_TMPFILE", 0)
        if unnamed and os.path.isdir("/proc/self/fd"):
            try:
                descriptor = os.open(self.folder, unnamed | os.O_WRONLY | os.O_CLOEXEC, 0o666)
            except OSError as error:
                # File systems (and kernels) without it refuse it thus; a missing or read-only
                # folder is refused by the named fallback as well.
                if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT):
                    raise
            else:
                self.unnamed = True
                return descriptor
        for _ in range(100):
            name = self._temporary_name()
            try:
                descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0), 0o666)
            except FileExistsError:
                continue
            self.temporary = name
            return descriptor
        raise FileExistsError(errno.EEXIST, "no free temporary name", self.target)

    def _temporary_name(self) -> str:
        # Hidden and named after the target, so that a leftover (a crash of the machine
        # between the link and the rename) shows what it belonged to.
        return os.path.join(self.folder, ".%s.%s.tmp" % (os.path.basename(self.target), os.urandom(8).hex()))

    def write(self, piece: Any) -> None:
        view = memoryview(piece).cast("B")
        while view:
            written = os.write(self.descriptor, view)
            view = view[written:]

    def commit(self) -> None:
        # The data reaches the disk before the name does, so that after a crash the name never
        # stands for a file whose content is still missing.
        os.fsync(self.descriptor)
        # Replacing a file keeps its permissions (best effort: a file of another owner keeps
        # the new file's default mode); a new one has what the umask gives it.
        try:
            os.fchmod(self.descriptor, os.stat(self.target).st_mode & 0o7777)
        except OSError:
            pass
        if self.unnamed:
            self._link()
        os.replace(self.temporary, self.target)  # type: ignore[arg-type]
        self.temporary = None

    def _link(self) -> None:
        # With a folder descriptor, os.link calls linkat, which follows the /proc link to the
        # open file (without one it calls link, which would link the /proc entry itself).
        folder = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for _ in range(100):
                name = self._temporary_name()
                try:
                    os.link(
                        "/proc/self/fd/%d" % self.descriptor, os.path.basename(name), dst_dir_fd=folder, follow_symlinks=True
                    )
                except FileExistsError:
                    continue
                self.temporary = name
                return
        finally:
            os.close(folder)
        raise FileExistsError(errno.EEXIST, "no free temporary name", self.target)

    def __enter__(self) -> "ReplacingFile":
        return self

    def __exit__(self, *failure: Any) -> None:
        os.close(self.descriptor)
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass


def sync_folder(folder: str) -> None:
    """Make the rename durable. Folders cannot be opened on every system (Windows): there the
    rename is as durable as the system makes it."""
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)
