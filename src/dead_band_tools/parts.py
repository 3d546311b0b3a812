"""The package's building blocks that the ``dead-band`` command is made of.

The command streams files through the same checks, conversions and native
walks as the Python API; it takes them from here, by these names, rather
than from the package's private modules.  Importing this module loads numpy,
pandas and the native module.  The names are stable for the command, not a
promise of the package's API (`dead_band_tools` itself is that).
"""
from dead_band_tools import _native as native
from dead_band_tools._bands import PercentBand, configured_span
from dead_band_tools._columns import TimeUnit, columns
from dead_band_tools._durations import _UNIT_MILLISECONDS as UNIT_MILLISECONDS
from dead_band_tools._durations import _seconds_text as seconds_text
from dead_band_tools._durations import exact_number, time_limit_milliseconds
from dead_band_tools._frames import all_cores
from dead_band_tools._limits import checked_limits, resolved
from dead_band_tools._swinging_door import (
    DoorSettings,
    Variant,
    checked_settings,
    door_variant,
    resolved_deviation,
    resolved_settings,
)
from dead_band_tools._tag_codes import TextTagCoder, is_byte_strings
from dead_band_tools._wide import wide_columns
from dead_band_tools._zones import LocalClock, NonexistentTime

__all__ = [
    "UNIT_MILLISECONDS",
    "DoorSettings",
    "LocalClock",
    "NonexistentTime",
    "PercentBand",
    "TextTagCoder",
    "TimeUnit",
    "Variant",
    "all_cores",
    "checked_limits",
    "checked_settings",
    "columns",
    "configured_span",
    "door_variant",
    "exact_number",
    "is_byte_strings",
    "native",
    "resolved",
    "resolved_deviation",
    "resolved_settings",
    "seconds_text",
    "time_limit_milliseconds",
    "wide_columns",
]
