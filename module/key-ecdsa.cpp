// ECDSA over libcrypto's curve arithmetic: signing with RFC 6979's nonce, made with HMAC by hand
// and inverted blinded (inverse-mod.h), and verifying r || s as libcrypto's DER signature.
#include "key-ecdsa.h"

#include <string.h>

#include <initializer_list>

#include "inverse-mod.h"
#include "key-op.h"

namespace {

// HMAC over the hash, by hand: the RFC 6979 loop calls it a dozen times per signature. Each key
// absorbs its pads once into two contexts that every call copies, since starting a digest afresh
// looks the algorithm up again each time.
struct hmac {
  // Index into hashes, which gives the digest, its block size and its output size.
  int hash;
  // md is the working context of one run; inner and outer change in rekey alone. The code that
  // creates them also frees them, as there is no destructor.
  EVP_MD_CTX *md, *inner, *outer;
  unsigned char key[most_hash];
  // Sticky: after one failed step the later ones are skipped and the output buffers mean nothing,
  // so a caller may run a whole sequence and test this once at the end.
  bool ok = true;
  // Call after each change of key.
  void rekey() noexcept {
    const hash_info &h = hashes[hash];
    unsigned char pad[128];
    // HMAC extends the key with zeros to a full block, and 0 ^ 0x36 is 0x36, so filling the block
    // first and then mixing in h.size key bytes gives the padded key. h.block must not exceed the
    // 128 bytes of pad.
    memset(pad, 0x36, h.block);
    for (size_t i = 0; i < h.size; i++) pad[i] ^= key[i];
    ok = ok && crypto.EVP_DigestInit_ex(inner, h.md(), nullptr) == 1 &&
         crypto.EVP_DigestUpdate(inner, pad, h.block) == 1;
    memset(pad, 0x5c, h.block);
    for (size_t i = 0; i < h.size; i++) pad[i] ^= key[i];
    ok = ok && crypto.EVP_DigestInit_ex(outer, h.md(), nullptr) == 1 &&
         crypto.EVP_DigestUpdate(outer, pad, h.block) == 1;
    crypto_cleanse(pad, sizeof pad);
  }
  // Computes HMAC over the parts joined in order, under the key of the last rekey. out may be one
  // of the parts, as when v is replaced by its own HMAC: the parts are absorbed before out is
  // written.
  void run(const unsigned char *const *parts, const size_t *lengths, size_t count,
           unsigned char *out) noexcept {
    unsigned char inner_hash[most_hash];
    ok = ok && crypto.EVP_MD_CTX_copy_ex(md, inner) == 1;
    for (size_t i = 0; ok && i < count; i++)
      ok = crypto.EVP_DigestUpdate(md, parts[i], lengths[i]) == 1;
    ok = ok && crypto.EVP_DigestFinal_ex(md, inner_hash, nullptr) == 1 &&
         crypto.EVP_MD_CTX_copy_ex(md, outer) == 1 &&
         crypto.EVP_DigestUpdate(md, inner_hash, hashes[hash].size) == 1 &&
         crypto.EVP_DigestFinal_ex(md, out, nullptr) == 1;
  }
};

// bits2int of RFC 6979 into rlen bytes: the leftmost qlen bits of the input as a number.
void bits_to_int(const unsigned char *in, size_t in_length, size_t qlen, unsigned char *out,
                 size_t rlen) noexcept {
  memset(out, 0, rlen);
  // A short input keeps its value and gets zeros in front: a 32-byte digest for a 521-bit order
  // (rlen 66) lands after 34 zero bytes.
  if (in_length * 8 <= qlen) {
    memcpy(out + rlen - in_length, in, in_length);
    return;
  }
  memcpy(out, in, rlen);
  // With rlen the order's length in whole bytes, the shift is 0 to 7. For qlen 521, rlen is 66 and
  // the shift is 528 - 521 = 7, which drops the lowest 7 of the bits copied.
  const size_t shift = rlen * 8 - qlen;
  if (shift == 0) return;
  // Runs from the last byte to the first, because each byte takes its high bits from the one
  // before it, which must not have been shifted yet.
  for (size_t i = rlen; i-- > 0;) {
    const unsigned high = i > 0 ? out[i - 1] : 0;
    out[i] = static_cast<unsigned char>((out[i] >> shift) | (high << (8 - shift)));
  }
}

// The mechanism's own hash wins. Without one, the digest's length picks the HMAC hash, and a
// length that fits no entry falls back to SHA-256.
int ecdsa_hash_for(const key_op *op, size_t digest_length) noexcept {
  if (op->row->hash != no_hash) return op->row->hash;
  for (int i = 0; i < 5; i++) {
    if (hashes[i].size == digest_length) return i;
  }
  return sha256;
}

}  // namespace

// Derives the nonce from the private scalar and the digest, then computes r and s, trying up to 64
// candidates. out needs 2 * rlen bytes and is written on success alone. Failures do not return
// early but clear ok, so that the cleanup at the end runs on each path.
CK_RV ecdsa_sign(key_op *op, const unsigned char *digest, size_t digest_length,
                 unsigned char *out) noexcept {
  key_material *key = op->key;
  const size_t rlen = key->size, qlen = static_cast<size_t>(key->bits);
  const BIGNUM *order = crypto.EC_GROUP_get0_order(key->group);
  // 66 bytes hold a number of 521 bits, the longest order among the supported curves.
  unsigned char x[66], h1[66], e_bytes[66], t[66 + most_hash];
  crypto.BN_bn2binpad(key->scalar, x, static_cast<int>(rlen));
  bits_to_int(digest, digest_length, qlen, e_bytes, rlen);
  BN_CTX *bn = crypto.BN_CTX_new();
  BIGNUM *e = crypto.BN_bin2bn(e_bytes, static_cast<int>(rlen), nullptr);
  BIGNUM *k = crypto.BN_new(), *r = crypto.BN_new(), *s = crypto.BN_new(), *blind = crypto.BN_new(),
         *tmp = crypto.BN_new(), *affine_x = crypto.BN_new();
  EC_POINT *point = crypto.EC_POINT_new(key->group);
  hmac mac{ecdsa_hash_for(op, digest_length),
           crypto.EVP_MD_CTX_new(),
           crypto.EVP_MD_CTX_new(),
           crypto.EVP_MD_CTX_new(),
           {}};
  bool ok = bn != nullptr && e != nullptr && k != nullptr && r != nullptr && s != nullptr &&
            blind != nullptr && tmp != nullptr && affine_x != nullptr && point != nullptr &&
            mac.md != nullptr && mac.inner != nullptr && mac.outer != nullptr;
  // h1 as bits2octets: bits2int, reduced mod q.
  ok = ok && crypto.BN_nnmod(tmp, e, order, bn) == 1;
  if (ok) crypto.BN_bn2binpad(tmp, h1, static_cast<int>(rlen));
  const size_t h_len = hashes[mac.hash].size;
  unsigned char v[most_hash];
  memset(v, 0x01, h_len);
  memset(mac.key, 0x00, h_len);
  if (ok) mac.rekey();
  const unsigned char zero = 0x00, one = 0x01;
  // Two seeding rounds, with 0x00 and then 0x01 between v and the secret. The order within a round
  // matters: the new key must be absorbed by rekey before v is recomputed under it.
  for (const unsigned char *separator : {&zero, &one}) {
    const unsigned char *parts[] = {v, separator, x, h1};
    const size_t lengths[] = {h_len, 1, rlen, rlen};
    if (ok) mac.run(parts, lengths, 4, mac.key);
    if (ok) mac.rekey();
    const unsigned char *again[] = {v};
    if (ok) mac.run(again, &h_len, 1, v);
  }
  bool done = false;
  for (int attempt = 0; ok && !done && attempt < 64; attempt++) {
    size_t got = 0;
    // Joins successive values of v until rlen bytes are there. With a 32-byte hash and rlen 66
    // that takes three runs, of which 32, 32 and 2 bytes are used.
    while (ok && got < rlen) {
      const unsigned char *parts[] = {v};
      mac.run(parts, &h_len, 1, v);
      const size_t take = rlen - got < h_len ? rlen - got : h_len;
      memcpy(t + got, v, take);
      got += take;
    }
    unsigned char k_bytes[66];
    bits_to_int(t, rlen, qlen, k_bytes, rlen);
    ok = ok && crypto.BN_bin2bn(k_bytes, static_cast<int>(rlen), k) != nullptr;
    crypto_cleanse(k_bytes, sizeof k_bytes);
    crypto.BN_set_flags(k, crypto_bn_consttime);
    // A candidate that is zero or not below the order is thrown away, not reduced, since reduction
    // would make some nonces likelier than others.
    if (ok && !crypto.BN_is_zero(k) && crypto.BN_cmp(k, order) < 0) {
      // r = (k G).x mod q; s = k^-1 (e + r d) mod q, the inverse taken of k times a random
      // blind, so that the inversion does not see k itself.
      ok = crypto.EC_POINT_mul(key->group, point, k, nullptr, nullptr, bn) == 1 &&
           crypto.EC_POINT_get_affine_coordinates(key->group, point, affine_x, nullptr, bn) == 1 &&
           crypto.BN_nnmod(r, affine_x, order, bn) == 1;
      // The blind: the nonce generator's next output, as unknown to an observer as k.
      unsigned char blind_bytes[66], product[66], inverse[66];
      got = 0;
      while (ok && got < rlen) {
        const unsigned char *parts[] = {v, &one};
        const size_t lengths[] = {h_len, 1};
        // The output goes to t and v stays as it was, so making the blind does not disturb the
        // sequence a retry continues from.
        mac.run(parts, lengths, 2, t);
        const size_t take = rlen - got < h_len ? rlen - got : h_len;
        memcpy(blind_bytes + got, t, take);
        got += take;
      }
      // For qlen 256 the mask is 0x7f, which clears the top bit; for qlen 521 it is 0x7f >> 7 = 0,
      // which clears the whole first byte. The blind is then below 2^(qlen - 1), hence below the
      // order.
      blind_bytes[0] &= 0x7f >> ((8 - qlen % 8) % 8);  // below the order's top bit
      blind_bytes[rlen - 1] |= 1;                      // and not zero
      ok = ok && crypto.BN_bin2bn(blind_bytes, static_cast<int>(rlen), blind) != nullptr &&
           crypto.BN_mod_mul(tmp, k, blind, order, bn) == 1 &&
           crypto.BN_bn2binpad(tmp, product, static_cast<int>(rlen)) == static_cast<int>(rlen) &&
           crypto.BN_bn2binpad(order, inverse, static_cast<int>(rlen)) == static_cast<int>(rlen);
      // inverse goes in holding the order and comes out holding the result, so inverse_mod must be
      // done reading its modulus before it writes. Multiplying by the blind again leaves k^-1:
      // with q = 11, k = 3 and blind = 5, the product is 4, its inverse 3, and 3 * 5 mod 11 = 4,
      // the inverse of 3.
      ok = ok && inverse_mod(product, inverse, rlen, inverse) &&
           crypto.BN_bin2bn(inverse, static_cast<int>(rlen), tmp) != nullptr &&
           crypto.BN_mod_mul(tmp, tmp, blind, order, bn) == 1 &&    // k^-1
           crypto.BN_mod_mul(s, r, key->scalar, order, bn) == 1 &&  // r d
           crypto.BN_mod_add(s, s, e, order, bn) == 1 &&            // e + r d
           crypto.BN_mod_mul(s, s, tmp, order, bn) == 1;
      done = ok && !crypto.BN_is_zero(r) && !crypto.BN_is_zero(s);
      crypto_cleanse(blind_bytes, sizeof blind_bytes);
      crypto_cleanse(product, sizeof product);
      crypto_cleanse(inverse, sizeof inverse);
    }
    if (ok && !done) {
      // RFC 6979's step after a rejected candidate: a new key from v and 0x00, then a new v, so
      // that the next attempt sees a different k.
      const unsigned char *parts[] = {v, &zero};
      const size_t lengths[] = {h_len, 1};
      mac.run(parts, lengths, 2, mac.key);
      mac.rekey();
      const unsigned char *again[] = {v};
      mac.run(again, &h_len, 1, v);
    }
  }
  // HMAC failures gather in mac.ok and do not reach ok inside the loop, so this test is what keeps
  // a signature made from a failed HMAC from being returned.
  ok = ok && mac.ok && done;
  if (ok) {
    crypto.BN_bn2binpad(r, out, static_cast<int>(rlen));
    crypto.BN_bn2binpad(s, out + rlen, static_cast<int>(rlen));
  }
  // x is the private scalar, and v with mac.key would let the nonces be computed again; a known
  // nonce gives away the key.
  crypto_cleanse(x, sizeof x);
  crypto_cleanse(v, sizeof v);
  crypto_cleanse(t, sizeof t);
  crypto_cleanse(mac.key, sizeof mac.key);
  for (EVP_MD_CTX *ctx : {mac.md, mac.inner, mac.outer}) {
    if (ctx != nullptr) crypto.EVP_MD_CTX_free(ctx);
  }
  if (point != nullptr) crypto.EC_POINT_free(point);
  for (BIGNUM *b : {e, k, r, s, blind, tmp, affine_x}) {
    if (b != nullptr) crypto.BN_clear_free(b);
  }
  if (bn != nullptr) crypto.BN_CTX_free(bn);
  crypto.ERR_clear_error();
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

namespace {

// One INTEGER of a DER ECDSA-Sig-Value from size big-endian bytes.
size_t der_integer(const unsigned char *bytes, size_t size, unsigned char *out) noexcept {
  // Leading zeros go, as DER wants the shortest form, but the last byte stays even if it is zero,
  // so that zero becomes 02 01 00.
  size_t skip = 0;
  while (skip + 1 < size && bytes[skip] == 0) skip++;
  // A set top bit would make the INTEGER negative, so a zero byte goes in front: the value 0x80
  // becomes 02 02 00 80.
  const bool pad = (bytes[skip] & 0x80) != 0;
  const size_t n = size - skip + (pad ? 1 : 0);
  size_t at = 0;
  out[at++] = 0x02;
  if (n >= 0x80) out[at++] = 0x81;
  out[at++] = static_cast<unsigned char>(n);
  if (pad) out[at++] = 0;
  memcpy(out + at, bytes + skip, size - skip);
  return at + size - skip;
}

}  // namespace

CK_RV ecdsa_verify(key_material *key, const unsigned char *digest, size_t digest_length,
                   const CK_BYTE *signature) noexcept {
  // Room for each integer's tag, up to two length bytes, a sign byte and 66 value bytes.
  unsigned char ints[2 * (3 + 67)];
  size_t n = der_integer(signature, key->size, ints);
  n += der_integer(signature + key->size, key->size, ints + n);
  unsigned char der[4 + sizeof ints];
  size_t at = 0;
  der[at++] = 0x30;
  // Lengths from 128 on need the long form. Two full P-521 integers take 2 * (2 + 66) = 136 bytes
  // and so use it; two of P-384 take at most 2 * (2 + 49) = 102 and do not.
  if (n >= 0x80) der[at++] = 0x81;
  der[at++] = static_cast<unsigned char>(n);
  memcpy(der + at, ints, n);
  EVP_PKEY_CTX *ctx = pkey_ctx(key, crypto.EVP_PKEY_verify_init, 0);
  if (ctx == nullptr) return CKR_DEVICE_ERROR;
  const int verdict = crypto.EVP_PKEY_verify(ctx, der, at + n, digest, digest_length);
  crypto.EVP_PKEY_CTX_free(ctx);
  crypto.ERR_clear_error();
  // libcrypto's error results, which are not 1 either, are also reported as an invalid signature.
  return verdict == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}
