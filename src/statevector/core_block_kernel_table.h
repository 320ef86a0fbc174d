// The entry points and the table of one kernel build, the same text for every build.
// Deliberately without an include guard, like the loop shapes: included at the end of each kernel
// file's namespace, after its element operations (NotOp, HadOp, Complex2x2Op(matrix),
// Real2x2Op(matrix), NegOp, PhaseOp(sine, cosine)), its lane helpers and its `kLevel`.

#include "statevector/core_block_kernel_lanes.h"

void op_not(Complex* data, uint64_t n, uint64_t target) {
  pair_kernel(data, nullptr, n, target, 0, 0, NotOp{});
}
void op_cnot(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond, uint64_t anti) {
  pair_kernel(lo, hi, n, target, cond, anti, NotOp{});
}
void op_had(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond, uint64_t anti) {
  pair_kernel(lo, hi, n, target, cond, anti, HadOp{});
}
void op_complex2x2(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond,
                   uint64_t anti, const Complex* matrix) {
  pair_kernel(lo, hi, n, target, cond, anti, Complex2x2Op(matrix));
}
void op_real2x2(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond, uint64_t anti,
                const double* matrix) {
  pair_kernel(lo, hi, n, target, cond, anti, Real2x2Op(matrix));
}
void op_cz(Complex* data, uint64_t n, uint64_t mask, uint64_t anti) {
  diag_kernel(data, n, mask, anti, NegOp{});
}
void op_cphase(Complex* data, uint64_t n, uint64_t mask, double sine, double cosine, uint64_t anti) {
  diag_kernel(data, n, mask, anti, PhaseOp(sine, cosine));
}

constexpr BlockKernels kTable = {
    kLevel,         op_not,       op_cnot,       op_had,           op_complex2x2,   op_real2x2, op_cz,
    op_cphase,      pauli_rotate, pauli_project, pauli_square_sum, probability_sum,
};
