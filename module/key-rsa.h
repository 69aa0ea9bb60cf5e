// RSA's own arithmetic for the key operations: what the lifecycle (key-mechanisms.cpp) cannot
// leave to libcrypto's padding modes. PKCS #1 v1.5 and the public operations are libcrypto's,
// run from the lifecycle.
#ifndef VESSA_MODULE_KEY_RSA_H
#define VESSA_MODULE_KEY_RSA_H

#include <vessa/cryptoki.h>

#include "key-op.h"

// The raw RSA private operation on k bytes (a number below the modulus).
CK_RV rsa_private_raw(key_material *key, const unsigned char *in, unsigned char *out) noexcept;

// The data left-padded with zeros to the modulus's length; false when it is longer, or not
// below the modulus.
bool padded_to_modulus(const key_material *key, const CK_BYTE *data, CK_ULONG length,
                       unsigned char *out) noexcept;

// A PSS signature (key->size bytes at out) of m_hash, the message's hash, with the salt
// derived from the modulus and m_hash.
CK_RV pss_sign(key_op *op, const unsigned char *m_hash, unsigned char *out) noexcept;

// PSS and OAEP parameters into op: PSS's hash must be the mechanism's own where it has one.
// CKR_MECHANISM_PARAM_INVALID, and for OAEP CKR_KEY_SIZE_RANGE or CKR_HOST_MEMORY (its label).
CK_RV read_pss_params(key_op *op, const CK_MECHANISM *mechanism) noexcept;
CK_RV read_oaep_params(key_op *op, const CK_MECHANISM *mechanism) noexcept;

// A context for OAEP with op's hashes and label, for init (encrypt or decrypt), or null.
EVP_PKEY_CTX *oaep_ctx(key_op *op, int (*init)(EVP_PKEY_CTX *)) noexcept;

#endif  // VESSA_MODULE_KEY_RSA_H
