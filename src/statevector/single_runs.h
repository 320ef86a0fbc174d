#pragma once
// The collected gates of the single-precision register applied tile by tile. A pass takes the
// gates (or fused matrices) on a tile's qubits and applies all of them to one tile of the
// register (the 2^T amplitudes that share the values of every other qubit, gathered into a
// buffer, or in place where the tile's qubits are the lowest ones) while it stays in the core's
// cache, then moves on to the next tile: a run of gates costs one pass over memory instead of one
// per gate or matrix. Tiles are shared out to the work pool's threads.
//
// Gates on disjoint qubits trade places between passes (as in the double register's fused runs),
// so results differ from gate-by-gate application by rounding only.
#include <cstdint>
#include <memory>
#include <vector>

#include "statevector/collected_run.h"
#include "statevector/single_kernels.h"
#include "util/complex.h"

namespace Veltrane {

class GateFusion;

// One kernel call pattern over a register (or a tile) of 2^n amplitudes: the kernel runs on
// every run of consecutive positions i with (i & fixed) == want.
struct SingleStep {
  enum class Kind : uint8_t { swap, pair, diagonal, dense };
  const SingleKernels* kernels;
  Kind kind;
  unsigned width;     // dense: the matrix's qubits
  unsigned low_mask;  // dense: the fused qubits among 0 and 1 inside the kernels' vectors
  uint64_t fixed, want;
  uint64_t run;        // consecutive positions in one run (the lowest bit of `fixed`, or all)
  uint64_t positions;  // positions with (i & fixed) == want, in runs
  ComplexF m[4];       // pair: the matrix; diagonal: m[0] the factor
  uint64_t offsets[uint64_t(1) << kSingleMaxMatrixQubits];  // swap, pair: offsets[0] the partner
  const ComplexF* raw;   // dense: the matrix (row major)
  const float* prepared;  // dense: its prepared form; with `real`, the real matrix, then the row phases
  bool real = false;      // dense: the matrix is a real one with a phase on each row
};

// Carries out one step on its positions [first, last) of data.
void run_single_step(const SingleStep& s, ComplexF* data, uint64_t first, uint64_t last);

class SingleRuns {
 public:
  SingleRuns();
  ~SingleRuns();
  SingleRuns(const SingleRuns&) = delete;
  SingleRuns& operator=(const SingleRuns&) = delete;

  // Sets the runs up for a register of n qubits on up to `threads` threads, with fused matrices
  // of up to fusion_qubits qubits (0: every gate on its own), runs of up to `capacity` gates,
  // with the given kernels (null: the best this processor runs). All room is taken here, so that
  // applying gates never allocates; false when it cannot be had.
  bool prepare(uint64_t n, unsigned threads, unsigned fusion_qubits, size_t capacity,
               const SingleKernels* kernels = nullptr);
  // The qubits of a tile.
  unsigned tile_qubits() const { return tile_qubits_; }
  // Applies gates[0..count) (masks over the register) to data, 2^n amplitudes (n as prepared).
  void apply(ComplexF* data, const CollectedRun::Gate* gates, size_t count);
  // The fused matrices applied since prepare (each once, however many tiles it met).
  uint64_t fused_matrices() const { return fused_matrices_; }
  // Of the dense steps planned since prepare, those applied as a real matrix with row phases.
  uint64_t real_matrices() const { return real_matrices_; }

 private:
  struct Free {
    void operator()(void* p) const;
  };
  struct FusionFree {
    void operator()(GateFusion* p) const;
  };
  // Appends the steps of a gate or a dense matrix (masks over 2^n amplitudes); false when the
  // room for prepared matrices is used up (nothing is appended then).
  bool plan_gate(const CollectedRun::Gate& g, unsigned n);
  bool plan_dense(const Complex* matrix, unsigned width, const uint64_t* qubits, uint64_t cond, uint64_t want,
                  unsigned n);
  // Applies the planned steps tile by tile over the tiles of `active` qubits, then forgets them.
  void run_tiles(ComplexF* data, uint64_t active);
  // Applies the planned steps, one after the other, over the whole register.
  void run_whole(ComplexF* data);

  uint64_t num_qubits_ = 0;
  unsigned tile_qubits_ = 0;
  unsigned threads_ = 1;
  unsigned fusion_qubits_ = 0;
  uint64_t fused_matrices_ = 0;
  uint64_t real_matrices_ = 0;
  const SingleKernels* kernels_ = nullptr;
  std::vector<SingleStep> steps_;
  std::vector<CollectedRun::Gate> tile_gates_;
  std::unique_ptr<float, Free> pool_;  // raw and prepared matrices of the planned steps
  uint64_t pool_floats_ = 0, pool_used_ = 0;
  std::unique_ptr<ComplexF, Free> scratch_;  // one tile per thread
  unsigned scratch_tiles_ = 0;
  std::unique_ptr<GateFusion, FusionFree> schedule_;
  std::unique_ptr<GateFusion, FusionFree> fusion_;
  std::vector<uint32_t> pass_order_, pass_bounds_;
  std::vector<uint64_t> pass_qubits_;
};

}  // namespace Veltrane
