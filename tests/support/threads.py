"""One streaming object (Compressor, SwingingDoor) pushed from several threads at once."""
import threading
from concurrent.futures import ThreadPoolExecutor

# Generous: a barrier that times out means a thread never came, not a slow machine.
BARRIER_SECONDS = 120


class RecordedColumn:
    """A column that notes the name of its chunk when a push reads it: the order in which the pushes ran."""

    def __init__(self, array, name, order):
        self._array = array
        self._name = name
        self._order = order

    def to_numpy(self):
        self._order.append(self._name)
        return self._array


def push_from_threads(stream, chunks, threads, rounds):
    """({(thread, round): what its push returned}, the names in the order the pushes read their columns):
    thread t pushes the chunks (timestamps, values, qualities) named (t, 0), (t, 1), ... into the one `stream`,
    every round's pushes started together."""
    barrier = threading.Barrier(threads)
    order = []

    def pushes(thread):
        results = {}
        for round_ in range(rounds):
            timestamps, values, qualities = chunks[thread, round_]
            barrier.wait(BARRIER_SECONDS)
            recorded = RecordedColumn(values, (thread, round_), order)
            results[thread, round_] = stream.push(timestamps, recorded, qualities).tolist()
        return results

    with ThreadPoolExecutor(max_workers=threads) as pool:
        found = list(pool.map(pushes, range(threads)))
    return {name: result for results in found for name, result in results.items()}, order


def pushed_in_turn(stream, chunks, order):
    """{name: what its push returned}, pushing the chunks into `stream` one after another in `order`."""
    return {name: stream.push(*chunks[name]).tolist() for name in order}
