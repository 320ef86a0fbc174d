/*
 * Keeps a process-wide table of checked noise channels and turns uniform random numbers into Pauli
 * choices, Kraus steps on amplitudes and altered read flags. Registration validates the numbers
 * once and stores running sums and K^dagger K, so that later draws need little work. A Kraus step
 * has a fixed order: reduced density matrix, branch draw, then the drawn operator, scaled and
 * applied to the same amplitudes. The helpers for noise records find their channel by the id held
 * in the op's condition_mask.
 */
#include "machine/noise_channel.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "machine/noise_density.h"
#include "machine/qpu_base.h"

namespace Veltrane {

namespace {

// Rounding of the caller's numbers (probabilities written as decimals, matrices built in floating
// point) is accepted up to this much; anything further off is refused as not a channel.
constexpr double kTolerance = 1e-8;

// Taken both to add and to look up. A stored channel is not modified afterwards, so callers may go
// on reading a returned reference once the lock is released.
std::mutex registry_lock;
std::deque<NoiseChannel>& registry() {
  static std::deque<NoiseChannel> channels;  // a deque: references stay valid as it grows
  return channels;
}

uint64_t add(NoiseChannel channel) {
  std::lock_guard<std::mutex> guard(registry_lock);
  registry().push_back(std::move(channel));
  // The size after the push is the id, so ids start at 1 and 0 names no channel. It is read under
  // the same lock as the push, which keeps two threads from receiving the same id.
  return registry().size();
}

void check_qubits(unsigned num_qubits, const char* what) {
  if (num_qubits != 1 && num_qubits != 2)
    throw std::runtime_error(std::string("Error: ") + what + " acts on 1 or 2 qubits, not " +
                             std::to_string(num_qubits) + ".");
}

void check_probability(double p, const char* what) {
  // Written as a negated range test so that NaN, which compares false with everything, is refused
  // too.
  if (!(p >= -kTolerance && p <= 1.0 + kTolerance))
    throw std::runtime_error(std::string("Error: ") + what + " has a probability outside [0, 1].");
}

// Element (a, b) of the one-qubit Pauli of code c.
Complex pauli_element(unsigned c, unsigned a, unsigned b) {
  switch (c) {
    case 0: return a == b ? Complex(1, 0) : Complex(0, 0);
    case 1: return a != b ? Complex(1, 0) : Complex(0, 0);
    case 2: return a == b ? Complex(0, 0) : (a == 0 ? Complex(0, -1) : Complex(0, 1));
    default: return a != b ? Complex(0, 0) : (a == 0 ? Complex(1, 0) : Complex(-1, 0));
  }
}

// Element (a, b) of the Pauli of index `pauli` over n qubits.
Complex pauli_matrix_element(unsigned n, unsigned pauli, unsigned a, unsigned b) {
  // An element of a tensor product is the product of the one-qubit elements: qubit k supplies two
  // bits of the index and one bit each of a and b. For n = 2, pauli = 7 means Z on qubit 0 and X
  // on qubit 1; element (1, 3) is Z(1, 1) * X(0, 1) = -1 * 1 = -1.
  Complex e(1, 0);
  for (unsigned k = 0; k < n; ++k) e *= pauli_element((pauli >> (2 * k)) & 3, (a >> k) & 1, (b >> k) & 1);
  return e;
}

// Takes the full table with the identity at index 0. Entries that rounding left below 0 are raised
// to 0 before they are added, so the running sums never decrease, which draw_from_cumulative
// relies on. The total may miss 1 by the tolerance, as the draw scales by the last sum.
void set_pauli_probabilities(NoiseChannel& channel, std::vector<double> probabilities) {
  channel.is_pauli = true;
  double sum = 0.0;
  channel.pauli_cumulative.clear();
  for (double& p : probabilities) {
    if (p < 0.0) p = 0.0;
    sum += p;
    channel.pauli_cumulative.push_back(sum);
  }
  channel.pauli_probabilities = std::move(probabilities);
}

}  // namespace

uint64_t register_pauli_channel(unsigned num_qubits, const std::vector<double>& probabilities) {
  check_qubits(num_qubits, "a Pauli channel");
  const size_t paulis = size_t(1) << (2 * num_qubits);
  if (probabilities.size() != paulis - 1)
    throw std::runtime_error("Error: a Pauli channel on " + std::to_string(num_qubits) + " qubit(s) takes " +
                             std::to_string(paulis - 1) + " probabilities, not " +
                             std::to_string(probabilities.size()) + ".");
  // What the listed Paulis leave over is the identity's probability. For one qubit, {0.1, 0.2,
  // 0.3} leaves 0.4, and the running sums become 0.4, 0.5, 0.7, 1.0.
  double rest = 1.0;
  for (double p : probabilities) {
    check_probability(p, "a Pauli channel");
    rest -= p;
  }
  if (rest < -kTolerance) throw std::runtime_error("Error: a Pauli channel's probabilities add up to more than 1.");
  NoiseChannel channel;
  channel.kind = NoiseChannel::PAULI;
  channel.num_qubits = num_qubits;
  std::vector<double> all{rest < 0.0 ? 0.0 : rest};
  all.insert(all.end(), probabilities.begin(), probabilities.end());
  set_pauli_probabilities(channel, std::move(all));
  return add(std::move(channel));
}

// Validates the operators, stores K^dagger K beside each, then tests whether the channel is a
// Pauli channel in disguise. Even when it is, the kind stays KRAUS and the operators are kept, so
// callers have to look at is_pauli to take the Pauli path.
uint64_t register_kraus_channel(unsigned num_qubits, const std::vector<std::vector<Complex>>& operators) {
  check_qubits(num_qubits, "a Kraus channel");
  const unsigned d = 1u << num_qubits;
  if (operators.empty()) throw std::runtime_error("Error: a Kraus channel needs at least one operator.");
  NoiseChannel channel;
  channel.kind = NoiseChannel::KRAUS;
  channel.num_qubits = num_qubits;
  std::vector<Complex> total(d * d, Complex(0, 0));
  for (const auto& k : operators) {
    if (k.size() != d * d)
      throw std::runtime_error("Error: a Kraus operator on " + std::to_string(num_qubits) + " qubit(s) has " +
                               std::to_string(d * d) + " entries, not " + std::to_string(k.size()) + ".");
    // Has to come before the trace check: a NaN difference is not greater than the tolerance and
    // would pass there.
    for (const Complex& e : k)
      if (!std::isfinite(e.real()) || !std::isfinite(e.imag()))
        throw std::runtime_error("Error: a Kraus operator has an entry that is not a finite number.");
    std::vector<Complex> weight(d * d, Complex(0, 0));  // K^dagger K
    for (unsigned a = 0; a < d; ++a)
      for (unsigned b = 0; b < d; ++b) {
        Complex s(0, 0);
        for (unsigned r = 0; r < d; ++r) s += std::conj(k[r * d + a]) * k[r * d + b];
        weight[a * d + b] = s;
        total[a * d + b] += s;
      }
    channel.kraus.push_back(k);
    channel.kraus_weights.push_back(std::move(weight));
  }
  for (unsigned a = 0; a < d; ++a)
    for (unsigned b = 0; b < d; ++b)
      if (std::abs(total[a * d + b] - Complex(a == b ? 1.0 : 0.0, 0.0)) > kTolerance)
        throw std::runtime_error(
            "Error: the Kraus operators do not preserve the trace (the sum of K^dagger K is not the identity).");
  // A channel whose process matrix in the Pauli basis is diagonal is the Pauli channel of that
  // diagonal: the stabilizer back end can take it, and every back end applies it as Paulis.
  const unsigned paulis = d * d;
  // These are the factors c_j in K = sum of c_j P_j. Dividing by d is right because Tr(P_j^dagger
  // P_l) is d for j = l and 0 otherwise.
  std::vector<std::vector<Complex>> coefficients;  // Tr(P_j^dagger K_i) / d
  for (const auto& k : channel.kraus) {
    std::vector<Complex> c(paulis);
    for (unsigned j = 0; j < paulis; ++j) {
      Complex s(0, 0);
      for (unsigned a = 0; a < d; ++a)
        for (unsigned b = 0; b < d; ++b) s += std::conj(pauli_matrix_element(num_qubits, j, a, b)) * k[a * d + b];
      c[j] = s / static_cast<double>(d);
    }
    coefficients.push_back(std::move(c));
  }
  bool diagonal = true;
  std::vector<double> probabilities(paulis, 0.0);
  for (unsigned j = 0; j < paulis && diagonal; ++j)
    for (unsigned l = 0; l < paulis; ++l) {
      Complex chi(0, 0);
      for (const auto& c : coefficients) chi += c[j] * std::conj(c[l]);
      if (j == l) {
        probabilities[j] = chi.real();
      } else if (std::abs(chi) > kTolerance) {
        diagonal = false;
        break;
      }
    }
  // An early exit from the scan leaves the probabilities half filled, so they are used only when
  // the whole matrix proved diagonal.
  if (diagonal) set_pauli_probabilities(channel, std::move(probabilities));
  return add(std::move(channel));
}

uint64_t register_readout_error(unsigned num_bits, const std::vector<double>& matrix) {
  if (num_bits != 1 && num_bits != 2)
    throw std::runtime_error("Error: a readout error acts on 1 or 2 bits, not " + std::to_string(num_bits) + ".");
  const unsigned d = 1u << num_bits;
  if (matrix.size() != d * d)
    throw std::runtime_error("Error: a readout error on " + std::to_string(num_bits) + " bit(s) takes " +
                             std::to_string(d * d) + " probabilities, not " + std::to_string(matrix.size()) + ".");
  // Each row is a distribution of its own, for one actual outcome, so the sums are checked row by
  // row and not over the whole matrix.
  for (unsigned a = 0; a < d; ++a) {
    double sum = 0.0;
    for (unsigned s = 0; s < d; ++s) {
      check_probability(matrix[a * d + s], "a readout error");
      sum += matrix[a * d + s];
    }
    if (std::abs(sum - 1.0) > kTolerance)
      throw std::runtime_error("Error: a readout error's probabilities for outcome " + std::to_string(a) +
                               " add up to " + std::to_string(sum) + ", not 1.");
  }
  NoiseChannel channel;
  channel.kind = NoiseChannel::READOUT;
  channel.num_qubits = num_bits;
  channel.readout = matrix;
  // Entries slightly below 0 passed the tolerance; raising them keeps the running sums in
  // draw_readout from decreasing.
  for (double& p : channel.readout)
    if (p < 0.0) p = 0.0;
  return add(std::move(channel));
}

const NoiseChannel& noise_channel(uint64_t id) {
  std::lock_guard<std::mutex> guard(registry_lock);
  // 0 needs its own test, since it is not above the size and id - 1 would wrap round to a huge
  // index.
  if (id == 0 || id > registry().size())
    throw std::runtime_error("Error: no noise channel has the id " + std::to_string(id) + ".");
  return registry()[id - 1];
}

// Scaling by the last sum lets the weights add up to something other than 1. The strict comparison
// is what skips empty entries: with sums {0.4, 0.4, 1.0} and u = 0.4 the target is 0.4, neither of
// the first two is above it, and index 2 is returned.
unsigned draw_from_cumulative(const std::vector<double>& cumulative, double u) {
  const double target = u * cumulative.back();
  for (unsigned i = 0; i < cumulative.size(); ++i)
    if (cumulative[i] > target) return i;
  // u * total may round up to the total: the last entry that has any weight.
  for (unsigned i = static_cast<unsigned>(cumulative.size()); i-- > 0;)
    if (i == 0 || cumulative[i] > cumulative[i - 1]) return i;
  return 0;
}

unsigned draw_pauli(const NoiseChannel& channel, double u) { return draw_from_cumulative(channel.pauli_cumulative, u); }

// The reported probability is the raw branch weight, not divided by the sum of the weights,
// because kraus_step needs the squared norm of K psi for its scaling. A state without weight has
// already thrown in kraus_branch_weights, so the drawn weight is above 0.
unsigned draw_kraus(const NoiseChannel& channel, const Complex* rho, double u, double& probability) {
  std::vector<double> each;
  kraus_branch_weights(channel, rho, each);
  std::vector<double> cumulative(each.size());
  double sum = 0.0;
  for (size_t i = 0; i < each.size(); ++i) cumulative[i] = sum += each[i];
  const unsigned i = draw_from_cumulative(cumulative, u);
  probability = each[i];
  return i;
}

void kraus_branch_weights(const NoiseChannel& channel, const Complex* rho, std::vector<double>& weights) {
  const unsigned d = channel.dimension();
  weights.clear();
  double sum = 0.0;
  for (const auto& w : channel.kraus_weights) {
    // Tr(K rho K^dagger) = Tr(K^dagger K rho) = sum over a, b of W[a][b] rho[b][a].
    double p = 0.0;
    // Both matrices are Hermitian, so the trace of their product is real and the imaginary parts
    // can be left out.
    for (unsigned a = 0; a < d; ++a)
      for (unsigned b = 0; b < d; ++b) p += (w[a * d + b] * rho[b * d + a]).real();
    if (p < 0.0) p = 0.0;
    weights.push_back(p);
    sum += p;
  }
  // The negated test also catches a NaN sum, which would otherwise reach the draw.
  if (!(sum > 0.0)) throw std::runtime_error("Error: a Kraus channel met a state of norm 0.");
}

// Draws from row `actual`, which must be below the dimension. With the one-bit matrix {0.9, 0.1,
// 0.2, 0.8} and actual = 1 the sums are 0.2 and 1.0, so u = 0.15 stores 0 and u = 0.5 stores 1.
unsigned draw_readout(const NoiseChannel& channel, unsigned actual, double u) {
  const unsigned d = channel.dimension();
  std::vector<double> cumulative;
  double sum = 0.0;
  for (unsigned s = 0; s < d; ++s) cumulative.push_back(sum += channel.readout[actual * d + s]);
  return draw_from_cumulative(cumulative, u);
}

namespace {

// Calls fn(base) for every index below `count` whose bits `sorted_bits[0..n)` (ascending) are
// clear, in increasing order: the amplitude groups of a channel's qubits, no other index visited.
template <class Fn>
void for_each_group(const unsigned* sorted_bits, unsigned n, uint64_t count, Fn&& fn) {
  // With one bit the indexes form plain runs, so no bit insertion is needed. For bit 1 and count 8
  // the step is 2 and the bases are 0, 1, 4, 5.
  if (n == 1) {
    const uint64_t step = uint64_t(1) << sorted_bits[0];
    for (uint64_t high = 0; high < count; high += 2 * step)
      for (uint64_t base = high; base < high + step; ++base) fn(base);
    return;
  }
  // The bits have to be ascending, because each position refers to the finished index and the
  // zeros below it must already be in place. For bits {0, 2} and count 16, g = 3 becomes 0b110
  // after the first insertion and 0b1010 after the second.
  const uint64_t groups = count >> n;
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t base = g;
    for (unsigned k = 0; k < n; ++k) {  // a 0 inserted at each chosen bit, lowest first
      const uint64_t low = (uint64_t(1) << sorted_bits[k]) - 1;
      base = ((base & ~low) << 1) | (base & low);
    }
    fn(base);
  }
}

// The trajectory step over amplitudes reached by at(index) -> Complex&. Plain real arithmetic in
// the one-qubit loops: a product of std::complex values checks for infinities on every call.
template <class At>
void kraus_step(const NoiseChannel& channel, const unsigned* qubits, uint64_t count, double u, At&& at) {
  const unsigned n = channel.num_qubits, d = channel.dimension();
  // Distance from a group's base to its amplitude with channel index a. It follows the caller's
  // qubit order, which gives the matrix indexes their meaning; only the group loop uses the sorted
  // copy. Qubits {3, 1} give the offsets 0, 8, 2, 10.
  uint64_t offsets[4] = {0, 0, 0, 0};
  for (unsigned a = 0; a < d; ++a)
    for (unsigned k = 0; k < n; ++k)
      if ((a >> k) & 1) offsets[a] |= uint64_t(1) << qubits[k];
  unsigned sorted[2] = {qubits[0], n == 2 ? qubits[1] : 0};
  if (n == 2 && sorted[1] < sorted[0]) std::swap(sorted[0], sorted[1]);
  // The reduced density matrix of the channel's qubits, in one pass over the groups.
  Complex rho[16] = {};
  const uint64_t step = offsets[1];
  if (n == 1) {
    double r00 = 0.0, r11 = 0.0, re = 0.0, im = 0.0;
    for_each_group(sorted, n, count, [&](uint64_t base) {
      const Complex x0 = at(base), x1 = at(base + step);
      const double a = x0.real(), b = x0.imag(), c = x1.real(), e = x1.imag();
      r00 += a * a + b * b;
      r11 += c * c + e * e;
      re += a * c + b * e;  // x0 conj(x1)
      im += b * c - a * e;
    });
    rho[0] = Complex(r00, 0.0);
    rho[1] = Complex(re, im);
    rho[2] = Complex(re, -im);
    rho[3] = Complex(r11, 0.0);
  } else {
    // Adds up psi_a conj(psi_b) over the groups, which traces out the qubits that the channel does
    // not touch.
    for_each_group(sorted, n, count, [&](uint64_t base) {
      Complex x[4];
      for (unsigned a = 0; a < d; ++a) x[a] = at(base | offsets[a]);
      for (unsigned a = 0; a < d; ++a)
        for (unsigned b = 0; b < d; ++b) rho[a * d + b] += x[a] * std::conj(x[b]);
    });
  }
  double p = 0.0;
  const unsigned i = draw_kraus(channel, rho, u, p);
  // p is the squared norm of K psi, so the scaled operator leaves a state of norm 1 even when the
  // incoming norm had drifted. For amplitudes 0.6 and 0.8 and a K that keeps only the first, p =
  // 0.36, the scale is 1 / 0.6 and the amplitude left is 1.
  const double scale = 1.0 / std::sqrt(p);
  Complex k[16];
  for (unsigned e = 0; e < d * d; ++e) k[e] = channel.kraus[i][e] * scale;
  if (n == 1) {
    const double k0r = k[0].real(), k0i = k[0].imag(), k1r = k[1].real(), k1i = k[1].imag();
    const double k2r = k[2].real(), k2i = k[2].imag(), k3r = k[3].real(), k3i = k[3].imag();
    for_each_group(sorted, n, count, [&](uint64_t base) {
      Complex& x0 = at(base);
      Complex& x1 = at(base + step);
      // x0 and x1 refer to the state itself, so the old values are copied out first; the second
      // row still needs the old x0 after the first has been overwritten.
      const double a = x0.real(), b = x0.imag(), c = x1.real(), e = x1.imag();
      x0 = Complex(k0r * a - k0i * b + k1r * c - k1i * e, k0r * b + k0i * a + k1r * e + k1i * c);
      x1 = Complex(k2r * a - k2i * b + k3r * c - k3i * e, k2r * b + k2i * a + k3r * e + k3i * c);
    });
    return;
  }
  for_each_group(sorted, n, count, [&](uint64_t base) {
    // Same rule as for one qubit: the group is read in full before its first amplitude is written.
    Complex in[4];
    for (unsigned a = 0; a < d; ++a) in[a] = at(base | offsets[a]);
    for (unsigned a = 0; a < d; ++a) {
      Complex sum(0, 0);
      for (unsigned b = 0; b < d; ++b) sum += k[a * d + b] * in[b];
      at(base | offsets[a]) = sum;
    }
  });
}

}  // namespace

void apply_kraus_to_amplitudes(const NoiseChannel& channel, const unsigned* qubits, Complex* state, uint64_t count,
                               double u) {
  kraus_step(channel, qubits, count, u, [state](uint64_t i) -> Complex& { return state[i]; });
}

void apply_kraus_to_blocks(const NoiseChannel& channel, const unsigned* qubits, Complex* const* blocks,
                           unsigned block_qubits, uint64_t count, double u) {
  // The low block_qubits bits of an index give the place inside a block, the rest the block
  // number. With block_qubits = 10, index 1027 is place 3 of block 1.
  const uint64_t inside = (uint64_t(1) << block_qubits) - 1;
  kraus_step(channel, qubits, count, u,
             [blocks, block_qubits, inside](uint64_t i) -> Complex& { return blocks[i >> block_qubits][i & inside]; });
}

namespace {

// Sums over `len` pairs (x0[i], x1[i]) of |x0|^2, |x1|^2 and x0 conj(x1) (real, imaginary), on
// plain doubles with two independent sets of sums, so that the loop is not held up by one chain of
// additions.
void add_pair_sums(const double* x0, const double* x1, uint64_t len, double* sums) {
  double s0[4] = {0, 0, 0, 0}, s1[4] = {0, 0, 0, 0};
  uint64_t i = 0;
  for (; i + 2 <= len; i += 2) {
    const double a = x0[2 * i], b = x0[2 * i + 1], c = x1[2 * i], e = x1[2 * i + 1];
    const double a2 = x0[2 * i + 2], b2 = x0[2 * i + 3], c2 = x1[2 * i + 2], e2 = x1[2 * i + 3];
    s0[0] += a * a + b * b;
    s0[1] += c * c + e * e;
    s0[2] += a * c + b * e;
    s0[3] += b * c - a * e;
    s1[0] += a2 * a2 + b2 * b2;
    s1[1] += c2 * c2 + e2 * e2;
    s1[2] += a2 * c2 + b2 * e2;
    s1[3] += b2 * c2 - a2 * e2;
  }
  // Takes the pair left over when len is odd, such as len = 1 for blocks of a single amplitude.
  for (; i < len; ++i) {
    const double a = x0[2 * i], b = x0[2 * i + 1], c = x1[2 * i], e = x1[2 * i + 1];
    s0[0] += a * a + b * b;
    s0[1] += c * c + e * e;
    s0[2] += a * c + b * e;
    s0[3] += b * c - a * e;
  }
  // Adds to the caller's sums and does not reset them, so one array can collect the result over
  // many runs and blocks.
  for (int k = 0; k < 4; ++k) sums[k] += s0[k] + s1[k];
}

// Handles a qubit whose two amplitudes lie in the same block. For qubit 1 and len 8 the step is 2,
// so amplitudes 0-1 pair with 2-3 and 4-5 with 6-7. Offsets are doubled because each amplitude
// takes two doubles.
void portable_block_sums(const double* d, uint64_t len, unsigned qubit, double* sums) {
  if (qubit > 0) {
    const uint64_t step = uint64_t(1) << qubit;
    for (uint64_t high = 0; high < len; high += 2 * step) add_pair_sums(d + 2 * high, d + 2 * (high + step), step, sums);
    return;
  }
  // neighbours: amplitude 2j with 2j + 1
  double s[4] = {0, 0, 0, 0};
  for (uint64_t j = 0; j < len; j += 2) {
    const double a = d[2 * j], b = d[2 * j + 1], c = d[2 * j + 2], e = d[2 * j + 3];
    s[0] += a * a + b * b;
    s[1] += c * c + e * e;
    s[2] += a * c + b * e;
    s[3] += b * c - a * e;
  }
  for (int i = 0; i < 4; ++i) sums[i] += s[i];
}

const DensityKernels kPortableDensity = {add_pair_sums, portable_block_sums};

}  // namespace

const DensityKernels& portable_density_kernels() { return kPortableDensity; }

void one_qubit_density_of_blocks(unsigned qubit, const Complex* const* blocks, unsigned block_qubits, uint64_t count,
                                 Complex* rho, const DensityKernels* use) {
  // Looked up once, on the first call, and kept for the process. A null result falls back on the
  // portable kernels, and kernels passed in `use` win over both.
  static const DensityKernels* best = avx2_density_kernels();
  const DensityKernels& kernels = use != nullptr ? *use : best != nullptr ? *best : kPortableDensity;
  // A state smaller than one block fills only part of it: with count = 4 and block_qubits = 10 the
  // length is 4 and there is one block.
  const uint64_t block_len = std::min<uint64_t>(count, uint64_t(1) << block_qubits);
  const uint64_t num_blocks = count / block_len;
  double sums[4] = {0, 0, 0, 0};
  // Relies on a Complex being stored as two adjacent doubles, real part first, which is the order
  // the kernels read.
  const auto as_doubles = [](const Complex* x) { return reinterpret_cast<const double*>(x); };
  if (qubit >= block_qubits) {
    // the pair's amplitudes sit in two blocks at the same place
    const uint64_t other = uint64_t(1) << (qubit - block_qubits);
    // Visits each pair of blocks once, from the one whose bit is clear. With block_qubits = 3 and
    // qubit = 4, `other` is 2, and of four blocks 0 pairs with 2 and 1 with 3.
    for (uint64_t k = 0; k < num_blocks; ++k)
      if ((k & other) == 0) kernels.pairs(as_doubles(blocks[k]), as_doubles(blocks[k | other]), block_len, sums);
  } else {
    for (uint64_t k = 0; k < num_blocks; ++k) kernels.block(as_doubles(blocks[k]), block_len, qubit, sums);
  }
  // The sums arrive as |x0|^2, |x1|^2, then the real and imaginary parts of x0 conj(x1). The
  // matrix is Hermitian, so rho[2] is the conjugate of rho[1].
  rho[0] = Complex(sums[0], 0.0);
  rho[1] = Complex(sums[2], sums[3]);
  rho[2] = Complex(sums[2], -sums[3]);
  rho[3] = Complex(sums[1], 0.0);
}

const NoiseChannel& quantum_channel_of(const QPUOp& op) {
  const NoiseChannel& channel = noise_channel(op.condition_mask);
  if (channel.kind == NoiseChannel::READOUT)
    throw std::runtime_error("Error: noise channel " + std::to_string(op.condition_mask) +
                             " is a readout error; a noise record needs a quantum channel.");
  return channel;
}

void channel_qubits(const NoiseChannel& channel, const QPUOp& op, uint64_t qubit_mask, uint64_t num_qubits,
                    unsigned* qubits) {
  unsigned found = 0;
  // Clearing the lowest set bit each time yields the qubits in ascending order: mask 0b1010 gives
  // 1, then 3. Surplus qubits are counted for the error message but not stored, so `qubits` needs
  // room for channel.num_qubits entries only.
  for (uint64_t m = qubit_mask; m != 0; m &= m - 1) {
    const unsigned q = static_cast<unsigned>(__builtin_ctzll(m));
    if (found < channel.num_qubits) qubits[found] = q;
    ++found;
  }
  if (found != channel.num_qubits)
    throw std::runtime_error("Error: noise channel " + std::to_string(op.condition_mask) + " acts on " +
                             std::to_string(channel.num_qubits) + " qubit(s), but the record names " +
                             std::to_string(found) + ".");
  // Runs after the count check, which guarantees that the first `found` entries have been filled.
  for (unsigned k = 0; k < found; ++k)
    if (qubits[k] >= num_qubits)
      throw std::runtime_error("Error: a noise record names qubit " + std::to_string(qubits[k]) +
                               ", beyond the register of " + std::to_string(num_qubits) + " qubits.");
}

// The channel is checked before the condition, so a wrong id throws even for a record that would
// be skipped.
void apply_readout_error(QPU_Base& machine, const QPUOp& op, const std::function<double()>& draw) {
  const NoiseChannel& channel = noise_channel(op.condition_mask);
  if (channel.kind != NoiseChannel::READOUT)
    throw std::runtime_error("Error: noise channel " + std::to_string(op.condition_mask) +
                             " is not a readout error; a readout-error record needs one.");
  // Returns before draw() is called, so a skipped record uses up no random number.
  if (!machine.condition_holds(op.classical_condition) || op.result_flag == 0) return;
  // Channel bit k lives in flag result_flag + k. The addition is done unsigned, where wrapping is
  // defined, unlike signed overflow.
  const auto flag = [&](unsigned k) { return static_cast<int64_t>(static_cast<uint64_t>(op.result_flag) + k); };
  unsigned actual = 0;
  for (unsigned k = 0; k < channel.num_qubits; ++k) actual |= unsigned(machine.get_read_flag(flag(k)) & 1) << k;
  const unsigned stored = draw_readout(channel, actual, draw());
  // Writes back only the bits that differ. With actual = 0b01 and stored = 0b11 the difference is
  // 0b10, so just flag result_flag + 1 is set, to 1.
  for (unsigned k = 0; k < channel.num_qubits; ++k)
    if (((stored ^ actual) >> k) & 1) machine.set_read_flag(flag(k), int((stored >> k) & 1));
}

}  // namespace Veltrane
