"""Saving and loading an index, side by side with the peers: `vireo.Index.save`, `load` and
`load(mmap=True)` against faiss `write_index`/`read_index` (IndexFlatL2), a pickled cKDTree and
hnswlib's `save_index`/`load_index`, and against the read floor of vireo's files.

    python benchmarks/files.py [--points N] [--dimension D] [--rounds R] [--queries Q]
                               [--without PEER ...] [--out FILE] [--quick]

Builds every index over the same N uniform points once (vireo as float64 and as float32), then
times, R rounds interleaved and from a warm page cache, each one's save and load, and a mapped
vireo load; the read floor of each vireo file: its bytes read into fresh memory on every core
(positional reads of 4 MiB into one new buffer, as many threads as cores) and nothing else,
no checksum and no parse, what the hardware allows a load of that many bytes; and the part of
a load that reads the file and checks it (its checksums, its header, its arrays' bounds), what
is left being the index made from the arrays. Then the
first batch of Q queries (k = 10, every core) on a freshly loaded index:
in memory, mapped with a warm page cache, and mapped with a cold one (the file's pages dropped
from the cache first, with posix_fadvise, in a fresh process). Every loaded index's answers are
checked equal to the answers of the index it was saved from, and vireo's against a brute
force. Prints a Markdown table (medians, with the range) and writes it to FILE when given.
faiss and hnswlib are left out when they are not installed, and any peer named in --without
(faiss, ckdtree, hnswlib: hnswlib's build of 10 000 000 points takes many minutes).
"""

import argparse
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import vireo  # noqa: E402
from vireo._index_file import read_index_bytes, read_index_file  # noqa: E402


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def exact_neighbors(points, queries, k):
    """The k nearest ids of each query by brute force, ties by id: candidates by the expanded
    square, ranked by the distance taken coordinate by coordinate (as the index takes it)."""
    out = np.empty((len(queries), k), dtype=np.int64)
    norms = (points**2).sum(1)
    # About 512 MB of squared distances at a time.
    step = max(1, min(64, (1 << 26) // len(points)))
    for at in range(0, len(queries), step):
        block = queries[at : at + step]
        squared = norms[None, :] - 2 * block @ points.T
        candidates = np.argpartition(squared, 3 * k, axis=1)[:, : 3 * k]
        for row, (query, near) in enumerate(zip(block, candidates)):
            distances = np.sqrt(((points[near] - query) ** 2).sum(1))
            order = np.lexsort((near, distances))[:k]
            out[at + row] = near[order]
    return out


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def read_floor(path, block=1 << 22):
    """The file's bytes in a fresh buffer, read in blocks of `block` bytes on every core, each
    thread taking the next block not yet taken (os.preadv lets go of the interpreter lock)."""
    size = os.path.getsize(path)
    content = np.empty(size, dtype=np.uint8)
    view = content.data
    blocks = iter(range(0, size, block))
    lock = threading.Lock()
    descriptor = os.open(path, os.O_RDONLY)

    def work():
        while True:
            with lock:
                at = next(blocks, None)
            if at is None:
                return
            piece = view[at : min(size, at + block)]
            if os.preadv(descriptor, [piece], at) != len(piece):
                raise OSError("%s was read short" % path)

    try:
        threads = min(cores(), -(-size // block))
        with ThreadPoolExecutor(max_workers=threads) as pool:
            for done in [pool.submit(work) for _ in range(threads)]:
                done.result()
    finally:
        os.close(descriptor)
    return content


def same_bytes(path, content):
    with open(path, "rb") as stream:
        return np.array_equal(content, np.frombuffer(stream.read(), np.uint8))


def same_arrays(path, header_and_arrays):
    """Whether the file read on threads gives the arrays of its bytes read in place."""
    with open(path, "rb") as stream:
        header, arrays = read_index_bytes(stream.read(), path)
    got_header, got = header_and_arrays
    same = got_header == header and list(got) == list(arrays)
    return same and all(np.array_equal(got[name], arrays[name], equal_nan=True) for name in arrays)


class Peer:
    """One kind of index: how it is saved, loaded and searched (search None: a part of a load,
    which makes no index; `check` then says whether what it loaded is right)."""

    def __init__(self, name, save, load, search, path, check=None):
        self.name, self.save, self.load, self.search, self.path = name, save, load, search, path
        self.check = check


def peers(points, folder, without=()):
    """Every index over the points, built once, with its file's path (but those `without`)."""
    made = []
    for dtype in (np.float64, np.float32):
        index = vireo.Index("euclidean", dtype=dtype)
        index.add(points)
        path = os.path.join(folder, "vireo-%s.vireo" % np.dtype(dtype).name)
        made.append(
            Peer(
                "vireo %s" % np.dtype(dtype).name,
                lambda index=index, path=path: index.save(path),
                lambda path=path: vireo.Index.load(path),
                lambda index, queries: index.search(queries, k=10)[1],
                path,
            )
        )
        made.append(
            Peer(
                "vireo %s, mmap=True" % np.dtype(dtype).name,
                None,
                lambda path=path: vireo.Index.load(path, mmap=True),
                lambda index, queries: index.search(queries, k=10)[1],
                path,
            )
        )
        if hasattr(os, "preadv"):
            floor = "read floor of the vireo %s file" % np.dtype(dtype).name
            made.append(Peer(floor, None, lambda path=path: read_floor(path), None, path, same_bytes))
        read = "vireo %s, the file read and checked" % np.dtype(dtype).name
        made.append(Peer(read, None, lambda path=path: read_index_file(path), None, path, same_arrays))
    from scipy.spatial import cKDTree

    try:
        import faiss
    except ImportError:
        faiss = None
    made.extend(faiss_peer(faiss, points, folder) if faiss is not None and "faiss" not in without else [])
    made.extend(tree_peer(cKDTree, points, folder) if "ckdtree" not in without else [])
    if "hnswlib" in without:
        return made
    try:
        import hnswlib
    except ImportError:
        return made
    made.extend(graph_peer(hnswlib, points, folder))
    return made


def tree_peer(cKDTree, points, folder):
    """A cKDTree over the points, kept by pickle."""
    tree = cKDTree(points)
    tree_path = os.path.join(folder, "tree.pickle")

    def save_tree():
        with open(tree_path, "wb") as stream:
            pickle.dump(tree, stream, protocol=pickle.HIGHEST_PROTOCOL)

    def load_tree():
        with open(tree_path, "rb") as stream:
            return pickle.load(stream)

    return [Peer("cKDTree (pickle)", save_tree, load_tree, lambda index, queries: index.query(queries, k=10, workers=-1)[1], tree_path)]


def graph_peer(hnswlib, points, folder):
    """An hnswlib graph over the points (approximate: its loads are checked against its own
    answers)."""
    graph = hnswlib.Index(space="l2", dim=points.shape[1])
    graph.init_index(max_elements=len(points), ef_construction=100, M=16)
    graph.add_items(points.astype(np.float32))
    graph_path = os.path.join(folder, "graph.hnsw")

    def load_graph():
        loaded = hnswlib.Index(space="l2", dim=points.shape[1])
        loaded.load_index(graph_path, max_elements=len(points))
        loaded.set_ef(100)
        return loaded

    return [Peer("hnswlib", lambda: graph.save_index(graph_path), load_graph, lambda index, queries: index.knn_query(queries.astype(np.float32), k=10)[0], graph_path)]


def faiss_peer(faiss, points, folder):
    """faiss's exact flat index over the points (float32), with its own file functions."""
    flat = faiss.IndexFlatL2(points.shape[1])
    flat.add(points.astype(np.float32))
    path = os.path.join(folder, "flat.faiss")
    return [
        Peer(
            "faiss IndexFlatL2",
            lambda: faiss.write_index(flat, path),
            lambda: faiss.read_index(path),
            lambda index, queries: index.search(queries.astype(np.float32), 10)[1],
            path,
        )
    ]


COLD = textwrap.dedent(
    """
    import os, sys, time
    import numpy as np
    sys.path.insert(0, {root!r})
    import vireo
    path, queries = {path!r}, np.load({queries!r})
    descriptor = os.open(path, os.O_RDONLY)
    os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(descriptor)
    start = time.perf_counter()
    index = vireo.Index.load(path, mmap=True)
    loaded = time.perf_counter()
    index.search(queries, k=10)
    print(loaded - start, time.perf_counter() - loaded)
    """
)


def cold_mapped(path, queries_path):
    """Seconds of a mapped load and of its first batch, the file's pages dropped from the cache
    first, in a fresh process."""
    code = COLD.format(root=os.path.join(HERE, ".."), path=path, queries=queries_path)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    load, first = (float(value) for value in result.stdout.split())
    return load, first


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--dimension", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--without", nargs="*", default=[], choices=["faiss", "ckdtree", "hnswlib"])
    parser.add_argument("--out")
    parser.add_argument("--quick", action="store_true", help="a small run that checks every answer (for the tests)")
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.points, arguments.rounds, arguments.queries = 5_000, 2, 50

    rng = np.random.default_rng(7)
    points = rng.uniform(size=(arguments.points, arguments.dimension))
    queries = rng.uniform(size=(arguments.queries, arguments.dimension))
    exact = exact_neighbors(points, queries, 10)
    folder = tempfile.mkdtemp()
    queries_path = os.path.join(folder, "queries.npy")
    np.save(queries_path, queries)
    made = peers(points, folder, set(arguments.without))
    originals = {}
    for peer in made:
        if peer.save is not None:
            peer.save()
    saves = {peer.name: [] for peer in made if peer.save is not None}
    loads = {peer.name: [] for peer in made}
    firsts = {peer.name: [] for peer in made}
    checked = {}
    for _ in range(arguments.rounds):
        for peer in made:
            if peer.save is not None:
                saves[peer.name].append(timed(peer.save)[0])
            with open(peer.path, "rb") as stream:
                stream.read()  # a warm page cache
            seconds, loaded = timed(peer.load)
            loads[peer.name].append(seconds)
            if peer.search is None:
                if not peer.check(peer.path, loaded):
                    sys.exit("%s: not the file's content" % peer.name)
                del loaded
                continue
            seconds, answer = timed(lambda: peer.search(loaded, queries))
            firsts[peer.name].append(seconds)
            # Every load answers as the first one did; vireo's answers are the exact ones.
            key = peer.name.split(",")[0]
            originals.setdefault(key, answer)
            checked[peer.name] = bool(np.array_equal(answer, originals[key]))
            if peer.name.startswith("vireo"):
                if "float32" in peer.name:
                    want = exact_neighbors(points.astype(np.float32).astype(np.float64), queries, 10)
                else:
                    want = exact
                checked[peer.name] = checked[peer.name] and bool(np.array_equal(answer, want))
            del loaded
    cold = {}
    for peer in made:
        if peer.name.endswith("mmap=True"):
            runs = [cold_mapped(peer.path, queries_path) for _ in range(arguments.rounds)]
            cold[peer.name] = ([run[0] for run in runs], [run[1] for run in runs])

    def shown(values):
        return "%.1f (%.1f to %.1f)" % (statistics.median(values) * 1e3, min(values) * 1e3, max(values) * 1e3)

    lines = [
        "%d x %d uniform float64 points; %d queries at k = 10 on every core; %d rounds interleaved, "
        "medians (range) in ms, a warm page cache unless said" % (arguments.points, arguments.dimension, arguments.queries, arguments.rounds),
        "",
        "| index | file B/pt | save | load | first batch after the load | answers as saved |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for peer in made:
        lines.append(
            "| %s | %.1f | %s | %s | %s | %s |"
            % (
                peer.name,
                os.path.getsize(peer.path) / arguments.points,
                shown(saves[peer.name]) if peer.name in saves else "",
                shown(loads[peer.name]),
                shown(firsts[peer.name]) if firsts[peer.name] else "",
                "" if peer.search is None else "yes" if checked[peer.name] else "NO",
            )
        )
    for name, (load, first) in cold.items():
        lines.append("| %s, cold page cache | | | %s | %s | |" % (name, shown(load), shown(first)))
    lines.append("")
    lines.append("`python benchmarks/files.py%s`" % ("" if not arguments.out else " --out " + os.path.relpath(arguments.out, os.path.join(HERE, ".."))))
    text = "\n".join(lines)
    print(text)
    if arguments.out:
        with open(arguments.out, "w") as stream:
            stream.write(text + "\n")
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)
    if not all(checked.values()):
        sys.exit("an answer differs")


if __name__ == "__main__":
    main()
