// The standard-calls list. The token's single-part calls already answer a short buffer as the
// convention says, except where they run the data through before they look at the buffer:
//
//   - C_Encrypt and C_Decrypt end the operation on a length query. The query goes to the
//     token's update instead, which makes the same checks, reports under the same names, answers
//     the same length and ends nothing; nothing is kept.
//   - C_EncryptFinal and C_DecryptFinal end it on a length query too. Their last part is always
//     empty: an update of no bytes makes their checks and answers that length.
//   - The combined updates count the part on the digest, sign or verify side on a length query
//     as well: the query runs the cipher's update, then the other side's update of zero bytes,
//     which makes its checks and counts nothing.
//   - C_Digest and C_Sign count the data in every call, the query included, so no query can
//     leave the operation as it was. Here the token's call runs once into a buffer of the
//     layer's, and the result is kept for the session until the following call: that call, the
//     same function with the same data length (the token reads no more of the data) and room,
//     gets the kept bytes. Any other call on the session, or one that does not match, drops
//     the result first and then meets the token, whose operation ended with the query.
//
// C_SignRecover and C_VerifyRecover look at the buffer before anything changes: theirs stay.
#include "calls.h"

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "functions.h"
#include "kept-results.h"
#include "mock.h"

namespace {

using namespace kept;

// The token lock, held exclusively, through the token's public hook.
struct token_lock {
  token_lock() noexcept { mock_module_lock(); }
  ~token_lock() { mock_module_unlock(); }
  token_lock(const token_lock &) = delete;
  token_lock &operator=(const token_lock &) = delete;
};

constinit const CK_FUNCTION_LIST *below_list = nullptr;

bool session_open(CK_SESSION_HANDLE session) noexcept {
  CK_SESSION_INFO info;
  return below_list->C_GetSessionInfo(session, &info) == CKR_OK;
}

// The wrappers of every call on a session that this list does not answer itself: the session's
// kept result goes, then the call meets the token.
template <bool Session, typename First, typename... Rest>
void forget_first(First first, Rest...) noexcept {
  if constexpr (Session) forget(static_cast<CK_SESSION_HANDLE>(first));
}

#define VESSA_CALLS_PASS(name, params, args)   \
  CK_RV pass_C_##name params noexcept {        \
    forget_first<takes_session(#params)> args; \
    return below_list->C_##name args;          \
  }
VESSA_CK_FUNCTIONS(VESSA_CALLS_PASS)
#undef VESSA_CALLS_PASS

using single_call = CK_C_Encrypt;  // the shape of every single-part call and cipher update
using update_call = CK_C_DigestUpdate;

// C_Digest and C_Sign: hands out a matching kept result, or runs the token's call, keeping its
// result when the caller's buffer is null or short. A straight call with room gets the token's
// bytes and length as they are; a failed one the token's answer, with nothing kept.
CK_RV keep_single(function_id function, CK_ULONG longest, single_call call,
                  CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                  CK_ULONG_PTR out_len) noexcept {
  stripe &s = stripe_of(session);
  const bool room_for_any = out != nullptr && out_len != nullptr && *out_len >= longest;
  stripe_lock hold{s};
  if (!nothing_kept(s)) {
    kept_result *result = kept_for(s, session);
    if (result != nullptr && result->function == function && result->data_len == data_len &&
        out_len != nullptr && session_open(session)) {
      const bool room = out != nullptr && *out_len >= result->length;
      *out_len = result->length;
      if (!room) return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;  // still kept
      memcpy(out, result->bytes, result->length);
      drop(s, session);
      return CKR_OK;
    }
    drop(s, session);
  }
  if (out_len == nullptr || room_for_any) return call(session, data, data_len, out, out_len);

  // The room exists before the token's call, which ends the operation: once it has run,
  // nothing can fail for want of memory. It stays the stripe's for the next call when nothing
  // is kept in it.
  if (s.spare == nullptr) {
    s.spare = new_record();
    if (s.spare == nullptr) return CKR_HOST_MEMORY;
  }
  kept_result *result = s.spare;
  result->length = longest_output;
  const CK_RV rv = call(session, data, data_len, result->bytes, &result->length);
  const bool room = out != nullptr && *out_len >= result->length;
  if (rv != CKR_OK || room) {
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *out_len = result->length;
    if (rv == CKR_OK) memcpy(out, result->bytes, result->length);
    return rv;
  }
  result->session = session;
  result->generation = generation_now();
  result->function = function;
  result->data_len = data_len;
  result->next = s.kept;
  s.spare = nullptr;
  __atomic_store_n(&s.kept, result, __ATOMIC_RELEASE);
  *out_len = result->length;
  return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

// Room for any answer, and nothing kept that could be this session's: nothing to keep or hand
// out, and no lock to take.
inline bool straight_to_token(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                              CK_ULONG longest) noexcept {
  return out != nullptr && out_len != nullptr && *out_len >= longest &&
         nothing_kept(stripe_of(session));
}

CK_RV calls_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) noexcept {
  if (straight_to_token(hSession, pDigest, pulDigestLen, longest_digest))
    return below_list->C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen);
  return keep_single(fn_Digest, longest_digest, below_list->C_Digest, hSession, pData, ulDataLen,
                     pDigest, pulDigestLen);
}

CK_RV calls_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                   CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) noexcept {
  if (straight_to_token(hSession, pSignature, pulSignatureLen, longest_signature))
    return below_list->C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
  return keep_single(fn_Sign, longest_signature, below_list->C_Sign, hSession, pData, ulDataLen,
                     pSignature, pulSignatureLen);
}

// The cipher's output has the input's length, which its update answers without ending the
// operation.
CK_RV calls_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) noexcept {
  forget(hSession);
  if (pEncryptedData == nullptr)
    return below_list->C_EncryptUpdate(hSession, pData, ulDataLen, nullptr, pulEncryptedDataLen);
  return below_list->C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV calls_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                      CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen) noexcept {
  forget(hSession);
  if (pData == nullptr)
    return below_list->C_DecryptUpdate(hSession, pEncryptedData, ulEncryptedDataLen, nullptr,
                                       pulDataLen);
  return below_list->C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

// An empty update: the final's checks (after its own one, on the length, which stays the
// final's) and its length, 0, with the operation going on.
CK_RV calls_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                           CK_ULONG_PTR pulLastEncryptedPartLen) noexcept {
  forget(hSession);
  if (pLastEncryptedPart == nullptr && pulLastEncryptedPartLen != nullptr) {
    CK_BYTE none = 0;
    return below_list->C_EncryptUpdate(hSession, &none, 0, nullptr, pulLastEncryptedPartLen);
  }
  return below_list->C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV calls_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                           CK_ULONG_PTR pulLastPartLen) noexcept {
  forget(hSession);
  if (pLastPart == nullptr && pulLastPartLen != nullptr) {
    CK_BYTE none = 0;
    return below_list->C_DecryptUpdate(hSession, &none, 0, nullptr, pulLastPartLen);
  }
  return below_list->C_DecryptFinal(hSession, pLastPart, pulLastPartLen);
}

// A combined update's length query: the cipher's query, then the other operation's checks.
// Under the token lock, so that no call on the session comes between the two.
CK_RV combined_query(single_call cipher_update, update_call other_update, CK_SESSION_HANDLE session,
                     CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR other_data,
                     CK_ULONG_PTR out_len) noexcept {
  token_lock hold;
  const CK_RV rv = cipher_update(session, in, in_len, nullptr, out_len);
  if (rv != CKR_OK) return rv;
  return other_update(session, other_data, 0);
}

// The four combined updates, one body: with room, the combined call itself; a length query (a
// null output) is the cipher's query, then the other side's checks. The digest or sign side of
// an encrypting call reads the caller's input; a decrypting call's side reads the output, which
// a query does not have.
template <single_call CK_FUNCTION_LIST::*Combined, single_call CK_FUNCTION_LIST::*Cipher,
          update_call CK_FUNCTION_LIST::*Side, bool SideReadsInput>
CK_RV combined_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) noexcept {
  forget(hSession);
  if (out == nullptr)
    return combined_query(below_list->*Cipher, below_list->*Side, hSession, in, in_len,
                          SideReadsInput ? in : nullptr, out_len);
  return (below_list->*Combined)(hSession, in, in_len, out, out_len);
}

// Arguments that name no callbacks ask for no particular locking, and the module's own locks
// serve any threads: they go to the token as if they allowed the system's locking. Callbacks
// without CKF_OS_LOCKING_OK ask that all locking go through them, which the module cannot do
// (it never calls them): the token refuses those with CKR_CANT_LOCK, as before. Its other checks
// of the arguments (an incomplete set of callbacks) stay too.
CK_RV calls_C_Initialize(CK_VOID_PTR pInitArgs) noexcept {
  CK_C_INITIALIZE_ARGS args;
  CK_VOID_PTR given = pInitArgs;
  if (pInitArgs != nullptr) {
    memcpy(&args, pInitArgs, sizeof args);  // the consumer's record may be unaligned
    const bool callbacks = args.CreateMutex != nullptr || args.DestroyMutex != nullptr ||
                           args.LockMutex != nullptr || args.UnlockMutex != nullptr;
    if (!callbacks && (args.flags & CKF_OS_LOCKING_OK) == 0) {
      args.flags |= CKF_OS_LOCKING_OK;
      given = &args;
    }
  }
  const CK_RV rv = below_list->C_Initialize(given);
  if (rv == CKR_OK) forget_all();
  return rv;
}

CK_RV calls_C_Finalize(CK_VOID_PTR pReserved) noexcept {
  const CK_RV rv = below_list->C_Finalize(pReserved);
  if (rv == CKR_OK) forget_all();
  return rv;
}

// What was kept for the sessions it closes goes unseen; so does what was kept for any other
// session just before (that session's fetch then meets the token, as after any other call).
// Moved on before the token's call: a result kept after it, for a session it closed, is
// dropped when fetched, as the session is no longer open.
CK_RV calls_C_CloseAllSessions(CK_SLOT_ID slotID) noexcept {
  next_generation();
  return below_list->C_CloseAllSessions(slotID);
}

}  // namespace

void calls_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept {
  below_list = below;
  set_up_stripes();
  *list = *below;
#define VESSA_CALLS_SLOT(name, params, args) \
  if (takes_session(#params)) list->C_##name = pass_C_##name;
  VESSA_CK_FUNCTIONS(VESSA_CALLS_SLOT)
#undef VESSA_CALLS_SLOT
  list->C_Initialize = calls_C_Initialize;
  list->C_Finalize = calls_C_Finalize;
  list->C_CloseAllSessions = calls_C_CloseAllSessions;
  list->C_Encrypt = calls_C_Encrypt;
  list->C_EncryptFinal = calls_C_EncryptFinal;
  list->C_Decrypt = calls_C_Decrypt;
  list->C_DecryptFinal = calls_C_DecryptFinal;
  list->C_Digest = calls_C_Digest;
  list->C_Sign = calls_C_Sign;
  list->C_DigestEncryptUpdate =
      combined_update<&CK_FUNCTION_LIST::C_DigestEncryptUpdate, &CK_FUNCTION_LIST::C_EncryptUpdate,
                      &CK_FUNCTION_LIST::C_DigestUpdate, true>;
  list->C_DecryptDigestUpdate =
      combined_update<&CK_FUNCTION_LIST::C_DecryptDigestUpdate, &CK_FUNCTION_LIST::C_DecryptUpdate,
                      &CK_FUNCTION_LIST::C_DigestUpdate, false>;
  list->C_SignEncryptUpdate =
      combined_update<&CK_FUNCTION_LIST::C_SignEncryptUpdate, &CK_FUNCTION_LIST::C_EncryptUpdate,
                      &CK_FUNCTION_LIST::C_SignUpdate, true>;
  list->C_DecryptVerifyUpdate =
      combined_update<&CK_FUNCTION_LIST::C_DecryptVerifyUpdate, &CK_FUNCTION_LIST::C_DecryptUpdate,
                      &CK_FUNCTION_LIST::C_VerifyUpdate, false>;
  vessa_atfork(nullptr, nullptr, forget_all_in_child);
}

void calls_release() noexcept { release_all(); }
