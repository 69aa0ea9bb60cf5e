/* Cryptoki 2.40 declarations for LP64 Linux: base types, structures, the 68-member function
 * list and every standard constant. Written for this project; compiles as C and as C++. */
#ifndef VESSA_CRYPTOKI_H
#define VESSA_CRYPTOKI_H

#include <stddef.h>

#ifdef __cplusplus
/* In C++ the exception specification is part of a function's type, so a C++ definition of
   C_GetFunctionList must repeat it to match the prototype at the end of the header. It also means
   an exception that reached the boundary would end the process through std::terminate instead of
   unwinding into a C caller. C has no such notion, hence the empty form in the other branch. */
#define VESSA_NOEXCEPT noexcept
extern "C" {
#else
#define VESSA_NOEXCEPT
#endif

/* Unsigned, so that a byte such as 0xFF widens to 255 and not to -1. The character, UTF-8 and
   boolean types that follow are aliases of this one type: the compiler does not tell them apart,
   and C++ cannot overload on them. */
typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
/* One byte wide, while CK_TRUE and CK_FALSE are unsigned long constants. A boolean attribute
   therefore needs a CK_BBOOL variable and length 1; taking sizeof(CK_TRUE) as the length would
   give 8. */
typedef CK_BYTE CK_BBOOL;
/* The width of this type fixes nearly every structure offset below. It is 8 bytes where long is 64
   bits; on a platform with a 32-bit long the first layout assertion stops the build. */
typedef unsigned long int CK_ULONG;
typedef long int CK_LONG;
/* A set of bits whose meaning depends on the structure or parameter that carries it. The CKF_
   names share values, so a flag can be read only together with its place: 0x2 is
   CKF_REMOVABLE_DEVICE in slot info, CKF_WRITE_PROTECTED in token info and CKF_RW_SESSION in
   session flags. */
typedef CK_ULONG CK_FLAGS;

typedef CK_BYTE *CK_BYTE_PTR;
typedef CK_CHAR *CK_CHAR_PTR;
typedef CK_UTF8CHAR *CK_UTF8CHAR_PTR;
typedef CK_ULONG *CK_ULONG_PTR;
typedef void *CK_VOID_PTR;
typedef CK_VOID_PTR *CK_VOID_PTR_PTR;

/* Slot ids, session handles, object handles and the type codes below are all plain CK_ULONG.
   Swapping two of them in a call, such as hSession and hObject, compiles without a warning, so
   argument order has to be checked by eye. */
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID *CK_SLOT_ID_PTR;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE *CK_SESSION_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_OBJECT_CLASS *CK_OBJECT_CLASS_PTR;
typedef CK_ULONG CK_HW_FEATURE_TYPE;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE *CK_MECHANISM_TYPE_PTR;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
/* Unsigned, so a failure is tested as rv != CKR_OK; a test for a negative value could not succeed. */
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_NOTIFICATION;
typedef CK_FLAGS *CK_FLAGS_PTR;

/* Two single bytes with alignment 1. It can start at any offset, and whatever 8-byte member
   follows it is preceded by padding. The minor number counts hundredths: 2.40 is major 2, minor
   40. */
typedef struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION *CK_VERSION_PTR;

typedef struct CK_INFO {
  CK_VERSION cryptokiVersion;
  /* Text in the info structures is fixed width, filled up with blanks and not ended by a NUL.
     Reading it with strlen or a bare %s would run on into the next member, so pass the array size
     along and trim trailing blanks. */
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO *CK_INFO_PTR;

typedef struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO *CK_SLOT_INFO_PTR;

/* The four text fields take 32 + 32 + 16 + 16 = 96 bytes, which puts flags on an 8-byte boundary
   with no padding. The ten CK_ULONG counters then follow without a gap. */
typedef struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  /* Counters here may hold the sentinels CK_UNAVAILABLE_INFORMATION and, for the session maximums,
     CK_EFFECTIVELY_INFINITE. The latter is 0, so a maximum of 0 means no practical limit and not
     that no session can be opened. */
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  /* The maximum comes before the minimum here, and likewise ulMinKeySize comes before ulMaxKeySize
     in CK_MECHANISM_INFO. Positional initialisers must follow each structure's own order. */
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  /* Meaningful only when flags has CKF_CLOCK_ON_TOKEN. Like the other text fields it has no
     terminator. */
  CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO *CK_TOKEN_INFO_PTR;

typedef struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  /* Holds one of the CKS_ values, which combine read-only or read-write access with who is logged
     in. It is an enumeration and not a bit set. */
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO *CK_SESSION_INFO_PTR;

/* One entry of a template. A template is passed as a pointer and a separate count, so the array
   needs no end marker for the Cryptoki calls. The same structure supplies values (create, set,
   find) and asks for them (C_GetAttributeValue). */
typedef struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  /* The structure only points at the value: copying a CK_ATTRIBUTE copies the pointer, and both
     copies then refer to the same bytes. In C_GetAttributeValue a null pointer asks for the length
     alone, which allows a first call to size the buffer and a second to fill it. */
  CK_VOID_PTR pValue;
  /* Counted in bytes, also for arrays. For C_GetAttributeValue it goes in as the room available
     and comes out as the actual length, or as CK_UNAVAILABLE_INFORMATION when the value cannot be
     given; check for that before using it as a size. */
  CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE *CK_ATTRIBUTE_PTR;

/* Eight digit characters without separators or a terminator, so 1 March 2030 is "20300301". Every
   member is a byte array, hence no padding and a size of exactly 8. */
typedef struct CK_DATE {
  CK_CHAR year[4];
  CK_CHAR month[2];
  CK_CHAR day[2];
} CK_DATE;

/* Names an algorithm and carries its parameter block. The type of that block follows from the
   mechanism code alone: CKM_RSA_PKCS_PSS expects CK_RSA_PKCS_PSS_PARAMS, for instance, and
   ulParameterLen is then sizeof that structure, 24. */
typedef struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM *CK_MECHANISM_PTR;

/* The unit of the two key sizes depends on the mechanism, bits for some and bytes for others, so
   they cannot be compared across mechanisms. The flags use the CKF_HW to CKF_EC_COMPRESS group and
   CKF_EXTENSION, not the token or slot flags. */
typedef struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO *CK_MECHANISM_INFO_PTR;

/* Parameters of the RSA PSS and OAEP mechanisms and of the EC Diffie-Hellman derivation. */
typedef CK_ULONG CK_RSA_PKCS_MGF_TYPE;
/* Takes CKZ_DATA_SPECIFIED, which says that the OAEP label is given by pSourceData and
   ulSourceDataLen. */
typedef CK_ULONG CK_RSA_PKCS_OAEP_SOURCE_TYPE;
/* Takes a CKD_ value; CKD_NULL hands out the raw shared secret with no derivation function
   applied. */
typedef CK_ULONG CK_EC_KDF_TYPE;
/* hashAlg and mgf name the hash in two separate numberings, so neither can be computed from the
   other: SHA-256 is CKM_SHA256 (0x250) in hashAlg and CKG_MGF1_SHA256 (0x2) in mgf. sLen is the
   salt length in bytes. */
typedef struct CK_RSA_PKCS_PSS_PARAMS {
  CK_MECHANISM_TYPE hashAlg;
  CK_RSA_PKCS_MGF_TYPE mgf;
  CK_ULONG sLen;
} CK_RSA_PKCS_PSS_PARAMS;
typedef CK_RSA_PKCS_PSS_PARAMS *CK_RSA_PKCS_PSS_PARAMS_PTR;
/* The label is optional: an empty one is a null pSourceData with length 0. As in CK_MECHANISM, the
   pointer comes before its length. */
typedef struct CK_RSA_PKCS_OAEP_PARAMS {
  CK_MECHANISM_TYPE hashAlg;
  CK_RSA_PKCS_MGF_TYPE mgf;
  CK_RSA_PKCS_OAEP_SOURCE_TYPE source;
  CK_VOID_PTR pSourceData;
  CK_ULONG ulSourceDataLen;
} CK_RSA_PKCS_OAEP_PARAMS;
typedef CK_RSA_PKCS_OAEP_PARAMS *CK_RSA_PKCS_OAEP_PARAMS_PTR;
/* Here each length comes before its pointer, the reverse of CK_ATTRIBUTE, CK_MECHANISM and the
   OAEP parameters. A positional initialiser copied from one of those would put a pointer where a
   length belongs. */
typedef struct CK_ECDH1_DERIVE_PARAMS {
  CK_EC_KDF_TYPE kdf;
  CK_ULONG ulSharedDataLen;
  CK_BYTE_PTR pSharedData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pPublicData;
} CK_ECDH1_DERIVE_PARAMS;
typedef CK_ECDH1_DERIVE_PARAMS *CK_ECDH1_DERIVE_PARAMS_PTR;

/* Callback type for the Notify argument of C_OpenSession. pApplication is the pointer given in the
   same call, handed back so that the callback can find its own state; event takes a CKN_ value. */
typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                           CK_VOID_PTR pApplication);
/* Takes a pointer to a pointer because it has to hand the new mutex back to the library. The
   destroy, lock and unlock callbacks receive that mutex pointer itself. */
typedef CK_RV (*CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV (*CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

/* The four callbacks go together: an application supplies all of them or leaves all of them null.
   A lone CreateMutex is an invalid combination, and the token fuzzer's op_initialize has a kind
   for exactly that case. */
typedef struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  /* Reserved by the standard and expected to be null, so zero the whole structure before setting
     the members that are needed. */
  CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS *CK_C_INITIALIZE_ARGS_PTR;

/* Declared ahead of its members because the table refers back to it: C_GetFunctionList takes a
   pointer to a pointer to this list, and that pointer type must exist before the function pointer
   types are generated. */
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST *CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR *CK_FUNCTION_LIST_PTR_PTR;

/* The 68 members in list order, for code that walks every slot: X(name, (parameters),
 * (arguments)). */
#define VESSA_CK_FUNCTIONS(X) VESSA_CK_FUNCTIONS_SPLIT(X, X)
/* The same rows, the three that the self-passing list of cryptoki-ext.h leaves out
 * (C_GetFunctionList, C_GetFunctionStatus, C_CancelFunction) given to Only instead of X: the
 * one table both lists are built from. */
/* clang-format off */
#define VESSA_CK_FUNCTIONS_SPLIT(X, Only)                                                          \
  X(Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))                                              \
  X(Finalize, (CK_VOID_PTR pReserved), (pReserved))                                                \
  X(GetInfo, (CK_INFO_PTR pInfo), (pInfo))                                                         \
  Only(GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList), (ppFunctionList))               \
  X(GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount),         \
    (tokenPresent, pSlotList, pulCount))                                                           \
  X(GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))                     \
  X(GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))                   \
  X(GetMechanismList,                                                                              \
    (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount),              \
    (slotID, pMechanismList, pulCount))                                                            \
  X(GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo),    \
    (slotID, type, pInfo))                                                                         \
  X(InitToken,                                                                                     \
    (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel),          \
    (slotID, pPin, ulPinLen, pLabel))                                                              \
  X(InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),                \
    (hSession, pPin, ulPinLen))                                                                    \
  X(SetPIN,                                                                                        \
    (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,                       \
     CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen),                                                  \
    (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))                                              \
  X(OpenSession,                                                                                   \
    (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,                \
     CK_SESSION_HANDLE_PTR phSession),                                                             \
    (slotID, flags, pApplication, Notify, phSession))                                              \
  X(CloseSession, (CK_SESSION_HANDLE hSession), (hSession))                                        \
  X(CloseAllSessions, (CK_SLOT_ID slotID), (slotID))                                               \
  X(GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), (hSession, pInfo))    \
  X(GetOperationState,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen),  \
    (hSession, pOperationState, pulOperationStateLen))                                             \
  X(SetOperationState,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,        \
     CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey),                        \
    (hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey))          \
  X(Login,                                                                                         \
    (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),  \
    (hSession, userType, pPin, ulPinLen))                                                          \
  X(Logout, (CK_SESSION_HANDLE hSession), (hSession))                                              \
  X(CreateObject,                                                                                  \
    (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,                     \
     CK_OBJECT_HANDLE_PTR phObject),                                                               \
    (hSession, pTemplate, ulCount, phObject))                                                      \
  X(CopyObject,                                                                                    \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,             \
     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject),                                          \
    (hSession, hObject, pTemplate, ulCount, phNewObject))                                          \
  X(DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject))    \
  X(GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize),   \
    (hSession, hObject, pulSize))                                                                  \
  X(GetAttributeValue,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,             \
     CK_ULONG ulCount),                                                                            \
    (hSession, hObject, pTemplate, ulCount))                                                       \
  X(SetAttributeValue,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,             \
     CK_ULONG ulCount),                                                                            \
    (hSession, hObject, pTemplate, ulCount))                                                       \
  X(FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),   \
    (hSession, pTemplate, ulCount))                                                                \
  X(FindObjects,                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,         \
     CK_ULONG_PTR pulObjectCount),                                                                 \
    (hSession, phObject, ulMaxObjectCount, pulObjectCount))                                        \
  X(FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))                                    \
  X(EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey))                                                                  \
  X(Encrypt,                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                            \
     CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen),                                \
    (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen))                             \
  X(EncryptUpdate,                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                            \
     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),                                \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                             \
  X(EncryptFinal,                                                                                  \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,                                   \
     CK_ULONG_PTR pulLastEncryptedPartLen),                                                        \
    (hSession, pLastEncryptedPart, pulLastEncryptedPartLen))                                       \
  X(DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey))                                                                  \
  X(Decrypt,                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,          \
     CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                                  \
    (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))                             \
  X(DecryptUpdate,                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,          \
     CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                                  \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                             \
  X(DecryptFinal,                                                                                  \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen),              \
    (hSession, pLastPart, pulLastPartLen))                                                         \
  X(DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism), (hSession, pMechanism)) \
  X(Digest,                                                                                        \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,       \
     CK_ULONG_PTR pulDigestLen),                                                                   \
    (hSession, pData, ulDataLen, pDigest, pulDigestLen))                                           \
  X(DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),             \
    (hSession, pPart, ulPartLen))                                                                  \
  X(DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey))              \
  X(DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen),     \
    (hSession, pDigest, pulDigestLen))                                                             \
  X(SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),    \
    (hSession, pMechanism, hKey))                                                                  \
  X(Sign,                                                                                          \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,    \
     CK_ULONG_PTR pulSignatureLen),                                                                \
    (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                     \
  X(SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),               \
    (hSession, pPart, ulPartLen))                                                                  \
  X(SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen), \
    (hSession, pSignature, pulSignatureLen))                                                       \
  X(SignRecoverInit,                                                                               \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),              \
    (hSession, pMechanism, hKey))                                                                  \
  X(SignRecover,                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,    \
     CK_ULONG_PTR pulSignatureLen),                                                                \
    (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                     \
  X(VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),  \
    (hSession, pMechanism, hKey))                                                                  \
  X(Verify,                                                                                        \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,    \
     CK_ULONG ulSignatureLen),                                                                     \
    (hSession, pData, ulDataLen, pSignature, ulSignatureLen))                                      \
  X(VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),             \
    (hSession, pPart, ulPartLen))                                                                  \
  X(VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),    \
    (hSession, pSignature, ulSignatureLen))                                                        \
  X(VerifyRecoverInit,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),              \
    (hSession, pMechanism, hKey))                                                                  \
  X(VerifyRecover,                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,                  \
     CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                                  \
    (hSession, pSignature, ulSignatureLen, pData, pulDataLen))                                     \
  X(DigestEncryptUpdate,                                                                           \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                            \
     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),                                \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                             \
  X(DecryptDigestUpdate,                                                                           \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,          \
     CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                                  \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                             \
  X(SignEncryptUpdate,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                            \
     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),                                \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                             \
  X(DecryptVerifyUpdate,                                                                           \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,          \
     CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                                  \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                             \
  X(GenerateKey,                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,          \
     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey),                                                \
    (hSession, pMechanism, pTemplate, ulCount, phKey))                                             \
  X(GenerateKeyPair,                                                                               \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, \
     CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,                     \
     CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,                        \
     CK_OBJECT_HANDLE_PTR phPrivateKey),                                                           \
    (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,     \
     ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))                                       \
  X(WrapKey,                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,       \
     CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen),               \
    (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))                     \
  X(UnwrapKey,                                                                                     \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,     \
     CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,                \
     CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),                                       \
    (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,                \
     ulAttributeCount, phKey))                                                                     \
  X(DeriveKey,                                                                                     \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,           \
     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),           \
    (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey))                          \
  X(SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen),               \
    (hSession, pSeed, ulSeedLen))                                                                  \
  X(GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen),   \
    (hSession, pRandomData, ulRandomLen))                                                          \
  Only(GetFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession))                                \
  Only(CancelFunction, (CK_SESSION_HANDLE hSession), (hSession))                                   \
  X(WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved),               \
    (flags, pSlot, pReserved))
/* clang-format on */

/* One pointer type per function, named after the member: CK_C_Initialize, ... */
#define VESSA_CK_POINTER_TYPE(name, params, args) typedef CK_RV(*CK_C_##name) params;
/* Each table row becomes one typedef; the first gives typedef CK_RV(*CK_C_Initialize) (CK_VOID_PTR
   pInitArgs);. The row's params already include their parentheses, so the macro adds none. This
   must come before the structure, whose members use these types. */
VESSA_CK_FUNCTIONS(VESSA_CK_POINTER_TYPE)
#undef VESSA_CK_POINTER_TYPE

struct CK_FUNCTION_LIST {
  /* Two bytes, followed by six bytes of padding, because the function pointers after it need
     8-byte alignment. The first pointer is therefore at offset 8 and not at 2. */
  CK_VERSION version;
/* The row's name is pasted twice, into the type and into the member: Finalize becomes
   CK_C_Finalize C_Finalize;. The params and args columns are ignored here; they are in the
   signature because every macro given to the table is called with three arguments. */
#define VESSA_CK_MEMBER(name, params, args) CK_C_##name C_##name;
  /* The order of the rows is the binary layout that callers and modules must agree on. Moving,
     inserting or deleting a row shifts every pointer after it, and a caller built against the old
     order would then call a different function with the wrong arguments. */
  VESSA_CK_FUNCTIONS(VESSA_CK_MEMBER)
#undef VESSA_CK_MEMBER
};

/* Every standard constant of Cryptoki 2.40 (aliases resolved). */
#define CK_TRUE 0x1UL
/* The value of an unset boolean byte as well, so zeroed CK_BBOOL storage reads as false. */
#define CK_FALSE 0x0UL
/* All 64 bits set, the same bits as (CK_ULONG)-1 and as CKA_INVALID in cryptoki-ext.h. Compare
   with it before doing arithmetic on a length: adding 1 wraps to 0, and allocating the value
   itself would fail. */
#define CK_UNAVAILABLE_INFORMATION 0xFFFFFFFFFFFFFFFFUL
/* Shares the value 0 with CK_INVALID_HANDLE and CKR_OK, so it has this meaning only in the token's
   session maximums. */
#define CK_EFFECTIVELY_INFINITE 0x0UL
/* No valid session or object has handle 0. A zeroed handle variable can therefore stand for "none
   yet" and be tested without a separate flag. */
#define CK_INVALID_HANDLE 0x0UL
#define CKN_SURRENDER 0x0UL
#define CKN_OTP_CHANGED 0x1UL
/* The three flags of CK_SLOT_INFO. CKF_TOKEN_PRESENT is the bit behind the tokenPresent argument
   of C_GetSlotList, and for a removable device it can change between two calls. */
#define CKF_TOKEN_PRESENT 0x1UL
#define CKF_REMOVABLE_DEVICE 0x2UL
#define CKF_HW_SLOT 0x4UL
/* From here to CKF_ERROR_STATE the flags belong to CK_TOKEN_INFO, and the numbering starts again
   at 0x1: CKF_RNG equals CKF_TOKEN_PRESENT. Testing slot flags with a token name compiles and
   gives a wrong answer. */
#define CKF_RNG 0x1UL
#define CKF_WRITE_PROTECTED 0x2UL
#define CKF_LOGIN_REQUIRED 0x4UL
#define CKF_USER_PIN_INITIALIZED 0x8UL
/* Bit 0x10 is skipped, and so is 0x80 further down. The token flags are not a dense run, so code
   that walks them should use a table of names and not count bits. */
#define CKF_RESTORE_KEY_NOT_NEEDED 0x20UL
#define CKF_CLOCK_ON_TOKEN 0x40UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x100UL
#define CKF_DUAL_CRYPTO_OPERATIONS 0x200UL
#define CKF_TOKEN_INITIALIZED 0x400UL
#define CKF_SECONDARY_AUTHENTICATION 0x800UL
/* The four user PIN states take bits 16 to 19, and the four security officer states repeat them in
   the same order four bits higher: 0x10000 << 4 is CKF_SO_PIN_COUNT_LOW, and 0x80000 << 4 is
   CKF_SO_PIN_TO_BE_CHANGED. */
#define CKF_USER_PIN_COUNT_LOW 0x10000UL
#define CKF_USER_PIN_FINAL_TRY 0x20000UL
#define CKF_USER_PIN_LOCKED 0x40000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x80000UL
#define CKF_SO_PIN_COUNT_LOW 0x100000UL
#define CKF_SO_PIN_FINAL_TRY 0x200000UL
#define CKF_SO_PIN_LOCKED 0x400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x800000UL
#define CKF_ERROR_STATE 0x1000000UL
/* The security officer is type 0, so a user type left zeroed logs in as the officer and not as the
   normal user. Set userType explicitly before C_Login. */
#define CKU_SO 0x0UL
#define CKU_USER 0x1UL
/* Not a third account: it authenticates the user again for one operation, as needed by keys with
   CKA_ALWAYS_AUTHENTICATE, and is used after that operation has been initialised. */
#define CKU_CONTEXT_SPECIFIC 0x2UL
/* States 0 and 1 are read-only sessions, 2 to 4 read-write ones. The officer has only a read-write
   state. Zero is a valid state, so it cannot be used to mean that no session information was
   obtained. */
#define CKS_RO_PUBLIC_SESSION 0x0UL
#define CKS_RO_USER_FUNCTIONS 0x1UL
#define CKS_RW_PUBLIC_SESSION 0x2UL
#define CKS_RW_USER_FUNCTIONS 0x3UL
#define CKS_RW_SO_FUNCTIONS 0x4UL
/* For C_OpenSession and CK_SESSION_INFO. A read-write session combines both names: 0x2 | 0x4 =
   0x6. */
#define CKF_RW_SESSION 0x2UL
/* Must be set in every C_OpenSession call, since parallel sessions are no longer supported;
   without it the standard answer is CKR_SESSION_PARALLEL_NOT_SUPPORTED. A read-only session thus
   passes 0x4 and not 0. */
#define CKF_SERIAL_SESSION 0x4UL
/* Class 0 is a real class. Code that needs a value for "no class" uses CKA_INVALID from
   cryptoki-ext.h, because 0 would be taken for a data object. */
#define CKO_DATA 0x0UL
#define CKO_CERTIFICATE 0x1UL
#define CKO_PUBLIC_KEY 0x2UL
#define CKO_PRIVATE_KEY 0x3UL
#define CKO_SECRET_KEY 0x4UL
#define CKO_HW_FEATURE 0x5UL
#define CKO_DOMAIN_PARAMETERS 0x6UL
#define CKO_MECHANISM 0x7UL
#define CKO_OTP_KEY 0x8UL
/* In each family that has one, the vendor range starts at bit 31. CKO_NSS_TRUST (0xCE534353) has
   that bit set and so cannot collide with a standard class. The UL suffix keeps the value positive
   in 64 bits, with no sign extension. */
#define CKO_VENDOR_DEFINED 0x80000000UL
#define CKH_MONOTONIC_COUNTER 0x1UL
#define CKH_CLOCK 0x2UL
#define CKH_USER_INTERFACE 0x3UL
#define CKH_VENDOR_DEFINED 0x80000000UL
/* RSA is key type 0, so a zeroed CK_KEY_TYPE reads as an RSA key; keep a separate sign of whether
   CKA_KEY_TYPE was read. */
#define CKK_RSA 0x0UL
#define CKK_DSA 0x1UL
#define CKK_DH 0x2UL
/* The older name for CKK_EC, with the same value. A switch can list only one of the two, since
   equal case labels are a compile error, and a table from value to name must choose which of them
   to print. */
#define CKK_ECDSA 0x3UL
#define CKK_EC 0x3UL
#define CKK_X9_42_DH 0x4UL
#define CKK_KEA 0x5UL
#define CKK_GENERIC_SECRET 0x10UL
#define CKK_RC2 0x11UL
#define CKK_RC4 0x12UL
#define CKK_DES 0x13UL
#define CKK_DES2 0x14UL
#define CKK_DES3 0x15UL
#define CKK_CAST 0x16UL
#define CKK_CAST3 0x17UL
/* CAST5 and CAST128 are two names for one cipher, here and in the mechanisms at 0x320 to 0x325 and
   the password-based ones at 0x3A4 and 0x3A5. The pairs are equal, so comparing against either
   name is enough. */
#define CKK_CAST5 0x18UL
#define CKK_CAST128 0x18UL
#define CKK_RC5 0x19UL
#define CKK_IDEA 0x1AUL
#define CKK_SKIPJACK 0x1BUL
#define CKK_BATON 0x1CUL
#define CKK_JUNIPER 0x1DUL
#define CKK_CDMF 0x1EUL
#define CKK_AES 0x1FUL
#define CKK_BLOWFISH 0x20UL
#define CKK_TWOFISH 0x21UL
#define CKK_SECURID 0x22UL
#define CKK_HOTP 0x23UL
#define CKK_ACTI 0x24UL
#define CKK_CAMELLIA 0x25UL
#define CKK_ARIA 0x26UL
#define CKK_MD5_HMAC 0x27UL
#define CKK_SHA_1_HMAC 0x28UL
#define CKK_RIPEMD128_HMAC 0x29UL
#define CKK_RIPEMD160_HMAC 0x2AUL
/* The hash sizes are not in rising order: 256, 384 and 512 take 0x2B to 0x2D, and 224 follows at
   0x2E. Map key types by name, not by an offset from the first. */
#define CKK_SHA256_HMAC 0x2BUL
#define CKK_SHA384_HMAC 0x2CUL
#define CKK_SHA512_HMAC 0x2DUL
#define CKK_SHA224_HMAC 0x2EUL
#define CKK_SEED 0x2FUL
#define CKK_GOSTR3410 0x30UL
#define CKK_GOSTR3411 0x31UL
#define CKK_GOST28147 0x32UL
#define CKK_VENDOR_DEFINED 0x80000000UL
/* Values of CKA_CERTIFICATE_CATEGORY, which is stored as a CK_ULONG. Zero states that the category
   is unspecified and is also what a zeroed variable holds. */
#define CK_CERTIFICATE_CATEGORY_UNSPECIFIED 0x0UL
#define CK_CERTIFICATE_CATEGORY_TOKEN_USER 0x1UL
#define CK_CERTIFICATE_CATEGORY_AUTHORITY 0x2UL
#define CK_CERTIFICATE_CATEGORY_OTHER_ENTITY 0x3UL
#define CK_SECURITY_DOMAIN_UNSPECIFIED 0x0UL
#define CK_SECURITY_DOMAIN_MANUFACTURER 0x1UL
#define CK_SECURITY_DOMAIN_OPERATOR 0x2UL
#define CK_SECURITY_DOMAIN_THIRD_PARTY 0x3UL
/* X.509 is certificate type 0. An absent CKA_CERTIFICATE_TYPE must therefore be told apart from
   X.509 by the attribute's length or the return code, not by its value. */
#define CKC_X_509 0x0UL
#define CKC_X_509_ATTR_CERT 0x1UL
#define CKC_WTLS 0x2UL
#define CKC_VENDOR_DEFINED 0x80000000UL
/* A bit inside an attribute type, not a flag in a CK_FLAGS field. CKA_WRAP_TEMPLATE is 0x40000000
   | 0x211 and CKA_ALLOWED_MECHANISMS is 0x40000000 | 0x600. It says the value is an array but not
   of what: the first holds CK_ATTRIBUTE entries, the second CK_MECHANISM_TYPE values. */
#define CKF_ARRAY_ATTRIBUTE 0x40000000UL
#define CK_OTP_FORMAT_DECIMAL 0x0UL
#define CK_OTP_FORMAT_HEXADECIMAL 0x1UL
#define CK_OTP_FORMAT_ALPHANUMERIC 0x2UL
#define CK_OTP_FORMAT_BINARY 0x3UL
/* The three OTP parameter values describe whether a challenge, time, counter or PIN is ignored,
   optional or mandatory. They are the values of the CKA_OTP_..._REQUIREMENT attributes. */
#define CK_OTP_PARAM_IGNORED 0x0UL
#define CK_OTP_PARAM_OPTIONAL 0x1UL
#define CK_OTP_PARAM_MANDATORY 0x2UL
/* Attribute type 0 is in real use, so an attribute array cannot be ended by a zeroed entry. This
   is why the terminator in cryptoki-ext.h has all bits set instead. */
#define CKA_CLASS 0x0UL
/* Tells a token object, which outlives the session, from a session object, which disappears when
   the session that made it closes. A template without it creates a session object. */
#define CKA_TOKEN 0x1UL
#define CKA_PRIVATE 0x2UL
#define CKA_LABEL 0x3UL
#define CKA_APPLICATION 0x10UL
#define CKA_VALUE 0x11UL
#define CKA_OBJECT_ID 0x12UL
#define CKA_CERTIFICATE_TYPE 0x80UL
/* Issuer, serial number and subject hold DER encodings, tag and length included. Lookups compare
   bytes, so a serial number given as a bare integer does not match a stored one. */
#define CKA_ISSUER 0x81UL
#define CKA_SERIAL_NUMBER 0x82UL
#define CKA_AC_ISSUER 0x83UL
#define CKA_OWNER 0x84UL
#define CKA_ATTR_TYPES 0x85UL
#define CKA_TRUSTED 0x86UL
#define CKA_CERTIFICATE_CATEGORY 0x87UL
#define CKA_JAVA_MIDP_SECURITY_DOMAIN 0x88UL
#define CKA_URL 0x89UL
#define CKA_HASH_OF_SUBJECT_PUBLIC_KEY 0x8AUL
#define CKA_HASH_OF_ISSUER_PUBLIC_KEY 0x8BUL
#define CKA_NAME_HASH_ALGORITHM 0x8CUL
#define CKA_CHECK_VALUE 0x90UL
/* Value is a CKK_ code held in a CK_ULONG, thus 8 bytes long here. Passing the address of an int
   with length 4 would not match the width expected. */
#define CKA_KEY_TYPE 0x100UL
#define CKA_SUBJECT 0x101UL
#define CKA_ID 0x102UL
/* The value of a sensitive key cannot be read in plain form: C_GetAttributeValue then answers
   CKR_ATTRIBUTE_SENSITIVE and sets that entry's length to CK_UNAVAILABLE_INFORMATION. */
#define CKA_SENSITIVE 0x103UL
#define CKA_ENCRYPT 0x104UL
#define CKA_DECRYPT 0x105UL
#define CKA_WRAP 0x106UL
#define CKA_UNWRAP 0x107UL
#define CKA_SIGN 0x108UL
#define CKA_SIGN_RECOVER 0x109UL
#define CKA_VERIFY 0x10AUL
#define CKA_VERIFY_RECOVER 0x10BUL
#define CKA_DERIVE 0x10CUL
/* Start and end dates hold a CK_DATE, 8 bytes, or are empty when no date is set. Check the length
   before reading the fields. */
#define CKA_START_DATE 0x110UL
#define CKA_END_DATE 0x111UL
/* Big integers are stored as unsigned bytes with the most significant first, and their length is
   that of the byte string. CKA_MODULUS_BITS beside it is a CK_ULONG count of bits: a 2048-bit
   modulus takes 256 bytes. */
#define CKA_MODULUS 0x120UL
#define CKA_MODULUS_BITS 0x121UL
#define CKA_PUBLIC_EXPONENT 0x122UL
#define CKA_PRIVATE_EXPONENT 0x123UL
#define CKA_PRIME_1 0x124UL
#define CKA_PRIME_2 0x125UL
#define CKA_EXPONENT_1 0x126UL
#define CKA_EXPONENT_2 0x127UL
#define CKA_COEFFICIENT 0x128UL
#define CKA_PUBLIC_KEY_INFO 0x129UL
#define CKA_PRIME 0x130UL
#define CKA_SUBPRIME 0x131UL
#define CKA_BASE 0x132UL
#define CKA_PRIME_BITS 0x133UL
/* Two spellings of one attribute, as with CKA_ECDSA_PARAMS and CKA_EC_PARAMS below. A template
   that named both would contain the same attribute twice. */
#define CKA_SUBPRIME_BITS 0x134UL
#define CKA_SUB_PRIME_BITS 0x134UL
#define CKA_VALUE_BITS 0x160UL
#define CKA_VALUE_LEN 0x161UL
#define CKA_EXTRACTABLE 0x162UL
#define CKA_LOCAL 0x163UL
#define CKA_NEVER_EXTRACTABLE 0x164UL
#define CKA_ALWAYS_SENSITIVE 0x165UL
#define CKA_KEY_GEN_MECHANISM 0x166UL
#define CKA_MODIFIABLE 0x170UL
#define CKA_COPYABLE 0x171UL
#define CKA_DESTROYABLE 0x172UL
#define CKA_ECDSA_PARAMS 0x180UL
#define CKA_EC_PARAMS 0x180UL
/* Holds the DER encoding of the point, an OCTET STRING around the point bytes. For an uncompressed
   P-256 point that is 2 header bytes and 65 point bytes, 67 in all. */
#define CKA_EC_POINT 0x181UL
#define CKA_SECONDARY_AUTH 0x200UL
#define CKA_AUTH_PIN_FLAGS 0x201UL
#define CKA_ALWAYS_AUTHENTICATE 0x202UL
#define CKA_WRAP_WITH_TRUSTED 0x210UL
/* The value is a nested template: ulValueLen counts bytes, so the number of entries is ulValueLen
   / sizeof(CK_ATTRIBUTE). Three entries give 72. Each nested entry has a pointer of its own, so
   copying the outer bytes does not copy the inner values. */
#define CKA_WRAP_TEMPLATE 0x40000211UL
#define CKA_UNWRAP_TEMPLATE 0x40000212UL
#define CKA_DERIVE_TEMPLATE 0x40000213UL
#define CKA_OTP_FORMAT 0x220UL
#define CKA_OTP_LENGTH 0x221UL
#define CKA_OTP_TIME_INTERVAL 0x222UL
#define CKA_OTP_USER_FRIENDLY_MODE 0x223UL
#define CKA_OTP_CHALLENGE_REQUIREMENT 0x224UL
#define CKA_OTP_TIME_REQUIREMENT 0x225UL
#define CKA_OTP_COUNTER_REQUIREMENT 0x226UL
#define CKA_OTP_PIN_REQUIREMENT 0x227UL
/* The order breaks here: counter and time are 0x22E and 0x22F, and the next four go back to 0x22A
   to 0x22D. The array attributes likewise have high values in the middle of the list. A binary
   search needs a sorted copy, not this order. */
#define CKA_OTP_COUNTER 0x22EUL
#define CKA_OTP_TIME 0x22FUL
#define CKA_OTP_USER_IDENTIFIER 0x22AUL
#define CKA_OTP_SERVICE_IDENTIFIER 0x22BUL
#define CKA_OTP_SERVICE_LOGO 0x22CUL
#define CKA_OTP_SERVICE_LOGO_TYPE 0x22DUL
#define CKA_GOSTR3410_PARAMS 0x250UL
#define CKA_GOSTR3411_PARAMS 0x251UL
#define CKA_GOST28147_PARAMS 0x252UL
#define CKA_HW_FEATURE_TYPE 0x300UL
#define CKA_RESET_ON_INIT 0x301UL
#define CKA_HAS_RESET 0x302UL
#define CKA_PIXEL_X 0x400UL
#define CKA_PIXEL_Y 0x401UL
#define CKA_RESOLUTION 0x402UL
#define CKA_CHAR_ROWS 0x403UL
#define CKA_CHAR_COLUMNS 0x404UL
#define CKA_COLOR 0x405UL
#define CKA_BITS_PER_PIXEL 0x406UL
#define CKA_CHAR_SETS 0x480UL
#define CKA_ENCODING_METHODS 0x481UL
#define CKA_MIME_TYPES 0x482UL
/* An attribute, one letter away from the C type CK_MECHANISM_TYPE. The attribute belongs to
   CKO_MECHANISM objects, and its value has that C type. */
#define CKA_MECHANISM_TYPE 0x500UL
#define CKA_REQUIRED_CMS_ATTRIBUTES 0x501UL
#define CKA_DEFAULT_CMS_ATTRIBUTES 0x502UL
#define CKA_SUPPORTED_CMS_ATTRIBUTES 0x503UL
#define CKA_ALLOWED_MECHANISMS 0x40000600UL
#define CKA_VENDOR_DEFINED 0x80000000UL
/* Mechanism 0 generates RSA key pairs. A zeroed CK_MECHANISM is therefore a valid request for that
   and not an empty one. */
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x0UL
/* Pads and signs what it is given without hashing it; for a signature the caller must supply the
   DER DigestInfo around the hash. The variants with a hash in their name, such as
   CKM_SHA256_RSA_PKCS, take the message and do both steps. */
#define CKM_RSA_PKCS 0x1UL
#define CKM_RSA_9796 0x2UL
#define CKM_RSA_X_509 0x3UL
#define CKM_MD2_RSA_PKCS 0x4UL
#define CKM_MD5_RSA_PKCS 0x5UL
#define CKM_SHA1_RSA_PKCS 0x6UL
#define CKM_RIPEMD128_RSA_PKCS 0x7UL
#define CKM_RIPEMD160_RSA_PKCS 0x8UL
/* Needs a CK_RSA_PKCS_OAEP_PARAMS as its parameter, where CKM_RSA_PKCS takes none. */
#define CKM_RSA_PKCS_OAEP 0x9UL
#define CKM_RSA_X9_31_KEY_PAIR_GEN 0xAUL
#define CKM_RSA_X9_31 0xBUL
#define CKM_SHA1_RSA_X9_31 0xCUL
/* Signs a hash that was computed beforehand, so the input length must equal the output length of
   the hash named by hashAlg: 32 bytes for CKM_SHA256. */
#define CKM_RSA_PKCS_PSS 0xDUL
#define CKM_SHA1_RSA_PKCS_PSS 0xEUL
#define CKM_DSA_KEY_PAIR_GEN 0x10UL
#define CKM_DSA 0x11UL
#define CKM_DSA_SHA1 0x12UL
#define CKM_DSA_SHA224 0x13UL
#define CKM_DSA_SHA256 0x14UL
#define CKM_DSA_SHA384 0x15UL
#define CKM_DSA_SHA512 0x16UL
#define CKM_DH_PKCS_KEY_PAIR_GEN 0x20UL
#define CKM_DH_PKCS_DERIVE 0x21UL
#define CKM_X9_42_DH_KEY_PAIR_GEN 0x30UL
#define CKM_X9_42_DH_DERIVE 0x31UL
#define CKM_X9_42_DH_HYBRID_DERIVE 0x32UL
#define CKM_X9_42_MQV_DERIVE 0x33UL
/* SHA-256, 384 and 512 come first, then their PSS forms three higher (0x40 to 0x43). SHA-224
   stands outside this pattern, with 0x46 and 0x47, so adding 3 to it would give
   CKM_SHA512_224_HMAC. */
#define CKM_SHA256_RSA_PKCS 0x40UL
#define CKM_SHA384_RSA_PKCS 0x41UL
#define CKM_SHA512_RSA_PKCS 0x42UL
#define CKM_SHA256_RSA_PKCS_PSS 0x43UL
#define CKM_SHA384_RSA_PKCS_PSS 0x44UL
#define CKM_SHA512_RSA_PKCS_PSS 0x45UL
#define CKM_SHA224_RSA_PKCS 0x46UL
#define CKM_SHA224_RSA_PKCS_PSS 0x47UL
#define CKM_SHA512_224 0x48UL
#define CKM_SHA512_224_HMAC 0x49UL
#define CKM_SHA512_224_HMAC_GENERAL 0x4AUL
#define CKM_SHA512_224_KEY_DERIVATION 0x4BUL
#define CKM_SHA512_256 0x4CUL
#define CKM_SHA512_256_HMAC 0x4DUL
#define CKM_SHA512_256_HMAC_GENERAL 0x4EUL
#define CKM_SHA512_256_KEY_DERIVATION 0x4FUL
#define CKM_SHA512_T 0x50UL
#define CKM_SHA512_T_HMAC 0x51UL
#define CKM_SHA512_T_HMAC_GENERAL 0x52UL
#define CKM_SHA512_T_KEY_DERIVATION 0x53UL
/* Most block ciphers repeat this pattern from their key generation code: ECB +1, CBC +2, MAC +3,
   MAC_GENERAL +4, CBC_PAD +5. RC2, DES, CAST, IDEA, ARIA and AES follow it; Blowfish, Twofish and
   Skipjack do not, so do not compute a mode from the cipher. */
#define CKM_RC2_KEY_GEN 0x100UL
#define CKM_RC2_ECB 0x101UL
#define CKM_RC2_CBC 0x102UL
#define CKM_RC2_MAC 0x103UL
#define CKM_RC2_MAC_GENERAL 0x104UL
#define CKM_RC2_CBC_PAD 0x105UL
#define CKM_RC4_KEY_GEN 0x110UL
#define CKM_RC4 0x111UL
#define CKM_DES_KEY_GEN 0x120UL
#define CKM_DES_ECB 0x121UL
#define CKM_DES_CBC 0x122UL
#define CKM_DES_MAC 0x123UL
#define CKM_DES_MAC_GENERAL 0x124UL
#define CKM_DES_CBC_PAD 0x125UL
/* Two-key triple DES has only key generation here. Its keys are used with the CKM_DES3_
   mechanisms, whose pattern therefore starts at 0x131 and not at 0x130. */
#define CKM_DES2_KEY_GEN 0x130UL
#define CKM_DES3_KEY_GEN 0x131UL
#define CKM_DES3_ECB 0x132UL
#define CKM_DES3_CBC 0x133UL
#define CKM_DES3_MAC 0x134UL
#define CKM_DES3_MAC_GENERAL 0x135UL
#define CKM_DES3_CBC_PAD 0x136UL
#define CKM_DES3_CMAC_GENERAL 0x137UL
#define CKM_DES3_CMAC 0x138UL
#define CKM_CDMF_KEY_GEN 0x140UL
#define CKM_CDMF_ECB 0x141UL
#define CKM_CDMF_CBC 0x142UL
#define CKM_CDMF_MAC 0x143UL
#define CKM_CDMF_MAC_GENERAL 0x144UL
#define CKM_CDMF_CBC_PAD 0x145UL
#define CKM_DES_OFB64 0x150UL
#define CKM_DES_OFB8 0x151UL
#define CKM_DES_CFB64 0x152UL
#define CKM_DES_CFB8 0x153UL
/* The hashes from here to SHA-512 come in threes: the digest, its HMAC at +1 and the general HMAC
   at +2. The general form takes the wanted MAC length in bytes as a CK_ULONG parameter, while the
   plain one gives the full hash length. */
#define CKM_MD2 0x200UL
#define CKM_MD2_HMAC 0x201UL
#define CKM_MD2_HMAC_GENERAL 0x202UL
#define CKM_MD5 0x210UL
#define CKM_MD5_HMAC 0x211UL
#define CKM_MD5_HMAC_GENERAL 0x212UL
#define CKM_SHA_1 0x220UL
#define CKM_SHA_1_HMAC 0x221UL
#define CKM_SHA_1_HMAC_GENERAL 0x222UL
#define CKM_RIPEMD128 0x230UL
#define CKM_RIPEMD128_HMAC 0x231UL
#define CKM_RIPEMD128_HMAC_GENERAL 0x232UL
#define CKM_RIPEMD160 0x240UL
#define CKM_RIPEMD160_HMAC 0x241UL
#define CKM_RIPEMD160_HMAC_GENERAL 0x242UL
#define CKM_SHA256 0x250UL
#define CKM_SHA256_HMAC 0x251UL
#define CKM_SHA256_HMAC_GENERAL 0x252UL
/* SHA-224 starts in the middle of the SHA-256 block. Clearing the low four bits to find a family
   would turn 0x255 into 0x250, which is CKM_SHA256. */
#define CKM_SHA224 0x255UL
#define CKM_SHA224_HMAC 0x256UL
#define CKM_SHA224_HMAC_GENERAL 0x257UL
#define CKM_SHA384 0x260UL
#define CKM_SHA384_HMAC 0x261UL
#define CKM_SHA384_HMAC_GENERAL 0x262UL
#define CKM_SHA512 0x270UL
#define CKM_SHA512_HMAC 0x271UL
#define CKM_SHA512_HMAC_GENERAL 0x272UL
#define CKM_SECURID_KEY_GEN 0x280UL
#define CKM_SECURID 0x282UL
#define CKM_HOTP_KEY_GEN 0x290UL
#define CKM_HOTP 0x291UL
/* The mechanism comes first and its key generation second, the reverse of CKM_HOTP_KEY_GEN and
   CKM_HOTP just above. */
#define CKM_ACTI 0x2A0UL
#define CKM_ACTI_KEY_GEN 0x2A1UL
#define CKM_CAST_KEY_GEN 0x300UL
#define CKM_CAST_ECB 0x301UL
#define CKM_CAST_CBC 0x302UL
#define CKM_CAST_MAC 0x303UL
#define CKM_CAST_MAC_GENERAL 0x304UL
#define CKM_CAST_CBC_PAD 0x305UL
#define CKM_CAST3_KEY_GEN 0x310UL
#define CKM_CAST3_ECB 0x311UL
#define CKM_CAST3_CBC 0x312UL
#define CKM_CAST3_MAC 0x313UL
#define CKM_CAST3_MAC_GENERAL 0x314UL
#define CKM_CAST3_CBC_PAD 0x315UL
#define CKM_CAST5_KEY_GEN 0x320UL
#define CKM_CAST128_KEY_GEN 0x320UL
#define CKM_CAST5_ECB 0x321UL
#define CKM_CAST128_ECB 0x321UL
#define CKM_CAST5_CBC 0x322UL
#define CKM_CAST128_CBC 0x322UL
#define CKM_CAST5_MAC 0x323UL
#define CKM_CAST128_MAC 0x323UL
#define CKM_CAST5_MAC_GENERAL 0x324UL
#define CKM_CAST128_MAC_GENERAL 0x324UL
#define CKM_CAST5_CBC_PAD 0x325UL
#define CKM_CAST128_CBC_PAD 0x325UL
#define CKM_RC5_KEY_GEN 0x330UL
#define CKM_RC5_ECB 0x331UL
#define CKM_RC5_CBC 0x332UL
#define CKM_RC5_MAC 0x333UL
#define CKM_RC5_MAC_GENERAL 0x334UL
#define CKM_RC5_CBC_PAD 0x335UL
#define CKM_IDEA_KEY_GEN 0x340UL
#define CKM_IDEA_ECB 0x341UL
#define CKM_IDEA_CBC 0x342UL
#define CKM_IDEA_MAC 0x343UL
#define CKM_IDEA_MAC_GENERAL 0x344UL
#define CKM_IDEA_CBC_PAD 0x345UL
#define CKM_GENERIC_SECRET_KEY_GEN 0x350UL
#define CKM_CONCATENATE_BASE_AND_KEY 0x360UL
#define CKM_CONCATENATE_BASE_AND_DATA 0x362UL
#define CKM_CONCATENATE_DATA_AND_BASE 0x363UL
#define CKM_XOR_BASE_AND_DATA 0x364UL
#define CKM_EXTRACT_KEY_FROM_KEY 0x365UL
/* The four SSL 3 codes and the four TLS codes after them run in parallel, 4 apart: pre-master
   generation is 0x370 and 0x374, master key derivation 0x371 and 0x375, key and MAC derivation
   0x372 and 0x376. */
#define CKM_SSL3_PRE_MASTER_KEY_GEN 0x370UL
#define CKM_SSL3_MASTER_KEY_DERIVE 0x371UL
#define CKM_SSL3_KEY_AND_MAC_DERIVE 0x372UL
#define CKM_SSL3_MASTER_KEY_DERIVE_DH 0x373UL
#define CKM_TLS_PRE_MASTER_KEY_GEN 0x374UL
#define CKM_TLS_MASTER_KEY_DERIVE 0x375UL
#define CKM_TLS_KEY_AND_MAC_DERIVE 0x376UL
#define CKM_TLS_MASTER_KEY_DERIVE_DH 0x377UL
#define CKM_TLS_PRF 0x378UL
#define CKM_SSL3_MD5_MAC 0x380UL
#define CKM_SSL3_SHA1_MAC 0x381UL
/* MD5 comes before MD2 here, and SHA-224 after SHA-512, unlike the order of the digests
   themselves. Translate between a digest and its derivation mechanism by table. */
#define CKM_MD5_KEY_DERIVATION 0x390UL
#define CKM_MD2_KEY_DERIVATION 0x391UL
#define CKM_SHA1_KEY_DERIVATION 0x392UL
#define CKM_SHA256_KEY_DERIVATION 0x393UL
#define CKM_SHA384_KEY_DERIVATION 0x394UL
#define CKM_SHA512_KEY_DERIVATION 0x395UL
#define CKM_SHA224_KEY_DERIVATION 0x396UL
#define CKM_PBE_MD2_DES_CBC 0x3A0UL
#define CKM_PBE_MD5_DES_CBC 0x3A1UL
#define CKM_PBE_MD5_CAST_CBC 0x3A2UL
#define CKM_PBE_MD5_CAST3_CBC 0x3A3UL
#define CKM_PBE_MD5_CAST5_CBC 0x3A4UL
#define CKM_PBE_MD5_CAST128_CBC 0x3A4UL
#define CKM_PBE_SHA1_CAST5_CBC 0x3A5UL
#define CKM_PBE_SHA1_CAST128_CBC 0x3A5UL
#define CKM_PBE_SHA1_RC4_128 0x3A6UL
#define CKM_PBE_SHA1_RC4_40 0x3A7UL
#define CKM_PBE_SHA1_DES3_EDE_CBC 0x3A8UL
#define CKM_PBE_SHA1_DES2_EDE_CBC 0x3A9UL
#define CKM_PBE_SHA1_RC2_128_CBC 0x3AAUL
#define CKM_PBE_SHA1_RC2_40_CBC 0x3ABUL
#define CKM_PKCS5_PBKD2 0x3B0UL
#define CKM_PBA_SHA1_WITH_SHA1_HMAC 0x3C0UL
#define CKM_WTLS_PRE_MASTER_KEY_GEN 0x3D0UL
#define CKM_WTLS_MASTER_KEY_DERIVE 0x3D1UL
#define CKM_WTLS_MASTER_KEY_DERIVE_DH_ECC 0x3D2UL
#define CKM_WTLS_PRF 0x3D3UL
#define CKM_WTLS_SERVER_KEY_AND_MAC_DERIVE 0x3D4UL
#define CKM_WTLS_CLIENT_KEY_AND_MAC_DERIVE 0x3D5UL
#define CKM_TLS10_MAC_SERVER 0x3D6UL
#define CKM_TLS10_MAC_CLIENT 0x3D7UL
/* The TLS 1.2 codes continue at 0x3E0 after 0x3D9, as the last digit counts to 9 and then the next
   row begins. The values 0x3DA to 0x3DF are not defined here. */
#define CKM_TLS12_MAC 0x3D8UL
#define CKM_TLS12_KDF 0x3D9UL
#define CKM_TLS12_MASTER_KEY_DERIVE 0x3E0UL
#define CKM_TLS12_KEY_AND_MAC_DERIVE 0x3E1UL
#define CKM_TLS12_MASTER_KEY_DERIVE_DH 0x3E2UL
#define CKM_TLS12_KEY_SAFE_DERIVE 0x3E3UL
#define CKM_TLS_MAC 0x3E4UL
#define CKM_TLS_KDF 0x3E5UL
#define CKM_KEY_WRAP_LYNKS 0x400UL
#define CKM_KEY_WRAP_SET_OAEP 0x401UL
#define CKM_CMS_SIG 0x500UL
#define CKM_KIP_DERIVE 0x510UL
#define CKM_KIP_WRAP 0x511UL
#define CKM_KIP_MAC 0x512UL
#define CKM_CAMELLIA_KEY_GEN 0x550UL
#define CKM_CAMELLIA_ECB 0x551UL
#define CKM_CAMELLIA_CBC 0x552UL
#define CKM_CAMELLIA_MAC 0x553UL
#define CKM_CAMELLIA_MAC_GENERAL 0x554UL
#define CKM_CAMELLIA_CBC_PAD 0x555UL
#define CKM_CAMELLIA_ECB_ENCRYPT_DATA 0x556UL
#define CKM_CAMELLIA_CBC_ENCRYPT_DATA 0x557UL
#define CKM_CAMELLIA_CTR 0x558UL
#define CKM_ARIA_KEY_GEN 0x560UL
#define CKM_ARIA_ECB 0x561UL
#define CKM_ARIA_CBC 0x562UL
#define CKM_ARIA_MAC 0x563UL
#define CKM_ARIA_MAC_GENERAL 0x564UL
#define CKM_ARIA_CBC_PAD 0x565UL
#define CKM_ARIA_ECB_ENCRYPT_DATA 0x566UL
#define CKM_ARIA_CBC_ENCRYPT_DATA 0x567UL
#define CKM_SEED_KEY_GEN 0x650UL
#define CKM_SEED_ECB 0x651UL
#define CKM_SEED_CBC 0x652UL
#define CKM_SEED_MAC 0x653UL
#define CKM_SEED_MAC_GENERAL 0x654UL
#define CKM_SEED_CBC_PAD 0x655UL
#define CKM_SEED_ECB_ENCRYPT_DATA 0x656UL
#define CKM_SEED_CBC_ENCRYPT_DATA 0x657UL
#define CKM_SKIPJACK_KEY_GEN 0x1000UL
#define CKM_SKIPJACK_ECB64 0x1001UL
#define CKM_SKIPJACK_CBC64 0x1002UL
#define CKM_SKIPJACK_OFB64 0x1003UL
#define CKM_SKIPJACK_CFB64 0x1004UL
#define CKM_SKIPJACK_CFB32 0x1005UL
#define CKM_SKIPJACK_CFB16 0x1006UL
#define CKM_SKIPJACK_CFB8 0x1007UL
#define CKM_SKIPJACK_WRAP 0x1008UL
#define CKM_SKIPJACK_PRIVATE_WRAP 0x1009UL
#define CKM_SKIPJACK_RELAYX 0x100AUL
#define CKM_KEA_KEY_PAIR_GEN 0x1010UL
#define CKM_KEA_KEY_DERIVE 0x1011UL
#define CKM_KEA_DERIVE 0x1012UL
#define CKM_FORTEZZA_TIMESTAMP 0x1020UL
#define CKM_BATON_KEY_GEN 0x1030UL
#define CKM_BATON_ECB128 0x1031UL
#define CKM_BATON_ECB96 0x1032UL
#define CKM_BATON_CBC128 0x1033UL
#define CKM_BATON_COUNTER 0x1034UL
#define CKM_BATON_SHUFFLE 0x1035UL
#define CKM_BATON_WRAP 0x1036UL
/* The older name of CKM_EC_KEY_PAIR_GEN, equal in value. The curve is chosen by CKA_EC_PARAMS in
   the public key template, not by a mechanism parameter. */
#define CKM_ECDSA_KEY_PAIR_GEN 0x1040UL
#define CKM_EC_KEY_PAIR_GEN 0x1040UL
/* Signs a hash computed beforehand; the variants below hash the message themselves. The signature
   is r and s joined at equal length, 64 bytes for P-256, and not the DER sequence that X.509 and
   TLS use, so callers have to convert. */
#define CKM_ECDSA 0x1041UL
#define CKM_ECDSA_SHA1 0x1042UL
#define CKM_ECDSA_SHA224 0x1043UL
#define CKM_ECDSA_SHA256 0x1044UL
#define CKM_ECDSA_SHA384 0x1045UL
#define CKM_ECDSA_SHA512 0x1046UL
/* Takes a CK_ECDH1_DERIVE_PARAMS: the base key is the own private key, and pPublicData carries the
   other side's point. The derived object's type and length come from the template passed to
   C_DeriveKey. */
#define CKM_ECDH1_DERIVE 0x1050UL
#define CKM_ECDH1_COFACTOR_DERIVE 0x1051UL
#define CKM_ECMQV_DERIVE 0x1052UL
#define CKM_ECDH_AES_KEY_WRAP 0x1053UL
#define CKM_RSA_AES_KEY_WRAP 0x1054UL
#define CKM_JUNIPER_KEY_GEN 0x1060UL
#define CKM_JUNIPER_ECB128 0x1061UL
#define CKM_JUNIPER_CBC128 0x1062UL
#define CKM_JUNIPER_COUNTER 0x1063UL
#define CKM_JUNIPER_SHUFFLE 0x1064UL
#define CKM_JUNIPER_WRAP 0x1065UL
#define CKM_FASTHASH 0x1070UL
#define CKM_AES_KEY_GEN 0x1080UL
#define CKM_AES_ECB 0x1081UL
#define CKM_AES_CBC 0x1082UL
#define CKM_AES_MAC 0x1083UL
#define CKM_AES_MAC_GENERAL 0x1084UL
/* Pads to whole blocks, so the output is longer than the input even when that is already aligned:
   16 bytes of plain text give 32. CKM_AES_CBC adds nothing and needs input in multiples of 16. */
#define CKM_AES_CBC_PAD 0x1085UL
#define CKM_AES_CTR 0x1086UL
#define CKM_AES_GCM 0x1087UL
#define CKM_AES_CCM 0x1088UL
#define CKM_AES_CTS 0x1089UL
#define CKM_AES_CMAC 0x108AUL
#define CKM_AES_CMAC_GENERAL 0x108BUL
#define CKM_AES_XCBC_MAC 0x108CUL
#define CKM_AES_XCBC_MAC_96 0x108DUL
#define CKM_AES_GMAC 0x108EUL
#define CKM_BLOWFISH_KEY_GEN 0x1090UL
#define CKM_BLOWFISH_CBC 0x1091UL
#define CKM_TWOFISH_KEY_GEN 0x1092UL
#define CKM_TWOFISH_CBC 0x1093UL
/* Padding for Blowfish and Twofish was numbered after both ciphers, at 0x1094 and 0x1095, so it is
   3 above Blowfish CBC (0x1091) but only 2 above Twofish CBC (0x1093). */
#define CKM_BLOWFISH_CBC_PAD 0x1094UL
#define CKM_TWOFISH_CBC_PAD 0x1095UL
#define CKM_DES_ECB_ENCRYPT_DATA 0x1100UL
#define CKM_DES_CBC_ENCRYPT_DATA 0x1101UL
#define CKM_DES3_ECB_ENCRYPT_DATA 0x1102UL
#define CKM_DES3_CBC_ENCRYPT_DATA 0x1103UL
#define CKM_AES_ECB_ENCRYPT_DATA 0x1104UL
#define CKM_AES_CBC_ENCRYPT_DATA 0x1105UL
#define CKM_GOSTR3410_KEY_PAIR_GEN 0x1200UL
#define CKM_GOSTR3410 0x1201UL
#define CKM_GOSTR3410_WITH_GOSTR3411 0x1202UL
#define CKM_GOSTR3410_KEY_WRAP 0x1203UL
#define CKM_GOSTR3410_DERIVE 0x1204UL
#define CKM_GOSTR3411 0x1210UL
#define CKM_GOSTR3411_HMAC 0x1211UL
#define CKM_GOST28147_KEY_GEN 0x1220UL
#define CKM_GOST28147_ECB 0x1221UL
#define CKM_GOST28147 0x1222UL
#define CKM_GOST28147_MAC 0x1223UL
#define CKM_GOST28147_KEY_WRAP 0x1224UL
#define CKM_DSA_PARAMETER_GEN 0x2000UL
#define CKM_DH_PKCS_PARAMETER_GEN 0x2001UL
#define CKM_X9_42_DH_PARAMETER_GEN 0x2002UL
#define CKM_DSA_PROBABLISTIC_PARAMETER_GEN 0x2003UL
#define CKM_DSA_SHAWE_TAYLOR_PARAMETER_GEN 0x2004UL
/* AES codes lie in several ranges: 0x1080 to 0x108E, 0x1104 and 0x1105, and 0x2104 to 0x210A,
   besides the two key wraps at 0x1053 and 0x1054. A range test on the first block alone would miss
   OFB, CFB and key wrap. */
#define CKM_AES_OFB 0x2104UL
#define CKM_AES_CFB64 0x2105UL
#define CKM_AES_CFB8 0x2106UL
#define CKM_AES_CFB128 0x2107UL
#define CKM_AES_CFB1 0x2108UL
#define CKM_AES_KEY_WRAP 0x2109UL
#define CKM_AES_KEY_WRAP_PAD 0x210AUL
#define CKM_RSA_PKCS_TPM_1_1 0x4001UL
#define CKM_RSA_PKCS_OAEP_TPM_1_1 0x4002UL
#define CKM_VENDOR_DEFINED 0x80000000UL
/* From here to CKF_EXTENSION the flags belong to CK_MECHANISM_INFO and reuse token values:
   CKF_ENCRYPT is 0x100, as is CKF_PROTECTED_AUTHENTICATION_PATH, and CKF_SIGN is 0x800, as is
   CKF_SECONDARY_AUTHENTICATION. */
#define CKF_HW 0x1UL
#define CKF_ENCRYPT 0x100UL
#define CKF_DECRYPT 0x200UL
#define CKF_DIGEST 0x400UL
#define CKF_SIGN 0x800UL
#define CKF_SIGN_RECOVER 0x1000UL
#define CKF_VERIFY 0x2000UL
#define CKF_VERIFY_RECOVER 0x4000UL
#define CKF_GENERATE 0x8000UL
#define CKF_GENERATE_KEY_PAIR 0x10000UL
#define CKF_WRAP 0x20000UL
#define CKF_UNWRAP 0x40000UL
#define CKF_DERIVE 0x80000UL
/* These six bits describe elliptic curve support: the field kind, how the curve may be given, and
   the point forms. They have meaning only for EC mechanisms. */
#define CKF_EC_F_P 0x100000UL
#define CKF_EC_F_2M 0x200000UL
#define CKF_EC_ECPARAMETERS 0x400000UL
#define CKF_EC_NAMEDCURVE 0x800000UL
#define CKF_EC_UNCOMPRESS 0x1000000UL
#define CKF_EC_COMPRESS 0x2000000UL
#define CKF_EXTENSION 0x80000000UL
/* Success is 0, so a code used directly as a condition is true on failure. Compare with CKR_OK by
   name to keep the sense clear. */
#define CKR_OK 0x0UL
#define CKR_CANCEL 0x1UL
#define CKR_HOST_MEMORY 0x2UL
#define CKR_SLOT_ID_INVALID 0x3UL
#define CKR_GENERAL_ERROR 0x5UL
#define CKR_FUNCTION_FAILED 0x6UL
#define CKR_ARGUMENTS_BAD 0x7UL
#define CKR_NO_EVENT 0x8UL
#define CKR_NEED_TO_CREATE_THREADS 0x9UL
#define CKR_CANT_LOCK 0xAUL
#define CKR_ATTRIBUTE_READ_ONLY 0x10UL
/* From C_GetAttributeValue this code, CKR_ATTRIBUTE_TYPE_INVALID and CKR_BUFFER_TOO_SMALL do not
   mean that the whole call failed: the other entries are still filled in. Look at each ulValueLen
   to see which ones are usable. */
#define CKR_ATTRIBUTE_SENSITIVE 0x11UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x12UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x13UL
#define CKR_ACTION_PROHIBITED 0x1BUL
#define CKR_DATA_INVALID 0x20UL
#define CKR_DATA_LEN_RANGE 0x21UL
#define CKR_DEVICE_ERROR 0x30UL
#define CKR_DEVICE_MEMORY 0x31UL
#define CKR_DEVICE_REMOVED 0x32UL
#define CKR_ENCRYPTED_DATA_INVALID 0x40UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x41UL
#define CKR_FUNCTION_CANCELED 0x50UL
/* The fixed answer of the legacy calls C_GetFunctionStatus and C_CancelFunction, left over from
   parallel sessions. These are two of the three functions that the self-passing list omits. */
#define CKR_FUNCTION_NOT_PARALLEL 0x51UL
#define CKR_FUNCTION_NOT_SUPPORTED 0x54UL
/* For a handle passed as a key, such as hKey in C_SignInit. CKR_OBJECT_HANDLE_INVALID is for the
   object calls, and wrapping and unwrapping keys have codes of their own. */
#define CKR_KEY_HANDLE_INVALID 0x60UL
#define CKR_KEY_SIZE_RANGE 0x62UL
#define CKR_KEY_TYPE_INCONSISTENT 0x63UL
#define CKR_KEY_NOT_NEEDED 0x64UL
#define CKR_KEY_CHANGED 0x65UL
#define CKR_KEY_NEEDED 0x66UL
#define CKR_KEY_INDIGESTIBLE 0x67UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x68UL
#define CKR_KEY_NOT_WRAPPABLE 0x69UL
#define CKR_KEY_UNEXTRACTABLE 0x6AUL
#define CKR_MECHANISM_INVALID 0x70UL
#define CKR_MECHANISM_PARAM_INVALID 0x71UL
#define CKR_OBJECT_HANDLE_INVALID 0x82UL
/* An init call was made while an operation of that kind was still running in the session. The next
   code is the opposite case: an update, single or final call with no init before it. */
#define CKR_OPERATION_ACTIVE 0x90UL
#define CKR_OPERATION_NOT_INITIALIZED 0x91UL
#define CKR_PIN_INCORRECT 0xA0UL
#define CKR_PIN_INVALID 0xA1UL
#define CKR_PIN_LEN_RANGE 0xA2UL
#define CKR_PIN_EXPIRED 0xA3UL
#define CKR_PIN_LOCKED 0xA4UL
#define CKR_SESSION_CLOSED 0xB0UL
#define CKR_SESSION_COUNT 0xB1UL
#define CKR_SESSION_HANDLE_INVALID 0xB3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0xB4UL
#define CKR_SESSION_READ_ONLY 0xB5UL
#define CKR_SESSION_EXISTS 0xB6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0xB7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0xB8UL
#define CKR_SIGNATURE_INVALID 0xC0UL
#define CKR_SIGNATURE_LEN_RANGE 0xC1UL
#define CKR_TEMPLATE_INCOMPLETE 0xD0UL
#define CKR_TEMPLATE_INCONSISTENT 0xD1UL
#define CKR_TOKEN_NOT_PRESENT 0xE0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0xE1UL
#define CKR_TOKEN_WRITE_PROTECTED 0xE2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0xF0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0xF1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0xF2UL
#define CKR_USER_ALREADY_LOGGED_IN 0x100UL
#define CKR_USER_NOT_LOGGED_IN 0x101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x102UL
#define CKR_USER_TYPE_INVALID 0x103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x104UL
#define CKR_USER_TOO_MANY_TYPES 0x105UL
#define CKR_WRAPPED_KEY_INVALID 0x110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x120UL
#define CKR_RANDOM_NO_RNG 0x121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x130UL
#define CKR_CURVE_NOT_SUPPORTED 0x140UL
/* Answers a length cell smaller than the result; the cell then learns the size needed. The
   operation stays active, so the caller can repeat the call with a larger buffer. The fuzzer's
   rule::length allows exactly this one write on a refusal. */
#define CKR_BUFFER_TOO_SMALL 0x150UL
#define CKR_SAVED_STATE_INVALID 0x160UL
#define CKR_INFORMATION_SENSITIVE 0x170UL
#define CKR_STATE_UNSAVEABLE 0x180UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x190UL
/* A second C_Initialize in one process gets this code. Code that shares a module with others often
   treats it as success, but then it should not call C_Finalize, which would end the module for
   them as well. */
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x191UL
#define CKR_MUTEX_BAD 0x1A0UL
#define CKR_MUTEX_NOT_LOCKED 0x1A1UL
#define CKR_NEW_PIN_MODE 0x1B0UL
#define CKR_NEXT_OTP 0x1B1UL
#define CKR_EXCEEDED_MAX_ITERATIONS 0x1B5UL
#define CKR_FIPS_SELF_TEST_FAILED 0x1B6UL
#define CKR_LIBRARY_LOAD_FAILED 0x1B7UL
#define CKR_PIN_TOO_WEAK 0x1B8UL
#define CKR_PUBLIC_KEY_INVALID 0x1B9UL
#define CKR_FUNCTION_REJECTED 0x200UL
/* Codes from here up are a module's own. Standard codes lie below, so a switch over the names
   above needs a default branch for them. */
#define CKR_VENDOR_DEFINED 0x80000000UL
/* The two flags of CK_C_INITIALIZE_ARGS. CKF_OS_LOCKING_OK with null callbacks lets the library
   use the system's own locks; no flags and no callbacks promise that only one thread will call it
   at a time. */
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x1UL
#define CKF_OS_LOCKING_OK 0x2UL
/* Flag for C_WaitForSlotEvent, which then returns CKR_NO_EVENT at once if nothing has happened.
   Without it the call blocks until there is an event. */
#define CKF_DONT_BLOCK 0x1UL
/* Values for the mgf members of the PSS and OAEP parameters. SHA-224 is last, at 0x5, so the
   numbers do not follow the hash size. */
#define CKG_MGF1_SHA1 0x1UL
#define CKG_MGF1_SHA256 0x2UL
#define CKG_MGF1_SHA384 0x3UL
#define CKG_MGF1_SHA512 0x4UL
#define CKG_MGF1_SHA224 0x5UL
#define CKZ_DATA_SPECIFIED 0x1UL
/* "No derivation" is 1 and not 0, so a zeroed CK_ECDH1_DERIVE_PARAMS does not select it. kdf has
   to be set even when the raw secret is wanted. */
#define CKD_NULL 0x1UL
#define CKD_SHA1_KDF 0x2UL
#define CKD_SHA1_KDF_ASN1 0x3UL
#define CKD_SHA1_KDF_CONCATENATE 0x4UL
#define CKD_SHA224_KDF 0x5UL
#define CKD_SHA256_KDF 0x6UL
#define CKD_SHA384_KDF 0x7UL
#define CKD_SHA512_KDF 0x8UL
#define CKD_CPDIVERSIFY_KDF 0x9UL
/* Choices of the pseudo-random function for CKM_PKCS5_PBKD2. GOST R 34.11 stands at 0x2, between
   SHA-1 and SHA-224. */
#define CKP_PKCS5_PBKD2_HMAC_SHA1 0x1UL
#define CKP_PKCS5_PBKD2_HMAC_GOSTR3411 0x2UL
#define CKP_PKCS5_PBKD2_HMAC_SHA224 0x3UL
#define CKP_PKCS5_PBKD2_HMAC_SHA256 0x4UL
#define CKP_PKCS5_PBKD2_HMAC_SHA384 0x5UL
#define CKP_PKCS5_PBKD2_HMAC_SHA512 0x6UL
#define CKP_PKCS5_PBKD2_HMAC_SHA512_224 0x7UL
#define CKP_PKCS5_PBKD2_HMAC_SHA512_256 0x8UL
/* The salt source for PBKDF2. It has the same name prefix and value as CKZ_DATA_SPECIFIED but
   belongs to a different parameter block. */
#define CKZ_SALT_SPECIFIED 0x1UL
/* Kinds of one-time password parameter, each naming what a value in the list is. CK_OTP_FLAGS
   announces a value made of the CKF_ bits that end this list. */
#define CK_OTP_VALUE 0x0UL
#define CK_OTP_PIN 0x1UL
#define CK_OTP_CHALLENGE 0x2UL
#define CK_OTP_TIME 0x3UL
#define CK_OTP_COUNTER 0x4UL
#define CK_OTP_FLAGS 0x5UL
#define CK_OTP_OUTPUT_LENGTH 0x6UL
#define CK_OTP_OUTPUT_FORMAT 0x7UL
/* Bits for the CK_OTP_FLAGS parameter only. They restart at 0x1 and so overlap with the slot,
   token and session flags. */
#define CKF_NEXT_OTP 0x1UL
#define CKF_EXCLUDE_TIME 0x2UL
#define CKF_EXCLUDE_COUNTER 0x4UL
#define CKF_EXCLUDE_CHALLENGE 0x8UL
#define CKF_EXCLUDE_PIN 0x10UL
#define CKF_USER_FRIENDLY_OTP 0x20UL

/* The layouts consumers read, pinned for LP64. */
#ifdef __cplusplus
#define VESSA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
/* C11 spells the check _Static_assert, with no header needed. The macro must be defined before the
   checks below, and cryptoki-ext.h also uses it for its own list after including this header. */
#define VESSA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else /* C99: gcc and clang take C11's assertion as an extension */
/* __extension__ keeps gcc and clang quiet about the C11 keyword when a C99 build asks for pedantic
   warnings. */
#define VESSA_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#endif
/* Checked first because all later numbers rest on it: with a 4-byte CK_ULONG almost every check
   would fail, and this message names the real cause. */
VESSA_STATIC_ASSERT(sizeof(CK_ULONG) == 8 && sizeof(CK_BBOOL) == 1, "LP64 base types");
VESSA_STATIC_ASSERT(sizeof(CK_VERSION) == 2, "CK_VERSION");
/* The version takes 2 bytes and the manufacturer runs from 2 to 34; 6 bytes of padding bring flags
   to 40. The description runs from 48 to 80, the library version to 82, and tail padding rounds
   the size up to 88, a multiple of 8. */
VESSA_STATIC_ASSERT(sizeof(CK_INFO) == 88 && offsetof(CK_INFO, manufacturerID) == 2 &&
                        offsetof(CK_INFO, flags) == 40 &&
                        offsetof(CK_INFO, libraryDescription) == 48 &&
                        offsetof(CK_INFO, libraryVersion) == 80,
                    "CK_INFO");
/* 64 + 32 = 96 needs no padding before flags. The two versions end at 108, and 4 bytes of tail
   padding make 112. */
VESSA_STATIC_ASSERT(sizeof(CK_SLOT_INFO) == 112 && offsetof(CK_SLOT_INFO, manufacturerID) == 64 &&
                        offsetof(CK_SLOT_INFO, flags) == 96 &&
                        offsetof(CK_SLOT_INFO, hardwareVersion) == 104 &&
                        offsetof(CK_SLOT_INFO, firmwareVersion) == 106,
                    "CK_SLOT_INFO");
/* Ten counters of 8 bytes run from 104 to 184, the last at 176. The versions take 184 to 188 and
   utcTime 188 to 204, rounded up to 208. Only the ends of the counter run are checked, so the
   order of those in between has to be kept by hand. */
VESSA_STATIC_ASSERT(sizeof(CK_TOKEN_INFO) == 208 && offsetof(CK_TOKEN_INFO, model) == 64 &&
                        offsetof(CK_TOKEN_INFO, serialNumber) == 80 &&
                        offsetof(CK_TOKEN_INFO, flags) == 96 &&
                        offsetof(CK_TOKEN_INFO, ulMaxSessionCount) == 104 &&
                        offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == 176 &&
                        offsetof(CK_TOKEN_INFO, hardwareVersion) == 184 &&
                        offsetof(CK_TOKEN_INFO, firmwareVersion) == 186 &&
                        offsetof(CK_TOKEN_INFO, utcTime) == 188,
                    "CK_TOKEN_INFO");
/* Four 8-byte members with no padding. The check on state also shows that slotID comes first and
   is 8 bytes wide. */
VESSA_STATIC_ASSERT(sizeof(CK_SESSION_INFO) == 32 && offsetof(CK_SESSION_INFO, state) == 8 &&
                        offsetof(CK_SESSION_INFO, flags) == 16 &&
                        offsetof(CK_SESSION_INFO, ulDeviceError) == 24,
                    "CK_SESSION_INFO");
VESSA_STATIC_ASSERT(sizeof(CK_MECHANISM_INFO) == 24 && offsetof(CK_MECHANISM_INFO, flags) == 16,
                    "CK_MECHANISM_INFO");
/* Three words of 8 bytes, so entry i of a template starts at 24 * i. The size matters as much as
   the offsets, since callers step through arrays of these. */
VESSA_STATIC_ASSERT(sizeof(CK_ATTRIBUTE) == 24 && offsetof(CK_ATTRIBUTE, pValue) == 8 &&
                        offsetof(CK_ATTRIBUTE, ulValueLen) == 16,
                    "CK_ATTRIBUTE");
VESSA_STATIC_ASSERT(sizeof(CK_MECHANISM) == 24 && offsetof(CK_MECHANISM, pParameter) == 8 &&
                        offsetof(CK_MECHANISM, ulParameterLen) == 16,
                    "CK_MECHANISM");
/* PSS has three 8-byte members, OAEP and ECDH five each. The offset checks cover the pointers:
   pSourceData after three codes, at 24, and pPublicData last, at 32. */
VESSA_STATIC_ASSERT(sizeof(CK_RSA_PKCS_PSS_PARAMS) == 24 && sizeof(CK_RSA_PKCS_OAEP_PARAMS) == 40 &&
                        offsetof(CK_RSA_PKCS_OAEP_PARAMS, pSourceData) == 24 &&
                        sizeof(CK_ECDH1_DERIVE_PARAMS) == 40 &&
                        offsetof(CK_ECDH1_DERIVE_PARAMS, pPublicData) == 32,
                    "mechanism parameters");
/* Four pointers of 8 bytes bring flags to 32, and pReserved follows at 40. */
VESSA_STATIC_ASSERT(sizeof(CK_C_INITIALIZE_ARGS) == 48 &&
                        offsetof(CK_C_INITIALIZE_ARGS, flags) == 32 &&
                        offsetof(CK_C_INITIALIZE_ARGS, pReserved) == 40,
                    "CK_C_INITIALIZE_ARGS");
/* 8 bytes for the padded version and 68 pointers give 552. The checks sample the table at slots 0,
   3, 4 and 67: C_GetSlotList is at 8 + 4 * 8 = 40 here but at 32 in the self-passing list, which
   has no C_GetFunctionList before it. Two rows swapped elsewhere keep these sums, so compare any
   change to the table with the standard order. */
VESSA_STATIC_ASSERT(sizeof(CK_FUNCTION_LIST) == 8 + 68 * sizeof(void *) &&
                        offsetof(CK_FUNCTION_LIST, C_Initialize) == 8 &&
                        offsetof(CK_FUNCTION_LIST, C_GetFunctionList) == 8 + 3 * 8 &&
                        offsetof(CK_FUNCTION_LIST, C_GetSlotList) == 8 + 4 * 8 &&
                        offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 8 + 67 * 8,
                    "CK_FUNCTION_LIST");

/* Exported by every module. */
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_CRYPTOKI_H */
