"""The manifest of a distributed index: one JSON file per version, which says everything a
reader needs (the metric, the index parameters, the segments with their checksums, the
removed ids) and is never changed once written.

Version N lives in ``manifest-<N, 12 digits>.json``; a change writes version N + 1 with an
exclusive create, so of two writers that start from version N exactly one commits. The
newest version is the index; older ones stay readable for readers that opened them.

The file is ``{"checksum": <hex SHA-256 of the canonical JSON of the manifest>, "manifest":
{...}}``: a file damaged in storage, or edited by hand, is refused rather than trusted.
"""

from __future__ import annotations

import json
import re
from typing import Any, Dict, List, Optional, Tuple

from ._storage import Location, sha256_of

__all__ = ["FORMAT", "FORMAT_VERSION", "manifest_name", "newest_version", "read_manifest", "write_manifest"]

FORMAT = "vireo.distributed"
# 2: segments are index files of format 2 (which vireo 0.1 cannot read), with cells and
# placement; a manifest of format 1 still opens.
FORMAT_VERSION = 2
MANIFEST_PREFIX = "manifest-"
_MANIFEST_NAME = re.compile(r"^manifest-(\d{12})\.json$")
# The only file names a manifest may give a segment: a plain name in the index's segments
# folder. Anything else (a parent folder, an absolute path, another bucket or scheme) would
# make a reader open, and hand to the loader, a file outside the index.
SEGMENTS_FOLDER = "segments/"
_SEGMENT_FILE = re.compile(r"^segments/[A-Za-z0-9_-][A-Za-z0-9._-]*$")

Manifest = Dict[str, Any]


def manifest_name(version: int) -> str:
    return "%s%012d.json" % (MANIFEST_PREFIX, version)


def _canonical(manifest: Manifest) -> bytes:
    return json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode("utf-8")


def newest_version(location: Location) -> Optional[int]:
    """The newest version of the manifest at `location`, None when there is none."""
    newest = _newest_and_size(location)
    return None if newest is None else newest[0]


def _newest_and_size(location: Location) -> Optional[Tuple[int, Optional[int]]]:
    """The newest version of the manifest at `location` and the size of its file, from one
    listing; None when there is none."""
    found = []
    for name, size in location.sized_names(MANIFEST_PREFIX):
        match = _MANIFEST_NAME.match(name)
        if match:
            found.append((int(match.group(1)), size))
    return max(found) if found else None


def read_manifest(location: Location, version: Optional[int] = None) -> Manifest:
    """The manifest of `version` (default: the newest), checked.

    Raises FileNotFoundError when there is no index at `location`, ValueError when the
    manifest is damaged, foreign or of a newer format.
    """
    size = None
    if version is None:
        newest = _newest_and_size(location)
        if newest is None:
            raise FileNotFoundError("there is no vireo.distributed index at %r: it holds no manifest" % location.url)
        version, size = newest
    name = manifest_name(version)
    shown = location.url_of(name)
    content = location.read(name, size)
    try:
        document = json.loads(content.decode("utf-8"))
        checksum, manifest = document["checksum"], document["manifest"]
    except (UnicodeDecodeError, ValueError, KeyError, TypeError):
        raise ValueError("%s is not a vireo.distributed manifest (damaged or foreign)" % shown) from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise ValueError("%s is not a vireo.distributed manifest (damaged or foreign)" % shown)
    if sha256_of(_canonical(manifest)) != checksum:
        raise ValueError("%s is damaged: its checksum does not match its content" % shown)
    if not isinstance(manifest.get("format_version"), int) or manifest["format_version"] > FORMAT_VERSION:
        raise ValueError(
            "%s is of format version %r, newer than this vireo reads (%d): upgrade vireo"
            % (shown, manifest.get("format_version"), FORMAT_VERSION)
        )
    if manifest.get("version") != version:
        raise ValueError("%s is damaged: it says it is version %r" % (shown, manifest.get("version")))
    check_segment_names(manifest, shown)
    return manifest


def check_segment_names(manifest: Manifest, shown: str) -> None:
    """Refuse (ValueError) a manifest whose segments are not a list of entries with plain
    file names inside the index's segments folder, before any of those files is read."""
    segments = manifest.get("segments")
    if not isinstance(segments, list) or not all(isinstance(entry, dict) for entry in segments):
        raise ValueError("%s is not a vireo.distributed manifest (damaged or foreign)" % shown)
    for entry in segments:
        for key in ("index", "ids"):
            name = entry.get(key)
            if not isinstance(name, str) or not _SEGMENT_FILE.match(name) or ".." in name:
                raise ValueError(
                    "%s names the segment file %r, which is not a plain name in the index's segments "
                    "folder: the manifest is refused" % (shown, name)
                )


def write_manifest(location: Location, manifest: Manifest) -> bool:
    """Commit `manifest` as its version: True, or False when that version exists already
    (another writer committed first, and nothing was written)."""
    document = {"checksum": sha256_of(_canonical(manifest)), "manifest": manifest}
    content = json.dumps(document, sort_keys=True, indent=1).encode("utf-8")
    return location.create_exclusively(manifest_name(int(manifest["version"])), content)


def segment_files(manifest: Manifest) -> List[str]:
    """The names of every file the segments of `manifest` are made of."""
    return [name for entry in manifest["segments"] for name in (entry["index"], entry["ids"])]
