#!/usr/bin/env bash
# The layer rules hold: every include a layer may make compiles, every one
# it may not make fails to compile (the probes of CMake option
# DEAD_BAND_LAYER_PROBES), and no source reaches past the rules with a
# relative include.  Builds into LAYERS_BUILD_DIR (build/layers by default).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${LAYERS_BUILD_DIR:-$root/build/layers}
python=${PYTHON:-python3}
mkdir -p "$build"

if grep -rnE '#include[[:space:]]*"[^"]*\.\./' src tests/support fuzz; then
    echo "relative includes reach past the layer rules" >&2
    exit 1
fi

cmake -S "$root" -B "$build" -DDEAD_BAND_LAYER_PROBES=ON \
    -DPython_EXECUTABLE="$(command -v "$python")" >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log" >&2; exit 1; }

allowed=(core_sees_core capi_sees_core capi_sees_python dead_band_sees_capi tools_native_sees_capi)
forbidden=(core_sees_python core_sees_capi capi_sees_dead_band capi_sees_tools_native
           dead_band_sees_tools_native tools_native_sees_dead_band)
status=0
for probe in "${allowed[@]}"; do
    if cmake --build "$build" --target "probe_$probe" >"$build/$probe.log" 2>&1; then
        echo "allowed include compiles: $probe"
    else
        tail -n 20 "$build/$probe.log" >&2
        echo "an allowed include fails: $probe" >&2
        status=1
    fi
done
for probe in "${forbidden[@]}"; do
    if cmake --build "$build" --target "probe_$probe" >"$build/$probe.log" 2>&1; then
        echo "a forbidden include compiles: $probe" >&2
        status=1
    elif grep -q "No such file or directory\|file not found" "$build/$probe.log"; then
        echo "forbidden include refused: $probe"
    else
        tail -n 20 "$build/$probe.log" >&2
        echo "probe $probe failed for another reason than the missing header" >&2
        status=1
    fi
done
exit $status
