// Attribute arrays: building with its replace/append/skip rules, taking and merging values,
// lookups, removal, comparison, hashing, and what each allocation failure leaves behind.
//
// Ownership is checked by pointer identity here and by the sanitizer build, whose leak checker
// fails a test that loses a value and whose address checker fails one that frees a value twice.
#include "attrs.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "compat.h"
#include "hash.h"
#include "support.h"

namespace {

// Lets a unique_ptr own an array together with its values, so that a test leaving early through an
// ASSERT does not count as a leak.
struct attrs_deleter {
  void operator()(CK_ATTRIBUTE *attrs) const noexcept { vessa_attrs_free(attrs); }
};
using owned_attrs = std::unique_ptr<CK_ATTRIBUTE, attrs_deleter>;

// Borrows the string and does not count its ending zero. The const_cast is only there to fit
// pValue's type; pass the result to calls that copy or read, not to ones that take ownership,
// since a literal cannot be freed.
CK_ATTRIBUTE text(CK_ATTRIBUTE_TYPE type, const char *value) {
  return {type, const_cast<char *>(value), static_cast<CK_ULONG>(strlen(value))};
}

// A malloc'd copy for the taking operations.
void *heap(const char *value) { return strdup(value); }

// An array holding copies of the given entries.
owned_attrs make(std::vector<CK_ATTRIBUTE> entries) {
  // Goes through the function under test, so a broken build shows up in nearly all the tests here.
  // Starting from a null array appends the entries in order, repeated types included.
  return owned_attrs{vessa_attrs_buildn(nullptr, entries.data(), entries.size())};
}

// What an array holds, entry by entry: type, value bytes (none for a null value), length.
using entry = std::tuple<CK_ULONG, std::optional<std::string>, CK_ULONG>;
// Turns an array into plain values that can be compared and kept after the array has changed or
// gone.
std::vector<entry> contents(const CK_ATTRIBUTE *attrs) {
  std::vector<entry> out;
  for (CK_ULONG i = 0; i < vessa_attrs_count(attrs); i++) {
    const CK_ATTRIBUTE &a = attrs[i];
    std::optional<std::string> value;
    // With a null pointer or the unavailable length there are no bytes to read, so the value is
    // left empty. The length is still recorded, which keeps a null value of length 4 apart from
    // one of length 5.
    if (a.pValue != nullptr && a.ulValueLen != static_cast<CK_ULONG>(-1)) {
      value.emplace(static_cast<const char *>(a.pValue), a.ulValueLen);
    }
    out.emplace_back(a.type, value, a.ulValueLen);
  }
  return out;
}
entry e(CK_ULONG type, const char *value) { return {type, std::string(value), strlen(value)}; }

// The build, take and merge failures checked here are reported under attrs_build, so they differ
// only in the condition.
std::string report(const char *condition) {
  return std::string("vessa: '") + condition + "' not true at attrs_build\n";
}

// Records the sizes the library asks for while alive (not nestable with failing_allocator).
class recording_allocator {
 public:
  // The hooks are plain functions without a context argument, so the sizes go into static vectors;
  // these are emptied here so that one recorder does not see what an earlier one left.
  recording_allocator() : saved_(vessa::compat::allocator) {
    mallocs = {};
    reallocs = {};
    vessa::compat::allocator = {record_malloc, record_calloc, record_realloc};
  }
  // Puts back whatever hooks were in place before, and leaves the recorded sizes readable.
  ~recording_allocator() { vessa::compat::allocator = saved_; }
  static inline std::vector<size_t> mallocs;
  static inline std::vector<size_t> reallocs;

 private:
  static void *record_malloc(size_t size) noexcept {
    mallocs.push_back(size);
    return malloc(size);
  }
  // Passed on without being recorded, so a calloc does not appear in either list.
  static void *record_calloc(size_t count, size_t size) noexcept { return calloc(count, size); }
  static void *record_realloc(void *ptr, size_t size) noexcept {
    reallocs.push_back(size);
    return realloc(ptr, size);
  }
  vessa::compat::allocator_hooks saved_;
};

// Never dereferenced by a correct build: any read through it crashes the test.
const CK_ATTRIBUTE *const unreadable = reinterpret_cast<const CK_ATTRIBUTE *>(uintptr_t{16});

TEST(AttrsBuild, EmptyInputsGiveANewArrayHoldingOnlyTheTerminator) {
  // The first null is the absent array, the second ends the argument list: nothing is offered, yet
  // a real array comes back.
  owned_attrs built{vessa_attrs_build(nullptr, nullptr)};
  owned_attrs dup_null{vessa_attrs_dup(nullptr)};
  owned_attrs dup_empty{vessa_attrs_dup(built.get())};
  // A null template counts as empty whatever count comes with it, so none of the three claimed
  // entries is read.
  owned_attrs null_template{vessa_attrs_buildn(nullptr, nullptr, 3)};
  for (CK_ATTRIBUTE *attrs : {built.get(), dup_null.get(), dup_empty.get(), null_template.get()}) {
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(attrs[0].type, CKA_INVALID);
  }
  // Duplicating an empty array must still make a new block, or the two owners would free the same
  // one.
  EXPECT_NE(dup_empty.get(), built.get());
}

TEST(AttrsBuild, ReplacesPresentTypesInPlaceAndAppendsNewOnesInOrder) {
  CK_ULONG klass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  owned_attrs attrs = make(
      {{CKA_CLASS, &klass, sizeof klass}, text(CKA_LABEL, "a"), {CKA_TOKEN, &yes, sizeof yes}});
  // The label is already present at index 1, while the id and the value are new. The expected
  // order is therefore class, label, token, id, value, with the label changed where it stood.
  std::vector<CK_ATTRIBUTE> offer = {text(CKA_LABEL, "b"), text(CKA_ID, "x"), text(CKA_VALUE, "v")};
  // release() hands the array to the call, which may move the block; reset() keeps the pointer
  // that comes back. The old pointer must not be used after this.
  attrs.reset(vessa_attrs_buildn(attrs.release(), offer.data(), offer.size()));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(contents(attrs.get()),
            (std::vector<entry>{{CKA_CLASS, std::string(reinterpret_cast<char *>(&klass), 8), 8},
                                e(CKA_LABEL, "b"),
                                {CKA_TOKEN, std::string(1, CK_TRUE), 1},
                                e(CKA_ID, "x"),
                                e(CKA_VALUE, "v")}));
  // Compares the five stored pointers with the three offered ones, so that a stored value which
  // merely borrows the caller's memory is found.
  for (CK_ULONG i = 0; i < 5; i++) {
    for (const CK_ATTRIBUTE &o : offer) EXPECT_NE(attrs.get()[i].pValue, o.pValue) << "a copy";
  }

  // Offered in the opposite order to their places in the array, which shows that the place depends
  // on the type and not on the order of the arguments.
  CK_ATTRIBUTE id = text(CKA_ID, "y"), label = text(CKA_LABEL, "c");
  attrs.reset(vessa_attrs_build(attrs.release(), &id, &label, nullptr));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(contents(attrs.get())[1], e(CKA_LABEL, "c"));
  EXPECT_EQ(contents(attrs.get())[3], e(CKA_ID, "y"));
  EXPECT_EQ(vessa_attrs_count(attrs.get()), 5u);
}

// Lookups see only what the array held before the call.
TEST(AttrsBuild, OfferedEntriesMeetOnlyThePresentOnes) {
  // Each row gives the array before the call, what is offered, and the array expected after it.
  struct build_case {
    const char *name;
    std::vector<CK_ATTRIBUTE> before, offer;
    std::vector<entry> after;
  };
  // It carries a real value, so it is the type alone that gets it skipped. It also shows that the
  // counted form goes on past CKA_INVALID, where the terminated form would stop.
  const CK_ATTRIBUTE invalid = {CKA_INVALID, const_cast<char *>("zz"), 2};
  const build_case cases[] = {
      {"a new type offered twice is appended twice",
       {text(CKA_ID, "i")},
       {text(CKA_LABEL, "one"), text(CKA_LABEL, "two")},
       {e(CKA_ID, "i"), e(CKA_LABEL, "one"), e(CKA_LABEL, "two")}},
      {"a present type offered twice is replaced twice in its place",
       {text(CKA_LABEL, "old"), text(CKA_ID, "i")},
       {text(CKA_LABEL, "one"), text(CKA_LABEL, "two")},
       {e(CKA_LABEL, "two"), e(CKA_ID, "i")}},
      {"an entry of type CKA_INVALID is skipped, the rest still read",
       {text(CKA_ID, "i")},
       {invalid, text(CKA_LABEL, "l")},
       {e(CKA_ID, "i"), e(CKA_LABEL, "l")}},
  };
  for (const build_case &c : cases) {
    SCOPED_TRACE(c.name);
    owned_attrs attrs = make(c.before);
    attrs.reset(vessa_attrs_buildn(attrs.release(), c.offer.data(), c.offer.size()));
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(contents(attrs.get()), c.after);
  }
  // Repeated types can be stored side by side, and a lookup then gives the first of them.
  owned_attrs twice = make({text(CKA_LABEL, "one"), text(CKA_LABEL, "two")});
  EXPECT_EQ(vessa_attrs_find(twice.get(), CKA_LABEL), &twice.get()[0]);
}

TEST(AttrsBuild, SizesTheBlockForEveryOfferedEntryAndOneMore) {
  owned_attrs attrs = make({text(CKA_LABEL, "a"), text(CKA_ID, "i")});
  CK_ATTRIBUTE replace = text(CKA_LABEL, "b"), skip = {CKA_INVALID, nullptr, 0},
               add = text(CKA_VALUE, "v");
  // Started only after the array exists, so the build under test is the only one recorded.
  recording_allocator recorder;
  attrs.reset(vessa_attrs_build(attrs.release(), &replace, &skip, &add, nullptr));
  ASSERT_NE(attrs, nullptr);
  // Two present entries, three offered and the terminator make six, although the replaced and the
  // skipped entry need no new slot. Room is set aside before it is known which offers will be
  // appended, and the count afterwards is 3.
  EXPECT_EQ(recording_allocator::reallocs, std::vector<size_t>{(2 + 3 + 1) * sizeof(CK_ATTRIBUTE)});
  EXPECT_EQ(vessa_attrs_count(attrs.get()), 3u);
}

TEST(AttrsBuild, CopiesEmptyValuesIntoTheirOwnBlockAndKeepsNullValuesNull) {
  // The byte gives the array an address and content, but the offered length is 0, so the 'q' must
  // not matter.
  char empty[1] = {'q'};
  std::vector<CK_ATTRIBUTE> offer = {{CKA_LABEL, empty, 0}, {CKA_ID, nullptr, 5}};
  recording_allocator recorder;
  owned_attrs attrs{vessa_attrs_buildn(nullptr, offer.data(), offer.size())};
  ASSERT_NE(attrs, nullptr);
  // One malloc of one byte, for the empty value. The null value asks for none, and the array's own
  // block does not come from malloc, or it would be listed here too.
  EXPECT_EQ(recording_allocator::mallocs, std::vector<size_t>{1});
  EXPECT_NE(attrs.get()[0].pValue, nullptr);
  EXPECT_NE(attrs.get()[0].pValue, empty);
  EXPECT_EQ(attrs.get()[0].ulValueLen, 0u);
  EXPECT_EQ(attrs.get()[1].pValue, nullptr);
  EXPECT_EQ(attrs.get()[1].ulValueLen, 5u);
}

TEST(AttrsTake, OwnsTheGivenValueAndReplacesInPlace) {
  owned_attrs attrs = make({text(CKA_LABEL, "old"), text(CKA_ID, "i")});
  // Kept as a plain pointer so that the array's entry can later be compared with it by address;
  // the array owns it once the take succeeds.
  void *label = heap("new");
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_LABEL, label, 3));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(attrs.get()[0].pValue, label) << "taken over, not copied";
  EXPECT_EQ(contents(attrs.get()), (std::vector<entry>{e(CKA_LABEL, "new"), e(CKA_ID, "i")}));

  // Handing back the very value the entry owns must leave it alive.
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_LABEL, label, 2));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(contents(attrs.get())[0], (entry{CKA_LABEL, std::string("ne"), 2}));

  void *value = heap("v");
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_VALUE, value, 1));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(attrs.get()[2].pValue, value);

  // An entry of type CKA_INVALID is no entry: its value stays the caller's.
  void *skipped = heap("s");
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_INVALID, skipped, 1));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(vessa_attrs_count(attrs.get()), 3u);
  // This free would be a double free if the skipped take had kept or released the value, and
  // without it the block would leak.
  free(skipped);
}

TEST(AttrsMerge, TakesValuesOverAndReplacesOnlyWhenAsked) {
  // The same merge runs with both settings. Only the label, present in both arrays, may come out
  // differently; the value is new and is appended either way.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "keep");
    owned_attrs attrs = make({text(CKA_LABEL, "present"), text(CKA_ID, "i")});
    void *label = heap("merged"), *value = heap("v");
    // Built by two takes from a null array, so the test knows the address of both values before
    // they are merged.
    CK_ATTRIBUTE *merge =
        vessa_attrs_take(vessa_attrs_take(nullptr, CKA_LABEL, label, 6), CKA_VALUE, value, 1);
    ASSERT_NE(merge, nullptr);
    attrs.reset(vessa_attrs_merge(attrs.release(), merge, replace));
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(contents(attrs.get()),
              (std::vector<entry>{e(CKA_LABEL, replace ? "merged" : "present"), e(CKA_ID, "i"),
                                  e(CKA_VALUE, "v")}));
    // When replacing, the merged block itself moves in. When keeping, it ends up in no array, so
    // the merge has to free it; the test holds nothing it could free.
    EXPECT_EQ(attrs.get()[0].pValue == label, replace);
    EXPECT_EQ(attrs.get()[2].pValue, value);
  }
}

TEST(AttrsMerge, IntoANullArrayGivesTheMergedArrayItself) {
  // The plain pointer stays only for the comparison below, as the merge takes the array over.
  CK_ATTRIBUTE *merge = make({text(CKA_LABEL, "m")}).release();
  owned_attrs attrs{vessa_attrs_merge(nullptr, merge, false)};
  EXPECT_EQ(attrs.get(), merge);
  EXPECT_EQ(contents(attrs.get()), std::vector<entry>{e(CKA_LABEL, "m")});
}

TEST(AttrsDup, CopiesEveryEntryAndValue) {
  owned_attrs attrs = make({text(CKA_LABEL, "l"), {CKA_ID, nullptr, 4}, text(CKA_VALUE, "v")});
  owned_attrs copy{vessa_attrs_dup(attrs.get())};
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(contents(copy.get()), contents(attrs.get()));
  // The entry between these two has a null value in both arrays, so its pointers are rightly equal
  // and are not compared.
  EXPECT_NE(copy.get()[0].pValue, attrs.get()[0].pValue);
  EXPECT_NE(copy.get()[2].pValue, attrs.get()[2].pValue);
}

// The overflow check comes before the template is read or anything is allocated, and leaves
// the array as it was.
TEST(AttrsBuildFailure, OverflowingCountIsRefusedBeforeAnythingIsRead) {
  struct overflow_case {
    const char *name;
    std::vector<CK_ATTRIBUTE> before;
    CK_ULONG count;
  };
  // In the first row 0 + SIZE_MAX equals SIZE_MAX, which breaks length < SIZE_MAX. In the second 2
  // + (SIZE_MAX - 1) wraps to 0, which breaks current <= length. Each row thus trips a different
  // half of the condition.
  const overflow_case cases[] = {
      {"length reaches SIZE_MAX", {}, SIZE_MAX},
      {"length wraps around", {text(CKA_LABEL, "a"), text(CKA_ID, "i")}, SIZE_MAX - 1},
  };
  for (const overflow_case &c : cases) {
    SCOPED_TRACE(c.name);
    owned_attrs attrs = make(c.before);
    std::vector<entry> before = contents(attrs.get());
    stderr_capture err;
    failing_allocator never(0);
    // get() rather than release(), because a refused build leaves the array with its owner, who
    // still frees it.
    EXPECT_EQ(vessa_attrs_buildn(attrs.get(), unreadable, c.count), nullptr);
    // No calls at all shows that the count was refused before the allocator was asked, not because
    // it said no.
    EXPECT_EQ(never.calls(), 0u);
    EXPECT_EQ(err.text(), report("current <= length && length < SIZE_MAX"));
    EXPECT_EQ(contents(attrs.get()), before);
  }
}

// A failed growth leaves the array the caller's, unchanged; no offered value is touched.
TEST(AttrsBuildFailure, GrowthFailureLeavesTheArrayWithTheCaller) {
  struct growth_case {
    const char *name;
    // Gets the array and a malloc'd value; only the take uses the value. The lambdas capture
    // nothing, so they convert to this plain function pointer.
    CK_ATTRIBUTE *(*call)(CK_ATTRIBUTE *attrs, void *value);
    // How many allocations succeed before one is refused; SIZE_MAX means that the allocator is
    // never the cause.
    size_t successes;
  };
  const growth_case cases[] = {
      {"template too large to size",
       [](CK_ATTRIBUTE *attrs, void *) {
         // This count passes the check on the number of entries, but its bytes already come close
         // to SIZE_MAX. The two present entries and the terminator push the product past it, so
         // the failure must come from sizing the block and before the template is read.
         return vessa_attrs_buildn(attrs, unreadable, SIZE_MAX / sizeof(CK_ATTRIBUTE));
       },
       SIZE_MAX},
      {"allocator refuses a build",
       [](CK_ATTRIBUTE *attrs, void *) {
         CK_ATTRIBUTE id = text(CKA_ID, "x");
         return vessa_attrs_build(attrs, &id, nullptr);
       },
       0},
      {"allocator refuses a take",
       [](CK_ATTRIBUTE *attrs, void *value) {
         return vessa_attrs_take(attrs, CKA_LABEL, value, 1);
       },
       0},
  };
  for (const growth_case &c : cases) {
    SCOPED_TRACE(c.name);
    owned_attrs attrs = make({text(CKA_LABEL, "a"), text(CKA_ID, "i")});
    std::vector<entry> before = contents(attrs.get());
    void *value = heap("t");
    {
      stderr_capture err;
      // Confined to the inner block, so that allocation works again for the take at the end of the
      // row.
      failing_allocator fail(c.successes);
      EXPECT_EQ(c.call(attrs.get(), value), nullptr);
      EXPECT_EQ(err.text(), report("new_memory != NULL"));
    }
    EXPECT_EQ(contents(attrs.get()), before);
    // Reading the byte is itself part of the check: had the failed take freed the value, the
    // address checker would stop here.
    EXPECT_EQ(static_cast<char *>(value)[0], 't') << "a value offered to take is still ours";
    free(value);
    // Still a working array: the same build succeeds now.
    attrs.reset(vessa_attrs_take(attrs.release(), CKA_VALUE, heap("v"), 1));
    EXPECT_EQ(vessa_attrs_count(attrs.get()), 3u);
  }
}

// Merge consumes its second array even when the build fails; the first stays the caller's.
TEST(AttrsBuildFailure, FailedMergeStillReleasesTheMergedArray) {
  owned_attrs attrs = make({text(CKA_LABEL, "a")});
  CK_ATTRIBUTE *merge = make({text(CKA_LABEL, "m"), text(CKA_ID, "i")}).release();
  stderr_capture err;
  {
    failing_allocator fail(0);
    // The two arrays are passed differently on purpose: the first stays owned by its unique_ptr,
    // while the second was released and is the merge's to free, even though the merge returns
    // null.
    EXPECT_EQ(vessa_attrs_merge(attrs.get(), merge, true), nullptr);
  }
  EXPECT_EQ(err.text(), report("new_memory != NULL"));
  EXPECT_EQ(contents(attrs.get()), std::vector<entry>{e(CKA_LABEL, "a")});
}

// A copy that fails part-way releases the whole partly built array: the values it held, the
// ones copied so far and the block. Each row lets one more allocation through.
TEST(AttrsBuildFailure, FailedCopyReleasesThePartlyBuiltArray) {
  struct copy_case {
    const char *name;
    // The block's growth counts as the first success, so 1 stops at the label's copy, 2 at the new
    // value's and 3 at the empty id's.
    size_t successes;
  };
  const copy_case cases[] = {
      {"the copy replacing a present value fails", 1},
      {"a new entry's copy fails after a replacement", 2},
      {"an empty value's block fails after two copies", 3},
  };
  // One offer for each kind of copy: a replacement, a new entry, and a value of length 0, which
  // needs a block of its own and so can fail too.
  std::vector<CK_ATTRIBUTE> offer = {
      text(CKA_LABEL, "b"), text(CKA_VALUE, "v"), {CKA_ID, const_cast<char *>("e"), 0}};
  for (const copy_case &c : cases) {
    SCOPED_TRACE(c.name);
    // No unique_ptr here: once the block has grown, a failing build frees the whole array itself,
    // and an owner would free it a second time.
    CK_ATTRIBUTE *attrs = make({text(CKA_CLASS, "c"), text(CKA_LABEL, "a")}).release();
    stderr_capture err;
    failing_allocator fail(c.successes, true);
    EXPECT_EQ(vessa_attrs_buildn(attrs, offer.data(), offer.size()), nullptr);
    // The block and the copies that succeeded, plus the one that failed; going on to the next
    // offer would raise the count.
    EXPECT_EQ(fail.calls(), c.successes + 1) << "stops at the first failed copy";
    EXPECT_EQ(err.text(), report("attr->pValue != NULL"));
  }
}

TEST(AttrsFind, PassesOverEntriesThatDoNotQualify) {
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG four = 4;
  CK_ULONG number = 0x0102030405060708;
  // For each type the entries that do not fit come first and the good one last: the wrong size,
  // then a null value, then the match. The labels add an empty value and the unavailable length. A
  // typed lookup that stopped at the first entry of its type would miss the good one.
  owned_attrs attrs = make({{CKA_TOKEN, &four, 4},
                            {CKA_TOKEN, nullptr, 1},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_MODULUS_BITS, &yes, 1},
                            {CKA_MODULUS_BITS, nullptr, 8},
                            {CKA_MODULUS_BITS, &number, 8},
                            {CKA_LABEL, nullptr, 3},
                            {CKA_LABEL, const_cast<char *>(""), 0},
                            {CKA_LABEL, nullptr, static_cast<CK_ULONG>(-1)},
                            text(CKA_LABEL, "found")});
  CK_ATTRIBUTE *a = attrs.get();

  // The plain lookup checks only the type, so it gives the four-byte entry that the boolean lookup
  // below must pass over.
  EXPECT_EQ(vessa_attrs_find(a, CKA_TOKEN), &a[0]);
  EXPECT_EQ(vessa_attrs_find(a, CKA_ID), nullptr);

  // 7 is neither CK_TRUE nor CK_FALSE, so it shows whether the lookup wrote to the flag.
  CK_BBOOL flag = 7;
  EXPECT_TRUE(vessa_attrs_find_bool(a, CKA_TOKEN, &flag));
  EXPECT_EQ(flag, CK_TRUE);
  CK_ULONG got = 0;
  EXPECT_TRUE(vessa_attrs_find_ulong(a, CKA_MODULUS_BITS, &got));
  EXPECT_EQ(got, number);

  // Entries 6, 7 and 8 are passed over for a null value, a zero length and the unavailable length,
  // which leaves entry 9.
  EXPECT_EQ(vessa_attrs_find_valid(a, CKA_LABEL), &a[9]);
  size_t length = 0;
  EXPECT_EQ(vessa_attrs_find_value(a, CKA_LABEL, &length), a[9].pValue);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(vessa_attrs_find_value(a, CKA_LABEL, nullptr), a[9].pValue);

  // Out-pointers keep their contents when nothing qualifies; a null one asks only whether.
  flag = 7;
  got = 7;
  length = 7;
  // The labels have lengths 3, 0, unavailable and 5, none of them a CK_BBOOL's single byte; the
  // token entries in the next line are likewise never the size of a CK_ULONG.
  EXPECT_FALSE(vessa_attrs_find_bool(a, CKA_LABEL, &flag));
  EXPECT_FALSE(vessa_attrs_find_ulong(a, CKA_TOKEN, &got));
  EXPECT_EQ(vessa_attrs_find_value(a, CKA_TOKEN + 100, &length), nullptr);
  EXPECT_EQ(vessa_attrs_find_valid(a, CKA_ID), nullptr);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(length, 7u);
  EXPECT_TRUE(vessa_attrs_find_bool(a, CKA_TOKEN, nullptr));
  EXPECT_TRUE(vessa_attrs_find_ulong(a, CKA_MODULUS_BITS, nullptr));
}

// The counted forms read exactly count entries of a consumer's template, which has no
// terminator and whose values need not be aligned.
TEST(AttrsFind, CountedFormsReadExactlyCountEntries) {
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 2048;
  // Placing the number one byte into the array leaves it unaligned for a CK_ULONG, so the lookup
  // has to copy the bytes rather than read through a cast pointer; the sanitizer build can tell
  // the difference.
  unsigned char unaligned[1 + sizeof bits];
  memcpy(unaligned + 1, &bits, sizeof bits);
  CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_MODULUS_BITS, unaligned + 1, sizeof bits},
                         {CKA_LABEL, nullptr, 0}};
  // A heap block of exactly three entries, so that looking for a terminator behind them is a read
  // past the allocation.
  auto counted = std::make_unique<CK_ATTRIBUTE[]>(3);  // no room for a terminator
  std::copy(tmpl, tmpl + 3, counted.get());
  CK_ATTRIBUTE *t = counted.get();

  EXPECT_EQ(vessa_attrs_findn(t, 3, CKA_LABEL), &t[2]);
  // The label is at index 2, just outside a count of 2.
  EXPECT_EQ(vessa_attrs_findn(t, 2, CKA_LABEL), nullptr);
  CK_BBOOL flag = 0;
  EXPECT_TRUE(vessa_attrs_findn_bool(t, 3, CKA_TOKEN, &flag));
  EXPECT_EQ(flag, CK_TRUE);
  EXPECT_FALSE(vessa_attrs_findn_bool(t, 0, CKA_TOKEN, &flag));
  CK_ULONG got = 0;
  EXPECT_TRUE(vessa_attrs_findn_ulong(t, 3, CKA_MODULUS_BITS, &got));
  EXPECT_EQ(got, 2048u);
  EXPECT_FALSE(vessa_attrs_findn_ulong(t, 1, CKA_MODULUS_BITS, &got));
  // A null template is empty even with a count of 3, as it is for building.
  EXPECT_FALSE(vessa_attrs_findn_ulong(nullptr, 3, CKA_MODULUS_BITS, &got));
  EXPECT_EQ(vessa_attrs_findn(nullptr, 3, CKA_LABEL), nullptr);

  owned_attrs copied{vessa_attrs_buildn(nullptr, t, 3)};
  EXPECT_EQ(vessa_attrs_count(copied.get()), 3u);
  // The copy must match the template it came from, including the entry with a null value and
  // length 0.
  EXPECT_TRUE(vessa_attrs_matchn(copied.get(), t, 3));
}

TEST(Attrs, NullArrayIsEmptyForEveryReader) {
  CK_ATTRIBUTE label = text(CKA_LABEL, "l");
  CK_BBOOL flag = 0;
  CK_ULONG number = 0;
  EXPECT_TRUE(vessa_attrs_terminator(nullptr));
  EXPECT_EQ(vessa_attrs_count(nullptr), 0u);
  EXPECT_EQ(vessa_attrs_find(nullptr, CKA_LABEL), nullptr);
  EXPECT_FALSE(vessa_attrs_find_bool(nullptr, CKA_TOKEN, &flag));
  EXPECT_FALSE(vessa_attrs_find_ulong(nullptr, CKA_CLASS, &number));
  EXPECT_EQ(vessa_attrs_find_value(nullptr, CKA_LABEL, nullptr), nullptr);
  EXPECT_EQ(vessa_attrs_find_valid(nullptr, CKA_LABEL), nullptr);
  EXPECT_FALSE(vessa_attrs_remove(nullptr, CKA_LABEL));
  vessa_attrs_purge(nullptr);
  vessa_attrs_free(nullptr);
  // A null array holds no label, so a template that asks for one fails; in the next line nothing
  // is asked, and nothing is missing.
  EXPECT_FALSE(vessa_attrs_matchn(nullptr, &label, 1));
  EXPECT_TRUE(vessa_attrs_match(nullptr, nullptr));
}

TEST(AttrsRemove, ClosesUpBehindTheRemovedEntry) {
  owned_attrs attrs = make({text(CKA_CLASS, "c"), text(CKA_LABEL, "l"), text(CKA_ID, "i")});
  // Removing the first entry moves the two others down. Removing the last one below leaves only
  // the terminator to move, and a type that is absent gives false and changes nothing.
  EXPECT_TRUE(vessa_attrs_remove(attrs.get(), CKA_CLASS));
  EXPECT_EQ(contents(attrs.get()), (std::vector<entry>{e(CKA_LABEL, "l"), e(CKA_ID, "i")}));
  EXPECT_TRUE(vessa_attrs_remove(attrs.get(), CKA_ID));
  EXPECT_FALSE(vessa_attrs_remove(attrs.get(), CKA_VALUE));
  EXPECT_EQ(contents(attrs.get()), std::vector<entry>{e(CKA_LABEL, "l")});
  // The block keeps its size, so it can grow again from here.
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_VALUE, heap("v"), 1));
  EXPECT_EQ(contents(attrs.get()), (std::vector<entry>{e(CKA_LABEL, "l"), e(CKA_VALUE, "v")}));
}

TEST(AttrsPurge, DropsUnavailableEntriesAndKeepsTheOthersInOrder) {
  const CK_ULONG unavailable = static_cast<CK_ULONG>(-1);
  owned_attrs attrs = make({text(CKA_LABEL, "abc")});
  // Added by a take, which stores the pointer and length as given, so that a real block can stand
  // behind the unavailable length. The purge must free that block although the length says there
  // is no value.
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_ID, heap("gone"), unavailable));
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_VALUE, heap("xy"), 2));
  // The other form of an unavailable entry, with no block behind it. It is also the last one, so
  // the terminator has to close up over it.
  attrs.reset(vessa_attrs_take(attrs.release(), CKA_CLASS, nullptr, unavailable));
  ASSERT_EQ(vessa_attrs_count(attrs.get()), 4u);
  vessa_attrs_purge(attrs.get());
  EXPECT_EQ(contents(attrs.get()), (std::vector<entry>{e(CKA_LABEL, "abc"), e(CKA_VALUE, "xy")}));
}

TEST(AttrMatchValue, ComparesLengthThenPointersThenBytes) {
  // Two arrays rather than two literals, since equal literals may share one address and the
  // comparison of bytes would then not be reached.
  char abc[] = "abc";
  char other_abc[] = "abc";
  struct match_case {
    const char *name;
    CK_ATTRIBUTE attr;
    const void *value;
    // Signed, because a negative length asks for the value to be measured as a string.
    ssize_t length;
    bool want;
  };
  const CK_ULONG unavailable = static_cast<CK_ULONG>(-1);
  // The length decides first: the same pointer with length 2 against 3 is no match. Then equal
  // pointers match without reading, which covers two nulls, and a single null fails before the
  // bytes are compared. A null value cannot be measured, so -1 is used as it stands: it equals an
  // entry's unavailable length but not a length of 0.
  const match_case cases[] = {
      {"string measured for a negative length", {CKA_LABEL, abc, 3}, other_abc, -1, true},
      {"same bytes elsewhere", {CKA_LABEL, abc, 3}, other_abc, 3, true},
      {"different bytes", {CKA_LABEL, abc, 3}, "abd", 3, false},
      {"length differs", {CKA_LABEL, abc, 3}, abc, 2, false},
      {"the very same pointer", {CKA_LABEL, abc, 3}, abc, 3, true},
      {"two null values", {CKA_LABEL, nullptr, 0}, nullptr, 0, true},
      {"only the entry's value is null", {CKA_LABEL, nullptr, 3}, abc, 3, false},
      {"only the given value is null", {CKA_LABEL, abc, 3}, nullptr, 3, false},
      {"no string behind a null value: length as given",
       {CKA_LABEL, nullptr, unavailable},
       nullptr,
       -1,
       true},
      {"no string behind a null value: other length", {CKA_LABEL, nullptr, 0}, nullptr, -1, false},
      {"no string behind a null value: entry has one", {CKA_LABEL, abc, 3}, nullptr, -1, false},
  };
  for (const match_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vessa_attr_match_value(&c.attr, c.value, c.length), c.want);
  }
  EXPECT_FALSE(vessa_attr_match_value(nullptr, abc, -1));
  EXPECT_FALSE(vessa_attr_match_value(nullptr, nullptr, 0));
}

TEST(AttrEqual, SameTypeAndSameValueBytes) {
  char abc[] = "abc";
  char other_abc[] = "abc";
  const CK_ULONG unavailable = static_cast<CK_ULONG>(-1);
  struct equal_case {
    const char *name;
    CK_ATTRIBUTE one, two;
    bool want;
  };
  // An unavailable length on the second attribute acts like the negative length of the value
  // match: a string behind it is measured, so "abc" equals the three-byte entry, while a null
  // stays unavailable and equals only another unavailable null.
  const equal_case cases[] = {
      {"equal bytes", {CKA_LABEL, abc, 3}, {CKA_LABEL, other_abc, 3}, true},
      {"types differ", {CKA_LABEL, abc, 3}, {CKA_ID, other_abc, 3}, false},
      {"bytes differ", {CKA_LABEL, abc, 3}, {CKA_LABEL, const_cast<char *>("abd"), 3}, false},
      {"second measured as a string",
       {CKA_LABEL, abc, 3},
       {CKA_LABEL, other_abc, unavailable},
       true},
      {"both unavailable without a value",
       {CKA_LABEL, nullptr, unavailable},
       {CKA_LABEL, nullptr, unavailable},
       true},
      {"unavailable second against a value",
       {CKA_LABEL, abc, 3},
       {CKA_LABEL, nullptr, unavailable},
       false},
      {"unavailable second against an empty null value",
       {CKA_LABEL, nullptr, 0},
       {CKA_LABEL, nullptr, unavailable},
       false},
  };
  for (const equal_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vessa_attr_equal(&c.one, &c.two), c.want);
  }
  CK_ATTRIBUTE one = {CKA_LABEL, abc, 3};
  // Two absent attributes are equal, but an absent one equals no real one, on either side.
  EXPECT_TRUE(vessa_attr_equal(nullptr, nullptr));
  EXPECT_FALSE(vessa_attr_equal(&one, nullptr));
  EXPECT_FALSE(vessa_attr_equal(nullptr, &one));
}

TEST(AttrsMatch, EveryTemplateEntryNeedsAnEqualEntry) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The label occurs twice with different values. The lookup gives "l", so a template asking for
  // "2nd" has to fail although such an entry exists.
  owned_attrs attrs = make({text(CKA_LABEL, "l"), {CKA_TOKEN, &yes, 1}, text(CKA_LABEL, "2nd")});
  CK_ATTRIBUTE end = {CKA_INVALID, nullptr, 0};
  struct match_case {
    const char *name;
    std::vector<CK_ATTRIBUTE> tmpl;
    bool want;
  };
  const match_case cases[] = {
      {"empty template", {}, true},
      {"all present and equal", {{CKA_TOKEN, &yes, 1}, text(CKA_LABEL, "l")}, true},
      {"a type the array lacks", {text(CKA_LABEL, "l"), text(CKA_ID, "i")}, false},
      {"a value that differs", {text(CKA_LABEL, "l"), {CKA_TOKEN, &no, 1}}, false},
      {"only the first entry of a type counts", {text(CKA_LABEL, "2nd")}, false},
  };
  for (const match_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vessa_attrs_matchn(attrs.get(), c.tmpl.data(), c.tmpl.size()), c.want);
    // The same row again with a terminator added, so that the counted and the terminated form are
    // held to one answer.
    std::vector<CK_ATTRIBUTE> ended = c.tmpl;
    ended.push_back(end);
    EXPECT_EQ(vessa_attrs_match(attrs.get(), ended.data()), c.want);
  }
  EXPECT_TRUE(vessa_attrs_match(attrs.get(), nullptr));
  CK_ATTRIBUTE absent = text(CKA_ID, "i");
  // The array has no id, so this would fail if the entry were looked at; a count of 0 asks for
  // nothing.
  EXPECT_TRUE(vessa_attrs_matchn(attrs.get(), &absent, 0));
}

TEST(AttrHash, HashesTheTypeBytesFollowedByTheValueBytes) {
  // The reference hash runs over one joined string, so the attribute's hash must equal that of its
  // type and value laid end to end. The argument list takes pairs of pointer and size and ends
  // with a null; the cast makes it a pointer of the right type for a variadic call.
  auto murmur = [](const std::string &bytes) {
    uint32_t out = 0;
    vessa_hash_murmur3(&out, bytes.data(), bytes.size(), static_cast<void *>(nullptr));
    return out;
  };
  // The type goes in as the full CK_ULONG in the machine's byte order, so these hashes differ
  // between platforms and should not be written down as constants.
  auto type_bytes = [](CK_ULONG type) {
    return std::string(reinterpret_cast<const char *>(&type), sizeof type);
  };
  char abc[] = "abc";
  char other_abc[] = "abc";
  CK_ATTRIBUTE label = {CKA_LABEL, abc, 3}, same = {CKA_LABEL, other_abc, 3};
  // Its length of 3 has no bytes behind it and does not enter the hash, which is that of the type
  // alone.
  CK_ATTRIBUTE no_value = {CKA_ID, nullptr, 3};
  CK_ATTRIBUTE unavailable = {CKA_ID, abc, static_cast<CK_ULONG>(-1)};

  EXPECT_EQ(vessa_attr_hash(nullptr), 0u);
  EXPECT_EQ(vessa_attr_hash(&label), murmur(type_bytes(CKA_LABEL) + "abc"));
  // The two labels keep equal bytes at different addresses, so a hash that took in the pointer
  // would fail here. Attributes that compare equal need equal hashes to serve as keys.
  EXPECT_EQ(vessa_attr_hash(&label), vessa_attr_hash(&same));
  EXPECT_NE(vessa_attr_hash(&label), vessa_attr_hash(&no_value));
  EXPECT_EQ(vessa_attr_hash(&no_value), murmur(type_bytes(CKA_ID)));
  // No value is available behind that length, so none is read.
  EXPECT_EQ(vessa_attr_hash(&unavailable), murmur(type_bytes(CKA_ID)));
}

}  // namespace
