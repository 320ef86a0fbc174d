#!/usr/bin/env bash
# Builds the engine under a sanitizer and runs the tests against that build:
#
#   bash tools/run_sanitized.sh address [pytest arguments]   AddressSanitizer + UndefinedBehaviorSanitizer
#   bash tools/run_sanitized.sh thread  [pytest arguments]   ThreadSanitizer
#
# The package is built in build/sanitize-<mode>/build and installed into build/sanitize-<mode>/site,
# which the Python tests find first on their path: the normal build and its installed package are
# left alone. With pytest arguments the Python tests are those arguments; without, "address" runs
# every test and "thread" the tests that run threads: the state-vector tests (block workers), the
# remote tests (whose executor sessions run them too), the tests of host calls from several
# Python threads and the state-vector fuzz test.
# Right after the mode, --no-build runs the build as it is and --no-ctest leaves the C++ tests out
# (tools/fuzz.sh builds once, then runs several of these side by side). KX_SANITIZE_OPT sets the
# optimisation level of the build (default -O1).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
case "$mode" in
  address) runtime=libasan.so ;;
  thread) runtime=libtsan.so ;;
  *) echo "usage: $0 address|thread [--no-build] [--no-ctest] [pytest arguments]" >&2; exit 2 ;;
esac
shift
build_it=1 ctest_it=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_it=0 ;;
    --no-ctest) ctest_it=0 ;;
    *) break ;;
  esac
  shift
done

# The Python of the normal test command: the active virtual environment, else its build/venv.
if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
  python="$VIRTUAL_ENV/bin/python"
else
  [ -x build/venv/bin/python ] || python3 -m venv build/venv
  python=build/venv/bin/python
fi
build="build/sanitize-$mode"
site="$PWD/$build/site"
cores="$(nproc)"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$((cores < 4 ? cores : 4))}"

# KX_REQUIRE_ALL=1 (set by tools/run_tests.sh, which installs everything first): a missing part of
# the run is an error, not a warning.
missing() {
  if [ "${KX_REQUIRE_ALL:-0}" = 1 ]; then
    echo "error: $*" >&2
    exit 1
  fi
  echo "warning: $*" >&2
}

if [ "$build_it" = 1 ]; then
  [ -e /usr/include/gtest/gtest.h ] || missing "libgtest-dev missing; C++ tests are skipped"
  export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
  "$python" -c "import scikit_build_core, numpy, pytest, hypothesis, stim" 2>/dev/null ||
    "$python" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" pytest hypothesis stim
  mkdir -p "$build"
  launcher=()
  command -v ccache >/dev/null && launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Without build isolation and in a fixed folder, a second run recompiles only what changed.
  if ! CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$python" -m pip install -v --no-build-isolation --no-deps --upgrade \
      --target "$site" . -Cbuild-dir="$build/build" "${launcher[@]}" -Ccmake.define.KX_SANITIZE="$mode" \
      -Ccmake.define.KX_SANITIZE_OPT="${KX_SANITIZE_OPT:--O1}" -Ccmake.define.KX_BUILD_TESTS=ON -Ccmake.define.KX_BUILD_PERF=OFF \
      >"$build/pip-install.log" 2>&1; then
    tail -n 60 "$build/pip-install.log" >&2
    echo "error: the $mode build failed (whole output: $build/pip-install.log)" >&2
    exit 1
  fi
fi

# CPython is not built with the sanitizer: its runtime must come first of all libraries, and
# libstdc++ must be loaded before the runtime's interceptors (of __cxa_throw among others) are
# resolved, or the first C++ exception crashes them.
preload="$(realpath "$(g++ -print-file-name="$runtime")") $(realpath "$(g++ -print-file-name=libstdc++.so)")"
# Tests that ask for impossible registers expect a failed allocation, not a sanitizer report.
export ASAN_OPTIONS="allocator_may_return_null=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

if [ "$ctest_it" = 1 ]; then
  if [ -f "$build/build/CTestTestfile.cmake" ]; then
    ctest_bin=$(dirname "$python")/ctest
    [ -x "$ctest_bin" ] || ctest_bin=ctest
    "$ctest_bin" --test-dir "$build/build" --output-on-failure --no-tests=error -j "$jobs"
  else
    missing "the C++ tests were not built: GoogleTest was not found ($build/pip-install.log)"
  fi
fi

if [ $# -eq 0 ]; then
  if [ "$mode" = address ]; then
    set -- tests
  else
    set -- tests/test_statevector.py tests/test_remote.py tests/test_threads.py "tests/test_fuzz.py::test_random_streams_and_host_calls_raise_only_runtime_errors[StreamQPU]"
  fi
fi
# pytest holds standard error of a test in a file that dies with a halted process, and the
# executor runs in processes of its own: reports go to files, shown once the tests are done.
reports="$PWD/$build/reports/$$"
rm -rf "$reports" && mkdir -p "$reports"
log="log_path=$reports/report"
status=0
# The interpreter's own allocations are never freed at exit: leak checking is for the C++ tests.
PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$preload" \
  ASAN_OPTIONS="detect_leaks=0:$log:$ASAN_OPTIONS" UBSAN_OPTIONS="$log:$UBSAN_OPTIONS" \
  TSAN_OPTIONS="$log:$TSAN_OPTIONS" "$python" -m pytest -q -rs -p no:cacheprovider "$@" || status=$?
# Every finding ends in a SUMMARY line (UBSan's may print only its "runtime error" line); the
# runtime's notes on failed allocations, which the tests ask for, are no findings.
found=$(grep -l -E "^SUMMARY: |runtime error:" "$reports"/report* 2>/dev/null || true)
if [ -n "$found" ]; then
  cat $found >&2
  echo "$mode sanitizer reports above (also in $reports)" >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
