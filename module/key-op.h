// One key operation's state, and the hashes and libcrypto contexts its mechanisms share. Private
// to the mechanisms (not installed): included by key-mechanisms.cpp (the table and the
// lifecycle), key-rsa.cpp and key-ecdsa.cpp only.
#ifndef VESSA_MODULE_KEY_OP_H
#define VESSA_MODULE_KEY_OP_H

#include <stddef.h>
#include <string.h>

#include "key-material.h"
#include "mechanism-row.h"

enum scheme : int {
  digest_scheme,
  pkcs1_scheme,  // CKM_RSA_PKCS, and the hashing ones
  x509_scheme,   // raw RSA
  pss_scheme,
  oaep_scheme,
  ecdsa_scheme,
  keygen_scheme,
  derive_scheme,
};

struct hash_info {
  CK_MECHANISM_TYPE mechanism;
  CK_RSA_PKCS_MGF_TYPE mgf;
  int fetched;  // its place in crypto_sha
  size_t size, block;
  const EVP_MD *md() const noexcept { return crypto_sha[fetched]; }
};
enum hash_id : int { sha1, sha224, sha256, sha384, sha512, no_hash = -1 };

inline constexpr hash_info hashes[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, 0, 20, 64},     {CKM_SHA224, CKG_MGF1_SHA224, 1, 28, 64},
    {CKM_SHA256, CKG_MGF1_SHA256, 2, 32, 64},  {CKM_SHA384, CKG_MGF1_SHA384, 3, 48, 128},
    {CKM_SHA512, CKG_MGF1_SHA512, 4, 64, 128},
};
constexpr size_t most_hash = 64;

struct key_op {
  key_use use;
  const mechanism_row *row;
  key_material *key;     // held; null for a digest
  EVP_MD_CTX *md;        // the data's hash, for the hashing mechanisms
  int hash;              // PSS and OAEP: the parameters' hash; otherwise the row's
  int mgf_hash;          // PSS and OAEP
  size_t salt_length;    // PSS
  unsigned char *label;  // OAEP (malloc'd)
  size_t label_length;
};

// A digest context over hash, or null.
inline EVP_MD_CTX *new_md(int hash) noexcept {
  EVP_MD_CTX *md = crypto.EVP_MD_CTX_new();
  if (md != nullptr && crypto.EVP_DigestInit_ex(md, hashes[hash].md(), nullptr) != 1) {
    crypto.EVP_MD_CTX_free(md);
    return nullptr;
  }
  return md;
}

// A context for one of libcrypto's operations on the key, with its RSA padding set.
inline EVP_PKEY_CTX *pkey_ctx(key_material *key, int (*init)(EVP_PKEY_CTX *),
                              int padding) noexcept {
  EVP_PKEY_CTX *ctx = crypto.EVP_PKEY_CTX_new(key->pkey, nullptr);
  if (ctx == nullptr) return nullptr;
  if (init(ctx) != 1 || (padding != 0 && crypto.EVP_PKEY_CTX_set_rsa_padding(ctx, padding) != 1)) {
    crypto.EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The mechanism's parameter as a T, copied (it may be unaligned); false when it is not one.
template <typename T>
bool parameter_as(const CK_MECHANISM *mechanism, T *out) noexcept {
  if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(T)) return false;
  memcpy(out, mechanism->pParameter, sizeof(T));
  return true;
}

#endif  // VESSA_MODULE_KEY_OP_H
