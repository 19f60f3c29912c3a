"""The storage lifecycle of a distributed index: readers pin the version they read, and
`vacuum` deletes what no retained version needs.

A **pin** is an empty file ``pins/<version, 12 digits>-<reader>-<time>.pin`` that a reader
writes when it starts reading a version and replaces with a newer one (a new time in the
name) while it keeps reading; it deletes it when it moves to another version or closes. A pin
younger than `PIN_LEASE` keeps its version alive; an older one is a reader that died without
closing, and is swept. The time is in the name, so `vacuum` learns every pin from one
listing, without reading a file.

`vacuum` keeps the newest `retain_versions` versions, every pinned version, and every version
superseded less than `older_than` seconds ago (a reader may have opened it just before its
successor was committed, and not written its pin yet). It deletes the manifests of the other
versions first (nobody opens them after that), then every file of the segments folder that
no kept version references and that is older than `older_than` (a younger one may be a
segment of a writer that has not committed yet), then stale pins and leftover temporary
files. A crash of `vacuum` half-way leaves only more orphans for the next one.
"""

from __future__ import annotations

import re
import threading
import time
import uuid
from typing import Dict, List, Optional, Set, Tuple

from ._manifest import Manifest, read_manifest, segment_files
from ._storage import Location

__all__ = ["PIN_LEASE", "Pin", "vacuum"]

# How long a pin keeps its version without being renewed, in seconds.
PIN_LEASE = 3600.0
# A reader renews its pin once it is older than this.
PIN_RENEWAL = PIN_LEASE / 4
PINS_FOLDER = "pins"
_PIN_NAME = re.compile(r"^pins/(\d{12})-([0-9a-f]{32})-(\d+)\.pin$")
_MANIFEST_FILE = re.compile(r"^manifest-(\d{12})\.json$")


def _pin_name(version: int, reader: str, written: float) -> str:
    return "%s/%012d-%s-%d.pin" % (PINS_FOLDER, version, reader, int(written))


class Pin:
    """The pin of one reader on one version at a time (thread-safe). Pinning is best effort:
    a reader that may not write to the location (read-only credentials) reads unpinned."""

    def __init__(self, location: Location) -> None:
        self._location = location
        self._reader = uuid.uuid4().hex
        self._lock = threading.Lock()
        self._held: Optional[Tuple[int, str, float]] = None  # version, file name, time written

    @property
    def version(self) -> Optional[int]:
        """The pinned version (None: nothing pinned)."""
        held = self._held
        return None if held is None else held[0]

    def pin(self, version: int) -> None:
        """Pin `version` (and release the version pinned before)."""
        with self._lock:
            self._write(version)

    def renew_if_due(self) -> None:
        """Rewrite the pin when it is older than PIN_RENEWAL: what a reader does as it reads."""
        with self._lock:
            if self._held is not None and time.time() - self._held[2] > PIN_RENEWAL:
                self._write(self._held[0])

    def release(self) -> None:
        """Delete the pin (nothing pinned after it)."""
        with self._lock:
            if self._held is not None:
                self._location.remove([self._held[1]])
                self._held = None

    def _write(self, version: int) -> None:
        now = time.time()
        name = _pin_name(version, self._reader, now)
        previous = self._held
        try:
            self._location.write(name, b"")
        except (OSError, PermissionError):  # a read-only location: read without a pin
            return
        self._held = (version, name, now)
        if previous is not None and previous[1] != name:
            self._location.remove([previous[1]])


def pinned_versions(location: Location, now: float) -> Tuple[Set[int], List[str]]:
    """The versions live pins hold, and the names of stale pins (older than PIN_LEASE)."""
    pinned: Set[int] = set()
    stale: List[str] = []
    for name, _ in location.files(PINS_FOLDER):
        match = _PIN_NAME.match(name)
        if match is None:
            continue
        if now - int(match.group(3)) <= PIN_LEASE:
            pinned.add(int(match.group(1)))
        else:
            stale.append(name)
    return pinned, stale


def vacuum(location: Location, current: Manifest, retain_versions: int, older_than: float) -> Dict[str, int]:
    """Delete what no retained version of the index at `location` needs (see the module's
    text); `current` is the version of the caller, kept too. The counts of what was deleted."""
    now = time.time()
    manifests: Dict[int, Tuple[str, Optional[float]]] = {}
    for name, changed in location.files():
        match = _MANIFEST_FILE.match(name)
        if match:
            manifests[int(match.group(1))] = (name, changed)
    if not manifests:
        return {"versions": 0, "files": 0, "pins": 0}
    versions = sorted(manifests)
    pinned, stale_pins = pinned_versions(location, now)
    kept: Set[int] = set(versions[-retain_versions:]) | (pinned & set(versions)) | {int(current["version"])}
    for before, after in zip(versions, versions[1:]):
        superseded = manifests[after][1]
        if superseded is None or now - superseded < older_than:
            kept.add(before)
    kept &= set(versions)
    referenced: Set[str] = set()
    for version in sorted(kept):
        manifest = current if version == current["version"] else read_manifest(location, version)
        referenced.update(segment_files(manifest))
    dropped = [manifests[version][0] for version in versions if version not in kept]
    location.remove(dropped)

    def old(changed: Optional[float]) -> bool:
        return changed is not None and now - changed >= older_than

    orphans = [name for name, changed in location.files("segments") if name not in referenced and old(changed)]
    # Temporary files of writes on a local disk that a killed process left behind.
    leftovers = [
        name
        for folder in ("", PINS_FOLDER)
        for name, changed in location.files(folder)
        if name.rsplit("/", 1)[-1].startswith(".") and name.endswith(".tmp") and old(changed)
    ]
    location.remove(orphans + leftovers + stale_pins)
    return {"versions": len(dropped), "files": len(orphans) + len(leftovers), "pins": len(stale_pins)}
