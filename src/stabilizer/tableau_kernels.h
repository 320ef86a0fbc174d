#pragma once
// Column kernels of the qubit-major tableau. A column is one qubit's X bits or Z bits over every
// row (destabilizers, then generators, then zero padding up to whole 256-bit words); the signs are
// one more such bit vector. Every gate rule is a few word-wide operations over two or four columns
// and the signs, and a row product applied to many rows at once works column by column with the
// phase sums kept bit-sliced. One set of kernels is built per instruction set and chosen at run
// time; all sets give the same bits.
#include <cstdint>

#include "util/cpu_features.h"

// Raw word view of one Pauli string in row form. The phase is the power of i in 0..3; (1, 1) bit
// pairs stand for Y itself.
struct ConstPauliRow {
  const uint64_t* x;
  const uint64_t* z;
  uint16_t phase;
};
struct PauliRow {
  uint64_t* x;
  uint64_t* z;
  uint16_t* phase;
  operator ConstPauliRow() const { return {x, z, *phase}; }
};

// Sums of an ordered product of the selected rows of one column (see column_product).
struct ColumnSums {
  uint64_t cross = 0;  // XOR of words whose parity is the number of (earlier X, later Z) pairs, mod 2
  uint64_t xz = 0;     // number of (1, 1) pairs among the factors, mod 4 after the sum
};

struct TableauKernels {
  Veltrane::SimdLevel level;
  // Gates on `words` words of the columns and signs.
  void (*px)(const uint64_t* z, uint64_t* s, uint64_t words);
  void (*pz)(const uint64_t* x, uint64_t* s, uint64_t words);
  void (*py)(const uint64_t* x, const uint64_t* z, uint64_t* s, uint64_t words);
  void (*h)(uint64_t* x, uint64_t* z, uint64_t* s, uint64_t words);
  void (*s)(const uint64_t* x, uint64_t* z, uint64_t* s, uint64_t words);
  void (*s_inv)(const uint64_t* x, uint64_t* z, uint64_t* s, uint64_t words);
  void (*cnot)(uint64_t* xc, uint64_t* zc, uint64_t* xt, uint64_t* zt, uint64_t* s, uint64_t words);
  void (*cz)(uint64_t* xa, uint64_t* za, uint64_t* xb, uint64_t* zb, uint64_t* s, uint64_t words);
  // Every row of mask m times a fixed row whose Pauli on this column is X, Z or Y (pauli 1, 2, 3:
  // x bit + 2 z bit): the column's bits of those rows change, and the per-row phase term of this
  // column is added into the two-bit counters (lo, hi), mod 4.
  void (*multiply_rows)(uint64_t* x, uint64_t* z, const uint64_t* m, uint64_t* lo, uint64_t* hi, uint64_t words,
                        int pauli);
  // The ordered product, in increasing row order, of the rows selected by sel, after a left factor
  // with bits (x0, z0) on this column: adds the column's pair terms to sums and returns its X and
  // Z parities in bits 0 and 1.
  uint32_t (*column_product)(const uint64_t* x, const uint64_t* z, const uint64_t* sel, uint64_t words,
                             uint64_t x0, uint64_t z0, ColumnSums& sums);
  // a <- a * b over num_words words per half, phase included.
  void (*row_multiply)(PauliRow a, ConstPauliRow b, uint64_t num_words);
  // In-place transpose of a square bit matrix of 64 * words lines of `words` words each: turns
  // the columns of the tableau into its rows and back.
  void (*transpose_square)(uint64_t* m, uint64_t words);
  // a <- a * b for rows of the transposed tableau: x_q at bit 2q, z_q at bit 2q + 1 for the first
  // pauli_bits bits, then the phase's bit 1 and its bit 0.
  void (*interleaved_multiply)(uint64_t* a, const uint64_t* b, uint64_t pauli_bits);
};

extern const TableauKernels portable_tableau_kernels;
extern const TableauKernels avx2_tableau_kernels;

// The best set this processor runs.
const TableauKernels& best_tableau_kernels();
// The set of a level, when there is one and the processor runs it (portable always); null
// otherwise (there is no SSE2 set).
const TableauKernels* tableau_kernels_for(Veltrane::SimdLevel level);
