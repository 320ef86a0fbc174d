#!/usr/bin/env bash
# Installs what the tests need, builds the engine once (module, C++ tests) and runs every test.
# Arguments are passed on to pytest.
#
# Python: the active virtual environment when there is one ($VIRTUAL_ENV), otherwise one of the
# test command's own in build/venv, made from `python3` and given a current pip.
# The build is incremental: the build requirements are installed once and the build runs without
# isolation in the fixed folder build/tests (through ccache when it is installed), so a second run
# with no change compiles nothing and a change to one file recompiles that file.
#
# `--sanitize address|thread [pytest arguments]`: the same installation, then the sanitizer build in a
# build folder of its own and the tests against it (tools/run_sanitized.sh).
#
# Everything the tests need is installed here, so in this command a test that would skip for want
# of a back end, a package or the C++ tests fails instead (KX_REQUIRE_ALL=1, read by
# tests/conftest.py); so does a missing Debian package that cannot be installed. Only what no
# installation can add (a processor feature) may still skip. KX_REQUIRE_ALL=0 turns both back
# into warnings and skips, for a machine where the packages cannot be installed.
set -euo pipefail
sanitize=""
if [ "${1:-}" = --sanitize ]; then
  case "${2:-}" in
    address|thread) sanitize="$2"; shift 2 ;;
    *) exec bash "$(dirname "$0")/run_sanitized.sh" "${2:-}" ;;   # prints the usage
  esac
fi
cd "$(dirname "$0")/.."
python3 tools/check_layers.py  # includes of src/ keep the folder layers (README, developer section)
export KX_REQUIRE_ALL="${KX_REQUIRE_ALL:-1}"

step() { printf "== [%ss] %s\n" "$SECONDS" "$*"; }
# A missing part of the run: an error in the test command, a warning with KX_REQUIRE_ALL=0.
missing() {
  if [ "$KX_REQUIRE_ALL" = 1 ]; then
    echo "error: $* (KX_REQUIRE_ALL=0 runs without it, skipping what needs it)" >&2
    exit 1
  fi
  echo "warning: $*" >&2
}

# Debian packages: a compiler, Python's headers and venv, GoogleTest and Google Benchmark.
apt_missing=()
command -v g++ >/dev/null || apt_missing+=(g++)
if ! command -v python3 >/dev/null; then
  apt_missing+=(python3 python3-dev python3-venv)
else
  python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    || apt_missing+=(python3-dev)
  [ -n "${VIRTUAL_ENV:-}" ] || python3 -c 'import ensurepip, venv' 2>/dev/null || apt_missing+=(python3-venv)
fi
[ -e /usr/include/gtest/gtest.h ] || apt_missing+=(libgtest-dev)
[ -e /usr/include/benchmark/benchmark.h ] || apt_missing+=(libbenchmark-dev)
# OpenMPI: the engine then builds its distributed state vector, whose tests run under mpirun.
command -v mpirun >/dev/null || apt_missing+=(openmpi-bin)
command -v mpicxx >/dev/null || apt_missing+=(libopenmpi-dev)
if [ ${#apt_missing[@]} -gt 0 ]; then
  if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    step "installing ${apt_missing[*]} (apt-get)"
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${apt_missing[@]}" >/dev/null; }; then
      missing "could not install ${apt_missing[*]}"
    fi
  else
    missing "${apt_missing[*]} missing and not installable here (apt-get as root installs them)"
  fi
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
  py="$VIRTUAL_ENV/bin/python"
  step "Python: $("$py" -V 2>&1) of the active virtual environment $VIRTUAL_ENV"
else
  py=build/venv/bin/python
  if [ ! -x "$py" ]; then
    step "making the test command's virtual environment build/venv with $(python3 -V 2>&1)"
    python3 -m venv build/venv
  fi
  step "Python: $("$py" -V 2>&1) of build/venv"
fi
# `-C` needs pip 23.1 or later (Debian 12 ships 23.0).
if ! "$py" -c 'import sys, pip; sys.exit(tuple(map(int, pip.__version__.split(".")[:2])) < (23, 1))'; then
  step "upgrading pip in $("$py" -c 'import sys; print(sys.prefix)')"
  "$py" -m pip install -q --upgrade pip
fi

# Build requirements once, so the build can run without isolation (an isolated build gets a new
# temporary environment each time, and its changed paths make CMake recompile everything).
step "build requirements"
bootstrap=$("$py" -c 'import re; t = open("pyproject.toml").read(); print(" ".join(re.findall(r"\"([^\"]+)\"", re.search(r"(?ms)^requires = \[(.*?)\]", t).group(1))))')
# shellcheck disable=SC2086
"$py" -m pip install -q $bootstrap
# What scikit-build-core adds (CMake, Ninja) when the machine's own are missing or too old.
mapfile -t build_requires < <("$py" -m scikit_build_core.build requires | "$py" -c 'import json, sys; print("\n".join(json.load(sys.stdin)))')
"$py" -m pip install -q "${build_requires[@]}"

# With MPI the tests of the distributed state vector need mpi4py too (the [mpi] extra).
extras=test
command -v mpirun >/dev/null && extras=test,mpi

if [ -n "$sanitize" ]; then
  # The sanitizer build installs the package alone into a folder of its own, so the test
  # requirements that the normal build's `pip install ".[test]"` brings come first, by name.
  step "test requirements ($extras)"
  mapfile -t test_requires < <("$py" tools/requirements.py "$extras")
  "$py" -m pip install -q "${test_requires[@]}"
  step "the $sanitize sanitizer build and its tests (tools/run_sanitized.sh)"
  exec bash tools/run_sanitized.sh "$sanitize" "$@"
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# One build for the module and the C++ tests; the build folder is kept for ctest and the next run.
# Each build step is shown as it happens; the whole output is kept in build/pip-install.log.
step "building and installing the package (build/tests)"
mkdir -p build
if ! "$py" -m pip install -v --no-build-isolation ".[$extras]" \
    -Cbuild-dir=build/tests "${launcher[@]}" \
    -Ccmake.define.KX_BUILD_TESTS=ON -Ccmake.define.KX_BUILD_PERF=OFF 2>&1 |
    tee build/pip-install.log |
    { grep --line-buffered -E '^ *(\[[0-9]+/[0-9]+\] |\*\*\* |-- (Configuring|Generating|Build files)|Successfully)' || true; }; then
  tail -n 60 build/pip-install.log >&2
  echo "error: the package did not build or install (whole output: build/pip-install.log)" >&2
  exit 1
fi

if [ -f build/tests/CTestTestfile.cmake ]; then
  step "C++ tests"
  # CTest comes with CMake: the machine's, or the one pip put beside the Python.
  ctest_bin=$(dirname "$py")/ctest
  [ -x "$ctest_bin" ] || ctest_bin=ctest
  "$ctest_bin" --test-dir build/tests --output-on-failure --no-tests=error -j "$(nproc)"
else
  missing "the C++ tests were not built: GoogleTest was not found (build/pip-install.log)"
fi
# The installed package is imported (python/ is not on the path). -rs names every skip.
step "Python tests"
"$py" -m pytest -q -rs -p no:cacheprovider tests "$@"
