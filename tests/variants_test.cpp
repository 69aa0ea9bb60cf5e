/*
 * Checks the mock token's alternative functions: the two lists that behave as a module without
 * slots, and single functions that fail in a fixed way. A table gives each list member one
 * accepted call and, where an argument is checked, one refused call; a single test runs the table
 * through the standard list and the self-passing list and compares return codes and standard
 * error. The failing functions are run on marked memory, so that a stray write shows, and compared
 * with the normal operation where they are meant to agree with it. The token is one state for the
 * whole process, so fixtures reset it after each test.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mock.h"
#include "support.h"

namespace {

// Outputs for the calls below to hand over.
CK_ULONG count_out;
// These need static storage: the lambdas that CALL makes capture nothing, and can still name such
// variables. The rows share them and nothing resets them, which is harmless because the table's
// test looks at return codes and standard error, not at what is stored here.
CK_INFO library_info;
CK_SLOT_INFO slot_info;
CK_TOKEN_INFO token_info;
CK_MECHANISM_INFO mechanism_info;
CK_SESSION_INFO session_info;
CK_SESSION_HANDLE session_out;
CK_OBJECT_HANDLE object_out;
CK_SLOT_ID slot_out;
CK_FUNCTION_LIST_PTR list_out;

// One call through either list, written once: f is the list, and self is empty for the
// standard list or the self-passing list itself, passed in front as a consumer does.
#define CALL(member, ...) \
  [](auto *f, auto... self) -> CK_RV { return f->C_##member(self..., __VA_ARGS__); }

// One call bound to each kind of list. std::function hides the lambda types, so that a table can
// hold calls with quite different arguments side by side.
struct through {
  std::function<CK_RV(CK_FUNCTION_LIST *)> standard;
  std::function<CK_RV(vessa_x_function_list *)> x;  // empty: no such member in the X list
};
// Passing x twice fills f and then self. BOTH(CloseSession, 1) thus becomes f->C_CloseSession(1)
// on the standard list and x->C_CloseSession(x, 1) on the other.
template <typename Call>
through both(Call call) {
  return {[call](CK_FUNCTION_LIST *f) { return call(f); },
          [call](vessa_x_function_list *x) { return call(x, x); }};
}
// The generic lambda is compiled only for the list types it is called with. Here that is the
// standard list alone, so a member that the X list lacks can be named without a compile error,
// which both() would give.
template <typename Call>
through standard_only(Call call) {
  return {[call](CK_FUNCTION_LIST *f) { return call(f); }, nullptr};
}
// CALL writes a comma after self, so a member needs at least one argument of its own here. When
// self is empty, the expansion and that comma vanish together.
#define BOTH(member, ...) both(CALL(member, __VA_ARGS__))
#define STANDARD(member, ...) standard_only(CALL(member, __VA_ARGS__))

// The line a failed argument check prints: "info" and "mock_C_GetInfo" give "vessa: 'info' not
// true at mock_C_GetInfo" and a newline.
std::string precondition(const std::string &text, const std::string &function) {
  return "vessa: '" + text + "' not true at " + function + "\n";
}

// One member of the no-slots lists. The accepted call passes the checked argument and leaves
// every other pointer null and every length zero, so a variant that checked the wrong argument
// would refuse it; the refused call leaves out the checked argument alone.
struct slot_row {
  // The name without its "C_". It is matched against the members of the list types at the end of
  // the test, so it must be spelt as they are.
  const char *member;
  const char *variant;  // its name in reports, after "mock_C_" or "mock_X_"
  // Expected from the accepted call in both forms. The refused call has no field for its code,
  // since the test expects CKR_ARGUMENTS_BAD from each of them.
  CK_RV result;
  through accepted;
  const char *text = nullptr;  // condition text of the check; null: nothing is checked
  through refused = {};
  bool forwards = false;             // the X form calls the standard one, whose name reports
  const char *accepted_report = "";  // stderr of the accepted call
};

// Flags of 0 leave out CKF_OS_LOCKING_OK, so the Initialize row can expect CKR_CANT_LOCK and the
// token stays uninitialised. With nullptr instead, the call would initialise it and the rows that
// follow would start from another state.
CK_C_INITIALIZE_ARGS no_os_locking = {nullptr, nullptr, nullptr, nullptr, 0, nullptr};

// Initialize and Finalize are called the one way that leaves an uninitialised token as it is.
const std::vector<slot_row> &slot_rows() {
  // Built on the first call and then shared. Rows without field names fill member, variant,
  // result, accepted, text and refused in that order, and so keep forwards false and the accepted
  // report empty; a row that forwards or reports on its accepted call has to name its fields. A
  // row with only four values checks no argument and has no refused call. Handle 1 is passed
  // wherever a session is wanted, although the table's test opens none. Order matters little, as
  // no row's call is expected to change the token.
  static const std::vector<slot_row> rows = {
      {.member = "Initialize",
       .variant = "Initialize",
       .result = CKR_CANT_LOCK,
       .accepted = BOTH(Initialize, &no_os_locking),
       .forwards = true,
       .accepted_report = "can't do without os locking\n"},
      {.member = "Finalize",
       .variant = "Finalize",
       .result = CKR_CRYPTOKI_NOT_INITIALIZED,
       .accepted = BOTH(Finalize, nullptr),
       .forwards = true,
       .accepted_report = "vessa: 'pkcs11_initialized' not true at mock_C_Finalize\n"},
      {.member = "GetInfo",
       .variant = "GetInfo",
       .result = CKR_OK,
       .accepted = BOTH(GetInfo, &library_info),
       .text = "info",
       .refused = BOTH(GetInfo, nullptr),
       .forwards = true},
      {.member = "GetFunctionList",
       .variant = "GetFunctionList_not_supported",
       .result = CKR_FUNCTION_NOT_SUPPORTED,
       .accepted = STANDARD(GetFunctionList, &list_out),
       .accepted_report = "vessa: shouldn't be reached at mock_C_GetFunctionList_not_supported\n"},
      {.member = "GetSlotList",
       .variant = "GetSlotList__no_tokens",
       .result = CKR_OK,
       .accepted = BOTH(GetSlotList, CK_TRUE, nullptr, &count_out),
       .text = "count",
       .refused = BOTH(GetSlotList, CK_TRUE, nullptr, nullptr),
       .forwards = true},
      {"GetSlotInfo", "GetSlotInfo__invalid_slotid", CKR_SLOT_ID_INVALID,
       BOTH(GetSlotInfo, MOCK_SLOT_ONE_ID, &slot_info), "info",
       BOTH(GetSlotInfo, MOCK_SLOT_ONE_ID, nullptr)},
      {"GetTokenInfo", "GetTokenInfo__invalid_slotid", CKR_SLOT_ID_INVALID,
       BOTH(GetTokenInfo, MOCK_SLOT_ONE_ID, &token_info), "info",
       BOTH(GetTokenInfo, MOCK_SLOT_ONE_ID, nullptr)},
      {"GetMechanismList", "GetMechanismList__invalid_slotid", CKR_SLOT_ID_INVALID,
       BOTH(GetMechanismList, MOCK_SLOT_ONE_ID, nullptr, &count_out), "count",
       BOTH(GetMechanismList, MOCK_SLOT_ONE_ID, nullptr, nullptr)},
      {"GetMechanismInfo", "GetMechanismInfo__invalid_slotid", CKR_SLOT_ID_INVALID,
       BOTH(GetMechanismInfo, MOCK_SLOT_ONE_ID, CKM_MOCK_CAPITALIZE, &mechanism_info), "info",
       BOTH(GetMechanismInfo, MOCK_SLOT_ONE_ID, CKM_MOCK_CAPITALIZE, nullptr)},
      {"InitToken", "InitToken__invalid_slotid", CKR_SLOT_ID_INVALID,
       BOTH(InitToken, MOCK_SLOT_ONE_ID, nullptr, 0, nullptr)},
      {"InitPIN", "InitPIN__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(InitPIN, 1, nullptr, 0)},
      {"SetPIN", "SetPIN__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SetPIN, 1, nullptr, 0, nullptr, 0)},
      {"OpenSession", "OpenSession__invalid_slotid", CKR_SLOT_ID_INVALID,
       BOTH(OpenSession, MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session_out),
       "session",
       BOTH(OpenSession, MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr)},
      {"CloseSession", "CloseSession__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(CloseSession, 1)},
      {"CloseAllSessions", "CloseAllSessions__invalid_slotid", CKR_SLOT_ID_INVALID,
       BOTH(CloseAllSessions, MOCK_SLOT_ONE_ID)},
      {"GetSessionInfo", "GetSessionInfo__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(GetSessionInfo, 1, &session_info), "info", BOTH(GetSessionInfo, 1, nullptr)},
      // No session exists, yet the answer is that saving state is not supported.
      {"GetOperationState", "GetOperationState__invalid_handle", CKR_FUNCTION_NOT_SUPPORTED,
       BOTH(GetOperationState, 1, nullptr, nullptr)},
      {"SetOperationState", "SetOperationState__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SetOperationState, 1, nullptr, 0, 0, 0)},
      {"Login", "Login__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(Login, 1, CKU_USER, nullptr, 0)},
      {"Logout", "Logout__invalid_handle", CKR_SESSION_HANDLE_INVALID, BOTH(Logout, 1)},
      {"CreateObject", "CreateObject__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(CreateObject, 1, nullptr, 0, &object_out), "new_object",
       BOTH(CreateObject, 1, nullptr, 0, nullptr)},
      {"CopyObject", "CopyObject__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(CopyObject, 1, 0, nullptr, 0, &object_out), "new_object",
       BOTH(CopyObject, 1, 0, nullptr, 0, nullptr)},
      {"DestroyObject", "DestroyObject__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DestroyObject, 1, 0)},
      {"GetObjectSize", "GetObjectSize__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(GetObjectSize, 1, 0, &count_out), "size", BOTH(GetObjectSize, 1, 0, nullptr)},
      {"GetAttributeValue", "GetAttributeValue__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(GetAttributeValue, 1, 0, nullptr, 3)},
      {"SetAttributeValue", "SetAttributeValue__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SetAttributeValue, 1, 0, nullptr, 3)},
      {"FindObjectsInit", "FindObjectsInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(FindObjectsInit, 1, nullptr, 3)},
      {"FindObjects", "FindObjects__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(FindObjects, 1, nullptr, 0, &count_out), "count",
       BOTH(FindObjects, 1, nullptr, 0, nullptr)},
      {"FindObjectsFinal", "FindObjectsFinal__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(FindObjectsFinal, 1)},
      {"EncryptInit", "EncryptInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(EncryptInit, 1, nullptr, 0)},
      {"Encrypt", "Encrypt__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(Encrypt, 1, nullptr, 0, nullptr, &count_out), "encrypted_data_len",
       BOTH(Encrypt, 1, nullptr, 0, nullptr, nullptr)},
      {"EncryptUpdate", "EncryptUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(EncryptUpdate, 1, nullptr, 0, nullptr, &count_out), "encrypted_part_len",
       BOTH(EncryptUpdate, 1, nullptr, 0, nullptr, nullptr)},
      {"EncryptFinal", "EncryptFinal__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(EncryptFinal, 1, nullptr, &count_out), "last_part_len",
       BOTH(EncryptFinal, 1, nullptr, nullptr)},
      {"DecryptInit", "DecryptInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DecryptInit, 1, nullptr, 0)},
      {"Decrypt", "Decrypt__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(Decrypt, 1, nullptr, 0, nullptr, &count_out), "data_len",
       BOTH(Decrypt, 1, nullptr, 0, nullptr, nullptr)},
      {"DecryptUpdate", "DecryptUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DecryptUpdate, 1, nullptr, 0, nullptr, &count_out), "part_len",
       BOTH(DecryptUpdate, 1, nullptr, 0, nullptr, nullptr)},
      {"DecryptFinal", "DecryptFinal__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DecryptFinal, 1, nullptr, &count_out), "last_part_len",
       BOTH(DecryptFinal, 1, nullptr, nullptr)},
      {"DigestInit", "DigestInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DigestInit, 1, nullptr)},
      {"Digest", "Digest__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(Digest, 1, nullptr, 0, nullptr, &count_out), "digest_len",
       BOTH(Digest, 1, nullptr, 0, nullptr, nullptr)},
      {"DigestUpdate", "DigestUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DigestUpdate, 1, nullptr, 0)},
      {"DigestKey", "DigestKey__invalid_handle", CKR_SESSION_HANDLE_INVALID, BOTH(DigestKey, 1, 0)},
      {"DigestFinal", "DigestFinal__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DigestFinal, 1, nullptr, &count_out), "digest_len",
       BOTH(DigestFinal, 1, nullptr, nullptr)},
      {"SignInit", "SignInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SignInit, 1, nullptr, 0)},
      {"Sign", "Sign__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(Sign, 1, nullptr, 0, nullptr, &count_out), "signature_len",
       BOTH(Sign, 1, nullptr, 0, nullptr, nullptr)},
      // The one length checked: a part of 5 bytes passes even with no bytes behind it.
      {"SignUpdate", "SignUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SignUpdate, 1, nullptr, 5), "part_len",
       BOTH(SignUpdate, 1, reinterpret_cast<CK_BYTE_PTR>(&count_out), 0)},
      {"SignFinal", "SignFinal__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SignFinal, 1, nullptr, &count_out), "signature_len",
       BOTH(SignFinal, 1, nullptr, nullptr)},
      {"SignRecoverInit", "SignRecoverInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SignRecoverInit, 1, nullptr, 0)},
      {"SignRecover", "SignRecover__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SignRecover, 1, nullptr, 0, nullptr, &count_out), "signature_len",
       BOTH(SignRecover, 1, nullptr, 0, nullptr, nullptr)},
      {"VerifyInit", "VerifyInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(VerifyInit, 1, nullptr, 0)},
      {"Verify", "Verify__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(Verify, 1, nullptr, 0, nullptr, 0)},
      {"VerifyUpdate", "VerifyUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(VerifyUpdate, 1, nullptr, 0)},
      {"VerifyFinal", "VerifyFinal__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(VerifyFinal, 1, nullptr, 0)},
      {"VerifyRecoverInit", "VerifyRecoverInit__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(VerifyRecoverInit, 1, nullptr, 0)},
      {"VerifyRecover", "VerifyRecover__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(VerifyRecover, 1, nullptr, 0, nullptr, &count_out), "data_len",
       BOTH(VerifyRecover, 1, nullptr, 0, nullptr, nullptr)},
      {"DigestEncryptUpdate", "DigestEncryptUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DigestEncryptUpdate, 1, nullptr, 0, nullptr, &count_out), "enc_part_len",
       BOTH(DigestEncryptUpdate, 1, nullptr, 0, nullptr, nullptr)},
      {"DecryptDigestUpdate", "DecryptDigestUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DecryptDigestUpdate, 1, nullptr, 0, nullptr, &count_out), "part_len",
       BOTH(DecryptDigestUpdate, 1, nullptr, 0, nullptr, nullptr)},
      {"SignEncryptUpdate", "SignEncryptUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SignEncryptUpdate, 1, nullptr, 0, nullptr, &count_out), "enc_part_len",
       BOTH(SignEncryptUpdate, 1, nullptr, 0, nullptr, nullptr)},
      {"DecryptVerifyUpdate", "DecryptVerifyUpdate__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DecryptVerifyUpdate, 1, nullptr, 0, nullptr, &count_out), "part_len",
       BOTH(DecryptVerifyUpdate, 1, nullptr, 0, nullptr, nullptr)},
      {"GenerateKey", "GenerateKey__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(GenerateKey, 1, nullptr, nullptr, 0, nullptr)},
      {"GenerateKeyPair", "GenerateKeyPair__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(GenerateKeyPair, 1, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr)},
      {"WrapKey", "WrapKey__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(WrapKey, 1, nullptr, 0, 0, nullptr, &count_out), "wrapped_key_len",
       BOTH(WrapKey, 1, nullptr, 0, 0, nullptr, nullptr)},
      {"UnwrapKey", "UnwrapKey__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(UnwrapKey, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr)},
      {"DeriveKey", "DeriveKey__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(DeriveKey, 1, nullptr, 0, nullptr, 0, nullptr)},
      {"SeedRandom", "SeedRandom__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(SeedRandom, 1, nullptr, 0)},
      {"GenerateRandom", "GenerateRandom__invalid_handle", CKR_SESSION_HANDLE_INVALID,
       BOTH(GenerateRandom, 1, nullptr, 0)},
      {"GetFunctionStatus", "GetFunctionStatus__not_parallel", CKR_FUNCTION_NOT_PARALLEL,
       STANDARD(GetFunctionStatus, 1)},
      {"CancelFunction", "CancelFunction__not_parallel", CKR_FUNCTION_NOT_PARALLEL,
       STANDARD(CancelFunction, 1)},
      {"WaitForSlotEvent", "WaitForSlotEvent__no_event", CKR_NO_EVENT,
       BOTH(WaitForSlotEvent, 0, &slot_out, nullptr), "slot",
       BOTH(WaitForSlotEvent, 0, nullptr, nullptr)},
  };
  return rows;
}

// Turns each entry of the member list macros into its name as a string with a comma after it,
// dropping the entry's other arguments, so that the expansion is the set's initialiser. The sets
// follow the list macros by themselves when a member is added there.
#define MEMBER_NAME(name, ...) #name,
const std::set<std::string> standard_members = {VESSA_CK_FUNCTIONS(MEMBER_NAME)};
// The table's test expects this set to lack GetFunctionList, GetFunctionStatus and CancelFunction,
// whose rows are made with STANDARD.
const std::set<std::string> x_members = {VESSA_CK_X_FUNCTIONS(MEMBER_NAME)};

// The token is left uninitialised between tests, as the rows above expect.
class NoSlots : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a token left initialised halfway through does
  // not reach the next test.
  void TearDown() override { mock_module_reset(); }
};

// Each row runs once per list that has the member. The names called are collected on the way and
// compared with the full member sets at the end, so a member added to a list without a row here
// fails the test.
TEST_F(NoSlots, EveryMemberOfBothListsAnswersAsItsRowSays) {
  EXPECT_EQ(mock_module_no_slots.version.major, 2);
  EXPECT_EQ(mock_module_no_slots.version.minor, 40);
  EXPECT_EQ(mock_x_module_no_slots.version.major, 2);
  EXPECT_EQ(mock_x_module_no_slots.version.minor, 40);

  std::set<std::string> called_standard, called_x;
  for (const slot_row &r : slot_rows()) {
    for (bool x : {false, true}) {
      // An empty std::function is false in a condition; calling it would throw
      // std::bad_function_call instead of testing anything.
      if (x && !r.accepted.x) continue;
      SCOPED_TRACE(std::string(x ? "mock_x_module_no_slots." : "mock_module_no_slots.") + "C_" +
                   r.member);
      // The one place that picks the list, so the accepted and the refused call of a round are
      // sure to go through the same one.
      const auto call = [x](const through &t) {
        return x ? t.x(&mock_x_module_no_slots) : t.standard(&mock_module_no_slots);
      };
      (x ? called_x : called_standard).insert(r.member);
      {
        // The inner scope puts fd 2 back before the refused call takes a capture of its own, so
        // each text holds the report of one call.
        stderr_capture err;
        EXPECT_EQ(call(r.accepted), r.result);
        EXPECT_EQ(err.text(), r.accepted_report);
      }
      // Without a condition text, refused is a pair of empty functions and must not be called.
      if (r.text == nullptr) continue;
      stderr_capture err;
      EXPECT_EQ(call(r.refused), CKR_ARGUMENTS_BAD);
      // Through the X list, GetSlotInfo reports as mock_X_GetSlotInfo__invalid_slotid, but GetInfo
      // as mock_C_GetInfo, because its X form only forwards and the check sits in the standard
      // function. Through the standard list the prefix is mock_C_ for both.
      EXPECT_EQ(
          err.text(),
          precondition(r.text, std::string(x && !r.forwards ? "mock_X_" : "mock_C_") + r.variant));
    }
  }
  // Equality works both ways: it fails for a member without a row and for a row that names no
  // member.
  EXPECT_EQ(called_standard, standard_members);
  EXPECT_EQ(called_x, x_members);
  // The table includes Initialize itself, so this also shows that its refusal left nothing behind.
  EXPECT_FALSE(mock_module_initialized());
}

// The same checks serve both lists: self is an empty pack for the standard list and the list
// pointer for the X list. The values 7 and 99 are marks that tell a written variable from an
// untouched one.
TEST_F(NoSlots, SlotListIsEmptyAndTheBufferUntouched) {
  const auto check = [](auto *f, auto... self) {
    for (CK_BBOOL token_present : {CK_TRUE, CK_FALSE}) {
      CK_ULONG n = 7;
      EXPECT_EQ(f->C_GetSlotList(self..., token_present, nullptr, &n), CKR_OK);
      EXPECT_EQ(n, 0u);
      CK_SLOT_ID slots[2] = {99, 99};
      // The size query has just set n to 0. Offering room for two again matters: with no room,
      // untouched slots would prove nothing.
      n = 2;
      EXPECT_EQ(f->C_GetSlotList(self..., token_present, slots, &n), CKR_OK);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(slots[0], 99u);
      EXPECT_EQ(slots[1], 99u);
    }
  };
  check(&mock_module_no_slots);
  check(&mock_x_module_no_slots, &mock_x_module_no_slots);
}

// In PKCS #11, flags of 0 ask the call to wait for an event, so a variant that honoured them would
// hang this test. Both settings must answer at once and leave the slot at its mark.
TEST_F(NoSlots, NoSlotEventComesWhateverTheFlags) {
  const auto check = [](auto *f, auto... self) {
    // The braces give both elements the type CK_FLAGS, which the loop's initialiser list needs in
    // order to be deduced.
    for (CK_FLAGS flags : {CK_FLAGS{0}, CK_FLAGS{CKF_DONT_BLOCK}}) {
      CK_SLOT_ID slot = 99;
      EXPECT_EQ(f->C_WaitForSlotEvent(self..., flags, &slot, nullptr), CKR_NO_EVENT);
      EXPECT_EQ(slot, 99u);
    }
  };
  check(&mock_module_no_slots);
  check(&mock_x_module_no_slots, &mock_x_module_no_slots);
}

// Initialising through either list initialises the one token that mock_module drives.
TEST_F(NoSlots, ForwardersShareTheTokenState) {
  vessa_x_function_list *x = &mock_x_module_no_slots;
  // Initialised through the X list and then used through mock_module: opening a session there can
  // only succeed if both reach the same token.
  ASSERT_EQ(x->C_Initialize(x, nullptr), CKR_OK);
  EXPECT_TRUE(mock_module_initialized());
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(
      mock_module.C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
      CKR_OK);
  {
    // The direct call and the one through the list print the same line, so the capture must hold
    // it twice.
    stderr_capture err;
    EXPECT_EQ(mock_C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(mock_module_no_slots.C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(err.text(),
              "vessa: C_Initialize called twice for same process\n"
              "vessa: C_Initialize called twice for same process\n");
  }

  // The no-slots lists know no session, not even one that is open.
  EXPECT_EQ(x->C_CloseSession(x, session), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(mock_module_no_slots.C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info;
  // The session still answers through mock_module, so the two refused closes did not reach it.
  EXPECT_EQ(mock_module.C_GetSessionInfo(session, &info), CKR_OK);

  {
    stderr_capture err;
    // Here &info is only a non-null value for the reserved argument. The report names
    // mock_C_Finalize because the X form forwards to it.
    EXPECT_EQ(x->C_Finalize(x, &info), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(err.text(), "vessa: 'reserved == NULL' not true at mock_C_Finalize\n");
  }
  // CKR_OK here also shows that the refused Finalize left the token initialised; an uninitialised
  // one would answer CKR_CRYPTOKI_NOT_INITIALIZED, as the table has it.
  EXPECT_EQ(x->C_Finalize(x, nullptr), CKR_OK);
  EXPECT_FALSE(mock_module_initialized());

  // The second round starts the token through the standard no-slots list, so both lists are shown
  // to drive it.
  EXPECT_EQ(mock_module_no_slots.C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(mock_module_initialized());
  // The handle was given out before Finalize. It must mean nothing after a new Initialize, so
  // sessions do not outlive the token's state.
  EXPECT_EQ(mock_module.C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
  // A failing Initialize leaves an initialised token initialised, in either form.
  EXPECT_EQ(mock_C_Initialize__fails(nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(mock_X_Initialize__fails(x, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(mock_module_initialized());
  EXPECT_EQ(mock_C_Finalize(nullptr), CKR_OK);
}

TEST_F(NoSlots, GetInfoForwardsTheLibraryInfo) {
  CK_INFO want, got;
  ASSERT_EQ(mock_C_GetInfo(&want), CKR_OK);
  // Zeroed so that a forwarder which answered CKR_OK without writing would show in the comparison.
  memset(&got, 0, sizeof got);
  EXPECT_EQ(mock_x_module_no_slots.C_GetInfo(&mock_x_module_no_slots, &got), CKR_OK);
  EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
}

// The lists and variants are for tests that link them, and must stay out of the shared object's
// exported symbols.
TEST(NoSlotsModule, TheLoadableModuleExportsNoneOfThem) {
  loaded_module m;
  ASSERT_NE(m.handle, nullptr);
  // This lookup has to succeed first: it shows that the handle resolves names, so the nulls below
  // mean that a name is absent.
  EXPECT_NE(dlsym(m.handle, "C_GetFunctionList"), nullptr);
  // A sample of the kinds: both lists, one variant in its two forms, an X forwarder, a failing
  // variant and the stand-alone GetFunctionList refusal.
  for (const char *name :
       {"mock_module_no_slots", "mock_x_module_no_slots", "mock_C_GetSlotInfo__invalid_slotid",
        "mock_X_GetSlotInfo__invalid_slotid", "mock_X_Initialize",
        "mock_C_GetAttributeValue__fail_late", "mock_C_GetFunctionList_not_supported"}) {
    EXPECT_EQ(dlsym(m.handle, name), nullptr) << name;
  }
}

// What a failing variant may touch: each call below gets these, filled with marks first. The
// template asks for the class's size, then for the label with a buffer.
struct scratch {
  CK_ULONG count;
  CK_SLOT_ID slots[2];
  CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE objects[2];
  CK_ATTRIBUTE attrs[2];
};
// Kept outside scratch so that two marked records hold the same pointer and compare equal. Its
// bytes then need a check of their own.
CK_BYTE label_value[16];  // the buffer of the template's second entry

// The memset has to come before the two template entries, which it would otherwise overwrite. Each
// call marks label_value again as well, so a row starts clean whatever the row before did to it.
scratch marked() {
  scratch s;
  memset(&s, 0xA5, sizeof s);
  memset(label_value, 0xA5, sizeof label_value);
  s.attrs[0] = {CKA_CLASS, nullptr, 0};
  s.attrs[1] = {CKA_LABEL, label_value, sizeof label_value};
  return s;
}

// The call takes only the scratch record, so functions with different signatures fit in one table.
// A row that gives no report expects silence on standard error.
struct failing_row {
  const char *name;
  std::function<CK_RV(scratch &)> call;
  CK_RV want;
  const char *report = "";
};

// No session is opened, yet several rows pass handle 1. An answer such as CKR_DEVICE_MEMORY is
// therefore the variant's own fixed failure and not a verdict on the handle.
TEST(FailingVariants, FailAsStatedAndTouchNothing) {
  const failing_row rows[] = {
      {"Initialize__fails", [](scratch &) { return mock_C_Initialize__fails(nullptr); },
       CKR_FUNCTION_FAILED},
      {"X Initialize__fails",
       [](scratch &) { return mock_X_Initialize__fails(&mock_x_module_no_slots, nullptr); },
       CKR_FUNCTION_FAILED},
      {"GetSlotList__fail_first, size query",
       [](scratch &s) { return mock_C_GetSlotList__fail_first(CK_TRUE, nullptr, &s.count); },
       CKR_VENDOR_DEFINED},
      {"GetSlotList__fail_first, no count",
       [](scratch &) { return mock_C_GetSlotList__fail_first(CK_FALSE, nullptr, nullptr); },
       CKR_VENDOR_DEFINED},
      {"GetSlotList__fail_late, with a list",
       [](scratch &s) { return mock_C_GetSlotList__fail_late(CK_FALSE, s.slots, &s.count); },
       CKR_VENDOR_DEFINED},
      {"OpenSession__fails",
       [](scratch &s) {
         // The arguments are those of an open that should succeed, with a real place for the
         // handle, so the mark in s.session would show a handle being written.
         return mock_C_OpenSession__fails(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr,
                                          &s.session);
       },
       CKR_DEVICE_ERROR},
      {"OpenSession__fails, no handle",
       [](scratch &) {
         // The missing pointer is refused ahead of the fixed failure, hence CKR_ARGUMENTS_BAD here
         // and CKR_DEVICE_ERROR in the row above.
         return mock_C_OpenSession__fails(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr,
                                          nullptr);
       },
       CKR_ARGUMENTS_BAD, "vessa: 'session' not true at mock_C_OpenSession__fails\n"},
      {"GetAttributeValue__fail_first",
       [](scratch &s) {
         // The same template as in the next row, but this variant has a code of its own for it,
         // CKR_FUNCTION_REJECTED.
         return mock_C_GetAttributeValue__fail_first(1, MOCK_DATA_OBJECT, s.attrs, 2);
       },
       CKR_FUNCTION_REJECTED},
      // A buffer in any entry fails the call before the session is looked for.
      {"GetAttributeValue__fail_late, a buffer after a size query",
       [](scratch &s) {
         // The first entry has no buffer and the second has one, so looking at the first entry
         // alone would take this for a size query.
         return mock_C_GetAttributeValue__fail_late(1, MOCK_DATA_OBJECT, s.attrs, 2);
       },
       CKR_FUNCTION_FAILED},
      {"GetAttributeValue__fail_late, no template",
       [](scratch &) {
         // The condition breaks because the template is null while the count is 3. A null template
         // with a count of 0 satisfies it.
         return mock_C_GetAttributeValue__fail_late(1, MOCK_DATA_OBJECT, nullptr, 3);
       },
       CKR_ARGUMENTS_BAD,
       "vessa: 'template != NULL || count == 0' not true at "
       "mock_C_GetAttributeValue__fail_late\n"},
      {"FindObjectsInit__fails",
       [](scratch &s) { return mock_C_FindObjectsInit__fails(1, s.attrs, 2); }, CKR_DEVICE_MEMORY},
      {"FindObjects__fails",
       [](scratch &s) { return mock_C_FindObjects__fails(1, s.objects, 2, &s.count); },
       CKR_DEVICE_REMOVED},
      {"FindObjects__fails, no count",
       [](scratch &s) { return mock_C_FindObjects__fails(1, s.objects, 2, nullptr); },
       CKR_ARGUMENTS_BAD, "vessa: 'count' not true at mock_C_FindObjects__fails\n"},
  };
  for (const failing_row &r : rows) {
    SCOPED_TRACE(r.name);
    scratch s = marked();
    // Taken before the call, since marked() also refills label_value and would wipe out the traces
    // of a stray write.
    const scratch before = marked();
    stderr_capture err;
    EXPECT_EQ(r.call(s), r.want);
    EXPECT_EQ(err.text(), r.report);
    // One comparison covers the count, the slots, the handles and the template's types, pointers
    // and lengths.
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
    // The record holds only a pointer to this buffer, so the comparison above cannot see a write
    // through it.
    for (CK_BYTE b : label_value) EXPECT_EQ(b, 0xA5);
  }
  EXPECT_FALSE(mock_module_initialized());
}

// Follows a consumer's two steps, first the count and then the list, and expects only the second
// to fail. The count is compared with what the normal function gives for the same flag.
TEST(FailingVariants, SlotListSizeQuerySucceedsThenTheListFails) {
  for (CK_BBOOL token_present : {CK_TRUE, CK_FALSE}) {
    CK_ULONG want = 0, n = 0;
    ASSERT_EQ(mock_C_GetSlotList(token_present, nullptr, &want), CKR_OK);
    EXPECT_EQ(mock_C_GetSlotList__fail_late(token_present, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, want);
    // Slot two has no token, so it is counted only when slots without one are asked for.
    EXPECT_EQ(n, token_present ? 1u : 2u);
    CK_SLOT_ID slots[2] = {99, 99};
    // Here n still holds the 1 or 2 from the size query and the buffer has room for two, so the
    // failure cannot be put down to a lack of space.
    EXPECT_EQ(mock_C_GetSlotList__fail_late(token_present, slots, &n), CKR_VENDOR_DEFINED);
    EXPECT_EQ(n, want);
    EXPECT_EQ(slots[0], 99u);
  }
  // The size query is the normal operation's, refusals included.
  stderr_capture err;
  EXPECT_EQ(mock_C_GetSlotList__fail_late(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // The report carries the normal function's name, which shows that the variant passes a size
  // query on to it.
  EXPECT_EQ(err.text(), "vessa: 'count' not true at mock_C_GetSlotList\n");
}

TEST(FailingVariants, TokenInfoLosesOnlyTheInitializedFlag) {
  CK_TOKEN_INFO want, got;
  ASSERT_EQ(mock_C_GetTokenInfo(MOCK_SLOT_ONE_ID, &want), CKR_OK);
  ASSERT_EQ(want.flags, 0x44Cu);
  EXPECT_EQ(mock_C_GetTokenInfo__not_initialized(MOCK_SLOT_ONE_ID, &got), CKR_OK);
  // CKF_TOKEN_INITIALIZED is 0x400, and 0x44C without it is 0x4C.
  EXPECT_EQ(got.flags, 0x4Cu);
  // With the expected flags put into the normal answer, one comparison shows that every other
  // field is the same.
  want.flags = 0x4C;
  EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);

  // Other answers pass through, and leave the record alone.
  struct {
    // Slot two exists but has no token, and 7 is no slot at all, so the two error answers of the
    // normal function are both covered.
    CK_SLOT_ID slot;
    CK_RV rv;
  } const others[] = {{MOCK_SLOT_TWO_ID, CKR_TOKEN_NOT_PRESENT}, {7, CKR_SLOT_ID_INVALID}};
  for (const auto &o : others) {
    CK_TOKEN_INFO marked;
    memset(&marked, 0xA5, sizeof marked);
    // The marks replace the good answer that got still holds. They also have the 0x400 bit set:
    // clearing it after an error would turn the low bytes 0xA5A5 into 0xA1A5 and fail the
    // comparison.
    memcpy(&got, &marked, sizeof got);
    EXPECT_EQ(mock_C_GetTokenInfo__not_initialized(o.slot, &got), o.rv);
    EXPECT_EQ(memcmp(&got, &marked, sizeof got), 0);
  }
}

// Size queries are answered from real objects, so these tests need an initialised token and an
// open session, unlike the fixed failures above. The reset in TearDown runs even if SetUp stops at
// an ASSERT.
class FailLateAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(mock_C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
  }
  void TearDown() override { mock_module_reset(); }
  CK_SESSION_HANDLE session = 0;
};

// Sizes come back exactly as the normal operation gives them, errors included.
TEST_F(FailLateAttributes, SizeQueryAnswersAsTheNormalOperation) {
  // No expected codes are listed: the normal function is asked the same question and its answer is
  // the expectation. That keeps the cases right even for an absent attribute or an unknown object.
  struct {
    const char *name;
    CK_OBJECT_HANDLE object;
    std::vector<CK_ATTRIBUTE_TYPE> types;
  } const queries[] = {
      {"class and label", MOCK_DATA_OBJECT, {CKA_CLASS, CKA_LABEL}},
      {"an absent attribute", MOCK_DATA_OBJECT, {CKA_LABEL, CKA_ID}},
      {"no entries", MOCK_DATA_OBJECT, {}},
      {"a private object", MOCK_PRIVATE_KEY_CAPITALIZE, {CKA_VALUE}},
      {"no object", 999, {CKA_LABEL}},
  };
  for (const auto &q : queries) {
    SCOPED_TRACE(q.name);
    std::vector<CK_ATTRIBUTE> want, got;
    // Null pointers make every entry a size query. The length 12345 is a mark: if only one of the
    // two functions rewrites an entry, the lengths differ.
    for (CK_ATTRIBUTE_TYPE type : q.types) want.push_back({type, nullptr, 12345});
    // Copied before either call, so both functions start from the same template.
    got = want;
    const CK_RV rv = mock_C_GetAttributeValue(session, q.object, want.data(), want.size());
    EXPECT_EQ(mock_C_GetAttributeValue__fail_late(session, q.object, got.data(), got.size()), rv);
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].ulValueLen, want[i].ulValueLen) << "entry " << i;
    }
  }
  CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(mock_C_GetAttributeValue__fail_late(session, MOCK_DATA_OBJECT, &label, 1), CKR_OK);
  EXPECT_EQ(label.ulValueLen, 10u);
  // With no entries there is no buffer either, so this counts as a size query and succeeds.
  EXPECT_EQ(mock_C_GetAttributeValue__fail_late(session, MOCK_DATA_OBJECT, nullptr, 0), CKR_OK);
}

TEST_F(FailLateAttributes, FetchingTheValuesFailsAndWritesNothing) {
  // The sizes are the real ones, 10 bytes for the label and 8 for the class, so the label's buffer
  // would be large enough for its value.
  CK_BYTE label[10], klass[8];
  memset(label, 0xA5, sizeof label);
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, nullptr, 0}, {CKA_LABEL, label, sizeof label}};
  // A size query first, as a consumer does.
  ASSERT_EQ(mock_C_GetAttributeValue__fail_late(session, MOCK_DATA_OBJECT, tmpl, 1), CKR_OK);
  // The count of 1 kept the second entry, which already has a buffer, out of that query; with it
  // the call would have failed.
  ASSERT_EQ(tmpl[0].ulValueLen, 8u);

  // From here on both entries carry a buffer, which makes the next call a fetch.
  tmpl[0].pValue = klass;
  tmpl[0].ulValueLen = 3;  // too small, and still no answer but the failure
  EXPECT_EQ(mock_C_GetAttributeValue__fail_late(session, MOCK_DATA_OBJECT, tmpl, 2),
            CKR_FUNCTION_FAILED);
  // PKCS #11 has the length rewritten when a buffer is too small. That 3 is still there shows the
  // call failed before it dealt with the entry.
  EXPECT_EQ(tmpl[0].ulValueLen, 3u);
  EXPECT_EQ(tmpl[1].ulValueLen, sizeof label);
  for (CK_BYTE b : label) EXPECT_EQ(b, 0xA5);
}

}  // namespace
