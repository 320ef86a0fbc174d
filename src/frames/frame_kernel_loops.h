// The frame kernels, written once and compiled once per instruction set: each kernel translation
// unit includes this file inside a namespace of its own. Word counts are whole 256-bit groups, so
// the loops vectorise without a remainder. (No include guard: included once per instruction set.)

#define KX_R __restrict__

void k_exchange(uint64_t* KX_R x, uint64_t* KX_R z, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t t = x[w];
    x[w] = z[w];
    z[w] = t;
  }
}

void k_xor_into(uint64_t* KX_R a, const uint64_t* KX_R b, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) a[w] ^= b[w];
}

void k_xor2_into(uint64_t* KX_R a, const uint64_t* KX_R b, const uint64_t* KX_R c, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) a[w] ^= b[w] ^ c[w];
}

void k_cx(const uint64_t* KX_R xc, uint64_t* KX_R zc, uint64_t* KX_R xt, const uint64_t* KX_R zt, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    xt[w] ^= xc[w];
    zc[w] ^= zt[w];
  }
}

void k_cz(const uint64_t* KX_R xa, uint64_t* KX_R za, const uint64_t* KX_R xb, uint64_t* KX_R zb, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    za[w] ^= xb[w];
    zb[w] ^= xa[w];
  }
}

void k_copy_flipped(uint64_t* KX_R out, const uint64_t* KX_R in, uint64_t flip, uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) out[w] = in[w] ^ flip;
}

// The inputs may be the output's own column (a flag NAND of a flag into itself), so no restrict.
void k_nand_into(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* cond, uint64_t flip,
                 uint64_t words) {
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t v = ~(a[w] & b[w]) ^ flip, c = cond[w];
    out[w] = (v & c) | (out[w] & ~c);
  }
}

#undef KX_R

#ifndef KX_FRAME_KERNELS
#define KX_FRAME_KERNELS(level, ns) \
  { level, ns::k_exchange, ns::k_xor_into, ns::k_xor2_into, ns::k_cx, ns::k_cz, ns::k_copy_flipped, ns::k_nand_into }
#endif
