"""Rewriting a buffer while a native call walks it without the interpreter lock."""
import contextlib
import sys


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
