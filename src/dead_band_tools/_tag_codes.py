"""Codes 0, 1, ... for text tags in order of first appearance, by the native
tag coder, over the offsets and bytes of Arrow string and binary arrays.

A row costs a hash look-up (none when its tag is the row before's); only
tags met for the first time become Python objects.
"""
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools import _native


def is_byte_strings(kind: Any) -> bool:
    """Whether an Arrow type is one the native coder reads: string or binary, of 32- or 64-bit offsets, or a
    dictionary of them with signed indices."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    if pa.types.is_dictionary(kind):
        return bool(pa.types.is_signed_integer(kind.index_type) and is_byte_strings(kind.value_type))
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_binary(kind)
                or pa.types.is_large_binary(kind))


def _offsets_and_bytes(array: Any) -> tuple[npt.NDArray[Any], Any]:
    """The offsets (one more than the rows, from the array's own offset on) and bytes of a string or binary array."""
    import pyarrow as pa

    _, offsets, data = array.buffers()[:3]
    wide = pa.types.is_large_string(array.type) or pa.types.is_large_binary(array.type)
    width = np.dtype(np.int64 if wide else np.int32)
    return (np.frombuffer(offsets, dtype=width, count=len(array) + 1, offset=array.offset * width.itemsize),
            b"" if data is None else data)


class TextTagCoder:
    """The codes of one table's or file's tags, kept from array to array."""

    def __init__(self) -> None:
        self._coder = _native.TagCoder()
        self._first = np.empty(0, dtype=np.int64)

    def __len__(self) -> int:
        return len(self._coder)

    def code(self, array: Any) -> tuple[npt.NDArray[np.int64], list[Any]]:
        """Each row's code, and the tags first met in `array` in the order of
        their codes, as Python objects.  `array`: a pyarrow array of a type
        `is_byte_strings` takes; its nulls (and a dictionary's) are read as
        empty tags, so the caller refuses or sets them apart first."""
        import pyarrow as pa

        rows = len(array)
        if rows == 0:
            return np.empty(0, dtype=np.int64), []
        if len(self._first) < rows:
            self._first = np.empty(rows, dtype=np.int64)
        codes = np.empty(rows, dtype=np.int64)
        if pa.types.is_dictionary(array.type):
            # A look-up per entry its rows name, not per row; the caller
            # has set apart the nulls of the indices and of the dictionary.
            offsets, data = _offsets_and_bytes(array.dictionary)
            indices = array.indices.to_numpy(zero_copy_only=False)
            if indices.itemsize < 4:
                indices = indices.astype(np.int32)
            added = self._coder.code_entries(indices, offsets, data, codes, self._first)
        else:
            offsets, data = _offsets_and_bytes(array)
            added = self._coder.code(offsets, data, codes, self._first)
        return codes, self._new_tags(array, added)

    def find(self, array: Any) -> tuple[npt.NDArray[np.int64], int]:
        """Each row's code where its tag is known already, -1 where not, and
        how many are -1, for `complete`.  Only reads the codes: calls may run
        in several threads at once, and beside `complete`.  `array`: a
        string or binary array (no dictionary), its nulls set apart."""
        codes = np.empty(len(array), dtype=np.int64)
        if not len(array):
            return codes, 0
        offsets, data = _offsets_and_bytes(array)
        return codes, self._coder.find(offsets, data, codes)

    def complete(self, array: Any, found: tuple[npt.NDArray[np.int64], int]) -> tuple[npt.NDArray[np.int64],
                                                                                       list[Any]]:
        """What `code(array)` gives, from what `find(array)` found: call it
        for the arrays in their order, one at a time."""
        codes, missing = found
        if not missing:
            return codes, []
        if len(self._first) < len(array):
            self._first = np.empty(len(array), dtype=np.int64)
        offsets, data = _offsets_and_bytes(array)
        added = self._coder.code_missing(offsets, data, codes, self._first)
        return codes, self._new_tags(array, added)

    def _new_tags(self, array: Any, added: int) -> list[Any]:
        import pyarrow as pa

        return array.take(pa.array(self._first[:added])).to_pylist() if added else []
