"""The command's selection stage: decisions written in file order, whatever is held back."""
import numpy as np
import pyarrow as pa
import pytest

from dead_band_tools.cli.arguments import DeadBand, Limits
from dead_band_tools.cli.chunk import Chunk
from dead_band_tools.cli.retained import StreamingSelection
from dead_band_tools.cli.selection import DeadBandSelection, Decision, OrderedRows

pytestmark = pytest.mark.python_layer


class RecordingOutput:
    """An output that records the file positions of the rows written, in the order written."""

    def __init__(self):
        self.rows = []

    def write(self, chunk, kept):
        self.rows.extend(chunk.raw.column(0).take(pa.array(kept)).to_pylist())

    def compact(self, raw, rows):
        return raw.take(pa.array(rows))


def chunk_of(start, rows):
    positions = np.arange(start, start + rows, dtype=np.int64)
    return Chunk(raw=pa.record_batch({"position": positions}), rows=rows, timestamps=positions * 1000,
                 values=positions.astype(np.float64), qualities=None, tags=None)


def positions(*items):
    return np.asarray(items, dtype=np.int64)


# Chunks of four rows; each step the (kept, undecided) file positions of one
# chunk, then what the end keeps.  A row undecided in one chunk is decided
# (kept or not) by a later one; rows after it wait until then.
@pytest.mark.parametrize("steps, at_end, expected", [
    ([((0, 2), ()), ((5,), ()), ((), ())], (), [0, 2, 5]),
    ([((0,), (3,)), ((3, 4), ()), ((9,), ())], (), [0, 3, 4, 9]),
    ([((0,), (3,)), ((4,), ()), ((8,), ())], (), [0, 4, 8]),
    ([((1,), (3,)), ((5,), (3, 7)), ((3, 8), (7,))], (7,), [1, 3, 5, 7, 8]),
    ([((), (2,)), ((), (2,)), ((), (2, 11))], (11,), [11]),
    ([((0,), (3,)), ((3,), ()), ((8, 10), ())], (), [0, 3, 8, 10]),
], ids=["all decided at once", "undecided then kept", "undecided then dropped", "held over two chunks",
        "dropped at the end", "decided chunks after a held one"])
def test_kept_rows_are_written_once_in_file_order(steps, at_end, expected):
    output = RecordingOutput()
    ordered = OrderedRows(output)
    for index, (kept, undecided) in enumerate(steps):
        ordered.add(chunk_of(4 * index, 4), 4 * index, Decision(positions(*kept), positions(*undecided)))
    ordered.finish(positions(*at_end))
    assert output.rows == expected
    assert ordered.written == len(expected)


def test_the_dead_band_decides_file_positions_chunk_after_chunk():
    stamps = np.arange(12, dtype=np.int64) * 1000
    values = np.array([0.0, 0.1, 2.0, 2.1, 2.2, 5.0, 5.0, 9.0, 9.1, 9.2, 0.0, 0.0])
    whole = StreamingSelection(DeadBand(1.0, False), Limits(0.0, float("inf")), None)
    expected = whole.push(Chunk(None, 12, stamps, values, None, None)).tolist()
    selection = DeadBandSelection(StreamingSelection(DeadBand(1.0, False), Limits(0.0, float("inf")), None))
    found = []
    for begin in range(0, 12, 5):
        end = min(begin + 5, 12)
        decision = selection.push(Chunk(None, end - begin, stamps[begin:end], values[begin:end], None, None), None)
        assert len(decision.undecided) == 0
        found.extend(decision.kept.tolist())
    assert found == expected == [0, 2, 5, 7, 10]
    assert selection.finish().tolist() == [] and selection.series == 1
