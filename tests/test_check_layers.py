"""The include-layer check of tools/check_layers.py, on small source trees of its own."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_layers.py")


def run_check(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, SCRIPT, str(tmp_path / "src")], capture_output=True, text=True)


@pytest.mark.parametrize("files, complaint", [
    ({"machine/a.h": '#include "util/b.h"\n#include "stream/c.h"\n', "util/b.h": "", "stream/c.h": '#include "util/b.h"\n',
      "binding/m.cpp": '#include "composition/r.h"\n', "composition/r.h": '#include "sparse/s.h"\n', "sparse/s.h": ""},
     None),
    ({"stream/rules.cpp": '#include "filters/op_filter.h"\n', "filters/op_filter.h": ""},
     "stream/ includes filters/, a higher layer"),
    ({"sparse/s.cpp": '#include "statevector/q.h"\n', "statevector/q.h": ""},
     "sparse/ includes statevector/, a folder of its own layer"),
    ({"newfolder/x.cpp": '#include "util/b.h"\n', "util/b.h": ""},
     "folder newfolder/ has no layer"),
    ({"frames/f.cpp": '#include "stabilizer/t.h"\n#include "sparse/s.h"\n', "stabilizer/t.h": "", "sparse/s.h": ""},
     "frames/ includes sparse/, a back end it is not built on"),
    ({"filters/f.h": '#include "bitsim/b.h"\n', "bitsim/b.h": '#include "filters/f.h"\n'},
     "folders include each other: bitsim -> filters -> bitsim"),
])
def test_layer_check(tmp_path, files, complaint):
    result = run_check(tmp_path, files)
    if complaint is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert complaint in result.stderr


def test_the_source_tree_keeps_its_layers():
    result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
