// The no-slots function lists, their refusing variants, and the failing variants that code
// linking the mock token places into lists of its own.
#include "debug.h"
#include "mock.h"

namespace {

// A refusing variant's one check: the argument it needs (a pointer, or a length) must be given.
// fn is the variant's own name, for the report.
template <typename T>
CK_RV refuse(const char *fn, const char *text, T needed, CK_RV result) noexcept {
  VESSA_PRECOND_AT(needed, text, fn, CKR_ARGUMENTS_BAD);
  return result;
}

}  // namespace

// The variants ignore every argument but the one their row checks, and the forwarders drop self.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

#define WITH_SELF(...) (vessa_x_function_list * self, __VA_ARGS__)
#define BOTH_FORMS(op, suffix, params, body)                     \
  CK_RV mock_C_##op##__##suffix params noexcept { return body; } \
  CK_RV mock_X_##op##__##suffix WITH_SELF params noexcept { return body; }
#define NO_SLOTS(op, suffix, result, params) BOTH_FORMS(op, suffix, params, result)
#define NO_SLOTS_CHECKED(op, suffix, result, argument, text, params) \
  BOTH_FORMS(op, suffix, params, refuse(__func__, text, argument, result))
#define NO_SLOTS_STANDARD(op, suffix, result, params) \
  CK_RV mock_C_##op##__##suffix params noexcept { return result; }
// tokenPresent is ignored and the list itself never written: there is nothing to list.
#define NO_SLOTS_EMPTY(op, suffix, count, text, params)       \
  CK_RV mock_C_##op##__##suffix params noexcept {             \
    VESSA_PRECOND(count != nullptr, text, CKR_ARGUMENTS_BAD); \
    *count = 0;                                               \
    return CKR_OK;                                            \
  }
#include "mock-no-slots.inc"
#undef NO_SLOTS
#undef NO_SLOTS_CHECKED
#undef NO_SLOTS_STANDARD
#undef NO_SLOTS_EMPTY
#undef BOTH_FORMS
#undef WITH_SELF

CK_RV mock_X_GetSlotList__no_tokens(vessa_x_function_list *self, CK_BBOOL tokenPresent,
                                    CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) noexcept {
  return mock_C_GetSlotList__no_tokens(tokenPresent, pSlotList, pulCount);
}

CK_RV mock_X_Initialize(vessa_x_function_list *self, CK_VOID_PTR pInitArgs) noexcept {
  return mock_C_Initialize(pInitArgs);
}

CK_RV mock_X_Finalize(vessa_x_function_list *self, CK_VOID_PTR pReserved) noexcept {
  return mock_C_Finalize(pReserved);
}

CK_RV mock_X_GetInfo(vessa_x_function_list *self, CK_INFO_PTR pInfo) noexcept {
  return mock_C_GetInfo(pInfo);
}

CK_RV mock_C_Initialize__fails(CK_VOID_PTR pInitArgs) noexcept { return CKR_FUNCTION_FAILED; }

CK_RV mock_X_Initialize__fails(vessa_x_function_list *self, CK_VOID_PTR pInitArgs) noexcept {
  return mock_C_Initialize__fails(pInitArgs);
}

CK_RV mock_C_GetSlotList__fail_first(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                     CK_ULONG_PTR pulCount) noexcept {
  return CKR_VENDOR_DEFINED;
}

CK_RV mock_C_GetAttributeValue__fail_first(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  return CKR_FUNCTION_REJECTED;
}

CK_RV mock_C_FindObjectsInit__fails(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) noexcept {
  return CKR_DEVICE_MEMORY;
}

CK_RV mock_C_OpenSession__fails(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) noexcept {
  VESSA_PRECOND(phSession != nullptr, "session", CKR_ARGUMENTS_BAD);
  return CKR_DEVICE_ERROR;
}

CK_RV mock_C_FindObjects__fails(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) noexcept {
  VESSA_PRECOND(pulObjectCount != nullptr, "count", CKR_ARGUMENTS_BAD);
  return CKR_DEVICE_REMOVED;
}

#pragma GCC diagnostic pop

// The size query goes through; a consumer that goes on to fetch the list is refused.
CK_RV mock_C_GetSlotList__fail_late(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                    CK_ULONG_PTR pulCount) noexcept {
  if (pSlotList != nullptr) return CKR_VENDOR_DEFINED;
  return mock_C_GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV mock_C_GetTokenInfo__not_initialized(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) noexcept {
  const CK_RV rv = mock_C_GetTokenInfo(slotID, pInfo);
  if (rv == CKR_OK) pInfo->flags &= ~CKF_TOKEN_INITIALIZED;
  return rv;
}

// Sizes are answered; the first entry with a buffer fails the call before anything is written.
// The template is checked here because the entries are read before the normal operation sees
// them.
CK_RV mock_C_GetAttributeValue__fail_late(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  for (CK_ULONG i = 0; i < ulCount; i++) {
    if (pTemplate[i].pValue != nullptr) return CKR_FUNCTION_FAILED;
  }
  return mock_C_GetAttributeValue(hSession, hObject, pTemplate, ulCount);
}

// Both lists are built from the same rows, in member order (designators must follow it).
#define STANDARD_ENTRY(op, suffix, ...) .C_##op = mock_C_##op##__##suffix,
#define X_ENTRY(op, suffix, ...) .C_##op = mock_X_##op##__##suffix,

constinit CK_FUNCTION_LIST mock_module_no_slots = {
    .version = {2, 40},
    .C_Initialize = mock_C_Initialize,
    .C_Finalize = mock_C_Finalize,
    .C_GetInfo = mock_C_GetInfo,
    .C_GetFunctionList = mock_C_GetFunctionList_not_supported,
#define NO_SLOTS STANDARD_ENTRY
#define NO_SLOTS_CHECKED STANDARD_ENTRY
#define NO_SLOTS_EMPTY STANDARD_ENTRY
#define NO_SLOTS_STANDARD STANDARD_ENTRY
#include "mock-no-slots.inc"
#undef NO_SLOTS
#undef NO_SLOTS_CHECKED
#undef NO_SLOTS_EMPTY
#undef NO_SLOTS_STANDARD
};

constinit vessa_x_function_list mock_x_module_no_slots = {
    .version = {2, 40},
    .C_Initialize = mock_X_Initialize,
    .C_Finalize = mock_X_Finalize,
    .C_GetInfo = mock_X_GetInfo,
#define NO_SLOTS X_ENTRY
#define NO_SLOTS_CHECKED X_ENTRY
#define NO_SLOTS_EMPTY X_ENTRY
#define NO_SLOTS_STANDARD(...)  // no member in the self-passing list
#include "mock-no-slots.inc"
#undef NO_SLOTS
#undef NO_SLOTS_CHECKED
#undef NO_SLOTS_EMPTY
#undef NO_SLOTS_STANDARD
};

// Designators follow member order and name no member twice, so a row left out would leave its
// member null unnoticed: count the entries. The lists hold 4 and 3 entries of their own.
#define ONE(...) +1
#define NO_SLOTS ONE
#define NO_SLOTS_CHECKED ONE
#define NO_SLOTS_EMPTY ONE
#define NO_SLOTS_STANDARD ONE
constexpr int standard_rows = 0
#include "mock-no-slots.inc"
    ;
#undef NO_SLOTS_STANDARD
#define NO_SLOTS_STANDARD(...)
constexpr int x_rows = 0
#include "mock-no-slots.inc"
    ;
#undef NO_SLOTS
#undef NO_SLOTS_CHECKED
#undef NO_SLOTS_EMPTY
#undef NO_SLOTS_STANDARD
static_assert(4 + standard_rows == 0 VESSA_CK_FUNCTIONS(ONE), "a member of the list has no row");
static_assert(3 + x_rows == 0 VESSA_CK_X_FUNCTIONS(ONE), "a member of the X list has no row");
#undef ONE
