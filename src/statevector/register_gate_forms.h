#pragma once
// The gates that the register builds from its 2x2-matrix kernels and controlled NOTs, written once
// for every machine with the register's operations (the one-process `QPU` and the distributed
// register), so that both use the very same matrices, entry for entry. The machine provides
// verify_allocated, condition_holds, all_mask, known_classical_mask, complex2x2, real2x2, op_not,
// cnot and removable_finish; the diagonal gates also need block_qubits, in_block_mask and
// for_each_block(fn), which calls fn(block number in the whole register, block) for every block held.
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"
#include "util/complex.h"

namespace Veltrane {
namespace gate_forms {

namespace detail {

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

}  // namespace detail

// A fixed matrix on every target, when the classical condition holds.
template <class M>
void fixed(M& m, const Complex (&matrix)[4], uint64_t targets, uint64_t controls, uint64_t anti,
           int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
  m.complex2x2(matrix, targets, controls, anti, 0);
}

template <class M>
void y(M& m, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  const Complex matrix[4] = {{0.0, 0.0}, {0.0, -1.0}, {0.0, 1.0}, {0.0, 0.0}};
  fixed(m, matrix, targets, controls, anti, condition);
}

template <class M>
void rootx(M& m, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  const Complex matrix[4] = {{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}};
  fixed(m, matrix, targets, controls, anti, condition);
}

template <class M>
void rootx_inv(M& m, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  const Complex matrix[4] = {{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}};
  fixed(m, matrix, targets, controls, anti, condition);
}

template <class M>
void rooty(M& m, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  const Complex matrix[4] = {{0.5, 0.5}, {-0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}};
  fixed(m, matrix, targets, controls, anti, condition);
}

template <class M>
void rooty_inv(M& m, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  const Complex matrix[4] = {{0.5, -0.5}, {0.5, -0.5}, {-0.5, 0.5}, {0.5, -0.5}};
  fixed(m, matrix, targets, controls, anti, condition);
}

// Rotations by the half angle; angle 0 returns at once.
template <class M>
void rx(M& m, double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition) || angle == 0.0) return;
  const double half = register_helpers::radians(angle) / 2.0;
  const double c = std::cos(half), s = std::sin(half);
  const Complex matrix[4] = {{c, 0.0}, {0.0, -s}, {0.0, -s}, {c, 0.0}};
  m.complex2x2(matrix, targets, controls, anti, 0);
}

template <class M>
void ry(M& m, double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition) || angle == 0.0) return;
  const double half = register_helpers::radians(angle) / 2.0;
  const double c = std::cos(half), s = std::sin(half);
  const double matrix[4] = {c, -s, s, c};
  m.real2x2(matrix, targets, controls, anti, 0);
}

template <class M>
void rz(M& m, double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition) || angle == 0.0) return;
  const double half = register_helpers::radians(angle) / 2.0;
  const double c = std::cos(half), s = std::sin(half);
  const Complex matrix[4] = {{c, -s}, {0.0, 0.0}, {0.0, 0.0}, {c, s}};
  m.complex2x2(matrix, targets, controls, anti, 0);
}

// A multi-controlled X; nothing when no target lies in the register.
template <class M>
void elbow(M& m, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition) || (targets & m.all_mask) == 0) return;
  m.op_not(targets, controls, anti, 0);
}

// Controlled swap of the two lowest qubits of `pair`: three controlled NOTs.
template <class M>
void cswap(M& m, uint64_t pair, uint64_t controls, uint64_t anti, int64_t condition) {
   
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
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
  m.cnot(u, controls | e, anti, 0);
  m.cnot(e, controls | u, anti, 0);
  m.cnot(u, controls | e, anti, 0);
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

// Controlled Z on every target; with no target the lowest control acts as the target (a controlled
// Z is symmetric in its qubits).
template <class M>
void cz(M& m, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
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
    if (detail::collect_diagonal(m, group, anti & group, 0.0, -1.0)) continue;
    m.for_each_block([&](uint64_t k, CoreBlock* block) {
      if ((k & block_bits) == block_pattern && !block->all_zero) block->op_cz(inner, inner_anti);
    });
  }
  m.removable_finish();
}

template <class M>
void phase(M& m, double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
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
    if (detail::collect_diagonal(m, group, call_anti, sine, cosine)) continue;
    m.for_each_block([&](uint64_t k, CoreBlock* block) {
      if ((k & block_bits) == block_pattern && !block->all_zero) block->op_phase(inner, sine, cosine, inner_anti);
    });
  }
  m.removable_finish();
}

}  // namespace gate_forms
}  // namespace Veltrane
