#pragma once
#include <cstdint>

#include "util/bits.h"

namespace Veltrane {

// The basis change and parity ladder that the gate forms of a Pauli-product rotation or
// measurement share, for any machine that offers the gates. `pauli_to_z` maps the product with
// these X and Z masks onto Z of its highest qubit, which it returns: Y qubits get S-inverse then a
// Hadamard, X-only qubits a Hadamard, then a CNOT ladder from every other qubit of the product
// onto the highest gathers the parity. `z_to_pauli` undoes it in reverse order.
//
// `Gates` provides, on qubit masks of the machine:
//   s_inv(mask), s(mask), hadamard(mask)
//   ladder(rest, top)    the CNOTs from each qubit of `rest` onto the one-bit mask `top`
//   unladder(rest, top)  the same CNOTs in the order that undoes `ladder`
template <class Gates>
uint64_t pauli_to_z(Gates& gates, uint64_t x_mask, uint64_t z_mask) {
  const uint64_t selected = x_mask | z_mask;
  const uint64_t y_qubits = x_mask & z_mask, x_only = x_mask & ~z_mask;
  if (y_qubits) {
    gates.s_inv(y_qubits);
    gates.hadamard(y_qubits);
  }
  if (x_only) gates.hadamard(x_only);
  const uint64_t top = highest_bit_mask(selected);
  gates.ladder(selected & ~top, top);
  return top;
}

template <class Gates>
void z_to_pauli(Gates& gates, uint64_t x_mask, uint64_t z_mask) {
  const uint64_t selected = x_mask | z_mask;
  const uint64_t y_qubits = x_mask & z_mask, x_only = x_mask & ~z_mask;
  const uint64_t top = highest_bit_mask(selected);
  gates.unladder(selected & ~top, top);
  if (x_only) gates.hadamard(x_only);
  if (y_qubits) {
    gates.hadamard(y_qubits);
    gates.s(y_qubits);
  }
}

}  // namespace Veltrane
