// A GHZ state on four qubits, measured; the register value 15 conditions a flip of the fifth qubit.
OPENQASM 3.0;
include "stdgates.inc";
qubit[5] q;
bit[4] c;
bit[1] flag;
h q[0];
cx q[0], q[1];
cx q[1], q[2];
cx q[2], q[3];
c[0] = measure q[0];
c[1] = measure q[1];
c[2] = measure q[2];
c[3] = measure q[3];
if (c == 15) {
  x q[4];
}
flag[0] = measure q[4];
