"""Saving an index to its text file and loading it back."""

import json
import math
import os
import pathlib
import random
import re
import stat
import struct
import subprocess
import sys
import time

import pytest

import _vireo
from conftest import Boom, CountingDistance, euclidean, run_python
from conftest import make_index, random_points
from index_checker import check_saved_index, live_ids_from_file
from index_file import PARAM_LABELS, normal_form, parse_index_file

GNAT = _vireo.NearestNeighborsGNAT

DEEP = dict(degree=3, max_num_pts_per_leaf=4, removed_cache_size=100)


def shortest(x):
    """The text of a double in the file: general notation with the fewest digits, from six
    up to seventeen, that read back as the same double."""
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    for precision in range(6, 18):
        text = "%.*g" % (precision, x)
        if float(text) == x:
            return text
    raise AssertionError("no exact form for %r" % x)


def save_text(index, tmp_path, name="index.txt"):
    path = tmp_path / name
    index.save(str(path))
    data = path.read_bytes()
    return data.decode("ascii")


def snapshot(index, tmp_path):
    """What a failed load must leave untouched: the whole file (normalised), list() and size()."""
    return normal_form(save_text(index, tmp_path, "snapshot.txt")), [list(a) for a in index.list()], index.size()


def answers(index, queries, k=4):
    out = []
    for q in queries:
        ids, arrays = index.nearest_k(q, k)
        out.append((ids, [list(a) for a in arrays]))
    return out


def remove_leaf_points(index, handles, count, tmp_path):
    """Removes `count` points that sit in leaves, so the removals stay pending."""
    removed = []
    for _ in range(count):
        parsed = parse_index_file(save_text(index, tmp_path, "probe.txt"))
        pending = set(parsed.removed_ids())
        i = next(i for i in parsed.leaf_ids() if i not in pending)
        assert index.remove(handles[i]) is True
        removed.append(i)
    assert sorted(parse_index_file(save_text(index, tmp_path, "probe.txt")).removed_ids()) == sorted(removed)
    return removed


def file_with_pending_removals(tmp_path, n=20, count=3, seed=7):
    points = random_points(n, seed=seed)
    index, handles = make_index(points, **DEEP)
    removed = remove_leaf_points(index, handles, count, tmp_path)
    path = tmp_path / "pending.txt"
    index.save(str(path))
    return path, points, removed, index


def without_offset(normal):
    return [line for line in normal.split("\n") if not line.startswith("offset: ")]


# --- the writer -----------------------------------------------------------------------------

WORKED_EXAMPLE = """\
GNAT parameters:
degree: 4
minDegree: 2
maxDegree: 6
maxNumPtsPerLeaf: 10
size: 3
rebuildSize: 4294967295
removedCacheSize: 50
offset: 0
nextDataIndex: 3

Dataset:
2
0 2.5 
1
1 0 
0
0 0 

Removed:

Tree:
N: 
: 4
: inf
: -inf
: inf inf inf inf 
: -inf -inf -inf -inf 
: 0
: 1 2 
: 
"""


def test_three_points_in_one_leaf_give_the_exact_file(tmp_path):
    index = GNAT(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=10, removed_cache_size=50, rebalancing=False)
    for point in ([0.0, 0.0], [1.0, 0.0], [0.0, 2.5]):
        index.add(point)
    text = save_text(index, tmp_path)
    # Byte for byte, apart from the order of the dataset entries.
    assert len(text) == len(WORKED_EXAMPLE)
    assert normal_form(text) == normal_form(WORKED_EXAMPLE)
    assert sorted(text.split("\n")) == sorted(WORKED_EXAMPLE.split("\n"))


def empty_file(values):
    lines = ["GNAT parameters:"] + ["%s: %d" % pair for pair in zip(PARAM_LABELS, values)]
    return "\n".join(lines) + "\n\nDataset:\n\nRemoved:\n\nTree:\n"


@pytest.mark.parametrize(
    "params, values",
    [
        ({}, [8, 4, 12, 50, 0, 4294967295, 500, 0, 0]),
        (dict(degree=6, rebalancing=True), [6, 4, 12, 50, 0, 300, 500, 0, 0]),
        (
            dict(degree=3, min_degree=5, max_degree=2, max_num_pts_per_leaf=7, removed_cache_size=0, rebalancing=True),
            [3, 3, 3, 7, 0, 21, 0, 0, 0],
        ),
        (
            dict(degree=2, min_degree=2, max_num_pts_per_leaf=4294967295, removed_cache_size=4294967295, rebalancing=True),
            [2, 2, 12, 4294967295, 0, 4294967294, 4294967295, 0, 0],
        ),
    ],
    ids=["defaults", "rebalancing", "clamped-degrees", "largest-values"],
)
def test_a_new_index_writes_its_parameters_and_empty_sections(params, values, tmp_path):
    assert save_text(GNAT(**params), tmp_path) == empty_file(values)


def test_after_clear_the_dataset_and_the_tree_are_empty_and_identifiers_keep_counting(tmp_path):
    points = random_points(7, seed=1)
    index, handles = make_index(points, degree=3, max_num_pts_per_leaf=2)
    assert index.remove(handles[3])
    index.clear()
    text = save_text(index, tmp_path)
    parsed = parse_index_file(text)
    assert parsed.params["size"] == 0 and parsed.params["nextDataIndex"] == 7
    assert parsed.dataset == []
    assert parsed.removed_ids() == [] and parsed.records == []
    assert text.endswith("\nDataset:\n\nRemoved:\n\nTree:\n")
    index.add([5.0, 5.0])
    parsed = parse_index_file(save_text(index, tmp_path))
    assert [i for i, _, _ in parsed.dataset] == [7] and parsed.coordinates(7) == [5.0, 5.0]
    assert [r.pivot for r in parsed.records] == [7] and parsed.params["size"] == 1


ONE_LEAF_WITH_A_REMOVAL = """\
GNAT parameters:
degree: 8
minDegree: 4
maxDegree: 12
maxNumPtsPerLeaf: 50
size: 4
rebuildSize: 4294967295
removedCacheSize: 500
offset: 0
nextDataIndex: 5

Dataset:
0
0 0 
1
1 0 
2
2 0 
3
3 0 
4
4 0 

Removed:
2

Tree:
N: 
: 8
: inf
: -inf
: inf inf inf inf inf inf inf inf 
: -inf -inf -inf -inf -inf -inf -inf -inf 
: 0
: 1 2 3 4 
: 
"""


def test_a_pending_removal_is_in_the_dataset_the_removed_section_and_its_leaf(tmp_path):
    index, handles = make_index([[float(i), 0.0] for i in range(5)])
    assert index.remove(handles[2])
    text = save_text(index, tmp_path)
    assert normal_form(text) == ONE_LEAF_WITH_A_REMOVAL
    raw = (tmp_path / "index.txt").read_bytes()
    assert b"\r" not in raw and raw.endswith(b"\n") and max(raw) < 128


NUMBERS = [
    (0.5, "0.5"),
    (1.0, "1"),
    (-2.5, "-2.5"),
    (2.5e-07, "2.5e-07"),
    (1.23e7, "1.23e+07"),
    (1e20, "1e+20"),
    (1e6, "1e+06"),
    (100000.0, "100000"),
    (1e-05, "1e-05"),
    (-0.0, "-0"),
    (0.1, "0.1"),
    (0.1234567, "0.1234567"),
    (123456.7, "123456.7"),
    (1234567.0, "1234567"),
    (1 / 3, "0.3333333333333333"),
    (math.pi, "3.141592653589793"),
    (5e-324, "4.94066e-324"),
    (1e-310, "1e-310"),
    (sys.float_info.max, "1.7976931348623157e+308"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
    (math.nan, "nan"),
]


@pytest.mark.parametrize("value, text", NUMBERS, ids=[t for _, t in NUMBERS])
def test_coordinates_are_written_in_their_shortest_exact_form_and_read_back(value, text, tmp_path):
    assert shortest(value) == text
    index = GNAT()
    index.add([value, 1.0])
    parsed = parse_index_file(save_text(index, tmp_path))
    assert parsed.dataset[0][1] == text + " 1 "
    loaded = GNAT()
    loaded.load(str(tmp_path / "index.txt"))
    [array] = loaded.list()
    assert array.shape == (2,) and array[1] == 1.0
    if math.isnan(value):
        assert math.isnan(array[0])
    else:
        assert array[0] == value and math.copysign(1.0, array[0]) == math.copysign(1.0, value)


def test_every_double_round_trips_exactly(tmp_path):
    rng = random.Random(17)
    values = []
    while len(values) < 400:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            values.append(x)
    values += [rng.uniform(-1, 1) for _ in range(100)] + [2.0 ** -1074 * rng.randrange(1, 1 << 52) for _ in range(20)]
    points = [values[i : i + 52] for i in range(0, len(values), 52)]
    index = GNAT()
    for p in points:
        index.add(p)
    parsed = parse_index_file(save_text(index, tmp_path))
    for i, line, _ in parsed.dataset:
        assert line.split() == [shortest(x) for x in points[i]]
    loaded = GNAT()
    loaded.load(str(tmp_path / "index.txt"))
    assert [list(a) for a in loaded.list()] == points


def test_points_without_coordinates_round_trip(tmp_path):
    index = GNAT()
    for p in ([], [1.0], []):
        index.add(p)
    parsed = parse_index_file(save_text(index, tmp_path))
    assert sorted((i, c) for i, c, _ in parsed.dataset) == [(0, ""), (1, "1 "), (2, "")]
    loaded = GNAT()
    loaded.load(str(tmp_path / "index.txt"))
    assert [a.shape for a in loaded.list()] == [(0,), (1,), (0,)]
    assert loaded.size() == 3


def test_bounds_are_the_exact_distances_of_the_tree(tmp_path):
    points = random_points(70, dim=3, seed=5)
    index, _ = make_index(points, **DEEP)
    parsed = parse_index_file(save_text(index, tmp_path))
    assert len(parsed.records) > 10
    coords = {i: parsed.coordinates(i) for i, _, _ in parsed.dataset}
    assert all(coords[i] == points[i] for i in range(70))
    root = parsed.root
    assert (root.min_radius, root.max_radius) == ("inf", "-inf")
    assert set(root.min_range) == {"inf"} and set(root.max_range) == {"-inf"}
    for record in parsed.records:
        for token in [record.min_radius, record.max_radius] + record.min_range + record.max_range:
            assert token == shortest(float(token))
        for child in record.children:
            pivot = coords[child.pivot]
            below = [coords[i] for i in child.ids()[1:]]
            if below:
                distances = [euclidean(p, pivot) for p in below]
                assert float(child.min_radius) == min(distances)
                assert float(child.max_radius) == max(distances)
            else:
                assert (child.min_radius, child.max_radius) == ("0", "0")
            assert len(child.min_range) == len(child.max_range) >= len(record.children)
            for slot, sibling in enumerate(record.children):
                distances = [euclidean(coords[i], pivot) for i in sibling.ids()]
                assert float(child.min_range[slot]) == min(distances)
                assert float(child.max_range[slot]) == max(distances)
            assert set(child.min_range[len(record.children) :]) <= {"inf"}
            assert set(child.max_range[len(record.children) :]) <= {"-inf"}


def test_saving_changes_nothing(tmp_path):
    points = random_points(30, seed=9)
    index, handles = make_index(points, **DEEP)
    remove_leaf_points(index, handles, 2, tmp_path)
    index.nearest([0.0, 0.0])
    index.save(str(tmp_path / "a.txt"))
    index.save(str(tmp_path / "b.txt"))
    assert (tmp_path / "a.txt").read_bytes() == (tmp_path / "b.txt").read_bytes()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_write_that_fails_is_reported():
    index, _ = make_index(random_points(20, seed=2))
    with pytest.raises(RuntimeError, match="^Could not write file.$"):
        index.save("/dev/full")


def read_only_folder(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("the superuser writes into any folder")
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o500)
    return folder / "index.txt"


UNCREATABLE = {
    "missing-directory": lambda tmp_path: tmp_path / "missing" / "index.txt",
    "directory": lambda tmp_path: tmp_path,
    "read-only-folder": read_only_folder,
    # A folder no one can create files in, the superuser included.
    "proc-folder": lambda tmp_path: pathlib.Path("/proc/vireo-index.txt"),
}


@pytest.mark.parametrize("where", sorted(UNCREATABLE))
def test_a_file_that_cannot_be_created_is_reported(where, tmp_path):
    index, _ = make_index(random_points(5, seed=2))
    path = UNCREATABLE[where](tmp_path)
    with pytest.raises(RuntimeError, match="^Could not open file for writing.$"):
        index.save(str(path))
    assert not (tmp_path / "missing").exists()
    if path.parent.is_dir() and os.access(path.parent, os.R_OK):
        assert [n for n in os.listdir(path.parent) if n.endswith(".tmp")] == []  # no temporary file left
    assert index.size() == 5


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_a_new_file_has_the_mode_the_umask_gives_and_a_replaced_file_keeps_its_own(umask, tmp_path):
    index, _ = make_index(random_points(30, seed=4), **DEEP)
    existing = tmp_path / "existing.gnat"
    existing.write_text("an older file\n")
    existing.chmod(0o640)
    previous = os.umask(umask)
    try:
        index.save(str(tmp_path / "new.gnat"))
        index.save(str(existing))
    finally:
        os.umask(previous)
    assert stat.S_IMODE(os.stat(tmp_path / "new.gnat").st_mode) == 0o666 & ~umask
    assert stat.S_IMODE(os.stat(existing).st_mode) == 0o640
    assert existing.read_bytes() == (tmp_path / "new.gnat").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["existing.gnat", "new.gnat"]


def test_a_symlink_is_followed_and_its_target_replaced(tmp_path):
    index, _ = make_index(random_points(12, seed=5))
    index.save(str(tmp_path / "plain.gnat"))
    expected = (tmp_path / "plain.gnat").read_bytes()
    real, links = tmp_path / "real", tmp_path / "links"
    real.mkdir()
    links.mkdir()
    (real / "index.gnat").write_text("an older file\n")
    os.symlink("../real/index.gnat", links / "index.gnat")  # relative to its own folder
    os.symlink(links / "index.gnat", tmp_path / "chain.gnat")  # a link to the link
    os.symlink("made.gnat", real / "dangling.gnat")  # to a file that does not exist yet
    index.save(str(tmp_path / "chain.gnat"))
    index.save(str(real / "dangling.gnat"))
    assert os.readlink(links / "index.gnat") == "../real/index.gnat"
    assert os.readlink(tmp_path / "chain.gnat") == str(links / "index.gnat")
    assert os.readlink(real / "dangling.gnat") == "made.gnat"
    assert (real / "index.gnat").read_bytes() == (real / "made.gnat").read_bytes() == expected
    assert sorted(os.listdir(real)) == ["dangling.gnat", "index.gnat", "made.gnat"]
    assert os.listdir(links) == ["index.gnat"]


FIFO_READER = r"""
import os, sys, time
# Opened without blocking, the FIFO has a reader at once; a FIFO without a writer reads as
# empty, so the reader waits for the first bytes and then reads to the end.
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
sys.stderr.write("ready\n")
sys.stderr.flush()
os.set_blocking(fd, True)
data = b""
while True:
    chunk = os.read(fd, 65536)
    if chunk:
        data += chunk
    elif data:
        break
    else:
        time.sleep(0.01)
sys.stdout.buffer.write(data)
"""


def test_devices_and_fifos_are_written_in_place(tmp_path):
    index, _ = make_index(random_points(12, seed=6))
    index.save(str(tmp_path / "plain.gnat"))
    index.save("/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen([sys.executable, "-c", FIFO_READER, str(fifo)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        assert reader.stderr.readline() == b"ready\n"
        index.save(str(fifo))
        received, _ = reader.communicate(timeout=120)
    finally:
        reader.kill()
        reader.wait()
    assert received == (tmp_path / "plain.gnat").read_bytes()
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["fifo", "plain.gnat"]


def test_a_save_to_a_fifo_that_nobody_reads_is_refused_at_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # In a child: were the save to wait for a reader, the timeout would end it.
    result = run_python(
        """
        import sys
        from conftest import make_index, random_points
        index, _ = make_index(random_points(5, seed=1))
        try:
            index.save(%r)
        except RuntimeError as error:
            print("refused:", error)
        """ % str(fifo),
        timeout=60,
    )
    assert result.stdout.strip() == "refused: Could not open file for writing.", result.stdout + result.stderr


def test_a_name_with_an_embedded_nul_is_refused(tmp_path):
    target = tmp_path / "a.gnat"
    small, _ = make_index(random_points(3, seed=7))
    small.save(str(target))
    before = target.read_bytes()
    index, _ = make_index(random_points(9, seed=8))
    for name in (str(target) + "\0.bak", os.fsencode(str(target)) + b"\0.bak"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            index.save(name)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            index.load(name)
    assert target.read_bytes() == before and os.listdir(tmp_path) == ["a.gnat"]
    assert index.size() == 9


KILLED_SAVER = r"""
import os
import numpy as np
import _vireo, vireo

index = _vireo.NearestNeighborsGNAT()
index.set_distance_function(vireo.metrics.euclidean)
index.add_list(np.random.default_rng(int(os.environ["VIREO_SEED"])).normal(size=(30000, 8)))
index.save(os.environ["VIREO_NEW"])  # what the target must hold after a complete save
print("ready", flush=True)
while True:
    index.save(os.environ["VIREO_TARGET"])
"""


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_a_save_killed_at_any_moment_leaves_the_old_file_or_the_new_one(seed, tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    target = folder / "index.gnat"
    old_index, _ = make_index(random_points(40, seed=seed), **DEEP)
    old_index.save(str(target))
    old = target.read_bytes()
    env = dict(os.environ, VIREO_SEED=str(seed), VIREO_NEW=str(tmp_path / "new.gnat"), VIREO_TARGET=str(target))
    with subprocess.Popen([sys.executable, "-c", KILLED_SAVER], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as child:
        try:
            ready = child.stdout.readline()
            # The child is killed after a random delay (from VIREO_SEED); a save takes some hundreds
            # of milliseconds, so most kills land while a save is under way.
            if ready == b"ready\n":
                time.sleep(random.Random(seed).uniform(0.0, 1.5))
        finally:
            child.kill()
        errors = child.stderr.read()
    assert ready == b"ready\n", errors[-2000:]
    saved = target.read_bytes()
    assert saved in (old, (tmp_path / "new.gnat").read_bytes())
    assert os.listdir(folder) == ["index.gnat"]
    loaded, _ = make_index([])
    loaded.load(str(target))
    assert loaded.size() == (40 if saved == old else 30000)


# --- the loader -----------------------------------------------------------------------------

ROUND_TRIP = {
    "deep": DEEP,
    "default": {},
    "rebalancing": dict(degree=4, max_num_pts_per_leaf=5, rebalancing=True),
}


@pytest.mark.parametrize("name", sorted(ROUND_TRIP))
def test_a_loaded_index_answers_every_query_like_the_saved_one(name, tmp_path):
    points = random_points(120, dim=3, seed=13)
    saved_distance = CountingDistance()
    original, _ = make_index(points[:70], distance=saved_distance, **ROUND_TRIP[name])
    for p in points[70:]:
        original.add(p)
    queries = random_points(6, dim=3, seed=14) + points[:3]
    answers(original, queries[:2])  # the rotation counter is saved too
    text = save_text(original, tmp_path)
    assert parse_index_file(text).params["offset"] > 0

    loaded_distance = CountingDistance()
    loaded = GNAT(degree=5, max_num_pts_per_leaf=9)
    loaded.set_distance_function(loaded_distance)
    loaded.add_list(random_points(15, seed=99))  # replaced by the load
    loaded_distance.reset()
    loaded.load(str(tmp_path / "index.txt"))
    assert loaded_distance.count == 0  # the stored tree is reused, not rebuilt
    assert normal_form(save_text(loaded, tmp_path, "again.txt")) == normal_form(text)
    assert loaded.size() == original.size() == 120
    assert [list(a) for a in loaded.list()] == [list(a) for a in original.list()]

    for q in queries:
        for query in (
            lambda index: index.nearest(q),
            lambda index: index.nearest_k(q, 1),
            lambda index: index.nearest_k(q, 5),
            lambda index: index.nearest_k(q, 130),
            lambda index: index.nearest_r(q, 0.0),
            lambda index: index.nearest_r(q, 6.0),
            lambda index: index.nearest_r(q, math.inf),
        ):
            saved_distance.reset()
            loaded_distance.reset()
            expected, got = query(original), query(loaded)
            if isinstance(expected[0], int):
                assert got[0] == expected[0] and list(got[1]) == list(expected[1])
            else:
                assert got[0] == expected[0]
                assert [list(a) for a in got[1]] == [list(a) for a in expected[1]]
            # The same tree and the same rotation: the same distances in the same order.
            assert loaded_distance.calls == saved_distance.calls
    late = save_text(original, tmp_path, "late.txt")
    assert normal_form(save_text(loaded, tmp_path, "late-loaded.txt")) == normal_form(late)


def test_pending_removals_are_replayed_and_stay_hidden(tmp_path):
    points = random_points(50, seed=15)
    original, handles = make_index(points, **DEEP)
    removed = remove_leaf_points(original, handles, 5, tmp_path)
    text = save_text(original, tmp_path)
    assert parse_index_file(text).params["size"] == 45

    loaded, _ = make_index([], **DEEP)
    loaded.load(str(tmp_path / "index.txt"))
    assert loaded.size() == 45
    assert [list(a) for a in loaded.list()] == [list(a) for a in original.list()]
    queries = [points[i] for i in removed] + random_points(3, seed=16)
    for q in queries:
        ids, arrays = loaded.nearest_k(q, 50)
        assert len(ids) == 45 and not set(ids) & set(removed)
        assert (ids, [list(a) for a in arrays]) == answers(original, [q], 50)[0]
        assert loaded.nearest(q)[0] == original.nearest(q)[0]
        r_ids, _ = loaded.nearest_r(q, 8.0)
        assert r_ids == original.nearest_r(q, 8.0)[0]
    # The replayed removals are pending again; only the rotation counter moved on.
    again = normal_form(save_text(loaded, tmp_path, "again.txt"))
    assert without_offset(again) == without_offset(normal_form(text))


def test_replaying_removals_needs_a_distance_function(tmp_path):
    path, _, _, _ = file_with_pending_removals(tmp_path)
    target = GNAT(degree=3, max_num_pts_per_leaf=5)
    for p in random_points(4, seed=18):
        target.add(p)
    before = snapshot(target, tmp_path)
    with pytest.raises(RuntimeError):
        target.load(str(path))
    assert snapshot(target, tmp_path) == before
    target.set_distance_function(euclidean)
    target.load(str(path))
    assert target.size() == 17


def make_target(distance, tmp_path):
    """A small index with a pending removal of its own, built identically on every call."""
    index = GNAT(degree=3, max_num_pts_per_leaf=2, removed_cache_size=100)
    index.set_distance_function(distance)
    handles = index.add_list([[3.0 * math.sin(i), 2.0 * math.cos(1.7 * i)] for i in range(10)])
    remove_leaf_points(index, handles, 1, tmp_path)
    return index


TARGET_QUERIES = [[0.31, 0.17], [2.03, 1.11], [-1.4, -0.93]]


@pytest.mark.parametrize("cache", [100, 2], ids=["marks-only", "replay-rebuilds"])
def test_a_callable_failing_during_the_replay_changes_nothing(cache, tmp_path):
    path, _, removed, _ = file_with_pending_removals(tmp_path, count=3)
    text = path.read_text().replace("removedCacheSize: 100\n", "removedCacheSize: %d\n" % cache)
    path.write_text(text)
    probe_distance = CountingDistance(record=False)
    probe = make_target(probe_distance, tmp_path)  # the same generator state as the targets below
    probe_distance.reset()
    probe.load(str(path))
    total = probe_distance.count
    assert total > 0
    pending = parse_index_file(save_text(probe, tmp_path, "probe.txt")).removed_ids()
    if cache > len(removed):
        assert sorted(pending) == sorted(removed)
    else:
        assert len(pending) <= 1  # the second replayed removal filled the cache

    positions = sorted(set(range(1, min(total, 25) + 1)) | set(range(1, total + 1, 7)) | {total})
    for j in positions:
        distance = CountingDistance(record=False)
        target, twin = make_target(distance, tmp_path), make_target(euclidean, tmp_path)
        before = snapshot(target, tmp_path)
        distance.fail_at = distance.count + j
        with pytest.raises(Boom):
            target.load(str(path))
        distance.fail_at = None
        assert snapshot(target, tmp_path) == before, "failure at replay call %d" % j
        assert answers(target, TARGET_QUERIES) == answers(twin, TARGET_QUERIES)
    target.load(str(path))
    assert target.size() == 17


@pytest.mark.parametrize("where", ["missing", "directory"])
def test_a_file_that_cannot_be_opened_changes_nothing(where, tmp_path):
    target, twin = make_target(euclidean, tmp_path), make_target(euclidean, tmp_path)
    before = snapshot(target, tmp_path)
    path = tmp_path / "absent.txt" if where == "missing" else tmp_path
    with pytest.raises(RuntimeError, match="^Could not open file for reading.$"):
        target.load(str(path))
    assert snapshot(target, tmp_path) == before
    assert answers(target, TARGET_QUERIES) == answers(twin, TARGET_QUERIES)


HOSTILE_READER = r"""
import json, os
import _vireo
from conftest import euclidean

fifo = os.environ["VIREO_FIFO"]
os.mkfifo(fifo)
results = {}
for path in [fifo, "/dev/zero", "/dev/null", "/proc/self/mem"]:
    if not os.path.exists(path):
        continue
    index = _vireo.NearestNeighborsGNAT()
    index.set_distance_function(euclidean)
    index.add_list([[0.0, 1.0], [2.0, 3.0]])
    try:
        index.load(path)
        results[path] = ["loaded"]
    except Exception as e:
        results[path] = [type(e).__name__, str(e)]
    results[path].append([list(a) for a in index.list()])
print(json.dumps(results))
"""


def test_only_regular_files_are_read_and_a_failing_read_is_an_error(tmp_path):
    # In a child: a FIFO without a writer or an endless device would hang or exhaust it.
    proc = run_python(HOSTILE_READER, timeout=120, env={"VIREO_FIFO": str(tmp_path / "fifo")})
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = json.loads(proc.stdout)
    unchanged = [[0.0, 1.0], [2.0, 3.0]]
    refused = ["RuntimeError", "Could not open file for reading.", unchanged]
    assert results.pop(str(tmp_path / "fifo")) == refused
    for device in ("/dev/zero", "/dev/null"):
        assert results.pop(device, refused) == refused, device
    # A regular file whose every read fails with an I/O error.
    assert results.pop("/proc/self/mem", None) in (None, ["RuntimeError", "Could not read file.", unchanged])


def reversed_distance(a, b):
    """Far is near: a replayed search for a point never comes back with the point itself."""
    return 100.0 - euclidean(a, b)


@pytest.mark.parametrize("with_pivot", [False, True], ids=["leaf-points", "leaf-points-and-a-pivot"])
def test_removals_replayed_under_another_metric_stay_removed(with_pivot, tmp_path):
    points = random_points(60, seed=24)
    original, handles = make_index(points, **DEEP)
    removed = remove_leaf_points(original, handles, 4, tmp_path)
    parsed = parse_index_file(save_text(original, tmp_path))
    lines = list(parsed.lines)
    if with_pivot:
        # A pivot's removal rebuilds at once, so no save lists one: the file is edited.
        pivot = parsed.root.children[-1].pivot
        removed.append(pivot)
        lines.insert(parsed.tree_label - 1, str(pivot))
        lines[1 + PARAM_LABELS.index("size")] = "size: %d" % (60 - len(removed))
    (tmp_path / "edited.txt").write_text("".join(line + "\n" for line in lines))
    live = sorted(set(range(60)) - set(removed))

    loaded, _ = make_index([], distance=reversed_distance, **DEEP)
    loaded.load(str(tmp_path / "edited.txt"))
    assert loaded.size() == len(live)
    assert sorted(tuple(a) for a in loaded.list()) == sorted(tuple(points[i]) for i in live)
    for q in [points[i] for i in removed] + random_points(3, seed=25):
        assert sorted(loaded.nearest_k(q, 100)[0]) == live
        assert sorted(loaded.nearest_r(q, math.inf)[0]) == live
        assert loaded.nearest(q)[0] not in removed
    path = save_text_path(loaded, tmp_path)
    assert live_ids_from_file(path) == live
    assert set(parse_index_file(pathlib.Path(path).read_text()).removed_ids()) <= set(removed)

    loaded.set_distance_function(euclidean)  # rebuilds under the true metric
    assert loaded.size() == len(live)
    for q in random_points(4, seed=26):
        ids, _ = loaded.nearest_k(q, 5)
        assert ids == [i for _, i in sorted((euclidean(q, points[i]), i) for i in live)[:5]]


def save_text_path(index, tmp_path):
    path = tmp_path / "checked.txt"
    index.save(str(path))
    return str(path)


def test_a_loaded_index_keeps_only_the_points_its_tree_holds(tmp_path):
    points = random_points(30, seed=27)
    index, handles = make_index(points, degree=3, max_num_pts_per_leaf=4, removed_cache_size=2)
    for i in (3, 7, 11, 12, 20):
        assert index.remove(handles[i])  # every second removal purges the marks in a rebuild
    parsed = parse_index_file(save_text(index, tmp_path))
    # As older saves wrote it: every point ever added is in the dataset.
    listed_ids = {i for i, _, _ in parsed.dataset}
    lines = list(parsed.lines)
    end = parsed.removed_label - 1
    lines[end:end] = [line for i in range(30) if i not in listed_ids for line in (str(i), listed(points[i]))]
    (tmp_path / "old-style.txt").write_text(joined(lines))

    loaded, _ = make_index([], degree=3, max_num_pts_per_leaf=4, removed_cache_size=2)
    loaded.load(str(tmp_path / "old-style.txt"))
    path = save_text_path(loaded, tmp_path)
    again = parse_index_file(pathlib.Path(path).read_text())
    assert sorted(i for i, _, _ in again.dataset) == sorted(again.tree_ids()) == sorted(parsed.tree_ids())
    summary = check_saved_index(path, euclidean)
    assert summary.live_ids == [i for i in range(30) if i not in (3, 7, 11, 12, 20)]
    assert loaded.add([50.0, 50.0]) is not None and loaded.nearest([50.0, 50.0])[0] == 30


def test_loading_replaces_every_point_and_continues_the_identifiers(tmp_path):
    source_points = random_points(6, seed=19)
    source, handles = make_index(source_points)
    assert source.remove(handles[4])
    source.save(str(tmp_path / "source.txt"))

    target, _ = make_index(random_points(25, seed=20), **DEEP)
    target.load(str(tmp_path / "source.txt"))
    assert target.size() == 5
    assert sorted(tuple(a) for a in target.list()) == sorted(tuple(p) for i, p in enumerate(source_points) if i != 4)
    ids, _ = target.nearest_k([0.0, 0.0], 50)
    assert sorted(ids) == [0, 1, 2, 3, 5]
    parsed = parse_index_file(save_text(target, tmp_path))
    assert sorted(i for i, _, _ in parsed.dataset) == list(range(6))
    assert all(parsed.coordinates(i) == source_points[i] for i in range(6))
    target.add([40.0, 40.0])
    assert target.nearest([40.0, 40.0])[0] == 6
    parsed = parse_index_file(save_text(target, tmp_path))
    assert sorted(i for i, _, _ in parsed.dataset) == list(range(7))


def test_the_file_of_a_new_index_empties_a_full_one(tmp_path):
    GNAT().save(str(tmp_path / "empty-index.txt"))
    target, _ = make_index(random_points(25, seed=21), **DEEP)
    target.load(str(tmp_path / "empty-index.txt"))
    assert target.size() == 0 and target.list() == []
    with pytest.raises(RuntimeError, match="^No nearest neighbor found.$"):
        target.nearest([0.0, 0.0])
    assert target.nearest_k([0.0, 0.0], 3) == ([], [])
    assert save_text(target, tmp_path) == empty_file([8, 4, 12, 50, 0, 4294967295, 500, 0, 0])


@pytest.mark.parametrize(
    "keep, message",
    [
        (lambda lines: [], "the file is empty."),
        (lambda lines: lines[: lines.index("Dataset:")], "the file ends before its Tree section."),
        (lambda lines: lines[: lines.index("Tree:")], "the file ends before its Tree section."),
    ],
    ids=["empty", "cut-before-dataset", "cut-before-tree"],
)
def test_a_file_without_its_tree_section_is_refused_and_changes_nothing(keep, message, tmp_path):
    source, _ = make_index(random_points(6, seed=23))
    lines = save_text(source, tmp_path, "source.txt").split("\n")
    (tmp_path / "cut.txt").write_text("".join(line + "\n" for line in keep(lines)))
    target, twin = make_target(euclidean, tmp_path), make_target(euclidean, tmp_path)
    before = snapshot(target, tmp_path)
    with pytest.raises(ValueError, match="^Invalid index file: %s$" % re.escape(message)):
        target.load(str(tmp_path / "cut.txt"))
    assert snapshot(target, tmp_path) == before
    assert answers(target, TARGET_QUERIES) == answers(twin, TARGET_QUERIES)
    target.add([1.0, 1.0])
    assert target.size() == before[2] + 1


def test_a_loaded_index_keeps_its_own_distance_function(tmp_path):
    path, points, removed, _ = file_with_pending_removals(tmp_path)
    distance = CountingDistance()
    target = GNAT()
    target.set_distance_function(distance)
    target.load(str(path))
    assert distance.count > 0  # the replay searched with it
    distance.reset()
    target.nearest([0.0, 0.0])
    assert distance.count > 0 and all(a == (0.0, 0.0) for a, _ in distance.calls)


# --- damaged files --------------------------------------------------------------------------
#
# Every damaged file is loaded in a child interpreter, into a small index that holds points of
# its own. The child records what the load did and whether the index is still usable; the
# tests below compare that with what each damage must give.

DAMAGE_CHILD = r"""
import json, math, os, resource, tempfile

# A huge allocation must fail, not exhaust the machine. (Under AddressSanitizer the shadow
# memory alone needs far more address space, so the sanitizer's own limits apply instead.)
if not os.environ.get("VIREO_SANITIZED"):
    limit = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

import _vireo
from conftest import euclidean
from index_file import normal_form, parse_index_file

workdir = tempfile.mkdtemp()
TARGET = [[3.0 * math.sin(i), 2.0 * math.cos(1.7 * i)] for i in range(9)]
QUERIES = [[0.31, 0.17], [2.03, 1.11], [-1.4, -0.93]]


def save_text(index, name):
    path = os.path.join(workdir, name)
    index.save(path)
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def make_target():
    index = _vireo.NearestNeighborsGNAT(degree=3, max_num_pts_per_leaf=2, removed_cache_size=100)
    index.set_distance_function(euclidean)
    handles = index.add_list(TARGET)
    leaf = parse_index_file(save_text(index, "target.txt")).leaf_ids()
    assert index.remove(handles[leaf[0]])
    return index


def state(index):
    return normal_form(save_text(index, "state.txt")), [list(a) for a in index.list()], index.size()


def answers(index):
    out = []
    for q in QUERIES:
        ids, arrays = index.nearest_k(q, 4)
        out.append((ids, [list(a) for a in arrays]))
    return out


def usability(index, adds_may_fail):
    problems = []

    def check(ok, text):
        if not ok:
            problems.append(text)

    try:
        n = index.size()
        check(len(index.list()) == n, "list() holds %d points, size() is %d" % (len(index.list()), n))
        for q in QUERIES:
            if n:
                index.nearest(q)
                ids, arrays = index.nearest_k(q, n + 2)
                check(len(ids) == len(arrays) == n, "nearest_k found %d of %d points" % (len(ids), n))
                ids, _ = index.nearest_r(q, math.inf)
                check(len(ids) == n, "nearest_r found %d of %d points" % (len(ids), n))
            else:
                try:
                    index.nearest(q)
                    problems.append("nearest answered on an empty index")
                except RuntimeError as e:
                    check(str(e) == "No nearest neighbor found.", "nearest: %r" % str(e))
        save_text(index, "usable.txt")
    except Exception as e:
        return problems + ["unusable: %s: %s" % (type(e).__name__, e)]
    try:
        h = index.add([0.33, 0.66])
        check(index.size() == n + 1, "size() %d after adding to %d points" % (index.size(), n))
        ids, _ = index.nearest_k([0.33, 0.66], n + 3)
        check(len(ids) == n + 1, "nearest_k found %d of %d points after an add" % (len(ids), n + 1))
        gone = index.remove(h)
        check(index.size() == n + 1 - gone, "size() after removing the added point")
        save_text(index, "usable.txt")
    except Exception as e:
        if not (adds_may_fail and isinstance(e, (MemoryError, OverflowError, ValueError, RuntimeError))):
            problems.append("add/remove after the load: %s: %s" % (type(e).__name__, e))
        try:
            index.nearest_k(QUERIES[0], 3)
            save_text(index, "usable.txt")
        except Exception as e2:
            problems.append("unusable after a failed add: %s: %s" % (type(e2).__name__, e2))
    return problems


with open(os.environ["VIREO_CASES"]) as f:
    cases = json.load(f)
path = os.path.join(workdir, "case.txt")
for case in cases:
    print("START " + case["name"], flush=True)
    with open(path, "wb") as f:
        f.write(case["text"].encode("latin-1"))
    index, twin = make_target(), make_target()
    before = state(index)
    result = {"name": case["name"]}
    try:
        index.load(path)
        result["outcome"] = "ok"
    except Exception as e:
        result.update(outcome="error", type=type(e).__name__, message=str(e))
    if result["outcome"] == "error":
        try:
            after = state(index)
            changed = [part for part, a, b in zip(("file", "list", "size"), after, before) if a != b]
            if answers(index) != answers(twin):
                changed.append("answers")
        except Exception as e:
            changed = ["%s: %s" % (type(e).__name__, e)]
        result["changed"] = changed
    else:
        result["size"] = index.size()
        try:
            result["saved"] = save_text(index, "loaded.txt")
        except Exception as e:
            result["saved"] = None
    result["problems"] = usability(index, case.get("adds_may_fail", False))
    print("RESULT " + json.dumps(result), flush=True)
    del index, twin
"""


def run_damage_cases(cases, workdir):
    """Runs the cases in as few child interpreters as possible; a crash costs only its case."""
    results = {}
    pending = list(cases)
    for round_number in range(1, len(cases) + 1):
        if not pending:
            break
        path = workdir / ("cases-%d.json" % round_number)
        path.write_text(json.dumps(pending))
        proc = run_python(DAMAGE_CHILD, timeout=900, env={"VIREO_CASES": str(path), "OPENBLAS_NUM_THREADS": "1"})
        started, finished = None, 0
        for line in proc.stdout.splitlines():
            if line.startswith("START "):
                started = line[len("START ") :]
            elif line.startswith("RESULT "):
                result = json.loads(line[len("RESULT ") :])
                results[result["name"]] = result
                started, finished = None, finished + 1
        crash = {"outcome": "crash", "returncode": proc.returncode, "stderr": proc.stderr[-1500:]}
        if started is not None:
            results[started] = dict(crash, name=started)
        elif proc.returncode != 0 or not finished:
            for case in pending:  # the child failed outside any case: give up
                results.setdefault(case["name"], dict(crash, name=case["name"]))
        pending = [c for c in pending if c["name"] not in results]
    return results


class Expect:
    def __init__(self, kind, options=(), size=None, check=None):
        self.kind, self.options, self.size, self.check = kind, options, size, check

    def problems(self, result):
        if result["outcome"] == "crash":
            return ["the interpreter died (return code %s): %s" % (result["returncode"], result["stderr"])]
        problems = list(result["problems"])
        if result["outcome"] == "error" and result["changed"]:
            problems.append("the failed load changed the index: %s" % ", ".join(result["changed"]))
        raised = "raised %s %r" % (result.get("type"), result.get("message"))
        if self.kind == "ok":
            if result["outcome"] != "ok":
                problems.append(raised + ", expected a successful load")
            else:
                if self.size is not None and result["size"] != self.size:
                    problems.append("size() is %d, expected %d" % (result["size"], self.size))
                if self.check:
                    if result["saved"] is None:
                        problems.append("the loaded index could not be saved")
                    else:
                        problems += self.check(parse_index_file(result["saved"]))
        elif self.kind == "error":
            if result["outcome"] != "error":
                problems.append("loaded without an error, expected %s" % (self.options,))
            elif not any(
                result["type"] == kind and (result["message"] == text if exact else result["message"].startswith(text))
                for kind, text, exact in self.options
            ):
                problems.append(raised + ", expected %s" % (self.options,))
        return problems


def Ok(size=None, check=None):
    return Expect("ok", size=size, check=check)


ANY = Expect("any")  # undecided damage: only safety is required
INVALID = Expect("error", [("ValueError", "Invalid index file", False)])
NOT_A_NUMBER = Expect("error", [("ValueError", "stod", True)])
OUT_OF_RANGE = Expect("error", [("IndexError", "stod", True)])
UNKNOWN_ID = Expect("error", [("IndexError", "unordered_map::at", True)])
TREE_ERROR = Expect("error", [("ValueError", "Invalid index file", False), ("ValueError", "stod", True)])
SOME_ERROR = Expect("error", [("ValueError", "", False), ("IndexError", "", False)])


def refused(what):
    """A ValueError "Invalid index file: " that says exactly what is wrong."""
    return Expect("error", [("ValueError", "Invalid index file: " + what, True)])


def refused_size(written, live):
    return refused("the size is %d, but the tree holds %d live points." % (written, live))


EMPTY_FILE = refused("the file is empty.")
ENDS_BEFORE_TREE = refused("the file ends before its Tree section.")
TWICE = "the identifier %d appears twice in the tree."


class Base:
    """The real file that the damage starts from: a split tree with two pending removals."""

    def __init__(self, tmp_path):
        points = random_points(14, seed=91)
        index, handles = make_index(points, degree=3, max_num_pts_per_leaf=2, removed_cache_size=100)
        remove_leaf_points(index, handles, 2, tmp_path)
        index.nearest_k([0.0, 0.0], 3)
        self.text = save_text(index, tmp_path, "base.txt")
        self.file = parse_index_file(self.text)
        self.root = self.file.root
        assert index.size() == 12 and len(self.root.children) >= 2
        self.next_id = self.file.params["nextDataIndex"]
        self.child = self.root.children[0]
        self.leaf = next(r for r in self.file.records if r.is_leaf and r.data)
        self.removed = self.file.removed_ids()
        self.live_leaf_id = next(i for i in self.file.leaf_ids() if i not in self.removed)

    def edited(self, lines_at=None, params=None, fields=None, entries=(), extra_removed=()):
        """The file with whole lines, parameters or node fields replaced, and dataset entries or
        removed identifiers appended. A replacement may hold several lines."""
        lines = list(self.file.lines)
        for position, text in (lines_at or {}).items():
            lines[position] = text
        for label, value in (params or {}).items():
            lines[1 + PARAM_LABELS.index(label)] = "%s: %s" % (label, value)
        for (record, field), text in (fields or {}).items():
            lines[record.line + field] = ": " + text
        # Insertions last and from the bottom up, so the positions above stay valid.
        lines[self.file.tree_label - 1 : self.file.tree_label - 1] = [str(i) for i in extra_removed]
        end = self.file.removed_label - 1
        lines[end:end] = [line for identifier, coords in entries for line in (str(identifier), coords)]
        return joined(lines)

    def dataset_line(self, identifier):
        return next(pos for i, _, pos in self.file.dataset if i == identifier)


def joined(lines):
    return "".join(line + "\n" for line in lines)


def listed(values):
    return "".join("%s " % v for v in values)


# Node record fields, by their line within the record.
DEGREE, MIN_RADIUS, MAX_RADIUS, MIN_RANGE, MAX_RANGE, PIVOT, DATA, CHILDREN = range(1, 9)


def stray(number, character):
    """A written number with the character after its first digit replaced by `character` (a
    flipped byte), or `character` put there when the number has a single digit."""
    at = next(i for i, c in enumerate(number) if c.isdigit()) + 1
    return number[:at] + character + number[at + 1 :] if at < len(number) else number + character + "5"


def saved_coordinates_are(identifier, line):
    def check(parsed):
        got = [c for i, c, _ in parsed.dataset if i == identifier]
        return [] if got == [line] else ["dataset entries of %d are %r, expected [%r]" % (identifier, got, line)]

    return check


def not_in_dataset(identifier):
    def check(parsed):
        return ["%d is still in the dataset" % identifier] if any(i == identifier for i, _, _ in parsed.dataset) else []

    return check


def nothing_pending(parsed):
    return ["removals still pending: %s" % parsed.removed_ids()] if parsed.removed_ids() else []


def root_bounds_are(min_radius, max_radius, first_min_range):
    def check(parsed):
        got = (parsed.root.min_radius, parsed.root.max_radius, parsed.root.min_range[0])
        expected = (min_radius, max_radius, first_min_range)
        return [] if got == expected else ["root bounds written as %s, expected %s" % (got, expected)]

    return check


def edits(base):
    """group -> name -> (text, expectation)"""
    root, child, leaf, new = base.root, base.child, base.leaf, base.next_id
    m = len(root.children)
    first_removed_line = base.file.removed[0][1]
    last_removed_line = base.file.removed[-1][1]
    coordinate_line = base.dataset_line(base.live_leaf_id) + 1
    empty_tree_huge_degree = empty_file([4294967295, 4, 12, 50, 0, 4294967295, 500, 0, 0])
    return {
        "parameters": {
            "size-far-too-large": (base.edited(params={"size": 999}), refused_size(999, 12)),
            "size-zero": (base.edited(params={"size": 0}), refused_size(0, 12)),
            "size-one-too-many": (base.edited(params={"size": 13}), refused_size(13, 12)),
            "size-largest": (base.edited(params={"size": 4294967295}), refused_size(4294967295, 12)),
            "min-degree-above-degree": (base.edited(params={"minDegree": 4}), refused("minDegree is larger than degree.")),
            "max-degree-below-degree": (base.edited(params={"maxDegree": 2}), refused("maxDegree is smaller than degree.")),
            "offset-largest": (base.edited(params={"offset": 4294967295}), Ok(size=12)),
            "next-id-largest": (base.edited(params={"nextDataIndex": 4294967295}), Ok(size=12)),
            "degree-zero": (base.edited(params={"degree": 0}), INVALID),
            "degree-beyond-32-bits": (base.edited(params={"degree": 4294967296}), INVALID),
            "degree-negative": (base.edited(params={"degree": -1}), INVALID),
            "degree-missing": (base.edited(params={"degree": ""}), INVALID),
            "size-not-a-number": (base.edited(params={"size": "many"}), INVALID),
            "next-id-equal-to-an-identifier": (base.edited(params={"nextDataIndex": new - 1}), INVALID),
            "next-id-zero": (base.edited(params={"nextDataIndex": 0}), INVALID),
            "cache-zero-replay-rebuilds": (base.edited(params={"removedCacheSize": 0}), Ok(size=12, check=nothing_pending)),
            "cache-one-replay-rebuilds": (base.edited(params={"removedCacheSize": 1}), Ok(size=12, check=nothing_pending)),
            "cache-two-replay-rebuilds": (base.edited(params={"removedCacheSize": 2}), Ok(size=12, check=nothing_pending)),
        },
        "tree-shape": {
            "leaf-degree-zero": (base.edited(fields={(leaf, DEGREE): "0"}), INVALID),
            "inner-degree-above-children": (base.edited(fields={(root, DEGREE): str(m + 1)}), INVALID),
            "inner-degree-below-children": (base.edited(fields={(root, DEGREE): str(m - 1)}), INVALID),
            "inner-degree-largest": (base.edited(fields={(root, DEGREE): "4294967295"}), INVALID),
            "leaf-degree-above-the-degree-parameter": (
                base.edited(fields={(leaf, DEGREE): "4"}),
                refused("a node's degree is larger than the degree parameter."),
            ),
            "point-list-token-not-an-identifier": (
                base.edited(fields={(leaf, DATA): listed(leaf.data[:1] + ["1.5"] + leaf.data[1:])}),
                refused("a node's point list holds a token that is not an identifier."),
            ),
            "child-min-ranges-too-few": (base.edited(fields={(child, MIN_RANGE): listed(child.min_range[: m - 1])}), INVALID),
            "child-max-ranges-too-few": (base.edited(fields={(child, MAX_RANGE): listed(child.max_range[: m - 1])}), INVALID),
            "inner-node-holding-points": (
                base.edited(fields={(root, DATA): "%d " % new}, entries=[(new, "0.5 0.5 ")], params={"nextDataIndex": new + 1}),
                INVALID,
            ),
            "child-tokens-of-any-text": (
                base.edited(fields={(r, CHILDREN): "zz " * len(r.child_tokens) for r in base.file.records if r.children}),
                Ok(size=12),
            ),
            "many-children-named-by-the-root": (
                base.edited(fields={(root, DEGREE): "100000", (root, CHILDREN): "0x1 " * 100000}),
                TREE_ERROR,
            ),
            "many-children-named-by-a-leaf": (
                base.edited(fields={(leaf, DEGREE): "100000", (leaf, CHILDREN): "0x1 " * 100000}),
                TREE_ERROR,
            ),
        },
        "bounds": {
            "radius-not-a-number": (base.edited(fields={(child, MIN_RADIUS): "x7"}), NOT_A_NUMBER),
            "range-not-a-number": (base.edited(fields={(child, MIN_RANGE): listed(["x7"] + child.min_range[1:])}), NOT_A_NUMBER),
            "radius-out-of-range": (base.edited(fields={(child, MAX_RADIUS): "1e999"}), OUT_OF_RANGE),
            "range-out-of-range": (
                base.edited(fields={(child, MAX_RANGE): listed(child.max_range[:1] + ["-1e999"] + child.max_range[2:])}),
                OUT_OF_RANGE,
            ),
            "subnormal-bounds": (
                base.edited(
                    fields={
                        (root, MIN_RADIUS): "5e-324",
                        (root, MAX_RADIUS): "1e-310",
                        (root, MIN_RANGE): listed(["5e-324"] + root.min_range[1:]),
                    }
                ),
                Ok(size=12, check=root_bounds_are("4.94066e-324", "1e-310", "4.94066e-324")),
            ),
            # A flipped byte: bounds the writer never writes.
            "radius-nan": (base.edited(fields={(child, MIN_RADIUS): "nan"}), refused("a distance bound is NaN.")),
            "root-radius-nan": (base.edited(fields={(root, MAX_RADIUS): "nan"}), refused("a distance bound is NaN.")),
            "range-nan": (
                base.edited(fields={(child, MAX_RANGE): listed(child.max_range[:1] + ["nan"] + child.max_range[2:])}),
                refused("a distance bound is NaN."),
            ),
            "root-range-nan": (
                base.edited(fields={(root, MIN_RANGE): listed(root.min_range[:-1] + ["nan"])}),
                refused("a distance bound is NaN."),
            ),
            "radii-inverted": (
                base.edited(fields={(leaf, MIN_RADIUS): repr(float(leaf.max_radius) + 1.0)}),
                refused("a node's minimum radius is larger than its maximum radius."),
            ),
            "range-inverted": (
                base.edited(fields={(child, MIN_RANGE): listed(child.min_range[:1] + [repr(float(child.max_range[1]) + 1.0)] + child.min_range[2:])}),
                refused("a node's distance range for sibling 1 has its minimum above its maximum."),
            ),
            # One character of a written number damaged: the whole number is refused, never
            # read as the prefix before the stray character ("1x6829" is not 1).
            "radius-with-a-stray-letter": (base.edited(fields={(child, MAX_RADIUS): stray(child.max_radius, "x")}), NOT_A_NUMBER),
            "radius-split-by-a-space": (base.edited(fields={(child, MAX_RADIUS): stray(child.max_radius, " ")}), NOT_A_NUMBER),
            "radius-split-by-a-tab": (base.edited(fields={(child, MIN_RADIUS): stray(child.min_radius, "\t")}), NOT_A_NUMBER),
            "range-with-a-stray-letter": (
                base.edited(fields={(child, MAX_RANGE): listed([stray(child.max_range[0], "x")] + child.max_range[1:])}),
                NOT_A_NUMBER,
            ),
            "range-split-by-a-space": (
                base.edited(fields={(child, MAX_RANGE): listed([stray(child.max_range[0], " ")] + child.max_range[1:])}),
                refused("a node's minimum and maximum ranges differ in length."),
            ),
            "range-split-by-a-tab": (
                base.edited(fields={(child, MIN_RANGE): listed([stray(child.min_range[0], "\t")] + child.min_range[1:])}),
                NOT_A_NUMBER,
            ),
            "range-with-a-stray-sign": (
                base.edited(fields={(child, MAX_RANGE): listed([child.max_range[0] + "-"] + child.max_range[1:])}),
                NOT_A_NUMBER,
            ),
            # What a sibling keeps when every distance to it was NaN: the writer writes it.
            "range-never-reached": (
                base.edited(fields={(child, MIN_RANGE): listed(["inf"] + child.min_range[1:]), (child, MAX_RANGE): listed(["-inf"] + child.max_range[1:])}),
                Ok(size=12),
            ),
        },
        "identifiers": {
            "later-entry-replaces-earlier": (
                base.edited(entries=[(base.live_leaf_id, "7 7 ")]),
                Ok(size=12, check=saved_coordinates_are(base.live_leaf_id, "7 7 ")),
            ),
            "null-entry-named-by-the-tree": (base.edited(lines_at={coordinate_line: "null"}), UNKNOWN_ID),
            "null-entry-outside-the-tree": (
                base.edited(entries=[(new, "null")], params={"nextDataIndex": new + 1}),
                Ok(size=12, check=not_in_dataset(new)),
            ),
            "pivot-without-entry": (base.edited(fields={(child, PIVOT): "999"}), UNKNOWN_ID),
            "leaf-point-without-entry": (base.edited(fields={(leaf, DATA): listed(leaf.data + [999])}), UNKNOWN_ID),
            "removed-without-entry": (base.edited(lines_at={first_removed_line: "999"}), UNKNOWN_ID),
            "removed-twice": (base.edited(extra_removed=[base.removed[0]]), Ok(size=12)),
            "removed-point-outside-the-tree": (
                base.edited(entries=[(new, "0.5 0.5 ")], extra_removed=[new], params={"nextDataIndex": new + 1}),
                Ok(size=12),
            ),
            "removed-root-pivot-replay-rebuilds": (
                base.edited(extra_removed=[root.pivot], params={"size": 11}),
                Ok(size=11, check=nothing_pending),
            ),
            "coordinate-garbage": (
                base.edited(lines_at={coordinate_line: "1.5 zz 2 "}),
                refused("a dataset coordinate is not a number."),
            ),
            "coordinate-with-a-stray-letter": (
                base.edited(lines_at={coordinate_line: stray(base.file.lines[coordinate_line], "x")}),
                refused("a dataset coordinate is not a number."),
            ),
            "coordinate-split-by-a-tab": (
                base.edited(lines_at={coordinate_line: stray(base.file.lines[coordinate_line], "\t")}),
                refused("a dataset coordinate is not a number."),
            ),
            "identifier-split-by-a-space": (
                base.edited(lines_at={coordinate_line - 1: "%d 1" % base.live_leaf_id}),
                refused("a dataset entry does not start with an identifier."),
            ),
            "removed-split-by-a-space": (
                base.edited(lines_at={first_removed_line: "%d 1" % base.removed[0]}),
                refused("a removed entry is not an identifier."),
            ),
            "pivot-split-by-a-space": (
                base.edited(fields={(child, PIVOT): "%d 1" % child.pivot}),
                refused("a node's pivot is not an identifier."),
            ),
            "degree-split-by-a-space": (base.edited(fields={(leaf, DEGREE): "%d 1" % leaf.degree}), refused("a node's degree is not an unsigned integer.")),
            "parameter-split-by-a-space": (
                base.edited(params={"size": "1 2"}),
                refused("the parameter size is not an unsigned integer."),
            ),
            "coordinate-out-of-range": (
                base.edited(lines_at={coordinate_line: "1.5 5e999 2 "}),
                refused("a dataset coordinate is not a number."),
            ),
            "coordinates-inf-and-nan": (
                base.edited(
                    entries=[(new, "inf -inf nan ")],
                    fields={(leaf, DATA): listed(leaf.data + [new])},
                    params={"nextDataIndex": new + 1, "size": 13},
                ),
                Ok(size=13, check=saved_coordinates_are(new, "inf -inf nan ")),
            ),
            "identifier-twice-in-a-leaf": (
                base.edited(fields={(leaf, DATA): listed(leaf.data + leaf.data[:1])}),
                refused(TWICE % leaf.data[0]),
            ),
            "pivot-also-in-a-leaf": (base.edited(fields={(leaf, DATA): listed(leaf.data + [child.pivot])}), refused(TWICE % child.pivot)),
            "root-pivot-also-in-a-leaf": (base.edited(fields={(leaf, DATA): listed(leaf.data + [root.pivot])}), refused(TWICE % root.pivot)),
            "pivot-of-another-node": (base.edited(fields={(child, PIVOT): str(leaf.data[0])}), refused(TWICE % leaf.data[0])),
        },
        "unsettled": {
            "record-start-before-its-separator": (base.edited(lines_at={child.line - 1: "N: ", child.line: ""}), ANY),
            "min-degree-zero": (base.edited(params={"minDegree": 0}), ANY),
            "leaf-capacity-largest": (base.edited(params={"maxNumPtsPerLeaf": 4294967295}), ANY),
            "identifier-beyond-32-bits": (base.edited(lines_at={coordinate_line - 1: "4294967296"}), ANY),
            "crlf-line-ends": (base.text.replace("\n", "\r\n"), ANY),
            "no-final-line-feed": (base.text[:-1], ANY),
            "garbage-after-the-tree": (base.text + "\nN: \n: x\n", ANY),
            "degree-largest-then-adds": (base.edited(params={"degree": 4294967295}), ANY),
            "empty-tree-degree-largest-then-adds": (empty_tree_huge_degree, ANY),
        },
    }


# Loads that may succeed with parameters under which later insertions cannot allocate or have
# no identifier left to hand out.
ADDS_MAY_FAIL = {
    "next-id-largest",
    "degree-largest-then-adds",
    "empty-tree-degree-largest-then-adds",
    "leaf-capacity-largest",
    "min-degree-zero",
}


def cuts(base):
    """The file cut after every line: none of them holds the whole index, so every one is
    refused (the damage child checks that the index it was loaded into is unchanged)."""
    f = base.file
    headers = {f.dataset_label: "Dataset", f.removed_label: "Removed", f.tree_label: "Tree"}
    out = {}
    for k in range(len(f.lines)):
        if k == 0:
            expect = EMPTY_FILE
        elif k < 10:
            expect = refused("the parameter section is cut short.")
        elif k <= f.tree_label:
            expect = ENDS_BEFORE_TREE
        elif k == f.tree_label + 1:
            expect = refused_size(12, 0)  # the tree section of an empty index
        else:
            expect = refused("the tree section is cut short.")
        name = "cut-before-the-%s-label" % headers[k] if k in headers else "cut-after-%d-lines" % k
        out[name] = (joined(f.lines[:k]), expect)
    return out


def garbage(base):
    """One line at a time replaced by text that does not fit its field."""
    f = base.file
    fields = {r.line + field: (r, field) for r in f.records for field in range(9)}
    id_lines = {pos: i for i, _, pos in f.dataset}
    coordinate_lines = {pos + 1: i for i, _, pos in f.dataset}
    removed_lines = {pos for _, pos in f.removed}
    out = {}
    for position in range(len(f.lines)):
        if 1 <= position <= 9:
            text, expect = "%s: x7" % PARAM_LABELS[position - 1], INVALID
        elif position in coordinate_lines:
            # The point loses its coordinates and no longer fits the stored bounds, so the
            # replayed searches may miss a removed point: only safety is required.
            text, expect = "x7 ", ANY
        elif position in id_lines or position in removed_lines:
            text, expect = "x7", ANY
        elif position in fields:
            record, field = fields[position]
            if field in (DEGREE, PIVOT):
                text, expect = ": x7", INVALID
            elif field in (MIN_RADIUS, MAX_RADIUS):
                text, expect = ": x7", NOT_A_NUMBER
            elif field in (MIN_RANGE, MAX_RANGE):
                tokens = record.min_range if field == MIN_RANGE else record.max_range
                text, expect = ": " + listed(["x7"] + tokens[1:]), NOT_A_NUMBER
            elif field == CHILDREN and record.children:
                text, expect = ": " + listed(["x7"] + record.child_tokens[1:]), Ok(size=12)  # tokens are only counted
            elif field == CHILDREN:
                text, expect = ": x7 ", SOME_ERROR  # a leaf that names a child
            elif field == DATA:
                text, expect = ": x7 ", refused("a node's point list holds a token that is not an identifier.")
            else:
                text, expect = "@#", ANY
        else:
            text, expect = "@#", ANY  # labels and empty lines
        out["garbage-at-line-%d" % (position + 1)] = (base.edited(lines_at={position: text}), expect)
    return out


DAMAGE_GROUPS = ["parameters", "tree-shape", "bounds", "identifiers", "unsettled", "cut", "garbage"]


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("damaged")
    base = Base(workdir)
    groups = dict(edits(base), cut=cuts(base), garbage=garbage(base))
    assert sorted(groups) == sorted(DAMAGE_GROUPS)
    cases, expectations = [], {}
    for group, table in groups.items():
        for name, (text, expect) in table.items():
            cases.append({"name": name, "text": text, "adds_may_fail": name in ADDS_MAY_FAIL})
            expectations[name] = (group, expect)
    return expectations, run_damage_cases(cases, workdir)


@pytest.mark.parametrize("group", DAMAGE_GROUPS)
def test_a_damaged_file_is_refused_unchanged_or_read_safely(group, damaged):
    expectations, results = damaged
    failures = [
        "%s: %s" % (name, "; ".join(problems))
        for name, (g, expect) in expectations.items()
        if g == group
        for problems in [expect.problems(results[name])]
        if problems
    ]
    assert not failures, "\n".join(failures)


# --- deep trees -----------------------------------------------------------------------------


def chain_file(n, leaf_points=30):
    """The file of n equal zero-coordinate points under default parameters: every split finds
    one center and peels one point off, so the tree is a chain n - leaf_points nodes long."""
    depth = n - leaf_points
    out = ["GNAT parameters:"]
    out += ["%s: %d" % pair for pair in zip(PARAM_LABELS, [8, 4, 12, 50, n, 4294967295, 500, 0, n])]
    out += ["", "Dataset:"] + [line for i in range(n) for line in (str(i), "")]
    out += ["", "Removed:", "", "Tree:"]
    for level in range(depth):
        last = level == depth - 1
        if level == 0:  # the root keeps its initial bounds, with the index's degree
            radii, min_range, max_range = ("inf", "-inf"), "inf " * 8, "-inf " * 8
        else:  # made by the split of the root (degree 8) or of a child (minimum degree 4)
            width = 8 if level == 1 else 4
            radii, min_range, max_range = ("0", "0"), "0 " + "inf " * (width - 1), "0 " + "-inf " * (width - 1)
        if level:
            out.append("")
        out += [
            "N: ",
            ": %d" % (4 if last else 1),
            ": " + radii[0],
            ": " + radii[1],
            ": " + min_range,
            ": " + max_range,
            ": %d" % level,
            ": " + (listed(range(depth, n)) if last else ""),
            ": " + ("" if last else "0x1 "),
        ]
    return joined(out)


CHAIN_CHILD = r"""
import operator, os
import _vireo

n = int(os.environ["VIREO_N"])
path = os.environ["VIREO_CHAIN"]
if os.environ.get("VIREO_BUILD"):
    built = _vireo.NearestNeighborsGNAT()
    built.set_distance_function(operator.ne)
    built.add_list([[]] * n)
    built.save(path)
    del built
index = _vireo.NearestNeighborsGNAT()
index.set_distance_function(operator.ne)
index.load(path)
assert index.size() == n, index.size()
points = index.list()
assert len(points) == n and all(p.shape == (0,) for p in points)
index.save(path + ".again")
again = _vireo.NearestNeighborsGNAT()
again.set_distance_function(operator.ne)
again.load(path + ".again")
assert again.size() == n
ids, arrays = again.nearest_k([], 3)
assert len(ids) == 3
if os.environ.get("VIREO_ADD"):
    h = index.add([])  # descends the whole chain to its bottom leaf
    assert index.size() == n + 1
    assert index.remove(h) is True
    assert index.size() == n
del points, index, again
print("done")
"""


@pytest.mark.slow
@pytest.mark.parametrize(
    "n, how",
    [(20000, "written"), (20000, "written-then-add"), (3000, "built")],
    ids=["written", "written-then-add", "built-by-add-list"],
)
def test_a_chain_of_equal_points_is_loaded_listed_saved_and_freed_in_a_small_stack(n, how, tmp_path):
    path = tmp_path / "chain.txt"
    if how != "built":
        path.write_text(chain_file(n))
    env = {
        "VIREO_N": str(n),
        "VIREO_CHAIN": str(path),
        "VIREO_BUILD": "1" if how == "built" else "",
        "VIREO_ADD": "1" if how == "written-then-add" else "",
    }
    proc = run_python(CHAIN_CHILD, stack_kib=1024, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "done"
    text = path.read_text()
    assert len(parse_index_file(text).records) > n - 60
    assert normal_form((tmp_path / "chain.txt.again").read_text()) == normal_form(text)


def test_a_removal_listed_many_times_is_replayed_once(tmp_path):
    # Each replay that misses walks the whole tree: repeats must not multiply the work.
    index, handles = make_index(random_points(300, dim=1, seed=3), removed_cache_size=1000)
    index.remove(handles[-1])
    once = tmp_path / "once.gnat"
    index.save(str(once))
    text = once.read_text(encoding="ascii")
    assert "\nRemoved:\n299\n\nTree:\n" in text
    many = tmp_path / "many.gnat"
    many.write_text(text.replace("\nRemoved:\n299\n", "\nRemoved:\n" + "299\n" * 2000), encoding="ascii")
    counts = []
    for path in (once, many):
        distance = CountingDistance(record=False)
        loaded = GNAT()
        loaded.set_distance_function(distance)
        loaded.load(str(path))
        assert loaded.size() == 299
        counts.append(distance.count)
    assert counts[1] == counts[0]
