// The capitalize cipher (upper-cases on encryption, lower-cases on decryption) and the count
// digest (the decimal number of bytes digested), with the combined calls built from them.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "compat.h"
#include "mock-private.h"

using namespace vessa::token;

namespace {

// The two directions of the cipher differ only in these.
struct cipher_side {
  CK_ATTRIBUTE_TYPE method;
  CK_OBJECT_HANDLE key;
  const char *update_name;  // every update check is reported under this name
  const char *input_text;
  CK_RV input_rv;
  const char *output_len_text;
  const char *final_len_text;
  CK_BYTE first;  // the first of the 26 letters the direction changes ('a' or 'A')
};

constexpr cipher_side encrypting = {
    .method = CKA_ENCRYPT,
    .key = MOCK_PUBLIC_KEY_CAPITALIZE,
    .update_name = "mock_C_EncryptUpdate",
    .input_text = "part != NULL",
    .input_rv = CKR_DATA_INVALID,
    .output_len_text = "encrypted_part_len != NULL",
    .final_len_text = "last_encrypted_part_len != NULL",
    .first = 'a',
};

constexpr cipher_side decrypting = {
    .method = CKA_DECRYPT,
    .key = MOCK_PRIVATE_KEY_CAPITALIZE,
    .update_name = "mock_C_DecryptUpdate",
    .input_text = "encrypted_part",
    .input_rv = CKR_ENCRYPTED_DATA_INVALID,
    .output_len_text = "part_len",
    .final_len_text = "last_part_len != NULL",
    .first = 'A',
};

// Both directions flip bit 0x20 of their 26 letters and leave every other byte alone, as
// vessa_ascii_toupper and vessa_ascii_tolower do. Sixteen bytes at a time in the vector
// extensions GCC and Clang share (SSE2 on x86-64, NEON on AArch64), four vectors per round; each
// round reads all its input before it writes, so an output that starts at or before its input
// may overlap it.
typedef CK_BYTE byte_vector __attribute__((vector_size(16)));

inline byte_vector flip_letters(byte_vector v, CK_BYTE first) noexcept {
  const byte_vector is_letter = (v - first) < 26;  // all ones where true
  return v ^ (is_letter & 0x20);
}

inline byte_vector load(const CK_BYTE *at) noexcept {
  byte_vector v;
  memcpy(&v, at, sizeof v);  // unaligned
  return v;
}

inline void store(CK_BYTE *at, byte_vector v) noexcept { memcpy(at, &v, sizeof v); }

void flip_case(const CK_BYTE *in, CK_BYTE *out, size_t length, CK_BYTE first) noexcept {
  constexpr size_t lanes = sizeof(byte_vector);
  size_t i = 0;
  for (; i + 4 * lanes <= length; i += 4 * lanes) {
    const byte_vector a = load(in + i), b = load(in + i + lanes), c = load(in + i + 2 * lanes),
                      d = load(in + i + 3 * lanes);
    store(out + i, flip_letters(a, first));
    store(out + i + lanes, flip_letters(b, first));
    store(out + i + 2 * lanes, flip_letters(c, first));
    store(out + i + 3 * lanes, flip_letters(d, first));
  }
  for (; i + lanes <= length; i += lanes) store(out + i, flip_letters(load(in + i), first));
  for (; i < length; i++) {
    const CK_BYTE c = in[i];
    out[i] = static_cast<CK_BYTE>(static_cast<CK_BYTE>(c - first) < 26 ? c ^ 0x20 : c);
  }
}

bool cipher_active(const mock_session *sess, const cipher_side &side) noexcept {
  return sess->crypto_mechanism != 0 && sess->crypto_method == side.method;
}

bool digest_active(const mock_session *sess) noexcept {
  return sess->hash_mechanism != 0 && sess->hash_method == CKA_INVALID;
}

CK_RV cipher_init(const char *fn, const cipher_side &side, CK_SESSION_HANDLE handle,
                  CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) noexcept {
  VESSA_PRECOND_AT(mechanism != nullptr, "mechanism != NULL", fn, CKR_ARGUMENTS_BAD);
  session_call call{handle};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  // Starting any operation abandons a search, even when the rest of the Init is refused.
  sess->finding = CK_FALSE;
  if (mechanism->mechanism != CKM_MOCK_CAPITALIZE) return CKR_MECHANISM_INVALID;
  // Only the number counts: the key object is not consulted, so no login is needed.
  if (key != side.key) return CKR_KEY_HANDLE_INVALID;
  sess->crypto_key = key;
  sess->crypto_method = side.method;
  sess->crypto_mechanism = CKM_MOCK_CAPITALIZE;
  return CKR_OK;
}

// The update's checks of its arguments, made before the session is looked for.
CK_RV check_update_arguments(const cipher_side &side, const CK_BYTE *input,
                             const CK_ULONG *output_len) noexcept {
  VESSA_PRECOND_AT(input != nullptr, side.input_text, side.update_name, side.input_rv);
  VESSA_PRECOND_AT(output_len != nullptr, side.output_len_text, side.update_name,
                   CKR_ARGUMENTS_BAD);
  return CKR_OK;
}

// One body for the updates of both directions, the single-part calls and the combined calls,
// once the session is found. The output always has the input's length; it never ends the
// operation.
CK_RV cipher_update(const cipher_side &side, mock_session *sess, const CK_BYTE *input,
                    CK_ULONG input_len, CK_BYTE_PTR output, CK_ULONG_PTR output_len) noexcept {
  if (!cipher_active(sess, side)) return CKR_OPERATION_NOT_INITIALIZED;
  // Only the Init functions write these fields, and they write nothing else.
  VESSA_ASSERT(sess->crypto_mechanism == CKM_MOCK_CAPITALIZE);
  if (side.method == CKA_ENCRYPT)
    VESSA_ASSERT(sess->crypto_key == MOCK_PUBLIC_KEY_CAPITALIZE);
  else
    VESSA_ASSERT(sess->crypto_key == MOCK_PRIVATE_KEY_CAPITALIZE);

  CK_RV answer;
  if (!room_for(input_len, output, output_len, &answer)) return answer;
  // One pass from input to output when the output starts at or before the input (in place
  // included) or lies apart from it; an output overlapping the input's tail from ahead would be
  // read after it was written, so the bytes move first and the pass runs in place.
  const uintptr_t in_at = reinterpret_cast<uintptr_t>(input);
  const uintptr_t out_at = reinterpret_cast<uintptr_t>(output);
  if (out_at > in_at && out_at - in_at < input_len) {
    memmove(output, input, input_len);
    input = output;
  }
  flip_case(input, output, input_len, side.first);
  return CKR_OK;
}

// The last part is always empty: the output buffer is never written, and a null one does not
// keep the operation alive.
CK_RV cipher_final(const cipher_side &side, mock_session *sess, CK_ULONG_PTR last_len) noexcept {
  if (!cipher_active(sess, side)) return CKR_OPERATION_NOT_INITIALIZED;
  *last_len = 0;
  end_cipher_operation(sess);
  return CKR_OK;
}

// Update, then Final: a length query ends the operation too, so the caller's next call finds
// none. The caller's length keeps the update's answer.
CK_RV cipher_single(const cipher_side &side, CK_SESSION_HANDLE handle, const CK_BYTE *input,
                    CK_ULONG input_len, CK_BYTE_PTR output, CK_ULONG_PTR output_len) noexcept {
  if (CK_RV rv = check_update_arguments(side, input, output_len); rv != CKR_OK) return rv;
  session_call call{handle};
  if (call.rv != CKR_OK) return call.rv;
  CK_RV rv = cipher_update(side, call.sess, input, input_len, output, output_len);
  if (rv != CKR_OK) return rv;
  CK_ULONG last_len = 0;
  return cipher_final(side, call.sess, &last_len);
}

// Only the length counts: the bytes are never read.
CK_RV digest_update(mock_session *sess, CK_ULONG length) noexcept {
  if (!digest_active(sess)) return CKR_OPERATION_NOT_INITIALIZED;
  VESSA_ASSERT(sess->hash_mechanism == CKM_MOCK_COUNT);
  sess->hash_count += length;
  return CKR_OK;
}

CK_RV digest_final(mock_session *sess, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len) noexcept {
  if (!digest_active(sess)) return CKR_OPERATION_NOT_INITIALIZED;
  VESSA_ASSERT(sess->hash_mechanism == CKM_MOCK_COUNT);
  char digits[32];
  const CK_ULONG length =
      static_cast<CK_ULONG>(snprintf(digits, sizeof digits, "%lu", sess->hash_count));
  CK_RV answer;
  if (!room_for(length, digest, digest_len, &answer)) return answer;  // still counting
  memcpy(digest, digits, length);  // the digits alone, no terminator
  end_hash_operation(sess);
  return CKR_OK;
}

}  // namespace

CK_RV mock_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey) noexcept {
  return cipher_init(__func__, encrypting, hSession, pMechanism, hKey);
}

CK_RV mock_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) noexcept {
  return cipher_single(encrypting, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV mock_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                           CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) noexcept {
  if (CK_RV rv = check_update_arguments(encrypting, pPart, pulEncryptedPartLen); rv != CKR_OK)
    return rv;
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return cipher_update(encrypting, call.sess, pPart, ulPartLen, pEncryptedPart,
                       pulEncryptedPartLen);
}

CK_RV mock_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                          CK_ULONG_PTR pulLastEncryptedPartLen) noexcept {
  VESSA_PRECOND(pulLastEncryptedPartLen != nullptr, encrypting.final_len_text, CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return cipher_final(encrypting, call.sess, pulLastEncryptedPartLen);
}

CK_RV mock_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey) noexcept {
  return cipher_init(__func__, decrypting, hSession, pMechanism, hKey);
}

CK_RV mock_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                     CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                     CK_ULONG_PTR pulDataLen) noexcept {
  return cipher_single(decrypting, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV mock_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                           CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                           CK_ULONG_PTR pulPartLen) noexcept {
  if (CK_RV rv = check_update_arguments(decrypting, pEncryptedPart, pulPartLen); rv != CKR_OK)
    return rv;
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return cipher_update(decrypting, call.sess, pEncryptedPart, ulEncryptedPartLen, pPart,
                       pulPartLen);
}

CK_RV mock_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                          CK_ULONG_PTR pulLastPartLen) noexcept {
  VESSA_PRECOND(pulLastPartLen != nullptr, decrypting.final_len_text, CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return cipher_final(decrypting, call.sess, pulLastPartLen);
}

CK_RV mock_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) noexcept {
  VESSA_PRECOND(pMechanism != nullptr, "mechanism != NULL", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  sess->finding = CK_FALSE;
  if (pMechanism->mechanism != CKM_MOCK_COUNT) return CKR_MECHANISM_INVALID;
  // Replaces any digest, sign or verify operation: they share these fields.
  sess->hash_mechanism = CKM_MOCK_COUNT;
  sess->hash_method = CKA_INVALID;
  sess->hash_key = 0;
  sess->hash_count = 0;
  return CKR_OK;
}

// A length query counts the data as well, so repeating the call counts it again.
CK_RV mock_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) noexcept {
  VESSA_PRECOND(pulDigestLen != nullptr, "digest_len", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  CK_RV rv = digest_update(call.sess, ulDataLen);
  if (rv != CKR_OK) return rv;
  return digest_final(call.sess, pDigest, pulDigestLen);
}

// Only the length counts: the bytes are never read, so a null part is harmless.
CK_RV mock_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG ulPartLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return digest_update(call.sess, ulPartLen);
}

// The key counts as its handle's number; the object is not looked up.
CK_RV mock_C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return digest_update(call.sess, hKey);
}

CK_RV mock_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen) noexcept {
  VESSA_PRECOND(pulDigestLen != nullptr, "digest_len != NULL", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  return digest_final(call.sess, pDigest, pulDigestLen);
}

// The combined calls run the cipher first; only when it succeeds does the second step run, on
// the plaintext. The hash side counts lengths only, so a length query is counted too.
CK_RV mock_C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG_PTR pulEncryptedPartLen) noexcept {
  if (CK_RV rv = check_update_arguments(encrypting, pPart, pulEncryptedPartLen); rv != CKR_OK)
    return rv;
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  CK_RV rv =
      cipher_update(encrypting, call.sess, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  if (rv != CKR_OK) return rv;
  return digest_update(call.sess, ulPartLen);
}

CK_RV mock_C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) noexcept {
  if (CK_RV rv = check_update_arguments(decrypting, pEncryptedPart, pulPartLen); rv != CKR_OK)
    return rv;
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  CK_RV rv =
      cipher_update(decrypting, call.sess, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  if (rv != CKR_OK) return rv;
  return digest_update(call.sess, *pulPartLen);
}

CK_RV mock_C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                               CK_BYTE_PTR pEncryptedPart,
                               CK_ULONG_PTR pulEncryptedPartLen) noexcept {
  if (CK_RV rv = check_update_arguments(encrypting, pPart, pulEncryptedPartLen); rv != CKR_OK)
    return rv;
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  CK_RV rv =
      cipher_update(encrypting, call.sess, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  if (rv != CKR_OK) return rv;
  return prefix_update(call.sess, CKA_SIGN, ulPartLen);
}

CK_RV mock_C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) noexcept {
  if (CK_RV rv = check_update_arguments(decrypting, pEncryptedPart, pulPartLen); rv != CKR_OK)
    return rv;
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  CK_RV rv =
      cipher_update(decrypting, call.sess, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  if (rv != CKR_OK) return rv;
  return prefix_update(call.sess, CKA_VERIFY, *pulPartLen);
}
