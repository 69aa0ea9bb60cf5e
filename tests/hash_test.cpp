#include "hash.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace {

// MurmurHash3 x86_32 with seed 42, recorded once with Debian's independent implementation
// (libdigest-murmurhash3-pureperl-perl, Digest::MurmurHash3::PurePerl::murmur32). The same
// package gives 0xb3dd93fa for "abc" with seed 0, the reference's known value. It hashes the
// UTF-8 encoding of its input, so the inputs with high bytes are valid UTF-8.
const struct {
  std::string input;
  uint32_t hash;
} vectors[] = {
    {"", 0x087fcd5c},
    {"a", 0xb2e5a263},
    {"ab", 0xd72d0e47},
    {"abc", 0x4e4f1e68},
    {"abcd", 0xe860e5cc},
    {"abcde", 0xaeda2bf0},
    {"abcdef", 0x91fd060b},
    {"abcdefg", 0x6a2af619},
    {"abcdefgh", 0xd0089d49},
    {"abcdefghi", 0x4023b084},
    {"eleven", 0xdf9f9a0a},
    {"The quick brown fox jumps over the lazy dog", 0x347ca102},
    {"\xc3\xa9\xe2\x82\xac", 0x194b2dcb},          // bytes are unsigned, in blocks
    {"\xf0\x9f\x98\x80\xe2\x82\xac", 0xe449f4c5},  // and in the tail
    {std::string("ab\0cd\0", 6), 0xbd1fb32c},      // zero bytes count
    {std::string(1000, 'x'), 0x99061d37},
};

uint32_t hash_one(const std::string &s) {
  uint32_t out;
  vessa_hash_murmur3(&out, s.data(), s.size(), static_cast<void *>(nullptr));
  return out;
}

TEST(Murmur3, MatchesTheReferenceOverOneRun) {
  for (const auto &v : vectors) {
    SCOPED_TRACE(v.input.size());
    EXPECT_EQ(hash_one(v.input), v.hash);
  }
}

TEST(Murmur3, RunsHashAsTheirConcatenation) {
  uint32_t out;
  vessa_hash_murmur3(&out, "ele", 3, "ven", size_t{3}, static_cast<void *>(nullptr));
  EXPECT_EQ(out, 0xdf9f9a0au);
  vessa_hash_murmur3(&out, "e", 1, "", size_t{0}, "leven", size_t{5}, static_cast<void *>(nullptr));
  EXPECT_EQ(out, 0xdf9f9a0au);
  vessa_hash_murmur3(&out, "", 0, static_cast<void *>(nullptr));
  EXPECT_EQ(out, 0x087fcd5cu);

  // Every cut into two and three runs, so that blocks span run boundaries at each offset.
  for (const auto &v : vectors) {
    const std::string &s = v.input;
    if (s.size() > 50) continue;
    SCOPED_TRACE(s.size());
    for (size_t i = 0; i <= s.size(); i++) {
      for (size_t j = i; j <= s.size(); j++) {
        vessa_hash_murmur3(&out, s.data(), i, s.data() + i, j - i, s.data() + j, s.size() - j,
                           static_cast<void *>(nullptr));
        ASSERT_EQ(out, v.hash) << "cut at " << i << " and " << j;
      }
    }
  }

  // Single-byte runs with empty ones between fill blocks across four runs.
  const char *p = "abcdefgh";
  vessa_hash_murmur3(&out, p, 1, p + 1, size_t{1}, "", size_t{0}, p + 2, size_t{1}, p + 3,
                     size_t{1}, p + 4, size_t{1}, "", size_t{0}, p + 5, size_t{1}, p + 6, size_t{1},
                     p + 7, size_t{1}, static_cast<void *>(nullptr));
  EXPECT_EQ(out, 0xd0089d49u);
  const std::string long_input(1000, 'x');
  vessa_hash_murmur3(&out, long_input.data(), 333, long_input.data() + 333, size_t{1},
                     long_input.data() + 334, size_t{666}, static_cast<void *>(nullptr));
  EXPECT_EQ(out, 0x99061d37u);
}

TEST(Murmur3, WritesOnlyFourBytesWhereverOutPoints) {
  unsigned char out[8];
  memset(out, 0xaa, sizeof out);
  vessa_hash_murmur3(out + 1, "abc", 3, static_cast<void *>(nullptr));  // unaligned
  uint32_t hash;
  memcpy(&hash, out + 1, sizeof hash);
  EXPECT_EQ(hash, 0x4e4f1e68u);
  EXPECT_EQ(out[0], 0xaa);
  EXPECT_EQ(out[5], 0xaa);
}

}  // namespace
