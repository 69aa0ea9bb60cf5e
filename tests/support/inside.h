// The token seen from inside, for the tests of its own modules: a fixture with the token reset,
// initialised and one session open (reset again after each test), and helpers that read its
// stores and walk its objects.
#ifndef VESSA_TEST_SUPPORT_INSIDE_H
#define VESSA_TEST_SUPPORT_INSIDE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "attrs.h"
#include "mock-private.h"
#include "mock.h"

namespace inside {

using namespace vessa::token;

inline CK_UTF8CHAR_PTR utf8(const char *text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

// An attribute array entry by entry: its type and its value bytes ("<null N>" when the value
// pointer is null).
using entries = std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>>;

inline entries entries_of(const CK_ATTRIBUTE *attrs) {
  entries out;
  for (; !vessa_attrs_terminator(attrs); attrs++) {
    out.emplace_back(attrs->type, attrs->pValue == nullptr
                                      ? "<null " + std::to_string(attrs->ulValueLen) + ">"
                                      : std::string(static_cast<const char *>(attrs->pValue),
                                                    attrs->ulValueLen));
  }
  return out;
}

inline CK_BBOOL truth = CK_TRUE;

struct visit {
  CK_OBJECT_HANDLE handle;
  CK_ATTRIBUTE *attrs;
};

inline bool collect(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *data) {
  static_cast<std::vector<visit> *>(data)->push_back({handle, attrs});
  return true;
}

inline std::vector<visit> walk(CK_SESSION_HANDLE session) {
  std::vector<visit> seen;
  mock_module_enumerate_objects(session, collect, &seen);
  return seen;
}

inline std::vector<CK_OBJECT_HANDLE> handles_of(std::vector<visit> seen, bool sorted = true) {
  std::vector<CK_OBJECT_HANDLE> out;
  for (const visit &v : seen) out.push_back(v.handle);
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

class TokenInside : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_module_reset();
    ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  }
  // The teardown behind C_Finalize, without its report when a test left the module
  // uninitialised.
  void TearDown() override { mock_module_reset(); }

  // The helpers read the token's state as its calls do: under its lock.
  mock_session *sess() {
    token_lock hold;
    mock_session *found = nullptr;
    EXPECT_EQ(find_session(session, &found), CKR_OK);
    return found;
  }
  CK_ATTRIBUTE *object(CK_OBJECT_HANDLE handle) {
    token_lock hold;
    CK_ATTRIBUTE *attrs = nullptr;
    EXPECT_EQ(lookup_object(sess(), handle, &attrs, nullptr), CKR_OK);
    return attrs;
  }
  unsigned int token_count() { return the_objects.size(); }
  unsigned int session_count() { return sess()->objects.size(); }

  CK_SESSION_HANDLE session = 0;
};

}  // namespace inside

using namespace inside;

#endif  // VESSA_TEST_SUPPORT_INSIDE_H
