#pragma once
// A state vector of N qubits split across R = 2^r MPI ranks. The register has the block geometry
// of the one-process register of N qubits (2^(N - b) blocks of 2^b amplitudes); rank q holds the
// whole blocks q * 2^(N - r - b) onward, as a local register of N - r qubits. The top r qubits
// select the rank, the others are local and run on the local register's block machinery as they
// are.
//
// Results equal those of one process with the same seed to the last bit:
// - every amplitude is computed with the same kernel formulas from the same inputs: a gate on a
//   rank-selecting qubit exchanges the blocks of each pair with the partner rank in pieces, and
//   each rank computes only its own block of the pair with its row of the two-block kernel
//   (half_pair_kernels.h), piece by piece while the next piece travels;
// - the per-block sums of probabilities are gathered and added in block order on every rank;
// - every random draw is made once, on rank 0, and broadcast;
// - the all-zero hints of the blocks follow the one-process register's (they decide which blocks
//   are skipped, and a skipped block keeps +0.0 where a processed one could get -0.0).
// Every rank runs every operation (the records are broadcast); read flags are the same on all.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "distributed/mpi_world.h"
#include "distributed/step_thread.h"
#include "machine/qpu_base.h"
#include "stream/qpu_op.h"
#include "statevector/core_register.h"
#include "util/complex.h"

namespace Veltrane {

struct PieceRing;

class CoreBlock;
class CoreBlockStore;

// The gate set (register_gate_forms.h), the measurement and the Pauli products
// (register_operations.h) are those of the one-process register, written once for both; this class
// provides the walks over its share and the exchanges with the other ranks that they are built on.
class DistributedQPU : public QPU_Base, public RegisterOperations<DistributedQPU> {
 public:
  explicit DistributedQPU(OpEventSink* owner);
  ~DistributedQPU() override;

  // ---- Register ----
  // Refuses a buffer (the state lives on several ranks). Throws on every rank when any rank lacks
  // the memory.
  bool reset(uint64_t n, Complex* buffer);
  void verify_allocated() const;
  // Carries out what is queued. removable_finish leaves it queued inside an open gate run of the
  // local register (a run of local gates then reaches each block as one task list).
  void finish();
  void removable_finish();
  // fn(block number in the whole register, block) for this rank's blocks, in order, after the
  // gates the local register has collected so far (a diagonal gate walking the blocks must not
  // overtake them).
  template <class Fn>
  void for_each_block(Fn&& fn) {
    local.for_each_block([&](uint64_t k, CoreBlock* b) { fn(first_block + k, b); });
  }
  bool allocated() const { return local.allocated(); }

  // ---- Gate runs ----
  // Consecutive gate records of one batch (no Pauli rotation among them). When they hold two or
  // more pair gates on one rank-selecting qubit and no block is known to be zero, that qubit
  // trades places with a local block-selecting qubit that no record of the run names: half of
  // each share moves once, the run's gates on it are local gates, and end_gate_run moves it back.
  // Both moves only carry amplitudes, and the run's masks are mapped, so every amplitude is
  // computed from the same inputs with the same kernel as without the trade. (The zero hints
  // would make blocks skipped where they are computed otherwise: then nothing trades.)
  void begin_gate_run(const QPUOp* ops, uint64_t count);
  // Puts the traded qubit back (nothing when none is away); every result outside a run is in
  // the user's qubit order.
  void end_gate_run();

  // ---- State access ----
  Complex get_value(uint64_t index);
  // Rank 0 receives the whole state in index order; the other ranks only send theirs (their
  // destination is not written).
  void pull_state_sv(Complex* destination, uint64_t count);

  MpiWorld world;
  // This rank's share: N - r qubits, the same block size as the whole register, blocks numbered
  // as in the whole register.
  QPU local;

  uint64_t rank_qubits = 0;   // r
  uint64_t local_qubits = 0;  // N - r
  uint64_t block_qubits = 0;  // b
  uint64_t local_blocks = 0;  // blocks per rank, 2^(N - r - b)
  uint64_t first_block = 0;   // this rank's first block number
  uint64_t all_mask = 0;
  uint64_t local_mask = 0;
  uint64_t in_block_mask = 0;
  uint64_t block_select_mask = 0;
  uint64_t known_classical_mask = 0;
  std::vector<uint64_t> pcp_x_masks, pcp_z_masks;

 private:
  friend class RegisterGateForms<DistributedQPU>;
  friend class RegisterOperations<DistributedQPU>;
  // What the gate set and the operations ask of the register (register_gate_forms.h,
  // register_operations.h).
  uint64_t held_blocks() const { return local_blocks; }
  uint64_t first_held_block() const { return first_block; }
  std::vector<double> whole_register(const std::vector<double>& held) {
    return world.all_gather(held.data(), held.size());
  }
  // Drawn on rank 0 and broadcast.
  double random_draw();
  // Found by the rank that holds the block and broadcast.
  uint64_t drawn_position(uint64_t block, double rest);
  void set_basis_state(uint64_t index);
  void scale_probability(double factor);
  void largest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes);
  void not_gate(unsigned t);
  // A mask in the user's qubit order, in the order of the amplitudes held during a run.
  uint64_t held_mask(uint64_t mask) const;
  unsigned held_qubit(unsigned q) const;
  // Exchanges, with the partner across rank-selecting qubit r, the amplitudes whose r and local
  // block-selecting qubit l differ, which trades the places of the two qubits.
  void trade_places(unsigned r, unsigned l);
  // Does this rank's part of the register satisfy the rank-selecting part of the controls?
  bool rank_matches(uint64_t controls, uint64_t anti) const;
  CoreBlock* block(uint64_t k) const;
  void pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                 const double* rmatrix);
  void remote_pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                        const double* rmatrix);
  // Sets the layout of a ring over its blocks: pieces, the exchange buffer's slots, groups, parts
  // and threads.
  void plan_ring(PieceRing& ring) const;
  // Exchanges the ring's pieces with `partner`, a piece at a time into the exchange buffer, and
  // handles each group of received pieces (ring.part) while the next ones travel where the CPUs
  // allow.
  void exchange_pieces(PieceRing& ring, int partner);
  // With verbose, rank 0 prints what it sent for one operation on rank-selecting qubits.
  void report_exchange(uint64_t bytes, int partner);
  // The all-zero hints of every block of `partner`.
  std::vector<uint8_t> partner_zero_hints(int partner);
  // A block of the exchange buffer, bound to `index` (the partner block it holds), after the
  // work that last used it has finished.
  CoreBlock* shadow_for(uint64_t step, uint64_t index);
  void finish_shadows();
  template <typename Run>
  bool for_pauli_blocks(uint64_t x_mask, uint64_t controls, uint64_t anti, PauliPass pass, Run&& run);

  // The exchange buffer: one or two blocks, each with a block object that can stand in as the
  // partner of a two-block kernel (with the number of the partner block it holds).
  std::unique_ptr<CoreBlockStore> shadow_store;
  std::vector<std::unique_ptr<CoreBlock>> shadows;
  std::vector<CoreBlock*> shadow_users;  // the lower block of the kernel that last used each
  // A rank-selecting pair gate moves blocks in pieces of piece_terms amplitudes, up to
  // buffer_pieces of them held in the exchange buffer at a time, computed on `steps`.
  uint64_t piece_terms = 1;
  uint64_t buffer_pieces = 0;
  StepThread steps;
  // The traded pair while a run holds one away.
  bool away = false;
  unsigned away_rank_qubit = 0;
  unsigned away_local_qubit = 0;
};

// Made once, beside the walk over the blocks it uses (distributed_register_state.cpp).
extern template class RegisterOperations<DistributedQPU>;

}  // namespace Veltrane
