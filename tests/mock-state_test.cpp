// The token's module state linked directly: default objects, the module-level hooks, the
// object walk, the handle counter at its limits, and every path where memory runs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attrs.h"
#include "inside.h"
#include "mock-private.h"
#include "mock.h"
#include "support.h"

using namespace vessa::token;

namespace {

std::string precond(const char *text, const char *fn) {
  return std::string("vessa: '") + text + "' not true at " + fn + "\n";
}

std::string ulong_bytes(CK_ULONG value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}
const std::string yes(1, '\1'), no(1, '\0');

}  // namespace

// The default objects hold exactly these attributes, in this order.
class State : public TokenInside {};

TEST_F(State, DefaultObjectsAttributeForAttribute) {
  const std::pair<CK_OBJECT_HANDLE, entries> expected[] = {
      {MOCK_DATA_OBJECT, {{CKA_CLASS, ulong_bytes(CKO_DATA)}, {CKA_LABEL, "TEST LABEL"}}},
      {MOCK_PRIVATE_KEY_CAPITALIZE,
       {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
        {CKA_LABEL, "Private Capitalize Key"},
        {CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_CAPITALIZE)},
        {CKA_DECRYPT, yes},
        {CKA_PRIVATE, yes},
        {CKA_WRAP, yes},
        {CKA_UNWRAP, yes},
        {CKA_DERIVE, yes},
        {CKA_VALUE, "lemon"}}},
      {MOCK_PUBLIC_KEY_CAPITALIZE,
       {{CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
        {CKA_LABEL, "Public Capitalize Key"},
        {CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_CAPITALIZE)},
        {CKA_ENCRYPT, yes},
        {CKA_PRIVATE, no},
        {CKA_VALUE, "lemon"}}},
      {MOCK_PRIVATE_KEY_PREFIX,
       {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
        {CKA_LABEL, "Private prefix key"},
        {CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_PREFIX)},
        {CKA_SIGN, yes},
        {CKA_PRIVATE, yes},
        {CKA_ALWAYS_AUTHENTICATE, yes},
        {CKA_VALUE, "lemon"}}},
      {MOCK_PUBLIC_KEY_PREFIX,
       {{CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
        {CKA_LABEL, "Public prefix key"},
        {CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_PREFIX)},
        {CKA_VERIFY, yes},
        {CKA_PRIVATE, no},
        {CKA_ALWAYS_AUTHENTICATE, yes},
        {CKA_VALUE, "lemon"}}},
  };
  std::vector<visit> seen = walk(0);
  ASSERT_EQ(handles_of(seen), (std::vector<CK_OBJECT_HANDLE>{2, 3, 4, 5, 6}));
  for (const auto &[handle, want] : expected) {
    SCOPED_TRACE(testing::Message() << "object " << handle);
    auto it = std::find_if(seen.begin(), seen.end(),
                           [h = handle](const visit &v) { return v.handle == h; });
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(entries_of(it->attrs), want);
  }
}

TEST_F(State, AddObjectCopiesAndTakeObjectAdopts) {
  CK_ATTRIBUTE label[] = {{CKA_LABEL, const_cast<char *>("added"), 5}, {CKA_INVALID, nullptr, 0}};
  CK_ATTRIBUTE *mine = vessa_attrs_dup(label);
  const uint64_t before = unique_identifier;
  const CK_OBJECT_HANDLE added = mock_module_add_object(52, mine);
  EXPECT_EQ(added, before + 1);
  ASSERT_EQ(unique_identifier, added);
  CK_ATTRIBUTE *stored = object(added);
  EXPECT_NE(stored, mine);
  EXPECT_EQ(entries_of(stored), entries_of(mine));
  memcpy(mine[0].pValue, "ADDED", 5);  // the caller's array stays the caller's
  EXPECT_EQ(entries_of(stored), (entries{{CKA_LABEL, "added"}}));

  EXPECT_EQ(mock_module_take_object(52, mine), added + 1);
  EXPECT_EQ(object(added + 1), mine);  // now the token's

  CK_ATTRIBUTE *spare = vessa_attrs_dup(label);
  const unsigned int count = token_count();
  {
    stderr_capture err;
    EXPECT_EQ(mock_module_add_object(134, spare), 0u);
    EXPECT_EQ(mock_module_add_object(52, nullptr), 0u);
    EXPECT_EQ(mock_module_take_object(52, nullptr), 0u);
    EXPECT_EQ(mock_module_take_object(134, spare), 0u);  // takes spare over even while refusing it
    EXPECT_EQ(err.text(), precond("slot_id == MOCK_SLOT_ONE_ID", "mock_module_add_object") +
                              precond("attrs != NULL", "mock_module_add_object") +
                              precond("attrs != NULL", "mock_module_take_object") +
                              precond("slot_id == MOCK_SLOT_ONE_ID", "mock_module_take_object"));
  }
  EXPECT_EQ(token_count(), count);
  EXPECT_EQ(unique_identifier, added + 1);

  {
    failing_allocator fail(0);
    stderr_capture err;
    EXPECT_EQ(mock_module_add_object(52, stored), 0u);
    EXPECT_EQ(err.text(), precond("new_memory != NULL", "attrs_build") +
                              precond("copy != NULL", "mock_module_add_object"));
  }
  EXPECT_EQ(token_count(), count);

  // Added objects last until the next C_Initialize.
  ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(handles_of(walk(0)), (std::vector<CK_OBJECT_HANDLE>{2, 3, 4, 5, 6}));

  // Without a token store there is nowhere to put one, and no handle is used.
  ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
  ASSERT_FALSE(the_objects.exists());
  stderr_capture err;
  mock_module_add_object(52, label);
  EXPECT_EQ(err.text(), precond("the_objects != NULL", "mock_module_take_object"));
  EXPECT_EQ(unique_identifier, added + 1);
}

TEST_F(State, ResetTearsDownAndRebuildsTheDefaults) {
  ASSERT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_OK);
  CK_ATTRIBUTE token = {CKA_TOKEN, &truth, 1};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(mock_C_CreateObject(session, &token, 1, &h), CKR_OK);
  ASSERT_EQ(mock_C_DestroyObject(session, MOCK_DATA_OBJECT), CKR_OK);
  const uint64_t counter = unique_identifier;

  mock_module_reset();
  EXPECT_FALSE(mock_module_initialized());
  EXPECT_FALSE(the_sessions.exists());
  EXPECT_EQ(the_pin, nullptr);
  EXPECT_EQ(n_the_pin, 0u);
  EXPECT_FALSE(logged_in);
  EXPECT_EQ(handles_of(walk(0)), (std::vector<CK_OBJECT_HANDLE>{2, 3, 4, 5, 6}));
  EXPECT_EQ(unique_identifier, counter);

  ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(mock_module_initialized());
  CK_SESSION_HANDLE again = 0;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_OK);
  EXPECT_EQ(again, counter + 1);
}

TEST_F(State, WalkVisitsTokenObjectsThenTheSessionsOwn) {
  CK_OBJECT_HANDLE own = 0, token = 0, foreign = 0;
  CK_ATTRIBUTE on_token = {CKA_TOKEN, &truth, 1};
  ASSERT_EQ(mock_C_CreateObject(session, nullptr, 0, &own), CKR_OK);
  ASSERT_EQ(mock_C_CreateObject(session, &on_token, 1, &token), CKR_OK);
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  ASSERT_EQ(mock_C_CreateObject(other, nullptr, 0, &foreign), CKR_OK);

  // Private objects are visited too; leaving them out is the caller's business.
  std::vector<CK_OBJECT_HANDLE> seen = handles_of(walk(session), false);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen.back(), own);
  std::sort(seen.begin(), seen.end() - 1);
  EXPECT_EQ(seen, (std::vector<CK_OBJECT_HANDLE>{2, 3, 4, 5, 6, token, own}));
  const std::vector<CK_OBJECT_HANDLE> token_only = {2, 3, 4, 5, 6, token};
  EXPECT_EQ(handles_of(walk(0)), token_only);
  EXPECT_EQ(handles_of(walk(999)), token_only);

  // False stops the walk at once, session objects included.
  int calls = 0;
  mock_module_enumerate_objects(
      session,
      [](CK_OBJECT_HANDLE, CK_ATTRIBUTE *, void *data) {
        ++*static_cast<int *>(data);
        return false;
      },
      &calls);
  EXPECT_EQ(calls, 1);
}

// A closed session's record is kept with its emptied object table only while that table is
// still at its first size: a grown table would walk a new session's objects in another order.
TEST_F(State, ReusedSessionRecordsKeepOnlyFirstSizeTables) {
  CK_SESSION_HANDLE few = 0, many = 0, next = 0;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &few), CKR_OK);
  mock_session *kept = nullptr;
  {
    token_lock hold;
    ASSERT_EQ(find_session(few, &kept), CKR_OK);
  }
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(mock_C_CreateObject(few, nullptr, 0, &h), CKR_OK);
  ASSERT_EQ(mock_C_CloseSession(few), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
  mock_session *reused = nullptr;
  {
    token_lock hold;
    ASSERT_EQ(find_session(next, &reused), CKR_OK);
  }
  EXPECT_EQ(reused, kept);
  EXPECT_EQ(reused->objects.size(), 0u);
  EXPECT_EQ(reused->objects.table()->bucket_count, 9u);
  EXPECT_EQ(handles_of(walk(next)), (std::vector<CK_OBJECT_HANDLE>{2, 3, 4, 5, 6}));

  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &many), CKR_OK);
  for (int i = 0; i < 20; i++) ASSERT_EQ(mock_C_CreateObject(many, nullptr, 0, &h), CKR_OK);
  mock_session *grown = nullptr;
  {
    token_lock hold;
    ASSERT_EQ(find_session(many, &grown), CKR_OK);
  }
  ASSERT_GT(grown->objects.table()->bucket_count, 9u);
  ASSERT_EQ(mock_C_CloseSession(many), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
  mock_session *fresh = nullptr;
  {
    token_lock hold;
    ASSERT_EQ(find_session(next, &fresh), CKR_OK);
  }
  EXPECT_EQ(fresh->objects.table()->bucket_count, 9u);
  EXPECT_EQ(fresh->objects.size(), 0u);
}

// While a thread holds the token lock alone, no call of another thread starts, not even those
// that need no more than the session table: a C_Finalize and a C_Initialize made meanwhile look
// like none at all.
TEST_F(State, HeldTokenLockHoldsOffOpeningClosingAndAsking) {
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  std::atomic<bool> released{false};
  struct answer {
    CK_RV rv = ~CK_RV{0};
    bool after = false;  // given once the lock was let go
  } opened, closed, asked;
  mock_module_lock();
  ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
  std::thread opener([&] {
    CK_SESSION_HANDLE s = 0;
    opened.rv = mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    opened.after = released.load();
  });
  std::thread closer([&] {
    closed.rv = mock_C_CloseSession(other);
    closed.after = released.load();
  });
  std::thread asker([&] {
    asked.rv = mock_module_initialized() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    asked.after = released.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
  released = true;
  mock_module_unlock();
  opener.join();
  closer.join();
  asker.join();
  EXPECT_EQ(opened.rv, CKR_OK);
  EXPECT_TRUE(opened.after);
  EXPECT_EQ(closed.rv, CKR_SESSION_HANDLE_INVALID);  // gone with the teardown
  EXPECT_TRUE(closed.after);
  EXPECT_EQ(asked.rv, CKR_OK);
  EXPECT_TRUE(asked.after);
}

TEST(StateDeath, WalkNeedsATokenStoreAndACallback) {
  struct death {
    const char *name;
    void (*run)();
    const char *condition;
  };
  const death deaths[] = {
      {"no token store",
       [] {
         mock_module_reset();
         ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
         ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
         mock_module_enumerate_objects(0, collect, nullptr);
       },
       "`the_objects != NULL'"},
      {"no callback",
       [] {
         mock_module_reset();
         mock_module_enumerate_objects(0, nullptr, nullptr);
       },
       "`func != NULL'"},
  };
  for (const death &d : deaths) {
    SCOPED_TRACE(d.name);
    stderr_capture err;
    int status = child_status(d.run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    EXPECT_NE(err.text().find(d.condition), std::string::npos) << err.text();
  }
}

// Handles go on past 2^31 and stop, rather than wrap, at the end of the 64-bit range.
TEST_F(State, HandleCounterLimits) {
  const uint64_t saved = unique_identifier;
  unique_identifier = 0x7FFFFFFF;
  EXPECT_EQ(allocate_handle(), 0x80000000u);
  CK_SESSION_HANDLE wide = 0;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &wide), CKR_OK);
  EXPECT_EQ(wide, 0x80000001u);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(mock_C_CreateObject(wide, nullptr, 0, &h), CKR_OK);
  EXPECT_EQ(h, 0x80000002u);
  CK_ULONG size = 99;
  EXPECT_EQ(mock_C_GetObjectSize(wide, h, &size), CKR_OK);
  EXPECT_EQ(size, 0u);

  unique_identifier = UINT64_MAX - 1;
  EXPECT_EQ(allocate_handle(), UINT64_MAX);
  EXPECT_EQ(allocate_handle(), 0u);
  EXPECT_EQ(allocate_handle(), 0u);
  EXPECT_EQ(unique_identifier, UINT64_MAX);

  // With the handles spent, nothing new is stored and nothing is handed out.
  const unsigned int sessions = the_sessions.size();
  const unsigned int objects = session_count();
  const unsigned int tokens = token_count();
  CK_SESSION_HANDLE s = 77;
  CK_OBJECT_HANDLE o = 77;
  EXPECT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_GENERAL_ERROR);
  EXPECT_EQ(mock_C_CreateObject(session, nullptr, 0, &o), CKR_GENERAL_ERROR);
  EXPECT_EQ(mock_C_CopyObject(session, MOCK_DATA_OBJECT, nullptr, 0, &o), CKR_GENERAL_ERROR);
  CK_ATTRIBUTE late[] = {{CKA_LABEL, const_cast<char *>("late"), 4}, {CKA_INVALID, nullptr, 0}};
  {
    stderr_capture err;
    mock_module_add_object(52, late);
    EXPECT_EQ(err.text(), "vessa: shouldn't be reached at mock_module_take_object\n");
  }
  EXPECT_EQ(s, 77u);
  EXPECT_EQ(o, 77u);
  EXPECT_EQ(the_sessions.size(), sessions);
  EXPECT_EQ(session_count(), objects);
  EXPECT_EQ(token_count(), tokens);
  unique_identifier = saved;
}

// A PIN copy that fails leaves no PIN: every PIN is refused, and nothing reads the missing one,
// until InitToken or InitPIN installs one again.
TEST_F(State, NoPinAfterAFailedCopy) {
  struct failure {
    const char *name;
    CK_RV (*change)(CK_SESSION_HANDLE);
    CK_RV want;
    const char *fn;
  };
  const failure failures[] = {
      {"C_Initialize",
       [](CK_SESSION_HANDLE) {
         EXPECT_EQ(mock_C_Finalize(nullptr), CKR_OK);  // allocates nothing
         return mock_C_Initialize(nullptr);
       },
       CKR_OK, "mock_C_Initialize"},
      {"C_SetPIN",
       [](CK_SESSION_HANDLE s) {
         return mock_C_SetPIN__specific_args(s, utf8("DEMO PWD"), 8, utf8("DEMO PWD"), 8);
       },
       CKR_HOST_MEMORY, "mock_C_SetPIN__specific_args"},
      {"C_InitPIN",
       [](CK_SESSION_HANDLE s) { return mock_C_InitPIN__specific_args(s, utf8("DEMO PWD"), 8); },
       CKR_HOST_MEMORY, "mock_C_InitPIN__specific_args"},
      {"C_InitToken",
       [](CK_SESSION_HANDLE) {
         return mock_C_InitToken__specific_args(52, utf8("DEMO PWD"), 8, utf8("TEST LABEL"));
       },
       CKR_HOST_MEMORY, "mock_C_InitToken__specific_args"},
  };
  for (const failure &f : failures) {
    SCOPED_TRACE(f.name);
    {
      failing_allocator fail(0, true);  // the PIN copy is the first allocation
      stderr_capture err;
      EXPECT_EQ(f.change(session), f.want);
      EXPECT_EQ(err.text(), precond("the_pin != NULL", f.fn));
    }
    EXPECT_EQ(the_pin, nullptr);
    EXPECT_EQ(n_the_pin, 0u);
    if (the_sessions.exists() && the_sessions.size() == 0) {
      ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    }
    EXPECT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(mock_C_Login(session, CKU_USER, utf8("DEMO PWD"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(mock_C_Login(session, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(mock_C_Login(session, CKU_USER, utf8(""), 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(mock_C_SetPIN__specific_args(session, nullptr, 0, utf8("DEMO PWD"), 8),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(mock_C_SetPIN__specific_args(session, utf8("plum"), 4, utf8("DEMO PWD"), 8),
              CKR_PIN_INCORRECT);
    ASSERT_EQ(mock_C_InitPIN__specific_args(session, utf8("DEMO PWD"), 8), CKR_OK);
    EXPECT_EQ(mock_C_Login(session, CKU_USER, utf8("DEMO PWD"), 8), CKR_OK);
    ASSERT_EQ(mock_C_Logout(session), CKR_OK);
  }
}

TEST_F(State, InitializeOutOfMemory) {
  // The session table: the PIN is already the initial one, the module stays uninitialised.
  // (Its slots, kept from the sessions before, go first, so that they must be made anew.)
  mock_module_reset();
  the_sessions.unload();
  {
    failing_allocator fail(1, true);
    EXPECT_EQ(mock_C_Initialize(nullptr), CKR_HOST_MEMORY);
  }
  EXPECT_FALSE(mock_module_initialized());
  EXPECT_FALSE(the_sessions.exists());
  ASSERT_NE(the_pin, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(the_pin), n_the_pin), "plum");
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
            CKR_CRYPTOKI_NOT_INITIALIZED);

  // The token store: reported, and the token has no token objects.
  ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
  the_sessions.unload();
  {
    failing_allocator fail(3, true);  // the PIN, the session table, the token store's record
    stderr_capture err;
    EXPECT_EQ(mock_C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(err.text(), precond("the_objects != NULL", "module_reset_objects"));
  }
  EXPECT_FALSE(the_objects.exists());

  // Every allocation may fail in turn; each answer is sound and nothing leaks.
  for (size_t n = 0;; n++) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    if (mock_module_initialized()) {
      ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
    }
    CK_RV rv;
    size_t calls;
    {
      failing_allocator fail(n, true);
      stderr_capture err;
      rv = mock_C_Initialize(nullptr);
      calls = fail.calls();
    }
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_HOST_MEMORY) << rv;
    EXPECT_EQ(mock_module_initialized(), rv == CKR_OK);
    if (calls <= n) break;  // nothing failed: every allocation has been tried
  }
  EXPECT_EQ(token_count(), 5u);
}

// Without a token store (its creation failed) the token holds only session objects.
TEST_F(State, NoTokenStore) {
  the_objects.release();
  CK_ATTRIBUTE on_token = {CKA_TOKEN, &truth, 1};
  CK_OBJECT_HANDLE own = 0, refused = 77;
  ASSERT_EQ(mock_C_CreateObject(session, nullptr, 0, &own), CKR_OK);
  EXPECT_EQ(mock_C_CreateObject(session, &on_token, 1, &refused), CKR_HOST_MEMORY);
  EXPECT_EQ(mock_C_CopyObject(session, own, &on_token, 1, &refused), CKR_HOST_MEMORY);
  EXPECT_EQ(refused, 77u);
  CK_ATTRIBUTE query = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(mock_C_GetAttributeValue(session, MOCK_DATA_OBJECT, &query, 1),
            CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(mock_C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE got[4];
  CK_ULONG count = 0;
  EXPECT_EQ(mock_C_FindObjects(session, got, 4, &count), CKR_OK);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(got, got + count), std::vector<CK_OBJECT_HANDLE>{own});
  EXPECT_EQ(mock_C_Finalize(nullptr), CKR_OK);
}

// Each failing allocation in turn: the call answers CKR_HOST_MEMORY and the token is as it
// was, until the call has memory enough and succeeds.
template <typename Call, typename Check>
void each_allocation_failing(Call call, Check unchanged) {
  for (size_t n = 0;; n++) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    CK_RV rv;
    {
      failing_allocator fail(n, true);
      stderr_capture err;
      rv = call();
    }
    if (rv == CKR_OK) return;
    ASSERT_EQ(rv, CKR_HOST_MEMORY);
    unchanged();
    ASSERT_LT(n, 100u);
  }
}

TEST_F(State, OpenSessionOutOfMemory) {
  {
    failing_allocator fail(0, true);
    stderr_capture err;
    CK_SESSION_HANDLE s = 77;
    EXPECT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_HOST_MEMORY);
    EXPECT_EQ(err.text(), precond("sess != NULL", "mock_C_OpenSession"));
    EXPECT_EQ(s, 77u);
  }
  {
    failing_allocator fail(1, true);
    stderr_capture err;
    CK_SESSION_HANDLE s = 77;
    EXPECT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_HOST_MEMORY);
    EXPECT_EQ(err.text(), precond("sess->objects != NULL", "mock_C_OpenSession"));
  }
  const unsigned int sessions = the_sessions.size();
  CK_SESSION_HANDLE s = 77;
  each_allocation_failing(
      [&] { return mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s); },
      [&] {
        EXPECT_EQ(the_sessions.size(), sessions);
        EXPECT_EQ(s, 77u);
      });
  EXPECT_EQ(the_sessions.size(), sessions + 1);
}

TEST_F(State, ObjectCallsOutOfMemory) {
  CK_ATTRIBUTE on_token = {CKA_TOKEN, &truth, 1};
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, const_cast<char *>("a label"), 7}, on_token};
  const unsigned int tokens = token_count();
  CK_OBJECT_HANDLE h = 77;
  each_allocation_failing([&] { return mock_C_CreateObject(session, tmpl, 2, &h); },
                          [&] {
                            EXPECT_EQ(token_count(), tokens);
                            EXPECT_EQ(h, 77u);
                          });
  EXPECT_EQ(entries_of(object(h)), (entries{{CKA_LABEL, "a label"}, {CKA_TOKEN, yes}}));

  // The copy keeps the source's order and appends the template's new types.
  const unsigned int objects = session_count();
  CK_OBJECT_HANDLE copy = 77;
  CK_ATTRIBUTE id = {CKA_ID, const_cast<char *>("id"), 2};
  each_allocation_failing(
      [&] { return mock_C_CopyObject(session, MOCK_DATA_OBJECT, &id, 1, &copy); },
      [&] {
        EXPECT_EQ(session_count(), objects);
        EXPECT_EQ(copy, 77u);
      });
  EXPECT_EQ(
      entries_of(object(copy)),
      (entries{{CKA_CLASS, ulong_bytes(CKO_DATA)}, {CKA_LABEL, "TEST LABEL"}, {CKA_ID, "id"}}));

  // A failed change leaves the object as it was; a replaced entry keeps its place.
  const entries before = entries_of(object(MOCK_DATA_OBJECT));
  CK_ATTRIBUTE change[] = {{CKA_LABEL, const_cast<char *>("Z"), 1}, id, {CKA_INVALID, nullptr, 0}};
  each_allocation_failing(
      [&] { return mock_C_SetAttributeValue(session, MOCK_DATA_OBJECT, change, 3); },
      [&] { EXPECT_EQ(entries_of(object(MOCK_DATA_OBJECT)), before); });
  EXPECT_EQ(entries_of(object(MOCK_DATA_OBJECT)),
            (entries{{CKA_CLASS, ulong_bytes(CKO_DATA)}, {CKA_LABEL, "Z"}, {CKA_ID, "id"}}));
}

// More matches than a new result array holds at first, so that recording them needs memory
// too. A failed start leaves the search in progress as it was.
TEST_F(State, FindObjectsInitOutOfMemory) {
  std::vector<CK_OBJECT_HANDLE> made;
  for (int i = 0; i < 20; i++) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(mock_C_CreateObject(session, nullptr, 0, &h), CKR_OK);
    made.push_back(h);
  }
  ASSERT_EQ(mock_C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE got[32];
  CK_ULONG count = 0;
  ASSERT_EQ(mock_C_FindObjects(session, got, 1, &count), CKR_OK);
  ASSERT_EQ(got[0], MOCK_DATA_OBJECT);

  std::vector<CK_OBJECT_HANDLE> order = {2, 4, 6};
  order.insert(order.end(), made.begin(), made.end());
  size_t taken = 1;
  each_allocation_failing([&] { return mock_C_FindObjectsInit(session, nullptr, 0); },
                          [&] {
                            // The first search goes on where it was.
                            ASSERT_EQ(mock_C_FindObjects(session, got, 1, &count), CKR_OK);
                            ASSERT_EQ(count, 1u);
                            EXPECT_EQ(got[0], order[taken++]);
                          });
  EXPECT_GT(taken, 1u);
  ASSERT_EQ(mock_C_FindObjects(session, got, 32, &count), CKR_OK);
  EXPECT_EQ(count, 3u + made.size());
  EXPECT_EQ(got[0], MOCK_DATA_OBJECT);
  EXPECT_EQ(got[count - 1], made.back());
}

// The teardown keeps the default objects still as built for the next C_Initialize; one changed
// in any way (set, changed in place by a walk, destroyed) comes back as built all the same.
TEST_F(State, DefaultObjectsComeBackAsBuiltAfterAnyChange) {
  std::vector<entries> built;
  ASSERT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_OK);
  for (CK_OBJECT_HANDLE h = 2; h <= 6; h++) built.push_back(entries_of(object(h)));
  CK_ATTRIBUTE relabel = {CKA_LABEL, const_cast<char *>("Z"), 1};
  ASSERT_EQ(mock_C_SetAttributeValue(session, MOCK_DATA_OBJECT, &relabel, 1), CKR_OK);
  ASSERT_EQ(mock_C_DestroyObject(session, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  // In place: the first byte of key 3's value.
  mock_module_enumerate_objects(
      0,
      [](CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *) {
        if (handle == MOCK_PRIVATE_KEY_CAPITALIZE)
          *static_cast<char *>(vessa_attrs_find(attrs, CKA_VALUE)->pValue) = 'L';
        return true;
      },
      nullptr);
  CK_ATTRIBUTE *unchanged = object(MOCK_PUBLIC_KEY_CAPITALIZE);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_OK);
    for (CK_OBJECT_HANDLE h = 2; h <= 6; h++) EXPECT_EQ(entries_of(object(h)), built[h - 2]) << h;
    EXPECT_EQ(token_count(), 5u);
  }
  EXPECT_EQ(object(MOCK_PUBLIC_KEY_CAPITALIZE), unchanged) << "an unchanged default was copied";
}
