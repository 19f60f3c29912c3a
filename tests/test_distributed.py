"""vireo.distributed: segments in storage searched by Dask tasks. Answers equal to one
vireo.Index and to brute force (ties included) after build, add, remove, compact and reopen,
with no cluster, an in-process cluster and worker processes; user ids; a real S3 API (moto's
server) through s3fs; concurrent writers; refused and damaged input; lost workers."""

import contextlib
import json
import re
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
def process_cluster(n_workers=2, threads=1, **config):
    """A client of a LocalCluster of worker processes, `threads` each. Workers are new
    processes (restarted ones too): they find vireo and distributed_metrics on the PYTHONPATH
    they inherit."""
    import dask

    path = [TESTS, ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    with pytest.MonkeyPatch.context() as patch, dask.config.set(config):
        patch.setenv("PYTHONPATH", os.pathsep.join(path))
        with distributed.LocalCluster(
            n_workers=n_workers, processes=True, threads_per_worker=threads, dashboard_address=":0"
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


class RequestLog:
    """A WSGI layer that records (method, path) of every request to the app it wraps."""

    def __init__(self, app):
        self.app = app
        self.requests = []

    def __call__(self, environ, start_response):
        self.requests.append((environ["REQUEST_METHOD"], environ.get("PATH_INFO", "")))
        return self.app(environ, start_response)

    def take(self):
        taken, self.requests = self.requests, []
        return taken


@pytest.fixture(scope="module")
def s3_server():
    """Storage options of a bucket on moto's S3 server on loopback, with fake credentials,
    and the RequestLog of the server."""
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
            # werkzeug's server hands every request to its .app.
            log = server._server.app = RequestLog(server._server.app)
            host, port = server.get_host_and_port()
            options = {"client_kwargs": {"endpoint_url": "http://%s:%d" % (host, port)}}
            import s3fs

            s3fs.S3FileSystem(**options).mkdir("vireo-tests")
            yield options, log
        finally:
            server.stop()


@pytest.fixture(scope="module")
def s3(s3_server):
    return s3_server[0]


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


def assert_exact(index, points, single=None, queries=QUERIES, metric=manhattan, radii=RADII):
    """Every query, k and radius: the same distances and ids as brute force ordered by
    (distance, id), and as the single index (which breaks ties by id too)."""
    QUERIES = queries  # noqa: N806  # the default queries, or those of an index of str or sequences
    ids = sorted(points)
    rows = [points[i] for i in ids]
    assert len(index) == len(points)
    assert index.ids().tolist() == ids
    for k in KS:
        k = min(k, len(points))
        D, I = index.search(QUERIES, k)
        assert D.shape == I.shape == (len(QUERIES), k) and I.dtype == np.int64
        for query, distances, found in zip(QUERIES, D, I):
            expected = brute_force_k(rows, query, k, metric)
            assert distances.tolist() == [d for d, _ in expected]
            assert found.tolist() == [ids[p] for _, p in expected]
        if single is not None:
            D1, I1 = single.search(QUERIES, k)
            assert np.array_equal(D, D1) and np.array_equal(I, I1)
    for radius in radii:
        D, I = index.search_radius(QUERIES, radius)
        for query, distances, found in zip(QUERIES, D, I):
            expected = brute_force_r(rows, query, radius, metric)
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


@pytest.mark.parametrize("cells", [True, False], ids=["cells", "slices"])
@pytest.mark.parametrize("metric_name", sorted(METRICS))
def test_answers_are_exact_after_build_adds_removals_compaction_and_reopening(client, location, metric_name, cells):
    metric = METRICS[metric_name]
    points = integer_points(SEED, 230)
    index = build(client, points, location, metric, cells=cells, **SMALL)
    assert index.version == 1 and (len(index.segments) == 4 if not cells else len(index.segments) >= 4)
    assert all(entry["count"] <= 70 and entry["cell"] == cells for entry in index.segments)
    mirror = Mirror(index, points, metric)
    mirror.check()

    mirror.add(integer_points(SEED + 3, 40))
    mirror.remove([0, 7, 69, 70, 229, 235])
    mirror.check()
    assert index.version == 3

    # In slices: segments of ids 0-69, 70-139, 140-209, 210-229 (small) and 230-269: all but
    # the third hold removed points.
    rewritten = index.compact()
    assert rewritten == 4 if not cells else rewritten >= 1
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
        held = len(index.segments)  # every one of them holds only removed points
        assert held >= 3 and index.compact() == held and index.segments == []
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
        held = next(entry for entry in fresh.segments if entry["ids"].endswith(damaged))
        with pytest.raises(ValueError, match=message):
            fresh.remove([held["min_id"]])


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


@pytest.mark.parametrize("operation", ["build", "search", "search with replicas", "compact"])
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
            index = DistributedIndex.open(client, tmp_path, slow, replicas=2 if "replicas" in operation else None)
        if operation.startswith("search"):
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
            holding = len([entry for entry in index.segments if entry["removed"]])
            assert while_killing_a_worker(client, lambda: index.compact(timeout=120)) == holding >= 3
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


def test_without_fsspec_the_import_says_what_to_install(run_subprocess):
    """The hint names commands that work from the package index and from a checkout."""
    result = run_subprocess(
        """
        import sys
        sys.modules["fsspec"] = None  # import fsspec now raises ImportError
        try:
            import vireo.distributed
        except ImportError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        'vireo.distributed needs Dask and fsspec: pip install "dask[distributed]" fsspec'
        ' (from a checkout of vireo: pip install ".[dask]")\n'
    )


def test_a_rapidfuzz_metric_reaches_the_workers_and_is_named_in_the_manifest(thread_cluster, tmp_path):
    rapidfuzz = pytest.importorskip("rapidfuzz")
    from rapidfuzz.distance import Levenshtein

    metric = vireo.metrics.rapidfuzz(Levenshtein, weights=(1, 1, 2))
    # Rows of whole numbers: characters, as rapidfuzz takes sequences of them.
    points = np.random.default_rng(SEED).integers(0, 3, size=(40, 5)).astype(float)
    queries = points[:6] + np.eye(6, 5)
    expected = rapidfuzz.process.cdist(queries, points, scorer=Levenshtein.distance, scorer_kwargs={"weights": (1, 1, 2)})
    with build(thread_cluster, points, tmp_path / "words", metric, segment_size=15) as index:
        distances, _ = index.search(queries, 3)
        assert distances.tolist() == np.sort(expected, axis=1)[:, :3].tolist()
    with pytest.raises(ValueError, match=r"rapidfuzz metric .*which a file cannot hold"):
        DistributedIndex.open(None, tmp_path / "words")
    assert len(DistributedIndex.open(None, tmp_path / "words", metric)) == 40
def test_a_listing_of_the_index_folder_does_not_hide_segments_committed_after_it(thread_cluster, s3):
    """s3fs caches the listing of a folder in its (shared) file system instance: a segment
    committed after any listing must still be found, by this process and its workers."""
    import s3fs

    url = "s3://vireo-tests/%s" % uuid.uuid4().hex
    points = integer_points(SEED + 14, 40)
    # The writer has file system instances of its own, as a writer in another process has.
    writer_options = dict(s3, skip_instance_cache=True)
    writer = build(None, points, url, "manhattan", storage_options=writer_options, segment_size=20)
    reader = DistributedIndex.open(thread_cluster, url, storage_options=s3)
    filesystem = s3fs.S3FileSystem(**s3)
    for folder in [url, url + "/segments"]:
        filesystem.ls(folder)
    added = integer_points(SEED + 15, 5)
    writer.add(added)
    assert reader.refresh() == 2
    live = dict(enumerate(np.vstack([points, added])))
    assert_exact(reader, live)
    assert_exact(DistributedIndex.open(None, url, storage_options=s3), live)


def test_on_s3_an_open_lists_once_and_a_search_gets_each_segment_file_once(s3_server):
    """Opening reads the newest manifest by the size its listing gave (no HEAD); a cold search
    fetches each file of the segments it visits by one GET (s3fs would ask for its size first),
    a warm one makes no request at all."""
    s3, log = s3_server
    url = "s3://vireo-tests/%s" % uuid.uuid4().hex
    points = integer_points(SEED + 16, 120)
    build(None, points, url, "manhattan", storage_options=s3, segment_size=30).close()
    prefix = "/" + url[len("s3://") :] + "/"
    log.take()
    index = DistributedIndex.open(None, url, storage_options=s3)
    opened = log.take()
    assert sorted(method for method, _ in opened) == ["GET", "GET", "PUT"]  # the listing, the manifest, the pin
    assert [path for method, path in opened if method == "GET"][1] == prefix + "manifest-%012d.json" % 1
    D, I, visited = index.search(QUERIES, 4, stats=True)
    cold = log.take()
    assert {method for method, _ in cold} == {"GET"} and len(set(cold)) == len(cold)
    segment_paths = {prefix + entry[key] for entry in index.segments for key in ("index", "ids")}
    assert {path for _, path in cold} <= segment_paths and len(cold) >= 2 * visited.max()
    assert np.array_equal(index.search(QUERIES, 4)[1], I) and log.take() == []
    index.close()
    assert_exact(DistributedIndex.open(None, url, storage_options=s3), dict(enumerate(points)))


# --- the storage lifecycle ----------------------------------------------------------------------


def rewrite_manifest(path, change):
    """Apply change(manifest) to a manifest file and give it a matching checksum: what a
    hostile writer of the folder can do."""
    import hashlib

    with open(path) as stream:
        document = json.load(stream)
    change(document["manifest"])
    canonical = json.dumps(document["manifest"], sort_keys=True, separators=(",", ":")).encode("utf-8")
    document["checksum"] = hashlib.sha256(canonical).hexdigest()
    with open(path, "w") as stream:
        json.dump(document, stream)


@pytest.mark.parametrize("format_version, refused", [(1, False), (2, False), (3, True)])
def test_a_manifest_of_a_newer_format_is_refused_and_an_older_one_opens(tmp_path, format_version, refused):
    build(None, integer_points(SEED, 12), tmp_path, "manhattan").close()
    rewrite_manifest(tmp_path / "manifest-000000000001.json", lambda manifest: manifest.update(format_version=format_version))
    if refused:
        message = r"manifest-000000000001\.json is of format version 3, newer than this vireo reads \(2\): upgrade vireo"
        with pytest.raises(ValueError, match=message):
            DistributedIndex.open(None, tmp_path)
    else:
        assert_exact(DistributedIndex.open(None, tmp_path), dict(enumerate(integer_points(SEED, 12))))


@pytest.mark.parametrize(
    "name",
    [
        "../outside/segment.vireo",
        "segments/../../outside/segment.vireo",
        "/etc/passwd",
        "s3://another-bucket/segments/segment.vireo",
        "file:///etc/passwd",
        "segments/nested/segment.vireo",
        "segments\\..\\segment.vireo",
        "segments/..",
        "segments/",
        "",
        7,
    ],
)
def test_a_manifest_naming_a_file_outside_its_segments_folder_is_refused_before_it_is_read(tmp_path, name):
    folder = tmp_path / "index"
    build(None, integer_points(SEED, 12), folder, "manhattan").close()
    # The file the name points to holds a real segment with the checksum the manifest gives.
    original = sorted((folder / "segments").iterdir())[1]
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "segment.vireo").write_bytes(original.read_bytes())
    rewrite_manifest(folder / "manifest-000000000001.json", lambda manifest: manifest["segments"][0].update(index=name))
    message = r"manifest-000000000001\.json names the segment file %s, which is not a plain name in the index's " % (
        re.escape(repr(name))
    )
    with pytest.raises(ValueError, match=message):
        DistributedIndex.open(None, folder)


def test_vacuum_keeps_what_a_pinned_reader_reads_and_deletes_the_rest(tmp_path):
    points = integer_points(SEED + 16, 60)
    writer = build(None, points, tmp_path, "manhattan", segment_size=20)
    reader = DistributedIndex.open(None, tmp_path)  # pins version 1
    writer.remove([0, 1, 2, 25])
    writer.compact()
    writer.add(integer_points(SEED + 17, 7))
    assert writer.version == 4
    files_of_one = set(referenced_files(reader))
    # A killed writer's segment and a temporary file of a killed write.
    (tmp_path / "segments" / "0123456789abcdef.vireo").write_bytes(b"orphan")
    (tmp_path / ".manifest-000000000005.json.1234.tmp").write_bytes(b"half")

    assert writer.vacuum(retain_versions=1) == {"versions": 0, "files": 0, "pins": 0}  # all too young
    assert writer.vacuum(retain_versions=1, older_than=0) == {"versions": 2, "files": 2, "pins": 0}
    assert sorted(os.listdir(tmp_path / "pins")) and not (tmp_path / ".manifest-000000000005.json.1234.tmp").exists()
    assert sorted(name for name in os.listdir(tmp_path) if name.startswith("manifest")) == [
        "manifest-000000000001.json", "manifest-000000000004.json"
    ]
    assert segment_files(str(tmp_path)) == sorted(files_of_one | set(referenced_files(writer)))
    assert_exact(reader, dict(enumerate(points)))  # the pinned version is whole

    reader.close()
    live = {i: p for i, p in enumerate(points) if i not in (0, 1, 2, 25)}
    live.update(zip(range(60, 67), integer_points(SEED + 17, 7)))
    assert writer.vacuum(retain_versions=1, older_than=0)["versions"] == 1
    assert segment_files(str(tmp_path)) == referenced_files(writer)
    assert_exact(DistributedIndex.open(None, tmp_path), live)
    assert_exact(writer, live)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(retain_versions=0), ValueError, r"^retain_versions must be >= 1, not 0$"),
        (dict(retain_versions=1.5), TypeError, r"^retain_versions must be an int, not float$"),
        (dict(older_than=-1), ValueError, r"^older_than must be a number of seconds >= 0, not -1\.0$"),
        (dict(older_than="1"), TypeError, r"^older_than must be a number of seconds, not str$"),
    ],
)
def test_vacuum_refuses_bad_arguments(tmp_path, arguments, error, message):
    with build(None, integer_points(SEED, 5), tmp_path, "manhattan") as index:
        with pytest.raises(error, match=message):
            index.vacuum(**arguments)


def test_a_build_that_timed_out_writes_no_segment_after_its_clean_up(tmp_path):
    """The tasks go on running after the caller gives up; they must not write then."""
    distributed_metrics.GATE.clear()
    try:
        with pytest.raises(TimeoutError, match=r"^the tasks did not finish within 0\.3 s$"):
            build(
                None, integer_points(SEED, 40), tmp_path, distributed_metrics.manhattan_gated,
                segment_size=20, cells=False, timeout=0.3,
            )
    finally:
        distributed_metrics.GATE.set()
    time.sleep(1.0)  # the tasks, let go, finish in a few ms
    assert not os.path.exists(tmp_path / "segments") or os.listdir(tmp_path / "segments") == []
    assert [name for name in os.listdir(tmp_path) if name.startswith("manifest")] == []


# --- str and sequences of any length ------------------------------------------------------------


def hamming(a, b):
    return float(sum(x != y for x, y in zip(a, b)))


def words(seed, n, lengths=(0, 1, 2, 3, 4)):
    """Short words over three letters: many equal distances, duplicates and the empty word."""
    rng = np.random.default_rng(seed)
    return ["".join(rng.choice(list("abc"), size=int(rng.choice(lengths)))) for _ in range(n)]


def sequences(seed, n):
    """Sequences of small integers of lengths 0 to 4."""
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 3, size=int(rng.integers(0, 5))).astype(float) for _ in range(n)]


POINT_SETS = {
    "str, levenshtein": ("levenshtein", words, distributed_metrics.levenshtein),
    "str, hamming": ("hamming", lambda seed, n: words(seed, n, lengths=(3,)), hamming),
    "str, own metric": (distributed_metrics.levenshtein, words, distributed_metrics.levenshtein),
    "sequences, levenshtein": ("levenshtein", sequences, distributed_metrics.levenshtein),
}


@pytest.mark.parametrize("point_set", sorted(POINT_SETS))
def test_str_and_sequences_are_answered_exactly_after_build_adds_removals_compaction_and_reopening(client, tmp_path, point_set):
    metric, make, oracle = POINT_SETS[point_set]
    points = make(SEED + 18, 150)
    queries = make(SEED + 19, 6)
    index = build(client, points, tmp_path, metric, **SMALL)
    assert index.dimension is None and index.points == ("text" if isinstance(points[0], str) else "sequences")
    live = dict(enumerate(points))
    check = lambda checked: assert_exact(checked, live, queries=queries, metric=oracle, radii=[0.0, 1.0, 2.0])  # noqa: E731
    check(index)
    added = make(SEED + 20, 30)
    assert index.add(added).tolist() == list(range(150, 180))
    live.update(zip(range(150, 180), added))
    index.remove([0, 69, 70, 151])
    for i in [0, 69, 70, 151]:
        del live[i]
    check(index)
    assert index.compact() > 0
    check(index)
    check(DistributedIndex.open(client, tmp_path, None if isinstance(metric, str) else metric))
    D, I = index.search(queries[0], 3)
    assert D.shape == I.shape == (3,)


@pytest.mark.parametrize(
    "points, metric, call, error, message",
    [
        (["ab", "c"], "euclidean", None, ValueError, r"^a str is not a point for the metric 'euclidean'"),
        (["ab", 3], "levenshtein", None, ValueError, r"^points mix str with other items"),
        ([[1.0, np.nan]], "levenshtein", None, ValueError, r"^point 0 has a NaN coordinate"),
        (["ab", "cd"], "levenshtein", lambda index: index.add([[1.0, 2.0]]), ValueError,
         r"^these points are sequences of numbers of any length, but the points of this index are str$"),
        (["ab", "cd"], "levenshtein", lambda index: index.search([1.0, 2.0]), ValueError,
         r"^this index holds str points, so a query must be a str too$"),
        ([[1.0], [2.0, 3.0]], "levenshtein", lambda index: index.search("ab"), ValueError,
         r"^this index holds sequences of numbers, so a query must be one too, not a str$"),
        (["ab", "cd"], "levenshtein", lambda index: index.search(dask_array.zeros((2, 2))), TypeError,
         r"^queries of an index of str are a str or a list, not a dask array$"),
        (["abc", "abd"], "hamming", lambda index: index.search("ab"), ValueError,
         r"hamming compares points of one length"),
    ],
)
def test_str_and_sequences_that_do_not_fit_are_refused(tmp_path, points, metric, call, error, message):
    if call is None:
        with pytest.raises(error, match=message):
            build(None, points, tmp_path / "index", metric)
        assert not os.path.exists(tmp_path / "index")
        return
    with build(None, points, tmp_path / "index", metric) as index:
        with pytest.raises(error, match=message):
            call(index)
        assert index.version == 1


# --- cells and routing --------------------------------------------------------------------------


def clustered_points(seed, n):
    """Integer points in four clumps far apart (ties inside each clump, duplicates too)."""
    points = integer_points(seed, n)
    points[:, 0] += 100.0 * (np.arange(n) % 4)
    return points


def test_queries_visit_only_the_cells_that_can_hold_their_answer(client, tmp_path):
    points = clustered_points(SEED + 21, 240)
    queries = np.vstack([QUERIES, QUERIES + [100.0, 0, 0], QUERIES + [300.0, 0, 0]])
    with build(client, points, tmp_path, "manhattan", segment_size=30) as index:
        segments = len(index.segments)
        assert segments >= 8 and all(entry["cell"] for entry in index.segments)
        for entry in index.segments:  # a cell of one clump: its radius is that of a clump
            assert entry["radius"] <= 15 and entry["inner_radius"] <= entry["distance_quantiles"][3] <= entry["radius"]
        live = dict(enumerate(points))
        assert_exact(index, live, queries=queries)
        D, I, visited = index.search(queries, 5, stats=True)
        assert visited.dtype == np.int64 and visited.shape == (len(queries),)
        assert (visited >= 1).all() and visited.max() <= segments // 2
        assert np.array_equal((D, I), index.search(queries, 5)) and index.search(queries[0], 5, stats=True)[2] == visited[0]
        D, I, visited = index.search_radius(queries, 3.0, stats=True)
        assert visited.max() <= segments // 2
        _, _, everything = index.search_radius(queries[:1], 1000.0, stats=True)
        assert everything.tolist() == [segments]
        # Removals and compaction keep the cells' bounds true.
        index.remove(list(range(0, 240, 3)))
        for i in range(0, 240, 3):
            del live[i]
        assert index.compact() == segments  # every cell held removed points: each rewritten alone
        assert len(index.segments) == segments and all(entry["cell"] for entry in index.segments)
        assert_exact(index, live, queries=queries)
        assert index.search(queries, 5, stats=True)[2].max() <= segments // 2


def test_euclidean_cells_are_bounded_by_their_bisecting_hyperplanes_and_stay_exact(client, tmp_path):
    """Euclidean vectors: centres from k-means iterations (not points), cells bounded by the
    hyperplanes between centres. An integer grid with duplicates puts points and queries on
    those hyperplanes and at equal distances: every answer exact (ties by id), after removals
    (marked in the segments' trees) and compaction too, and a query visits fewer cells than
    the bound of any metric lets it."""
    from conftest import euclidean
    from vireo._cells import lower_bounds

    rng = np.random.default_rng(SEED + 23)
    points = np.vstack([integer_points(SEED + 23, 300, dim=2), integer_points(SEED + 24, 60, dim=2)[:30].repeat(2, axis=0)])
    points[:, 0] += 10.0 * rng.integers(0, 3, size=len(points))  # three bands, touching one another
    queries = np.vstack([integer_points(SEED + 25, 8, dim=2) * 3, [[7.5, 2.0], [15.0, 15.0], [0.0, 0.0]]])
    with build(client, points, tmp_path, "euclidean", segment_size=40) as index:
        assert len(index.segments) >= 9 and all(entry["cell"] for entry in index.segments)
        live = dict(enumerate(points))
        assert_exact(index, live, queries=queries, metric=euclidean, radii=[0.0, 2.0, 5.0])
        _, _, visited = index.search(queries, 4, stats=True)
        entries = index.segments
        to_pivots = np.array([[euclidean(q, entry["pivot"]) for entry in entries] for q in queries])
        tighter, looser = lower_bounds(to_pivots, entries, True), lower_bounds(to_pivots, entries, False)
        assert (tighter >= looser).all() and (tighter > looser).any()
        assert visited.mean() < len(entries) / 2
        gone = list(range(0, len(points), 4))
        index.remove(gone)
        for i in gone:
            del live[i]
        assert_exact(index, live, queries=queries, metric=euclidean, radii=[2.0])
        index.compact()
        assert_exact(index, live, queries=queries, metric=euclidean, radii=[2.0])


@pytest.fixture(scope="module")
def three_workers():
    with process_cluster(n_workers=3) as client:
        yield client


def admitted_homes(index, queries, points, k):
    """Per query, the workers holding a segment its bound admits at its final k-th distance
    (brute force), from the bounds a search measures and the placement it follows."""
    from vireo._routing import Router

    entries = index.segments
    bounds = Router(entries, "manhattan", True).bounds(np.asarray(queries, dtype=np.float64))
    rows = [points[i] for i in sorted(points)]
    kth = np.array([brute_force_k(rows, query, k, manhattan)[-1][0] for query in queries])
    homes = index.placement()
    return [{homes[entry["name"]][0] for entry, bound in zip(entries, row) if bound <= limit} for row, limit in zip(bounds, kth)]


def test_routing_on_the_workers_is_exact_at_its_edges(three_workers, tmp_path):
    """Routed rounds on worker processes, each worker sent only the queries that need its
    segments, and searching those in order of bound on its own: a batch of
    queries that leaves a worker with nothing to do, and queries with no segment of some
    worker; queries halfway between clumps, which tie with points of cells on different
    workers; k larger than a segment, whose first round spans segments of several workers;
    and a segment with all but one of its points removed, which holds fewer than k. (Which
    worker is home to which segment depends on the workers' ports: the batches are chosen
    from the placement, and the ties are asked of many queries.)"""
    points = clustered_points(SEED + 31, 360)
    rng = np.random.default_rng(SEED + 32)
    # x0 + x1 = 5 for points of two clumps 100 apart: equal distances from x = 52.5, 152.5, ...
    halfway = np.column_stack([52.5 + 100 * rng.integers(0, 3, 12), rng.integers(0, 6, (12, 2))]).astype(float)
    near = np.vstack([QUERIES + [100.0 * c, 0, 0] for c in range(4)])
    live = dict(enumerate(points))
    with build(three_workers, points, tmp_path, "manhattan", segment_size=30) as index:
        workers = set(three_workers.ncores())
        assert {homes[0] for homes in index.placement().values()} == workers
        needed = admitted_homes(index, near, live, 1)
        lighter = [row for row, homes in enumerate(needed) if len(homes) < len(workers)]
        assert len(lighter) >= 4  # a query with no segment of some worker
        spared = needed[lighter[0]]
        light_batch = near[[row for row in lighter if needed[row] <= spared]]  # no segment of some worker for all of them
        D, I = index.search(halfway, 4)
        held = {i: entry["name"] for entry, ids in index._live_ids() for i in ids.tolist()}
        homes = index.placement()
        assert any(len({homes[held[i]][0] for i, d in zip(row_i, row_d) if d == row_d[-1]}) > 1 for row_d, row_i in zip(D, I))
        batch = np.vstack([near, halfway])
        for queries in (batch, light_batch):
            assert_exact(index, live, queries=queries)
        entry = index.segments[0]
        gone = sorted(set([i for i in sorted(live) if held[i] == entry["name"]][1:] + list(range(0, 360, 7))))
        index.remove(gone)
        for i in gone:
            del live[i]
        assert index.segments[0]["count"] - len(index.segments[0]["removed"]) == 1
        assert_exact(index, live, queries=batch)
        _, _, visited = index.search(batch, 4, stats=True)
        assert (visited >= 1).all() and (visited < len(index.segments)).any()


def test_replicas_and_threads_share_a_segments_queries_and_the_answer_stays_exact(tmp_path):
    """Two worker processes of two threads each, every segment on both (replicas=2): each
    round's visits of a segment are divided among four tasks, so one query's segments are
    visited by several workers and no pair twice (a pair visited twice would repeat its ids).
    Ties across clumps and within them, k larger than a segment, and radius searches."""
    from vireo.distributed import cached_segments

    points = clustered_points(SEED + 35, 240)
    halfway = np.column_stack([52.5 + 100 * np.arange(3), np.zeros((3, 2))])
    queries = np.vstack([QUERIES, QUERIES + [100.0, 0, 0], QUERIES + [200.5, 0, 0], halfway])
    live = dict(enumerate(points))
    build(None, points, tmp_path, "manhattan", segment_size=30).close()
    with process_cluster(n_workers=2, threads=2) as client:
        with DistributedIndex.open(client, tmp_path, replicas=2) as index:
            assert all(len(homes) == 2 for homes in index.placement().values())
            assert_exact(index, live, queries=queries)
            _, _, visited = index.search(queries, 4, stats=True)
            assert (visited >= 1).all() and (visited < len(index.segments)).any()
            opened = client.run(cached_segments)
            assert all(len(held) > len(index.segments) // 2 for held in opened.values())  # both replicas searched
            index.remove(list(range(0, 240, 3)))
            for i in range(0, 240, 3):
                del live[i]
            assert_exact(index, live, queries=queries)


@pytest.mark.parametrize(
    "candidates, costs",
    [
        ([[0], [1], [2]], [5.0, 1.0, 1.0]),  # no choice: each segment stays with its task
        ([[0, 1], [0, 1], [1, 2]], [1.0, 3.0, 2.0]),  # replicas
        ([[0, 1, 2, 3]] * 4, [1.0, 1.0, 1.0, 20.0]),  # every task may take every segment
        ([[2, 0], [0], [0]], [1.0, 1.0, 1.0]),  # a loaded task's replica takes the shared segment
    ],
)
def test_a_rounds_visits_are_divided_evenly_among_the_tasks_that_may_take_them(candidates, costs):
    from vireo._balance import owners

    pairs = np.random.default_rng(SEED + 36).random((200, len(candidates))) < 0.6
    pairs[:5] = False  # queries with no pair in this round
    chosen = owners(pairs, candidates, costs, 4)
    assert np.array_equal(chosen >= 0, pairs) and np.array_equal(chosen, owners(pairs, candidates, costs, 4))
    for column, choices in enumerate(candidates):
        assert set(chosen[pairs[:, column], column].tolist()) <= set(choices)
    loads = np.array([sum(costs[c] * np.sum(chosen[:, c] == task) for c in range(len(costs))) for task in range(4)])
    fixed = np.zeros(4)
    for column, choices in enumerate(candidates):
        if len(choices) == 1:
            fixed[choices[0]] += costs[column] * pairs[:, column].sum()
    used = sorted({task for choices in candidates for task in choices})
    # Within 10 % of an even split (whole rows, segments taken one at a time), unless what a
    # task cannot give away exceeds that already.
    even = max(fixed.max(), sum(costs[c] * pairs[:, c].sum() for c in range(len(costs))) / len(used))
    assert loads.max() <= 1.1 * even + max(costs)
    if len(candidates[0]) == 4:
        assert loads.max() <= even + max(costs)


def test_a_batch_cut_into_blocks_of_queries_is_answered_as_one(client, tmp_path, monkeypatch):
    """Batches larger than a task takes are cut into blocks per task and joined again: the
    same answers and visits as in one block (radius searches too)."""
    points = clustered_points(SEED + 33, 200)
    queries = np.vstack([QUERIES, QUERIES + [100.0, 0, 0], QUERIES + [200.5, 0, 0]])
    with build(client, points, tmp_path, "manhattan", segment_size=30) as index:
        whole = index.search(queries, 6, stats=True), index.search_radius(queries, 2.0, stats=True)
        monkeypatch.setattr(vireo.distributed, "SEGMENT_QUERY_BLOCK", 4)
        D, I, visited = index.search(queries, 6, stats=True)
        assert np.array_equal(D, whole[0][0]) and np.array_equal(I, whole[0][1]) and np.array_equal(visited, whole[0][2])
        D, I, visited = index.search_radius(queries, 2.0, stats=True)
        assert all(np.array_equal(a, b) for a, b in zip(D + I, whole[1][0] + whole[1][1])) and np.array_equal(visited, whole[1][2])
        assert_exact(index, dict(enumerate(points)), queries=queries)


def test_segments_without_a_pivot_are_visited_by_every_query(tmp_path):
    """Manifests written before pivots were recorded: every segment is searched."""
    points = clustered_points(SEED + 22, 100)
    build(None, points, tmp_path, "manhattan", segment_size=20).close()

    def without_pivots(manifest):
        for entry in manifest["segments"]:
            for key in ("pivot", "radius", "inner_radius", "distance_quantiles", "cell"):
                del entry[key]

    rewrite_manifest(tmp_path / "manifest-000000000001.json", without_pivots)
    with DistributedIndex.open(None, tmp_path) as index:
        _, _, visited = index.search(QUERIES, 3, stats=True)
        assert visited.tolist() == [len(index.segments)] * len(QUERIES)
        assert_exact(index, dict(enumerate(points)))


def test_remove_reads_only_the_ids_files_of_segments_whose_id_range_holds_an_id(tmp_path):
    points = integer_points(SEED + 23, 90)
    with build(None, points, tmp_path, "manhattan", segment_size=30, cells=False) as index:
        last = index.segments[2]
        assert (last["min_id"], last["max_id"]) == (60, 89)
        flip_a_byte(tmp_path / last["ids"], 100)  # a read of this file would fail
        assert index.remove([3, 59]) == 2
        with pytest.raises(KeyError, match="^200$"):
            index.remove([200])
        assert index.add(points[:1], ids=[59]).tolist() == [59]
        with pytest.raises(ValueError, match=r"is damaged: its checksum is not the one the manifest records"):
            index.remove([60])
        assert index.version == 3 and len(index) == 89


def test_vacuum_on_s3_deletes_what_no_kept_version_references(s3):
    url = "s3://vireo-tests/%s" % uuid.uuid4().hex
    points = integer_points(SEED + 24, 50)
    with build(None, points, url, "manhattan", storage_options=s3, segment_size=20) as index:
        index.remove([1, 2, 30])
        index.compact()
        assert index.vacuum(retain_versions=1) == {"versions": 0, "files": 0, "pins": 0}
        assert index.vacuum(retain_versions=1, older_than=0)["versions"] == 2
        assert segment_files(url, s3) == referenced_files(index)
        assert_exact(DistributedIndex.open(None, url, storage_options=s3), {i: p for i, p in enumerate(points) if i not in (1, 2, 30)})


# --- placement ----------------------------------------------------------------------------------


def test_placement_is_deterministic_and_few_segments_move_when_workers_join_or_leave():
    from vireo._placement import placement

    segments = ["segment-%03d" % number for number in range(400)]
    workers = ["tcp://127.0.0.1:%d" % port for port in range(40001, 40009)]
    homes = placement(segments, workers)
    assert homes == placement(segments, workers[::-1])  # the order of the workers does not matter
    shares = [sum(homes[name] == [worker] for name in segments) for worker in workers]
    assert sum(shares) == len(segments) and min(shares) >= 25 and max(shares) <= 75  # 50 each, give or take
    joined = placement(segments, workers + ["tcp://127.0.0.1:40009"])
    moved = [name for name in segments if joined[name] != homes[name]]
    assert all(joined[name] == ["tcp://127.0.0.1:40009"] for name in moved)  # only to the new worker
    assert 20 <= len(moved) <= 70  # about 1/9 of 400
    left = placement(segments, workers[1:])
    assert [name for name in segments if left[name] != homes[name]] == [name for name in segments if homes[name] == [workers[0]]]
    doubled = placement(segments, workers, replicas=2)
    assert all(len(set(doubled[name])) == 2 and doubled[name][0] == homes[name][0] for name in segments)
    # A lost home's segments go to their replica: what the replica holds opened already.
    assert all(left[name] == doubled[name][1:] for name in segments if homes[name] == [workers[0]])
    assert placement(segments[:2], []) == {segments[0]: [], segments[1]: []}
    # Few segments per worker: loads bounded at 1.25 times a worker's share of the points.
    few, sizes = segments[:28], [100] * 20 + [300] * 8
    bounded = placement(few, workers, sizes=sizes)
    loads = {worker: sum(size for name, size in zip(few, sizes) if bounded[name] == [worker]) for worker in workers}
    assert sum(loads.values()) == sum(sizes) and max(loads.values()) <= 1.25 * sum(sizes) / len(workers)
    assert max(loads.values()) < max(
        sum(size for name, size in zip(few, sizes) if homes[name] == [worker]) for worker in workers
    )  # the unbounded homes of these segments are less even


@pytest.mark.parametrize("replicas", [1, 2])
def test_each_worker_opens_only_the_segments_placed_on_it(tmp_path, replicas):
    """Over loopback TCP with three workers (work stealing off, so that the scheduler's choice
    is the placement's): every query visits every segment (slices), each worker opens exactly
    the segments whose homes it is among, and the answer is exact. Then a fourth worker joins:
    the segments placed on it are searched there, the others stay where they are."""
    from vireo.distributed import cached_segments

    points = integer_points(SEED + 31, 600)
    single = vireo.Index("manhattan", degree=4, leaf_size=5)
    single.add(points)
    config = {"distributed.scheduler.work-stealing": False}
    with dask_config(config), distributed.LocalCluster(
        n_workers=3, processes=False, threads_per_worker=1, protocol="tcp://", host="127.0.0.1", dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        # 40 segments: the chance that none moves to a fourth worker is (3/4)^40, 1e-5.
        index = build(client, points, tmp_path, "manhattan", cells=False, replicas=replicas, **dict(SMALL, segment_size=15))
        assert index.replicas == replicas and DistributedIndex.open(client, tmp_path).replicas == replicas
        names = {entry["name"]: entry["index"] for entry in index.segments}

        def check_placement(checked=None):
            placed = index.placement()
            assert sorted(placed) == sorted(names) and all(len(workers) == replicas for workers in placed.values())
            D, I = index.search(QUERIES, 7)
            expected = single.search(QUERIES, 7)
            assert np.array_equal(D, expected[0]) and np.array_equal(I, expected[1])
            held = client.run(cached_segments)
            for worker, segments in held.items():
                if checked is not None and worker != checked:
                    continue  # it keeps what it opened before the fourth worker joined
                mine = {names[name] for name, workers in placed.items() if worker in workers}
                opened = {url.rsplit("/", 2)[-2] + "/" + url.rsplit("/", 1)[-1] for url in segments}
                assert opened <= mine and (replicas == 2 or opened == mine)
            return placed, held

        before, held = check_placement()
        if replicas == 1:
            assert sum(len(segments) for segments in held.values()) == len(names)  # each segment opened once
        cluster.scale(4)
        client.wait_for_workers(4)
        (joined,) = set(client.ncores()) - set(held)
        after, _ = check_placement(joined)
        moved = [name for name in names if after[name] != before[name]]
        # The fourth worker takes about replicas / 4 of the places; no segment moves elsewhere.
        assert moved and len(moved) < len(names) * (replicas / 4 + 0.25)
        assert sum(joined in after[name] for name in moved) >= len(moved) / 2  # a few move as a bound changes


def dask_config(config):
    import dask

    return dask.config.set(config)


@pytest.mark.parametrize("replicas", [0, -1, 1.5, "2", True])
def test_bad_replicas_are_refused(tmp_path, replicas):
    error = ValueError if isinstance(replicas, int) and not isinstance(replicas, bool) else TypeError
    with pytest.raises(error, match=r"^replicas must be "):
        build(None, integer_points(SEED, 10), tmp_path, "manhattan", replicas=replicas)
    build(None, integer_points(SEED, 10), tmp_path, "manhattan").close()
    with pytest.raises(error, match=r"^replicas must be "):
        DistributedIndex.open(None, tmp_path, replicas=replicas)


# --- deletes inside the search ------------------------------------------------------------------


def test_a_segment_s_tombstones_are_marked_in_its_opened_tree_for_every_version_read_at_once(tmp_path):
    """One opened segment serves readers of two versions at once, from many threads: the newer
    version's tombstones are marked in its tree (no k + removed over-fetch), and a reader of
    the older version, which holds fewer, gets a copy of its own; every answer is exact."""
    import concurrent.futures

    from vireo._segments import SegmentCache, open_segment, radius_segment, search_segment
    from vireo._storage import Location

    points = integer_points(SEED + 27, 150)
    build(None, points, tmp_path, "manhattan", segment_size=200).close()
    with DistributedIndex.open(None, tmp_path) as old, DistributedIndex.open(None, tmp_path) as new:
        new.remove(list(range(0, 150, 2)) + [1, 3])
        cases = [(old.segments[0], set(range(150))), (new.segments[0], set(range(150)) - set(new.segments[0]["removed"]))]
    location = Location(str(tmp_path))
    cache = SegmentCache()

    def check(case):
        entry, live = case
        ids = sorted(live)
        rows = [points[i] for i in ids]
        D, I = search_segment(location, entry, "manhattan", QUERIES, 7, cache)
        within = radius_segment(location, entry, "manhattan", QUERIES, 2.0, cache)
        for query, distances, found, (r_distances, r_found) in zip(QUERIES, D, I, within):
            expected = brute_force_k(rows, query, 7, manhattan)
            assert distances.tolist() == [d for d, _ in expected] and found.tolist() == [ids[p] for _, p in expected]
            expected = brute_force_r(rows, query, 2.0, manhattan)
            assert r_distances.tolist() == [d for d, _ in expected] and r_found.tolist() == [ids[p] for _, p in expected]

    for case in [cases[1], cases[0], cases[1]]:  # the newer first: the older one reads a copy
        check(case)
    opened = open_segment(location, cases[1][0], "manhattan", cache)
    assert opened.removed.tolist() == cases[1][0]["removed"] and len(opened.index) == 150 - 77
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(check, [cases[number % 2] for number in range(40)]))
    assert opened.removed.tolist() == cases[1][0]["removed"]


def test_segments_past_the_threshold_of_removed_points_are_due_and_compacted_on_request(tmp_path):
    from vireo.distributed import COMPACT_FRACTION

    points = integer_points(SEED + 28, 200)
    with build(None, points, tmp_path, "manhattan", cells=False, segment_size=100) as index:
        first, second = index.segments
        below = int(COMPACT_FRACTION * 100) - 1
        index.remove(list(range(below)))
        assert index.compaction_due == [] and index.version == 2
        index.remove([below, 150], compact=False)  # the first segment reaches the threshold
        assert index.compaction_due == [first["name"]] and index.version == 3
        index.remove([151], compact=True)  # due: compacted, in a version of its own
        assert index.compaction_due == [] and index.version == 5
        assert all(not entry["removed"] for entry in index.segments) and len(index) == 200 - below - 3
        assert_exact(index, {i: points[i] for i in range(200) if not (i <= below or i in (150, 151))}, radii=[1.0])
        with pytest.raises(TypeError, match=r"^compact must be a bool, not int$"):
            index.remove([160], compact=1)
        assert index.version == 5
