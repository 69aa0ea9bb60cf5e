// The token's lifecycle, sessions, login and PINs, as a consumer sees them through the loaded
// module's function list.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <functional>
#include <string>

#include "mock.h"
#include "support.h"
#include "token.h"

namespace {

// Builds the exact line a failed check leaves on stderr: precond("session", "mock_C_OpenSession")
// gives "vessa: 'session' not true at mock_C_OpenSession" and a newline. The tests compare stderr
// as a whole, so the quoted condition must match the module's text character for character.
std::string precond(const char *text, const char *fn) {
  return std::string("vessa: '") + text + "' not true at " + fn + "\n";
}

// Cryptoki takes PINs and labels through non-const pointers, so the const of a literal is cast
// away; a callee must not write through the result. No length travels with it: callers pass the
// byte count separately.
CK_UTF8CHAR_PTR utf8(const char *text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

// Shared by both callbacks below and reset before each case, so that a single call of either one
// shows up as a nonzero count.
int mutex_calls = 0;
// The comma operator counts the call and then yields CKR_OK. Nothing is stored through the
// pointer, so this is a probe and not a working mutex.
CK_RV create_mutex(CK_VOID_PTR_PTR) { return ++mutex_calls, CKR_OK; }
// Destroy, lock and unlock share one signature, so one function serves for all three.
CK_RV other_mutex_call(CK_VOID_PTR) { return ++mutex_calls, CKR_OK; }

// One call of C_Initialize: the four bools choose which callbacks are filled in, want is the
// return code, and report is the whole of what stderr must hold, empty for silence.
struct init_case {
  const char *name;
  bool create, destroy, lock, unlock;
  CK_FLAGS flags;
  CK_RV want;
  const char *report;
};
// Two rules are covered: the callbacks come all four or not at all, and CKF_OS_LOCKING_OK must be
// set even when all four are given. The last row breaks both rules and expects the callback error,
// which fixes the order of the checks.
const init_case init_cases[] = {
    {"no callbacks, os locking", false, false, false, false, CKF_OS_LOCKING_OK, CKR_OK, ""},
    {"all callbacks, os locking", true, true, true, true, CKF_OS_LOCKING_OK, CKR_OK, ""},
    {"all callbacks and can't create threads", true, true, true, true,
     CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS, CKR_OK, ""},
    {"no callbacks, no os locking", false, false, false, false, 0, CKR_CANT_LOCK,
     "can't do without os locking\n"},
    {"all callbacks, no os locking", true, true, true, true, 0, CKR_CANT_LOCK,
     "can't do without os locking\n"},
    {"create only", true, false, false, false, CKF_OS_LOCKING_OK, CKR_ARGUMENTS_BAD,
     "invalid set of mutex calls supplied\n"},
    {"all but create", false, true, true, true, CKF_OS_LOCKING_OK, CKR_ARGUMENTS_BAD,
     "invalid set of mutex calls supplied\n"},
    {"create without unlock", true, true, true, false, CKF_OS_LOCKING_OK, CKR_ARGUMENTS_BAD,
     "invalid set of mutex calls supplied\n"},
    {"lock only, no os locking: callbacks are checked first", false, false, true, false, 0,
     CKR_ARGUMENTS_BAD, "invalid set of mutex calls supplied\n"},
};

using Lifecycle = ModuleTest;

}  // namespace

// Each case has to start with the module uninitialised. A good one is finalised at the end of its
// round, and a refused one leaves nothing to finalise, which the second C_Finalize expectation
// confirms.
TEST_F(Lifecycle, InitializeChecksItsArguments) {
  ASSERT_NE(f, nullptr);
  for (const init_case &c : init_cases) {
    SCOPED_TRACE(c.name);
    // The record goes at an odd address: consumers may hand over packed structures.
    alignas(8) unsigned char storage[sizeof(CK_C_INITIALIZE_ARGS) + 1];
    // Zeroing leaves the callbacks that are not chosen, and the reserved pointer, null.
    CK_C_INITIALIZE_ARGS args = {};
    if (c.create) args.CreateMutex = create_mutex;
    if (c.destroy) args.DestroyMutex = other_mutex_call;
    if (c.lock) args.LockMutex = other_mutex_call;
    if (c.unlock) args.UnlockMutex = other_mutex_call;
    args.flags = c.flags;
    // The buffer is aligned to 8, so storage + 1 is certain to be misaligned, and its one extra
    // byte makes room for the shift. memcpy is needed because writing through a misaligned struct
    // pointer would be undefined.
    memcpy(storage + 1, &args, sizeof args);
    mutex_calls = 0;
    {
      // The inner block ends this capture before the next one starts, so the output of
      // C_Initialize and that of C_Finalize are judged apart.
      stderr_capture err;
      EXPECT_EQ(f->C_Initialize(storage + 1), c.want);
      EXPECT_EQ(err.text(), c.report);
    }
    // The callbacks are accepted but not used: C_Initialize must not have called one, not even to
    // try it out. The count is read before C_Finalize, so it speaks for C_Initialize alone.
    EXPECT_EQ(mutex_calls, 0);
    stderr_capture err;
    if (c.want == CKR_OK) {
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
      EXPECT_EQ(err.text(), "");
    } else {
      // A refused C_Initialize leaves the module uninitialised, so C_Finalize fails its own state
      // check and reports it.
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
      EXPECT_EQ(err.text(), precond("pkcs11_initialized", "mock_C_Finalize"));
    }
  }
}

// The session and the changed PIN are set up first because both would be lost if the second
// C_Initialize rebuilt anything: the handle would become invalid and "plum" would work again.
TEST_F(Lifecycle, SecondInitializeIsRefusedAndChangesNothing) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_SetPIN(s, utf8("plum"), 4, utf8("DEMO PWD"), 8), CKR_OK);
  {
    stderr_capture err;
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(err.text(), "vessa: C_Initialize called twice for same process\n");
  }
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
  // The wrong PIN has to be tried first. After a successful login, any further user login answers
  // CKR_USER_ALREADY_LOGGED_IN without looking at the PIN.
  EXPECT_EQ(login_with(f, s, "plum"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login_with(f, s, "DEMO PWD"), CKR_OK);
}

// A refused C_Initialize marks the module uninitialised but leaves its tables; the next good
// one starts over.
TEST_F(Lifecycle, BadArgumentsWhileInitialisedThenStartOver) {
  // Four changes are made before the refusal, each of which a rebuild must undo: an open session,
  // a new PIN, an added token object and a destroyed built-in object.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_SetPIN(s, utf8("plum"), 4, utf8("DEMO PWD"), 8), CKR_OK);
  // CKA_TOKEN makes this an object of the token and not of the session, so its absence later
  // cannot be put down to the session having gone.
  CK_OBJECT_HANDLE token_object =
      create(f, s, {attr(CKA_TOKEN, &ck_true, 1), text_attr(CKA_LABEL, "kept?")});
  ASSERT_EQ(f->C_DestroyObject(s, MOCK_DATA_OBJECT), CKR_OK);

  // All fields are zero: no callbacks, which is a valid set, and no CKF_OS_LOCKING_OK, so the call
  // gets as far as the locking check and fails there.
  CK_C_INITIALIZE_ARGS no_locking = {};
  {
    stderr_capture err;
    EXPECT_EQ(f->C_Initialize(&no_locking), CKR_CANT_LOCK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(err.text(),
              "can't do without os locking\n" + precond("pkcs11_initialized", "mock_C_Finalize"));
  }
  // This succeeds, where a second call would normally answer CKR_CRYPTOKI_ALREADY_INITIALIZED,
  // because the refusal above cleared the initialised mark.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE again = 0;
  ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_OK);
  // read_attr hands back the name of the error in angle brackets in place of a value, so a failed
  // read can be compared like a string.
  EXPECT_EQ(read_attr(f, again, token_object, CKA_LABEL), "<CKR_OBJECT_HANDLE_INVALID>");
  // The built-in object destroyed above is back with its usual label.
  EXPECT_EQ(read_attr(f, again, MOCK_DATA_OBJECT, CKA_LABEL), "TEST LABEL");
  // The changed PIN is tried before the initial one, since a successful login would hide the
  // answer for whatever came next.
  EXPECT_EQ(login_with(f, again, "DEMO PWD"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login_with(f, again, "plum"), CKR_OK);
}

TEST_F(Lifecycle, FinalizeRefusals) {
  // One capture spans the whole test, so the expected text at the end is the four reports joined
  // in call order. The successful calls add nothing to it.
  stderr_capture err;
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  int reserved = 0;
  // A non-null reserved pointer is refused without ending the initialised state, as the next call
  // shows.
  EXPECT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);  // still initialised
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(&reserved), CKR_CRYPTOKI_NOT_INITIALIZED);  // checked first
  EXPECT_EQ(err.text(), precond("reserved == NULL", "mock_C_Finalize") +
                            "vessa: C_Initialize called twice for same process\n" +
                            precond("pkcs11_initialized", "mock_C_Finalize") +
                            precond("pkcs11_initialized", "mock_C_Finalize"));
}

// Sessions and objects draw on one counter that starts at 101 and never goes back.
TEST(FreshModule, HandlesStartAt101AndAreNeverReused) {
  // The counter lives as long as the loaded module, and other tests in this process would have
  // moved it on. A separate process with its own load of the module makes the exact numbers
  // predictable.
  in_fresh_process([] {
    fresh_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    EXPECT_EQ(s, 101u);
    // The session took 101, so the object gets 102 from the same counter.
    EXPECT_EQ(create(f, s, {text_attr(CKA_LABEL, "first")}), 102u);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    // C_Finalize and C_Initialize rebuild the tables but not the counter: it goes on to 103, so a
    // stale handle from before cannot name something new.
    EXPECT_EQ(s, 103u);
    // An empty template is accepted too and uses up the next number.
    EXPECT_EQ(create(f, s, {}), 104u);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// The child of a fork starts over although it inherits an initialised module; the login
// flag is not the module's to reset there.
TEST_F(Lifecycle, ForkedChildInitializesAgain) {
  // The parent sets up a session, a changed PIN and a login. In the child the first two must be
  // gone, while the login flag is still set.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE parent_session = 0;
  ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &parent_session), CKR_OK);
  ASSERT_EQ(f->C_SetPIN(parent_session, utf8("plum"), 4, utf8("DEMO PWD"), 8), CKR_OK);
  ASSERT_EQ(login_with(f, parent_session, "DEMO PWD"), CKR_OK);
  // f is a member of the fixture and cannot be named in a capture list; the local copy lets the
  // lambda capture just the pointer.
  CK_FUNCTION_LIST *list = f;
  in_fresh_process([list, parent_session] {
    stderr_capture err;
    // The inherited state says initialised, yet the call succeeds and stays silent: the "called
    // twice" refusal applies to the process that did the initialising.
    EXPECT_EQ(list->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(err.text(), "");
    CK_SESSION_INFO info;
    EXPECT_EQ(list->C_GetSessionInfo(parent_session, &info), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(list->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(list->C_GetSessionInfo(s, &info), CKR_OK);
    // Nobody has logged in within the child. The state comes from the parent's flag, which was
    // copied by the fork and outlives the rebuild.
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    // Needed before the PIN can be tested, because with the flag still set the login would be
    // refused before the PIN was compared.
    EXPECT_EQ(list->C_Logout(s), CKR_OK);
    EXPECT_EQ(login_with(list, s, "plum"), CKR_OK);  // the PIN is the initial one again
    // The child now counts as the initialised process, so a repeat is refused as usual.
    EXPECT_EQ(list->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  });
  // The parent's token is untouched.
  CK_SESSION_INFO info;
  // Fork gives the child its own copy of memory, so the rebuild, logout and login there do not
  // reach this process.
  EXPECT_EQ(f->C_GetSessionInfo(parent_session, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
}

namespace {

// Every session and object call of the token, with arguments that pass the argument checks.
struct absent_case {
  const char *name;
  // Takes the function list as an argument, so the same table can be run against whichever module
  // a test has loaded.
  std::function<CK_RV(CK_FUNCTION_LIST *)> call;
  CK_RV want;
  // Owns its text: precond returns a temporary string, and a plain pointer into it would dangle
  // once the table was built.
  std::string report;
};

// Lists what each call answers while the tables do not exist. Most rows expect a quiet
// CKR_CRYPTOKI_NOT_INITIALIZED. The exceptions are C_Finalize, which also reports, bad slots,
// which are checked before the state, and C_InitToken, which succeeds.
std::vector<absent_case> absent_cases() {
  // Static also for lifetime: the lambdas run after this function has returned, when ordinary
  // locals would be gone.
  static CK_ATTRIBUTE label = text_attr(CKA_LABEL, "TEST LABEL");
  static CK_OBJECT_HANDLE out[4];
  static CK_ULONG count;
  static CK_SESSION_INFO info;
  // The handle counter starts at 101, so this is a number a session can really have had, not one
  // that is impossible from the outset.
  static constexpr CK_SESSION_HANDLE s = 101;  // static, as above: the lambdas capture nothing
  return {
      {"Finalize", [](CK_FUNCTION_LIST *f) { return f->C_Finalize(nullptr); },
       CKR_CRYPTOKI_NOT_INITIALIZED, precond("pkcs11_initialized", "mock_C_Finalize")},
      {"OpenSession",
       [](CK_FUNCTION_LIST *f) {
         CK_SESSION_HANDLE h = 0;
         return f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
       },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"OpenSession, slot 134, checked first",
       [](CK_FUNCTION_LIST *f) {
         // Slot 134 has no token, and that answer wins over the missing initialisation. With slot
         // 52 in the row above, the state decides.
         CK_SESSION_HANDLE h = 0;
         return f->C_OpenSession(134, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
       },
       CKR_TOKEN_NOT_PRESENT, ""},
      {"CloseSession", [](CK_FUNCTION_LIST *f) { return f->C_CloseSession(s); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"CloseAllSessions", [](CK_FUNCTION_LIST *f) { return f->C_CloseAllSessions(52); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"CloseAllSessions, slot 7, checked first",
       [](CK_FUNCTION_LIST *f) { return f->C_CloseAllSessions(7); }, CKR_SLOT_ID_INVALID, ""},
      {"GetSessionInfo", [](CK_FUNCTION_LIST *f) { return f->C_GetSessionInfo(s, &info); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"Login", [](CK_FUNCTION_LIST *f) { return login_with(f, s, "plum"); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"Logout", [](CK_FUNCTION_LIST *f) { return f->C_Logout(s); }, CKR_CRYPTOKI_NOT_INITIALIZED,
       ""},
      {"InitPIN", [](CK_FUNCTION_LIST *f) { return f->C_InitPIN(s, utf8("DEMO PWD"), 8); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"SetPIN",
       [](CK_FUNCTION_LIST *f) { return f->C_SetPIN(s, utf8("plum"), 4, utf8("DEMO PWD"), 8); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"GetFunctionStatus", [](CK_FUNCTION_LIST *f) { return f->C_GetFunctionStatus(s); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"CancelFunction", [](CK_FUNCTION_LIST *f) { return f->C_CancelFunction(s); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"CreateObject",
       [](CK_FUNCTION_LIST *f) {
         CK_OBJECT_HANDLE h = 0;
         return f->C_CreateObject(s, &label, 1, &h);
       },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"CopyObject",
       [](CK_FUNCTION_LIST *f) {
         CK_OBJECT_HANDLE h = 0;
         // A null template with a count of 0 asks for an unchanged copy and is valid, so the
         // argument checks cannot be what refuses the call.
         return f->C_CopyObject(s, MOCK_DATA_OBJECT, nullptr, 0, &h);
       },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"DestroyObject", [](CK_FUNCTION_LIST *f) { return f->C_DestroyObject(s, 2); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"GetObjectSize", [](CK_FUNCTION_LIST *f) { return f->C_GetObjectSize(s, 2, &count); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"GetAttributeValue",
       [](CK_FUNCTION_LIST *f) { return f->C_GetAttributeValue(s, 2, &label, 1); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"SetAttributeValue",
       [](CK_FUNCTION_LIST *f) { return f->C_SetAttributeValue(s, 2, &label, 1); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"FindObjectsInit", [](CK_FUNCTION_LIST *f) { return f->C_FindObjectsInit(s, &label, 1); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"FindObjects", [](CK_FUNCTION_LIST *f) { return f->C_FindObjects(s, out, 4, &count); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      {"FindObjectsFinal", [](CK_FUNCTION_LIST *f) { return f->C_FindObjectsFinal(s); },
       CKR_CRYPTOKI_NOT_INITIALIZED, ""},
      // Touches no table: it answers as it always does, and C_Initialize installs the initial
      // PIN again.
      {"InitToken",
       [](CK_FUNCTION_LIST *f) {
         return f->C_InitToken(52, utf8("DEMO PWD"), 8, utf8("TEST LABEL"));
       },
       CKR_OK, ""},
  };
}

// Runs the table in order with a new capture for each row, so stray output is blamed on the call
// that made it. The module must be uninitialised on entry, and it still is on return, since no row
// initialises it.
void expect_absent_tables(CK_FUNCTION_LIST *f) {
  for (const absent_case &c : absent_cases()) {
    SCOPED_TRACE(c.name);
    stderr_capture err;
    EXPECT_EQ(c.call(f), c.want);
    EXPECT_EQ(err.text(), c.report);
  }
}

}  // namespace

// The tables are missing in two ways, not yet built and already torn down, and both must give the
// same answers.
TEST(AbsentTables, EveryCallCopesBeforeInitializeAndAfterFinalize) {
  in_fresh_process([] {
    fresh_module m;
    ASSERT_NE(m.list, nullptr);
    {
      SCOPED_TRACE("before C_Initialize");
      expect_absent_tables(m.list);
    }
    ASSERT_EQ(m.list->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    // Opening a session gives C_Finalize something to tear down, so the second pass meets a module
    // that has really been used.
    ASSERT_EQ(m.list->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(m.list->C_Finalize(nullptr), CKR_OK);
    {
      SCOPED_TRACE("after C_Finalize");
      expect_absent_tables(m.list);
    }
    ASSERT_EQ(m.list->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(m.list->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    // The initial PIN works although C_InitToken succeeded twice with "DEMO PWD" while the module
    // was uninitialised. The login also shows that no login flag was left behind.
    EXPECT_EQ(login_with(m.list, s, "plum"), CKR_OK);
  });
}

using Sessions = TokenTest;

// The checks run in the order output pointer, slot, flags. The first row breaks all three and gets
// the pointer's error; "slot before flags" breaks the last two and gets the slot's.
TEST_F(Sessions, OpenRefusals) {
  struct refusal {
    const char *name;
    CK_SLOT_ID slot;
    CK_FLAGS flags;
    // False passes a null pointer for the new handle.
    bool out;
    CK_RV want;
    std::string report;
  };
  const refusal refusals[] = {
      {"no handle output, checked first", 134, 0, false, CKR_ARGUMENTS_BAD,
       precond("session", "mock_C_OpenSession")},
      {"slot without token", 134, CKF_SERIAL_SESSION, true, CKR_TOKEN_NOT_PRESENT, ""},
      {"unknown slot", 1, CKF_SERIAL_SESSION, true, CKR_SLOT_ID_INVALID, ""},
      {"slot before flags", 1, CKF_RW_SESSION, true, CKR_SLOT_ID_INVALID, ""},
      {"not serial", 52, CKF_RW_SESSION, true, CKR_SESSION_PARALLEL_NOT_SUPPORTED, ""},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    // An arbitrary nonzero value that must survive, since a refused call may not write to the
    // caller's handle.
    CK_SESSION_HANDLE h = 77;
    stderr_capture err;
    EXPECT_EQ(f->C_OpenSession(r.slot, r.flags, nullptr, nullptr, r.out ? &h : nullptr), r.want);
    EXPECT_EQ(h, 77u);
    EXPECT_EQ(err.text(), r.report);
  }
}

// The state follows the token-wide login and the session's own read-write flag.
TEST_F(Sessions, InfoReportsTheStateOfTheOneLogin) {
  // A bit outside the two flags the session code acts on; it must come back unchanged, which shows
  // that the flags are reported as they were given.
  const CK_FLAGS odd_bit = 0x100;
  CK_SESSION_HANDLE ro = session;
  CK_SESSION_HANDLE rw = open_session(CKF_SERIAL_SESSION | CKF_RW_SESSION | odd_bit);
  CK_SESSION_INFO info;
  // Filled with a pattern so that a field the call failed to set would not pass by happening to be
  // zero.
  memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(f->C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 52u);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION | odd_bit);
  EXPECT_EQ(info.ulDeviceError, 1414u);
  ASSERT_EQ(f->C_GetSessionInfo(ro, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);

  // The login is made once, yet both sessions change state; which user state each one shows
  // depends on its own read-write flag.
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_GetSessionInfo(ro, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(f->C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  // A security officer shares the flag; the officer states are never reported.
  ASSERT_EQ(f->C_Logout(ro), CKR_OK);
  // The officer logs in with the same PIN as the user, and the read-write session reports
  // CKS_RW_USER_FUNCTIONS again.
  ASSERT_EQ(login_with(f, ro, "plum", CKU_SO), CKR_OK);
  ASSERT_EQ(f->C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  stderr_capture err;
  // Both the handle and the pointer are bad here, and the pointer's error wins. The next call
  // repairs just the pointer and gets as far as the session lookup.
  EXPECT_EQ(f->C_GetSessionInfo(999, nullptr), CKR_ARGUMENTS_BAD);  // before the lookup
  EXPECT_EQ(f->C_GetSessionInfo(999, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(err.text(), precond("info != NULL", "mock_C_GetSessionInfo"));
}

TEST_F(Sessions, OneLoginServesEverySessionUntilLogout) {
  ASSERT_EQ(login(), CKR_OK);
  // Opened after the login, yet it starts in the user state because the flag belongs to the token.
  CK_SESSION_HANDLE later = open_session();
  CK_SESSION_INFO info;
  ASSERT_EQ(f->C_GetSessionInfo(later, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(login_with(f, later, "plum"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login_with(f, later, "plum", CKU_SO), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login_with(f, later, "wrong"), CKR_USER_ALREADY_LOGGED_IN);  // before the PIN test

  // Closing sessions does not log out.
  ASSERT_EQ(f->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(f->C_CloseAllSessions(52), CKR_OK);
  EXPECT_EQ(f->C_GetSessionInfo(later, &info), CKR_SESSION_HANDLE_INVALID);
  // No session was left open at this point, so the state reported for this one can come from
  // nothing but the flag kept by the token.
  CK_SESSION_HANDLE fresh = open_session();
  ASSERT_EQ(f->C_GetSessionInfo(fresh, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);

  EXPECT_EQ(f->C_Logout(fresh), CKR_OK);
  EXPECT_EQ(f->C_Logout(fresh), CKR_USER_NOT_LOGGED_IN);
  // The token is logged out by now, so the handle error shows that the session is looked up before
  // the login state is tested.
  EXPECT_EQ(f->C_Logout(999), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_CloseAllSessions(134), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_CloseAllSessions(53), CKR_SLOT_ID_INVALID);
  // The two refused C_CloseAllSessions calls must not have closed this session.
  ASSERT_EQ(f->C_GetSessionInfo(fresh, &info), CKR_OK);
}

// The checks run in the order user type, session, PIN, and for a context login finally whether one
// was asked for.
TEST_F(Sessions, LoginChecks) {
  struct attempt {
    const char *name;
    CK_SESSION_HANDLE on;  // 0: the fixture's session
    CK_USER_TYPE type;
    const char *pin;  // null: no PIN buffer
    CK_ULONG length;
    CK_RV want;
    std::string report;
  };
  // The PIN must match in both length and bytes: "plum" with length 3 fails, and so does length 5,
  // which takes in the terminator. The right PIN has to stay last, because once it succeeds the
  // token-wide flag would change the answers of user attempts after it.
  const attempt attempts[] = {
      {"unknown user type, before the session lookup", 999, 3, "plum", 4, CKR_USER_TYPE_INVALID,
       precond("user_type == CKU_SO || user_type == CKU_USER || user_type == CKU_CONTEXT_SPECIFIC",
               "mock_C_Login")},
      {"unknown session", 999, CKU_USER, "plum", 4, CKR_SESSION_HANDLE_INVALID, ""},
      {"PIN one byte long", 0, CKU_USER, "plum\0", 5, CKR_PIN_INCORRECT, ""},
      {"PIN one byte short", 0, CKU_USER, "plum", 3, CKR_PIN_INCORRECT, ""},
      {"other bytes", 0, CKU_USER, "plup", 4, CKR_PIN_INCORRECT, ""},
      {"no PIN buffer", 0, CKU_USER, nullptr, 4, CKR_PIN_INCORRECT, ""},
      {"context login with a wrong PIN: the PIN comes first", 0, CKU_CONTEXT_SPECIFIC, "lump", 4,
       CKR_PIN_INCORRECT, ""},
      {"context login nobody asked for", 0, CKU_CONTEXT_SPECIFIC, "plum", 4,
       CKR_OPERATION_NOT_INITIALIZED, precond("sess->want_context_login", "mock_C_Login")},
      // Wrong attempts are not counted.
      {"right PIN", 0, CKU_USER, "plum", 4, CKR_OK, ""},
  };
  for (const attempt &a : attempts) {
    SCOPED_TRACE(a.name);
    stderr_capture err;
    EXPECT_EQ(
        f->C_Login(a.on != 0 ? a.on : session, a.type, a.pin ? utf8(a.pin) : nullptr, a.length),
        a.want);
    EXPECT_EQ(err.text(), a.report);
  }
  CK_SESSION_INFO info;
  ASSERT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
}

// A context-specific login answers the one sign operation that asked for it and leaves the
// token-wide login state as it was.
TEST_F(Sessions, ContextLoginLeavesTheLoginStateAlone) {
  // The login is needed for C_SignInit alone and is dropped again before the context login, so
  // that any change to the login state would be visible.
  ASSERT_EQ(login(), CKR_OK);  // the sign key is private
  CK_MECHANISM prefix = {CKM_MOCK_PREFIX, nullptr, 0};
  // Starting a signature with this key leaves the session waiting for a context login. The request
  // survives the logout that follows.
  ASSERT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  // Accepted while nobody is logged in. It uses up the request, so the same call fails further
  // down.
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  CK_SESSION_INFO info;
  ASSERT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);
  // Still public: the context login did not set the token-wide flag.
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  stderr_capture err;
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED);  // already answered
  EXPECT_EQ(err.text(), precond("sess->want_context_login", "mock_C_Login"));
}

// The checks run in the order session, old PIN, new PIN. A bad old PIN gives CKR_PIN_INCORRECT and
// a bad new one CKR_PIN_INVALID, so the code tells which of the two was refused.
TEST_F(Sessions, SetPinInstallsOnlyTheNewPin) {
  stderr_capture err;
  EXPECT_EQ(f->C_SetPIN(999, utf8("plum"), 4, utf8("DEMO PWD"), 8), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_SetPIN(session, utf8("plum"), 5, utf8("DEMO PWD"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_SetPIN(session, utf8("plux"), 4, utf8("DEMO PWD"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_SetPIN(session, nullptr, 4, utf8("DEMO PWD"), 8), CKR_PIN_INCORRECT);
  // Both PINs are wrong here, and the answer is the one for the old PIN.
  EXPECT_EQ(f->C_SetPIN(session, utf8("plux"), 4, utf8("DEMO PWX"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_SetPIN(session, utf8("plum"), 4, utf8("DEMO PWX"), 8), CKR_PIN_INVALID);
  // The right bytes cut to 7 are refused as well: the new PIN must be all 8 bytes of "DEMO PWD".
  EXPECT_EQ(f->C_SetPIN(session, utf8("plum"), 4, utf8("DEMO PWD"), 7), CKR_PIN_INVALID);
  EXPECT_EQ(f->C_SetPIN(session, utf8("plum"), 4, nullptr, 8), CKR_PIN_INVALID);
  EXPECT_EQ(login(), CKR_OK);  // the old PIN stayed
  ASSERT_EQ(f->C_Logout(session), CKR_OK);

  EXPECT_EQ(f->C_SetPIN(session, utf8("plum"), 4, utf8("DEMO PWD"), 8), CKR_OK);
  // The old PIN must stop working, and it is tried before the new one so that a login in force
  // cannot mask the result.
  EXPECT_EQ(login("plum"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login("DEMO PWD"), CKR_OK);
  // The new PIN may be set again, from itself; no login is needed for any of this.
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  EXPECT_EQ(f->C_SetPIN(session, utf8("DEMO PWD"), 8, utf8("DEMO PWD"), 8), CKR_OK);
  EXPECT_EQ(err.text(), "");
}

TEST_F(Sessions, InitTokenChecks) {
  // Room for 32 characters and the terminator. "TEST LABEL" has 10 characters, so 22 blanks follow
  // it.
  char padded[33];
  snprintf(padded, sizeof padded, "%-32s", "TEST LABEL");
  struct attempt {
    const char *name;
    CK_SLOT_ID slot;
    const char *pin;
    CK_ULONG length;
    const char *label;
    CK_RV want;
    std::string report;
  };
  // The rows fix the order null pointers, slot, PIN, label. The first row has both pointers null
  // and reports the PIN's. The label must be the bare text ended by a null: longer and
  // blank-padded forms are refused.
  const attempt attempts[] = {
      {"no PIN", 134, nullptr, 8, nullptr, CKR_ARGUMENTS_BAD,
       precond("pin != NULL", "mock_C_InitToken__specific_args")},
      {"no label", 134, "DEMO PWD", 8, nullptr, CKR_ARGUMENTS_BAD,
       precond("label != NULL", "mock_C_InitToken__specific_args")},
      {"slot without token", 134, "DEMO PWD", 8, "TEST LABEL", CKR_TOKEN_NOT_PRESENT, ""},
      {"slot before PIN", 134, "DEMO PWD", 7, "TEST LABEL", CKR_TOKEN_NOT_PRESENT, ""},
      {"unknown slot", 1, "DEMO PWD", 8, "TEST LABEL", CKR_SLOT_ID_INVALID, ""},
      {"7-byte PIN before a wrong label", 52, "DEMO PWD", 7, "OTHER", CKR_PIN_INVALID, ""},
      {"initial PIN", 52, "plum", 4, "TEST LABEL", CKR_PIN_INVALID, ""},
      {"other label", 52, "DEMO PWD", 8, "TEST LABEX", CKR_ARGUMENTS_BAD, ""},
      {"label with more after it", 52, "DEMO PWD", 8, "TEST LABEL2", CKR_ARGUMENTS_BAD, ""},
      {"blank-padded label", 52, "DEMO PWD", 8, padded, CKR_ARGUMENTS_BAD, ""},
  };
  for (const attempt &a : attempts) {
    SCOPED_TRACE(a.name);
    stderr_capture err;
    EXPECT_EQ(f->C_InitToken(a.slot, a.pin ? utf8(a.pin) : nullptr, a.length,
                             a.label ? utf8(a.label) : nullptr),
              a.want);
    EXPECT_EQ(err.text(), a.report);
  }
  EXPECT_EQ(login("DEMO PWD"), CKR_PIN_INCORRECT);  // nothing above changed the PIN
  // Succeeds although the fixture has a session open, and makes "DEMO PWD" the login PIN, as the
  // next two logins show.
  EXPECT_EQ(f->C_InitToken(52, utf8("DEMO PWD"), 8, utf8("TEST LABEL")), CKR_OK);
  EXPECT_EQ(login("plum"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login("DEMO PWD"), CKR_OK);
}

// The one PIN accepted is the 8 bytes of "DEMO PWD". The session is looked up first, and no login
// is made before the successful call.
TEST_F(Sessions, InitPinNeedsNoLogin) {
  EXPECT_EQ(f->C_InitPIN(999, utf8("DEMO PWD"), 8), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_InitPIN(session, utf8("plum"), 4), CKR_PIN_INVALID);
  EXPECT_EQ(f->C_InitPIN(session, nullptr, 8), CKR_PIN_INVALID);
  // The first 8 bytes are right and the ninth is extra, so this fails on length alone.
  EXPECT_EQ(f->C_InitPIN(session, utf8("DEMO PWDX"), 9), CKR_PIN_INVALID);
  // None of the refused calls may have installed the new PIN.
  EXPECT_EQ(login("DEMO PWD"), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_InitPIN(session, utf8("DEMO PWD"), 8), CKR_OK);
  EXPECT_EQ(login("plum"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login("DEMO PWD"), CKR_OK);
}

// A valid session gets the fixed answer that nothing runs in parallel, but the handle is still
// looked up first.
TEST_F(Sessions, NothingRunsInParallel) {
  EXPECT_EQ(f->C_GetFunctionStatus(session), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(f->C_CancelFunction(session), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(f->C_GetFunctionStatus(999), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_CancelFunction(999), CKR_SESSION_HANDLE_INVALID);
}

// A closed session's record is kept and handed to the next session opened (the operation state,
// which names the record, shows it is the same one); it must come back as a new session's would
// be: its own seed, no operation, search or outstanding context login, none of the old
// session's objects, and the flags it was opened with.
TEST_F(Sessions, ReusedRecordStartsClean) {
  // The private keys used below need a login. The flag belongs to the token, so this one login
  // lasts through every round, whichever sessions are closed.
  ASSERT_EQ(login(), CKR_OK);
  CK_MECHANISM capitalize{CKM_MOCK_CAPITALIZE, nullptr, 0};
  CK_MECHANISM prefix{CKM_MOCK_PREFIX, nullptr, 0};
  // Each leaves a different part of the record in use (an Init ends a search).
  const std::function<void(CK_SESSION_HANDLE)> dirty[] = {
      [&](CK_SESSION_HANDLE s) { ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK); },
      [&](CK_SESSION_HANDLE s) {
        // Two operations are active in the same session at once, and the sign key also leaves a
        // context login outstanding, which the next session must not inherit.
        ASSERT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
        ASSERT_EQ(f->C_SignInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
      },
      [&](CK_SESSION_HANDLE s) {
        ASSERT_EQ(f->C_DecryptInit(s, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
        ASSERT_EQ(f->C_VerifyInit(s, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
      },
      [&](CK_SESSION_HANDLE s) {
        CK_MECHANISM count{CKM_MOCK_COUNT, nullptr, 0};
        ASSERT_EQ(f->C_DigestInit(s, &count), CKR_OK);
      },
  };
  for (const auto &make_dirty : dirty) {
    const CK_SESSION_HANDLE old = open_session();
    // Replaces the seed a session starts with, so that a seed carried over would change the random
    // bytes checked below.
    bytes seed = "xy";
    ASSERT_EQ(f->C_SeedRandom(old, byte_ptr(seed), 2), CKR_OK);
    // Without CKA_TOKEN the object belongs to the session and has to disappear when that session
    // closes.
    const CK_OBJECT_HANDLE left = create(f, old, {text_attr(CKA_LABEL, "left behind")});
    make_dirty(old);
    CK_BYTE old_state[8], state[8];
    CK_ULONG length = 8;
    // Taken while the operations are active and before the close; these 8 bytes identify the
    // record for the comparison below.
    ASSERT_EQ(f->C_GetOperationState(old, old_state, &length), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(old), CKR_OK);

    const CK_SESSION_HANDLE s = open_session(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(f->C_GetOperationState(s, state, &length), CKR_OK);
    // Guards the rest of the round: if the new session had been given a different record, the
    // checks below would pass without showing anything about reuse.
    EXPECT_EQ(bytes_of(state, 8), bytes_of(old_state, 8)) << "the record was not reused";
    bytes random(8, '\0');
    EXPECT_EQ(f->C_GenerateRandom(s, byte_ptr(random), 8), CKR_OK);
    // The six bytes "random" start over after the sixth, so 8 bytes come out as "random" and then
    // "ra".
    EXPECT_EQ(random, "randomra");
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0, out_len = 1;
    CK_BYTE byte = 'a';
    // From here each kind of operation is probed through its update call, whichever one this round
    // started. An operation left behind would give something other than
    // CKR_OPERATION_NOT_INITIALIZED.
    EXPECT_EQ(f->C_FindObjects(s, found, 4, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_EncryptUpdate(s, &byte, 1, &byte, &out_len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DecryptUpdate(s, &byte, 1, &byte, &out_len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DigestUpdate(s, &byte, 1), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_SignUpdate(s, &byte, 1), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_VerifyUpdate(s, &byte, 1), CKR_OPERATION_NOT_INITIALIZED);
    {
      stderr_capture err;
      // The PIN passes, so the refusal comes from the session not waiting for a context login.
      // This matters most in the round that called C_SignInit.
      EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, s), CKR_OPERATION_NOT_INITIALIZED);
      EXPECT_EQ(err.text(), "vessa: 'sess->want_context_login' not true at mock_C_Login\n");
    }
    EXPECT_EQ(read_attr(f, s, left, CKA_LABEL), "<CKR_OBJECT_HANDLE_INVALID>");
    // Looked for by search as well as by handle, since an object left in either place would be a
    // leftover of the old session.
    EXPECT_EQ(find_all(f, s, {text_attr(CKA_LABEL, "left behind")}), handles{});
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
    // The old session was opened with the default flags and this one as read-write, so stale flags
    // would show here and in the state below.
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    // Puts the record back, so the next round can pick it up again.
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
  }
}
