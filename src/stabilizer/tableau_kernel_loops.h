// The column kernels, written once and compiled once per instruction set: each kernel translation
// unit includes this file inside a namespace of its own. Word counts are whole 256-bit groups, so
// the loops vectorise without a remainder; the operations are bit operations only, so every build
// gives the same bits. (No include guard: included once per instruction set.)

#define KX_R __restrict__

inline uint64_t popcount64(uint64_t v) { return static_cast<uint64_t>(__builtin_popcountll(v)); }

void k_px(const uint64_t* KX_R z, uint64_t* KX_R s, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) s[w] ^= z[w];
}

void k_pz(const uint64_t* KX_R x, uint64_t* KX_R s, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) s[w] ^= x[w];
}

void k_py(const uint64_t* KX_R x, const uint64_t* KX_R z, uint64_t* KX_R s, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) s[w] ^= x[w] ^ z[w];
}

void k_h(uint64_t* KX_R x, uint64_t* KX_R z, uint64_t* KX_R s, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t xw = x[w], zw = z[w];
    s[w] ^= xw & zw;
    x[w] = zw;
    z[w] = xw;
  }
}

void k_s(const uint64_t* KX_R x, uint64_t* KX_R z, uint64_t* KX_R s, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t xw = x[w], zw = z[w];
    s[w] ^= xw & zw;
    z[w] = zw ^ xw;
  }
}

void k_s_inv(const uint64_t* KX_R x, uint64_t* KX_R z, uint64_t* KX_R s, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t xw = x[w], zw = z[w];
    s[w] ^= xw & ~zw;
    z[w] = zw ^ xw;
  }
}

void k_cnot(uint64_t* KX_R xc, uint64_t* KX_R zc, uint64_t* KX_R xt, uint64_t* KX_R zt, uint64_t* KX_R s,
            uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t a = xc[w], b = zc[w], c = xt[w], d = zt[w];
    s[w] ^= a & d & ~(c ^ b);
    xt[w] = c ^ a;
    zc[w] = b ^ d;
  }
}

void k_cz(uint64_t* KX_R xa, uint64_t* KX_R za, uint64_t* KX_R xb, uint64_t* KX_R zb, uint64_t* KX_R s,
          uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t a = xa[w], b = za[w], c = xb[w], d = zb[w];
    s[w] ^= a & c & (b ^ d);
    za[w] = b ^ c;
    zb[w] = d ^ a;
  }
}

// Per row, the phase term of one qubit of a product a * b is +1 (i) or -1 (-i) when the two
// Paulis anticommute, in the cyclic order X, Y, Z or against it, and 0 otherwise; the counters
// add +1 where `up` and -1 where `down`, mod 4.
inline void count_up_down(uint64_t& lo, uint64_t& hi, uint64_t up, uint64_t down) {
  hi ^= lo & up;
  lo ^= up;
  lo ^= down;
  hi ^= lo & down;
}

void k_multiply_rows(uint64_t* KX_R x, uint64_t* KX_R z, const uint64_t* KX_R m, uint64_t* KX_R lo,
                     uint64_t* KX_R hi, uint64_t words, int pauli) {
  switch (pauli) {
    case 1:  // times X: Z X = iY, Y X = -iZ
      for (uint64_t w = 0; w < words; ++w) {
        const uint64_t mw = m[w], ax = x[w], az = z[w];
        uint64_t l = lo[w], h = hi[w];
        count_up_down(l, h, ~ax & az & mw, ax & az & mw);
        lo[w] = l;
        hi[w] = h;
        x[w] = ax ^ mw;
      }
      return;
    case 2:  // times Z: Y Z = iX, X Z = -iY
      for (uint64_t w = 0; w < words; ++w) {
        const uint64_t mw = m[w], ax = x[w], az = z[w];
        uint64_t l = lo[w], h = hi[w];
        count_up_down(l, h, ax & az & mw, ax & ~az & mw);
        lo[w] = l;
        hi[w] = h;
        z[w] = az ^ mw;
      }
      return;
    case 3:  // times Y: X Y = iZ, Z Y = -iX
      for (uint64_t w = 0; w < words; ++w) {
        const uint64_t mw = m[w], ax = x[w], az = z[w];
        uint64_t l = lo[w], h = hi[w];
        count_up_down(l, h, ax & ~az & mw, ~ax & az & mw);
        lo[w] = l;
        hi[w] = h;
        x[w] = ax ^ mw;
        z[w] = az ^ mw;
      }
      return;
    default:
      return;
  }
}

// Each factor is i^(-x z) Z^z X^x; moving every Z to the left past the X of earlier factors costs
// (-1) per (earlier X, later Z) pair, and the product Z^Z X^X is i^(X Z) times the Pauli. The
// carry is all ones while the X bits before the current word have odd parity.
uint32_t k_column_product(const uint64_t* KX_R x, const uint64_t* KX_R z, const uint64_t* KX_R sel,
                          uint64_t words, uint64_t x0, uint64_t z0, ColumnSums& sums) {
  uint64_t carry = 0 - x0, cross = 0, xz = x0 & z0, zpar = z0;
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t xs = x[w] & sel[w], zs = z[w] & sel[w];
    uint64_t pre = xs;  // bit k: parity of the X bits 0..k of this word
    pre ^= pre << 1;
    pre ^= pre << 2;
    pre ^= pre << 4;
    pre ^= pre << 8;
    pre ^= pre << 16;
    pre ^= pre << 32;
    cross ^= ((pre << 1) ^ carry) & zs;
    carry ^= 0 - (pre >> 63);
    xz += popcount64(xs & zs);
    zpar ^= zs;
  }
  sums.cross ^= cross;
  sums.xz += xz;
  return static_cast<uint32_t>((carry & 1) | ((popcount64(zpar) & 1) << 1));
}

void k_row_multiply(PauliRow a, ConstPauliRow b, uint64_t num_words) {
  uint64_t before = 0, crossing = 0, after = 0;
  for (uint64_t w = 0; w < num_words; ++w) {
    const uint64_t ax = a.x[w], az = a.z[w], bx = b.x[w], bz = b.z[w];
    before += popcount64(ax & az) + popcount64(bx & bz);
    crossing += popcount64(ax & bz);
    const uint64_t nx = ax ^ bx, nz = az ^ bz;
    after += popcount64(nx & nz);
    a.x[w] = nx;
    a.z[w] = nz;
  }
  const uint64_t t = *a.phase + 3 * before + b.phase + 2 * crossing + after;
  *a.phase = static_cast<uint16_t>(t & 3);
}

// Four 64 x 64 bit blocks side by side, one per vector lane: word k of lane m is line k of
// block m. The butterfly transposes all four at once (lanes never mix).
typedef uint64_t Lanes4 __attribute__((vector_size(32)));

inline void transpose_lanes(Lanes4* KX_R a) {
  uint64_t m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j; j >>= 1, m ^= m << j)
    for (unsigned base = 0; base < 64; base += 2 * j)
      for (unsigned k = base; k < base + j; ++k) {
        const Lanes4 t = ((a[k] >> j) ^ a[k + j]) & m;
        a[k] ^= t << j;
        a[k + j] ^= t;
      }
}

// By reference: a vector passed by value would change the calling convention between builds.
inline void load4(Lanes4& v, const uint64_t* p) { __builtin_memcpy(&v, p, sizeof v); }
inline void store4(uint64_t* p, const Lanes4& v) { __builtin_memcpy(p, &v, sizeof v); }

// Transposes a square bit matrix of 64 * words lines of `words` words in place (words a multiple
// of 4). Blocks go in groups of 4 x 4: a group's four blocks along one line are one vector load
// per line, and the group across the diagonal is gathered word by word.
void k_transpose_square(uint64_t* KX_R m, uint64_t words) {
  const uint64_t stride = words;  // words per line
  alignas(32) Lanes4 a[4][64], b[64];
  for (uint64_t gi = 0; gi < words; gi += 4) {
    // The diagonal group: blocks (gi + r, gi + c); block (r, c) goes to (c, r).
    for (unsigned r = 0; r < 4; ++r) {
      for (unsigned k = 0; k < 64; ++k) load4(a[r][k], m + ((gi + r) * 64 + k) * stride + gi);
      transpose_lanes(a[r]);
    }
    for (unsigned c = 0; c < 4; ++c)
      for (unsigned k = 0; k < 64; ++k) {
        const Lanes4 v = {a[0][k][c], a[1][k][c], a[2][k][c], a[3][k][c]};
        store4(m + ((gi + c) * 64 + k) * stride + gi, v);
      }
    for (uint64_t gj = gi + 4; gj < words; gj += 4)
      for (unsigned r = 0; r < 4; ++r) {
        const uint64_t i = gi + r;
        // Blocks (i, gj + c) along line block i, and blocks (gj + c, i) across the diagonal.
        for (unsigned k = 0; k < 64; ++k) {
          load4(a[0][k], m + (i * 64 + k) * stride + gj);
          b[k] = Lanes4{m[((gj + 0) * 64 + k) * stride + i], m[((gj + 1) * 64 + k) * stride + i],
                        m[((gj + 2) * 64 + k) * stride + i], m[((gj + 3) * 64 + k) * stride + i]};
        }
        transpose_lanes(a[0]);
        transpose_lanes(b);
        for (unsigned k = 0; k < 64; ++k) {
          store4(m + (i * 64 + k) * stride + gj, b[k]);
          for (unsigned c = 0; c < 4; ++c) m[((gj + c) * 64 + k) * stride + i] = a[0][k][c];
        }
      }
  }
}

// a <- a * b for rows in interleaved form: bit 2q holds x_q and bit 2q + 1 holds z_q for the first
// pauli_bits bits; the next two bits hold the phase, its bit 1 (the sign) first, then its bit 0.
// pauli_bits is even, so every (x, z) pair and the phase sit in one word.
void k_interleaved_multiply(uint64_t* KX_R a, const uint64_t* KX_R b, uint64_t pauli_bits) {
  const uint64_t even = 0x5555555555555555ull;
  uint64_t before = 0, crossing = 0, after = 0;
  const uint64_t full = pauli_bits / 64, pb = pauli_bits % 64, pm = (1ull << pb) - 1;
  for (uint64_t w = 0; w < full; ++w) {
    const uint64_t aw = a[w], bw = b[w], nw = aw ^ bw;
    before += popcount64(aw & (aw >> 1) & even) + popcount64(bw & (bw >> 1) & even);
    crossing += popcount64(aw & (bw >> 1) & even);
    after += popcount64(nw & (nw >> 1) & even);
    a[w] = nw;
  }
  const uint64_t aw = a[full] & pm, bw = b[full] & pm, nw = aw ^ bw;
  before += popcount64(aw & (aw >> 1) & even) + popcount64(bw & (bw >> 1) & even);
  crossing += popcount64(aw & (bw >> 1) & even);
  after += popcount64(nw & (nw >> 1) & even);
  const uint64_t ap = (a[full] >> pb) & 3, bp = (b[full] >> pb) & 3;
  const uint64_t a_phase = ((ap & 1) << 1) | (ap >> 1), b_phase = ((bp & 1) << 1) | (bp >> 1);
  const uint64_t t = (a_phase + 3 * before + b_phase + 2 * crossing + after) & 3;
  a[full] = nw | (((t >> 1) | ((t & 1) << 1)) << pb);
}

#undef KX_R

// The kernel table of the set built in namespace ns (used after the namespace is closed).
#ifndef KX_TABLEAU_KERNELS
#define KX_TABLEAU_KERNELS(level, ns)                                                                  \
  {                                                                                                    \
    level, ns::k_px, ns::k_pz, ns::k_py, ns::k_h, ns::k_s, ns::k_s_inv, ns::k_cnot, ns::k_cz,          \
        ns::k_multiply_rows, ns::k_column_product, ns::k_row_multiply, ns::k_transpose_square,         \
        ns::k_interleaved_multiply                                                                     \
  }
#endif
