#!/usr/bin/env bash
# valgrind memcheck over the end-to-end tests: every test that calls
# compress_dataframe_cython (argument binding, tracebacks, the routine, the
# selection rule and the reliability tests). Not run by CI: it takes about
# 20 minutes on one core.
#
# Python's own allocator is switched to malloc (PYTHONMALLOC=malloc), so
# memcheck sees every object allocation and the interpreter's suppression
# file (Misc/valgrind-python.supp, for pymalloc's address checks) is not
# needed; .ci/valgrind.supp silences glibc's word-wise string reads.
# Leaks are not reported: the interpreter keeps much until exit. Nor are
# uses of uninitialised values counted: the interpreter build reports them
# on its own (hundreds for `python -c pass`).
# Fails when memcheck reports any invalid read, invalid write or invalid
# free, or when a test fails. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(mkdir -p "${VALGRIND_BUILD_DIR:-$root/build/valgrind}" && cd "${VALGRIND_BUILD_DIR:-$root/build/valgrind}" && pwd)
# The interpreter binary itself, not a launcher script in front of it.
python=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')
# One log per process: forked children of the tests stay under memcheck.
logs=$build/memcheck

export DEAD_BAND_TEST_BUILD_DIR=$build
export DEAD_BAND_TEST_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
cmake -S "$root" -B "$build" -DDEAD_BAND_TESTING=ON -DPython_EXECUTABLE="$python" \
    -DCMAKE_BUILD_TYPE=Release $DEAD_BAND_TEST_CMAKE_ARGS >"$build/configure.log"
cmake --build "$build" -j "$(nproc)" >"$build/build.log"

tests=(tests/test_arguments.py tests/test_tracebacks.py tests/test_routine.py tests/test_selection.py
       tests/test_reliability_refcounts.py tests/test_reliability_buffers.py tests/test_reliability_hostile.py
       tests/test_reliability_fuzz.py)
rm -rf "$logs"
mkdir -p "$logs"
status=0
PYTHONMALLOC=malloc PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
    valgrind --tool=memcheck --suppressions="$root/.ci/valgrind.supp" --leak-check=no --num-callers=40 \
    --error-limit=no --log-file="$logs/%p.log" \
    "$python" -m pytest -p no:cacheprovider -q "${tests[@]}" "$@" || status=$?

pattern="Invalid (read|write|free)|Mismatched free|Source and destination overlap"
invalid=$(cat "$logs"/*.log | grep -cE "$pattern" || true)
grep -h "ERROR SUMMARY" "$logs"/*.log
echo "invalid reads, writes or frees: $invalid (memcheck logs: $logs)"
if [ "$invalid" -ne 0 ]; then
    grep -h -E -A 30 "$pattern" "$logs"/*.log | head -n 200 >&2
    exit 1
fi
exit "$status"
