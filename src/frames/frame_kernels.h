#pragma once
// Word kernels of the Pauli frames. A frame block holds, for every qubit, one column of X bits and
// one of Z bits over a block of shots (bit s of the column is shot s), and one column per read
// flag; columns are whole 256-bit groups, as the tableau's. A frame's sign is never kept: two
// frames that differ by a sign give the same shots. One set of kernels per instruction set, chosen
// at run time like the tableau's; all sets give the same bits.
#include <cstdint>

#include "util/cpu_features.h"

struct FrameKernels {
  Veltrane::SimdLevel level;
  // x <-> z (a Hadamard, or a quarter turn about Y).
  void (*exchange)(uint64_t* x, uint64_t* z, uint64_t words);
  // a ^= b (S and S-dagger: z ^= x; a quarter turn about X: x ^= z).
  void (*xor_into)(uint64_t* a, const uint64_t* b, uint64_t words);
  // a ^= b ^ c.
  void (*xor2_into)(uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t words);
  // CNOT: xt ^= xc, zc ^= zt.
  void (*cx)(const uint64_t* xc, uint64_t* zc, uint64_t* xt, const uint64_t* zt, uint64_t words);
  // CZ: za ^= xb, zb ^= xa.
  void (*cz)(const uint64_t* xa, uint64_t* za, const uint64_t* xb, uint64_t* zb, uint64_t words);
  // out = in ^ flip (flip is 0 or all ones).
  void (*copy_flipped)(uint64_t* out, const uint64_t* in, uint64_t flip, uint64_t words);
  // out = cond ? ~(a & b) ^ flip : out.
  void (*nand_into)(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* cond, uint64_t flip,
                    uint64_t words);
};

extern const FrameKernels portable_frame_kernels;
extern const FrameKernels avx2_frame_kernels;

// The best set this processor runs.
const FrameKernels& best_frame_kernels();
// The set of a level when there is one and the processor runs it (portable always); null otherwise.
const FrameKernels* frame_kernels_for(Veltrane::SimdLevel level);
