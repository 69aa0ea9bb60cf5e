// The fixed answers about the library, the slots, the token and its mechanisms, read through the
// loaded module, and the token's own slot list (which the module's entry point replaces).
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "mock.h"
#include "support.h"
#include "token.h"

namespace {

// A blank-padded text field as it lies in the record: no NUL, spaces to the full width.
template <size_t N>
std::string field(const CK_UTF8CHAR (&bytes)[N]) {
  // The length comes from the array's own size, so nothing looks for a NUL that these fields do
  // not have, and a comparison also covers the trailing blanks.
  return std::string(reinterpret_cast<const char *>(bytes), N);
}

// text must be no longer than width: the subtraction is unsigned and would wrap to a huge count.
// "TEST MODEL" has 10 characters, so a width of 16 adds six blanks.
std::string padded(const std::string &text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

using Info = ModuleTest;

}  // namespace

TEST_F(Info, LibraryRecord) {
  ASSERT_NE(f, nullptr);
  CK_INFO info;
  // Filled with a non-zero pattern first, so a field the call leaves unwritten cannot pass by
  // chance; the zero flags below depend on this.
  memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  EXPECT_EQ(field(info.manufacturerID), padded("MOCK MANUFACTURER", 32));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(field(info.libraryDescription), padded("MOCK LIBRARY", 32));
  EXPECT_EQ(info.libraryVersion.major, 45);
  EXPECT_EQ(info.libraryVersion.minor, 145);
}

TEST_F(Info, SlotRecordsDifferOnlyInFlags) {
  ASSERT_NE(f, nullptr);
  CK_SLOT_INFO one, two;
  ASSERT_EQ(f->C_GetSlotInfo(52, &one), CKR_OK);
  ASSERT_EQ(f->C_GetSlotInfo(134, &two), CKR_OK);
  EXPECT_EQ(field(one.slotDescription), padded("TEST SLOT", 64));
  EXPECT_EQ(field(one.manufacturerID), padded("TEST MANUFACTURER", 32));
  EXPECT_EQ(one.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
  EXPECT_EQ(two.flags, CKF_REMOVABLE_DEVICE);
  EXPECT_EQ(one.hardwareVersion.major, 55);
  EXPECT_EQ(one.hardwareVersion.minor, 155);
  EXPECT_EQ(one.firmwareVersion.major, 65);
  EXPECT_EQ(one.firmwareVersion.minor, 165);
  // Once the flags agree, comparing the whole records covers every other field, which is why only
  // the first record's texts and versions are checked one by one.
  two.flags = one.flags;
  EXPECT_EQ(memcmp(&one, &two, sizeof one), 0);
  CK_SLOT_INFO untouched;
  // A refused call must leave the caller's record alone. Eight bytes of 0x5A read back as the
  // flags value expected below, which takes a CK_ULONG of 64 bits.
  memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(f->C_GetSlotInfo(1, &untouched), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(untouched.flags, 0x5A5A5A5A5A5A5A5Au);
}

TEST_F(Info, TokenRecord) {
  ASSERT_NE(f, nullptr);
  CK_TOKEN_INFO info;
  ASSERT_EQ(f->C_GetTokenInfo(52, &info), CKR_OK);
  EXPECT_EQ(field(info.label), padded("TEST LABEL", 32));
  EXPECT_EQ(field(info.manufacturerID), padded("TEST MANUFACTURER", 32));
  EXPECT_EQ(field(info.model), padded("TEST MODEL", 16));
  EXPECT_EQ(field(info.serialNumber), padded("TEST SERIAL", 16));
  EXPECT_EQ(info.flags, 0x44Cu);
  // Listed so that each field holds its own position, from 1 for ulMaxSessionCount to 10 for
  // ulFreePrivateMemory. As no two values are equal, a pair of swapped fields fails.
  const CK_ULONG counts[] = {info.ulMaxSessionCount,    info.ulSessionCount,
                             info.ulMaxRwSessionCount,  info.ulRwSessionCount,
                             info.ulMaxPinLen,          info.ulMinPinLen,
                             info.ulTotalPublicMemory,  info.ulFreePublicMemory,
                             info.ulTotalPrivateMemory, info.ulFreePrivateMemory};
  for (CK_ULONG i = 0; i < 10; i++) EXPECT_EQ(counts[i], i + 1);
  EXPECT_EQ(info.hardwareVersion.major, 75);
  EXPECT_EQ(info.hardwareVersion.minor, 175);
  EXPECT_EQ(info.firmwareVersion.major, 85);
  EXPECT_EQ(info.firmwareVersion.minor, 185);
  // These 16 characters fill the field exactly, so there is no padding to add.
  EXPECT_EQ(field(info.utcTime), "1999052509195900");
  // Slot 134 exists but holds no token, while 7 is no slot at all, and the two cases have
  // different codes.
  EXPECT_EQ(f->C_GetTokenInfo(134, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_GetTokenInfo(7, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(Info, MechanismListAndRecords) {
  ASSERT_NE(f, nullptr);
  CK_ULONG count = 0;
  ASSERT_EQ(f->C_GetMechanismList(52, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  CK_MECHANISM_TYPE types[3] = {0, 0, 0};
  // Room for three although the token lists two: count must come down from 3 to 2 and the spare
  // place must keep its 0.
  count = 3;
  ASSERT_EQ(f->C_GetMechanismList(52, types, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(types[0], CKM_MOCK_CAPITALIZE);
  EXPECT_EQ(types[1], CKM_MOCK_PREFIX);
  EXPECT_EQ(types[2], 0u);
  EXPECT_EQ(f->C_GetMechanismList(134, types, &count), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_GetMechanismList(53, types, &count), CKR_SLOT_ID_INVALID);

  CK_MECHANISM_INFO info;
  ASSERT_EQ(f->C_GetMechanismInfo(52, CKM_MOCK_CAPITALIZE, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 4096u);
  EXPECT_EQ(info.flags, CKF_ENCRYPT | CKF_DECRYPT);
  ASSERT_EQ(f->C_GetMechanismInfo(52, CKM_MOCK_PREFIX, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 2048u);
  EXPECT_EQ(info.ulMaxKeySize, 2048u);
  EXPECT_EQ(info.flags, CKF_SIGN | CKF_VERIFY);
  // The key calls accept the generate, wrap and derive mechanisms, but the list above leaves them
  // out, and the info call answers only for listed ones.
  for (CK_MECHANISM_TYPE unlisted :
       {CKM_MOCK_GENERATE, CKM_MOCK_WRAP, CKM_MOCK_DERIVE, CKM_MOCK_COUNT, CKM_SHA256}) {
    EXPECT_EQ(f->C_GetMechanismInfo(52, unlisted, &info), CKR_MECHANISM_INVALID) << unlisted;
  }
  EXPECT_EQ(f->C_GetMechanismInfo(134, CKM_MOCK_PREFIX, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_GetMechanismInfo(0, CKM_MOCK_PREFIX, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(Info, SlotEventNeverBlocks) {
  ASSERT_NE(f, nullptr);
  // The 9 shows whether slot was written: it must survive CKR_NO_EVENT, and only the call without
  // CKF_DONT_BLOCK, which returns at once as well, replaces it with 134.
  CK_SLOT_ID slot = 9;
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(slot, 9u);
  EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 134u);
}

// One call that must fail, with its code and its stderr text. call is a plain function pointer, so
// the lambdas in the table capture nothing and get the function list as their argument.
struct refusal {
  const char *name;
  CK_RV (*call)(CK_FUNCTION_LIST *f);
  CK_RV want;
  const char *report;  // the exact stderr text, "" for a silent refusal
};

// The reports quote the failed condition as the token spells it ('info' in one call, 'info !=
// NULL' in another), so rewording a check there means changing the text here. The null cases with
// slots 7 and 134 also fix the order of checks: a missing argument is refused before the slot is
// looked at.
const refusal refusals[] = {
    {"info, no record", [](CK_FUNCTION_LIST *f) { return f->C_GetInfo(nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'info' not true at mock_C_GetInfo\n"},
    {"slot info, no record", [](CK_FUNCTION_LIST *f) { return f->C_GetSlotInfo(52, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'info' not true at mock_C_GetSlotInfo\n"},
    {"token info, no record, any slot",
     [](CK_FUNCTION_LIST *f) { return f->C_GetTokenInfo(7, nullptr); }, CKR_ARGUMENTS_BAD,
     "vessa: 'info != NULL' not true at mock_C_GetTokenInfo\n"},
    {"mechanism list, no count",
     [](CK_FUNCTION_LIST *f) { return f->C_GetMechanismList(134, nullptr, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'count != NULL' not true at mock_C_GetMechanismList\n"},
    {"mechanism list, one short",
     [](CK_FUNCTION_LIST *f) {
       // One place for two mechanisms. The refusal must write neither the list nor the needed
       // size, so the 77 and the count of 1 both stay.
       CK_MECHANISM_TYPE one = 77;
       CK_ULONG count = 1;
       CK_RV rv = f->C_GetMechanismList(52, &one, &count);
       EXPECT_EQ(count, 1u);
       EXPECT_EQ(one, 77u);
       return rv;
     },
     CKR_BUFFER_TOO_SMALL, "vessa: shouldn't be reached at mock_C_GetMechanismList\n"},
    {"mechanism info, no record",
     [](CK_FUNCTION_LIST *f) { return f->C_GetMechanismInfo(52, CKM_MOCK_PREFIX, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'info' not true at mock_C_GetMechanismInfo\n"},
    {"slot event, no slot",
     [](CK_FUNCTION_LIST *f) { return f->C_WaitForSlotEvent(0, nullptr, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'slot' not true at mock_C_WaitForSlotEvent\n"},
    {"wrong slot is silent",
     [](CK_FUNCTION_LIST *f) {
       // A real record is passed so that the argument check succeeds and the slot is the only
       // reason to refuse.
       CK_TOKEN_INFO info;
       return f->C_GetTokenInfo(53, &info);
     },
     CKR_SLOT_ID_INVALID, ""},
    {"wrong mechanism is silent",
     [](CK_FUNCTION_LIST *f) {
       CK_MECHANISM_INFO info;
       return f->C_GetMechanismInfo(52, CKM_MOCK_COUNT, &info);
     },
     CKR_MECHANISM_INVALID, ""},
};

TEST_F(Info, RefusesWithItsCodeAndReport) {
  ASSERT_NE(f, nullptr);
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    // Made anew for each case and before the call, so the text compared is that of this one
    // refusal.
    stderr_capture err;
    EXPECT_EQ(r.call(f), r.want);
    EXPECT_EQ(err.text(), r.report);
  }
}

// The token's own slot list, behind the module's changing one: what code that links the token
// directly (and the failing variants) get.
TEST(TokenSlotList, ListsTheTokenSlotFirst) {
  // With no list to fill, the incoming count does not matter: 0 is accepted here. CK_TRUE counts
  // just the slot with a token, CK_FALSE both.
  CK_ULONG count = 0;
  EXPECT_EQ(mock_C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(mock_C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);

  CK_SLOT_ID slots[2] = {0, 0};
  // count still holds the 2 from the query above, which is exactly the room in slots.
  EXPECT_EQ(mock_C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
  EXPECT_EQ(slots[0], MOCK_SLOT_ONE_ID);
  EXPECT_EQ(slots[1], MOCK_SLOT_TWO_ID);

  // The 99 marks the place after the single slot that CK_TRUE returns; it must stay while count
  // drops from 2 to 1.
  CK_SLOT_ID two[2] = {0, 99};
  count = 2;
  EXPECT_EQ(mock_C_GetSlotList(CK_TRUE, two, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(two[0], 52u);
  EXPECT_EQ(two[1], 99u);

  // Started only now, as the two refusals below are the calls expected to report; their lines are
  // compared together, in call order.
  stderr_capture err;
  count = 1;
  EXPECT_EQ(mock_C_GetSlotList(CK_FALSE, two, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(mock_C_GetSlotList(CK_FALSE, two, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(err.text(),
            "vessa: shouldn't be reached at mock_C_GetSlotList\n"
            "vessa: 'count' not true at mock_C_GetSlotList\n");
}
