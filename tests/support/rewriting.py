"""Rewriting a buffer while a native call walks it without the interpreter lock."""
import contextlib
import re
import sys

import pytest

# Calls made before a rewrite lands within one (see refused_while_rewritten).
ATTEMPTS = 20


@contextlib.contextmanager
def rewritten_once_released(testing, target, offset, data):
    """`data` written at byte `offset` of `target` by a thread of its own, as
    soon as the next native call inside the block releases the interpreter
    lock.  The switch interval is made long meanwhile, so that the thread
    takes the lock only when that call releases it, after its checks."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        testing.rewrite_when_released(target, offset, data)
        try:
            yield
        finally:
            testing.join_rewrite()
    finally:
        sys.setswitchinterval(interval)


def refused_while_rewritten(testing, target, offset, data, call, expected, match):
    """The `expected` exception, its message matching `match`, that `call()`
    raises when `data` is written at byte `offset` of `target` while the call
    runs without the lock.  A busy machine can keep the writing thread
    waiting until the call is over: the call then returns, the bytes are put
    back and a fresh call is made, up to ATTEMPTS of them."""
    view = memoryview(target).cast("B")
    original = bytes(view[offset:offset + len(data)])
    for _ in range(ATTEMPTS):
        with rewritten_once_released(testing, target, offset, data):
            try:
                call()
            except expected as error:
                assert re.search(match, str(error)), str(error)
                return error
        view[offset:offset + len(data)] = original
    pytest.fail(f"no rewrite landed within any of {ATTEMPTS} calls")
