/*
 * Drives the growable pointer array through its public calls and through its open fields num,
 * capacity and elements. In the fixture tests the elements are small integers cast to pointers,
 * which must not be dereferenced, and the destroy callback only records each pointer it is handed
 * in one shared vector. A test therefore compares what the array still holds with which pointers
 * were destroyed, and in what order. The failure tests capture stderr and starve the allocator,
 * then check the exact report; the growth test also checks that the array is unchanged.
 */
#include "array.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "support.h"

namespace {

// Shared at file level because the callback gets the element alone, with no context argument to
// carry a record; SetUp empties it.
std::vector<void *> destroyed;
void destroy(void *p) { destroyed.push_back(p); }

void *as_ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }

std::vector<uintptr_t> contents(const vessa_array *array) {
  std::vector<uintptr_t> out;
  for (unsigned int i = 0; i < array->num; i++)
    out.push_back(reinterpret_cast<uintptr_t>(array->elements[i]));
  return out;
}

std::vector<uintptr_t> one_to(uintptr_t count) {
  std::vector<uintptr_t> out;
  for (uintptr_t i = 1; i <= count; i++) out.push_back(i);
  return out;
}

class Array : public ::testing::Test {
 protected:
  void SetUp() override {
    destroyed.clear();
    array = vessa_array_new(destroy);
    ASSERT_NE(array, nullptr);
  }
  void TearDown() override { vessa_array_free(array); }

  // ASSERT_TRUE returns only from this helper, so after a failed push the calling test goes on
  // with a shorter array.
  void fill(uintptr_t count) {
    for (uintptr_t i = 1; i <= count; i++) ASSERT_TRUE(vessa_array_push(array, as_ptr(i)));
  }

  // A test that frees the array itself must set this to null, or TearDown frees it again.
  vessa_array *array = nullptr;
};

TEST_F(Array, GrowsByDoublingFrom16Slots) {
  EXPECT_EQ(array->capacity, 16u);
  EXPECT_EQ(array->num, 0u);
  // Sixteen pushes fill the first block exactly; the 17th doubles it to 32, and the 33rd doubles
  // it to 64.
  fill(16);
  EXPECT_EQ(array->capacity, 16u);
  ASSERT_TRUE(vessa_array_push(array, as_ptr(17)));
  EXPECT_EQ(array->capacity, 32u);
  for (uintptr_t i = 18; i <= 33; i++) ASSERT_TRUE(vessa_array_push(array, as_ptr(i)));
  EXPECT_EQ(array->capacity, 64u);
  EXPECT_EQ(contents(array), one_to(33));
  EXPECT_TRUE(destroyed.empty());
}

TEST_F(Array, InsertShiftsLaterElementsUp) {
  fill(3);
  ASSERT_TRUE(vessa_array_insert(array, 0, as_ptr(10)));
  // Index 2 is counted after the first insert: 10 1 2 3 becomes 10 1 20 2 3.
  ASSERT_TRUE(vessa_array_insert(array, 2, as_ptr(20)));
  ASSERT_TRUE(vessa_array_insert(array, array->num, as_ptr(30)));  // the same as a push
  EXPECT_EQ(contents(array), (std::vector<uintptr_t>{10, 1, 20, 2, 3, 30}));

  // Inserting at the front of a full array grows it and keeps every element.
  vessa_array_clear(array);
  fill(16);
  ASSERT_TRUE(vessa_array_insert(array, 0, as_ptr(99)));
  EXPECT_EQ(array->capacity, 32u);
  std::vector<uintptr_t> want = {99};
  for (uintptr_t v : one_to(16)) want.push_back(v);
  EXPECT_EQ(contents(array), want);
}

TEST_F(Array, InsertPastTheEndIsRefused) {
  fill(3);
  stderr_capture err;
  EXPECT_FALSE(vessa_array_insert(array, 4, as_ptr(9)));
  // The largest 32-bit index: a check written as index + 1 could wrap to 0 and let it through.
  EXPECT_FALSE(vessa_array_insert(array, UINT32_MAX, as_ptr(9)));
  EXPECT_EQ(err.text(),
            "vessa: 'index <= array->num' not true at vessa_array_insert\n"
            "vessa: 'index <= array->num' not true at vessa_array_insert\n");
  EXPECT_EQ(contents(array), one_to(3));
}

TEST_F(Array, RemoveDestroysOneElementAndKeepsTheOrder) {
  fill(3);
  vessa_array_remove(array, 0);
  EXPECT_EQ(destroyed, std::vector<void *>{as_ptr(1)});
  EXPECT_EQ(contents(array), (std::vector<uintptr_t>{2, 3}));
  vessa_array_remove(array, 1);  // the last slot
  EXPECT_EQ(contents(array), std::vector<uintptr_t>{2});
  EXPECT_EQ(array->capacity, 16u);
}

TEST_F(Array, RemovePastTheEndIsRefused) {
  fill(2);
  stderr_capture err;
  vessa_array_remove(array, 2);
  EXPECT_EQ(err.text(), "vessa: 'index < array->num' not true at vessa_array_remove\n");
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(contents(array), one_to(2));
}

TEST_F(Array, ClearAndFreeDestroyEveryElementInOrder) {
  fill(20);
  vessa_array_clear(array);
  EXPECT_EQ(array->num, 0u);
  EXPECT_EQ(array->capacity, 32u);  // storage is kept for reuse
  ASSERT_EQ(destroyed.size(), 20u);
  for (uintptr_t i = 0; i < 20; i++) EXPECT_EQ(destroyed[i], as_ptr(i + 1));

  // Emptied so that the next comparison sees only what the free destroys.
  destroyed.clear();
  fill(2);
  vessa_array_free(array);
  array = nullptr;
  EXPECT_EQ(destroyed, (std::vector<void *>{as_ptr(1), as_ptr(2)}));
  vessa_array_free(nullptr);
}

TEST(ArrayWithoutDestroy, DropsPointersWithoutCallingAnything) {
  vessa_array *array = vessa_array_new(nullptr);
  ASSERT_NE(array, nullptr);
  // Locals: nothing may be called on them.
  int locals[3];
  for (int &l : locals) ASSERT_TRUE(vessa_array_push(array, &l));
  vessa_array_remove(array, 1);
  EXPECT_EQ(array->num, 2u);
  // The third pointer has slid down into the removed slot.
  EXPECT_EQ(array->elements[1], &locals[2]);
  vessa_array_clear(array);
  EXPECT_EQ(array->num, 0u);
  vessa_array_free(array);
}

TEST(ArrayAllocation, FailedNewGivesNullAndFreesTheRecord) {
  stderr_capture err;
  {
    failing_allocator fail(0);
    EXPECT_EQ(vessa_array_new(destroy), nullptr);
  }
  EXPECT_EQ(err.text(), "");  // the record itself: no report
  {
    failing_allocator fail(1);  // the record, but not its slots (LeakSanitizer checks the record)
    EXPECT_EQ(vessa_array_new(destroy), nullptr);
  }
  EXPECT_EQ(err.text(), "vessa: 'new_memory != NULL' not true at maybe_expand_array\n");
}

TEST_F(Array, FailedGrowthLeavesTheArrayAsItWas) {
  fill(16);
  // The block's address, to show that a failed growth neither moved nor replaced it.
  void **storage = array->elements;
  const struct {
    const char *name;
    bool (*call)(vessa_array *);
    const char *report;
  } cases[] = {
      {"push", [](vessa_array *a) { return vessa_array_push(a, as_ptr(17)); },
       "vessa: 'new_memory != NULL' not true at maybe_expand_array\n"
       "vessa: shouldn't be reached at vessa_array_push\n"},
      {"insert", [](vessa_array *a) { return vessa_array_insert(a, 3, as_ptr(17)); },
       "vessa: 'new_memory != NULL' not true at maybe_expand_array\n"
       "vessa: shouldn't be reached at vessa_array_insert\n"},
  };
  // Both cases run on the same full array, so damage done by the first would also show in the
  // second.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    stderr_capture err;
    {
      failing_allocator fail(0);
      EXPECT_FALSE(c.call(array));
    }
    EXPECT_EQ(err.text(), c.report);
    EXPECT_EQ(array->capacity, 16u);
    EXPECT_EQ(array->elements, storage);
    EXPECT_EQ(contents(array), one_to(16));
  }
  EXPECT_TRUE(destroyed.empty());
  ASSERT_TRUE(vessa_array_push(array, as_ptr(17)));  // works again once memory is back
  EXPECT_EQ(contents(array), one_to(17));
}

}  // namespace
