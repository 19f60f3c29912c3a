"""The file of vireo.Index: save/load, the metric a file needs, damaged and foreign files, and
the atomic replacement of the file.

That a loaded index answers and grows as the saved one is tested with the other round trips
(pickle, copies) in test_index.py.
"""

import os
import struct
import zlib

import numpy as np
import pytest

import vireo
from conftest import run_python
from test_index import grid, python_edit_distance, python_manhattan, words
from vireo import _index_file, metrics

MAGIC = _index_file.MAGIC
PREAMBLE = len(MAGIC) + struct.calcsize("<IQQ")


def saved(tmp_path, metric="euclidean", name="index.vireo"):
    """A small saved index, its file and what it answers."""
    index = vireo.Index(metric, degree=3, leaf_size=2)
    if metric in ("levenshtein", python_edit_distance):
        index.add(words(60, 1))
        queries = words(5, 2)
    else:
        index.add(grid(60, 3, 1))
        queries = grid(5, 3, 2)
    index.remove([3, 7])
    path = tmp_path / name
    index.save(path)
    return index, path, queries


def answers(index, queries):
    D, I = index.search(queries, k=4)
    return D.tolist(), I.tolist(), index.ids().tolist()


@pytest.mark.parametrize("metric", ["euclidean", "levenshtein", python_manhattan, python_edit_distance])
def test_a_loaded_index_answers_as_the_saved_one(metric, tmp_path):
    index, path, queries = saved(tmp_path, metric)
    given = None if isinstance(metric, str) else metric
    for name in (path, str(path)):
        loaded = vireo.Index.load(name, metric=given)
        assert repr(loaded) == repr(index) and answers(loaded, queries) == answers(index, queries)
        assert loaded[0] == index[0] if isinstance(index[0], str) else loaded[0].tolist() == index[0].tolist()


def test_an_index_without_points_saves_and_loads(tmp_path):
    for index in (vireo.Index("levenshtein", degree=5), vireo.Index(python_manhattan, leaf_size=3)):
        index.save(tmp_path / "empty.vireo")
        loaded = vireo.Index.load(tmp_path / "empty.vireo", metric=None if index.dimension == 0 else python_manhattan)
        assert repr(loaded) == repr(index) and len(loaded) == 0 and loaded.dimension == index.dimension


@pytest.mark.parametrize(
    "saved_with, given, message",
    [
        (python_manhattan, None, "was saved with the Python metric 'python_manhattan', which a file cannot hold: pass it again"),
        (python_manhattan, metrics.manhattan, "was saved with the Python metric 'python_manhattan', not the native metric 'manhattan'"),
        ("euclidean", "manhattan", "was saved with the metric 'euclidean', not 'manhattan'"),
        ("euclidean", metrics.chebyshev, "was saved with the metric 'euclidean', not 'chebyshev'"),
        ("euclidean", python_manhattan, "was saved with the metric 'euclidean', not 'python_manhattan'"),
    ],
)
def test_a_file_needs_its_own_metric(saved_with, given, message, tmp_path):
    _, path, _ = saved(tmp_path, saved_with)
    with pytest.raises(ValueError, match=message):
        vireo.Index.load(path, metric=given)


def test_a_native_metric_may_be_named_again(tmp_path):
    index, path, queries = saved(tmp_path, "euclidean")
    for given in ("euclidean", metrics.euclidean):
        loaded = vireo.Index.load(path, metric=given)
        assert loaded.metric is metrics.euclidean and answers(loaded, queries) == answers(index, queries)


def test_a_compiled_metric_is_named_in_the_file_and_given_again(tmp_path):
    from test_index import compiled_chebyshev

    metric = compiled_chebyshev()
    index = vireo.Index(metric)
    index.add(grid(30, 2, 1))
    index.save(tmp_path / "compiled.vireo")
    with pytest.raises(ValueError, match="saved with the compiled metric 'ctypes chebyshev'.*pass it again"):
        vireo.Index.load(tmp_path / "compiled.vireo")
    with pytest.raises(ValueError, match="saved with the compiled metric 'ctypes chebyshev', not 'euclidean'"):
        vireo.Index.load(tmp_path / "compiled.vireo", metric="euclidean")
    loaded = vireo.Index.load(tmp_path / "compiled.vireo", metric=metric)
    assert answers(loaded, grid(4, 2, 2)) == answers(index, grid(4, 2, 2))


# --- damaged files ----------------------------------------------------------------------------


def with_version(content, version):
    return content[: len(MAGIC)] + struct.pack("<I", version) + content[len(MAGIC) + 4 :]


def rechecked(content):
    """The content with a checksum that matches it again (damage the checksum cannot see)."""
    body = content[:-4]
    return body + struct.pack("<I", zlib.crc32(body))


def header_end(content):
    (header_size,) = struct.unpack_from("<Q", content, len(MAGIC) + 12)
    return PREAMBLE + header_size


DAMAGE = {
    "empty": (lambda c: b"", "is empty, not a vireo index file"),
    "foreign": (lambda c: b"PK\x03\x04" + c[4:], "is not a vireo index file"),
    "text": (lambda c: b"5 3 2\n0 1 2\n", "is not a vireo index file"),
    "line endings converted": (lambda c: c.replace(b"\r\n", b"\n", 1), "is not a vireo index file"),
    "cut inside the magic": (lambda c: c[:4], "is truncated"),
    "cut inside the preamble": (lambda c: c[: len(MAGIC) + 6], "is truncated"),
    "cut inside the header": (lambda c: c[: PREAMBLE + 10], "is truncated"),
    "cut inside the data": (lambda c: c[: len(c) // 2 + 13], "is truncated"),
    "cut before the checksum": (lambda c: c[:-4], "is truncated"),
    "cut by one byte": (lambda c: c[:-1], "is truncated"),
    "bytes added": (lambda c: c + b"\x00", "is damaged"),
    "newer version": (lambda c: with_version(c, 2), "has format version 2, newer than this vireo reads \\(1\\)"),
    "version zero": (lambda c: with_version(c, 0), "is damaged: format version 0"),
    "byte flipped in the header": (lambda c: c[: PREAMBLE + 3] + bytes([c[PREAMBLE + 3] ^ 1]) + c[PREAMBLE + 4 :], "checksum"),
    "byte flipped in the data": (lambda c: c[:-40] + bytes([c[-40] ^ 0x10]) + c[-39:], "checksum"),
    "byte flipped in the checksum": (lambda c: c[:-1] + bytes([c[-1] ^ 0xFF]), "checksum"),
    "file size changed": (lambda c: c[: len(MAGIC) + 4] + struct.pack("<Q", len(c) - 8) + c[len(MAGIC) + 12 :], "is damaged"),
    "header not JSON": (lambda c: rechecked(c[:PREAMBLE] + b"{" * (header_end(c) - PREAMBLE) + c[header_end(c) :]), "header cannot be read"),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_file_is_refused_with_what_is_wrong(damage, tmp_path):
    index, path, queries = saved(tmp_path, "levenshtein")
    before = answers(index, queries)
    change, message = DAMAGE[damage]
    damaged = tmp_path / "damaged.vireo"
    damaged.write_bytes(change(path.read_bytes()))
    with pytest.raises(ValueError, match=message):
        vireo.Index.load(damaged)
    assert answers(index, queries) == before and vireo.Index.load(path) is not None


def test_a_file_whose_state_does_not_hold_together_is_refused_without_a_crash(tmp_path):
    """Each array of the state cut short or swapped for another kind of array: the loader
    refuses every one with ValueError (run in a child process, where a crash is a failure)."""
    index, path, _ = saved(tmp_path, "euclidean")
    words_index, words_path, _ = saved(tmp_path, "levenshtein", name="words.vireo")
    code = """
        import numpy as np, vireo
        from vireo import _index_file
        refused = 0
        for path in %r:
            header, arrays = _index_file.read_index_file(path)
            for name, array in arrays.items():
                changes = [array[:-1], array[1:], np.zeros(0, array.dtype), np.full(array.shape, -1).astype(array.dtype)]
                if array.dtype != np.float64:
                    changes.append(np.full(array.shape, 2**31 - 1).astype(array.dtype))
                for changed in changes:
                    if changed.shape == array.shape and np.array_equal(changed, array):
                        continue
                    _index_file.write_index_file("bad.vireo", header, dict(arrays, **{name: changed}))
                    try:
                        vireo.Index.load("bad.vireo")
                    except ValueError as error:
                        assert "bad.vireo' is damaged" in str(error), error
                        refused += 1
                    else:  # a file that holds together after all: it must work
                        loaded = vireo.Index.load("bad.vireo")
                        loaded.search("abc" if loaded.dimension == 0 else [0.0, 0.0, 0.0], k=len(loaded))
            for key in list(header["state"]):
                for value in (-1, 10**6, "x", None):
                    _index_file.write_index_file("bad.vireo", dict(header, state=dict(header["state"], **{key: value})), arrays)
                    try:
                        loaded = vireo.Index.load("bad.vireo")
                    except ValueError:
                        refused += 1
                    else:
                        loaded.search("abc" if loaded.dimension == 0 else [0.0, 0.0, 0.0], k=len(loaded))
        print("refused", refused)
    """ % ([str(path), str(words_path)],)
    result = run_python(code, cwd=str(tmp_path), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert int(result.stdout.split()[1]) > 10, result.stdout


def test_a_header_that_does_not_fit_the_metric_is_refused(tmp_path):
    _, path, _ = saved(tmp_path, "levenshtein")
    header, arrays = _index_file.read_index_file(path)
    for metric in ({"type": "native", "name": "euclidean"}, {"type": "native", "name": "cosine"}, {"type": "other", "name": "x"}):
        _index_file.write_index_file(tmp_path / "bad.vireo", dict(header, metric=metric), arrays)
        with pytest.raises(ValueError, match="is damaged"):
            vireo.Index.load(tmp_path / "bad.vireo")
    _index_file.write_index_file(tmp_path / "bad.vireo", {"something": "else"}, {})
    with pytest.raises(ValueError, match="is damaged: its header lacks"):
        vireo.Index.load(tmp_path / "bad.vireo")


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        vireo.Index.load(tmp_path / "missing.vireo")
    with pytest.raises(IsADirectoryError):
        vireo.Index.load(tmp_path)


# --- writing ----------------------------------------------------------------------------------


def test_save_replaces_the_file_and_leaves_no_temporary_file(tmp_path):
    index, path, queries = saved(tmp_path, "euclidean")
    os.chmod(path, 0o640)
    index.add(grid(5, 3, 9))
    index.save(path)
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["index.vireo"]
    assert answers(vireo.Index.load(path), queries) == answers(index, queries)


@pytest.mark.parametrize("failing", ["fsync", "replace", "write"])
def test_a_failed_save_leaves_the_old_file_as_it_was(failing, tmp_path, monkeypatch):
    index, path, _ = saved(tmp_path, "euclidean")
    old = path.read_bytes()
    index.add(grid(5, 3, 9))

    def fail(*arguments, **keywords):
        raise OSError(28, "No space left on device")

    if failing == "write":
        # The disk fills up after two pieces of the file are written.
        real_crc32, calls = zlib.crc32, []

        def crc32_then_fail(data, value=0):
            calls.append(1)
            if len(calls) > 2:
                fail()
            return real_crc32(data, value)

        monkeypatch.setattr(_index_file.zlib, "crc32", crc32_then_fail)
    else:
        monkeypatch.setattr(_index_file.os, failing, fail)
    with pytest.raises(OSError, match="No space left"):
        index.save(path)
    monkeypatch.undo()
    assert path.read_bytes() == old and sorted(os.listdir(tmp_path)) == ["index.vireo"]


def test_save_into_a_missing_folder_is_an_os_error(tmp_path):
    index = vireo.Index()
    with pytest.raises(FileNotFoundError):
        index.save(tmp_path / "missing" / "index.vireo")
    assert os.listdir(tmp_path) == []


def test_the_file_is_small_and_its_layout_as_documented(tmp_path):
    index = vireo.Index("euclidean")
    index.add(np.random.default_rng(0).normal(size=(20_000, 8)))
    index.save(tmp_path / "big.vireo")
    content = (tmp_path / "big.vireo").read_bytes()
    version, file_size, header_size = struct.unpack_from("<IQQ", content, len(MAGIC))
    assert content.startswith(MAGIC) and version == 1 and file_size == len(content)
    assert struct.unpack("<I", content[-4:])[0] == zlib.crc32(content[:-4])
    assert b'"metric": {"name": "euclidean", "type": "native"}' in content[PREAMBLE : PREAMBLE + header_size]
    # The coordinates are 64 bytes a point; the tree and ids must not take more than as much again.
    assert len(content) < 20_000 * 64 * 2
