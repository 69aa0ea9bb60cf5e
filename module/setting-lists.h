// What the settings that take a list of entries share: the split at commas, the function an
// entry names, and the numbers in it, each with its one reason. VESSA_MOCK_FAIL and
// VESSA_MOCK_EVENTS read their entries with these, and the objects file its numbers.
#ifndef VESSA_MODULE_SETTING_LISTS_H
#define VESSA_MODULE_SETTING_LISTS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "functions.h"

// Calls entry(text, length) for each comma-separated entry of value, in order, empty ones too;
// stops at the first that answers false, and answers as it did.
template <typename Entry>
bool for_each_entry(const char *value, Entry entry) noexcept {
  const char *at = value;
  const char *const end = value + strlen(value);
  for (;;) {
    const size_t rest = static_cast<size_t>(end - at);
    const char *comma = static_cast<const char *>(memchr(at, ',', rest));
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - at) : rest;
    if (!entry(at, length)) return false;
    if (comma == nullptr) return true;
    at = comma + 1;
  }
}

// The whole length bytes at text as decimal digits (leading zeros change nothing), or as 0x and
// up to 16 hex digits where hex is allowed; no sign, no blank, no overflow.
bool parse_decimal(const char *text, size_t length, uint64_t *value) noexcept;
bool parse_decimal_or_hex(const char *text, size_t length, uint64_t *value) noexcept;

// The function an entry names ("C_Sign"); false with "no function NAME" in reason.
bool entry_function(const char *name, size_t length, function_id *id, char *reason,
                    size_t reason_size) noexcept;

// The call number after an entry's marker ('@' or '#', at marker): decimal, from 1 on. False
// with "MARKER-AND-TEXT is not a call number from 1 on" in reason.
bool entry_call_number(const char *marker, size_t length, uint64_t *call, char *reason,
                       size_t reason_size) noexcept;

#endif  // VESSA_MODULE_SETTING_LISTS_H
