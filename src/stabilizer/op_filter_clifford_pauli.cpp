// The Clifford filter's Pauli products: the rotation and the measurement, each as a change of
// basis that turns the product into Z on one pivot qubit and back.
#include "stabilizer/op_filter_clifford.h"

#include <cmath>
#include <string>
#include <vector>

#include "stabilizer/op_filter_clifford_qubits.h"
#include "util/bits.h"

namespace Veltrane {

using namespace clifford_qubits;

namespace {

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

}  // namespace Veltrane
