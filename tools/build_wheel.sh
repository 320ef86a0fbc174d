#!/usr/bin/env bash
# Builds a binary wheel that installs without a compiler: `python -m build --wheel`, then
# `auditwheel repair`, which checks the wheel against the manylinux policies and tags it with the
# oldest one it meets. Usage: bash tools/build_wheel.sh [outdir]   (default: dist)
#
# The wheel is for the Python that runs this script ($PYTHON, default python3) and the processor
# family of this machine; inside it the engine picks its SIMD kernels at run time, so it must not be
# compiled for this machine's processor (-march=native and the like are refused, and the built
# library is checked for instructions beyond the x86-64 baseline outside the dispatched kernels).
# It is built without MPI: an MPI library belongs to the cluster it runs on, not in a wheel, so
# the distributed state vector is left out (build from source with MPI for it).
#
# The build tools (build, auditwheel) live in a virtual environment of their own, build/wheel-venv;
# the build folder is build/wheel. patchelf, which auditwheel needs, comes from Debian's packages
# (apt-get, as root) when it is missing.
set -euo pipefail
py=${PYTHON:-python3}
out=$(realpath -m "${1:-dist}")
cd "$(dirname "$0")/.."
step() { printf "== [%ss] %s\n" "$SECONDS" "$*"; }

# Flags from the environment reach every compile of the build; ones that tie the code to a
# processor would make the wheel fail with "illegal instruction" elsewhere.
for var in CFLAGS CXXFLAGS CPPFLAGS; do
  if [[ " ${!var:-} " =~ [[:space:]](-march=|-mtune=native|-mcpu=|-mavx|-msse3|-mssse3|-msse4|-mpopcnt|-mbmi|-mfma|-mlzcnt) ]]; then
    echo "error: $var='${!var}' ties the build to a processor; unset it for a wheel" >&2
    exit 1
  fi
done

if ! command -v patchelf >/dev/null; then
  if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    step "installing patchelf (apt-get)"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq patchelf >/dev/null
  else
    echo "error: auditwheel needs patchelf (apt-get install patchelf, as root)" >&2
    exit 1
  fi
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
venv=build/wheel-venv
if [ ! -x "$venv/bin/python" ]; then
  step "making the build tools' virtual environment $venv with $("$py" -V 2>&1)"
  "$py" -m venv "$venv"
fi
step "build tools (build, auditwheel)"
# auditwheel from 6.8.1 on refuses patchelf older than 0.14.5, and Debian 12 has 0.14.3.
"$venv/bin/python" -m pip install -q --upgrade "pip>=23.1" "build>=1.0" "auditwheel>=6.0,<6.8.1"

raw=build/wheel/raw
rm -rf "$raw"
mkdir -p "$raw" "$out"
# The machine is often shared: four compile jobs unless the caller says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
launcher=()
command -v ccache >/dev/null && launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
step "python -m build --wheel (build/wheel/cmake; whole output in build/wheel/build.log)"
if ! "$venv/bin/python" -m build --wheel --outdir "$raw" \
    -Cbuild-dir=build/wheel/cmake "${launcher[@]}" \
    -Ccmake.define.KX_WITH_MPI=OFF -Ccmake.define.KX_BUILD_TESTS=OFF -Ccmake.define.KX_BUILD_PERF=OFF \
    >build/wheel/build.log 2>&1; then
  tail -n 60 build/wheel/build.log >&2
  echo "error: the wheel did not build (whole output: build/wheel/build.log)" >&2
  exit 1
fi
wheel=$(ls "$raw"/*.whl)

step "checking the engine for instructions beyond the x86-64 baseline"
"$venv/bin/python" tools/check_portable.py "$wheel" build/wheel/cmake

step "auditwheel repair"
"$venv/bin/auditwheel" repair -w "$out" "$wheel"
repaired=$(cd "$out" && ls -t kxsim-*manylinux*.whl | head -n 1)
"$venv/bin/auditwheel" show "$out/$repaired"
echo "wheel: $out/$repaired ($(du -k "$out/$repaired" | cut -f1) KiB)"
