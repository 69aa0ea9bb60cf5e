// The binary extended Euclid over fixed limbs.
#include "inverse-mod.h"

#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "libcrypto.h"

namespace {

// Modular inversion over fixed 64-bit limbs, for the curves' orders (at most 521 bits): the
// binary extended Euclid, a few instructions a step where libcrypto's general one calls a
// function for each. Not constant-time: ecdsa_sign inverts a blinded value.
constexpr size_t most_limbs = 9 + 1;  // 521 bits, and a limb for the carry of x + n
struct limbs {
  uint64_t w[most_limbs];
};

void limbs_from_bytes(const unsigned char *bytes, size_t size, size_t count, limbs *out) noexcept {
  memset(out->w, 0, sizeof out->w);
  for (size_t i = 0; i < size; i++) {
    const size_t bit = (size - 1 - i) * 8;
    out->w[bit / 64] |= static_cast<uint64_t>(bytes[i]) << (bit % 64);
  }
  (void)count;
}

void limbs_to_bytes(const limbs &in, size_t size, unsigned char *bytes) noexcept {
  for (size_t i = 0; i < size; i++) {
    const size_t bit = (size - 1 - i) * 8;
    bytes[i] = static_cast<unsigned char>(in.w[bit / 64] >> (bit % 64));
  }
}

bool limbs_is_one(const limbs &x, size_t n) noexcept {
  if (x.w[0] != 1) return false;
  for (size_t i = 1; i < n; i++) {
    if (x.w[i] != 0) return false;
  }
  return true;
}

bool limbs_is_zero(const limbs &x, size_t n) noexcept {
  for (size_t i = 0; i < n; i++) {
    if (x.w[i] != 0) return false;
  }
  return true;
}

// x >= y
bool limbs_at_least(const limbs &x, const limbs &y, size_t n) noexcept {
  for (size_t i = n; i-- > 0;) {
    if (x.w[i] != y.w[i]) return x.w[i] > y.w[i];
  }
  return true;
}

void limbs_add(limbs &x, const limbs &y, size_t n) noexcept {
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < n; i++) {
    carry += static_cast<unsigned __int128>(x.w[i]) + y.w[i];
    x.w[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
}

void limbs_sub(limbs &x, const limbs &y, size_t n) noexcept {
  uint64_t borrow = 0;
  for (size_t i = 0; i < n; i++) {
    const uint64_t yi = y.w[i] + borrow;
    borrow = (yi < borrow) | (x.w[i] < yi);
    x.w[i] -= yi;
  }
}

void limbs_half(limbs &x, size_t n) noexcept {
  for (size_t i = 0; i + 1 < n; i++) x.w[i] = (x.w[i] >> 1) | (x.w[i + 1] << 63);
  x.w[n - 1] >>= 1;
}

// x / 2 mod m, for x below m (odd).
void limbs_half_mod(limbs &x, const limbs &m, size_t n) noexcept {
  if (x.w[0] & 1) limbs_add(x, m, n);
  limbs_half(x, n);
}

}  // namespace

// a^-1 mod m, both size bytes big-endian, m odd and 0 < a < m with gcd 1. False otherwise.
bool inverse_mod(const unsigned char *a_bytes, const unsigned char *m_bytes, size_t size,
                 unsigned char *out) noexcept {
  const size_t n = (size * 8 + 63) / 64 + 1;
  if (n > most_limbs) return false;
  limbs u, v, m, x1, x2;
  limbs_from_bytes(a_bytes, size, n, &u);
  limbs_from_bytes(m_bytes, size, n, &m);
  v = m;
  memset(x1.w, 0, sizeof x1.w);
  memset(x2.w, 0, sizeof x2.w);
  x1.w[0] = 1;
  if (limbs_is_zero(u, n) || (m.w[0] & 1) == 0) return false;
  // Each step halves u or v at least once; 2 * bits + 2 steps always suffice.
  for (size_t steps = 0; !limbs_is_one(u, n) && !limbs_is_one(v, n); steps++) {
    if (steps > 2 * size * 8 + 2 || limbs_is_zero(u, n) || limbs_is_zero(v, n)) return false;
    while ((u.w[0] & 1) == 0) {
      limbs_half(u, n);
      limbs_half_mod(x1, m, n);
    }
    while ((v.w[0] & 1) == 0) {
      limbs_half(v, n);
      limbs_half_mod(x2, m, n);
    }
    if (limbs_at_least(u, v, n)) {
      limbs_sub(u, v, n);
      if (!limbs_at_least(x1, x2, n)) limbs_add(x1, m, n);
      limbs_sub(x1, x2, n);
    } else {
      limbs_sub(v, u, n);
      if (!limbs_at_least(x2, x1, n)) limbs_add(x2, m, n);
      limbs_sub(x2, x1, n);
    }
  }
  limbs_to_bytes(limbs_is_one(u, n) ? x1 : x2, size, out);
  // They held the blinded nonce and its inverse.
  for (limbs *l : {&u, &v, &x1, &x2}) crypto_cleanse(l->w, sizeof l->w);
  return true;
}
