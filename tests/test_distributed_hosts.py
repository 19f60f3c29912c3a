"""vireo.distributed across hosts: the Dask scheduler and each worker in a network namespace of
its own (iproute2), joined by a bridge, the client in the root namespace, the index in a folder
that every host sees. One worker is cut off (nftables drops all its traffic) while a search, an
add or a compaction has a task on it: the answer is exact or a clear error within the timeout,
and the committed version stays readable and exact.

Needs Linux, root, `ip` and `nft`; skips without them, unless VIREO_REQUIRE_NETNS=1 (CI), which
makes a missing piece a failure."""

import contextlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import distributed_metrics  # noqa: E402
import vireo  # noqa: E402
from conftest import ROOT  # noqa: E402
from vireo.distributed import DistributedIndex, build  # noqa: E402

pytestmark = pytest.mark.slow

TESTS = os.path.join(ROOT, "tests")
SEED = 20261219
# Bounded waits: a host is up, a worker joins, the scheduler drops a silent worker.
READY_TIMEOUT = 60.0
OPERATION_TIMEOUT = 90.0
# The scheduler drops a worker that has not been heard from for this long (default: 5 min),
# and a connection that gets no answer fails after the TCP timeout (Dask allows no less than 11 s).
CLUSTER_ENVIRONMENT = {
    "DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": "8s",
    "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": "12s",
    "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "8s",
}
SCHEDULER_PORT = 8786


def missing_requirement():
    """What this machine lacks for network namespaces, or None."""
    if not sys.platform.startswith("linux"):
        return "Linux"
    if os.geteuid() != 0:
        return "root"
    for tool, package in [("ip", "iproute2"), ("nft", "nftables")]:
        if shutil.which(tool) is None:
            return "the %s command (%s)" % (tool, package)
    return None


def unavailable(reason):
    """Skip for want of reason; in CI (VIREO_REQUIRE_NETNS=1) fail instead."""
    message = "needs %s: network namespaces joined by a bridge, cut off with nftables" % reason
    if os.environ.get("VIREO_REQUIRE_NETNS") == "1":
        pytest.fail(message + " (VIREO_REQUIRE_NETNS=1)")
    pytest.skip(message)


def run(*command):
    subprocess.run(command, check=True, capture_output=True, text=True, timeout=30)


class Hosts:
    """Hosts on this machine: a bridge in the root namespace and, per host, a namespace whose
    eth0 is one end of a veth pair whose other end is on the bridge. Names carry a random tag,
    so that parallel test processes and reruns do not clash; close() undoes everything made,
    in reverse order, and checks that no namespace of its tag is left."""

    def __init__(self):
        self.tag = uuid.uuid4().hex[:6]
        self.undo = []  # commands, run last first
        self.processes = []
        self.logs = []
        self.namespaces = {}  # host name -> namespace
        self.addresses = {}  # host name -> IPv4 address
        taken = subprocess.run(["ip", "-4", "route"], capture_output=True, text=True, check=True).stdout
        while True:
            prefix = "10.%d.%d" % (random.randrange(100, 200), random.randrange(256))
            if prefix + "." not in taken:
                break
        self.prefix = prefix
        self.bridge = "vbr" + self.tag
        run("ip", "link", "add", self.bridge, "type", "bridge")
        self.undo.append(("ip", "link", "del", self.bridge))
        run("ip", "addr", "add", prefix + ".1/24", "dev", self.bridge)
        run("ip", "link", "set", self.bridge, "up")

    def add(self, name):
        """A new host: its namespace, its link to the bridge and its address."""
        number = len(self.namespaces) + 2
        namespace = "vireo-%s-%s" % (self.tag, name)
        outside = "vh%s%d" % (self.tag, number)
        run("ip", "netns", "add", namespace)
        self.undo.append(("ip", "netns", "del", namespace))
        self.namespaces[name] = namespace
        run("ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", namespace)
        self.undo.append(("ip", "link", "del", outside))
        run("ip", "link", "set", outside, "master", self.bridge, "up")
        address = "%s.%d" % (self.prefix, number)
        run("ip", "-n", namespace, "addr", "add", address + "/24", "dev", "eth0")
        run("ip", "-n", namespace, "link", "set", "eth0", "up")
        run("ip", "-n", namespace, "link", "set", "lo", "up")
        self.addresses[name] = address
        return address

    def start(self, name, arguments, environment, folder):
        """A Python process on host name, in a session of its own (killed as a group)."""
        log = open(os.path.join(folder, "%s.log" % name), "wb")
        self.logs.append(log)
        process = subprocess.Popen(
            ["ip", "netns", "exec", self.namespaces[name], sys.executable] + arguments,
            stdout=log,
            stderr=subprocess.STDOUT,
            env=environment,
            start_new_session=True,
        )
        self.processes.append(process)
        return process

    def cut_off(self, name):
        """Drop every packet in and out of host name, inside its namespace."""
        namespace = self.namespaces[name]
        table = "vireo_cut_" + self.tag
        run("ip", "netns", "exec", namespace, "nft", "add", "table", "inet", table)
        self.undo.append(("ip", "netns", "exec", namespace, "nft", "delete", "table", "inet", table))
        for hook in ["input", "output"]:
            run(
                "ip", "netns", "exec", namespace, "nft", "add", "chain", "inet", table, hook,
                "{ type filter hook %s priority 0 ; policy drop ; }" % hook,
            )  # fmt: skip

    def host_of(self, address):
        """The host name of a Dask address such as tcp://10.1.2.3:4567."""
        ip = address.split("://", 1)[-1].rsplit(":", 1)[0]
        return next(name for name, value in self.addresses.items() if value == ip)

    def close(self):
        for process in self.processes:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
        for process in self.processes:
            process.wait(30)
        for log in self.logs:
            log.close()
        for command in reversed(self.undo):
            subprocess.run(command, capture_output=True, timeout=30)
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30).stdout
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, timeout=30).stdout
        assert self.tag not in listed and self.tag not in links, "namespaces or links were left"


@pytest.fixture
def hosts():
    reason = missing_requirement()
    if reason:
        unavailable(reason)
    try:
        made = Hosts()
    except subprocess.CalledProcessError as error:
        unavailable("permission to make network links (%s: %s)" % (" ".join(error.cmd), error.stderr.strip()))
    try:
        yield made
    finally:
        made.close()


@pytest.fixture
def cluster(hosts, tmp_path):
    """A client in the root namespace of a scheduler and three one-thread workers, each on a
    host of its own; the workers' distance waits for the file tmp_path/gate."""
    import dask

    environment = dict(os.environ, **CLUSTER_ENVIRONMENT)
    environment["PYTHONPATH"] = os.pathsep.join(p for p in [TESTS, ROOT, os.environ.get("PYTHONPATH")] if p)
    environment["VIREO_GATE_FILE"] = str(tmp_path / "gate")
    scheduler = hosts.add("scheduler")
    hosts.start(
        "scheduler",
        ["-m", "distributed.cli.dask_scheduler", "--host", scheduler, "--port", str(SCHEDULER_PORT), "--no-dashboard"],
        environment,
        tmp_path,
    )
    address = "tcp://%s:%d" % (scheduler, SCHEDULER_PORT)
    workers = ["worker%d" % i for i in range(3)]
    for name in workers:
        arguments = ["-m", "distributed.cli.dask_worker", address, "--host", hosts.add(name), "--name", name]
        arguments += ["--nthreads", "1", "--no-nanny", "--no-dashboard", "--death-timeout", str(READY_TIMEOUT)]
        hosts.start(name, arguments, environment, tmp_path)
    # The client's own connections time out as the cluster's do.
    config = {
        key[len("DASK_") :].lower().replace("__", ".").replace("_", "-"): value
        for key, value in CLUSTER_ENVIRONMENT.items()
    }
    with dask.config.set(config), distributed.Client(address, timeout=READY_TIMEOUT) as client:
        client.wait_for_workers(len(workers), timeout=READY_TIMEOUT)
        yield client


def integer_points(seed, n, dim=3):
    """Small integer coordinates: many equal distances, so ties are tested too."""
    return np.random.default_rng(seed).integers(0, 6, size=(n, dim)).astype(float)


QUERIES = np.vstack([integer_points(SEED + 1, 6), integer_points(SEED + 2, 3) + 0.5])
K = 9


def assert_exact(index, live):
    """The index answers as one in-process vireo.Index of the live points (ids and ties)."""
    ids = sorted(live)
    single = vireo.Index("manhattan")
    single.add(np.array([live[i] for i in ids]), ids=ids)
    assert index.ids().tolist() == ids
    D, I = index.search(QUERIES, K, timeout=OPERATION_TIMEOUT)
    expected = single.search(QUERIES, K)
    assert np.array_equal(D, expected[0]) and np.array_equal(I, expected[1])
    D, I = index.search_radius(QUERIES, 1.5, timeout=OPERATION_TIMEOUT)
    expected = single.search_radius(QUERIES, 1.5)
    assert all(np.array_equal(a, b) for a, b in zip(D, expected[0]))
    assert all(np.array_equal(a, b) for a, b in zip(I, expected[1]))


def while_cutting_off_a_worker(client, hosts, gate, operation):
    """operation() run in a thread; once a task of it is running on a worker (every task waits
    at the gate), that worker's host is cut off, then the gate opens. Returns the outcome (its
    'result' or 'error', and the 'seconds' it took) and the host cut off."""
    outcome = {}

    def body():
        started = time.monotonic()
        try:
            outcome["result"] = operation()
        except Exception as error:  # judged by the test, in its own thread
            outcome["error"] = error
        outcome["seconds"] = time.monotonic() - started

    thread = threading.Thread(target=body)
    thread.start()
    victim = None
    try:
        deadline = time.monotonic() + READY_TIMEOUT
        while victim is None and thread.is_alive() and time.monotonic() < deadline:
            busy = [address for address, keys in client.processing().items() if keys]
            victim = hosts.host_of(busy[0]) if busy else None
            if victim is None:
                time.sleep(0.01)
        assert victim is not None, "no task was seen running"
        hosts.cut_off(victim)
    finally:
        gate.touch()  # the tasks held at the gate go on, whatever happened here
    thread.join(OPERATION_TIMEOUT + 60)
    assert not thread.is_alive(), "the operation did not return"
    return outcome, victim


# The errors a cut-off worker may surface as: the operation's own timeout, or a segment named
# as lost. Anything else (a Dask or socket message) is not a clear error.
CLEAR_ERRORS = r"^(the tasks did not finish within \d+(\.\d+)? s|segment \S+ \(.*\) could not be searched: .+)$"


# A timeout the scheduler's dropping of the silent worker fits in (the operation then goes on
# without it), and one it does not (the operation must raise its TimeoutError in time).
LONG, SHORT = OPERATION_TIMEOUT, 3.0


@pytest.mark.parametrize(
    "operation, timeout",
    [("search", LONG), ("search", SHORT), ("add", LONG), ("add", SHORT), ("remove and compact", LONG)],
)
def test_a_worker_cut_off_from_the_network_leaves_answers_exact_and_commits_whole(
    cluster, hosts, tmp_path, operation, timeout
):
    client = cluster
    folder = tmp_path / "index"
    points = integer_points(SEED, 300)
    live = dict(enumerate(points))
    # A Python metric (the workers import it by name), so that the same index opens with the
    # gated one too.
    build(None, points, folder, distributed_metrics.manhattan, segment_size=60)
    # The cluster answers exactly before anything is cut.
    assert_exact(DistributedIndex.open(client, folder, distributed_metrics.manhattan), live)
    gated = DistributedIndex.open(client, folder, distributed_metrics.manhattan_gated_by_file)
    added = integer_points(SEED + 3, 120)
    removed = list(range(0, 300, 4))  # a quarter of every segment: all are due for compaction
    if operation == "search":
        work = lambda: gated.search(QUERIES, K, timeout=timeout)  # noqa: E731
    elif operation == "add":
        work = lambda: gated.add(added, timeout=timeout)  # noqa: E731
    else:
        work = lambda: gated.remove(removed, compact=True, timeout=timeout)  # noqa: E731
    outcome, victim = while_cutting_off_a_worker(client, hosts, tmp_path / "gate", work)
    assert victim.startswith("worker")
    assert outcome["seconds"] < timeout + 15
    if "error" in outcome:
        error = outcome["error"]
        assert isinstance(error, (TimeoutError, RuntimeError)), repr(error)
        assert re.match(CLEAR_ERRORS, str(error)), str(error)
    if timeout == SHORT:  # the cut-off worker holds a task past the timeout
        assert isinstance(outcome.get("error"), TimeoutError), outcome
    # What is committed is whole: a fresh reader in this process finds the version before the
    # change or after it, and answers exactly for it.
    reader = DistributedIndex.open(None, folder, distributed_metrics.manhattan)
    if operation == "search":
        assert reader.version == 1
        if "result" in outcome:
            single = vireo.Index("manhattan")
            single.add(points)
            expected = single.search(QUERIES, K)
            D, I = outcome["result"]
            assert np.array_equal(D, expected[0]) and np.array_equal(I, expected[1])
    elif operation == "add":
        if "result" in outcome:
            assert outcome["result"].tolist() == list(range(300, 420))
            live.update(zip(range(300, 420), added))
        assert reader.version == (2 if "result" in outcome else 1)
    else:
        for i in removed:
            del live[i]
        # The removal commits first (version 2); the compaction after it (3) or not at all.
        assert reader.version == (3 if "result" in outcome else 2)
        assert not reader.compaction_due or "error" in outcome
    assert_exact(reader, live)
    # The cluster, one worker short, still answers the committed version exactly.
    assert_exact(DistributedIndex.open(client, folder, distributed_metrics.manhattan), live)
