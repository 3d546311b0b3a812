"""Traceback entries of failures inside the module."""
import traceback

import dead_band
from support.failures import ROUTINE, failure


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
