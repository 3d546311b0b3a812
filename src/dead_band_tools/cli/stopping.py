"""Stopping a run by a signal: SIGTERM and SIGHUP end it the way Ctrl-C does.

The handler raises :class:`Stopped` (KeyboardInterrupt for Ctrl-C) in the
main thread, so that the temporary output is removed on the way out.  Three
things would lose the signal or the status, and a run waiting for a pipe's
next block would then wait forever or fail with a broken lock:

- pyarrow installs handlers of its own for SIGINT and SIGTERM around the
  CSV reads it does in the main thread, and hands a signal that lands there
  to a thread of its own, which may look too late.  pyarrow's handlers are
  off while a run is.
- An exception raised inside a wait on a lock can leave the lock broken (a
  condition's lock released twice).  Within :class:`StopsDeferred` the
  handler only remembers the signal, and the stop is raised once the wait
  is over.
- An exception raised in a destructor or a weak reference's callback is
  printed and dropped.  The signal is remembered, and the places where the
  main thread waits raise it again.

The handlers go in before the command loads numpy, pandas and pyarrow (a
second or so), so that a signal at its start ends it as one later does;
this module loads pyarrow only then.  The signals are unblocked once their
handlers are in: one that came while a starter held them blocked (across
its fork, say, to close the race with the child's start) is taken then.
"""
from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager

# As typing.TYPE_CHECKING: typing, and logging (which concurrent.futures
# loads), stay out of the start, before the handlers are in.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from concurrent.futures import Future
    from typing import Any, TypeVar

    Result = TypeVar("Result")

# Signals that stop a run the way Ctrl-C does: the temporary output goes,
# an existing output stays, and the status is 128 + the signal's number.
STOPPING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """Raised in the main thread when a stopping signal arrives."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# The signals received during the run, in order, and whether the main
# thread is in a wait that a raise could break.  Handlers run in the main
# thread only, between two of its bytecodes.
_received: list[int] = []
_deferred = False


def _stop_for(signum: int) -> BaseException:
    return KeyboardInterrupt() if signum == signal.SIGINT else Stopped(signum)


def _handle(signum: int, frame: Any) -> None:
    _received.append(signum)
    if not _deferred:
        raise _stop_for(signum)


def raise_if_stopped() -> None:
    """Raises the stop of a signal that was deferred or whose exception was dropped."""
    if _received:
        raise _stop_for(_received[0])


class StopsDeferred:
    """A wait of the main thread during which a signal is only remembered;
    its stop is raised when the wait ends.  Elsewhere it changes nothing."""

    def __enter__(self) -> None:
        global _deferred
        self.defers = threading.current_thread() is threading.main_thread()
        if self.defers:
            _deferred = True

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        global _deferred
        if self.defers:
            _deferred = False
            if exc_type is None:
                raise_if_stopped()


# How long one wait on a future lasts: a signal that arrives during it is
# only remembered, and raised when it ends.
POLL_SECONDS = 0.1


def result_of(future: Future[Result]) -> Result:
    """The future's result, waited for in short waits that a signal stops
    only between them."""
    raise_if_stopped()
    while True:
        with StopsDeferred(), contextlib.suppress(TimeoutError):
            return future.result(timeout=POLL_SECONDS)


def _install_handlers() -> dict[int, Any]:
    """The handler for each signal that stops a run; the handlers replaced, by signal."""
    previous: dict[int, Any] = {}
    for signum in STOPPING_SIGNALS:
        # A signal ignored by whoever started the run (nohup) stays ignored.
        if signal.getsignal(signum) is signal.SIG_DFL:
            previous[signum] = signal.signal(signum, _handle)
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        previous[signal.SIGINT] = signal.signal(signal.SIGINT, _handle)
    return previous


@contextmanager
def arrow_handlers_off() -> Iterator[None]:
    """pyarrow's own handlers of SIGINT off, which would take the signal from the handlers here (loads
    pyarrow)."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    pa.enable_signal_handlers(False)
    try:
        yield
    finally:
        pa.enable_signal_handlers(True)


@contextmanager
def stopped_by_signals(*, arrow: bool = True) -> Iterator[None]:
    """The run stopped by the signals that stop it; with `arrow`, pyarrow's handlers off too (see
    `arrow_handlers_off`), else the run turns them off once it needs pyarrow."""
    _received.clear()
    previous = _install_handlers()
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, previous)
        with arrow_handlers_off() if arrow else contextlib.nullcontext():
            yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        _received.clear()
