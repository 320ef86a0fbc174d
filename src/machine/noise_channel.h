#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "stream/qpu_op.h"
#include "util/complex.h"

namespace Veltrane {

// Noise channels that the noise records name by id. A channel acts on one or two qubits; its
// qubit k is the k-th lowest qubit the record names. Matrices are row-major over the channel's
// basis, in which bit k of an index is the value of channel qubit k. A Pauli is written as one code
// per qubit (0 I, 1 X, 2 Y, 3 Z), and a Pauli of two qubits has the index c0 + 4 c1.
//
// Channels are registered once per process and never removed (a noise model registers a few dozen),
// so an id stays valid for every filter and every later batch.
struct NoiseChannel {
  enum Kind { PAULI, KRAUS, READOUT };
  Kind kind = PAULI;
  unsigned num_qubits = 1;  // qubits acted on; for a readout error the bits it flips
  // Pauli channels and Kraus channels that are Pauli channels: the probability of each Pauli by
  // index (the identity first), and their running sums for a draw.
  bool is_pauli = false;
  std::vector<double> pauli_probabilities;
  std::vector<double> pauli_cumulative;
  // Kraus channels: the operators, and K^dagger K of each (what a branch probability needs).
  std::vector<std::vector<Complex>> kraus;
  std::vector<std::vector<Complex>> kraus_weights;
  // Readout errors: the probability of storing s when the outcome is a, at a * 2^m + s.
  std::vector<double> readout;

  unsigned dimension() const { return 1u << num_qubits; }
};

// Registration; each returns the new channel's id (from 1 on) or throws a runtime error with the
// reason. `probabilities` of a Pauli channel: the 4^n - 1 Paulis other than the identity, by index.
uint64_t register_pauli_channel(unsigned num_qubits, const std::vector<double>& probabilities);
// `operators`: the Kraus operators, each 2^n x 2^n row-major; their K^dagger K must sum to the
// identity (a trace-preserving channel).
uint64_t register_kraus_channel(unsigned num_qubits, const std::vector<std::vector<Complex>>& operators);
// `matrix`: 2^m x 2^m, row a holds the probabilities of storing each s for outcome a; rows sum to 1.
uint64_t register_readout_error(unsigned num_bits, const std::vector<double>& matrix);

// The channel of an id; throws "Error: no noise channel has the id N." for an id never handed out.
const NoiseChannel& noise_channel(uint64_t id);

// Draws from a uniform `u` in [0, 1).
// The index of the first of these running sums of weights above u * total, skipping entries of
// weight 0.
unsigned draw_from_cumulative(const std::vector<double>& cumulative, double u);
// The Pauli index of a Pauli channel (one that is_pauli).
unsigned draw_pauli(const NoiseChannel& channel, double u);
// The Kraus branch for the reduced density matrix `rho` (2^n x 2^n row-major, rho[a][b] = sum of
// psi_a conj(psi_b) over the rest of the register): branch i has probability Tr(K_i rho K_i^dagger).
// `probability` receives the drawn branch's probability (> 0).
unsigned draw_kraus(const NoiseChannel& channel, const Complex* rho, double u, double& probability);
// The probability Tr(K_i rho K_i^dagger) of every branch i of a Kraus channel, by index (none
// below 0); throws as draw_kraus for a state of norm 0.
void kraus_branch_weights(const NoiseChannel& channel, const Complex* rho, std::vector<double>& weights);
// The stored value for the actual outcome `actual` of a readout error.
unsigned draw_readout(const NoiseChannel& channel, unsigned actual, double u);

// One trajectory step of a Kraus channel on a whole state vector held in one array of `count`
// amplitudes (a power of 2): draws the branch with `u` and replaces the state by K psi / ||K psi||.
// `qubits` are the channel's qubits in order, inside the array's register.
void apply_kraus_to_amplitudes(const NoiseChannel& channel, const unsigned* qubits, Complex* state, uint64_t count,
                               double u);
// The same on a state held in blocks of 2^block_qubits amplitudes, blocks[k] holding amplitudes
// k 2^block_qubits onwards (none of them null).
void apply_kraus_to_blocks(const NoiseChannel& channel, const unsigned* qubits, Complex* const* blocks,
                           unsigned block_qubits, uint64_t count, double u);

// The 2x2 reduced density matrix of `qubit` (row-major, rho[a][b] = sum of psi_a conj(psi_b)) of
// a state held in blocks as for apply_kraus_to_blocks, in one pass over plain arrays: what a
// one-qubit Kraus step reads before its operator is applied as a gate.
// `use`: the kernels to sum with (noise_density.h); null takes the best this processor runs.
struct DensityKernels;
void one_qubit_density_of_blocks(unsigned qubit, const Complex* const* blocks, unsigned block_qubits, uint64_t count,
                                 Complex* rho, const DensityKernels* use = nullptr);

// What every back end does with a noise record first: the quantum channel its id names (refusing a
// readout error's id), and for back ends with absolute masks the channel's qubits from
// `target_mask` in order (refusing a record that names another number of qubits, or a qubit at
// or beyond `num_qubits`).
const NoiseChannel& quantum_channel_of(const QPUOp& op);
void channel_qubits(const NoiseChannel& channel, const QPUOp& op, uint64_t qubit_mask, uint64_t num_qubits,
                    unsigned* qubits);

class QPU_Base;
// A readout-error record on the machine's read flags: when its condition holds, reads its bits,
// draws the stored value with `draw()` (uniform in [0, 1)) and writes it back.
void apply_readout_error(QPU_Base& machine, const QPUOp& op, const std::function<double()>& draw);

}  // namespace Veltrane
