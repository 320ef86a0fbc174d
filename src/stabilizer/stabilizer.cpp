#include "stabilizer/stabilizer.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "util/bits.h"

namespace {

using Veltrane::lowest_bit_index;

inline uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }
inline uint64_t popcount(uint64_t v) { return static_cast<uint64_t>(__builtin_popcountll(v)); }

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

void pauli_row_multiply(PauliRow a, ConstPauliRow b, uint64_t num_words) {
  best_tableau_kernels().row_multiply(a, b, num_words);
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

// ---- The qubit-major tableau -------------------------------------------------------------------

bool StabilizerRows::has_x(uint64_t i, uint64_t q) const { return state_->at(first_ + i, 2 * q); }

uint16_t StabilizerRows::phase(uint64_t i) const { return state_->row_phase(first_ + i); }

Stabilizer StabilizerRows::copy(uint64_t i) const {
  Stabilizer out(state_->num_qubits);
  state_->read_row(first_ + i, out);
  return out;
}

void StabilizerRows::assign(uint64_t i, const Stabilizer& value) const {
  if (value.num_qubits != state_->num_qubits) throw std::runtime_error("Incompatible stabilizer lengths");
  state_->write_row(first_ + i, value);
}

namespace {
constexpr uint64_t kHugePage = 2ull << 20;
}  // namespace

StabilizerState::TableMemory::TableMemory(uint64_t bytes) {
  if (bytes >= 2 * kHugePage) {
    // Mapped pages are zero and arrive on first touch; the start is put on a huge-page boundary.
    bytes_ = bytes + kHugePage;
    base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) throw std::bad_alloc();
    mapped_ = true;
    const uintptr_t at = reinterpret_cast<uintptr_t>(base_), aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // only a hint
    words_ = reinterpret_cast<uint64_t*>(aligned);
    return;
  }
  base_ = std::calloc(bytes / 8 + 4, 8);
  if (!base_) throw std::bad_alloc();
  const uintptr_t at = reinterpret_cast<uintptr_t>(base_);
  words_ = reinterpret_cast<uint64_t*>((at + 31) / 32 * 32);
}

StabilizerState::TableMemory::~TableMemory() {
  if (mapped_)
    munmap(base_, bytes_);
  else
    std::free(base_);
}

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

// 2n rows and 2n + 2 columns in whole 256-bit groups, so that every line starts on a 32-byte
// boundary and the table is square (it turns into rows in place).
uint64_t column_words_for(uint64_t n) { return (2 * n + 2 + 255) / 256 * 4; }

}  // namespace

StabilizerState::StabilizerState(uint32_t n)
    : num_qubits(n),
      num_generators(n),
      num_words(words_for(n)),
      column_words(column_words_for(n)),
      block_(64 * column_words_for(n) * column_words_for(n) * 8),
      kernels_(&best_tableau_kernels()),
      rows_mask_(column_words_for(n), 0),
      phase_lo_(column_words_for(n), 0),
      phase_hi_(column_words_for(n), 0),
      work_line_(column_words_for(n), 0),
      stabilizers(*this, n),
      destabilizers(*this, 0),
      scratch(n),
      probe(n),
      factor(n),
      engine{clock_seed()} {
  table_ = block_.words();
  factor_weight_ = n / 2;
  for (uint64_t i = 0; i < n; ++i) {
    put_bit(x_col(i), i, true);
    put_bit(z_col(i), n + i, true);
  }
}

void StabilizerState::read_row(uint64_t r, Stabilizer& out) const {
  const uint64_t n = num_qubits;
  for (uint64_t w = 0; w < num_words; ++w) {
    uint64_t xw = 0, zw = 0;
    const uint64_t end = n - 64 * w < 64 ? n - 64 * w : 64;
    for (uint64_t b = 0; b < end; ++b) {
      const uint64_t q = 64 * w + b;
      xw |= static_cast<uint64_t>(at(r, 2 * q)) << b;
      zw |= static_cast<uint64_t>(at(r, 2 * q + 1)) << b;
    }
    out.x.words[w] = xw;
    out.z.words[w] = zw;
  }
  out.phase = row_phase(r);
}

void StabilizerState::write_row(uint64_t r, const Stabilizer& in) {
  const uint64_t sign = 2 * static_cast<uint64_t>(num_qubits);
  for (uint64_t q = 0; q < num_qubits; ++q) {
    put_at(r, 2 * q, in.x.get(q));
    put_at(r, 2 * q + 1, in.z.get(q));
  }
  put_at(r, sign, (in.phase >> 1) & 1);
  put_at(r, sign + 1, in.phase & 1);
}

// One pass over the columns: each column's words of rows p and n + p are read once.
void StabilizerState::move_generator(uint64_t p, const Stabilizer& pauli) {
  const uint64_t g = num_generators + p;
  auto move = [&](uint64_t* col, bool new_bit) {
    const bool old = bit(col, g);
    put_bit(col, p, old);
    put_bit(col, g, new_bit);
    return static_cast<uint64_t>(old);
  };
  uint64_t weight = 0;
  for (uint64_t w = 0; w < num_words; ++w) {
    const uint64_t end = num_qubits - 64 * w < 64 ? num_qubits - 64 * w : 64;
    const uint64_t px_w = pauli.x.words[w], pz_w = pauli.z.words[w];
    uint64_t fx = 0, fz = 0;
    for (uint64_t b = 0; b < end; ++b) {
      const uint64_t q = 64 * w + b;
      fx |= move(x_col(q), (px_w >> b) & 1) << b;
      fz |= move(z_col(q), (pz_w >> b) & 1) << b;
    }
    factor.x.words[w] = fx;
    factor.z.words[w] = fz;
    weight += popcount(fx | fz);
  }
  factor_weight_ = weight;
  const uint64_t imag = move(imag_col(), pauli.phase & 1), sign = move(sign_col(), (pauli.phase >> 1) & 1);
  factor.phase = static_cast<uint16_t>(imag | (sign << 1));
}

void StabilizerState::gather_rows(const uint64_t* sel, uint64_t lo, uint64_t hi, uint64_t count) {
  const uint64_t half = num_words, stride = 2 * half;
  if (gathered_.size() < count * stride) gathered_.resize(count * stride);
  if (gathered_phases_.size() < count) gathered_phases_.resize(count);
  std::fill(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(count * stride), 0);
  uint64_t* const out = gathered_.data();
  for (uint64_t q = 0; q < num_qubits; ++q) {
    const uint64_t* xq = x_col(q);
    const uint64_t* zq = z_col(q);
    const uint64_t qw = q >> 6, qb = q & 63;
    uint64_t k = 0;
    for (uint64_t w = lo; w < hi; ++w) {
      const uint64_t xw = xq[w], zw = zq[w];
      for (uint64_t bits = sel[w]; bits; bits &= bits - 1, ++k) {
        const uint64_t b = lowest_bit_index(bits);
        out[k * stride + qw] |= ((xw >> b) & 1) << qb;
        out[k * stride + half + qw] |= ((zw >> b) & 1) << qb;
      }
    }
  }
  uint64_t k = 0;
  for (uint64_t w = lo; w < hi; ++w)
    for (uint64_t bits = sel[w]; bits; bits &= bits - 1, ++k) gathered_phases_[k] = row_phase(w * 64 + lowest_bit_index(bits));
}

void StabilizerState::px(uint64_t q) {
  gate_layout();
  kernels_->px(z_col(q), sign_col(), column_words); }
void StabilizerState::pz(uint64_t q) {
  gate_layout();
  kernels_->pz(x_col(q), sign_col(), column_words); }
void StabilizerState::py(uint64_t q) {
  gate_layout();
  kernels_->py(x_col(q), z_col(q), sign_col(), column_words); }
void StabilizerState::h(uint64_t q) {
  gate_layout();
  kernels_->h(x_col(q), z_col(q), sign_col(), column_words); }
void StabilizerState::s(uint64_t q) {
  gate_layout();
  kernels_->s(x_col(q), z_col(q), sign_col(), column_words); }
void StabilizerState::s_inv(uint64_t q) {
  gate_layout();
  kernels_->s_inv(x_col(q), z_col(q), sign_col(), column_words); }
void StabilizerState::cnot(uint64_t c, uint64_t t) {
  gate_layout();
  kernels_->cnot(x_col(c), z_col(c), x_col(t), z_col(t), sign_col(), column_words);
}
void StabilizerState::cz(uint64_t a, uint64_t b) {
  gate_layout();
  kernels_->cz(x_col(a), z_col(a), x_col(b), z_col(b), sign_col(), column_words);
}

void StabilizerState::swap(uint64_t a, uint64_t b) {
  cnot(a, b);
  cnot(b, a);
  cnot(a, b);
}

// An entry's qubits are distinct, so its gates run one qubit (or pair) after the other.
void StabilizerState::apply_op(const CliffordBatch::Op& op) {
  const uint64_t base = op.w1 * 64;
  switch (op.kind) {
    case CliffordBatch::CNOT:
      for (uint64_t m = op.mask; m; m &= m - 1) {
        const uint64_t c = base + lowest_bit_index(m);
        cnot(c, static_cast<uint64_t>(static_cast<int64_t>(op.w2 * 64 + lowest_bit_index(m)) + op.shift));
      }
      return;
    case CliffordBatch::CZ:
      cz(base + op.b1, op.w2 * 64 + op.b2);
      return;
    default:
      break;
  }
  for (uint64_t m = op.mask; m; m &= m - 1) single(op.kind, base + lowest_bit_index(m));
}

void StabilizerState::single(CliffordBatch::Kind kind, uint64_t q) {
  switch (kind) {
    case CliffordBatch::H: h(q); return;
    case CliffordBatch::S: s(q); return;
    case CliffordBatch::S_INV: s_inv(q); return;
    case CliffordBatch::X: px(q); return;
    case CliffordBatch::Y: py(q); return;
    case CliffordBatch::Z: pz(q); return;
    default: return;
  }
}

void StabilizerState::apply(const CliffordBatch& batch) {
  for (const CliffordBatch::Op& op : batch.ops) apply_op(op);
}

// The generators are rows n .. 2n - 1 of column x_q; the padding rows after them are 0.
uint64_t StabilizerState::first_generator_with_x_columns(uint64_t q) const {
  const uint64_t n = num_generators;
  const uint64_t* col = x_col(q);
  uint64_t w = n >> 6;
  if (w >= column_words) return n;
  uint64_t bits = col[w] & (~0ull << (n & 63));
  while (!bits) {
    if (++w == column_words) return n;
    bits = col[w];
  }
  return w * 64 + lowest_bit_index(bits) - n;
}

// Generator p is the first with X on q, so P anticommutes with it: the old generator p moves to
// destabilizer p, and every other row with X on q is multiplied by it. All those products have the
// one right factor, so they happen together, column by column; each row's phase terms gather in
// two-bit counters, mod 4.
void StabilizerState::replace_generator(const Stabilizer& pauli, uint64_t q, uint64_t p) {
  const uint64_t n = num_generators, words = column_words;
  move_generator(p, pauli);

  uint64_t* const m = rows_mask_.data();
  const uint64_t* const xq = x_col(q);
  uint64_t lo = words, hi = 0;
  for (uint64_t w = 0; w < words; ++w) {
    m[w] = xq[w];
    if (w == (p >> 6)) m[w] &= ~(1ull << (p & 63));
    if (w == ((n + p) >> 6)) m[w] &= ~(1ull << ((n + p) & 63));
    if (m[w]) {
      if (lo == words) lo = w;
      hi = w + 1;
    }
  }
  if (lo == words) return;
  const uint64_t span = hi - lo;
  uint64_t* const plo = phase_lo_.data();
  uint64_t* const phi = phase_hi_.data();
  for (uint64_t w = lo; w < hi; ++w) plo[w] = phi[w] = 0;

  for (uint64_t w = 0; w < num_words; ++w) {
    const uint64_t fx = factor.x.words[w], fz = factor.z.words[w];
    for (uint64_t bits = fx | fz; bits; bits &= bits - 1) {
      const uint64_t b = lowest_bit_index(bits), j = 64 * w + b;
      const int pauli_j = static_cast<int>(((fx >> b) & 1) | (((fz >> b) & 1) << 1));
      kernels_->multiply_rows(x_col(j) + lo, z_col(j) + lo, m + lo, plo + lo, phi + lo, span, pauli_j);
    }
  }

  // phase <- phase + counters + the factor's phase, mod 4, in the rows of the mask only.
  const uint64_t k0 = 0 - static_cast<uint64_t>(factor.phase & 1), k1 = 0 - static_cast<uint64_t>((factor.phase >> 1) & 1);
  uint64_t* const sg = sign_col();
  uint64_t* const im = imag_col();
  for (uint64_t w = lo; w < hi; ++w) {
    const uint64_t mw = m[w], a0 = im[w], a1 = sg[w];
    const uint64_t s0 = a0 ^ plo[w], s1 = a1 ^ phi[w] ^ (a0 & plo[w]);
    const uint64_t t0 = s0 ^ k0, t1 = s1 ^ k1 ^ (s0 & k0);
    im[w] = (a0 & ~mw) | (t0 & mw);
    sg[w] = (a1 & ~mw) | (t1 & mw);
  }
}

// The product of many rows in a fixed order is one Pauli, whatever way it is computed. Very few
// rows are read out of the columns and multiplied one by one; more are multiplied column by column.
void StabilizerState::multiply_by_generators_of(Stabilizer& acc, uint64_t q) {
  const uint64_t n = num_generators, words = column_words;
  uint64_t* const sel = rows_mask_.data();
  for (uint64_t w = 0; w < words; ++w) sel[w] = 0;
  // Row n + i is selected when destabilizer i (row i) has X on q.
  const uint64_t* const xq = x_col(q);
  const uint64_t shift_words = n >> 6, shift_bits = n & 63;
  uint64_t count = 0;
  for (uint64_t w = 0; w < words_for(n); ++w) {
    uint64_t v = xq[w];
    if (w == n >> 6) v &= ~(~0ull << (n & 63));  // only destabilizer rows
    if (!v) continue;
    count += popcount(v);
    sel[w + shift_words] |= v << shift_bits;
    if (shift_bits && w + shift_words + 1 < words) sel[w + shift_words + 1] |= v >> (64 - shift_bits);
  }
  if (count == 0) return;
  uint64_t lo = words, hi = 0;
  for (uint64_t w = 0; w < words; ++w)
    if (sel[w]) {
      if (lo == words) lo = w;
      hi = w + 1;
    }

  const TableauKernels& k = *kernels_;
  // Reading a row out touches one word in every column; a column pass reads hi - lo words of each.
  const bool by_rows = product_path == ProductPath::automatic ? count <= (hi - lo) / 4 + 1
                                                               : product_path == ProductPath::rows;
  if (by_rows) {
    gather_rows(sel, lo, hi, count);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t* row = gathered_.data() + i * 2 * num_words;
      k.row_multiply(acc.row(), ConstPauliRow{row, row + num_words, gathered_phases_[i]}, num_words);
    }
    return;
  }

  uint64_t t = acc.phase;
  for (uint64_t w = lo; w < hi; ++w) t += 2 * popcount(sign_col()[w] & sel[w]) + popcount(imag_col()[w] & sel[w]);
  ColumnSums sums;
  for (uint64_t j = 0; j < num_qubits; ++j) {
    const uint32_t parities = k.column_product(x_col(j) + lo, z_col(j) + lo, sel + lo, hi - lo, acc.x.get(j),
                                               acc.z.get(j), sums);
    const bool xt = parities & 1, zt = (parities >> 1) & 1;
    t += static_cast<uint64_t>(xt && zt);
    acc.x.set(j, xt);
    acc.z.set(j, zt);
  }
  t += 3 * sums.xz + 2 * (popcount(sums.cross) & 1);
  acc.phase = static_cast<uint16_t>(t & 3);
}

void StabilizerState::append_text(std::string& out) const {
  const uint64_t n = num_qubits;
  const uint64_t line = 2 + 2 * n + 2;  // phase digit, space, bits, '|', bits, newline
  out.reserve(out.size() + (2 * num_generators) * line + 2 * n + 4);
  auto put_row = [&](uint64_t r) {
    out += std::to_string(row_phase(r));
    out += ' ';
    for (uint64_t q = n; q-- > 0;) out += at(r, 2 * q) ? '1' : '0';
    out += '|';
    for (uint64_t q = n; q-- > 0;) out += at(r, 2 * q + 1) ? '1' : '0';
    out += '\n';
  };
  for (uint64_t i = 0; i < num_generators; ++i) put_row(i);
  out.append(2 * n + 3, '-');
  out += '\n';
  for (uint64_t i = 0; i < num_generators; ++i) put_row(n + i);
}

void StabilizerState::copy_bits(uint8_t* x, uint8_t* z, uint8_t* phase) const {
  const uint64_t n = num_qubits, rows = num_rows();
  // 64 rows at a time: in column form each column word is then read once, in row form each line
  // is read in order.
  for (uint64_t first = 0; first < rows; first += 64) {
    const uint64_t end = std::min(rows, first + 64);
    for (uint64_t q = 0; q < n; ++q) {
      for (uint64_t r = first; r < end; ++r) {
        x[r * n + q] = at(r, 2 * q);
        z[r * n + q] = at(r, 2 * q + 1);
      }
    }
    for (uint64_t r = first; r < end; ++r) phase[r] = static_cast<uint8_t>(row_phase(r));
  }
}
