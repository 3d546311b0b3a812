"""Dead-band compression as an array API, across chunks and for many series.

A companion to `dead_band`: the same rule, from the same native core, on
numpy arrays and Series instead of per-row lists; NaN values are readings
of their own here (see `select`).

- `select(timestamps, values, qualities=None, ...)`: int64 indices of the retained rows.
- `Compressor(...)`: the same over a series fed in chunks (picklable).
- `compress_frame(df, ...)`: the retained rows of a DataFrame.
- `compress_tags(df, by="Tag", ...)`: every tag of a long table, in parallel threads.
- `compress_wide(df, timestamp="Timestamp", ...)`: every tag column of a wide
  table (one column a tag), as a long table of the kept readings or, with
  ``wide_output=True``, in the table's own shape.
- `swinging_door(timestamps, values, qualities=None, deviation=...)` and
  `SwingingDoor(...)`: swinging-door trending, whole or in chunks; also
  `compress_frame(df, method="swinging-door", ...)` and the two stages
  ``method="dead-band+swinging-door"``.
- `reconstruct(kept, at, method="hold")`: the values the kept rows give at other times.
- `error_stats(original, kept, method="hold")`: how far that is from the original.
- `dead_band_tools.dask.compress_tags(ddf, ...)`: the same on a Dask DataFrame
  (optional extra ``dask``).
- `LikelyMistakeWarning`: warned where an input runs but most likely gives a
  wrong result (timestamps all within January 1970, a tag column compressed
  as one series); filter it to silence them.
"""
import importlib

# As typing.TYPE_CHECKING, without loading typing before the command's handlers are in.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from dead_band_tools._frames import compress_frame, compress_tags
    from dead_band_tools._reconstruct import ErrorStats, error_stats, reconstruct
    from dead_band_tools._streaming import Compressor, select
    from dead_band_tools._swinging_door import SwingingDoor, swinging_door
    from dead_band_tools._warnings import LikelyMistakeWarning
    from dead_band_tools._wide import compress_wide

    __version__: str

__all__ = [
    "Compressor",
    "ErrorStats",
    "LikelyMistakeWarning",
    "SwingingDoor",
    "compress_frame",
    "compress_tags",
    "compress_wide",
    "error_stats",
    "reconstruct",
    "select",
    "swinging_door",
]

# The module of each name above.  A name's module loads when the name is
# first used: `import dead_band_tools` alone loads neither numpy nor pandas,
# so that the command (dead_band_tools.cli) takes its signals before they
# load.
_MODULES = {
    "compress_frame": "_frames", "compress_tags": "_frames",
    "ErrorStats": "_reconstruct", "error_stats": "_reconstruct", "reconstruct": "_reconstruct",
    "Compressor": "_streaming", "select": "_streaming",
    "SwingingDoor": "_swinging_door", "swinging_door": "_swinging_door",
    "LikelyMistakeWarning": "_warnings",
    "compress_wide": "_wide",
}


def __getattr__(name: str) -> object:
    if name == "__version__":
        value: object = importlib.import_module("importlib.metadata").version("dead-band-compression")
    elif name in _MODULES:
        value = getattr(importlib.import_module(f"{__name__}.{_MODULES[name]}"), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__, "__version__"})
