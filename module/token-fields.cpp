// The token block's lines: the token's texts, PINs and flags as the objects file gives them.
#include "token-fields.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "object-values.h"
#include "standard-names.h"

namespace {

constexpr const char *field_names[TOKEN_FIELD_COUNT] = {
    "token-label",    "token-manufacturer", "token-model", "token-serial",
    "token-user-pin", "token-so-pin",       "token-flags"};

// The flags a block may add and those it may take away (the token's own). Their names come from
// the header's own identifiers, so the list can name no flag the header lacks; a name is matched
// as well as its value, since other CKF_ families reuse the values (CKF_RW_SESSION is 2, as
// CKF_WRITE_PROTECTED).
struct flag_rule {
  CK_FLAGS value;
  const char *name;
};
#define FLAG(name) \
  { name, #name }
constexpr flag_rule may_add[] = {
    FLAG(CKF_USER_PIN_COUNT_LOW), FLAG(CKF_USER_PIN_FINAL_TRY),
    FLAG(CKF_USER_PIN_LOCKED),    FLAG(CKF_USER_PIN_TO_BE_CHANGED),
    FLAG(CKF_SO_PIN_COUNT_LOW),   FLAG(CKF_SO_PIN_FINAL_TRY),
    FLAG(CKF_SO_PIN_LOCKED),      FLAG(CKF_SO_PIN_TO_BE_CHANGED),
    FLAG(CKF_WRITE_PROTECTED),    FLAG(CKF_PROTECTED_AUTHENTICATION_PATH),
};
constexpr flag_rule may_take[] = {FLAG(CKF_LOGIN_REQUIRED), FLAG(CKF_USER_PIN_INITIALIZED)};
#undef FLAG

template <size_t N>
CK_FLAGS all_of(const flag_rule (&rules)[N]) {
  CK_FLAGS all = 0;
  for (const flag_rule &rule : rules) all |= rule.value;
  return all;
}

template <size_t N>
int names_of(const flag_rule (&rules)[N], char *out, size_t size) {
  size_t used = 0;
  for (size_t i = 0; i < N && used < size; i++) {
    const int n = snprintf(out + used, size - used, "%s%s", i == 0 ? "" : " ", rules[i].name);
    if (n < 0) return n;
    used += static_cast<size_t>(n);
  }
  return 0;
}

template <size_t N>
bool named_in(const flag_rule (&rules)[N], const char *text, size_t length, CK_FLAGS value) {
  for (const flag_rule &rule : rules) {
    if (rule.value == value && strlen(rule.name) == length && memcmp(rule.name, text, length) == 0)
      return true;
  }
  return false;
}

bool fail(char *why, size_t why_size, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
bool fail(char *why, size_t why_size, const char *format, ...) noexcept {
  va_list va;
  va_start(va, format);
  vsnprintf(why, why_size, format, va);
  va_end(va);
  return false;
}

bool refuse_flag(const char *shown, char *why, size_t why_size) noexcept {
  char added[400], taken[100];
  names_of(may_add, added, sizeof added);
  names_of(may_take, taken, sizeof taken);
  return fail(why, why_size, "token-flags: %s is not one to add (%s) or to take away with - (%s)",
              shown, added, taken);
}

// One item of token-flags: [-]NAME or [-]NUMBER.
bool parse_flag(const char *text, size_t length, CK_FLAGS *on, CK_FLAGS *off, char *why,
                size_t why_size) noexcept {
  const quoted shown(text, length);
  const bool take = text[0] == '-';
  const char *name = take ? text + 1 : text;
  const size_t name_length = take ? length - 1 : length;
  CK_ULONG value = 0;
  if (parse_digits(name, name_length, &value)) {
    // Every bit of a number must be one the block may add (or take away).
    const CK_FLAGS allowed = take ? all_of(may_take) : all_of(may_add);
    if (value == 0 || (value & ~allowed) != 0) return refuse_flag(shown.out, why, why_size);
  } else if (!vessa_standard_find("CKF_", name, name_length, &value)) {
    return fail(why, why_size, "token-flags: %s is none of the CKF_ names", shown.out);
  } else if (!(take ? named_in(may_take, name, name_length, value)
                    : named_in(may_add, name, name_length, value))) {
    return refuse_flag(shown.out, why, why_size);
  }
  *(take ? off : on) |= value;
  return true;
}

bool parse_flags(token_fields *fields, const char *value, size_t length, char *why,
                 size_t why_size) noexcept {
  CK_FLAGS on = 0, off = 0;
  size_t items = 0;
  for (size_t i = 0; i < length;) {
    if (value[i] == ',' || value[i] == ' ' || value[i] == '\t') {
      i++;
      continue;
    }
    size_t end = i;
    while (end < length && value[end] != ',' && value[end] != ' ' && value[end] != '\t') end++;
    if (!parse_flag(value + i, end - i, &on, &off, why, why_size)) return false;
    items++;
    i = end;
  }
  if (items == 0) return fail(why, why_size, "token-flags names no flag");
  fields->flags_on = on;
  fields->flags_off = off;
  return true;
}

// A text field's bytes: "text" without control bytes, at most most bytes (for PINs at least
// one), and printable ASCII only where ascii.
bool parse_text(const char *name, const char *value, size_t length, size_t most, bool pin,
                bool ascii, unsigned char **out, size_t *out_length, char *why,
                size_t why_size) noexcept {
  if (value[0] != '"') {
    const quoted shown(value, length);
    return fail(why, why_size, "%s wants \"text\", not \"%s\"", name, shown.out);
  }
  unsigned char *bytes = nullptr;
  size_t n = 0;
  if (!decode_text(name, value, length, &bytes, &n, why, why_size)) return false;
  for (size_t i = 0; i < n; i++) {
    const unsigned char byte = bytes[i];
    if (byte < 0x20 || byte == 0x7F) {
      free(bytes);
      return fail(why, why_size, "%s holds the control byte \\x%02x", name, byte);
    }
    if (ascii && byte > 0x7F) {
      free(bytes);
      return fail(why, why_size, "%s holds \\x%02x, outside printable ASCII", name, byte);
    }
  }
  if (pin && n == 0) {
    free(bytes);
    return fail(why, why_size, "%s is empty", name);
  }
  if (n > most) {
    free(bytes);
    return fail(why, why_size, "%s is %zu bytes, more than its %zu", name, n, most);
  }
  *out = bytes;
  *out_length = n;
  return true;
}

// Wipes a PIN before its block goes back to the allocator, in a way the compiler keeps.
void wipe(void *bytes, size_t length) noexcept {
  volatile unsigned char *at = static_cast<volatile unsigned char *>(bytes);
  for (size_t i = 0; i < length; i++) at[i] = 0;
}

}  // namespace

bool token_fields_line_is(const char *name, size_t name_length) noexcept {
  return name_length >= 6 && memcmp(name, "token-", 6) == 0;
}

bool token_fields_line(token_fields *fields, size_t line, const char *name, size_t name_length,
                       const char *value, size_t value_length, char *why,
                       size_t why_size) noexcept {
  int field = -1;
  for (int i = 0; i < TOKEN_FIELD_COUNT; i++) {
    if (strlen(field_names[i]) == name_length && memcmp(field_names[i], name, name_length) == 0)
      field = i;
  }
  if (field < 0) {
    const quoted shown(name, name_length);
    return fail(why, why_size,
                "no token field %s (token-label, token-manufacturer, token-model, token-serial, "
                "token-user-pin, token-so-pin, token-flags)",
                shown.out);
  }
  const char *field_name = field_names[field];
  if (fields->line[field] != 0)
    return fail(why, why_size, "%s given twice (first on line %zu)", field_name,
                fields->line[field]);
  if (value_length == 0) return fail(why, why_size, "%s has no value", field_name);

  if (field == TOKEN_FLAGS) {
    if (!parse_flags(fields, value, value_length, why, why_size)) return false;
  } else {
    struct text_field {
      unsigned char *room;  // blank-padded; null for a PIN
      size_t size;
    };
    const text_field texts[] = {
        {fields->label, sizeof fields->label}, {fields->manufacturer, sizeof fields->manufacturer},
        {fields->model, sizeof fields->model}, {fields->serial, sizeof fields->serial},
        {nullptr, TOKEN_FIELDS_MAX_PIN_BYTES}, {nullptr, TOKEN_FIELDS_MAX_PIN_BYTES}};
    const text_field &text = texts[field];
    unsigned char *bytes = nullptr;
    size_t n = 0;
    if (!parse_text(field_name, value, value_length, text.size, text.room == nullptr,
                    field == TOKEN_SERIAL, &bytes, &n, why, why_size))
      return false;
    if (text.room != nullptr) {
      memset(text.room, ' ', text.size);
      memcpy(text.room, bytes, n);
      free(bytes);
    } else if (field == TOKEN_USER_PIN) {
      fields->user_pin = bytes;
      fields->user_pin_length = n;
    } else {
      fields->so_pin = bytes;
      fields->so_pin_length = n;
    }
  }
  fields->line[field] = line;
  fields->given = true;
  return true;
}

void token_fields_free(token_fields *fields) noexcept {
  if (fields->user_pin != nullptr) wipe(fields->user_pin, fields->user_pin_length);
  if (fields->so_pin != nullptr) wipe(fields->so_pin, fields->so_pin_length);
  free(fields->user_pin);
  free(fields->so_pin);
  *fields = {};
}
