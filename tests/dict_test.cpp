/*
 * Pins down the hash dictionary's observable rules: growth, iteration order, ownership of keys and
 * values, behaviour when memory runs out, and the version number. Most tests use a fixture whose
 * hash, equality and free callbacks log their calls in globals, which are reset before each test
 * and compared afterwards. Small integers cast to pointers serve as keys where the bucket must be
 * predictable, and some checks read the bucket array directly. The stock key functions, failed
 * creation and the version are tested without the fixture.
 */
#include "dict.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace {

// Keys whose hash and identity the test chooses: equal ids are equal keys even at different
// addresses, and any two keys can be made to share a hash or a bucket.
struct key {
  unsigned int hash;
  int id;
};

// These logs are globals because the callbacks receive nothing but the keys or the value.
int hash_calls;
std::vector<std::pair<const void *, const void *>> equal_calls;

unsigned int key_hash(const void *k) {
  hash_calls++;
  return static_cast<const key *>(k)->hash;
}
bool key_equal(const void *one, const void *two) {
  // Logged in argument order, so a test can tell the stored key from the one being sought.
  equal_calls.emplace_back(one, two);
  return static_cast<const key *>(one)->id == static_cast<const key *>(two)->id;
}

// Every free function call, in order: 'k' for a key, 'v' for a value.
std::vector<std::pair<char, void *>> freed;
// Nothing is really released: the pointers passed in are addresses of local variables or plain
// integers. It also means a "freed" key can still be read later in a test.
void free_key(void *p) { freed.emplace_back('k', p); }
void free_value(void *p) { freed.emplace_back('v', p); }

class Dict : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_calls = 0;
    equal_calls.clear();
    freed.clear();
  }
  // Runs after the test's local keys are gone, which is harmless because the free callbacks only
  // note the pointer. A test that frees the dictionary itself must set the member to null first.
  void TearDown() override { vessa_dict_free(dict); }

  // By default a key is its own pointer value, so key k starts out in bucket k % 9.
  void make(vessa_dict_hasher hash = vessa_dict_direct_hash,
            vessa_dict_equals equal = vessa_dict_direct_equal) {
    dict = vessa_dict_new(hash, equal, free_key, free_value);
    ASSERT_NE(dict, nullptr);
  }

  // Walks the buckets from index 0 up and each chain from front to back, so the result shows both
  // the bucket and the place in the chain. The null argument says the value is not wanted.
  std::vector<uintptr_t> direct_keys_in_order() {
    std::vector<uintptr_t> keys;
    vessa_dict_iter iter;
    vessa_dict_iterate(dict, &iter);
    void *k;
    while (vessa_dict_next(&iter, &k, nullptr)) keys.push_back(reinterpret_cast<uintptr_t>(k));
    return keys;
  }

  static void *as_ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }

  vessa_dict *dict = nullptr;
};

TEST_F(Dict, GrowsTo2nPlus1BucketsWhenCountPassesBuckets) {
  make(key_hash, key_equal);
  key keys[40];
  EXPECT_EQ(dict->bucket_count, 9u);
  EXPECT_EQ(vessa_dict_size(dict), 0u);
  // Growth needs more entries than buckets, not as many: 9 entries stay in 9 buckets and the tenth
  // gives 2 * 9 + 1 = 19. Likewise the twentieth gives 39 and the fortieth 79.
  const struct {
    int after;
    unsigned int buckets;
  } steps[] = {{9, 9}, {10, 19}, {19, 19}, {20, 39}, {39, 39}, {40, 79}};
  int stored = 0;
  for (const auto &step : steps) {
    // The counter carries over between steps, so each step adds only the missing entries.
    for (; stored < step.after; stored++) {
      keys[stored] = {static_cast<unsigned int>(stored * 7), stored};
      ASSERT_TRUE(vessa_dict_set(dict, &keys[stored], &keys[stored]));
    }
    EXPECT_EQ(dict->bucket_count, step.buckets) << "after " << step.after;
    EXPECT_EQ(vessa_dict_size(dict), static_cast<unsigned int>(step.after));
  }
  // Rehashing reuses the stored hashes: one hash call per insertion, none for growth.
  EXPECT_EQ(hash_calls, 40);
  // Comes after the check of the hash calls, since each lookup hashes its key too. The probe is a
  // separate object, so it is found by hash and id and not by address.
  for (int i = 0; i < 40; i++) {
    key probe = {static_cast<unsigned int>(i * 7), i};
    EXPECT_EQ(vessa_dict_get(dict, &probe), &keys[i]);
  }
  EXPECT_TRUE(freed.empty());
}

TEST_F(Dict, NewEntriesJoinTheEndOfTheirChain) {
  make();
  // 0, 9 and 18 share bucket 0 and 1 is alone in bucket 1. Although 18 is added last, it is
  // visited before 1, directly behind 9.
  for (uintptr_t k : {0, 9, 1, 18}) ASSERT_TRUE(vessa_dict_set(dict, as_ptr(k), nullptr));
  EXPECT_EQ(direct_keys_in_order(), (std::vector<uintptr_t>{0, 9, 18, 1}));
}

TEST_F(Dict, GrowthPushesOldEntriesOntoTheFrontOfTheirNewChains) {
  make();
  // 19 * i lands in bucket i % 9 of 9 buckets and in bucket 0 of 19, so after growth that one
  // chain holds every entry in the reverse of the old iteration order.
  for (uintptr_t i = 0; i < 9; i++) ASSERT_TRUE(vessa_dict_set(dict, as_ptr(19 * i), nullptr));
  EXPECT_EQ(direct_keys_in_order(), (std::vector<uintptr_t>{0, 19, 38, 57, 76, 95, 114, 133, 152}));
  ASSERT_TRUE(vessa_dict_set(dict, as_ptr(171), nullptr));  // bucket 0 of 9, after key 0
  ASSERT_EQ(dict->bucket_count, 19u);
  // 171 is 19 * 9, so it first joins bucket 0 behind key 0 and the old order is 0, 171, 19, 38 and
  // so on. Moving the entries one by one to the front of the single new chain reverses that, which
  // leaves 171 just before 0.
  EXPECT_EQ(direct_keys_in_order(),
            (std::vector<uintptr_t>{152, 133, 114, 95, 76, 57, 38, 19, 171, 0}));
}

TEST_F(Dict, EqualityRunsOnlyOnMatchingHashesWithTheStoredKeyFirst) {
  make(key_hash, key_equal);
  key a = {1, 1}, b = {10, 2}, c = {10, 3};  // one chain; b and c share a hash
  for (key *k : {&a, &b, &c}) ASSERT_TRUE(vessa_dict_set(dict, k, k));
  // Storing c has already compared it with b, so the log is emptied to show the lookup alone.
  equal_calls.clear();
  key sought = {10, 3};
  // The chain is walked in insertion order: b has the right hash but another id, then c matches.
  EXPECT_EQ(vessa_dict_get(dict, &sought), &c);
  // a's hash differs, so it is never compared.
  EXPECT_EQ(equal_calls,
            (std::vector<std::pair<const void *, const void *>>{{&b, &sought}, {&c, &sought}}));
}

TEST_F(Dict, SettingAgainFreesOnlyWhatIsReplaced) {
  make(key_hash, key_equal);
  // Equal by hash and id but at two addresses, which separates "equal key" from "same pointer" in
  // the checks below.
  key first = {5, 1}, equal_elsewhere = {5, 1};
  int v1, v2;
  const void *stored_key = nullptr;
  // Fetches the key pointer the dictionary holds now. One step is enough because there is a single
  // entry.
  auto stored = [&] {
    vessa_dict_iter iter;
    vessa_dict_iterate(dict, &iter);
    void *k = nullptr;
    EXPECT_TRUE(vessa_dict_next(&iter, &k, nullptr));
    stored_key = k;
  };

  ASSERT_TRUE(vessa_dict_set(dict, &first, nullptr));
  ASSERT_TRUE(vessa_dict_set(dict, &first, &v1));  // a stored null value is not freed
  ASSERT_TRUE(vessa_dict_set(dict, &first, &v1));  // same pointers again
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(vessa_dict_size(dict), 1u);

  // The key pointer is unchanged and so is not freed; only the old value is.
  ASSERT_TRUE(vessa_dict_set(dict, &first, &v2));  // same key, new value
  EXPECT_EQ(freed, (std::vector<std::pair<char, void *>>{{'v', &v1}}));

  freed.clear();
  ASSERT_TRUE(vessa_dict_set(dict, &equal_elsewhere, &v2));  // equal key at another address
  // The value pointer is the same as before, so only the old key goes.
  EXPECT_EQ(freed, (std::vector<std::pair<char, void *>>{{'k', &first}}));
  stored();
  EXPECT_EQ(stored_key, &equal_elsewhere);  // the new key is the one kept and owned
  EXPECT_EQ(vessa_dict_get(dict, &first), &v2);
  EXPECT_EQ(vessa_dict_size(dict), 1u);
}

TEST_F(Dict, RemoveFreesKeyThenValueEvenWhenNull) {
  make();
  ASSERT_TRUE(vessa_dict_set(dict, as_ptr(7), nullptr));
  // An absent key gives false and calls neither free function.
  EXPECT_FALSE(vessa_dict_remove(dict, as_ptr(8)));
  EXPECT_TRUE(freed.empty());
  EXPECT_TRUE(vessa_dict_remove(dict, as_ptr(7)));
  // Unlike replacement by a second set, removal passes a null value to the free function, so that
  // function must accept null.
  EXPECT_EQ(freed, (std::vector<std::pair<char, void *>>{{'k', as_ptr(7)}, {'v', nullptr}}));
  EXPECT_EQ(vessa_dict_size(dict), 0u);
  EXPECT_FALSE(vessa_dict_remove(dict, as_ptr(7)));
}

TEST_F(Dict, StealHandsOutWithoutFreeing) {
  make();
  int value;
  // All three give 3 modulo 9 and so form one chain: 3, 12, 21.
  for (uintptr_t k : {3, 12, 21}) ASSERT_TRUE(vessa_dict_set(dict, as_ptr(k), &value));
  void *k = nullptr, *v = nullptr;
  EXPECT_TRUE(vessa_dict_steal(dict, as_ptr(12), &k, &v));  // the middle of one chain
  EXPECT_EQ(k, as_ptr(12));
  EXPECT_EQ(v, &value);
  // Takes the head of the chain this time. Either output may be null when the caller does not want
  // it.
  EXPECT_TRUE(vessa_dict_steal(dict, as_ptr(3), nullptr, nullptr));
  EXPECT_EQ(vessa_dict_size(dict), 1u);
  EXPECT_EQ(direct_keys_in_order(), std::vector<uintptr_t>{21});

  // A recognisable value, so that a write to the outputs on failure would show.
  k = v = as_ptr(1);
  EXPECT_FALSE(vessa_dict_steal(dict, as_ptr(3), &k, &v));
  EXPECT_EQ(k, as_ptr(1));  // outputs untouched for an absent key
  EXPECT_EQ(v, as_ptr(1));
  EXPECT_TRUE(freed.empty());
}

TEST_F(Dict, ClearFreesEverythingAndKeepsTheBuckets) {
  make();
  // The tenth entry triggers growth to 19 buckets, which makes a kept size distinguishable from
  // the initial 9.
  for (uintptr_t k = 1; k <= 10; k++) ASSERT_TRUE(vessa_dict_set(dict, as_ptr(k), as_ptr(k)));
  ASSERT_EQ(dict->bucket_count, 19u);
  vessa_dict_clear(dict);
  EXPECT_EQ(vessa_dict_size(dict), 0u);
  EXPECT_EQ(dict->bucket_count, 19u);
  // Ten keys and ten values.
  EXPECT_EQ(freed.size(), 20u);
  // A bucket still pointing at a released entry would be followed by the next lookup.
  for (unsigned int i = 0; i < dict->bucket_count; i++) EXPECT_EQ(dict->buckets[i], nullptr);
  EXPECT_EQ(vessa_dict_get(dict, as_ptr(3)), nullptr);

  ASSERT_TRUE(vessa_dict_set(dict, as_ptr(3), as_ptr(33)));
  EXPECT_EQ(vessa_dict_get(dict, as_ptr(3)), as_ptr(33));
  EXPECT_EQ(vessa_dict_size(dict), 1u);
}

TEST_F(Dict, FreeReleasesEachEntryInIterationOrder) {
  make();
  for (uintptr_t k : {0, 9, 1}) ASSERT_TRUE(vessa_dict_set(dict, as_ptr(k), as_ptr(k + 100)));
  // A null value is still handed to the free function, as the last pair below shows.
  ASSERT_TRUE(vessa_dict_set(dict, as_ptr(2), nullptr));
  vessa_dict_free(dict);
  // Keeps TearDown from freeing the same dictionary a second time.
  dict = nullptr;
  // Entries go in bucket order, each key before its value. Key 9 comes before key 1 because it
  // shares bucket 0 with key 0.
  EXPECT_EQ(freed, (std::vector<std::pair<char, void *>>{{'k', as_ptr(0)},
                                                         {'v', as_ptr(100)},
                                                         {'k', as_ptr(9)},
                                                         {'v', as_ptr(109)},
                                                         {'k', as_ptr(1)},
                                                         {'v', as_ptr(101)},
                                                         {'k', as_ptr(2)},
                                                         {'v', nullptr}}));
  vessa_dict_free(nullptr);
}

TEST_F(Dict, IterationToleratesRemovingTheEntryJustHandedOut) {
  make();
  vessa_dict_iter iter;
  vessa_dict_iterate(dict, &iter);
  // An empty dictionary ends the iteration at once, and both outputs may be null.
  EXPECT_FALSE(vessa_dict_next(&iter, nullptr, nullptr));

  // Every key lands in bucket 0: one long chain shows a successor lost to a freed entry.
  for (uintptr_t k = 0; k < 60; k++) ASSERT_TRUE(vessa_dict_set(dict, as_ptr(k * 79), nullptr));
  // Guards the assumption behind the keys: multiples of 79 all fall in bucket 0 only while there
  // are 79 buckets.
  ASSERT_EQ(dict->bucket_count, 79u);
  // Started afresh, because the insertions above changed the chains and the bucket array.
  vessa_dict_iterate(dict, &iter);
  void *k;
  int handed_out = 0;
  while (vessa_dict_next(&iter, &k, nullptr)) {
    // The entry is released here, so the iterator must already know its successor when it hands
    // the entry out.
    ASSERT_TRUE(vessa_dict_remove(dict, k));
    handed_out++;
  }
  EXPECT_EQ(handed_out, 60);
  EXPECT_EQ(vessa_dict_size(dict), 0u);
  // 60 keys plus 60 null values, since removal frees both.
  EXPECT_EQ(freed.size(), 120u);
}

TEST_F(Dict, StoredNullValueLooksAbsentToGet) {
  make();
  ASSERT_TRUE(vessa_dict_set(dict, as_ptr(4), nullptr));
  // Stored null and absent give the same answer; only the size tells that key 4 is there.
  EXPECT_EQ(vessa_dict_get(dict, as_ptr(4)), nullptr);
  EXPECT_EQ(vessa_dict_get(dict, as_ptr(5)), nullptr);
  EXPECT_EQ(vessa_dict_size(dict), 1u);
}

TEST_F(Dict, FailedEntryAllocationReportsAndLeavesTheDictionaryAlone) {
  make();
  ASSERT_TRUE(vessa_dict_set(dict, as_ptr(1), as_ptr(11)));
  stderr_capture err;
  {
    // The argument is how many allocations succeed before they start to fail, so the very first
    // one fails here. The block ends the failure before the checks that follow.
    failing_allocator fail(0);
    EXPECT_FALSE(vessa_dict_set(dict, as_ptr(2), as_ptr(22)));
  }
  EXPECT_EQ(err.text(), "vessa: shouldn't be reached at vessa_dict_set\n");
  // The failed insertion must leave no half-made entry behind, neither in the count nor in a
  // chain.
  EXPECT_EQ(vessa_dict_size(dict), 1u);
  EXPECT_EQ(vessa_dict_get(dict, as_ptr(2)), nullptr);
  EXPECT_EQ(direct_keys_in_order(), std::vector<uintptr_t>{1});
  EXPECT_TRUE(freed.empty());  // the caller still owns what it could not store
}

TEST_F(Dict, FailedGrowthKeepsTheTableWorking) {
  make();
  for (uintptr_t k = 1; k <= 9; k++) ASSERT_TRUE(vessa_dict_set(dict, as_ptr(k), as_ptr(k)));
  stderr_capture err;
  {
    failing_allocator fail(1);  // the entry succeeds, the larger bucket array does not
    // Growth only makes lookups faster, so an insertion whose entry is in place succeeds even when
    // growing fails.
    EXPECT_TRUE(vessa_dict_set(dict, as_ptr(10), as_ptr(10)));
    EXPECT_EQ(fail.calls(), 2u);
  }
  // Nothing is reported either, unlike a failed entry allocation.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(dict->bucket_count, 9u);
  // Ten entries in nine buckets only make the chains longer; every key must still be found.
  for (uintptr_t k = 1; k <= 10; k++) EXPECT_EQ(vessa_dict_get(dict, as_ptr(k)), as_ptr(k));
  ASSERT_TRUE(vessa_dict_set(dict, as_ptr(11), as_ptr(11)));  // the next insertion grows
  EXPECT_EQ(dict->bucket_count, 19u);
  for (uintptr_t k = 1; k <= 11; k++) EXPECT_EQ(vessa_dict_get(dict, as_ptr(k)), as_ptr(k));
}

TEST(DictNew, AllocationFailureGivesNullWithoutReport) {
  stderr_capture err;
  // Creation needs at least two allocations; the first fails in one round and the second in the
  // other.
  for (size_t successes : {0, 1}) {
    failing_allocator fail(successes);
    EXPECT_EQ(vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, nullptr),
              nullptr)
        << successes;
  }
  EXPECT_EQ(err.text(), "");
}

TEST(DictKeys, StockHashAndEqualityFunctions) {
  // The two pointers share their low 32 bits and differ above them. Their hashes are equal, so
  // only the equality function, which compares whole pointers, tells them apart.
  EXPECT_EQ(vessa_dict_direct_hash(reinterpret_cast<void *>(1)),
            vessa_dict_direct_hash(reinterpret_cast<void *>(0x100000001)));
  EXPECT_FALSE(
      vessa_dict_direct_equal(reinterpret_cast<void *>(1), reinterpret_cast<void *>(0x100000001)));
  EXPECT_EQ(vessa_dict_direct_hash(nullptr), 0u);
  EXPECT_TRUE(vessa_dict_direct_equal(nullptr, nullptr));

  // MurmurHash3 x86_32, seed 42, as recorded in hash_test.cpp.
  EXPECT_EQ(vessa_dict_str_hash(""), 0x087fcd5cu);
  EXPECT_EQ(vessa_dict_str_hash("eleven"), 0xdf9f9a0au);
  // Two separate buffers with the same text, so comparing addresses would fail.
  std::string one = "label", two = "label";
  EXPECT_TRUE(vessa_dict_str_equal(one.c_str(), two.c_str()));
  EXPECT_FALSE(vessa_dict_str_equal("label", "labels"));

  // Integer keys are read wherever they lie, aligned or not.
  alignas(8) unsigned char bytes[32] = {};
  // Both end in the 32-bit half 0x00000009 while their upper halves differ. They must hash to 9
  // alike and still compare unequal.
  const uint64_t big = 0x1234567800000009ull, other = 0x0000000900000009ull;
  const int negative = -2;
  // The eight-byte values fill 1 to 8 and 10 to 17, the ints 19 to 22 and 25 to 28: nothing
  // overlaps and no start is aligned for its type. Copying bytes avoids a misaligned store, which
  // is undefined in C++.
  memcpy(bytes + 1, &big, sizeof big);
  memcpy(bytes + 10, &other, sizeof other);
  memcpy(bytes + 19, &negative, sizeof negative);
  memcpy(bytes + 25, &negative, sizeof negative);
  EXPECT_EQ(vessa_dict_ulongptr_hash(bytes + 1), 9u);
  EXPECT_EQ(vessa_dict_ulongptr_hash(bytes + 10), 9u);
  EXPECT_FALSE(vessa_dict_ulongptr_equal(bytes + 1, bytes + 10));
  EXPECT_TRUE(vessa_dict_ulongptr_equal(bytes + 1, &big));
  // -2 converted to 32-bit unsigned is 2^32 - 2, or 0xfffffffe.
  EXPECT_EQ(vessa_dict_intptr_hash(bytes + 19), 0xfffffffeu);
  EXPECT_TRUE(vessa_dict_intptr_equal(bytes + 19, bytes + 25));
  const int two_int = 2;
  EXPECT_FALSE(vessa_dict_intptr_equal(bytes + 19, &two_int));
}

TEST(DictKeys, UsableAsDictionaryKeys) {
  // With null free functions the dictionary owns neither keys nor values, so the local array below
  // must outlive it.
  vessa_dict *names = vessa_dict_new(vessa_dict_str_hash, vessa_dict_str_equal, nullptr, nullptr);
  ASSERT_NE(names, nullptr);
  char keys[30][16];
  // Thirty entries take the table through two growths, at the tenth and the twentieth, so string
  // keys are also tested across rehashing.
  for (int i = 0; i < 30; i++) {
    snprintf(keys[i], sizeof keys[i], "k%d", i);
    ASSERT_TRUE(vessa_dict_set(names, keys[i], keys[i]));
  }
  std::string sought = "k17";
  // The key is sought from another buffer, and the stored pointer must come back.
  EXPECT_EQ(vessa_dict_get(names, sought.c_str()), keys[17]);
  EXPECT_EQ(vessa_dict_get(names, "k30"), nullptr);
  vessa_dict_free(names);
}

TEST(DictKeys, NullArgumentsEndTheProcessNamingTheArgument) {
  // Valid partners for the null argument, so that each call has one thing wrong and the failure
  // can name nothing else.
  const int some_int = 1;
  const uint64_t some_ulong = 1;
  const struct {
    const char *argument;
    std::function<void()> call;
  } cases[] = {
      {"hash_func", [] { vessa_dict_new(nullptr, vessa_dict_direct_equal, nullptr, nullptr); }},
      {"equal_func", [] { vessa_dict_new(vessa_dict_direct_hash, nullptr, nullptr, nullptr); }},
      {"string_one", [] { vessa_dict_str_equal(nullptr, "x"); }},
      {"string_two", [] { vessa_dict_str_equal("x", nullptr); }},
      {"to_ulong", [] { vessa_dict_ulongptr_hash(nullptr); }},
      {"ulong_one", [&] { vessa_dict_ulongptr_equal(nullptr, &some_ulong); }},
      {"ulong_two", [&] { vessa_dict_ulongptr_equal(&some_ulong, nullptr); }},
      {"to_int", [] { vessa_dict_intptr_hash(nullptr); }},
      {"int_one", [&] { vessa_dict_intptr_equal(nullptr, &some_int); }},
      {"int_two", [&] { vessa_dict_intptr_equal(&some_int, nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    stderr_capture err;
    // Each call gets its own child because a failed assertion aborts the process that runs it.
    int status = child_status(c.call);
    // Stops here on a normal exit, since the signal number means something only after death by a
    // signal.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // Searches for the middle of the message, because the text around it names the program and
    // source position.
    EXPECT_NE(err.text().find(std::string("Assertion `") + c.argument + "' failed."),
              std::string::npos)
        << err.text();
  }
}

}  // namespace

// Indexes beside a dictionary trust it while its version is the one they saw: every change moves
// it, reading does not, and a new dictionary (even at a freed one's address) starts elsewhere.
TEST(DictVersion, MovesWithEveryChangeOnly) {
  vessa_dict *dict =
      vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, nullptr);
  ASSERT_NE(dict, nullptr);
  uint64_t seen = dict->version;
  // Also remembers the current version, so each call answers only for what happened since the
  // previous one.
  auto moved = [&] {
    const bool changed = dict->version != seen;
    seen = dict->version;
    return changed;
  };
  void *one = reinterpret_cast<void *>(1), *two = reinterpret_cast<void *>(2);
  ASSERT_TRUE(vessa_dict_set(dict, one, one));
  EXPECT_TRUE(moved());
  ASSERT_TRUE(vessa_dict_set(dict, one, two));  // a replaced value
  EXPECT_TRUE(moved());
  EXPECT_EQ(vessa_dict_get(dict, one), two);
  EXPECT_EQ(vessa_dict_get(dict, two), nullptr);
  // Covers both lookups above, the one that found its key and the one that did not.
  EXPECT_FALSE(moved());
  // Enough insertions to pass through growth as well; the check after the loop covers them
  // together.
  for (uintptr_t i = 3; i < 40; i++)
    ASSERT_TRUE(vessa_dict_set(dict, reinterpret_cast<void *>(i), two));
  EXPECT_TRUE(moved());
  // A steal that finds nothing changes nothing, so the version must stay.
  EXPECT_FALSE(vessa_dict_steal(dict, reinterpret_cast<void *>(99), nullptr, nullptr));
  EXPECT_FALSE(moved());
  EXPECT_TRUE(vessa_dict_steal(dict, one, nullptr, nullptr));
  EXPECT_TRUE(moved());
  EXPECT_TRUE(vessa_dict_remove(dict, reinterpret_cast<void *>(3)));
  EXPECT_TRUE(moved());
  vessa_dict_clear(dict);
  EXPECT_TRUE(moved());
  vessa_dict_free(dict);
  vessa_dict *again =
      vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->version, seen);
  // Greater than the last version of the freed dictionary, so numbering does not start over with
  // each new one. An index built for the old dictionary therefore cannot mistake this one for it,
  // even if the address is reused.
  EXPECT_GT(again->version, seen);
  vessa_dict_free(again);
}
