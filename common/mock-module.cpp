// The mock token's function list and its one-time set-up.
#include <pthread.h>

#include "mock-private.h"

using namespace vessa::token;

// Needs no earlier set-up, since lock_token runs it when missing. Calls nest: after two locks, the
// first unlock only brings the depth from 2 to 1.
void mock_module_lock(void) noexcept { vessa::token::lock_token(); }
// For the holding thread only, once per lock: the depth is lowered without checking who calls.
void mock_module_unlock(void) noexcept { vessa::token::unlock_token(); }

bool mock_module_init(void) noexcept {
  vessa::token::set_up_locks();
  return true;
}

CK_RV mock_C_GetFunctionList_not_supported(CK_FUNCTION_LIST_PTR_PTR) noexcept {
  VESSA_UNREACHABLE_REPORT("mock_C_GetFunctionList_not_supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Entries are matched to the members of CK_FUNCTION_LIST by position alone. Many share a
// signature, such as C_EncryptUpdate and C_DecryptUpdate, so swapping two would still compile.
constinit CK_FUNCTION_LIST mock_module = {
    {2, 40},
    mock_C_Initialize,
    mock_C_Finalize,
    mock_C_GetInfo,
    mock_C_GetFunctionList_not_supported,
    mock_C_GetSlotList,
    mock_C_GetSlotInfo,
    mock_C_GetTokenInfo,
    mock_C_GetMechanismList,
    mock_C_GetMechanismInfo,
    mock_C_InitToken__specific_args,
    mock_C_InitPIN__specific_args,
    mock_C_SetPIN__specific_args,
    mock_C_OpenSession,
    mock_C_CloseSession,
    mock_C_CloseAllSessions,
    mock_C_GetSessionInfo,
    mock_C_GetOperationState,
    mock_C_SetOperationState,
    mock_C_Login,
    mock_C_Logout,
    mock_C_CreateObject,
    mock_C_CopyObject,
    mock_C_DestroyObject,
    mock_C_GetObjectSize,
    mock_C_GetAttributeValue,
    mock_C_SetAttributeValue,
    mock_C_FindObjectsInit,
    mock_C_FindObjects,
    mock_C_FindObjectsFinal,
    mock_C_EncryptInit,
    mock_C_Encrypt,
    mock_C_EncryptUpdate,
    mock_C_EncryptFinal,
    mock_C_DecryptInit,
    mock_C_Decrypt,
    mock_C_DecryptUpdate,
    mock_C_DecryptFinal,
    mock_C_DigestInit,
    mock_C_Digest,
    mock_C_DigestUpdate,
    mock_C_DigestKey,
    mock_C_DigestFinal,
    mock_C_SignInit,
    mock_C_Sign,
    mock_C_SignUpdate,
    mock_C_SignFinal,
    mock_C_SignRecoverInit,
    mock_C_SignRecover,
    mock_C_VerifyInit,
    mock_C_Verify,
    mock_C_VerifyUpdate,
    mock_C_VerifyFinal,
    mock_C_VerifyRecoverInit,
    mock_C_VerifyRecover,
    mock_C_DigestEncryptUpdate,
    mock_C_DecryptDigestUpdate,
    mock_C_SignEncryptUpdate,
    mock_C_DecryptVerifyUpdate,
    mock_C_GenerateKey,
    mock_C_GenerateKeyPair,
    mock_C_WrapKey,
    mock_C_UnwrapKey,
    mock_C_DeriveKey,
    mock_C_SeedRandom,
    mock_C_GenerateRandom,
    mock_C_GetFunctionStatus,
    mock_C_CancelFunction,
    mock_C_WaitForSlotEvent,
};
