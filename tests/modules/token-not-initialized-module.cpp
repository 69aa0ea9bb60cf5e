// A third loadable module for the tests: the built mock-module-ep8.so behind a copy of its list
// whose C_GetTokenInfo clears CKF_TOKEN_INITIALIZED, so that a consumer can be tried against a
// module that differs from the mock token in exactly one answer.
#include <dlfcn.h>

#include "mock.h"

namespace {

CK_FUNCTION_LIST changed;
CK_C_GetTokenInfo real_get_token_info;

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) noexcept {
  const CK_RV rv = real_get_token_info(slot, info);
  if (rv == CKR_OK) info->flags &= ~CKF_TOKEN_INITIALIZED;
  return rv;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  if (real_get_token_info == nullptr) {
    void *real = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get =
        real ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(real, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK) return CKR_GENERAL_ERROR;
    changed = *list;
    real_get_token_info = list->C_GetTokenInfo;
    changed.C_GetTokenInfo = get_token_info;
    changed.C_GetFunctionList = C_GetFunctionList;
  }
  *ppFunctionList = &changed;
  return CKR_OK;
}
