"""Traceback entries of failures inside the module."""
import traceback

import numpy as np
import pytest

import dead_band
from support.failures import CONVERTER, ROUTINE, failure
from support.tables import ArrayColumn, Element, TimestampColumn, stable_table


def _innermost_frame(error):
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def test_entry_is_a_real_frame_in_the_module_namespace():
    error = failure()
    tb = _innermost_frame(error)
    assert tb.tb_frame.f_globals is vars(dead_band)
    assert tb.tb_frame.f_lineno == 4
    assert tb.tb_lineno == 4
    code = tb.tb_frame.f_code
    assert (code.co_filename, code.co_name, code.co_firstlineno) == ("dead_band", ROUTINE, 4)
    formatted = "".join(traceback.format_exception(error))
    assert f'File "dead_band", line 4, in {ROUTINE}' in formatted


def _module_entries(error):
    """Each traceback entry on the file "dead_band", outermost first."""
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "dead_band":
            yield tb
        tb = tb.tb_next


def _refused_conversion():
    table = stable_table([0], [1.0], [0])
    table["Timestamp"] = TimestampColumn([Element(ValueError)], np.zeros(1, dtype=np.int64))
    return table


# One failure at each kind of step; the entries must read the same on every
# interpreter version the module is built for, whatever its frame layout.
@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, [(ROUTINE, 4)]),
    (({},), {"min_time": object()}, [(ROUTINE, 12)]),
    (({},), {"max_time": object()}, [(ROUTINE, 13)]),
    (({},), {}, [(ROUTINE, 15)]),
    (({"Value": ArrayColumn(np.zeros(1))},), {}, [(ROUTINE, 16)]),
    ((_refused_conversion(),), {}, [(ROUTINE, 17), (CONVERTER, 17)]),
    ((stable_table([0, 1000], [1.0, 2.0], [0, 0]),), {"dead_band": None}, [(ROUTINE, 31)]),
], ids=["binding", "min_time", "max_time", "Value", "Quality", "converter", "selection loop"])
def test_entries_name_file_function_line_and_globals(args, kwargs, expected):
    entries = list(_module_entries(failure(*args, **kwargs)))
    assert [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in entries] == expected
    for tb in entries:
        frame = tb.tb_frame
        assert frame.f_globals is vars(dead_band)
        assert frame.f_lineno == frame.f_code.co_firstlineno == tb.tb_lineno
        assert frame.f_locals == {}


def test_repeated_failure_reuses_one_code_object():
    first = _innermost_frame(failure()).tb_frame.f_code
    second = _innermost_frame(failure(x=1)).tb_frame.f_code
    assert first is second
    # Another line gets its own code object.
    other = _innermost_frame(failure(None)).tb_frame.f_code
    assert other is not first and other.co_firstlineno == 15


def test_exception_type_and_value_are_untouched():
    class Table:
        def __getitem__(self, key):
            raise LookupError("no column", key)

    error = failure(Table())
    assert type(error) is LookupError and error.args == ("no column", "Value")
    entries = traceback.extract_tb(error.__traceback__)
    assert [(e.name, e.lineno) for e in entries[-2:]] == [(ROUTINE, 15), ("__getitem__", entries[-1].lineno)]
