"""Where a distributed index keeps its files: any fsspec location, reached the same way from
the client and from every worker.

A `Location` is a URL (``file://``, ``memory://``, ``s3://`` or a plain local path) and the
fsspec storage options that open it; it pickles as those two, so that a task carries it to a
worker, which opens the file system there (fsspec keeps one instance per set of options).

Writes that must never be seen half done go through `create_exclusively`: the file appears
whole, and only if no file of that name exists, so of two writers racing for one name exactly
one succeeds. On S3 and in memory that is fsspec's exclusive mode ("xb", a conditional PUT on
S3); on a local disk the file is written under a temporary name, flushed, and hard-linked to
its name (link fails when the name exists), because a plain "xb" open would show a half-written
file to a reader.
"""

from __future__ import annotations

import datetime
import hashlib
import os
import uuid
from typing import Any, Dict, List, Optional, Tuple

import fsspec  # type: ignore[import-untyped]  # it ships no type information

from ._replacing_file import sync_folder

__all__ = ["Location", "sha256_of"]


def sha256_of(content: bytes) -> str:
    """The hex SHA-256 of `content`: how the manifest records a file's checksum."""
    return hashlib.sha256(content).hexdigest()


class Location:
    """A folder in an fsspec file system, by URL and storage options."""

    def __init__(self, url: str, storage_options: Optional[Dict[str, Any]] = None) -> None:
        if not isinstance(url, str):
            url = os.fspath(url)
        self.url = url.rstrip("/") or url
        self.storage_options: Dict[str, Any] = dict(storage_options or {})
        self._opened: Optional[Tuple[Any, str]] = None

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Location, (self.url, self.storage_options))

    def __repr__(self) -> str:
        return repr(self.url)

    @property
    def _fs(self) -> Tuple[Any, str]:
        if self._opened is None:
            self._opened = fsspec.core.url_to_fs(self.url, **self.storage_options)
        return self._opened

    @property
    def is_local(self) -> bool:
        filesystem, _ = self._fs
        return "file" in _protocols(filesystem)

    def path(self, name: str) -> str:
        """The file system's own path of the file `name` of this folder."""
        _, root = self._fs
        return root.rstrip("/") + "/" + name

    def url_of(self, name: str) -> str:
        """The URL of the file `name`, as error messages show it."""
        return self.url.rstrip("/") + "/" + name

    def read(self, name: str, size: Optional[int] = None) -> bytes:
        """The bytes of the file `name` (FileNotFoundError when there is none).

        Files are immutable once named, but a listing of their folder cached by the file
        system (s3fs keeps one per folder) may predate them and make the file system report a
        committed file as missing: the cached listings of its folders are dropped first.

        s3fs asks for the size of a file (a HEAD request) before reading it whole, to read a
        large one in concurrent parts: `size`, the file's size or a bound on it when the
        caller knows one, lets a file smaller than s3fs's part size be read by one GET.
        """
        filesystem, _ = self._fs
        path = self.path(name)
        filesystem.invalidate_cache(path)
        part_size = getattr(filesystem, "default_block_size", None)
        small = isinstance(size, int) and isinstance(part_size, int) and size <= part_size
        if small and not isinstance(size, bool) and "s3" in _protocols(filesystem):
            whole: bytes = filesystem.cat_file(path, max_concurrency=1)
            return whole
        content: bytes = filesystem.cat_file(path)
        return content

    def write(self, name: str, content: bytes) -> None:
        """Write the file `name` whole, replacing any file of that name (a task that is rerun
        writes the same bytes again). On a local disk through a temporary file renamed into
        place, so that a crash never leaves a half-written file under the name; an object
        store's PUT is whole already."""
        filesystem, _ = self._fs
        if self.is_local:
            _rename_into_place(filesystem._strip_protocol(self.path(name)), content)
        else:
            filesystem.pipe_file(self.path(name), content)

    def create_exclusively(self, name: str, content: bytes) -> bool:
        """Write the file `name` whole, unless a file of that name exists.

        Returns True when this call created it, False when the name was taken.
        """
        filesystem, _ = self._fs
        target = self.path(name)
        if self.is_local:
            return _link_into_place(filesystem._strip_protocol(target), content)
        try:
            with filesystem.open(target, "xb") as stream:
                stream.write(content)
        except FileExistsError:
            return False
        filesystem.invalidate_cache(os.path.dirname(target))
        return True

    def names(self, prefix: str) -> List[str]:
        """The names of the files of this folder that start with `prefix` (fresh from the
        store, not from a cached listing)."""
        return [name for name, _ in self.sized_names(prefix)]

    def sized_names(self, prefix: str) -> List[Tuple[str, Optional[int]]]:
        """(name, size in bytes or None) of the files of this folder that start with
        `prefix`, fresh from the store: one listing tells both."""
        filesystem, root = self._fs
        root = root.rstrip("/")
        filesystem.invalidate_cache(root)
        try:
            listed = filesystem.ls(root, detail=True)
        except FileNotFoundError:
            return []
        found = []
        for info in listed:
            name = info["name"].rstrip("/").rsplit("/", 1)[-1]
            size = info.get("size")
            if name.startswith(prefix):
                found.append((name, size if isinstance(size, int) and not isinstance(size, bool) else None))
        return sorted(found)

    def files(self, folder: str = "") -> List[Tuple[str, Optional[float]]]:
        """(name, time of last change in seconds since the epoch, None when the file system
        does not say) of each file in `folder` of this folder ("" for the folder itself),
        fresh from the store; a name is relative to this folder (``segments/x.vireo``)."""
        filesystem, root = self._fs
        listed_folder = root.rstrip("/") + ("/" + folder.strip("/") if folder else "")
        filesystem.invalidate_cache(listed_folder)
        try:
            listed = filesystem.ls(listed_folder, detail=True)
        except FileNotFoundError:
            return []
        prefix = folder.strip("/") + "/" if folder else ""
        answer = []
        for info in listed:
            if info.get("type") == "directory":
                continue
            answer.append((prefix + info["name"].rstrip("/").rsplit("/", 1)[-1], _changed_at(info)))
        return sorted(answer)

    def remove(self, names: List[str]) -> None:
        """Remove files, ignoring those that are gone already (cleaning up after a failure)."""
        filesystem, _ = self._fs
        for name in names:
            try:
                filesystem.rm_file(self.path(name))
            except (FileNotFoundError, OSError):
                pass


def _changed_at(info: Dict[str, Any]) -> Optional[float]:
    """The time of a file's last change from fsspec's description of it (local files say
    ``mtime``, memory ``created``, S3 ``LastModified``)."""
    for key in ("mtime", "LastModified", "last_modified", "created", "updated"):
        value = info.get(key)
        if isinstance(value, datetime.datetime):
            if value.tzinfo is None:
                value = value.replace(tzinfo=datetime.timezone.utc)
            return value.timestamp()
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return float(value)
        if isinstance(value, str):
            try:
                return datetime.datetime.fromisoformat(value.replace("Z", "+00:00")).timestamp()
            except ValueError:
                continue
    return None


def _protocols(filesystem: Any) -> Tuple[str, ...]:
    protocol = filesystem.protocol
    return (protocol,) if isinstance(protocol, str) else tuple(protocol)


def _temporary_beside(target: str, content: bytes) -> str:
    """A new file in the folder of `target` that holds `content`, flushed to disk."""
    folder = os.path.dirname(target)
    os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, ".%s.%s.tmp" % (os.path.basename(target), uuid.uuid4().hex))
    try:
        with open(temporary, "xb") as stream:
            stream.write(content)
            stream.flush()
            os.fsync(stream.fileno())
    except BaseException:
        _unlink_quietly(temporary)
        raise
    return temporary


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _rename_into_place(target: str, content: bytes) -> None:
    temporary = _temporary_beside(target, content)
    try:
        os.replace(temporary, target)
    except BaseException:
        _unlink_quietly(temporary)
        raise
    sync_folder(os.path.dirname(target))


def _link_into_place(target: str, content: bytes) -> bool:
    folder = os.path.dirname(target)
    temporary = _temporary_beside(target, content)
    try:
        try:
            os.link(temporary, target)
        except FileExistsError:
            return False
        sync_folder(folder)
        return True
    finally:
        _unlink_quietly(temporary)
