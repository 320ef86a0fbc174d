#include "stabilizer/op_filter_clifford.h"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "machine/mask_pairs.h"
#include "stream/stream_rules.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"
#include "util/random.h"

namespace Veltrane {

namespace {

const char* const kNoState = "qc.reset() has not been called or did not succeed.";

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

[[noreturn]] void not_implemented(const char* operation) {
  refuse(std::string(operation) + " has not been implemented for the Clifford sim.");
}

inline uint64_t popcount(uint64_t v) { return static_cast<uint64_t>(__builtin_popcountll(v)); }

// Calls f(qubit) for every qubit of a flat (mask, offset) list, pair by pair, low bits first.
template <typename F>
void for_each_qubit(const std::vector<uint64_t>& pairs, F&& f) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const uint64_t offset = pairs[i + 1];
    for (uint64_t m = pairs[i]; m; m &= m - 1) f(offset + lowest_bit_index(m));
  }
}

uint64_t count_qubits(const std::vector<uint64_t>& pairs) {
  uint64_t count = 0;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) count += popcount(pairs[i]);
  return count;
}

// The first two qubits of a list in visiting order (unset when absent).
void first_two_qubits(const std::vector<uint64_t>& pairs, uint64_t& first, uint64_t& second) {
  int found = 0;
  for_each_qubit(pairs, [&](uint64_t q) {
    if (found == 0) first = q;
    if (found == 1) second = q;
    ++found;
  });
}

// The bits j of a pair at this offset whose qubit offset + j lies in a register of n (offset + j
// may not fit in 64 bits, so it is never formed).
uint64_t register_bits(uint64_t offset, uint64_t n) {
  if (offset >= n) return 0;
  return n - offset >= 64 ? ~uint64_t(0) : (uint64_t(1) << (n - offset)) - 1;
}

// Cuts a (mask, offset) list to the qubits of a register of n: a qubit beyond it reads as 0, and a
// gate on it does nothing. The tableau trusts its callers, so no other qubit may reach it.
void cut_to_register(std::vector<uint64_t>& pairs, uint64_t n) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) pairs[i] &= register_bits(pairs[i + 1], n);
}

// Calls f(qubit, true) for every qubit of a flat list that lies in a register of n, and f(0, false)
// for every one beyond it, in visiting order.
template <typename F>
void for_each_named_qubit(const std::vector<uint64_t>& pairs, uint64_t n, F&& f) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const uint64_t offset = pairs[i + 1], inside = register_bits(offset, n);
    for (uint64_t m = pairs[i]; m; m &= m - 1) {
      const uint64_t j = lowest_bit_index(m);
      if ((inside >> j) & 1)
        f(offset + j, true);
      else
        f(uint64_t(0), false);
    }
  }
}

bool all_in_register(const std::vector<uint64_t>& pairs, uint64_t n) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2)
    if ((pairs[i] & ~register_bits(pairs[i + 1], n)) != 0) return false;
  return true;
}

// Offsets are arbitrary 64-bit words, so offset + bit may not fit; print it exactly anyway.
std::string qubit_index_text(uint64_t offset, uint64_t bit) {
  unsigned __int128 v = static_cast<unsigned __int128>(offset) + bit;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return digits;
}

}  // namespace

OpFilter_CliffordQPUSim::OpFilter_CliffordQPUSim() = default;
OpFilter_CliffordQPUSim::~OpFilter_CliffordQPUSim() = default;

void OpFilter_CliffordQPUSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  try {
    run_stream(ops, num_ops, skip_label, *qpu);
  } catch (...) {
    // The failing record (a refused jump included) owned the pending extension pairs; they must
    // not reach a later one.
    qpu->clear_extensions();
    throw;
  }
}

void OpFilter_CliffordQPUSim::dispatch_record(const QPUOp& op) {
  switch (op.opcode) {
    case OP_qc_x:
      x(op.target_mask, op.condition_mask, op.negated_condition_mask, static_cast<uint64_t>(op.classical_condition),
        op.target_offset, op.condition_offset);
      return;
    case OP_qc_y:
      single_qubit_gate(op, "qc.y() cannot have conditions for Clifford sim.", "qc.y()", CliffordBatch::Y);
      return;
    case OP_qc_had:
      single_qubit_gate(op, "qc.had() can't have conditions in the Clifford sim.", "qc.had()", CliffordBatch::H);
      return;
    case OP_qc_phase:
    case OP_qc_rz: {
      // Only the Clifford angles; the test comes before any other, the missing state included.
      const auto cc = static_cast<uint64_t>(op.classical_condition);
      if (op.angle == 90.0)
        s(op.target_mask, op.condition_mask, op.negated_condition_mask, cc, op.target_offset, op.condition_offset);
      else if (op.angle == -90.0)
        s_inv(op.target_mask, op.condition_mask, op.negated_condition_mask, cc, op.target_offset,
              op.condition_offset);
      else if (op.angle == 180.0)
        z(op.target_mask, op.condition_mask, op.negated_condition_mask, cc, op.target_offset, op.condition_offset);
      else
        not_implemented(op.opcode == OP_qc_phase ? "qc.phase()" : "qc.rz()");
      return;
    }
    case OP_qc_s:
      s(op.target_mask, op.condition_mask, op.negated_condition_mask, static_cast<uint64_t>(op.classical_condition),
        op.target_offset, op.condition_offset);
      return;
    case OP_qc_s_inv:
      s_inv(op.target_mask, op.condition_mask, op.negated_condition_mask,
            static_cast<uint64_t>(op.classical_condition), op.target_offset, op.condition_offset);
      return;
    case OP_qc_z:
      z(op.target_mask, op.condition_mask, op.negated_condition_mask, static_cast<uint64_t>(op.classical_condition),
        op.target_offset, op.condition_offset);
      return;
    case OP_qc_read:
      read(op);
      return;
    case OP_qc_write:
      write(op.condition_mask, op.target_mask, static_cast<uint64_t>(op.classical_condition),
            static_cast<uint64_t>(op.result_flag), op.target_offset, op.condition_offset);
      return;
    case OP_qc_swap:
      swap(op);
      return;
    case OP_qc_ppr:
      ppr(op.angle, op.target_mask, op.condition_mask, static_cast<uint64_t>(op.result_flag), op.classical_condition,
          op.target_offset, op.condition_offset);
      return;
    case OP_qc_ppm:
      ppm(op);
      return;
    // Non-Clifford gates, refused by their front-end names.
    case OP_qc_t: not_implemented("qc.t");
    case OP_qc_t_inv: not_implemented("qc.t_inv");
    case OP_qc_rootx: not_implemented("qc.rootx");
    case OP_qc_rootx_inv: not_implemented("qc.rootx_inv");
    case OP_qc_rooty: not_implemented("qc.rooty");
    case OP_qc_rooty_inv: not_implemented("qc.rooty_inv");
    case OP_qc_rx: not_implemented("qc.rx");
    case OP_qc_ry: not_implemented("qc.ry");
    case OP_qc_pcp: not_implemented("qc.pcp");
    case OP_qc_lelbow: not_implemented("qc.lelbow");
    case OP_qc_relbow: not_implemented("qc.relbow");
    case OP_qc_reset:
      reset(op.target_mask);
      return;
    case OP_qc_alloc:
    case OP_qc_free:
      // Both leave the qubits at 0; this back end makes no zero check.
      write(0, op.target_mask, static_cast<uint64_t>(op.classical_condition), 0, op.target_offset,
            op.condition_offset);
      return;
    case OP_qc_flag_nand:
      qpu->flag_nand(static_cast<int64_t>(op.target_mask), static_cast<int64_t>(op.condition_mask),
                     op.classical_condition, op.result_flag);
      return;
    case OP_qc_extend:
      extend(op);
      return;
    default:
      throw_unknown_opcode(op.opcode);
  }
}

void OpFilter_CliffordQPUSim::reset(uint64_t n) {
  qpu->num_qubits = n;
  state.reset();
  try {
    if (n > std::numeric_limits<uint32_t>::max())
      refuse("Error: the Clifford sim cannot hold " + std::to_string(n) + " qubits.");
    // Check before allocating: an over-committed allocation would be granted and then the
    // process killed while the rows are written.
    // The tableau is measured against the machine's physical memory, as it always has been.
    const uint64_t needed = StabilizerState::row_bytes(n), physical = physical_memory_bytes();
    if (needed > physical)
      refuse("Error: the tableau of " + std::to_string(n) + " qubits needs " + human_byte_size(needed) +
             ", more than the " + human_byte_size(physical) + " of memory of this machine.");
    try {
      state = std::make_unique<StabilizerState>(static_cast<uint32_t>(n));
      // After a seeding the draws repeat run for run; otherwise the clock's seed stays.
      uint64_t seed = 0;
      if (next_stabilizer_seed(seed)) state->engine.seed(seed);
    } catch (const std::bad_alloc&) {
      refuse("Error: could not allocate the " + human_byte_size(needed) + " tableau of " + std::to_string(n) +
             " qubits.");
    }
  } catch (...) {
    // No register is left behind: its reservations go with it.
    qpu->num_qubits = 0;
    qpu->clear_all_qints();
    throw;
  }
  qpu->clear_all_qints();
}

void OpFilter_CliffordQPUSim::extend(const QPUOp& op) {
  if (!qpu->condition_holds(op.classical_condition)) return;
  qpu->add_extension(op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask,
                     op.condition_offset);
}


void OpFilter_CliffordQPUSim::gather(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                     uint64_t target_offset, uint64_t condition_offset) {
  Veltrane::gather(*qpu, target_mask, target_offset, condition_mask, negated_mask, condition_offset, target_list,
                   condition_list, negated_list);
}

void OpFilter_CliffordQPUSim::require_state() const {
  if (!state) refuse(kNoState);
}

bool OpFilter_CliffordQPUSim::admit(uint64_t classical_condition) {
  require_state();
  return qpu->condition_holds(static_cast<int64_t>(classical_condition));
}

bool OpFilter_CliffordQPUSim::absent_condition_unmet() const {
  const uint64_t n = state->num_qubits;
  for (size_t i = 0; i + 1 < condition_list.size(); i += 2) {
    const uint64_t offset = condition_list[i + 1];
    for (uint64_t beyond = condition_list[i] & ~register_bits(offset, n); beyond != 0; beyond &= beyond - 1)
      if (!is_negated(offset + lowest_bit_index(beyond))) return true;
  }
  return false;
}

bool OpFilter_CliffordQPUSim::is_negated(uint64_t qubit) const {
  for (size_t i = 0; i + 1 < negated_list.size(); i += 2) {
    const uint64_t offset = negated_list[i + 1];
    if (qubit >= offset && qubit - offset < 64 && ((negated_list[i] >> (qubit - offset)) & 1)) return true;
  }
  return false;
}

void OpFilter_CliffordQPUSim::single_qubit_gate(const QPUOp& op, const char* conditions_message,
                                                const char* operation, CliffordBatch::Kind kind) {
  if (!admit(static_cast<uint64_t>(op.classical_condition))) return;
  if (op.condition_mask != 0) refuse(conditions_message);
  gather(op.target_mask, op.condition_mask, op.negated_condition_mask, op.target_offset, op.condition_offset);
  cut_to_register(target_list, state->num_qubits);
  for_each_qubit(target_list, [&](uint64_t q) { state->single(kind, q); });
}

void OpFilter_CliffordQPUSim::s(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                uint64_t classical_condition, uint64_t target_offset, uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  if (condition_mask != 0) refuse("qc.s() can't have conditions in the Clifford sim.");
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  cut_to_register(target_list, state->num_qubits);
  for_each_qubit(target_list, [&](uint64_t q) { state->s(q); });
}

void OpFilter_CliffordQPUSim::s_inv(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                    uint64_t classical_condition, uint64_t target_offset,
                                    uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  if (condition_mask != 0) refuse("qc.s_inv() can't have conditions in the Clifford sim.");
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  cut_to_register(target_list, state->num_qubits);
  for_each_qubit(target_list, [&](uint64_t q) { state->s_inv(q); });
}

void OpFilter_CliffordQPUSim::x(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                uint64_t classical_condition, uint64_t target_offset, uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  StabilizerState& st = *state;
  if (condition_mask != 0 && absent_condition_unmet()) return;
  cut_to_register(target_list, st.num_qubits);
  cut_to_register(condition_list, st.num_qubits);  // what is left out is met
  if (condition_mask == 0 || count_qubits(condition_list) == 0) {
    for_each_qubit(target_list, [&](uint64_t q) { st.px(q); });
    return;
  }
  if (count_qubits(condition_list) != 1) refuse("qc.x() can only have one condition for Clifford sim.");
  uint64_t c = 0, unused = 0;
  first_two_qubits(condition_list, c, unused);
  // A CNOT onto its own control is not a unitary operation.
  for_each_qubit(target_list, [&](uint64_t t) {
    if (t == c) refuse("Error: qc.x() cannot target its own condition qubit in the Clifford sim.");
  });
  // A negated condition acts when the control is 0: X on the control around the CNOT.
  const bool negated = is_negated(c);
  if (negated) st.px(c);
  for_each_qubit(target_list, [&](uint64_t t) { st.cnot(c, t); });
  if (negated) st.px(c);
}

void OpFilter_CliffordQPUSim::z(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                uint64_t classical_condition, uint64_t target_offset, uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  StabilizerState& st = *state;
  if (condition_mask != 0 && absent_condition_unmet()) return;
  // Targets named but all beyond the register: no gate (no control takes the target's place).
  const bool has_targets = count_qubits(target_list) != 0;
  cut_to_register(target_list, st.num_qubits);
  if (has_targets && count_qubits(target_list) == 0) return;
  cut_to_register(condition_list, st.num_qubits);  // what is left out is met
  const uint64_t count = count_qubits(condition_list);
  if (condition_mask == 0 || count == 0) {
    for_each_qubit(target_list, [&](uint64_t q) { st.pz(q); });
    return;
  }
  if (count > 2 || (has_targets && count != 1)) refuse("qc.z() can only have one condition for Clifford sim.");
  uint64_t c1 = 0, c2 = 0;
  first_two_qubits(condition_list, c1, c2);
  const char* const same_qubit = "Error: qc.z() cannot use one qubit twice in a controlled Z in the Clifford sim.";
  if (!has_targets && count == 2 && c1 == c2) refuse(same_qubit);
  for_each_qubit(target_list, [&](uint64_t t) {
    if (t == c1) refuse(same_qubit);
  });
  // Negated conditions act on 0: X around the gate on each negated control.
  const bool neg1 = is_negated(c1), neg2 = count == 2 && is_negated(c2);
  if (neg1) st.px(c1);
  if (neg2) st.px(c2);
  if (!has_targets && count == 1)
    st.pz(c1);
  else if (!has_targets)
    st.cz(c1, c2);
  else
    for_each_qubit(target_list, [&](uint64_t t) { st.cz(c1, t); });
  if (neg2) st.px(c2);
  if (neg1) st.px(c1);
}

void OpFilter_CliffordQPUSim::swap(const QPUOp& op) {
  if (!admit(static_cast<uint64_t>(op.classical_condition))) return;
  if (op.condition_mask != 0) refuse("qc.swap() can't have conditions in the Clifford sim.");
  gather(op.target_mask, op.condition_mask, op.negated_condition_mask, op.target_offset, op.condition_offset);
  if (count_qubits(target_list) != 2) refuse("qc.swap() must specify exactly two target qubits.");
  if (!all_in_register(target_list, state->num_qubits)) return;  // a swap with no qubit does nothing
  uint64_t a = 0, b = 0;
  first_two_qubits(target_list, a, b);
  // One qubit named by two pairs is not two qubits (and three CNOTs of a qubit onto itself would
  // wipe its column).
  if (a == b) refuse("qc.swap() must specify exactly two target qubits.");
  state->swap(a, b);
}

uint64_t OpFilter_CliffordQPUSim::build_pauli_entries(uint64_t x_mask, uint64_t z_mask, uint64_t x_offset,
                                                      uint64_t z_offset, const char* operation) {
  entry_offsets.clear();
  target_list.clear();
  condition_list.clear();
  negated_list.clear();
  auto find = [&](uint64_t offset) -> size_t {
    for (size_t e = 0; e < entry_offsets.size(); ++e)
      if (entry_offsets[e] == offset) return e;
    return entry_offsets.size();
  };
  auto add = [&](uint64_t offset, uint64_t xw, uint64_t zw, uint64_t spare) {
    entry_offsets.push_back(offset);
    target_list.push_back(xw);
    condition_list.push_back(zw);
    negated_list.push_back(spare);
  };
  if (x_mask != 0) add(x_offset, x_mask, 0, 0);
  if (z_mask != 0) {
    if (x_mask != 0 && x_offset == z_offset)
      condition_list[0] = z_mask;
    else
      add(z_offset, 0, z_mask, 0);
  }
  const std::vector<uint64_t>& ext_x = qpu->ext_targets;
  for (size_t i = 0; i + 1 < ext_x.size(); i += 2) {
    const size_t e = find(ext_x[i + 1]);
    if (e < entry_offsets.size())
      target_list[e] = ext_x[i];
    else if (ext_x[i] != 0)
      add(ext_x[i + 1], ext_x[i], 0, 0);
  }
  const std::vector<uint64_t>& ext_z = qpu->ext_conditions;
  const std::vector<uint64_t>& ext_n = qpu->ext_negated_conditions;
  for (size_t i = 0; i + 1 < ext_z.size(); i += 2) {
    const uint64_t spare = i < ext_n.size() ? ext_n[i] : 0;
    const size_t e = find(ext_z[i + 1]);
    if (e < entry_offsets.size()) {
      condition_list[e] = ext_z[i];
      negated_list[e] = spare;
    } else if (ext_z[i] != 0) {
      add(ext_z[i + 1], 0, ext_z[i], spare);
    }
  }
  qpu->clear_extensions();

  // Entries at different offsets may name one qubit twice (an X bit in one and a Z bit in
  // another). The basis change must see each qubit once, so such bits join the earlier entry:
  // X and Z together make Y.
  const size_t num_entries = entry_offsets.size();
  for (size_t i = 0; i < num_entries; ++i)
    for (size_t j = i + 1; j < num_entries; ++j) {
      const uint64_t oi = entry_offsets[i], oj = entry_offsets[j];
      uint64_t jx, jz;  // entry j's bits in entry i's window
      if (oj >= oi && oj - oi < 64) {
        jx = target_list[j] << (oj - oi);
        jz = condition_list[j] << (oj - oi);
      } else if (oi > oj && oi - oj < 64) {
        jx = target_list[j] >> (oi - oj);
        jz = condition_list[j] >> (oi - oj);
      } else {
        continue;
      }
      const uint64_t shared = (jx | jz) & (target_list[i] | condition_list[i]);
      if (!shared) continue;
      target_list[i] |= jx & shared;
      condition_list[i] |= jz & shared;
      const uint64_t back = oj >= oi ? shared >> (oj - oi) : shared << (oi - oj);
      target_list[j] &= ~back;
      condition_list[j] &= ~back;
    }

  const uint64_t n = state->num_qubits;
  for (size_t e = 0; e < num_entries; ++e) {
    const uint64_t bits = target_list[e] | condition_list[e];
    if (!bits) continue;
    const uint64_t top = highest_bit_index(bits);
    if (entry_offsets[e] >= n || top >= n - entry_offsets[e])
      refuse(std::string("Error: ") + operation + " names qubit " + qubit_index_text(entry_offsets[e], top) +
             ", but the Clifford sim has " + std::to_string(n) + " qubits.");
  }
  return entry_offsets[0] + lowest_bit_index(target_list[0] | condition_list[0]);
}

// Turns the Pauli product into +Z on the pivot: each factor to Z, then parity into the pivot.
void OpFilter_CliffordQPUSim::pauli_forward(uint64_t pivot) {
  StabilizerState& st = *state;
  for (size_t e = 0; e < entry_offsets.size(); ++e) {
    const uint64_t xw = target_list[e], zw = condition_list[e];
    for (uint64_t m = xw | zw; m; m &= m - 1) {
      const uint64_t j = lowest_bit_index(m), q = entry_offsets[e] + j;
      const bool has_x = (xw >> j) & 1, has_z = (zw >> j) & 1;
      if (has_x && has_z) {
        st.s_inv(q);
        st.h(q);
      } else if (has_x) {
        st.h(q);
      }
      if (q != pivot) st.cnot(q, pivot);
    }
  }
}

void OpFilter_CliffordQPUSim::pauli_backward(uint64_t pivot) {
  StabilizerState& st = *state;
  for (size_t e = entry_offsets.size(); e-- > 0;) {
    const uint64_t xw = target_list[e], zw = condition_list[e];
    for (uint64_t m = xw | zw; m; m &= ~(1ull << highest_bit_index(m))) {
      const uint64_t j = highest_bit_index(m), q = entry_offsets[e] + j;
      const bool has_x = (xw >> j) & 1, has_z = (zw >> j) & 1;
      if (q != pivot) st.cnot(q, pivot);
      if (has_x) st.h(q);
      if (has_x && has_z) st.s(q);
    }
  }
}

void OpFilter_CliffordQPUSim::ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t control_mask,
                                  int64_t classical_condition, uint64_t x_offset, uint64_t z_offset) {
  if (control_mask != 0) refuse("qc.ppr() cannot have condition masks in the Clifford sim.");
  require_state();
  if (!qpu->condition_holds(classical_condition)) return;
  if (angle == 0.0 || (x_mask == 0 && z_mask == 0)) return;
  // A whole number of degrees in the 32-bit range (NaN fails every comparison).
  const char* const angle_message = "qc.ppr() angles must be multiples of pi/4 for Clifford sim.";
  if (!(angle >= -2147483648.0 && angle <= 2147483647.0)) refuse(angle_message);
  const int64_t degrees = static_cast<int32_t>(angle);
  if (static_cast<double>(degrees) != angle) refuse(angle_message);
  int64_t k = (2 * degrees) % 360;
  if (k < 0) k += 360;
  if (k % 90 != 0) refuse(angle_message);
  const uint64_t pivot = build_pauli_entries(x_mask, z_mask, x_offset, z_offset, "qc.ppr()");
  pauli_forward(pivot);
  if (k == 90)
    state->s(pivot);
  else if (k == 180)
    state->pz(pivot);
  else if (k == 270)
    state->s_inv(pivot);
  pauli_backward(pivot);
}

void OpFilter_CliffordQPUSim::ppm(const QPUOp& op) {
  if (!admit(static_cast<uint64_t>(op.classical_condition))) return;
  if (op.target_mask == 0 && op.condition_mask == 0) return;
  const uint64_t pivot =
      build_pauli_entries(op.target_mask, op.condition_mask, op.target_offset, op.condition_offset, "qc.ppm()");
  pauli_forward(pivot);
  // The sign is the angle truncated to an integer; only -1 measures -P.
  const bool minus = std::trunc(op.angle) == -1.0;
  if (minus) state->px(pivot);
  const uint32_t b = state->measure_qubit<Clifford::Z>(pivot) & 1;
  if (minus) state->px(pivot);
  pauli_backward(pivot);
  if (op.result_flag != 0) qpu->set_read_flag(op.result_flag, static_cast<int>(b));
}

void OpFilter_CliffordQPUSim::store_result(int64_t& flag, uint32_t bit) {
  if (flag == 0) return;
  qpu->set_read_flag(flag, static_cast<int>(bit));
  flag = static_cast<int64_t>(static_cast<uint64_t>(flag) + 1);  // wraps instead of overflowing
}

void OpFilter_CliffordQPUSim::read(const QPUOp& op) {
  if (!admit(static_cast<uint64_t>(op.classical_condition))) return;
  gather(op.target_mask, 0, 0, op.target_offset, 0);
  int64_t flag = op.result_flag;
  StabilizerState& st = *state;
  // A qubit beyond the register reads as 0.
  for_each_named_qubit(target_list, st.num_qubits, [&](uint64_t q, bool inside) {
    store_result(flag, inside ? st.measure_qubit<Clifford::Z>(q) & 1 : 0);
  });
}

void OpFilter_CliffordQPUSim::write(uint64_t value_mask, uint64_t target_mask, uint64_t classical_condition,
                                    uint64_t first_result_flag, uint64_t target_offset, uint64_t value_offset) {
  if (!admit(classical_condition)) return;
  // The value pairs travel as conditions, none of them negated.
  gather(target_mask, value_mask, 0, target_offset, value_offset);

  int64_t flag = static_cast<int64_t>(first_result_flag);
  StabilizerState& st = *state;
  for_each_named_qubit(target_list, st.num_qubits, [&](uint64_t q, bool inside) {
    if (!inside) {  // beyond the register: reads as 0, and cannot be set
      store_result(flag, 0);
      return;
    }
    const uint32_t r = st.measure_qubit<Clifford::Z>(q) & 1;
    uint32_t wanted = 0;
    for (size_t i = 0; i + 1 < condition_list.size(); i += 2) {
      const uint64_t offset = condition_list[i + 1];
      if (q >= offset && q - offset < 64) {
        wanted = static_cast<uint32_t>((condition_list[i] >> (q - offset)) & 1);
        break;
      }
    }
    if (r != wanted) st.px(q);
    store_result(flag, r);
  });
}

}  // namespace Veltrane
