"""vireo.distributed: segments in storage searched by Dask tasks. Answers equal to one
vireo.Index and to brute force (ties included) after build, add, remove, compact and reopen,
with no cluster, an in-process cluster and worker processes; user ids; a real S3 API (moto's
server) through s3fs; concurrent writers; refused and damaged input; lost workers."""

import contextlib
import json
import os
import signal
import threading
import time
import uuid

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
dask_array = pytest.importorskip("dask.array")

import distributed_metrics  # noqa: E402
import vireo  # noqa: E402
from conftest import ROOT, brute_force_k, brute_force_r, manhattan  # noqa: E402
from vireo.distributed import CommitConflict, DistributedIndex, build  # noqa: E402

TESTS = os.path.join(ROOT, "tests")
SEED = 20261218
# A small tree per segment and small segments: several levels and several segments out of a
# few hundred points.
SMALL = dict(degree=4, leaf_size=5, segment_size=70)
METRICS = {"native": "manhattan", "python": distributed_metrics.manhattan}
KS = [1, 4, 11, 300]
RADII = [0.0, 1.0, 2.5]


def integer_points(seed, n, dim=3):
    """Small integer coordinates: many equal distances, so ties are tested everywhere."""
    return np.random.default_rng(seed).integers(0, 6, size=(n, dim)).astype(float)


QUERIES = np.vstack([integer_points(SEED + 1, 6), integer_points(SEED + 2, 3) + 0.5])


# --- clusters and storage -----------------------------------------------------------------------


@contextlib.contextmanager
def process_cluster(n_workers=2, **config):
    """A client of a LocalCluster of worker processes, one thread each. Workers are new
    processes (restarted ones too): they find vireo and distributed_metrics on the PYTHONPATH
    they inherit."""
    import dask

    path = [TESTS, ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    with pytest.MonkeyPatch.context() as patch, dask.config.set(config):
        patch.setenv("PYTHONPATH", os.pathsep.join(path))
        with distributed.LocalCluster(
            n_workers=n_workers, processes=True, threads_per_worker=1, dashboard_address=":0"
        ) as cluster, distributed.Client(cluster) as client:
            yield client


@pytest.fixture(scope="module")
def thread_cluster():
    """An in-process LocalCluster of two workers: quick to start, tasks travel as for any
    cluster (the metric by name or cloudpickle)."""
    with distributed.LocalCluster(
        n_workers=2, processes=False, threads_per_worker=1, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(params=["no client", "cluster"])
def client(request):
    return None if request.param == "no client" else request.getfixturevalue("thread_cluster")


@pytest.fixture(scope="module")
def s3():
    """Storage options of a bucket on moto's S3 server on loopback, with fake credentials."""
    pytest.importorskip("s3fs")
    server_module = pytest.importorskip("moto.server")
    with pytest.MonkeyPatch.context() as patch:
        for name, value in [
            ("AWS_ACCESS_KEY_ID", "testing"),
            ("AWS_SECRET_ACCESS_KEY", "testing"),
            ("AWS_DEFAULT_REGION", "us-east-1"),
        ]:
            patch.setenv(name, value)
        server = server_module.ThreadedMotoServer(port=0, ip_address="127.0.0.1", verbose=False)
        server.start()
        try:
            host, port = server.get_host_and_port()
            options = {"client_kwargs": {"endpoint_url": "http://%s:%d" % (host, port)}}
            import s3fs

            s3fs.S3FileSystem(**options).mkdir("vireo-tests")
            yield options
        finally:
            server.stop()


@pytest.fixture(params=["file", "memory"])
def location(request, tmp_path):
    if request.param == "file":
        return str(tmp_path / "index")
    return "memory://vireo-%s" % uuid.uuid4().hex


# --- the oracle ---------------------------------------------------------------------------------


class Mirror:
    """A distributed index, one in-process vireo.Index and the live points by id, changed
    together. The Index gets the points in the same order, so its ids are the global ids."""

    def __init__(self, distributed_index, points, metric):
        self.index = distributed_index
        self.single = vireo.Index(metric, degree=4, leaf_size=5)
        assert self.single.add(points).tolist() == list(range(len(points)))
        self.points = {i: p for i, p in enumerate(points)}

    def add(self, points):
        ids = self.index.add(points)
        assert ids.tolist() == self.single.add(points).tolist()
        self.points.update(zip(ids.tolist(), points))

    def remove(self, ids):
        assert self.index.remove(ids) == self.single.remove(ids) == len(set(ids))
        for i in ids:
            del self.points[i]

    def check(self, index=None):
        assert_exact(index or self.index, self.points, self.single)


def assert_exact(index, points, single=None):
    """Every query, k and radius: the same distances and ids as brute force ordered by
    (distance, id), and as the single index (which breaks ties by id too)."""
    ids = sorted(points)
    rows = [points[i] for i in ids]
    assert len(index) == len(points)
    assert index.ids().tolist() == ids
    for k in KS:
        k = min(k, len(points))
        D, I = index.search(QUERIES, k)
        assert D.shape == I.shape == (len(QUERIES), k) and I.dtype == np.int64
        for query, distances, found in zip(QUERIES, D, I):
            expected = brute_force_k(rows, list(query), k, manhattan)
            assert distances.tolist() == [d for d, _ in expected]
            assert found.tolist() == [ids[p] for _, p in expected]
        if single is not None:
            D1, I1 = single.search(QUERIES, k)
            assert np.array_equal(D, D1) and np.array_equal(I, I1)
    for radius in RADII:
        D, I = index.search_radius(QUERIES, radius)
        for query, distances, found in zip(QUERIES, D, I):
            expected = brute_force_r(rows, list(query), radius, manhattan)
            assert distances.tolist() == [d for d, _ in expected]
            assert found.tolist() == [ids[p] for _, p in expected]
    one_d, one_i = index.search(QUERIES[0], 3)
    assert one_d.shape == one_i.shape == (3,)


def segment_files(location, storage_options=None):
    import fsspec

    fs, root = fsspec.core.url_to_fs(location, **(storage_options or {}))
    fs.invalidate_cache()
    return sorted(name.rsplit("/", 1)[-1] for name in fs.ls(root + "/segments", detail=False))


def referenced_files(index):
    return sorted(entry[key].rsplit("/", 1)[-1] for entry in index.segments for key in ("index", "ids"))


# --- exact answers ------------------------------------------------------------------------------


@pytest.mark.parametrize("metric_name", sorted(METRICS))
def test_answers_are_exact_after_build_adds_removals_compaction_and_reopening(client, location, metric_name):
    metric = METRICS[metric_name]
    points = integer_points(SEED, 230)
    index = build(client, points, location, metric, **SMALL)
    assert index.version == 1 and len(index.segments) == 4
    mirror = Mirror(index, points, metric)
    mirror.check()

    mirror.add(integer_points(SEED + 3, 40))
    mirror.remove([0, 7, 69, 70, 229, 235])
    mirror.check()
    assert index.version == 3

    # Segments of ids 0-69, 70-139, 140-209, 210-229 (small) and 230-269: all but the third
    # hold removed points.
    assert index.compact() == 4
    assert index.version == 4
    assert all(not entry["removed"] for entry in index.segments)
    assert sum(entry["count"] for entry in index.segments) == len(index) == 264
    mirror.check()
    assert index.compact() == 0 and index.version == 4

    reopened = DistributedIndex.open(client, location, None if metric_name == "native" else metric)
    assert reopened.version == 4
    mirror.check(reopened)
    index.close()
    reopened.close()


def test_worker_processes_give_the_exact_answer_and_build_from_a_dask_array(tmp_path):
    """Blocks of a dask array are built into segments on the workers: ids from the blocks'
    offsets, a block longer than segment_size split."""
    points = integer_points(SEED + 4, 300)
    with process_cluster() as client:
        chunked = dask_array.from_array(points, chunks=((50, 200, 50), 3))
        index = build(client, chunked, tmp_path / "index", distributed_metrics.manhattan, segment_size=120)
        assert [entry["count"] for entry in index.segments] == [50, 120, 80, 50]
        assert [(entry["min_id"], entry["max_id"]) for entry in index.segments] == [
            (0, 49), (50, 169), (170, 249), (250, 299)
        ]
        single = vireo.Index("manhattan")
        single.add(points)
        assert_exact(index, dict(enumerate(points)), single)
        index.add(dask_array.from_array(points[:10], chunks=5))
        assert index.ids()[-10:].tolist() == list(range(300, 310))
        # Queries in a dask array are answered lazily, on the workers too.
        single.add(points[:10])
        queries = dask_array.from_array(QUERIES, chunks=(4, 3))
        D, I = index.search(queries, 7)
        assert isinstance(D, dask_array.Array) and isinstance(I, dask_array.Array)
        D, I = client.compute([D, I], sync=True)
        assert np.array_equal(D, single.search(QUERIES, 7)[0]) and np.array_equal(I, single.search(QUERIES, 7)[1])
        within = index.search_radius(queries, 2.0)
        expected = single.search_radius(QUERIES, 2.0)
        assert all(np.array_equal(a, b) for got, want in zip(within, expected) for a, b in zip(got, want))


def test_no_client_builds_from_a_dask_array_too(tmp_path):
    points = integer_points(SEED + 5, 90)
    with build(None, dask_array.from_array(points, chunks=40), tmp_path, "manhattan", segment_size=35) as index:
        assert [entry["count"] for entry in index.segments] == [35, 5, 35, 5, 10]
        assert_exact(index, dict(enumerate(points)))
        assert np.array_equal(index.search(dask_array.from_array(QUERIES, chunks=2), 5)[1].compute(), index.search(QUERIES, 5)[1])
        with pytest.raises(ValueError, match=r"^queries must be a 2-D array of points of 3 coordinates, not of shape \(9, 2\)$"):
            index.search(dask_array.from_array(QUERIES[:, :2]), 1)


def bag_of(points):
    import dask.bag

    return dask.bag.from_sequence([list(point) for point in points], npartitions=4)


def dataframe_of(points):
    pandas = pytest.importorskip("pandas")
    dataframe = pytest.importorskip("dask.dataframe")
    return dataframe.from_pandas(pandas.DataFrame(points, columns=["x", "y", "z"]), npartitions=3)


def series_of(points):
    import dask

    pandas = pytest.importorskip("pandas")
    dataframe = pytest.importorskip("dask.dataframe")
    with dask.config.set({"dataframe.convert-string": False}):
        return dataframe.from_pandas(pandas.Series([tuple(point) for point in points]), npartitions=2)


@pytest.mark.parametrize("collection", [bag_of, dataframe_of, series_of])
def test_a_bag_or_dataframe_of_points_builds_as_the_numpy_array_does(client, tmp_path, collection):
    """Partitions become segments on the workers; ids from their offsets, so the answers (ties
    by id) are those of a build from the NumPy array, and a rerun gives the same ids."""
    points = integer_points(SEED + 13, 120)
    with build(client, collection(points), tmp_path / "index", "manhattan", segment_size=25) as index:
        assert sum(entry["count"] for entry in index.segments) == 120
        assert [entry["min_id"] for entry in index.segments] == sorted(entry["min_id"] for entry in index.segments)
        assert_exact(index, dict(enumerate(points)))
        assert index.add(collection(points[:5])).tolist() == list(range(120, 125))


@pytest.mark.parametrize(
    "points, message",
    [
        ([[1.0, 2.0], [1.0]], r"^the points of a bag must be sequences of numbers, all of one length$"),
        ([1.0, 2.0], r"^each point of a bag must be a sequence of coordinates, not float$"),
        ([], r"^the bag holds no points \(and so no length of a point\)$"),
    ],
)
def test_a_bag_of_bad_points_is_refused_before_anything_is_written(tmp_path, points, message):
    import dask.bag

    with pytest.raises(ValueError, match=message):
        build(None, dask.bag.from_sequence(points, npartitions=1), tmp_path / "index")
    assert not os.path.exists(tmp_path / "index" / "segments")


def test_a_dataframe_of_strings_is_refused(tmp_path):
    pandas = pytest.importorskip("pandas")
    dataframe = pytest.importorskip("dask.dataframe")
    frame = dataframe.from_pandas(pandas.DataFrame({"x": [1.0, 2.0], "name": ["a", "b"]}), npartitions=1)
    with pytest.raises(ValueError, match=r"^points must be numbers, not "):
        build(None, frame, tmp_path / "index")


@pytest.mark.parametrize("k", [0, 1, 7, 90])
@pytest.mark.parametrize("chunks", [(2, 3), ((4, 0, 5), (1, 2))])
def test_a_dask_array_of_queries_is_answered_by_dask_arrays_of_its_row_blocks(client, tmp_path, k, chunks):
    """The answer stays lazy: each row block of Q becomes a block of D and I, with the values
    of the NumPy answer (ties by id), also for queries split over column blocks."""
    points = integer_points(SEED + 11, 90)
    with build(client, points, tmp_path / "index", "manhattan", segment_size=25) as index:
        queries = dask_array.from_array(QUERIES, chunks=chunks)
        D, I = index.search(queries, k)
        assert isinstance(D, dask_array.Array) and isinstance(I, dask_array.Array)
        # (dask.array.concatenate drops blocks of no rows)
        assert D.chunks == I.chunks == ((2, 2, 2, 2, 1) if chunks == (2, 3) else (4, 5), (k,))
        assert D.dtype == np.float64 and I.dtype == np.int64
        expected = index.search(QUERIES, k)
        computed = dask_array.compute(D, I) if client is None else client.compute([D, I], sync=True)
        assert np.array_equal(computed[0], expected[0]) and np.array_equal(computed[1], expected[1])


def test_a_dask_array_of_queries_is_checked_before_and_while_it_is_computed(tmp_path):
    points = integer_points(SEED + 12, 40)
    with build(None, points, tmp_path / "index", "manhattan", segment_size=15) as index:
        with pytest.raises(ValueError, match=r"^k=41 is larger than the number of points in the index \(40\)$"):
            index.search(dask_array.from_array(QUERIES), 41)
        with_nan = QUERIES.copy()
        with_nan[5, 1] = np.nan
        D, _ = index.search(dask_array.from_array(with_nan, chunks=3), 2)
        with pytest.raises(ValueError, match=r"^a query has a NaN coordinate, which no metric can measure$"):
            D.compute()
        unknown = dask_array.from_array(QUERIES, chunks=3)
        unknown = unknown[unknown[:, 0] >= 0]
        with pytest.raises(ValueError, match=r"call compute_chunk_sizes\(\) first$"):
            index.search(unknown, 1)


def test_user_ids_are_kept_checked_and_replaced_only_with_upsert(client, location):
    points = integer_points(SEED + 6, 150)
    user_ids = np.random.default_rng(SEED).permutation(10**12 + np.arange(150) * 7)
    index = build(client, points, location, "manhattan", ids=user_ids, **SMALL)
    live = dict(zip(user_ids.tolist(), points))
    assert_exact(index, live)

    # A retried batch is refused whole: nothing added, no new version.
    with pytest.raises(KeyError, match=r"ids in the index already: %d" % user_ids.min()):
        index.add(points[:3], ids=[user_ids.min(), 5, 6])
    assert index.version == 1 and len(index) == 150

    moved = integer_points(SEED + 7, 2)
    assert index.add(moved, ids=[int(user_ids[0]), 5], upsert=True).tolist() == [user_ids[0], 5]
    live.update({int(user_ids[0]): moved[0], 5: moved[1]})
    assert_exact(index, live)
    # Ids the index gives go on after the largest one.
    assert index.add(points[:1]).tolist() == [int(user_ids.max()) + 1]


@pytest.mark.parametrize(
    "ids, error, message",
    [
        ([1, 2, 2], ValueError, r"^the ids are not unique: 2 occurs more than once$"),
        ([1, 2], ValueError, r"^2 ids were given for 3 points$"),
        ([1, -2, 3], ValueError, r"^ids are int64 ids >= 0, not -2$"),
        ([1, 2.5, 3], TypeError, r"^ids are ints"),
    ],
)
def test_bad_user_ids_are_refused_before_anything_is_written(tmp_path, ids, error, message):
    with pytest.raises(error, match=message):
        build(None, integer_points(SEED, 3), tmp_path / "index", ids=ids)
    assert not os.path.exists(tmp_path / "index")


def test_removing_every_point_and_an_absent_id(tmp_path):
    points = integer_points(SEED + 8, 20)
    with build(None, points, tmp_path, "manhattan", segment_size=8) as index:
        with pytest.raises(KeyError, match="^20$"):
            index.remove([3, 20])
        assert index.version == 1 and len(index) == 20
        assert index.remove(list(range(20)) + [3]) == 20
        with pytest.raises(KeyError, match="^3$"):
            index.remove(3)
        assert len(index) == 0
        D, I = index.search(QUERIES, 0)
        assert D.shape == I.shape == (len(QUERIES), 0)
        with pytest.raises(ValueError, match=r"^k=1 is larger than the number of points in the index \(0\)$"):
            index.search(QUERIES, 1)
        assert [len(found) for found in index.search_radius(QUERIES, 100.0)[1]] == [0] * len(QUERIES)
        assert index.compact() == 3 and index.segments == []
        assert len(DistributedIndex.open(None, tmp_path)) == 0


def test_a_worker_keeps_the_segments_it_opened_within_its_budget():
    from vireo._segments import SegmentCache

    opened = []

    def opener(name, size):
        return lambda: (opened.append(name) or name, size)

    cache = SegmentCache(capacity_bytes=100)
    for name in ["a", "b", "a", "c"]:  # c's 50 bytes push out b, the least recently used
        assert cache.get((name, "", ""), opener(name, 50)) == name
    assert opened == ["a", "b", "c"]
    assert cache.get(("a", "", ""), opener("a", 50)) == "a" and opened == ["a", "b", "c"]
    assert cache.get(("b", "", ""), opener("b", 50)) == "b" and opened[-1] == "b"
    # A segment larger than the budget is kept alone, until the next one.
    assert cache.get(("big", "", ""), opener("big", 500)) == "big"
    assert cache.get(("big", "", ""), opener("big", 500)) == "big" and opened.count("big") == 1


# --- storage: S3, writers, damage ---------------------------------------------------------------


def test_s3_through_moto_from_the_workers(thread_cluster, s3):
    url = "s3://vireo-tests/%s" % uuid.uuid4().hex
    points = integer_points(SEED + 9, 160)
    index = build(thread_cluster, points, url, "manhattan", storage_options=s3, **SMALL)
    mirror = Mirror(index, points, "manhattan")
    mirror.add(integer_points(SEED + 10, 30))
    mirror.remove([1, 2, 150, 189])
    index.compact()
    reader = DistributedIndex.open(thread_cluster, url, storage_options=s3)
    mirror.check(reader)
    assert set(referenced_files(reader)) <= set(segment_files(url, s3))
    # Two writers from one version: the second to commit changes nothing.
    late = DistributedIndex.open(thread_cluster, url, storage_options=s3)
    reader.remove([3])
    files = segment_files(url, s3)
    with pytest.raises(CommitConflict, match=r"version 5 exists already"):
        late.add(points[:5])
    assert segment_files(url, s3) == files and late.version == 4
    assert late.refresh() == 5 and len(late) == len(mirror.points) - 1


@pytest.mark.parametrize("change", ["add", "remove", "compact"])
def test_of_two_concurrent_writers_exactly_one_commits(location, change):
    points = integer_points(SEED + 11, 60)
    with build(None, points, location, "manhattan", segment_size=25) as first:
        first.remove([59])  # something for compact to do
    writers = [DistributedIndex.open(None, location) for _ in range(2)]
    start = threading.Barrier(2)
    outcomes = [None, None]

    def write(number):
        writer = writers[number]
        start.wait()
        try:
            if change == "add":
                writer.add(points[:4] + number)
            elif change == "remove":
                writer.remove([number, 10 + number])
            else:
                writer.compact()
            outcomes[number] = "committed"
        except CommitConflict as error:
            outcomes[number] = error

    threads = [threading.Thread(target=write, args=(number,)) for number in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(map(str, outcomes)).count("committed") == 1, outcomes
    winner = writers[outcomes.index("committed")]
    loser = writers[1 - outcomes.index("committed")]
    assert loser.version == 2 and winner.version == 3 and len(loser) == 59
    newest = DistributedIndex.open(None, location)
    assert newest.version == 3 and newest.segments == winner.segments
    # The loser's segment files are gone; the winner's and those of version 2 remain.
    before = set(referenced_files(loser))
    assert segment_files(location) == sorted(before | set(referenced_files(winner)))
    for writer in writers + [newest]:
        writer.close()


def test_a_reader_keeps_reading_its_version_until_it_refreshes(tmp_path):
    points = integer_points(SEED + 12, 40)
    writer = build(None, points, tmp_path, "manhattan", segment_size=15)
    reader = DistributedIndex.open(None, tmp_path)
    writer.remove(list(range(30)))
    writer.compact()
    assert_exact(reader, dict(enumerate(points)))
    assert reader.refresh() == 3
    assert_exact(reader, {i: points[i] for i in range(30, 40)})


def flip_a_byte(path, offset):
    with open(path, "r+b") as stream:
        stream.seek(offset)
        byte = stream.read(1)
        stream.seek(offset)
        stream.write(bytes([byte[0] ^ 0x01]))


def edit_count(path):
    with open(path) as stream:
        document = json.load(stream)
    document["manifest"]["segments"][0]["count"] += 1
    with open(path, "w") as stream:
        json.dump(document, stream)


@pytest.mark.parametrize(
    "damage, error, message",
    [
        (lambda folder: edit_count(folder / "manifest-000000000001.json"), ValueError,
         r"manifest-000000000001\.json is damaged: its checksum does not match its content$"),
        (lambda folder: (folder / "manifest-000000000001.json").write_bytes(b"\x00garbage"), ValueError,
         r"manifest-000000000001\.json is not a vireo\.distributed manifest \(damaged or foreign\)$"),
        (lambda folder: (folder / "manifest-000000000001.json").write_text(
            json.dumps({"checksum": "0", "manifest": {"format": "vireo.ShardedIndex"}})), ValueError,
         r"is not a vireo\.distributed manifest"),
        (lambda folder: (folder / "manifest-000000000001.json").unlink(), FileNotFoundError,
         r"^there is no vireo\.distributed index at '.*': it holds no manifest$"),
    ],
    ids=["edited manifest", "garbage manifest", "foreign manifest", "no manifest"],
)
def test_a_damaged_or_foreign_manifest_is_refused(tmp_path, damage, error, message):
    build(None, integer_points(SEED, 10), tmp_path, "manhattan").close()
    damage(tmp_path)
    with pytest.raises(error, match=message):
        DistributedIndex.open(None, tmp_path)


@pytest.mark.parametrize("suffix", [".vireo", ".ids.npy"])
def test_a_damaged_segment_file_is_refused_by_its_checksum(client, tmp_path, suffix):
    index = build(client, integer_points(SEED, 30), tmp_path, "manhattan", segment_size=10)
    damaged = next(name for name in segment_files(str(tmp_path)) if name.endswith(suffix))
    flip_a_byte(tmp_path / "segments" / damaged, 100)
    fresh = DistributedIndex.open(client, tmp_path)  # a reader whose workers have not read it yet
    message = r"the segment file .*%s is damaged: its checksum is not the one the manifest records" % damaged
    with pytest.raises(ValueError, match=message):
        fresh.search(QUERIES, 3)
    if suffix == ".ids.npy":  # read by the client too, to find the points of ids
        with pytest.raises(ValueError, match=message):
            fresh.remove([1])


def test_refused_calls_change_nothing(tmp_path, thread_cluster):
    points = integer_points(SEED, 10)
    with pytest.raises(FileNotFoundError, match=r"^there is no vireo\.distributed index at"):
        DistributedIndex.open(None, tmp_path / "nothing")
    index = build(None, points, tmp_path, distributed_metrics.manhattan)
    with pytest.raises(FileExistsError, match=r"holds a vireo\.distributed index already$"):
        build(None, points, tmp_path, "manhattan")
    with pytest.raises(ValueError, match=r"with the Python metric 'manhattan', which a file cannot hold"):
        DistributedIndex.open(None, tmp_path)
    with pytest.raises(ValueError, match=r"^a query has 2 coordinates, but the points of this index have 3$"):
        index.search(points[:, :2], 1)
    with pytest.raises(ValueError, match=r"^k=11 is larger than the number of points in the index \(10\)$"):
        index.search(points, 11)
    with pytest.raises(ValueError, match=r"^r must be a distance \(>= 0\), not -1\.0$"):
        index.search_radius(points, -1)
    with pytest.raises(ValueError, match=r"^a point has 2 coordinates, but the points of this index have 3$"):
        index.add(points[:, :2])
    with pytest.raises(ValueError, match=r"^a point has a NaN coordinate"):
        index.add(np.full((1, 3), np.nan))
    with pytest.raises(ValueError, match=r"^points must be a 2-D array"):
        build(None, points[0], tmp_path / "other")
    with pytest.raises(ValueError, match=r"^degree must be >= 2, not 1$"):
        build(thread_cluster, points, tmp_path / "other", degree=1)
    assert not os.path.exists(tmp_path / "other")
    # An error of the metric itself reaches the caller as it is.
    refusing = build(thread_cluster, points, tmp_path / "refusing", distributed_metrics.manhattan_refusing_99)
    with pytest.raises(ValueError, match="^a point starting with 99 is refused$"):
        refusing.search(np.array([[99.0, 0, 0]]), 1)
    assert index.version == 1 and len(index) == 10


def test_a_metric_that_cannot_reach_the_workers_is_refused_before_anything_is_written(thread_cluster, tmp_path):
    lock = threading.Lock()

    def holding_a_lock(a, b):
        with lock:
            return manhattan(a, b)

    points = integer_points(SEED, 10)
    with pytest.raises(TypeError, match=r"cannot be sent to the Dask workers \(TypeError: cannot pickle"):
        build(thread_cluster, points, tmp_path / "lock", holding_a_lock)
    assert not os.path.exists(tmp_path / "lock")
    # Without a cluster nothing travels: the same metric works in threads.
    with build(None, points, tmp_path / "threads", holding_a_lock) as index:
        assert index.search(points[:1], 1)[1].tolist() == [[0]]


def test_a_compiled_metric_stays_in_its_process(thread_cluster, tmp_path):
    import ctypes

    prototype = ctypes.CFUNCTYPE(
        ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t
    )
    function = prototype(lambda a, a_size, b, b_size: sum(abs(a[i] - b[i]) for i in range(a_size)))
    address = ctypes.cast(function, ctypes.c_void_p).value
    metric = vireo.metrics.from_address(address, "l1", keepalive=function)
    points = integer_points(SEED, 12)
    with pytest.raises(TypeError, match=r"^the CompiledMetric 'l1' cannot be sent to Dask workers"):
        build(thread_cluster, points, tmp_path / "cluster", metric)
    with build(None, points, tmp_path / "threads", metric) as index:
        assert_exact(index, dict(enumerate(points)))
        with pytest.raises(ValueError, match=r"compiled metric 'l1', which a file cannot hold"):
            DistributedIndex.open(None, tmp_path / "threads")
        assert len(DistributedIndex.open(None, tmp_path / "threads", metric)) == 12


# --- time limits and lost workers ---------------------------------------------------------------


def test_a_search_past_its_timeout_raises_in_time(thread_cluster, tmp_path):
    points = integer_points(SEED, 60)
    index = build(thread_cluster, points, tmp_path, distributed_metrics.manhattan_slow_on_77, segment_size=30)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^the tasks did not finish within 0\.3 s$"):
        index.search(np.array([[77.0, 0, 0]]), 5, timeout=0.3)
    assert time.monotonic() - started < 3
    assert index.search(points[:2], 2, timeout=30)[1][:, 0].tolist() == [0, 1]


def while_killing_a_worker(client, operation):
    """The result of operation(), run in a thread while one worker process that holds one of
    its tasks is killed (SIGKILL); the nanny starts a new worker."""
    pids = client.run(os.getpid)
    outcome = {}

    def run():
        try:
            outcome["result"] = operation()
        except BaseException as error:  # reported below, in the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    victim = None
    deadline = time.monotonic() + 30
    while victim is None and time.monotonic() < deadline and thread.is_alive():
        busy = [address for address, keys in client.processing().items() if keys]
        victim = busy[0] if busy else None
        time.sleep(0.005)
    assert victim is not None, "no task was seen running"
    os.kill(pids[victim], signal.SIGKILL)
    thread.join(150)
    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


@pytest.mark.parametrize("operation", ["build", "search", "compact"])
def test_a_worker_killed_in_the_middle_leaves_the_answer_exact(tmp_path, operation):
    """Dask reruns the lost tasks on the other worker: a search still answers exactly, a build
    or a compaction still commits whole segments. The tasks measure with a slowed-down
    distance, so that the kill finds them running; answers are checked with the plain one."""
    points = integer_points(SEED + 13, 400)
    single = vireo.Index("manhattan")
    single.add(points)
    live = dict(enumerate(points))
    slow = distributed_metrics.manhattan_slow
    with process_cluster() as client:
        if operation == "build":
            while_killing_a_worker(client, lambda: build(client, points, tmp_path, slow, segment_size=100))
        else:
            build(client, points, tmp_path, distributed_metrics.manhattan, segment_size=100)
            index = DistributedIndex.open(client, tmp_path, slow)
        if operation == "search":
            D, I = while_killing_a_worker(client, lambda: index.search(QUERIES, 9, timeout=120))
            expected = single.search(QUERIES, 9)
            assert np.array_equal(D, expected[0]) and np.array_equal(I, expected[1])
            return
        if operation == "compact":
            removed = [0, 150, 250, 399]
            index.remove(removed)
            single.remove(removed)
            for i in removed:
                del live[i]
            assert while_killing_a_worker(client, lambda: index.compact(timeout=120)) == 4
        checked = DistributedIndex.open(client, tmp_path, distributed_metrics.manhattan)
        assert checked.version == (1 if operation == "build" else 3)
        if operation == "build":  # a rerun task writes the same files again: nothing else
            assert segment_files(str(tmp_path)) == referenced_files(checked)
        assert_exact(checked, live, single)


def test_a_segment_that_keeps_losing_its_workers_is_named(tmp_path):
    points = integer_points(SEED, 20)
    with process_cluster(**{"distributed.scheduler.allowed-failures": 1}) as client:
        index = build(client, points, tmp_path, distributed_metrics.manhattan_exiting_on_minus_one, segment_size=20)
        segment = index.segments[0]
        message = r"^segment %s \(.*%s\) could not be searched: KilledWorker" % (segment["name"], segment["index"])
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=message):
            index.search(np.array([[-1.0, 0, 0]]), 3, timeout=60)
        assert time.monotonic() - started < 60
