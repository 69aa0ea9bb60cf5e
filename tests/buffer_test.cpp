/*
 * Drives the growable vessa_buffer through its public calls and checks its fields, its allocator
 * requests and its exact stderr reports. The hooks handed to vessa_buffer_init_full write into two
 * shared vectors, realloc_sizes and released, which the Buffer fixture empties before each test.
 * Tests that expect no allocation pass forbidden_realloc, which fails the test when it is reached.
 * After a test the fixture uninitialises its buffer, unless the test has already cleared it.
 * Report texts are compared whole, so rewording a report or renaming a reporting function breaks
 * these tests.
 */
#include "buffer.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// A realloc that records every request it is given.
std::vector<size_t> realloc_sizes;
// The size is recorded before realloc runs, so a request that fails is listed too. Storage comes
// from the C heap, which is why the tests can pair this with plain free.
void *counting_realloc(void *data, size_t size) {
  realloc_sizes.push_back(size);
  return realloc(data, size);
}
// One that must never be reached.
void *forbidden_realloc(void *, size_t size) {
  // ADD_FAILURE does not stop the test. The null returned next looks like an exhausted allocator
  // to the buffer, and the test runs on to its other checks.
  ADD_FAILURE() << "frealloc called for " << size << " bytes";
  return nullptr;
}
std::vector<void *> released;
void counting_release(void *data) {
  released.push_back(data);
  free(data);
}

// Takes the length from len and not from a terminator, so it also reads buffers set up without
// VESSA_BUFFER_TERMINATED.
std::string content(const vessa_buffer &b) {
  return std::string(static_cast<const char *>(b.data), b.len);
}

class Buffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both vectors are globals of the whole test program; requests left from an earlier test would
    // otherwise show up in this one's comparisons.
    realloc_sizes.clear();
    released.clear();
  }
  void TearDown() override {
    // Uninit clears frealloc, so a null here means that the test has already released the buffer
    // or never gave it an allocator.
    if (buffer.frealloc != nullptr) vessa_buffer_uninit(&buffer);
  }
  vessa_buffer buffer = {};
};

TEST_F(Buffer, TerminatedBufferBuildsAStringToSteal) {
  ASSERT_TRUE(vessa_buffer_init_null(&buffer, 128));
  EXPECT_EQ(buffer.size, 128u);
  // A length of -1 has the text measured up to its NUL: 3 bytes here. The terminator then sits at
  // index 3 and is not counted in len.
  vessa_buffer_add(&buffer, "abc", -1);
  EXPECT_EQ(buffer.len, 3u);
  EXPECT_EQ(static_cast<char *>(buffer.data)[3], '\0');

  size_t length = 0;
  // Stealing passes the storage to the caller and zeroes data, len and size, but keeps the flags
  // and the allocator, so the buffer can be filled again.
  char *text = static_cast<char *>(vessa_buffer_steal(&buffer, &length));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(text, "abc");
  free(text);  // the caller frees it as the buffer would have
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.len, 0u);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.flags, VESSA_BUFFER_TERMINATED);

  // An emptied buffer takes appends again.
  vessa_buffer_add(&buffer, "de", 2);
  // Growth starts over at 16 for the 2 bytes and their terminator; the earlier reserve of 128 left
  // with the stolen storage.
  EXPECT_EQ(buffer.size, 16u);
  EXPECT_STREQ(static_cast<char *>(buffer.data), "de");
  char *again = static_cast<char *>(vessa_buffer_steal(&buffer, nullptr));  // no length wanted
  EXPECT_STREQ(again, "de");
  free(again);
  // length still holds 3 from the first steal, so the 0 below proves that it is written even when
  // null is returned.
  EXPECT_EQ(vessa_buffer_steal(&buffer, &length), nullptr);  // nothing left to hand out
  EXPECT_EQ(length, 0u);
}

TEST_F(Buffer, GrowsByDoublingFrom16OrToWhatIsNeeded) {
  vessa_buffer_init_full(&buffer, nullptr, 0, 0, counting_realloc, free);
  vessa_buffer_add(&buffer, "0123456789", 10);
  vessa_buffer_add(&buffer, "0123456789", 10);
  std::string big(100, 'z');
  vessa_buffer_add(&buffer, big.data(), static_cast<ssize_t>(big.size()));
  // 10 bytes take the first step of 16; 20 do not fit, so 16 doubles to 32; 120 exceed the doubled
  // 64, so exactly 120 are requested.
  EXPECT_EQ(realloc_sizes, (std::vector<size_t>{16, 32, 120}));
  EXPECT_EQ(content(buffer), "01234567890123456789" + big);
  EXPECT_TRUE(vessa_buffer_ok(&buffer));

  // The terminator counts towards the room needed: 15 bytes fill 16 with it, 16 do not.
  vessa_buffer terminated = {};
  vessa_buffer_init_full(&terminated, nullptr, 0, VESSA_BUFFER_TERMINATED, counting_realloc, free);
  realloc_sizes.clear();
  ASSERT_NE(vessa_buffer_append(&terminated, 15), nullptr);
  ASSERT_NE(vessa_buffer_append(&terminated, 1), nullptr);
  EXPECT_EQ(realloc_sizes, (std::vector<size_t>{16, 32}));
  EXPECT_EQ(static_cast<char *>(terminated.data)[16], '\0');
  vessa_buffer_uninit(&terminated);
}

TEST_F(Buffer, AppendingNothingStillWritesTheTerminator) {
  ASSERT_TRUE(vessa_buffer_init_null(&buffer, 0));
  void *at = vessa_buffer_append(&buffer, 0);
  ASSERT_NE(at, nullptr);
  // Even zero bytes need room for the terminator, so the first step of 16 is allocated.
  EXPECT_EQ(buffer.size, 16u);
  EXPECT_EQ(buffer.len, 0u);
  EXPECT_EQ(static_cast<char *>(buffer.data)[0], '\0');
}

TEST_F(Buffer, AddingNothingToAnEmptyBufferIsNotAFailure) {
  // Without the terminator flag zero bytes need no storage, so data stays null. The add must not
  // take that null for a failure.
  vessa_buffer_init_full(&buffer, nullptr, 0, 0, forbidden_realloc, free);
  stderr_capture err;
  vessa_buffer_add(&buffer, "", 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(vessa_buffer_ok(&buffer));
}

TEST_F(Buffer, FailedAllocationIsStickyUntilReset) {
  ASSERT_TRUE(vessa_buffer_init_null(&buffer, 0));
  vessa_buffer_add(&buffer, "abc", -1);
  void *storage = buffer.data;
  stderr_capture err;
  {
    failing_allocator fail(0);
    // The 3 bytes held, these 32 and the terminator need 36, more than the 16 there, so the add
    // has to reallocate.
    vessa_buffer_add(&buffer, "a text longer than sixteen bytes", -1);
  }
  // The reports run from the inside out, as the failure passes from buffer_realloc through append
  // to add.
  EXPECT_EQ(err.text(),
            "vessa: shouldn't be reached at buffer_realloc\n"
            "vessa: shouldn't be reached at vessa_buffer_append\n"
            "vessa: 'at != NULL' not true at vessa_buffer_add\n");
  EXPECT_TRUE(vessa_buffer_failed(&buffer));
  EXPECT_EQ(buffer.data, storage);  // still held, still the caller's content
  EXPECT_EQ(buffer.size, 16u);
  EXPECT_STREQ(static_cast<char *>(buffer.data), "abc");

  // Memory is back, but the buffer stays failed.
  stderr_capture later;
  EXPECT_EQ(vessa_buffer_append(&buffer, 1), nullptr);
  EXPECT_EQ(vessa_buffer_steal(&buffer, nullptr), nullptr);
  EXPECT_EQ(later.text(),
            "vessa: 'vessa_buffer_ok (buffer)' not true at vessa_buffer_append\n"
            "vessa: 'vessa_buffer_ok (buffer)' not true at vessa_buffer_steal\n");
  EXPECT_EQ(buffer.data, storage);
  EXPECT_EQ(buffer.len, 3u);

  // Reset is what clears the failed state. It also drops the old content, so "again" starts at the
  // front of the storage.
  ASSERT_TRUE(vessa_buffer_reset(&buffer, 0));
  EXPECT_TRUE(vessa_buffer_ok(&buffer));
  vessa_buffer_add(&buffer, "again", -1);
  EXPECT_STREQ(static_cast<char *>(buffer.data), "again");
}

TEST_F(Buffer, FailedInitLeavesAFailedEmptyBuffer) {
  stderr_capture err;
  {
    failing_allocator fail(0);
    EXPECT_FALSE(vessa_buffer_init(&buffer, 64));
  }
  EXPECT_EQ(err.text(), "vessa: shouldn't be reached at buffer_realloc\n");
  EXPECT_TRUE(vessa_buffer_failed(&buffer));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.size, 0u);
}

TEST_F(Buffer, ResetReallocatesOnlyWhenTheReserveIsNotSmaller) {
  vessa_buffer_init_full(&buffer, nullptr, 0, 0, counting_realloc, free);
  vessa_buffer_add(&buffer, "abc", -1);  // 16 bytes
  realloc_sizes.clear();
  ASSERT_TRUE(vessa_buffer_reset(&buffer, 8));
  EXPECT_TRUE(realloc_sizes.empty());
  EXPECT_EQ(buffer.len, 0u);
  EXPECT_EQ(buffer.size, 16u);
  ASSERT_TRUE(vessa_buffer_reset(&buffer, 16));
  ASSERT_TRUE(vessa_buffer_reset(&buffer, 40));
  // A reserve of 8 is below the 16 held and asks for nothing; an equal 16 still goes through
  // realloc; 40 is requested as it is, not rounded up to a doubling.
  EXPECT_EQ(realloc_sizes, (std::vector<size_t>{16, 40}));
  EXPECT_EQ(buffer.size, 40u);
}

TEST_F(Buffer, UninitReleasesThroughTheBuffersOwnFunction) {
  vessa_buffer_init_full(&buffer, nullptr, 0, 0, counting_realloc, counting_release);
  vessa_buffer_add(&buffer, "abc", 3);
  void *storage = buffer.data;
  vessa_buffer_uninit(&buffer);
  // The storage is already freed here; only the pointer's value is compared.
  EXPECT_EQ(released, std::vector<void *>{storage});
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.frealloc, nullptr);
  EXPECT_EQ(buffer.frelease, nullptr);

  // Without a release function the caller's bytes stay where they are.
  char mine[] = "mine";
  vessa_buffer_init_full(&buffer, mine, 4, VESSA_BUFFER_TERMINATED, forbidden_realloc, nullptr);
  EXPECT_EQ(content(buffer), "mine");
  vessa_buffer_uninit(&buffer);
  EXPECT_STREQ(mine, "mine");
  const vessa_buffer zero = {};
  // The whole record is compared, so uninit must clear the flags as well as the pointers.
  EXPECT_EQ(memcmp(&buffer, &zero, sizeof buffer), 0);

  stderr_capture err;
  vessa_buffer_uninit(nullptr);
  EXPECT_EQ(err.text(), "vessa: 'buffer != NULL' not true at vessa_buffer_uninit\n");
}

TEST_F(Buffer, InitFullWithTheFailedFlagStartsFailed) {
  stderr_capture err;
  vessa_buffer_init_full(&buffer, nullptr, 0, VESSA_BUFFER_FAILED, counting_realloc, free);
  EXPECT_EQ(err.text(),
            "vessa: '!(flags & VESSA_BUFFER_FAILED)' not true at "
            "vessa_buffer_init_full\n");
  // The refused flag is reported, yet the allocator fields are still filled in, so the fixture can
  // uninitialise the buffer as usual.
  EXPECT_EQ(buffer.frealloc, counting_realloc);
  EXPECT_TRUE(vessa_buffer_failed(&buffer));
}

TEST_F(Buffer, WithoutReallocNothingGrows) {
  vessa_buffer_init_full(&buffer, nullptr, 0, 0, nullptr, nullptr);
  stderr_capture err;
  EXPECT_EQ(vessa_buffer_append(&buffer, 1), nullptr);
  EXPECT_EQ(err.text(),
            "vessa: 'buffer->frealloc != NULL' not true at buffer_realloc\n"
            "vessa: shouldn't be reached at vessa_buffer_append\n");
  EXPECT_EQ(buffer.len, 0u);
}

// Requests whose sizes cannot be represented are refused before anything is allocated or
// written, and they do not mark the buffer failed.
TEST_F(Buffer, OversizedAppendsAreRefused) {
  static char storage[8];
  const struct {
    const char *name;
    size_t len, size;
    int flags;
    size_t length;
    const char *report;
  } cases[] = {
      {"length alone wraps with the terminator", 0, 8, VESSA_BUFFER_TERMINATED, SIZE_MAX,
       "vessa: 'SIZE_MAX - (terminator + length) > buffer->len' not true at "
       "vessa_buffer_append\n"},
      {"length plus content reaches SIZE_MAX", 8, 8, 0, SIZE_MAX - 8,
       "vessa: 'SIZE_MAX - (terminator + length) > buffer->len' not true at "
       "vessa_buffer_append\n"},
      {"doubling would overflow", 0, SIZE_MAX / 2, 0, SIZE_MAX / 2 + 10,
       "vessa: 'buffer->size < SIZE_MAX / 2' not true at vessa_buffer_append\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vessa_buffer b;
    vessa_buffer_init_full(&b, storage, 0, c.flags, forbidden_realloc, nullptr);
    // len and size are set by hand to claims that the 8 bytes of storage need not back, since each
    // request must be refused before memory is touched. In the second case SIZE_MAX - (SIZE_MAX -
    // 8) is 8, which is not above the len of 8. In the third that check passes, but size already
    // equals SIZE_MAX / 2 and cannot double.
    b.len = c.len;
    b.size = c.size;
    stderr_capture err;
    EXPECT_EQ(vessa_buffer_append(&b, c.length), nullptr);
    EXPECT_EQ(err.text(), c.report);
    EXPECT_EQ(b.len, c.len);
    EXPECT_TRUE(vessa_buffer_ok(&b));
  }
}

}  // namespace
