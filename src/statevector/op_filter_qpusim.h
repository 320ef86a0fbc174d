#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "statevector/core_register.h"
#include "statevector/register_filter.h"
#include "statevector/single_register.h"
#include "stream/stream_loop.h"

namespace Veltrane {

// "StreamQPU": the full state vector. Each record becomes one call of the machine, a `QPU` (the
// register); the state-access operations are forwarded to it. The filter keeps only the pending
// jump label. The only filter whose machine carries a register.
class OpFilter_QPUSim : public RegisterFilter<QPU>, private StreamLoop<OpFilter_QPUSim> {
 public:
  OpFilter_QPUSim();

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void pull_state_specific(std::string& text, Complex* buffer, uint64_t qubit_mask, uint64_t count) override;
  void push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count) override;
  void override_state_buffer(Complex* buffer, uint64_t num_qubits) override;
  bool check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const override;
  void peek_value(uint64_t index, Complex* out) override;
  void set_random() override;
  void hold_state_buffer(std::shared_ptr<void> owner) override;
  void pull_state(Complex* buffer, std::string& text, uint64_t count) override;
  double peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) override;
  void postselect(uint64_t value, uint64_t qubit_mask) override;
  double normalize() override;
  double pps(uint64_t x_mask, uint64_t z_mask) override;
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) override;
  void finish() override;
  // The single-precision register (sim_params.single_precision at the last reset); while it holds
  // the state, the double register holds none and every operation goes to it.
  SingleRegister& single_register() const { return *single_; }
  bool single() const { return single_->allocated(); }
  uint64_t register_qubits() const { return single() ? single_->num_qubits : machine_->num_qubits; }
  // A new filter with this one's state, read flags, settings, pending jump label and open scopes
  // (not its events), so that a run can continue from here twice.
  std::unique_ptr<OpFilter_QPUSim> clone();
  // This filter takes `source`'s state, read flags, settings, pending jump label and open scopes
  // (what clone copies), so that a run can start again from the same point.
  void copy_run_from(OpFilter_QPUSim& source);
  // Shots that share this state share a noise record's draw by branch (the trajectories' shot
  // branching): the probability of each branch of `op` here (the Paulis of a Pauli channel by
  // index, ||K_i psi||^2 of a one-qubit Kraus channel), none when its condition does not hold;
  // false for a channel these calls do not branch on (a two-qubit Kraus channel), whose draw the
  // record itself makes. Then the state of the chosen branch, given its probability.
  // `before` (a one-qubit Kraus channel on the qubit of a gate not yet applied): the gate's 2x2
  // matrix, which the weights take as applied and the branch applies together with the operator,
  // in one pass.
  bool noise_branch_weights(const QPUOp& op, std::vector<double>& weights, const Complex* before = nullptr);
  void apply_noise_branch(const QPUOp& op, unsigned branch, double weight, const Complex* before = nullptr);

 private:
  friend class StreamLoop<OpFilter_QPUSim>;
  // The register's records, and the noise records, which only this filter of the register takes.
  void dispatch_record(const QPUOp& op);
  void apply_noise(const QPUOp& op);
  std::unique_ptr<SingleRegister> single_;
};

}  // namespace Veltrane
