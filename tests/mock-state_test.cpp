// The token's module state linked directly: default objects, the module-level hooks, the
// object walk, the handle counter at its limits, and every path where memory runs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "attrs.h"
#include "mock-private.h"
#include "mock.h"
#include "support.h"

using namespace vessa::token;

namespace {

std::string precond(const char *text, const char *fn) {
  return std::string("vessa: '") + text + "' not true at " + fn + "\n";
}

CK_UTF8CHAR_PTR utf8(const char *text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

// An attribute array entry by entry: its type and its value bytes ("<null N>" when the value
// pointer is null).
using entries = std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>>;

entries entries_of(const CK_ATTRIBUTE *attrs) {
  entries out;
  for (; !vessa_attrs_terminator(attrs); attrs++) {
    out.emplace_back(attrs->type, attrs->pValue == nullptr
                                      ? "<null " + std::to_string(attrs->ulValueLen) + ">"
                                      : std::string(static_cast<const char *>(attrs->pValue),
                                                    attrs->ulValueLen));
  }
  return out;
}

std::string ulong_bytes(CK_ULONG value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}
const std::string yes(1, '\1'), no(1, '\0');
CK_BBOOL truth = CK_TRUE;

struct visit {
  CK_OBJECT_HANDLE handle;
  CK_ATTRIBUTE *attrs;
};

bool collect(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *data) {
  static_cast<std::vector<visit> *>(data)->push_back({handle, attrs});
  return true;
}

std::vector<visit> walk(CK_SESSION_HANDLE session) {
  std::vector<visit> seen;
  mock_module_enumerate_objects(session, collect, &seen);
  return seen;
}

std::vector<CK_OBJECT_HANDLE> handles_of(std::vector<visit> seen, bool sorted = true) {
  std::vector<CK_OBJECT_HANDLE> out;
  for (const visit &v : seen) out.push_back(v.handle);
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_module_reset();
    ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  }
  // The teardown behind C_Finalize, without its report when a test left the module
  // uninitialised.
  void TearDown() override { mock_module_reset(); }

  mock_session *sess() {
    mock_session *found = nullptr;
    EXPECT_EQ(find_session(session, &found), CKR_OK);
    return found;
  }
  CK_ATTRIBUTE *object(CK_OBJECT_HANDLE handle) {
    CK_ATTRIBUTE *attrs = nullptr;
    EXPECT_EQ(lookup_object(sess(), handle, &attrs, nullptr), CKR_OK);
    return attrs;
  }
  unsigned int token_count() { return the_objects ? vessa_dict_size(the_objects) : 0; }
  unsigned int session_count() { return vessa_dict_size(sess()->objects); }

  CK_SESSION_HANDLE session = 0;
};

}  // namespace

// The default objects hold exactly these attributes, in this order.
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
  mock_module_add_object(52, mine);
  const CK_OBJECT_HANDLE added = before + 1;
  ASSERT_EQ(unique_identifier, added);
  CK_ATTRIBUTE *stored = object(added);
  EXPECT_NE(stored, mine);
  EXPECT_EQ(entries_of(stored), entries_of(mine));
  memcpy(mine[0].pValue, "ADDED", 5);  // the caller's array stays the caller's
  EXPECT_EQ(entries_of(stored), (entries{{CKA_LABEL, "added"}}));

  mock_module_take_object(52, mine);
  EXPECT_EQ(object(added + 1), mine);  // now the token's

  CK_ATTRIBUTE *spare = vessa_attrs_dup(label);
  const unsigned int count = token_count();
  {
    stderr_capture err;
    mock_module_add_object(134, spare);
    mock_module_add_object(52, nullptr);
    mock_module_take_object(52, nullptr);
    mock_module_take_object(134, spare);  // takes spare over even while refusing it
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
    mock_module_add_object(52, stored);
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
  ASSERT_EQ(the_objects, nullptr);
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
  EXPECT_EQ(the_sessions, nullptr);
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
  ASSERT_EQ(find_session(few, &kept), CKR_OK);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(mock_C_CreateObject(few, nullptr, 0, &h), CKR_OK);
  ASSERT_EQ(mock_C_CloseSession(few), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
  mock_session *reused = nullptr;
  ASSERT_EQ(find_session(next, &reused), CKR_OK);
  EXPECT_EQ(reused, kept);
  EXPECT_EQ(vessa_dict_size(reused->objects), 0u);
  EXPECT_EQ(reused->objects->bucket_count, 9u);
  EXPECT_EQ(handles_of(walk(next)), (std::vector<CK_OBJECT_HANDLE>{2, 3, 4, 5, 6}));

  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &many), CKR_OK);
  for (int i = 0; i < 20; i++) ASSERT_EQ(mock_C_CreateObject(many, nullptr, 0, &h), CKR_OK);
  mock_session *grown = nullptr;
  ASSERT_EQ(find_session(many, &grown), CKR_OK);
  ASSERT_GT(grown->objects->bucket_count, 9u);
  ASSERT_EQ(mock_C_CloseSession(many), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
  mock_session *fresh = nullptr;
  ASSERT_EQ(find_session(next, &fresh), CKR_OK);
  EXPECT_EQ(fresh->objects->bucket_count, 9u);
  EXPECT_EQ(vessa_dict_size(fresh->objects), 0u);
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
  const unsigned int sessions = vessa_dict_size(the_sessions);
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
  EXPECT_EQ(vessa_dict_size(the_sessions), sessions);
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
    if (the_sessions != nullptr && vessa_dict_size(the_sessions) == 0) {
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
  mock_module_reset();
  {
    failing_allocator fail(1, true);
    EXPECT_EQ(mock_C_Initialize(nullptr), CKR_HOST_MEMORY);
  }
  EXPECT_FALSE(mock_module_initialized());
  EXPECT_EQ(the_sessions, nullptr);
  ASSERT_NE(the_pin, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(the_pin), n_the_pin), "plum");
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
            CKR_CRYPTOKI_NOT_INITIALIZED);

  // The token store: reported, and the token has no token objects.
  ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(mock_C_Finalize(nullptr), CKR_OK);
  {
    failing_allocator fail(3, true);  // the PIN, then the session table's two blocks
    stderr_capture err;
    EXPECT_EQ(mock_C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(err.text(), precond("the_objects != NULL", "module_reset_objects"));
  }
  EXPECT_EQ(the_objects, nullptr);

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
  vessa_dict_free(the_objects);
  the_objects = nullptr;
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
  const unsigned int sessions = vessa_dict_size(the_sessions);
  CK_SESSION_HANDLE s = 77;
  each_allocation_failing(
      [&] { return mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s); },
      [&] {
        EXPECT_EQ(vessa_dict_size(the_sessions), sessions);
        EXPECT_EQ(s, 77u);
      });
  EXPECT_EQ(vessa_dict_size(the_sessions), sessions + 1);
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

namespace {

// What a search must find, worked out from the stores themselves (not through the hooks, which
// make every index be rebuilt): the first entry of each template type, by length and bytes; a
// private object only while logged in; ascending handles.
std::vector<CK_OBJECT_HANDLE> expected_matches(mock_session *sess,
                                               const std::vector<CK_ATTRIBUTE> &tmpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  for (vessa_dict *store : {the_objects, sess->objects}) {
    if (store == nullptr) continue;
    vessa_dict_iter iter;
    void *key;
    void *value;
    vessa_dict_iterate(store, &iter);
    while (vessa_dict_next(&iter, &key, &value)) {
      CK_ATTRIBUTE *attrs = static_cast<CK_ATTRIBUTE *>(value);
      bool match = true;
      for (const CK_ATTRIBUTE &want : tmpl) {
        const CK_ATTRIBUTE *have = vessa_attrs_find(attrs, want.type);
        match = have != nullptr && have->ulValueLen == want.ulValueLen &&
                (want.ulValueLen == 0 || (have->pValue != nullptr && want.pValue != nullptr &&
                                          memcmp(have->pValue, want.pValue, want.ulValueLen) == 0));
        if (!match) break;
      }
      CK_BBOOL is_private = CK_FALSE;
      if (!logged_in && vessa_attrs_find_bool(attrs, CKA_PRIVATE, &is_private) && is_private)
        match = false;
      if (match) out.push_back(reinterpret_cast<CK_OBJECT_HANDLE>(key));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<CK_OBJECT_HANDLE> searched(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  EXPECT_EQ(mock_C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK);
  CK_OBJECT_HANDLE got[7];
  CK_ULONG count = 0;
  do {
    EXPECT_EQ(mock_C_FindObjects(session, got, 7, &count), CKR_OK);
    out.insert(out.end(), got, got + count);
  } while (count > 0);
  EXPECT_EQ(mock_C_FindObjectsFinal(session), CKR_OK);
  return out;
}

char long_a[] = "a label longer than the thirty-two bytes hashed: A";
char long_b[] = "a label longer than the thirty-two bytes hashed: B";
CK_OBJECT_CLASS data_class = CKO_DATA;
CK_BBOOL falsity = CK_FALSE;

// Templates that split the objects below in different ways, the empty one included.
const std::vector<std::vector<CK_ATTRIBUTE>> probe_templates = {
    {},
    {{CKA_LABEL, const_cast<char *>("a"), 1}},
    {{CKA_LABEL, const_cast<char *>("b"), 1}},
    {{CKA_LABEL, long_a, sizeof long_a - 1}},
    {{CKA_TOKEN, &truth, 1}},
    {{CKA_PRIVATE, &truth, 1}},
    {{CKA_CLASS, &data_class, sizeof data_class}, {CKA_LABEL, const_cast<char *>("a"), 1}},
    {{CKA_ID, nullptr, 0}},
    {{CKA_VALUE, const_cast<char *>("fabricate"), 9}},
    {{CKA_LABEL, nullptr, 1}},  // bytes missing: matches nothing
};

}  // namespace

// The search reads an index beside each store. After every kind of change the token makes
// (create, copy, set, destroy, keys made, taken and added objects, a reset, closing a session),
// and after changes it did not make (arrays changed in place by a walk's callback, a store
// changed directly), every template finds exactly what the stores hold. The token's own
// changes keep the index in step without a rebuild.
TEST_F(State, SearchIndexFollowsEveryChange) {
  auto check = [&](const char *step, bool in_step) {
    SCOPED_TRACE(step);
    for (const auto &tmpl : probe_templates)
      ASSERT_EQ(searched(session, tmpl), expected_matches(sess(), tmpl));
    // Lookups, answered by the indexes when in step, as the stores answer them.
    for (CK_OBJECT_HANDLE h = 0; h <= unique_identifier + 2; h++) {
      SCOPED_TRACE(h);
      CK_ATTRIBUTE *want = nullptr;
      vessa_dict *want_table = the_objects;
      if (the_objects != nullptr)
        want = static_cast<CK_ATTRIBUTE *>(vessa_dict_get(the_objects, handle_key(h)));
      if (want == nullptr) {
        want_table = sess()->objects;
        want = static_cast<CK_ATTRIBUTE *>(vessa_dict_get(want_table, handle_key(h)));
      }
      CK_BBOOL is_private = CK_FALSE;
      const CK_RV want_rv =
          want == nullptr ? CKR_OBJECT_HANDLE_INVALID
          : !logged_in && vessa_attrs_find_bool(want, CKA_PRIVATE, &is_private) && is_private
              ? CKR_USER_NOT_LOGGED_IN
              : CKR_OK;
      CK_ATTRIBUTE *got = nullptr;
      vessa_dict *table = nullptr;
      ASSERT_EQ(lookup_object(sess(), h, &got, &table), want_rv);
      if (want_rv == CKR_OK) {
        EXPECT_EQ(got, want);
        EXPECT_EQ(table, want_table);
      }
    }
    if (in_step) {
      EXPECT_EQ(sess()->index.version, sess()->objects->version);
      EXPECT_EQ(token_index.version, the_objects->version);
    }
  };
  auto make = [&](const char *label, bool on_token, bool is_private = false) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data_class, sizeof data_class},
                           {CKA_LABEL, const_cast<char *>(label), strlen(label)},
                           {CKA_TOKEN, on_token ? &truth : &falsity, 1},
                           {CKA_PRIVATE, is_private ? &truth : &falsity, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(mock_C_CreateObject(session, tmpl, 4, &h), CKR_OK);
    return h;
  };
  check("defaults", false);
  std::vector<CK_OBJECT_HANDLE> own;
  for (int i = 0; i < 40; i++) own.push_back(make(i % 3 ? "a" : "b", false));
  const CK_OBJECT_HANDLE token_a = make("a", true), long_one = make(long_a, false);
  check("created", true);
  ASSERT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_OK);
  const CK_OBJECT_HANDLE secret = make("a", false, true);
  check("private object, logged in", true);
  ASSERT_EQ(mock_C_Logout(session), CKR_OK);
  check("logged out", true);

  CK_ATTRIBUTE to_b = {CKA_LABEL, const_cast<char *>("b"), 1};
  CK_ATTRIBUTE to_long_b = {CKA_LABEL, long_b, sizeof long_b - 1};
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(mock_C_CopyObject(session, own[1], &to_b, 1, &copy), CKR_OK);
  ASSERT_EQ(mock_C_CopyObject(session, token_a, nullptr, 0, &copy), CKR_OK);
  check("copied", true);
  ASSERT_EQ(mock_C_SetAttributeValue(session, own[2], &to_b, 1), CKR_OK);
  ASSERT_EQ(mock_C_SetAttributeValue(session, token_a, &to_b, 1), CKR_OK);
  ASSERT_EQ(mock_C_SetAttributeValue(session, long_one, &to_long_b, 1), CKR_OK);
  check("set", true);
  for (size_t i = 0; i < own.size(); i += 2)
    ASSERT_EQ(mock_C_DestroyObject(session, own[i]), CKR_OK);
  ASSERT_EQ(mock_C_DestroyObject(session, copy), CKR_OK);
  check("destroyed", true);
  // Enough destroyed records for the index to drop them.
  for (size_t i = 1; i < own.size(); i += 2)
    ASSERT_EQ(mock_C_DestroyObject(session, own[i]), CKR_OK);
  own.clear();
  for (int i = 0; i < 5; i++) own.push_back(make("a", false));
  check("compacted", true);

  CK_MECHANISM generate = {CKM_MOCK_GENERATE, const_cast<char *>("generate"), 9};
  CK_MECHANISM derive = {CKM_MOCK_DERIVE, const_cast<char *>("derive"), 6};
  CK_MECHANISM wrap = {CKM_MOCK_WRAP, const_cast<char *>("wrap"), 4};
  CK_ATTRIBUTE key_tmpl[] = {{CKA_LABEL, const_cast<char *>("a"), 1}, {CKA_TOKEN, &truth, 1}};
  CK_OBJECT_HANDLE k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0;
  ASSERT_EQ(mock_C_GenerateKey(session, &generate, key_tmpl, 2, &k1), CKR_OK);
  ASSERT_EQ(mock_C_GenerateKeyPair(session, &generate, key_tmpl, 1, key_tmpl, 2, &k2, &k3), CKR_OK);
  ASSERT_EQ(mock_C_DeriveKey(session, &derive, MOCK_PUBLIC_KEY_CAPITALIZE, key_tmpl, 1, &k4),
            CKR_OK);
  ASSERT_EQ(mock_C_UnwrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE,
                             reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>("lemon")), 5,
                             key_tmpl, 2, &k5),
            CKR_OK);
  check("keys made", true);

  CK_ATTRIBUTE added[] = {{CKA_LABEL, const_cast<char *>("a"), 1}, {CKA_INVALID, nullptr, 0}};
  mock_module_add_object(MOCK_SLOT_ONE_ID, added);
  mock_module_take_object(MOCK_SLOT_ONE_ID, vessa_attrs_dup(added));
  check("added and taken", true);

  // A walk's callback may change any array in place: here "a" labels become "b".
  mock_module_enumerate_objects(
      session,
      [](CK_OBJECT_HANDLE, CK_ATTRIBUTE *attrs, void *) {
        CK_ATTRIBUTE *label = vessa_attrs_find(attrs, CKA_LABEL);
        if (label != nullptr && label->ulValueLen == 1) *static_cast<char *>(label->pValue) = 'b';
        return true;
      },
      nullptr);
  check("changed in place by a walk", false);
  // Changed behind the token's back: the store's version tells.
  ASSERT_TRUE(vessa_dict_remove(sess()->objects, handle_key(own[0])));
  ASSERT_TRUE(vessa_dict_remove(the_objects, handle_key(k1)));
  check("changed directly", false);
  ASSERT_EQ(mock_C_DestroyObject(session, secret), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(mock_C_DestroyObject(session, own[1]), CKR_OK);
  check("destroyed after a rebuild", true);

  // A new session, maybe in the record of a closed one, and a reset token.
  CK_SESSION_HANDLE closed = session;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  ASSERT_EQ(mock_C_CloseSession(closed), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  make("a", false);
  check("session closed and reused", false);
  mock_module_reset();
  ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  make("b", true);
  check("reset", false);
}

// A long run of mixed changes, each followed by the searches: the records' order, the destroyed
// records and their removal must never lose or invent a match.
TEST_F(State, SearchIndexStaysExactThroughALongRun) {
  std::vector<CK_OBJECT_HANDLE> live;
  uint64_t state = 12345;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  const char *labels[] = {"a", "b", long_a, long_b};
  for (int step = 0; step < 600; step++) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const uint64_t op = live.empty() ? 0 : next(10);
    if (op < 5) {
      const char *label = labels[next(4)];
      CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, const_cast<char *>(label), strlen(label)},
                             {CKA_TOKEN, next(4) == 0 ? &truth : &falsity, 1}};
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(mock_C_CreateObject(session, tmpl, 2, &h), CKR_OK);
      live.push_back(h);
    } else if (op < 8) {
      const size_t at = next(live.size());
      ASSERT_EQ(mock_C_DestroyObject(session, live[at]), CKR_OK);
      live.erase(live.begin() + at);
    } else {
      const char *label = labels[next(4)];
      CK_ATTRIBUTE change = {CKA_LABEL, const_cast<char *>(label), strlen(label)};
      ASSERT_EQ(mock_C_SetAttributeValue(session, live[next(live.size())], &change, 1), CKR_OK);
    }
    for (size_t t = 1; t <= 3; t++)
      ASSERT_EQ(searched(session, probe_templates[t]),
                expected_matches(sess(), probe_templates[t]));
  }
  EXPECT_EQ(sess()->index.version, sess()->objects->version);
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
