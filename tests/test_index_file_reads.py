"""How a load reads an index file: its blocks read on several threads, each checked as soon
as it is read, with every way the system reads at an offset (preadv, pread, or none).

Blocks are made small here (BLOCK_SIZE is the writer's and the reader's alike), so that small
files have many blocks: the edges of the parallel read (one block, a short last block, damage
in any block, a file that shrinks after its size was checked) show without large files. What
a load refuses and why is tested in test_index_file.py.
"""

import os
import re
import threading
import time
import zlib

import numpy as np
import pytest

import vireo
from test_index import grid
from vireo import _index_file

OLD_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "euclidean-grid-removed.vireo")
SMALL_BLOCK = 4096


@pytest.fixture(params=["preadv", "pread", "sequential"])
def reader(request, monkeypatch):
    """Reads with os.preadv; with os.pread where there is no preadv (macOS before 11); on one
    thread where neither is (Windows)."""
    if request.param in ("pread", "sequential"):
        monkeypatch.delattr(os, "preadv", raising=False)
    if request.param == "sequential":
        monkeypatch.delattr(os, "pread", raising=False)
    elif not hasattr(os, request.param):
        pytest.skip("the system has no os.%s" % request.param)
    return request.param


def blocks_of(monkeypatch, size):
    monkeypatch.setattr(_index_file, "BLOCK_SIZE", size)


def file_of_body(tmp_path, body_size):
    """An index file of one uint8 array whose body (all but the checksums) is `body_size`
    bytes, and that array."""
    path = tmp_path / "body.vireo"
    length = 0
    for _ in range(3):  # the header holds the array's length, which may move where data starts
        array = np.random.default_rng(body_size).integers(0, 256, length, dtype=np.uint8)
        _index_file.write_index_file(path, {"x": 1}, {"bytes": array})
        length += body_size - len(_index_file.unsealed(path.read_bytes()))
    assert len(_index_file.unsealed(path.read_bytes())) == body_size
    return path, array


# Bodies in blocks of SMALL_BLOCK bytes: (whole blocks, bytes after them).
BODIES = {
    "one whole block": (1, 0),
    "one short block": (0, 3000),
    "whole blocks": (9, 0),
    "a short last block": (9, 1000),
    "a last block of one byte": (20, 1),
}


@pytest.mark.parametrize("body", sorted(BODIES))
def test_a_file_in_blocks_reads_as_written(body, reader, tmp_path, monkeypatch):
    blocks_of(monkeypatch, SMALL_BLOCK)
    whole, rest = BODIES[body]
    path, array = file_of_body(tmp_path, whole * SMALL_BLOCK + rest)
    for mapped in (False, True):
        header, arrays = _index_file.read_index_file(path, mapped=mapped)
        assert header == {"x": 1} and list(arrays) == ["bytes"] and np.array_equal(arrays["bytes"], array)
    for buffer in (path.read_bytes(), bytearray(path.read_bytes())):  # read in place, and copied
        header, arrays = _index_file.read_index_bytes(buffer, "bytes")
        assert np.array_equal(arrays["bytes"], array)


def test_an_index_in_many_blocks_and_a_file_of_the_first_format_load_as_saved(reader, tmp_path, monkeypatch):
    index = vireo.Index("euclidean", degree=3, leaf_size=2)
    index.add(grid(400, 3, 1))
    index.remove([3, 7])
    expected = index.search(grid(20, 3, 2), k=4)
    old = vireo.Index.load(OLD_FILE)
    blocks_of(monkeypatch, 512)
    index.save(tmp_path / "index.vireo")
    assert os.path.getsize(tmp_path / "index.vireo") > 20 * 512
    for loaded in (vireo.Index.load(tmp_path / "index.vireo"), vireo.Index.load(tmp_path / "index.vireo", mmap=True)):
        D, I = loaded.search(grid(20, 3, 2), k=4)
        assert np.array_equal(D, expected[0]) and np.array_equal(I, expected[1])
    # Version 1 has one checksum of the whole file: read in blocks all the same.
    assert vireo.Index.load(OLD_FILE).to_bytes() == old.to_bytes()


def flipped(path, offset):
    content = bytearray(path.read_bytes())
    content[offset] ^= 0x20
    path.write_bytes(bytes(content))


@pytest.mark.parametrize("where", ["first block", "middle block", "last block", "last byte of the body", "block checksums"])
def test_a_damaged_byte_in_any_block_is_refused_naming_the_file(where, reader, tmp_path, monkeypatch):
    blocks_of(monkeypatch, SMALL_BLOCK)
    path, _ = file_of_body(tmp_path, 20 * SMALL_BLOCK + 700)
    body = 20 * SMALL_BLOCK + 700
    offset = {
        "first block": 100,
        "middle block": 10 * SMALL_BLOCK + 5,
        "last block": 20 * SMALL_BLOCK + 3,
        "last byte of the body": body - 1,
        "block checksums": body + 9,
    }[where]
    flipped(path, offset)
    message = re.escape(repr(str(path))) + " is damaged: its checksum does not match its content$"
    for mapped in (False, True):
        with pytest.raises(ValueError, match=message):
            _index_file.read_index_file(path, mapped=mapped)
    for buffer in (path.read_bytes(), bytearray(path.read_bytes())):
        with pytest.raises(ValueError, match="the bytes is damaged: its checksum does not match its content$"):
            _index_file.read_index_bytes(buffer, "the bytes")


@pytest.mark.parametrize(
    "cut",
    ["just after the preamble", "inside the first block", "at a block's end", "inside a middle block", "inside the last block", "inside the checksums"],
)
def test_a_file_cut_after_its_size_was_checked_is_refused_as_truncated(cut, reader, tmp_path, monkeypatch):
    """The file shrinks between the check of its size and the read (another process truncates
    it): the reads come short, and the message says where the file now ends."""
    blocks_of(monkeypatch, SMALL_BLOCK)
    body = 20 * SMALL_BLOCK + 700
    path, _ = file_of_body(tmp_path, body)
    full = os.path.getsize(path)
    at = {
        "just after the preamble": 30,
        "inside the first block": 1000,
        "at a block's end": 7 * SMALL_BLOCK,
        "inside a middle block": 11 * SMALL_BLOCK + 17,
        "inside the last block": 20 * SMALL_BLOCK + 5,
        "inside the checksums": body + 30,
    }[cut]
    os.truncate(path, at)
    real_fstat = os.fstat

    def fstat_before_the_cut(descriptor):
        status = real_fstat(descriptor)
        return os.stat_result(tuple(status[:6]) + (full,) + tuple(status[7:10]))

    monkeypatch.setattr(os, "fstat", fstat_before_the_cut)
    with pytest.raises(ValueError, match=re.escape("%r is truncated: %d of its %d bytes" % (str(path), at, full)) + "$"):
        _index_file.read_index_file(path)


@pytest.mark.parametrize("blocks", [1, 3, 40])
def test_the_threads_are_never_more_than_the_blocks(blocks, tmp_path, monkeypatch):
    """A file of one block is read and checked on the calling thread, with no pool; a larger
    one on at most one thread a block (the calling thread among them)."""
    blocks_of(monkeypatch, SMALL_BLOCK)
    path, array = file_of_body(tmp_path, blocks * SMALL_BLOCK - 10)
    pools = []

    class CountedPool(_index_file.ThreadPoolExecutor):
        def __init__(self, max_workers):
            pools.append(max_workers)
            super().__init__(max_workers=max_workers)

    monkeypatch.setattr(_index_file, "ThreadPoolExecutor", CountedPool)
    # A file, and a writable buffer (copied and checked in one pass, as a file is read).
    assert np.array_equal(_index_file.read_index_file(path)[1]["bytes"], array)
    assert np.array_equal(_index_file.read_index_bytes(bytearray(path.read_bytes()), "x")[1]["bytes"], array)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    threads = min(blocks, cores, _index_file.MAX_BLOCK_THREADS)
    assert pools == ([] if threads == 1 else [threads - 1] * 2)


@pytest.mark.parametrize("damaged", [False, True], ids=["sound", "damaged"])
def test_ctrl_c_during_a_load_stops_every_thread_and_is_raised(damaged, tmp_path, monkeypatch):
    """KeyboardInterrupt on the calling thread (where Python delivers Ctrl-C) while the other
    threads check their blocks: it is raised, not a ValueError (even once another thread has
    found a damaged block), and no thread takes another block after it."""
    if _index_file._block_threads(40) < 2:
        pytest.skip("one core: a load has no other threads to stop")
    blocks_of(monkeypatch, SMALL_BLOCK)
    path, _ = file_of_body(tmp_path, 40 * SMALL_BLOCK)
    real_crc32, calls = zlib.crc32, []
    main, main_started, checked = threading.main_thread(), threading.Event(), threading.Event()

    def interrupted_crc32(data, value=0):
        if len(data) != SMALL_BLOCK:  # the checksum of the block checksums
            return real_crc32(data, value)
        if threading.current_thread() is main:
            main_started.set()
            if damaged:
                checked.wait(5)
                time.sleep(0.01)  # the other thread's refusal comes first
            raise KeyboardInterrupt
        calls.append(1)
        main_started.wait(5)  # the other threads are still busy when Ctrl-C comes
        checked.set()
        time.sleep(0.02)
        return real_crc32(data, value) ^ int(damaged)  # a wrong checksum: the block is damaged

    monkeypatch.setattr(_index_file.zlib, "crc32", interrupted_crc32)
    with pytest.raises(KeyboardInterrupt):
        _index_file.read_index_file(path)
    done = len(calls)
    time.sleep(0.05)
    assert len(calls) == done < 40
