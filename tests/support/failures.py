"""Failing calls of the routine and the traceback entries the module adds."""
import traceback

import pytest

import dead_band

# The names of the module's traceback entries: the routine and its converter.
ROUTINE = "dead_band.compress_dataframe_cython"
CONVERTER = "dead_band.compress_dataframe_cython.lambda"


def entries(error):
    """(name, line) of each traceback entry of the module, outermost first."""
    return [(e.name, e.lineno) for e in traceback.extract_tb(error.__traceback__) if e.filename == "dead_band"]


def failure_of(args, kwargs, catching=Exception):
    """The `catching` exception that compress_dataframe_cython(*args, **kwargs)
    raises; the test fails if the call returns.

    The arguments come as data: keywords that are not text, or that raise
    when compared, reach the routine only so (binding them to a Python
    function's **kwargs would fail first).
    """
    with pytest.raises(catching) as caught:
        dead_band.compress_dataframe_cython(*args, **kwargs)
    return caught.value


def failure(*args, **kwargs):
    """The Exception a call of the routine raises.

    What is not an Exception (a KeyboardInterrupt, pytest's own outcomes)
    passes through and ends the test as it would without the helper.
    """
    return failure_of(args, kwargs)


def any_failure(*args, **kwargs):
    """Like `failure`, but also catches what is not an Exception: for calls
    whose hooks raise a BaseException on purpose, which the routine must
    pass on unchanged as well."""
    return failure_of(args, kwargs, BaseException)


class ClashingKey(str):
    """A keyword that hashes like "dead_band", so binding must compare it, and comparing raises."""

    def __hash__(self):
        return hash("dead_band")

    def __eq__(self, other):
        raise RuntimeError("no comparison")
