"""Compress the bundled machine-temperature series and print what was kept.

The series is 22,695 readings of a real industrial temperature sensor taken
every five minutes (the data ships inside the dead_band_tools package of this
distribution, with a made-up Quality column: see its README).
"""
import importlib.resources
import time

import pandas as pd

import dead_band

DATA = importlib.resources.files("dead_band_tools") / "data" / "machine_temperature.csv"


def load_sample() -> pd.DataFrame:
    with importlib.resources.as_file(DATA) as path:
        return pd.read_csv(path, parse_dates=["Timestamp"], dtype={"Value": "float64", "Quality": "int64"})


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
