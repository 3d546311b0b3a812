"""Compress the bundled machine-temperature series and print what was kept.

The series is 22,695 readings of a real industrial temperature sensor taken
every five minutes; it has no quality column, so every reading is given the
usual OPC "good" quality 192, with a stretch of "uncertain" (64) readings.
"""
import importlib.resources
import time

import pandas as pd

import dead_band

# The sample ships inside the dead_band_tools package of this distribution.
DATA = importlib.resources.files("dead_band_tools") / "data" / "machine_temperature.csv"


def load_sample() -> pd.DataFrame:
    with importlib.resources.as_file(DATA) as path:
        raw = pd.read_csv(path, parse_dates=["timestamp"])
    quality = pd.Series(192, index=raw.index, dtype="int64")
    quality.iloc[5000:5100] = 64
    return pd.DataFrame({"Timestamp": raw["timestamp"], "Value": raw["value"].astype("float64"),
                         "Quality": quality})


def main() -> None:
    df = load_sample()
    rows = len(df)
    started = time.perf_counter()
    kept = dead_band.compress_dataframe_cython(df, dead_band=2.0, min_time=0, max_time=3600)
    elapsed = time.perf_counter() - started
    print(f"rows in: {rows}, rows kept: {len(kept)} ({len(kept) / rows:.1%}), {elapsed * 1000:.1f} ms")
    print("first kept points [epoch ms, value, quality]:")
    for point in kept[:5]:
        print("  ", point)


if __name__ == "__main__":
    main()
