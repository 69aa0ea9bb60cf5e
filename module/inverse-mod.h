// Modular inversion for the ECDSA nonce: fast over fixed 64-bit limbs, and not constant-time,
// so its caller inverts a blinded value.
#ifndef VESSA_MODULE_INVERSE_MOD_H
#define VESSA_MODULE_INVERSE_MOD_H

#include <stddef.h>

// a^-1 mod m, both size bytes big-endian, m odd and 0 < a < m with gcd 1. False otherwise.
// Its scratch, which held the value and its inverse, is cleansed.
bool inverse_mod(const unsigned char *a_bytes, const unsigned char *m_bytes, size_t size,
                 unsigned char *out) noexcept;

#endif  // VESSA_MODULE_INVERSE_MOD_H
