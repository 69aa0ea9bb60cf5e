/*
 * Reaches the token through its PKCS #11 function list, either from a privately loaded copy of the
 * module or from one the caller passes in. Failed calls while loading, searching or creating are
 * recorded without stopping the test; login_with and read_attr hand the result back instead.
 */
#include "token.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

const CK_BBOOL ck_true = CK_TRUE;
const CK_BBOOL ck_false = CK_FALSE;

fresh_module::fresh_module() {
  const module_copy copy;  // removed once loaded
  if (copy.path.empty()) return;
  void *handle = dlopen(copy.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen " << copy.path << ": " << dlerror();
    return;
  }
  auto get =
      reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
  if (get == nullptr || get(&list) != CKR_OK) {
    ADD_FAILURE() << "no function list from the copy";
    // A failed call may already have written list, so null stays the one sign of failure.
    list = nullptr;
  }
}

CK_RV login_with(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, const char *pin,
                 CK_USER_TYPE type) {
  // strlen needs a non-null pin and stops at its first zero byte.
  return f->C_Login(session, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                    static_cast<CK_ULONG>(strlen(pin)));
}

handles find_all(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl,
                 CK_ULONG batch) {
  handles found;
  EXPECT_EQ(f->C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> got(batch);
  for (;;) {
    // Reset each round, so a failing call that leaves it alone ends the loop.
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjects(session, got.data(), batch, &count), CKR_OK);
    // Only an empty batch ends the search: five matches in batches of 2 come as 2, 2, 1, 0.
    if (count == 0) break;
    found.insert(found.end(), got.begin(), got.begin() + count);
  }
  EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
  return found;
}

std::string read_attr(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type) {
  // A null pValue asks for the length alone, which sizes the buffer for the second call.
  CK_ATTRIBUTE query = {type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(session, object, &query, 1);
  if (rv != CKR_OK) return "<" + rv_name(rv) + ">";
  std::string value(query.ulValueLen, '\0');
  query.pValue = value.data();
  rv = f->C_GetAttributeValue(session, object, &query, 1);
  if (rv != CKR_OK) return "<" + rv_name(rv) + ">";
  return value;
}

CK_OBJECT_HANDLE create(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session,
                        std::vector<CK_ATTRIBUTE> tmpl) {
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(f->C_CreateObject(session, tmpl.data(), tmpl.size(), &handle), CKR_OK);
  return handle;
}
