// A second loadable module for the tests: the mock token's no-slots list behind the standard
// entry point, so that a consumer can be tried against a module with no slots and no token.
#include "mock.h"

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &mock_module_no_slots;
  return CKR_OK;
}
