"""An executor that does not know the question of its type: it answers that fetch as any other,
as executors did before the question existed. Used by test_qiskit_dynamic.py as the launcher of
an ExecutorProcess.

Usage: python older_executor_run.py PYTHON -m kxsim serve [serve options]
"""
import sys

from kxsim import executor_type
from kxsim.__main__ import main

executor_type.is_question = lambda op: False

if __name__ == "__main__":
    assert sys.argv[2:4] == ["-m", "kxsim"], sys.argv
    sys.exit(main(sys.argv[4:]))
