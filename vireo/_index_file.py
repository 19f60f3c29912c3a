"""The binary file of `vireo.Index`: a JSON header and NumPy arrays, checked by CRC-32s.

Layout of format version 2 (every integer little-endian)::

    magic           10 bytes   b"\\x89vireo\\r\\n\\x1a\\n" (a line-ending conversion or a 7-bit
                               channel changes it, so such damage shows at once)
    format version  uint32     FORMAT_VERSION
    file size       uint64     the size of the whole file, checksums included
    header size     uint64
    header          JSON, UTF-8: the caller's header under "header", and under "arrays" one
                    entry per array: name, dtype (a little-endian NumPy dtype string), shape,
                    offset (from the start of the data) and size in bytes
    padding         zeros up to a multiple of 64 from the start of the file
    data            the arrays' raw bytes, each one starting at a multiple of 64 (a cache
                    line), so that a file mapped into memory is read in place
    block checksums uint32 each: zlib.crc32 of each run of BLOCK_SIZE bytes of the file before
                    them (the last run shorter)
    checksum        uint32     zlib.crc32 of the block checksums

Version 3 is version 2 with the values of a sequence index stored compact: ``values`` of
unsigned integers (uint8, uint16 or uint32, the width its store keeps) where version 2 holds
float64. It is written only for such an index, so that an older vireo refuses it as newer;
every other index writes version 2. Version 1 differs from 2 in two points: its arrays start
at multiples of 8, and its only checksum is one zlib.crc32 of every byte before it. Every
version loads.

The loader trusts nothing in the file. It opens it without blocking and reads only a regular
file (a device such as /dev/zero, a FIFO or a socket is refused at once, before a byte is
read); it checks the preamble's sizes against the file's before it allocates anything, reads
the rest (or maps it) and makes every array with one np.frombuffer, so that loading costs
about what reading the bytes costs. A version 2 file is read in one pass on several threads:
each takes the next block not yet taken, reads it into its place with a positional read and
computes its checksum while its bytes are still in the cache (the reads and zlib let go of
the interpreter lock). A file of one block stays on the calling thread; a system without
positional reads reads the file on one thread and checks its blocks on several. Bytes in a
writable buffer are copied the same way, each block checked in its copy. The loader
refuses a file that is empty, foreign, of a newer format, truncated, damaged or inconsistent
with ValueError naming the file and saying which.

A file mapped into memory (``mapped=True``) is not read at all at the load but for what the
load checks: the preamble, the header and every array but the coordinates (the writer puts
them last), by their blocks' checksums. The coordinates' pages are read when a search needs
them, and their checksums are computed only when asked to (``check_all=True``).

The writer replaces the file atomically (see `_replacing_file`): a failure at any step leaves
any previous file as it was and no new one, and its message names the target.
"""

from __future__ import annotations

import errno
import json
import math
import mmap
import os
import stat
import struct
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from ._replacing_file import ReplacingFile, followed, sync_folder

MAGIC = b"\x89vireo\r\n\x1a\n"
# The newest version read; an index writes version 3 only for compact values (see above).
FORMAT_VERSION = 3
COMPACT_VALUES_VERSION = 3
# version, file size, header size
_PREAMBLE = struct.Struct("<IQQ")
_CHECKSUM = struct.Struct("<I")
# Where arrays start, by format version.
_ALIGNMENTS = {1: 8, 2: 64, 3: 64}
# A version 2 or 3 file's blocks, each under a checksum of its own (read and checked on
# several threads).
BLOCK_SIZE = 1 << 22
# The most threads that read or check a file's blocks: past about this many, the copies from
# the page cache contend for the memory bus more than they gain.
MAX_BLOCK_THREADS = 16
# The arrays of coordinates, written last, which a mapped load does not check.
COORDINATE_ARRAYS = ("values", "pivot_table")
# The dtypes an array may have in the file: NumPy's little-endian strings.
_DTYPES = {"|b1", "|i1", "|u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8", "<f4", "<f8"}

Path = Union[str, "os.PathLike[str]"]


def write_index_file(path: Path, header: Mapping[str, Any], arrays: Mapping[str, NDArray[Any]]) -> None:
    """Write `header` (JSON-serialisable) and `arrays` to `path`, replacing it atomically.

    Raises OSError naming `path` when the file cannot be written; any old file is then left as
    it was, and no new file remains.
    """
    target = followed(os.fspath(path))
    pieces = _file_pieces(header, arrays)
    try:
        with ReplacingFile(target) as new_file:
            blocks = _BlockChecksums()
            for piece in pieces:
                new_file.write(piece)
                blocks.add(piece)
            new_file.write(blocks.trailer())
            new_file.commit()
    except OSError as error:
        # The message names the file the caller asked for, not the temporary one.
        if error.errno is None:
            raise
        raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
    sync_folder(os.path.dirname(os.path.abspath(target)))


def index_file_bytes(header: Mapping[str, Any], arrays: Mapping[str, NDArray[Any]]) -> bytes:
    """The very bytes `write_index_file` writes for `header` and `arrays`."""
    pieces = _file_pieces(header, arrays)
    blocks = _BlockChecksums()
    for piece in pieces:
        blocks.add(piece)
    pieces.append(blocks.trailer())
    return b"".join(pieces)


def sealed(body: Union[bytes, bytearray, memoryview]) -> bytes:
    """`body` (a version 2 file without its checksums) with its checksums."""
    blocks = _BlockChecksums()
    blocks.add(body)
    return bytes(body) + blocks.trailer()


def unsealed(content: Union[bytes, bytearray]) -> bytes:
    """A version 2 file's bytes without their checksums (see `sealed`)."""
    return bytes(content[: len(content) - _trailer_size(len(content))])


class _BlockChecksums:
    """The checksums of a version 2 file's blocks, from its bytes in pieces of any size."""

    def __init__(self) -> None:
        self._sums: List[int] = []
        self._current = 0
        self._filled = 0

    def add(self, piece: Any) -> None:
        view = memoryview(piece).cast("B")
        while len(view):
            taken = view[: BLOCK_SIZE - self._filled]
            self._current = zlib.crc32(taken, self._current)
            self._filled += len(taken)
            view = view[len(taken) :]
            if self._filled == BLOCK_SIZE:
                self._sums.append(self._current)
                self._current, self._filled = 0, 0

    def trailer(self) -> bytes:
        sums = self._sums + ([self._current] if self._filled else [])
        listed = struct.pack("<%dI" % len(sums), *sums)
        return listed + _CHECKSUM.pack(zlib.crc32(listed))


def _block_count(body_size: int) -> int:
    return -(-body_size // BLOCK_SIZE)


def _trailer_size(file_size: int) -> int:
    """The size of the checksums at the end of a version 2 file of `file_size` bytes (the one
    that fits it; 4 for a size no body fits, which the checks then refuse)."""
    blocks = max(0, (file_size - _CHECKSUM.size) // (BLOCK_SIZE + _CHECKSUM.size))
    for count in (blocks, blocks + 1):
        if _block_count(file_size - _CHECKSUM.size * (count + 1)) == count:
            return _CHECKSUM.size * (count + 1)
    return _CHECKSUM.size


def read_index_bytes(data: Any, label: str) -> Tuple[Dict[str, Any], Dict[str, NDArray[Any]]]:
    """The header and the arrays of the bytes of an index file in any buffer (`bytes`,
    `bytearray`, `memoryview`, a NumPy array, ...), read in place where the buffer is one
    read-only contiguous run of bytes (copied once otherwise, a writable one on several
    threads). The same checks as `read_index_file`: ValueError naming `label` for bytes that
    are not a sound index file; TypeError for an object that is no buffer. The arrays are
    read-only views of a read-only buffer, and copies of a writable one (its owner could
    change it under them)."""
    if isinstance(data, str):
        raise TypeError("an index's bytes are a bytes-like object, not str")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("an index's bytes are a bytes-like object, not %s" % type(data).__name__) from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    elif view.format != "B" or view.ndim != 1:
        view = view.cast("B")
    if view.readonly:
        return _parse(view, label, check_all=True)
    # Copied on several threads, each block checked in its copy (what the arrays are made of)
    # while it is in the cache.
    copy, checked = _copied(view, label)
    return _parse(copy, label, check_all=True, blocks_checked=checked)


def read_index_file(
    path: Path, mapped: bool = False, check_all: bool = True
) -> Tuple[Dict[str, Any], Dict[str, NDArray[Any]]]:
    """The header and the arrays that `write_index_file` wrote to `path`: read into memory,
    or (`mapped`) read-only views of the file mapped into memory, whose coordinates' checksums
    are then computed only with `check_all`.

    Raises ValueError for a file that is not a sound index file (one that is not a regular
    file included), OSError when it cannot be read.
    """
    name = os.fspath(path)
    label = repr(name)
    # Without blocking, a FIFO with no writer opens at once (and is then refused): the check
    # is made on the open descriptor, so nothing can swap the file between it and the read.
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    descriptor = os.open(name, flags)
    try:
        status = os.fstat(descriptor)
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("%s is not a vireo index file: it is %s, not a regular file" % (label, _kind_of(status.st_mode)))
        content, checked = _read_checked(descriptor, label, status.st_size, mapped)
    finally:
        os.close(descriptor)
    # (A file refused by its preamble comes back as those bytes, which _parse refuses.)
    return _parse(content, label, check_all=check_all or not mapped, blocks_checked=checked)


def _kind_of(mode: int) -> str:
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def _read_into(descriptor: int, buffer: Any) -> int:
    """Fills `buffer` from the descriptor as far as the file goes; the number of bytes read."""
    view = memoryview(buffer)
    got = 0
    with open(descriptor, "rb", buffering=0, closefd=False) as stream:
        while got < len(view):
            count = stream.readinto(view[got:])
            if not count:
                break
            got += count
    return got


def _read_checked(descriptor: int, label: str, size: int, mapped: bool = False) -> Tuple[Any, bool]:
    """The file's bytes, read (or mapped, read-only) only once its preamble's sizes agree with
    the file's own, and whether the checksums of a version 2 file's blocks were checked as
    they were read (then they hold)."""
    preamble = bytearray(len(MAGIC) + _PREAMBLE.size)
    got = _read_into(descriptor, preamble)
    if got < len(preamble) or not preamble.startswith(MAGIC):
        return bytes(preamble[:got]), False  # refused by _parse, which says why
    version, file_size, _ = _PREAMBLE.unpack_from(preamble, len(MAGIC))
    if version > FORMAT_VERSION or version < 1:
        return bytes(preamble), False
    if file_size > size:
        raise ValueError("%s is truncated: %d of its %d bytes" % (label, size, file_size))
    if file_size < size:
        raise ValueError("%s is damaged: %d bytes where its preamble says %d" % (label, size, file_size))
    if file_size < len(preamble) + _CHECKSUM.size:
        raise ValueError("%s is damaged: its preamble gives a size of %d bytes, too small for a file" % (label, file_size))
    if mapped:
        # Pages are read when first touched; the file may be shared with other processes.
        return mmap.mmap(descriptor, file_size, access=mmap.ACCESS_READ), False
    # Not zeroed first: the reads fill every byte (a shorter read is refused). Each thread
    # touches the fresh pages of its own blocks first, so their faults are taken in parallel.
    content = np.empty(file_size, dtype=np.uint8)
    read = _positional_read()
    if read is None:
        content[: len(preamble)] = np.frombuffer(preamble, dtype=np.uint8)
        got = len(preamble) + _read_into(descriptor, content.data[len(preamble) :])
        if got < file_size:
            raise ValueError("%s is truncated: %d of its %d bytes" % (label, got, file_size))
        checked = False
    else:
        checked = _read_blocks(descriptor, read, content.data, version, label)
    # Nobody else holds these bytes: read-only, the arrays made of them are read in place.
    content.flags.writeable = False
    return content.data, checked


PositionalRead = Callable[[int, memoryview, int], int]


def _positional_read() -> Optional[PositionalRead]:
    """A function that reads from a descriptor at an offset into a buffer, the number of bytes
    read (0 at the end of the file), without moving the descriptor's position, so that threads
    may share it; None where the system has no positional read (Windows)."""
    preadv = getattr(os, "preadv", None)
    if preadv is not None:
        return lambda descriptor, view, offset: preadv(descriptor, [view], offset)
    pread = getattr(os, "pread", None)
    if pread is None:
        return None

    def copied(descriptor: int, view: memoryview, offset: int) -> int:
        # macOS before 11: a copy of each block, still made on the reading thread.
        data = pread(descriptor, len(view), offset)
        view[: len(data)] = data
        return len(data)

    return copied


class _Truncated(Exception):
    """A read came short: the file ends at `end` (it shrank after its size was checked)."""

    def __init__(self, end: int) -> None:
        super().__init__(end)
        self.end = end


def _read_fully(descriptor: int, read: PositionalRead, view: memoryview, offset: int) -> None:
    """Fills `view` from the file's bytes at `offset`, or raises _Truncated."""
    got = 0
    while got < len(view):
        count = read(descriptor, view[got:], offset + got)
        if not count:
            raise _Truncated(offset + got)
        got += count


def _read_blocks(descriptor: int, read: PositionalRead, content: memoryview, version: int, label: str) -> bool:
    """Reads the whole file into `content` (its size) on several threads, checked as
    `_fill_checked` checks it. ValueError when the file comes short or a block is damaged."""

    def fill(part: memoryview, offset: int) -> None:
        _read_fully(descriptor, read, part, offset)

    try:
        return _fill_checked(content, fill, version, label)
    except _Truncated as short:
        # The checksums are read first: a read there that gets nothing says only that the file
        # ends before them; where its end is now says the rest.
        end = min(short.end, os.lseek(descriptor, 0, os.SEEK_END))
        raise ValueError("%s is truncated: %d of its %d bytes" % (label, end, len(content))) from None


def _copied(view: memoryview, label: str) -> Tuple[memoryview, bool]:
    """A read-only copy of the bytes of `view`, made on several threads when they are those of
    an index file of as many bytes as its preamble says (else in one copy, which _parse
    refuses), and whether the blocks of a version 2 file were checked in it."""
    preamble = bytes(view[: len(MAGIC) + _PREAMBLE.size])
    if len(preamble) < len(MAGIC) + _PREAMBLE.size or not preamble.startswith(MAGIC):
        return memoryview(view.tobytes()), False
    version, file_size, _ = _PREAMBLE.unpack_from(preamble, len(MAGIC))
    if version > FORMAT_VERSION or version < 1 or file_size != len(view) or file_size < len(preamble) + _CHECKSUM.size:
        return memoryview(view.tobytes()), False
    source = np.frombuffer(view, dtype=np.uint8)
    content = np.empty(len(view), dtype=np.uint8)

    def copy(part: memoryview, offset: int) -> None:
        # NumPy lets go of the interpreter lock while it copies.
        np.copyto(np.frombuffer(part, dtype=np.uint8), source[offset : offset + len(part)])

    checked = _fill_checked(content.data, copy, version, label)
    content.flags.writeable = False
    return content.data, checked


def _fill_checked(content: memoryview, fill: Callable[[memoryview, int], None], version: int, label: str) -> bool:
    """Fills `content`, the whole file, by fill(part, offset) (the file's bytes from `offset`
    into `part`) on several threads; for version 2, its checksums at its end first, then each
    block checked as soon as it is filled. Whether the blocks were checked; ValueError naming
    `label` when one is damaged."""
    file_size = len(content)
    if version == 1:
        # One checksum of every byte: it is computed at the parse, on one thread.
        def fill_only(block: int) -> None:
            fill(_block(content, block, file_size), block * BLOCK_SIZE)

        _each_block(range(_block_count(file_size)), fill_only)
        return False
    body_size = file_size - _trailer_size(file_size)
    fill(content[body_size:], body_size)
    sums = _block_sums(content, body_size, label)

    def fill_and_check(block: int) -> None:
        part = _block(content, block, body_size)
        fill(part, block * BLOCK_SIZE)
        if zlib.crc32(part) != sums[block]:
            raise ValueError("%s is damaged: its checksum does not match its content" % label)

    _each_block(range(_block_count(body_size)), fill_and_check)
    return True


def _block(content: memoryview, block: int, end: int) -> memoryview:
    """The bytes of `block` of the first `end` bytes of `content` (the last block shorter)."""
    return content[block * BLOCK_SIZE : min(end, (block + 1) * BLOCK_SIZE)]


def _block_threads(blocks: int) -> int:
    """How many threads work on `blocks` blocks: never more than the blocks, the cores this
    process may run on, or MAX_BLOCK_THREADS."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        cores = os.cpu_count() or 1
    return max(1, min(blocks, cores, MAX_BLOCK_THREADS))


def _each_block(blocks: range, task: Callable[[int], None]) -> None:
    """Calls task(block) for every block, on as many threads as `_block_threads` gives, the
    calling thread among them: each takes the next block not yet taken. A failure (or Ctrl-C)
    stops the handing out; once every thread has returned, a KeyboardInterrupt is raised if
    one came, else the file's end if a read came short (the earliest such end), else the first
    error raised."""
    threads = _block_threads(len(blocks))
    if threads == 1:
        for block in blocks:
            task(block)
        return
    lock = threading.Lock()
    pending = iter(blocks)
    failures: List[BaseException] = []

    def work() -> None:
        while True:
            with lock:
                block = None if failures else next(pending, None)
            if block is None:
                return
            try:
                task(block)
            except BaseException as error:
                with lock:
                    failures.append(error)
                return

    pool = ThreadPoolExecutor(max_workers=threads - 1)
    try:
        for _ in range(threads - 1):
            pool.submit(work)
        work()
    except BaseException as error:  # Ctrl-C between two blocks: the others stop too
        with lock:
            failures.append(error)
        raise
    finally:
        pool.shutdown(wait=True)
    # Ctrl-C first, then where the file ends, then the first damage found.
    interrupts = [failure for failure in failures if not isinstance(failure, Exception)]
    if interrupts:
        raise interrupts[0]
    ends = [failure.end for failure in failures if isinstance(failure, _Truncated)]
    if ends:
        raise _Truncated(min(ends))
    if failures:
        raise failures[0]


def _file_pieces(header: Mapping[str, Any], arrays: Mapping[str, NDArray[Any]]) -> List[Any]:
    """Every byte of the file but the checksum, as a list of buffers (the arrays not copied)."""
    entries = []
    buffers: List[Any] = []
    data_size = 0
    values = arrays.get("values")
    version = COMPACT_VALUES_VERSION if values is not None and values.dtype.kind == "u" else 2
    # The coordinates last: a mapped load checks what comes before them.
    ordered = sorted(arrays.items(), key=lambda item: item[0] in COORDINATE_ARRAYS)
    for array_name, array in ordered:
        stored = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<"))
        if stored.dtype.str not in _DTYPES:
            raise TypeError("an index file cannot hold an array of dtype %s (%s)" % (array.dtype, array_name))
        padding = -data_size % _ALIGNMENTS[version]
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
    header_padding = bytes(-start % _ALIGNMENTS[version])
    body_size = start + len(header_padding) + data_size
    file_size = body_size + _CHECKSUM.size * (_block_count(body_size) + 1)
    return [MAGIC, _PREAMBLE.pack(version, file_size, len(encoded)), encoded, header_padding] + buffers


def _parse(
    content: Any, name: str, check_all: bool = True, blocks_checked: bool = False
) -> Tuple[Dict[str, Any], Dict[str, NDArray[Any]]]:
    """The header and arrays of a file's bytes; `blocks_checked`: the checksums of a version 2
    file's blocks are known to hold (they were checked as the file was read)."""
    if not len(content):
        raise ValueError("%s is empty, not a vireo index file" % name)
    if bytes(content[: len(MAGIC)]) != MAGIC[: len(content)]:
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
    start = len(MAGIC) + _PREAMBLE.size
    alignment = _ALIGNMENTS[version]
    data_start = start + header_size + (-(start + header_size) % alignment)
    if version == 1:
        body_size = file_size - _CHECKSUM.size
        (stored_checksum,) = _CHECKSUM.unpack_from(content, body_size)
        if zlib.crc32(memoryview(content)[:body_size]) != stored_checksum:
            raise ValueError("%s is damaged: its checksum does not match its content" % name)
    else:
        body_size = file_size - _trailer_size(file_size)
        sums = _block_sums(content, body_size, name)
        # The header's blocks first: nothing of it is read before they hold.
        header_blocks = _block_count(min(body_size, start + header_size))
        if not blocks_checked:
            _check_blocks(content, sums, range(header_blocks), body_size, name)
    if header_size > body_size - start:
        raise ValueError("%s is damaged: its header of %d bytes does not fit the file" % (name, header_size))
    data_size = max(0, body_size - data_start)
    try:
        described = json.loads(bytes(content[start : start + header_size]).decode("utf-8"))
    except (ValueError, RecursionError) as error:
        # RecursionError: JSON nested deeper than the interpreter's stack allows.
        raise ValueError("%s is damaged: its header cannot be read (%s)" % (name, type(error).__name__)) from None
    try:
        header, entries = _described(described)
    except ValueError as error:
        raise ValueError("%s is damaged: its header cannot be read (%s)" % (name, error)) from None
    if version > 1 and not blocks_checked:
        checked = body_size
        if not check_all:
            # A mapped file's coordinates are left unread (their pages are read on demand).
            coordinates = [entry["offset"] for entry in entries if entry["name"] in COORDINATE_ARRAYS]
            if coordinates:
                checked = min(body_size, data_start + max(0, min(coordinates)))
        _check_blocks(content, sums, range(header_blocks, _block_count(checked)), body_size, name)
    try:
        arrays: Dict[str, NDArray[Any]] = {}
        end = 0
        for entry in entries:
            if entry["name"] in arrays:
                raise ValueError("two arrays are named %r" % entry["name"])
            if entry["offset"] < end:
                raise ValueError("array %r overlaps the one before it" % entry["name"])
            arrays[entry["name"]] = _array(content, data_start, data_size, entry, alignment)
            end = entry["offset"] + entry["size"]
    except ValueError as error:
        raise ValueError("%s is damaged: its header cannot be read (%s)" % (name, error)) from None
    return header, arrays


def _block_sums(content: Any, body_size: int, name: str) -> Sequence[int]:
    """A version 2 file's block checksums, once their own checksum holds."""
    count = _block_count(body_size)
    listed = bytes(content[body_size : body_size + _CHECKSUM.size * count])
    (stored,) = _CHECKSUM.unpack_from(content, body_size + len(listed))
    if zlib.crc32(listed) != stored:
        raise ValueError("%s is damaged: its checksum does not match its content" % name)
    return struct.unpack("<%dI" % count, listed)


def _check_blocks(content: Any, sums: Sequence[int], blocks: range, body_size: int, name: str) -> None:
    """Checks those blocks of the file's first `body_size` bytes (on several threads when they
    are several: zlib lets go of the interpreter lock while it sums a large buffer, and the
    pages of a mapped file are then read in parallel too)."""
    view = memoryview(content)

    def check(block: int) -> None:
        if zlib.crc32(_block(view, block, body_size)) != sums[block]:
            raise ValueError("%s is damaged: its checksum does not match its content" % name)

    _each_block(blocks, check)


# What the file's own part of the header holds: each array's entry, field by field.
_ENTRY_FIELDS = {"name": str, "dtype": str, "shape": list, "offset": int, "size": int}


def _described(described: Any) -> Tuple[Dict[str, Any], List[Dict[str, Any]]]:
    """The caller's header and the array entries of the JSON header, every field of the type it
    must have (ValueError saying which is not)."""
    if not isinstance(described, dict) or set(described) != {"header", "arrays"}:
        raise ValueError("it is not an object of a header and arrays")
    header, entries = described["header"], described["arrays"]
    if not isinstance(header, dict):
        raise ValueError("the header is not a JSON object")
    if not isinstance(entries, list) or not all(isinstance(entry, dict) for entry in entries):
        raise ValueError("the arrays are not a list of objects")
    for number, entry in enumerate(entries):
        if set(entry) != set(_ENTRY_FIELDS):
            raise ValueError("array %d has the fields %s" % (number, sorted(entry)))
        for field, kind in _ENTRY_FIELDS.items():
            # bool is an int, but no size.
            if not isinstance(entry[field], kind) or isinstance(entry[field], bool):
                raise ValueError("array %d's %s is not a %s" % (number, field, kind.__name__))
        if not all(isinstance(length, int) and not isinstance(length, bool) for length in entry["shape"]):
            raise ValueError("array %r has a shape that is not a list of ints" % entry["name"])
    return header, entries


def _array(content: Any, data_start: int, data_size: int, entry: Dict[str, Any], alignment: int) -> NDArray[Any]:
    dtype, shape, offset, size = entry["dtype"], entry["shape"], entry["offset"], entry["size"]
    if dtype not in _DTYPES:
        raise ValueError("array %r has the dtype %r" % (entry["name"], dtype))
    if not all(value >= 0 for value in [offset, size] + list(shape)):
        raise ValueError("array %r has a bad shape, offset or size" % entry["name"])
    if offset % alignment:
        raise ValueError("array %r does not start at a multiple of %d" % (entry["name"], alignment))
    itemsize = np.dtype(dtype).itemsize
    # In Python's own integers: a shape of huge lengths must not wrap around to a small count.
    count = math.prod(shape)
    if count * itemsize != size or offset + size > data_size:
        raise ValueError("array %r does not fit its shape or the file" % entry["name"])
    array = np.frombuffer(content, dtype=dtype, count=count, offset=data_start + offset).reshape(shape)
    # In the byte order of this machine, as the core takes it; read-only, so that the core may
    # read it in place (nothing can change it through the array).
    array = array.astype(array.dtype.newbyteorder("="), copy=False)
    array.flags.writeable = False
    return array


def index_header(header: Dict[str, Any], name: str) -> Tuple[str, str, Dict[str, Any], Optional[bool], Optional[Dict[str, Any]]]:
    """What the header of an index file says: the metric's kind and name, the parameters,
    whether the points are str, and the core's state without its arrays (None: no points).

    Raises ValueError naming the file `name` and the first field that is missing or not of its
    type; what the values themselves mean is checked where they are used.
    """
    fields: Dict[str, Tuple[type, ...]] = {
        "metric": (dict,),
        "parameters": (dict,),
        "text": (bool, type(None)),
        "state": (dict, type(None)),
    }
    for field, kind in fields.items():
        if field not in header:
            raise ValueError("%s is damaged: its header lacks %r" % (name, field))
        if not isinstance(header[field], kind):
            raise ValueError("%s is damaged: its header's %r is a %s" % (name, field, type(header[field]).__name__))
    metric = header["metric"]
    for field in ("type", "name"):
        if not isinstance(metric.get(field), str):
            raise ValueError("%s is damaged: its header's metric has no %r string" % (name, field))
    return metric["type"], metric["name"], dict(header["parameters"]), header["text"], header["state"]
