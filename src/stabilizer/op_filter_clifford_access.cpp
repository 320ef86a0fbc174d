// The host's looks at the Clifford filter's state: read probabilities, postselection and the
// tableau as text.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "stabilizer/op_filter_clifford.h"
#include "util/bits.h"

namespace Veltrane {

namespace {
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }
}  // namespace

// Computes the chance without measuring, so the state stays as it was. The mask is a plain 64-bit
// word with no offset, so only qubits 0 to 63 can be asked about.
double OpFilter_CliffordQPUSim::peek_read_probability(uint64_t value, uint64_t qubit_mask, double) {
  require_state();
  if (qubit_mask == 0) refuse("qc.peek_read_probability() must specify at least one qubit to measure.");
  if (__builtin_popcountll(qubit_mask) > 1)
    refuse("qc.peek_read_probability() in Clifford sim must specify exactly one qubit to measure.");
  const uint64_t q = lowest_bit_index(qubit_mask);
  if (q >= state->num_qubits)
    refuse("Error: qc.peek_read_probability() names qubit " + std::to_string(q) + ", but the Clifford sim has " +
           std::to_string(state->num_qubits) + " qubits.");
  if (state->z_outcome_is_random(q)) return 0.5;
  const int outcome = state->deterministic_z_outcome(q);
  // A negative outcome means no definite value, so it counts as an even chance.
  if (outcome < 0) return 0.5;
  const double one = outcome;
  // Only the value bit under the mask matters: with outcome 1 and mask 0b10, value 0b10 gives 1.0
  // and value 0 gives 0.0.
  return (value & qubit_mask) ? one : 1.0 - one;
}

void OpFilter_CliffordQPUSim::postselect(uint64_t value, uint64_t qubit_mask) {
  if (qubit_mask == 0) refuse("qc.postselect() must specify at least one qubit to postselect.");
  // This call also enforces the state, single-qubit and range checks. It returns exactly 0.0, 0.5
  // or 1.0, so the equality tests below are exact.
  const double p = peek_read_probability(value, qubit_mask, 0.0);
  if (p == 0.0) refuse("qc.postselect() no non-zero terms have the desired value.");
  if (p == 1.0) return;
  for (uint64_t m = qubit_mask; m; m &= m - 1) {
    const uint64_t q = lowest_bit_index(m);
    const uint16_t wanted = static_cast<uint16_t>((value >> q) & 1);
    if (state->z_outcome_is_random(q)) {
      Stabilizer target(state->num_qubits);
      target.z.set(q, true);
      // Phase 2 stands for the sign -1: wanted 1 gives -Z, which stabilizes the one state, and
      // wanted 0 gives +Z.
      target.phase = static_cast<uint16_t>(2 * wanted);
      state->project_qubit<Clifford::Z>(target, q);
    } else if (state->deterministic_z_outcome(q) != wanted) {
      refuse("qc.postselect(): no non-zero terms match desired value.");
    }
  }
}

// The tableau leaves as text only; buffer and count are ignored.
void OpFilter_CliffordQPUSim::pull_state(Complex*, std::string& text, uint64_t) {
  require_state();
  state->append_text(text);
}

void OpFilter_CliffordQPUSim::push_state(const Complex*, uint64_t, uint64_t) {
  refuse("qc.push_state() has not been implemented for the Clifford sim.");
}

}  // namespace Veltrane
