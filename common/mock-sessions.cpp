// Sessions, the token-wide login and the PIN.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "mock-pins.h"
#include "mock-private.h"

using namespace vessa::token;

namespace {

// What work() returns, run under the table lock once no writer is pending (or by the exclusive
// holder): the exclusive holder sees no change to the table start. A writer whose turn began
// before the table lock's exchange either finds the caller holding that lock, and waits for it,
// or is seen.
template <typename Work>
CK_RV under_table_lock(Work work) noexcept {
  for (;;) {
    {
      table_lock hold;
      if (!writer_pending() || holds_token()) return work();
    }
    wait_for_writer();
  }
}

constexpr CK_ULONG device_error = 1414;
constexpr char seed[] = "random";

CK_RV check_slot(CK_SLOT_ID slot) noexcept {
  if (slot == MOCK_SLOT_TWO_ID) return CKR_TOKEN_NOT_PRESENT;
  if (slot != MOCK_SLOT_ONE_ID) return CKR_SLOT_ID_INVALID;
  return CKR_OK;
}

// The token's PIN; always false while it holds none.
bool is_token_pin(const CK_UTF8CHAR *pin, CK_ULONG length) noexcept {
  return the_pin != nullptr && pin != nullptr && length == n_the_pin &&
         memcmp(pin, the_pin, length) == 0;
}

// The security officer's PIN: their own when one is installed, else the user's.
bool is_so_pin(const CK_UTF8CHAR *pin, CK_ULONG length) noexcept {
  if (the_so_pin == nullptr) return is_token_pin(pin, length);
  return pin != nullptr && length == n_the_so_pin && memcmp(pin, the_so_pin, length) == 0;
}

// The only PIN the token accepts as a new one.
bool is_new_pin(const CK_UTF8CHAR *pin, CK_ULONG length) noexcept {
  return pin != nullptr && length == sizeof(MOCK_NEW_PIN) - 1 &&
         memcmp(pin, MOCK_NEW_PIN, length) == 0;
}

bool install_new_pin() noexcept {
  return install_pin(reinterpret_cast<const CK_BYTE *>(MOCK_NEW_PIN), sizeof(MOCK_NEW_PIN) - 1);
}

}  // namespace

// Under the exclusive side the table holds still but for the holder's own changes
// (C_OpenSession and C_CloseSession wait for it); under the table lock it holds still too.
CK_RV vessa::token::find_session(CK_SESSION_HANDLE handle, mock_session **sess) noexcept {
  VESSA_LOCK_HELD(holds_token() || holds_table());
  bool present;
  mock_session *found = the_sessions.find(handle, &present);
  if (!present) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (found == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *sess = found;
  return CKR_OK;
}

namespace {

// C_OpenSession's work, under the table lock.
CK_RV open_session(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession) noexcept {
  constexpr const char *fn = "mock_C_OpenSession";
  if (!the_sessions.exists()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  mock_session *sess = reuse_session();
  if (sess == nullptr) {
    sess = static_cast<mock_session *>(vessa::compat::mem_calloc(1, sizeof *sess));
    VESSA_PRECOND_AT(sess != nullptr, "sess != NULL", fn, CKR_HOST_MEMORY);
  }
  if (!sess->objects.exists() && !sess->objects.create(false)) {
    free_session(sess);
    VESSA_PRECOND_AT(false, "sess->objects != NULL", fn, CKR_HOST_MEMORY);
  }
  const CK_SESSION_HANDLE handle = allocate_handle();
  if (handle == 0) {
    free_session(sess);
    return CKR_GENERAL_ERROR;
  }
  __atomic_store_n(&sess->handle, handle, __ATOMIC_RELAXED);
  sess->info.slotID = slotID;
  sess->info.flags = flags;
  sess->info.ulDeviceError = device_error;
  memcpy(sess->random_seed, seed, sizeof seed - 1);
  sess->n_random_seed = sizeof seed - 1;

  if (!the_sessions.insert(sess)) {  // published by the table's release store
    free_session(sess);
    return CKR_HOST_MEMORY;
  }
  *phSession = handle;
  return CKR_OK;
}

}  // namespace

// A new session changes nothing that another call reads until its handle is out, so the table
// lock is all it needs (under_table_lock: it still waits for a pending writer).
CK_RV mock_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                         CK_SESSION_HANDLE_PTR phSession) noexcept {
  VESSA_PRECOND(phSession != nullptr, "session", CKR_ARGUMENTS_BAD);
  if (CK_RV rv = check_slot(slotID); rv != CKR_OK) return rv;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  return under_table_lock([&] { return open_session(slotID, flags, phSession); });
}

// Under the table lock, as C_OpenSession; then under the session's lock, so that the call
// running on it ends first.
CK_RV mock_C_CloseSession(CK_SESSION_HANDLE hSession) noexcept {
  return under_table_lock([&]() noexcept -> CK_RV {
    mock_session *sess;
    if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
    lock_session(&sess->lock);
    the_sessions.remove(hSession);
    unlock_session(&sess->lock);
    return CKR_OK;
  });
}

CK_RV mock_C_CloseAllSessions(CK_SLOT_ID slotID) noexcept {
  token_lock hold;
  if (CK_RV rv = check_slot(slotID); rv != CKR_OK) return rv;
  table_lock table;
  if (!the_sessions.exists()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  the_sessions.clear();
  return CKR_OK;
}

// Reads only what the session was opened with, and the login.
CK_RV mock_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) noexcept {
  VESSA_PRECOND(pInfo != nullptr, "info != NULL", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  // One login serves every session; the security officer states are never reported.
  CK_SESSION_INFO info = sess->info;
  const bool rw = (info.flags & CKF_RW_SESSION) != 0;
  if (logged_in)
    info.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else
    info.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  memcpy(pInfo, &info, sizeof *pInfo);
  return CKR_OK;
}

namespace {

// A context-specific login answers for one session's operation, and changes nothing else.
CK_RV context_login(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  if (!is_token_pin(pPin, ulPinLen)) return CKR_PIN_INCORRECT;
  VESSA_PRECOND_AT(call.sess->want_context_login, "sess->want_context_login", "mock_C_Login",
                   CKR_OPERATION_NOT_INITIALIZED);
  call.sess->want_context_login = CK_FALSE;
  return CKR_OK;
}

}  // namespace

CK_RV mock_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                   CK_ULONG ulPinLen) noexcept {
  VESSA_PRECOND(userType == CKU_SO || userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC,
                "user_type == CKU_SO || user_type == CKU_USER || user_type == CKU_CONTEXT_SPECIFIC",
                CKR_USER_TYPE_INVALID);
  if (userType == CKU_CONTEXT_SPECIFIC) return context_login(hSession, pPin, ulPinLen);
  token_lock hold;  // the login is every session's
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  if (logged_in) return CKR_USER_ALREADY_LOGGED_IN;
  if (!(userType == CKU_SO ? is_so_pin(pPin, ulPinLen) : is_token_pin(pPin, ulPinLen)))
    return CKR_PIN_INCORRECT;
  logged_in = CK_TRUE;
  return CKR_OK;
}

CK_RV mock_C_Logout(CK_SESSION_HANDLE hSession) noexcept {
  token_lock hold;
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  if (!logged_in) return CKR_USER_NOT_LOGGED_IN;
  logged_in = CK_FALSE;
  return CKR_OK;
}

CK_RV mock_C_InitToken__specific_args(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                      CK_UTF8CHAR_PTR pLabel) noexcept {
  token_lock hold;
  VESSA_PRECOND(pPin != nullptr, "pin != NULL", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pLabel != nullptr, "label != NULL", CKR_ARGUMENTS_BAD);
  if (CK_RV rv = check_slot(slotID); rv != CKR_OK) return rv;
  if (!is_new_pin(pPin, ulPinLen)) return CKR_PIN_INVALID;
  // A NUL-ended label: at most its first 11 bytes are read, so the blank-padded standard form
  // is refused.
  if (strncmp(reinterpret_cast<const char *>(pLabel), "TEST LABEL", 11) != 0)
    return CKR_ARGUMENTS_BAD;
  const bool installed = install_new_pin();
  VESSA_PRECOND(installed, "the_pin != NULL", CKR_HOST_MEMORY);
  return CKR_OK;
}

CK_RV mock_C_InitPIN__specific_args(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin,
                                    CK_ULONG ulPinLen) noexcept {
  token_lock hold;
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  if (!is_new_pin(pPin, ulPinLen)) return CKR_PIN_INVALID;
  const bool installed = install_new_pin();
  VESSA_PRECOND(installed, "the_pin != NULL", CKR_HOST_MEMORY);
  return CKR_OK;
}

CK_RV mock_C_SetPIN__specific_args(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                                   CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                                   CK_ULONG ulNewLen) noexcept {
  token_lock hold;
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  if (!is_token_pin(pOldPin, ulOldLen)) return CKR_PIN_INCORRECT;
  if (!is_new_pin(pNewPin, ulNewLen)) return CKR_PIN_INVALID;
  const bool installed = install_new_pin();
  VESSA_PRECOND(installed, "the_pin != NULL", CKR_HOST_MEMORY);
  return CKR_OK;
}

// No operation ever runs in parallel, so there is nothing to ask about or cancel.
CK_RV mock_C_GetFunctionStatus(CK_SESSION_HANDLE hSession) noexcept {
  session_call call{hSession};
  return call.rv != CKR_OK ? call.rv : CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV mock_C_CancelFunction(CK_SESSION_HANDLE hSession) noexcept {
  session_call call{hSession};
  return call.rv != CKR_OK ? call.rv : CKR_FUNCTION_NOT_PARALLEL;
}
