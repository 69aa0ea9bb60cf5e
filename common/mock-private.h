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
#include "mock-locks.h"
#include "mock-session-table.h"
#include "mock-session.h"
#include "mock-store.h"
#include "mock.h"

// The token's state and helpers live in the project's namespace, so that code linking the
// library keeps its own names (a consumer's test may well have a logged_in of its own).
namespace vessa::token {

// The token's state. Written only under the exclusive side of the token lock (mock-locks.h), and
// read by it or under a session's call; except that the handle counter is advanced by anybody,
// one atomic step at a time. The open sessions, which change under the table lock, are the
// session table's (the_sessions, mock-session-table.h).
extern CK_BBOOL pkcs11_initialized;
extern pid_t pkcs11_initialized_pid;
extern object_store the_objects;  // token objects; absent before C_Initialize and after teardown
extern CK_BBOOL logged_in;
extern CK_BYTE *the_pin;  // null while no PIN is installed
extern CK_ULONG n_the_pin;
extern CK_BYTE *the_so_pin;  // null: the security officer logs in with the_pin
extern CK_ULONG n_the_so_pin;
// The last handle handed out, shared by sessions and objects; never reset.
extern uint64_t unique_identifier;

// What the token keeps only to be fast, each believed by its own rule, so that nobody can tell
// it from the state it stands for:
// - each store's index (mock-index.h), with its packed copies of the arrays: believed at its
//   table's version and the walks since;
// - the dictionary version (vessa_dict::version): moves on with every change to a table;
// - closed sessions' records, kept for the next C_OpenSession, some with their emptied stores
//   (free_session, reuse_session), under the table lock;
// - the default objects taken back unchanged by the teardown, stored again by the next
//   C_Initialize instead of copied (mock-state.cpp);
// - the process id, asked of the system once per process (process_id, mock-locks.h).
// Each is changed under the exclusive side, except the kept records (under the table lock), a
// session's own index (under the session's lock) and the token store's index when a reader
// rebuilds it (under its rebuild mutex).

// Replaces the PIN with a copy of length bytes at pin. False when the copy cannot be made: the
// token then holds no PIN (the_pin null, n_the_pin 0) and refuses every PIN until one is
// installed again.
bool install_pin(const CK_BYTE *pin, CK_ULONG length) noexcept;

// The next handle (101 first), or 0 once the handle space is spent. Atomic: sessions are opened,
// and sessions' own objects made, beside other calls.
CK_ULONG allocate_handle() noexcept;

// The open session named by handle, for the exclusive holder or the table lock's (calls on one
// session take session_call instead). CKR_CRYPTOKI_NOT_INITIALIZED while the session table is
// absent, CKR_SESSION_HANDLE_INVALID when no session has that handle.
CK_RV find_session(CK_SESSION_HANDLE handle, mock_session **sess) noexcept;

// A CK_BBOOL attribute reads true only in its one-byte form with a non-zero byte.
inline bool reads_true(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) noexcept {
  CK_BBOOL value = CK_FALSE;
  return vessa_attrs_find_bool(attrs, type, &value) && value != CK_FALSE;
}

// Whether the object reads as private (CKA_PRIVATE true) while nobody is logged in: it is then
// neither found nor read.
inline bool hidden(CK_ATTRIBUTE *attrs) noexcept {
  return !logged_in && reads_true(attrs, CKA_PRIVATE);
}

// Finds an object among the token objects (none while there is no token store), then the
// session's own; a private one only while somebody is logged in. attrs and store (either may be
// null) receive the object and the store that holds it. Under the session's call.
CK_RV lookup_object(mock_session *sess, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE **attrs,
                    object_store **store) noexcept;

// Whether attrs belongs among the token objects: its CKA_TOKEN reads true.
bool is_token_object(CK_ATTRIBUTE *attrs) noexcept;

// Stores attrs (taking it over, also on failure) under handle: among the token objects when its
// CKA_TOKEN reads true (under the exclusive side), else among the session's. CKR_HOST_MEMORY
// when the store fails, or when a token object has no token store to go to (its creation ran
// out of memory).
CK_RV store_object(mock_session *sess, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept;

// Counts length more bytes into the session's prefix operation of method (CKA_SIGN or
// CKA_VERIFY), after the checks every data call makes; under the session's call.
CK_RV prefix_update(mock_session *sess, CK_ATTRIBUTE_TYPE method, CK_ULONG length) noexcept;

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

// The one way an operation ends: a cipher (encrypt or decrypt), or what shares the hash fields
// (a digest, sign, sign-recover, verify or verify-recover). Its fields go back to zero, so that
// the session holds nothing of it and the next Init starts from nothing.
inline void end_cipher_operation(mock_session *sess) noexcept {
  VESSA_LOCK_HELD(holds_session(sess));
  sess->crypto_key = 0;
  sess->crypto_method = 0;
  sess->crypto_mechanism = 0;
}
inline void end_hash_operation(mock_session *sess) noexcept {
  VESSA_LOCK_HELD(holds_session(sess));
  sess->hash_mechanism = 0;
  sess->hash_method = 0;
  sess->hash_key = 0;
  sess->hash_count = 0;
}

}  // namespace vessa::token

#endif  // VESSA_MOCK_PRIVATE_H
