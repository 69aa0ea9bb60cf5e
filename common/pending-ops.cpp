// Placeholder entries until these operations land: every slot stays callable and answers
// CKR_FUNCTION_NOT_SUPPORTED. Delete this file when the real definitions arrive.
#include "mock.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {
// Refuses the cryptographic half of the PKCS #11 calls, from saved operation state through
// ciphers, digests, signatures and key management to random numbers. No Init call records an
// operation, so the Update and Final calls that would normally depend on one give the same result
// in whatever order they come. Handles, mechanisms and buffers are not examined and nothing is
// written through the output pointers, which leaves the return value as the only information a
// caller gets.
CK_RV mock_C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// An unknown mechanism or key is refused with this same code, not with CKR_MECHANISM_INVALID or
// CKR_KEY_HANDLE_INVALID, and no operation becomes active on the session.
CK_RV mock_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// The usual two steps, a null pEncryptedData to learn the length and then a second call for the
// data, stop at the first: a caller that set the length to 0 still reads 0, which says nothing
// about the ciphertext size.
CK_RV mock_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// A caller that adds up part lengths has to test the return value before adding this one, since
// the number behind the pointer is still its own input.
CK_RV mock_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// pData keeps its earlier contents. A round-trip test that reuses the plaintext buffer and ignores
// the return value would therefore compare the original with itself and pass.
CK_RV mock_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// The key is named by handle, so in PKCS #11 its value can enter a digest without passing through
// the caller. The handle is not looked up here.
CK_RV mock_C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// With 256 in *pulSignatureLen beforehand, it is still 256 afterwards although no byte of
// pSignature was produced, so the length is no sign of success.
CK_RV mock_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// The signature is input here, hence a length by value where C_Sign takes a pointer. The result is
// no verdict on the signature: it is neither CKR_OK nor CKR_SIGNATURE_INVALID.
CK_RV mock_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// Recovery reverses the roles of C_Verify's buffers: the signature goes in and the data would come
// out, so pulDataLen is a pointer.
CK_RV mock_C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// The combined calls advance two operations at once in PKCS #11. Here neither the digest nor the
// cipher moves, so a refusal leaves no half-done step behind.
CK_RV mock_C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// phKey is not set to CK_INVALID_HANDLE, so a failed call cannot be recognised from the handle.
CK_RV mock_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// Both handles stay unwritten, so there is no half-made pair for the caller to destroy.
CK_RV mock_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// pTemplate would describe the new key, but no object is created and there is nothing to clean up
// after the refusal.
CK_RV mock_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV mock_C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
// pRandomData keeps its old bytes; a caller that skipped the return value would take a zeroed
// buffer for random data.
CK_RV mock_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
}
