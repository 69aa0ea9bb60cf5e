#include "compat.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace {

using vessa::compat::memdup;
using vessa::compat::reallocarray;
using vessa::compat::secure_getenv;
using vessa::compat::strconcat;
using vessa::compat::strndup;
using vessa::compat::strnstr;

TEST(Compat, MemdupCopiesOrGivesNull) {
  EXPECT_EQ(memdup(nullptr, 5), nullptr);
  const char data[] = {'a', '\0', 'b'};
  char *copy = static_cast<char *>(memdup(data, sizeof data));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, data, sizeof data), 0);
  free(copy);
  failing_allocator fail(0);
  EXPECT_EQ(memdup(data, sizeof data), nullptr);
}

TEST(Compat, ReallocarrayRefusesOverflowAndKeepsTheBlock) {
  void *block = malloc(8);
  ASSERT_NE(block, nullptr);
  memset(block, 7, 8);
  errno = 0;
  EXPECT_EQ(reallocarray(block, size_t{1} << 32, size_t{1} << 32), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(static_cast<unsigned char *>(block)[7], 7);  // still ours, still intact
  void *grown = reallocarray(block, 4, 16);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(grown)[7], 7);
  free(reallocarray(grown, 0, 16));  // count 0: a realloc to 0 bytes
}

TEST(Compat, StrndupCopiesAtMostLengthAndZeroFills) {
  char *copy = strndup("abc", 5);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, "abc\0\0\0", 6), 0);
  free(copy);
  copy = strndup("abcdef", 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  free(copy);
  copy = strndup("abc", 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "");
  free(copy);

  // No block could hold SIZE_MAX bytes and a terminator; a null string has nothing to copy.
  EXPECT_EQ(strndup("abc", SIZE_MAX), nullptr);
  EXPECT_EQ(strndup(nullptr, 3), nullptr);
  failing_allocator fail(0);
  EXPECT_EQ(strndup("abc", 3), nullptr);
}

TEST(Compat, StrconcatJoinsUpToTheEndingNull) {
  stderr_capture err;
  char *joined = strconcat("a", "", "bc", static_cast<char *>(nullptr));
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "abc");
  free(joined);
  // The sentinel check wants a string before the ending null, but a lone null is allowed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // gcc's name for the check
#ifdef __clang__
#pragma clang diagnostic ignored "-Wsentinel"
#endif
  char *empty = strconcat(static_cast<char *>(nullptr));
#pragma GCC diagnostic pop
  ASSERT_NE(empty, nullptr);  // a new string, which the caller frees
  EXPECT_STREQ(empty, "");
  free(empty);
  {
    failing_allocator fail(0);
    EXPECT_EQ(strconcat("a", "b", static_cast<char *>(nullptr)), nullptr);
  }
  EXPECT_EQ(err.text(), "");  // allocation failure is not reported
}

TEST(Compat, StrnstrFindsMatchesWhollyWithinTheLimit) {
  const char *hello = "hello";
  const struct {
    const char *haystack, *needle;
    size_t length;
    ptrdiff_t want;  // offset of the match, -1 for none
  } cases[] = {
      {hello, "llo", 5, 2},       {hello, "llo", 4, -1},   {hello, "llo", 100, 2},
      {hello, "", 0, 0},          {hello, "h", 0, -1},     {hello, "hello", 5, 0},
      {hello, "helloo", 100, -1}, {"aaab", "aab", 4, 1},   {"abcd", "cd", 4, 2},
      {"abcd", "cd", 3, -1},      {"ab\0cd", "cd", 5, -1}, {hello, "lo", SIZE_MAX, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle + " / " + std::to_string(c.length));
    const char *found = strnstr(c.haystack, c.needle, c.length);
    if (c.want < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, c.haystack + c.want);
  }
}

TEST(Compat, AsciiCaseMappingIgnoresEverythingButLetters) {
  const struct {
    int in, upper, lower;
  } cases[] = {
      {0x61, 0x41, 0x61},    {0x7a, 0x5a, 0x7a}, {0x41, 0x41, 0x61}, {0x5a, 0x5a, 0x7a},
      {0x60, 0x60, 0x60},    {0x7b, 0x7b, 0x7b}, {0x40, 0x40, 0x40}, {0x5b, 0x5b, 0x5b},
      {0xe1, 0xe1, 0xe1},    {0xc1, 0xc1, 0xc1}, {0x00, 0x00, 0x00}, {-1, -1, -1},
      {0x161, 0x161, 0x161},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vessa_ascii_toupper(c.in), c.upper);
    EXPECT_EQ(vessa_ascii_tolower(c.in), c.lower);
  }
}

TEST(Compat, SecureGetenvAnswersLikeGetenvWithoutPrivileges) {
  ASSERT_EQ(getauxval(AT_SECURE), 0u);
  ASSERT_EQ(setenv("VESSA_COMPAT_PROBE", "here", 1), 0);
  EXPECT_EQ(secure_getenv("VESSA_COMPAT_PROBE"), getenv("VESSA_COMPAT_PROBE"));
  EXPECT_STREQ(secure_getenv("VESSA_COMPAT_PROBE"), "here");
  unsetenv("VESSA_COMPAT_PROBE");
  EXPECT_EQ(secure_getenv("VESSA_COMPAT_PROBE"), nullptr);
}

// Runs inside a set-user-ID copy of this binary (see the test below); never on its own.
TEST(CompatSetuid, DISABLED_Probe) {
  ASSERT_NE(getauxval(AT_SECURE), 0u) << "not running with raised privileges";
  ASSERT_NE(getenv("VESSA_COMPAT_PROBE"), nullptr) << "the variable did not reach the process";
  EXPECT_EQ(secure_getenv("VESSA_COMPAT_PROBE"), nullptr);
  EXPECT_EQ(secure_getenv("PATH"), nullptr);
  // Ends here: LeakSanitizer, which would run at exit, cannot inspect a process running as
  // another user, and in such a process it reads no options that could turn it off.
  fflush(stdout);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(CompatSetuid, SecureGetenvGivesNullInASetuidProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "making a set-user-ID copy owned by nobody needs root";
  if (const char *why = setuid_skip_reason()) GTEST_SKIP() << why;
  run_setuid_probe("CompatSetuid.DISABLED_Probe", {"VESSA_COMPAT_PROBE", "here"});
}

}  // namespace
