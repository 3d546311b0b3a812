"""The ``dead-band`` command: dead-band compression of CSV and Parquet exports.

    dead-band compress INPUT [-o OUTPUT] [--dead-band X] [--min-time T] [--max-time T]
                             [--by TAG_COLUMN] [--timestamp-column NAME] [--value-column NAME]
                             [--quality-column NAME | --no-quality] [--timestamp-unit U]
                             [--timezone ZONE] [--chunk-size N] [--limits FILE] [--force]
                             [--method {dead-band,swinging-door,dead-band+swinging-door}]
                             [--deviation X] [--variant {strict,classic,reach}] [--format F]
                             [--sep C] [--max-line-bytes N] [--summary-json FILE] [-q] [--no-progress]
    dead-band tune INPUT [--target-ratio R] [--dead-band X[,X...]] [--by TAG_COLUMN [--per-tag]]
                         [--write-limits FILE] [--method swinging-door --deviation X[,X...]] [...]
    dead-band tune INPUT --by TAG_COLUMN [--sort {ratio,hold-max,hold-mean,linear-max,linear-mean}] [...]
    dead-band demo [-o PNG] [--dead-band X] [--min-time T] [--max-time T] [--force]
    dead-band plot INPUT -o PICTURE.png|PICTURE.html [--by TAG_COLUMN [--tag T ...]] [options of compress]

``compress`` reads the file in chunks of ``--chunk-size`` rows
(`dead_band_tools.cli.sources`) and selects the rows of each with the dead
band, the state of each series (each tag's, with ``--by``) carried from
chunk to chunk (`dead_band_tools.cli.selection`), so its memory does not
grow with the file; it writes the retained rows in the input's format: a
CSV's retained lines keep their text byte for byte, a Parquet file keeps its
schema; or, when the output's name tells the other format, converted to it
(`dead_band_tools.cli.conversion`).  The output is written to a temporary file beside it and renamed at
the end, so a failure leaves no partial file; an existing FIFO or device is
written into instead (see `dead_band_tools.cli.writing`).  The stages of a
run and its threads are described in docs/architecture.md.

Timestamps are datetimes (text is read as ISO 8601, or in the format that the
first timestamp shows; offsets are converted to UTC, naive times are taken as
UTC, or as local times of ``--timezone``) or epoch counts of
``--timestamp-unit`` (milliseconds by default).  Time limits are seconds or
durations such as ``15min``.  Without a quality column (``--no-quality``)
every row has one constant quality.  Values are numbers, parsed with correct
rounding; an empty value or one of pandas' missing-value words (NA, NaN,
null, ...) is NaN.  Qualities are integers.

``tune --by`` ends its table with a row for all tags together.  ``plot``
draws the rows of a file, those that compress keeps of them with the same
options and the line they stand for, as a PNG or a self-contained HTML page
(see :mod:`dead_band_tools.cli.plot`).

``--method swinging-door`` streams each series through its own swinging
door instead (after the dead band, for ``dead-band+swinging-door``), and
writes the kept rows in file order once every row before them is decided
(see :mod:`dead_band_tools.cli.door`).

A dead band is a number in the value's units or a percentage of the series'
span (its largest minus its smallest finite value), such as ``0.5%``; with
``--by`` each tag's span is its own.  ``x%`` stands for ``x / 100 * span``;
so does a ``--deviation`` in percent.  ``--limits FILE`` gives tags their
own limits from a CSV or TOML file (see `dead_band_tools.cli.limits_file`),
deviations and variants too for the swinging door's methods.

An option that takes a value is given once; a misspelt option or choice is
answered with the closest real one.

Exit status: 0 on success, 1 when the input or the output is at fault (a
missing file or column, data that cannot be parsed, an existing output
without ``--force``), 2 for a bad command line (an unknown option, a
negative or non-numeric limit), 130 when interrupted, 128 + the signal's
number when stopped by SIGTERM or SIGHUP.
"""
import contextlib
import os
import signal
import sys
import threading
from collections.abc import Sequence

from dead_band_tools.cli.exits import EXIT_FAILURE, EXIT_INTERRUPTED, CliError, first_line
from dead_band_tools.cli.stopping import Stopped, arrow_handlers_off, stopped_by_signals

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    try:
        with stopped_by_signals(arrow=False):
            # The parser loads none of numpy, pandas and pyarrow, so that --help
            # and a bad command line answer at once; the command loads them
            # under the handlers, and a signal while they load stops the run as
            # one later does.
            from dead_band_tools.cli.parser import build_parser

            args = build_parser().parse_args(argv)
            with arrow_handlers_off():
                result: int = args.run(args)
        return result
    except CliError as exc:
        _report(str(exc))
        return exc.code
    except KeyboardInterrupt:
        _report("interrupted")
        return _stopped_now(EXIT_INTERRUPTED)
    except Stopped as exc:
        _report(f"stopped by {signal.Signals(exc.signum).name}")
        return _stopped_now(128 + exc.signum)
    except BrokenPipeError:
        # The reader of standard output went away (as with `| head`).
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except MemoryError:
        _report("out of memory: try a smaller --chunk-size")
        return EXIT_FAILURE
    except OSError as exc:
        where = f"{exc.filename}: " if exc.filename else ""
        _report(f"{where}{exc.strerror or exc}")
        return EXIT_FAILURE
    except Exception as exc:  # a fault of this program: still one line, unless asked for the traceback
        if os.environ.get("DEAD_BAND_DEBUG"):
            raise
        _report(f"unexpected {type(exc).__name__}: {first_line(exc)} (set DEAD_BAND_DEBUG=1 for the traceback)")
        return EXIT_FAILURE


def _stopped_now(status: int) -> int:
    """The status of a stopped run; the process ends here when threads of
    the run are still alive.  The input's reading thread may be blocked in a
    read of a pipe and pyarrow's threads busy parsing: finalizing the
    interpreter under them can abort the process ("terminate called without
    an active exception") instead of giving the status.  The temporary
    output is gone by now, so nothing is left to clean up."""
    if threading.active_count() > 1:
        with contextlib.suppress(OSError, ValueError):
            sys.stdout.flush()
            sys.stderr.flush()
        os._exit(status)
    return status


def _report(message: str) -> None:
    with contextlib.suppress(OSError, ValueError):
        sys.stdout.flush()
    print(f"dead-band: error: {message}", file=sys.stderr)
