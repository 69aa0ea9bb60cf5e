// One line of text per attribute or attribute array, for diagnostics. Values are shown only for
// a fixed list of harmless types; key material and anything unknown show their length alone.

#include "attrs-format.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "attrs.h"
#include "constant-names.h"
#include "debug.h"
#include "format.h"

namespace {

// At most this many bytes of a value are shown; "..." marks the rest.
constexpr CK_ULONG shown_bytes = 128;

// Appends the formatted text; a failed format is reported and appends nothing. Numbers and
// constant names fit the stack; anything longer is formatted again into the heap. vsnprintf,
// not vasprintf: the module that links this binds one C library function fewer at every load.
void buffer_append_printf(vessa_buffer *buffer, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

void buffer_append_printf(vessa_buffer *buffer, const char *format, ...) noexcept {
  char text[128];
  va_list va, again;
  va_start(va, format);
  va_copy(again, va);
  const int length = vsnprintf(text, sizeof text, format, va);
  va_end(va);
  if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
    va_end(again);
    vessa_buffer_add(buffer, text, length);
    return;
  }
  char *longer =
      length < 0 ? nullptr : static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (longer == nullptr ||
      vsnprintf(longer, static_cast<size_t>(length) + 1, format, again) != length) {
    va_end(again);
    free(longer);
    VESSA_UNREACHABLE_REPORT("buffer_append_printf");
    return;
  }
  va_end(again);
  vessa_buffer_add(buffer, longer, length);
  free(longer);
}

bool attribute_is_ulong_of_type(const CK_ATTRIBUTE *attr, CK_ATTRIBUTE_TYPE type) noexcept {
  return attr->type == type && attr->ulValueLen == sizeof(CK_ULONG) && attr->pValue != nullptr;
}

// pValue may be unaligned: read it by copy.
CK_ULONG ulong_value(const CK_ATTRIBUTE *attr) noexcept {
  CK_ULONG value;
  memcpy(&value, attr->pValue, sizeof(value));
  return value;
}

struct type_range {
  CK_ATTRIBUTE_TYPE first, last;
};

// Types whose values are safe to print, as closed ranges by value: a value inside a range is
// shown even when no table names it. CKA_VALUE is decided by the object's class instead.
constexpr type_range showable[] = {
    {CKA_CLASS, CKA_LABEL},
    {CKA_APPLICATION, CKA_APPLICATION},
    {CKA_OBJECT_ID, CKA_OBJECT_ID},
    {CKA_CERTIFICATE_TYPE, CKA_HASH_OF_ISSUER_PUBLIC_KEY},
    {CKA_CHECK_VALUE, CKA_CHECK_VALUE},
    {CKA_KEY_TYPE, CKA_DERIVE},
    {CKA_START_DATE, CKA_END_DATE},
    {CKA_MODULUS_BITS, CKA_MODULUS_BITS},
    {CKA_PUBLIC_KEY_INFO, CKA_PUBLIC_KEY_INFO},
    {CKA_PRIME_BITS, CKA_PRIME_BITS},
    {CKA_VALUE_BITS, CKA_KEY_GEN_MECHANISM},
    {CKA_MODIFIABLE, CKA_MODIFIABLE},
    {CKA_SECONDARY_AUTH, CKA_ALWAYS_AUTHENTICATE},
    {CKA_WRAP_WITH_TRUSTED, CKA_WRAP_WITH_TRUSTED},
    {CKA_HW_FEATURE_TYPE, CKA_HAS_RESET},
    {CKA_PIXEL_X, CKA_BITS_PER_PIXEL},
    {CKA_CHAR_SETS, CKA_MIME_TYPES},
    {CKA_MECHANISM_TYPE, CKA_SUPPORTED_CMS_ATTRIBUTES},
    {CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE},
    {CKA_ALLOWED_MECHANISMS, CKA_ALLOWED_MECHANISMS},
    {CKA_NSS_URL, CKA_NSS_KRL},
    {CKA_NSS_PQG_COUNTER, CKA_NSS_MODULE_SPEC},
    {CKA_TRUST_DIGITAL_SIGNATURE, CKA_TRUST_STEP_UP_APPROVED},
    {CKA_CERT_SHA1_HASH, CKA_CERT_MD5_HASH},
    {CKA_X_ASSERTION_TYPE, CKA_X_PEER},
    {CKA_X_DISTRUSTED, CKA_X_CRITICAL},
};

bool type_is_showable(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS klass) noexcept {
  // A certificate's value is public; any other object's CKA_VALUE may be a secret.
  if (type == CKA_VALUE) return klass == CKO_CERTIFICATE || klass == CKO_X_CERTIFICATE_EXTENSION;
  for (const type_range &range : showable) {
    if (type >= range.first && type <= range.last) return true;
  }
  return false;
}

void format_bytes(vessa_buffer *buffer, const CK_ATTRIBUTE *attr) noexcept {
  buffer_append_printf(buffer, "(%lu) ", attr->ulValueLen);
  if (attr->pValue == nullptr) {
    vessa_buffer_add(buffer, "NULL", 4);
    return;
  }
  vessa_buffer_add(buffer, "\"", 1);
  const auto *bytes = static_cast<const unsigned char *>(attr->pValue);
  CK_ULONG shown = attr->ulValueLen < shown_bytes ? attr->ulValueLen : shown_bytes;
  vessa_escape_add(buffer, bytes, shown, VESSA_ESCAPE_CONTROLS);
  if (attr->ulValueLen > shown_bytes) vessa_buffer_add(buffer, "...", 3);
  vessa_buffer_add(buffer, "\"", 1);
}

void format_value(vessa_buffer *buffer, const CK_ATTRIBUTE *attr, CK_OBJECT_CLASS klass) noexcept {
  if (attr->ulValueLen == static_cast<CK_ULONG>(-1)) {
    vessa_buffer_add(buffer, "(-1) INVALID", -1);
  } else if (attribute_is_ulong_of_type(attr, CKA_CLASS)) {
    vessa_format_constant_in(buffer, VESSA_CONSTANT_CLASSES, ulong_value(attr));
  } else if (attribute_is_ulong_of_type(attr, CKA_X_ASSERTION_TYPE)) {
    vessa_format_constant_in(buffer, VESSA_CONSTANT_ASSERTS, ulong_value(attr));
  } else if (attribute_is_ulong_of_type(attr, CKA_CERTIFICATE_TYPE)) {
    vessa_format_constant_in(buffer, VESSA_CONSTANT_CERTS, ulong_value(attr));
  } else if (attribute_is_ulong_of_type(attr, CKA_CERTIFICATE_CATEGORY)) {
    CK_ULONG category = ulong_value(attr);
    const char *name = vessa_constant_name_in(VESSA_CONSTANT_CATEGORIES, category);
    if (name != nullptr)
      buffer_append_printf(buffer, "%lu (%s)", category, name);
    else
      buffer_append_printf(buffer, "%lu", category);
  } else if (attribute_is_ulong_of_type(attr, CKA_KEY_TYPE)) {
    vessa_format_constant_in(buffer, VESSA_CONSTANT_KEYS, ulong_value(attr));
  } else if (attr->type >= CKA_TRUST_DIGITAL_SIGNATURE && attr->type <= CKA_TRUST_TIME_STAMPING &&
             attribute_is_ulong_of_type(attr, attr->type)) {
    vessa_format_constant_in(buffer, VESSA_CONSTANT_TRUSTS, ulong_value(attr));
  } else if (!type_is_showable(attr->type, klass)) {
    buffer_append_printf(buffer, "(%lu) NOT-PRINTED", attr->ulValueLen);
  } else {
    format_bytes(buffer, attr);
  }
}

void format_attr(vessa_buffer *buffer, const CK_ATTRIBUTE *attr, CK_OBJECT_CLASS klass) noexcept {
  vessa_buffer_add(buffer, "{ ", 2);
  const char *name = vessa_constant_name_in(VESSA_CONSTANT_TYPES, attr->type);
  if (name != nullptr)
    vessa_buffer_add(buffer, name, -1);
  else
    buffer_append_printf(buffer, "CKA_0x%08lX", attr->type);
  vessa_buffer_add(buffer, " = ", 3);
  format_value(buffer, attr, klass);
  vessa_buffer_add(buffer, " }", 2);
}

void format_attrs(vessa_buffer *buffer, const CK_ATTRIBUTE *attrs, int count) noexcept {
  if (count < 0) count = static_cast<int>(vessa_attrs_count(attrs));
  // The class decides whether CKA_VALUE shows, wherever it stands in the array.
  CK_ULONG klass;
  if (!vessa_attrs_findn_ulong(const_cast<CK_ATTRIBUTE *>(attrs), static_cast<CK_ULONG>(count),
                               CKA_CLASS, &klass))
    klass = CKA_INVALID;
  buffer_append_printf(buffer, "(%d) [", count);
  for (int i = 0; i < count; i++) {
    vessa_buffer_add(buffer, i == 0 ? " " : ", ", -1);
    format_attr(buffer, &attrs[i], klass);
  }
  vessa_buffer_add(buffer, " ]", 2);
}

// Hands out the buffer's text, or null once an append has failed; the buffer is released
// either way.
char *steal_text(vessa_buffer *buffer) noexcept {
  char *text = static_cast<char *>(vessa_buffer_steal(buffer, nullptr));
  vessa_buffer_uninit(buffer);
  return text;
}

}  // namespace

// A null attribute, or a null array with attributes to read, is refused with a report; a null
// array with a negative or zero count is empty.

char *vessa_attr_to_string(const CK_ATTRIBUTE *attr, CK_OBJECT_CLASS klass) noexcept {
  VESSA_PRECOND(attr != nullptr, "attr != NULL", nullptr);
  vessa_buffer buffer;
  if (!vessa_buffer_init_null(&buffer, 32)) {
    VESSA_UNREACHABLE_REPORT("vessa_attr_to_string");
    return nullptr;
  }
  format_attr(&buffer, attr, klass);
  return steal_text(&buffer);
}

char *vessa_attrs_to_string(const CK_ATTRIBUTE *attrs, int count) noexcept {
  VESSA_PRECOND(attrs != nullptr || count <= 0, "attrs != NULL", nullptr);
  vessa_buffer buffer;
  if (!vessa_buffer_init_null(&buffer, 128)) {
    VESSA_UNREACHABLE_REPORT("vessa_attrs_to_string");
    return nullptr;
  }
  format_attrs(&buffer, attrs, count);
  return steal_text(&buffer);
}

void vessa_attr_format(vessa_buffer *buffer, const CK_ATTRIBUTE *attr,
                       CK_OBJECT_CLASS klass) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(attr != nullptr, "attr != NULL");
  format_attr(buffer, attr, klass);
}

void vessa_attrs_format(vessa_buffer *buffer, const CK_ATTRIBUTE *attrs, int count) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(attrs != nullptr || count <= 0, "attrs != NULL");
  format_attrs(buffer, attrs, count);
}
