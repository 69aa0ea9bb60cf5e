#include "hash.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

namespace {

constexpr uint32_t seed = 42;
constexpr uint32_t c1 = 0xcc9e2d51;
constexpr uint32_t c2 = 0x1b873593;

constexpr uint32_t rotl32(uint32_t x, int r) noexcept { return (x << r) | (x >> (32 - r)); }

uint32_t scramble(uint32_t k) noexcept {
  k *= c1;
  k = rotl32(k, 15);
  return k * c2;
}

// MurmurHash3 x86_32 fed run by run: bytes that do not fill a block wait in `pending` for the
// next run, so the result equals the hash of the concatenation.
struct murmur3 {
  uint32_t h = seed;
  size_t total = 0;
  unsigned char pending[4] = {};
  size_t held = 0;

  void mix(uint32_t k) noexcept {
    h ^= scramble(k);
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64;
  }

  // Blocks are read in the machine's byte order, as the reference does.
  void block(const unsigned char *bytes) noexcept {
    uint32_t k;
    memcpy(&k, bytes, sizeof k);
    mix(k);
  }

  void add(const unsigned char *data, size_t length) noexcept {
    total += length;
    if (held > 0) {
      while (held < 4 && length > 0) {
        pending[held++] = *data++;
        length--;
      }
      if (held < 4) return;
      block(pending);
      held = 0;
    }
    for (; length >= 4; data += 4, length -= 4) block(data);
    if (length > 0) memcpy(pending, data, length);
    held = length;
  }

  uint32_t finish() noexcept {
    uint32_t k = 0;
    switch (held) {
      case 3:
        k ^= static_cast<uint32_t>(pending[2]) << 16;
        [[fallthrough]];
      case 2:
        k ^= static_cast<uint32_t>(pending[1]) << 8;
        [[fallthrough]];
      case 1:
        k ^= pending[0];
        h ^= scramble(k);
    }
    // The reference mixes in the length as a 32-bit value.
    h ^= static_cast<uint32_t>(total);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
  }
};

}  // namespace

void vessa_hash_murmur3(void *out, const void *input, size_t length, ...) noexcept {
  murmur3 state;
  state.add(static_cast<const unsigned char *>(input), length);
  va_list va;
  va_start(va, length);
  while (const void *run = va_arg(va, const void *)) {
    size_t run_length = va_arg(va, size_t);
    state.add(static_cast<const unsigned char *>(run), run_length);
  }
  va_end(va);
  uint32_t hash = state.finish();
  memcpy(out, &hash, sizeof hash);
}
