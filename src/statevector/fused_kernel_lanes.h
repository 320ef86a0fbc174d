// The fused-matrix pass over groups side by side, shared by the AVX2 and AVX-512 builds: where the
// lowest qubits are none of the fused ones, consecutive groups lie next to each other, so a vector
// register holds the same member of G consecutive groups (one amplitude per 128 bits) and every
// matrix entry is a broadcast against it. Beside the pass over one group at a time this needs no
// broadcast or rearrangement per member and each fused multiply-add does the work of a full
// register. Deliberately without an include guard: included inside each build's namespace after
// its intrinsics header, under the build's target, with its wide lane type defined first (the
// one-group type, Xmm, is defined here):
//
//   struct L {
//     using V = ...;                       // the register
//     static constexpr unsigned kGroups;   // groups per register
//     static constexpr unsigned kRows;     // rows whose sums stay in registers at once
//     static V load(const double*); static void store(double*, V);
//     static V broadcast(double); static V add(V, V); static V mul(V, V);
//     static V fmadd(V a, V b, V c);       // a b + c, rounded once
//     static V times_i(V);                 // (-imaginary, real) of each amplitude, exactly
//   };
//   constexpr uint64_t kSplitRows;         // matrices of up to this many rows keep two sums a row
//
// Every lane type of a build computes each amplitude with the same operations in the same order
// (row r: the products of the entries' real parts with the members and of their imaginary parts
// with i times the members, summed column by column in one sum, or for small matrices in two
// added at the end), so a pass split into ranges of groups gives the same bits whichever lane
// type takes which group.

#if defined(__GNUC__)
#define KX_LANES_INLINE __attribute__((always_inline)) inline
#else
#define KX_LANES_INLINE inline
#endif

// The lane type of one group, the same in every build (the odd groups a split range leaves take
// it); Rows as the build's wide type has them.
template <unsigned Rows>
struct Xmm {
  using V = __m128d;
  static constexpr unsigned kGroups = 1;
  static constexpr unsigned kRows = Rows;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm_set1_pd(x); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm_fmadd_pd(a, b, c); }
  static V times_i(V x) { return _mm_xor_pd(_mm_permute_pd(x, 0x1), _mm_setr_pd(-0.0, 0.0)); }
};

// Which sides of a matrix out R in keep phases (phased_real_parts).
constexpr int kPhasesIn = 1, kPhasesOut = 2;

// Whether every phase p[j] is p[0] or -p[0] to rounding; if so, the signs into `sign`.
template <unsigned D>
bool one_phase(const double* p, double* sign) {
  for (unsigned j = 0; j < D; ++j) {
    // p[j] times the conjugate of p[0]: 1 or -1.
    const double re = p[2 * j] * p[0] + p[2 * j + 1] * p[1];
    const double im = p[2 * j + 1] * p[0] - p[2 * j] * p[1];
    if (std::abs(im) > 1e-14 || std::abs(std::abs(re) - 1.0) > 1e-14) return false;
    sign[j] = re > 0.0 ? 1.0 : -1.0;
  }
  return true;
}

// Whether the matrix is a real one between two diagonal ones of phases, out R in (a product of
// real gates such as H, CNOT or X with diagonal ones on either side, like RZ before and after):
// then m[r][c] = out_r R[r][c] in_c. Found from the phases of its nonzero entries, and taken only
// where every entry's remainder is real to rounding (1e-14 of the largest entry), which then
// moves the result by rounding only. R's pass needs half the multiplies of the matrix's.
//
// Returns -1 where the matrix is not of that form, otherwise which sides keep phases (bit 0 in,
// bit 1 out): where every phase of one side is the same up to its sign (a matrix of real gates
// with diagonal ones on one side only), the signs go into R and the phase to the other side.
template <unsigned K>
int phased_real_parts(const double* m, double* real, double* in, double* out) {
  constexpr unsigned D = 1u << K;
  double largest = 0.0;
  for (unsigned e = 0; e < D * D; ++e) largest = std::max(largest, std::abs(m[2 * e]) + std::abs(m[2 * e + 1]));
  if (!(largest > 0.0) || !std::isfinite(largest)) return -1;
  const double tiny = 1e-14 * largest;
  // in and out hold (real, imaginary) pairs; set[j] says which phases are known (rows first).
  bool set[2 * D] = {};
  unsigned queue[2 * D];
  for (unsigned start = 0; start < D; ++start) {
    if (set[start]) continue;
    set[start] = true;
    out[2 * start] = 1.0;
    out[2 * start + 1] = 0.0;
    unsigned head = 0, tail = 0;
    queue[tail++] = start;
    while (head != tail) {
      const unsigned j = queue[head++];
      const bool row = j < D;
      const unsigned i = row ? j : j - D;
      const double* known = row ? out + 2 * i : in + 2 * i;
      for (unsigned k = 0; k < D; ++k) {
        const unsigned other = row ? D + k : k;
        if (set[other]) continue;
        const double* e = m + 2 * (row ? i * D + k : k * D + i);
        const double size = std::hypot(e[0], e[1]);
        if (size <= tiny) continue;
        // The other side's phase: e / |e| divided by the known phase.
        double* phase = row ? in + 2 * k : out + 2 * k;
        phase[0] = (e[0] * known[0] + e[1] * known[1]) / size;
        phase[1] = (e[1] * known[0] - e[0] * known[1]) / size;
        set[other] = true;
        queue[tail++] = other;
      }
    }
  }
  for (unsigned c = 0; c < D; ++c)
    if (!set[D + c]) {
      in[2 * c] = 1.0;
      in[2 * c + 1] = 0.0;
    }
  for (unsigned r = 0; r < D; ++r)
    for (unsigned c = 0; c < D; ++c) {
      // e times the conjugates of out_r and in_c.
      const double* e = m + 2 * (r * D + c);
      const double pr = out[2 * r] * in[2 * c] - out[2 * r + 1] * in[2 * c + 1];
      const double pi = out[2 * r] * in[2 * c + 1] + out[2 * r + 1] * in[2 * c];
      const double re = e[0] * pr + e[1] * pi;
      const double im = e[1] * pr - e[0] * pi;
      if (std::abs(im) > tiny) return -1;
      real[r * D + c] = re;
    }
  double sign[D];
  if (one_phase<D>(out, sign)) {
    // out_r = sign_r out_0: R's rows take the signs, in the phase out_0.
    for (unsigned r = 0; r < D; ++r)
      for (unsigned c = 0; c < D; ++c) real[r * D + c] *= sign[r];
    const double p0 = out[0], p1 = out[1];
    for (unsigned c = 0; c < D; ++c) {
      const double re = in[2 * c] * p0 - in[2 * c + 1] * p1;
      in[2 * c + 1] = in[2 * c] * p1 + in[2 * c + 1] * p0;
      in[2 * c] = re;
    }
    return kPhasesIn;
  }
  if (one_phase<D>(in, sign)) {
    for (unsigned r = 0; r < D; ++r)
      for (unsigned c = 0; c < D; ++c) real[r * D + c] *= sign[c];
    const double p0 = in[0], p1 = in[1];
    for (unsigned r = 0; r < D; ++r) {
      const double re = out[2 * r] * p0 - out[2 * r + 1] * p1;
      out[2 * r + 1] = out[2 * r] * p1 + out[2 * r + 1] * p0;
      out[2 * r] = re;
    }
    return kPhasesOut;
  }
  return kPhasesIn | kPhasesOut;
}

// Real and imaginary parts of the row-major matrix, apart, for broadcasts.
template <unsigned K>
void split_parts(const double* m, double* re, double* im) {
  constexpr uint64_t D = uint64_t(1) << K;
  for (uint64_t e = 0; e < D * D; ++e) {
    re[e] = m[2 * e];
    im[e] = m[2 * e + 1];
  }
}

// Rows [R0, R0 + RB) of the register's groups, the members read through `member(c)`.
// Small matrices keep two sums per row (the real and the imaginary parts' products), so that
// enough independent sums are in flight; as many as the build's registers hold.
template <unsigned K, class L, unsigned R0, unsigned RB, class Member>
KX_LANES_INLINE void lane_rows(double* d, uint64_t base, const uint64_t* offsets, const double* re, const double* im,
                               const Member& member) {
  using V = typename L::V;
  constexpr uint64_t D = uint64_t(1) << K;
  constexpr bool kSplit = D <= kSplitRows;
  V acc[RB], acc2[kSplit ? RB : 1];
  {
    const V x = member(0);
    const V ix = L::times_i(x);
#pragma GCC unroll 16
    for (unsigned r = 0; r < RB; ++r) {
      acc[r] = L::mul(L::broadcast(re[(R0 + r) * D]), x);
      if constexpr (kSplit)
        acc2[r] = L::mul(L::broadcast(im[(R0 + r) * D]), ix);
      else
        acc[r] = L::fmadd(L::broadcast(im[(R0 + r) * D]), ix, acc[r]);
    }
  }
  for (uint64_t c = 1; c < D; ++c) {
    const V x = member(c);
    const V ix = L::times_i(x);
#pragma GCC unroll 16
    for (unsigned r = 0; r < RB; ++r) {
      acc[r] = L::fmadd(L::broadcast(re[(R0 + r) * D + c]), x, acc[r]);
      if constexpr (kSplit)
        acc2[r] = L::fmadd(L::broadcast(im[(R0 + r) * D + c]), ix, acc2[r]);
      else
        acc[r] = L::fmadd(L::broadcast(im[(R0 + r) * D + c]), ix, acc[r]);
    }
  }
#pragma GCC unroll 16
  for (unsigned r = 0; r < RB; ++r) {
    if constexpr (kSplit) acc[r] = L::add(acc[r], acc2[r]);
    L::store(d + 2 * (base + offsets[R0 + r]), acc[r]);
  }
}

template <unsigned K, class L, unsigned R0>
KX_LANES_INLINE void lane_blocks(double* d, uint64_t base, const uint64_t* offsets, const double* re,
                                 const double* im, const typename L::V* saved) {
  constexpr uint64_t D = uint64_t(1) << K;
  constexpr unsigned RB = D < L::kRows ? static_cast<unsigned>(D) : L::kRows;
  if constexpr (R0 < D) {
    lane_rows<K, L, R0, RB>(d, base, offsets, re, im, [saved](uint64_t c) { return saved[c]; });
    lane_blocks<K, L, R0 + RB>(d, base, offsets, re, im, saved);
  }
}

// The same rows of out R in: the members times their phases in, R's rows against them, and each
// sum times its phase out (kPhases says which sides have phases).
template <unsigned K, int kPhases, class L, unsigned R0, unsigned RB>
KX_LANES_INLINE void real_lane_rows(double* d, uint64_t base, const uint64_t* offsets, const double* real,
                                    const double* out, const typename L::V* members) {
  using V = typename L::V;
  constexpr uint64_t D = uint64_t(1) << K;
  V acc[RB];
#pragma GCC unroll 16
  for (unsigned r = 0; r < RB; ++r) acc[r] = L::mul(L::broadcast(real[(R0 + r) * D]), members[0]);
  for (uint64_t c = 1; c < D; ++c) {
    const V x = members[c];
#pragma GCC unroll 16
    for (unsigned r = 0; r < RB; ++r) acc[r] = L::fmadd(L::broadcast(real[(R0 + r) * D + c]), x, acc[r]);
  }
#pragma GCC unroll 16
  for (unsigned r = 0; r < RB; ++r) {
    const double* phase = out + 2 * (R0 + r);
    if constexpr ((kPhases & kPhasesOut) != 0)
      acc[r] = L::fmadd(L::broadcast(phase[1]), L::times_i(acc[r]), L::mul(L::broadcast(phase[0]), acc[r]));
    L::store(d + 2 * (base + offsets[R0 + r]), acc[r]);
  }
}

template <unsigned K, int kPhases, class L, unsigned R0>
KX_LANES_INLINE void real_lane_blocks(double* d, uint64_t base, const uint64_t* offsets, const double* real,
                                      const double* out, const typename L::V* members) {
  constexpr uint64_t D = uint64_t(1) << K;
  constexpr unsigned RB = D < L::kRows ? static_cast<unsigned>(D) : L::kRows;
  if constexpr (R0 < D) {
    real_lane_rows<K, kPhases, L, R0, RB>(d, base, offsets, real, out, members);
    real_lane_blocks<K, kPhases, L, R0 + RB>(d, base, offsets, real, out, members);
  }
}

template <unsigned K, int kPhases, class L>
KX_LANES_INLINE void real_lane_groups(double* d, uint64_t base, const uint64_t* offsets, const double* real,
                                      const double* in, const double* out) {
  constexpr uint64_t D = uint64_t(1) << K;
  typename L::V members[D];
  for (uint64_t c = 0; c < D; ++c) {
    const typename L::V x = L::load(d + 2 * (base + offsets[c]));
    if constexpr ((kPhases & kPhasesIn) != 0)
      members[c] = L::fmadd(L::broadcast(in[2 * c + 1]), L::times_i(x), L::mul(L::broadcast(in[2 * c]), x));
    else
      members[c] = x;
  }
  real_lane_blocks<K, kPhases, L, 0>(d, base, offsets, real, out, members);
}

// The L::kGroups consecutive groups from the one at `base`.
template <unsigned K, class L>
KX_LANES_INLINE void lane_groups(double* d, uint64_t base, const uint64_t* offsets, const double* re,
                                 const double* im) {
  constexpr uint64_t D = uint64_t(1) << K;
  if constexpr (D <= L::kRows) {
    // Every row at once: each member is read once, before any result is written.
    const auto member = [d, base, offsets](uint64_t c) { return L::load(d + 2 * (base + offsets[c])); };
    lane_rows<K, L, 0, static_cast<unsigned>(D)>(d, base, offsets, re, im, member);
  } else {
    // The rows in blocks, from the members set aside (the first block's results overwrite them).
    typename L::V saved[D];
    for (uint64_t c = 0; c < D; ++c) saved[c] = L::load(d + 2 * (base + offsets[c]));
    lane_blocks<K, L, 0>(d, base, offsets, re, im, saved);
  }
}

// Groups first .. first + count - 1 of a pass whose free positions are `free`, the lowest
// log2(Wide::kGroups) of them among the free ones: the aligned runs of Wide::kGroups groups in wide
// registers, the rest one group at a time in One's (One::kGroups is 1). `m` is the matrix, row
// major; from three qubits on, a matrix out R in takes R's pass.
template <unsigned K, class Wide, class One>
void apply_side_by_side(double* d, uint64_t free, const uint64_t* offsets, const double* m, uint64_t first,
                        uint64_t count) {
  constexpr uint64_t D = uint64_t(1) << K;
  constexpr uint64_t G = Wide::kGroups;
  double re[D * D], im[D * D], in[2 * D], out[2 * D];
  const int phases = K >= 3 ? phased_real_parts<K>(m, re, in, out) : -1;
  if (phases < 0) split_parts<K>(m, re, im);
  const auto groups = [&](auto lanes, uint64_t at) {
    using L = decltype(lanes);
    switch (phases) {
      case kPhasesIn: real_lane_groups<K, kPhasesIn, L>(d, at, offsets, re, in, out); break;
      case kPhasesOut: real_lane_groups<K, kPhasesOut, L>(d, at, offsets, re, in, out); break;
      case kPhasesIn | kPhasesOut: real_lane_groups<K, kPhasesIn | kPhasesOut, L>(d, at, offsets, re, in, out); break;
      default: lane_groups<K, L>(d, at, offsets, re, im); break;
    }
  };
  uint64_t base = fused_group_base(first, free);
  const uint64_t end = first + count;
  uint64_t g = first;
  for (; g < end && (g % G) != 0; ++g) {
    groups(One{}, base);
    base = ((base | ~free) + 1) & free;
  }
  for (; g + G <= end; g += G) {
    groups(Wide{}, base);
    base = ((base | ~free | (G - 1)) + 1) & free;
  }
  for (; g < end; ++g) {
    groups(One{}, base);
    base = ((base | ~free) + 1) & free;
  }
}
