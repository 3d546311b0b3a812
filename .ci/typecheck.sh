#!/usr/bin/env bash
# Type check of the API that users see: mypy --strict on examples/typed_usage.py,
# once against this checkout's stubs and once, from an empty directory, against
# the types installed with the package (dead_band-stubs, dead_band_tools with
# py.typed, annotated inline, with a stub for its native part).  A script with
# type errors must then fail: that shows the types are read, not replaced by
# Any.  Before that, mypy --strict on the package's own sources, so that its
# annotations agree with its code.  Needs the package installed (pip install
# ".[test]"), in the current environment.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "=== mypy: the sources of dead_band_tools"
(cd src && python -m mypy --strict --cache-dir "$work/cache-sources" dead_band_tools)

echo "=== mypy: examples/typed_usage.py against this checkout"
python -m mypy --strict --cache-dir "$work/cache-checkout" examples/typed_usage.py

echo "=== mypy: examples/typed_usage.py against the installed package"
mkdir "$work/installed"
cp examples/typed_usage.py "$work/installed/typed_usage.py"
(cd "$work/installed" && python -m mypy --strict --cache-dir "$work/cache-installed" typed_usage.py)

echo "=== mypy: type errors are caught"
cat > "$work/installed/wrong.py" <<'PY'
import pandas as pd

import dead_band
import dead_band_tools

df = pd.DataFrame({"Timestamp": [0], "Value": [1.0], "Quality": [192]})
kept: str = dead_band_tools.select(df["Timestamp"], df["Value"], df["Quality"])
points: int = dead_band.compress_dataframe_cython(df)
dead_band_tools.Compressor(dead_band=[0.5])
dead_band.compress_dataframe_cython(df, max_time="hourly")
PY
for where in "$work/installed" "$root"; do
    if (cd "$where" && python -m mypy --strict --cache-dir "$work/cache-wrong" "$work/installed/wrong.py" \
            > "$work/wrong.out" 2>&1); then
        echo "mypy found no error in a script with four (run in $where):" >&2
        exit 1
    fi
    found=$(grep -c -E '\[(assignment|arg-type)\]' "$work/wrong.out" || true)
    if [ "$found" -ne 4 ]; then
        echo "mypy found $found of the four type errors (run in $where):" >&2
        cat "$work/wrong.out" >&2
        exit 1
    fi
done
echo "four of four type errors found, with this checkout's and with the installed stubs"

echo "=== the example runs"
(cd "$work/installed" && python typed_usage.py)
