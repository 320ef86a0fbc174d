#pragma once
// The fusion of a collected run's gates into dense matrices on a few qubits (fused_kernels.h).
//
// Gates on disjoint qubits commute (up to rounding), so a gate may join any group that comes after
// every group touching its qubits; among those it joins the one it widens least (the latest group on its
// qubits first), as long as the group stays within the width tried. A group then becomes one
// matrix when one pass of that width costs less than the separate passes of its gates (the costs
// below); otherwise its gates stay as they are, in their order. Of the widths from 2 to the
// largest allowed, the one whose run costs least is used. The matrix is the product
// of the gates' own matrices, so the result differs from gate-by-gate application only by
// rounding.
#include <cstdint>
#include <vector>

#include "statevector/collected_run.h"
#include "statevector/fused_kernels.h"
#include "util/complex.h"

namespace Veltrane {

class GateFusion {
 public:
  // One step of the fused run: with width 0 the gate `gate` on its own, otherwise the matrix at
  // `matrix` (an offset into matrices()) on the qubits `qubits[0..width)`, lowest first.
  struct Op {
    uint32_t gate;
    uint32_t width;
    uint64_t matrix;
    uint64_t qubits[kMaxFusedQubits];
  };

  // Sets aside the room for runs of up to `gates` gates (and, with matrices, for their fused
  // form), so that building and scheduling never allocate; false when it cannot be had (then
  // nothing is fused).
  bool reserve(size_t gates, bool matrices = true);
  // Groups gates[0..count) (masks over one tile) into matrices of at most max_width qubits;
  // count is at most the reserved number of gates.
  // With fill false the matrices' room is set aside but left to fill_matrix, which threads may
  // call side by side for different ops.
  void build(const CollectedRun::Gate* gates, size_t count, unsigned max_width, bool fill = true);
  // Writes the matrix of ops()[op] (width nonzero) from the gates that build was given.
  void fill_matrix(const CollectedRun::Gate* gates, size_t op);
  const std::vector<Op>& ops() const { return ops_; }
  // Splits gates[0..count) into passes of at most `width` qubits each, every pass holding the
  // qubits `base` as well, with the same moves as the groups of the matrices: pass p consists of
  // the gates order[bounds[p] .. bounds[p + 1]) in their order, on the qubits qubits[p]. The
  // passes applied one after the other give the product of the gates. Uses the grouping's own
  // room: a fusion object either schedules or builds.
  void schedule(const CollectedRun::Gate* gates, size_t count, unsigned width, uint64_t base,
                std::vector<uint32_t>& order, std::vector<uint32_t>& bounds, std::vector<uint64_t>& qubits);
  const Complex* matrices() const { return pool_.data(); }

  // The cost of one pass over an amplitude of a tile held in cache, in processor cycles: a gate
  // of the run on its own, and a fused matrix of each width (infinite beyond the widest).
  static double gate_cost(const CollectedRun::Gate& g);
  static double fused_cost(unsigned width);

  // Costs of other kernels (the single-precision register's), in the same units: per gate kind
  // (CollectedRun::Kind order) and per matrix width. Null (the default): the costs above.
  struct Costs {
    double gate[6];
    double fused[kMaxFusedQubits + 1];
  };
  void set_costs(const Costs* costs) { costs_ = costs; }

 private:
  struct Group {
    uint64_t qubits;
    uint32_t first, last;  // member gates, linked through next_
    uint32_t size;
    bool open;             // a gate wider than any matrix has a closed group of its own
    double separate;       // the members' costs
  };
  // Groups the gates with matrices of at most max_width qubits; returns the cost of the run so.
  double group(const CollectedRun::Gate* gates, size_t count, unsigned max_width, uint64_t base = 0);
  double cost_of(const CollectedRun::Gate& g) const {
    return costs_ != nullptr ? costs_->gate[static_cast<int>(g.kind)] : gate_cost(g);
  }
  double cost_of(unsigned width) const {
    return costs_ != nullptr && width <= kMaxFusedQubits ? costs_->fused[width] : fused_cost(width);
  }
  const Costs* costs_ = nullptr;
  std::vector<Group> groups_;
  std::vector<uint32_t> next_;
  std::vector<Op> ops_;
  std::vector<Complex> pool_;     // the matrices, row major; capacity fixed at reserve
};

// Applies one gate of a run (masks over a vector of 2^width amplitudes) to x, with the gate's own
// matrix: how a fused matrix is made, column by column.
void apply_gate_to_vector(const CollectedRun::Gate& g, Complex* x, uint64_t n);

}  // namespace Veltrane
