#include "machine/noise_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "machine/noise_density.h"
#include "machine/qpu_base.h"

using namespace Veltrane;

namespace {

using Matrix = std::vector<Complex>;

Matrix scaled(Matrix m, double s) {
  for (Complex& e : m) e *= s;
  return m;
}

const Matrix kI{1, 0, 0, 1}, kX{0, 1, 1, 0}, kY{0, Complex(0, -1), Complex(0, 1), 0}, kZ{1, 0, 0, -1};

std::vector<Matrix> amplitude_damping(double gamma) {
  return {{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}};
}

}  // namespace

TEST(NoiseChannel, KrausOperatorsOfPaulisAreRecognisedAsThatPauliChannel) {
  // Phases on the operators do not matter; the probabilities are the squared weights.
  const uint64_t id = register_kraus_channel(
      1, {scaled(kI, std::sqrt(0.4)), scaled(kX, std::sqrt(0.1)), scaled(kY, -std::sqrt(0.2)),
          scaled(kZ, std::sqrt(0.3))});
  const NoiseChannel& c = noise_channel(id);
  ASSERT_TRUE(c.is_pauli);
  const double expected[4] = {0.4, 0.1, 0.2, 0.3};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(c.pauli_probabilities[i], expected[i], 1e-12);
}

TEST(NoiseChannel, AChannelWithCoherentPauliTermsIsNotAPauliChannel) {
  // Amplitude damping mixes I and Z (and X and Y) in its operators.
  EXPECT_FALSE(noise_channel(register_kraus_channel(1, amplitude_damping(0.3))).is_pauli);
  // A unitary that is not a Pauli, e.g. the Hadamard, is not one either.
  const double s = 1 / std::sqrt(2.0);
  EXPECT_FALSE(noise_channel(register_kraus_channel(1, {{s, s, s, -s}})).is_pauli);
}

TEST(NoiseChannel, TwoQubitPaulisAreIndexedByTheCodesOfChannelQubitsZeroAndOne) {
  // X on channel qubit 1 and Z on qubit 0: index 3 + 4 * 1 = 7. Row-major over the basis whose bit
  // 0 is qubit 0: X on bit 1 maps a to a ^ 2, Z on bit 0 gives sign (-1)^(a & 1).
  Matrix op(16, 0);
  for (unsigned a = 0; a < 4; ++a) op[(a ^ 2) * 4 + a] = (a & 1) ? -1.0 : 1.0;
  const NoiseChannel& c = noise_channel(register_kraus_channel(2, {op}));
  ASSERT_TRUE(c.is_pauli);
  for (unsigned i = 0; i < 16; ++i) EXPECT_NEAR(c.pauli_probabilities[i], i == 7 ? 1.0 : 0.0, 1e-12) << i;
}

TEST(NoiseChannel, DrawsSkipBranchesOfProbabilityZero) {
  // Only Y has weight: every draw, the lowest and the highest included, gives Y.
  const NoiseChannel& c = noise_channel(register_pauli_channel(1, {0.0, 1.0, 0.0}));
  for (double u : {0.0, 0.5, 0.9999999999999999}) EXPECT_EQ(draw_pauli(c, u), 2u);
  const NoiseChannel& p = noise_channel(register_pauli_channel(1, {0.25, 0.0, 0.25}));
  EXPECT_EQ(draw_pauli(p, 0.1), 0u);
  EXPECT_EQ(draw_pauli(p, 0.6), 1u);
  EXPECT_EQ(draw_pauli(p, 0.8), 3u);
}

TEST(NoiseChannel, KrausBranchesFollowTheStateAndRenormalise) {
  const NoiseChannel& c = noise_channel(register_kraus_channel(1, amplitude_damping(0.36)));
  // (|0> + |1>) / sqrt 2 on qubit 1 of two qubits (qubit 0 is 0): the jump has probability
  // 0.36 / 2 = 0.18.
  const double s = 1 / std::sqrt(2.0);
  const unsigned qubit = 1;
  std::vector<Complex> stay{s, 0, s, 0}, jump = stay;
  apply_kraus_to_amplitudes(c, &qubit, stay.data(), 4, 0.5);    // 0.5 < 0.82: no jump
  apply_kraus_to_amplitudes(c, &qubit, jump.data(), 4, 0.9);    // in the last 0.18: the jump
  EXPECT_NEAR(std::abs(jump[0]), 1.0, 1e-12);
  EXPECT_NEAR(std::abs(jump[2]), 0.0, 1e-12);
  // No jump: (1, sqrt(0.64)) renormalised.
  EXPECT_NEAR(std::abs(stay[0]), 1 / std::sqrt(1.64), 1e-12);
  EXPECT_NEAR(std::abs(stay[2]), 0.8 / std::sqrt(1.64), 1e-12);
  EXPECT_EQ(stay[1], Complex(0, 0));
  EXPECT_EQ(stay[3], Complex(0, 0));
  double p = 0;
  Complex rho_one[4] = {0, 0, 0, 1};  // |1><1|: the jump branch has probability 0.36
  EXPECT_EQ(draw_kraus(c, rho_one, 0.7, p), 1u);
  EXPECT_NEAR(p, 0.36, 1e-12);
}

TEST(NoiseChannel, ReadoutErrorsRewriteTheFlagsWithTheDrawnValue) {
  // Two bits, outcome 01 (flag 2 = 1, flag 3 = 0) is always stored as 10; other outcomes as read.
  std::vector<double> m(16, 0.0);
  for (unsigned a = 0; a < 4; ++a) m[a * 4 + (a == 1 ? 2 : a)] = 1.0;
  const uint64_t id = register_readout_error(2, m);
  QPU_Base q;
  q.set_read_flag(2, 1);
  QPUOp op{};
  op.opcode = OP_qc_readout_error;
  op.condition_mask = id;
  op.result_flag = 2;
  op.classical_condition = -1;  // never holds: nothing changes
  apply_readout_error(q, op, [] { return 0.5; });
  EXPECT_EQ(q.fetch_read_result(2, 2), 0b01u);
  op.classical_condition = 0;
  apply_readout_error(q, op, [] { return 0.5; });
  EXPECT_EQ(q.fetch_read_result(2, 2), 0b10u);
  apply_readout_error(q, op, [] { return 0.5; });  // 10 stays 10
  EXPECT_EQ(q.fetch_read_result(2, 2), 0b10u);
}

TEST(NoiseChannel, RegistrationRefusesWhatIsNotAChannel) {
  EXPECT_THROW(register_kraus_channel(1, {{1, 0, 0, 0.5}}), std::runtime_error);
  EXPECT_THROW(register_kraus_channel(2, {kI}), std::runtime_error);
  EXPECT_THROW(register_pauli_channel(1, {0.6, 0.6, 0.0}), std::runtime_error);
  EXPECT_THROW(register_readout_error(1, {0.5, 0.5, 0.5}), std::runtime_error);
  EXPECT_THROW(noise_channel(0), std::runtime_error);
}

TEST(NoiseChannel, OneQubitDensityOfBlocksMatchesTheSumOverPairs) {
  // 6 qubits of unequal amplitudes with phases, in blocks of 2^3 (qubits 3-5 select the block), one
  // block of all 64, and blocks of 2 and 4: every qubit inside a block and across blocks, with runs
  // shorter and longer than a vector's unrolled step; both builds of the sums.
  const unsigned n = 6;
  std::vector<Complex> state(1u << n);
  for (unsigned i = 0; i < state.size(); ++i) state[i] = Complex(std::cos(0.7 * i + 0.1), std::sin(1.3 * i * i + 0.2));
  std::vector<const DensityKernels*> builds{&portable_density_kernels()};
  if (avx2_density_kernels() != nullptr) builds.push_back(avx2_density_kernels());
  for (const DensityKernels* build : builds)
  for (unsigned block_qubits : {3u, 6u, 1u, 2u}) {
    std::vector<const Complex*> blocks;
    for (unsigned k = 0; k < state.size(); k += 1u << block_qubits) blocks.push_back(state.data() + k);
    for (unsigned q = 0; q < n; ++q) {
      Complex want[4] = {};
      for (unsigned i = 0; i < state.size(); ++i) {
        if ((i >> q) & 1) continue;
        const Complex x0 = state[i], x1 = state[i | (1u << q)];
        want[0] += x0 * std::conj(x0);
        want[1] += x0 * std::conj(x1);
        want[2] += x1 * std::conj(x0);
        want[3] += x1 * std::conj(x1);
      }
      Complex got[4];
      one_qubit_density_of_blocks(q, blocks.data(), block_qubits, state.size(), got, build);
      for (int e = 0; e < 4; ++e) {
        EXPECT_NEAR(got[e].real(), want[e].real(), 1e-12) << "block qubits " << block_qubits << " qubit " << q;
        EXPECT_NEAR(got[e].imag(), want[e].imag(), 1e-12) << "block qubits " << block_qubits << " qubit " << q;
      }
    }
  }
}
