#pragma once
// Pauli-frame sampling of a compiled Clifford stream: the shots go in blocks of up to a few
// thousand, each block's frames and flags packed one bit per shot into word columns and pushed
// through the program together; at the end of a block the flags the caller asked for are written
// straight into its shots x columns byte array. Memory is the program plus one block (a few MB),
// whatever the shot count.
#include <cmath>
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
  // Uniform in [0, 1), 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Noise into a block of frames: `shots` shots, bit s of a column at word s / 64. The draws come from
// `rng` in the order of the shots, so a seeded block repeats.
//
// Calls on_event(shot, u) for every shot that an event of probability `p` reaches, in order of
// the shots, with u uniform in [0, 1) for the event's own choice (FrameNoise::cumulative). Rare
// events skip over the shots between them (geometric gaps); common ones take one draw per shot.
template <typename F>
void for_each_event(FrameRandom& rng, double p, uint64_t shots, F&& on_event) {
  if (!(p > 0.0)) return;
  if (p >= 0.25) {
    // Given u < p, u / p is uniform in [0, 1): one draw decides both.
    for (uint64_t s = 0; s < shots; ++s) {
      const double u = rng.uniform();
      if (u < p) on_event(s, p >= 1.0 ? rng.uniform() : u / p);
    }
    return;
  }
  const double scale = 1.0 / std::log1p(-p);
  for (uint64_t s = 0;; ++s) {
    const double gap = std::floor(std::log(1.0 - rng.uniform()) * scale);  // shots without an event
    if (!(gap < static_cast<double>(shots - s))) return;
    s += static_cast<uint64_t>(gap);
    on_event(s, rng.uniform());
  }
}

// The event of a FrameNoise for a uniform u: its pattern.
uint8_t pick_pattern(const FrameNoise& noise, double u);

// A Pauli channel's errors: in each shot where `cond` has its bit (null: every shot), an event's
// pattern XORed into the columns x0, z0, x1, z1 (x1 and z1 null for a channel of one qubit).
void apply_pauli_noise(const FrameNoise& noise, FrameRandom& rng, uint64_t shots, uint64_t* x0, uint64_t* z0,
                       uint64_t* x1, uint64_t* z1, const uint64_t* cond);

// A readout error on one or two flag columns (`count`; a null column reads as `constant[k]` and
// is not written): per shot, the value the flags hold picks its draw `noises[value]`, and the
// event's pattern flips the flags, where `cond` has its bit (null: every shot). `flips` is
// scratch of `count` columns of the block's words, `words` long each.
void apply_readout_noise(const FrameNoise* noises, FrameRandom& rng, uint64_t shots, unsigned count,
                         uint64_t* const* columns, const bool* invert, const bool* constant, const uint64_t* cond,
                         uint64_t* flips, uint64_t words);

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
