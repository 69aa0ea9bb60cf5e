// The keys list's objects: reading a key object through the list below for an operation, the
// key pairs and derived keys it makes, and what readers of its objects see.
#include "key-objects.h"

#include <stdlib.h>
#include <string.h>
#include <vessa/cryptoki-ext.h>

#include <initializer_list>

#include "debug.h"
#include "keys-table.h"
#include "mock.h"

namespace {

// The function list under this one, set once by key_objects_build. Object storage, sessions and
// plain attributes stay with it; the functions here call it first or last and add the real keys,
// which the registrations tie to its object handles.
constinit const CK_FUNCTION_LIST *below_list = nullptr;

// ---- Reading a key object through the list below.

struct key_object {
  // CKA_INVALID stands for a class or type the object did not report. It equals none of the values
  // the callers compare with, so such an object ends as CKR_KEY_TYPE_INCONSISTENT.
  CK_OBJECT_CLASS klass = CKA_INVALID;
  CK_KEY_TYPE type = CKA_INVALID;
  CK_BBOOL usage = CK_TRUE;  // the usage attribute asked for; absent forbids nothing
  bool allowed = true;       // by CKA_ALLOWED_MECHANISMS
};

// Gathers what decides whether the object may be used: class, key type, the one usage attribute
// and the allowed mechanisms. It reports facts only; key_for and keys_C_DeriveKey make the
// decision from out.
CK_RV read_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE usage,
                  CK_MECHANISM_TYPE mechanism, key_object *out) noexcept {
  // The first three are read straight into out. The list of mechanisms has no fixed size, so its
  // null pointer asks for the length alone and a second call fetches it.
  CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &out->klass, sizeof out->klass},
                          {CKA_KEY_TYPE, &out->type, sizeof out->type},
                          {usage, &out->usage, sizeof out->usage},
                          {CKA_ALLOWED_MECHANISMS, nullptr, 0}};
  CK_RV rv = below_list->C_GetAttributeValue(session, object, attrs, 4);
  if (rv == CKR_OBJECT_HANDLE_INVALID) return CKR_KEY_HANDLE_INVALID;
  // C_GetAttributeValue goes through the whole template even when an entry fails, and marks that
  // entry's length as unavailable. These three errors therefore still leave usable answers, which
  // the length checks below sort out.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_BUFFER_TOO_SMALL &&
      rv != CKR_ATTRIBUTE_SENSITIVE)
    return rv;
  if (attrs[0].ulValueLen != sizeof out->klass) out->klass = CKA_INVALID;
  if (attrs[1].ulValueLen != sizeof out->type) out->type = CKA_INVALID;
  // An object without the usage attribute comes back with an unavailable length; setting the value
  // again makes sure that absence forbids nothing.
  if (attrs[2].ulValueLen != 1) out->usage = CK_TRUE;
  const CK_ULONG list_length = attrs[3].ulValueLen;
  // An absent list, or one shorter than a single entry, leaves allowed at true. With an eight-byte
  // CK_ULONG, a list of two mechanisms has 16 bytes.
  if (list_length != CK_UNAVAILABLE_INFORMATION && list_length >= sizeof(CK_MECHANISM_TYPE)) {
    auto *list = static_cast<CK_MECHANISM_TYPE *>(malloc(list_length));
    if (list == nullptr) return CKR_HOST_MEMORY;
    CK_ATTRIBUTE read = {CKA_ALLOWED_MECHANISMS, list, list_length};
    rv = below_list->C_GetAttributeValue(session, object, &read, 1);
    if (rv == CKR_OK) {
      // Once the list has been read, the mechanism must be found in it.
      out->allowed = false;
      for (CK_ULONG i = 0; i < read.ulValueLen / sizeof(CK_MECHANISM_TYPE); i++) {
        if (list[i] == mechanism) out->allowed = true;
      }
    }
    free(list);
  }
  return CKR_OK;
}

// One attribute's bytes (malloc'd), or null when the object has none.
unsigned char *read_bytes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type, size_t *length) noexcept {
  // The usual two calls: one for the length, one for the bytes. Values above 0x10000 (65536) bytes
  // are treated like missing ones, which bounds the allocation. The caller frees the result.
  CK_ATTRIBUTE attr = {type, nullptr, 0};
  if (below_list->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK ||
      attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen > 0x10000)
    return nullptr;
  // malloc(0) may return null, which would look like a failure; an empty value gets one byte
  // instead and a length of 0.
  attr.pValue = malloc(attr.ulValueLen > 0 ? attr.ulValueLen : 1);
  if (attr.pValue == nullptr) return nullptr;
  if (below_list->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK) {
    free(attr.pValue);
    return nullptr;
  }
  *length = attr.ulValueLen;
  return static_cast<unsigned char *>(attr.pValue);
}

// The key behind a public key object without a registration: made from its attributes.
key_material *public_key_of(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_KEY_TYPE type) noexcept {
  // RSA needs modulus and exponent, EC needs curve and point. The pairs are in the argument order
  // of the two constructors below.
  const CK_ATTRIBUTE_TYPE first = type == CKK_RSA ? CKA_MODULUS : CKA_EC_PARAMS;
  const CK_ATTRIBUTE_TYPE second = type == CKK_RSA ? CKA_PUBLIC_EXPONENT : CKA_EC_POINT;
  size_t one_length = 0, two_length = 0;
  unsigned char *one = read_bytes(session, object, first, &one_length);
  unsigned char *two = read_bytes(session, object, second, &two_length);
  key_material *key = nullptr;
  // Both attributes must be there. The buffers are freed right after, whether or not a key came
  // out of them, and free accepts the null of a failed read.
  if (one != nullptr && two != nullptr)
    key = type == CKK_RSA ? key_from_rsa_public(one, one_length, two, two_length)
                          : key_from_ec_public(one, one_length, two, two_length);
  free(one);
  free(two);
  return key;
}

CK_ATTRIBUTE_TYPE usage_of(key_use use) noexcept {
  switch (use) {
    case key_use::sign:
      return CKA_SIGN;
    case key_use::verify:
      return CKA_VERIFY;
    case key_use::encrypt:
      return CKA_ENCRYPT;
    case key_use::decrypt:
      return CKA_DECRYPT;
    case key_use::digest:
      // A digest has no usage attribute and falls through to CKA_DERIVE. Derivation itself does
      // not come this way: keys_C_DeriveKey passes CKA_DERIVE to read_object directly.
      break;
  }
  return CKA_DERIVE;
}

// ---- Objects: key pairs, derived keys, what readers see.

// A template: the caller's attributes, then those this list fills where the caller gave none.
struct template_builder {
  // Room for the 64 entries check_template lets a caller give, plus 24 for the defaults. The
  // longest run of defaults is an RSA private key's, 13 entries, so 77 of the 88 places are used
  // at most.
  CK_ATTRIBUTE attrs[64 + 24];
  CK_ULONG count = 0;
  bool overflow = false;
  bool has(CK_ATTRIBUTE_TYPE type) const noexcept {
    for (CK_ULONG i = 0; i < count; i++) {
      if (attrs[i].type == type) return true;
    }
    return false;
  }
  // Stores the pointer and not the bytes, so the value must stay alive until C_CreateObject has
  // returned. A full array is noted in overflow, which the callers check once after their last add
  // instead of after each.
  void add(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) noexcept {
    if (has(type)) return;
    if (count == sizeof attrs / sizeof attrs[0]) {
      overflow = true;
      return;
    }
    attrs[count++] = {type, const_cast<void *>(value), length};
  }
};

// Named constants because a template entry needs an address to point to; their static storage
// outlives any builder.
constexpr CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
constexpr CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY, private_class = CKO_PRIVATE_KEY,
                          secret_class = CKO_SECRET_KEY;
constexpr CK_KEY_TYPE generic_secret = CKK_GENERIC_SECRET;

// The value of a CK_ULONG or CK_BBOOL attribute of the caller's template, when well formed.
const CK_ATTRIBUTE *given(const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                          CK_ATTRIBUTE_TYPE type) noexcept {
  // When a type occurs twice the first entry counts.
  for (CK_ULONG i = 0; i < count; i++) {
    if (tmpl[i].type == type) return &tmpl[i];
  }
  return nullptr;
}
// A missing entry, a null value or a length other than one byte gives otherwise. Any nonzero byte
// counts as true.
bool given_bool(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                bool otherwise) noexcept {
  const CK_ATTRIBUTE *a = given(tmpl, count, type);
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen != 1) return otherwise;
  return *static_cast<const CK_BBOOL *>(a->pValue) != CK_FALSE;
}

// Whether the caller's template is usable as given: no null value with a length, no class other
// than want, and at most 64 entries.
CK_RV check_template(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_CLASS want) noexcept {
  // start_builder copies the caller's entries without a bounds check and relies on this limit.
  if (count > 64) return CKR_TEMPLATE_INCONSISTENT;
  for (CK_ULONG i = 0; i < count; i++) {
    if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const CK_ATTRIBUTE *klass = given(tmpl, count, CKA_CLASS);
  // The loop above has refused null values with a length, so once the length matches there are
  // bytes to copy. memcpy is used because the caller's buffer need not be aligned for a CK_ULONG.
  if (klass != nullptr) {
    CK_OBJECT_CLASS value = 0;
    if (klass->ulValueLen != sizeof value) return CKR_ATTRIBUTE_VALUE_INVALID;
    memcpy(&value, klass->pValue, sizeof value);
    if (value != want) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

// Must run on a fresh builder, before the first add: has can then see the caller's entries and
// keep the defaults from doubling them.
void start_builder(template_builder &b, const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; i++) b.attrs[b.count++] = tmpl[i];
}

// Handles the RSA and EC generators and passes other mechanisms down. The order is: check
// everything, generate the key, build both templates, create both objects below, then register the
// one key under both handles. The caller's handles are written only when all of that has worked.
CK_RV keys_C_GenerateKeyPair(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub,
                             CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv, CK_ULONG priv_count,
                             CK_OBJECT_HANDLE_PTR ph_pub, CK_OBJECT_HANDLE_PTR ph_priv) noexcept {
  if (m == nullptr ||
      (m->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && m->mechanism != CKM_EC_KEY_PAIR_GEN))
    return below_list->C_GenerateKeyPair(s, m, pub, pub_count, priv, priv_count, ph_pub, ph_priv);
  VESSA_PRECOND(pub != nullptr || pub_count == 0, "public_key_template", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(priv != nullptr || priv_count == 0, "private_key_template", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ph_pub != nullptr, "public_key", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ph_priv != nullptr, "private_key", CKR_ARGUMENTS_BAD);
  CK_SESSION_INFO info;
  // Asks about the session first, so that a bad handle fails before a slow RSA generation and not
  // at C_CreateObject after it.
  CK_RV rv = below_list->C_GetSessionInfo(s, &info);
  if (rv != CKR_OK) return rv;
  if (m->pParameter != nullptr || m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  if ((rv = check_template(pub, pub_count, CKO_PUBLIC_KEY)) != CKR_OK ||
      (rv = check_template(priv, priv_count, CKO_PRIVATE_KEY)) != CKR_OK)
    return rv;
  const bool rsa = m->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
  const CK_KEY_TYPE type = rsa ? CKK_RSA : CKK_EC;
  // Either template may name the key type, but it has to agree with the mechanism.
  for (const CK_ATTRIBUTE *t :
       {given(pub, pub_count, CKA_KEY_TYPE), given(priv, priv_count, CKA_KEY_TYPE)}) {
    CK_KEY_TYPE value = 0;
    if (t == nullptr) continue;
    if (t->ulValueLen != sizeof value) return CKR_ATTRIBUTE_VALUE_INVALID;
    memcpy(&value, t->pValue, sizeof value);
    if (value != type) return CKR_TEMPLATE_INCONSISTENT;
  }
  key_material *key = nullptr;
  if (rsa) {
    const CK_ATTRIBUTE *bits = given(pub, pub_count, CKA_MODULUS_BITS);
    if (bits == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG n = 0;
    if (bits->ulValueLen != sizeof n) return CKR_ATTRIBUTE_VALUE_INVALID;
    memcpy(&n, bits->pValue, sizeof n);
    // Compared as CK_ULONG before the cast to int below, so a huge value cannot wrap into the
    // accepted range.
    if (n < static_cast<CK_ULONG>(key_rsa_least_bits) ||
        n > static_cast<CK_ULONG>(key_rsa_most_bits))
      return CKR_KEY_SIZE_RANGE;
    const CK_ATTRIBUTE *e = given(pub, pub_count, CKA_PUBLIC_EXPONENT);
    // Up to eight bytes of exponent are accepted; the common 65537 is 01 00 01, three bytes.
    // Without the attribute key_generate_rsa gets null and a length of 0.
    if (e != nullptr && (e->ulValueLen == 0 || e->ulValueLen > 8))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    key = key_generate_rsa(static_cast<int>(n), e != nullptr ? e->pValue : nullptr,
                           e != nullptr ? e->ulValueLen : 0);
  } else {
    const CK_ATTRIBUTE *params = given(pub, pub_count, CKA_EC_PARAMS);
    if (params == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const key_curve *curve = key_curve_of_params(params->pValue, params->ulValueLen);
    if (curve == nullptr) return CKR_CURVE_NOT_SUPPORTED;
    key = key_generate_ec(curve);
  }
  if (key == nullptr) return CKR_FUNCTION_FAILED;

  // made_by, type, bits and the flags further down are locals whose addresses go into the
  // templates, as do pointers into key. They have to last until both C_CreateObject calls are
  // done, which is why key is dropped only after them.
  const CK_MECHANISM_TYPE made_by = m->mechanism;
  const CK_ULONG bits = static_cast<CK_ULONG>(key->bits);
  template_builder p, q;
  start_builder(p, pub, pub_count);
  start_builder(q, priv, priv_count);
  for (template_builder *b : {&p, &q}) {
    b->add(CKA_CLASS, b == &p ? &public_class : &private_class, sizeof(CK_OBJECT_CLASS));
    b->add(CKA_KEY_TYPE, &type, sizeof type);
    b->add(CKA_LOCAL, &yes, 1);
    b->add(CKA_KEY_GEN_MECHANISM, &made_by, sizeof made_by);
    if (rsa) {
      b->add(CKA_MODULUS, key->modulus, key->modulus_length);
      b->add(CKA_PUBLIC_EXPONENT, key->exponent, key->exponent_length);
    } else {
      b->add(CKA_EC_PARAMS, key->curve->oid, key->curve->oid_length);
    }
  }
  if (rsa) p.add(CKA_MODULUS_BITS, &bits, sizeof bits);
  if (!rsa) p.add(CKA_EC_POINT, key->ec_point, key->ec_point_length);
  p.add(CKA_VERIFY, &yes, 1);
  if (rsa) p.add(CKA_ENCRYPT, &yes, 1);
  // The defaults are a sensitive key that cannot be extracted. The two history attributes follow
  // from these: with CKA_SENSITIVE false and CKA_EXTRACTABLE true in the template,
  // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE default to false.
  const CK_BBOOL sensitive = given_bool(priv, priv_count, CKA_SENSITIVE, true) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL extractable =
      given_bool(priv, priv_count, CKA_EXTRACTABLE, false) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL never_extractable = extractable ? CK_FALSE : CK_TRUE;
  // No default here carries a private component. The object below describes the key, while the
  // private half stays in key_material and is reached through the registration.
  q.add(CKA_PRIVATE, &yes, 1);
  q.add(CKA_SENSITIVE, &sensitive, 1);
  q.add(CKA_EXTRACTABLE, &extractable, 1);
  q.add(CKA_ALWAYS_SENSITIVE, &sensitive, 1);
  q.add(CKA_NEVER_EXTRACTABLE, &never_extractable, 1);
  q.add(CKA_SIGN, &yes, 1);
  q.add(rsa ? CKA_DECRYPT : CKA_DERIVE, &yes, 1);
  if (p.overflow || q.overflow) {
    key_drop(key);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_OBJECT_HANDLE h_pub = 0, h_priv = 0;
  rv = below_list->C_CreateObject(s, p.attrs, p.count, &h_pub);
  if (rv == CKR_OK) {
    rv = below_list->C_CreateObject(s, q.attrs, q.count, &h_priv);
    // A pair is made whole or not at all, so the public object goes again when the private one is
    // refused.
    if (rv != CKR_OK) below_list->C_DestroyObject(s, h_pub);
  }
  if (rv == CKR_OK &&
      (!add_registration(h_pub, key, false) || !add_registration(h_priv, key, false))) {
    below_list->C_DestroyObject(s, h_priv);
    below_list->C_DestroyObject(s, h_pub);
    rv = CKR_HOST_MEMORY;
  }
  // Gives back the reference that came with generation, on success and on failure alike.
  key_drop(key);
  if (rv != CKR_OK) return rv;
  *ph_pub = h_pub;
  *ph_priv = h_priv;
  return CKR_OK;
}

// Takes over CKM_ECDH1_DERIVE only. The base object is checked as key_for would check it, the real
// key computes the secret, and the result becomes an ordinary secret key object in the list below.
CK_RV keys_C_DeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base,
                       CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR ph) noexcept {
  if (m == nullptr || m->mechanism != CKM_ECDH1_DERIVE)
    return below_list->C_DeriveKey(s, m, base, tmpl, count, ph);
  VESSA_PRECOND(tmpl != nullptr || count == 0, "template", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ph != nullptr, "key", CKR_ARGUMENTS_BAD);
  const mechanism_row *row = mechanism_find(CKM_ECDH1_DERIVE);
  key_object found;
  CK_RV rv = read_object(s, base, CKA_DERIVE, row->type, &found);
  if (rv != CKR_OK) return rv;
  if (found.klass != CKO_PRIVATE_KEY || found.type != CKK_EC) return CKR_KEY_TYPE_INCONSISTENT;
  if (found.usage != CK_TRUE || !found.allowed) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  bool withheld = false;
  key_material *key = registered_key(base, &withheld);
  // The private scalar is not among the object's attributes, so without a registration there is
  // nothing to derive with. key_drop accepts the null of that case.
  if (key == nullptr || key->type != CKK_EC) {
    key_drop(key);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if ((rv = check_template(tmpl, count, CKO_SECRET_KEY)) != CKR_OK) {
    key_drop(key);
    return rv;
  }
  unsigned char *secret = nullptr;
  size_t secret_length = 0;
  rv = key_ecdh(key, m, &secret, &secret_length);
  key_drop(key);
  if (rv != CKR_OK) return rv;
  CK_ULONG length = secret_length;
  // CKA_VALUE_LEN may ask for fewer bytes than the secret has, not for none or more: with P-384's
  // 48 bytes, 32 is accepted and 0 or 49 is refused. From here errors are kept in rv instead of
  // returned, so that every path reaches the cleansing below.
  if (const CK_ATTRIBUTE *wanted = given(tmpl, count, CKA_VALUE_LEN)) {
    CK_ULONG n = 0;
    if (wanted->ulValueLen == sizeof n) memcpy(&n, wanted->pValue, sizeof n);
    if (wanted->ulValueLen != sizeof n || n == 0 || n > secret_length)
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    length = n;
  }
  // A value that no reader may see is not kept at all: nothing here uses it.
  const bool withhold = given_bool(tmpl, count, CKA_SENSITIVE, false) ||
                        !given_bool(tmpl, count, CKA_EXTRACTABLE, true);
  template_builder b;
  if (rv == CKR_OK) {
    start_builder(b, tmpl, count);
    b.add(CKA_CLASS, &secret_class, sizeof secret_class);
    b.add(CKA_KEY_TYPE, &generic_secret, sizeof generic_secret);
    // A withheld value is left out of the object, but its length is still recorded.
    if (!withhold) b.add(CKA_VALUE, secret, length);
    b.add(CKA_VALUE_LEN, &length, sizeof length);
    b.add(CKA_LOCAL, &no, 1);
    // A CKA_VALUE from the caller would have kept the derived one out, since add skips types
    // already present, so such a template is refused.
    if (b.overflow || given(tmpl, count, CKA_VALUE) != nullptr) rv = CKR_TEMPLATE_INCONSISTENT;
  }
  CK_OBJECT_HANDLE made = 0;
  if (rv == CKR_OK) rv = below_list->C_CreateObject(s, b.attrs, b.count, &made);
  // Comes after C_CreateObject because the template points into secret. The whole secret is
  // cleansed, including bytes that a shorter CKA_VALUE_LEN left unused.
  crypto_cleanse(secret, secret_length);
  free(secret);
  // The registration has no key, just the mark that a value was withheld. keys_C_GetAttributeValue
  // reads that mark to answer CKR_ATTRIBUTE_SENSITIVE for CKA_VALUE.
  if (rv == CKR_OK && withhold && !add_registration(made, nullptr, true)) {
    below_list->C_DestroyObject(s, made);
    rv = CKR_HOST_MEMORY;
  }
  if (rv == CKR_OK) *ph = made;
  return rv;
}

// The RSA private components, and CKA_VALUE, which holds the scalar of an EC private key.
bool private_part(CK_ATTRIBUTE_TYPE type) noexcept {
  return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 ||
         type == CKA_EXPONENT_1 || type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT ||
         type == CKA_VALUE;
}

// What the token does not hold is either sensitive (a registered key's private parts, a
// withheld value) or not there at all: CKR_ATTRIBUTE_SENSITIVE when every missing entry is of
// the first kind.
CK_RV keys_C_GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                               CK_ULONG count) noexcept {
  // The list below answers first and its entries are left as they are; only the return code can
  // change, and only from CKR_ATTRIBUTE_TYPE_INVALID.
  const CK_RV rv = below_list->C_GetAttributeValue(s, object, tmpl, count);
  if (rv != CKR_ATTRIBUTE_TYPE_INVALID || tmpl == nullptr) return rv;
  bool withheld_value = false;
  key_material *key = registered_key(object, &withheld_value);
  bool private_key = key != nullptr && key->has_private;
  key_drop(key);
  if (!private_key && !withheld_value) return rv;
  if (private_key) {
    // The key behind a public key object may be a whole pair: only a private key object
    // withholds anything.
    CK_OBJECT_CLASS klass = 0;
    CK_ATTRIBUTE read = {CKA_CLASS, &klass, sizeof klass};
    private_key =
        below_list->C_GetAttributeValue(s, object, &read, 1) == CKR_OK && klass == CKO_PRIVATE_KEY;
    if (!private_key) return rv;
  }
  // For a registered RSA private key, asking for CKA_MODULUS and CKA_PRIVATE_EXPONENT gives the
  // modulus and CKR_ATTRIBUTE_SENSITIVE. If the request also names an attribute that the object
  // lacks and that is no private part, CKR_ATTRIBUTE_TYPE_INVALID stays.
  bool all_sensitive = true;
  for (CK_ULONG i = 0; i < count; i++) {
    if (tmpl[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) continue;
    const bool sensitive = private_key ? private_part(tmpl[i].type) : tmpl[i].type == CKA_VALUE;
    if (!sensitive) all_sensitive = false;
  }
  return all_sensitive ? CKR_ATTRIBUTE_SENSITIVE : rv;
}

CK_RV keys_C_DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object) noexcept {
  const CK_RV rv = below_list->C_DestroyObject(s, object);
  // The registration goes only once the object is really gone; a refused destroy leaves the key
  // usable.
  if (rv == CKR_OK) forget_object(object);
  return rv;
}

}  // namespace

// Finds the key for an operation and checks that the object permits it. On CKR_OK the caller owns
// one reference in *key and must drop it; after any other result *key is not to be used.
CK_RV key_for(CK_SESSION_HANDLE session, const mechanism_row *row, key_use use,
              CK_OBJECT_HANDLE object, key_material **key) noexcept {
  key_object found;
  CK_RV rv = read_object(session, object, usage_of(use), row->type, &found);
  if (rv != CKR_OK) return rv;
  // Signing and decrypting need a private key object, the other uses a public one, even where the
  // registered key holds both halves.
  const bool private_side = use == key_use::sign || use == key_use::decrypt;
  if (found.klass != (private_side ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY) ||
      found.type != row->key_type)
    return CKR_KEY_TYPE_INCONSISTENT;
  if (found.usage != CK_TRUE || !found.allowed) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  bool withheld = false;
  *key = registered_key(object, &withheld);
  // A public key object can be rebuilt from its attributes, so verifying and encrypting work
  // without a registration. A private one cannot, and fails just below.
  if (*key == nullptr && !private_side) *key = public_key_of(session, object, found.type);
  if (*key == nullptr || (*key)->type != found.type) {
    key_drop(*key);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  return CKR_OK;
}

// Replaces four entries of list and leaves the others alone. below is kept by pointer, so it has
// to stay valid as long as list is in use.
void key_objects_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept {
  below_list = below;
  list->C_GetAttributeValue = keys_C_GetAttributeValue;
  list->C_DestroyObject = keys_C_DestroyObject;
  list->C_GenerateKeyPair = keys_C_GenerateKeyPair;
  list->C_DeriveKey = keys_C_DeriveKey;
}
