#include "statevector/op_filter_qpusim.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <memory>
#include <utility>
#include <vector>

#include "machine/noise_channel.h"
#include "statevector/core_block.h"
#include "util/random.h"

namespace Veltrane {

OpFilter_QPUSim::OpFilter_QPUSim()
    : RegisterFilter(std::make_unique<QPU>(nullptr)), single_(std::make_unique<SingleRegister>(*machine_)) {}

void OpFilter_QPUSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  if (num_ops == 0) return;
  QPU& m = *machine_;
  // Consecutive gates reach the blocks as one run; the run is carried out before every other
  // record and when the batch ends, so the call returns with every block idle.
  QPU::GateRun run(m);
  SingleRegister::GateRun single_run(*single_);
  run_stream(ops, num_ops, skip_label, m);
}

void OpFilter_QPUSim::dispatch_record(const QPUOp& op) {
  if (op.opcode == OP_qc_reset) {
    // The precision is chosen at a reset: the register of the other precision is released first,
    // so that only one state is held.
    if (machine_->sim_params.single_precision != 0) {
      machine_->deallocate();
      single_->reset(op.target_mask, nullptr);
      return;
    }
    single_->deallocate();
  }
  if (single()) {
    SingleRegister& r = *single_;
    if (!is_register_gate(op.opcode)) r.finish();
    switch (op.opcode) {
      case OP_qc_noise:
        apply_noise(op);
        return;
      case OP_qc_readout_error:
        r.verify_allocated();
        apply_readout_error(*machine_, op, [] { return random_zero_to_one(); });
        return;
      default:
        dispatch_register_record(r, op);
        return;
    }
  }
  switch (op.opcode) {
    case OP_qc_noise:
      apply_noise(op);  // a Pauli draw joins the open gate run; a Kraus step finishes it first
      return;
    case OP_qc_readout_error:
      machine_->finish();
      machine_->verify_allocated();
      apply_readout_error(*machine_, op, [] { return random_zero_to_one(); });
      return;
    default:
      RegisterFilter::dispatch_record(op);
  }
}

namespace {

// Binds every block's storage; false when a block holds none (the general steps then run).
bool bound_blocks(QPU& m, std::vector<Complex*>& data) {
  data.assign(m.num_blocks, nullptr);
  for (uint64_t k = 0; k < m.num_blocks; ++k) {
    m.blocks[k]->bind_data();
    data[k] = m.blocks[k]->data;
    if (data[k] == nullptr) return false;
  }
  return true;
}

// On a double register without worker threads (one block, or blocks worked on the calling thread):
// a one-qubit channel reads the qubit's reduced density matrix in one pass and applies the drawn
// operator as a gate, which joins the open gate run; for every two-qubit channel, the branch
// weights in one pass over the amplitude groups, the operator in a second, in place. A one-qubit
// channel on a threaded register takes its weights from three Pauli sums, which the blocks'
// workers share. False where the general steps must run.
// The reduced density matrix of one qubit on an unthreaded double register, in one pass over the
// blocks' arrays; false where the register's own Pauli sums must give it.
bool read_density_in_place(QPU& m, unsigned qubit, Complex* rho) {
  if (m.block_index_base != 0 || m.threaded) return false;
  std::vector<Complex*> data;
  if (!bound_blocks(m, data)) return false;
  one_qubit_density_of_blocks(qubit, data.data(), static_cast<unsigned>(m.block_qubits), m.total_terms, rho);
  return true;
}

bool read_density_in_place(SingleRegister&, unsigned, Complex*) { return false; }

// The qubit's reduced density matrix from its three Pauli expectation values; no copy of the state.
template <class Register>
void read_density(Register& m, unsigned qubit, Complex* rho) {
  if (read_density_in_place(m, qubit, rho)) return;
  const uint64_t q = uint64_t(1) << qubit;
  const double x = 2.0 * m.pps(q, 0) - 1.0, y = 2.0 * m.pps(q, q) - 1.0, z = 2.0 * m.pps(0, q) - 1.0;
  rho[0] = Complex(0.5 * (1.0 + z), 0.0);
  rho[1] = Complex(0.5 * x, -0.5 * y);
  rho[2] = Complex(0.5 * x, 0.5 * y);
  rho[3] = Complex(0.5 * (1.0 - z), 0.0);
}

// Operator `branch` of a one-qubit Kraus channel divided by the square root of its probability,
// as a gate of the open run.
template <class Register>
void apply_kraus_gate(Register& m, const NoiseChannel& channel, unsigned qubit, unsigned branch, double p,
                      const Complex* before = nullptr) {
  const double scale = 1.0 / std::sqrt(p);
  const std::vector<Complex>& k = channel.kraus[branch];
  Complex matrix[4];
  for (int i = 0; i < 4; ++i)
    matrix[i] = before == nullptr ? k[i] * scale
                                  : (k[i & 2] * before[i & 1] + k[(i & 2) + 1] * before[(i & 1) + 2]) * scale;
  m.complex2x2(matrix, uint64_t(1) << qubit, 0, 0, 0);
}

// Pauli `pauli` (one code per channel qubit) as gates of the open run.
template <class Register>
void apply_pauli(Register& m, const NoiseChannel& channel, const unsigned* qubits, unsigned pauli) {
  for (unsigned k = 0; k < channel.num_qubits; ++k) {
    const uint64_t target = uint64_t(1) << qubits[k];
    switch ((pauli >> (2 * k)) & 3) {
      case 1: m.op_not(target, 0, 0, 0); break;
      case 2: m.y(target, 0, 0, 0); break;
      case 3: m.cz(target, 0, 0, 0); break;
      default: break;
    }
  }
}

bool apply_kraus_in_place(QPU& m, const NoiseChannel& channel, const unsigned* qubits, double u) {
  if (m.block_index_base != 0 || (m.threaded && channel.num_qubits != 2)) return false;
  if (channel.num_qubits == 1) {
    Complex rho[4];
    if (!read_density_in_place(m, qubits[0], rho)) return false;
    double p = 0.0;
    const unsigned branch = draw_kraus(channel, rho, u, p);
    apply_kraus_gate(m, channel, qubits[0], branch, p);
    return true;
  }
  std::vector<Complex*> data;
  if (!bound_blocks(m, data)) return false;
  apply_kraus_to_blocks(channel, qubits, data.data(), static_cast<unsigned>(m.block_qubits), m.total_terms, u);
  for (auto& block : m.blocks) block->all_zero = false;
  for (unsigned k = 0; k < channel.num_qubits; ++k) m.known_classical_mask &= ~(uint64_t(1) << qubits[k]);
  return true;
}

// The single-precision register takes the general steps.
bool apply_kraus_in_place(SingleRegister&, const NoiseChannel&, const unsigned*, double) { return false; }

// A noise record on either register: both answer the same calls.
template <class Register>
void apply_noise_to(Register& m, const QPUOp& op) {
  const NoiseChannel& channel = quantum_channel_of(op);
  m.verify_allocated();
  unsigned qubits[2];
  channel_qubits(channel, op, op.target_mask, m.num_qubits, qubits);
  if (!m.condition_holds(op.classical_condition)) return;
  if (channel.is_pauli) {
    // A Pauli channel needs no norms: one draw, then at most one Pauli gate per qubit.
    apply_pauli(m, channel, qubits, draw_pauli(channel, random_zero_to_one()));
    return;
  }
  m.finish();
  const double u = random_zero_to_one();
  if (apply_kraus_in_place(m, channel, qubits, u)) return;
  if (channel.num_qubits == 1) {
    Complex rho[4];
    read_density(m, qubits[0], rho);
    double p = 0.0;
    const unsigned branch = draw_kraus(channel, rho, u, p);
    apply_kraus_gate(m, channel, qubits[0], branch, p);
    m.finish();
    return;
  }
  std::vector<Complex> state(m.total_terms);
  m.pull_state_sv(state.data(), state.size());
  apply_kraus_to_amplitudes(channel, qubits, state.data(), state.size(), u);
  m.push_state_sv(state.data(), 0, state.size());
}

template <class Register>
bool branch_weights_of(Register& m, const QPUOp& op, std::vector<double>& weights, const Complex* before) {
  const NoiseChannel& channel = quantum_channel_of(op);
  m.verify_allocated();
  unsigned qubits[2];
  channel_qubits(channel, op, op.target_mask, m.num_qubits, qubits);
  weights.clear();
  if (!m.condition_holds(op.classical_condition)) return true;
  if (channel.is_pauli) {
    weights = channel.pauli_probabilities;
    return true;
  }
  if (channel.num_qubits != 1) return false;
  m.finish();
  Complex rho[4];
  read_density(m, qubits[0], rho);
  if (before != nullptr) {  // U rho U^dagger
    Complex turned[4];
    for (unsigned a = 0; a < 2; ++a)
      for (unsigned b = 0; b < 2; ++b) {
        Complex sum(0, 0);
        for (unsigned c = 0; c < 2; ++c)
          for (unsigned d = 0; d < 2; ++d) sum += before[2 * a + c] * rho[2 * c + d] * std::conj(before[2 * b + d]);
        turned[2 * a + b] = sum;
      }
    std::copy(turned, turned + 4, rho);
  }
  kraus_branch_weights(channel, rho, weights);
  return true;
}

template <class Register>
void apply_branch_of(Register& m, const QPUOp& op, unsigned branch, double weight, const Complex* before) {
  const NoiseChannel& channel = quantum_channel_of(op);
  unsigned qubits[2];
  channel_qubits(channel, op, op.target_mask, m.num_qubits, qubits);
  if (channel.is_pauli)
    apply_pauli(m, channel, qubits, branch);
  else
    apply_kraus_gate(m, channel, qubits[0], branch, weight, before);
  m.finish();
}

}  // namespace

bool OpFilter_QPUSim::noise_branch_weights(const QPUOp& op, std::vector<double>& weights, const Complex* before) {
  return single() ? branch_weights_of(*single_, op, weights, before) : branch_weights_of(*machine_, op, weights, before);
}

void OpFilter_QPUSim::apply_noise_branch(const QPUOp& op, unsigned branch, double weight, const Complex* before) {
  if (single())
    apply_branch_of(*single_, op, branch, weight, before);
  else
    apply_branch_of(*machine_, op, branch, weight, before);
}

void OpFilter_QPUSim::apply_noise(const QPUOp& op) {
  if (single())
    apply_noise_to(*single_, op);
  else
    apply_noise_to(*machine_, op);
}

void OpFilter_QPUSim::pull_state_specific(std::string& text, Complex* buffer, uint64_t qubit_mask, uint64_t count) {
  if (single()) return single_->pull_state_specific_sv(text, buffer, qubit_mask, count);
  machine_->pull_state_specific_sv(text, buffer, qubit_mask, count);
}

void OpFilter_QPUSim::push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count) {
  if (single()) return single_->push_state_sv(buffer, qubit_mask, count);
  machine_->push_state_sv(buffer, qubit_mask, count);
}

void OpFilter_QPUSim::override_state_buffer(Complex* buffer, uint64_t num_qubits) {
  // Refused before anything is released: the caller's array holds complex128 amplitudes.
  if (machine_->sim_params.single_precision != 0) {
    single_->reset(num_qubits, buffer);
    return;
  }
  single_->deallocate();
  machine_->reset(num_qubits, buffer);
}

bool OpFilter_QPUSim::check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const {
  if (single()) return single_->check_state(buffer, tolerance, flag, count);
  return machine_->check_state(buffer, tolerance, flag, count);
}

void OpFilter_QPUSim::peek_value(uint64_t index, Complex* out) {
  if (single()) {
    single_->peek_value(index, out);
    return;
  }
  machine_->peek_value(index, out);
}

void OpFilter_QPUSim::set_random() {
  if (single()) return single_->set_random(true);
  machine_->set_random(true);
}

void OpFilter_QPUSim::hold_state_buffer(std::shared_ptr<void> owner) {
  machine_->external_state_owner = std::move(owner);
}

void OpFilter_QPUSim::pull_state(Complex* buffer, std::string& text, uint64_t count) {
  if (single()) return single_->pull_state_sv(buffer, count);
  RegisterFilter::pull_state(buffer, text, count);
}

double OpFilter_QPUSim::peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) {
  if (!single()) return RegisterFilter::peek_read_probability(value, qubit_mask, real);
  if (qubit_mask == 0)
    throw std::runtime_error("qc.peek_read_probability() must specify at least one qubit to measure.");
  return single_->peek_read_probability_sv(value, qubit_mask, real);
}

void OpFilter_QPUSim::postselect(uint64_t value, uint64_t qubit_mask) {
  if (!single()) return RegisterFilter::postselect(value, qubit_mask);
  if (qubit_mask == 0) throw std::runtime_error("qc.postselect() must specify at least one qubit to postselect.");
  single_->postselect_sv(value, qubit_mask);
}

double OpFilter_QPUSim::normalize() { return single() ? single_->normalize() : RegisterFilter::normalize(); }

double OpFilter_QPUSim::pps(uint64_t x_mask, uint64_t z_mask) {
  return single() ? single_->pps(x_mask, z_mask) : RegisterFilter::pps(x_mask, z_mask);
}

void OpFilter_QPUSim::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  if (single()) return single_->peek_n_biggest_terms(n, indices, amplitudes);
  RegisterFilter::peek_n_biggest_terms(n, indices, amplitudes);
}

void OpFilter_QPUSim::finish() {
  single_->finish();
  RegisterFilter::finish();
}

void OpFilter_QPUSim::copy_run_from(OpFilter_QPUSim& source) {
  if (source.single()) {  // the settings first, which the register's reset reads; the flags after it
    machine_->copy_classical_from(*source.machine_);
    single_->copy_state_from(*source.single_);
    machine_->copy_classical_from(*source.machine_);
  } else {
    machine_->copy_state_from(*source.machine_);
  }
  skip_label = source.skip_label;
  op_stack = source.op_stack;
}

std::unique_ptr<OpFilter_QPUSim> OpFilter_QPUSim::clone() {
  auto copy = std::make_unique<OpFilter_QPUSim>();
  copy->copy_run_from(*this);
  return copy;
}

}  // namespace Veltrane
