#pragma once
// A stabilizer tableau in the Aaronson-Gottesman form: n generators and n destabilizers, each a
// signed Pauli string, updated in place by Clifford gates and by measurement. This is a small
// library of its own: it knows nothing of filters, opcodes or read flags, and it trusts its
// callers to pass qubit indices below the qubit count.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stabilizer/tableau_kernels.h"

// Bits of one half (X or Z) of a Pauli string: bit q is bit q % 64 of word q / 64; bits at and
// beyond num_bits are always 0.
struct BitString {
  std::vector<uint64_t> words;
  uint64_t num_bits = 0;
  uint64_t tail_mask = 0;  // the low num_bits % 64 bits; 0 when num_bits is a multiple of 64

  explicit BitString(uint64_t bits = 0);
  bool get(uint64_t q) const { return (words[q >> 6] >> (q & 63)) & 1; }
  void set(uint64_t q, bool value);
  bool any() const;
};

// a <- a * b over num_words words per half, phase included. Adds nothing to the heap.
void pauli_row_multiply(PauliRow a, ConstPauliRow b, uint64_t num_words);

// One signed Pauli string with storage of its own.
class Stabilizer {
 public:
  explicit Stabilizer(uint32_t n = 0);

  // this <- this * other; refuses strings of another length.
  void multiply(const Stabilizer& other);
  // The Pauli on qubit q as 'I', 'X', 'Y' or 'Z'.
  char pauli(uint64_t q) const;
  bool is_identity() const { return !x.any() && !z.any(); }

  PauliRow row() { return {x.words.data(), z.words.data(), &phase}; }
  ConstPauliRow row() const { return {x.words.data(), z.words.data(), phase}; }

  uint32_t num_qubits;
  uint16_t phase = 0;
  BitString x;
  BitString z;
};

// Clifford gates queued for StabilizerState::apply, which applies them in order. Gates of
// one kind on one word (one-qubit gates), or on one pair of words at one bit distance (CNOTs, as
// in brickwork layers), merge into one entry when nothing between them touches their qubits; the
// qubits of an entry are distinct, so its gates may run in any order.
class CliffordBatch {
 public:
  enum Kind : uint8_t { H, S, S_INV, X, Y, Z, CNOT, CZ };
  struct Op {
    Kind kind;
    uint8_t b1, b2;  // CZ: the bits of its qubits in words w1 and w2
    int8_t shift;    // CNOT: a target's bit is its control's bit plus this
    uint64_t w1, w2;
    uint64_t mask;         // one-qubit kinds: their qubits in word w1; CNOT: the controls in w1
    uint64_t target_mask;  // CNOT: the targets in word w2
  };

  void single(Kind kind, uint64_t q);
  void h(uint64_t q) { single(H, q); }
  void s(uint64_t q) { single(S, q); }
  void s_inv(uint64_t q) { single(S_INV, q); }
  void px(uint64_t q) { single(X, q); }
  void py(uint64_t q) { single(Y, q); }
  void pz(uint64_t q) { single(Z, q); }
  void cnot(uint64_t control, uint64_t target);
  void cz(uint64_t a, uint64_t b);
  void swap(uint64_t a, uint64_t b) {
    cnot(a, b);
    cnot(b, a);
    cnot(a, b);
  }
  bool empty() const { return ops.empty(); }
  size_t size() const { return ops.size(); }
  void clear() { ops.clear(); }

  std::vector<Op> ops;

  static Op single_op(Kind kind, uint64_t q);
  static Op cnot_op(uint64_t control, uint64_t target);
  static Op cz_op(uint64_t a, uint64_t b);
};

// Only the Z axis is used for projections and measurements.
enum class Clifford : int { Z = 3 };

class StabilizerState;

// The generators or the destabilizers of a state. The tableau is stored qubit-major, so a row is
// read out of the columns, or written into them, on demand.
class StabilizerRows {
 public:
  StabilizerRows(StabilizerState& state, uint64_t first_row) : state_(&state), first_(first_row) {}
  bool has_x(uint64_t i, uint64_t q) const;
  uint16_t phase(uint64_t i) const;
  // A copy of row i as a value.
  Stabilizer copy(uint64_t i) const;
  void assign(uint64_t i, const Stabilizer& value) const;

 private:
  StabilizerState* state_;
  uint64_t first_;
};

class StabilizerState {
 public:
  // The all-zero basis state of n qubits: generators +Z_i, destabilizers +X_i. The engine is
  // seeded from the system clock.
  explicit StabilizerState(uint32_t n);
  StabilizerState(const StabilizerState&) = delete;
  StabilizerState& operator=(const StabilizerState&) = delete;

  // Bytes of the tableau bits of n qubits (what a reset has to find in memory): 2n rows of two
  // halves of ceil(n/64) words. The columns hold these bits plus at most 255 bits of padding each.
  static uint64_t row_bytes(uint64_t n);

  // Gate updates on every row.
  void px(uint64_t q);
  void py(uint64_t q);
  void pz(uint64_t q);
  void h(uint64_t q);
  void s(uint64_t q);
  void s_inv(uint64_t q);
  void cnot(uint64_t control, uint64_t target);
  void cz(uint64_t a, uint64_t b);
  void swap(uint64_t a, uint64_t b);
  // A one-qubit gate of the batch kinds (H, S, S_INV, X, Y, Z).
  void single(CliffordBatch::Kind kind, uint64_t q);
  // Applies queued gates, in order, to every row.
  void apply(const CliffordBatch& batch);

  // Forces the state into the +1 eigenspace of P, a Pauli that is +-Z on the pivot qubit q.
  // Throws "Cannot project onto orthogonal state" when the state lies in the -1 eigenspace.
  template <Clifford axis>
  void project_qubit(const Stabilizer& pauli, uint64_t q);
  // Measures qubit q in the Z basis: bit 0 the value, bit 1 set when the outcome was random.
  template <Clifford axis>
  uint32_t measure_qubit(uint64_t q);

  // True when some generator has X or Y on q, i.e. a Z measurement of q is random.
  bool z_outcome_is_random(uint64_t q) const;
  // The value a Z measurement of q would give when it is deterministic: 0, 1, or -1 when the
  // product of generators is not +-I (only for a broken tableau). Changes only the work row.
  int deterministic_z_outcome(uint64_t q);

  // Appends the destabilizer rows, a dash line and the generator rows, one line per row:
  // phase, space, X bits, '|', Z bits, with qubit n-1 first.
  void append_text(std::string& out) const;
  // The same rows as one byte per bit, for callers that want arrays instead of text: row r of
  // 2n (destabilizers, then generators) has x[r * n + q] and z[r * n + q] for qubit q and its
  // phase in phase[r]. The arrays must hold 2n * n, 2n * n and 2n bytes.
  void copy_bits(uint8_t* x, uint8_t* z, uint8_t* phase) const;

  // The kernel set in use (the best one the processor runs, unless a test chose another).
  const TableauKernels& kernels() const { return *kernels_; }
  void use_kernels(const TableauKernels& k) { kernels_ = &k; }
  // How a product of many generators is formed: automatic (by the row count), always by reading
  // the rows out and multiplying them one by one, or always column by column. Same result.
  enum class ProductPath : int { automatic, rows, columns };
  ProductPath product_path = ProductPath::automatic;
  // Where measurements run: automatic (within a run of measurements without a gate between them,
  // the table turns into rows once the estimated extra cost of the columns has reached that of
  // turning the table there and back, and back into columns the same way), always on the
  // columns, or always on the rows. Same results.
  enum class MeasureLayout : int { automatic, columns, rows };
  MeasureLayout measure_layout = MeasureLayout::automatic;
  // Whether the table is in row form now (gates turn it back into columns).
  bool in_row_form() const { return rows_form_; }

  uint32_t num_qubits;
  uint32_t num_generators;
  uint64_t num_words;     // words per half of a Stabilizer row
  uint64_t column_words;  // words per column (and per row in row form): 2n + 2 bits in whole 256-bit groups

 private:
  friend class StabilizerRows;
  // Zeroed memory for the columns: large tables are mapped directly, with transparent huge pages
  // asked for, since reading a row out touches one word in every column.
  class TableMemory {
   public:
    explicit TableMemory(uint64_t bytes);
    ~TableMemory();
    TableMemory(const TableMemory&) = delete;
    TableMemory& operator=(const TableMemory&) = delete;
    uint64_t* words() const { return words_; }

   private:
    void* base_ = nullptr;
    uint64_t bytes_ = 0;
    bool mapped_ = false;
    uint64_t* words_ = nullptr;
  };
  // A square bit matrix of 64 * column_words lines. In column form line c is column c: qubit q
  // owns columns 2q (X bits) and 2q + 1 (Z bits); then come the sign column (bit 1 of each row's
  // phase) and the column of bit 0, which stays 0 in every tableau the gates and measurements
  // produce, but keeps a row written with an imaginary phase exact. Bit r of a column is row r
  // (destabilizers, then generators). In row form, its transpose, line r is row r with x_q at
  // bit 2q, z_q at bit 2q + 1 and the phase bits at 2n and 2n + 1. Padding is zero in both.
  TableMemory block_;
  uint64_t* table_ = nullptr;
  const TableauKernels* kernels_;
  bool rows_form_ = false;
  // Estimated nanoseconds that the form in use cost more than the other would have, this run,
  // and the weight of the last generator a random outcome moved.
  uint64_t column_debt_ = 0, row_debt_ = 0;
  uint64_t factor_weight_ = 0;
  std::vector<uint64_t> row_list_;
  uint64_t turning_cost() const { return 2 * 64 * column_words * column_words * 5 / 2; }
  // In row form, after the rows a step needs are known: whether to go on in row form.
  bool stay_on_rows(uint64_t on_rows, uint64_t on_columns);
  void step_costs(bool random, uint64_t count, uint64_t span, uint64_t weight, uint64_t& on_columns,
                  uint64_t& on_rows) const;

  uint64_t* x_col(uint64_t q) const { return table_ + 2 * q * column_words; }
  uint64_t* z_col(uint64_t q) const { return table_ + (2 * q + 1) * column_words; }
  uint64_t* sign_col() const { return table_ + 2 * static_cast<uint64_t>(num_qubits) * column_words; }
  uint64_t* imag_col() const { return sign_col() + column_words; }
  uint64_t num_rows() const { return 2 * static_cast<uint64_t>(num_generators); }
  static bool bit(const uint64_t* col, uint64_t r) { return (col[r >> 6] >> (r & 63)) & 1; }
  static void put_bit(uint64_t* col, uint64_t r, bool v) {
    col[r >> 6] = (col[r >> 6] & ~(1ull << (r & 63))) | (static_cast<uint64_t>(v) << (r & 63));
  }
  // Bit of row r in column c, in either form.
  bool at(uint64_t r, uint64_t c) const {
    return rows_form_ ? bit(table_ + r * column_words, c) : bit(table_ + c * column_words, r);
  }
  void put_at(uint64_t r, uint64_t c, bool v) {
    if (rows_form_) {
      put_bit(table_ + r * column_words, c, v);
      column_word_index_ = kNoColumnWord;
    } else
      put_bit(table_ + c * column_words, r, v);
  }
  uint16_t row_phase(uint64_t r) const {
    const uint64_t sign = 2 * static_cast<uint64_t>(num_qubits);
    return static_cast<uint16_t>(at(r, sign + 1) | (at(r, sign) << 1));
  }
  uint64_t* line(uint64_t r) const { return table_ + r * column_words; }
  void to_columns() {
    if (!rows_form_) return;
    kernels_->transpose_square(table_, column_words);
    rows_form_ = false;
    column_word_index_ = kNoColumnWord;
  }
  // Before a gate: columns, and the run of measurements ends.
  void gate_layout() {
    column_debt_ = row_debt_ = 0;
    if (rows_form_) to_columns();
  }
  // Before a measurement of qubit q: whether it runs on the rows (turning the table when it pays).
  bool measure_on_rows(uint64_t q);
  // Row form: the Stabilizer <-> interleaved line conversions and the measurement steps.
  void to_line(const Stabilizer& in, uint64_t* out) const;
  void from_line(const uint64_t* in, Stabilizer& out) const;
  // Row form: word k of every row (the X and Z bits of qubits 32k .. 32k + 31), kept in step with
  // the rows, so that walking down one qubit's column reads one contiguous array; runs of
  // measurements mostly visit neighbouring qubits.
  static constexpr uint64_t kNoColumnWord = ~0ull;
  mutable std::vector<uint64_t> column_word_;
  mutable uint64_t column_word_index_ = kNoColumnWord;
  const uint64_t* column_word(uint64_t q) const;
  void row_changed(uint64_t r) {
    if (column_word_index_ != kNoColumnWord) column_word_[r] = line(r)[column_word_index_];
  }
  uint64_t first_generator_with_x_rows(uint64_t q) const;
  void replace_generator_rows(const Stabilizer& pauli, uint64_t q, uint64_t p);
  void multiply_by_generators_rows(Stabilizer& acc, uint64_t q);
  void read_row(uint64_t r, Stabilizer& out) const;
  void write_row(uint64_t r, const Stabilizer& in);
  // Destabilizer p <- generator p, generator p <- pauli, and `factor` <- the old generator p.
  void move_generator(uint64_t p, const Stabilizer& pauli);
  // The rows of `sel` (at most gathered_rows_ of them), read out into gathered_ in one pass.
  void gather_rows(const uint64_t* sel, uint64_t lo, uint64_t hi, uint64_t count);
  void apply_op(const CliffordBatch::Op& op);
  void set_zero_z(Stabilizer& row, uint64_t q) const;
  // The first generator with X or Y on q, or n; in the form the table is in, or on the columns.
  uint64_t first_generator_with_x(uint64_t q) const;
  uint64_t first_generator_with_x_columns(uint64_t q) const;
  void replace_generator(const Stabilizer& pauli, uint64_t q, uint64_t p);
  // acc <- acc * (product of the generators whose destabilizer has X on q, in increasing order).
  void multiply_by_generators_of(Stabilizer& acc, uint64_t q);

  // Work columns of the measurement: the rows a product touches and its bit-sliced phase sums.
  std::vector<uint64_t> rows_mask_, phase_lo_, phase_hi_;
  // Rows read out for a product: x words then z words of each, and their phases.
  std::vector<uint64_t> gathered_;
  std::vector<uint16_t> gathered_phases_;
  // A work line in row form.
  std::vector<uint64_t> work_line_;

 public:
  StabilizerRows stabilizers;
  StabilizerRows destabilizers;
  Stabilizer scratch;  // work row of project_qubit
  Stabilizer probe;    // work row of measurement decisions
  Stabilizer factor;   // work row: one generator read out of the columns
  std::mt19937_64 engine;
};
