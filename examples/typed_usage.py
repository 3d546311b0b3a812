"""Both APIs, dead_band and dead_band_tools, with the types their stubs give.

Run it (``python examples/typed_usage.py``) or check it (``bash .ci/typecheck.sh``,
which runs mypy --strict on it).
"""
import pickle

import numpy as np
import numpy.typing as npt
import pandas as pd

import dead_band
import dead_band_tools


def plant_readings(rows: int, seed: int) -> pd.DataFrame:
    """One sensor at irregular times: a drift, noise and a quality change."""
    rng = np.random.default_rng(seed)
    stamps = pd.Timestamp("2024-01-01") + pd.to_timedelta(np.cumsum(rng.integers(1, 10, rows)), unit="s")
    values = np.round(20.0 + np.cumsum(rng.normal(0.0, 0.2, rows)), 2)
    quality = np.where(np.arange(rows) % 500 < 480, 192, 64).astype(np.int64)
    return pd.DataFrame({"Timestamp": stamps, "Value": values, "Quality": quality})


def with_the_module(df: pd.DataFrame) -> list[list[int | float]]:
    # The module replaces the table's Timestamp column in place: give it a copy.
    points = dead_band.compress_dataframe_cython(df.copy(), dead_band=0.5, min_time=0, max_time=60)
    first_ms, first_value, first_quality = points[0]
    print(f"dead_band: {len(points)} points, the first at {int(first_ms)} ms: {first_value} ({first_quality})")
    return points


def with_arrays(df: pd.DataFrame) -> npt.NDArray[np.int64]:
    retained = dead_band_tools.select(df["Timestamp"], df["Value"], df["Quality"], dead_band=0.5, max_time=60)
    kept: pd.DataFrame = dead_band_tools.compress_frame(df, dead_band=0.5, max_time=60)
    assert np.array_equal(kept.index.to_numpy(), retained)
    return retained


def in_chunks(df: pd.DataFrame, chunk: int) -> npt.NDArray[np.int64]:
    compressor = dead_band_tools.Compressor(dead_band=0.5, max_time=60)
    parts: list[npt.NDArray[np.int64]] = []
    for start in range(0, len(df), chunk):
        piece = df.iloc[start:start + chunk]
        parts.append(start + compressor.push(piece["Timestamp"], piece["Value"], piece["Quality"]))
        if start == 0:
            # A long job can stop here and resume from the pickle.
            compressor = pickle.loads(pickle.dumps(compressor))
            assert isinstance(compressor, dead_band_tools.Compressor)
    last: tuple[int, float, int] | None = compressor.last
    if last is not None:
        timestamp_ms, value, quality = last
        print(f"Compressor: last kept point at {timestamp_ms} ms, {value} ({quality})")
    return np.concatenate(parts)


def many_tags(frames: dict[str, pd.DataFrame]) -> pd.DataFrame:
    long = pd.concat([frame.assign(Tag=tag) for tag, frame in frames.items()], ignore_index=True)
    # One dead band for all, a finer one for the pressure tag.
    return dead_band_tools.compress_tags(long, by="Tag", dead_band=0.5, max_time=60,
                                         limits={"PI-202": {"dead_band": 0.1}}, workers=2)


def as_logged(df: pd.DataFrame) -> float:
    # Epoch seconds and no quality column, as many public sensor files have them.
    seconds = df["Timestamp"].astype("datetime64[s]").astype("int64")
    raw = pd.DataFrame({"timestamp": seconds, "value": df["Value"]})
    kept = dead_band_tools.compress_frame(raw, timestamp="timestamp", value="value", quality=None, unit="s",
                                          dead_band="1%", max_time="1min")
    stats: dead_band_tools.ErrorStats = dead_band_tools.error_stats(
        raw.assign(timestamp=raw["timestamp"] * 1000), kept.assign(timestamp=kept["timestamp"] * 1000),
        timestamp="timestamp", value="value")
    print(f"epoch seconds, no quality: {len(kept)} of {len(raw)} rows kept, step-hold error at most {stats.max:.3g}")
    return stats.max


def main() -> None:
    df = plant_readings(5_000, seed=1)
    points = with_the_module(df)
    retained = with_arrays(df)
    assert len(points) == len(retained)
    assert np.array_equal(in_chunks(df, 777), retained)
    kept = many_tags({"TI-101": df, "PI-202": plant_readings(3_000, seed=2)})
    print(f"dead_band_tools: {len(retained)} of {len(df)} rows kept; {len(kept)} rows of two tags")
    # The band bounds the difference rounded to single precision.
    assert as_logged(df) <= 0.01 * float(df["Value"].max() - df["Value"].min()) * (1 + 2.0**-23)


if __name__ == "__main__":
    main()
