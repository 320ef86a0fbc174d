/*
 * Runs instruction records on a sparse list of basis-state terms. dispatch_record takes one
 * record: reset, flag logic, noise and readout error leave in its first switch, while gates must
 * also pass the classical condition and the register check before the second switch picks a
 * kernel. Term keys hold the qubits one bit above their place in a record's masks, so some kernels
 * get shifted masks and the measuring paths plain ones. Measured bits end in the read flags of
 * qpu, and host calls such as pull_state forward to the state.
 */
#include "sparse/op_filter_sparse.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "machine/noise_channel.h"
#include "sparse/term_arithmetic.h"
#include "stream/stream_rules.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"
#include "util/random.h"

namespace Veltrane {

using namespace sparse_terms;

namespace {

// Half-angle rotation matrices of the pairing kernel; `degrees` is the gate's angle.
PairMatrix rotation_matrix(uint64_t opcode, double degrees) {
  // The matrices take half the gate angle: 180 degrees gives phi = pi/2, so c is 0 up to rounding,
  // s is 1 and rx becomes -i times X.
  const double phi = degrees * kPi / 180.0 * 0.5;
  const double c = std::cos(phi), s = std::sin(phi);
  switch (opcode) {
    case OP_qc_rx: return {Complex(c, 0), Complex(0, -s), Complex(0, -s), Complex(c, 0)};
    case OP_qc_ry: return {Complex(c, 0), Complex(-s, 0), Complex(s, 0), Complex(c, 0)};
    default: return {Complex(c, -s), Complex(0, 0), Complex(0, 0), Complex(c, s)};  // rz
  }
}

const PairMatrix kPauliY{Complex(0, 0), Complex(0, -1), Complex(0, 1), Complex(0, 0)};
// Squaring kRootX gives X: the diagonal is 0.5i - 0.5i = 0 and the off-diagonal 2 *
// (0.5+0.5i)(0.5-0.5i) = 1. kRootY squares to Y, and the Inv matrices are the conjugate
// transposes, so change them in pairs.
const PairMatrix kRootX{Complex(0.5, 0.5), Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(0.5, 0.5)};
const PairMatrix kRootY{Complex(0.5, 0.5), Complex(-0.5, -0.5), Complex(0.5, 0.5), Complex(0.5, 0.5)};
const PairMatrix kRootXInv{Complex(0.5, -0.5), Complex(0.5, 0.5), Complex(0.5, 0.5), Complex(0.5, -0.5)};
const PairMatrix kRootYInv{Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(-0.5, 0.5), Complex(0.5, -0.5)};

const Complex kTInverse(0.7071067811865476, -0.7071067811865475);

// The sign of a Pauli measurement: the angle word truncated toward zero; values outside the
// 32-bit range (and NaN) carry no sign.
int32_t truncated_sign(double angle) {
  // Written as a negated range so that NaN fails it too; casting such a value would be undefined.
  // An angle of -1.9 gives -1, the one value ppm_as_gates treats as negative, while -0.9 gives 0.
  if (!(angle > -2147483649.0 && angle < 2147483648.0)) return 0;
  return static_cast<int32_t>(angle);
}

}  // namespace

OpFilter_SparseSVSim::OpFilter_SparseSVSim() = default;
OpFilter_SparseSVSim::~OpFilter_SparseSVSim() = default;

// ---------------------------------------------------------------------------------------------
// Record dispatch

void OpFilter_SparseSVSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  run_stream(ops, num_ops, skip_label, *qpu);
}

void OpFilter_SparseSVSim::dispatch_record(const QPUOp& op) {
  switch (op.opcode) {
    case OP_qc_reset:
      // For a reset the target field is a qubit count, not a mask; a count above 63 throws before
      // the old register is touched.
      state.reset(op.target_mask);
      return;
    case OP_qc_flag_nand:
      qpu->flag_nand(static_cast<int64_t>(op.target_mask), static_cast<int64_t>(op.condition_mask),
                     op.classical_condition, op.result_flag);
      return;
    case OP_qc_extend:
      throw std::runtime_error("qc.extend has not been implemented for the State-vector QPU sim.");
    case OP_qc_pcp:
      return;
    case OP_qc_noise:
      apply_noise(op);
      return;
    case OP_qc_readout_error:
      apply_readout_error(*qpu, op, [] { return random_zero_to_one(); });
      return;
    // Gates are listed so that an unknown opcode throws even when its condition is false. A new
    // gate needs a case in both switches: left out of the second, it would silently do nothing.
    case OP_qc_x: case OP_qc_y: case OP_qc_phase: case OP_qc_had: case OP_qc_read:
    case OP_qc_write: case OP_qc_swap: case OP_qc_ppr: case OP_qc_ppm: case OP_qc_lelbow:
    case OP_qc_relbow: case OP_qc_rx: case OP_qc_ry: case OP_qc_rz: case OP_qc_t: case OP_qc_s:
    case OP_qc_z: case OP_qc_t_inv: case OP_qc_s_inv: case OP_qc_rootx: case OP_qc_rootx_inv:
    case OP_qc_rooty: case OP_qc_rooty_inv: case OP_qc_alloc: case OP_qc_free:
      break;
    default:
      throw_unknown_opcode(op.opcode);
  }
  if (!qpu->condition_holds(op.classical_condition)) return;
  // key_mask cuts the masks to the register; a control beyond it must not vanish with the cut.
  if (gate_misses_register(op, state.qubit_mask)) return;

  // Bit 0 of a key is the mark used by the pairing kernel, so qubit q sits at bit q + 1: target
  // mask 0b100 becomes T = 0b1000.
  const uint64_t T = state.key_mask(op.target_mask);
  const uint64_t C = state.key_mask(op.condition_mask);
  const uint64_t N = state.key_mask(op.negated_condition_mask);
  switch (op.opcode) {
    case OP_qc_x:
    case OP_qc_lelbow:
    case OP_qc_relbow: state.bit_flip(T, C, N); break;
    case OP_qc_y: state.pairing(T, C, N, kPauliY); break;
    case OP_qc_phase: state.phase_by_angle(T, C, N, op.angle); break;
    case OP_qc_had: state.hadamard(T, C, N); break;
    case OP_qc_read: read(op); break;
    // condition_mask is the value to write here, not a set of controls.
    case OP_qc_write: write(op.condition_mask, op.target_mask, true, op.result_flag); break;
    // swap, like pauli_rotation, shifts its masks itself; passing T, C and N would shift them
    // twice.
    case OP_qc_swap: state.swap(op.target_mask, op.condition_mask, op.negated_condition_mask); break;
    case OP_qc_ppr:
      // The target and condition masks hold the X and Z parts of the product, so the controls
      // travel in result_flag. The angle is not halved: 90 degrees gives the phases -i and i.
      state.pauli_rotation(op.angle, op.target_mask, op.condition_mask, static_cast<uint64_t>(op.result_flag),
                           op.negated_condition_mask);
      break;
    case OP_qc_ppm: {
      // A sign of -1 inverts the outcome. A non-empty product collapses the state even when
      // result_flag is 0 and the outcome is dropped.
      const uint64_t outcome = state.ppm_as_gates(truncated_sign(op.angle), op.target_mask & state.qubit_mask,
                                                  op.condition_mask & state.qubit_mask);
      if (op.result_flag != 0) qpu->set_read_flag(op.result_flag, static_cast<int>(outcome));
      break;
    }
    case OP_qc_rx:
    case OP_qc_ry:
    case OP_qc_rz: state.pairing(T, C, N, rotation_matrix(op.opcode, op.angle)); break;
    case OP_qc_t: state.phase_by_angle(T, C, N, 45.0); break;
    case OP_qc_s: state.phase_by_angle(T, C, N, 90.0); break;
    case OP_qc_z: state.sign_flip(T, C, N); break;
    case OP_qc_t_inv: state.phase(T, C, N, kTInverse); break;
    case OP_qc_s_inv: state.phase(T, C, N, kSInverse); break;
    case OP_qc_rootx: state.pairing(T, C, N, kRootX); break;
    case OP_qc_rootx_inv: state.pairing(T, C, N, kRootXInv); break;
    case OP_qc_rooty: state.pairing(T, C, N, kRootY); break;
    case OP_qc_rooty_inv: state.pairing(T, C, N, kRootYInv); break;
    // Both measure the targets and flip them to 0 without storing flags; targets covering the
    // whole register replace the state by basis state 0 with no draw.
    case OP_qc_alloc:
    case OP_qc_free: write(0, op.target_mask, false, 0); break;
    default: break;
  }
}

// The draw comes after the condition test, so a skipped record uses up no random number here. A
// Pauli error is picked without looking at the state and applied as gates; for other channels
// apply_kraus weighs the draw against the amplitudes.
void OpFilter_SparseSVSim::apply_noise(const QPUOp& op) {
  const NoiseChannel& channel = quantum_channel_of(op);
  unsigned qubits[2];
  channel_qubits(channel, op, op.target_mask, state.num_qubits, qubits);
  if (!qpu->condition_holds(op.classical_condition)) return;
  if (!channel.is_pauli) {
    state.apply_kraus(channel, qubits, random_zero_to_one());
    return;
  }
  const unsigned pauli = draw_pauli(channel, random_zero_to_one());
  for (unsigned k = 0; k < channel.num_qubits; ++k) {
    const uint64_t target = state.key_mask(uint64_t(1) << qubits[k]);
    // Two bits per qubit, 0 meaning no error: pauli = 9 (0b1001) applies X to qubits[0] and Y to
    // qubits[1].
    switch ((pauli >> (2 * k)) & 3) {
      case 1: state.bit_flip(target, 0, 0); break;
      case 2: state.pairing(target, 0, 0, kPauliY); break;
      case 3: state.sign_flip(target, 0, 0); break;
      default: break;
    }
  }
}

void OpFilter_SparseSVSim::store_bits(uint64_t values, uint64_t mask, int64_t first_flag) {
  if (first_flag == 0) return;
  uint64_t ref = static_cast<uint64_t>(first_flag);  // unsigned: the reference may start anywhere
  // Each mask bit uses up one flag, whatever its value: values 0b100 with mask 0b110 and first
  // flag 5 put 0 in flag 5 and 1 in flag 6.
  for (uint64_t m = mask; m != 0; m &= m - 1, ++ref)
    qpu->set_read_flag(static_cast<int64_t>(ref), (values & lowest_bit_mask(m)) ? 1 : 0);
}

void OpFilter_SparseSVSim::read(const QPUOp& op) {
  const uint64_t targets = op.target_mask & state.qubit_mask;
  // A qubit beyond the register reads as 0; its flag follows those of the register's qubits.
  store_bits(targets != 0 ? state.measure(targets) : 0, op.target_mask, op.result_flag);
}

void OpFilter_SparseSVSim::write(uint64_t value, uint64_t targets, bool store, int64_t first_flag) {
  uint64_t measured = 0;
  // found is true only when a measurement was made. On three qubits, targets 0b1111 are cut to the
  // whole register, which is replaced unmeasured, so found is false and no flag changes.
  const bool found = state.write(value, targets, measured);
  // A qubit beyond the register reads as 0 into its flag; a write of the whole register stores none.
  const bool none_inside = (targets & state.qubit_mask) == 0 && state.qubit_mask != 0;
  if (store && (found || none_inside)) store_bits(measured, targets, first_flag);
}

// ---------------------------------------------------------------------------------------------
// Host calls: the state's

void OpFilter_SparseSVSim::pull_state(Complex* buffer, std::string&, uint64_t count) { state.pull_state(buffer, count); }

void OpFilter_SparseSVSim::pull_state_specific(std::string&, Complex* buffer, uint64_t mask, uint64_t count) {
  state.pull_state_specific(buffer, mask, count);
}

void OpFilter_SparseSVSim::push_state(const Complex* buffer, uint64_t start, uint64_t count) {
  state.push_state(buffer, start, count);
}

double OpFilter_SparseSVSim::peek_read_probability(uint64_t value, uint64_t mask, double stop_at) {
  return state.peek_read_probability(value, mask, stop_at);
}

void OpFilter_SparseSVSim::postselect(uint64_t value, uint64_t mask) { state.postselect(value, mask); }

uint64_t OpFilter_SparseSVSim::peek_num_nonzero_terms() { return state.terms.size(); }

double OpFilter_SparseSVSim::normalize() { return state.normalize(); }

bool OpFilter_SparseSVSim::check_state(const Complex* buffer, double tolerance, bool, uint64_t count) const {
  return state.check_state(buffer, tolerance, count);
}

double OpFilter_SparseSVSim::pps(uint64_t, uint64_t) { return 0.0; }

void OpFilter_SparseSVSim::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  state.peek_n_biggest_terms(n, indices, amplitudes);
}

void OpFilter_SparseSVSim::peek_value(uint64_t index, Complex* out) { state.peek_value(index, out); }

void OpFilter_SparseSVSim::finish() {}

std::unique_ptr<OpFilter_SparseSVSim> OpFilter_SparseSVSim::clone() const {
  const uint64_t bytes = state.terms.size() * sizeof(term_t);
  if (!memory_can_hold(bytes))
    throw std::runtime_error("Error: clone() of " + std::to_string(state.terms.size()) + " terms needs " +
                             human_byte_size(bytes) + " for a second list, more than the memory available.");
  auto copy = std::make_unique<OpFilter_SparseSVSim>();
  copy->qpu->copy_classical_from(*qpu);
  copy->state = state;
  // Without the pending label and the open scopes, a clone taken inside a skipped stretch or a
  // scope would carry on differently from its source.
  copy->skip_label = skip_label;
  copy->op_stack = op_stack;
  return copy;
}

}  // namespace Veltrane
