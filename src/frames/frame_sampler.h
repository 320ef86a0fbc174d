#pragma once
// Pauli-frame sampling of a compiled Clifford stream: the shots go in blocks of up to a few
// thousand, each block's frames and flags packed one bit per shot into word columns and pushed
// through the program together; at the end of a block the flags the caller asked for are written
// straight into its shots x columns byte array. Memory is the program plus one block (a few MB),
// whatever the shot count.
#include <cstdint>
#include <functional>

#include "frames/frame_kernels.h"
#include "frames/frame_program.h"

namespace Veltrane {
namespace frames {

// A fast generator of the frames' random bits (xoshiro256**), seeded per block from one 64-bit
// seed, so that the shots of a seeded run repeat.
class FrameRandom {
 public:
  explicit FrameRandom(uint64_t seed = 0) { reseed(seed); }
  void reseed(uint64_t seed);
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  void fill(uint64_t* out, uint64_t words) {
    for (uint64_t w = 0; w < words; ++w) out[w] = next();
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

struct FrameOutput {
  uint8_t* bits = nullptr;  // shots x columns bytes, row-major: byte (s, c) is flag first_flag + c of shot s
  uint64_t columns = 0;
  int64_t first_flag = 0;  // a flag reference >= 2; column c reads flag number (first_flag + c) mod the modulus
};

// Words per column of a block for a register of n qubits and this many flag rows and shots: whole
// 256-bit groups, as many as keep the block near kFrameBlockBytes.
constexpr uint64_t kFrameBlockBytes = uint64_t(2) << 20;
uint64_t frame_block_words(uint64_t num_qubits, uint64_t flag_rows, uint64_t shots);

// Samples `shots` shots of the program into `out`. `between_blocks` runs after each block (the
// host's interrupt check); it may throw to end the run. Kernels: a test may pass another set.
void sample_frames(const FrameProgram& program, uint64_t shots, uint64_t seed, const FrameOutput& out,
                   const std::function<void()>& between_blocks = nullptr,
                   const FrameKernels& kernels = best_frame_kernels(), uint64_t block_words = 0);

}  // namespace frames
}  // namespace Veltrane
