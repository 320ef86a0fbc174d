"""The Python package around the engine: the record builders, the opcode table, the version."""
import ast
import importlib.metadata
import inspect
import os
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import _lib_kx_sim as kx
import kxsim
from kxsim import benchrunner, records


def test_the_version_is_the_installed_distributions():
    assert kxsim.__version__ == importlib.metadata.version("kxsim")


@pytest.mark.parametrize("name", sorted(records.OPCODES))
def test_every_named_opcode_is_known_to_the_engine(make_filter, name):
    # The package's table is copied from the engine's at build time; the engine must know every
    # name in it, whatever it then thinks of the record's fields.
    handle = make_filter("StreamSparseQPU")
    ops = records.batch(records.rec("reset", target_mask=2), records.rec(name))
    try:
        kx.put_instructions(handle, ops, len(ops))
    except RuntimeError as error:
        assert "Unknown opcode" not in str(error)


# ---------------------------------------------------------------------------------------------
# The type stub of the module


def stub_functions():
    """(name, [annotation text of each parameter]) of every function in the installed stub."""
    path = os.path.join(os.path.dirname(kx.__file__), "_lib_kx_sim.pyi")
    tree = ast.parse(open(path).read())
    return {node.name: ([ast.unparse(a.annotation) for a in node.args.posonlyargs + node.args.args],
                        ast.unparse(node.returns), ast.get_docstring(node))
            for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_the_stub_covers_exactly_the_functions_of_the_module():
    functions = {name for name in dir(kx) if callable(getattr(kx, name)) and not name.startswith("_")}
    assert len(functions) == 25
    assert set(stub_functions()) == functions


# A value of each annotated parameter type that the module's argument conversion accepts.
SAMPLE = {
    "int": 0, "float": 0.0, "str": "NoSuchQPU",
    "npt.NDArray[np.complex128]": np.zeros(1, np.complex128),
    "npt.NDArray[np.uint64]": np.zeros(1, np.uint64),
    "npt.NDArray[np.void]": np.zeros(1, records.RECORD_DTYPE),
}


@pytest.mark.parametrize("name", sorted(stub_functions()))
def test_the_stub_gives_each_function_its_arguments(name):
    # The module accepts exactly the stub's parameters: with them, a call gets past the argument
    # conversion (to the look-up of handle 0, which never exists); with one fewer it does not.
    params, returns, doc = stub_functions()[name]
    assert doc is not None and len(doc.splitlines()) >= 2   # what it does and how it fails
    args = [SAMPLE[p] for p in params]
    function = getattr(kx, name)
    if name == "random_seed":
        assert function(*args) is None and returns == "None"
    else:
        expected = "Error: Unknown Filter type: NoSuchQPU" if name == "new_native_filter" else \
            "Error: native filter not found."
        with pytest.raises(RuntimeError) as passed:
            function(*args)
        assert str(passed.value) == expected
    with pytest.raises(RuntimeError, match=r"^Error: argument parsing error\.$"):
        function(*args[:-1])


def engine_stub_functions():
    path = os.path.join(os.path.dirname(kxsim.__file__), "_engine.pyi")
    tree = ast.parse(open(path).read())
    return {node.name: [a.arg for a in node.args.posonlyargs + node.args.args]
            for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_the_second_modules_stub_covers_its_functions_and_their_arguments():
    from kxsim import _engine
    functions = {name for name in dir(_engine) if callable(getattr(_engine, name)) and not name.startswith("_")}
    assert set(engine_stub_functions()) == functions and functions
    for name, params in engine_stub_functions().items():
        if params[0] in ("num_qubits", "num_bits"):  # channel registrations: no filter, two arguments
            assert len(params) == 2, name
            with pytest.raises(RuntimeError, match=r"^Error: argument parsing error\.$"):
                getattr(_engine, name)(1)
            continue
        if name in ENGINE_CALLS_WITHOUT_HANDLE:
            # the stub's arguments get past the conversion (an empty run), one fewer does not
            args = ENGINE_CALLS_WITHOUT_HANDLE[name]
            assert params == list(args), name
            assert getattr(_engine, name)(*args.values()) == ENGINE_CALL_RESULTS.get(name)
            with pytest.raises(RuntimeError, match=r"^Error: argument parsing error\.$"):
                getattr(_engine, name)(*list(args.values())[:-1])
            continue
        assert params[0] == "handle", name   # the handle first: past the conversion to the look-up
        with pytest.raises(RuntimeError, match=r"^Error: native filter not found\.$"):
            getattr(_engine, name)(0, *[0] * (len(params) - 1))
        with pytest.raises(RuntimeError, match=r"^Error: argument parsing error\.$"):
            getattr(_engine, name)()


# The second module's functions that work without a filter, with arguments of an empty call.
ENGINE_CALLS_WITHOUT_HANDLE = {
    "sample_frames": {"records": np.zeros(0, records.RECORD_DTYPE), "shots": 0, "seed": None,
                      "out": np.zeros((0, 0), np.uint8), "first_flag": 2},
    "shot_counts": {"bits": np.zeros((0, 70), np.uint8)},
    "shot_hex": {"bits": np.zeros((0, 70), np.uint8)},
}
# What those empty calls give back (None for the rest).
ENGINE_CALL_RESULTS = {"shot_counts": {}, "shot_hex": []}


def stub_of(module):
    """The parsed type stub installed beside an extension module."""
    name = module.__name__.rpartition(".")[2]
    folder = os.path.dirname(module.__file__)
    stub = "_lib_kx_sim.pyi" if name == "libkxsim" else f"{name}.pyi"
    with open(os.path.join(folder, stub), encoding="utf-8") as f:
        return ast.parse(f.read())


def engine_module():
    from kxsim import _engine
    return _engine


@pytest.mark.parametrize("get_module", [lambda: kx, engine_module], ids=["_lib_kx_sim", "kxsim._engine"])
def test_help_shows_the_stubs_texts_and_signatures_for_every_function(get_module):
    module = get_module()
    tree = stub_of(module)
    stub = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    functions = {name: getattr(module, name) for name in dir(module)
                 if isinstance(getattr(module, name), types.BuiltinFunctionType)}
    assert module.__doc__ == ast.get_docstring(tree)
    without_text = sorted(set(functions) - set(stub))
    assert not without_text, f"functions of {module.__name__} missing from its stub: {without_text}"
    for name, function in functions.items():
        node = stub[name]
        assert function.__doc__ == ast.get_docstring(node), name
        shown = [(p.name, p.kind) for p in inspect.signature(function).parameters.values()]
        assert shown == [(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in node.args.posonlyargs] + \
            [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in node.args.args], name
    assert ast.get_docstring(stub["connect" if module is kx else "tableau"]).splitlines()[0] in pydoc.render_doc(module)


STUB_DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "stub_docs.py")


@pytest.mark.parametrize("stub, complaint", [
    ('"""M."""\ndef f(handle: int, /) -> None: ...\n', "f has no docstring"),
    ('def f(handle: int, /) -> None:\n    """F."""\n', "the module has no docstring"),
    ('"""M."""\ndef f(a, /):\n    """F."""\ndef f(a, /):\n    """G."""\n', "functions defined twice: f"),
])
def test_the_docstring_header_is_refused_for_a_stub_without_its_texts(tmp_path, stub, complaint):
    (tmp_path / "m.pyi").write_text(stub)
    made = subprocess.run([sys.executable, STUB_DOCS, str(tmp_path / "m.pyi"), str(tmp_path / "m.h"), "m_docs"],
                          capture_output=True, text=True, timeout=60)
    assert made.returncode == 1 and complaint in made.stderr
    assert not (tmp_path / "m.h").exists()


def test_a_package_without_its_opcode_table_says_why_it_cannot_be_imported(tmp_path):
    # A source tree's python/ folder has no build-generated table; importing it must say so.
    shutil.copytree(os.path.dirname(kxsim.__file__), tmp_path / "kxsim",
                    ignore=shutil.ignore_patterns("_opcodes.py", "bench", "__pycache__", "*.so"))
    result = subprocess.run([sys.executable, "-c", "import kxsim"], capture_output=True, text=True,
                            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)}, timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == (
        "ImportError: kxsim._opcodes is missing: the opcode table is written when the package is built "
        "(from src/stream/qpu_op.h), so import kxsim from an installed package (pip install .), not from "
        "the source tree's python/ folder")


def test_the_package_is_marked_typed():
    assert os.path.exists(os.path.join(os.path.dirname(kxsim.__file__), "py.typed"))


# ---------------------------------------------------------------------------------------------
# The record builders


def test_batch_takes_records_arrays_and_lists_of_them_in_order():
    x, had, fetch = records.rec("x", target_mask=1), records.rec("had", target_mask=2), records.rec("fetch")
    expected = records.batch(x, had, fetch)
    assert expected.dtype == records.RECORD_DTYPE and expected.flags.c_contiguous and len(expected) == 3
    for parts in ([x, had, fetch], ([x, had], fetch), (records.batch(x, had), [fetch]), (x, (had, [fetch]))):
        assert records.batch(*parts).tobytes() == expected.tobytes(), parts
    assert len(records.batch()) == 0 and len(records.batch([])) == 0


@pytest.mark.parametrize("item", [5, "x", np.zeros(3, np.uint64), np.zeros((2, 2), records.RECORD_DTYPE)])
def test_batch_refuses_what_is_not_a_record(item):
    with pytest.raises(TypeError, match=r"^batch\(\) takes records"):
        records.batch(records.rec("x"), item)


def test_an_unknown_name_lists_the_valid_ones():
    with pytest.raises(ValueError) as raised:
        records.rec("hadamard")
    text = str(raised.value)
    assert text.startswith("unknown operation name 'hadamard'; the operation names are: ")
    assert set(text.split(": ", 1)[1].split(", ")) == set(records.OPCODES)
    with pytest.raises(ValueError, match="no record field 'target'; the fields are: opcode, target_mask"):
        records.rec("x", target=1)


@pytest.mark.parametrize("module", [kxsim, records], ids=["kxsim", "kxsim.records"])
def test_help_shows_the_builders_and_the_dtype(module):
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    for shown in ("rec(op", "batch(*records", "mask(*qubits", "RECORD_DTYPE = dtype("):
        assert shown in text, shown


# ---------------------------------------------------------------------------------------------
# The benchmarks travel with the package


def kxsim_command(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kxsim", *args], capture_output=True, text=True, cwd=cwd,
                          timeout=120, stdin=subprocess.DEVNULL)


def test_bench_runs_from_the_installed_package_and_lists_its_benchmarks(tmp_path):
    folder = benchrunner.bench_dir()
    assert folder == os.path.join(os.path.dirname(kxsim.__file__), "bench")
    names = benchrunner.benchmark_names()
    assert {"bitsim", "remote", "sparse", "stabilizer", "statevector"} <= set(names)
    shown = kxsim_command("bench", "--help", cwd=tmp_path)   # far from any clone
    assert shown.returncode == 0
    assert f"benchmarks: {', '.join(names)}" in " ".join(shown.stdout.split())
    refused = kxsim_command("bench", "nosuch", cwd=tmp_path)
    assert refused.returncode == 1
    assert refused.stderr.strip() == f"no benchmark named nosuch; the benchmarks are: {', '.join(names)}"


@pytest.mark.parametrize("args, status, shown", [
    (["statevector", "--help"], 0, ("usage: bench_statevector.py", "--quick")),   # the script's own options
    (["statevector", "--no-such-option"], 2, ("unrecognized arguments: --no-such-option",)),
    (["bitsim", "--quick"], 2, ("kxsim bench: bitsim takes no options (given: --quick)",)),
    (["--quick"], 2, ("go to one benchmark: name it first, as in kxsim bench NAME --quick",)),
    (["bitsim", "sparse", "--quick"], 2, ("go to one benchmark",)),
])
def test_bench_passes_the_options_after_a_name_on_to_that_benchmark(tmp_path, args, status, shown):
    out = kxsim_command("bench", *args, cwd=tmp_path)
    assert out.returncode == status, out.stderr
    for text in shown:
        assert text in out.stdout + out.stderr, text
    assert "Traceback" not in out.stderr


def test_a_benchmark_gets_its_options_as_arguments_and_as_its_command_line(tmp_path, monkeypatch, capsys):
    (tmp_path / "bench_fake.py").write_text(textwrap.dedent("""
        import sys
        LOADED_WITH = sys.argv[1:]
        def main(argv):
            print("main", argv, "loaded", LOADED_WITH, "running", sys.argv[1:])
            return 3 if "--fail" in argv else 0
    """))
    monkeypatch.setattr(benchrunner, "bench_dir", lambda: str(tmp_path))
    before = list(sys.argv)
    assert benchrunner.run_benchmarks(["fake"], ["--size", "5"]) == 0
    assert benchrunner.run_benchmarks(["fake"], ["--fail"]) == 3          # its status is the command's
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("main")]
    assert lines == ["main ['--size', '5'] loaded ['--size', '5'] running ['--size', '5']",
                     "main ['--fail'] loaded ['--fail'] running ['--fail']"]
    assert sys.argv == before


def test_each_step_of_a_benchmark_is_announced_as_it_starts(capsys):
    module = types.ModuleType("bench_fake")
    exec(textwrap.dedent("""
        def helper(n):
            print(f"helper {n}")
        def case(name, size):
            print(f"running {name}")
            helper(size)              # not called by main: not announced
        def main():
            case("first", 3)
            case("second", size=[1, 2])
    """), module.__dict__)
    benchrunner._announce_steps(module, module.main)
    module.main()
    module.case("direct", 1)          # not from main: not announced
    assert capsys.readouterr().out.splitlines() == [
        "-- case('first', 3) ...", "running first", "helper 3",
        "-- case('second', size=...) ...", "running second", "helper [1, 2]",
        "running direct", "helper 1"]


def test_numpy_numbers_in_a_step_are_announced_as_plain_numbers(capsys):
    module = types.ModuleType("bench_numpy")
    exec(textwrap.dedent("""
        import numpy as np
        def case(angle, qubits, sizes):
            pass
        def main():
            case(np.float64(0.25), qubits=np.int64(3), sizes=np.arange(2))
    """), module.__dict__)
    benchrunner._announce_steps(module, module.main)
    module.main()
    assert capsys.readouterr().out == "-- case(0.25, qubits=3, sizes=...) ...\n"


def test_a_long_step_says_that_it_is_still_running(capsys, monkeypatch):
    module = types.ModuleType("bench_slow")
    exec(textwrap.dedent("""
        import time
        def slow():
            time.sleep(0.5)
            print("slow done")
        def main():
            slow()
    """), module.__dict__)
    monkeypatch.setattr(benchrunner, "HEARTBEAT_SECONDS", 0.1)
    benchrunner._announce_steps(module, module.main)
    module.main()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "-- slow() ..." and lines[-1] == "slow done"
    assert lines[1:-1] and all(re.fullmatch(r"-- slow\(\) still running \(\d+ s\)", line) for line in lines[1:-1])
