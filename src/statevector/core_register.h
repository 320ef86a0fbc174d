#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/qpu_base.h"
#include "statevector/collected_run.h"
#include "statevector/register_operations.h"
#include "util/complex.h"

namespace Veltrane {

class CoreBlock;
class CoreBlockStore;

// How a register of n qubits is cut into blocks of 2^block_qubits amplitudes, and whether the
// blocks get worker threads, from the reset parameters num_block_qubits, max_num_threads and
// async (0 meaning "not given"). With verbose, prints the lines that explain the choice.
struct BlockGeometry {
  uint64_t block_qubits;
  bool threaded;
};
BlockGeometry choose_block_geometry(uint64_t n, int64_t num_block_qubits, int64_t max_num_threads,
                                    bool async, bool verbose);

// The state-vector filter's machine object: the machine base plus the register, 2^N
// amplitudes split into 2^(N - b) blocks of 2^b, the low b qubits inside a block and the high
// qubits selecting the block. Every public state-vector operation refuses to run without a
// register and returns only when every block is idle (nothing queued), except the gates inside
// an open GateRun. The gate set (register_gate_forms.h), the measurement and the Pauli products
// (register_operations.h) are written once for both registers; this class provides the walks over
// its blocks that they are built on.
class QPU : public QPU_Base, public RegisterOperations<QPU> {
 public:
  // While one is open, the register collects the gates and applies them tile by tile (or, while
  // a block is known to be all zero, the gates leave their block tasks queued, so that a run of
  // gates reaches each block as one task list); what is pending is carried out at the next
  // operation that needs the state (every operation other than a gate finishes first) and when
  // the last one closes.
  class GateRun {
   public:
    explicit GateRun(QPU& machine);
    ~GateRun();
    GateRun(const GateRun&) = delete;
    GateRun& operator=(const GateRun&) = delete;

   private:
    QPU& qpu;
  };

  explicit QPU(OpEventSink* owner);
  ~QPU() override;
  QPU(const QPU&) = delete;
  QPU& operator=(const QPU&) = delete;

  // Keeps a caller's buffer alive while it is the state storage (set by the host binding after a
  // successful override). Declared first so that it is released only after everything that may
  // still use the buffer; a reset that replaces the storage releases it.
  std::shared_ptr<void> external_state_owner;

  // ---- Register and reset ----
  // Sizes the register for n qubits; with a buffer of 2^n amplitudes the buffer becomes the state
  // itself. Throws when the memory could not be allocated (also reported on standard output), and
  // the machine is then left without a register.
  bool reset(uint64_t n, Complex* buffer);
  void verify_allocated() const;
  // Carries out what the blocks have queued, spread over the work pool (small runs on the
  // calling thread); afterwards every block is idle.
  void finish();
  void removable_finish();
  void deallocate();
  bool self_check(int line);
  bool allocated() const { return !blocks.empty(); }

  // ---- Gates (masks over the register; the last argument is the classical condition) ----
  // fn(k, block) for every block, in order (the diagonal gate forms walk blocks through it);
  // the gates collected so far are applied first.
  template <class Fn>
  void for_each_block(Fn&& fn) {
    settle_run();
    for (uint64_t k = 0; k < num_blocks; ++k) fn(k, blocks[k].get());
  }
  // A diagonal gate on the positions with (i & mask) == (mask & ~anti), x <- x (cosine + i sine)
  // (cosine -1: the sign flip, cosine 1: nothing), joins the open gate run; false when the run
  // does not collect it and the caller applies it block by block.
  bool collect_diagonal(uint64_t mask, uint64_t anti, double sine, double cosine);

  // ---- Measurement and state access ----
  void scale_probability(double factor);
  void set_value(uint64_t index, Complex amplitude);
  Complex get_value(uint64_t index);
  Complex peek_value(uint64_t index, Complex* out);
  // `count` is the number of amplitudes the caller's array holds; short arrays are refused.
  void pull_state_sv(Complex* destination, uint64_t count);
  void pull_state_specific_sv(std::string& text, Complex* destination, uint64_t mask, uint64_t count);
  void push_state_sv(const Complex* source, uint64_t mask, uint64_t count);
  bool check_state(const Complex* expected, double tolerance, bool flag, uint64_t count);
  void set_random(bool normalise);
  void set_zero();
  void set_zero_mask(uint64_t mask);
  // Makes this register a copy of `source` (its queued work carried out first): the same geometry,
  // amplitudes, qints, read flags and parameters, in memory of its own (also when the source
  // lives in a caller's buffer). A source without a register leaves this one without one. Throws,
  // leaving no register here, when the memory cannot hold a second state.
  void copy_state_from(QPU& source);

  // Inside a gate run, gates are collected across the whole register and applied tile by tile
  // (collected_run.h); false applies every gate on its own, as outside a run (the results
  // are the same to the last bit). Only the differential tests and the run benchmark set it false,
  // to compare the two.
  bool collect_runs = true;
  // The dense matrices that gate fusion (sim_params.fusion_qubits) made and applied since the
  // last allocation or change of the setting.
  uint64_t fused_matrices() const { return collected.fused_matrices(); }

  // The number of this register's first block in a larger register that it is a part of (the
  // share of one process in a distributed register): block k (in slot k) is numbered
  // block_index_base + k, so that Pauli signs and the indices of the largest terms are those of
  // the whole register. 0 for a register of its own.
  uint64_t block_index_base = 0;

  uint64_t total_terms = 0;
  uint64_t block_qubits = 0;
  uint64_t block_terms = 0;
  bool use_opencl = false;  // the parameter of the last allocation: a change allocates afresh
  bool threaded = false;
  uint64_t num_blocks = 0;
  uint64_t all_mask = 0;
  uint64_t in_block_mask = 0;
  uint64_t block_select_mask = 0;
  // Qubits whose value is known without a further measurement (freeing them needs no check).
  uint64_t known_classical_mask = 0;
  std::vector<std::unique_ptr<CoreBlock>> blocks;  // empty when no register is allocated
  std::unique_ptr<CoreBlockStore> store;
  std::vector<uint64_t> pcp_x_masks, pcp_z_masks;

 private:
  friend class RegisterGateForms<QPU>;
  friend class RegisterOperations<QPU>;
  int gate_runs = 0;                     // open GateRun scopes
  std::vector<CoreBlock*> busy_blocks;  // the work items of a finish

  // ---- Gates collected across the register (collected_run.h) ----
  CollectedRun collected;
  // Whether a gate on `qubits` joins the open run (applying what no longer fits with it first).
  bool collect_gate(uint64_t qubits);
  bool collect_pair(PairKernel kind, uint64_t target, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                    const double* rmatrix);
  void settle_run() {
    if (!collected.empty()) collected.apply(blocks, *store, num_qubits, block_qubits);
  }
  // Carries out what the blocks have queued (the second half of finish).
  void finish_blocks();
  // Throws the "not present" error, or one naming the operation for an index beyond the register.
  void verify_index(uint64_t index, const char* operation) const;
  // What the gate set and the operations ask of the register (register_gate_forms.h,
  // register_operations.h).
  uint64_t held_blocks() const { return num_blocks; }
  uint64_t first_held_block() const { return block_index_base; }
  std::vector<double> whole_register(std::vector<double> held) const { return held; }
  double random_draw() const;
  uint64_t drawn_position(uint64_t block, double rest);
  void set_basis_state(uint64_t index);
  void largest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes);
  void not_gate(unsigned t);
  // One pair gate on the single target qubit t, controls already reduced; a controlled NOT on a
  // block-selecting qubit with no control inside the blocks exchanges block pairs.
  void pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                 const double* rmatrix);
  // The pair kernel itself.
  void apply_pair(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                  const double* rmatrix);
  void dispatch_pair(PairKernel kind, CoreBlock* block, uint64_t target, uint64_t controls, uint64_t anti,
                     const Complex* cmatrix, const double* rmatrix);
  void swap_block_pairs(unsigned t, uint64_t controls, uint64_t anti);
  // Runs `run(lower, partner)` for every block (pair) that a Pauli product over x touches and that
  // is not all zero on both sides; returns whether any pair of blocks was dispatched. Both blocks
  // of a pair are here, so every pass walks them alike.
  template <typename Run>
  bool for_pauli_blocks(uint64_t x_mask, uint64_t controls, uint64_t anti, PauliPass pass, Run&& run);
};

// Made once, beside the walk over the blocks it uses (core_register_pauli.cpp).
extern template class RegisterOperations<QPU>;

}  // namespace Veltrane
