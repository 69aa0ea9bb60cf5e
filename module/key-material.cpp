// Keys: decoding them from files, making them from attributes or anew, and what the record keeps.
// A public key from attributes goes through libcrypto's own SubjectPublicKeyInfo decoder, which
// checks the numbers and that an EC point is on its curve.
#include "key-material.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "der-writer.h"
#include "x509.h"

namespace {

// Turns key files, public numbers from attributes and generation requests into reference-counted
// key records. PEM is unwrapped to DER and attributes are written out as a SubjectPublicKeyInfo,
// so both go through from_der, while generated keys go straight to adopt. adopt takes over the
// libcrypto key and has fill check its kind and size and copy out the parts the record keeps
// ready. A new record carries one reference, which key_hold adds to and key_drop gives back, the
// last drop freeing it. Failures return null; the file path also gives its caller the reason.
constexpr unsigned char p256_oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr unsigned char p384_oid[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr unsigned char p521_oid[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
// The names must match what libcrypto reports as a key's group. The OID bytes carry their own tag
// and length, since they are compared with whole parameters and written into a key without a
// header being added.
constexpr key_curve curves[] = {
    {"prime256v1", crypto_nid_p256, 256, p256_oid, sizeof p256_oid},
    {"secp384r1", crypto_nid_p384, 384, p384_oid, sizeof p384_oid},
    {"secp521r1", crypto_nid_p521, 521, p521_oid, sizeof p521_oid},
};
constexpr unsigned char rsa_algorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                           0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr unsigned char ec_public_key_oid[] = {0x06, 0x07, 0x2a, 0x86, 0x48,
                                               0xce, 0x3d, 0x02, 0x01};

const key_curve *curve_named(const char *name) noexcept {
  for (const key_curve &c : curves) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

// Also takes a record that fill left half done: it was allocated zeroed, so a part not reached is
// null. The private scalar is wiped as it is freed.
void free_parts(key_material *key) noexcept {
  if (key->pkey != nullptr) crypto.EVP_PKEY_free(key->pkey);
  if (key->scalar != nullptr) crypto.BN_clear_free(key->scalar);
  if (key->group != nullptr) crypto.EC_GROUP_free(key->group);
  free(key->modulus);
  free(key->exponent);
  free(key->point);
  free(key->ec_point);
  free(key);
}

// Big-endian bytes without leading zeros, which the caller frees. 65537 has 17 bits and takes (17
// + 7) / 8 = 3 bytes; zero takes one zero byte. length is left unset when memory runs out.
unsigned char *bn_bytes(const BIGNUM *bn, size_t *length) noexcept {
  const int bits = crypto.BN_num_bits(bn);
  const size_t n = bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 1;
  auto *bytes = static_cast<unsigned char *>(malloc(n));
  if (bytes == nullptr) return nullptr;
  crypto.BN_bn2binpad(bn, bytes, static_cast<int>(n));
  *length = n;
  return bytes;
}

// Fills the record's ready parts from its pkey. False, with the reason, when the key is of a
// kind or size the mechanisms do not take.
bool fill(key_material *key, char *why, size_t why_size) noexcept {
  const int id = crypto.EVP_PKEY_get_base_id(key->pkey);
  key->bits = crypto.EVP_PKEY_get_bits(key->pkey);
  if (id == crypto_nid_rsa) {
    key->type = CKK_RSA;
    if (key->bits < key_rsa_least_bits || key->bits > key_rsa_most_bits) {
      snprintf(why, why_size, "an RSA key of %d bits (%d to %d are supported)", key->bits,
               key_rsa_least_bits, key_rsa_most_bits);
      return false;
    }
    // Rounded up to whole bytes: 2048 bits give 256, and 2049 give 257.
    key->size = (static_cast<size_t>(key->bits) + 7) / 8;
    BIGNUM *n = nullptr, *e = nullptr;
    const bool got = crypto.EVP_PKEY_get_bn_param(key->pkey, "n", &n) == 1 &&
                     crypto.EVP_PKEY_get_bn_param(key->pkey, "e", &e) == 1;
    if (got) {
      key->modulus = bn_bytes(n, &key->modulus_length);
      key->exponent = bn_bytes(e, &key->exponent_length);
    }
    // The getters allocate the numbers, and the first may have succeeded where the second failed,
    // so both are freed whatever the outcome; BN_free accepts null.
    crypto.BN_free(n);
    crypto.BN_free(e);
    if (!got || key->modulus == nullptr || key->exponent == nullptr) {
      snprintf(why, why_size, "the RSA key's numbers cannot be read");
      return false;
    }
    return true;
  }
  if (id != crypto_nid_ec) {
    // The kind only words the message; a type not listed here still shows its number.
    const char *kind = id == 116    ? "a DSA key"
                       : id == 1087 ? "an Ed25519 key"
                       : id == 1088 ? "an Ed448 key"
                       : id == 1034 ? "an X25519 key"
                       : id == 912  ? "an RSA-PSS key"
                       : id == 28   ? "a DH key"
                                    : "a key";
    snprintf(why, why_size, "%s of type %d (only RSA and EC keys are supported)", kind, id);
    return false;
  }
  key->type = CKK_EC;
  char group[64] = "";
  size_t group_length = 0;
  if (crypto.EVP_PKEY_get_utf8_string_param(key->pkey, "group", group, sizeof group,
                                            &group_length) != 1) {
    snprintf(why, why_size, "an EC key without a named curve (P-256, P-384, P-521 are supported)");
    return false;
  }
  key->curve = curve_named(group);
  if (key->curve == nullptr) {
    snprintf(why, why_size, "an EC key on %s (P-256, P-384, P-521 are supported)", group);
    return false;
  }
  // From here on the curve's own size counts, not what EVP_PKEY_get_bits reported. For P-521 that
  // gives (521 + 7) / 8 = 66 bytes for a coordinate.
  key->bits = key->curve->bits;
  key->size = (static_cast<size_t>(key->bits) + 7) / 8;
  key->group = crypto.EC_GROUP_new_by_curve_name(key->curve->nid);
  if (key->group == nullptr) {
    snprintf(why, why_size, "libcrypto has no curve %s", group);
    return false;
  }
  if (key->has_private) {
    if (crypto.EVP_PKEY_get_bn_param(key->pkey, "priv", &key->scalar) != 1) {
      snprintf(why, why_size, "the EC key's private scalar cannot be read");
      return false;
    }
    // Asks libcrypto for its constant-time paths where it computes with the private scalar.
    crypto.BN_set_flags(key->scalar, crypto_bn_consttime);
  }
  // The point as libcrypto holds it, then uncompressed whatever the file's form.
  unsigned char encoded[1 + 2 * 66];
  size_t encoded_length = 0;
  EC_POINT *point = crypto.EC_POINT_new(key->group);
  // Decoding into a point and encoding it again, rather than copying the bytes, gives a compressed
  // key the same stored form as an uncompressed one.
  bool ok = point != nullptr &&
            crypto.EVP_PKEY_get_octet_string_param(key->pkey, "encoded-pub-key", encoded,
                                                   sizeof encoded, &encoded_length) == 1 &&
            crypto.EC_POINT_oct2point(key->group, point, encoded, encoded_length, nullptr) == 1;
  if (ok) {
    key->point_length = 1 + 2 * key->size;
    key->point = static_cast<unsigned char *>(malloc(key->point_length));
    // point2oct returns the number of bytes it wrote, 0 on failure, so anything but the full
    // length counts as an error.
    ok = key->point != nullptr &&
         crypto.EC_POINT_point2oct(key->group, point, crypto_uncompressed, key->point,
                                   key->point_length, nullptr) == key->point_length;
  }
  if (point != nullptr) crypto.EC_POINT_free(point);
  if (!ok) {
    snprintf(why, why_size, "the EC key's public point cannot be read");
    return false;
  }
  // The second copy is the point wrapped as a DER OCTET STRING: for P-256 the 65-byte point gets
  // the header 04 41 and becomes 67 bytes.
  der_out octets;
  octets.header(0x04, key->point_length);
  octets.put(key->point, key->point_length);
  if (octets.failed) {
    snprintf(why, why_size, "out of memory");
    return false;
  }
  key->ec_point = octets.data;
  key->ec_point_length = octets.length;
  // The buffer now belongs to the record, so the writer must let go of it.
  octets.data = nullptr;
  return true;
}

// Takes ownership of pkey whatever the outcome: it is freed here when the record cannot be
// allocated, by free_parts when fill refuses it, and otherwise with the record. The caller must
// not free it afterwards.
key_material *adopt(EVP_PKEY *pkey, bool has_private, char *why, size_t why_size) noexcept {
  auto *key = static_cast<key_material *>(calloc(1, sizeof(key_material)));
  if (key == nullptr) {
    crypto.EVP_PKEY_free(pkey);
    snprintf(why, why_size, "out of memory");
    return nullptr;
  }
  key->pkey = pkey;
  key->has_private = has_private;
  // This first reference is the caller's, to be given back with key_drop.
  key->refs = 1;
  if (!fill(key, why, why_size)) {
    free_parts(key);
    return nullptr;
  }
  return key;
}

// The DER decoders, each of which must take the whole input.
key_material *from_der(const unsigned char *der, size_t length, char *why,
                       size_t why_size) noexcept {
  // The d2i functions take the length as a long, so a larger one would not survive the casts
  // below.
  if (length > static_cast<size_t>(LONG_MAX)) {
    snprintf(why, why_size, "is too large for a key");
    return nullptr;
  }
  const unsigned char *at = der;
  EVP_PKEY *pkey = crypto.d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(length));
  bool has_private = true;
  // The decoder moves at past what it consumed, so a difference here means trailing data. Such
  // input is refused at once and not tried as a public key.
  if (pkey != nullptr && at != der + length) {
    crypto.EVP_PKEY_free(pkey);
    crypto.ERR_clear_error();
    snprintf(why, why_size, "has %zu bytes after the key", static_cast<size_t>(der + length - at));
    return nullptr;
  }
  if (pkey == nullptr) {
    // The public decoder must start from the first byte again, wherever the failed private attempt
    // left at.
    at = der;
    pkey = crypto.d2i_PUBKEY(nullptr, &at, static_cast<long>(length));
    has_private = false;
    if (pkey != nullptr && at != der + length) {
      crypto.EVP_PKEY_free(pkey);
      crypto.ERR_clear_error();
      snprintf(why, why_size, "has %zu bytes after the key",
               static_cast<size_t>(der + length - at));
      return nullptr;
    }
  }
  // Needed on success too: a public key gets here after a failed private decode, whose errors
  // would otherwise stay in the thread's queue.
  crypto.ERR_clear_error();
  if (pkey == nullptr) {
    snprintf(why, why_size,
             "holds no key (a PKCS#8, RSA or EC private key, or a SubjectPublicKeyInfo)");
    return nullptr;
  }
  return adopt(pkey, has_private, why, why_size);
}

// The label of the PEM block starting at text ("-----BEGIN LABEL-----"), as a span.
bool pem_label(const char *text, size_t length, const char **label, size_t *label_length) noexcept {
  constexpr char begin[] = "-----BEGIN ";
  // sizeof counts the terminating zero of begin, hence the - 1. The length is tested first, so
  // memcmp stays within a short text.
  if (length < sizeof begin - 1 || memcmp(text, begin, sizeof begin - 1) != 0) return false;
  const char *start = text + sizeof begin - 1;
  // The label runs to the first hyphen, which is where the closing dashes start.
  const char *end = static_cast<const char *>(memchr(start, '-', length - (sizeof begin - 1)));
  if (end == nullptr) return false;
  *label = start;
  *label_length = static_cast<size_t>(end - start);
  return true;
}

bool label_is(const char *label, size_t length, const char *want) noexcept {
  return length == strlen(want) && memcmp(label, want, length) == 0;
}

// The text has a length and no promised terminator, which rules out strstr. Writing the bound as i
// + n <= length also keeps a text shorter than want from being read.
const char *find_text(const char *text, size_t length, const char *want) noexcept {
  const size_t n = strlen(want);
  for (size_t i = 0; i + n <= length; i++) {
    if (memcmp(text + i, want, n) == 0) return text + i;
  }
  return nullptr;
}

}  // namespace

// Takes the whole parameters byte for byte, so a curve given by explicit numbers is not recognised
// and gives null.
const key_curve *key_curve_of_params(const void *der, size_t length) noexcept {
  for (const key_curve &c : curves) {
    if (length == c.oid_length && memcmp(der, c.oid, length) == 0) return &c;
  }
  return nullptr;
}

key_material *key_from_file(const unsigned char *bytes, size_t length, char *why,
                            size_t why_size) noexcept {
  if (!pem_is(bytes, length)) return from_der(bytes, length, why, why_size);
  const char *text = reinterpret_cast<const char *>(bytes);
  // The first block that is not the EC parameters openssl ecparam writes before the key.
  const char *block = find_text(text, length, "-----BEGIN ");
  const char *label = nullptr;
  size_t label_length = 0;
  while (block != nullptr) {
    const size_t left = length - static_cast<size_t>(block - text);
    if (!pem_label(block, left, &label, &label_length)) break;
    if (!label_is(label, label_length, "EC PARAMETERS")) break;
    // Searching from block + 1 steps off the current marker, which would otherwise be found again
    // without end.
    block = find_text(block + 1, left - 1, "-----BEGIN ");
  }
  // label is still null when the first marker has no closing dashes.
  if (block == nullptr || label == nullptr) {
    snprintf(why, why_size, "holds no PEM key block");
    return nullptr;
  }
  const size_t left = length - static_cast<size_t>(block - text);
  // Encrypted keys come in two PEM forms: PKCS#8 says so in the label, while the older one keeps a
  // label such as RSA PRIVATE KEY and says so in a header line inside the block.
  if (label_is(label, label_length, "ENCRYPTED PRIVATE KEY") ||
      find_text(block, left, "Proc-Type: 4,ENCRYPTED") != nullptr) {
    snprintf(why, why_size, "is an encrypted key (the token takes keys unencrypted)");
    return nullptr;
  }
  const bool known = label_is(label, label_length, "PRIVATE KEY") ||
                     label_is(label, label_length, "RSA PRIVATE KEY") ||
                     label_is(label, label_length, "EC PRIVATE KEY") ||
                     label_is(label, label_length, "PUBLIC KEY");
  if (!known) {
    // The label comes from the file, so at most 40 characters of it go into the message, with a
    // question mark for each one outside printable ASCII.
    const size_t shown = label_length < 40 ? label_length : 40;
    char printable[41];
    for (size_t i = 0; i < shown; i++)
      printable[i] = label[i] >= 0x20 && label[i] < 0x7f ? label[i] : '?';
    printable[shown] = '\0';
    snprintf(why, why_size,
             "holds a PEM \"%s\" block, not PRIVATE KEY, RSA PRIVATE KEY, EC PRIVATE KEY or "
             "PUBLIC KEY",
             printable);
    return nullptr;
  }
  unsigned char *der = nullptr;
  size_t der_length = 0;
  char reason[192];
  if (!pem_decode(reinterpret_cast<const unsigned char *>(block), left, &der, &der_length, reason,
                  sizeof reason)) {
    snprintf(why, why_size, "%s", reason);
    return nullptr;
  }
  key_material *key = from_der(der, der_length, why, why_size);
  // The DER may hold a private key, so it is wiped before the memory goes back, also when from_der
  // refused it.
  crypto.OPENSSL_cleanse(der, der_length);
  free(der);
  return key;
}

key_material *key_from_rsa_public(const void *modulus, size_t modulus_length, const void *exponent,
                                  size_t exponent_length) noexcept {
  // The + 1 admits one zero byte in front of a modulus of full size.
  if (modulus_length == 0 || exponent_length == 0 || modulus_length > key_most_modulus_bytes + 1 ||
      exponent_length > key_most_modulus_bytes)
    return nullptr;
  const integer_view n(modulus, modulus_length), e(exponent, exponent_length);
  // DER puts lengths before contents, so the sizes are worked out from the inside before anything
  // is written. A 2048-bit modulus with exponent 65537 takes 261 + 5 = 266 bytes, and key_bits is
  // then 4 + 266 + 1 = 271.
  const size_t numbers = n.whole() + e.whole();
  const size_t key_bits = header_length(numbers) + numbers + 1;
  der_out der;
  der.header(0x30, sizeof rsa_algorithm + header_length(key_bits) + key_bits);
  der.put(rsa_algorithm, sizeof rsa_algorithm);
  der.header(0x03, key_bits);
  // A BIT STRING's content starts with the number of unused bits in its last byte, here none; this
  // is the 1 in key_bits.
  der.byte(0);
  der.header(0x30, numbers);
  n.write(der);
  e.write(der);
  if (der.failed) return nullptr;
  char why[160];
  return from_der(der.data, der.length, why, sizeof why);
}

key_material *key_from_ec_public(const void *params, size_t params_length, const void *point,
                                 size_t point_length) noexcept {
  const key_curve *curve = key_curve_of_params(params, params_length);
  if (curve == nullptr || point_length == 0) return nullptr;
  const size_t size = (static_cast<size_t>(curve->bits) + 7) / 8;
  const auto *bytes = static_cast<const unsigned char *>(point);
  // CKA_EC_POINT is a DER OCTET STRING; some writers give the bare point.
  if (point_length != 1 + 2 * size && bytes[0] == 0x04 && point_length > 2) {
    size_t at = 1, content = bytes[at++];
    if (content & 0x80) {
      // Long form: the low bits count the length bytes that follow. A wrapped P-521 point starts
      // 04 81 85, so digits is 1 and the content 0x85 = 133 bytes. The count is checked against
      // the input before those bytes are read.
      const size_t digits = content & 0x7f;
      if (digits == 0 || digits > 2 || at + digits > point_length) return nullptr;
      content = 0;
      for (size_t i = 0; i < digits; i++) content = content << 8 | bytes[at++];
    }
    // The content must end exactly where the input does; a cut or overlong value is refused.
    if (at + content != point_length) return nullptr;
    bytes += at;
    point_length = content;
  }
  const size_t algorithm = sizeof ec_public_key_oid + curve->oid_length;
  const size_t key_bits = point_length + 1;
  der_out der;
  // For P-256 the algorithm is 9 + 10 = 19 bytes and key_bits 65 + 1 = 66, so the outer length is
  // 2 + 19 + 2 + 66 = 89.
  der.header(0x30, header_length(algorithm) + algorithm + header_length(key_bits) + key_bits);
  der.header(0x30, algorithm);
  der.put(ec_public_key_oid, sizeof ec_public_key_oid);
  der.put(curve->oid, curve->oid_length);
  der.header(0x03, key_bits);
  der.byte(0);
  der.put(bytes, point_length);
  if (der.failed) return nullptr;
  char why[160];
  return from_der(der.data, der.length, why, sizeof why);
}

key_material *key_generate_rsa(int bits, const void *exponent, size_t exponent_length) noexcept {
  if (bits < key_rsa_least_bits || bits > key_rsa_most_bits) return nullptr;
  EVP_PKEY_CTX *ctx = crypto.EVP_PKEY_CTX_new_id(crypto_nid_rsa, nullptr);
  if (ctx == nullptr) return nullptr;
  EVP_PKEY *pkey = nullptr;
  BIGNUM *e = nullptr;
  // A null or empty exponent leaves e null and libcrypto's default in force. If an exponent was
  // given and e is still null, the conversion failed, and the test below refuses to go on.
  if (exponent != nullptr && exponent_length > 0)
    e = crypto.BN_bin2bn(static_cast<const unsigned char *>(exponent),
                         static_cast<int>(exponent_length), nullptr);
  const bool ok = crypto.EVP_PKEY_keygen_init(ctx) == 1 &&
                  crypto.EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                  (exponent == nullptr || exponent_length == 0 ||
                   (e != nullptr && crypto.EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)) &&
                  crypto.EVP_PKEY_keygen(ctx, &pkey) == 1;
  // The set1 call leaves e with its caller, so it is freed here on success as well as on failure.
  if (e != nullptr) crypto.BN_free(e);
  crypto.EVP_PKEY_CTX_free(ctx);
  crypto.ERR_clear_error();
  if (!ok) return nullptr;
  char why[160];
  return adopt(pkey, true, why, sizeof why);
}

key_material *key_generate_ec(const key_curve *curve) noexcept {
  EVP_PKEY_CTX *ctx = crypto.EVP_PKEY_CTX_new_id(crypto_nid_ec, nullptr);
  if (ctx == nullptr) return nullptr;
  EVP_PKEY *pkey = nullptr;
  // The order is fixed: the context must be initialised for key generation before it accepts a
  // curve, and needs the curve before it can generate. curve must not be null.
  const bool ok = crypto.EVP_PKEY_keygen_init(ctx) == 1 &&
                  crypto.EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, curve->nid) == 1 &&
                  crypto.EVP_PKEY_keygen(ctx, &pkey) == 1;
  crypto.EVP_PKEY_CTX_free(ctx);
  crypto.ERR_clear_error();
  if (!ok) return nullptr;
  char why[160];
  return adopt(pkey, true, why, sizeof why);
}

key_material *key_hold(key_material *key) noexcept {
  // Relaxed order is enough, since the caller already holds a reference and the record cannot go
  // away meanwhile.
  __atomic_add_fetch(&key->refs, 1, __ATOMIC_RELAXED);
  return key;
}

void key_drop(key_material *key) noexcept {
  // Null is accepted, so callers can drop a key they never got. The acquire-release order makes
  // what other threads did with the record before their drops visible to the one that frees it.
  if (key == nullptr || __atomic_sub_fetch(&key->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  free_parts(key);
}
