#include "statevector/core_register.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "machine/pauli_basis.h"
#include "statevector/core_block.h"
#include "statevector/core_block_store.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/random.h"

namespace Veltrane {

namespace {

inline double radians(double degrees) { return degrees * 3.141592653589793 / 180.0; }

inline unsigned bit_index(uint64_t single_bit) { return static_cast<unsigned>(__builtin_ctzll(single_bit)); }

inline int popcount(uint64_t m) { return __builtin_popcountll(m); }

// Exactly zero: both doubles are +0.0 (bit pattern zero), the test the block kernels use too.
inline bool is_zero(Complex a) {
  uint64_t w[2];
  const double parts[2] = {a.real(), a.imag()};
  std::memcpy(w, parts, sizeof w);
  return (w[0] | w[1]) == 0;
}

// (a + bi)(c + di) with the products formed exactly as the kernels form them.
inline Complex multiply(Complex x, Complex y) {
  const double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
  return Complex(a * c - b * d, a * d + b * c);
}

// Places the bits of j at the positions of mask (lowest bit of j at the lowest qubit of mask).
inline uint64_t deposit_bits(uint64_t j, uint64_t mask) {
  uint64_t out = 0;
  for (uint64_t m = mask; m != 0 && j != 0; m &= m - 1, j >>= 1)
    if (j & 1) out |= lowest_bit_mask(m);
  return out;
}

// Flag reference first + k, computed without signed overflow.
inline int64_t flag_offset(int64_t first, uint64_t k) {
  return static_cast<int64_t>(static_cast<uint64_t>(first) + k);
}

const char* const kNotPresent =
    "Error: Simulated state vector data is requested, but not present. To fix this:\n"
    "        (1) Make sure qc.reset() has been called.\n"
    "        (2) Make sure a '>>state-vector-sim>>' or other filter has been added to the pipeline.\n"
    "              for example: qc = QPU();\n"
    "                    ...or: QPU(filters=['>>state-vector-sim>>', '>>buffer>>'], add_default_filters=False)";

// The largest register whose byte count (16 * 2^n) fits in 64 bits.
constexpr uint64_t kMaxQubits = 59;

}  // namespace

QPU::QPU(uint64_t v, OpEventSink* filter_owner) : value(v) { owner = filter_owner; }

QPU::~QPU() { deallocate(); }

// ---------------------------------------------------------------------------------------------
// Register and reset

void QPU::verify_allocated() const {
  if (blocks.empty()) throw std::runtime_error(kNotPresent);
}

void QPU::finish() {
  if (!threaded) return;
  for (auto& block : blocks) block->finish();
}

void QPU::removable_finish() { finish(); }

void QPU::deallocate() {
  finish();
  blocks.clear();  // each threaded block tells its worker to quit and joins it
  store.reset();
  // Nothing refers to a caller's buffer any more.
  external_state_owner.reset();
}

bool QPU::self_check(int line) {
  bool ok = true;
  for (auto& block : blocks) {
    ok = block->self_check(line);
    if (!ok) break;
  }
  finish();
  return ok;
}

bool QPU::reset(uint64_t n, Complex* buffer) {
  // Qubit masks are 64-bit and the byte count 16 * 2^n must not wrap; refuse before anything is
  // released, so a mistaken request leaves the current register as it was.
  if (n >= 64) {
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(n) +
                             " qubits: the state-vector simulator handles fewer than 64 qubits.");
  }
  if (n > kMaxQubits) {
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(n) + " qubits: a state vector of 2^" +
                             std::to_string(n) + " amplitudes cannot be addressed (at most " +
                             std::to_string(kMaxQubits) + " qubits).");
  }

  // Every key is read; a missing one counts as 0.
  auto param = [this](const char* key) -> int64_t { return sim_params[key]; };
  verbose = param("verbose") != 0;
  const int64_t nbq = param("num_block_qubits");
  const int64_t mnt = param("max_num_threads");
  const int64_t ram = param("max_ram_size_gb");
  const bool async = param("async") != 0;
  const int64_t randomized = param("randomized");
  const bool opencl = param("use_opencl") != 0;
  bool use_threads = async && mnt != 1;

  uint64_t b = n;
  if (nbq != 0) {
    b = static_cast<uint64_t>(nbq) < n ? static_cast<uint64_t>(nbq) : n;
    if (verbose) {
      printf("Setting thread count...\n");
      printf("    User requested num_qubits: %d\n", static_cast<int>(n));
      printf("    User requested num_block_qubits: %d\n", static_cast<int>(b));
      if (mnt != 0) printf("     (ignoring max_num_threads in favor of num_block_qubits)\n");
      int shown = 1;
      if (b > 2) {
        shown = 2;
        while ((uint64_t(1) << shown) < b) shown *= 2;
      }
      printf("    ...setting num_threads to %d\n", shown);
    }
  } else {
    if (verbose) printf("Automatically setting thread count...\n");
    const unsigned h = std::thread::hardware_concurrency();
    if (verbose) {
      printf("    Detected CPU hard-threads: %d\n", static_cast<int>(h));
      if (mnt != 0) printf("    User requested max_threads: %d\n", static_cast<int>(mnt));
    }
    const uint64_t target = h == 0 ? 8 : 2 * uint64_t(h);
    uint64_t threads = 1;
    while (threads < target) threads *= 2;
    if (mnt != 0)
      while (threads > static_cast<uint64_t>(mnt) && threads > 1) threads /= 2;
    uint64_t made_blocks = 1;
    if (threads == 1 || n <= 12) {
      b = n;
      use_threads = false;
    } else {
      b = n;
      while (b > 12 && made_blocks < threads) {
        --b;
        made_blocks *= 2;
      }
    }
    if (verbose) printf("    ...setting num_threads to %d\n", static_cast<int>(made_blocks));
  }

  const bool reuse = buffer == nullptr && !blocks.empty() && n == num_qubits && b == block_qubits &&
                     opencl == use_opencl;
  if (!reuse) {
    deallocate();
    block_qubits = b;
    use_opencl = opencl;
    num_qubits = n;
    threaded = use_threads;

    if (buffer == nullptr) {
      const double size = std::ldexp(16.0, static_cast<int>(n)) / 1073741824.0;
      if (ram != 0 && size > static_cast<double>(ram)) {
        std::ostringstream text;
        text << "RAM size for " << n << " qubits requires " << size << " GB, "
             << "which exceeds qc.reset(max_ram_size_gb) limit of " << static_cast<uint64_t>(ram) << " GB.\n"
             << "To fix this, either increase max_ram_size_gb using qc.reset(), reduce the number of qubits,\n"
             << "or remove the >>state-vector-sim>>/>>qpu>> filter (possibly replace it with >>bit-sim>> if "
                "applicable)\n";
        if (verbose) fflush(stdout);
        throw std::runtime_error(text.str());
      }
    }

    qints.resize(n);
    known_classical_mask = 0;
    block_terms = uint64_t(1) << b;
    in_block_mask = block_terms - 1;
    num_blocks = uint64_t(1) << (n - b);
    total_terms = uint64_t(1) << n;
    all_mask = total_terms - 1;
    block_select_mask = all_mask & ~in_block_mask;
    if (verbose) {
      printf("Allocating quantum register (qubits: %d, blocks: %llu, terms: %llu, total size: %s...\n",
             static_cast<int>(n), static_cast<unsigned long long>(num_blocks),
             static_cast<unsigned long long>(total_terms), human_byte_size(16 * total_terms).c_str());
    }

    store = std::make_unique<CoreBlockStore>(b, num_blocks, 0, buffer, threaded, verbose);
    if (!store->self_check(0)) {
      store.reset();
      printf("------------------------------------\n");
      printf("Error: failed to allocate the state vector (qubits: %d, terms: %llu, total size: %s...\n",
             static_cast<int>(n), static_cast<unsigned long long>(total_terms),
             human_byte_size(num_blocks * block_terms * 16).c_str());
      printf("(Default serverless backend: max 26 qubits)\n");
      printf("------------------------------------\n");
      fflush(stdout);
      return false;
    }
    try {
      blocks.reserve(num_blocks);
      for (uint64_t k = 0; k < num_blocks; ++k)
        blocks.push_back(std::make_unique<CoreBlock>(k, b, store.get(), nullptr, threaded, verbose));
    } catch (const std::exception& error) {
      // Typically too many blocks to give each its own worker thread.
      const uint64_t made = blocks.size();
      deallocate();
      throw std::runtime_error("Error: qc.reset() could not set up " + std::to_string(num_blocks) +
                               " state-vector blocks (" + std::to_string(made) + " were made): " + error.what());
    }
    clear_all_qints();
  } else {
    clear_all_qints();
  }

  if (buffer == nullptr) {
    if (randomized != 0) {
      set_random(true);
    } else {
      set_zero();
      set_value(0, Complex(1.0, 0.0));
    }
  }
  const bool ok = self_check(240);
  // Diagnostics go out before control returns to the host, which has its own output buffers.
  if (verbose) fflush(stdout);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Gates

void QPU::dispatch_pair(PairKernel kind, CoreBlock* block, uint64_t target, uint64_t controls, uint64_t anti,
                        const Complex* cmatrix, const double* rmatrix) {
  // The dispatcher looks at the block's buddy before it waits for the block; wait first, so that
  // it never reads what the block's worker may still be writing (it waits here anyway).
  if (threaded) block->finish();
  switch (kind) {
    case PairKernel::hadamard:
      block->op_hadamard(target, controls, anti);
      break;
    case PairKernel::cnot:
      block->op_cnot(target, controls, anti);
      break;
    case PairKernel::complex2x2:
      block->op_complex2x2(target, controls, cmatrix, anti);
      break;
    case PairKernel::real2x2:
      block->op_real2x2(target, controls, rmatrix, anti);
      break;
  }
}

void QPU::pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                    const double* rmatrix) {
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = (controls & ~anti) >> block_qubits;
  const uint64_t inner_controls = controls & in_block_mask;
  const uint64_t inner_anti = anti & controls & in_block_mask;
  if (t < block_qubits) {
    const uint64_t target = uint64_t(1) << t;
    for (uint64_t k = 0; k < num_blocks; ++k) {
      if ((k & block_controls) != block_pattern || blocks[k]->all_zero) continue;
      dispatch_pair(kind, blocks[k].get(), target, inner_controls, inner_anti, cmatrix, rmatrix);
    }
    return;
  }
  const uint64_t j = uint64_t(1) << (t - block_qubits);
  bool dispatched = false;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((k & j) != 0 || (k & block_controls) != block_pattern) continue;
    CoreBlock* lower = blocks[k].get();
    CoreBlock* upper = blocks[k + j].get();
    if (lower->all_zero && upper->all_zero) continue;
    lower->set_op_buddy(upper);
    dispatch_pair(kind, lower, 0, inner_controls, inner_anti, cmatrix, rmatrix);
    dispatched = true;
  }
  if (dispatched) finish();
}

void QPU::swap_block_pairs(unsigned t, uint64_t controls, uint64_t anti) {
  // A caller's buffer must keep holding the state in index order, so there the amplitudes move
  // instead of the slots.
  if (store->external) {
    pair_gate(PairKernel::cnot, t, controls, anti, nullptr, nullptr);
    return;
  }
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = (controls & ~anti) >> block_qubits;
  const uint64_t j = uint64_t(1) << (t - block_qubits);
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((k & j) != 0 || (k & block_controls) != block_pattern) continue;
    if (blocks[k]->all_zero && blocks[k + j]->all_zero) continue;
    blocks[k]->swap_blocks(blocks[k + j].get());
  }
}

// One pair kernel on every target qubit, highest first, under the same controls.
void QPU::pair_gate_on_targets(PairKernel kind, uint64_t targets, uint64_t controls, uint64_t anti,
                               int64_t condition, const Complex* cmatrix, const double* rmatrix) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  targets &= all_mask;
  controls &= all_mask;
  anti &= controls;
  known_classical_mask &= ~targets;
  for (int t = 63; t >= 0; --t)
    if ((targets >> t) & 1) pair_gate(kind, t, controls, anti, cmatrix, rmatrix);
  removable_finish();
}

void QPU::hadamard(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  pair_gate_on_targets(PairKernel::hadamard, targets, controls, anti, condition, nullptr, nullptr);
}

void QPU::op_not(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  if (controls != 0) {
    cnot(targets, controls, anti, 0);
    return;
  }
  targets &= all_mask;
  known_classical_mask &= ~targets;
  for (int t = 63; t >= 0; --t) {
    if (((targets >> t) & 1) == 0) continue;
    if (static_cast<uint64_t>(t) >= block_qubits) {
      // An X on a block-selecting qubit exchanges storage slots instead of amplitudes.
      swap_block_pairs(t, 0, 0);
    } else {
      for (auto& block : blocks)
        if (!block->all_zero) block->op_not(uint64_t(1) << t);
    }
  }
  removable_finish();
}

void QPU::cnot(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  targets &= all_mask;
  controls &= all_mask;
  if (controls == 0) {
    op_not(targets, 0, 0, 0);
    return;
  }
  anti &= controls;
  known_classical_mask &= ~targets;
  for (int t = 63; t >= 0; --t) {
    if (((targets >> t) & 1) == 0) continue;
    if (static_cast<uint64_t>(t) >= block_qubits && (controls & in_block_mask) == 0)
      swap_block_pairs(t, controls, anti);
    else
      pair_gate(PairKernel::cnot, t, controls, anti, nullptr, nullptr);
  }
  removable_finish();
}

void QPU::lelbow(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition) || (targets & all_mask) == 0) return;
  op_not(targets, controls, anti, 0);
}

void QPU::relbow(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  lelbow(targets, controls, anti, condition);
}

void QPU::matrix_gate(const Complex* matrix, uint64_t targets, uint64_t controls, uint64_t anti) {
  complex2x2(matrix, targets, controls, anti, 0);
}

void QPU::y(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  const Complex m[4] = {{0.0, 0.0}, {0.0, -1.0}, {0.0, 1.0}, {0.0, 0.0}};
  matrix_gate(m, targets, controls, anti);
}

void QPU::rootx(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  const Complex m[4] = {{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}};
  matrix_gate(m, targets, controls, anti);
}

void QPU::rootx_inv(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  const Complex m[4] = {{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}};
  matrix_gate(m, targets, controls, anti);
}

void QPU::rooty(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  const Complex m[4] = {{0.5, 0.5}, {-0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}};
  matrix_gate(m, targets, controls, anti);
}

void QPU::rooty_inv(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  const Complex m[4] = {{0.5, -0.5}, {0.5, -0.5}, {-0.5, 0.5}, {0.5, -0.5}};
  matrix_gate(m, targets, controls, anti);
}

void QPU::rx(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition) || angle == 0.0) return;
  const double half = radians(angle) / 2.0;
  const double c = std::cos(half), s = std::sin(half);
  const Complex m[4] = {{c, 0.0}, {0.0, -s}, {0.0, -s}, {c, 0.0}};
  matrix_gate(m, targets, controls, anti);
}

void QPU::ry(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition) || angle == 0.0) return;
  const double half = radians(angle) / 2.0;
  const double c = std::cos(half), s = std::sin(half);
  const double m[4] = {c, -s, s, c};
  real2x2(m, targets, controls, anti, 0);
}

void QPU::rz(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition) || angle == 0.0) return;
  const double half = radians(angle) / 2.0;
  const double c = std::cos(half), s = std::sin(half);
  const Complex m[4] = {{c, -s}, {0.0, 0.0}, {0.0, 0.0}, {c, s}};
  matrix_gate(m, targets, controls, anti);
}

void QPU::rxz(double angle_x, double angle_z, uint64_t targets, uint64_t controls, uint64_t anti,
              int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition) || (angle_x == 0.0 && angle_z == 0.0)) return;
  const double half = radians(angle_x) / 2.0;
  const double c = std::cos(half), s = std::sin(half);
  const double phi = radians(angle_z);
  const Complex e(std::cos(phi), std::sin(phi));
  const Complex m[4] = {{c, 0.0}, {0.0, -s}, multiply(Complex(0.0, -s), e), multiply(Complex(c, 0.0), e)};
  matrix_gate(m, targets, controls, anti);
}

void QPU::complex2x2(const Complex* matrix, uint64_t targets, uint64_t controls, uint64_t anti,
                     int64_t condition) {
  pair_gate_on_targets(PairKernel::complex2x2, targets, controls, anti, condition, matrix, nullptr);
}

void QPU::real2x2(const double* matrix, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  pair_gate_on_targets(PairKernel::real2x2, targets, controls, anti, condition, nullptr, matrix);
}

void QPU::cz(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  targets &= all_mask;
  controls &= all_mask;
  if (targets == 0) {
    if (controls == 0) return;
    targets = lowest_bit_mask(controls);
    controls &= ~targets;
  }
  for (uint64_t rest = targets; rest != 0; rest &= rest - 1) {
    const uint64_t group = controls | lowest_bit_mask(rest);
    const uint64_t block_bits = group >> block_qubits;
    const uint64_t block_pattern = (group & ~anti) >> block_qubits;
    const uint64_t inner = group & in_block_mask;
    const uint64_t inner_anti = anti & group & in_block_mask;
    for (uint64_t k = 0; k < num_blocks; ++k)
      if ((k & block_bits) == block_pattern && !blocks[k]->all_zero) blocks[k]->op_cz(inner, inner_anti);
  }
  removable_finish();
}

void QPU::phase(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  if ((targets | controls) == 0) return;
  targets &= all_mask;
  controls &= all_mask;
  if (targets == 0) {
    if (controls == 0) {
      removable_finish();
      return;
    }
    targets = lowest_bit_mask(controls);
    controls &= ~targets;
  }
  const double theta = radians(angle);
  const double sine = std::sin(theta), cosine = std::cos(theta);
  // The anti-condition covers every target and control of the call.
  const uint64_t call_anti = anti & (targets | controls);
  for (uint64_t rest = targets; rest != 0; rest &= rest - 1) {
    const uint64_t group = controls | lowest_bit_mask(rest);
    // An anti-condition on another target removes this target's phase. For block-selecting bits
    // the block pattern below already excludes every block; test it here so that in-block bits
    // behave the same and the result does not depend on the block geometry.
    if ((call_anti & ~group) != 0) continue;
    const uint64_t block_bits = group >> block_qubits;
    const uint64_t block_pattern = block_bits ^ (call_anti >> block_qubits);
    const uint64_t inner = group & in_block_mask;
    const uint64_t inner_anti = call_anti & in_block_mask;
    for (uint64_t k = 0; k < num_blocks; ++k)
      if ((k & block_bits) == block_pattern && !blocks[k]->all_zero)
        blocks[k]->op_phase(inner, sine, cosine, inner_anti);
  }
  removable_finish();
}

void QPU::cswap(uint64_t pair, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  pair &= all_mask;
  controls &= all_mask;
  anti &= controls;
  const uint64_t e = lowest_bit_mask(pair);
  const uint64_t u = lowest_bit_mask(pair & ~e);
  if (e == 0 || u == 0) {
    removable_finish();
    return;
  }
  const uint64_t known = known_classical_mask;
  cnot(u, controls | e, anti, 0);
  cnot(e, controls | u, anti, 0);
  cnot(u, controls | e, anti, 0);
  if (controls != 0) {
    known_classical_mask = known & ~pair;
  } else {
    // Each swapped qubit takes the other's known bit.
    uint64_t swapped = known & ~(e | u);
    if (known & e) swapped |= u;
    if (known & u) swapped |= e;
    known_classical_mask = swapped;
  }
  removable_finish();
}

// ---------------------------------------------------------------------------------------------
// Measurement and state access

uint64_t QPU::get_random_term_index() {
  verify_allocated();
  std::vector<double> totals;
  const double total = block_probabilities(totals);
  double r = random_zero_to_one() * total;
  uint64_t chosen = num_blocks;
  uint64_t last_positive = num_blocks;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if (!(totals[k] > 0.0)) continue;
    last_positive = k;
    if (r <= totals[k]) {
      chosen = k;
      break;
    }
    r -= totals[k];
  }
  // Rounding in the running subtraction can leave r a hair above the last block's total; the draw
  // then belongs to the last block that holds any probability, never to an empty index.
  if (chosen == num_blocks && last_positive != num_blocks) {
    chosen = last_positive;
    r = totals[chosen];
  }
  if (chosen == num_blocks) return all_mask;
  uint64_t position = 0;
  CoreBlock* block = blocks[chosen].get();
  block->get_index_from_probability(r, &position);
  block->finish();
  position &= in_block_mask;
  // The walk inside the block adds re^2 + im^2 per amplitude, the block total adds the squares
  // separately; when r sits at the total, the walk can end a hair short and name the block's last
  // position. Never collapse onto an amplitude of probability 0: take the last one that is not.
  auto probable = [block](uint64_t p) {
    const Complex a = block->get_value(p);
    return a.real() * a.real() + a.imag() * a.imag() > 0.0;
  };
  if (!probable(position)) {
    for (uint64_t p = block_terms; p-- > 0;) {
      if (probable(p)) {
        position = p;
        break;
      }
    }
  }
  return (chosen << block_qubits) | position;
}

void QPU::collapse(uint64_t mask, uint64_t value_bits) {
  verify_allocated();
  mask &= all_mask;
  value_bits &= mask;
  const uint64_t block_mask = mask & block_select_mask;
  const uint64_t inner_mask = mask & in_block_mask;
  const uint64_t inner_value = value_bits & in_block_mask;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    CoreBlock* block = blocks[k].get();
    if (block->all_zero) continue;
    if (((k << block_qubits) ^ value_bits) & block_mask)
      block->set_zero();
    else if (inner_mask != 0)
      block->collapse(inner_mask, inner_value);
  }
}

uint64_t QPU::read(uint64_t mask, int64_t condition, int64_t first_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return 0;
  const uint64_t x = get_random_term_index();
  mask &= all_mask;
  const uint64_t outcome = x & mask;
  collapse(mask, outcome);
  normalize();
  finish();
  if (first_flag != 0) {
    uint64_t k = 0;
    for (uint64_t rest = mask; rest != 0; rest &= rest - 1, ++k) {
      const uint64_t q = bit_index(lowest_bit_mask(rest));
      set_read_flag(flag_offset(first_flag, k), static_cast<int>((outcome >> q) & 1));
    }
  }
  known_classical_mask |= mask;
  return outcome;
}

void QPU::write(uint64_t value_bits, uint64_t mask, int64_t condition, int64_t first_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  mask &= all_mask;
  if (mask == all_mask) {
    set_zero();
    set_value(value_bits & all_mask, Complex(1.0, 0.0));
  } else {
    const uint64_t found = read(mask, 0, first_flag);
    const uint64_t flip = (found ^ value_bits) & mask;
    if (flip != 0) op_not(flip, 0, 0, 0);
  }
  known_classical_mask |= mask;
  removable_finish();
}

void QPU::postselect_sv(uint64_t value_bits, uint64_t mask) {
  verify_allocated();
  mask &= all_mask;
  collapse(mask, value_bits & mask);
  finish();
  const double p = normalize();
  if (p == 0.0) throw std::runtime_error("Error: qc.postselect() no nonzero terms match desired value.");
}

// Each block's probability (zero blocks skipped), summed in block order.
double QPU::block_probabilities(std::vector<double>& totals) {
  totals.assign(num_blocks, 0.0);
  for (uint64_t k = 0; k < num_blocks; ++k)
    if (!blocks[k]->all_zero) blocks[k]->peek_read_probability(&totals[k], 0, 0, 0.0);
  double total = 0.0;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    blocks[k]->finish();
    total += totals[k];
  }
  return total;
}

double QPU::peek_total_probability() {
  verify_allocated();
  std::vector<double> totals;
  return block_probabilities(totals);
}

double QPU::peek_read_probability_sv(uint64_t value_bits, uint64_t mask, double threshold) {
  verify_allocated();
  std::vector<double> sums(num_blocks, 0.0);
  const uint64_t block_mask = mask & block_select_mask;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((block_mask & (value_bits ^ (k << block_qubits))) != 0 || blocks[k]->all_zero) continue;
    blocks[k]->peek_read_probability(&sums[k], value_bits & in_block_mask, mask & in_block_mask, threshold);
  }
  double total = 0.0;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    blocks[k]->finish();
    total += sums[k];
  }
  removable_finish();
  return total;
}

double QPU::normalize() {
  verify_allocated();
  const double p = peek_total_probability();
  finish();
  if (p != 1.0 && p != 0.0) {
    scale_probability(1.0 / std::sqrt(p));
    finish();
  }
  return p;
}

void QPU::scale_probability(double factor) {
  verify_allocated();
  for (auto& block : blocks)
    if (!block->all_zero) block->scale_probability(factor);
}

void QPU::set_value(uint64_t index, Complex amplitude) {
  verify_index(index, "set_value");
  blocks[index >> block_qubits]->set_value(index & in_block_mask, amplitude);
}

Complex QPU::get_value(uint64_t index) {
  verify_index(index, "get_value");
  CoreBlock* block = blocks[index >> block_qubits].get();
  if (block->all_zero) return Complex(0.0, 0.0);
  return block->get_value(index & in_block_mask);
}

void QPU::verify_index(uint64_t index, const char* operation) const {
  verify_allocated();
  if (index >= total_terms) {
    throw std::runtime_error(std::string("Error: qc.") + operation + "() index " + std::to_string(index) +
                             " is outside the register of " + std::to_string(num_qubits) + " qubits.");
  }
}

Complex QPU::peek_value(uint64_t index, Complex* out) {
  verify_index(index, "peek_value");
  const Complex amplitude = get_value(index);
  *out = amplitude;
  return amplitude;
}

void QPU::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  verify_allocated();
  for (uint64_t i = 0; i < n; ++i) {
    indices[i] = 0;
    amplitudes[i] = Complex(0.0, 0.0);
  }
  finish();
  if (n == 0) return;
  for (auto& block : blocks) block->peek_n_biggest_terms(n, indices, amplitudes);
  removable_finish();
}

void QPU::pull_state_sv(Complex* destination, uint64_t count) {
  verify_allocated();
  if (count < total_terms) {
    throw std::runtime_error("Error: pull_state() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
  }
  finish();
  for (uint64_t k = 0; k < num_blocks; ++k) blocks[k]->get_all_values(destination + k * block_terms);
  removable_finish();
}

void QPU::pull_state_specific_sv(std::string& text, Complex* destination, uint64_t mask, uint64_t count) {
  verify_allocated();
  if (mask == 0) {
    pull_state_sv(destination, count);
    return;
  }
  if ((mask & ~all_mask) != 0) {
    throw std::runtime_error("Error: pull_state_specific() qubit mask selects qubits outside the register of " +
                             std::to_string(num_qubits) + " qubits.");
  }
  const int m = popcount(mask);
  const uint64_t sub_terms = uint64_t(1) << m;
  if (count < sub_terms) {
    throw std::runtime_error("Error: pull_state_specific() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the qubits selected need " + std::to_string(sub_terms) + ".");
  }
  finish();
  std::vector<uint64_t> offsets(sub_terms);
  for (uint64_t j = 0; j < sub_terms; ++j) offsets[j] = deposit_bits(j, mask);

  std::vector<Complex> reference(sub_terms), current(sub_terms);
  double reference_weight = -1.0;
  uint64_t reference_count = 0;
  bool entangled = false;
  const uint64_t others = all_mask & ~mask;
  uint64_t r = 0;
  while (true) {
    double weight = 0.0;
    uint64_t nonzero = 0;
    for (uint64_t j = 0; j < sub_terms; ++j) {
      const Complex a = get_value(r | offsets[j]);
      current[j] = a;
      weight += a.real() * a.real() + a.imag() * a.imag();
      if (!is_zero(a)) ++nonzero;
    }
    if (!entangled && reference_weight > 0.0 && weight > 0.0) {
      for (uint64_t j = 0; j < sub_terms; ++j) {
        const Complex s = current[j], f = reference[j];
        const double mine = (s.real() * s.real() + s.imag() * s.imag()) / weight;
        const double theirs = (f.real() * f.real() + f.imag() * f.imag()) / reference_weight;
        if (std::fabs(mine - theirs) > 1e-5 && mine + theirs > 1e-5) {
          entangled = true;
          break;
        }
      }
    }
    if (weight > reference_weight || (weight == reference_weight && nonzero > reference_count)) {
      reference.swap(current);
      reference_weight = weight;
      reference_count = nonzero;
    }
    if (r == others) break;
    r = ((r | mask) + 1) & others;  // next index of the other qubits
  }
  for (uint64_t j = 0; j < sub_terms; ++j) destination[j] = reference[j];
  if (entangled) text += " entangled with the overall state of the circuit.";
  removable_finish();
}

void QPU::push_state_sv(const Complex* source, uint64_t mask, uint64_t count) {
  verify_allocated();
  finish();
  if (mask == 0) {
    if (count < total_terms) {
      throw std::runtime_error("Error: push_state() source buffer holds " + std::to_string(count) +
                               " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
    }
    for (uint64_t k = 0; k < num_blocks; ++k) blocks[k]->set_all_values(source + k * block_terms);
    // The new state says nothing about which qubits are classical.
    known_classical_mask = 0;
    removable_finish();
    return;
  }
  const uint64_t low = lowest_bit_mask(mask);
  const uint64_t range = mask / low;  // 2^m - 1 when the qubits are consecutive
  if ((mask & ~all_mask) != 0 || (range & (range + 1)) != 0) {
    throw std::runtime_error(
        "Error: push_state() qubit mask must select one range of consecutive qubits inside the register of " +
        std::to_string(num_qubits) + " qubits.");
  }
  const uint64_t sub_terms = range + 1;
  if (count < sub_terms) {
    throw std::runtime_error("Error: push_state() source buffer holds " + std::to_string(count) +
                             " amplitudes, but the qubits selected need " + std::to_string(sub_terms) + ".");
  }
  const unsigned t0 = bit_index(low);
  write(0, mask, 0, 0);
  finish();
  const uint64_t others = all_mask & ~mask;
  uint64_t e = 0;
  while (true) {
    const Complex a = get_value(e);
    if (!is_zero(a)) {
      for (uint64_t j = 0; j < sub_terms; ++j) set_value(e | (j << t0), multiply(a, source[j]));
    }
    if (e == others) break;
    e = ((e | mask) + 1) & others;
  }
  // The pushed qubits now hold the caller's state, not the zeros the write left there.
  known_classical_mask &= ~mask;
  removable_finish();
}

bool QPU::check_state(const Complex* expected, double tolerance, bool, uint64_t count) {
  verify_allocated();
  if (count < total_terms) {
    throw std::runtime_error("Error: check_state() buffer holds " + std::to_string(count) +
                             " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
  }
  finish();
  bool same = true;
  for (uint64_t k = 0; k < num_blocks && same; ++k)
    same = blocks[k]->check_all_values(expected + k * block_terms, tolerance);
  removable_finish();
  return same;
}

void QPU::set_random(bool normalise) {
  verify_allocated();
  known_classical_mask = 0;
  for (auto& block : blocks) block->set_random();
  finish();
  if (normalise) normalize();
  removable_finish();
}

void QPU::set_zero() {
  verify_allocated();
  for (uint64_t k = 0; k < num_blocks; ++k) {
    CoreBlock* block = blocks[k].get();
    if (block == nullptr) {
      printf("ERROR at %s:%d: block %d is NULL\n", __FILE__, __LINE__, static_cast<int>(k));
      throw std::runtime_error("Error: NULL state vector block");
    }
    if (!block->all_zero) block->set_zero();
  }
  finish();
}

void QPU::set_zero_mask(uint64_t mask) {
  verify_allocated();
  mask &= all_mask;
  const uint64_t block_mask = mask & block_select_mask;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    CoreBlock* block = blocks[k].get();
    if (block->all_zero) continue;
    if ((k << block_qubits) & block_mask)
      block->set_zero();
    else if (mask & in_block_mask)
      block->set_zero_mask(mask & in_block_mask);
  }
  removable_finish();
}

// ---------------------------------------------------------------------------------------------
// Pauli products

template <typename Run>
bool QPU::for_pauli_blocks(uint64_t x_mask, uint64_t controls, uint64_t anti, Run&& run) {
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = block_controls ^ ((controls & anti) >> block_qubits);
  const uint64_t block_x = x_mask >> block_qubits;
  if (block_x == 0) {
    for (uint64_t k = 0; k < num_blocks; ++k)
      if ((k & block_controls) == block_pattern && !blocks[k]->all_zero) run(blocks[k].get(), nullptr);
    return false;
  }
  const uint64_t pivot = lowest_bit_mask(block_x);
  bool dispatched = false;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((k & pivot) != 0 || (k & block_controls) != block_pattern) continue;
    CoreBlock* lower = blocks[k].get();
    CoreBlock* partner = blocks[k ^ block_x].get();
    if (lower->all_zero && partner->all_zero) continue;
    lower->set_op_buddy(partner);
    run(lower, partner);
    dispatched = true;
  }
  return dispatched;
}

void QPU::ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t controls, uint64_t anti,
              int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  x_mask &= all_mask;
  z_mask &= all_mask;
  controls &= all_mask;
  if ((x_mask | z_mask) == 0) return;
  known_classical_mask &= ~(x_mask | z_mask);
  const double theta = radians(angle);
  const double sine = std::sin(theta), cosine = std::cos(theta);
  const uint64_t inner_controls = controls & in_block_mask;
  const uint64_t inner_anti = controls & anti & in_block_mask;
  if (for_pauli_blocks(x_mask, controls, anti, [&](CoreBlock* block, CoreBlock*) {
        block->op_ppr(x_mask, z_mask, inner_controls, sine, cosine, inner_anti);
      }))
    finish();
  removable_finish();
}

double QPU::pps(uint64_t x_mask, uint64_t z_mask) {
  verify_allocated();
  x_mask &= all_mask;
  z_mask &= all_mask;
  if ((x_mask | z_mask) == 0) return 0.0;
  std::vector<double> slots(num_blocks, 0.0);
  if (for_pauli_blocks(x_mask, 0, 0, [&](CoreBlock* block, CoreBlock*) {
        block->op_pps(x_mask, z_mask, &slots[block->index]);
      }))
    finish();
  double total = 0.0;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    blocks[k]->finish();
    total += slots[k];
  }
  removable_finish();
  return total;
}

bool QPU::ppm(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition, int64_t result_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return false;
  x_mask &= all_mask;
  z_mask &= all_mask;
  int outcome = 0;
  if ((x_mask | z_mask) != 0) {
    const double p = pps(x_mask, z_mask);
    const double r = random_zero_to_one();
    outcome = p <= r ? 1 : 0;
    if (for_pauli_blocks(x_mask, 0, 0, [&](CoreBlock* block, CoreBlock*) {
          block->op_ppm(x_mask, z_mask, outcome);
        }))
      finish();
    finish();
    normalize();
    finish();
  }
  // The identity product (no qubit selected) has the single eigenvalue +1: outcome 0, state kept.
  if (sign == -1) outcome ^= 1;
  if (result_flag != 0) set_read_flag(result_flag, outcome);
  // Only a Z measurement leaves its qubit in a basis state; after X or Y it is in |+>, |-> or the
  // like, which a release must still check. A qubit carrying X or Y may leave the basis value it
  // was known to hold (a qubit carrying only Z keeps it), so it is no longer known.
  known_classical_mask &= ~x_mask;
  if (popcount(x_mask | z_mask) == 1 && x_mask == 0) known_classical_mask |= z_mask;
  removable_finish();
  return outcome != 0;
}

namespace {

// Product of two Pauli strings in the (x, z) form whose operator is (-i)^|x&z| Z^z X^x.
// `phase` accumulates the exponent of -i of the product's overall factor.
void multiply_pauli(uint64_t& x, uint64_t& z, int& phase, uint64_t x2, uint64_t z2) {
  const int k1 = popcount(x & z), k2 = popcount(x2 & z2);
  const int swaps = popcount(x & z2);  // X^x1 moved past Z^z2
  const uint64_t x12 = x ^ x2, z12 = z ^ z2;
  const int k12 = popcount(x12 & z12);
  phase = ((phase + k1 + k2 - k12 + 2 * swaps) % 4 + 4) % 4;
  x = x12;
  z = z12;
}

}  // namespace

void QPU::pcp(double code, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  x_mask &= all_mask;
  z_mask &= all_mask;
  if ((x_mask | z_mask) == 0) return;
  // Group codes are member index + 1000 * group size; anything that is not a finite number in
  // range counts as 0.
  const int64_t m = (code >= -9.0e18 && code <= 9.0e18) ? static_cast<int64_t>(code) : 0;
  const int64_t index = m % 1000;
  const int64_t n = m / 1000;
  if (index == 0) {
    pcp_x_masks.clear();
    pcp_z_masks.clear();
  }
  pcp_x_masks.push_back(x_mask);
  pcp_z_masks.push_back(z_mask);
  known_classical_mask &= ~(x_mask | z_mask);
  if (index != n - 1 || m < 1000) return;
  const size_t members = pcp_x_masks.size();
  if (members != static_cast<size_t>(n)) {
    throw std::runtime_error("Error: qc.pcp() group of " + std::to_string(n) + " products received " +
                             std::to_string(members) + " members.");
  }
  if (n > 62) throw std::runtime_error("Error: qc.pcp() group of " + std::to_string(n) + " products is too large.");
  for (size_t i = 0; i < members; ++i)
    for (size_t j = i + 1; j < members; ++j)
      if (popcount((pcp_x_masks[j] & pcp_z_masks[i]) ^ (pcp_z_masks[j] & pcp_x_masks[i])) % 2 != 0)
        throw std::runtime_error("Error: qc.pcp() masks do not commute.");
  const double alpha = 90.0 / std::ldexp(1.0, static_cast<int>(n - 1));
  const uint64_t subsets = uint64_t(1) << n;
  for (int level = 0; level < n; ++level) {
    const double s = (level % 2 == 0) ? -1.0 : 1.0;
    // The k with `level` bits set, in increasing order (next one by Gosper's rule).
    for (uint64_t k = (uint64_t(1) << level) - 1; k < subsets;) {
      // The product of the included members; commuting members give a Hermitian product whose
      // overall sign turns the rotation around. For members on disjoint qubits it is simply the
      // union of their masks.
      uint64_t x = 0, z = 0;
      int ph = 0;
      for (size_t i = 0; i < members; ++i)
        if (((k >> i) & 1) == 0) multiply_pauli(x, z, ph, pcp_x_masks[i], pcp_z_masks[i]);
      const double direction = ph == 2 ? -1.0 : 1.0;
      ppr(direction * s * alpha, x, z, 0, 0, condition);
      if (k == 0) break;
      const uint64_t low = k & (0 - k), ripple = k + low;
      k = ripple | (((k ^ ripple) >> 2) / low);
    }
  }
  removable_finish();
}

void QPU::assert_value(uint64_t value_bits, uint64_t mask, const std::string& name, uint64_t event_id,
                       int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  const double p = peek_read_probability_sv(value_bits, mask, 1.0);
  if (p < 0.99999) {
    char text[96];
    snprintf(text, sizeof text, "Error: assert check failed: mask:%llx expected value:%llx",
             static_cast<unsigned long long>(mask), static_cast<unsigned long long>(value_bits));
    if (owner != nullptr) owner->record_event(name, text, event_id);
  }
}

// ---------------------------------------------------------------------------------------------
// Gate-level utilities

namespace {

// The register's gates for the shared basis change and parity ladder (machine/pauli_basis.h).
struct RegisterGates {
  QPU& q;
  void s_inv(uint64_t m) { q.phase(-90.0, m, 0, 0, 0); }
  void s(uint64_t m) { q.phase(90.0, m, 0, 0, 0); }
  void hadamard(uint64_t m) { q.hadamard(m, 0, 0, 0); }
  void ladder(uint64_t rest, uint64_t top) {
    for (int b = 0; b < 64; ++b)
      if ((rest >> b) & 1) q.cnot(top, uint64_t(1) << b, 0, 0);
  }
  void unladder(uint64_t rest, uint64_t top) {
    for (int b = 63; b >= 0; --b)
      if ((rest >> b) & 1) q.cnot(top, uint64_t(1) << b, 0, 0);
  }
};

}  // namespace

uint64_t QPU::pauli_to_z(uint64_t x_mask, uint64_t z_mask) {
  RegisterGates gates{*this};
  return Veltrane::pauli_to_z(gates, x_mask, z_mask);
}

void QPU::z_to_pauli(uint64_t x_mask, uint64_t z_mask) {
  RegisterGates gates{*this};
  Veltrane::z_to_pauli(gates, x_mask, z_mask);
}

void QPU::ppr_as_gates(double angle, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  x_mask &= all_mask;
  z_mask &= all_mask;
  const uint64_t selected = x_mask | z_mask;
  if (selected == 0) return;
  const uint64_t h = pauli_to_z(x_mask, z_mask);
  rz(2.0 * angle, h, 0, 0, 0);
  z_to_pauli(x_mask, z_mask);
  known_classical_mask &= ~selected;
  removable_finish();
}

bool QPU::ppm_as_gates(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return false;
  x_mask &= all_mask;
  z_mask &= all_mask;
  const uint64_t selected = x_mask | z_mask;
  if (selected == 0) return false;
  const uint64_t known = known_classical_mask;
  const uint64_t h = pauli_to_z(x_mask, z_mask);
  if (sign == -1) op_not(h, 0, 0, 0);
  const bool outcome = read(h, 0, 0) != 0;
  if (sign == -1) op_not(h, 0, 0, 0);
  z_to_pauli(x_mask, z_mask);
  // As for ppm: the gates in between say nothing; qubits carrying X or Y are no longer known,
  // and a single-qubit Z measurement leaves a known basis value.
  known_classical_mask = known & ~x_mask;
  if (popcount(selected) == 1 && x_mask == 0) known_classical_mask |= selected;
  removable_finish();
  return outcome;
}

uint64_t QPU::QFT(uint64_t mask, bool measure, bool from_high, bool) {
  verify_allocated();
  mask &= all_mask;
  std::vector<int> order;
  for (int q = 0; q < 64; ++q)
    if ((mask >> q) & 1) order.push_back(q);
  if (from_high) std::reverse(order.begin(), order.end());
  uint64_t result = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint64_t q = uint64_t(1) << order[i];
    hadamard(q, 0, 0, 0);
    double alpha = 90.0;
    for (size_t j = i + 1; j < order.size(); ++j) {
      phase(alpha, 0, q | (uint64_t(1) << order[j]), 0, 0);
      alpha /= 2.0;
    }
    if (measure) result |= read(q, 0, 0);
  }
  removable_finish();
  return result;
}

std::string QPU::print_state_vector_to_string(int line, double threshold, uint64_t limit) {
  verify_allocated();
  finish();
  std::ostringstream out;
  if (line < 0)
    out << "  State vector:\n";
  else
    out << "  State vector at line " << line << "\n";
  uint64_t listed = 0;
  for (uint64_t i = 0; i < total_terms; ++i) {
    const Complex a = get_value(i);
    if (threshold > 0.0) {
      const double p = a.real() * a.real() + a.imag() * a.imag();
      if (is_zero(a) || p < threshold) continue;
    }
    if (listed == limit) {
      out << "...output truncated to " << limit << " values.\n";
      break;
    }
    out << "    |" << i << "> (" << a.real() << ", " << a.imag() << ")\n";
    ++listed;
  }
  return out.str();
}

void QPU::print_state_vector(int line, double threshold, uint64_t limit) {
  const std::string text = print_state_vector_to_string(line, threshold, limit);
  fputs(text.c_str(), stdout);
}

}  // namespace Veltrane
