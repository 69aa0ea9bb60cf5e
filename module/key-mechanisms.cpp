// The mechanisms' table, and one operation from its start to its end over libcrypto. RSA PKCS #1
// v1.5 and OAEP, the RSA public operations and ECDSA verification are libcrypto's own; PSS
// encoding (for its derived salt, key-rsa.cpp) and ECDSA signing (for its RFC 6979 nonce,
// key-ecdsa.cpp) are written over libcrypto's digests, raw RSA and curve arithmetic.
#include "key-mechanisms.h"

#include <stdlib.h>

#include "key-ecdsa.h"
#include "key-op.h"
#include "key-rsa.h"

namespace {

// The curve features that every EC row adds to its use flags: curves over a prime field, given by
// a named-curve OID, with points in uncompressed form. key_material keeps its curve and point in
// the same terms.
constexpr CK_FLAGS ec_flags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr CK_FLAGS sv = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS ed = CKF_ENCRYPT | CKF_DECRYPT;

}  // namespace

// Columns: mechanism, key type, C_GetMechanismInfo flags, scheme, and the hash the operation runs
// itself. The scheme selects the branch in the functions below. no_hash means the caller's data
// goes to the scheme as it is, so key_op_start makes no digest context and key_op_update refuses
// parts. Digest rows have no key; their CKK_VENDOR_DEFINED matches neither RSA nor EC in
// mechanism_info.
const mechanism_row mechanism_rows[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKF_GENERATE_KEY_PAIR, keygen_scheme, no_hash},
    {CKM_RSA_PKCS, CKK_RSA, sv | ed, pkcs1_scheme, no_hash},
    {CKM_RSA_X_509, CKK_RSA, sv | ed, x509_scheme, no_hash},
    {CKM_SHA1_RSA_PKCS, CKK_RSA, sv, pkcs1_scheme, sha1},
    {CKM_SHA224_RSA_PKCS, CKK_RSA, sv, pkcs1_scheme, sha224},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, sv, pkcs1_scheme, sha256},
    {CKM_SHA384_RSA_PKCS, CKK_RSA, sv, pkcs1_scheme, sha384},
    {CKM_SHA512_RSA_PKCS, CKK_RSA, sv, pkcs1_scheme, sha512},
    {CKM_RSA_PKCS_PSS, CKK_RSA, sv, pss_scheme, no_hash},
    {CKM_SHA1_RSA_PKCS_PSS, CKK_RSA, sv, pss_scheme, sha1},
    {CKM_SHA224_RSA_PKCS_PSS, CKK_RSA, sv, pss_scheme, sha224},
    {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, sv, pss_scheme, sha256},
    {CKM_SHA384_RSA_PKCS_PSS, CKK_RSA, sv, pss_scheme, sha384},
    {CKM_SHA512_RSA_PKCS_PSS, CKK_RSA, sv, pss_scheme, sha512},
    {CKM_RSA_PKCS_OAEP, CKK_RSA, ed, oaep_scheme, no_hash},
    {CKM_EC_KEY_PAIR_GEN, CKK_EC, CKF_GENERATE_KEY_PAIR | ec_flags, keygen_scheme, no_hash},
    {CKM_ECDSA, CKK_EC, sv | ec_flags, ecdsa_scheme, no_hash},
    {CKM_ECDSA_SHA1, CKK_EC, sv | ec_flags, ecdsa_scheme, sha1},
    {CKM_ECDSA_SHA224, CKK_EC, sv | ec_flags, ecdsa_scheme, sha224},
    {CKM_ECDSA_SHA256, CKK_EC, sv | ec_flags, ecdsa_scheme, sha256},
    {CKM_ECDSA_SHA384, CKK_EC, sv | ec_flags, ecdsa_scheme, sha384},
    {CKM_ECDSA_SHA512, CKK_EC, sv | ec_flags, ecdsa_scheme, sha512},
    {CKM_ECDH1_DERIVE, CKK_EC, CKF_DERIVE | ec_flags, derive_scheme, no_hash},
    {CKM_SHA_1, CKK_VENDOR_DEFINED, CKF_DIGEST, digest_scheme, sha1},
    {CKM_SHA224, CKK_VENDOR_DEFINED, CKF_DIGEST, digest_scheme, sha224},
    {CKM_SHA256, CKK_VENDOR_DEFINED, CKF_DIGEST, digest_scheme, sha256},
    {CKM_SHA384, CKK_VENDOR_DEFINED, CKF_DIGEST, digest_scheme, sha384},
    {CKM_SHA512, CKK_VENDOR_DEFINED, CKF_DIGEST, digest_scheme, sha512},
};
// The header declares the array without a bound, so other sources cannot take its sizeof and need
// this count.
const size_t mechanism_row_count = sizeof mechanism_rows / sizeof mechanism_rows[0];

// A linear scan over a table in which each type occurs once. The row returned is static, so an
// operation can keep the pointer without owning it.
const mechanism_row *mechanism_find(CK_MECHANISM_TYPE type) noexcept {
  for (const mechanism_row &row : mechanism_rows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

void mechanism_info(const mechanism_row *row, CK_MECHANISM_INFO *info) noexcept {
  if (row->key_type == CKK_RSA) {
    info->ulMinKeySize = key_rsa_least_bits;
    info->ulMaxKeySize = key_rsa_most_bits;
  } else if (row->key_type == CKK_EC) {
    // The smallest and largest supported curves, P-256 and P-521, in bits.
    info->ulMinKeySize = 256;
    info->ulMaxKeySize = 521;
  } else {
    info->ulMinKeySize = 0;
    info->ulMaxKeySize = 0;
  }
  info->flags = row->flags;
}

// Turns the use into its one CKF_ flag and tests the row's flags for it. CKM_RSA_PKCS_OAEP has
// only the ed flags, so it answers true for encrypt and decrypt and false for sign, verify and
// digest.
bool mechanism_does(const mechanism_row *row, key_use use) noexcept {
  const CK_FLAGS want = use == key_use::sign      ? CKF_SIGN
                        : use == key_use::verify  ? CKF_VERIFY
                        : use == key_use::encrypt ? CKF_ENCRYPT
                        : use == key_use::decrypt ? CKF_DECRYPT
                                                  : CKF_DIGEST;
  return (row->flags & want) != 0;
}

namespace {

// Hashes data, or finishes the operation's own hash when final.
bool message_hash(key_op *op, const CK_BYTE *data, CK_ULONG length, bool final,
                  unsigned char *out) noexcept {
  // Single-part data still has to go into the context; with final the updates have already put it
  // there, and data is not looked at. Either way EVP_DigestFinal_ex ends the context, which takes
  // no more data without a new init, so an operation yields one hash.
  if (!final) {
    return crypto.EVP_DigestUpdate(op->md, data, length) == 1 &&
           crypto.EVP_DigestFinal_ex(op->md, out, nullptr) == 1;
  }
  return crypto.EVP_DigestFinal_ex(op->md, out, nullptr) == 1;
}

// The mechanism's parameters into op: PSS's and OAEP's are RSA's to read.
CK_RV read_params(key_op *op, const CK_MECHANISM *mechanism) noexcept {
  const int scheme = op->row->scheme;
  if (scheme == pss_scheme) return read_pss_params(op, mechanism);
  if (scheme == oaep_scheme) return read_oaep_params(op, mechanism);
  // The other mechanisms take no parameter.
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  // For these mechanisms the row's hash is also the scheme's. A raw PSS or OAEP row says no_hash,
  // and there op->hash has to come from the parameters instead.
  op->hash = op->row->hash;
  return CKR_OK;
}

}  // namespace

// Builds the operation in steps: own reference to the key, parameters, then the digest context if
// the row hashes. *out is written only on success; a failure at a later step goes through
// key_op_end, which can take a half-built operation because calloc left the unset pointers null.
CK_RV key_op_start(key_use use, const CK_MECHANISM *mechanism, const mechanism_row *row,
                   key_material *key, key_op **out) noexcept {
  auto *op = static_cast<key_op *>(calloc(1, sizeof(key_op)));
  if (op == nullptr) return CKR_HOST_MEMORY;
  op->use = use;
  op->row = row;
  // The operation holds its own reference, so the key outlives the destruction of its object while
  // the operation is still running. key_op_end gives it back.
  op->key = key != nullptr ? key_hold(key) : nullptr;
  op->hash = row->hash;
  CK_RV rv = row->scheme == digest_scheme ? CKR_OK : read_params(op, mechanism);
  // A digest skips read_params, so the rule that it takes no parameter is checked here.
  if (rv == CKR_OK && row->scheme == digest_scheme &&
      (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0))
    rv = CKR_MECHANISM_PARAM_INVALID;
  if (rv == CKR_OK && row->hash != no_hash) {
    op->md = new_md(row->hash);
    if (op->md == nullptr) rv = CKR_HOST_MEMORY;
  }
  if (rv != CKR_OK) {
    key_op_end(op);
    return rv;
  }
  *out = op;
  return CKR_OK;
}

// Frees what the operation owns, whatever stage it reached: free and key_drop accept null, and the
// digest context is tested first. The row is static and stays.
void key_op_end(key_op *op) noexcept {
  if (op == nullptr) return;
  if (op->md != nullptr) crypto.EVP_MD_CTX_free(op->md);
  free(op->label);
  key_drop(op->key);
  free(op);
}

key_use key_op_use(const key_op *op) noexcept { return op->use; }

// The digest case has to come first, since a digest has no key to read. An ECDSA signature is r
// and s, each key->size bytes: 2 * 32 = 64 for P-256 and 2 * 66 = 132 for P-521. RSA results are
// as long as the modulus, 256 bytes for 2048 bits.
CK_ULONG key_op_output_length(const key_op *op) noexcept {
  if (op->row->scheme == digest_scheme) return hashes[op->row->hash].size;
  if (op->key->type == CKK_EC) return 2 * op->key->size;
  return op->key->size;
}

CK_RV key_op_update(key_op *op, const CK_BYTE *data, CK_ULONG length) noexcept {
  if (op->md == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return crypto.EVP_DigestUpdate(op->md, data, length) == 1 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV key_op_digest(key_op *op, const CK_BYTE *data, CK_ULONG length, bool final,
                    CK_BYTE *out) noexcept {
  return message_hash(op, data, length, final, out) ? CKR_OK : CKR_DEVICE_ERROR;
}

// First settles what is to be signed (tbs): the hash made here, or the caller's data for a no_hash
// row. Then the scheme signs it. out must have room for key_op_output_length bytes, because no
// length is passed in to check.
CK_RV key_op_sign(key_op *op, const CK_BYTE *data, CK_ULONG length, bool final,
                  CK_BYTE *out) noexcept {
  key_material *key = op->key;
  unsigned char digest[most_hash];
  const bool hashing = op->row->hash != no_hash;
  if (hashing && !message_hash(op, data, length, final, digest)) return CKR_DEVICE_ERROR;
  const unsigned char *tbs = hashing ? digest : data;
  const size_t tbs_length = hashing ? hashes[op->row->hash].size : length;
  switch (op->row->scheme) {
    case pkcs1_scheme: {
      // PKCS #1 v1.5 padding takes at least 11 bytes: 00 01, eight bytes of FF and a 00. A
      // 2048-bit key therefore takes at most 256 - 11 = 245 bytes of raw data.
      if (!hashing && tbs_length > key->size - 11) return CKR_DATA_LEN_RANGE;
      EVP_PKEY_CTX *ctx = pkey_ctx(key, crypto.EVP_PKEY_sign_init, crypto_pkcs1_padding);
      if (ctx == nullptr) return CKR_DEVICE_ERROR;
      // Naming the hash makes libcrypto wrap the digest in a DigestInfo before padding. A raw
      // CKM_RSA_PKCS call leaves it unset, so the data is padded exactly as given and the caller
      // supplies any DigestInfo. If the DigestInfo does not fit, as with SHA-512 (19 + 64 = 83
      // bytes) under a 64-byte modulus, EVP_PKEY_sign fails and the result is CKR_DEVICE_ERROR.
      bool ok = !hashing || crypto.EVP_PKEY_CTX_set_signature_md(ctx, hashes[op->hash].md()) == 1;
      size_t n = key->size;
      ok = ok && crypto.EVP_PKEY_sign(ctx, out, &n, tbs, tbs_length) == 1 && n == key->size;
      crypto.EVP_PKEY_CTX_free(ctx);
      crypto.ERR_clear_error();
      return ok ? CKR_OK : CKR_DEVICE_ERROR;
    }
    case x509_scheme: {
      unsigned char block[key_most_modulus_bytes];
      if (!padded_to_modulus(key, data, length, block)) return CKR_DATA_LEN_RANGE;
      return rsa_private_raw(key, block, out);
    }
    case pss_scheme:
      // Raw PSS gets a finished hash from the caller, so its length must be that of the hash named
      // in the parameters: 32 bytes for SHA-256.
      if (!hashing && tbs_length != hashes[op->hash].size) return CKR_DATA_LEN_RANGE;
      return pss_sign(op, tbs, out);
    case ecdsa_scheme:
      return ecdsa_sign(op, tbs, tbs_length, out);
    default:
      return CKR_FUNCTION_NOT_SUPPORTED;
  }
}

// Chooses tbs the same way as key_op_sign, then lets libcrypto compare, except that ECDSA goes to
// ecdsa_verify. The signature's length is checked before anything is hashed, so a wrong length is
// reported as such and not as a bad signature.
CK_RV key_op_verify(key_op *op, const CK_BYTE *data, CK_ULONG length, bool final,
                    const CK_BYTE *signature, CK_ULONG signature_length) noexcept {
  key_material *key = op->key;
  if (signature_length != key_op_output_length(op)) return CKR_SIGNATURE_LEN_RANGE;
  unsigned char digest[most_hash];
  const bool hashing = op->row->hash != no_hash;
  if (hashing && !message_hash(op, data, length, final, digest)) return CKR_DEVICE_ERROR;
  const unsigned char *tbs = hashing ? digest : data;
  const size_t tbs_length = hashing ? hashes[op->row->hash].size : length;
  if (op->row->scheme == ecdsa_scheme) return ecdsa_verify(key, tbs, tbs_length, signature);
  unsigned char block[key_most_modulus_bytes];
  int padding = crypto_pkcs1_padding;
  if (op->row->scheme == x509_scheme) {
    if (!padded_to_modulus(key, data, length, block)) return CKR_DATA_LEN_RANGE;
    tbs = block;
    padding = crypto_no_padding;
  } else if (op->row->scheme == pss_scheme) {
    if (!hashing && tbs_length != hashes[op->hash].size) return CKR_DATA_LEN_RANGE;
    padding = crypto_pss_padding;
  } else if (!hashing && tbs_length > key->size - 11) {
    return CKR_DATA_LEN_RANGE;
  }
  EVP_PKEY_CTX *ctx = pkey_ctx(key, crypto.EVP_PKEY_verify_init, padding);
  if (ctx == nullptr) return CKR_DEVICE_ERROR;
  bool ok = true;
  if (op->row->scheme == pss_scheme) {
    // The verifier needs the same hash, MGF1 hash and salt length that the parameters gave the
    // signer. How the salt was derived does not matter here, since PSS verification recovers it
    // from the signature.
    ok = crypto.EVP_PKEY_CTX_set_signature_md(ctx, hashes[op->hash].md()) == 1 &&
         crypto.EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, hashes[op->mgf_hash].md()) == 1 &&
         crypto.EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(op->salt_length)) == 1;
  } else if (hashing) {
    ok = crypto.EVP_PKEY_CTX_set_signature_md(ctx, hashes[op->hash].md()) == 1;
  }
  // For raw RSA tbs is the padded block, so its length is the modulus's and not the caller's. The
  // -1 only fills verdict when the setup failed; that case returns CKR_DEVICE_ERROR, while any
  // verdict of EVP_PKEY_verify other than 1 counts as an invalid signature.
  const int verdict =
      ok ? crypto.EVP_PKEY_verify(ctx, signature, signature_length, tbs,
                                  op->row->scheme == x509_scheme ? key->size : tbs_length)
         : -1;
  crypto.EVP_PKEY_CTX_free(ctx);
  // libcrypto's error queue belongs to the thread, which is the calling application's. Clearing it
  // keeps a failure here from showing up in the application's own later error checks.
  crypto.ERR_clear_error();
  if (!ok) return CKR_DEVICE_ERROR;
  return verdict == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV key_op_encrypt(key_op *op, const CK_BYTE *data, CK_ULONG length, CK_BYTE *out,
                     CK_ULONG *out_length) noexcept {
  key_material *key = op->key;
  if (op->row->scheme == x509_scheme) {
    unsigned char block[key_most_modulus_bytes];
    if (!padded_to_modulus(key, data, length, block)) return CKR_DATA_LEN_RANGE;
    EVP_PKEY_CTX *ctx = pkey_ctx(key, crypto.EVP_PKEY_encrypt_init, crypto_no_padding);
    if (ctx == nullptr) return CKR_DEVICE_ERROR;
    size_t n = key->size;
    const bool ok = crypto.EVP_PKEY_encrypt(ctx, out, &n, block, key->size) == 1;
    crypto.EVP_PKEY_CTX_free(ctx);
    crypto.ERR_clear_error();
    *out_length = n;
    return ok ? CKR_OK : CKR_DEVICE_ERROR;
  }
  EVP_PKEY_CTX *ctx;
  if (op->row->scheme == oaep_scheme) {
    // OAEP spends two hash lengths and two bytes on its encoding: with 2048 bits and SHA-256 at
    // most 256 - 64 - 2 = 190 bytes of data fit. op->hash is the parameters' hash, as the OAEP row
    // has none.
    if (length > key->size - 2 * hashes[op->hash].size - 2) return CKR_DATA_LEN_RANGE;
    ctx = oaep_ctx(op, crypto.EVP_PKEY_encrypt_init);
  } else {
    if (length > key->size - 11) return CKR_DATA_LEN_RANGE;
    ctx = pkey_ctx(key, crypto.EVP_PKEY_encrypt_init, crypto_pkcs1_padding);
  }
  if (ctx == nullptr) return CKR_DEVICE_ERROR;
  size_t n = key->size;
  const bool ok = crypto.EVP_PKEY_encrypt(ctx, out, &n, data, length) == 1;
  crypto.EVP_PKEY_CTX_free(ctx);
  crypto.ERR_clear_error();
  *out_length = n;
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

// An RSA ciphertext is exactly as long as the modulus, so other lengths are refused before
// libcrypto is asked. out needs key->size bytes whatever the plaintext's length, because that is
// the room n announces. *out_length is set only on success, to the length without padding; raw RSA
// has none to remove.
CK_RV key_op_decrypt(key_op *op, const CK_BYTE *data, CK_ULONG length, CK_BYTE *out,
                     CK_ULONG *out_length) noexcept {
  key_material *key = op->key;
  if (length != key->size) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  EVP_PKEY_CTX *ctx;
  if (op->row->scheme == oaep_scheme)
    ctx = oaep_ctx(op, crypto.EVP_PKEY_decrypt_init);
  else
    ctx = pkey_ctx(key, crypto.EVP_PKEY_decrypt_init,
                   op->row->scheme == x509_scheme ? crypto_no_padding : crypto_pkcs1_padding);
  if (ctx == nullptr) return CKR_DEVICE_ERROR;
  size_t n = key->size;
  const bool ok = crypto.EVP_PKEY_decrypt(ctx, out, &n, data, length) == 1;
  crypto.EVP_PKEY_CTX_free(ctx);
  crypto.ERR_clear_error();
  if (!ok) return CKR_ENCRYPTED_DATA_INVALID;
  *out_length = n;
  return CKR_OK;
}

// Builds a temporary public key from the peer's point on this key's own curve, so a point that
// key_from_ec_public cannot take for that curve is a parameter error. The secret is the bare ECDH
// result, one coordinate long: 32 bytes for P-256, 66 for P-521.
CK_RV key_ecdh(key_material *key, const CK_MECHANISM *mechanism, unsigned char **secret,
               size_t *secret_length) noexcept {
  CK_ECDH1_DERIVE_PARAMS params;
  if (!parameter_as(mechanism, &params)) return CKR_MECHANISM_PARAM_INVALID;
  // The bound leaves room for the longest point: P-521's is 1 + 2 * 66 = 133 bytes, and 136 inside
  // a DER OCTET STRING with its three-byte header, against a limit of 137.
  if (params.kdf != CKD_NULL || params.ulSharedDataLen != 0 || params.pPublicData == nullptr ||
      params.ulPublicDataLen == 0 || params.ulPublicDataLen > 4 + 2 * 66 + 1)
    return CKR_MECHANISM_PARAM_INVALID;
  key_material *peer = key_from_ec_public(key->curve->oid, key->curve->oid_length,
                                          params.pPublicData, params.ulPublicDataLen);
  if (peer == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  EVP_PKEY_CTX *ctx = pkey_ctx(key, crypto.EVP_PKEY_derive_init, 0);
  CK_RV rv = CKR_DEVICE_ERROR;
  size_t n = key->size;
  auto *bytes = static_cast<unsigned char *>(malloc(n));
  if (ctx != nullptr && bytes != nullptr && crypto.EVP_PKEY_derive_set_peer(ctx, peer->pkey) == 1 &&
      crypto.EVP_PKEY_derive(ctx, bytes, &n) == 1) {
    *secret = bytes;
    *secret_length = n;
    // Ownership has passed to the caller, so the free below must find null. On failure it releases
    // the buffer and *secret stays untouched.
    bytes = nullptr;
    rv = CKR_OK;
  }
  free(bytes);
  if (ctx != nullptr) crypto.EVP_PKEY_CTX_free(ctx);
  crypto.ERR_clear_error();
  key_drop(peer);
  return rv;
}
