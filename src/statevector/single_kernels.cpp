// Portable build of the single-precision kernels, and the choice of build.
#include "statevector/single_kernels.h"

#include <algorithm>

namespace Veltrane {
namespace {

// Plain four-multiply product, without the recovery of infinities from NaN results that the
// library's complex operator* may do.
inline ComplexF mul(ComplexF a, ComplexF b) {
  return ComplexF(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

void pair(ComplexF* lo, ComplexF* hi, uint64_t len, const ComplexF* m) {
  for (uint64_t j = 0; j < len; ++j) {
    // Both inputs are copied first because the store to lo[j] would otherwise feed the new value
    // into hi[j].
    const ComplexF a = lo[j], b = hi[j];
    lo[j] = mul(m[0], a) + mul(m[1], b);
    hi[j] = mul(m[2], a) + mul(m[3], b);
  }
}

void diagonal(ComplexF* x, uint64_t len, ComplexF factor) {
  for (uint64_t j = 0; j < len; ++j) x[j] = mul(x[j], factor);
}

// Leaves `out` unwritten, as `dense` here reads only the raw matrix.
void prepare_matrix(const ComplexF*, unsigned, unsigned, float*) {}

void dense(ComplexF* data, uint64_t start, uint64_t len, unsigned k, unsigned, const uint64_t* offsets,
           const ComplexF* raw, const float*) {
  const uint64_t d = uint64_t(1) << k;
  // Room for 32 amplitudes, so k must not exceed kSingleMaxMatrixQubits.
  ComplexF v[uint64_t(1) << kSingleMaxMatrixQubits];
  for (uint64_t p = start; p < start + len; ++p) {
    // The whole group is gathered before any row is stored, since every row needs the old
    // amplitudes. With k = 1 and offsets {0, 8}, p = 3 gathers data[3] and data[11].
    for (uint64_t c = 0; c < d; ++c) v[c] = data[p + offsets[c]];
    for (uint64_t r = 0; r < d; ++r) {
      const ComplexF* row = raw + r * d;
      float sr = 0.0f, si = 0.0f;
      for (uint64_t c = 0; c < d; ++c) {
        sr += row[c].real() * v[c].real() - row[c].imag() * v[c].imag();
        si += row[c].real() * v[c].imag() + row[c].imag() * v[c].real();
      }
      data[p + offsets[r]] = ComplexF(sr, si);
    }
  }
}

const SingleKernels* portable() { return &portable_single_kernels; }

}  // namespace

// The null entries are the run-walking kernels, so callers must test them before use.
const SingleKernels portable_single_kernels = {SimdLevel::portable, pair, diagonal, 0, portable, prepare_matrix, dense, nullptr, nullptr, nullptr};

const SingleKernels& active_single_kernels() {
  // Chosen once, on the first call, trying the widest vectors first.
  static const SingleKernels* const best = [] {
    if (const SingleKernels* k = avx512_single_kernels()) return k;
    const SingleKernels* k = avx2_single_kernels();
    return k != nullptr ? k : &portable_single_kernels;
  }();
  return *best;
}

}  // namespace Veltrane
