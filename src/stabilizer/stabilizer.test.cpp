/*
 * Checks the tableau code against independent models. Rows of one or two qubits are expanded into
 * complex matrices and compared with matrix products and conjugations; longer ones are compared
 * with per-qubit phase sums, gate-by-gate application or the commutation rules of a valid tableau.
 * Rows travel between tests and state as Pauli strings with qubit 0 first, through from_text,
 * assign, copy and to_text, and their phase counts powers of i. The measurement tests seed the
 * state's engine and rely on the outcome code: 0 or 1 for a determined result, 2 or 3 for a random
 * one, with the measured bit lowest.
 */
#include "stabilizer/stabilizer.h"

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using C = std::complex<double>;
using Mat = std::vector<C>;  // row-major square matrix

Mat matmul(const Mat& a, const Mat& b, size_t d) {
  // The entries start at zero, which the accumulation below relies on.
  Mat c(d * d);
  for (size_t i = 0; i < d; ++i)
    for (size_t k = 0; k < d; ++k)
      for (size_t j = 0; j < d; ++j) c[i * d + j] += a[i * d + k] * b[k * d + j];
  return c;
}

Mat dagger(const Mat& a, size_t d) {
  Mat c(d * d);
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) c[j * d + i] = std::conj(a[i * d + j]);
  return c;
}

// The indices of b are the low digits of the result's: with two 2 x 2 factors, row i = 1 of a and
// row k = 0 of b meet in row 2.
Mat kron(const Mat& a, size_t da, const Mat& b, size_t db) {
  Mat c(da * db * da * db);
  const size_t d = da * db;
  for (size_t i = 0; i < da; ++i)
    for (size_t j = 0; j < da; ++j)
      for (size_t k = 0; k < db; ++k)
        for (size_t l = 0; l < db; ++l) c[(i * db + k) * d + (j * db + l)] = a[i * da + j] * b[k * db + l];
  return c;
}

const C I1(0, 1);
Mat pauli_matrix(char p) {
  switch (p) {
    case 'X': return {0, 1, 1, 0};
    case 'Y': return {0, -I1, I1, 0};
    case 'Z': return {1, 0, 0, -1};
    default: return {1, 0, 0, 1};
  }
}

C i_power(int k) {
  static const C powers[4] = {C(1, 0), C(0, 1), C(-1, 0), C(0, -1)};
  // The second modulo brings negative powers into range: k = -1 gives -1 + 4 = 3, which is -i.
  return powers[((k % 4) + 4) % 4];
}

// The matrix of a row over the qubits given (qubit 0 is the least significant index bit, so it is
// the last Kronecker factor).
Mat row_matrix(const Stabilizer& s) {
  // Starts from the 1 x 1 identity and appends factors from the highest qubit down, so "XZ"
  // becomes Z kron X. The matrix has 4^n entries, which limits this check to a few qubits.
  Mat m = {1};
  size_t d = 1;
  for (uint64_t q = s.num_qubits; q-- > 0;) {
    m = kron(m, d, pauli_matrix(s.pauli(q)), 2);
    d *= 2;
  }
  for (C& v : m) v *= i_power(s.phase);
  return m;
}

// The tolerance absorbs rounding from factors such as 1 / sqrt(2). Signs and factors of i still
// count as differences, so equality up to a global phase is not enough.
bool same(const Mat& a, const Mat& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > 1e-12) return false;
  return true;
}

Stabilizer from_text(const std::string& paulis, uint16_t phase = 0) {
  // paulis[q] is the Pauli on qubit q.
  Stabilizer s(static_cast<uint32_t>(paulis.size()));
  for (size_t q = 0; q < paulis.size(); ++q) {
    // A Y sets both bits and adds nothing to the phase: x = z = 1 at phase 0 stands for Y itself,
    // not for the product XZ, which is -iY.
    s.x.set(q, paulis[q] == 'X' || paulis[q] == 'Y');
    s.z.set(q, paulis[q] == 'Z' || paulis[q] == 'Y');
  }
  s.phase = phase;
  return s;
}

std::string to_text(const Stabilizer& s) {
  // Expects a phase already reduced modulo 4, since anything other than 0, 1 or 2 prints as -i.
  std::string out = s.phase == 0 ? "+" : s.phase == 2 ? "-" : s.phase == 1 ? "i" : "-i";
  for (uint64_t q = 0; q < s.num_qubits; ++q) out += s.pauli(q);
  return out;
}

TEST(BitString, WordsAndTailMask) {
  struct Case {
    uint64_t bits, words, tail;
  };
  // The mask covers the used bits of a partly filled last word: 65 bits leave one bit in the
  // second word, so the mask is 1. A multiple of 64 gives 0, meaning that there is no partial
  // word, so a user of the mask has to test for 0 before applying it.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{63, 1, ~0ull >> 1}, Case{64, 1, 0}, Case{65, 2, 1},
                        Case{128, 2, 0}}) {
    BitString b(c.bits);
    EXPECT_EQ(b.words.size(), c.words) << c.bits;
    EXPECT_EQ(b.tail_mask, c.tail) << c.bits;
    EXPECT_FALSE(b.any());
  }
}

TEST(Stabilizer, SingleQubitProductsMatchMatrices) {
  // Every pair of signed single-qubit Paulis, and their order.
  const std::string names = "IXYZ";
  for (char pa : names)
    for (char pb : names)
      for (uint16_t phase_a = 0; phase_a < 4; ++phase_a)
        for (uint16_t phase_b = 0; phase_b < 4; ++phase_b) {
          Stabilizer a = from_text(std::string(1, pa), phase_a), b = from_text(std::string(1, pb), phase_b);
          // The expected product is taken first because multiply overwrites a; its argument is the
          // right-hand factor, and swapping the two would flip the sign for anticommuting pairs.
          const Mat expected = matmul(row_matrix(a), row_matrix(b), 2);
          a.multiply(b);
          EXPECT_TRUE(same(row_matrix(a), expected)) << pa << phase_a << " * " << pb << phase_b << " -> "
                                                      << to_text(a);
        }
}

TEST(Stabilizer, ProductPhaseOfXZAndZX) {
  Stabilizer xz = from_text("X");
  xz.multiply(from_text("Z"));
  // XZ = -iY, and -i is i to the power 3; the reverse order below gives ZX = iY, hence phase 1.
  EXPECT_EQ(xz.phase, 3);
  EXPECT_EQ(xz.pauli(0), 'Y');
  Stabilizer zx = from_text("Z");
  zx.multiply(from_text("X"));
  EXPECT_EQ(zx.phase, 1);
  EXPECT_EQ(zx.pauli(0), 'Y');
}

TEST(Stabilizer, LongProductsAcrossWordsMatchPerQubitProducts) {
  // 150 qubits span three words; the product's phase must be the sum of the per-qubit phases.
  std::mt19937_64 rng(7);
  const uint32_t n = 150;
  for (int trial = 0; trial < 50; ++trial) {
    std::string ta, tb;
    for (uint32_t q = 0; q < n; ++q) {
      ta += "IXYZ"[rng() % 4];
      tb += "IXYZ"[rng() % 4];
    }
    Stabilizer a = from_text(ta, rng() % 4), b = from_text(tb, rng() % 4);
    int expected_phase = a.phase + b.phase;
    std::string expected_paulis;
    for (uint32_t q = 0; q < n; ++q) {
      // The product of two Paulis is exactly one Pauli times one power of i, so just one of the 16
      // candidates matches and each qubit adds one letter. X times Y is iZ, for example: the
      // letter is Z and the phase grows by 1.
      const Mat m = matmul(pauli_matrix(ta[q]), pauli_matrix(tb[q]), 2);
      for (char p : std::string("IXYZ")) {
        for (int k = 0; k < 4; ++k) {
          Mat candidate = pauli_matrix(p);
          for (C& v : candidate) v *= i_power(k);
          if (same(candidate, m)) {
            expected_phase += k;
            expected_paulis += p;
          }
        }
      }
    }
    a.multiply(b);
    Stabilizer expected = from_text(expected_paulis, static_cast<uint16_t>(expected_phase % 4));
    EXPECT_EQ(to_text(a), to_text(expected));
    // The text shows only real qubits, so stray bits beyond qubit 149 in the last word need a
    // check of their own.
    EXPECT_EQ(a.x.words.back() & ~a.x.tail_mask, 0u);
  }
}

TEST(Stabilizer, MultiplyRefusesOtherLength) {
  // Both lengths fit in one word, so comparing word counts alone would let this pair through.
  Stabilizer a = from_text("XZ"), b = from_text("XZY");
  const std::string before = to_text(a);
  try {
    a.multiply(b);
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Incompatible stabilizer lengths");
  }
  // A refused product must leave the row as it was, so the length has to be checked before
  // anything is written.
  EXPECT_EQ(to_text(a), before);
}

TEST(StabilizerState, InitialRows) {
  // The start state has every qubit at 0: generator i is +Z on qubit i, and destabilizer i is the
  // X that anticommutes with it.
  StabilizerState st(3);
  for (uint64_t i = 0; i < 3; ++i) {
    std::string z = "III", x = "III";
    z[i] = 'Z';
    x[i] = 'X';
    EXPECT_EQ(to_text(st.stabilizers.copy(i)), "+" + z);
    EXPECT_EQ(to_text(st.destabilizers.copy(i)), "+" + x);
  }
  EXPECT_EQ(st.num_generators, 3u);
}

// Conjugation U P U^dagger of every two-qubit Pauli row must be what the tableau rules produce.
struct GateCase {
  const char* name;
  std::function<void(StabilizerState&)> apply;
  Mat unitary;  // on two qubits, qubit 0 the least significant index bit
};

std::vector<GateCase> gate_cases() {
  const double r = 1 / std::sqrt(2.0);
  const Mat id = {1, 0, 0, 1};
  const Mat h = {r, r, r, -r}, s = {1, 0, 0, I1}, sdg = {1, 0, 0, -I1};
  // Qubit 0 owns the low index bit, so its matrix is the right-hand Kronecker factor and the
  // identity for qubit 1 stands on the left.
  auto on0 = [&](const Mat& u) { return kron(id, 2, u, 2); };
  auto on1 = [&](const Mat& u) { return kron(u, 2, id, 2); };
  // Index bit 0 = qubit 0. CNOT control 0 target 1 flips bit 1 when bit 0 is set.
  Mat cnot01(16), cnot10(16), cz(16), swp(16);
  // Column i is the input basis state and the row is the output. For i = 1, where only qubit 0 is
  // set, cnot01 has its entry in row 3, cnot10 in row 1 and swp in row 2.
  for (int i = 0; i < 4; ++i) {
    cnot01[((i & 1) ? (i ^ 2) : i) * 4 + i] = 1;
    cnot10[((i & 2) ? (i ^ 1) : i) * 4 + i] = 1;
    cz[i * 4 + i] = (i == 3) ? -1 : 1;
    swp[(((i & 1) << 1) | ((i >> 1) & 1)) * 4 + i] = 1;
  }
  return {
      {"X0", [](StabilizerState& t) { t.px(0); }, on0(pauli_matrix('X'))},
      {"Y1", [](StabilizerState& t) { t.py(1); }, on1(pauli_matrix('Y'))},
      {"Z0", [](StabilizerState& t) { t.pz(0); }, on0(pauli_matrix('Z'))},
      {"H1", [](StabilizerState& t) { t.h(1); }, on1(h)},
      {"S0", [](StabilizerState& t) { t.s(0); }, on0(s)},
      {"Sdg1", [](StabilizerState& t) { t.s_inv(1); }, on1(sdg)},
      {"CNOT01", [](StabilizerState& t) { t.cnot(0, 1); }, cnot01},
      {"CNOT10", [](StabilizerState& t) { t.cnot(1, 0); }, cnot10},
      {"CZ", [](StabilizerState& t) { t.cz(0, 1); }, cz},
      {"SWAP", [](StabilizerState& t) { t.swap(0, 1); }, swp},
  };
}

TEST(StabilizerState, GateRulesMatchConjugation) {
  const std::string names = "IXYZ";
  for (const GateCase& g : gate_cases()) {
    for (char p0 : names)
      for (char p1 : names) {
        StabilizerState st(2);
        const Stabilizer row = from_text(std::string{p0, p1});
        // The rules act on each row alone, so any row content can be placed for the check.
        st.stabilizers.assign(0, row);
        g.apply(st);
        // Computed from the untouched row, with the sign included, so a rule that moves the right
        // bits but misses a phase flip fails here.
        const Mat expected = matmul(matmul(g.unitary, row_matrix(row), 4), dagger(g.unitary, 4), 4);
        const Stabilizer got = st.stabilizers.copy(0);
        EXPECT_TRUE(same(row_matrix(got), expected)) << g.name << " on " << p0 << p1 << " -> " << to_text(got);
      }
  }
}

TEST(StabilizerState, NamedGateExamples) {
  struct Case {
    const char* row;
    std::function<void(StabilizerState&)> gate;
    const char* expected;
  };
  // Signs worked out by hand, independent of the matrix helpers. For CZ on XY, X0 becomes X0 Z1
  // and Y1 becomes Z0 Y1; the product is (XZ)(ZY) = (-iY)(-iX) = -YX. On XX the factors are -i and
  // i, so the sign stays plus.
  const std::vector<Case> cases = {
      {"Z", [](StabilizerState& t) { t.h(0); }, "+X"},
      {"Y", [](StabilizerState& t) { t.h(0); }, "-Y"},
      {"X", [](StabilizerState& t) { t.s(0); }, "+Y"},
      {"Y", [](StabilizerState& t) { t.s(0); }, "-X"},
      {"X", [](StabilizerState& t) { t.s_inv(0); }, "-Y"},
      {"Y", [](StabilizerState& t) { t.s_inv(0); }, "+X"},
      {"XY", [](StabilizerState& t) { t.cz(0, 1); }, "-YX"},
      {"XX", [](StabilizerState& t) { t.cz(0, 1); }, "+YY"},
  };
  for (const Case& c : cases) {
    const std::string row = c.row;
    StabilizerState st(static_cast<uint32_t>(row.size()));
    st.stabilizers.assign(0, from_text(row));
    c.gate(st);
    EXPECT_EQ(to_text(st.stabilizers.copy(0)), c.expected) << c.row;
  }
}

TEST(StabilizerState, CnotOnInitialTwoQubitState) {
  StabilizerState st(2);
  // CNOT copies an X from control to target and a Z from target to control, so generator 1 and
  // destabilizer 0 grow while the other two rows stay.
  st.cnot(0, 1);
  EXPECT_EQ(to_text(st.stabilizers.copy(0)), "+ZI");
  EXPECT_EQ(to_text(st.stabilizers.copy(1)), "+ZZ");
  EXPECT_EQ(to_text(st.destabilizers.copy(0)), "+XX");
  EXPECT_EQ(to_text(st.destabilizers.copy(1)), "+IX");
}

TEST(StabilizerState, GatesReachQubitsInLaterWords) {
  // 130 qubits take three words: qubit 3 lies in the first, 64 and 100 in the second and 129 in
  // the third, so the CNOT and the CZ cross word boundaries.
  StabilizerState st(130);
  st.h(3);
  st.cnot(3, 129);
  st.cz(129, 64);
  st.swap(64, 100);
  // Generator 3 was X_3 after the H; CNOT spreads it to X_3 X_129; CZ(129, 64) adds Z_64, which
  // the SWAP moves to qubit 100.
  const Stabilizer g = st.stabilizers.copy(3);
  EXPECT_EQ(g.pauli(3), 'X');
  EXPECT_EQ(g.pauli(129), 'X');
  EXPECT_EQ(g.pauli(100), 'Z');
  EXPECT_EQ(g.pauli(64), 'I');
  EXPECT_EQ(g.phase, 0);
  EXPECT_EQ(g.x.words.back() & ~g.x.tail_mask, 0u);
}

TEST(Measurement, InitialStateIsDeterministicAndDrawsNothing) {
  StabilizerState st(3);
  // Comparing engine copies compares their whole state, so even a draw whose value went unused
  // would show up.
  const std::mt19937_64 before = st.engine;
  for (uint64_t q = 0; q < 3; ++q) EXPECT_EQ(st.measure_qubit<Clifford::Z>(q), 0u);
  EXPECT_TRUE(st.engine == before);
}

TEST(Measurement, XGivesOne) {
  StabilizerState st(3);
  st.px(2);
  EXPECT_EQ(st.measure_qubit<Clifford::Z>(2), 1u);
}

TEST(Measurement, RandomOutcomeUsesBitOneOfOneDrawAndRepeats) {
  for (uint64_t seed : {1ull, 2ull, 3ull, 4ull, 5ull, 6ull}) {
    StabilizerState st(1);
    st.engine.seed(seed);
    std::mt19937_64 twin(seed);
    // The twin makes the single draw that the measurement should make, and takes bit 1 of it, not
    // bit 0. The first read adds 2 to mark a random outcome; the repeat finds the state already
    // collapsed and returns the bare bit.
    const uint32_t expected_bit = static_cast<uint32_t>((twin() >> 1) & 1);
    st.h(0);
    const uint32_t first = st.measure_qubit<Clifford::Z>(0);
    EXPECT_EQ(first, 2 + expected_bit);
    EXPECT_TRUE(st.engine == twin);
    EXPECT_EQ(st.measure_qubit<Clifford::Z>(0), expected_bit);
    EXPECT_TRUE(st.engine == twin) << "a deterministic measurement drew from the engine";
  }
}

TEST(Measurement, BellPairOutcomesAgree) {
  for (uint64_t seed = 10; seed < 20; ++seed) {
    StabilizerState st(2);
    st.engine.seed(seed);
    st.h(0);
    st.cnot(0, 1);
    const uint32_t first = st.measure_qubit<Clifford::Z>(0);
    EXPECT_GE(first, 2u);
    // The first read fixes both qubits, so the second must be determined: it returns the bare bit,
    // and the mask strips the 2 that marks the first as random.
    EXPECT_EQ(st.measure_qubit<Clifford::Z>(1), first & 1);
  }
}

TEST(Projection, OntoOrthogonalStateFails) {
  StabilizerState st(2);
  // Phase 2 makes this -Z on qubit 0 while the state holds +Z. Multiplying by the generator leaves
  // minus the identity, which is what the projection refuses.
  Stabilizer minus_z = from_text("ZI", 2);
  try {
    st.project_qubit<Clifford::Z>(minus_z, 0);
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot project onto orthogonal state");
  }
  EXPECT_EQ(to_text(st.stabilizers.copy(0)), "+ZI");
  // With the matching sign the product is plus the identity, so the projection returns without
  // changing a row.
  st.project_qubit<Clifford::Z>(from_text("ZI"), 0);
  EXPECT_EQ(to_text(st.stabilizers.copy(0)), "+ZI");
  EXPECT_EQ(to_text(st.destabilizers.copy(0)), "+XI");
}

TEST(Projection, MinusZAfterHadamard) {
  StabilizerState st(1);
  st.h(0);
  // The Hadamard made the generator X, which anticommutes with Z, so here the projection replaces
  // the generator instead of comparing signs. -Z moves in and the old X becomes the destabilizer.
  st.project_qubit<Clifford::Z>(from_text("Z", 2), 0);
  EXPECT_EQ(to_text(st.stabilizers.copy(0)), "-Z");
  EXPECT_EQ(to_text(st.destabilizers.copy(0)), "+X");
  EXPECT_EQ(st.measure_qubit<Clifford::Z>(0), 1u);
}

TEST(Projection, RandomMeasurementsKeepTheTableauValid) {
  // After random Clifford layers and measurements: generators commute pairwise, destabilizer i
  // anticommutes with generator i only, and generators stay Hermitian.
  const uint32_t n = 70;
  StabilizerState st(n);
  st.engine.seed(99);
  std::mt19937_64 rng(5);
  for (int step = 0; step < 400; ++step) {
    const uint64_t a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
    switch (rng() % 6) {
      case 0: st.h(a); break;
      case 1: st.s(a); break;
      case 2: st.cnot(a, b); break;
      case 3: st.cz(a, b); break;
      case 4: st.s_inv(a); break;
      default: st.measure_qubit<Clifford::Z>(a); break;
    }
  }
  // Counts the qubits where the two Paulis anticommute; the rows commute when that number is even.
  // X against Z sets only one of the two products and counts 1, while Y against Y sets both, and
  // the XOR cancels them.
  auto commute = [](const Stabilizer& a, const Stabilizer& b) {
    uint64_t count = 0;
    for (size_t w = 0; w < a.x.words.size(); ++w)
      count += __builtin_popcountll((a.x.words[w] & b.z.words[w]) ^ (a.z.words[w] & b.x.words[w]));
    return count % 2 == 0;
  };
  std::vector<Stabilizer> gens, destabs;
  for (uint32_t i = 0; i < n; ++i) {
    gens.push_back(st.stabilizers.copy(i));
    destabs.push_back(st.destabilizers.copy(i));
    EXPECT_TRUE(gens[i].phase == 0 || gens[i].phase == 2);
  }
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) {
      // The loops include i == j: a row commutes with itself, so the first two checks hold there,
      // while destabilizer i against generator i must anticommute.
      EXPECT_TRUE(commute(gens[i], gens[j]));
      EXPECT_TRUE(commute(destabs[i], destabs[j]));
      EXPECT_EQ(commute(destabs[i], gens[j]), i != j) << i << " " << j;
    }
}

TEST(StabilizerState, TextPutsHighestQubitFirst) {
  StabilizerState st(2);
  std::string text;
  st.append_text(text);
  // Each line is the phase, the x bits, a bar and the z bits, with destabilizers above the dashes
  // and generators below. The first line, "0 01|00", is therefore X on qubit 0.
  EXPECT_EQ(text, "0 01|00\n0 10|00\n-------\n0 00|01\n0 00|10\n");

  StabilizerState wide(70);
  wide.px(0);  // flips generator 0's sign
  wide.h(69);
  std::string w;
  wide.append_text(w);
  // The search starts at size() - 2 to step over the final newline, so it finds the one before the
  // last line. The Hadamard turned generator 69 into X on qubit 69, the leftmost digit.
  const std::string last_generator = w.substr(w.rfind('\n', w.size() - 2) + 1);
  EXPECT_EQ(last_generator, "0 1" + std::string(69, '0') + "|" + std::string(70, '0') + "\n");
  const size_t first_generator_at = w.find('\n', w.find("---")) + 1;
  EXPECT_EQ(w.substr(first_generator_at, 2 + 141), "2 " + std::string(70, '0') + "|" + std::string(69, '0') + "1");
}

TEST(StabilizerState, BitsCopyTheRowsInEitherForm) {
  // 70 qubits: two words per half and three groups of 64 rows; measurements on the rows leave the
  // table in row form, a gate turns it back into columns.
  const uint32_t n = 70;
  StabilizerState st(n);
  st.engine.seed(3);
  // Forced, because the automatic choice may leave measurements on the columns, and then the row
  // form asserted below would not be reached.
  st.measure_layout = StabilizerState::MeasureLayout::rows;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 300; ++step) {
    const uint64_t a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
    switch (rng() % 4) {
      case 0: st.h(a); break;
      case 1: st.s(a); break;
      case 2: st.cnot(a, b); break;
      default: st.px(a); break;
    }
  }
  auto expect_rows = [&](const char* form) {
    // The fill value 7 is neither a bit nor a valid phase, so an entry that copy_bits leaves
    // unwritten fails the comparison.
    std::vector<uint8_t> x(2 * n * n, 7), z(2 * n * n, 7), phase(2 * n, 7);
    st.copy_bits(x.data(), z.data(), phase.data());
    for (uint64_t r = 0; r < 2 * n; ++r) {
      // The copied arrays list the n destabilizers first and then the n generators, one byte per
      // qubit at r * n + q.
      const Stabilizer row = r < n ? st.destabilizers.copy(r) : st.stabilizers.copy(r - n);
      // A failing ASSERT returns from the lambda only, so the test itself goes on to the next
      // form; the form name in the message tells them apart.
      ASSERT_EQ(phase[r], row.phase) << form << " row " << r;
      for (uint64_t q = 0; q < n; ++q) {
        ASSERT_EQ(x[r * n + q], row.x.get(q)) << form << " row " << r << " qubit " << q;
        ASSERT_EQ(z[r * n + q], row.z.get(q)) << form << " row " << r << " qubit " << q;
      }
    }
  };
  expect_rows("columns");
  for (uint64_t q = 0; q < n; q += 3) st.measure_qubit<Clifford::Z>(q);
  ASSERT_TRUE(st.in_row_form());
  expect_rows("rows");
  st.h(5);
  ASSERT_FALSE(st.in_row_form());
  expect_rows("columns after a gate");
}

// Queued gates must give exactly the rows that gate-by-gate passes give: merges of one-qubit gates
// (including repeats on one qubit and gates on either side of two-qubit gates) and row blocks.
TEST(CliffordBatch, MatchesGateByGateExactly) {
  struct Case {
    uint32_t n;       // 3000 qubits make several row blocks
    uint32_t span;    // gates land on qubits below this, so that merge decisions meet often
    int gates;
  };
  for (const Case& c : {Case{130, 130, 3000}, Case{130, 6, 3000}, Case{3000, 3000, 600}}) {
    // One random stream drives both states, so they receive the same gates in the same order and
    // may differ only through queueing.
    std::mt19937_64 rng(c.n * 31 + c.span);
    StabilizerState direct(c.n), batched(c.n);
    CliffordBatch batch;
    for (int g = 0; g < c.gates; ++g) {
      const uint64_t a = rng() % c.span, b = (a + 1 + rng() % (c.span - 1)) % c.span;
      const int kind = static_cast<int>(rng() % 10);
      switch (kind) {
        case 0: direct.h(a); batch.h(a); break;
        case 1: direct.s(a); batch.s(a); break;
        case 2: direct.s_inv(a); batch.s_inv(a); break;
        case 3: direct.px(a); batch.px(a); break;
        case 4: direct.py(a); batch.py(a); break;
        case 5: direct.pz(a); batch.pz(a); break;
        case 6: direct.cnot(a, b); batch.cnot(a, b); break;
        case 7: direct.cz(a, b); batch.cz(a, b); break;
        case 8: direct.swap(a, b); batch.swap(a, b); break;
        default: {
          // A run of CNOTs at one distance, as in brickwork layers, within and across words.
          static const int64_t distances[] = {1, -1, 2, -3, 63, 64, -65, 70};
          const int64_t d = distances[rng() % 8];
          for (uint64_t k = 0; k < 12; ++k) {
            // Controls advance by twice the distance, so a run's pairs do not overlap until the
            // modulo wraps: a = 10, d = -3 gives controls 10, 16, 22 and targets 7, 13, 19. Pairs
            // whose target leaves the span are skipped, which with a span of 6 rules out the long
            // distances.
            const int64_t ctl = static_cast<int64_t>((a + 2 * k * static_cast<uint64_t>(d < 0 ? -d : d)) % c.span);
            const int64_t tgt = ctl + d;
            if (tgt < 0 || tgt >= static_cast<int64_t>(c.span)) continue;
            direct.cnot(static_cast<uint64_t>(ctl), static_cast<uint64_t>(tgt));
            batch.cnot(static_cast<uint64_t>(ctl), static_cast<uint64_t>(tgt));
          }
        }
      }
      // Flushing at random moments gives batches of varied length, and merging starts afresh after
      // each one. Both calls belong together: applied gates must not remain queued for the next
      // flush.
      if (rng() % 500 == 0) {
        batched.apply(batch);
        batch.clear();
      }
    }
    // Gates queued since the last flush are still pending, and without this the two states would
    // not have seen the same circuit.
    batched.apply(batch);
    std::string want, got;
    direct.append_text(want);
    batched.append_text(got);
    EXPECT_EQ(got, want) << c.n << " qubits, span " << c.span;
  }
}

TEST(CliffordBatch, MergesOneQubitGatesOfOneWord) {
  CliffordBatch batch;
  batch.h(0);
  batch.cnot(3, 70);
  batch.h(5);  // joins H(0) across the CNOT, which touches neither qubit
  EXPECT_EQ(batch.size(), 2u);
  batch.h(3);  // must stay after the CNOT on qubit 3
  EXPECT_EQ(batch.size(), 3u);
  batch.h(3);  // a second H on one qubit is a gate of its own
  EXPECT_EQ(batch.size(), 4u);
  // These 64 qubits fill the second word exactly, so all their gates share one entry. They cannot
  // join the first entry, whose mask describes qubits of the first word.
  for (uint64_t q = 64; q < 128; ++q) batch.h(q);
  EXPECT_EQ(batch.size(), 5u);
  // Bits 0 and 5 are set, for H(0) and H(5); neither H on qubit 3 may appear here, since both come
  // after the CNOT.
  EXPECT_EQ(batch.ops[0].mask, 0b100001u);
}

}  // namespace
