"""S3 requests of vireo.distributed: the HTTP requests, by kind, that opening an index on S3 and
searching it make, cold (a fresh open on a fresh cluster: no worker has read a segment) and
warm (the same search again), for a few query-batch sizes. Prints a Markdown table.

Usage: python benchmarks/s3_requests.py [--quick] [--workers 2] [--out FILE]

The store is moto's S3 server on loopback (its ThreadedMotoServer on a free port), reached
through s3fs, with fake credentials. The requests are counted on the server side, by a thin
WSGI layer around moto's application, so that the client's and every worker process's
requests are all counted, whatever their file system instances cache: GET of an object, HEAD,
LIST (a GET of the bucket) and PUT, each also by what it touched (the manifest, a segment's
index or ids file, a reader's pin). The index is built once (8-D uniform points,
vireo.metrics.euclidean, segments of 5 000 points as metric cells); each batch size gets its
own new LocalCluster of one-thread worker processes, so its first search is cold. Every
answer is checked against one in-process vireo.Index (distances and ids, ties by id).
"""

import argparse
import collections
import os
import platform
import re
import sys
import threading
import uuid

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
K = 10
DATA_SEED, QUERY_SEED = 11, 12
BUCKET = "vireo-bench"
KINDS = ["GET", "HEAD", "LIST", "PUT", "DELETE"]


def import_vireo():
    """The vireo package of this source tree; the workers get the same path."""
    sys.path.insert(0, ROOT)
    path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    os.environ["PYTHONPATH"] = os.pathsep.join([ROOT] + path)
    import vireo
    import vireo.distributed

    return vireo


class RequestCounter:
    """A WSGI layer that counts the requests passing it by (kind, what they touched)."""

    def __init__(self, app):
        self.app = app
        self.counts = collections.Counter()
        self.lock = threading.Lock()

    def __call__(self, environ, start_response):
        kind, touched = classify(environ["REQUEST_METHOD"], environ.get("PATH_INFO", ""))
        with self.lock:
            self.counts[kind, touched] += 1
        return self.app(environ, start_response)

    def take(self):
        """The counts since the last take, and zero again."""
        with self.lock:
            counts, self.counts = self.counts, collections.Counter()
        return counts


def classify(method, path):
    """(kind, what): a request on the bucket itself is a LIST (GET) or a bucket call; on an
    object, its method, and the kind of file from its name."""
    parts = path.strip("/").split("/", 1)
    if len(parts) < 2 or not parts[1]:
        return ("LIST" if method == "GET" else method), "bucket"
    name = parts[1].rsplit("/", 1)[-1]
    if re.match(r"manifest", name):
        touched = "manifest"
    elif "/pins/" in "/" + parts[1]:
        touched = "pin"
    elif name.endswith(".vireo"):
        touched = "segment index"
    elif "/segments/" in "/" + parts[1]:
        touched = "segment ids"
    else:
        touched = name
    return method, touched


def start_server():
    """moto's S3 server on a free loopback port with a RequestCounter around its app; the
    server, the counter and s3fs's storage options for it."""
    import logging

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # no line per request

    for name, value in [("AWS_ACCESS_KEY_ID", "bench"), ("AWS_SECRET_ACCESS_KEY", "bench"), ("AWS_DEFAULT_REGION", "us-east-1")]:
        os.environ[name] = value  # the workers inherit them
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    # werkzeug's server hands each request to its .app: wrapped once, before any request.
    counter = RequestCounter(server._server.app)
    server._server.app = counter
    host, port = server.get_host_and_port()
    return server, counter, {"client_kwargs": {"endpoint_url": "http://%s:%d" % (host, port)}}


def summary(counts):
    """Totals by kind, and the details (what each kind touched) of the kinds that occurred."""
    totals = collections.Counter()
    for (kind, _), count in counts.items():
        totals[kind] += count
    details = ", ".join("%s %s %d" % (kind, touched, count) for (kind, touched), count in sorted(counts.items()))
    return [totals.get(kind, 0) for kind in KINDS], details or "-"


def check(answer, expected, what):
    if not (np.array_equal(answer[0], expected[0]) and np.array_equal(answer[1], expected[1])):
        raise AssertionError("%s answered differently from the in-process index" % what)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of each LocalCluster")
    parser.add_argument("--out", help="also write the table to this file")
    options = parser.parse_args(argv)
    vireo = import_vireo()
    import dask
    import s3fs
    from dask.distributed import Client, LocalCluster

    n_points, segment_size, batches = (4_000, 500, [1, 100]) if options.quick else (50_000, 5_000, [1, 100, 10_000])
    rng = np.random.default_rng(DATA_SEED)
    points = rng.random((n_points, 8))
    queries = np.random.default_rng(QUERY_SEED).random((max(batches), 8))
    single = vireo.Index("euclidean")
    single.add(points)

    server, counter, storage = start_server()
    try:
        s3fs.S3FileSystem(**storage).mkdir(BUCKET)
        url = "s3://%s/%s" % (BUCKET, uuid.uuid4().hex)
        built = vireo.distributed.build(None, points, url, "euclidean", segment_size=segment_size, storage_options=storage)
        n_segments = len(built.segments)
        built.close()
        rows = []
        for batch in batches:
            expected = single.search(queries[:batch], K)
            with LocalCluster(
                n_workers=options.workers, processes=True, threads_per_worker=1, dashboard_address=":0"
            ) as cluster, Client(cluster) as client:
                counter.take()
                index = vireo.distributed.DistributedIndex.open(client, url, storage_options=storage)
                rows.append((batch, "open", counter.take(), None))
                for state in ["cold", "warm"]:
                    answer = index.search(queries[:batch], K, stats=True)
                    counts = counter.take()
                    check(answer[:2], expected, "the %s search of %d queries" % (state, batch))
                    rows.append((batch, "search, %s" % state, counts, float(np.mean(answer[2]))))
                index.close()
                counter.take()
    finally:
        server.stop()

    lines = [
        "# S3 requests per search",
        "",
        "`python benchmarks/s3_requests.py%s`: moto's S3 server on loopback through s3fs, requests counted on "
        "the server; %d 8-D uniform points in %d segments (metric cells), vireo.metrics.euclidean, k = %d; a "
        "new LocalCluster of %d one-thread worker processes per batch size, so the first search after `open` "
        "is cold and the second warm; every answer checked against one in-process vireo.Index. %s, Python %s, "
        "Dask %s."
        % (" --quick" if options.quick else "", n_points, n_segments, K, options.workers, platform.machine(),
           platform.python_version(), dask.__version__),
        "",
        "| queries | call | segments visited / query | GET | HEAD | LIST | PUT | DELETE | what |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for batch, call, counts, visited in rows:
        totals, details = summary(counts)
        lines.append(
            "| %d | %s | %s | %s | %s |"
            % (batch, call, "-" if visited is None else "%.2f" % visited, " | ".join(str(t) for t in totals), details)
        )
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if options.out:
        with open(options.out, "w", encoding="utf-8") as stream:
            stream.write(text)


if __name__ == "__main__":
    main()
