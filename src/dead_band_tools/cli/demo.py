"""dead-band demo: the bundled sample series compressed, and a picture of what is kept."""
import argparse
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from dead_band_tools import select, swinging_door
from dead_band_tools.cli.arguments import Deviation, Limits
from dead_band_tools.cli.common import (
    DEFAULT_CHUNK_SIZE,
    DISTRIBUTION,
    EXIT_OK,
    EXIT_USAGE,
    CliError,
    FloatArray,
    Int64Array,
    counted,
)
from dead_band_tools.cli.defaults import DEMO_DEAD_BAND as DEMO_DEAD_BAND
from dead_band_tools.cli.defaults import DEMO_DEVIATION as DEMO_DEVIATION
from dead_band_tools.cli.defaults import DEMO_PICTURE
from dead_band_tools.cli.inputs import Input
from dead_band_tools.cli.reading import ColumnNames, Source
from dead_band_tools.cli.retained import print_summary, ratio_text
from dead_band_tools.cli.tune import Series, load_series, step_hold_errors
from dead_band_tools.cli.writing import atomic_output, check_output

DEMO_FILE = "machine_temperature.csv"


def demo_data_path() -> Path:
    return Path(__file__).resolve().parents[1] / "data" / DEMO_FILE


def run_demo(args: argparse.Namespace) -> int:
    path = demo_data_path()
    if not path.is_file():
        raise CliError(f"{path}: the sample data is missing from this installation")
    names = ColumnNames("Timestamp", "Value", "Quality", None)
    picture = Path(args.output)
    # The default picture is the demo's own: a second run replaces it.
    force = args.force or args.output == DEMO_PICTURE
    plotting = _matplotlib_available()
    if plotting:
        if picture.suffix.lower() != ".png":
            raise CliError(f"{picture}: the picture is a PNG file: give it a .png name", EXIT_USAGE)
        check_output(picture, [path], force)

    with Source(Input(str(path), "csv"), names, DEFAULT_CHUNK_SIZE) as source:
        [series] = load_series(source)
    limits = Limits(args.min_time, args.max_time)
    dead_band = args.dead_band.resolve(series.span)

    deviation: Deviation = args.deviation
    door_deviation = deviation.resolve(series.span)

    started = time.perf_counter()
    kept = np.asarray(select(series.timestamps, series.values, series.qualities, dead_band=dead_band,
                             min_time=limits.min_time, max_time=limits.max_time, unit=series.unit),
                      dtype=np.int64)
    elapsed = time.perf_counter() - started
    errors = step_hold_errors(series.values, kept)
    door = Kept("swinging door", swinging_door(series.timestamps, series.values, series.qualities,
                                               deviation=door_deviation, min_time=limits.min_time,
                                               max_time=limits.max_time), door_deviation)
    door_errors = linear_errors(series.timestamps, series.values, door.rows)

    print("sample: machine temperature, Numenta Anomaly Benchmark "
          "(realKnownCause/machine_temperature_system_failure.csv, MIT license)")
    print(f"data:   {path}")
    print()
    band_text = f"{args.dead_band}"
    if args.dead_band.percent:
        band_text += f" of the span {series.span:g} = {dead_band:g}"
    deviation_text = f"{deviation}"
    if deviation.percent:
        deviation_text += f" of the span {series.span:g} = {door_deviation:g}"
    print_summary(len(series.values), len(kept), elapsed, [
        ("timed", "the compression call alone"),
        ("dead band", band_text), ("limits", limits.describe()),
        ("max error", f"{np.nanmax(errors):.4g} (mean {np.nanmean(errors):.4g}) for a step-hold reconstruction"),
    ])
    print()
    # Keys of their own: the lines above are the dead band's.
    _print_lines([
        ("swinging door", f"{counted(len(door.rows), 'row')} kept, {ratio_text(len(series.values), len(door.rows))}"),
        ("deviation", f"{deviation_text} (strict variant), the same limits"),
        ("door error", f"{np.nanmax(door_errors):.4g} (mean {np.nanmean(door_errors):.4g}) for a linear "
                       "reconstruction"),
    ])
    print()
    if plotting:
        with atomic_output(picture, force) as temporary:
            draw_demo(temporary, series, kept, dead_band, limits, door)
        print(f"picture: {picture}")
    else:
        print("no picture: matplotlib is not installed. Install it with "
              f"pip install '{DISTRIBUTION}[plot]' (from a checkout: pip install '.[plot]')")
    print(f"try next: dead-band tune {path} --target-ratio 10")
    return EXIT_OK


def _print_lines(lines: list[tuple[str, str]]) -> None:
    width = max(len(key) for key, _ in lines) + 1
    for key, value in lines:
        print(f"{key + ':':<{width}} {value}")


@dataclass(frozen=True)
class Kept:
    """Rows that a method keeps, named for the picture, with its bound."""

    method: str
    rows: Int64Array
    bound: float


def linear_errors(timestamps: npt.NDArray[Any], values: FloatArray, kept: Int64Array) -> FloatArray:
    """|value - reconstruction| at every row, where the reconstruction joins consecutive kept rows (in file
    order) by a straight line in time; kept rows are their own reconstruction."""
    if values.size == 0 or kept.size == 0:
        return np.empty(0, dtype=np.float64)
    times = timestamps.astype("datetime64[ms]").view(np.int64) if timestamps.dtype.kind == "M" else timestamps
    times = times.astype(np.float64)
    after = np.clip(np.searchsorted(kept, np.arange(values.size), side="left"), 1, kept.size - 1)
    low, high = kept[after - 1], kept[after]
    span = times[high] - times[low]
    with np.errstate(invalid="ignore", divide="ignore"):
        fraction = np.where(span > 0, (times - times[low]) / np.where(span > 0, span, 1), 0.0)
        line = values[low] + fraction * (values[high] - values[low])
        errors: FloatArray = np.abs(values - line)
    errors[kept] = 0.0 * values[kept]
    return errors


# matplotlib is imported only here and in draw_demo: it is an optional
# dependency (the "plot" extra), and slow to import for the other commands.
def _matplotlib_available() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def draw_demo(path: Path, series: Series, kept: Int64Array, dead_band: float, limits: Limits, door: Kept) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    times = series.timestamps
    if times.dtype.kind != "M":
        times = times.astype("datetime64[ms]")
    values = series.values
    kept_times, kept_values = times[kept], values[kept]
    # The band around each kept value, held until the next kept row.
    band_times = np.append(kept_times, times[-1])
    band_values = np.append(kept_values, kept_values[-1])
    qualities, counts = np.unique(series.qualities, return_counts=True)
    unusual = series.qualities != qualities[np.argmax(counts)]

    figure, (whole, zoom) = plt.subplots(2, 1, figsize=(12, 7.5), gridspec_kw={"height_ratios": [1, 1.3]})
    ratio = len(values) / len(kept)
    door_ratio = len(values) / len(door.rows)
    figure.suptitle(f"A machine-temperature series of {len(values):,} readings: the dead band {dead_band:g} keeps "
                    f"{len(kept):,} ({ratio:.1f}:1), the swinging door {door.bound:.4g} keeps {len(door.rows):,} "
                    f"({door_ratio:.1f}:1)\n{limits.describe()}; "
                    "the dead band bounds its step-hold line, the door its straight line between kept rows",
                    fontsize=10)

    start = int(np.argmax(unusual)) if unusual.any() else len(values) // 2
    window = slice(max(start - 150, 0), min(start + 250, len(values)))
    low, high = times[window.start], times[window.stop - 1]
    panels = ((whole, "whole series (the box is the detail below)", 1.2),
              (zoom, "detail: the dead band keeps a row that leaves the band around the last kept one, the door the "
                     "rows between which a straight line stays within the deviation", 3.5))
    door_times, door_values = times[door.rows], values[door.rows]
    for axes, title, size in panels:
        axes.fill_between(band_times, band_values - dead_band, band_values + dead_band, step="post",
                          color="tab:blue", alpha=0.18, linewidth=0, label=f"dead band (±{dead_band:g})")
        axes.plot(times, values, color="0.4", linewidth=0.6, label="raw readings")
        if axes is zoom:
            # The reconstructed lines: on the whole series they would hide the readings.
            axes.step(band_times, band_values, where="post", color="tab:red", linewidth=0.7, alpha=0.6,
                      label="dead band: step-hold line")
            axes.plot(door_times, door_values, "-", color="tab:green", linewidth=0.9, alpha=0.9,
                      label=f"swinging door: linear line (±{door.bound:.4g})")
        axes.plot(kept_times, kept_values, "o", color="tab:red", markersize=size, alpha=0.8 if axes is zoom else 0.5,
                  markeredgewidth=0, label="dead band: kept rows")
        axes.plot(door_times, door_values, "s", color="tab:green", markersize=size, alpha=0.8 if axes is zoom else 0.5,
                  markeredgewidth=0, label="swinging door: kept rows")
        axes.set_title(title, fontsize=9, loc="left")
        axes.set_ylabel("temperature")
        axes.grid(True, alpha=0.3)
        locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call, unused-ignore]
        axes.xaxis.set_major_locator(locator)
        axes.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call, unused-ignore]
    whole.set_xlim(times[0], times[-1])
    zoom.set_xlim(low, high)
    shown = values[window]
    margin = max(dead_band, door.bound) + 0.05 * (np.nanmax(shown) - np.nanmin(shown))
    bottom, top = np.nanmin(shown) - margin, np.nanmax(shown) + margin
    zoom.set_ylim(bottom, top)
    left, right = (float(mdates.date2num(moment)) for moment in (low, high))  # type: ignore[no-untyped-call, unused-ignore]
    whole.add_patch(Rectangle((left, bottom), right - left, top - bottom, fill=False, edgecolor="black",
                              linewidth=0.8))
    flagged = np.flatnonzero(unusual)
    if flagged.size:
        breaks = np.flatnonzero(np.diff(flagged) != 1)
        for first, last in zip(np.r_[flagged[0], flagged[breaks + 1]], np.r_[flagged[breaks], flagged[-1]]):
            for axes in (whole, zoom):
                axes.axvspan(times[first], times[min(last + 1, len(times) - 1)], color="tab:orange", alpha=0.3,
                             linewidth=0, label="quality not good" if first == flagged[0] else None)
    zoom.legend(loc="lower left", fontsize=7, ncols=3)
    figure.tight_layout()
    figure.savefig(path, format="png", dpi=110)
    plt.close(figure)
