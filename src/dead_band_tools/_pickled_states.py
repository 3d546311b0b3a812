"""Checks of the states that Compressor and SwingingDoor pickle.

A state is refused when it loads, with an error that names its owner and
the field, so that a corrupt or foreign pickle never yields an object whose
every push then fails: the native walk carries timestamps, qualities,
positions and row counts as int64 and readings as floats.
"""
from collections.abc import Mapping, Sequence
from typing import Any

_INT64_LOW = -(2**63)
_INT64_HIGH = 2**63 - 1


def state_fields(state: object, owner: str, fields: Sequence[str]) -> Mapping[str, Any]:
    """`state` as a mapping that holds every one of `fields`; TypeError or ValueError otherwise."""
    if not isinstance(state, Mapping):
        raise TypeError(f"{owner} state must be a mapping, not {type(state).__name__}")
    missing = [field for field in fields if field not in state]
    if missing:
        raise ValueError(f"{owner} state lacks {missing}")
    return state


def state_tuple(item: object, owner: str, name: str, form: Sequence[str]) -> tuple[Any, ...]:
    """`item` as a tuple of one element per name in `form`; TypeError otherwise."""
    if not isinstance(item, tuple) or len(item) != len(form):
        raise TypeError(f"{owner} state: {name} must be a tuple ({', '.join(form)}), not {item!r}")
    return item


def state_point(item: object, owner: str, name: str, form: Sequence[str]) -> tuple[Any, ...] | None:
    """None, or `item` as a tuple of one element per name in `form`; TypeError otherwise."""
    if item is None:
        return None
    if not isinstance(item, tuple) or len(item) != len(form):
        raise TypeError(f"{owner} state: {name} must be None or a tuple ({', '.join(form)}), not {item!r}")
    return item


def state_int(item: object, owner: str, name: str, least: int = _INT64_LOW) -> int:
    """`item` as an int from `least` to the largest int64; TypeError for another type, ValueError out of range."""
    if type(item) is not int:
        raise TypeError(f"{owner} state: {name} must be an int, not {type(item).__name__}")
    if item > _INT64_HIGH or item < _INT64_LOW:
        raise ValueError(f"{owner} state: {name} {item} is beyond the int64 range")
    if item < least:
        raise ValueError(f"{owner} state: {name} must be at least {least}, got {item}")
    return item


def state_float(item: object, owner: str, name: str) -> float:
    """`item` as a float; TypeError for any other type (an int too)."""
    if type(item) is not float:
        raise TypeError(f"{owner} state: {name} must be a float, not {type(item).__name__}")
    return item


def state_flag(item: object, owner: str, name: str) -> bool | None:
    """`item` as None, True or False; TypeError for anything else (1 and 0 too)."""
    if item is not None and type(item) is not bool:
        raise TypeError(f"{owner} state: {name} must be None, True or False, not {item!r}")
    return item


def state_labels(item: object, owner: str) -> list[Any] | None:
    """`item` as None or a list of distinct hashable labels (the codes of label qualities); TypeError or
    ValueError otherwise."""
    if item is None:
        return None
    if type(item) is not list:
        raise TypeError(f"{owner} state: quality_labels must be None or a list, not {type(item).__name__}")
    try:
        distinct = len(set(item))
    except TypeError:
        raise TypeError(f"{owner} state: quality_labels must be hashable") from None
    if distinct != len(item):
        raise ValueError(f"{owner} state: quality_labels holds a label twice")
    return item


def state_code(quality: int, labels: list[Any] | None, owner: str, name: str) -> int:
    """A carried quality, checked to be the code of a label where the series has labels."""
    if labels is not None and not 0 <= quality < len(labels):
        raise ValueError(f"{owner} state: {name} {quality} is the code of none of the {len(labels)} quality labels")
    return quality
