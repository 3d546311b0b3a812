"""Threads that work ahead of the caller, or behind it: reading, parsing and writing while it compresses.

Nothing here knows a format: each class takes the work as functions.  Every
thread here is ended by the class that starts it (see docs/architecture.md
for the threads of one run).
"""
import collections
import contextlib
import queue
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Generic, TypeVar

from dead_band_tools.cli import tuning
from dead_band_tools.cli.stopping import POLL_SECONDS, StopsDeferred, raise_if_stopped, result_of

Item = TypeVar("Item")
Parsed = TypeVar("Parsed")
Handle = TypeVar("Handle")


class ReadAhead(Generic[Item, Parsed]):
    """(item, parse(item)) pairs, at most BLOCKS_AHEAD ahead: a daemon thread
    draws the items (reading and scanning a file's blocks, say) and hands
    each to a parsing thread, so that reading, parsing and the caller's work
    on the item before go on at once.

    An error of either thread is raised here, in order; leaving early tells
    the reading thread to stop, and `halt()` (called on leaving) stops what
    it may be doing.  A daemon thread, as it may be blocked in a read of a
    pipe when the run ends.
    """

    def __init__(self, items: Iterator[Item], parse: Callable[[Item], Parsed], halt: Callable[[], None]) -> None:
        self.items = items
        self.parse = parse
        self.halt = halt
        self.queue: queue.Queue[tuple[str, Any]] = queue.Queue(tuning.BLOCKS_AHEAD)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="dead-band-read-ahead", daemon=True)
        self.parser = ThreadPoolExecutor(tuning.BLOCK_PARSERS, thread_name_prefix="dead-band-parse")

    def __enter__(self) -> "ReadAhead[Item, Parsed]":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        # The reading thread may go on (blocked in a read of a pipe, say),
        # but no longer in what `halt` stops.
        self.halt()
        with contextlib.suppress(queue.Empty):
            while True:
                self.queue.get_nowait()
        self.parser.shutdown(wait=False, cancel_futures=True)

    def _put(self, item: tuple[str, Any]) -> bool:
        while not self.stop.is_set():
            with contextlib.suppress(queue.Full):
                self.queue.put(item, timeout=0.1)
                return True
        return False

    def _run(self) -> None:
        try:
            for item in self.items:
                if not self._put(("item", (item, self.parser.submit(self.parse, item)))):
                    return
        except BaseException as exc:  # handed to the caller's thread, which raises it
            self._put(("error", exc))
            return
        self._put(("end", None))

    def _next(self) -> tuple[str, Any]:
        raise_if_stopped()
        while True:
            with StopsDeferred(), contextlib.suppress(queue.Empty):
                return self.queue.get(timeout=POLL_SECONDS)

    def __iter__(self) -> Iterator[tuple[Item, Parsed]]:
        while True:
            kind, found = self._next()
            if kind == "end":
                return
            if kind == "error":
                raise found
            item, parsing = found
            yield item, result_of(parsing)


class IndexedAhead(Generic[Handle, Parsed]):
    """`read(handle, index)` for every index below `count`, in order, on up
    to `workers` threads at once, at most `workers` ahead of the one handed
    out.  Each thread makes its own handle with `open_handle()` (a file open
    on its own) on its first read; every handle is closed on leaving.
    Leaving early cancels the reads not begun and waits for those under way."""

    def __init__(self, count: int, read: Callable[[Handle, int], Parsed], open_handle: Callable[[], Handle],
                 workers: int) -> None:
        self.count = count
        self.read = read
        self.open_handle = open_handle
        self.workers = workers
        self.local = threading.local()
        self.opened: list[Any] = []
        self.opening = threading.Lock()
        self.pool = ThreadPoolExecutor(workers, thread_name_prefix="dead-band-parquet")

    def __enter__(self) -> "IndexedAhead[Handle, Parsed]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.pool.shutdown(wait=True, cancel_futures=True)
        for opened in self.opened:
            opened.close()

    def _read(self, index: int) -> Parsed:
        handle = getattr(self.local, "handle", None)
        if handle is None:
            handle = self.local.handle = self.open_handle()
            with self.opening:
                self.opened.append(handle)
        return self.read(handle, index)

    def __iter__(self) -> Iterator[Parsed]:
        pending: collections.deque[Future[Parsed]] = collections.deque()
        following = 0
        while following < self.count and len(pending) < self.workers:
            pending.append(self.pool.submit(self._read, following))
            following += 1
        while pending:
            found = result_of(pending.popleft())
            if following < self.count:
                pending.append(self.pool.submit(self._read, following))
                following += 1
            yield found


class WriteBehind:
    """Writes run on a thread of their own, one at a time and in order, while
    the caller reads and compresses what comes next; at most `depth` are
    pending, so that a write that takes long does not stop the caller at
    once.  With a `budget`, the writes pending also weigh at most that much
    together (one write is always let in, whatever it weighs), so that what
    they hold stays bounded when each holds much.  A write's error is
    raised by a later submit or by `finish`, and no write runs after one
    that failed (the output keeps no gap)."""

    def __init__(self, depth: int | None = None, budget: int | None = None) -> None:
        self.depth = tuning.WRITES_PENDING if depth is None else depth
        self.budget = budget
        self.pending: collections.deque[tuple[Future[Any], int]] = collections.deque()
        self.weight = 0
        self.failed = False
        self.pool = ThreadPoolExecutor(1, thread_name_prefix="dead-band-write")

    def submit(self, write: Callable[..., Any], *args: Any, weight: int = 0) -> None:
        while self.pending and (len(self.pending) >= self.depth or self._over_budget(weight)):
            self._wait_first()
        self.pending.append((self.pool.submit(self._run, write, args), weight))
        self.weight += weight

    def _over_budget(self, weight: int) -> bool:
        return self.budget is not None and self.weight + weight > self.budget

    def _wait_first(self) -> None:
        done, weight = self.pending.popleft()
        self.weight -= weight
        result_of(done)

    def _run(self, write: Callable[..., Any], args: tuple[Any, ...]) -> None:
        if self.failed:
            return
        try:
            write(*args)
        except BaseException:
            self.failed = True
            raise

    def wait(self) -> None:
        """Until the writes pending are done; the first error, if any, raised here."""
        while self.pending:
            self._wait_first()

    def finish(self) -> None:
        try:
            self.wait()
        finally:
            # After a failure, the writes under way end before the file closes.
            self.pool.shutdown(wait=True)
