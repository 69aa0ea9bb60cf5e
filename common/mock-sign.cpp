// Prefix signatures: a signature is a prefix (the mechanism parameter or a default, then the
// key's value) followed by the decimal count of the bytes signed; a recoverable signature is the
// prefix followed by the data itself. Signing asks for a context-specific login after each Init.
#include <stdio.h>
#include <string.h>

#include "mock-private.h"

using namespace vessa::token;

namespace {

// "signed-prefix:" with its terminating zero byte: 15 bytes.
constexpr char default_prefix[] = "signed-prefix:";
static_assert(sizeof default_prefix == 15);

constexpr CK_ULONG max_prefix = sizeof(mock_session::sign_prefix);
static_assert(max_prefix == 128);

bool signing(CK_ATTRIBUTE_TYPE method) noexcept {
  return method == CKA_SIGN || method == CKA_SIGN_RECOVER;
}

// Nothing in the session changes unless every check passes.
CK_RV prefix_mechanism_init(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_TYPE method,
                            const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) noexcept {
  session_call call{handle};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  CK_RV rv;
  if (mechanism->mechanism != CKM_MOCK_PREFIX) return CKR_MECHANISM_INVALID;
  // The number first: a wrong handle is refused without a lookup.
  if (key != (signing(method) ? MOCK_PRIVATE_KEY_PREFIX : MOCK_PUBLIC_KEY_PREFIX))
    return CKR_KEY_HANDLE_INVALID;
  CK_ATTRIBUTE *attrs = nullptr;
  rv = lookup_object(sess, key, &attrs, nullptr);
  if (rv != CKR_OK) return rv;
  const CK_ATTRIBUTE *value = vessa_attrs_find_valid(attrs, CKA_VALUE);
  if (value == nullptr) return CKR_KEY_TYPE_INCONSISTENT;

  const void *prefix = default_prefix;
  CK_ULONG prefix_len = sizeof default_prefix;
  if (mechanism->pParameter != nullptr) {
    prefix = mechanism->pParameter;
    prefix_len = mechanism->ulParameterLen;
  }
  // Compared part by part, so that no sum can wrap.
  if (prefix_len > max_prefix || value->ulValueLen > max_prefix - prefix_len)
    return CKR_KEY_SIZE_RANGE;

  sess->finding = CK_FALSE;
  sess->hash_mechanism = CKM_MOCK_PREFIX;
  sess->hash_method = method;
  sess->hash_key = key;
  sess->hash_count = 0;
  // The key is read once, here: later changes to it do not reach the operation.
  if (prefix_len > 0) memcpy(sess->sign_prefix, prefix, prefix_len);
  memcpy(sess->sign_prefix + prefix_len, value->pValue, value->ulValueLen);
  sess->n_sign_prefix = prefix_len + value->ulValueLen;
  // Asked for after every signing Init, even while a user is logged in.
  if (signing(method)) sess->want_context_login = CK_TRUE;
  return CKR_OK;
}

CK_RV init(const char *fn, CK_SESSION_HANDLE handle, CK_ATTRIBUTE_TYPE method,
           CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) noexcept {
  VESSA_PRECOND_AT(mechanism != nullptr, "mechanism != NULL", fn, CKR_ARGUMENTS_BAD);
  return prefix_mechanism_init(handle, method, mechanism, key);
}

// The checks every data call makes on the session it found, in order: an operation of this kind,
// and no context-specific login still outstanding.
CK_RV active(const mock_session *sess, CK_ATTRIBUTE_TYPE method) noexcept {
  if (sess->hash_mechanism != CKM_MOCK_PREFIX || sess->hash_method != method)
    return CKR_OPERATION_NOT_INITIALIZED;
  if (sess->want_context_login) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// The count in decimal, no terminator: 1 to 20 digits.
struct count_digits {
  explicit count_digits(CK_ULONG count) noexcept
      : length(static_cast<CK_ULONG>(snprintf(text, sizeof text, "%lu", count))) {}
  char text[32];
  CK_ULONG length;
};

CK_RV sign_final(mock_session *sess, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) noexcept {
  const count_digits digits{sess->hash_count};
  const CK_ULONG needed = sess->n_sign_prefix + digits.length;
  // A length query or a short buffer leaves the operation going.
  CK_RV answer;
  if (!room_for(needed, signature, signature_len, &answer)) return answer;
  memcpy(signature, sess->sign_prefix, sess->n_sign_prefix);
  memcpy(signature + sess->n_sign_prefix, digits.text, digits.length);
  end_hash_operation(sess);
  return CKR_OK;
}

CK_RV verify_final(mock_session *sess, const CK_BYTE *signature, CK_ULONG signature_len) noexcept {
  const count_digits digits{sess->hash_count};
  // A mismatch of either kind leaves the operation going with its count.
  if (signature_len != sess->n_sign_prefix + digits.length) return CKR_SIGNATURE_LEN_RANGE;
  if (memcmp(signature, sess->sign_prefix, sess->n_sign_prefix) != 0 ||
      memcmp(signature + sess->n_sign_prefix, digits.text, digits.length) != 0)
    return CKR_SIGNATURE_INVALID;
  end_hash_operation(sess);
  return CKR_OK;
}

}  // namespace

CK_RV mock_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey) noexcept {
  return init(__func__, hSession, CKA_SIGN, pMechanism, hKey);
}

CK_RV mock_C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) noexcept {
  return init(__func__, hSession, CKA_SIGN_RECOVER, pMechanism, hKey);
}

CK_RV mock_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) noexcept {
  return init(__func__, hSession, CKA_VERIFY, pMechanism, hKey);
}

CK_RV mock_C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) noexcept {
  return init(__func__, hSession, CKA_VERIFY_RECOVER, pMechanism, hKey);
}

CK_RV vessa::token::prefix_update(mock_session *sess, CK_ATTRIBUTE_TYPE method,
                                  CK_ULONG length) noexcept {
  if (CK_RV rv = active(sess, method); rv != CKR_OK) return rv;
  sess->hash_count += length;
  return CKR_OK;
}

// Only the length counts: the bytes are never read, so a null part is harmless.
CK_RV mock_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG ulPartLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return prefix_update(call.sess, CKA_SIGN, ulPartLen);
}

CK_RV mock_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen) noexcept {
  VESSA_PRECOND(pulSignatureLen != nullptr, "signature_len", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (CK_RV rv = active(sess, CKA_SIGN); rv != CKR_OK) return rv;
  return sign_final(sess, pSignature, pulSignatureLen);
}

// Update, then Final. The final's argument check runs before the data is counted, so a refused
// call leaves the count as it was; a length query counts the data, and so does its repeat.
CK_RV mock_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (CK_RV rv = active(sess, CKA_SIGN); rv != CKR_OK) return rv;
  VESSA_PRECOND_AT(pulSignatureLen != nullptr, "signature_len", "mock_C_SignFinal",
                   CKR_ARGUMENTS_BAD);
  sess->hash_count += ulDataLen;
  return sign_final(sess, pSignature, pulSignatureLen);
}

CK_RV mock_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG ulPartLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return prefix_update(call.sess, CKA_VERIFY, ulPartLen);
}

CK_RV mock_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                         CK_ULONG ulSignatureLen) noexcept {
  VESSA_PRECOND(pSignature != nullptr, "signature", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (CK_RV rv = active(sess, CKA_VERIFY); rv != CKR_OK) return rv;
  return verify_final(sess, pSignature, ulSignatureLen);
}

// As mock_C_Sign: the final's check comes before the data is counted.
CK_RV mock_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (CK_RV rv = active(sess, CKA_VERIFY); rv != CKR_OK) return rv;
  VESSA_PRECOND_AT(pSignature != nullptr, "signature", "mock_C_VerifyFinal", CKR_ARGUMENTS_BAD);
  sess->hash_count += ulDataLen;
  return verify_final(sess, pSignature, ulSignatureLen);
}

CK_RV mock_C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) noexcept {
  VESSA_PRECOND(pData != nullptr, "data", CKR_DATA_INVALID);
  VESSA_PRECOND(pulSignatureLen != nullptr, "signature_len", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (CK_RV rv = active(sess, CKA_SIGN_RECOVER); rv != CKR_OK) return rv;
  // No buffer that long can exist; the needed length could not even be stated.
  if (ulDataLen > static_cast<CK_ULONG>(-1) - sess->n_sign_prefix) return CKR_DATA_LEN_RANGE;
  const CK_ULONG needed = sess->n_sign_prefix + ulDataLen;
  CK_RV answer;
  if (!room_for(needed, pSignature, pulSignatureLen, &answer)) return answer;
  // The data moves first, so that a signature written over the data itself stays whole.
  memmove(pSignature + sess->n_sign_prefix, pData, ulDataLen);
  memcpy(pSignature, sess->sign_prefix, sess->n_sign_prefix);
  end_hash_operation(sess);
  return CKR_OK;
}

// Never ends the operation: the same prefix can be recovered against again and again.
CK_RV mock_C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                           CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                           CK_ULONG_PTR pulDataLen) noexcept {
  VESSA_PRECOND(pSignature != nullptr, "signature", CKR_ARGUMENTS_BAD);
  if (pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (CK_RV rv = active(sess, CKA_VERIFY_RECOVER); rv != CKR_OK) return rv;
  if (ulSignatureLen < sess->n_sign_prefix) return CKR_SIGNATURE_LEN_RANGE;
  if (memcmp(pSignature, sess->sign_prefix, sess->n_sign_prefix) != 0) return CKR_SIGNATURE_INVALID;
  const CK_ULONG rest = ulSignatureLen - sess->n_sign_prefix;
  CK_RV answer;
  if (!room_for(rest, pData, pulDataLen, &answer)) return answer;
  memmove(pData, pSignature + sess->n_sign_prefix, rest);
  return CKR_OK;
}
