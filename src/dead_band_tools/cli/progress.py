"""Progress on a terminal: a tqdm bar on standard error, with the rate and the time left."""
import contextlib
import shutil
import sys
from collections.abc import Callable, Iterator
from typing import Any, TextIO

from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]


class Stage:
    """One bar: how far the input has been read (bytes of a CSV as stored,
    rows of a Parquet file), with the rows read so far beside it."""

    def __init__(self, bar: Any) -> None:
        self.bar = bar
        self.rows = 0

    def update(self, done: Callable[[], int], rows: int) -> None:
        """`done()` tells how far the input has been read; asked only while a
        bar is drawn (a CSV's position is a system call)."""
        if self.bar.disable:
            return
        self.rows = rows
        self.bar.set_postfix_str(f"{rows:,} rows", refresh=False)
        self.bar.update(max(done() - self.bar.n, 0))

    def finish(self) -> None:
        if self.bar.disable:
            return
        if self.bar.total is not None:
            self.bar.update(max(self.bar.total - self.bar.n, 0))
        self.bar.refresh()


class Progress:
    """Bars drawn only when standard error is a terminal, and not with --quiet."""

    def __init__(self, *, quiet: bool = False, stream: TextIO | None = None) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.enabled = not quiet and _is_terminal(self.stream)

    @contextlib.contextmanager
    def stage(self, label: str, total: int | None, unit: str = "B") -> Iterator[Stage]:
        bytes_unit = unit == "B"
        # The terminal's size, or 80 x 24 where it tells none (a terminal of
        # 0 rows would hide the bar).
        size = shutil.get_terminal_size()
        bar = tqdm(total=total, desc=label, unit=unit, unit_scale=bytes_unit, unit_divisor=1024 if bytes_unit else 1000,
                   file=self.stream, disable=not self.enabled, mininterval=0.1, ncols=size.columns, nrows=size.lines,
                   leave=True)
        stage = Stage(bar)
        try:
            yield stage
            stage.finish()
        finally:
            bar.close()


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False
