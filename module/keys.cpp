// The keys list. Its state is two tables under one mutex (keys-table): object handle -> what
// stands behind the object (a key, and the attributes withheld from readers), and session
// handle -> the session's running operations, one per kind. A call takes its operation out of
// the table while it works, so that libcrypto's arithmetic runs with no lock held and sessions
// scale with their threads; an operation that goes on is put back. A second call on the same
// session meanwhile finds nothing of this list's and meets the token, which answers as for no
// operation. Its objects (key pairs, derived keys, what readers see) are key-objects'.
//
// Handles are never reused while the module is loaded, so a registration outliving its object
// (a session object gone with its session) can never name another; C_Finalize drops them all.
#include "keys.h"

#include <stdlib.h>
#include <string.h>
#include <vessa/cryptoki-ext.h>

#include "debug.h"
#include "key-mechanisms.h"
#include "key-objects.h"
#include "keys-table.h"

namespace {

constinit const CK_FUNCTION_LIST *below_list = nullptr;

// ---- The Inits.

using init_call = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);

CK_RV start(key_use use, init_call below, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
            CK_OBJECT_HANDLE object) noexcept {
  const mechanism_row *row = mechanism != nullptr ? mechanism_find(mechanism->mechanism) : nullptr;
  if (row == nullptr || !mechanism_does(row, use)) {
    // Another mechanism is the token's, unless this list's operation of the kind runs.
    if (mechanism != nullptr && running(session, use)) return CKR_OPERATION_ACTIVE;
    return below(session, mechanism, object);
  }
  key_material *key = nullptr;
  CK_RV rv;
  if (use == key_use::digest) {
    CK_SESSION_INFO info;
    rv = below_list->C_GetSessionInfo(session, &info);
  } else {
    rv = key_for(session, row, use, object, &key);
  }
  if (rv != CKR_OK) return rv;
  if (running(session, use)) {
    key_drop(key);
    return CKR_OPERATION_ACTIVE;
  }
  key_op *op = nullptr;
  rv = key_op_start(use, mechanism, row, key, &op);
  key_drop(key);
  if (rv != CKR_OK) return rv;
  return put_back(session, op);
}

CK_RV keys_C_SignInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::sign, below_list->C_SignInit, s, m, k);
}
CK_RV keys_C_VerifyInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::verify, below_list->C_VerifyInit, s, m, k);
}
CK_RV keys_C_EncryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::encrypt, below_list->C_EncryptInit, s, m, k);
}
CK_RV keys_C_DecryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::decrypt, below_list->C_DecryptInit, s, m, k);
}
CK_RV digest_init_below(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) noexcept {
  return below_list->C_DigestInit(s, m);
}
CK_RV keys_C_DigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m) noexcept {
  return start(key_use::digest, digest_init_below, s, m, 0);
}

// ---- Outputs by the two-call convention.

// The checks of an output call's arguments: a length pointer, and data wherever a length says
// there is some. A failed one ends op, with its report line; CKR_OK when all pass.
CK_RV bad_arguments(const char *fn, key_op *op, const CK_BYTE *data, CK_ULONG data_len,
                    const CK_ULONG *out_len) noexcept {
  if (out_len != nullptr && (data != nullptr || data_len == 0)) return CKR_OK;
  key_op_end(op);
  VESSA_PRECOND_AT(out_len != nullptr, "out_len != NULL", fn, CKR_ARGUMENTS_BAD);
  VESSA_PRECOND_AT(false, "data != NULL || data_len == 0", fn, CKR_ARGUMENTS_BAD);
}

// Answers a length query or a short buffer with op's output length, keeping op; true when the
// caller's buffer has room and the output is to be made.
bool room_for(CK_SESSION_HANDLE session, key_op *op, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
              CK_ULONG needed, CK_RV *rv) noexcept {
  if (out != nullptr && *out_len >= needed) return true;
  *out_len = needed;
  *rv = put_back(session, op);
  if (*rv == CKR_OK && out != nullptr) *rv = CKR_BUFFER_TOO_SMALL;
  return false;
}

using produce = CK_RV (*)(key_op *, const CK_BYTE *, CK_ULONG, bool, CK_BYTE *);

// C_Sign, C_SignFinal, C_Digest, C_DigestFinal: outputs of a known length.
CK_RV fixed_output(const char *fn, key_use use, produce make, bool final, CK_SESSION_HANDLE session,
                   CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                   CK_RV (*below)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                  CK_ULONG_PTR)) noexcept {
  key_op *op = take(session, use);
  if (op == nullptr) return below(session, data, data_len, out, out_len);
  if (const CK_RV bad = bad_arguments(fn, op, data, final ? 0 : data_len, out_len)) return bad;
  CK_RV rv = CKR_OK;
  if (!room_for(session, op, out, out_len, key_op_output_length(op), &rv)) return rv;
  rv = make(op, data, data_len, final, out);
  if (rv == CKR_OK) *out_len = key_op_output_length(op);
  key_op_end(op);
  return rv;
}

CK_RV sign_below_final(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out,
                       CK_ULONG_PTR len) noexcept {
  return below_list->C_SignFinal(s, out, len);
}
CK_RV digest_below_final(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out,
                         CK_ULONG_PTR len) noexcept {
  return below_list->C_DigestFinal(s, out, len);
}

CK_RV keys_C_Sign(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
                  CK_ULONG_PTR sig_len) noexcept {
  return fixed_output(__func__, key_use::sign, key_op_sign, false, s, data, data_len, sig, sig_len,
                      below_list->C_Sign);
}
CK_RV keys_C_SignFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) noexcept {
  return fixed_output(__func__, key_use::sign, key_op_sign, true, s, nullptr, 0, sig, sig_len,
                      sign_below_final);
}
CK_RV keys_C_Digest(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                    CK_ULONG_PTR out_len) noexcept {
  return fixed_output(__func__, key_use::digest, key_op_digest, false, s, data, data_len, out,
                      out_len, below_list->C_Digest);
}
CK_RV keys_C_DigestFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR out_len) noexcept {
  return fixed_output(__func__, key_use::digest, key_op_digest, true, s, nullptr, 0, out, out_len,
                      digest_below_final);
}

// The updates: a part hashed, or CKR_FUNCTION_NOT_SUPPORTED (ending it) for a raw mechanism.
CK_RV update(const char *fn, key_use use, CK_SESSION_HANDLE session, CK_BYTE_PTR part,
             CK_ULONG part_len, CK_RV (*below)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)) noexcept {
  key_op *op = take(session, use);
  if (op == nullptr) return below(session, part, part_len);
  if (part == nullptr && part_len > 0) {
    key_op_end(op);
    VESSA_PRECOND_AT(false, "part != NULL || part_len == 0", fn, CKR_ARGUMENTS_BAD);
  }
  const CK_RV rv = key_op_update(op, part, part_len);
  if (rv != CKR_OK) {
    key_op_end(op);
    return rv;
  }
  return put_back(session, op);
}

CK_RV keys_C_SignUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR part, CK_ULONG part_len) noexcept {
  return update(__func__, key_use::sign, s, part, part_len, below_list->C_SignUpdate);
}
CK_RV keys_C_VerifyUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR part, CK_ULONG part_len) noexcept {
  return update(__func__, key_use::verify, s, part, part_len, below_list->C_VerifyUpdate);
}
CK_RV keys_C_DigestUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR part, CK_ULONG part_len) noexcept {
  return update(__func__, key_use::digest, s, part, part_len, below_list->C_DigestUpdate);
}

// The cipher updates and finals: the ciphers take no parts, so this list's operation ends there
// with CKR_FUNCTION_NOT_SUPPORTED; without one, the call is the list below's.
template <key_use Use, auto Member, typename... Args>
CK_RV no_parts(CK_SESSION_HANDLE session, Args... args) noexcept {
  if (key_op *op = take(session, Use)) {
    key_op_end(op);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  return (below_list->*Member)(session, args...);
}

CK_RV verify(const char *fn, bool final, CK_SESSION_HANDLE session, CK_BYTE_PTR data,
             CK_ULONG data_len, CK_BYTE_PTR sig, CK_ULONG sig_len) noexcept {
  key_op *op = take(session, key_use::verify);
  if (op == nullptr) {
    return final ? below_list->C_VerifyFinal(session, sig, sig_len)
                 : below_list->C_Verify(session, data, data_len, sig, sig_len);
  }
  const bool data_ok = final || data != nullptr || data_len == 0;
  const bool sig_ok = sig != nullptr || sig_len == 0;
  if (!data_ok || !sig_ok) {
    key_op_end(op);
    VESSA_PRECOND_AT(data_ok, "data != NULL || data_len == 0", fn, CKR_ARGUMENTS_BAD);
    VESSA_PRECOND_AT(false, "signature != NULL || signature_len == 0", fn, CKR_ARGUMENTS_BAD);
  }
  const CK_RV rv = key_op_verify(op, data, data_len, final, sig, sig_len);
  key_op_end(op);
  return rv;
}
CK_RV keys_C_Verify(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
                    CK_ULONG sig_len) noexcept {
  return verify(__func__, false, s, data, data_len, sig, sig_len);
}
CK_RV keys_C_VerifyFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG sig_len) noexcept {
  return verify(__func__, true, s, nullptr, 0, sig, sig_len);
}

CK_RV keys_C_Encrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                     CK_ULONG_PTR out_len) noexcept {
  key_op *op = take(s, key_use::encrypt);
  if (op == nullptr) return below_list->C_Encrypt(s, data, data_len, out, out_len);
  if (const CK_RV bad = bad_arguments(__func__, op, data, data_len, out_len)) return bad;
  CK_RV rv = CKR_OK;
  if (!room_for(s, op, out, out_len, key_op_output_length(op), &rv)) return rv;
  rv = key_op_encrypt(op, data, data_len, out, out_len);
  key_op_end(op);
  return rv;
}

// The plaintext's length is known only once decrypted: a query answers the most it can be; a
// buffer shorter than the plaintext learns its length, and the operation goes on.
CK_RV keys_C_Decrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                     CK_ULONG_PTR out_len) noexcept {
  key_op *op = take(s, key_use::decrypt);
  if (op == nullptr) return below_list->C_Decrypt(s, data, data_len, out, out_len);
  if (const CK_RV bad = bad_arguments(__func__, op, data, data_len, out_len)) return bad;
  if (out == nullptr) {
    *out_len = key_op_output_length(op);
    return put_back(s, op);
  }
  unsigned char plain[key_most_modulus_bytes];
  CK_ULONG plain_len = 0;
  CK_RV rv = key_op_decrypt(op, data, data_len, plain, &plain_len);
  if (rv == CKR_OK && *out_len < plain_len) {
    *out_len = plain_len;
    crypto_cleanse(plain, plain_len);
    rv = put_back(s, op);
    return rv == CKR_OK ? CKR_BUFFER_TOO_SMALL : rv;
  }
  if (rv == CKR_OK) {
    memcpy(out, plain, plain_len);
    *out_len = plain_len;
  }
  crypto_cleanse(plain, sizeof plain);
  key_op_end(op);
  return rv;
}

// ---- Mechanisms, sessions, the token's life.

CK_RV keys_C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                              CK_ULONG_PTR count) noexcept {
  CK_ULONG own = 0;
  CK_RV rv = below_list->C_GetMechanismList(slot, nullptr, &own);
  if (rv != CKR_OK || count == nullptr) return rv;
  const CK_ULONG total = own + mechanism_row_count;
  if (list == nullptr) {
    *count = total;
    return CKR_OK;
  }
  if (*count < total) {
    *count = total;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_ULONG room = own;
  rv = below_list->C_GetMechanismList(slot, list, &room);
  if (rv != CKR_OK) return rv;
  for (size_t i = 0; i < mechanism_row_count; i++) list[room + i] = mechanism_rows[i].type;
  *count = room + mechanism_row_count;
  return CKR_OK;
}

CK_RV keys_C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                              CK_MECHANISM_INFO_PTR info) noexcept {
  const CK_RV rv = below_list->C_GetMechanismInfo(slot, type, info);
  const mechanism_row *row = mechanism_find(type);
  if (rv != CKR_MECHANISM_INVALID || row == nullptr || info == nullptr) return rv;
  mechanism_info(row, info);
  return CKR_OK;
}

CK_RV keys_C_CloseSession(CK_SESSION_HANDLE s) noexcept {
  const CK_RV rv = below_list->C_CloseSession(s);
  if (rv == CKR_OK) forget_session(s);
  return rv;
}

// Every session of the one token goes; so do their operations.
CK_RV keys_C_CloseAllSessions(CK_SLOT_ID slot) noexcept {
  const CK_RV rv = below_list->C_CloseAllSessions(slot);
  if (rv == CKR_OK) forget_sessions();
  return rv;
}

CK_RV keys_C_Finalize(CK_VOID_PTR reserved) noexcept {
  const CK_RV rv = below_list->C_Finalize(reserved);
  if (rv == CKR_OK) forget_all();
  return rv;
}

}  // namespace

void keys_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept {
  below_list = below;
  *list = *below;
  keys_table_set_up();
  key_objects_build(list, below);
  list->C_Finalize = keys_C_Finalize;
  list->C_GetMechanismList = keys_C_GetMechanismList;
  list->C_GetMechanismInfo = keys_C_GetMechanismInfo;
  list->C_CloseSession = keys_C_CloseSession;
  list->C_CloseAllSessions = keys_C_CloseAllSessions;
  list->C_EncryptInit = keys_C_EncryptInit;
  list->C_Encrypt = keys_C_Encrypt;
  list->C_EncryptUpdate = no_parts<key_use::encrypt, &CK_FUNCTION_LIST::C_EncryptUpdate,
                                   CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_EncryptFinal =
      no_parts<key_use::encrypt, &CK_FUNCTION_LIST::C_EncryptFinal, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_DecryptInit = keys_C_DecryptInit;
  list->C_Decrypt = keys_C_Decrypt;
  list->C_DecryptUpdate = no_parts<key_use::decrypt, &CK_FUNCTION_LIST::C_DecryptUpdate,
                                   CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_DecryptFinal =
      no_parts<key_use::decrypt, &CK_FUNCTION_LIST::C_DecryptFinal, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_DigestInit = keys_C_DigestInit;
  list->C_Digest = keys_C_Digest;
  list->C_DigestUpdate = keys_C_DigestUpdate;
  list->C_DigestFinal = keys_C_DigestFinal;
  list->C_SignInit = keys_C_SignInit;
  list->C_Sign = keys_C_Sign;
  list->C_SignUpdate = keys_C_SignUpdate;
  list->C_SignFinal = keys_C_SignFinal;
  list->C_VerifyInit = keys_C_VerifyInit;
  list->C_Verify = keys_C_Verify;
  list->C_VerifyUpdate = keys_C_VerifyUpdate;
  list->C_VerifyFinal = keys_C_VerifyFinal;
}
