#!/usr/bin/env bash
# The whole test suite once against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (CMake option DEAD_BAND_SANITIZE).
#
# The extension and the test-only module are built into SANITIZE_BUILD_DIR
# (build/sanitize by default) and installed into its site/ prefix, which goes
# first on PYTHONPATH so that `import dead_band` takes the sanitized build. The interpreter itself is not
# instrumented, so the ASan runtime is preloaded; Python's own allocator is
# switched to malloc so that ASan sees every object the module touches
# (ASan checks the accesses of the instrumented code only).
# Leak detection is off: the interpreter, pandas and numpy keep allocations
# until exit by design. Any sanitizer report (in this process or in a
# subprocess the tests start) fails the run, and so does any failing test.
#
# Uses PYTHON (python3 by default) when it has the test tools, else makes a
# virtual environment beside the build with them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(mkdir -p "${SANITIZE_BUILD_DIR:-$root/build/sanitize}" && cd "${SANITIZE_BUILD_DIR:-$root/build/sanitize}" && pwd)
reports=$build/reports
python=${PYTHON:-python3}

if ! "$python" -c "import pandas, numpy, pytest, hypothesis" >/dev/null 2>&1 || ! command -v cmake >/dev/null; then
    echo "=== making a virtual environment with the test tools"
    "$python" -m venv "$build/venv"
    python=$build/venv/bin/python
    "$python" -m pip install --quiet --upgrade pip
    "$python" -m pip install --quiet "pandas>=2.2,<4" "numpy>=1.26,<3" pytest hypothesis cmake
fi
# The cmake that pip installs lives beside the interpreter.
export PATH="$(dirname "$("$python" -c 'import sys; print(sys.executable)')"):$PATH"

# The C++ runtime comes along: ASan's exception interceptors need it loaded
# before any library that throws (pyarrow does).
asan_runtime=$(gcc -print-file-name=libasan.so)
cxx_runtime=$(gcc -print-file-name=libstdc++.so)
for runtime in "$asan_runtime" "$cxx_runtime"; do
    [ -e "$runtime" ] || { echo "gcc has no $runtime" >&2; exit 1; }
done

# Configured exactly as tests/conftest.py configures the test-only build, so
# that its own configure step finds nothing to change.
export DEAD_BAND_TEST_BUILD_DIR=$build
export DEAD_BAND_TEST_CMAKE_ARGS="${DEAD_BAND_TEST_CMAKE_ARGS:+$DEAD_BAND_TEST_CMAKE_ARGS }-DDEAD_BAND_SANITIZE=ON"
echo "=== building with -DDEAD_BAND_SANITIZE=ON into $build"
cmake -S "$root" -B "$build" -DDEAD_BAND_TESTING=ON \
    -DPython_EXECUTABLE="$("$python" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')" \
    -DCMAKE_BUILD_TYPE=Release $DEAD_BAND_TEST_CMAKE_ARGS >"$build/configure.log"
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" >"$build/build.log" || { tail -n 40 "$build/build.log" >&2; exit 1; }

# Installed into a prefix of its own, laid out as a wheel would be, so that
# dead_band_tools runs the sanitized _native too (and not an installed,
# uninstrumented copy).
site=$build/site
rm -rf "$site"
cmake --install "$build" --prefix "$site" >"$build/install.log"

# ASan writes its reports to files (from every process, subprocesses of the
# tests included). UBSan prints its report and ends the process with
# ubsan_status; pytest leaves the standard error descriptor uncaptured
# (--capture=sys) so that a report from the test process itself is shown.
ubsan_status=86
rm -rf "$reports"
mkdir -p "$reports"
sanitized_env=(
    env
    LD_PRELOAD="$asan_runtime $cxx_runtime"
    PYTHONMALLOC=malloc
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=$ubsan_status"
    PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
)

loaded=$("${sanitized_env[@]}" "$python" -c "import dead_band; print(dead_band.__file__)")
echo "dead_band under test: $loaded"
case "$loaded" in
    "$site"/*) ;;
    *) echo "import dead_band did not take the sanitized build" >&2; exit 1 ;;
esac
native=$("${sanitized_env[@]}" "$python" -c "import dead_band_tools._native as native; print(native.__file__)")
echo "dead_band_tools._native under test: $native"
case "$native" in
    "$site"/*) ;;
    *) echo "import dead_band_tools._native did not take the sanitized build" >&2; exit 1 ;;
esac

echo "=== test suite under ASan and UBSan"
status=0
"${sanitized_env[@]}" "$python" -m pytest -p no:cacheprovider --capture=sys "$@" 2>&1 | tee "$build/pytest.log" \
    || status=${PIPESTATUS[0]}

if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "--- $report" >&2
        cat "$report" >&2
    done
    echo "sanitizer reports found: failing" >&2
    exit 1
fi
if [ "$status" -eq "$ubsan_status" ] || grep -q "runtime error:" "$build/pytest.log"; then
    echo "UndefinedBehaviorSanitizer report found: failing" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "test suite failed under the sanitizers (exit $status)" >&2
    exit "$status"
fi
echo "sanitizer run clean: no ASan or UBSan report"
