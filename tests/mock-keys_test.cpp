// What a consumer cannot see of the key calls: the order of a new key's attributes, and running
// out of memory while a key is built or stored. Links the token directly, so that its
// allocations can be made to fail.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "attrs.h"
#include "mock.h"
#include "support.h"

namespace {

char generate_param[] = "generate";
char wrap_param[] = "wrap";
char derive_param[] = "derive";
CK_MECHANISM generate{CKM_MOCK_GENERATE, generate_param, 9};
CK_MECHANISM wrap{CKM_MOCK_WRAP, wrap_param, 4};
CK_MECHANISM derive{CKM_MOCK_DERIVE, derive_param, 6};

char label_text[] = "key";
char theirs[] = "theirs";
char id_text[] = "id";
CK_BBOOL yes = CK_TRUE;

class MockKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(mock_C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
  }
  void TearDown() override { mock_C_Finalize(nullptr); }

  // Every object the session sees, token objects first, private ones included.
  std::vector<CK_OBJECT_HANDLE> objects() {
    std::vector<CK_OBJECT_HANDLE> seen;
    mock_module_enumerate_objects(
        session,
        [](CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *, void *data) {
          static_cast<std::vector<CK_OBJECT_HANDLE> *>(data)->push_back(handle);
          return true;
        },
        &seen);
    std::sort(seen.begin(), seen.end());  // the stores' own order may change as they grow
    return seen;
  }

  // The types of an object's attributes in their order, the value of its CKA_VALUE after them.
  std::vector<CK_ATTRIBUTE_TYPE> layout(CK_OBJECT_HANDLE wanted, std::string *value) {
    struct walk {
      CK_OBJECT_HANDLE wanted;
      std::vector<CK_ATTRIBUTE_TYPE> types;
      std::string *value;
    } w{wanted, {}, value};
    mock_module_enumerate_objects(
        session,
        [](CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *data) {
          auto *w = static_cast<walk *>(data);
          if (handle != w->wanted) return true;
          for (CK_ATTRIBUTE *a = attrs; !vessa_attrs_terminator(a); a++) {
            w->types.push_back(a->type);
            if (a->type == CKA_VALUE)
              w->value->assign(static_cast<const char *>(a->pValue), a->ulValueLen);
          }
          return false;
        },
        &w);
    return w.types;
  }

  CK_SESSION_HANDLE session = 0;
};

TEST_F(MockKeys, ValueTakesTheTemplatesPlaceOrComesLast) {
  CK_ATTRIBUTE with_value[] = {{CKA_LABEL, label_text, 3},
                               {CKA_VALUE, theirs, 6},
                               {CKA_INVALID, nullptr, 0},  // skipped
                               {CKA_ID, id_text, 2}};
  CK_ATTRIBUTE without_value[] = {{CKA_LABEL, label_text, 3}, {CKA_ID, id_text, 2}};
  struct {
    CK_ATTRIBUTE *tmpl;
    CK_ULONG count;
    std::vector<CK_ATTRIBUTE_TYPE> want;
  } cases[] = {
      {with_value, 4, {CKA_LABEL, CKA_VALUE, CKA_ID}},
      {without_value, 2, {CKA_LABEL, CKA_ID, CKA_VALUE}},
  };
  for (auto &c : cases) {
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(mock_C_GenerateKey(session, &generate, c.tmpl, c.count, &key), CKR_OK);
    std::string value;
    EXPECT_EQ(layout(key, &value), c.want);
    EXPECT_EQ(value, "fabricate");
  }
  EXPECT_EQ(std::string(theirs), "theirs");  // the consumer's template is left alone
}

// Each call is tried with the allocator failing after 0, 1, 2, ... successes until it succeeds:
// every failure in between must answer CKR_HOST_MEMORY, store nothing and write no handle.
TEST_F(MockKeys, RunningOutOfMemoryStoresNothingAndWritesNoHandle) {
  CK_ATTRIBUTE session_key[] = {{CKA_LABEL, label_text, 3}, {CKA_ID, id_text, 2}};
  CK_ATTRIBUTE token_key[] = {{CKA_LABEL, label_text, 3}, {CKA_TOKEN, &yes, 1}};
  char lemon[] = "lemon";
  const CK_OBJECT_HANDLE untouched = 0xDEAD;
  struct {
    const char *name;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE *, CK_OBJECT_HANDLE *)> call;
  } cases[] = {
      {"generate",
       [&](auto s, auto k, auto) { return mock_C_GenerateKey(s, &generate, session_key, 2, k); }},
      {"pair, public on the token",
       [&](auto s, auto pub, auto priv) {
         return mock_C_GenerateKeyPair(s, &generate, token_key, 2, session_key, 2, pub, priv);
       }},
      {"pair, private on the token",
       [&](auto s, auto pub, auto priv) {
         return mock_C_GenerateKeyPair(s, &generate, session_key, 2, token_key, 2, pub, priv);
       }},
      {"derive",
       [&](auto s, auto k, auto) {
         return mock_C_DeriveKey(s, &derive, MOCK_PUBLIC_KEY_CAPITALIZE, token_key, 2, k);
       }},
      {"unwrap",
       [&](auto s, auto k, auto) {
         return mock_C_UnwrapKey(s, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE,
                                 reinterpret_cast<CK_BYTE_PTR>(lemon), 5, session_key, 2, k);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CK_OBJECT_HANDLE> before = objects();
    CK_RV rv = CKR_HOST_MEMORY;
    size_t successes = 0;
    for (; rv == CKR_HOST_MEMORY && successes < 100; successes++) {
      CK_OBJECT_HANDLE first = untouched, second = untouched;
      {
        stderr_capture quiet;  // the library's own reports of each failed allocation
        failing_allocator fail(successes);
        rv = c.call(session, &first, &second);
      }
      if (rv == CKR_OK) break;
      EXPECT_EQ(rv, CKR_HOST_MEMORY) << "after " << successes << " allocations";
      EXPECT_EQ(first, untouched);
      EXPECT_EQ(second, untouched);
      EXPECT_EQ(objects(), before);
    }
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_GT(successes, 0u);  // the build allocates, so the first try cannot have succeeded
  }
}

}  // namespace
