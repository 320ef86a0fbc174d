#include "stabilizer/stabilizer.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "util/target_clones.h"

namespace {

inline uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }
inline uint64_t popcount(uint64_t v) { return static_cast<uint64_t>(__builtin_popcountll(v)); }
// The kernels that count bits get a clone with the popcnt instruction, chosen when the module
// loads; the default clone runs anywhere. Both give the same results.
#define KX_COUNTING_KERNEL KX_TARGET_CLONES("popcnt", "default")
// Adding 2 to a phase in 0..3 is flipping its bit 1.
inline void flip_sign_if(uint16_t& phase, uint64_t bit) { phase ^= static_cast<uint16_t>((bit & 1) << 1); }

}  // namespace

BitString::BitString(uint64_t bits)
    : words(words_for(bits), 0), num_bits(bits), tail_mask(~(~0ull << (bits % 64))) {
  if (bits % 64 == 0) tail_mask = 0;
}

void BitString::set(uint64_t q, bool value) {
  const uint64_t bit = 1ull << (q & 63);
  if (value)
    words[q >> 6] |= bit;
  else
    words[q >> 6] &= ~bit;
}

bool BitString::any() const {
  for (uint64_t w : words)
    if (w) return true;
  return false;
}

// Each factor is rewritten as i^(phase - #Y) Z^z X^x; moving b's Z past a's X costs
// (-1)^|a.x & b.z|, and the result is converted back by adding its own #Y.
KX_COUNTING_KERNEL void pauli_row_multiply(PauliRow a, ConstPauliRow b, uint64_t num_words) {
  uint64_t before = 0, crossing = 0, after = 0;
  for (uint64_t w = 0; w < num_words; ++w) {
    const uint64_t ax = a.x[w], az = a.z[w], bx = b.x[w], bz = b.z[w];
    before += popcount(ax & az) + popcount(bx & bz);
    crossing += popcount(ax & bz);
    const uint64_t nx = ax ^ bx, nz = az ^ bz;
    after += popcount(nx & nz);
    a.x[w] = nx;
    a.z[w] = nz;
  }
  const uint64_t t = *a.phase + 3 * before + b.phase + 2 * crossing + after;
  *a.phase = static_cast<uint16_t>(t & 3);
}

Stabilizer::Stabilizer(uint32_t n) : num_qubits(n), x(n), z(n) {}

void Stabilizer::multiply(const Stabilizer& other) {
  if (other.num_qubits != num_qubits) throw std::runtime_error("Incompatible stabilizer lengths");
  pauli_row_multiply(row(), other.row(), x.words.size());
}

char Stabilizer::pauli(uint64_t q) const {
  static const char names[4] = {'I', 'X', 'Z', 'Y'};
  return names[x.get(q) | (z.get(q) << 1)];
}

PauliRow StabilizerRows::operator[](uint64_t i) const {
  const uint64_t r = first_ + i;
  return {state_->row_x(r), state_->row_z(r), &state_->phases_[r]};
}

bool StabilizerRows::has_x(uint64_t i, uint64_t q) const {
  return (state_->row_x(first_ + i)[q >> 6] >> (q & 63)) & 1;
}

Stabilizer StabilizerRows::copy(uint64_t i) const {
  Stabilizer out(state_->num_qubits);
  const PauliRow row = (*this)[i];
  for (uint64_t w = 0; w < state_->num_words; ++w) {
    out.x.words[w] = row.x[w];
    out.z.words[w] = row.z[w];
  }
  out.phase = *row.phase;
  return out;
}

void StabilizerRows::assign(uint64_t i, const Stabilizer& value) const {
  if (value.num_qubits != state_->num_qubits) throw std::runtime_error("Incompatible stabilizer lengths");
  const PauliRow row = (*this)[i];
  for (uint64_t w = 0; w < state_->num_words; ++w) {
    row.x[w] = value.x.words[w];
    row.z[w] = value.z.words[w];
  }
  *row.phase = value.phase;
}

void StabilizerState::FreeDeleter::operator()(uint64_t* p) const { std::free(p); }

uint64_t StabilizerState::row_bytes(uint64_t n) {
  // Two halves of ceil(n/64) words in each of 2n rows. n is below 2^32, so this cannot overflow.
  return 4 * n * words_for(n) * 8;
}

namespace {
uint64_t clock_seed() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}
}  // namespace

StabilizerState::StabilizerState(uint32_t n)
    : num_qubits(n),
      num_generators(n),
      num_words(words_for(n)),
      rows_(static_cast<uint64_t*>(std::calloc(2 * static_cast<uint64_t>(n) * 2 * words_for(n) + 1, 8))),
      phases_(2 * static_cast<uint64_t>(n), 0),
      stabilizers(*this, n),
      destabilizers(*this, 0),
      scratch(n),
      probe(n),
      engine(clock_seed()) {
  // calloc hands out zero pages lazily, so a large reset costs only the rows it touches here.
  if (!rows_) throw std::bad_alloc();
  for (uint64_t i = 0; i < n; ++i) {
    row_x(i)[i >> 6] = 1ull << (i & 63);
    row_z(n + i)[i >> 6] = 1ull << (i & 63);
  }
}

CliffordBatch::Op CliffordBatch::single_op(Kind kind, uint64_t q) {
  return {kind, 0, 0, 0, q >> 6, 0, 1ull << (q & 63), 0};
}

CliffordBatch::Op CliffordBatch::cnot_op(uint64_t control, uint64_t target) {
  const int shift = static_cast<int>(target & 63) - static_cast<int>(control & 63);
  return {CNOT, 0, 0, static_cast<int8_t>(shift), control >> 6, target >> 6, 1ull << (control & 63),
          1ull << (target & 63)};
}

CliffordBatch::Op CliffordBatch::cz_op(uint64_t a, uint64_t b) {
  return {CZ, static_cast<uint8_t>(a & 63), static_cast<uint8_t>(b & 63), 0, a >> 6, b >> 6, 0, 0};
}

namespace {

// How far back a gate looks for a gate to merge with.
constexpr size_t kMergeLookback = 16;

// Whether an op acts on qubit (word w, bit mask `bit`).
bool touches(const CliffordBatch::Op& op, uint64_t w, uint64_t bit) {
  switch (op.kind) {
    case CliffordBatch::CNOT:
      return (op.w1 == w && (op.mask & bit)) || (op.w2 == w && (op.target_mask & bit));
    case CliffordBatch::CZ:
      return (op.w1 == w && (1ull << op.b1) == bit) || (op.w2 == w && (1ull << op.b2) == bit);
    default:
      return op.w1 == w && (op.mask & bit);
  }
}

// Bits at target positions moved to control positions, and back.
inline uint64_t to_control(uint64_t v, int shift) { return shift >= 0 ? v >> shift : v << -shift; }
inline uint64_t to_target(uint64_t v, int shift) { return shift >= 0 ? v << shift : v >> -shift; }

}  // namespace

// Walking back, a gate may pass every op that does not act on its qubits (gates on disjoint
// qubits commute) and joins the first op of its kind and words whose qubits it does not share.
void CliffordBatch::single(Kind kind, uint64_t q) {
  const uint64_t w = q >> 6, bit = 1ull << (q & 63);
  const size_t stop = ops.size() > kMergeLookback ? ops.size() - kMergeLookback : 0;
  for (size_t i = ops.size(); i-- > stop;) {
    Op& op = ops[i];
    if (touches(op, w, bit)) break;
    if (op.kind == kind && op.w1 == w) {
      op.mask |= bit;
      return;
    }
  }
  ops.push_back(single_op(kind, q));
}

void CliffordBatch::cnot(uint64_t control, uint64_t target) {
  const Op mine = cnot_op(control, target);
  const size_t stop = ops.size() > kMergeLookback ? ops.size() - kMergeLookback : 0;
  for (size_t i = ops.size(); i-- > stop;) {
    Op& op = ops[i];
    if (touches(op, mine.w1, mine.mask) || touches(op, mine.w2, mine.target_mask)) break;
    if (op.kind == CNOT && op.w1 == mine.w1 && op.w2 == mine.w2 && op.shift == mine.shift) {
      op.mask |= mine.mask;
      op.target_mask |= mine.target_mask;
      return;
    }
  }
  ops.push_back(mine);
}

void CliffordBatch::cz(uint64_t a, uint64_t b) { ops.push_back(cz_op(a, b)); }

// One gate on rows first_row .. end_row - 1. One-qubit gates act on every qubit of the mask at
// once; each qubit flips the sign under its own condition, so the sign flips by the parity of
// the count.
KX_COUNTING_KERNEL void StabilizerState::apply_op(const CliffordBatch::Op& op, uint64_t first_row,
                                                 uint64_t end_row) {
  // Locals, so that stores through row pointers cannot make the compiler reload them.
  uint64_t* const base = rows_.get();
  uint16_t* const phases = phases_.data();
  const uint64_t stride = 2 * num_words, z_at = num_words;
  const uint64_t w = op.w1, m = op.mask;
  auto parity = [](uint64_t v) { return static_cast<uint64_t>(__builtin_parityll(v)); };
  switch (op.kind) {
    case CliffordBatch::X:
      for (uint64_t r = first_row; r < end_row; ++r) flip_sign_if(phases[r], parity(base[r * stride + z_at + w] & m));
      return;
    case CliffordBatch::Z:
      for (uint64_t r = first_row; r < end_row; ++r) flip_sign_if(phases[r], parity(base[r * stride + w] & m));
      return;
    case CliffordBatch::Y:
      for (uint64_t r = first_row; r < end_row; ++r) {
        const uint64_t* row = base + r * stride;
        flip_sign_if(phases[r], parity((row[w] ^ row[z_at + w]) & m));
      }
      return;
    case CliffordBatch::H:
      for (uint64_t r = first_row; r < end_row; ++r) {
        uint64_t* row = base + r * stride;
        const uint64_t x = row[w], z = row[z_at + w];
        flip_sign_if(phases[r], parity(x & z & m));
        const uint64_t differ = (x ^ z) & m;
        row[w] = x ^ differ;
        row[z_at + w] = z ^ differ;
      }
      return;
    case CliffordBatch::S:
      for (uint64_t r = first_row; r < end_row; ++r) {
        uint64_t* row = base + r * stride;
        const uint64_t x = row[w], z = row[z_at + w];
        flip_sign_if(phases[r], parity(x & z & m));
        row[z_at + w] = z ^ (x & m);
      }
      return;
    case CliffordBatch::S_INV:
      for (uint64_t r = first_row; r < end_row; ++r) {
        uint64_t* row = base + r * stride;
        const uint64_t x = row[w], z = row[z_at + w];
        flip_sign_if(phases[r], parity(x & ~z & m));
        row[z_at + w] = z ^ (x & m);
      }
      return;
    case CliffordBatch::CNOT: {
      // Every control bit of the mask with its target `shift` bits away; controls and targets
      // are distinct qubits, so reading all four words before writing is exact.
      const uint64_t wc = op.w1, wt = op.w2;
      const int shift = op.shift;
      if ((m & (m - 1)) == 0) {
        // One control: bit tests are cheaper than aligning whole words.
        const uint64_t bc = static_cast<uint64_t>(__builtin_ctzll(m)), bt = bc + static_cast<uint64_t>(shift);
        for (uint64_t r = first_row; r < end_row; ++r) {
          uint64_t* x = base + r * stride;
          uint64_t* z = x + z_at;
          const uint64_t xc = (x[wc] >> bc) & 1, zc = (z[wc] >> bc) & 1;
          const uint64_t xt = (x[wt] >> bt) & 1, zt = (z[wt] >> bt) & 1;
          flip_sign_if(phases[r], xc & zt & ~(xt ^ zc));
          x[wt] ^= xc << bt;
          z[wc] ^= zt << bc;
        }
        return;
      }
      for (uint64_t r = first_row; r < end_row; ++r) {
        uint64_t* x = base + r * stride;
        uint64_t* z = x + z_at;
        const uint64_t xcw = x[wc], zcw = z[wc], xtw = x[wt], ztw = z[wt];
        const uint64_t xc = xcw & m, zc = zcw & m;
        const uint64_t xt = to_control(xtw, shift) & m, zt = to_control(ztw, shift) & m;
        flip_sign_if(phases[r], parity(xc & zt & ~(xt ^ zc)));
        x[wt] = xtw ^ to_target(xc, shift);
        z[wc] = zcw ^ zt;
      }
      return;
    }
    case CliffordBatch::CZ: {
      const uint64_t wa = op.w1, ba = op.b1, wb = op.w2, bb = op.b2;
      for (uint64_t r = first_row; r < end_row; ++r) {
        const uint64_t* x = base + r * stride;
        uint64_t* z = base + r * stride + z_at;
        const uint64_t xa = (x[wa] >> ba) & 1, xb = (x[wb] >> bb) & 1;
        const uint64_t za = (z[wa] >> ba) & 1, zb = (z[wb] >> bb) & 1;
        flip_sign_if(phases[r], xa & xb & (za ^ zb));
        z[wa] ^= xb << ba;
        z[wb] ^= xa << bb;
      }
      return;
    }
  }
}

void StabilizerState::apply(const CliffordBatch& batch) {
  if (batch.empty()) return;
  // Blocks of rows that stay in a core's first-level cache while every queued gate passes.
  constexpr uint64_t kBlockBytes = 32 * 1024;
  const uint64_t row_size = 2 * num_words * 8, rows = num_rows();
  const uint64_t block = row_size >= kBlockBytes ? 1 : kBlockBytes / row_size;
  for (uint64_t first = 0; first < rows; first += block) {
    const uint64_t end = first + block < rows ? first + block : rows;
    for (const CliffordBatch::Op& op : batch.ops) apply_op(op, first, end);
  }
}

void StabilizerState::px(uint64_t q) { apply_op(CliffordBatch::single_op(CliffordBatch::X, q), 0, num_rows()); }
void StabilizerState::py(uint64_t q) { apply_op(CliffordBatch::single_op(CliffordBatch::Y, q), 0, num_rows()); }
void StabilizerState::pz(uint64_t q) { apply_op(CliffordBatch::single_op(CliffordBatch::Z, q), 0, num_rows()); }
void StabilizerState::h(uint64_t q) { apply_op(CliffordBatch::single_op(CliffordBatch::H, q), 0, num_rows()); }
void StabilizerState::s(uint64_t q) { apply_op(CliffordBatch::single_op(CliffordBatch::S, q), 0, num_rows()); }
void StabilizerState::s_inv(uint64_t q) {
  apply_op(CliffordBatch::single_op(CliffordBatch::S_INV, q), 0, num_rows());
}
void StabilizerState::cnot(uint64_t c, uint64_t t) { apply_op(CliffordBatch::cnot_op(c, t), 0, num_rows()); }
void StabilizerState::cz(uint64_t a, uint64_t b) { apply_op(CliffordBatch::cz_op(a, b), 0, num_rows()); }

void StabilizerState::swap(uint64_t a, uint64_t b) {
  cnot(a, b);
  cnot(b, a);
  cnot(a, b);
}

void StabilizerState::set_zero_z(Stabilizer& row, uint64_t q) const {
  for (uint64_t w = 0; w < num_words; ++w) row.x.words[w] = row.z.words[w] = 0;
  row.z.set(q, true);
  row.phase = 0;
}

uint64_t StabilizerState::first_generator_with_x(uint64_t q) const {
  uint64_t p = 0;
  while (p < num_generators && !stabilizers.has_x(p, q)) ++p;
  return p;
}

// Generator p is the first with X on q, so P anticommutes with it: the old generator p moves to
// destabilizer p, and every other row that anticommutes with P is multiplied by it.
void StabilizerState::replace_generator(const Stabilizer& pauli, uint64_t q, uint64_t p) {
  const PauliRow gen = stabilizers[p], destab = destabilizers[p];
  for (uint64_t w = 0; w < num_words; ++w) {
    destab.x[w] = gen.x[w];
    destab.z[w] = gen.z[w];
  }
  *destab.phase = *gen.phase;
  stabilizers.assign(p, pauli);
  const ConstPauliRow old{destab.x, destab.z, *destab.phase};
  for (uint64_t i = 0; i < num_generators; ++i) {
    if (i == p) continue;
    if (destabilizers.has_x(i, q)) pauli_row_multiply(destabilizers[i], old, num_words);
    if (stabilizers.has_x(i, q)) pauli_row_multiply(stabilizers[i], old, num_words);
  }
}

template <>
void StabilizerState::project_qubit<Clifford::Z>(const Stabilizer& pauli, uint64_t q) {
  const uint64_t p = first_generator_with_x(q);
  if (p < num_generators) {
    replace_generator(pauli, q, p);
    return;
  }
  scratch = pauli;
  for (uint64_t i = 0; i < num_generators; ++i)
    if (destabilizers.has_x(i, q)) pauli_row_multiply(scratch.row(), stabilizers[i], num_words);
  if (scratch.is_identity()) {
    if (scratch.phase == 2) throw std::runtime_error("Cannot project onto orthogonal state");
    return;
  }
  // A complete tableau generates every Pauli that commutes with all of its generators, so a
  // residue here means the tableau itself is broken.
  throw std::runtime_error("Error: stabilizer tableau is inconsistent.");
}

template <>
uint32_t StabilizerState::measure_qubit<Clifford::Z>(uint64_t q) {
  set_zero_z(probe, q);
  const uint64_t p = first_generator_with_x(q);
  if (p == num_generators) {
    for (uint64_t i = 0; i < num_generators; ++i)
      if (destabilizers.has_x(i, q)) pauli_row_multiply(probe.row(), stabilizers[i], num_words);
    if (probe.is_identity() && (probe.phase == 0 || probe.phase == 2)) return probe.phase == 2 ? 1 : 0;
  }
  const uint32_t b = static_cast<uint32_t>((engine() >> 1) & 1);
  probe.phase = static_cast<uint16_t>(2 * b);
  if (p < num_generators)
    replace_generator(probe, q, p);  // the projection would find the same generator again
  else
    project_qubit<Clifford::Z>(probe, q);
  return 2 + b;
}

bool StabilizerState::z_outcome_is_random(uint64_t q) const { return first_generator_with_x(q) < num_generators; }

int StabilizerState::deterministic_z_outcome(uint64_t q) {
  set_zero_z(probe, q);
  for (uint64_t i = 0; i < num_generators; ++i)
    if (destabilizers.has_x(i, q)) pauli_row_multiply(probe.row(), stabilizers[i], num_words);
  if (!probe.is_identity()) return -1;
  if (probe.phase == 0) return 0;
  if (probe.phase == 2) return 1;
  return -1;
}

void StabilizerState::append_text(std::string& out) const {
  const uint64_t n = num_qubits;
  const uint64_t line = 2 + 2 * n + 2;  // phase digit, space, bits, '|', bits, newline
  out.reserve(out.size() + (2 * num_generators) * line + 2 * n + 4);
  auto put_row = [&](uint64_t r) {
    out += std::to_string(phases_[r]);
    out += ' ';
    const uint64_t* x = row_x(r);
    const uint64_t* z = row_z(r);
    for (uint64_t q = n; q-- > 0;) out += ((x[q >> 6] >> (q & 63)) & 1) ? '1' : '0';
    out += '|';
    for (uint64_t q = n; q-- > 0;) out += ((z[q >> 6] >> (q & 63)) & 1) ? '1' : '0';
    out += '\n';
  };
  for (uint64_t i = 0; i < num_generators; ++i) put_row(i);
  out.append(2 * n + 3, '-');
  out += '\n';
  for (uint64_t i = 0; i < num_generators; ++i) put_row(n + i);
}
