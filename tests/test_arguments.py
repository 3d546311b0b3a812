"""Binding the arguments of compress_dataframe_cython."""
import traceback

import pytest

import dead_band
from support.failures import ROUTINE, ClashingKey, failure_of

NAME = "compress_dataframe_cython"


class Probe:
    """A limit that remembers every multiplication it takes part in."""

    def __init__(self, name, seen):
        self.name = name
        self.seen = seen

    def __rmul__(self, other):
        self.seen.append(self.name)
        return 0


BINDING_ERRORS = [
    ((), {}, f"{NAME}() takes at least 1 positional argument (0 given)"),
    ((), {"dead_band": 0.5}, f"{NAME}() takes at least 1 positional argument (0 given)"),
    ((), {"x": 1, "dead_band": 0.5}, f"{NAME}() takes at least 1 positional argument (0 given)"),
    ((1,) * 8, {}, f"{NAME}() takes at most 7 positional arguments (8 given)"),
    ((1,) * 8, {"df": 1}, f"{NAME}() takes at most 7 positional arguments (8 given)"),
    ((1,) * 9, {"x": 1}, f"{NAME}() takes at most 7 positional arguments (9 given)"),
    ((1,), {"df": 1}, f"{NAME}() got multiple values for keyword argument 'df'"),
    ((1, 2), {"last_valid_value": 3}, f"{NAME}() got multiple values for keyword argument 'last_valid_value'"),
    ((1,), {"x": 1}, f"{NAME}() got an unexpected keyword argument 'x'"),
    ((), {"df": 1, "x": 1}, f"{NAME}() got an unexpected keyword argument 'x'"),
    ((1,), {"x": 1, "df": 2}, f"{NAME}() got an unexpected keyword argument 'x'"),
    ((1,), {"df": 2, "x": 1}, f"{NAME}() got multiple values for keyword argument 'df'"),
    ((1,), {1: 2}, f"{NAME}() keywords must be strings"),
    ((1,), {"dead_band": 1, 1: 2}, f"{NAME}() keywords must be strings"),
    ((1, 2, 3, 4, 5, 6, 7), {"max_time": 1}, f"{NAME}() got multiple values for keyword argument 'max_time'"),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_ERRORS)
def test_binding_errors_have_exact_message_and_line_4_entry(args, kwargs, message):
    error = failure_of(args, kwargs, TypeError)
    assert str(error) == message
    innermost = traceback.extract_tb(error.__traceback__)[-1]
    assert (innermost.filename, innermost.lineno, innermost.name) == ("dead_band", 4, ROUTINE)


def test_keyword_lookup_that_raises_is_passed_on():
    error = failure_of((1,), {ClashingKey("zz"): 1})
    assert type(error) is RuntimeError and str(error) == "no comparison"
    ours, raising = traceback.extract_tb(error.__traceback__)[-2:]
    assert (ours.filename, ours.lineno, ours.name) == ("dead_band", 4, ROUTINE)
    assert raising.name == "__eq__"


def test_text_subclass_key_binds_by_equality():
    class Key(str):
        pass

    seen = []
    with pytest.raises(TypeError):
        dead_band.compress_dataframe_cython(None, **{Key("min_time"): Probe("MIN", seen)})
    assert seen == ["MIN"]


def test_caller_arguments_are_not_changed():
    args = (1, 2)
    kwargs = {"last_valid_value": 3, "x": 4}
    with pytest.raises(TypeError):
        dead_band.compress_dataframe_cython(*args, **kwargs)
    assert args == (1, 2) and kwargs == {"last_valid_value": 3, "x": 4}


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {"min_time": "MIN", "max_time": "MAX"}),
    ((), {"df": None, "min_time": "MIN", "max_time": "MAX"}),
    ((None, 1, 2, 3, 4, "MIN", "MAX"), {}),
    ((None, 1, 2, 3, 4, "MIN"), {"max_time": "MAX"}),
    ((None, 1, 2, 3), {"max_time": "MAX", "min_time": "MIN", "dead_band": 4}),
])
def test_parameters_bind_by_position_and_keyword(args, kwargs):
    seen = []
    args = tuple(Probe(a, seen) if a in ("MIN", "MAX") else a for a in args)
    kwargs = {k: Probe(v, seen) if v in ("MIN", "MAX") else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as caught:
        dead_band.compress_dataframe_cython(*args, **kwargs)
    # The limits are scaled in order, min_time first, before the table is read.
    assert seen == ["MIN", "MAX"]
    assert traceback.extract_tb(caught.value.__traceback__)[-1].lineno == 15


def test_empty_keyword_dict_changes_nothing():
    seen = []
    with pytest.raises(TypeError):
        dead_band.compress_dataframe_cython(None, 1, 2, 3, 4, Probe("MIN", seen), Probe("MAX", seen), **{})
    assert seen == ["MIN", "MAX"]
