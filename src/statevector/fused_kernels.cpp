// Portable build of the fused-matrix kernel, and the choice of build.
#include "statevector/fused_kernels.h"

namespace Veltrane {
namespace {

// The positions of the 2^k members of a group relative to its first one.
template <unsigned K>
void group_offsets(const uint64_t* qubits, uint64_t* offsets) {
  // Bit j of c selects qubits[j], so the order of the qubits fixes the matrix index: for bits 2
  // and 8 the offsets are 0, 2, 8, 10.
  for (uint64_t c = 0; c < (uint64_t(1) << K); ++c) {
    uint64_t off = 0;
    for (unsigned j = 0; j < K; ++j)
      if ((c >> j) & 1) off |= qubits[j];
    offsets[c] = off;
  }
}

template <unsigned K>
void apply_portable(Complex* data, uint64_t n, const uint64_t* qubits, const Complex* matrix, uint64_t first,
                    uint64_t count) {
  constexpr uint64_t D = uint64_t(1) << K;
  uint64_t offsets[D];
  group_offsets<K>(qubits, offsets);
  uint64_t fused = 0;
  for (unsigned j = 0; j < K; ++j) fused |= qubits[j];
  // n - 1 masks every position bit only because n is a power of two.
  const uint64_t free = (n - 1) & ~fused;
  double* d = reinterpret_cast<double*>(data);
  const double* m = reinterpret_cast<const double*>(matrix);
  uint64_t base = fused_group_base(first, free);
  for (; count != 0; --count) {
    // The results go back to the positions they were read from, so all D members are copied out
    // before the first row is stored.
    double vr[D], vi[D];
    for (uint64_t c = 0; c < D; ++c) {
      vr[c] = d[2 * (base + offsets[c])];
      vi[c] = d[2 * (base + offsets[c]) + 1];
    }
    for (uint64_t r = 0; r < D; ++r) {
      const double* row = m + 2 * D * r;
      double sr = 0.0, si = 0.0;
      for (uint64_t c = 0; c < D; ++c) {
        sr += row[2 * c] * vr[c] - row[2 * c + 1] * vi[c];
        si += row[2 * c] * vi[c] + row[2 * c + 1] * vr[c];
      }
      d[2 * (base + offsets[r])] = sr;
      d[2 * (base + offsets[r]) + 1] = si;
    }
    // Setting the non-free bits lets the carry run through them to the next free one. With free =
    // 0b101, base 1 becomes 0b100, so the groups start at 0, 1, 4, 5.
    base = ((base | ~free) + 1) & free;
  }
}

void apply_groups(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix,
                  uint64_t first, uint64_t count) {
  switch (k) {
    case 1: apply_portable<1>(data, n, qubits, matrix, first, count); break;
    case 2: apply_portable<2>(data, n, qubits, matrix, first, count); break;
    case 3: apply_portable<3>(data, n, qubits, matrix, first, count); break;
    case 4: apply_portable<4>(data, n, qubits, matrix, first, count); break;
    case 5: apply_portable<5>(data, n, qubits, matrix, first, count); break;
    // A k outside 1 to 5 leaves the data unchanged.
    default: break;
  }
}

void apply(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix) {
  // Each group holds 2^k amplitudes, so 2^14 of them with k = 3 make 2048 groups.
  apply_groups(data, n, k, qubits, matrix, 0, n >> k);
}

}  // namespace

const FusedKernels portable_fused_kernels = {SimdLevel::portable, apply, apply_groups};

const FusedKernels& active_fused_kernels() {
  // Chosen once, on the first call, and kept; the portable build makes the result non-null.
  static const FusedKernels* const best = [] {
    if (const FusedKernels* k = avx512_fused_kernels()) return k;
    const FusedKernels* k = avx2_fused_kernels();
    return k != nullptr ? k : &portable_fused_kernels;
  }();
  return *best;
}

}  // namespace Veltrane
