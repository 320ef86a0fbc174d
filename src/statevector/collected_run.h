#pragma once
// The gates that the register collects during an open gate run, and their application tile by
// tile (collected_run.cpp says how and why the results are those of gate-by-gate application).
// The register decides whether a gate may join (a run is open, collecting is on, no block is known
// to be all zero); the run says whether it fits, keeps it, and applies what it holds to the
// register's blocks.
#include <cstdint>
#include <memory>
#include <vector>

#include "statevector/register_gate_forms.h"
#include "util/complex.h"

namespace Veltrane {

class CoreBlock;
class CoreBlockStore;
class GateFusion;
struct WholePlan;

class CollectedRun {
 public:
  enum class Kind : uint8_t { cnot, hadamard, complex2x2, real2x2, cz, phase };
  // One collected gate. Pair gates: `target` is the target bit, processed where the lower
  // position has (i & cond) == (cond & ~anti); diagonal gates: `target` is the mask and `cond`
  // is 0. Masks over the register, or over a tile once mapped.
  struct Gate {
    Kind kind;
    uint64_t target, cond, anti;
    double sine, cosine;
    Complex cmatrix[4];
    double rmatrix[4];
  };

  // Sets the run up for a register of num_qubits qubits in num_blocks blocks, emptied; without
  // threads, or when the buffers cannot be had, nothing is ever collected. With fusion_qubits
  // (at most kMaxFusedQubits count), the gates of a run are fused into dense matrices of up to that
  // many qubits (gate_fusion.h), which changes the rounding of the results; runs are then collected
  // on one thread and on small registers too (the whole state one tile).
  //
  // whole_threads: with fusion on a register of a few MB (whole_register_fusion), more than one
  // makes the run's matrices go over the whole register in place, each pass shared by up to that
  // many threads, all passes of a run in one job of the work pool.
  void prepare(uint64_t num_qubits, uint64_t num_blocks, bool threaded, unsigned fusion_qubits = 0,
               unsigned whole_threads = 0);
  static bool whole_register_fusion(uint64_t num_qubits, unsigned fusion_qubits, unsigned threads);
  unsigned fusion_qubits() const { return fusion_qubits_; }
  // The fused matrices applied since prepare (each counted once, however many tiles it met).
  uint64_t fused_matrices() const { return fused_matrices_; }
  bool empty() const { return gates_.empty(); }
  // Whether a gate on `qubits` can be collected at all.
  bool can_hold(uint64_t qubits) const;
  // Whether it can join the gates collected so far (otherwise they are applied first).
  bool fits(uint64_t qubits) const;
  void add_pair(PairKernel kind, uint64_t target, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                const double* rmatrix);
  // x <- x (cosine + i sine) where (i & mask) == (mask & ~anti); cosine -1 is the sign flip.
  void add_diagonal(uint64_t mask, uint64_t anti, double sine, double cosine);
  // Applies the collected gates, in order, to the blocks of a register of num_qubits qubits in
  // blocks of 2^block_qubits amplitudes (block k holds indices k * 2^block_qubits onward), and
  // empties the run.
  void apply(const std::vector<std::unique_ptr<CoreBlock>>& blocks, CoreBlockStore& store, uint64_t num_qubits,
             uint64_t block_qubits);

 private:
  struct ScratchFree {
    void operator()(Complex* p) const;
  };
  struct FusionFree {
    void operator()(GateFusion* p) const;
  };
  struct WholeFree {
    void operator()(WholePlan* p) const;
  };
  void add(const Gate& g);
  std::vector<Gate> gates_;       // capacity fixed at prepare: collecting never allocates
  std::vector<Gate> tile_gates_;  // gates_ with the masks mapped to tile positions
  uint64_t qubits_ = 0;           // the qubits the collected gates touch
  unsigned tile_qubits_ = 0;      // the qubits of a tile
  uint64_t threaded_terms_ = 0;   // registers below this many amplitudes run on the calling thread
  std::vector<Complex*> block_data_;                // per block, its slot's amplitudes
  std::unique_ptr<Complex, ScratchFree> scratch_;  // one tile per thread
  unsigned scratch_tiles_ = 0;
  unsigned fusion_qubits_ = 0;                        // 0: every gate applied on its own
  uint64_t fused_matrices_ = 0;
  std::unique_ptr<GateFusion, FusionFree> fusion_;  // the fused form of the run being applied
  // With fusion, a run holds gates on any qubits and is applied in passes of a tile's qubits each,
  // scheduled across the run (gates on disjoint qubits trade places): the scheduler and its plan.
  std::unique_ptr<GateFusion, FusionFree> schedule_;
  std::vector<uint32_t> pass_order_, pass_bounds_;
  std::vector<uint64_t> pass_qubits_;
  // One pass: the gates gates_[order[0..count)] (all of them in order when order is null) on the
  // tile qubits `qubits`, over the blocks whose amplitudes block_data_ holds.
  // Fused runs over the whole register (prepare's whole_threads): the passes of one job, and the
  // threads that share them.
  std::unique_ptr<WholePlan, WholeFree> whole_;
  unsigned whole_threads_ = 0;
  void apply_whole(Complex* data, uint64_t num_qubits);
  void apply_pass(const uint32_t* order, size_t count, uint64_t qubits, uint64_t num_qubits, uint64_t num_blocks,
                  uint64_t block_qubits);
};

}  // namespace Veltrane
