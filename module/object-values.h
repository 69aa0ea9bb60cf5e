// The value syntax of the objects file, shared by its object blocks and its token block: text as
// a reason quotes it, "text" with its escapes, hex:DIGITS, and numbers.
#ifndef VESSA_MODULE_OBJECT_VALUES_H
#define VESSA_MODULE_OBJECT_VALUES_H

#include <stddef.h>
#include <string.h>
#include <vessa/cryptoki.h>

#include "format.h"

// Text from outside as a reason quotes it: at most limit bytes (40 for text from the file, more
// for the file's own name), those outside printable ASCII, '"' and '\' as \xNN, "..." for the
// rest.
struct quoted {
  static constexpr size_t most = 255;
  quoted(const char *text, size_t length, size_t limit = 40) noexcept {
    if (limit > most) limit = most;
    const size_t at = vessa_escape(out, sizeof out - 4, text, length < limit ? length : limit,
                                   VESSA_ESCAPE_QUOTES, nullptr);
    if (length > limit)
      memcpy(out + at, "...", 4);
    else
      out[at] = '\0';
  }
  char out[most * 4 + 4];
};

// The value of a hex digit, or -1.
int hex_digit(char c) noexcept;

// Decimal, or 0x and up to 16 hex digits, without overflow. False for anything else.
bool parse_digits(const char *text, size_t length, CK_ULONG *value) noexcept;

// The bytes of "text" (the length bytes at text, quotes included, with \", \\ and \xNN) or of
// the digits after hex:, as a new malloc'd block (never null, even when empty). False with the
// reason, which starts with name, in why.
bool decode_text(const char *name, const char *text, size_t length, unsigned char **out,
                 size_t *out_length, char *why, size_t why_size) noexcept;
bool decode_hex(const char *name, const char *digits, size_t length, unsigned char **out,
                size_t *out_length, char *why, size_t why_size) noexcept;

#endif  // VESSA_MODULE_OBJECT_VALUES_H
