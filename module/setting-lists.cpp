// The entries of the list settings, and numbers read one way for every setting.
#include "setting-lists.h"

#include <stdio.h>

#include <charconv>

#include "report.h"

namespace {

bool whole(const char *text, size_t length, uint64_t *value, int base) noexcept {
  uint64_t read = 0;
  const auto [end, error] = std::from_chars(text, text + length, read, base);
  if (length == 0 || error != std::errc() || end != text + length) return false;
  *value = read;
  return true;
}

}  // namespace

bool parse_decimal(const char *text, size_t length, uint64_t *value) noexcept {
  // from_chars takes no sign for an unsigned type, nor blanks.
  return whole(text, length, value, 10);
}

bool parse_decimal_or_hex(const char *text, size_t length, uint64_t *value) noexcept {
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return length <= 2 + 16 && whole(text + 2, length - 2, value, 16);
  return parse_decimal(text, length, value);
}

bool entry_function(const char *name, size_t length, function_id *id, char *reason,
                    size_t reason_size) noexcept {
  *id = find_function(name, length);
  if (*id != fn_count) return true;
  char shown[report_fragment_room];
  snprintf(reason, reason_size, "no function %s", report_fragment(shown, name, length, false));
  return false;
}

bool entry_call_number(const char *marker, size_t length, uint64_t *call, char *reason,
                       size_t reason_size) noexcept {
  if (length > 0 && parse_decimal(marker + 1, length - 1, call) && *call != 0) return true;
  char shown[report_fragment_room];
  snprintf(reason, reason_size, "%s is not a call number from 1 on",
           report_fragment(shown, marker, length, true));
  return false;
}
