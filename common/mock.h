/* The mock token: its function list, the module-level hooks for code that links it directly,
 * and every operation behind the list. */
#ifndef VESSA_MOCK_H
#define VESSA_MOCK_H

#include <stdbool.h>
#include <vessa/cryptoki-ext.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The token's fixed slots and default objects. */
#define MOCK_SLOT_ONE_ID 52UL  /* holds the token "TEST LABEL" */
#define MOCK_SLOT_TWO_ID 134UL /* removable-device slot without a token */

#define MOCK_DATA_OBJECT 2UL
#define MOCK_PRIVATE_KEY_CAPITALIZE 3UL
#define MOCK_PUBLIC_KEY_CAPITALIZE 4UL
#define MOCK_PRIVATE_KEY_PREFIX 5UL
#define MOCK_PUBLIC_KEY_PREFIX 6UL

/* The module's function list: version 2.40 and the 68 operations below in standard order. The
 * loadable module's C_GetFunctionList patches slots 4 and 5 of it in place. */
extern CK_FUNCTION_LIST mock_module;

/* Sets up the token's locks on the first call; later calls do nothing. Always true. Safe to
 * call from several threads at once. */
bool mock_module_init(void) VESSA_NOEXCEPT;

/* Take and release the token lock exclusively. Every operation holds the token lock for its
 * whole run, exclusively or (calls on one session that only read what other sessions see, and
 * opening or closing a session) side by side with other such calls: while a thread holds it
 * exclusively, no other thread's call starts or is half done, so a series of calls made
 * meanwhile (C_Initialize, then objects added) looks like one call to everybody else. Recursive:
 * the holder calls the operations as usual. Each lock needs its unlock on the same thread; hold it
 * briefly, since every other call waits, and never take it from inside an operation's run. */
void mock_module_lock(void) VESSA_NOEXCEPT;
void mock_module_unlock(void) VESSA_NOEXCEPT;

/* Tears the token down (as C_Finalize does) and rebuilds the five default objects; afterwards
 * the module is not initialised. */
void mock_module_reset(void) VESSA_NOEXCEPT;
/* Whether a C_Initialize succeeded and no teardown happened since. */
CK_BBOOL mock_module_initialized(void) VESSA_NOEXCEPT;
/* Adds a copy of attrs (an attribute array) as a new token object of slot 52; the caller keeps
 * attrs. Returns the new object's handle, or 0 when it was refused (with a report). */
CK_OBJECT_HANDLE mock_module_add_object(CK_SLOT_ID slot_id,
                                        const CK_ATTRIBUTE *attrs) VESSA_NOEXCEPT;
/* Adds attrs itself as a new token object of slot 52 and takes ownership of it; returns its
 * handle, or 0 when it was refused (attrs freed, with a report). */
CK_OBJECT_HANDLE mock_module_take_object(CK_SLOT_ID slot_id, CK_ATTRIBUTE *attrs) VESSA_NOEXCEPT;
/* Whether C_Initialize and mock_module_reset build the five default objects: true until
 * changed. Without them the token holds only the objects added; handles still start at 101.
 * Takes effect at the next C_Initialize or reset. */
void mock_module_set_default_objects(bool wanted) VESSA_NOEXCEPT;

/* Installs copies of the PINs the token checks: the user's (pin, length bytes; a null pin keeps
 * the one installed) and the security officer's (so_pin, so_length bytes; null: none, and
 * C_Login(CKU_SO) checks the user's PIN, as without this call). Every C_Initialize starts again
 * from the initial PIN and no SO PIN, and C_Finalize drops both. False, with a report, when the
 * token is not initialised or a copy cannot be made; the token then holds the PINs it held. */
bool mock_module_set_pins(const CK_UTF8CHAR *pin, CK_ULONG length, const CK_UTF8CHAR *so_pin,
                          CK_ULONG so_length) VESSA_NOEXCEPT;

/* Called for each object visited: its handle, its attributes and the caller's data. False stops
 * the walk. */
typedef bool (*mock_enumerator)(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *user_data);
/* Visits every token object, then (for a session handle other than 0 that names an open
 * session) that session's own objects. Private objects are visited too. func runs under the
 * token lock, held exclusively: it may change the arrays in place and call the token's
 * operations on this thread, but it must not wait for another thread that calls the token,
 * which would wait for the walk to end. */
void mock_module_enumerate_objects(CK_SESSION_HANDLE session, mock_enumerator func,
                                   void *user_data) VESSA_NOEXCEPT;

/* The operations of mock_module, in list order. */
CK_RV mock_C_Initialize(CK_VOID_PTR pInitArgs) VESSA_NOEXCEPT;
CK_RV mock_C_Finalize(CK_VOID_PTR pReserved) VESSA_NOEXCEPT;
CK_RV mock_C_GetInfo(CK_INFO_PTR pInfo) VESSA_NOEXCEPT;
CK_RV mock_C_GetFunctionList_not_supported(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) VESSA_NOEXCEPT;
CK_RV mock_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                         CK_ULONG_PTR pulCount) VESSA_NOEXCEPT;
CK_RV mock_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) VESSA_NOEXCEPT;
CK_RV mock_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) VESSA_NOEXCEPT;
CK_RV mock_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                              CK_ULONG_PTR pulCount) VESSA_NOEXCEPT;
CK_RV mock_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                              CK_MECHANISM_INFO_PTR pInfo) VESSA_NOEXCEPT;
CK_RV mock_C_InitToken__specific_args(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                      CK_UTF8CHAR_PTR pLabel) VESSA_NOEXCEPT;
CK_RV mock_C_InitPIN__specific_args(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin,
                                    CK_ULONG ulPinLen) VESSA_NOEXCEPT;
CK_RV mock_C_SetPIN__specific_args(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                                   CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                                   CK_ULONG ulNewLen) VESSA_NOEXCEPT;
CK_RV mock_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                         CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) VESSA_NOEXCEPT;
CK_RV mock_C_CloseSession(CK_SESSION_HANDLE hSession) VESSA_NOEXCEPT;
CK_RV mock_C_CloseAllSessions(CK_SLOT_ID slotID) VESSA_NOEXCEPT;
CK_RV mock_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) VESSA_NOEXCEPT;
CK_RV mock_C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                               CK_ULONG_PTR pulOperationStateLen) VESSA_NOEXCEPT;
CK_RV mock_C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                               CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                               CK_OBJECT_HANDLE hAuthenticationKey) VESSA_NOEXCEPT;
CK_RV mock_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                   CK_ULONG ulPinLen) VESSA_NOEXCEPT;
CK_RV mock_C_Logout(CK_SESSION_HANDLE hSession) VESSA_NOEXCEPT;
CK_RV mock_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE_PTR phObject) VESSA_NOEXCEPT;
CK_RV mock_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                        CK_OBJECT_HANDLE_PTR phNewObject) VESSA_NOEXCEPT;
CK_RV mock_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) VESSA_NOEXCEPT;
CK_RV mock_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ULONG_PTR pulSize) VESSA_NOEXCEPT;
CK_RV mock_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VESSA_NOEXCEPT;
CK_RV mock_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VESSA_NOEXCEPT;
CK_RV mock_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount) VESSA_NOEXCEPT;
CK_RV mock_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                         CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) VESSA_NOEXCEPT;
CK_RV mock_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) VESSA_NOEXCEPT;
CK_RV mock_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey) VESSA_NOEXCEPT;
CK_RV mock_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) VESSA_NOEXCEPT;
CK_RV mock_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                           CK_BYTE_PTR pEncryptedPart,
                           CK_ULONG_PTR pulEncryptedPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                          CK_ULONG_PTR pulLastEncryptedPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey) VESSA_NOEXCEPT;
CK_RV mock_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                     CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                     CK_ULONG_PTR pulDataLen) VESSA_NOEXCEPT;
CK_RV mock_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                           CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                           CK_ULONG_PTR pulPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                          CK_ULONG_PTR pulLastPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) VESSA_NOEXCEPT;
CK_RV mock_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) VESSA_NOEXCEPT;
CK_RV mock_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                          CK_ULONG ulPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) VESSA_NOEXCEPT;
CK_RV mock_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen) VESSA_NOEXCEPT;
CK_RV mock_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey) VESSA_NOEXCEPT;
CK_RV mock_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) VESSA_NOEXCEPT;
CK_RV mock_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                        CK_ULONG ulPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen) VESSA_NOEXCEPT;
CK_RV mock_C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) VESSA_NOEXCEPT;
CK_RV mock_C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) VESSA_NOEXCEPT;
CK_RV mock_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) VESSA_NOEXCEPT;
CK_RV mock_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) VESSA_NOEXCEPT;
CK_RV mock_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                          CK_ULONG ulPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                         CK_ULONG ulSignatureLen) VESSA_NOEXCEPT;
CK_RV mock_C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) VESSA_NOEXCEPT;
CK_RV mock_C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                           CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                           CK_ULONG_PTR pulDataLen) VESSA_NOEXCEPT;
CK_RV mock_C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG_PTR pulEncryptedPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                               CK_BYTE_PTR pEncryptedPart,
                               CK_ULONG_PTR pulEncryptedPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) VESSA_NOEXCEPT;
CK_RV mock_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                         CK_OBJECT_HANDLE_PTR phKey) VESSA_NOEXCEPT;
CK_RV mock_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                             CK_ULONG ulPublicKeyAttributeCount,
                             CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                             CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                             CK_OBJECT_HANDLE_PTR phPrivateKey) VESSA_NOEXCEPT;
CK_RV mock_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                     CK_ULONG_PTR pulWrappedKeyLen) VESSA_NOEXCEPT;
CK_RV mock_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                       CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) VESSA_NOEXCEPT;
CK_RV mock_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) VESSA_NOEXCEPT;
CK_RV mock_C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,
                        CK_ULONG ulSeedLen) VESSA_NOEXCEPT;
CK_RV mock_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                            CK_ULONG ulRandomLen) VESSA_NOEXCEPT;
CK_RV mock_C_GetFunctionStatus(CK_SESSION_HANDLE hSession) VESSA_NOEXCEPT;
CK_RV mock_C_CancelFunction(CK_SESSION_HANDLE hSession) VESSA_NOEXCEPT;
CK_RV mock_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,
                              CK_VOID_PTR pReserved) VESSA_NOEXCEPT;

/* Alternative function lists and fixed-result variants, for another entry point or for code
 * that hands them to a consumer under test. */
extern CK_FUNCTION_LIST mock_module_no_slots;
extern vessa_x_function_list mock_x_module_no_slots;

/* The refusing variants behind both lists (see mock-no-slots.inc). Each reads only the argument
 * its row names and changes no token state; the self-passing forms ignore self. */
#define VESSA_WITH_SELF(...) (vessa_x_function_list * self, __VA_ARGS__)
#define NO_SLOTS(op, suffix, result, params)           \
  CK_RV mock_C_##op##__##suffix params VESSA_NOEXCEPT; \
  CK_RV mock_X_##op##__##suffix VESSA_WITH_SELF params VESSA_NOEXCEPT;
#define NO_SLOTS_CHECKED(op, suffix, result, argument, text, params) \
  NO_SLOTS(op, suffix, result, params)
#define NO_SLOTS_EMPTY(op, suffix, count, text, params) NO_SLOTS(op, suffix, CKR_OK, params)
#define NO_SLOTS_STANDARD(op, suffix, result, params) \
  CK_RV mock_C_##op##__##suffix params VESSA_NOEXCEPT;
#include "mock-no-slots.inc"
#undef NO_SLOTS
#undef NO_SLOTS_CHECKED
#undef NO_SLOTS_EMPTY
#undef NO_SLOTS_STANDARD
#undef VESSA_WITH_SELF

/* The self-passing list's own entries: they drop self and call mock_C_Initialize,
 * mock_C_Finalize and mock_C_GetInfo, so both lists share the one token state, and reports name
 * the operation called. (mock_X_GetSlotList__no_tokens likewise calls the standard form.) */
CK_RV mock_X_Initialize(vessa_x_function_list *self, CK_VOID_PTR pInitArgs) VESSA_NOEXCEPT;
CK_RV mock_X_Finalize(vessa_x_function_list *self, CK_VOID_PTR pReserved) VESSA_NOEXCEPT;
CK_RV mock_X_GetInfo(vessa_x_function_list *self, CK_INFO_PTR pInfo) VESSA_NOEXCEPT;

/* Failing variants, for code that places them into a list of its own; no list holds them. */

/* CKR_FUNCTION_FAILED; the token stays as it was. The X form ignores self. */
CK_RV mock_C_Initialize__fails(CK_VOID_PTR pInitArgs) VESSA_NOEXCEPT;
CK_RV mock_X_Initialize__fails(vessa_x_function_list *self, CK_VOID_PTR pInitArgs) VESSA_NOEXCEPT;
/* CKR_VENDOR_DEFINED at once, touching nothing. */
CK_RV mock_C_GetSlotList__fail_first(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                     CK_ULONG_PTR pulCount) VESSA_NOEXCEPT;
/* The size query (pSlotList NULL) answers as mock_C_GetSlotList; a real list is refused with
 * CKR_VENDOR_DEFINED, touching nothing. */
CK_RV mock_C_GetSlotList__fail_late(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                    CK_ULONG_PTR pulCount) VESSA_NOEXCEPT;
/* mock_C_GetTokenInfo, with CKF_TOKEN_INITIALIZED cleared from the flags when it succeeds. */
CK_RV mock_C_GetTokenInfo__not_initialized(CK_SLOT_ID slotID,
                                           CK_TOKEN_INFO_PTR pInfo) VESSA_NOEXCEPT;
/* CKR_DEVICE_ERROR, without writing *phSession; a null phSession is CKR_ARGUMENTS_BAD. */
CK_RV mock_C_OpenSession__fails(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) VESSA_NOEXCEPT;
/* CKR_FUNCTION_REJECTED at once, touching nothing. */
CK_RV mock_C_GetAttributeValue__fail_first(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ATTRIBUTE_PTR pTemplate,
                                           CK_ULONG ulCount) VESSA_NOEXCEPT;
/* A size query (every pValue NULL, or no entries) answers as mock_C_GetAttributeValue; once any
 * entry has a buffer, CKR_FUNCTION_FAILED and nothing is written. A NULL template with a
 * non-zero count is CKR_ARGUMENTS_BAD. */
CK_RV mock_C_GetAttributeValue__fail_late(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate,
                                          CK_ULONG ulCount) VESSA_NOEXCEPT;
/* CKR_DEVICE_MEMORY at once; no search starts. */
CK_RV mock_C_FindObjectsInit__fails(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) VESSA_NOEXCEPT;
/* CKR_DEVICE_REMOVED, without writing *pulObjectCount; a null pulObjectCount is
 * CKR_ARGUMENTS_BAD. */
CK_RV mock_C_FindObjects__fails(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount,
                                CK_ULONG_PTR pulObjectCount) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_MOCK_H */
