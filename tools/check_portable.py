"""Checks that a wheel's compiled code runs on every x86-64 processor.

    python tools/check_portable.py WHEEL [BUILD_DIR]

The engine chooses its SIMD kernels at run time; the code built for a level above the x86-64
baseline lives in a namespace that names the level (``kernels_avx2``, ``tableau_avx2``) and is
called only where the processor has it. Anything else that uses such instructions - a loop that a
flag like -march=native vectorised, a population count compiled to the instruction - would stop
the wheel with "illegal instruction" on an older processor. This lists every such function in the
wheel's shared objects, and every processor-tying flag in the build folder's compile commands, and
exits 1 when there is one.
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import zipfile

# Code dispatched at run time: a namespace whose name carries the instruction-set level.
DISPATCHED = re.compile(r"\b\w*(avx2|avx512|sse4|ssse3)\w*::")

# Mnemonics (AT&T, as objdump prints them) beyond SSE2, the last level every x86-64 processor has.
# Every VEX- or EVEX-encoded instruction (AVX and later) starts with "v"; verr/verw are older.
# tzcnt is missing on purpose: compilers emit `rep bsf` for a trailing-zero count, which objdump
# shows as tzcnt and which runs as bsf, with the same result, where tzcnt is unknown.
BEYOND_BASELINE = re.compile(
    r"^(v(?!err|erw)[a-z0-9]+"
    r"|popcnt|lzcnt|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|movbe|crc32"
    r"|addsubp[sd]|hadd[sp][sd]|hsubp[sd]|lddqu|movddup|movshdup|movsldup|fisttp"
    r"|pabs[bwd]|palignr|phadd(w|d|sw)|phsub(w|d|sw)|pmaddubsw|pmulhrsw|pshufb|psign[bwd]"
    r"|blendv?p[sd]|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|pblendvb|pblendw|pcmpeqq"
    r"|pextr[bdq]|phminposuw|pinsr[bdq]|pmax(sb|sd|ud|uw)|pmin(sb|sd|ud|uw)|pmov[sz]x|pmuldq|pmulld"
    r"|ptest|round[ps][sd]|pcmp[ei]str[im]|pcmpgtq)[a-z]?$")

# Compiler flags that let the compiler use instructions beyond the baseline everywhere.
TYING_FLAGS = re.compile(r"(?<!\S)(-march=\S+|-mtune=native|-mcpu=\S+|-m(avx\S*|sse3|ssse3|sse4\S*|popcnt|bmi2?|fma|lzcnt))(?!\S)")

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(?:(?:rep|repz|repnz|lock|notrack|bnd|data16|cs|ds)\s+)*([a-z][a-z0-9.]*)")


def undispatched_functions(library: str) -> dict[str, str]:
    """{function: first instruction beyond the baseline} for every function outside the
    dispatched namespaces that has one."""
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", library],
                             check=True, capture_output=True, text=True).stdout
    found: dict[str, str] = {}
    function = None
    for line in listing.splitlines():
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
            continue
        if function is None or function in found or DISPATCHED.search(function):
            continue
        m = INSTRUCTION.match(line)
        if m and BEYOND_BASELINE.match(m.group(1)):
            found[function] = m.group(1)
    return found


def tying_flags(build_dir: str) -> dict[str, set[str]]:
    """{file: flags} of the build folder's compile rules (Ninja or Makefiles) that name one."""
    found: dict[str, set[str]] = {}
    for root, _, files in os.walk(build_dir):
        for name in files:
            if name in ("build.ninja", "flags.make", "rules.ninja"):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    flags = {m.group(1) for m in TYING_FLAGS.finditer(f.read())}
                if flags:
                    found[path] = flags
    return found


def shared_objects(wheel: str, into: str) -> list[str]:
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if re.search(r"\.so(\.|$)", os.path.basename(n))]
        for name in names:
            archive.extract(name, into)
    return [os.path.join(into, n) for n in names]


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    failures = 0
    if len(argv) == 3:
        for path, flags in tying_flags(argv[2]).items():
            print(f"{path}: compiled with {' '.join(sorted(flags))}")
            failures += 1
    with tempfile.TemporaryDirectory() as folder:
        libraries = shared_objects(argv[1], folder)
        if not libraries:
            print(f"{argv[1]} holds no shared object")
            return 1
        for library in libraries:
            for function, mnemonic in undispatched_functions(library).items():
                print(f"{os.path.relpath(library, folder)}: {function} uses {mnemonic}")
                failures += 1
    if failures:
        print("the wheel would need this machine's processor: code beyond the x86-64 baseline "
              "belongs in a kernel chosen at run time")
        return 1
    print(f"{len(libraries)} shared objects: nothing beyond the x86-64 baseline outside the dispatched kernels")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
