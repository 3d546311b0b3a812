# Types of dead_band_tools.dask (optional extra "dask").
import dask.dataframe as dd

from dead_band_tools import _Limit, _TagLimits

__all__ = ["compress_tags"]

def compress_tags(
    ddf: dd.DataFrame,
    by: str = "Tag",
    *,
    dead_band: _Limit = 1e-6,
    min_time: _Limit = 0,
    max_time: _Limit = 3600,
    limits: _TagLimits | None = None,
    buckets: int | None = None,
    timestamp: str = "Timestamp",
    value: str = "Value",
    quality: str = "Quality",
) -> dd.DataFrame:
    """Dead-band compression of every tag's series in a Dask DataFrame (lazy)."""
