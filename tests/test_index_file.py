"""The file of vireo.Index: save/load, the metric a file needs, damaged and foreign files, and
the atomic replacement of the file.

That a loaded index answers and grows as the saved one is tested with the other round trips
(pickle, copies) in test_index.py.
"""

import json
import os
import re
import struct
import zlib

import numpy as np
import pytest

import vireo
from conftest import assert_same_state, run_python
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
    """The content with checksums that match it again (damage the checksums cannot see)."""
    return _index_file.sealed(_index_file.unsealed(content))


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
    "newer version": (lambda c: with_version(c, 4), "has format version 4, newer than this vireo reads \\(3\\)"),
    "version zero": (lambda c: with_version(c, 0), "is damaged: format version 0"),
    "byte flipped in the header": (lambda c: c[: PREAMBLE + 3] + bytes([c[PREAMBLE + 3] ^ 1]) + c[PREAMBLE + 4 :], "checksum"),
    "byte flipped in the data": (lambda c: c[:-40] + bytes([c[-40] ^ 0x10]) + c[-39:], "checksum"),
    "byte flipped in the checksum": (lambda c: c[:-1] + bytes([c[-1] ^ 0xFF]), "checksum"),
    "file size changed": (lambda c: c[: len(MAGIC) + 4] + struct.pack("<Q", len(c) - 8) + c[len(MAGIC) + 12 :], "is damaged"),
    # Sizes beyond the file are refused before anything of that size is allocated.
    "file size of an exabyte": (lambda c: c[: len(MAGIC) + 4] + struct.pack("<Q", 2**60) + c[len(MAGIC) + 12 :], "is truncated: \\d+ of its 1152921504606846976 bytes"),
    "header size of an exabyte": (lambda c: rechecked(c[: len(MAGIC) + 12] + struct.pack("<Q", 2**60) + c[PREAMBLE:]), "its header of 1152921504606846976 bytes does not fit"),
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


# --- crafted files: sound checksums, content that does not hold -----------------------------


def crafted(tmp_path, change, metric="euclidean"):
    """A saved index, its queries, and a copy of its file changed by change(header, arrays),
    written with a checksum that matches again."""
    index, path, queries = saved(tmp_path, metric)
    header, arrays = _index_file.read_index_file(path)
    arrays = {name: array.copy() for name, array in arrays.items()}
    change(header, arrays)
    bad = tmp_path / "crafted.vireo"
    _index_file.write_index_file(bad, header, arrays)
    return index, bad, queries


def set_array(name, values):
    def change(header, arrays):
        arrays[name] = values(arrays[name])

    return change


def renamed(metric):
    def change(header, arrays):
        header["metric"]["name"] = metric

    return change


def known_leaf_distances_huge(distances):
    return np.where(np.isnan(distances), distances, np.asarray(1e30, dtype=distances.dtype))


def without_tree(header, arrays):
    for name in ("nodes", "leaf_slots", "marked"):
        arrays[name] = np.zeros(0, np.uint32)
    for name in ("radii", "ranges", "leaf_distances"):
        arrays[name] = np.zeros(0, np.float64)


def root_claims_children(nodes):
    """The root's record (degree and children) claims 2**20 children, far more than follow."""
    nodes = nodes.copy()
    nodes[1:3] = 2**20
    return nodes


# What a load refuses in O(size of the file), whatever `verify` says.
STRUCTURAL = {
    "negative ranges": (set_array("ranges", lambda r: np.where(np.isfinite(r), -1.0 - r, r)), "has a range no distances give"),
    "a negative radius": (set_array("radii", lambda r: np.where(np.isfinite(r), -0.5, r)), "has radii no distances give"),
    "NaN radii": (set_array("radii", lambda r: np.full_like(r, np.nan)), "has radii no distances give"),
    "negative leaf distances": (set_array("leaf_distances", lambda d: -np.abs(d) - 1), "has a leaf distance no distance gives"),
    "points without nodes": (without_tree, "points but no tree"),
    "children the file does not hold": (set_array("nodes", root_claims_children), "more children than nodes follow it"),
    "an unknown metric": (renamed("cosine"), "names the unknown metric 'cosine'"),
    "a sequence metric for vectors": (renamed("levenshtein"), "vector points under the metric 'levenshtein'"),
    "a leaf point twice": (set_array("leaf_slots", lambda s: np.where(np.arange(len(s)) == 1, s[0], s)), "in the tree twice"),
    "a slot out of range": (set_array("leaf_slots", lambda s: np.where(np.arange(len(s)) == 0, 10**6, s)), "out of range"),
}

# What only measuring again finds: bounds consistent with each other, but false.
MEASURED = {
    "all radii 0": set_array("radii", np.zeros_like),
    "huge leaf distances": set_array("leaf_distances", known_leaf_distances_huge),
    "a vector metric renamed": renamed("manhattan"),
    "shifted points": set_array("values", lambda v: v + 0.5 * (np.arange(len(v)) % 7 == 0)),
    "tight ranges": set_array("ranges", lambda r: np.where(np.isfinite(r), r * 0.9, r)),
}


@pytest.mark.parametrize("verify", [False, True])
@pytest.mark.parametrize("damage", sorted(STRUCTURAL))
def test_a_file_whose_structure_does_not_hold_is_refused(damage, verify, tmp_path):
    change, message = STRUCTURAL[damage]
    _, bad, _ = crafted(tmp_path, change)
    with pytest.raises(ValueError, match=re.escape(repr(str(bad))) + ".*" + re.escape(message)):
        vireo.Index.load(bad, verify=verify)


def last_leaf_point_twice(slots):
    slots = slots.copy()
    slots[-1] = slots[0]
    return slots


def last_radius_negative(radii):
    radii = radii.copy()
    radii[-1] = -1.0
    return radii


@pytest.mark.parametrize(
    "change, message",
    [
        (None, None),
        (set_array("leaf_slots", last_leaf_point_twice), "a point out of range, or in the tree twice"),
        (set_array("radii", last_radius_negative), "has radii no distances give"),
    ],
    ids=["sound", "a point twice", "a negative radius"],
)
def test_a_tree_of_many_nodes_loads_on_threads_as_on_one(change, message, tmp_path):
    """A load builds the nodes of a large tree on several threads, in runs: the same index as on
    one thread, and a fault in the last run is refused as one in the first."""
    index = vireo.Index("euclidean", degree=4, leaf_size=4)
    index.add(np.random.default_rng(9).random((20_000, 3)))
    index.remove([5, 6000])
    path = tmp_path / "many.vireo"
    index.save(path)
    if change is not None:
        header, arrays = _index_file.read_index_file(path)
        arrays = {name: array.copy() for name, array in arrays.items()}
        change(header, arrays)
        _index_file.write_index_file(path, header, arrays)
    assert len(_index_file.read_index_file(path)[1]["nodes"]) // 5 > 4 * 512
    for threads in (1, 8):
        header, arrays = _index_file.read_index_file(path)
        header["parameters"]["num_threads"] = threads
        _index_file.write_index_file(tmp_path / "threads.vireo", header, arrays)
        if message is None:
            assert_same_state(vireo.Index.load(tmp_path / "threads.vireo"), index)
        else:
            with pytest.raises(ValueError, match=re.escape(message)):
                vireo.Index.load(tmp_path / "threads.vireo")


@pytest.mark.parametrize("damage", sorted(MEASURED))
def test_verify_refuses_bounds_that_do_not_hold_for_the_points(damage, tmp_path):
    index, bad, queries = crafted(tmp_path, MEASURED[damage])
    with pytest.raises(ValueError, match=re.escape(repr(str(bad))) + " is damaged: the bounds of the tree do not hold"):
        vireo.Index.load(bad, verify=True)


@pytest.mark.parametrize("metric", ["euclidean", "angular", "levenshtein", python_manhattan, python_edit_distance])
def test_verify_accepts_every_sound_file(metric, tmp_path):
    """Bounds measured by the build, by inserts one at a time and after removals all hold
    exactly, under every kind of metric."""
    index, path, queries = saved(tmp_path, metric)
    more = words(30, 7) if index.dimension == 0 else grid(30, 3, 7)
    index.add(more)
    index.remove([11, 12])
    index.save(path)
    given = None if isinstance(metric, str) else metric
    loaded = vireo.Index.load(path, metric=given, verify=True)
    assert answers(loaded, queries) == answers(index, queries)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_verify_accepts_a_root_that_never_split(dtype, tmp_path):
    # Its leaf distances are unknown (NaN), and must stay unknown through a save and a load.
    index = vireo.Index("euclidean", dtype=dtype)
    index.add(grid(20, 3, 1))
    index.save(tmp_path / "root.vireo")
    loaded = vireo.Index.load(tmp_path / "root.vireo", verify=True)
    assert loaded.to_bytes() == index.to_bytes()


def test_a_load_measures_nothing_unless_asked_to_verify(tmp_path):
    """The structural checks read the file alone; verify measures each point against the
    pivots of the children of each of its ancestors (plus its leaf's pivot), no more."""
    calls = []

    def counted(a, b):
        calls.append(1)
        return python_manhattan(a, b)

    index = vireo.Index(counted, degree=3, leaf_size=2)
    index.add(grid(200, 3, 4))
    index.save(tmp_path / "counted.vireo")
    del calls[:]
    vireo.Index.load(tmp_path / "counted.vireo", metric=counted)
    assert calls == []
    vireo.Index.load(tmp_path / "counted.vireo", metric=counted, verify=True)
    _, arrays = _index_file.read_index_file(tmp_path / "counted.vireo")
    assert len(calls) == verify_cost(arrays)


def verify_cost(arrays):
    """The distances verify measures: every point below each node but the root against the
    pivot of each child of that node's parent, every known leaf distance, and every point of
    the tree against each pivot of the pivot table (when the index has one)."""
    nodes = arrays["nodes"].reshape(-1, 5)
    children, leaf_points = nodes[:, 2].tolist(), nodes[:, 3].tolist()
    parent, open_nodes = [-1] * len(nodes), []
    for n in range(len(nodes)):  # pre-order: a node's parent is the nearest one awaiting children
        while open_nodes and open_nodes[-1][1] == 0:
            open_nodes.pop()
        if open_nodes:
            parent[n] = open_nodes[-1][0]
            open_nodes[-1][1] -= 1
        open_nodes.append([n, children[n]])
    below = [1 + points for points in leaf_points]
    for n in reversed(range(len(nodes))):
        if parent[n] >= 0:
            below[parent[n]] += below[n]
    known = int(np.count_nonzero(~np.isnan(arrays["leaf_distances"])))
    table = below[0] * len(arrays["pivot_slots"]) if "pivot_slots" in arrays else 0
    return sum(below[n] * children[parent[n]] for n in range(len(nodes)) if parent[n] >= 0) + known + table


def test_verify_must_be_a_bool(tmp_path):
    _, path, _ = saved(tmp_path)
    with pytest.raises(TypeError, match="verify must be a bool, not int"):
        vireo.Index.load(path, verify=1)


def file_with_header(encoded):
    """An index file around the raw JSON header `encoded`, with no arrays, its sizes and
    checksum right."""
    start = PREAMBLE + len(encoded)
    padding = bytes(-start % 8)
    size = start + len(padding) + 4
    body = MAGIC + struct.pack("<IQQ", 1, size, len(encoded)) + encoded + padding
    return body + struct.pack("<I", zlib.crc32(body))


ENTRY = {"name": "values", "dtype": "<f8", "shape": [1], "offset": 0, "size": 8}

MALFORMED_HEADERS = {
    "nested a million deep": (b'{"header": ' + b"[" * 10**6 + b"]" * 10**6 + b', "arrays": []}', "RecursionError"),
    "not UTF-8": (b'{"header": "' + bytes([0xFF, 0xFE]) + b'", "arrays": []}', "header cannot be read"),
    "a list": (b"[1, 2]", "not an object of a header and arrays"),
    "no arrays": (b'{"header": {}}', "not an object of a header and arrays"),
    "arrays not a list": (b'{"header": {}, "arrays": {"a": 1}}', "arrays are not a list of objects"),
    "an entry without a size": (
        json.dumps({"header": {}, "arrays": [{k: v for k, v in ENTRY.items() if k != "size"}]}).encode(),
        "array 0 has the fields",
    ),
    "a shape of bools": (json.dumps({"header": {}, "arrays": [dict(ENTRY, shape=[True])]}).encode(), "shape that is not a list of ints"),
    "a size that is a float": (json.dumps({"header": {}, "arrays": [dict(ENTRY, size=8.0)]}).encode(), "size is not a int"),
    "a huge shape": (json.dumps({"header": {}, "arrays": [dict(ENTRY, shape=[2**62, 2**62], size=0)]}).encode(), "does not fit"),
    "an array past the end": (json.dumps({"header": {}, "arrays": [ENTRY]}).encode(), "does not fit"),
    "a header that is a list": (json.dumps({"header": [], "arrays": []}).encode(), "header is not a JSON object"),
    "the metric a string": (
        json.dumps({"header": {"metric": "euclidean", "parameters": {}, "text": False, "state": None}, "arrays": []}).encode(),
        "header's 'metric' is a str",
    ),
    "the metric's name a number": (
        json.dumps({"header": {"metric": {"type": "native", "name": 3}, "parameters": {}, "text": False, "state": None}, "arrays": []}).encode(),
        "metric has no 'name' string",
    ),
    "the state a list": (
        json.dumps({"header": {"metric": {"type": "native", "name": "euclidean"}, "parameters": {}, "text": False, "state": []}, "arrays": []}).encode(),
        "header's 'state' is a list",
    ),
    "a parameter unknown": (
        json.dumps({"header": {"metric": {"type": "native", "name": "euclidean"}, "parameters": {"colour": 1}, "text": None, "state": None, "dimension": None}, "arrays": []}).encode(),
        "colour",
    ),
}


@pytest.mark.parametrize("case", sorted(MALFORMED_HEADERS))
def test_a_malformed_header_is_a_value_error_naming_the_file(case, tmp_path):
    encoded, message = MALFORMED_HEADERS[case]
    path = tmp_path / "header.vireo"
    path.write_bytes(file_with_header(encoded))
    with pytest.raises(ValueError, match=re.escape(repr(str(path))) + " is damaged: .*" + message):
        vireo.Index.load(path)


@pytest.mark.parametrize("kind", ["/dev/zero", "/dev/urandom", "fifo", "fifo with a writer"])
def test_only_a_regular_file_is_read_and_refused_at_once(kind, tmp_path):
    """Run in a child with a timeout: reading a device until memory runs out, or waiting for a
    FIFO's writer, fails the test instead of hanging the suite."""
    if kind.startswith("fifo"):
        path = str(tmp_path / "index.fifo")
        os.mkfifo(path)
    else:
        path = kind
    code = """
        import os, vireo
        path = %r
        if %r:
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            writer = os.open(path, os.O_WRONLY)
            os.write(writer, b"vireo" * 100)
        try:
            vireo.Index.load(path)
        except ValueError as error:
            print(error)
    """ % (path, kind == "fifo with a writer")
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    expected = "a FIFO" if kind.startswith("fifo") else "a device"
    assert result.stdout.strip() == "%r is not a vireo index file: it is %s, not a regular file" % (path, expected)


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
    target = tmp_path / "missing" / "index.vireo"
    with pytest.raises(FileNotFoundError) as raised:
        index.save(target)
    # The target, not the temporary file the save would have written first.
    assert raised.value.filename == str(target) and "index.vireo'" in str(raised.value)
    assert os.listdir(tmp_path) == []


@pytest.fixture(params=["unnamed", "named"])
def temporary_kind(request, monkeypatch):
    """Saves through an unnamed temporary file (O_TMPFILE), or through the named one of
    systems without it."""
    if request.param == "named":
        monkeypatch.delattr(os, "O_TMPFILE", raising=False)
    elif not hasattr(os, "O_TMPFILE"):
        pytest.skip("the system has no O_TMPFILE")
    return request.param


def test_both_kinds_of_temporary_file_save_and_fail_cleanly(temporary_kind, tmp_path, monkeypatch):
    index, path, queries = saved(tmp_path, "euclidean")
    index.add(grid(5, 3, 9))
    index.save(path)
    assert sorted(os.listdir(tmp_path)) == ["index.vireo"]
    assert answers(vireo.Index.load(path), queries) == answers(index, queries)
    old = path.read_bytes()
    index.add(grid(5, 3, 10))

    def fail(*arguments, **keywords):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(_index_file.os, "replace", fail)
    with pytest.raises(OSError, match="No space left on device: '%s'" % re.escape(str(path))):
        index.save(path)
    monkeypatch.setattr(_index_file.os, "replace", os.replace)
    assert path.read_bytes() == old and sorted(os.listdir(tmp_path)) == ["index.vireo"]


def test_a_save_through_a_symlink_replaces_its_target_and_keeps_the_link_and_the_mode(temporary_kind, tmp_path):
    index, _, queries = saved(tmp_path, "euclidean", name="first.vireo")
    (tmp_path / "store").mkdir()
    target = tmp_path / "store" / "real.vireo"
    target.write_bytes(b"old")
    os.chmod(target, 0o604)
    (tmp_path / "link.vireo").symlink_to("store/real.vireo")  # relative, as links often are
    (tmp_path / "chain.vireo").symlink_to(tmp_path / "link.vireo")
    for name in ("link.vireo", "chain.vireo"):
        index.save(tmp_path / name)
        assert os.readlink(tmp_path / "link.vireo") == "store/real.vireo" and (tmp_path / "chain.vireo").is_symlink()
        assert os.stat(target).st_mode & 0o7777 == 0o604
        assert answers(vireo.Index.load(target), queries) == answers(index, queries)
    assert sorted(os.listdir(tmp_path / "store")) == ["real.vireo"]
    # A link to a file not there yet: the file is made where the link points.
    (tmp_path / "dangling.vireo").symlink_to("store/new.vireo")
    index.save(tmp_path / "dangling.vireo")
    assert (tmp_path / "dangling.vireo").is_symlink() and (tmp_path / "store" / "new.vireo").is_file()


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_a_new_file_has_the_mode_the_umask_gives(umask, temporary_kind, tmp_path):
    index = vireo.Index()
    index.add(grid(10, 3, 1))
    old = os.umask(umask)
    try:
        index.save(tmp_path / "new.vireo")
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "new.vireo").st_mode & 0o777 == 0o666 & ~umask


KILLED_SAVE = """
    import os, sys, time
    import numpy as np
    import vireo
    from vireo import _replacing_file

    if %(named)r:
        del os.O_TMPFILE
    index = vireo.Index()
    index.add(np.random.default_rng(0).normal(size=(20000, 8)))
    write = _replacing_file.ReplacingFile.write
    pieces = []

    def slow_write(self, piece):
        write(self, piece)
        pieces.append(1)
        if len(pieces) == 3:
            print("writing", flush=True)
            time.sleep(60)

    _replacing_file.ReplacingFile.write = slow_write
    index.save(%(path)r)
"""


@pytest.mark.parametrize("named", [False, True], ids=["unnamed", "named"])
@pytest.mark.parametrize("old_file", [False, True], ids=["new-file", "over-an-old-file"])
def test_a_save_killed_mid_write_leaves_no_temporary_file(named, old_file, tmp_path):
    import signal
    import subprocess
    import sys
    import textwrap

    path = tmp_path / "index.vireo"
    if old_file:
        index, path, _ = saved(tmp_path)
    old = path.read_bytes() if old_file else None
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.path.dirname(__file__), os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(KILLED_SAVE % {"named": named, "path": str(path)})],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert child.stdout.readline() == "writing\n", child.stderr.read()
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    if named:
        # The named fallback cannot be cleaned up by a process killed at once; it is hidden and
        # named after its target, so that it shows what it belonged to.
        leftovers = [name for name in os.listdir(tmp_path) if name != "index.vireo"]
        assert all(name.startswith(".index.vireo.") and name.endswith(".tmp") for name in leftovers), leftovers
    else:
        assert os.listdir(tmp_path) == (["index.vireo"] if old_file else [])
    if old_file:
        assert path.read_bytes() == old


def test_the_file_is_small_and_its_layout_as_documented(tmp_path):
    index = vireo.Index("euclidean")
    index.add(np.random.default_rng(0).normal(size=(20_000, 8)))
    index.save(tmp_path / "big.vireo")
    content = (tmp_path / "big.vireo").read_bytes()
    version, file_size, header_size = struct.unpack_from("<IQQ", content, len(MAGIC))
    assert content.startswith(MAGIC) and version == 2 and file_size == len(content)
    # One checksum per block of 4 MiB, then the checksum of those.
    body = _index_file.unsealed(content)
    blocks = [zlib.crc32(body[at : at + (1 << 22)]) for at in range(0, len(body), 1 << 22)]
    listed = struct.pack("<%dI" % len(blocks), *blocks)
    assert content[len(body) :] == listed + struct.pack("<I", zlib.crc32(listed))
    assert b'"metric": {"name": "euclidean", "type": "native"}' in content[PREAMBLE : PREAMBLE + header_size]
    # Every array starts at a multiple of 64 from the start of the file, the coordinates last.
    _, arrays = _index_file.read_index_bytes(content, "saved")
    data = np.frombuffer(content, np.uint8)
    assert all(array.ctypes.data % 64 == data.ctypes.data % 64 for array in arrays.values() if array.size)
    assert max(arrays.values(), key=lambda array: array.ctypes.data) is arrays["values"]
    # The coordinates are 64 bytes a point; the tree and ids must not take more than as much again.
    assert len(content) < 20_000 * 64 * 2
