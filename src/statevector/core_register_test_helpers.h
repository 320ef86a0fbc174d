#pragma once
// Set-up and comparison helpers shared by the register's unit tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "statevector/core_register.h"
#include "util/random.h"

namespace Veltrane {
namespace register_testing {

// A machine of n qubits with the given block qubit count (0: automatic) and threading.
inline void setup(QPU& q, uint64_t n, int64_t block_qubits, bool workers) {
  q.sim_params.num_block_qubits = block_qubits;
  q.sim_params.async = workers ? 1 : 0;
  ASSERT_TRUE(q.reset(n, nullptr));
}

inline std::vector<Complex> amplitudes(QPU& q) {
  std::vector<Complex> out(q.total_terms);
  q.pull_state_sv(out.data(), out.size());
  return out;
}

// Every amplitude nonzero, with varied magnitudes and phases.
inline void scramble(QPU& q, uint32_t seed) {
  set_random_seed(seed);
  for (uint64_t t = 0; t < q.num_qubits; ++t) {
    q.ry(20.0 + 140.0 * random_zero_to_one(), uint64_t(1) << t, 0, 0, 0);
    q.rz(20.0 + 140.0 * random_zero_to_one(), uint64_t(1) << t, 0, 0, 0);
  }
}

inline void expect_near(const std::vector<Complex>& a, const std::vector<Complex>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].real(), b[i].real(), tol) << "amplitude " << i;
    EXPECT_NEAR(a[i].imag(), b[i].imag(), tol) << "amplitude " << i;
  }
}

struct Geometry {
  int64_t block_qubits;
  bool workers;
};
inline const Geometry kGeometries[] = {{0, false}, {2, true}, {3, false}};

}  // namespace register_testing
}  // namespace Veltrane
