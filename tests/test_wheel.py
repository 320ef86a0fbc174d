"""The binary wheel (tools/build_wheel.sh): it installs into a fresh virtual environment where no
compiler is on the PATH and runs there as the source build does.

The wheel tests are in the slow set (they build the wheel, a minute or more, and install NumPy into
a new environment): `bash tools/run_tests.sh --slow -k wheel`. KX_WHEEL=path/to.whl tests a wheel
built before instead of building one. The test of the portability check itself is quick and always
runs.
"""
import glob
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CHECK_PORTABLE = os.path.join(ROOT, "tools", "check_portable.py")
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("KX_WHEEL")
    if given:
        return os.path.abspath(given)
    out = tmp_path_factory.mktemp("dist")
    # The wheel is for the Python that builds it: the one these tests run under.
    done = subprocess.run(["bash", os.path.join(ROOT, "tools", "build_wheel.sh"), str(out)],
                          env={**os.environ, "PYTHON": sys.executable}, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    wheels = glob.glob(str(out / "*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """(environment for subprocesses, folder to run in) of a fresh virtual environment holding the
    wheel, with a PATH of that environment's bin/ and a few basic tools only."""
    home = tmp_path_factory.mktemp("fresh")
    subprocess.run([sys.executable, "-m", "venv", str(home / "venv")], check=True)
    basic = home / "basic-tools"
    basic.mkdir()
    for tool in ("sh", "cat", "ls", "uname", "env"):
        found = shutil.which(tool)
        if found:
            os.symlink(found, basic / tool)
    path = f"{home / 'venv' / 'bin'}{os.pathsep}{basic}"
    # Nothing of this process's environment may find the engine or a compiler for it (a library
    # path would hide a run path that misses; a sanitizer run preloads its runtime).
    env = {k: v for k, v in os.environ.items()
           if k not in ("PATH", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "CC", "CXX", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    env["PATH"] = path
    # Nothing may be compiled: NumPy too must come as a wheel.
    done = subprocess.run(["python", "-m", "pip", "install", "-q", "--only-binary=:all:", wheel],
                          env=env, cwd=home, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return env, home


def run(installed, *args):
    env, home = installed
    return subprocess.run(["python", *args], env=env, cwd=home, capture_output=True, text=True, timeout=600)


@pytest.mark.slow
def test_the_wheel_is_a_manylinux_wheel_of_this_python(wheel):
    name = os.path.basename(wheel)
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert re.fullmatch(rf"kxsim-[^-]+-{tag}-{tag}-manylinux_\d+_\d+_{platform.machine()}\.whl", name), name
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    # The engine library sits beside the second module, where both modules' run paths look.
    assert "kxsim/libkxsim_core.so" in names
    assert not [n for n in names if ".libs/" in n], "auditwheel copied a library into the wheel"
    done = subprocess.run([sys.executable, CHECK_PORTABLE, wheel], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.slow
def test_no_compiler_in_the_fresh_environment(installed):
    env, _ = installed
    assert [c for c in COMPILERS if shutil.which(c, path=env["PATH"])] == []
    done = run(installed, "-c", "import shutil; print([c for c in %r if shutil.which(c)])" % (COMPILERS,))
    assert done.stdout.strip() == "[]", done.stdout + done.stderr


@pytest.mark.slow
def test_the_demo_runs_from_the_wheel_as_from_the_source_build(installed):
    done = run(installed, "-m", "kxsim", "demo")
    assert done.returncode == 0, done.stdout + done.stderr
    here = subprocess.run([sys.executable, "-m", "kxsim", "demo"], capture_output=True, text=True, timeout=600)
    assert here.returncode == 0, here.stdout + here.stderr
    assert done.stdout == here.stdout
    from kxsim.demo import DEMOS
    # One line per back end (the engine may print its own lines, such as the connection's, too).
    lines = [line.split()[0] for line in done.stdout.splitlines() if line.startswith("Stream")]
    assert lines == [name for name, _, _ in DEMOS]


@pytest.mark.slow
def test_both_modules_load_one_engine_from_the_environment(installed):
    """A handle of one module is a handle in the other only when both load the same library."""
    env, home = installed
    probe = textwrap.dedent("""
        import _lib_kx_sim as kx, kxsim._engine as engine
        from kxsim.records import batch, mask, rec
        h = kx.new_native_filter("StreamCliffordQPU")
        ops = batch(rec("reset", target_mask=3), rec("had", target_mask=mask(0)),
                    rec("x", target_mask=mask(2), condition_mask=mask(0)))
        kx.put_instructions(h, ops, len(ops))
        print([part.tolist() for part in engine.tableau(h)])
        kx.delete_native_filter(h)
        print("\\n".join(sorted({l.split()[-1] for l in open("/proc/self/maps") if "libkxsim_core" in l})))
    """)
    done = run(installed, "-c", probe)
    assert done.returncode == 0, done.stdout + done.stderr
    here = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    assert here.returncode == 0, here.stdout + here.stderr
    tableau, *libraries = done.stdout.splitlines()
    assert tableau == here.stdout.splitlines()[0]
    assert len(libraries) == 1 and libraries[0].startswith(str(home / "venv")), libraries


@pytest.mark.slow
def test_the_wheel_says_it_has_no_distributed_state_vector(installed):
    done = run(installed, "-m", "kxsim", "serve", "--distributed", "--port", "0")
    assert done.returncode == 2, done.stdout + done.stderr
    assert "--distributed needs an engine built with MPI" in done.stderr
    made = run(installed, "-c", "import _lib_kx_sim as kx; kx.new_native_filter('StreamDistributedQPU')")
    assert "Unknown Filter type: StreamDistributedQPU" in made.stderr


def test_the_portability_check_finds_code_beyond_the_baseline(tmp_path):
    """A vectorised loop built for AVX2 outside a dispatched kernel fails the check; the same loop
    in a kernel namespace, and code built for the baseline, pass."""
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("needs g++")
    source = textwrap.dedent("""
        void scale(double* x, long n) { for (long i = 0; i < n; ++i) x[i] *= 3.0; }
        #pragma GCC push_options
        #pragma GCC target("avx2")
        namespace kernels_avx2 { void scale(double* x, long n) { for (long i = 0; i < n; ++i) x[i] *= 3.0; } }
        #pragma GCC pop_options
    """)
    (tmp_path / "k.cpp").write_text(source)

    def wheel_of(*flags):
        lib = tmp_path / "libk.so"
        subprocess.run([compiler, "-O3", "-shared", "-fPIC", *flags, str(tmp_path / "k.cpp"), "-o", str(lib)],
                       check=True)
        path = tmp_path / f"k{len(flags)}.whl"
        with zipfile.ZipFile(path, "w") as archive:
            archive.write(lib, "pkg/libk.so")
        return str(path)

    portable = subprocess.run([sys.executable, CHECK_PORTABLE, wheel_of()], capture_output=True, text=True)
    assert portable.returncode == 0, portable.stdout
    native = subprocess.run([sys.executable, CHECK_PORTABLE, wheel_of("-mavx2")], capture_output=True, text=True)
    assert native.returncode == 1
    assert re.search(r"pkg/libk\.so: scale\(double\*, long\) uses v", native.stdout), native.stdout
    assert "kernels_avx2" not in native.stdout

    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "build.ninja").write_text("FLAGS = -O3 -march=native -ffp-contract=off\n")
    flagged = subprocess.run([sys.executable, CHECK_PORTABLE, wheel_of(), str(tmp_path / "build")],
                             capture_output=True, text=True)
    assert flagged.returncode == 1 and "compiled with -march=native" in flagged.stdout, flagged.stdout
