// Placeholder entries until these operations land: every slot stays callable and answers
// CKR_FUNCTION_NOT_SUPPORTED. Delete this file when the real definitions arrive.
#include "mock.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {
// Answers the general, session, login and object calls of PKCS #11 with one constant, reading no
// argument and keeping no state, so call order makes no difference and null pointers or unknown
// handles get the same reply. Output parameters stay as the caller set them. The functions have C
// linkage, so a real definition linked beside its stub would clash as a duplicate symbol; each
// stub has to go when its replacement comes in.
CK_RV mock_C_Initialize(CK_VOID_PTR pInitArgs) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_Finalize(CK_VOID_PTR pReserved) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// pLabel has no length beside it because PKCS #11 fixes token labels at 32 blank-padded bytes, so
// it is not a C string.
CK_RV mock_C_InitToken__specific_args(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_InitPIN__specific_args(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SetPIN__specific_args(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// No handle is written to phSession: the caller's variable keeps its earlier value, and only the
// return value tells that no session was opened.
CK_RV mock_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_CloseSession(CK_SESSION_HANDLE hSession) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_CloseAllSessions(CK_SLOT_ID slotID) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// pPin is not read, so a right, wrong or missing PIN gives the same result, neither CKR_OK nor
// CKR_PIN_INCORRECT.
CK_RV mock_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_Logout(CK_SESSION_HANDLE hSession) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// The ulValueLen fields in pTemplate stay as passed in, so a length query with null pValue yields
// no size to allocate from.
CK_RV mock_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// pulObjectCount is not zeroed, so a loop that waits for a zero count without testing the return
// value would work from a stale number.
CK_RV mock_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_GetFunctionStatus(CK_SESSION_HANDLE hSession) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_CancelFunction(CK_SESSION_HANDLE hSession) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
}
