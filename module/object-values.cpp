// The objects file's values: numbers, "text" and hex:DIGITS.
#include "object-values.h"

#include <stdio.h>
#include <stdlib.h>

#include "setting-lists.h"

int hex_digit(char c) noexcept {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

bool parse_digits(const char *text, size_t length, CK_ULONG *value) noexcept {
  uint64_t read = 0;
  if (!parse_decimal_or_hex(text, length, &read)) return false;
  *value = read;
  return true;
}

bool decode_text(const char *name, const char *text, size_t length, unsigned char **out,
                 size_t *out_length, char *why, size_t why_size) noexcept {
  // Escapes only shorten: the text's length bounds the value.
  auto *bytes = static_cast<unsigned char *>(malloc(length > 0 ? length : 1));
  if (bytes == nullptr) {
    snprintf(why, why_size, "out of memory");
    return false;
  }
  size_t written = 0, i = 1;
  for (; i < length && text[i] != '"'; i++) {
    if (text[i] != '\\') {
      bytes[written++] = static_cast<unsigned char>(text[i]);
      continue;
    }
    if (i + 1 < length && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      bytes[written++] = static_cast<unsigned char>(text[++i]);
    } else if (i + 3 < length && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
               hex_digit(text[i + 3]) >= 0) {
      bytes[written++] =
          static_cast<unsigned char>(hex_digit(text[i + 2]) << 4 | hex_digit(text[i + 3]));
      i += 3;
    } else {
      free(bytes);
      const quoted shown(text + i, i + 2 <= length ? 2 : 1);
      snprintf(why, why_size, "%s: unknown escape %s (only \\\", \\\\ and \\xNN)", name, shown.out);
      return false;
    }
  }
  if (i >= length) {
    free(bytes);
    snprintf(why, why_size, "%s: the text has no closing quote", name);
    return false;
  }
  if (i + 1 != length) {
    free(bytes);
    const quoted shown(text + i + 1, length - i - 1);
    snprintf(why, why_size, "%s: \"%s\" after the closing quote", name, shown.out);
    return false;
  }
  *out = bytes;
  *out_length = written;
  return true;
}

bool decode_hex(const char *name, const char *digits, size_t length, unsigned char **out,
                size_t *out_length, char *why, size_t why_size) noexcept {
  if (length % 2 != 0) {
    snprintf(why, why_size, "%s: an odd number of hex digits", name);
    return false;
  }
  auto *bytes = static_cast<unsigned char *>(malloc(length > 0 ? length / 2 : 1));
  if (bytes == nullptr) {
    snprintf(why, why_size, "out of memory");
    return false;
  }
  for (size_t i = 0; i < length; i += 2) {
    const int high = hex_digit(digits[i]), low = hex_digit(digits[i + 1]);
    if (high < 0 || low < 0) {
      free(bytes);
      const quoted shown(digits + i + (high < 0 ? 0 : 1), 1);
      snprintf(why, why_size, "%s: \"%s\" is not a hex digit", name, shown.out);
      return false;
    }
    bytes[i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  *out = bytes;
  *out_length = length / 2;
  return true;
}
