"""Micro-benchmark of failures that repeat: the traceback code cache at work.

Every failure inside ``dead_band`` adds a traceback entry on the file
"dead_band" whose code object is made once per (line, function) and kept; the
second and later failures of the same kind reuse it.  This benchmark raises
the same argument error many times (and two other failures for comparison),
and prints, for each kind:

- the time of the first failure in this process and the median time of one
  later failure;
- how many distinct code objects the module's traceback entries used over
  all the failures (1 per entry: the cache at work), and how many of the
  later failures carried a code object other than the first one's (0).

Usage (after building the module, see run.py):

    PYTHONPATH=/tmp/bench-build python benchmarks/failure_paths.py [--count N]

``run.py`` includes these rows in its output.
"""
import argparse
import statistics
import time

import dead_band

ENTRY_FILE = "dead_band"


class _BadTimestampColumn:
    """A "Timestamp" column whose apply hands the converter a non-timestamp."""

    def apply(self, function):
        return function(object())


class _Column:
    def __init__(self, array):
        self._array = array

    def to_numpy(self):
        return self._array


def _no_arguments():
    dead_band.compress_dataframe_cython()


def _missing_value_column():
    dead_band.compress_dataframe_cython({})


def _converter_failure():
    import numpy as np

    table = {
        "Value": _Column(np.zeros(1)),
        "Quality": _Column(np.zeros(1, dtype=np.int64)),
        "Timestamp": _BadTimestampColumn(),
    }
    dead_band.compress_dataframe_cython(table)


# (kind, failing call, expected exception type)
FAILURES = [
    ("argument error: no arguments", _no_arguments, TypeError),
    ("missing 'Value' column", _missing_value_column, KeyError),
    ("converter failure (element without timestamp())", _converter_failure, AttributeError),
]


def _entry_codes(error):
    """The code objects of the module's traceback entries, innermost last."""
    codes = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == ENTRY_FILE:
            codes.append(code)
        tb = tb.tb_next
    return tuple(codes)


def _fail_once(call, expected):
    started = time.perf_counter()
    try:
        call()
    except expected as error:
        elapsed = time.perf_counter() - started
        return elapsed, _entry_codes(error)
    raise AssertionError(f"{call.__name__} did not raise {expected.__name__}")


def _timed_batch(call, expected, count):
    started = time.perf_counter()
    for _ in range(count):
        try:
            call()
        except expected:
            pass
    return (time.perf_counter() - started) / count


def failure_rows(count=20000, batches=7):
    """One row per failure kind, as a dict of figures."""
    rows = []
    for kind, call, expected in FAILURES:
        first_time, first_codes = _fail_once(call, expected)
        if not first_codes:
            raise AssertionError(f"{kind}: the failure carries no traceback entry of the module")
        # Every later failure's entries, compared by identity with the first
        # one's.  The code objects are kept alive here, so identities cannot
        # be reused by new objects.
        seen = {id(code): code for code in first_codes}
        differing = 0
        for _ in range(count):
            _, codes = _fail_once(call, expected)
            if len(codes) != len(first_codes) or any(a is not b for a, b in zip(codes, first_codes)):
                differing += 1
            for code in codes:
                seen.setdefault(id(code), code)
        per_failure = statistics.median(_timed_batch(call, expected, count // batches or 1) for _ in range(batches))
        rows.append({
            "kind": kind,
            "exception": expected.__name__,
            "entries": [f"line {code.co_firstlineno} in {code.co_name}" for code in first_codes],
            "failures": count + 1,
            "first_failure_us": first_time * 1e6,
            "later_failure_us": per_failure * 1e6,
            "distinct_code_objects": len(seen),
            "later_failures_with_new_code": differing,
        })
    return rows


def format_rows(rows):
    lines = [
        "Repeated failures (traceback code cache): one code object per traceback entry, reused",
        f"{'failure':<50} {'n':>7} {'first us':>9} {'later us':>9} {'codes':>6} {'new':>4}  entries",
    ]
    for row in rows:
        lines.append(
            f"{row['kind']:<50} {row['failures']:>7} {row['first_failure_us']:>9.1f} {row['later_failure_us']:>9.2f}"
            f" {row['distinct_code_objects']:>6} {row['later_failures_with_new_code']:>4}  {'; '.join(row['entries'])}"
        )
    lines.append("codes: distinct code objects over all failures of the kind; new: later failures whose entry"
                 " code object differs from the first failure's")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20000, help="failures per kind after the first")
    args = parser.parse_args()
    print(format_rows(failure_rows(args.count)))


if __name__ == "__main__":
    main()
