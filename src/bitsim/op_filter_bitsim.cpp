#include "bitsim/op_filter_bitsim.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "machine/mask_pairs.h"
#include "stream/stream_rules.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"

namespace Veltrane {

namespace {

const char* const kResetMessage = "qc.reset() has not been called or did not succeed.";

// Gates that have no meaning on basis states; they are refused by name whatever their conditions.
const char* rejected_gate_name(uint64_t opcode) {
  switch (opcode) {
    case OP_qc_y: return "qc.y";
    case OP_qc_phase: return "qc.phase";
    case OP_qc_ppr: return "qc.ppr";
    case OP_qc_ppm: return "qc.ppm";
    case OP_qc_pcp: return "qc.pcp";
    case OP_qc_rx: return "qc.rx";
    case OP_qc_ry: return "qc.ry";
    case OP_qc_rz: return "qc.rz";
    case OP_qc_t: return "qc.t";
    case OP_qc_s: return "qc.s";
    case OP_qc_z: return "qc.z";
    case OP_qc_rootx: return "qc.rootx";
    case OP_qc_rooty: return "qc.rooty";
    case OP_qc_t_inv: return "qc.t_inv";
    case OP_qc_s_inv: return "qc.OP_qc_s_inv";  // the front end knows this text as it is
    case OP_qc_rootx_inv: return "qc.rootx_inv";
    case OP_qc_rooty_inv: return "qc.rooty_inv";
    default: return nullptr;
  }
}

// The bits of word w that are qubits of a register of n qubits in `words` words: the last word's
// top bits are not, and stay 0, so that a qubit beyond the register always reads as 0.
uint64_t present_bits(uint64_t w, uint64_t words, uint64_t n) {
  if (w + 1 != words || n % 64 == 0) return w < words ? ~uint64_t(0) : 0;
  return (uint64_t(1) << (n % 64)) - 1;
}

}  // namespace

OpFilter_BitQPUSim::OpFilter_BitQPUSim() = default;
OpFilter_BitQPUSim::~OpFilter_BitQPUSim() = default;

void OpFilter_BitQPUSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  run_stream(ops, num_ops, skip_label, *qpu);
}

void OpFilter_BitQPUSim::dispatch_record(const QPUOp& op) {
  switch (op.opcode) {
    case OP_qc_x:
    case OP_qc_lelbow:
    case OP_qc_relbow:
      flip(op);
      break;
    case OP_qc_had:
      break;
    case OP_qc_read:
      read(op);
      break;
    case OP_qc_write:
      write(op.condition_mask, op.target_mask, op.classical_condition, op.result_flag,
            op.target_offset, op.condition_offset, false, 0, std::string());
      break;
    case OP_qc_swap:
      swap(op);
      break;
    case OP_qc_reset:
      reset(op.target_mask);
      break;
    case OP_qc_alloc:
      write(0, op.target_mask, op.classical_condition, 0, op.target_offset, op.condition_offset,
            false, 0, std::string());
      break;
    case OP_qc_free: {
      const bool check = qpu->qubit_debugging && (op.condition_mask & OP_FREE_CHECK_BIT) != 0;
      write(0, op.target_mask, op.classical_condition, 0, op.target_offset, op.condition_offset,
            check, static_cast<uint64_t>(op.result_flag), "free_nonzero_qubits");
      break;
    }
    case OP_qc_flag_nand:
      qpu->flag_nand(static_cast<int64_t>(op.target_mask), static_cast<int64_t>(op.condition_mask),
                     op.classical_condition, op.result_flag);
      break;
    case OP_qc_extend:
      extend(op);
      break;
    // One run of this back end is the run of every shot: it takes no random draws.
    case OP_qc_noise:
      throw std::runtime_error("Error: noise channels have not been implemented for the Bit sim.");
    case OP_qc_readout_error:
      throw std::runtime_error("Error: readout errors have not been implemented for the Bit sim.");
    default:
      if (const char* name = rejected_gate_name(op.opcode))
        throw std::runtime_error(std::string(name) + " has not been implemented for the Bit sim.");
      throw_unknown_opcode(op.opcode);
  }
}

// ---------------------------------------------------------------------------------------------
// Work lists and pairs

void OpFilter_BitQPUSim::require_reset() const {
  if (bits.empty()) throw std::runtime_error(kResetMessage);
}

void OpFilter_BitQPUSim::build_work_lists(const QPUOp& op) {
  Veltrane::build_work_lists(*qpu, op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask,
                             op.condition_offset, target_list, condition_list, negated_list);
}

uint64_t OpFilter_BitQPUSim::word_of(uint64_t offset) const {
  const uint64_t w = offset >> 6;
  if (w >= bits.size())
    throw std::runtime_error("Error: mask pair with qubit offset " + std::to_string(offset) +
                             " lies beyond the register of " + std::to_string(num_qubits) +
                             " qubits of the Bit sim.");
  return w;
}

void OpFilter_BitQPUSim::check_pairs(const std::vector<uint64_t>& pairs) const {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) word_of(pairs[i + 1]);
}

bool OpFilter_BitQPUSim::conditions_pass() const {
  // The negated list holds one pair per condition pair; a short one (impossible through records)
  // treats the missing negations as 0.
  for (size_t i = 0; i + 1 < condition_list.size(); i += 2) {
    const uint64_t c = condition_list[i];
    const uint64_t n = i < negated_list.size() ? negated_list[i] : 0;
    if ((c & bits[condition_list[i + 1] >> 6]) != (c ^ n)) return false;
  }
  return true;
}

void OpFilter_BitQPUSim::store_results(const std::vector<uint64_t>& pairs, int64_t first_flag) {
  // Unsigned arithmetic: the reference may start anywhere in the signed range.
  uint64_t f = static_cast<uint64_t>(first_flag);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const uint64_t word = bits[pairs[i + 1] >> 6];
    for (uint64_t m = pairs[i]; m != 0; m &= m - 1) {
      const int bit = static_cast<int>((word >> __builtin_ctzll(m)) & 1);
      qpu->set_read_flag(static_cast<int64_t>(f), bit);
      ++f;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Operations

void OpFilter_BitQPUSim::reset(uint64_t qubit_count) {
  const uint64_t words = qubit_count / 64 + (qubit_count % 64 != 0 ? 1 : 0);
  // Two words per 64 qubits, plus the machine's reservation table of one entry per qubit.
  const double entry = static_cast<double>(sizeof(qpu->qints[0]));
  const double need = 16.0 * static_cast<double>(words) + entry * static_cast<double>(qubit_count);
  // The old register is still held while the new one is built, so it does not count as free.
  const uint64_t need_bytes = need >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(need);
  if (!memory_can_hold(need_bytes)) {
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(qubit_count) + " qubits needs " +
                             human_byte_size(need_bytes) + ", more than the " +
                             human_byte_size(available_memory_bytes()) + " of memory available.");
  }
  // Build the new register aside, so that a failed allocation leaves the old one in place.
  std::vector<uint64_t> new_bits, new_measured;
  const uint64_t old_count = qpu->num_qubits;
  try {
    new_bits.assign(words, 0);
    new_measured.assign(words, 0);
    qpu->num_qubits = qubit_count;
    qpu->clear_all_qints();
  } catch (const std::bad_alloc&) {
    qpu->num_qubits = old_count;
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(qubit_count) +
                             " qubits could not allocate its register.");
  } catch (const std::length_error&) {
    qpu->num_qubits = old_count;
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(qubit_count) +
                             " qubits could not allocate its register.");
  }
  bits.swap(new_bits);
  measured.swap(new_measured);
  num_qubits = qubit_count;
}

void OpFilter_BitQPUSim::flip(const QPUOp& op) {
  require_reset();
  if (!qpu->condition_holds(op.classical_condition)) return;
  if (!qpu->has_extensions()) {
    // The common case: at most one target pair and one condition pair. Branch-free, because
    // whether a record is controlled, and whether its control passes, follows no pattern.
    const uint64_t m = op.target_mask, c = op.condition_mask;
    uint64_t tw = op.target_offset >> 6, cw = op.condition_offset >> 6;
    const uint64_t size = bits.size();
    if ((m != 0 && tw >= size) || (c != 0 && cw >= size)) {
      if (m != 0) word_of(op.target_offset);  // throws for the pair that lies outside
      word_of(op.condition_offset);
    }
    tw = m != 0 ? tw : 0;
    cw = c != 0 ? cw : 0;
    const bool pass = c == 0 || (c & bits[cw]) == (c ^ op.negated_condition_mask);
    const uint64_t flip = m & present_bits(tw, size, num_qubits) & (0 - static_cast<uint64_t>(pass));
    bits[tw] ^= flip;
    measured[tw] &= ~flip;
    return;
  }
  build_work_lists(op);
  check_pairs(target_list);
  check_pairs(condition_list);
  if (!conditions_pass()) return;
  for (size_t i = 0; i < target_list.size(); i += 2) {
    const uint64_t w = target_list[i + 1] >> 6, m = target_list[i] & present_bits(w, bits.size(), num_qubits);
    bits[w] ^= m;
    measured[w] &= ~m;
  }
}

void OpFilter_BitQPUSim::swap(const QPUOp& op) {
  require_reset();
  if (!qpu->condition_holds(op.classical_condition)) return;
  build_work_lists(op);
  check_pairs(target_list);
  check_pairs(condition_list);
  if (!conditions_pass()) return;
  uint64_t word[2] = {0, 0}, bit[2] = {0, 0};
  int found = 0;
  for (size_t i = 0; i < target_list.size(); i += 2) {
    for (uint64_t m = target_list[i]; m != 0; m &= m - 1) {
      if (found == 2)
        throw std::runtime_error("qc.swap() has more than two target bits, must have exactly two.");
      word[found] = target_list[i + 1] >> 6;
      bit[found] = lowest_bit_mask(m);
      ++found;
    }
  }
  if (found < 2) throw std::runtime_error("qc.swap() has less than two target bits, must have exactly two.");
  // A swap with a qubit beyond the register does nothing.
  if ((bit[0] & present_bits(word[0], bits.size(), num_qubits)) == 0 ||
      (bit[1] & present_bits(word[1], bits.size(), num_qubits)) == 0)
    return;
  const bool a = (bits[word[0]] & bit[0]) != 0, b = (bits[word[1]] & bit[1]) != 0;
  if (a != b) {
    bits[word[0]] ^= bit[0];
    bits[word[1]] ^= bit[1];
  }
  measured[word[0]] &= ~bit[0];
  measured[word[1]] &= ~bit[1];
}

void OpFilter_BitQPUSim::read(const QPUOp& op) {
  require_reset();
  if (!qpu->condition_holds(op.classical_condition)) return;
  build_work_lists(op);  // only the targets matter: a read has no quantum conditions
  check_pairs(target_list);
  if (op.result_flag != 0) store_results(target_list, op.result_flag);
  for (size_t i = 0; i < target_list.size(); i += 2) measured[target_list[i + 1] >> 6] |= target_list[i];
}

void OpFilter_BitQPUSim::write(uint64_t value, uint64_t targets, int64_t condition, int64_t result_flag,
                               uint64_t target_offset, uint64_t value_offset, bool check,
                               uint64_t check_value, const std::string& check_name) {
  require_reset();
  if (!qpu->condition_holds(condition)) return;
  // The value pairs travel as conditions, none of them negated.
  Veltrane::build_work_lists(*qpu, targets, target_offset, value, 0, value_offset, target_list, condition_list,
                             negated_list);
  check_pairs(target_list);
  check_pairs(condition_list);
  for (size_t i = 0; i < target_list.size(); i += 2) {
    const uint64_t m = target_list[i], w = target_list[i + 1] >> 6;
    // The value word is the last value pair naming this word; the lists are short, so a scan
    // keeps the cost independent of the register width.
    uint64_t v = 0;
    for (size_t j = condition_list.size(); j >= 2; j -= 2) {
      if ((condition_list[j - 1] >> 6) == w) {
        v = condition_list[j - 2];
        break;
      }
    }
    if (check && (m & bits[w] & ~measured[w]) != 0)
      record_event(check_name, "Error: assert zero check failed.", check_value);
    const uint64_t present = m & present_bits(w, bits.size(), num_qubits);
    bits[w] = (bits[w] & ~present) | (v & present);
    measured[w] |= m;
  }
  if (result_flag != 0) store_results(target_list, result_flag);
}

void OpFilter_BitQPUSim::extend(const QPUOp& op) {
  if (!qpu->condition_holds(op.classical_condition)) return;
  qpu->add_extension(op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask,
                     op.condition_offset);
}

// ---------------------------------------------------------------------------------------------
// Host-facing operations

void OpFilter_BitQPUSim::pull_state(Complex*, std::string& text, uint64_t) {
  require_reset();
  const size_t start = text.size();
  text.resize(start + num_qubits, '0');
  char* out = &text[start];
  for (uint64_t w = 0; w < bits.size(); ++w) {
    for (uint64_t m = bits[w]; m != 0; m &= m - 1) {
      const uint64_t q = w * 64 + static_cast<uint64_t>(__builtin_ctzll(m));
      if (q < num_qubits) out[q] = '1';
    }
  }
}

void OpFilter_BitQPUSim::push_state(const Complex*, uint64_t, uint64_t) {
  throw std::runtime_error("qc.push_state() has not been implemented for the Bit sim.");
}

double OpFilter_BitQPUSim::peek_read_probability(uint64_t value, uint64_t qubit_mask, double) {
  require_reset();
  if (qubit_mask == 0)
    throw std::runtime_error("qc.peek_read_probability() must specify at least one qubit to measure.");
  return ((value ^ bits[0]) & qubit_mask) == 0 ? 1.0 : 0.0;
}

void OpFilter_BitQPUSim::postselect(uint64_t value, uint64_t qubit_mask) {
  require_reset();
  if (qubit_mask == 0) throw std::runtime_error("qc.postselect() must specify at least one qubit to measure.");
  if (((value ^ bits[0]) & qubit_mask) != 0)
    throw std::runtime_error("qc.postselect() no non-zero terms match the desired value.");
}

}  // namespace Veltrane
