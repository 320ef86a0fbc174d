#pragma once
// The register's gate set, written once for every machine with the register's operations (the
// one-process `QPU` and the distributed register) as a base that the machine derives from with
// itself as the argument, so that both use the very same matrices, entry for entry, and the very
// same masks. The machine provides verify_allocated, condition_holds, all_mask,
// known_classical_mask, removable_finish, block_qubits, in_block_mask and
// - pair_gate(kind, t, controls, anti, cmatrix, rmatrix): one pair kernel on the single target
//   qubit t, controls and anti reduced to the register;
// - not_gate(t): an X on the single qubit t;
// - for_each_block(fn), which calls fn(block number, block) for every block held, in order;
// and may hide held_mask(mask), the map of a mask in the user's qubit order to the order of the
// amplitudes it holds (the identity here), which the diagonal gates apply to their masks.
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"
#include "util/complex.h"

namespace Veltrane {

// The pair kernels a gate hands to the blocks.
enum class PairKernel { hadamard, cnot, complex2x2, real2x2 };

namespace gate_forms_detail {

// Machines that collect gate runs take diagonal gates into the run (mask and anti over the
// whole register); the others walk their blocks.
template <class M, class = void>
struct collects_diagonals : std::false_type {};
template <class M>
struct collects_diagonals<M, std::void_t<decltype(std::declval<M&>().collect_diagonal(uint64_t(0), uint64_t(0),
                                                                                       0.0, 0.0))>>
    : std::true_type {};

template <class M>
bool collect_diagonal(M& m, uint64_t mask, uint64_t anti, double sine, double cosine) {
  if constexpr (collects_diagonals<M>::value) {
    return m.collect_diagonal(mask, anti, sine, cosine);
  } else {
    return false;
  }
}

}  // namespace gate_forms_detail

template <class Machine>
class RegisterGateForms {
 public:
  // ---- Masks over the register; the last argument is the classical condition ----
  void hadamard(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    pair_gates(PairKernel::hadamard, targets, controls, anti, condition, nullptr, nullptr);
  }
  // Row-major m00, m01, m10, m11.
  void complex2x2(const Complex* matrix, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    pair_gates(PairKernel::complex2x2, targets, controls, anti, condition, matrix, nullptr);
  }
  void real2x2(const double* matrix, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    pair_gates(PairKernel::real2x2, targets, controls, anti, condition, nullptr, matrix);
  }

  // With controls, a controlled NOT.
  void op_not(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    Machine& m = self();
    if (!admitted(condition)) return;
    if (controls != 0) {
      cnot(targets, controls, anti, 0);
      return;
    }
    targets &= m.all_mask;
    m.known_classical_mask &= ~targets;
    for (int t = 63; t >= 0; --t)
      if ((targets >> t) & 1) m.not_gate(static_cast<unsigned>(t));
    m.removable_finish();
  }

  // With no control in the register, an X.
  void cnot(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    Machine& m = self();
    if (!admitted(condition)) return;
    if ((controls & m.all_mask) == 0) {
      op_not(targets & m.all_mask, 0, 0, 0);
      return;
    }
    pair_gates(PairKernel::cnot, targets, controls, anti, 0, nullptr, nullptr);
  }

  void y(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    const Complex matrix[4] = {{0.0, 0.0}, {0.0, -1.0}, {0.0, 1.0}, {0.0, 0.0}};
    fixed(matrix, targets, controls, anti, condition);
  }
  void rootx(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    const Complex matrix[4] = {{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}};
    fixed(matrix, targets, controls, anti, condition);
  }
  void rootx_inv(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    const Complex matrix[4] = {{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}};
    fixed(matrix, targets, controls, anti, condition);
  }
  void rooty(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    const Complex matrix[4] = {{0.5, 0.5}, {-0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}};
    fixed(matrix, targets, controls, anti, condition);
  }
  void rooty_inv(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    const Complex matrix[4] = {{0.5, -0.5}, {0.5, -0.5}, {-0.5, 0.5}, {0.5, -0.5}};
    fixed(matrix, targets, controls, anti, condition);
  }

  // Rotations by the half angle; angle 0 returns at once.
  void rx(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    double c, s;
    if (!half_angle(angle, condition, c, s)) return;
    const Complex matrix[4] = {{c, 0.0}, {0.0, -s}, {0.0, -s}, {c, 0.0}};
    complex2x2(matrix, targets, controls, anti, 0);
  }
  void ry(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    double c, s;
    if (!half_angle(angle, condition, c, s)) return;
    const double matrix[4] = {c, -s, s, c};
    real2x2(matrix, targets, controls, anti, 0);
  }
  void rz(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    double c, s;
    if (!half_angle(angle, condition, c, s)) return;
    const Complex matrix[4] = {{c, -s}, {0.0, 0.0}, {0.0, 0.0}, {c, s}};
    complex2x2(matrix, targets, controls, anti, 0);
  }

  // Multi-controlled X gates; nothing when no target lies in the register.
  void lelbow(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    elbow(targets, controls, anti, condition);
  }
  void relbow(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    elbow(targets, controls, anti, condition);
  }

  // Controlled swap of the two lowest qubits of `pair`: three controlled NOTs.
  void cswap(uint64_t pair, uint64_t controls, uint64_t anti, int64_t condition) {
    Machine& m = self();
    if (!admitted(condition)) return;
    pair &= m.all_mask;
    controls &= m.all_mask;
    anti &= controls;
    const uint64_t e = lowest_bit_mask(pair);
    const uint64_t u = lowest_bit_mask(pair & ~e);
    if (e == 0 || u == 0) {
      m.removable_finish();
      return;
    }
    const uint64_t known = m.known_classical_mask;
    cnot(u, controls | e, anti, 0);
    cnot(e, controls | u, anti, 0);
    cnot(u, controls | e, anti, 0);
    if (controls != 0) {
      m.known_classical_mask = known & ~pair;
    } else {
      // Each swapped qubit takes the other's known bit.
      uint64_t swapped = known & ~(e | u);
      if (known & e) swapped |= u;
      if (known & u) swapped |= e;
      m.known_classical_mask = swapped;
    }
    m.removable_finish();
  }

  // The diagonal gates multiply each amplitude they select by the same factors whatever the order
  // of their qubits, so their masks map as a whole (held_mask).

  // Controlled Z on every target; with no target the lowest control acts as the target (a
  // controlled Z is symmetric in its qubits).
  void cz(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    Machine& m = self();
    targets = m.held_mask(targets);
    controls = m.held_mask(controls);
    anti = m.held_mask(anti);
    if (!admitted(condition)) return;
    targets &= m.all_mask;
    controls &= m.all_mask;
    if (targets == 0) {
      if (controls == 0) return;
      targets = lowest_bit_mask(controls);
      controls &= ~targets;
    }
    for (uint64_t rest = targets; rest != 0; rest &= rest - 1) {
      const uint64_t group = controls | lowest_bit_mask(rest);
      const uint64_t block_bits = group >> m.block_qubits;
      const uint64_t block_pattern = (group & ~anti) >> m.block_qubits;
      const uint64_t inner = group & m.in_block_mask;
      const uint64_t inner_anti = anti & group & m.in_block_mask;
      if (gate_forms_detail::collect_diagonal(m, group, anti & group, 0.0, -1.0)) continue;
      m.for_each_block([&](uint64_t k, CoreBlock* block) {
        if ((k & block_bits) == block_pattern && !block->all_zero) block->op_cz(inner, inner_anti);
      });
    }
    m.removable_finish();
  }

  void phase(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    Machine& m = self();
    targets = m.held_mask(targets);
    controls = m.held_mask(controls);
    anti = m.held_mask(anti);
    if (!admitted(condition)) return;
    if ((targets | controls) == 0) return;
    targets &= m.all_mask;
    controls &= m.all_mask;
    if (targets == 0) {
      if (controls == 0) {
        m.removable_finish();
        return;
      }
      targets = lowest_bit_mask(controls);
      controls &= ~targets;
    }
    const double theta = register_helpers::radians(angle);
    const double sine = std::sin(theta), cosine = std::cos(theta);
    // The anti-condition covers every target and control of the call.
    const uint64_t call_anti = anti & (targets | controls);
    for (uint64_t rest = targets; rest != 0; rest &= rest - 1) {
      const uint64_t group = controls | lowest_bit_mask(rest);
      // An anti-condition on another target removes this target's phase. For block-selecting bits
      // the block pattern below already excludes every block; test it here so that in-block bits
      // behave the same and the result does not depend on the block geometry.
      if ((call_anti & ~group) != 0) continue;
      const uint64_t block_bits = group >> m.block_qubits;
      const uint64_t block_pattern = block_bits ^ (call_anti >> m.block_qubits);
      const uint64_t inner = group & m.in_block_mask;
      const uint64_t inner_anti = call_anti & m.in_block_mask;
      if (gate_forms_detail::collect_diagonal(m, group, call_anti, sine, cosine)) continue;
      m.for_each_block([&](uint64_t k, CoreBlock* block) {
        if ((k & block_bits) == block_pattern && !block->all_zero) block->op_phase(inner, sine, cosine, inner_anti);
      });
    }
    m.removable_finish();
  }

 protected:
  uint64_t held_mask(uint64_t mask) const { return mask; }

  // One pair kernel on every target qubit, highest first, under the same controls.
  void pair_gates(PairKernel kind, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition,
                  const Complex* cmatrix, const double* rmatrix) {
    Machine& m = self();
    if (!admitted(condition)) return;
    targets &= m.all_mask;
    controls &= m.all_mask;
    anti &= controls;
    m.known_classical_mask &= ~targets;
    for (int t = 63; t >= 0; --t)
      if ((targets >> t) & 1) m.pair_gate(kind, static_cast<unsigned>(t), controls, anti, cmatrix, rmatrix);
    m.removable_finish();
  }

 private:
  Machine& self() { return static_cast<Machine&>(*this); }

  // No gate runs without a register; a classical condition that does not hold makes it nothing.
  bool admitted(int64_t condition) {
    self().verify_allocated();
    return self().condition_holds(condition);
  }

  // A fixed matrix on every target, when the classical condition holds.
  void fixed(const Complex (&matrix)[4], uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    if (!admitted(condition)) return;
    complex2x2(matrix, targets, controls, anti, 0);
  }

  // The cosine and sine of half the angle (in degrees) of a rotation; false when it does nothing.
  bool half_angle(double angle, int64_t condition, double& c, double& s) {
    if (!admitted(condition) || angle == 0.0) return false;
    const double half = register_helpers::radians(angle) / 2.0;
    c = std::cos(half);
    s = std::sin(half);
    return true;
  }

  void elbow(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
    Machine& m = self();
    if (!admitted(condition) || (targets & m.all_mask) == 0) return;
    op_not(targets, controls, anti, 0);
  }
};

}  // namespace Veltrane
