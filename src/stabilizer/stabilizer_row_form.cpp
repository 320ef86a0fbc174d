// The row form of the tableau: runs of measurements may turn the square table into rows, where
// each measurement step is whole-row products, and the choice between the two forms.
#include <algorithm>
#include <cstdint>

#include "stabilizer/stabilizer.h"

namespace {
inline uint64_t popcount(uint64_t v) { return static_cast<uint64_t>(__builtin_popcountll(v)); }
}  // namespace

// A measurement on the columns touches one word of every column per row it reads or changes; on
// the rows it touches whole rows. Turning the table costs a few passes over it, which a run of
// measurements repays.

bool StabilizerState::measure_on_rows(uint64_t q) {
  if (measure_layout == MeasureLayout::columns) {
    to_columns();
    return false;
  }
  if (rows_form_) return true;
  if (measure_layout == MeasureLayout::automatic) {
    const uint64_t n = num_generators, words = column_words;
    const uint64_t* const xq = x_col(q);
    uint64_t count = 0, lo = words, hi = 0;
    const uint64_t p = first_generator_with_x_columns(q);  // still on the columns here
    // The rows a random outcome multiplies, or the destabilizers that pick generators.
    const uint64_t end = p < n ? words : (n + 63) / 64;
    for (uint64_t w = 0; w < end; ++w) {
      uint64_t v = xq[w];
      if (p == n && w == n >> 6) v &= ~(~0ull << (n & 63));
      if (!v) continue;
      count += popcount(v);
      if (lo == words) lo = w;
      hi = w + 1;
    }
    const uint64_t span = hi > lo ? hi - lo : 0;
    uint64_t on_columns, on_rows;
    step_costs(p < n, count, span, factor_weight_, on_columns, on_rows);
    if (on_columns > on_rows) column_debt_ += on_columns - on_rows;
    if (column_debt_ < turning_cost()) return false;
  }
  kernels_->transpose_square(table_, column_words);
  rows_form_ = true;
  column_word_index_ = kNoColumnWord;
  column_debt_ = row_debt_ = 0;
  return true;
}

// Rough costs in nanoseconds of one measurement step, measured with the benchmarks on one
// machine (AVX2): a column pass about 0.3 per word and column, over a generator's weight of
// columns; a scattered update of one column (moving a generator changes two words in each) about
// 5 while the table stays in cache and about 40 once it is far larger; a walk down the rows of one
// column about 3 per row; a row product about 3 per word; a product of generators on the columns
// about 5 per word and column, plus the first touch of each column, or, for a few rows, half a
// scattered update per row and column. Turning the table costs about 2.5 per word each way.
void StabilizerState::step_costs(bool random, uint64_t count, uint64_t span, uint64_t weight, uint64_t& on_columns,
                                 uint64_t& on_rows) const {
  const uint64_t n = num_generators, row_words = 2 * n / 64 + 1;
  const uint64_t table_bytes = 64 * column_words * column_words * 8;
  const uint64_t scattered = table_bytes <= (8ull << 20) ? 5 : 40;
  if (random) {
    on_columns = 2 * n * scattered + 3 * span * weight / 10;
    on_rows = 5 * n + 3 * count * row_words;
  } else {
    // A few rows are read out of the columns (a scattered word per row and column), more are
    // multiplied column by column.
    on_columns = n * std::min(count * scattered / 2, scattered / 2 + 5 * span);
    on_rows = 3 * n + 3 * count * row_words;
  }
}

bool StabilizerState::stay_on_rows(uint64_t on_rows, uint64_t on_columns) {
  if (measure_layout != MeasureLayout::automatic) return true;
  if (on_rows > on_columns) row_debt_ += on_rows - on_columns;
  if (row_debt_ < turning_cost()) return true;
  to_columns();
  column_debt_ = row_debt_ = 0;
  return false;
}

namespace {

// Bit k of v to bit 2k, and back.
inline uint64_t spread32(uint64_t v) {
  v &= 0xFFFFFFFFull;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | (v << 2)) & 0x3333333333333333ull;
  return (v | (v << 1)) & 0x5555555555555555ull;
}
inline uint64_t compact32(uint64_t v) {
  v &= 0x5555555555555555ull;
  v = (v | (v >> 1)) & 0x3333333333333333ull;
  v = (v | (v >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | (v >> 4)) & 0x00FF00FF00FF00FFull;
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
  return (v | (v >> 16)) & 0xFFFFFFFFull;
}

}  // namespace

void StabilizerState::to_line(const Stabilizer& in, uint64_t* out) const {
  for (uint64_t w = 0; w < column_words; ++w) out[w] = 0;
  for (uint64_t w = 0; w < num_words; ++w) {
    const uint64_t x = in.x.words[w], z = in.z.words[w];
    out[2 * w] = spread32(x) | (spread32(z) << 1);
    out[2 * w + 1] = spread32(x >> 32) | (spread32(z >> 32) << 1);
  }
  const uint64_t sign = 2 * static_cast<uint64_t>(num_qubits);
  put_bit(out, sign, (in.phase >> 1) & 1);
  put_bit(out, sign + 1, in.phase & 1);
}

void StabilizerState::from_line(const uint64_t* in, Stabilizer& out) const {
  for (uint64_t w = 0; w < num_words; ++w) {
    const uint64_t lo = in[2 * w], hi = in[2 * w + 1];
    out.x.words[w] = compact32(lo) | (compact32(hi) << 32);
    out.z.words[w] = compact32(lo >> 1) | (compact32(hi >> 1) << 32);
  }
  // The phase bits follow the last qubit, in the same word when n is not a multiple of 64.
  if (num_words && out.x.tail_mask) {
    out.x.words[num_words - 1] &= out.x.tail_mask;
    out.z.words[num_words - 1] &= out.z.tail_mask;
  }
  const uint64_t sign = 2 * static_cast<uint64_t>(num_qubits);
  out.phase = static_cast<uint16_t>(bit(in, sign + 1) | (bit(in, sign) << 1));
}

const uint64_t* StabilizerState::column_word(uint64_t q) const {
  const uint64_t k = (2 * q) >> 6;
  if (column_word_index_ != k) {
    const uint64_t rows = num_rows();
    column_word_.resize(rows);
    for (uint64_t r = 0; r < rows; ++r) column_word_[r] = line(r)[k];
    column_word_index_ = k;
  }
  return column_word_.data();
}

uint64_t StabilizerState::first_generator_with_x_rows(uint64_t q) const {
  const uint64_t n = num_generators, b = (2 * q) & 63;
  const uint64_t* const c = column_word(q) + n;
  for (uint64_t i = 0; i < n; ++i)
    if ((c[i] >> b) & 1) return i;
  return n;
}

// The steps of the row rules, one row product after the other.
void StabilizerState::replace_generator_rows(const Stabilizer& pauli, uint64_t q, uint64_t p) {
  const uint64_t n = num_generators, bits = 2 * static_cast<uint64_t>(num_qubits);
  // The rows to multiply, in the order of the row rules: destabilizer i, then generator i.
  row_list_.clear();
  const uint64_t* const c = column_word(q);
  const uint64_t b = (2 * q) & 63;
  for (uint64_t i = 0; i < n; ++i) {
    if (i == p) continue;
    if ((c[i] >> b) & 1) row_list_.push_back(i);
    if ((c[n + i] >> b) & 1) row_list_.push_back(n + i);
  }
  if (measure_layout == MeasureLayout::automatic) {
    const uint64_t* const g = line(n + p);
    uint64_t weight = 0;
    for (uint64_t w = 0; w < 2 * n / 64 + 1 && w < column_words; ++w) weight += popcount((g[w] | (g[w] >> 1)) & 0x5555555555555555ull);
    factor_weight_ = weight;
    uint64_t lo = 2 * n, hi = 0;
    for (uint64_t r : row_list_) {
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
    const uint64_t span = row_list_.empty() ? 0 : hi / 64 - lo / 64 + 1;
    uint64_t on_columns, on_rows;
    step_costs(true, row_list_.size(), span, weight, on_columns, on_rows);
    if (!stay_on_rows(on_rows, on_columns)) {
      replace_generator(pauli, q, p);
      return;
    }
  }
  std::copy(line(n + p), line(n + p) + column_words, line(p));
  to_line(pauli, line(n + p));
  row_changed(p);
  row_changed(n + p);
  const uint64_t* const old = line(p);
  for (uint64_t r : row_list_) {
    kernels_->interleaved_multiply(line(r), old, bits);
    row_changed(r);
  }
}

void StabilizerState::multiply_by_generators_rows(Stabilizer& acc, uint64_t q) {
  const uint64_t n = num_generators, bits = 2 * static_cast<uint64_t>(num_qubits);
  row_list_.clear();
  const uint64_t* const c = column_word(q);
  const uint64_t b = (2 * q) & 63;
  for (uint64_t i = 0; i < n; ++i)
    if ((c[i] >> b) & 1) row_list_.push_back(n + i);
  if (measure_layout == MeasureLayout::automatic && !row_list_.empty()) {
    const uint64_t span = row_list_.back() / 64 - row_list_.front() / 64 + 1;
    uint64_t on_columns, on_rows;
    step_costs(false, row_list_.size(), span, 0, on_columns, on_rows);
    if (!stay_on_rows(on_rows, on_columns)) {
      multiply_by_generators_of(acc, q);
      return;
    }
  }
  uint64_t* const t = work_line_.data();
  to_line(acc, t);
  for (uint64_t r : row_list_) kernels_->interleaved_multiply(t, line(r), bits);
  from_line(t, acc);
}
