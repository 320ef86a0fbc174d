// The Pauli-product and probability kernels, written once over a two-lane amplitude (real,
// imaginary). Deliberately without an include guard, like the loop shapes: each kernel file
// includes it inside its own namespace after defining its lane type `Lanes` and these helpers,
// which do per lane exactly what the portable build does per double:
//   Lanes load(const double*); void store(double*, Lanes); Lanes broadcast(double);
//   Lanes add(Lanes, Lanes); Lanes mul(Lanes, Lanes); Lanes swap_parts(Lanes);
//   Lanes sign_lanes(uint64_t r, uint64_t m);   the two words as bit patterns
//   Lanes flip_signs(Lanes, Lanes signs);       exclusive or of the bit patterns
//   double lane_sum(Lanes);                     first lane + second lane
// The loop shapes (core_block_kernel_loops.h) must be included first.
//
// Pauli products act as (P psi)[y] = (-i)^k (-1)^popcount(Z & y) psi[y ^ X] with
// k = popcount(X & Z) mod 4; factors that are powers of i are applied exactly, as i^q (a swap of
// the parts and sign-bit flips), without a branch per amplitude.

inline int lane_parity(uint64_t x) { return __builtin_parityll(x); }

// The sign bits that multiplication by i^q (-1)^parity flips in the (swapped) parts.
struct UnitSigns {
  bool swap;
  uint64_t r, m;
  UnitSigns(int q, int parity) {
    constexpr uint64_t kSign = uint64_t(1) << 63;
    q &= 3;
    const uint64_t p = static_cast<uint64_t>(parity & 1) << 63;
    swap = (q & 1) != 0;
    r = ((q == 1 || q == 2) ? kSign : 0) ^ p;
    m = ((q == 2 || q == 3) ? kSign : 0) ^ p;
  }
};

template <bool kSwap>
KX_KERNEL_INLINE Lanes unit_times(Lanes x, Lanes signs) {
  return flip_signs(kSwap ? swap_parts(x) : x, signs);
}

// Runs of consecutive positions share the pairing offset, the parity of Z and the outcome of
// the condition test as long as they stay below the lowest bit of every mask; the loops below
// test and compute those once per run and leave a branch-free inner loop.
inline uint64_t pauli_run_length(uint64_t n, uint64_t x_in, uint64_t z_in, uint64_t cond) {
  uint64_t run = n;
  for (uint64_t m : {x_in, z_in, cond}) {
    if (m != 0 && lowest_bit(m) < run) run = lowest_bit(m);
  }
  return run;
}

// psi'[y] from psi[y] and the exactly multiplied partner t: cosine psi + sine t (rotation) or
// psi + t (projection).
struct RotationTerms {
  Lanes c, s;
  KX_KERNEL_INLINE Lanes operator()(Lanes x, Lanes t) const { return add(mul(c, x), mul(s, t)); }
};
struct ProjectionTerms {
  KX_KERNEL_INLINE Lanes operator()(Lanes x, Lanes t) const { return add(x, t); }
};

template <bool kSwap, class Terms>
KX_KERNEL_INLINE void pauli_pair_run(double* a, double* b, uint64_t count, Lanes sa, Lanes sb,
                                     const Terms& terms) {
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const Lanes x = load(a + j), y = load(b + j);
    store(a + j, terms(x, unit_times<kSwap>(y, sa)));
    store(b + j, terms(y, unit_times<kSwap>(x, sb)));
  }
}

template <bool kSwap, class Terms>
KX_KERNEL_INLINE void pauli_single_run(double* a, uint64_t count, Lanes sa, const Terms& terms) {
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const Lanes x = load(a + j);
    store(a + j, terms(x, unit_times<kSwap>(x, sa)));
  }
}

inline Lanes sign_lanes(const UnitSigns& u) { return sign_lanes(u.r, u.m); }

// Every pair (y, y ^ X) whose lower position passes the condition, or every amplitude on its
// own when X is 0 in the one-block form; `hi` is the buddy's data in the two-block form.
template <class Terms>
void pauli_update(double* lo, double* hi, uint64_t n, const PauliFrame& f, int unit, uint64_t cond,
                  uint64_t want, const Terms& terms) {
  const bool two = hi != nullptr;
  const bool swap = (unit & 1) != 0;
  const uint64_t upper_bit = two ? 0 : lowest_bit(f.x_in);
  const uint64_t run = pauli_run_length(n, f.x_in, f.z_in, cond);
  const int partner_parity = two ? f.hi_parity : f.lo_parity;
  for (uint64_t i = 0; i < n; i += run) {
    if ((i & upper_bit) || (i & cond) != want) continue;
    const Lanes ua = sign_lanes(UnitSigns(unit, f.lo_parity ^ lane_parity(f.z_in & i)));
    if (!two && f.x_in == 0) {
      if (swap) {
        pauli_single_run<true>(lo + 2 * i, run, ua, terms);
      } else {
        pauli_single_run<false>(lo + 2 * i, run, ua, terms);
      }
      continue;
    }
    const uint64_t j = i ^ f.x_in;
    const Lanes ub = sign_lanes(UnitSigns(unit, partner_parity ^ lane_parity(f.z_in & j)));
    double* b = (two ? hi : lo) + 2 * j;
    if (swap) {
      pauli_pair_run<true>(lo + 2 * i, b, run, ua, ub, terms);
    } else {
      pauli_pair_run<false>(lo + 2 * i, b, run, ua, ub, terms);
    }
  }
}

void pauli_rotate(Complex* lo, Complex* hi, uint64_t n, const PauliFrame& f, int unit, uint64_t cond,
                  uint64_t anti, double sine, double cosine) {
  pauli_update(reinterpret_cast<double*>(lo), reinterpret_cast<double*>(hi), n, f, unit, cond,
               cond & ~anti, RotationTerms{broadcast(cosine), broadcast(sine)});
}

void pauli_project(Complex* lo, Complex* hi, uint64_t n, const PauliFrame& f, int unit) {
  pauli_update(reinterpret_cast<double*>(lo), reinterpret_cast<double*>(hi), n, f, unit, 0, 0,
               ProjectionTerms{});
}

// Squared parts of psi[y] + (i^q (-1)^parity) psi[y ^ X], real squares in the first lane and
// imaginary squares in the second, each summed in position order.
template <bool kSwap>
KX_KERNEL_INLINE void pauli_square_run(const double* a, const double* b, uint64_t count, Lanes signs,
                                       Lanes& acc) {
  Lanes sums = acc;
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const Lanes v = add(load(a + j), unit_times<kSwap>(load(b + j), signs));
    sums = add(sums, mul(v, v));
  }
  acc = sums;
}

// Over the amplitudes of `lo` (parity base lo_parity) with their partners in `hi` (or in `lo`
// when hi is null), then, in the two-block form, over those of `hi` with partners in `lo`.
double pauli_square_sum(const Complex* lo_c, const Complex* hi_c, uint64_t n, const PauliFrame& f, int unit) {
  const double* lo = reinterpret_cast<const double*>(lo_c);
  const double* hi = reinterpret_cast<const double*>(hi_c);
  const bool swap = (unit & 1) != 0;
  const uint64_t run = pauli_run_length(n, f.x_in, f.z_in, 0);
  Lanes acc = broadcast(0.0);
  auto accumulate = [&](const double* own, int p, const double* other) {
    for (uint64_t i = 0; i < n; i += run) {
      const Lanes u = sign_lanes(UnitSigns(unit, p ^ lane_parity(f.z_in & i)));
      const double* b = other + 2 * (i ^ f.x_in);
      if (swap) {
        pauli_square_run<true>(own + 2 * i, b, run, u, acc);
      } else {
        pauli_square_run<false>(own + 2 * i, b, run, u, acc);
      }
    }
  };
  if (hi) {
    accumulate(lo, f.lo_parity, hi);
    accumulate(hi, f.hi_parity, lo);
  } else {
    accumulate(lo, f.lo_parity, lo);
  }
  return lane_sum(acc);
}

// Calls fn(start, length) for every run of consecutive positions below n whose bits in mask
// equal pattern, in increasing order; fn returns false to stop early.
template <class Fn>
KX_KERNEL_INLINE void for_each_matching_run(uint64_t n, uint64_t mask, uint64_t pattern, const Fn& fn) {
  if (mask == 0) {
    fn(uint64_t(0), n);
    return;
  }
  const uint64_t f = lowest_bit(mask);
  if (f >= n) {
    if (pattern == 0) fn(uint64_t(0), n);
    return;
  }
  for (uint64_t s = pattern & f; s < n; s += 2 * f) {
    if ((s & mask) == pattern && !fn(s, f)) return;
  }
}

// The probability of the positions whose bits in mask equal pattern: real and imaginary squares
// in two lanes, each summed in position order. With threshold > 0 the sum stops at the first
// position where it reaches the threshold and returns the sum up to there.
double probability_sum(const Complex* data, uint64_t n, uint64_t mask, uint64_t pattern, double threshold) {
  const double* d = reinterpret_cast<const double*>(data);
  Lanes acc = broadcast(0.0);
  if (threshold <= 0.0) {
    for_each_matching_run(n, mask, pattern, [&](uint64_t s, uint64_t len) {
      const double* p = d + 2 * s;
      Lanes sums = acc;
      for (uint64_t j = 0; j < 2 * len; j += 2) {
        const Lanes v = load(p + j);
        sums = add(sums, mul(v, v));
      }
      acc = sums;
      return true;
    });
    return lane_sum(acc);
  }
  bool reached = false;
  double total = 0.0;
  for_each_matching_run(n, mask, pattern, [&](uint64_t s, uint64_t len) {
    const double* p = d + 2 * s;
    for (uint64_t j = 0; j < 2 * len; j += 2) {
      const Lanes v = load(p + j);
      acc = add(acc, mul(v, v));
      total = lane_sum(acc);
      if (threshold <= total) {
        reached = true;
        return false;
      }
    }
    return true;
  });
  return reached ? total : lane_sum(acc);
}
