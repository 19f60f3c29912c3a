"""Where the tasks of a distributed index run: on a Dask cluster, or in a thread pool of this
process when there is no client.

Both runners take the same calls: `submit` a function with arguments that may be futures of
earlier tasks, `results` of some futures within a timeout, and `tree` to reduce many futures
with a merge task, a few at a time. On Dask, every task is recomputable from what the
scheduler holds (its function and arguments), so a task lost with its worker is rerun on
another one; a task that keeps losing its workers fails with Dask's KilledWorker.
"""

from __future__ import annotations

import concurrent.futures
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

from ._segments import SegmentCache

__all__ = ["DaskTasks", "DelayedTasks", "ThreadTasks", "tasks_for"]

# How many answers one merge task takes: a tree of about log_8(segments) levels.
MERGE_FAN_IN = 8


class ThreadTasks:
    """Tasks in threads of this process: for one machine and for tests, with no cluster."""

    ships = False

    def __init__(self, threads: Optional[int] = None) -> None:
        self.cache: Optional[SegmentCache] = SegmentCache()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=threads or os.cpu_count() or 1)

    def workers(self) -> List[str]:
        """No workers to place segments on: every task runs in this process."""
        return []

    def cores(self) -> Dict[str, int]:
        """No workers: threads by worker address, none."""
        return {}

    def submit_to(self, workers: Sequence[str], function: Callable[..., Any], *arguments: Any) -> "concurrent.futures.Future[Any]":
        """`submit`: the threads of this process share one cache, so there is no placement."""
        return self.submit(function, *arguments)

    def submit(self, function: Callable[..., Any], *arguments: Any) -> "concurrent.futures.Future[Any]":
        # A task waits only for tasks submitted before it, which the pool (first in, first
        # out) has started already: waiting inside a task cannot deadlock.
        def run() -> Any:
            return function(*[_resolved(argument) for argument in arguments])

        return self._pool.submit(run)

    def results(self, futures: Sequence[Any], timeout: Optional[float]) -> List[Any]:
        done, pending = concurrent.futures.wait(futures, timeout=timeout)
        if pending:
            for future in futures:
                future.cancel()
            raise TimeoutError("the tasks did not finish within %s s" % timeout)
        return [future.result() for future in futures]

    def error_of(self, future: Any) -> Optional[BaseException]:
        if not future.done() or future.cancelled():
            return None
        error: Optional[BaseException] = future.exception()
        return error

    def close(self) -> None:
        self._pool.shutdown(wait=True)


def _resolved(argument: Any) -> Any:
    return argument.result() if isinstance(argument, concurrent.futures.Future) else argument


class DaskTasks:
    """Tasks on the workers of a dask.distributed client."""

    ships = True
    cache: Optional[SegmentCache] = None  # each worker keeps its own

    def __init__(self, client: Any) -> None:
        self.client = client

    def submit(self, function: Callable[..., Any], *arguments: Any) -> Any:
        return self.client.submit(function, *arguments, pure=False)

    def workers(self) -> List[str]:
        """The addresses of the cluster's workers now, sorted."""
        return sorted(self.cores())

    def cores(self) -> Dict[str, int]:
        """The threads of each of the cluster's workers now, by address."""
        return {str(address): int(threads) for address, threads in self.client.ncores().items()}

    def submit_to(self, workers: Sequence[str], function: Callable[..., Any], *arguments: Any) -> Any:
        """`submit`, preferably on one of `workers` (the homes of a segment; see
        vireo._placement): a loose restriction, so that the task runs elsewhere when they are
        gone, and the answer does not depend on which worker gives it."""
        if not workers:
            return self.submit(function, *arguments)
        return self.client.submit(function, *arguments, pure=False, workers=list(workers), allow_other_workers=True)

    def results(self, futures: Sequence[Any], timeout: Optional[float]) -> List[Any]:
        import distributed

        try:
            distributed.wait(list(futures), timeout=timeout)  # type: ignore[no-untyped-call]
        except TimeoutError:
            self.client.cancel(list(futures))
            raise TimeoutError("the tasks did not finish within %s s" % timeout) from None
        results: List[Any] = self.client.gather(list(futures))
        return results

    def error_of(self, future: Any) -> Optional[BaseException]:
        if future.status != "error":
            return None
        error: Optional[BaseException] = future.exception()
        return error

    def close(self) -> None:
        pass


class DelayedTasks:
    """Tasks as dask.delayed calls: a lazy graph, run by whatever computes its result (the
    default Dask client, or Dask's threads)."""

    def submit(self, function: Callable[..., Any], *arguments: Any) -> Any:
        from dask.delayed import delayed

        return delayed(function, pure=False)(*arguments)


Tasks = Union[ThreadTasks, DaskTasks]


def tasks_for(client: Any) -> Tasks:
    """The runner of `client`: ThreadTasks for None, else DaskTasks."""
    return ThreadTasks() if client is None else DaskTasks(client)


def tree(tasks: Union[Tasks, DelayedTasks], merge: Callable[..., Any], first: Sequence[Any], leaves: List[Any]) -> Any:
    """One future of `merge(*first, *group)` reduced over `leaves`, MERGE_FAN_IN at a time."""
    level = list(leaves)
    while len(level) > 1:
        level = [
            tasks.submit(merge, *first, *level[start : start + MERGE_FAN_IN])
            for start in range(0, len(level), MERGE_FAN_IN)
        ]
    return level[0]
