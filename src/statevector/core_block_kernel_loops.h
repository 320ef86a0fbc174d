// Loop shapes shared by the portable, SSE2 and AVX2 kernel builds. Deliberately without an
// include guard: each kernel file includes it inside its own namespace (after its standard
// headers and, for AVX2, after its target pragma), so every build gets private copies compiled
// for its own instruction set and no instantiation is shared between builds.
//
// An Op provides `run(lo, hi, count)` for `count` consecutive pairs (pair kernels) or
// `run(x, count)` for `count` consecutive amplitudes (diagonal kernels); pointers are to the
// interleaved doubles (real, imaginary).

inline uint64_t lowest_bit(uint64_t x) { return x & (~x + 1); }

// Calls fn(s) for every s below n with (s & fixed) == want and no bits below `run` (a power of
// two no larger than the lowest bit of fixed), in increasing order. Starts that fail the test
// are never visited: the free bits just above `run` are stepped through evenly, the free bits
// above the next fixed bit are enumerated. With a condition on qubit 0 each run is one pair,
// and half of them would fail a test.
template <class Fn>
KX_KERNEL_INLINE void for_each_run_start(uint64_t n, uint64_t fixed, uint64_t want, uint64_t run,
                                         const Fn& fn) {
  if (want >= n || (want & ~fixed) != 0) return;
  const uint64_t in_range = fixed & (n - 1);
  if ((in_range & (in_range - 1)) == 0 && in_range == run) {
    // A single fixed bit (the run length): a plain stride, every start passes.
    for (uint64_t s = want; s < n; s += 2 * run) fn(s);
    return;
  }
  const uint64_t free = (n - 1) & ~fixed & ~(run - 1);
  if (free == 0) {
    fn(want);
    return;
  }
  const uint64_t step = lowest_bit(free);
  uint64_t end = lowest_bit(fixed & ~(step - 1));
  if (end == 0 || end > n) end = n;
  const uint64_t outer_free = free & ~(end - 1);
  uint64_t c = 0;
  do {
    // The stepped bits are clear in want and c, so adding them sets them.
    const uint64_t base = want | c;
    for (uint64_t s = base; s < base + end; s += step) fn(s);
    c = ((c | ~outer_free) + 1) & outer_free;
  } while (c != 0);
}

// One-block form. TC is the target as a compile-time constant (0: use the runtime target), so
// the pair offset and, without a condition, the run length are constants for small targets.
// Runs of min(lowest condition bit, target) lower positions share one condition, and only runs
// that meet it are visited.
template <uint64_t TC, class Op>
KX_KERNEL_INLINE void pair_loop_one(double* d, uint64_t n, uint64_t target, uint64_t cond,
                                    uint64_t anti, const Op& op) {
  const uint64_t t = TC ? TC : target;
  if (cond == 0) {
    for (uint64_t base = 0; base < n; base += 2 * t) op.run(d + 2 * base, d + 2 * (base + t), t);
    return;
  }
  // Lower positions have the target bit clear, so it joins the fixed bits; a condition that
  // wants the target's own qubit at 1 holds nowhere.
  const uint64_t want = cond & ~anti;
  if (want & t) return;
  const uint64_t run = lowest_bit(cond | t);
  if (run == 1) {
    // A constant count lets the compiler drop the run loop of the op.
    for_each_run_start(n, cond | t, want, 1,
                       [&](uint64_t i) { op.run(d + 2 * i, d + 2 * (i + t), 1); });
    return;
  }
  for_each_run_start(n, cond | t, want, run,
                     [&](uint64_t i) { op.run(d + 2 * i, d + 2 * (i + t), run); });
}

// Two-block form: position i of lo with position i of hi.
template <class Op>
KX_KERNEL_INLINE void pair_loop_two(double* lo, double* hi, uint64_t n, uint64_t cond,
                                    uint64_t anti, const Op& op) {
  if (cond == 0) {
    op.run(lo, hi, n);
    return;
  }
  const uint64_t want = cond & ~anti;
  uint64_t run = lowest_bit(cond);
  if (run > n) run = n;
  if (run == 1) {
    for_each_run_start(n, cond, want, 1, [&](uint64_t i) { op.run(lo + 2 * i, hi + 2 * i, 1); });
    return;
  }
  for_each_run_start(n, cond, want, run, [&](uint64_t i) { op.run(lo + 2 * i, hi + 2 * i, run); });
}

template <class Op>
KX_KERNEL_INLINE void pair_kernel(Complex* lo_c, Complex* hi_c, uint64_t n, uint64_t target,
                                  uint64_t cond, uint64_t anti, const Op& op) {
  double* lo = reinterpret_cast<double*>(lo_c);
  if (hi_c) {
    pair_loop_two(lo, reinterpret_cast<double*>(hi_c), n, cond, anti, op);
    return;
  }
  if (target == 0 || (target & (target - 1)) != 0 || target >= n) return;
  switch (target) {
    case 1: pair_loop_one<1>(lo, n, target, cond, anti, op); break;
    case 2: pair_loop_one<2>(lo, n, target, cond, anti, op); break;
    case 4: pair_loop_one<4>(lo, n, target, cond, anti, op); break;
    case 8: pair_loop_one<8>(lo, n, target, cond, anti, op); break;
    case 16: pair_loop_one<16>(lo, n, target, cond, anti, op); break;
    case 32: pair_loop_one<32>(lo, n, target, cond, anti, op); break;
    case 64: pair_loop_one<64>(lo, n, target, cond, anti, op); break;
    case 128: pair_loop_one<128>(lo, n, target, cond, anti, op); break;
    // Larger targets: runs are long enough that a constant offset buys nothing.
    default: pair_loop_one<0>(lo, n, target, cond, anti, op); break;
  }
}

// Diagonal kernels: runs of f = lowest bit of mask consecutive positions that start at the
// required bit pattern; only the runs that match are visited.
template <class Op>
KX_KERNEL_INLINE void diag_kernel(Complex* data, uint64_t n, uint64_t mask, uint64_t anti,
                                  const Op& op) {
  double* d = reinterpret_cast<double*>(data);
  if (mask == 0) {
    op.run(d, n);
    return;
  }
  const uint64_t want = mask & ~anti;
  const uint64_t f = lowest_bit(mask);
  if (f >= n) {
    // Only bits beyond the block: every position has them clear.
    if (want == 0) op.run(d, n);
    return;
  }
  if (f == 1) {
    for_each_run_start(n, mask, want, 1, [&](uint64_t s) { op.run(d + 2 * s, 1); });
    return;
  }
  for_each_run_start(n, mask, want, f, [&](uint64_t s) { op.run(d + 2 * s, f); });
}
