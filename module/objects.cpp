// The objects file: its parser, the reader of the files it names, and the list that adds its
// objects after C_Initialize. The parser keeps nothing until a block is whole and checked, and
// drops everything it kept when a later line is bad, so a bad file never leaves an object.
#include "objects.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attrs.h"
#include "constant-names.h"
#include "format.h"
#include "key-material.h"
#include "key-mechanisms.h"
#include "keys.h"
#include "libcrypto.h"
#include "mock.h"
#include "object-values.h"
#include "standard-names.h"
#include "x509.h"

namespace {

// How a value is written for an attribute.
enum class kind { bytes, number, boolean, mechanisms, refused };

struct kind_info {
  kind form;
  vessa_constant_family table;  // names a number may take; VESSA_CONSTANT_FAMILIES: none
  const char *prefix;           // and the header's names that start so; null: none
  const char *names;            // what those names look like, for reasons
};

constexpr CK_ATTRIBUTE_TYPE boolean_types[] = {
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_TRUSTED,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_MODIFIABLE,
    CKA_COPYABLE,
    CKA_DESTROYABLE,
    CKA_SECONDARY_AUTH,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_WRAP_WITH_TRUSTED,
    CKA_OTP_USER_FRIENDLY_MODE,
    CKA_RESET_ON_INIT,
    CKA_HAS_RESET,
    CKA_COLOR,
    CKA_NSS_MOZILLA_CA_POLICY,
    CKA_TRUST_STEP_UP_APPROVED,
    CKA_X_DISTRUSTED,
    CKA_X_CRITICAL,
};
constexpr CK_ATTRIBUTE_TYPE number_types[] = {
    CKA_MODULUS_BITS, CKA_PRIME_BITS,        CKA_SUB_PRIME_BITS, CKA_VALUE_BITS,     CKA_VALUE_LEN,
    CKA_OTP_LENGTH,   CKA_OTP_TIME_INTERVAL, CKA_AUTH_PIN_FLAGS, CKA_PIXEL_X,        CKA_PIXEL_Y,
    CKA_RESOLUTION,   CKA_CHAR_ROWS,         CKA_CHAR_COLUMNS,   CKA_BITS_PER_PIXEL,
};

kind_info kind_of(CK_ATTRIBUTE_TYPE type) noexcept {
  constexpr vessa_constant_family none = VESSA_CONSTANT_FAMILIES;
  switch (type) {
    case CKA_CLASS:
      return {kind::number, VESSA_CONSTANT_CLASSES, "CKO_", "CKO_"};
    case CKA_CERTIFICATE_TYPE:
      return {kind::number, VESSA_CONSTANT_CERTS, "CKC_", "CKC_"};
    case CKA_CERTIFICATE_CATEGORY:
      return {kind::number, VESSA_CONSTANT_CATEGORIES, "CK_CERTIFICATE_CATEGORY_", "category"};
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
      return {kind::number, none, "CK_SECURITY_DOMAIN_", "CK_SECURITY_DOMAIN_"};
    case CKA_KEY_TYPE:
      return {kind::number, VESSA_CONSTANT_KEYS, "CKK_", "CKK_"};
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MECHANISM_TYPE:
    case CKA_NAME_HASH_ALGORITHM:
      return {kind::number, VESSA_CONSTANT_MECHANISMS, "CKM_", "CKM_"};
    case CKA_HW_FEATURE_TYPE:
      return {kind::number, none, "CKH_", "CKH_"};
    case CKA_OTP_FORMAT:
      return {kind::number, none, "CK_OTP_FORMAT_", "CK_OTP_FORMAT_"};
    case CKA_OTP_CHALLENGE_REQUIREMENT:
    case CKA_OTP_TIME_REQUIREMENT:
    case CKA_OTP_COUNTER_REQUIREMENT:
    case CKA_OTP_PIN_REQUIREMENT:
      return {kind::number, none, "CK_OTP_PARAM_", "CK_OTP_PARAM_"};
    case CKA_X_ASSERTION_TYPE:
      return {kind::number, VESSA_CONSTANT_ASSERTS, nullptr, "CKT_"};
    case CKA_ALLOWED_MECHANISMS:
      return {kind::mechanisms, VESSA_CONSTANT_MECHANISMS, "CKM_", "CKM_"};
    // Arrays of attributes hold pointers, which no file can give.
    case CKA_WRAP_TEMPLATE:
    case CKA_UNWRAP_TEMPLATE:
    case CKA_DERIVE_TEMPLATE:
      return {kind::refused, none, nullptr, nullptr};
    default:
      break;
  }
  if (type >= CKA_TRUST_DIGITAL_SIGNATURE && type <= CKA_TRUST_TIME_STAMPING)
    return {kind::number, VESSA_CONSTANT_TRUSTS, nullptr, "CKT_"};
  for (CK_ATTRIBUTE_TYPE t : boolean_types) {
    if (t == type) return {kind::boolean, none, nullptr, nullptr};
  }
  for (CK_ATTRIBUTE_TYPE t : number_types) {
    if (t == type) return {kind::number, none, nullptr, nullptr};
  }
  return {kind::bytes, none, nullptr, nullptr};
}

// One attribute read from the current block, with the line it stands on.
struct entry {
  CK_ATTRIBUTE attr;
  size_t line;
};

// The number of distinct types a block can name: every row of the types table.
constexpr size_t max_entries = 128;

struct parser {
  const char *text;
  size_t length;
  const char *name;
  objects_reader reader;
  void *context;
  char *why;
  size_t why_size;

  size_t line = 0;         // the line being read, from 1
  size_t value_bytes = 0;  // of every value kept or pending
  entry entries[max_entries] = {};
  size_t count = 0;             // entries of the open block
  size_t first_line = 0;        // of the open block; 0: none open
  key_material *key = nullptr;  // of the open block, from its key = file: line
  size_t key_line = 0;
  size_t defaults_line = 0;  // of the defaults = none line, a block of its own
  bool in_defaults = false;  // the open block is that line's
  objects_list done = {};
  bool token_open = false;  // the open block is the token block
  size_t token_line = 0;    // where the token block starts; 0: none yet
  size_t capacity = 0;

  // The reason for the line given, as "name:LINE: ...". Always false, for returning.
  bool fail_at(size_t at, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
};

bool parser::fail_at(size_t at, const char *format, ...) noexcept {
  const quoted shown_name(name, strlen(name), quoted::most);
  int used = snprintf(why, why_size, "%s:%zu: ", shown_name.out, at);
  if (used < 0 || static_cast<size_t>(used) >= why_size) return false;
  va_list va;
  va_start(va, format);
  vsnprintf(why + used, why_size - static_cast<size_t>(used), format, va);
  va_end(va);
  return false;
}

void drop_block(parser &p) noexcept {
  for (size_t i = 0; i < p.count; i++) free(p.entries[i].attr.pValue);
  p.count = 0;
  p.first_line = 0;
  key_drop(p.key);
  p.key = nullptr;
  p.key_line = 0;
}

entry *find_entry(parser &p, CK_ATTRIBUTE_TYPE type) noexcept {
  for (size_t i = 0; i < p.count; i++) {
    if (p.entries[i].attr.type == type) return &p.entries[i];
  }
  return nullptr;
}

// Takes value (malloc'd, length bytes) as the block's attribute of type; frees it on failure.
bool keep(parser &p, CK_ATTRIBUTE_TYPE type, void *value, size_t length, size_t at) noexcept {
  if (value == nullptr) return p.fail_at(at, "out of memory");
  if (p.count == max_entries) {  // distinct types and the filled ones stay below this
    free(value);
    return p.fail_at(at, "too many attributes in one object");
  }
  if (length > OBJECTS_MAX_VALUE_BYTES - p.value_bytes) {
    free(value);
    return p.fail_at(at, "the values pass %lu bytes in all", OBJECTS_MAX_VALUE_BYTES);
  }
  p.value_bytes += length;
  p.entries[p.count++] = {{type, value, static_cast<CK_ULONG>(length)}, at};
  return true;
}

// A copy of length bytes, never null for an empty value.
void *copy_of(const void *bytes, size_t length) noexcept {
  void *copy = malloc(length > 0 ? length : 1);
  if (copy != nullptr && length > 0) memcpy(copy, bytes, length);
  return copy;
}

bool keep_ulong(parser &p, CK_ATTRIBUTE_TYPE type, CK_ULONG value, size_t at) noexcept {
  return keep(p, type, copy_of(&value, sizeof value), sizeof value, at);
}

// A number, or a name of the kind's table or of the header's with its prefix.
bool parse_number(const char *text, size_t length, const kind_info &info,
                  CK_ULONG *value) noexcept {
  if (parse_digits(text, length, value)) return true;
  if (length > 0 && text[0] >= '0' && text[0] <= '9') return false;
  if (info.table != VESSA_CONSTANT_FAMILIES &&
      vessa_constant_find_in(info.table, text, length, value))
    return true;
  return info.prefix != nullptr && vessa_standard_find(info.prefix, text, length, value);
}

bool parse_file(parser &p, const char *name, const char *path, size_t length, unsigned char **out,
                size_t *out_length) noexcept {
  const quoted shown(path, length);
  if (length == 0) return p.fail_at(p.line, "%s: file: names no file", name);
  if (length >= PATH_MAX)
    return p.fail_at(p.line, "%s: file:%s: the path is too long", name, shown.out);
  char copy[PATH_MAX];
  memcpy(copy, path, length);
  copy[length] = '\0';
  unsigned char *data = nullptr;
  size_t data_length = 0;
  char reason[256];
  if (p.reader == nullptr ||
      !p.reader(p.context, copy, &data, &data_length, reason, sizeof reason)) {
    if (p.reader == nullptr) snprintf(reason, sizeof reason, "cannot be read: no files here");
    return p.fail_at(p.line, "%s: file:%s %s", name, shown.out, reason);
  }
  if (pem_is(data, data_length)) {
    unsigned char *decoded = nullptr;
    size_t decoded_length = 0;
    const bool ok = pem_decode(data, data_length, &decoded, &decoded_length, reason, sizeof reason);
    free(data);
    if (!ok) return p.fail_at(p.line, "%s: file:%s: %s", name, shown.out, reason);
    data = decoded;
    data_length = decoded_length;
  }
  *out = data;
  *out_length = data_length;
  return true;
}

// The mechanisms of a list, each a number or a CKM_ name, separated by commas or blanks.
bool parse_mechanisms(parser &p, const char *name, const char *text, size_t length,
                      const kind_info &info) noexcept {
  // A mechanism takes at least one byte and its separator.
  const size_t most = length / 2 + 1;
  auto *list = static_cast<CK_MECHANISM_TYPE *>(malloc(most * sizeof(CK_MECHANISM_TYPE)));
  if (list == nullptr) return p.fail_at(p.line, "out of memory");
  size_t n = 0, i = 0;
  while (i < length) {
    if (text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
      i++;
      continue;
    }
    size_t end = i;
    while (end < length && text[end] != ',' && text[end] != ' ' && text[end] != '\t') end++;
    if (n == most || !parse_number(text + i, end - i, info, &list[n])) {
      free(list);
      const quoted shown(text + i, end - i);
      return p.fail_at(p.line, "%s wants numbers or CKM_ names, not \"%s\"", name, shown.out);
    }
    n++;
    i = end;
  }
  return keep(p, CKA_ALLOWED_MECHANISMS, list, n * sizeof(CK_MECHANISM_TYPE), p.line);
}

// key = file:PATH: the key behind a key object, read now, whose public parts complete_block
// fills in.
bool parse_key(parser &p, const char *value, size_t length) noexcept {
  if (p.key != nullptr)
    return p.fail_at(p.line, "key given twice in one object (first on line %zu)", p.key_line);
  if (length < 5 || memcmp(value, "file:", 5) != 0) {
    const quoted shown(value, length);
    return p.fail_at(p.line, "key wants file:PATH, not \"%s\"", shown.out);
  }
  const char *path = value + 5;
  const size_t path_length = length - 5;
  const quoted shown(path, path_length);
  if (path_length == 0) return p.fail_at(p.line, "key: file: names no file");
  if (path_length >= PATH_MAX)
    return p.fail_at(p.line, "key: file:%s: the path is too long", shown.out);
  char copy[PATH_MAX];
  memcpy(copy, path, path_length);
  copy[path_length] = '\0';
  char reason[256];
  if (!crypto_load(reason, sizeof reason))
    return p.fail_at(p.line, "key: file:%s: %s", shown.out, reason);
  unsigned char *data = nullptr;
  size_t data_length = 0;
  if (p.reader == nullptr ||
      !p.reader(p.context, copy, &data, &data_length, reason, sizeof reason)) {
    if (p.reader == nullptr) snprintf(reason, sizeof reason, "cannot be read: no files here");
    return p.fail_at(p.line, "key: file:%s %s", shown.out, reason);
  }
  key_material *key = key_from_file(data, data_length, reason, sizeof reason);
  key_cleanse(data, data_length);
  free(data);
  if (key == nullptr) return p.fail_at(p.line, "key: file:%s %s", shown.out, reason);
  p.key = key;
  p.key_line = p.line;
  return true;
}

// defaults = none: the token's five default objects left out, so that it holds the file's alone.
bool parse_defaults(parser &p, const char *value, size_t length) noexcept {
  if (p.defaults_line != 0)
    return p.fail_at(p.line, "defaults given twice (first on line %zu)", p.defaults_line);
  if (length != 4 || memcmp(value, "none", 4) != 0) {
    const quoted shown(value, length);
    return p.fail_at(p.line, "defaults wants none, not \"%s\"", shown.out);
  }
  if (p.first_line != p.line)
    return p.fail_at(p.line,
                     "defaults = none stands in a block of its own, not in the object "
                     "of line %zu",
                     p.first_line);
  p.defaults_line = p.line;
  p.in_defaults = true;
  p.done.no_defaults = true;
  return true;
}

// The name reasons give a type: the token's own table's, the header's, or its number.
const char *attribute_name(CK_ATTRIBUTE_TYPE type, char (&number)[24]) noexcept {
  if (const char *name = vessa_constant_name_in(VESSA_CONSTANT_TYPES, type)) return name;
  if (const char *name = vessa_standard_name("CKA_", type)) return name;
  snprintf(number, sizeof number, "0x%lX", type);
  return number;
}

// One NAME = VALUE line, the value without its surrounding blanks.
bool parse_attribute(parser &p, const char *line, size_t length) noexcept {
  size_t at = 0;
  while (at < length && line[at] != ' ' && line[at] != '\t' && line[at] != '=') at++;
  const char *name_text = line;
  const size_t name_length = at;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
  if (name_length == 0 || at >= length || line[at] != '=') {
    const quoted shown(line, length);
    return p.fail_at(p.line, "\"%s\" is not NAME = VALUE", shown.out);
  }
  at++;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
  const char *value = line + at;
  const size_t value_length = length - at;

  if (name_length == 3 && memcmp(name_text, "key", 3) == 0) return parse_key(p, value, length - at);
  if (name_length == 8 && memcmp(name_text, "defaults", 8) == 0)
    return parse_defaults(p, value, value_length);
  if (p.in_defaults)
    return p.fail_at(p.line, "defaults = none (line %zu) stands in a block of its own",
                     p.defaults_line);

  CK_ATTRIBUTE_TYPE type = 0;
  if (!vessa_constant_find_in(VESSA_CONSTANT_TYPES, name_text, name_length, &type) &&
      !vessa_standard_find("CKA_", name_text, name_length, &type) &&
      !parse_digits(name_text, name_length, &type)) {
    const quoted shown(name_text, name_length);
    return p.fail_at(p.line, "no attribute %s (not a CKA_ name or nick, nor a number)", shown.out);
  }
  char number_name[24];
  const char *name = attribute_name(type, number_name);
  if (const entry *seen = find_entry(p, type))
    return p.fail_at(p.line, "%s given twice in one object (first on line %zu)", name, seen->line);
  if (value_length == 0) return p.fail_at(p.line, "%s has no value", name);
  const quoted shown(value, value_length);

  const kind_info info = kind_of(type);
  switch (info.form) {
    case kind::refused:
      return p.fail_at(p.line, "%s holds attributes, which a file cannot give", name);
    case kind::boolean: {
      const bool yes = value_length == 4 && memcmp(value, "true", 4) == 0;
      const bool no = value_length == 5 && memcmp(value, "false", 5) == 0;
      if (!yes && !no)
        return p.fail_at(p.line, "%s wants true or false, not \"%s\"", name, shown.out);
      const CK_BBOOL byte = yes ? CK_TRUE : CK_FALSE;
      return keep(p, type, copy_of(&byte, 1), 1, p.line);
    }
    case kind::number: {
      CK_ULONG number = 0;
      if (!parse_number(value, value_length, info, &number)) {
        if (info.names != nullptr)
          return p.fail_at(p.line, "%s wants a number or a %s name, not \"%s\"", name, info.names,
                           shown.out);
        return p.fail_at(p.line, "%s wants a number, not \"%s\"", name, shown.out);
      }
      return keep_ulong(p, type, number, p.line);
    }
    case kind::mechanisms:
      return parse_mechanisms(p, name, value, value_length, info);
    case kind::bytes:
      break;
  }
  unsigned char *bytes = nullptr;
  size_t bytes_length = 0;
  bool ok;
  char reason[256];
  if (value[0] == '"')
    ok = decode_text(name, value, value_length, &bytes, &bytes_length, reason, sizeof reason) ||
         p.fail_at(p.line, "%s", reason);
  else if (value_length >= 4 && memcmp(value, "hex:", 4) == 0)
    ok = decode_hex(name, value + 4, value_length - 4, &bytes, &bytes_length, reason,
                    sizeof reason) ||
         p.fail_at(p.line, "%s", reason);
  else if (value_length >= 5 && memcmp(value, "file:", 5) == 0)
    ok = parse_file(p, name, value + 5, value_length - 5, &bytes, &bytes_length);
  else
    return p.fail_at(p.line, "%s wants \"text\", hex:DIGITS or file:PATH, not \"%s\"", name,
                     shown.out);
  return ok && keep(p, type, bytes, bytes_length, p.line);
}

// A key object's attributes from its key file, where the block gives none: the key's type and
// public numbers, and the usage and protection a careful token gives its keys.
bool complete_key(parser &p, CK_ULONG klass) noexcept {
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
bool complete_certificate(parser &p) noexcept {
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

unsigned classes_of(parser &p, CK_ULONG klass) noexcept {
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

bool read_true(parser &p, CK_ATTRIBUTE_TYPE type) noexcept {
  const entry *given = find_entry(p, type);
  return given != nullptr && given->attr.ulValueLen == 1 &&
         *static_cast<const CK_BBOOL *>(given->attr.pValue) != CK_FALSE;
}

bool complete_class(parser &p, CK_ULONG klass) noexcept {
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

// What every object gets unless it gives its own: CKA_TOKEN true (the objects are token
// objects, so false is refused), what its key file gives, a certificate's names, and the
// defaults of its class.
bool complete_block(parser &p) noexcept {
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

// Checks and completes the open block and moves it to the list.
bool close_block(parser &p) noexcept {
  p.token_open = false;
  if (p.first_line == 0) return true;
  if (p.in_defaults) {
    p.in_defaults = false;
    p.first_line = 0;
    return true;
  }
  if (!complete_block(p)) return false;
  if (p.done.count == OBJECTS_MAX_OBJECTS)
    return p.fail_at(p.first_line, "more than %lu objects", OBJECTS_MAX_OBJECTS);
  auto *attrs = static_cast<CK_ATTRIBUTE *>(calloc(p.count + 1, sizeof(CK_ATTRIBUTE)));
  if (attrs == nullptr) return p.fail_at(p.first_line, "out of memory");
  if (p.done.count == p.capacity) {
    const size_t grown = p.capacity == 0 ? 8 : p.capacity * 2;
    auto *objects =
        static_cast<CK_ATTRIBUTE **>(realloc(p.done.objects, grown * sizeof(CK_ATTRIBUTE *)));
    if (objects != nullptr) p.done.objects = objects;
    auto *keys = static_cast<key_material **>(realloc(p.done.keys, grown * sizeof(key_material *)));
    if (keys != nullptr) p.done.keys = keys;
    if (objects == nullptr || keys == nullptr) {
      free(attrs);
      return p.fail_at(p.first_line, "out of memory");
    }
    p.capacity = grown;
  }
  for (size_t i = 0; i < p.count; i++) attrs[i] = p.entries[i].attr;
  attrs[p.count] = {CKA_INVALID, nullptr, 0};
  p.done.keys[p.done.count] = p.key;  // the list holds the key now
  p.done.objects[p.done.count++] = attrs;
  p.count = 0;  // the array owns the values now
  p.first_line = 0;
  p.key = nullptr;
  p.key_line = 0;
  return true;
}

// One NAME = VALUE line of either kind of block: token- lines make the token block, a block of
// its own and the file's only one, which holds nothing else.
bool parse_line(parser &p, const char *line, size_t length) noexcept {
  size_t name_length = 0;
  while (name_length < length && line[name_length] != ' ' && line[name_length] != '\t' &&
         line[name_length] != '=')
    name_length++;
  const bool token_line = token_fields_line_is(line, name_length);
  const quoted name(line, name_length);
  if (p.first_line == 0 && !p.token_open && token_line) {
    if (p.token_line != 0)
      return p.fail_at(p.line, "a second token block (the first starts on line %zu)", p.token_line);
    p.token_open = true;
    p.token_line = p.line;
  }
  if (p.token_open) {
    if (!token_line)
      return p.fail_at(p.line,
                       "%s is no token- line: the token block (from line %zu) holds no "
                       "object",
                       name.out, p.token_line);
    size_t at = name_length;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
    if (at >= length || line[at] != '=') {
      const quoted shown(line, length);
      return p.fail_at(p.line, "\"%s\" is not NAME = VALUE", shown.out);
    }
    at++;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
    char reason[512];
    if (!token_fields_line(&p.done.token, p.line, line, name_length, line + at, length - at, reason,
                           sizeof reason))
      return p.fail_at(p.line, "%s", reason);
    return true;
  }
  if (token_line && p.in_defaults)
    return p.fail_at(p.line, "defaults = none (line %zu) stands in a block of its own",
                     p.defaults_line);
  if (token_line)
    return p.fail_at(p.line, "%s belongs in the token block, not in an object (from line %zu)",
                     name.out, p.first_line);
  if (p.first_line == 0) p.first_line = p.line;
  return parse_attribute(p, line, length);
}

bool parse_lines(parser &p) noexcept {
  size_t at = 0;
  while (at < p.length) {
    p.line++;
    const void *newline = memchr(p.text + at, '\n', p.length - at);
    size_t end = newline != nullptr
                     ? static_cast<size_t>(static_cast<const char *>(newline) - p.text)
                     : p.length;
    const size_t next = end + 1;
    if (end > at && p.text[end - 1] == '\r') end--;
    for (size_t i = at; i < end; i++) {
      const unsigned char byte = static_cast<unsigned char>(p.text[i]);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
        return p.fail_at(p.line, "control byte \\x%02x in the line", byte);
    }
    while (at < end && (p.text[at] == ' ' || p.text[at] == '\t')) at++;
    while (end > at && (p.text[end - 1] == ' ' || p.text[end - 1] == '\t')) end--;
    if (at == end) {
      if (!close_block(p)) return false;
    } else if (p.text[at] != '#' && !parse_line(p, p.text + at, end - at)) {
      return false;
    }
    at = next;
  }
  return close_block(p);
}

// What objects_load kept, and the list the layer calls into. Written once, before any list is
// handed out; only read afterwards.
constinit objects_list loaded = {};
constinit const CK_FUNCTION_LIST *below_list = nullptr;

// Reads a regular file of at most OBJECTS_MAX_FILE_BYTES, never blocking on a FIFO or a device.
bool read_file(int folder, const char *path, unsigned char **data, size_t *length, char *why,
               size_t why_size) noexcept {
  const int fd = openat(folder, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    snprintf(why, why_size, "cannot be read: %s", strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    snprintf(why, why_size, "is not a regular file");
    close(fd);
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > OBJECTS_MAX_FILE_BYTES) {
    snprintf(why, why_size, "is larger than %lu bytes", OBJECTS_MAX_FILE_BYTES);
    close(fd);
    return false;
  }
  // One byte more than the size found tells a file that grew while it was read.
  const size_t room = static_cast<size_t>(st.st_size) + 1;
  auto *bytes = static_cast<unsigned char *>(malloc(room));
  if (bytes == nullptr) {
    snprintf(why, why_size, "cannot be read: out of memory");
    close(fd);
    return false;
  }
  size_t got = 0;
  while (got < room) {
    const ssize_t n = read(fd, bytes + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      snprintf(why, why_size, "cannot be read: %s", strerror(errno));
      free(bytes);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == room) {
    // A file the kernel makes as it is read (/proc, /sys) has a size of 0 and more bytes.
    if (st.st_size == 0)
      snprintf(why, why_size,
               "reports a size of 0 bytes yet holds more (a file made as it is read, as in "
               "/proc): give a copy of it");
    else
      snprintf(why, why_size, "changed while it was read");
    free(bytes);
    return false;
  }
  *data = bytes;
  *length = got;
  return true;
}

bool read_named_file(void *context, const char *path, unsigned char **data, size_t *length,
                     char *why, size_t why_size) noexcept {
  return read_file(*static_cast<int *>(context), path, data, length, why, why_size);
}

// Unloading the module (or the process ending) frees the kept objects, so that a consumer that
// finalises and unloads leaves nothing behind. The layer reads them under the token's lock.

CK_RV initialize_with_objects(CK_VOID_PTR pInitArgs) noexcept {
  mock_module_lock();
  const CK_RV rv = below_list->C_Initialize(pInitArgs);
  if (rv == CKR_OK) objects_add(&loaded);
  mock_module_unlock();
  return rv;
}

}  // namespace

bool objects_parse(const char *text, size_t length, const char *name, objects_reader reader,
                   void *context, objects_list *out, char *why, size_t why_size) noexcept {
  *out = {};
  parser p{text, length, name, reader, context, why, why_size};
  if (!parse_lines(p)) {
    drop_block(p);
    objects_free(&p.done);
    return false;
  }
  *out = p.done;
  return true;
}

void objects_free(objects_list *list) noexcept {
  for (size_t i = 0; i < list->count; i++) {
    vessa_attrs_free(list->objects[i]);
    key_drop(list->keys[i]);
  }
  free(list->objects);
  free(list->keys);
  token_fields_free(&list->token);
  *list = {};
}

void objects_add(const objects_list *list) noexcept {
  for (size_t i = 0; i < list->count; i++) {
    const CK_OBJECT_HANDLE handle = mock_module_add_object(MOCK_SLOT_ONE_ID, list->objects[i]);
    if (handle != 0 && list->keys[i] != nullptr) keys_register(handle, list->keys[i]);
  }
}

bool objects_load(const char *path, char *why, size_t why_size) noexcept {
  unsigned char *text = nullptr;
  size_t length = 0;
  if (!read_file(AT_FDCWD, path, &text, &length, why, why_size)) return false;
  // file: paths start from the objects file's folder.
  const char *slash = nullptr;
  for (const char *at = path; *at != '\0'; at++) {
    if (*at == '/') slash = at;
  }
  const char *name = slash != nullptr ? slash + 1 : path;
  int folder = AT_FDCWD;
  if (slash != nullptr) {
    const size_t folder_length = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *folder_path = static_cast<char *>(malloc(folder_length + 1));
    if (folder_path == nullptr) {
      free(text);
      snprintf(why, why_size, "out of memory");
      return false;
    }
    memcpy(folder_path, path, folder_length);
    folder_path[folder_length] = '\0';
    folder = openat(AT_FDCWD, folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    free(folder_path);
    if (folder < 0) {
      free(text);
      snprintf(why, why_size, "its folder cannot be opened: %s", strerror(error));
      return false;
    }
  }
  objects_list list;
  const bool ok = objects_parse(reinterpret_cast<const char *>(text), length, name, read_named_file,
                                &folder, &list, why, why_size);
  free(text);
  if (folder != AT_FDCWD) close(folder);
  if (!ok) return false;
  objects_free(&loaded);
  loaded = list;
  return true;
}

const token_fields *objects_token_fields() noexcept {
  return loaded.token.given ? &loaded.token : nullptr;
}

void objects_forget() noexcept { objects_free(&loaded); }

bool objects_hold_keys() noexcept {
  for (size_t i = 0; i < loaded.count; i++) {
    if (loaded.keys[i] != nullptr) return true;
  }
  return false;
}

void objects_release() noexcept {
  mock_module_lock();
  objects_free(&loaded);
  mock_module_unlock();
}

void objects_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept {
  if (loaded.no_defaults) mock_module_set_default_objects(false);
  below_list = below;
  *list = *below;
  list->C_Initialize = initialize_with_objects;
}
