/*
 * Runs a stream of quantum operation records on a stabilizer tableau, which can represent Clifford
 * gates, Pauli noise and measurements. Each record is routed by opcode to a handler. A typical
 * handler first asks whether a register exists and the classical condition holds, then expands the
 * record's masks and offsets into the shared target, condition and negated lists, and finally acts
 * on the tableau. Measured bits go to the read flags of `qpu`, which also holds the pending
 * extension pairs. A successful reset has to come before any record that touches qubits.
 */
#include "stabilizer/op_filter_clifford.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "machine/mask_pairs.h"
#include "machine/noise_channel.h"
#include "stabilizer/op_filter_clifford_qubits.h"
#include "stabilizer/clifford_refusals.h"
#include "stream/stream_rules.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"
#include "util/random.h"

namespace Veltrane {

using namespace clifford_qubits;

namespace {

const char* const kNoState = "qc.reset() has not been called or did not succeed.";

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

// Non-Clifford opcodes are refused before anything else, so such a record throws even when its
// classical condition does not hold or no register exists.
void OpFilter_CliffordQPUSim::dispatch_record(const QPUOp& op) {
  refuse_non_clifford(op.opcode);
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
      // The comparison is exact and the angle is not reduced first, so 270 or -180 goes to the
      // refusal.
      if (op.angle == 90.0)
        s(op.target_mask, op.condition_mask, op.negated_condition_mask, cc, op.target_offset, op.condition_offset);
      else if (op.angle == -90.0)
        s_inv(op.target_mask, op.condition_mask, op.negated_condition_mask, cc, op.target_offset,
              op.condition_offset);
      else if (op.angle == 180.0)
        z(op.target_mask, op.condition_mask, op.negated_condition_mask, cc, op.target_offset, op.condition_offset);
      else
        refuse_not_implemented(op.opcode == OP_qc_phase ? "qc.phase()" : "qc.rz()");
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
      // For a write the condition fields carry the value to set and its offset, not controls.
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
    case OP_qc_reset:
      reset(op.target_mask);
      return;
    // Writing 0 measures each target inside the register and flips it if it read 1; the result
    // flag 0 keeps those readings out of the read flags.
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
    case OP_qc_noise:
      noise(op);
      return;
    case OP_qc_readout_error:
      // The draw passed below dereferences the tableau's generator, so the register must exist
      // first.
      require_state();
      apply_readout_error(*qpu, op, [this] { return uniform_draw(); });
      return;
    default:
      throw_unknown_opcode(op.opcode);
  }
}

// The old tableau is released before the new one is built, so the two never occupy memory
// together. Any failure after that ends in the outer catch, which leaves no tableau and a register
// of 0 qubits; the refusals thrown inside the try blocks rely on it too.
void OpFilter_CliffordQPUSim::reset(uint64_t n) {
  qpu->num_qubits = n;
  state.reset();
  try {
    // The tableau takes a 32-bit qubit count; without this test the cast below would turn 2^32 + 1
    // qubits into 1.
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

// The condition is judged when the extension itself is met: if it does not hold, no pair is added
// for the record that follows.
void OpFilter_CliffordQPUSim::extend(const QPUOp& op) {
  if (!qpu->condition_holds(op.classical_condition)) return;
  qpu->add_extension(op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask,
                     op.condition_offset);
}


void OpFilter_CliffordQPUSim::gather(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                     uint64_t target_offset, uint64_t condition_offset) {
  // The qualified name is needed because this member hides the free function of the same name.
  Veltrane::gather(*qpu, target_mask, target_offset, condition_mask, negated_mask, condition_offset, target_list,
                   condition_list, negated_list);
}

void OpFilter_CliffordQPUSim::require_state() const {
  if (!state) refuse(kNoState);
}

// The register is checked before the condition, so a record without a register throws even if its
// condition would have skipped it.
bool OpFilter_CliffordQPUSim::admit(uint64_t classical_condition) {
  require_state();
  return qpu->condition_holds(static_cast<int64_t>(classical_condition));
}

// Qubits beyond the register count as 0, so a plain condition on one can never be met, while a
// negated one always is. With 3 qubits and condition mask 0b11000 at offset 0, qubits 3 and 4 are
// absent; if 3 is negated and 4 is not, the result is true. The lists hold mask and offset
// alternately, hence the step of 2.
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
    // The first two tests keep the unsigned subtraction from wrapping and the shift below 64. For
    // a mask 0b100 at offset 64, qubit 66 tests bit 2 and is negated.
    if (qubit >= offset && qubit - offset < 64 && ((negated_list[i] >> (qubit - offset)) & 1)) return true;
  }
  return false;
}

// Flag 0 means that no result is wanted, and it stays 0. Otherwise the flag advances with each
// bit, so three qubits starting at flag 5 fill 5, 6 and 7.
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
    // The measurement is an argument, so it runs and collapses the qubit even when flag 0 discards
    // the bit.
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
    // A target covered by no value pair is set to 0, and the first covering pair decides. With
    // value mask 0b10 at offset 64, qubit 65 gets 1 and qubit 64 gets 0.
    uint32_t wanted = 0;
    for (size_t i = 0; i + 1 < condition_list.size(); i += 2) {
      const uint64_t offset = condition_list[i + 1];
      if (q >= offset && q - offset < 64) {
        wanted = static_cast<uint32_t>((condition_list[i] >> (q - offset)) & 1);
        break;
      }
    }
    // The qubit is definite after its measurement, so a flip is enough to reach the wanted value.
    // The flag receives the reading from before the flip.
    if (r != wanted) st.px(q);
    store_result(flag, r);
  });
}

// The result is a multiple of 2^-53 from 0 up to 1 - 2^-53, never 1. Each call advances the
// generator, so adding or dropping a draw changes the later measurement outcomes of a seeded run.
double OpFilter_CliffordQPUSim::uniform_draw() {
  // 53 random bits of the tableau's own generator, the one its measurements draw from.
  return static_cast<double>(state->engine() >> 11) * 0x1.0p-53;
}

// The channel is looked up and checked before the classical condition, so a channel that is not
// Pauli is refused even in a record that would be skipped. All refusals come before the draw and
// the first gate, so they leave the tableau and its generator untouched.
void OpFilter_CliffordQPUSim::noise(const QPUOp& op) {
  const NoiseChannel& channel = quantum_channel_of(op);
  if (!channel.is_pauli)
    refuse("Error: the Clifford sim takes Pauli noise only; noise channel " + std::to_string(op.condition_mask) +
           " is a Kraus channel that is not a Pauli channel.");
  if (!admit(static_cast<uint64_t>(op.classical_condition))) return;
  gather(op.target_mask, 0, 0, op.target_offset, 0);
  StabilizerState& st = *state;
  std::vector<uint64_t> qubits;
  for_each_named_qubit(target_list, st.num_qubits, [&](uint64_t q, bool inside) {
    if (!inside) refuse("Error: a noise record names a qubit beyond the register of " + std::to_string(st.num_qubits) + " qubits.");
    qubits.push_back(q);
  });
  // Several pairs may name the same qubit, so duplicates go before the count is compared. The
  // ascending order also fixes which qubit takes which part of the drawn Pauli.
  std::sort(qubits.begin(), qubits.end());
  qubits.erase(std::unique(qubits.begin(), qubits.end()), qubits.end());
  if (qubits.size() != channel.num_qubits)
    refuse("Error: noise channel " + std::to_string(op.condition_mask) + " acts on " +
           std::to_string(channel.num_qubits) + " qubit(s), but the record names " + std::to_string(qubits.size()) +
           ".");
  const unsigned pauli = draw_pauli(channel, uniform_draw());
  // Two bits per qubit, lowest qubit first: a draw of 6 is 0b0110, so the lowest qubit gets code 2
  // (Y) and the next one code 1 (X). Code 0 leaves its qubit alone.
  for (unsigned k = 0; k < channel.num_qubits; ++k) {
    switch ((pauli >> (2 * k)) & 3) {
      case 1: st.px(qubits[k]); break;
      case 2: st.py(qubits[k]); break;
      case 3: st.pz(qubits[k]); break;
      default: break;
    }
  }
}

}  // namespace Veltrane
