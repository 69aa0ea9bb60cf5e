// The completion of an objects file's block: its key file's attributes, an X.509 certificate's
// names, and its class's defaults.
#include "object-completion.h"

#include <string.h>

#include "constant-names.h"
#include "key-material.h"
#include "x509.h"

namespace {

// A key object's attributes from its key file, where the block gives none: the key's type and
// public numbers, and the usage and protection a careful token gives its keys.
bool complete_key(objects_parser &p, CK_ULONG klass) noexcept {
  const key_material *key = p.key;
  const size_t at = p.key_line;
  if (klass != CKO_PRIVATE_KEY && klass != CKO_PUBLIC_KEY)
    return p.fail_at(at, "key = file: belongs in a key object (CKO_PRIVATE_KEY or CKO_PUBLIC_KEY)");
  if (klass == CKO_PRIVATE_KEY && !key->has_private)
    return p.fail_at(at, "the key file holds a public key only, and the object is a private key");
  if (const entry *type = find_entry(p, CKA_KEY_TYPE)) {
    CK_ULONG given = 0;
    memcpy(&given, type->attr.pValue, sizeof given);
    if (given != key->type)
      return p.fail_at(type->line, "CKA_KEY_TYPE is %s, but the key file holds an %s key",
                       vessa_constant_name_in(VESSA_CONSTANT_KEYS, given) != nullptr
                           ? vessa_constant_name_in(VESSA_CONSTANT_KEYS, given)
                           : "another type",
                       key->type == CKK_RSA ? "RSA" : "EC");
  }
  const bool priv = klass == CKO_PRIVATE_KEY, rsa = key->type == CKK_RSA;
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const CK_ULONG bits = static_cast<CK_ULONG>(key->bits);
  const CK_ULONG unknown = CK_UNAVAILABLE_INFORMATION;
  struct filled {
    bool wanted;
    CK_ATTRIBUTE_TYPE type;
    const void *value;
    size_t length;
  };
  const filled fills[] = {
      {true, CKA_KEY_TYPE, &key->type, sizeof key->type},
      {rsa, CKA_MODULUS, key->modulus, key->modulus_length},
      {rsa, CKA_PUBLIC_EXPONENT, key->exponent, key->exponent_length},
      {rsa && !priv, CKA_MODULUS_BITS, &bits, sizeof bits},
      {!rsa, CKA_EC_PARAMS, key->curve != nullptr ? key->curve->oid : nullptr,
       key->curve != nullptr ? key->curve->oid_length : 0},
      {!rsa && !priv, CKA_EC_POINT, key->ec_point, key->ec_point_length},
      {true, CKA_LOCAL, &no, 1},
      {true, CKA_KEY_GEN_MECHANISM, &unknown, sizeof unknown},
      {true, CKA_DERIVE, !rsa && priv ? &yes : &no, 1},
      {true, CKA_PRIVATE, priv ? &yes : &no, 1},
      {priv, CKA_SENSITIVE, &yes, 1},
      {priv, CKA_EXTRACTABLE, &no, 1},
      {priv, CKA_ALWAYS_AUTHENTICATE, &no, 1},
      {priv, CKA_SIGN, &yes, 1},
      {priv, CKA_SIGN_RECOVER, &no, 1},
      {priv, CKA_DECRYPT, rsa ? &yes : &no, 1},
      {priv, CKA_UNWRAP, &no, 1},
      {!priv, CKA_VERIFY, &yes, 1},
      {!priv, CKA_VERIFY_RECOVER, &no, 1},
      {!priv, CKA_ENCRYPT, rsa ? &yes : &no, 1},
      {!priv, CKA_WRAP, &no, 1},
  };
  for (const filled &f : fills) {
    if (!f.wanted || find_entry(p, f.type) != nullptr) continue;
    if (!keep(p, f.type, copy_of(f.value, f.length), f.length, at)) return false;
  }
  return true;
}

// A certificate is X.509 unless it says otherwise, and an X.509 certificate's value must be
// one, whose serial number, issuer and subject fill the attributes the block leaves out.
bool complete_certificate(objects_parser &p) noexcept {
  CK_ULONG certificate_type = CKC_X_509;
  if (const entry *type = find_entry(p, CKA_CERTIFICATE_TYPE))
    memcpy(&certificate_type, type->attr.pValue, sizeof certificate_type);
  else if (!keep_ulong(p, CKA_CERTIFICATE_TYPE, CKC_X_509, p.first_line))
    return false;
  const entry *value = find_entry(p, CKA_VALUE);
  if (certificate_type != CKC_X_509 || value == nullptr) return true;

  x509_names names;
  char reason[192];
  const auto *der = static_cast<const unsigned char *>(value->attr.pValue);
  const size_t value_line = value->line;
  if (!x509_walk(der, value->attr.ulValueLen, &names, reason, sizeof reason))
    return p.fail_at(value_line, "CKA_VALUE is not an X.509 certificate: %s", reason);
  // The spans point into the value's own block, which stays where it is while entries are
  // added.
  const struct {
    CK_ATTRIBUTE_TYPE type;
    der_span span;
  } filled[] = {
      {CKA_SERIAL_NUMBER, names.serial}, {CKA_ISSUER, names.issuer}, {CKA_SUBJECT, names.subject}};
  for (const auto &f : filled) {
    if (find_entry(p, f.type) != nullptr) continue;
    if (!keep(p, f.type, copy_of(f.span.data, f.span.length), f.span.length, value_line))
      return false;
  }
  return true;
}

// The defaults the standard gives each class's attributes, for those the block leaves out.
// Where it leaves a default to the token: no usage, and a key whose values the file holds in
// the clear is neither sensitive nor kept from extraction.
enum : unsigned {
  storage = 1,        // data, certificates, keys, domain parameters
  data = 2,           // CKO_DATA
  certificate = 4,    // every certificate
  x509 = 8,           // an X.509 public key certificate
  key = 16,           // public, private, secret and OTP keys
  public_key = 32,    // CKO_PUBLIC_KEY
  private_key = 64,   // CKO_PRIVATE_KEY
  secret_key = 128,   // CKO_SECRET_KEY and CKO_OTP_KEY
  local_params = 256  // CKO_DOMAIN_PARAMETERS
};

struct class_default {
  unsigned classes;
  CK_ATTRIBUTE_TYPE type;
  enum { none, no, yes, zero, sha_1, unavailable } value;
};

constexpr class_default class_defaults[] = {
    {storage, CKA_PRIVATE, class_default::no},
    {storage, CKA_MODIFIABLE, class_default::yes},
    {storage, CKA_LABEL, class_default::none},
    {storage, CKA_COPYABLE, class_default::yes},
    {storage, CKA_DESTROYABLE, class_default::yes},
    {data, CKA_APPLICATION, class_default::none},
    {data, CKA_OBJECT_ID, class_default::none},
    {data, CKA_VALUE, class_default::none},
    {certificate, CKA_TRUSTED, class_default::no},
    {certificate, CKA_CERTIFICATE_CATEGORY, class_default::zero},
    {certificate, CKA_START_DATE, class_default::none},
    {certificate, CKA_END_DATE, class_default::none},
    {certificate, CKA_PUBLIC_KEY_INFO, class_default::none},
    {x509, CKA_SUBJECT, class_default::none},
    {x509, CKA_ID, class_default::none},
    {x509, CKA_ISSUER, class_default::none},
    {x509, CKA_SERIAL_NUMBER, class_default::none},
    {x509, CKA_URL, class_default::none},
    {x509, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, class_default::none},
    {x509, CKA_HASH_OF_ISSUER_PUBLIC_KEY, class_default::none},
    {x509, CKA_JAVA_MIDP_SECURITY_DOMAIN, class_default::zero},
    {x509, CKA_NAME_HASH_ALGORITHM, class_default::sha_1},
    {key, CKA_ID, class_default::none},
    {key, CKA_START_DATE, class_default::none},
    {key, CKA_END_DATE, class_default::none},
    {key, CKA_DERIVE, class_default::no},
    {key | local_params, CKA_LOCAL, class_default::no},
    {key, CKA_KEY_GEN_MECHANISM, class_default::unavailable},
    {public_key | private_key, CKA_SUBJECT, class_default::none},
    {public_key | secret_key, CKA_ENCRYPT, class_default::no},
    {public_key | secret_key, CKA_VERIFY, class_default::no},
    {public_key, CKA_VERIFY_RECOVER, class_default::no},
    {public_key | secret_key, CKA_WRAP, class_default::no},
    {public_key | secret_key, CKA_TRUSTED, class_default::no},
    {public_key | private_key, CKA_PUBLIC_KEY_INFO, class_default::none},
    {private_key | secret_key, CKA_SENSITIVE, class_default::no},
    {private_key | secret_key, CKA_DECRYPT, class_default::no},
    {private_key | secret_key, CKA_SIGN, class_default::no},
    {private_key, CKA_SIGN_RECOVER, class_default::no},
    {private_key | secret_key, CKA_UNWRAP, class_default::no},
    {private_key | secret_key, CKA_EXTRACTABLE, class_default::yes},
    {private_key | secret_key, CKA_WRAP_WITH_TRUSTED, class_default::no},
    {private_key, CKA_ALWAYS_AUTHENTICATE, class_default::no},
};

unsigned classes_of(objects_parser &p, CK_ULONG klass) noexcept {
  switch (klass) {
    case CKO_DATA:
      return storage | data;
    case CKO_CERTIFICATE: {
      CK_ULONG type = CKC_X_509;
      if (const entry *given = find_entry(p, CKA_CERTIFICATE_TYPE))
        memcpy(&type, given->attr.pValue, sizeof type);
      return storage | certificate | (type == CKC_X_509 ? x509 : 0u);
    }
    case CKO_PUBLIC_KEY:
      return storage | key | public_key;
    case CKO_PRIVATE_KEY:
      return storage | key | private_key;
    case CKO_SECRET_KEY:
    case CKO_OTP_KEY:
      return storage | key | secret_key;
    case CKO_DOMAIN_PARAMETERS:
      return storage | local_params;
    default:  // hardware features, mechanisms and vendors' classes have no such defaults
      return 0;
  }
}

bool read_true(objects_parser &p, CK_ATTRIBUTE_TYPE type) noexcept {
  const entry *given = find_entry(p, type);
  return given != nullptr && given->attr.ulValueLen == 1 &&
         *static_cast<const CK_BBOOL *>(given->attr.pValue) != CK_FALSE;
}

bool complete_class(objects_parser &p, CK_ULONG klass) noexcept {
  const unsigned classes = classes_of(p, klass);
  const CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  const CK_ULONG zero = 0, sha_1 = CKM_SHA_1, unavailable = CK_UNAVAILABLE_INFORMATION;
  for (const class_default &d : class_defaults) {
    if ((d.classes & classes) == 0 || find_entry(p, d.type) != nullptr) continue;
    const void *value = nullptr;
    size_t length = 0;
    switch (d.value) {
      case class_default::none:
        break;
      case class_default::no:
        value = &no, length = 1;
        break;
      case class_default::yes:
        value = &yes, length = 1;
        break;
      case class_default::zero:
        value = &zero, length = sizeof zero;
        break;
      case class_default::sha_1:
        value = &sha_1, length = sizeof sha_1;
        break;
      case class_default::unavailable:
        value = &unavailable, length = sizeof unavailable;
        break;
    }
    if (!keep(p, d.type, copy_of(value, length), length, p.first_line)) return false;
  }
  if ((classes & (private_key | secret_key)) == 0) return true;
  // What the key has always been, as far as the token knows: what it is now.
  const CK_BBOOL always = read_true(p, CKA_SENSITIVE) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL never = read_true(p, CKA_EXTRACTABLE) ? CK_FALSE : CK_TRUE;
  return (find_entry(p, CKA_ALWAYS_SENSITIVE) != nullptr ||
          keep(p, CKA_ALWAYS_SENSITIVE, copy_of(&always, 1), 1, p.first_line)) &&
         (find_entry(p, CKA_NEVER_EXTRACTABLE) != nullptr ||
          keep(p, CKA_NEVER_EXTRACTABLE, copy_of(&never, 1), 1, p.first_line));
}

}  // namespace

// What every object gets unless it gives its own: CKA_TOKEN true (the objects are token
// objects, so false is refused), what its key file gives, a certificate's names, and the
// defaults of its class.
bool complete_block(objects_parser &p) noexcept {
  CK_ULONG klass = 0;
  const entry *class_entry = find_entry(p, CKA_CLASS);
  if (class_entry == nullptr) return p.fail_at(p.first_line, "the object has no CKA_CLASS");
  memcpy(&klass, class_entry->attr.pValue, sizeof klass);

  if (const entry *token = find_entry(p, CKA_TOKEN)) {
    if (*static_cast<const CK_BBOOL *>(token->attr.pValue) != CK_TRUE)
      return p.fail_at(token->line, "CKA_TOKEN cannot be false: the objects are token objects");
  } else {
    const CK_BBOOL yes = CK_TRUE;
    if (!keep(p, CKA_TOKEN, copy_of(&yes, 1), 1, p.first_line)) return false;
  }
  if (p.key != nullptr && !complete_key(p, klass)) return false;
  if (klass == CKO_CERTIFICATE && !complete_certificate(p)) return false;
  return complete_class(p, klass);
}
