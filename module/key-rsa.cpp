// RSA's own arithmetic over libcrypto's digests and raw RSA: MGF1, PSS encoding with its
// derived salt, the raw private operation, and OAEP's context, from the parameters read here.
#include "key-rsa.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "key-op.h"

namespace {

// Turns PSS and OAEP parameters into a key_op and then uses that state to build signatures and
// encryption contexts. The two readers run first, with op's key already set (and its row for PSS),
// and reduce each hash to an index into hashes. pss_sign encodes a message hash by calling mgf1
// twice, once for the salt and once for the mask, and ends in rsa_private_raw. oaep_ctx leaves the
// padding to libcrypto and only hands it the hashes and label stored in op.
int hash_of_mechanism(CK_MECHANISM_TYPE type) noexcept {
  for (int i = 0; i < 5; i++) {
    if (hashes[i].mechanism == type) return i;
  }
  return no_hash;
}
// Looked up apart from the message's hash, so the two may differ. An unknown value gives no_hash,
// -1, which must be refused before it indexes hashes.
int hash_of_mgf(CK_RSA_PKCS_MGF_TYPE mgf) noexcept {
  for (int i = 0; i < 5; i++) {
    if (hashes[i].mgf == mgf) return i;
  }
  return no_hash;
}

// MGF1 over seed into length bytes at out (xor: into what out holds).
bool mgf1(int hash, const unsigned char *seed, size_t seed_length, unsigned char *out,
          size_t length, bool xor_into) noexcept {
  EVP_MD_CTX *md = crypto.EVP_MD_CTX_new();
  if (md == nullptr) return false;
  unsigned char block[most_hash];
  bool ok = true;
  // Each round hashes seed and a big-endian counter, and the last block is cut to fit: 223 bytes
  // with SHA-256 take seven rounds, the seventh giving 31 bytes.
  for (uint32_t counter = 0, done = 0; ok && done < length; counter++) {
    const unsigned char c[4] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    ok = crypto.EVP_DigestInit_ex(md, hashes[hash].md(), nullptr) == 1 &&
         crypto.EVP_DigestUpdate(md, seed, seed_length) == 1 &&
         crypto.EVP_DigestUpdate(md, c, 4) == 1 &&
         crypto.EVP_DigestFinal_ex(md, block, nullptr) == 1;
    for (size_t i = 0; ok && i < hashes[hash].size && done < length; i++, done++)
      out[done] = xor_into ? out[done] ^ block[i] : block[i];
  }
  crypto.EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

CK_RV rsa_private_raw(key_material *key, const unsigned char *in, unsigned char *out) noexcept {
  EVP_PKEY_CTX *ctx = pkey_ctx(key, crypto.EVP_PKEY_sign_init, crypto_no_padding);
  if (ctx == nullptr) return CKR_DEVICE_ERROR;
  size_t n = key->size;
  // n goes in as the room at out and comes back as the length written; without padding both must
  // equal the key's size.
  const bool ok = crypto.EVP_PKEY_sign(ctx, out, &n, in, key->size) == 1 && n == key->size;
  crypto.EVP_PKEY_CTX_free(ctx);
  crypto.ERR_clear_error();
  return ok ? CKR_OK : CKR_DATA_INVALID;
}

bool padded_to_modulus(const key_material *key, const CK_BYTE *data, CK_ULONG length,
                       unsigned char *out) noexcept {
  // Must come first: a longer length would wrap the subtraction below.
  if (length > key->size) return false;
  memset(out, 0, key->size - length);
  // Empty data may come with a null pointer, so the copy is skipped and out stays all zeros, which
  // is below the modulus.
  if (length > 0) memcpy(out + key->size - length, data, length);
  // Compared with the modulus, which has no leading zeros and is key->size bytes long.
  return key->modulus_length == key->size && memcmp(out, key->modulus, key->size) < 0;
}

CK_RV pss_sign(key_op *op, const unsigned char *m_hash, unsigned char *out) noexcept {
  key_material *key = op->key;
  const size_t h_len = hashes[op->hash].size, s_len = op->salt_length;
  const size_t em_bits = static_cast<size_t>(key->bits) - 1, em_len = (em_bits + 7) / 8;
  // Keeps db_len - s_len - 1 below from wrapping: the block needs room for the hash, the salt,
  // 0x01 and 0xbc.
  if (em_len < h_len + s_len + 2) return CKR_KEY_SIZE_RANGE;
  unsigned char em[key_most_modulus_bytes];
  // The salt: MGF1 over the modulus and the message's hash.
  unsigned char seed[key_most_modulus_bytes + most_hash];
  memcpy(seed, key->modulus, key->modulus_length);
  memcpy(seed + key->modulus_length, m_hash, h_len);
  unsigned char salt[key_most_modulus_bytes];
  // The salt is stretched with the message's hash, not mgf_hash, and nothing in it is random: the
  // same key, message hash and parameters give the same signature.
  if (s_len > 0 && !mgf1(op->hash, seed, key->modulus_length + h_len, salt, s_len, false))
    return CKR_DEVICE_ERROR;
  // H = Hash(0x00 * 8 || mHash || salt)
  unsigned char h[most_hash];
  static constexpr unsigned char zeros[8] = {};
  EVP_MD_CTX *md = new_md(op->hash);
  const bool hashed = md != nullptr && crypto.EVP_DigestUpdate(md, zeros, 8) == 1 &&
                      crypto.EVP_DigestUpdate(md, m_hash, h_len) == 1 &&
                      crypto.EVP_DigestUpdate(md, salt, s_len) == 1 &&
                      crypto.EVP_DigestFinal_ex(md, h, nullptr) == 1;
  if (md != nullptr) crypto.EVP_MD_CTX_free(md);
  if (!hashed) return CKR_DEVICE_ERROR;
  // EM = (PS || 0x01 || salt) xor MGF(H) || H || 0xbc, top bits cleared, left-padded to k.
  const size_t db_len = em_len - h_len - 1, lead = key->size - em_len;
  unsigned char *db = em + lead;
  memset(em, 0, key->size);
  db[db_len - s_len - 1] = 0x01;
  memcpy(db + db_len - s_len, salt, s_len);
  // db must be complete before this, since the mask is xored over it in place.
  if (!mgf1(op->mgf_hash, h, h_len, db, db_len, true)) return CKR_DEVICE_ERROR;
  // Keeps the number within em_bits and so below the modulus; for 2048 bits the shift is 1 and the
  // mask 0x7f.
  db[0] &= static_cast<unsigned char>(0xff >> (8 * em_len - em_bits));
  memcpy(db + db_len, h, h_len);
  db[db_len + h_len] = 0xbc;
  return rsa_private_raw(key, em, out);
}

CK_RV read_pss_params(key_op *op, const CK_MECHANISM *mechanism) noexcept {
  CK_RSA_PKCS_PSS_PARAMS params;
  if (!parameter_as(mechanism, &params)) return CKR_MECHANISM_PARAM_INVALID;
  op->hash = hash_of_mechanism(params.hashAlg);
  op->mgf_hash = hash_of_mgf(params.mgf);
  // The salt's bound is checked before the sum below, so that sum cannot overflow.
  if (op->hash == no_hash || op->mgf_hash == no_hash ||
      (op->row->hash != no_hash && op->row->hash != op->hash) ||
      params.sLen > key_most_modulus_bytes)
    return CKR_MECHANISM_PARAM_INVALID;
  op->salt_length = params.sLen;
  const size_t em_len = (static_cast<size_t>(op->key->bits) - 1 + 7) / 8;
  // A 1024-bit key with SHA-512 has em_len 128, so the longest salt accepted is 62 bytes.
  if (em_len < hashes[op->hash].size + op->salt_length + 2) return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

CK_RV read_oaep_params(key_op *op, const CK_MECHANISM *mechanism) noexcept {
  CK_RSA_PKCS_OAEP_PARAMS params;
  if (!parameter_as(mechanism, &params)) return CKR_MECHANISM_PARAM_INVALID;
  op->hash = hash_of_mechanism(params.hashAlg);
  op->mgf_hash = hash_of_mgf(params.mgf);
  // A source of 0 passes only when no label comes with it.
  const bool source_ok =
      params.source == CKZ_DATA_SPECIFIED ||
      (params.source == 0 && params.pSourceData == nullptr && params.ulSourceDataLen == 0);
  if (op->hash == no_hash || op->mgf_hash == no_hash || !source_ok ||
      (params.pSourceData == nullptr && params.ulSourceDataLen != 0) ||
      params.ulSourceDataLen > 0x10000)
    return CKR_MECHANISM_PARAM_INVALID;
  // OAEP spends two hashes and two bytes on overhead, 66 bytes for SHA-256; a key of exactly that
  // size can carry only an empty message.
  if (op->key->size < 2 * hashes[op->hash].size + 2) return CKR_KEY_SIZE_RANGE;
  if (params.ulSourceDataLen > 0) {
    op->label = static_cast<unsigned char *>(malloc(params.ulSourceDataLen));
    if (op->label == nullptr) return CKR_HOST_MEMORY;
    // Copied so that op does not depend on the caller's buffer after this returns.
    memcpy(op->label, params.pSourceData, params.ulSourceDataLen);
    op->label_length = params.ulSourceDataLen;
  }
  return CKR_OK;
}

EVP_PKEY_CTX *oaep_ctx(key_op *op, int (*init)(EVP_PKEY_CTX *)) noexcept {
  EVP_PKEY_CTX *ctx = pkey_ctx(op->key, init, crypto_oaep_padding);
  if (ctx == nullptr) return nullptr;
  // These setters need OAEP padding already in place, which pkey_ctx has set after init.
  bool ok = crypto.EVP_PKEY_CTX_set_rsa_oaep_md(ctx, hashes[op->hash].md()) == 1 &&
            crypto.EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, hashes[op->mgf_hash].md()) == 1;
  if (ok && op->label_length > 0) {
    // libcrypto takes the label over, and frees it with its own allocator.
    void *label = crypto.CRYPTO_malloc(op->label_length, __FILE__, __LINE__);
    ok = label != nullptr;
    if (ok) {
      memcpy(label, op->label, op->label_length);
      ok = crypto.EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label,
                                                   static_cast<int>(op->label_length)) == 1;
    }
  }
  if (!ok) {
    crypto.EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}
