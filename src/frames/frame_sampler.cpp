/*
 * Replays a compiled program over a bit matrix in which one column of words holds one frame
 * component or flag for a whole block of shots, so a gate becomes a few word-wise XORs or swaps.
 * sample_frames lays out one allocation, reseeds the generator for each block, walks the ops in
 * order and then transposes the requested flag rows into the caller's bytes. Measurements turn
 * frame bits into flag rows, and later conditions, NANDs and readout errors read those rows back,
 * so op order matters. The noise helpers change the same columns in place and share the block's
 * generator with the random fills.
 */
#include "frames/frame_sampler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "stabilizer/tableau_kernels.h"

namespace Veltrane {
namespace frames {

namespace {

// SplitMix64: seeds the block generators, so that neighbouring blocks share no state.
uint64_t splitmix(uint64_t& state) {
  // The caller's state advances on each call, which lets one seed yield a series of different
  // words.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Has to equal the modulus by which the program's row table is keyed, or output columns would look
// up the wrong flags.
constexpr uint64_t kFlagModulus = 100000000;

// 32-byte aligned words, zeroed.
class Words {
 public:
  explicit Words(uint64_t count) {
    // The four spare words are 32 bytes, enough for the round-up below: a base 16 bytes past a
    // boundary moves up by 16 and still leaves `count` words.
    base_ = std::calloc(count + 4, sizeof(uint64_t));
    if (!base_) throw std::bad_alloc();
    const uintptr_t at = reinterpret_cast<uintptr_t>(base_);
    words_ = reinterpret_cast<uint64_t*>((at + 31) / 32 * 32);
  }
  // Frees the pointer calloc returned; words_ may lie past it and cannot be passed to free.
  ~Words() { std::free(base_); }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  uint64_t* get() const { return words_; }

 private:
  void* base_;
  uint64_t* words_;
};

// Byte i of spread[b] is bit i of b: eight output bytes per table look-up.
struct Spread {
  uint64_t table[256];
  Spread() {
    for (unsigned b = 0; b < 256; ++b) {
      uint64_t v = 0;
      // For b = 5, bits 0 and 2 are set and the word is 0x00010001. Copying it out as bytes in bit
      // order relies on a little-endian machine.
      for (unsigned i = 0; i < 8; ++i) v |= static_cast<uint64_t>((b >> i) & 1) << (8 * i);
      table[b] = v;
    }
  }
};
const Spread spread;

}  // namespace

// `seed` is a by-value copy that splitmix advances, so the four state words differ while the
// caller's variable stays as it was.
void FrameRandom::reseed(uint64_t seed) {
  for (uint64_t& s : s_) s = splitmix(seed);
}

uint8_t pick_pattern(const FrameNoise& noise, double u) {
  const std::vector<double>& c = noise.cumulative;
  // With cumulative {1, 3, 6} and u = 0.4 the target is 2.4, and the first larger entry is 3, so
  // event 1 is chosen. The strict comparison skips a leading event of zero weight even at u = 0.
  // The list must not be empty.
  const double target = u * c.back();
  for (size_t i = 0; i + 1 < c.size(); ++i)
    if (c[i] > target) return noise.pattern[i];
  return noise.pattern.back();
}

namespace {

inline bool bit_at(const uint64_t* column, uint64_t shot) { return (column[shot >> 6] >> (shot & 63)) & 1; }
inline void flip_at(uint64_t* column, uint64_t shot) { column[shot >> 6] ^= uint64_t(1) << (shot & 63); }

}  // namespace

void apply_pauli_noise(const FrameNoise& noise, FrameRandom& rng, uint64_t shots, uint64_t* x0, uint64_t* z0,
                       uint64_t* x1, uint64_t* z1, const uint64_t* cond) {
  uint64_t* const columns[4] = {x0, z0, x1, z1};
  for_each_event(rng, noise.p, shots, [&](uint64_t shot, double u) {
    const uint8_t pattern = pick_pattern(noise, u);
    // Tested after the draw, so the number of random words consumed does not depend on the flags.
    if (cond && !bit_at(cond, shot)) return;
    for (unsigned k = 0; k < 4; ++k)
      if (((pattern >> k) & 1) && columns[k]) flip_at(columns[k], shot);
  });
}

void apply_readout_noise(const FrameNoise* noises, FrameRandom& rng, uint64_t shots, unsigned count,
                         uint64_t* const* columns, const bool* invert, const bool* constant, const uint64_t* cond,
                         uint64_t* flips, uint64_t words) {
  std::fill(flips, flips + count * words, uint64_t(0));
  // The value as the program reads it, flag k at bit k: a stored 0 in an inverted row counts as 1,
  // and a null column contributes its constant.
  auto value_of = [&](uint64_t shot) {
    unsigned v = 0;
    for (unsigned k = 0; k < count; ++k)
      v |= unsigned(columns[k] ? bit_at(columns[k], shot) != invert[k] : constant[k]) << k;
    return v;
  };
  // The flips are gathered first: a flag changed by one value's draw must not meet the next's.
  for (unsigned value = 0; value < (1u << count); ++value)
    for_each_event(rng, noises[value].p, shots, [&](uint64_t shot, double u) {
      const uint8_t pattern = pick_pattern(noises[value], u);
      // Events are drawn for each possible value over the whole block, but a shot accepts those of
      // the value it holds: with two flags both reading 1, just noises[3] can flip it.
      if ((cond && !bit_at(cond, shot)) || value_of(shot) != value) return;
      for (unsigned k = 0; k < count; ++k)
        if ((pattern >> k) & 1) flip_at(flips + k * words, shot);
    });
  // XOR on the stored bit flips the value read whether or not the row is inverted, so `invert`
  // plays no part here.
  for (unsigned k = 0; k < count; ++k)
    if (columns[k])
      for (uint64_t w = 0; w < words; ++w) columns[k][w] ^= flips[k * words + w];
}

uint64_t frame_block_words(uint64_t num_qubits, uint64_t flag_rows, uint64_t shots) {
  const uint64_t columns = 2 * num_qubits + flag_rows + 4;
  // 5000 qubits and 5000 flag rows make 15004 columns, 480128 bytes per 256-shot group, so 4
  // groups fit in 2 MiB. The cap of 16 groups is 4096 shots; the floor of one group lets a very
  // wide register exceed the target size.
  uint64_t groups = kFrameBlockBytes / (columns * 32);
  groups = std::max<uint64_t>(1, std::min<uint64_t>(groups, 16));
  // Keeps short runs from computing unused shots: 300 shots need 2 groups, hence 8 words.
  const uint64_t needed = std::max<uint64_t>(1, (shots + 255) / 256);
  return 4 * std::min(groups, needed);
}

void sample_frames(const FrameProgram& program, uint64_t shots, uint64_t seed, const FrameOutput& out,
                   const std::function<void()>& between_blocks, const FrameKernels& k, uint64_t block_words) {
  if (shots == 0) return;
  const uint64_t W = block_words ? block_words : frame_block_words(program.max_qubits, program.flag_rows, shots);
  if (W == 0 || W % 4) throw std::invalid_argument("frame blocks are whole 256-bit groups");
  const uint64_t shots_per_block = 64 * W;
  const uint64_t n = program.max_qubits, f = program.flag_rows;
  // Frame columns (x, z per qubit), flag rows, a zero row, a ones row, three work rows.
  Words block((2 * n + f + 5) * W);
  uint64_t* const frame = block.get();
  uint64_t* const flags = frame + 2 * n * W;
  // Stays zero from the allocation on, as it is handed out through const pointers; constant
  // literals, untouched flags and padding all read it.
  uint64_t* const zeros = flags + f * W;
  uint64_t* const ones = zeros + W;
  uint64_t* const work = ones + W;
  uint64_t* const work2 = work + W;
  uint64_t* const work3 = work2 + W;
  std::fill(ones, ones + W, ~uint64_t(0));
  auto x = [&](uint32_t q) { return frame + 2 * static_cast<uint64_t>(q) * W; };
  auto z = [&](uint32_t q) { return frame + (2 * static_cast<uint64_t>(q) + 1) * W; };
  // A flag literal as a column: a flag row (inverted into `into` when asked), or a constant row.
  auto lit = [&](const FlagLit& l, uint64_t* into) -> const uint64_t* {
    if (l.row < 0) return l.invert ? ones : zeros;
    const uint64_t* row = flags + static_cast<uint64_t>(l.row) * W;
    if (!l.invert) return row;
    // Inverts into scratch because the flag row itself must keep its value. Literals in use at the
    // same time need different scratch rows.
    k.copy_flipped(into, row, ~uint64_t(0), W);
    return into;
  };
  // The output columns' rows (zeros for a flag the stream never touches).
  std::vector<const uint64_t*> out_rows(out.columns);
  for (uint64_t c = 0; c < out.columns; ++c) {
    // Resolved once for the run, since the rows keep their addresses from block to block.
    const uint64_t number = (static_cast<uint64_t>(out.first_flag) + c) % kFlagModulus;
    const int32_t r = program.row_of(number);
    out_rows[c] = r < 0 ? zeros : flags + static_cast<uint64_t>(r) * W;
  }
  const TableauKernels& tk = best_tableau_kernels();
  alignas(32) uint64_t square[256 * 4];
  const PauliFactor* factors = program.factors.data();

  FrameRandom rng;
  uint64_t seeder = seed;
  for (uint64_t first_shot = 0; first_shot < shots; first_shot += shots_per_block) {
    // A block's bits depend on the seed, its index and W. As W can change with the shot count, a
    // longer run need not begin with the shots of a shorter one.
    rng.reseed(splitmix(seeder));
    const uint64_t in_block = std::min(shots_per_block, shots - first_shot);
    // Frames are not cleared here: the reset that opens the stream overwrites them. Flags have no
    // such op, and stale ones would leak into this block's conditions.
    std::fill(flags, flags + f * W, uint64_t(0));
    for (const FrameOp& op : program.ops) {
      switch (op.kind) {
        case FrameOpKind::reset:
          // |0> is stabilized by every Z: random Z components give the same state, and they
          // are what turns into the random outcomes later.
          for (uint32_t q = 0; q < op.a; ++q) {
            std::fill(x(q), x(q) + W, uint64_t(0));
            rng.fill(z(q), W);
          }
          break;
        case FrameOpKind::exchange:
          k.exchange(x(op.a), z(op.a), W);
          break;
        case FrameOpKind::z_from_x:
          k.xor_into(z(op.a), x(op.a), W);
          break;
        case FrameOpKind::x_from_z:
          k.xor_into(x(op.a), z(op.a), W);
          break;
        case FrameOpKind::cx:
          k.cx(x(op.a), z(op.a), x(op.b), z(op.b), W);
          break;
        case FrameOpKind::cz:
          k.cz(x(op.a), z(op.a), x(op.b), z(op.b), W);
          break;
        case FrameOpKind::swap:
          k.exchange(x(op.a), x(op.b), W);
          k.exchange(z(op.a), z(op.b), W);
          break;
        case FrameOpKind::pauli_if: {
          // The mask has a bit per shot, so the XORs below multiply the product into just the
          // selected frames; a Y factor (3) touches both columns.
          const uint64_t* m = lit(op.cond, work);
          for (uint32_t i = 0; i < op.count; ++i) {
            const PauliFactor& p = factors[op.first + i];
            if (p.pauli & 1) k.xor_into(x(p.qubit), m, W);
            if (p.pauli & 2) k.xor_into(z(p.qubit), m, W);
          }
          break;
        }
        case FrameOpKind::rotate:
        case FrameOpKind::measure_pauli: {
          // Whether each shot's frame anticommutes with the product.
          std::fill(work, work + W, uint64_t(0));
          // Parity over the factors: X meets the frame's Z bit, Z its X bit, and Y either one but
          // not both. For the product XX and a frame of Z on both qubits, 1 ^ 1 = 0, so they
          // commute.
          for (uint32_t i = 0; i < op.count; ++i) {
            const PauliFactor& p = factors[op.first + i];
            if (p.pauli == 1)
              k.xor_into(work, z(p.qubit), W);
            else if (p.pauli == 2)
              k.xor_into(work, x(p.qubit), W);
            else
              k.xor2_into(work, x(p.qubit), z(p.qubit), W);
          }
          // For a rotation the product goes to the anticommuting shots. The parity has to be
          // finished before the loop below changes the columns it was read from.
          const uint64_t* times = work;
          if (op.kind == FrameOpKind::measure_pauli) {
            if (op.dest >= 0)
              k.copy_flipped(flags + static_cast<uint64_t>(op.dest) * W, work, op.ref_bit ? ~uint64_t(0) : 0, W);
            // A determined outcome means the product is already a stabilizer up to sign, so
            // multiplying it into the frame would change nothing.
            if (!op.random) break;
            // A random outcome: the product joins the stabilizers, with a random sign per shot.
            rng.fill(work2, W);
            times = work2;
          }
          for (uint32_t i = 0; i < op.count; ++i) {
            const PauliFactor& p = factors[op.first + i];
            if (p.pauli & 1) k.xor_into(x(p.qubit), times, W);
            if (p.pauli & 2) k.xor_into(z(p.qubit), times, W);
          }
          break;
        }
        case FrameOpKind::measure_z:
        case FrameOpKind::write: {
          uint64_t* xq = x(op.a);
          // The frame's X bit is what flips a Z outcome against the reference, so it must be
          // stored before a write clears it.
          if (op.dest >= 0)
            k.copy_flipped(flags + static_cast<uint64_t>(op.dest) * W, xq, op.ref_bit ? ~uint64_t(0) : 0, W);
          // The write's correction X differs between a shot and the reference exactly where the
          // outcomes differ, which clears the frame's X bit.
          if (op.kind == FrameOpKind::write) std::fill(xq, xq + W, uint64_t(0));
          // Z now stabilizes the qubit, so a random Z leaves the state alone. A later exchange
          // turns it into a random X bit, making the next measurement a fresh coin toss.
          if (op.random) {
            rng.fill(work, W);
            k.xor_into(z(op.a), work, W);
          }
          break;
        }
        case FrameOpKind::nand: {
          // Three scratch rows, since all three literals may be inverted. Shots outside the
          // condition keep their old flag, and a set ref_bit stores (a and b) in place of its
          // negation.
          const uint64_t* c = lit(op.cond, work);
          const uint64_t* a = lit(op.in1, work2);
          const uint64_t* b = lit(op.in2, work3);
          k.nand_into(flags + static_cast<uint64_t>(op.dest) * W, a, b, c, op.ref_bit ? ~uint64_t(0) : 0, W);
          break;
        }
        case FrameOpKind::noise: {
          // A constant-true condition becomes null, which spares the per-shot test; a
          // constant-false one still draws its events but applies none.
          const uint64_t* c = op.cond.row < 0 && op.cond.invert ? nullptr : lit(op.cond, work);
          const bool two = op.count == 2;
          apply_pauli_noise(program.noises[op.first], rng, in_block, x(op.a), z(op.a), two ? x(op.b) : nullptr,
                            two ? z(op.b) : nullptr, c);
          break;
        }
        case FrameOpKind::readout: {
          const uint64_t* c = op.cond.row < 0 && op.cond.invert ? nullptr : lit(op.cond, work);
          uint64_t* columns[2] = {nullptr, nullptr};
          bool invert[2] = {false, false}, constant[2] = {false, false};
          for (unsigned b = 0; b < op.count; ++b) {
            const FlagLit& l = b == 0 ? op.in1 : op.in2;
            if (l.row >= 0)
              columns[b] = flags + static_cast<uint64_t>(l.row) * W;
            else
              constant[b] = l.invert;
            // Has an effect just for a real row; for a constant the value is already complete in
            // `constant`.
            invert[b] = l.invert;
          }
          // work2 and work3 lie next to each other: the flips of two flags.
          apply_readout_noise(&program.noises[op.first], rng, in_block, op.count, columns, invert, constant, c, work2,
                              W);
          break;
        }
      }
    }

    // The block's shots into the caller's rows: 256 columns x 256 shots at a time, turned into
    // shot-major lines by the tableau's bit transpose, then spread to one byte per bit.
    for (uint64_t c0 = 0; c0 < out.columns; c0 += 256) {
      const uint64_t cols = std::min<uint64_t>(256, out.columns - c0);
      for (uint64_t g = 0; g * 256 < in_block; ++g) {
        for (uint64_t j = 0; j < 256; ++j) {
          // Row j holds flag c0 + j for 256 shots; after the transpose, row s holds the flags of
          // shot s. With 301 columns the second pass has 45 real rows and pads the rest with
          // zeros.
          const uint64_t* src = j < cols ? out_rows[c0 + j] + 4 * g : zeros;
          std::memcpy(square + 4 * j, src, 32);
        }
        tk.transpose_square(square, 4);
        // The last group may be partial: 1000 shots leave 232 for g = 3, and the surplus simulated
        // shots are dropped.
        const uint64_t here = std::min<uint64_t>(256, in_block - 256 * g);
        for (uint64_t s = 0; s < here; ++s) {
          uint8_t* dst = out.bits + (first_shot + 256 * g + s) * out.columns + c0;
          const auto* line = reinterpret_cast<const uint8_t*>(square + 4 * s);
          uint64_t c = 0;
          for (; c + 8 <= cols; c += 8) std::memcpy(dst + c, &spread.table[line[c / 8]], 8);
          // For 45 columns five look-ups write 40 bytes and this copies the last 5; a full 8 would
          // run into the next shot's row.
          if (c < cols) std::memcpy(dst + c, &spread.table[line[c / 8]], cols - c);
        }
      }
    }
    // Runs once the block's rows are written, so if it throws, the finished shots stay in the
    // caller's array and the block's memory is released by unwinding.
    if (between_blocks) between_blocks();
  }
}

}  // namespace frames
}  // namespace Veltrane
