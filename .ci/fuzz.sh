#!/usr/bin/env bash
# Fuzz the core's parsers with libFuzzer for a bounded time, under
# AddressSanitizer and UndefinedBehaviorSanitizer: the format check
# (src/core/format_check.cpp), the CSV record scanner
# (src/core/csv_records.cpp) and the tag table (src/core/tag_codes.cpp).
#
# Each fuzzer is a CMake target NAME_fuzzer (option DEAD_BAND_FUZZ, built
# with clang).  For each, first replays every input in fuzz/regressions/NAME/
# (inputs that once broke it), then fuzzes for FUZZ_SECONDS (60 by default)
# from the seeds that fuzz/seed_corpus.py writes.  Fails on any crash,
# sanitizer report, broken rule of the target, or input that takes more than
# 10 seconds; the input is copied to fuzz/regressions/NAME/ so that it can be
# committed and replayed.
#
# Needs clang with its libFuzzer runtime; installs them from Debian's
# packages when missing (as root, the way CI runs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=(format_check csv_records tag_codes)
max_len=4096

links_fuzzer() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local probe
    probe=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }' >"$probe/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
    local linked=$?
    rm -rf "$probe"
    return $linked
}

if ! links_fuzzer; then
    echo "=== installing clang and its libFuzzer runtime from Debian's packages"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq clang >/dev/null
    if ! links_fuzzer; then
        major=$(clang++ -dumpversion | cut -d. -f1)
        apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null
    fi
    links_fuzzer || { echo "clang cannot link a libFuzzer target" >&2; exit 1; }
fi
clang++ --version | head -n 1

echo "=== building the fuzzers"
mkdir -p "$build"
CXX=clang++ cmake -S "$root" -B "$build/cmake" -DDEAD_BAND_FUZZ=ON -DDEAD_BAND_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build/cmake" --target "${targets[@]/%/_fuzzer}" -j "${BUILD_JOBS:-$(nproc)}" >"$build/build.log" \
    || { tail -n 40 "$build/build.log" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

fuzz_target() {
    local name=$1
    local fuzzer=$build/cmake/${name}_fuzzer
    local regressions=$root/fuzz/regressions/$name
    local work=$build/$name
    echo "=== $name: writing the seed inputs"
    rm -rf "$work"
    mkdir -p "$work/artifacts" "$work/corpus"
    ${PYTHON:-python3} fuzz/seed_corpus.py "$name" "$work/seeds" "$max_len"
    local flags=(-max_len=$max_len -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")

    local replays=()
    if [ -d "$regressions" ]; then
        while IFS= read -r -d '' input; do
            replays+=("$input")
        done < <(find "$regressions" -type f ! -name '.*' -print0 | sort -z)
    fi
    echo "=== $name: replaying ${#replays[@]} regression inputs"
    if [ ${#replays[@]} -gt 0 ]; then
        "$fuzzer" "${flags[@]}" "${replays[@]}" >"$work/replay.log" 2>&1 || {
            tail -n 40 "$work/replay.log" >&2
            echo "a regression input breaks $name again" >&2
            exit 1
        }
    fi

    echo "=== $name: fuzzing for $seconds s from $(find "$work/seeds" -type f | wc -l) seed inputs"
    local status=0
    "$fuzzer" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        "$work/corpus" "$work/seeds" >"$work/fuzz.log" 2>&1 || status=$?
    local executions new_units
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
    new_units=$(sed -n 's/^stat::new_units_added: *//p' "$work/fuzz.log" | tail -n 1)
    echo "fuzz executions: ${executions:-unknown}, new corpus inputs: ${new_units:-unknown}"
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
        tail -n 60 "$work/fuzz.log" >&2
        mkdir -p "$regressions"
        local artifact
        for artifact in "$work"/artifacts/*; do
            [ -e "$artifact" ] || continue
            cp "$artifact" "$regressions/"
            echo "kept $(basename "$artifact") in fuzz/regressions/$name/: commit it" >&2
        done
        echo "the $name fuzzer failed (exit $status)" >&2
        exit 1
    fi
    echo "$name fuzzing passed: no crash in ${executions:-unknown} executions"
}

# One core each: with a core for every target they run side by side, each
# into a log of its own that is shown when it ends.
if [ "$(nproc)" -ge "${#targets[@]}" ]; then
    pids=()
    for name in "${targets[@]}"; do
        fuzz_target "$name" >"$build/$name.log" 2>&1 &
        pids+=($!)
    done
    status=0
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || status=1
        cat "$build/${targets[$i]}.log"
    done
    exit "$status"
fi
for name in "${targets[@]}"; do
    fuzz_target "$name"
done
