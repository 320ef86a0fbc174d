// The qubit-major tableau against a plain row-major one written straight from the row rules: long
// random Clifford circuits with measurements and projections, the tableau compared after every
// step, with every kernel set the processor runs.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "stabilizer/stabilizer.h"

namespace {

// One row per Pauli string, one bool per qubit: slow, and obviously the rules.
struct RefRow {
  // The pair (x[q], z[q]) names the Pauli on qubit q: (1,0) is X, (0,1) is Z and (1,1) is Y
  // itself, not the product XZ. The sign rules of the gates and the phase sum in multiply both
  // depend on this reading.
  std::vector<bool> x, z;
  // Power of i in 0..3, so 0 is plus and 2 is minus.
  int phase = 0;
};

// Row i of destab is the partner of row i of stab: the two anticommute, and each commutes with the
// other rows. Gates and project preserve this, and the certain branch of a measurement relies on
// it to pick its factors.
struct RefTableau {
  uint64_t n;
  std::vector<RefRow> destab, stab;
  std::mt19937_64 engine;

  // The vectors are sized from the member n, so n has to stay declared before them.
  RefTableau(uint64_t n_qubits, uint64_t seed) : n(n_qubits), destab(n), stab(n), engine(seed) {
    for (uint64_t i = 0; i < n; ++i) {
      destab[i] = stab[i] = RefRow{std::vector<bool>(n), std::vector<bool>(n), 0};
      // The start is the all-zeros state, with X_i as destabilizer i and Z_i as stabilizer i, all
      // with sign plus.
      destab[i].x[i] = true;
      stab[i].z[i] = true;
    }
  }

  template <typename F>
  void each_row(F&& f) {
    for (RefRow& r : destab) f(r);
    for (RefRow& r : stab) f(r);
  }
  static void flip(RefRow& r, bool when) {
    // Adding 2 multiplies by i^2 = -1, and the mod keeps the range: phase 3 becomes 1.
    if (when) r.phase = (r.phase + 2) % 4;
  }
  void px(uint64_t q) { each_row([&](RefRow& r) { flip(r, r.z[q]); }); }
  void pz(uint64_t q) { each_row([&](RefRow& r) { flip(r, r.x[q]); }); }
  // Y anticommutes with X and with Z but commutes with Y, so the sign flips only when exactly one
  // of the two bits is set.
  void py(uint64_t q) { each_row([&](RefRow& r) { flip(r, r.x[q] != r.z[q]); }); }
  void h(uint64_t q) {
    each_row([&](RefRow& r) {
      flip(r, r.x[q] && r.z[q]);
      // A real bool copy is needed here; a vector<bool> element taken with auto would be a proxy
      // that changes with the next line.
      const bool x = r.x[q];
      r.x[q] = r.z[q];
      r.z[q] = x;
    });
  }
  void s(uint64_t q) {
    each_row([&](RefRow& r) {
      // The sign must be taken from the old z. S maps Y to -X and X to +Y, so updating z first
      // would put the minus on X instead.
      flip(r, r.x[q] && r.z[q]);
      r.z[q] = r.z[q] != r.x[q];
    });
  }
  void s_inv(uint64_t q) {
    each_row([&](RefRow& r) {
      flip(r, r.x[q] && !r.z[q]);
      r.z[q] = r.z[q] != r.x[q];
    });
  }
  void cnot(uint64_t c, uint64_t t) {
    each_row([&](RefRow& r) {
      // Example: X on c and Z on t has x[t] == z[c] == 0 and becomes -Y Y, while Y on c and Z on t
      // gives X Y with no sign. The test reads x[t] and z[c] before the next two lines change
      // them.
      flip(r, r.x[c] && r.z[t] && r.x[t] == r.z[c]);
      r.x[t] = r.x[t] != r.x[c];
      r.z[c] = r.z[c] != r.z[t];
    });
  }
  void cz(uint64_t a, uint64_t b) {
    each_row([&](RefRow& r) {
      const bool xa = r.x[a], xb = r.x[b];
      // Example: X on a and Y on b becomes -Y X, but X X becomes +Y Y.
      flip(r, xa && xb && r.z[a] != r.z[b]);
      r.z[a] = r.z[a] != xb;
      r.z[b] = r.z[b] != xa;
    });
  }
  void swap(uint64_t a, uint64_t b) {
    // Needs a != b, since cnot(a, a) would clear the X bit of that qubit.
    cnot(a, b);
    cnot(b, a);
    cnot(a, b);
  }

  // a <- a * b: t = a.phase + 3|a.x & a.z| + b.phase + 3|b.x & b.z| + 2|a.x & b.z|, then the new
  // bits, then + |x & z| of the new bits.
  static void multiply(RefRow& a, const RefRow& b) {
    int t = a.phase + b.phase;
    // The whole sum uses the old bits, so it has to finish before the loop below overwrites a.
    // Example: X * Z adds 2 here and 1 for the new (1,1) pair, giving 3, which is XZ = -iY; Z * X
    // adds only the final 1, giving iY.
    for (size_t q = 0; q < a.x.size(); ++q) t += 3 * (a.x[q] && a.z[q]) + 3 * (b.x[q] && b.z[q]) + 2 * (a.x[q] && b.z[q]);
    for (size_t q = 0; q < a.x.size(); ++q) {
      a.x[q] = a.x[q] != b.x[q];
      a.z[q] = a.z[q] != b.z[q];
      t += a.x[q] && a.z[q];
    }
    a.phase = t % 4;
  }
  // Looks at the bits alone; callers check the phase themselves.
  static bool identity(const RefRow& r) {
    for (size_t q = 0; q < r.x.size(); ++q)
      if (r.x[q] || r.z[q]) return false;
    return true;
  }

  // If some stabilizer anticommutes with Z on q, the first such row is replaced by p_row.
  // Otherwise the state already fixes Z on q, and p_row is only checked against it. The choice of
  // the first row matters, because the tables are compared row by row.
  void project(const RefRow& p_row, uint64_t q) {
    for (uint64_t p = 0; p < n; ++p) {
      if (!stab[p].x[q]) continue;
      // The old stabilizer must be saved before it is overwritten: it becomes the new destabilizer
      // p and is the factor that clears the X bit at q in the other rows.
      destab[p] = stab[p];
      stab[p] = p_row;
      for (uint64_t i = 0; i < n; ++i) {
        if (i == p) continue;
        if (destab[i].x[q]) multiply(destab[i], destab[p]);
        if (stab[i].x[q]) multiply(stab[i], destab[p]);
      }
      return;
    }
    // Z on q is now, up to sign, the product of the stabilizers whose destabilizers have X at q.
    // Multiplying p_row by them leaves the identity, with phase 0 if the signs agree and 2 if they
    // are opposite. For one qubit in the zero state, -Z times Z leaves phase 2 and throws. Work is
    // done on a copy, so a throw leaves the tableau unchanged.
    RefRow scratch = p_row;
    for (uint64_t i = 0; i < n; ++i)
      if (destab[i].x[q]) multiply(scratch, stab[i]);
    if (!identity(scratch)) throw std::runtime_error("inconsistent");
    if (scratch.phase == 2) throw std::runtime_error("Cannot project onto orthogonal state");
  }

  RefRow zq(uint64_t q, int phase) const {
    RefRow t{std::vector<bool>(n), std::vector<bool>(n), phase};
    t.z[q] = true;
    return t;
  }

  // Returns 0 or 1 for a certain outcome and 2 + b for a random one, so the low bit is the value
  // in both cases.
  uint32_t measure(uint64_t q) {
    RefRow t = zq(q, 0);
    bool random = false;
    for (const RefRow& r : stab) random = random || r.x[q];
    if (!random) {
      for (uint64_t i = 0; i < n; ++i)
        if (destab[i].x[q]) multiply(t, stab[i]);
      if (identity(t) && t.phase % 2 == 0) return t.phase == 2 ? 1 : 0;
    }
    // One draw per random outcome, using bit 1 of the word. The tested state has to draw in the
    // same way, since both outcomes and engines are compared.
    const uint32_t b = static_cast<uint32_t>((engine() >> 1) & 1);
    // Outcome 1 projects onto -Z, which is phase 2.
    t.phase = 2 * static_cast<int>(b);
    project(t, q);
    return 2 + b;
  }

  std::string text() const {
    std::string out;
    auto put = [&](const RefRow& r) {
      out += std::to_string(r.phase) + " ";
      // Highest qubit first. The test runs before the decrement, so the unsigned index stops after
      // 0 without wrapping.
      for (uint64_t q = n; q-- > 0;) out += r.x[q] ? '1' : '0';
      out += '|';
      for (uint64_t q = n; q-- > 0;) out += r.z[q] ? '1' : '0';
      out += '\n';
    };
    for (const RefRow& r : destab) put(r);
    // The rule is as wide as a row: a phase digit, a space, n bits, a bar and n bits. For n = 2
    // the first row is "0 01|00", 7 characters.
    out += std::string(2 * n + 3, '-') + "\n";
    for (const RefRow& r : stab) put(r);
    return out;
  }
};

std::string table_text(const StabilizerState& st) {
  std::string out;
  st.append_text(out);
  return out;
}

struct CrossCase {
  uint32_t n;
  int steps;
};

// A kernel set, where measurements run, and how products of generators are formed on the columns.
using Path = StabilizerState::ProductPath;
using Layout = StabilizerState::MeasureLayout;
struct Mode {
  Veltrane::SimdLevel simd;
  Layout layout;
  Path path;
};
// A product path is forced only together with the column layout. Entries whose kernel set is
// unavailable are skipped by the test body.
const Mode kModes[] = {{Veltrane::SimdLevel::portable, Layout::automatic, Path::automatic},
                       {Veltrane::SimdLevel::avx2, Layout::automatic, Path::automatic},
                       {Veltrane::SimdLevel::portable, Layout::columns, Path::columns},
                       {Veltrane::SimdLevel::avx2, Layout::columns, Path::columns},
                       {Veltrane::SimdLevel::avx2, Layout::columns, Path::rows},
                       {Veltrane::SimdLevel::portable, Layout::rows, Path::automatic},
                       {Veltrane::SimdLevel::avx2, Layout::rows, Path::automatic}};

class TableauAgainstRowRules : public ::testing::TestWithParam<std::tuple<CrossCase, Mode>> {};

// Bursts of gates make dense rows (products over many rows, column by column); bursts of
// measurements make sparse ones (few rows, read out and multiplied one by one); repeated
// measurements of one qubit are deterministic; projections may meet an orthogonal state.
TEST_P(TableauAgainstRowRules, EveryStepGivesTheSameTableau) {
  const CrossCase c = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  const TableauKernels* kernels = tableau_kernels_for(mode.simd);
  if (!kernels) GTEST_SKIP() << "this processor does not run the kernel set";
  const uint64_t seed = 1000 + c.n;
  RefTableau ref(c.n, seed);
  StabilizerState st(c.n);
  st.use_kernels(*kernels);
  st.product_path = mode.path;
  st.measure_layout = mode.layout;
  st.engine.seed(seed);
  // Separate from the outcome engines, so choosing steps never uses up a measurement draw.
  std::mt19937_64 rng(c.n * 7 + 3);
  ASSERT_EQ(table_text(st), ref.text());
  int measure_bias = 0;
  for (int step = 0; step < c.steps; ++step) {
    if (step % 200 == 0) measure_bias = static_cast<int>(rng() % 3);  // 0: gates, 1: mixed, 2: reads
    const uint64_t a = rng() % c.n;
    // The offset lies in 1..n-1, so b differs from a: n = 5, a = 4 and a remainder of 3 give b =
    // 3. One qubit is handled apart to avoid a modulo by zero.
    const uint64_t b = c.n > 1 ? (a + 1 + rng() % (c.n - 1)) % c.n : a;
    const int gate_share = measure_bias == 0 ? 97 : measure_bias == 1 ? 75 : 20;
    std::string what;
    if (static_cast<int>(rng() % 100) < gate_share) {
      // Kinds 6 to 8 take two qubits and are left out when n is 1.
      const int kind = static_cast<int>(rng() % (c.n > 1 ? 9 : 6));
      switch (kind) {
        case 0: st.h(a); ref.h(a); what = "h"; break;
        case 1: st.s(a); ref.s(a); what = "s"; break;
        case 2: st.s_inv(a); ref.s_inv(a); what = "s_inv"; break;
        case 3: st.px(a); ref.px(a); what = "x"; break;
        case 4: st.py(a); ref.py(a); what = "y"; break;
        case 5: st.pz(a); ref.pz(a); what = "z"; break;
        case 6: st.cnot(a, b); ref.cnot(a, b); what = "cnot"; break;
        case 7: st.cz(a, b); ref.cz(a, b); what = "cz"; break;
        default: st.swap(a, b); ref.swap(a, b); what = "swap"; break;
      }
    } else {
      switch (rng() % 4) {
        case 0:
        case 1: {
          const uint32_t got = st.measure_qubit<Clifford::Z>(a), want = ref.measure(a);
          ASSERT_EQ(got, want) << "measure " << a << " at step " << step;
          // Measuring again is certain and must repeat the value without a draw.
          ASSERT_EQ(st.measure_qubit<Clifford::Z>(a), want & 1);
          ASSERT_EQ(ref.measure(a), want & 1);
          what = "measure";
          break;
        }
        case 2: {
          const int got = st.deterministic_z_outcome(a);
          if (!st.z_outcome_is_random(a)) {
            // Measuring a copy keeps the reference untouched by a peek; the table comparison after
            // the step then shows whether the peek changed the tested state.
            RefTableau copy = ref;
            ASSERT_EQ(static_cast<uint32_t>(got), copy.measure(a)) << "peek " << a << " at step " << step;
          }
          what = "peek";
          break;
        }
        default: {
          const int phase = static_cast<int>(2 * (rng() & 1));
          Stabilizer p(c.n);
          p.z.set(a, true);
          p.phase = static_cast<uint16_t>(phase);
          // These stay empty when nothing is thrown, so the comparison covers both whether an
          // error occurs and its exact text.
          std::string got_error, want_error;
          try {
            st.project_qubit<Clifford::Z>(p, a);
          } catch (const std::runtime_error& e) {
            got_error = e.what();
          }
          try {
            ref.project(ref.zq(a, phase), a);
          } catch (const std::runtime_error& e) {
            want_error = e.what();
          }
          ASSERT_EQ(got_error, want_error) << "project " << a << " at step " << step;
          what = "project";
        }
      }
    }
    ASSERT_EQ(table_text(st), ref.text()) << what << " at step " << step;
    // Catches an extra or missing draw at the step where it happens, before it can show up as a
    // different outcome later.
    ASSERT_TRUE(st.engine == ref.engine) << "engine draws differ after " << what << " at step " << step;
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<CrossCase, Mode>>& info) {
  const Mode m = std::get<1>(info.param);
  // Both arrays are indexed by the enumerator's value, so their order must follow the enums; note
  // that rows and columns are swapped between the two.
  static const char* const layouts[] = {"auto", "columns", "rows"};
  static const char* const paths[] = {"auto", "rows", "columns"};
  return std::to_string(std::get<0>(info.param).n) + "_qubits_" + (m.simd == Veltrane::SimdLevel::avx2 ? "avx2" : "portable") +
         "_measure_on_" + layouts[static_cast<int>(m.layout)] + "_products_by_" + paths[static_cast<int>(m.path)];
}

// Word and 256-bit-group boundaries of the rows (2n = 128, 256, 258) and of the qubits (64, 65).
INSTANTIATE_TEST_SUITE_P(Sizes, TableauAgainstRowRules,
                         ::testing::Combine(::testing::Values(CrossCase{1, 400}, CrossCase{2, 1500},
                                                              CrossCase{5, 3000}, CrossCase{64, 2500},
                                                              CrossCase{65, 2500}, CrossCase{128, 1500},
                                                              CrossCase{129, 1500}, CrossCase{300, 500}),
                                            ::testing::ValuesIn(kModes)),
                         case_name);

// A table large enough to be mapped with huge pages: gates, runs of measurements (in row form)
// and single ones (on the columns), compared at the end.
TEST(TableauAgainstRowRulesWide, MappedTableGivesTheSameTableau) {
  const uint32_t n = 3000;
  RefTableau ref(n, 77);
  StabilizerState st(n);
  st.engine.seed(77);
  std::mt19937_64 rng(78);
  for (int step = 0; step < 120; ++step) {
    const uint64_t a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
    switch (rng() % 6) {
      case 0: st.h(a); ref.h(a); break;
      case 1: st.s(a); ref.s(a); break;
      case 2: st.cnot(a, b); ref.cnot(a, b); break;
      case 3: st.cz(a, b); ref.cz(a, b); break;
      case 4: ASSERT_EQ(st.measure_qubit<Clifford::Z>(a), ref.measure(a)); break;
      default:
        // A run of three neighbouring qubits, wrapping past the last one.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(st.measure_qubit<Clifford::Z>((a + k) % n), ref.measure((a + k) % n));
    }
  }
  // Compared once only, as each text holds 6000 rows of about 6000 characters.
  ASSERT_EQ(table_text(st), ref.text());
  ASSERT_TRUE(st.engine == ref.engine);
}

// Rows written with any phase, an imaginary one included, read back as they were written.
TEST(TableauRows, WrittenRowsReadBackExactly) {
  std::mt19937_64 rng(3);
  for (uint32_t n : {1u, 63u, 64u, 65u, 200u}) {
    StabilizerState st(n);
    std::vector<Stabilizer> written;
    for (uint32_t i = 0; i < n; ++i) {
      Stabilizer row(n);
      for (uint32_t q = 0; q < n; ++q) {
        row.x.set(q, rng() & 1);
        row.z.set(q, rng() & 1);
      }
      row.phase = static_cast<uint16_t>(rng() % 4);
      (i % 2 ? st.stabilizers : st.destabilizers).assign(i, row);
      // Pushed for odd and even i alike, so written[i] matches row i of whichever half received
      // it.
      written.push_back(row);
    }
    // Reading starts after all writes, so a write that disturbs another written row is noticed.
    for (uint32_t i = 0; i < n; ++i) {
      const Stabilizer got = (i % 2 ? st.stabilizers : st.destabilizers).copy(i);
      EXPECT_EQ(got.phase, written[i].phase);
      EXPECT_EQ(got.x.words, written[i].x.words);
      EXPECT_EQ(got.z.words, written[i].z.words);
    }
  }
}

}  // namespace
