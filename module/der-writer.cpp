// The DER writer's growth, headers and INTEGERs.
#include "der-writer.h"

#include <stdlib.h>
#include <string.h>

// Builds DER in one growing buffer: header and integer_view::write both append through put, which
// grows the room to twice the need plus 64. A failed allocation sets failed for good and keeps the
// old data for the destructor, so a run of writes needs one check at the end.
void der_out::put(const void *bytes, size_t n) noexcept {
  if (failed) return;
  if (length + n > room) {
    const size_t grown = (length + n) * 2 + 64;
    auto *more = static_cast<unsigned char *>(realloc(data, grown));
    if (more == nullptr) {
      failed = true;
      return;
    }
    data = more;
    room = grown;
  }
  if (n > 0) memcpy(data + length, bytes, n);
  length += n;
}

void der_out::header(unsigned char tag, size_t n) noexcept {
  byte(tag);
  if (n < 0x80) {
    byte(static_cast<unsigned char>(n));
    return;
  }
  unsigned char digits[8];
  int count = 0;
  // Low byte first, then written in reverse: 300 is stored as 2C, 01 and goes out as 82 01 2C.
  for (size_t v = n; v != 0; v >>= 8) digits[count++] = static_cast<unsigned char>(v);
  byte(static_cast<unsigned char>(0x80 | count));
  while (count > 0) byte(digits[--count]);
}

size_t header_length(size_t n) noexcept {
  if (n < 0x80) return 2;
  size_t length = 2;
  for (size_t v = n; v != 0; v >>= 8) length++;
  return length;
}

integer_view::integer_view(const void *bytes, size_t n) noexcept {
  digits = static_cast<const unsigned char *>(bytes);
  length = n;
  while (length > 1 && digits[0] == 0) {
    digits++;
    length--;
  }
  // A set top bit would read as negative: 00 80 trims to 80 and is written as 02 02 00 80.
  pad = length > 0 && (digits[0] & 0x80) != 0;
}

void integer_view::write(der_out &out) const noexcept {
  out.header(0x02, contents());
  if (pad) out.byte(0);
  out.put(digits, length);
}
