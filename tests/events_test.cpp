// VESSA_MOCK_EVENTS as a consumer meets it: the token taken out of slot 52 and put back at an
// exact call, every answer while it is out, the sessions that die with it, and
// C_WaitForSlotEvent, blocking and not, through the loaded module in a fresh process each.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using slots = std::vector<CK_SLOT_ID>;

// Loads the module with the events value (and the fixed slot list) in a fresh process.
void with_events(const char *events, const std::function<void(CK_FUNCTION_LIST *)> &body,
                 const char *slots_setting = "fixed") {
  // The settings are made inside the child, so they end with it and the next test starts from the
  // parent's environment. They must stand before loaded_module is built, because a bad events
  // value already shows as a refused load. The trace and fail settings are cleared so that values
  // inherited from the caller cannot change the answers.
  in_fresh_process([&] {
    setenv("VESSA_MOCK_SLOTS", slots_setting, 1);
    setenv("VESSA_MOCK_EVENTS", events, 1);
    unsetenv("VESSA_MOCK_TRACE");
    unsetenv("VESSA_MOCK_FAIL");
    loaded_module m;
    ASSERT_NE(m.list, nullptr);
    body(m.list);
  });
}

// Asks twice, first for the count and then for the list. The vector has one element more than the
// count so that data() is not null for an empty list: a null pointer would make the second call
// another count query. With count 0 it starts as {7} and is cut to an empty list.
slots fetch(CK_FUNCTION_LIST *f, CK_BBOOL token_present) {
  CK_ULONG count = 99;
  EXPECT_EQ(f->C_GetSlotList(token_present, nullptr, &count), CKR_OK);
  slots found(count + 1, 7);
  EXPECT_EQ(f->C_GetSlotList(token_present, found.data(), &count), CKR_OK);
  found.resize(count);
  return found;
}

// Each use is one C_GetSlotInfo call, so it also moves a script for that function forward: with
// remove@C_GetSlotInfo#2 the second use is what takes the token out. Adding or dropping a use in
// such a test shifts its events.
CK_FLAGS slot_flags(CK_FUNCTION_LIST *f) {
  CK_SLOT_INFO info;
  EXPECT_EQ(f->C_GetSlotInfo(52, &info), CKR_OK);
  return info.flags;
}

// Failures are recorded with EXPECT, since ASSERT cannot stand in a function that returns a value.
// The PIN array has no closing zero, so its length is given as 4.
CK_SESSION_HANDLE open_and_log_in(CK_FUNCTION_LIST *f) {
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_UTF8CHAR pin[] = {'p', 'l', 'u', 'm'};
  EXPECT_EQ(f->C_Login(session, CKU_USER, pin, 4), CKR_OK);
  return session;
}

// Asking uses up a dead session's single CKR_DEVICE_REMOVED; the next question about the same
// handle gets CKR_SESSION_HANDLE_INVALID. The state is written after CKR_OK alone.
CK_RV session_state(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_STATE *state = nullptr) {
  CK_SESSION_INFO info;
  const CK_RV rv = f->C_GetSessionInfo(session, &info);
  if (rv == CKR_OK && state != nullptr) *state = info.state;
  return rv;
}

// Takes one pending event if there is one. With none the slot keeps its value, which is why the
// callers preset it to 7.
CK_RV wait_now(CK_FUNCTION_LIST *f, CK_SLOT_ID *slot) {
  return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr);
}

}  // namespace

TEST(Events, BadValuesRefuseTheLoadWithOneLineEach) {
  // Builds 65 entries, remove@C_GetInfo#1, insert@C_GetInfo#2 and so on. The actions alternate and
  // the call numbers rise, so the number of entries is the one thing wrong with the value.
  std::string many;
  for (int i = 0; i < 65; i++)
    many += std::string(i ? "," : "") + (i % 2 ? "insert" : "remove") + "@C_GetInfo#" +
            std::to_string(i + 1);
  // The token counts as in at the start and the list is followed entry by entry, so a leading
  // insert or a second remove in a row is refused. 18446744073709551616 is 2^64, one more than 64
  // bits hold. A trailing comma leaves an empty last entry.
  const struct {
    std::string value, why;
  } cases[] = {
      {"eject@C_Sign#1", "no action eject (remove or insert)"},
      {"remove@C_Sing#1", "no function C_Sing"},
      {"remove@C_Sign", "\"remove@C_Sign\" is not ACTION@FUNCTION#N"},
      {"remove", "\"remove\" is not ACTION@FUNCTION#N"},
      {"remove@C_Sign#0", "\"#0\" is not a call number from 1 on"},
      {"remove@C_Sign#", "\"#\" is not a call number from 1 on"},
      {"remove@C_Sign#-1", "\"#-1\" is not a call number from 1 on"},
      {"remove@C_Sign#18446744073709551616",
       "\"#18446744073709551616\" is not a call number from 1 on"},
      {"insert@C_Sign#1", "insert@C_Sign#1: the token is in already at that point"},
      {"remove@C_Sign#1,remove@C_Login#2",
       "remove@C_Login#2: the token is out already at that point"},
      {"remove@C_Sign#1,insert@C_Sign#1", "C_Sign#1 is named twice"},
      {"remove@C_Sign#1,", "\"\" is not ACTION@FUNCTION#N"},
      {"remove@C_Si\x1b[2Jgn#1", "no function C_Si\\x1b[2Jgn"},
      {many, "more than 64 entries"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    in_fresh_process([&] {
      setenv("VESSA_MOCK_EVENTS", c.value.c_str(), 1);
      const std::string text = refused_load_report();
      std::string shown;
      // Builds the value as the report should show it: bytes 0x20 to 0x7E stand as they are, the
      // others become \x and two hex digits, such as \x1b. The loop variable is unsigned because a
      // negative char would print as more than two digits.
      for (unsigned char byte : c.value) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", byte);
        shown += byte >= 0x20 && byte <= 0x7E ? std::string(1, static_cast<char>(byte)) : hex;
      }
      // The value is shown whole unless the line would be too long: then it is cut, with a
      // mark, and the reason stays whole.
      if (c.value.size() < 900) {
        EXPECT_EQ(text, "vessa: VESSA_MOCK_EVENTS=\"" + shown + "\": " + c.why + "\n");
      } else {
        // The 65-entry value has 1290 characters and takes this branch. Searching backwards from
        // position 0 can match at the start alone, which makes this a prefix check.
        EXPECT_EQ(text.rfind("vessa: VESSA_MOCK_EVENTS=\"remove@C_GetInfo#1,", 0), 0u) << text;
        const std::string end = "\"...: " + c.why + "\n";
        // Where exactly the value is cut is left open: the start, the end and the total length are
        // what the test holds fixed.
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
        EXPECT_LE(text.size(), 1024u);
      }
    });
  }
  // The largest call number is taken.
  with_events("remove@C_Sign#18446744073709551615", [](CK_FUNCTION_LIST *f) {
    // 2^64 - 1 still fits, so the module loads with the token in. There is no C_Initialize before
    // this call: C_GetSlotInfo is expected to answer without one.
    EXPECT_EQ(slot_flags(f), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
  });
}

TEST(Events, WhileTheTokenIsOutSlot52AnswersAsAnEmptyReader) {
  // The number counts calls of the named function alone. Opening the session and logging in do not
  // move it, so both happen while the token is still in.
  with_events("remove@C_GetSlotInfo#2", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = open_and_log_in(f);
    EXPECT_EQ(slot_flags(f), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);  // the first call
    EXPECT_EQ(slot_flags(f), CKF_REMOVABLE_DEVICE);  // the removal came just before the second
    EXPECT_EQ(fetch(f, CK_TRUE), slots{});
    EXPECT_EQ(fetch(f, CK_FALSE), (slots{52, 134}));
    // With no slot to list, a room of 0 is enough: the answer is CKR_OK, not CKR_BUFFER_TOO_SMALL,
    // and the array keeps its 7.
    CK_SLOT_ID none[1] = {7};
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, none, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(none[0], 7u);

    CK_TOKEN_INFO token;
    EXPECT_EQ(f->C_GetTokenInfo(52, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(other, 0u);
    count = 0;
    EXPECT_EQ(f->C_GetMechanismList(52, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    CK_MECHANISM_INFO mechanism;
    EXPECT_EQ(f->C_GetMechanismInfo(52, CKM_MOCK_CAPITALIZE, &mechanism), CKR_TOKEN_NOT_PRESENT);
    CK_UTF8CHAR pin[] = "DEMO PWD";
    CK_UTF8CHAR label[] = "TEST LABEL";
    EXPECT_EQ(f->C_InitToken(52, pin, 8, label), CKR_TOKEN_NOT_PRESENT);
    // Refused like the calls above, and it leaves the dead session's one CKR_DEVICE_REMOVED in
    // place for the query further down.
    EXPECT_EQ(f->C_CloseAllSessions(52), CKR_TOKEN_NOT_PRESENT);
    {
      // The token's own argument checks still come first, with their reports.
      stderr_capture err;
      EXPECT_EQ(f->C_GetTokenInfo(52, nullptr), CKR_ARGUMENTS_BAD);
      EXPECT_EQ(err.text(), "vessa: 'info != NULL' not true at mock_C_GetTokenInfo\n");
    }
    // The session died with the token: once CKR_DEVICE_REMOVED, then an unknown handle.
    EXPECT_EQ(session_state(f, session), CKR_DEVICE_REMOVED);
    EXPECT_EQ(session_state(f, session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    // Slot 134 and the library answer as always.
    EXPECT_EQ(f->C_GetTokenInfo(134, &token), CKR_TOKEN_NOT_PRESENT);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // The token stays out across a new initialisation.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The token's absence belongs to the loaded module, not to one initialisation. A test that
    // wants the token back needs an insert entry or a new process.
    EXPECT_EQ(slot_flags(f), CKF_REMOVABLE_DEVICE);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// C_CloseSession as the first call on a session that died with the token answers as every
// other call: CKR_DEVICE_REMOVED once, then an unknown handle.
TEST(Events, ClosingADeadSessionAnswersDeviceRemovedOnce) {
  with_events("remove@C_GetSlotInfo#1", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(slot_flags(f), CKF_REMOVABLE_DEVICE);  // the removal
    EXPECT_EQ(f->C_CloseSession(session), CKR_DEVICE_REMOVED);
    EXPECT_EQ(f->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

TEST(Events, AnInsertedTokenIsAsAFreshInitializeLeavesIt) {
  with_events("remove@C_GetSlotInfo#1,insert@C_GetSlotInfo#2", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = open_and_log_in(f);
    // A new PIN and a token object of the consumer's, before the removal.
    CK_UTF8CHAR plum[] = {'p', 'l', 'u', 'm'}, demo[] = "DEMO PWD";
    // The changed PIN and the new object are marks: if either outlived the removal and insertion,
    // the token would have been hidden and not reset.
    EXPECT_EQ(f->C_SetPIN(session, plum, 4, demo, 8), CKR_OK);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    // CKA_TOKEN makes the object outlive its session, so its absence later comes from the reset
    // and not from the session's end.
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(f->C_CreateObject(session, object, 2, &created), CKR_OK);

    // The first use takes the token out and the second puts it back, with no call on the old
    // session in between.
    EXPECT_EQ(slot_flags(f), CKF_REMOVABLE_DEVICE);
    EXPECT_EQ(slot_flags(f), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
    EXPECT_EQ(fetch(f, CK_TRUE), (slots{52}));
    // The insertion does not revive the old session, which still has its one CKR_DEVICE_REMOVED to
    // give.
    EXPECT_EQ(session_state(f, session), CKR_DEVICE_REMOVED);

    // Nobody is logged in, the PIN is "plum" again, and only the default objects are there.
    CK_SESSION_HANDLE again = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_OK);
    // This compares a session handle with an object handle, so the test also holds both kinds to
    // one rising series across the reset.
    EXPECT_GT(again, created);  // handles are never reused
    CK_STATE state = 99;
    EXPECT_EQ(session_state(f, again, &state), CKR_OK);
    EXPECT_EQ(state, CKS_RO_PUBLIC_SESSION);
    // The changed PIN is tried first: after a successful login the answer could come from the
    // login state instead of the PIN.
    EXPECT_EQ(f->C_Login(again, CKU_USER, demo, 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(f->C_Login(again, CKU_USER, plum, 4), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsInit(again, nullptr, 0), CKR_OK);
    // There is room for 8 where 5 are expected, so an object that survived the reset would show up
    // in the list.
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjects(again, found, 8, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count),
              (std::vector<CK_OBJECT_HANDLE>{2, 3, 4, 5, 6}));
    EXPECT_EQ(f->C_FindObjectsFinal(again), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// The objects file's objects come back with the token, as after any C_Initialize.
TEST(Events, AnInsertedTokenBringsTheObjectsFileBack) {
  if (const char *why = libcrypto_skip_reason()) GTEST_SKIP() << why;  // the example's keys
  const std::string objects = std::string(VESSA_SOURCE_DIR) + "/examples/objects/objects.txt";
  setenv("VESSA_MOCK_OBJECTS", objects.c_str(), 1);
  with_events("remove@C_GetSlotInfo#1,insert@C_GetSlotInfo#2", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = open_and_log_in(f);
    CK_BYTE id[] = {0x01, 0xa2};
    CK_ATTRIBUTE by_id[] = {{CKA_ID, id, sizeof id}};
    auto found_by_id = [&](CK_SESSION_HANDLE s) {
      EXPECT_EQ(f->C_FindObjectsInit(s, by_id, 1), CKR_OK);
      CK_OBJECT_HANDLE found[8];
      CK_ULONG count = 0;
      EXPECT_EQ(f->C_FindObjects(s, found, 8, &count), CKR_OK);
      EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
      return count;
    };
    EXPECT_EQ(found_by_id(session), 3u);  // the certificate and its two keys
    EXPECT_EQ(slot_flags(f), CKF_REMOVABLE_DEVICE);
    EXPECT_EQ(slot_flags(f), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
    const CK_SESSION_HANDLE again = open_and_log_in(f);
    EXPECT_EQ(found_by_id(again), 3u);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
  unsetenv("VESSA_MOCK_OBJECTS");
}

// A token the file shapes comes back shaped so: its objects alone with defaults = none, the
// token block's label and PIN, and a PIN locked by a failed final try unlocked again.
TEST(Events, AnInsertedTokenIsAsTheObjectsFileShapesIt) {
  char folder[] = "/tmp/vessa-events-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string objects = std::string(folder) + "/objects.txt";
  FILE *out = fopen(objects.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fputs(
      "defaults = none\n\ntoken-label = \"suite\"\ntoken-user-pin = \"1234\"\n"
      "token-flags = CKF_USER_PIN_FINAL_TRY\n\nclass = data\nlabel = \"only\"\n",
      out);
  fclose(out);
  setenv("VESSA_MOCK_OBJECTS", objects.c_str(), 1);
  with_events("remove@C_GetSlotInfo#1,insert@C_GetSlotInfo#2", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR wrong[] = {'p', 'l', 'u', 'm'}, right[] = {'1', '2', '3', '4'};
    EXPECT_EQ(f->C_Login(session, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);  // the final try
    EXPECT_EQ(f->C_Login(session, CKU_USER, right, 4), CKR_PIN_LOCKED);
    EXPECT_EQ(slot_flags(f), CKF_REMOVABLE_DEVICE);
    EXPECT_EQ(slot_flags(f), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(f->C_Login(session, CKU_USER, right, 4), CKR_OK);
    ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjects(session, found, 8, &count), CKR_OK);
    EXPECT_EQ(count, 1u);  // the data object, and no default one
    EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(f->C_GetTokenInfo(52, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.label), 5), "suite");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
  unsetenv("VESSA_MOCK_OBJECTS");
  remove(objects.c_str());
  rmdir(folder);
}

namespace {

// An operation of each family, begun before the removal; `data` is the call the removal comes
// just before.
struct family {
  // Must name the function that `data` calls, because the script is built from it. With another
  // name the token would still be in at the data call.
  const char *data_call;
  CK_RV (*begin)(CK_FUNCTION_LIST *, CK_SESSION_HANDLE);
  CK_RV (*data)(CK_FUNCTION_LIST *, CK_SESSION_HANDLE);
};

// These stand at namespace scope because the lambdas below are stored as plain function pointers
// and so cannot capture anything.
CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, nullptr, 0};
CK_MECHANISM prefix = {CKM_MOCK_PREFIX, nullptr, 0};
CK_MECHANISM counting = {CKM_MOCK_COUNT, nullptr, 0};
CK_BYTE text[] = {'p', 'l', 'u', 'm'};
CK_BYTE out[64];
CK_ULONG out_length;

// The key numbers 3 to 6 are handles of the token's default objects, which have 2 to 6. The last
// entry has nothing to begin: it stands for a call that needs a session but no running operation.
const family families[] = {
    {"C_Encrypt",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_EncryptInit(s, &capitalize, 4); },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       // The length carries the room in and the size out, so it is set again before each call.
       out_length = sizeof out;
       return f->C_Encrypt(s, text, 4, out, &out_length);
     }},
    {"C_DecryptUpdate",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_DecryptInit(s, &capitalize, 3); },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       out_length = sizeof out;
       return f->C_DecryptUpdate(s, text, 4, out, &out_length);
     }},
    {"C_Digest",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_DigestInit(s, &counting); },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       out_length = sizeof out;
       return f->C_Digest(s, text, 4, out, &out_length);
     }},
    {"C_Sign",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       // The context-specific login belongs to an operation already begun, so C_SignInit comes
       // first. If it fails, its own error is returned and the login is not tried.
       CK_RV rv = f->C_SignInit(s, &prefix, 5);
       CK_UTF8CHAR pin[] = {'p', 'l', 'u', 'm'};
       return rv == CKR_OK ? f->C_Login(s, CKU_CONTEXT_SPECIFIC, pin, 4) : rv;
     },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       out_length = sizeof out;
       return f->C_Sign(s, text, 4, out, &out_length);
     }},
    {"C_VerifyFinal",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_VerifyInit(s, &prefix, 6); },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_VerifyFinal(s, text, 4); }},
    {"C_FindObjects",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_FindObjectsInit(s, nullptr, 0); },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       CK_OBJECT_HANDLE found[8];
       CK_ULONG count = 0;
       return f->C_FindObjects(s, found, 8, &count);
     }},
    {"C_GenerateRandom", [](CK_FUNCTION_LIST *, CK_SESSION_HANDLE) { return CKR_OK; },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_GenerateRandom(s, out, 8); }},
};

}  // namespace

TEST(Events, ARemovalBetweenInitAndTheDataCallEndsEachOperation) {
  for (const family &fam : families) {
    SCOPED_TRACE(fam.data_call);
    // Each family gets its own process, because the removal fires once and the token then stays
    // out.
    const std::string value = std::string("remove@") + fam.data_call + "#1";
    with_events(value.c_str(), [&](CK_FUNCTION_LIST *f) {
      ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
      const CK_SESSION_HANDLE session = open_and_log_in(f);
      ASSERT_EQ(fam.begin(f, session), CKR_OK);
      EXPECT_EQ(fam.data(f, session), CKR_DEVICE_REMOVED);
      // The answer is an unknown handle and not a missing operation: the session itself is gone,
      // not just what was running in it.
      EXPECT_EQ(fam.data(f, session), CKR_SESSION_HANDLE_INVALID);
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    });
  }
}

TEST(Events, WaitForSlotEventReportsEachEventOnce) {
  // Without blocking: the oldest pending event, then none.
  with_events("remove@C_GetInfo#2,insert@C_GetInfo#3", [](CK_FUNCTION_LIST *f) {
    CK_SLOT_ID slot = 7;
    EXPECT_EQ(wait_now(f, &slot), CKR_CRYPTOKI_NOT_INITIALIZED);  // before C_Initialize
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(wait_now(f, &slot), CKR_NO_EVENT);
    EXPECT_EQ(slot, 7u);
    CK_INFO info;
    // Call 1 does nothing, call 2 removes and call 3 inserts, so two events are pending when the
    // loop ends.
    for (int i = 0; i < 3; i++) EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(wait_now(f, &slot), CKR_OK);
    EXPECT_EQ(slot, 52u);
    // Reset so that the 52 of the first event cannot pass for the second. A wait tells the slot
    // but not whether the token came or went.
    slot = 7;
    EXPECT_EQ(wait_now(f, &slot), CKR_OK);
    EXPECT_EQ(slot, 52u);
    slot = 7;
    EXPECT_EQ(wait_now(f, &slot), CKR_NO_EVENT);
    EXPECT_EQ(slot, 7u);
    {
      stderr_capture err;
      // With flags 0 and no event left, this call would sleep forever if the null pointer were not
      // refused first.
      EXPECT_EQ(f->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
      EXPECT_EQ(err.text(), "vessa: 'slot' not true at mock_C_WaitForSlotEvent\n");
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(wait_now(f, &slot), CKR_CRYPTOKI_NOT_INITIALIZED);
  });
  // Blocking: the waiter sleeps until another thread's call brings the event.
  with_events("remove@C_GetInfo#1", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Read while the waiter still runs, hence atomic. The plain `rv` and `slot` are read after
    // join, which orders them behind the waiter's writes.
    std::atomic<bool> woke{false};
    CK_SLOT_ID slot = 7;
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread waiter([&] {
      rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
      woke = true;
    });
    // Time for the waiter to fall asleep. If it starts later than this, the check below passes
    // without proving anything and the event stays pending for it, so a slow machine does not fail
    // the test.
    usleep(50 * 1000);
    EXPECT_FALSE(woke.load());
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    waiter.join();
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(slot, 52u);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

TEST(Events, FinalizeSendsEveryWaiterAway) {
  // C_Sign is not called here, so no event comes. The setting is still needed: without it a
  // blocking wait is answered by the token, with CKR_OK and slot 134.
  with_events("remove@C_Sign#1", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::atomic<int> returned{0};
    // Sized beforehand so that each thread writes its own element and nothing moves. The starting
    // CKR_OK differs from the answer wanted, so a thread that stored nothing would show.
    std::vector<CK_RV> answers(3, CKR_OK);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
      // `i` is captured by value, because the loop changes it while the threads run.
      waiters.emplace_back([&, i] {
        CK_SLOT_ID slot = 7;
        answers[i] = f->C_WaitForSlotEvent(0, &slot, nullptr);
        returned++;
      });
    }
    usleep(50 * 1000);
    EXPECT_EQ(returned.load(), 0);
    // Has to come before the joins: nothing else here wakes the waiters.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    for (std::thread &t : waiters) t.join();
    EXPECT_EQ(answers, (std::vector<CK_RV>(3, CKR_CRYPTOKI_NOT_INITIALIZED)));
  });
}

// A consumer that unloads the module while threads wait (no C_Finalize first) gets them back
// with CKR_CRYPTOKI_NOT_INITIALIZED before the module's pages go, so a signal to them later is
// harmless. A private copy of the module, so that dlclose really unloads it (glibc).
TEST(Events, AnUnloadSendsTheWaitersAway) {
  in_fresh_process([] {
    const module_copy copy;
    ASSERT_FALSE(copy.path.empty());
    setenv("VESSA_MOCK_SLOTS", "fixed", 1);
    setenv("VESSA_MOCK_EVENTS", "remove@C_Sign#1", 1);
    void *handle = dlopen(copy.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST *f = nullptr;
    ASSERT_EQ(get(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::vector<CK_RV> answers(2, CKR_OK);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
      waiters.emplace_back([&, i] {
        CK_SLOT_ID slot = 7;
        answers[i] = f->C_WaitForSlotEvent(0, &slot, nullptr);
      });
    }
    usleep(50 * 1000);
    EXPECT_EQ(dlclose(handle), 0);
    // A signal handled here: a thread still asleep in the module would wake into its unmapped
    // code.
    signal(SIGUSR1, [](int) {});
    for (std::thread &t : waiters) {
      pthread_kill(t.native_handle(), SIGUSR1);
      t.join();
    }
    EXPECT_EQ(answers, (std::vector<CK_RV>(2, CKR_CRYPTOKI_NOT_INITIALIZED)));
  });
}

TEST(Events, WithoutTheSettingWaitForSlotEventAnswersAsTheToken) {
  in_fresh_process([] {
    unsetenv("VESSA_MOCK_EVENTS");
    setenv("VESSA_MOCK_SLOTS", "fixed", 1);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    CK_SLOT_ID slot = 7;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // No other thread runs here and no event is scripted, yet the blocking call returns: slot 134
    // is the token's own answer.
    EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 134u);
  });
}

// Sessions on many threads while the token comes and goes: every answer is one that some order
// of the calls gives, and the events are reported exactly as many times as they came.
TEST(Events, ThreadsSeeEachRemovalAsOneInstant) {
  // Removals fall on calls 50, 150, up to 950 and insertions on calls 100, 200, up to 1000. That
  // makes 20 events, with the token in at the end.
  std::string script;
  for (int i = 1; i <= 20; i++)
    script += std::string(i > 1 ? "," : "") + (i % 2 ? "remove" : "insert") + "@C_GetInfo#" +
              std::to_string(i * 50);
  with_events(script.c_str(), [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::atomic<int> wrong{0};
    std::atomic<int> events_seen{0};
    std::atomic<bool> done{false};
    // Sleeps between events and leaves its loop at the first answer other than CKR_OK, which
    // C_Finalize brings at the end.
    std::thread waiter([&] {
      CK_SLOT_ID slot;
      while (f->C_WaitForSlotEvent(0, &slot, nullptr) == CKR_OK) {
        if (slot != 52) wrong++;
        events_seen++;
      }
    });
    // A poller that must never take a removal's instant for the consumer's C_Finalize.
    std::thread poller([&] {
      CK_SLOT_ID slot;
      while (!done) {
        const CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_OK)
          events_seen++;  // an event taken here is not the waiter's
        else if (rv != CKR_NO_EVENT)
          wrong++;
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; t++) {
      workers.emplace_back([&] {
        while (!done) {
          CK_SESSION_HANDLE s = 0;
          CK_RV rv = f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
          // The token is out, so there is no session to close: try again until it is back or the
          // test is done.
          if (rv == CKR_TOKEN_NOT_PRESENT) continue;
          if (rv != CKR_OK) wrong++;
          CK_BYTE random[4];
          for (int i = 0; i < 5; i++) {
            rv = f->C_GenerateRandom(s, random, 4);
            // The removal came between two calls. This answer uses up the session's
            // CKR_DEVICE_REMOVED, so the close below finds an unknown handle.
            if (rv == CKR_DEVICE_REMOVED) break;
            if (rv != CKR_OK) wrong++;
          }
          rv = f->C_CloseSession(s);
          // Three answers are right: CKR_OK if the token stayed in, CKR_DEVICE_REMOVED if it left
          // after the last random call, and CKR_SESSION_HANDLE_INVALID if a random call has
          // already reported the removal.
          if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED && rv != CKR_SESSION_HANDLE_INVALID) wrong++;
        }
      });
    }
    CK_INFO info;
    // The 1000 calls just reach the last entry, at call 1000. No other thread calls C_GetInfo, so
    // the events fall exactly where the script puts them; the pause lets the other threads work in
    // between.
    for (int i = 0; i < 1000; i++) {
      f->C_GetInfo(&info);
      usleep(100);
    }
    // Stops the workers and the poller. The waiter may be asleep inside its call and does not look
    // at this flag, so it is C_Finalize that ends it.
    done = true;
    for (std::thread &t : workers) t.join();
    poller.join();
    // Give the waiter time to drain what is pending before C_Finalize sends it away.
    for (int i = 0; i < 200 && events_seen < 20; i++) usleep(1000);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(wrong.load(), 0);
    // The waiter and the poller compete for the same events, so it is their sum that must be 20.
    EXPECT_EQ(events_seen.load(), 20);
  });
}

// Calls on sessions take no lock of the events list, and still meet a removal as one instant: a
// thread calling on its session without pause finds the session either alive or dead with the
// removal (CKR_DEVICE_REMOVED, once), never the token half reset, and a session it closed itself
// never answers as one the token took with it.
TEST(Events, SessionCallsMeetARemovalBeforeOrAfterIt) {
  std::string script;
  for (int i = 1; i <= 64; i++)
    script += std::string(i > 1 ? "," : "") + (i % 2 ? "remove" : "insert") + "@C_GetInfo#" +
              std::to_string(i);
  // The instant is short: a few processes of 32 removals each.
  for (int run = 0; run < 4; run++)
    with_events(script.c_str(), [](CK_FUNCTION_LIST *f) {
      ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
      std::atomic<bool> done{false};
      std::atomic<int> wrong{0}, died{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < 8; t++) {
        workers.emplace_back([&, t] {
          while (!done) {
            CK_SESSION_HANDLE s = 0;
            CK_RV rv = f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
            if (rv == CKR_TOKEN_NOT_PRESENT) continue;
            if (rv != CKR_OK) wrong++;
            if (t % 4 == 0) {
              // Closed at once: the close answers for a session it closed, or one that died.
              rv = f->C_CloseSession(s);
              if (rv == CKR_DEVICE_REMOVED) died++;
              if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED) wrong++;
              if (rv == CKR_OK && f->C_CloseSession(s) != CKR_SESSION_HANDLE_INVALID) wrong++;
              continue;
            }
            do rv = session_state(f, s);
            while (rv == CKR_OK && !done);
            if (rv == CKR_DEVICE_REMOVED) died++;
            if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED) wrong++;
            if (rv == CKR_DEVICE_REMOVED && session_state(f, s) != CKR_SESSION_HANDLE_INVALID)
              wrong++;
          }
        });
      }
      CK_INFO info;
      for (int i = 0; i < 64; i++) {
        EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
        usleep(i % 2 ? 200 : 2000);  // out briefly, in for longer
      }
      done = true;
      for (std::thread &t : workers) t.join();
      EXPECT_EQ(wrong.load(), 0);
      EXPECT_GT(died.load(), 0);
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    });
}

// A removal finalises and initialises the token below in one instant: a waiter polling meanwhile
// never takes it for the consumer's C_Finalize.
TEST(Events, AWaiterNeverMistakesARemovalForFinalize) {
  std::string script;
  // An event on each call, and 64 entries because that is the most one value may hold.
  for (int i = 1; i <= 64; i++)
    script += std::string(i > 1 ? "," : "") + (i % 2 ? "remove" : "insert") + "@C_GetInfo#" +
              std::to_string(i);
  with_events(script.c_str(), [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::atomic<bool> done{false};
    std::atomic<int> not_initialized{0}, events{0};
    // The one consumer of events in this test, so its own count must reach 64.
    std::thread poller([&] {
      CK_SLOT_ID slot;
      while (!done) {
        const CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) not_initialized++;
        if (rv == CKR_OK) events++;
      }
    });
    CK_INFO info;
    for (int i = 0; i < 64; i++) {
      EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
      usleep(200);
    }
    // The poller drains what is pending; on a loaded machine (the sanitizer stage runs many
    // tests at once) it may need more than a few milliseconds.
    for (int i = 0; i < 2000 && events.load() < 64; i++) usleep(1000);
    usleep(2000);  // time for an event too many to show
    done = true;
    // Joined before C_Finalize, since a poll after that would rightly get
    // CKR_CRYPTOKI_NOT_INITIALIZED and be counted.
    poller.join();
    EXPECT_EQ(not_initialized.load(), 0);
    EXPECT_EQ(events.load(), 64);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

TEST(Events, AChildForkedBesideAWaiterCanCallOn) {
  with_events("remove@C_GetInfo#1", [](CK_FUNCTION_LIST *f) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Meant to be asleep inside the module when the process forks. The child inherits the memory
    // as the waiter left it but not the waiter, because fork carries over the calling thread
    // alone.
    std::thread waiter([&] {
      CK_SLOT_ID slot;
      f->C_WaitForSlotEvent(0, &slot, nullptr);
    });
    usleep(20 * 1000);
    const int status = child_status([&] {
      CK_INFO info;
      CK_SLOT_ID slot = 7;
      // The child moves its own copy of the call count. The parent makes no C_GetInfo call, so its
      // waiter sleeps on until C_Finalize.
      if (f->C_GetInfo(&info) != CKR_OK) _exit(1);  // the removal, in the child
      if (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK || slot != 52) _exit(2);
      // _exit skips the exit handlers inherited from the parent. The codes 1 and 2 tell which step
      // went wrong.
      _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    waiter.join();
  });
}
