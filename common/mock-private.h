// The mock token's module-wide state and the helpers its files share. Not installed.
#ifndef VESSA_MOCK_PRIVATE_H
#define VESSA_MOCK_PRIVATE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "array.h"
#include "attrs.h"
#include "debug.h"
#include "dict.h"
#include "mock.h"

// The token's state and helpers live in the project's namespace, so that code linking the
// library keeps its own names (a consumer's test may well have a logged_in of its own).
namespace vessa::token {

// One open session; owned by the_sessions and released by free_session.
struct mock_session {
  CK_SESSION_HANDLE handle;
  vessa_dict *objects;  // session objects: handle -> attribute array
  CK_SESSION_INFO info;
  CK_BBOOL finding;
  vessa_array *matches;  // handles still to hand out, largest first; may be null
  CK_BBOOL want_context_login;

  CK_OBJECT_HANDLE crypto_key;
  CK_ATTRIBUTE_TYPE crypto_method;
  CK_MECHANISM_TYPE crypto_mechanism;  // 0: no cipher operation

  CK_MECHANISM_TYPE hash_mechanism;  // 0: no digest, sign or verify operation
  CK_ATTRIBUTE_TYPE hash_method;
  CK_OBJECT_HANDLE hash_key;
  CK_ULONG hash_count;

  CK_BYTE sign_prefix[128];
  CK_ULONG n_sign_prefix;
  CK_BYTE random_seed[128];
  CK_ULONG n_random_seed;
};

// The token's only lock, held for the whole of C_Initialize and of the teardown.
extern pthread_mutex_t init_mutex;

extern CK_BBOOL pkcs11_initialized;
extern pid_t pkcs11_initialized_pid;
extern vessa_dict *the_objects;   // token objects; null before C_Initialize and after teardown
extern vessa_dict *the_sessions;  // open sessions; null likewise
extern CK_BBOOL logged_in;
extern CK_BYTE *the_pin;  // null while no PIN is installed
extern CK_ULONG n_the_pin;

// The last handle handed out, shared by sessions and objects; never reset.
extern uint64_t unique_identifier;

// Replaces the PIN with a copy of length bytes at pin. False when the copy cannot be made: the
// token then holds no PIN (the_pin null, n_the_pin 0) and refuses every PIN until one is
// installed again.
bool install_pin(const CK_BYTE *pin, CK_ULONG length) noexcept;

// The value-destroy function of the_sessions.
void free_session(void *sess) noexcept;

// The next handle (101 first), or 0 once the handle space is spent.
CK_ULONG allocate_handle() noexcept;

// The open session named by handle. CKR_CRYPTOKI_NOT_INITIALIZED while there is no session
// table, CKR_SESSION_HANDLE_INVALID when no session has that handle.
CK_RV find_session(CK_SESSION_HANDLE handle, mock_session **sess) noexcept;

// Finds an object among the token objects (none while there is no token store), then the
// session's own; a private one only while somebody is logged in. attrs and table (either may be
// null) receive the object and the store that holds it.
CK_RV lookup_object(mock_session *sess, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE **attrs,
                    vessa_dict **table) noexcept;

// Stores attrs (taking it over, also on failure) under handle: among the token objects when its
// CKA_TOKEN reads true, else among the session's. CKR_HOST_MEMORY when the store fails, or when
// a token object has no token store to go to (its creation ran out of memory).
CK_RV store_object(mock_session *sess, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept;

// The two-call convention for an output of `needed` bytes. Stores the needed length, then
// answers true when the caller's buffer has room for the output, which the caller then writes.
// Otherwise *answer is the call's result: CKR_OK for a length query (a null buffer),
// CKR_BUFFER_TOO_SMALL for a short buffer; nothing is written.
inline bool room_for(CK_ULONG needed, const CK_BYTE *output, CK_ULONG_PTR output_len,
                     CK_RV *answer) noexcept {
  const bool query = output == nullptr, short_buffer = !query && *output_len < needed;
  *output_len = needed;
  if (!query && !short_buffer) return true;
  *answer = query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  return false;
}

// Handle-keyed tables keep the handle itself in the pointer-sized key.
inline void *handle_key(CK_ULONG handle) noexcept { return reinterpret_cast<void *>(handle); }

// The token's one lock, taken by every operation and hook of the token for its whole run, so
// that calls from any number of threads answer as they would in some serial order. Recursive:
// the variants and hooks that forward to other operations, and enumerator callbacks that call
// back into the token, take it again on the same thread. A forked child starts with it free.
void lock_token() noexcept;
void unlock_token() noexcept;

struct token_lock {
  token_lock() noexcept { lock_token(); }
  ~token_lock() { unlock_token(); }
  token_lock(const token_lock &) = delete;
  token_lock &operator=(const token_lock &) = delete;
};

}  // namespace vessa::token

using namespace vessa::token;  // the token's own files, and tests that look inside it

#endif  // VESSA_MOCK_PRIVATE_H
