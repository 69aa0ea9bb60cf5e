// A consumer's view of the token: the fixtures holding the loaded module (as loaded, or
// initialised with one serial session on slot 52), torn down again after each test, and small
// helpers for byte strings, templates, logins and searches.
#ifndef VESSA_TEST_SUPPORT_TOKEN_H
#define VESSA_TEST_SUPPORT_TOKEN_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "mock.h"
#include "support.h"

using handles = std::vector<CK_OBJECT_HANDLE>;

// Byte strings: they hold zero bytes, compare whole and print readably in a failure.
using bytes = std::string;

inline bytes bytes_of(const CK_BYTE *data, CK_ULONG length) {
  return bytes(reinterpret_cast<const char *>(data), length);
}

inline CK_BYTE_PTR byte_ptr(bytes &text) { return reinterpret_cast<CK_BYTE_PTR>(text.data()); }

// A private copy of the built module under a new name, so that dlopen gives a module whose
// state is fresh even when this process has loaded the module before. Call in a child process
// (in_fresh_process): the copy stays loaded. The file itself is removed once loaded.
struct fresh_module {
  fresh_module();
  CK_FUNCTION_LIST *list = nullptr;
};

// Template entries over values the caller keeps alive.
inline CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  return {type, const_cast<void *>(value), length};
}
inline CK_ATTRIBUTE text_attr(CK_ATTRIBUTE_TYPE type, const char *text) {
  return attr(type, text, static_cast<CK_ULONG>(strlen(text)));
}
extern const CK_BBOOL ck_true;
extern const CK_BBOOL ck_false;

CK_RV login_with(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, const char *pin,
                 CK_USER_TYPE type = CKU_USER);

// Every handle a full search with tmpl hands out, in order, taken in batches of batch.
handles find_all(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl,
                 CK_ULONG batch = 100);

// The attribute's value, or "<rv>" when it cannot be read.
std::string read_attr(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type);

CK_OBJECT_HANDLE create(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session,
                        std::vector<CK_ATTRIBUTE> tmpl);

// The built module as a consumer loads it, not yet initialised: for tests of what comes before
// and around C_Initialize. Loading it again in the next test finds the same module (its state
// lasts as long as the process).
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(f, nullptr); }
  // Leaves the module uninitialised for the next test, whatever this one did.
  void TearDown() override {
    if (f != nullptr) f->C_Finalize(nullptr);
  }

  loaded_module m;
  CK_FUNCTION_LIST *f = m.list;
};

// The module initialised, with one serial session on slot 52 open.
class TokenTest : public ModuleTest {
 protected:
  void SetUp() override {
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    session = open_session();
  }

  CK_SESSION_HANDLE open_session(CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, flags, nullptr, nullptr, &handle), CKR_OK);
    return handle;
  }
  CK_RV login(const char *pin = "plum") { return login_with(f, session, pin); }
  // A login of the given type with the initial PIN, on this session unless another is named.
  CK_RV login(CK_USER_TYPE type, CK_SESSION_HANDLE on = 0) {
    return login_with(f, on != 0 ? on : session, "plum", type);
  }

  CK_SESSION_HANDLE session = 0;
};

#endif  // VESSA_TEST_SUPPORT_TOKEN_H
