// A real RSA or EC key behind a key object: read from a key file, made from a public key
// object's attributes, or generated. The arithmetic is libcrypto's (crypto_load must have
// succeeded before anything here is called); the record keeps what the mechanisms need ready.
//
// Key files: PEM or DER, holding a PKCS#8 private key, a traditional RSA or EC private key
// ("RSA PRIVATE KEY", "EC PRIVATE KEY", and an "EC PARAMETERS" block before it), or a
// SubjectPublicKeyInfo ("PUBLIC KEY"). Encrypted keys are refused. RSA keys of 512 to 16384 bits;
// EC keys on P-256, P-384 and P-521.
#ifndef VESSA_MODULE_KEY_MATERIAL_H
#define VESSA_MODULE_KEY_MATERIAL_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include "libcrypto.h"

constexpr int key_rsa_least_bits = 512;
constexpr int key_rsa_most_bits = 16384;
constexpr size_t key_most_modulus_bytes = key_rsa_most_bits / 8;

// The curves, by the DER of their named-curve OID (CKA_EC_PARAMS).
struct key_curve {
  const char *name;  // OpenSSL's group name, as a key reports it
  int nid;
  int bits;
  const unsigned char *oid;  // the whole DER OBJECT IDENTIFIER
  size_t oid_length;
};
// The curve whose CKA_EC_PARAMS are the length bytes at der, or null.
const key_curve *key_curve_of_params(const void *der, size_t length) noexcept;

struct key_material {
  CK_KEY_TYPE type;    // CKK_RSA or CKK_EC
  bool has_private;    // false: a public key only
  EVP_PKEY *pkey;      // libcrypto's key
  int bits;            // RSA: the modulus's; EC: the curve's
  size_t size;         // RSA: the modulus's bytes; EC: one coordinate's, and the order's
  unsigned long refs;  // changed with key_hold and key_drop only
  // RSA: the modulus and public exponent, big-endian without leading zeros.
  unsigned char *modulus;
  size_t modulus_length;
  unsigned char *exponent;
  size_t exponent_length;
  // EC: the curve, the group for the arithmetic, the private scalar (constant-time flag set)
  // and the public point, uncompressed, and as CKA_EC_POINT gives it (a DER OCTET STRING).
  const key_curve *curve;
  EC_GROUP *group;
  BIGNUM *scalar;
  unsigned char *point;
  size_t point_length;
  unsigned char *ec_point;
  size_t ec_point_length;
};

// Decodes a key file's bytes. Null, with the reason in why, when they hold no usable key.
key_material *key_from_file(const unsigned char *bytes, size_t length, char *why,
                            size_t why_size) noexcept;

// A public key from a public key object's attributes: CKK_RSA with its modulus and exponent,
// or CKK_EC with its CKA_EC_PARAMS and CKA_EC_POINT (the DER OCTET STRING, or the bare point).
// Null when they make no key of the supported kinds.
key_material *key_from_rsa_public(const void *modulus, size_t modulus_length, const void *exponent,
                                  size_t exponent_length) noexcept;
key_material *key_from_ec_public(const void *params, size_t params_length, const void *point,
                                 size_t point_length) noexcept;

// New key pairs. Null when libcrypto fails (or the sizes are out of range).
key_material *key_generate_rsa(int bits, const void *exponent, size_t exponent_length) noexcept;
key_material *key_generate_ec(const key_curve *curve) noexcept;

// Another reference to key; key_drop lets go of one and frees the key, cleansed, with the last.
// Both thread-safe; key_drop accepts null.
key_material *key_hold(key_material *key) noexcept;
void key_drop(key_material *key) noexcept;

#endif  // VESSA_MODULE_KEY_MATERIAL_H
