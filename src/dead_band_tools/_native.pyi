# Types of dead_band_tools._native, the native part of the package (C++).
from collections.abc import Sequence
from typing import Literal, final, overload

import numpy as np
import numpy.typing as npt

from dead_band_tools._columns import Unit
from dead_band_tools._limits import ExactLimits

@final
class RowIndices:
    """Positions of retained rows, exported as a one-dimensional int64 buffer."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...

def select(
    timestamps: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    qualities: npt.NDArray[np.int64],
    limits: ExactLimits,
    last: tuple[int, float, int] | None,
    unit: Unit,
    /,
) -> tuple[RowIndices, tuple[int, float, int] | None]: ...
@overload
def select_coded(
    timestamps: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    qualities: npt.NDArray[np.int64],
    codes: npt.NDArray[np.int64],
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
    timestamps: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    qualities: npt.NDArray[np.int64],
    codes: npt.NDArray[np.int64],
    first_code: int,
    limits: Sequence[ExactLimits],
    unit: Unit,
    begin: int,
    end: int,
    ascending: bool,
    /,
) -> RowIndices | None: ...
