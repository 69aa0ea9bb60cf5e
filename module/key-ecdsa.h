// ECDSA's own arithmetic for the key operations (key-mechanisms.cpp runs them): signatures as
// r then s, each as long as the curve's order.
#ifndef VESSA_MODULE_KEY_ECDSA_H
#define VESSA_MODULE_KEY_ECDSA_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include "key-op.h"

// r || s over the digest, with RFC 6979's k.
CK_RV ecdsa_sign(key_op *op, const unsigned char *digest, size_t digest_length,
                 unsigned char *out) noexcept;

// Whether signature (r || s, 2 * key->size bytes) is key's over the digest: CKR_OK or
// CKR_SIGNATURE_INVALID.
CK_RV ecdsa_verify(key_material *key, const unsigned char *digest, size_t digest_length,
                   const CK_BYTE *signature) noexcept;

#endif  // VESSA_MODULE_KEY_ECDSA_H
