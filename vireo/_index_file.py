"""The binary file of `vireo.Index`: a JSON header and NumPy arrays, checked by a CRC-32.

Layout (every integer little-endian)::

    magic           10 bytes   b"\\x89vireo\\r\\n\\x1a\\n" (a line-ending conversion or a 7-bit
                               channel changes it, so such damage shows at once)
    format version  uint32     FORMAT_VERSION
    file size       uint64     the size of the whole file, checksum included
    header size     uint64
    header          JSON, UTF-8: the caller's header under "header", and under "arrays" one
                    entry per array: name, dtype (a little-endian NumPy dtype string), shape,
                    offset (from the start of the data) and size in bytes
    padding         zeros up to a multiple of 8 from the start of the file
    data            the arrays' raw bytes, each one starting at a multiple of 8
    checksum        uint32     zlib.crc32 of every byte before it

The loader reads the file with one read and makes every array with one np.frombuffer, so that
loading costs about what reading the bytes costs. It refuses a file that is empty, foreign,
of a newer format, truncated, damaged or inconsistent with ValueError, saying which.

The writer replaces the file atomically: it writes a temporary file in the same folder, flushes
and fsyncs it, renames it over the target and fsyncs the folder. A failure at any step removes
the temporary file and leaves any previous file as it was.
"""

from __future__ import annotations

import json
import os
import struct
import tempfile
import zlib
from typing import Any, Dict, List, Mapping, Tuple, Union

import numpy as np
from numpy.typing import NDArray

MAGIC = b"\x89vireo\r\n\x1a\n"
FORMAT_VERSION = 1
# version, file size, header size
_PREAMBLE = struct.Struct("<IQQ")
_CHECKSUM = struct.Struct("<I")
_ALIGNMENT = 8
# The dtypes an array may have in the file: NumPy's little-endian strings.
_DTYPES = {"|b1", "|i1", "|u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8", "<f4", "<f8"}

Path = Union[str, "os.PathLike[str]"]


def write_index_file(path: Path, header: Mapping[str, Any], arrays: Mapping[str, NDArray[Any]]) -> None:
    """Write `header` (JSON-serialisable) and `arrays` to `path`, replacing it atomically."""
    target = os.fspath(path)
    pieces = _file_pieces(header, arrays)
    folder = os.path.dirname(os.path.abspath(target))
    mode = _file_mode(target)
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".tmp", dir=folder)
    try:
        with open(descriptor, "wb") as stream:
            checksum = 0
            for piece in pieces:
                stream.write(piece)
                checksum = zlib.crc32(piece, checksum)
            stream.write(_CHECKSUM.pack(checksum))
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    sync_folder(folder)


def read_index_file(path: Path) -> Tuple[Dict[str, Any], Dict[str, NDArray[Any]]]:
    """The header and the arrays that `write_index_file` wrote to `path`.

    Raises ValueError for a file that is not a sound index file (OSError when it cannot be read).
    """
    name = os.fspath(path)
    with open(name, "rb") as stream:
        content = stream.read()
    return _parse(content, repr(name))


def _file_pieces(header: Mapping[str, Any], arrays: Mapping[str, NDArray[Any]]) -> List[Any]:
    """Every byte of the file but the checksum, as a list of buffers (the arrays not copied)."""
    entries = []
    buffers: List[Any] = []
    data_size = 0
    for array_name, array in arrays.items():
        stored = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<"))
        if stored.dtype.str not in _DTYPES:
            raise TypeError("an index file cannot hold an array of dtype %s (%s)" % (array.dtype, array_name))
        padding = -data_size % _ALIGNMENT
        if padding:
            buffers.append(bytes(padding))
            data_size += padding
        entries.append(
            {"name": array_name, "dtype": stored.dtype.str, "shape": list(stored.shape), "offset": data_size, "size": stored.nbytes}
        )
        buffers.append(stored.reshape(-1).view(np.uint8).data)
        data_size += stored.nbytes
    encoded = json.dumps({"header": header, "arrays": entries}, sort_keys=True, allow_nan=False).encode("utf-8")
    start = len(MAGIC) + _PREAMBLE.size + len(encoded)
    header_padding = bytes(-start % _ALIGNMENT)
    file_size = start + len(header_padding) + data_size + _CHECKSUM.size
    return [MAGIC, _PREAMBLE.pack(FORMAT_VERSION, file_size, len(encoded)), encoded, header_padding] + buffers


def _parse(content: bytes, name: str) -> Tuple[Dict[str, Any], Dict[str, NDArray[Any]]]:
    if not content:
        raise ValueError("%s is empty, not a vireo index file" % name)
    if not content.startswith(MAGIC[: len(content)]):
        raise ValueError("%s is not a vireo index file (it does not start with the index file's magic bytes)" % name)
    if len(content) < len(MAGIC) + _PREAMBLE.size:
        raise ValueError("%s is truncated: %d bytes, too short for the file's preamble" % (name, len(content)))
    version, file_size, header_size = _PREAMBLE.unpack_from(content, len(MAGIC))
    if version > FORMAT_VERSION:
        raise ValueError(
            "%s has format version %d, newer than this vireo reads (%d): load it with a newer vireo"
            % (name, version, FORMAT_VERSION)
        )
    if version < 1:
        raise ValueError("%s is damaged: format version %d does not exist" % (name, version))
    if len(content) < file_size:
        raise ValueError("%s is truncated: %d of its %d bytes" % (name, len(content), file_size))
    if len(content) > file_size:
        raise ValueError("%s is damaged: %d bytes where its preamble says %d" % (name, len(content), file_size))
    (stored_checksum,) = _CHECKSUM.unpack_from(content, len(content) - _CHECKSUM.size)
    if zlib.crc32(memoryview(content)[: -_CHECKSUM.size]) != stored_checksum:
        raise ValueError("%s is damaged: its checksum does not match its content" % name)
    start = len(MAGIC) + _PREAMBLE.size
    data_start = start + header_size + (-(start + header_size) % _ALIGNMENT)
    data_size = file_size - _CHECKSUM.size - data_start
    try:
        described = json.loads(content[start : start + header_size].decode("utf-8"))
        header = described["header"]
        arrays = {entry["name"]: _array(content, data_start, data_size, entry) for entry in described["arrays"]}
    except (ValueError, KeyError, TypeError) as error:
        raise ValueError("%s is damaged: its header cannot be read (%s)" % (name, error)) from None
    if not isinstance(header, dict):
        raise ValueError("%s is damaged: its header is not a JSON object" % name)
    return header, arrays


def _array(content: bytes, data_start: int, data_size: int, entry: Dict[str, Any]) -> NDArray[Any]:
    dtype, shape, offset, size = entry["dtype"], entry["shape"], entry["offset"], entry["size"]
    if dtype not in _DTYPES:
        raise ValueError("array %r has the dtype %r" % (entry["name"], dtype))
    if not all(isinstance(value, int) and value >= 0 for value in [offset, size] + list(shape)):
        raise ValueError("array %r has a bad shape, offset or size" % entry["name"])
    itemsize = np.dtype(dtype).itemsize
    count = int(np.prod(shape, dtype=np.int64)) if shape else 1
    if count * itemsize != size or offset + size > data_size:
        raise ValueError("array %r does not fit its shape or the file" % entry["name"])
    array = np.frombuffer(content, dtype=dtype, count=count, offset=data_start + offset).reshape(shape)
    # In the byte order of this machine, as the core takes it.
    return array.astype(array.dtype.newbyteorder("="), copy=False)


def _file_mode(path: str) -> int:
    """The permissions the saved file gets: those of the file it replaces, else what the
    process's umask gives a new file (mkstemp's own 0600 where the umask cannot be read)."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        pass
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o600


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
