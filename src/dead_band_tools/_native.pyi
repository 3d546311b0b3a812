# Types of dead_band_tools._native, the native part of the package (C++).
from collections.abc import Sequence
from typing import Any, Literal, final, overload

import numpy as np
import numpy.typing as npt

from dead_band_tools._columns import Unit
from dead_band_tools._limits import ExactLimits
from dead_band_tools._swinging_door import DoorSettings, DoorState

@final
class RowIndices:
    """Positions of retained rows, exported as a one-dimensional int64 buffer."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...

def select(
    timestamps: npt.NDArray[Any],
    values: npt.NDArray[Any],
    qualities: npt.NDArray[Any],
    value_mask: npt.NDArray[np.bool_] | None,
    quality_mask: npt.NDArray[np.bool_] | None,
    limits: ExactLimits,
    last: tuple[int, float, int] | None,
    unit: Unit,
    /,
) -> tuple[RowIndices, tuple[int, float, int] | None]: ...
@overload
def select_coded(
    timestamps: npt.NDArray[Any],
    values: npt.NDArray[Any],
    qualities: npt.NDArray[Any],
    value_mask: npt.NDArray[np.bool_] | None,
    quality_mask: npt.NDArray[np.bool_] | None,
    codes: npt.NDArray[np.signedinteger[Any]],
    first_code: int,
    limits: Sequence[ExactLimits],
    unit: Unit,
    begin: int,
    end: int,
    ascending: Literal[False],
    /,
) -> RowIndices: ...
@overload
def select_coded(
    timestamps: npt.NDArray[Any],
    values: npt.NDArray[Any],
    qualities: npt.NDArray[Any],
    value_mask: npt.NDArray[np.bool_] | None,
    quality_mask: npt.NDArray[np.bool_] | None,
    codes: npt.NDArray[np.signedinteger[Any]],
    first_code: int,
    limits: Sequence[ExactLimits],
    unit: Unit,
    begin: int,
    end: int,
    ascending: bool,
    /,
) -> RowIndices | None: ...
def swinging_door(
    timestamps: npt.NDArray[Any],
    values: npt.NDArray[Any],
    qualities: npt.NDArray[Any],
    value_mask: npt.NDArray[np.bool_] | None,
    quality_mask: npt.NDArray[np.bool_] | None,
    settings: DoorSettings,
    state: DoorState | None,
    unit: Unit,
    rows: npt.NDArray[np.int64] | None,
    finish: bool,
    /,
) -> tuple[RowIndices, DoorState]: ...
def scan_csv_records(
    text: bytes | bytearray | memoryview,
    ends: npt.NDArray[np.int64],
    field_counts: npt.NDArray[np.int64],
    separator: bytes,
    quote: bytes,
    at_end: bool,
    /,
) -> tuple[int, int, int]: ...
def copy_records(
    text: bytes | bytearray | memoryview,
    ends: npt.NDArray[np.int64],
    kept: npt.NDArray[np.int64],
    /,
) -> bytes: ...
@final
class SeriesStates:
    """The last retained row of each of many series, carried from chunk to chunk."""

    def __len__(self) -> int: ...
    def add(self, limits: ExactLimits, count: int = 1, /) -> int: ...
    def push(
        self,
        timestamps: npt.NDArray[Any],
        values: npt.NDArray[Any],
        qualities: npt.NDArray[Any],
        codes: npt.NDArray[np.int64],
        unit: Unit,
        out: npt.NDArray[np.int64],
        /,
    ) -> int: ...

@final
class DoorStates:
    """The swinging doors of many series, carried from chunk to chunk."""

    def __len__(self) -> int: ...
    def add(self, settings: DoorSettings, count: int = 1, /) -> int: ...
    def push(
        self,
        timestamps: npt.NDArray[Any],
        values: npt.NDArray[Any],
        qualities: npt.NDArray[Any],
        value_mask: npt.NDArray[np.bool_] | None,
        quality_mask: npt.NDArray[np.bool_] | None,
        codes: npt.NDArray[np.int64],
        positions: npt.NDArray[np.int64],
        exceptions: npt.NDArray[np.int64] | None,
        unit: Unit,
        kept: npt.NDArray[np.int64],
        kept_codes: npt.NDArray[np.int64],
        /,
    ) -> int: ...
    def undecided(self, out: npt.NDArray[np.int64], /) -> int: ...
    def finish(self, kept: npt.NDArray[np.int64], kept_codes: npt.NDArray[np.int64], /) -> int: ...
    def trailing(self) -> int: ...

@final
class ReconstructionErrors:
    """The hold and linear reconstruction errors of a selection of interleaved series, streamed."""

    def __len__(self) -> int: ...
    def push(
        self,
        codes: npt.NDArray[np.int64],
        times: npt.NDArray[np.int64],
        values: npt.NDArray[np.float64],
        kept_codes: npt.NDArray[np.int64],
        kept_positions: npt.NDArray[np.int64],
        series: int,
        /,
    ) -> None: ...
    def rescale(self, factor: int, /) -> None: ...
    def finish(self) -> None: ...
    def figures(self) -> tuple[bytes, bytes, bytes, bytes, bytes, bytes, bytes]: ...

@final
class TagCoder:
    """Codes 0, 1, ... for byte-string tags in order of first appearance, kept from chunk to chunk."""

    def __len__(self) -> int: ...
    def code(
        self,
        offsets: npt.NDArray[np.int32] | npt.NDArray[np.int64],
        data: Any,
        codes: npt.NDArray[np.int64],
        first_rows: npt.NDArray[np.int64],
        /,
    ) -> int: ...
    def find(
        self,
        offsets: npt.NDArray[np.int32] | npt.NDArray[np.int64],
        data: Any,
        codes: npt.NDArray[np.int64],
        /,
    ) -> int: ...
    def code_missing(
        self,
        offsets: npt.NDArray[np.int32] | npt.NDArray[np.int64],
        data: Any,
        codes: npt.NDArray[np.int64],
        first_rows: npt.NDArray[np.int64],
        /,
    ) -> int: ...
    def code_entries(
        self,
        indices: npt.NDArray[np.int32] | npt.NDArray[np.int64],
        offsets: npt.NDArray[np.int32] | npt.NDArray[np.int64],
        data: Any,
        codes: npt.NDArray[np.int64],
        first_rows: npt.NDArray[np.int64],
        /,
    ) -> int: ...
