#!/usr/bin/env bash
# Installs what the tests need, builds the engine once (module, C++ tests) and runs every test.
set -euo pipefail
# `--sanitize address|thread [pytest arguments]`: the sanitizer builds, in a build folder of their own.
if [ "${1:-}" = --sanitize ]; then
  shift
  exec bash "$(dirname "$0")/run_sanitized.sh" "$@"
fi
cd "$(dirname "$0")/.."

# GoogleTest and Google Benchmark come from Debian's packages.
missing=()
[ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; }; then
      echo "warning: could not install ${missing[*]}; C++ tests are skipped" >&2
    fi
  else
    echo "warning: ${missing[*]} missing and not installable here; C++ tests are skipped" >&2
  fi
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
# One build for the module and the C++ tests; the build folder is kept for ctest.
python -m pip install -q ".[test]" \
  -Cbuild-dir=build/tests \
  -Ccmake.define.KX_BUILD_TESTS=ON -Ccmake.define.KX_BUILD_PERF=OFF

if [ -f build/tests/CTestTestfile.cmake ]; then
  ctest --test-dir build/tests --output-on-failure -j "$(nproc)"
fi
# The installed package is imported (python/ is not on the path).
python -m pytest -q -p no:cacheprovider tests "$@"
