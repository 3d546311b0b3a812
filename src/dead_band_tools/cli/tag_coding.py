"""Tag coding: each tag of the input as a code 0, 1, ... in order of first appearance, the same in every chunk.

`coded_ahead` codes the tags of the chunks to come on threads of their own
while the caller works on the one before.
"""
import collections
from collections.abc import Generator, Iterable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]

from dead_band_tools.cli import tuning
from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.common import Int64Array
from dead_band_tools.cli.stopping import result_of
from dead_band_tools.parts import TextTagCoder, is_byte_strings

# A chunk's tags as TagCodes.encode gives them: each row's code, the new tags.
Coded = tuple[Int64Array, list[Any]]


class TagCodes:
    """Codes 0, 1, ... for the tags in order of first appearance, the same
    from chunk to chunk.  Text and binary tags are coded natively, a hash
    look-up a row (none for a row whose tag is the row before's); tags of
    other types cost a chunk a dictionary encoding and a look-up of its
    distinct tags in pyarrow.  Only tags met for the first time go through
    Python."""

    def __init__(self) -> None:
        self.codes: dict[Any, int] = {}
        # The tags met so far, in code order (tags of other types).
        self.known: Any = None
        self._native: TextTagCoder | None = None

    def __len__(self) -> int:
        return len(self.codes)

    def encode(self, tags: Any) -> Coded:
        """Each row's code, and the tags first met in this chunk (their codes
        follow those of the tags met before)."""
        if is_byte_strings(tags.type) and (self._native is not None or not self.codes):
            return self._encode_native(tags)
        if self._native is not None:
            raise TypeError(f"tags of type {tags.type} after text tags")
        encoded = tags.dictionary_encode()
        distinct = encoded.dictionary
        found = self._positions(distinct)
        unseen = distinct.filter(found.is_null()) if found.null_count else distinct.slice(0, 0)
        new = unseen.to_pylist()
        if new:
            self.add_new(new)
            self.known = unseen if self.known is None else pa.concat_arrays([self.known, unseen])
            found = self._positions(distinct)
        lookup = np.asarray(found.to_numpy(zero_copy_only=False), dtype=np.int64)
        return lookup[encoded.indices.to_numpy(zero_copy_only=False)], new

    def _positions(self, distinct: Any) -> Any:
        if self.known is None:
            return pa.nulls(len(distinct), pa.int32())
        return pc.index_in(distinct, value_set=self.known)

    def _encode_native(self, tags: Any) -> tuple[Int64Array, list[Any]]:
        if self._native is None:
            self._native = TextTagCoder()
        codes, new = self._native.code(tags)
        self.add_new(new)
        return codes, new

    def find_ahead(self, tags: Any, pool: ThreadPoolExecutor) -> "Future[tuple[Int64Array, int]] | None":
        """The look-up of a chunk's known tags, started on `pool`, for
        `finish`: where the native coder codes text tags already (after the
        first chunk), and the tags are plain text, not a dictionary (whose
        coding costs a look-up per entry only); else None."""
        native = self._native
        if native is None or pa.types.is_dictionary(tags.type) or not is_byte_strings(tags.type):
            return None
        return pool.submit(native.find, tags)

    def finish(self, tags: Any, found: "Future[tuple[Int64Array, int]] | None") -> Coded:
        """What `encode(tags)` gives, from the look-up `find_ahead` started
        (None: none was); call it for the chunks in their order."""
        if found is None:
            return self.encode(tags)
        assert self._native is not None
        codes, new = self._native.complete(tags, result_of(found))
        self.add_new(new)
        return codes, new

    def add_new(self, new: list[Any]) -> None:
        """Tags met for the first time, none of them known: the next codes."""
        first = len(self.codes)
        self.codes.update(zip(new, range(first, first + len(new))))


def coded_ahead(chunks: Iterable[Chunk]) -> Generator[tuple[Chunk, Coded | None], None, None]:
    """Each chunk with its tags coded (None for a chunk without tags), the
    tags of the next `tuning.CODED_AHEAD` chunks being coded on threads of their own
    while the caller works on this one (the native coder runs without the
    interpreter lock): their known tags looked up on `tuning.TAG_FINDERS`
    threads at once, then the rest coded one chunk after another, in file order, so
    the codes are those of one TagCodes over the whole file.

    An error reading a chunk is raised after the chunks before it have been
    handed over, as it would be without the threads ahead; an error coding
    a chunk is raised when that chunk is due."""
    tags = TagCodes()
    rows = iter(chunks)
    with ThreadPoolExecutor(max_workers=tuning.TAG_FINDERS, thread_name_prefix="dead-band-tag-find") as finders, \
            ThreadPoolExecutor(max_workers=1, thread_name_prefix="dead-band-tags") as coder:
        pending: collections.deque[tuple[Chunk, Future[Coded] | None]] = collections.deque()
        while True:
            try:
                chunk = next(rows)
            except StopIteration:
                break
            except BaseException:
                while pending:
                    yield _handed_over(pending.popleft())
                raise
            ahead = None
            if chunk.tags is not None:
                ahead = coder.submit(tags.finish, chunk.tags, tags.find_ahead(chunk.tags, finders))
            pending.append((chunk, ahead))
            if len(pending) > tuning.CODED_AHEAD:
                yield _handed_over(pending.popleft())
        while pending:
            yield _handed_over(pending.popleft())


def _handed_over(pending: tuple[Chunk, "Future[Coded] | None"]) -> tuple[Chunk, Coded | None]:
    chunk, ahead = pending
    return chunk, None if ahead is None else result_of(ahead)
