#pragma once
// The state-vector register in single precision: 2^n complex64 amplitudes in one array, half the
// memory and traffic of the double register (QPU), for callers who accept its rounding. It
// answers the same operations under the same names as the double register, with the same gate
// set (register_gate_forms.h) and the same refusals; its classical side (read flags, parameters,
// qints) is the double register's machine base, so that the filter's flags and settings stay in
// one place whichever register holds the state.
//
// Gates are collected while a gate run is open (and otherwise applied at once) and applied tile
// by tile (single_runs.h); with gate fusion (sim_params.fusion_qubits) the collected gates of a
// tile's pass merge into dense matrices (gate_fusion.h). Every other operation carries the
// collected gates out first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/qpu_base.h"
#include "statevector/collected_run.h"
#include "statevector/register_gate_forms.h"
#include "statevector/single_kernels.h"
#include "statevector/single_runs.h"
#include "util/complex.h"

namespace Veltrane {

// The gigabytes a single-precision register of n qubits takes (8 bytes per amplitude).
double single_register_gigabytes(uint64_t n);

class SingleRegister : public RegisterGateForms<SingleRegister> {
 public:
  // While one is open, gates are collected and applied together at the next operation that needs
  // the state, or when the last one closes.
  class GateRun {
   public:
    explicit GateRun(SingleRegister& machine) : reg(machine) { ++reg.gate_runs_; }
    ~GateRun();
    GateRun(const GateRun&) = delete;
    GateRun& operator=(const GateRun&) = delete;

   private:
    SingleRegister& reg;
  };

  explicit SingleRegister(QPU_Base& classical);
  ~SingleRegister();
  SingleRegister(const SingleRegister&) = delete;
  SingleRegister& operator=(const SingleRegister&) = delete;

  // ---- Register and reset ----
  // Sizes the register for n qubits in the state |0> (or a random state with the `randomized`
  // parameter). Throws when the memory limit or the memory refuses it; then there is no register.
  bool reset(uint64_t n, Complex* buffer);
  void verify_allocated() const;
  void finish();
  void removable_finish() {
    if (gate_runs_ == 0) finish();
  }
  void deallocate();
  bool allocated() const { return data_ != nullptr; }
  void copy_state_from(SingleRegister& source);

  // ---- The classical side, kept by the machine base ----
  bool condition_holds(int64_t condition) const { return base.condition_holds(condition); }
  void set_read_flag(int64_t ref, int value) { base.set_read_flag(ref, value); }
  void flag_nand(int64_t a, int64_t b, int64_t condition, int64_t destination) {
    base.flag_nand(a, b, condition, destination);
  }

  // ---- What the gate forms ask of the register ----
  void pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                 const double* rmatrix);
  void not_gate(unsigned t);
  bool collect_diagonal(uint64_t mask, uint64_t anti, double sine, double cosine);
  template <class Fn>
  void for_each_block(Fn&&) {}  // every diagonal gate is collected

  // ---- Measurement ----
  void collapse(uint64_t mask, uint64_t value_bits);
  uint64_t read(uint64_t mask, int64_t condition, int64_t first_flag);
  void write(uint64_t value_bits, uint64_t mask, int64_t condition, int64_t first_flag);
  uint64_t get_random_term_index();
  void postselect_sv(uint64_t value_bits, uint64_t mask);
  double peek_total_probability();
  double peek_read_probability_sv(uint64_t value_bits, uint64_t mask, double threshold);
  double normalize();
  void scale_probability(double factor);
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes);
  void assert_value(uint64_t value_bits, uint64_t mask, const std::string& name, uint64_t event_id,
                    int64_t condition);

  // ---- Pauli products ----
  void ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t controls, uint64_t anti, int64_t condition);
  double pps(uint64_t x_mask, uint64_t z_mask);
  bool ppm(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition, int64_t result_flag);
  void pcp(double code, uint64_t x_mask, uint64_t z_mask, int64_t condition);

  // ---- State access (complex128 on the host's side) ----
  Complex get_value(uint64_t index);
  void set_value(uint64_t index, Complex amplitude);
  Complex peek_value(uint64_t index, Complex* out);
  void pull_state_sv(Complex* destination, uint64_t count);
  void pull_state_specific_sv(std::string& text, Complex* destination, uint64_t mask, uint64_t count);
  void push_state_sv(const Complex* source, uint64_t mask, uint64_t count);
  bool check_state(const Complex* expected, double tolerance, bool flag, uint64_t count);
  void set_random(bool normalise);
  void set_zero();

  // The dense matrices that gate fusion made and applied since the last reset.
  uint64_t fused_matrices() const { return runs_ ? runs_->fused_matrices() : 0; }

  QPU_Base& base;
  OpEventSink*& owner;
  bool& qubit_debugging;
  uint64_t num_qubits = 0;
  uint64_t total_terms = 0;
  uint64_t all_mask = 0;
  // The whole register is one block: the gate forms' block masks then select nothing.
  uint64_t block_qubits = 63;
  uint64_t in_block_mask = 0;
  uint64_t block_select_mask = 0;
  uint64_t known_classical_mask = 0;
  std::vector<uint64_t> pcp_x_masks, pcp_z_masks;

 private:
  struct Free {
    void operator()(ComplexF* p) const;
  };
  // Calls fn(start, len) for the runs of consecutive positions i with (i & fixed) == want, the
  // runs spread over the work pool when the register is large enough.
  template <class Fn>
  void for_runs(uint64_t fixed, uint64_t want, Fn&& fn);
  // The sum of fn(start, len) over the same runs, in pieces spread over the work pool.
  template <class Fn>
  double sum_runs(uint64_t fixed, uint64_t want, Fn&& fn);
  void add_gate(const CollectedRun::Gate& g);
  void set_basis_state(uint64_t index);
  void verify_index(uint64_t index, const char* operation) const;
  unsigned threads() const;

  std::unique_ptr<ComplexF[], Free> data_;
  std::vector<CollectedRun::Gate> pending_;  // the collected gates, capacity fixed at construction
  std::unique_ptr<SingleRuns> runs_;  // applies the collected gates tile by tile
  int gate_runs_ = 0;
};

}  // namespace Veltrane
