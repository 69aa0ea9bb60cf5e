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
#include "setting-lists.h"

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

// A number (0x and hex digits) or a return code's name.
bool parse_code(const char *text, size_t length, CK_RV *code) noexcept {
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    if (!parse_decimal_or_hex(text, length, &value)) return false;
    *code = value;
    return true;
  }
  return find_return_code(text, length, code);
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
  function_id id;
  if (!entry_function(entry, static_cast<size_t>(equals - entry), &id, reason, reason_size))
    return false;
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
  if (at != nullptr &&
      !entry_call_number(at, static_cast<size_t>(end - at), &from, reason, reason_size))
    return false;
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
  return for_each_entry(value, [&](const char *entry, size_t length) noexcept {
    return parse_entry(entry, length, reason, reason_size);
  });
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
