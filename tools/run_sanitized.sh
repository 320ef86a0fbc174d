#!/usr/bin/env bash
# Builds the engine under a sanitizer and runs the tests against that build:
#
#   bash tools/run_sanitized.sh address [pytest arguments]   AddressSanitizer + UndefinedBehaviorSanitizer
#   bash tools/run_sanitized.sh thread  [pytest arguments]   ThreadSanitizer
#
# The build lives in build/sanitize-<mode> and is never installed: the Python tests import the
# module from that folder and the kxsim package from python/, so the normal installed build is
# left alone. With pytest arguments the Python tests are those arguments; without, "address"
# runs every test and "thread" the tests that run threads (state-vector block workers, the
# executor's sessions, the state-vector fuzz test).
# Right after the mode, --no-build runs the build as it is and --no-ctest leaves the C++ tests out
# (tools/fuzz.sh builds once, then runs several of these side by side).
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

python=python
command -v "$python" >/dev/null || python=python3
build="build/sanitize-$mode"
cores="$(nproc)"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$((cores < 4 ? cores : 4))}"

# The module, the C++ tests and whatever the Python tests need, the way the normal test command
# gets them (GoogleTest from Debian's packages, pytest and friends with pip).
if [ "$build_it" = 1 ]; then
  [ -e /usr/include/gtest/gtest.h ] || echo "warning: libgtest-dev missing; C++ tests are skipped" >&2
  "$python" -c "import numpy, pytest, hypothesis" 2>/dev/null ||
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore "$python" -m pip install -q numpy pytest hypothesis stim
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKX_SANITIZE="$mode" \
    -DKX_BUILD_TESTS=ON -DKX_BUILD_PERF=OFF -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
fi

# CPython is not built with the sanitizer: its runtime must come first of all libraries, and
# libstdc++ must be loaded before the runtime's interceptors (of __cxa_throw among others) are
# resolved, or the first C++ exception crashes them.
preload="$(realpath "$(g++ -print-file-name="$runtime")") $(realpath "$(g++ -print-file-name=libstdc++.so)")"
# Tests that ask for impossible registers expect a failed allocation, not a sanitizer report.
export ASAN_OPTIONS="allocator_may_return_null=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

if [ "$ctest_it" = 1 ] && [ -f "$build/CTestTestfile.cmake" ]; then
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi

if [ $# -eq 0 ]; then
  if [ "$mode" = address ]; then
    set -- tests
  else
    set -- tests/test_statevector.py tests/test_remote.py "tests/test_fuzz.py::test_random_streams_and_host_calls_raise_only_runtime_errors[StreamQPU]"
  fi
fi
# pytest holds standard error of a test in a file that dies with a halted process, and the
# executor runs in processes of its own: reports go to files, shown once the tests are done.
reports="$PWD/$build/reports/$$"
rm -rf "$reports" && mkdir -p "$reports"
log="log_path=$reports/report"
status=0
# The interpreter's own allocations are never freed at exit: leak checking is for the C++ tests.
PYTHONPATH="$PWD/$build:$PWD/python${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$preload" \
  ASAN_OPTIONS="detect_leaks=0:$log:$ASAN_OPTIONS" UBSAN_OPTIONS="$log:$UBSAN_OPTIONS" \
  TSAN_OPTIONS="$log:$TSAN_OPTIONS" "$python" -m pytest -q -p no:cacheprovider "$@" || status=$?
# Every finding ends in a SUMMARY line (UBSan's may print only its "runtime error" line); the
# runtime's notes on failed allocations, which the tests ask for, are no findings.
found=$(grep -l -E "^SUMMARY: |runtime error:" "$reports"/report* 2>/dev/null || true)
if [ -n "$found" ]; then
  cat $found >&2
  echo "$mode sanitizer reports above (also in $reports)" >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
