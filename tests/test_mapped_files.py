"""Index files mapped into memory: `Index.load(path, mmap=True)` serves searches from the file's
pages, answers as the index in memory does, copies the points at its first change, and checks
at the load everything but the coordinates' checksums (which `verify` adds)."""

import os
import threading

import numpy as np
import pytest

import vireo
from conftest import assert_same_state, run_python
from test_index import grid, words
from vireo import _index_file

OLD_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "euclidean-grid-removed.vireo")


def answers(index, queries, k=7, radius=1.5):
    """Every answer an index gives the queries: the k nearest and those within a radius."""
    D, I = index.search(queries, k=k)
    within = index.search_radius(queries, radius)
    return D.tolist(), I.tolist(), [(d.tolist(), i.tolist()) for d, i in zip(*within)]


def vector_index(dtype):
    # A grid: many ties, which go by id in both.
    index = vireo.Index("euclidean", leaf_size=4, degree=3, dtype=dtype)
    index.add(grid(400, 3, seed=1) * 0.5)
    index.remove([0, 7, 40])
    return index


def word_index():
    index = vireo.Index(vireo.metrics.levenshtein, leaf_size=3)
    index.add(words(300, seed=3))
    index.remove([4])
    return index


CASES = {
    "float64": (lambda: vector_index(np.float64), lambda: grid(25, 3, seed=5) * 0.7 + 0.1),
    "float32": (lambda: vector_index(np.float32), lambda: grid(25, 3, seed=5) * 0.7 + 0.1),
    "words": (word_index, lambda: words(20, seed=8)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_mapped_index_answers_as_the_index_in_memory(case, tmp_path):
    make, queries = CASES[case]
    index = make()
    path = tmp_path / "index.vireo"
    index.save(path)
    mapped = vireo.Index.load(path, mmap=True)
    loaded = vireo.Index.load(path)
    assert mapped.mapped and not loaded.mapped and not index.mapped
    assert repr(mapped).endswith(" mapped>")
    assert answers(mapped, queries()) == answers(index, queries()) == answers(loaded, queries())
    assert_same_state(mapped, index)
    assert mapped.ids().tolist() == index.ids().tolist()


def test_a_change_copies_the_points_and_leaves_the_file_as_it_was(tmp_path):
    index = vector_index(np.float64)
    path = tmp_path / "index.vireo"
    index.save(path)
    before = path.read_bytes()
    mapped = vireo.Index.load(path, mmap=True)
    # A removal only marks the point: the file is still read.
    mapped.remove([1])
    index.remove([1])
    assert mapped.mapped
    new = np.array([[0.3, 0.3, 0.3], [9.0, 9.0, 9.0]])
    assert mapped.add(new).tolist() == index.add(new).tolist()
    assert not mapped.mapped
    assert answers(mapped, grid(16, 3, seed=4)) == answers(index, grid(16, 3, seed=4))
    assert path.read_bytes() == before
    # Saving over the file it was mapped from replaces the file, not the pages it maps.
    again = vireo.Index.load(path, mmap=True)
    expected = answers(again, grid(16, 3, seed=4))
    index.save(path)
    assert again.mapped and answers(again, grid(16, 3, seed=4)) == expected


def test_searches_on_threads_go_on_while_another_thread_adds(tmp_path):
    index = vector_index(np.float64)
    path = tmp_path / "index.vireo"
    index.save(path)
    mapped = vireo.Index.load(path, mmap=True)
    queries = grid(16, 3, seed=4) * 1.1
    expected = index.search(queries, k=5)
    failures = []

    def search():
        for _ in range(30):
            D, I = mapped.search(queries, k=5)
            # Points added far away never enter these answers.
            if not (np.array_equal(D, expected[0]) and np.array_equal(I, expected[1])):
                failures.append((D, I))

    threads = [threading.Thread(target=search) for _ in range(4)]
    for thread in threads:
        thread.start()
    for step in range(20):
        mapped.add(np.full((5, 3), 100.0 + step))
    for thread in threads:
        thread.join()
    assert not failures and not mapped.mapped and len(mapped) == len(index) + 100


def test_two_processes_map_one_file(tmp_path):
    index = vector_index(np.float32)
    path = tmp_path / "index.vireo"
    index.save(path)
    expected = index.search(grid(9, 3, seed=3), k=4)[1].tolist()
    code = f"""
        import vireo
        from test_index import grid
        index = vireo.Index.load({str(path)!r}, mmap=True)
        assert index.mapped
        print(index.search(grid(9, 3, seed=3), k=4)[1].tolist())
    """
    # Both children hold the file mapped at once, beside this process.
    mine = vireo.Index.load(path, mmap=True)
    results = [run_python(code) for _ in range(2)]
    for result in results:
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == str(expected)
    assert mine.search(grid(9, 3, seed=3), k=4)[1].tolist() == expected


def damaged(path, array, tmp_path):
    """A copy of the file at `path` with the last byte of `array` changed, its checksums left
    as they were."""
    content = path.read_bytes()
    _, arrays = _index_file.read_index_bytes(content, "saved")
    offset = arrays[array].ctypes.data + arrays[array].nbytes - 1 - np.frombuffer(content, np.uint8).ctypes.data
    changed = bytearray(content)
    changed[offset] ^= 0x40
    target = tmp_path / ("damaged-%s.vireo" % array)
    target.write_bytes(bytes(changed))
    return target


@pytest.mark.parametrize(
    "array, mapped_loads",
    [
        # A mapped load leaves the coordinates' pages unread: their damage shows only to a
        # load that reads them, or to verify.
        ("values", True),
        # What the tree and the ids hold is checked by every load.
        ("leaf_slots", False),
        ("ids", False),
        ("radii", False),
    ],
)
def test_what_a_mapped_load_checks(array, mapped_loads, tmp_path):
    # Checksums go by blocks of 4 MiB: the coordinates must fill blocks of their own.
    index = vireo.Index("euclidean")
    index.add(np.random.default_rng(2).random((400_000, 3)))
    path = tmp_path / "index.vireo"
    index.save(path)
    target = damaged(path, array, tmp_path)
    checksum = "is damaged: its checksum does not match its content"
    with pytest.raises(ValueError, match=checksum):
        vireo.Index.load(target)
    with pytest.raises(ValueError, match=checksum):
        vireo.Index.load(target, mmap=True, verify=True)
    if mapped_loads:
        assert len(vireo.Index.load(target, mmap=True)) == len(index)
    else:
        with pytest.raises(ValueError, match=checksum):
            vireo.Index.load(target, mmap=True)


def test_a_file_of_the_first_format_loads_mapped():
    index = vireo.Index.load(OLD_FILE, mmap=True)
    assert index.mapped
    assert_same_state(index, vireo.Index.load(OLD_FILE))
    assert index.search([2.4, 2.6], k=3)[1].tolist() == vireo.Index.load(OLD_FILE).search([2.4, 2.6], k=3)[1].tolist()


@pytest.mark.parametrize("value", [1, "yes", None])
def test_mmap_must_be_a_bool(value, tmp_path):
    path = tmp_path / "index.vireo"
    vector_index(np.float64).save(path)
    with pytest.raises(TypeError, match="mmap must be a bool, not"):
        vireo.Index.load(path, mmap=value)


def test_a_read_only_buffer_is_read_in_place_and_a_writable_one_copied_first():
    index = vector_index(np.float64)
    data = index.to_bytes()
    in_place = vireo.Index.from_bytes(data)
    writable = bytearray(data)
    copied = vireo.Index.from_bytes(writable)
    assert in_place._core.borrowed
    # The caller's bytes change under neither.
    writable[:] = bytes(len(writable))
    assert answers(copied, grid(9, 3, seed=3)) == answers(index, grid(9, 3, seed=3)) == answers(in_place, grid(9, 3, seed=3))
