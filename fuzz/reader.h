// Reading an input of the byte language (token_fuzz.h) as the targets decode it: bytes in
// order, a missing byte read as 0, and the slot encoding every target shares.
#ifndef VESSA_FUZZ_READER_H
#define VESSA_FUZZ_READER_H

#include <stddef.h>
#include <stdint.h>

#include "findings.h"
#include "mock.h"
#include "token_fuzz.h"

namespace fuzz {

struct reader {
  const uint8_t *at;
  size_t left;
  bool more() const { return left > 0; }
  uint8_t byte() {
    if (left == 0) return 0;
    left--;
    return *at++;
  }
  uint64_t raw(int n) {
    uint64_t value = 0;
    for (int i = 0; i < n; i++) value = value << 8 | byte();
    return value;
  }
  bytes take(size_t n) {
    bytes out;
    for (size_t i = 0; i < n; i++) out.push_back(static_cast<char>(byte()));
    return out;
  }
};

// Below 200 slot 52, below 230 slot 134, else the next byte itself.
inline CK_SLOT_ID read_slot(reader &in) {
  uint8_t b = in.byte();
  if (b < 200) return MOCK_SLOT_ONE_ID;
  if (b < 230) return MOCK_SLOT_TWO_ID;
  return in.byte();
}

}  // namespace fuzz

#endif  // VESSA_FUZZ_READER_H
