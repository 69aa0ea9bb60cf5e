// The failing list: one wrapper per function, generated from the function table; only the
// functions a rule names get theirs, so every other slot is the token's own.
#include "fail.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "functions.h"
#include "report.h"
#include "return-codes.h"

namespace {

struct rule {
  bool armed;
  CK_RV code;
  uint64_t from;   // the first call that fails, counting from 1
  uint64_t calls;  // atomically
};

// One rule per function, allocated when a value is read, so that a load without the setting
// maps no page for them.
constinit rule *rules = nullptr;
constinit const CK_FUNCTION_LIST *below_list = nullptr;

// Whether this call is the rule's from-th or a later one. Relaxed: the count is all that is
// shared, and each call takes its own number.
bool strikes(rule &r) noexcept {
  return __atomic_add_fetch(&r.calls, 1, __ATOMIC_RELAXED) >= r.from;
}

#define VESSA_FAIL_WRAPPER(name, params, args)                   \
  CK_RV fail_C_##name params noexcept {                          \
    if (strikes(rules[fn_##name])) return rules[fn_##name].code; \
    return below_list->C_##name args;                            \
  }
VESSA_CK_FUNCTIONS(VESSA_FAIL_WRAPPER)
#undef VESSA_FAIL_WRAPPER

bool parse_code(const char *text, size_t length, CK_RV *code) noexcept {
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (length > 2 + 16) return false;
    CK_RV value = 0;
    for (size_t i = 2; i < length; i++) {
      char c = text[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<CK_RV>(digit);
    }
    *code = value;
    return true;
  }
  return find_return_code(text, length, code);
}

// Decimal digits only (leading zeros change nothing), from 1 to 2^64 - 1.
bool parse_count(const char *text, size_t length, uint64_t *count) noexcept {
  if (length == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value == 0) return false;
  *count = value;
  return true;
}

// One FUNCTION=CODE[@N] entry. The reason shows its pieces escaped and cut (report_fragment).
bool parse_entry(const char *entry, size_t length, char *reason, size_t reason_size) noexcept {
  char shown[report_fragment_room];
  const char *equals = static_cast<const char *>(memchr(entry, '=', length));
  if (equals == nullptr) {
    snprintf(reason, reason_size, "%s is not FUNCTION=CODE or FUNCTION=CODE@N",
             report_fragment(shown, entry, length, true));
    return false;
  }
  const size_t name_length = static_cast<size_t>(equals - entry);
  const function_id id = find_function(entry, name_length);
  if (id == fn_count) {
    snprintf(reason, reason_size, "no function %s",
             report_fragment(shown, entry, name_length, false));
    return false;
  }
  if (rules[id].armed) {
    snprintf(reason, reason_size, "%s is named twice", function_names[id]);
    return false;
  }
  const char *code_text = equals + 1;
  const char *end = entry + length;
  const char *at = static_cast<const char *>(memchr(code_text, '@', end - code_text));
  const size_t code_length = static_cast<size_t>((at != nullptr ? at : end) - code_text);
  CK_RV code = CKR_OK;
  if (!parse_code(code_text, code_length, &code) || code == CKR_OK) {
    snprintf(reason, reason_size, "no failing return code %s",
             report_fragment(shown, code_text, code_length, false));
    return false;
  }
  uint64_t from = 1;
  if (at != nullptr && !parse_count(at + 1, static_cast<size_t>(end - at - 1), &from)) {
    snprintf(reason, reason_size, "%s is not a call number from 1 on",
             report_fragment(shown, at, static_cast<size_t>(end - at), true));
    return false;
  }
  rules[id].code = code;
  rules[id].from = from;
  rules[id].armed = true;
  return true;
}

}  // namespace

bool fail_parse(const char *value, char *reason, size_t reason_size) noexcept {
  if (rules == nullptr)
    rules = static_cast<rule *>(vessa::compat::mem_calloc(fn_count, sizeof(rule)));
  if (rules == nullptr) {
    snprintf(reason, reason_size, "out of memory");
    return false;
  }
  const char *entry = value;
  const char *const end = value + strlen(value);
  for (;;) {
    const size_t rest = static_cast<size_t>(end - entry);
    const char *comma = static_cast<const char *>(memchr(entry, ',', rest));
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - entry) : rest;
    if (!parse_entry(entry, length, reason, reason_size)) return false;
    if (comma == nullptr) return true;
    entry = comma + 1;
  }
}

void fail_release() noexcept {
  free(rules);
  rules = nullptr;
}

void fail_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept {
  below_list = below;
  *list = *below;
#define VESSA_FAIL_SLOT(name, params, args) \
  if (rules[fn_##name].armed) list->C_##name = fail_C_##name;
  VESSA_CK_FUNCTIONS(VESSA_FAIL_SLOT)
#undef VESSA_FAIL_SLOT
}
