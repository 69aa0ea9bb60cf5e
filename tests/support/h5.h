// A consumer's view of the token for the operation tests: the loaded module, initialised, with
// one serial session open on slot 52, torn down again after each test.
#ifndef VESSA_TEST_SUPPORT_H5_H
#define VESSA_TEST_SUPPORT_H5_H

#include <gtest/gtest.h>

#include <string>

#include "mock.h"  // the slot and default-object numbers
#include "support.h"

// Byte strings: they hold zero bytes, compare whole and print readably in a failure.
using bytes = std::string;

inline bytes bytes_of(const CK_BYTE *data, CK_ULONG length) {
  return bytes(reinterpret_cast<const char *>(data), length);
}

inline CK_BYTE_PTR byte_ptr(bytes &text) { return reinterpret_cast<CK_BYTE_PTR>(text.data()); }

class ConsumerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(module.list, nullptr);
    f = module.list;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    session = open_session();
  }

  void TearDown() override {
    if (f != nullptr) f->C_Finalize(nullptr);
  }

  CK_SESSION_HANDLE open_session() {
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &handle),
              CKR_OK);
    return handle;
  }

  CK_RV login(CK_USER_TYPE type = CKU_USER, CK_SESSION_HANDLE on = 0) {
    static CK_UTF8CHAR pin[] = {'p', 'l', 'u', 'm'};
    return f->C_Login(on != 0 ? on : session, type, pin, sizeof pin);
  }

  loaded_module module;
  CK_FUNCTION_LIST *f = nullptr;
  CK_SESSION_HANDLE session = 0;
};

#endif  // VESSA_TEST_SUPPORT_H5_H
