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

// A flat copy of one object store's (handle, array) pairs in ascending handle order, beside the
// store, so that a search reads a few bytes per object instead of chasing its heap blocks. Each
// record keeps a signature: two bits for each of the object's attributes, hashed from its
// type, length and first bytes, so that a template entry whose bits an object lacks cannot
// match it. The index is only believed while it was brought up to date at the store's current
// version (and no walk has handed the arrays out since); otherwise a search rebuilds it from
// the store, or walks the store itself.
struct object_record {
  CK_OBJECT_HANDLE handle;
  CK_ATTRIBUTE *attrs;
  // 0 for a destroyed object's record; index_pending until the first search works it out
  // (creating and changing objects never reads their values for it); else the top bit is set.
  uint64_t signature;
};
constexpr uint64_t index_pending = 1;
struct object_index {
  const vessa_dict *store;  // null: describes nothing
  uint64_t version;         // store->version when last in step
  uint64_t walks;           // handed_out_walks then
  object_record *records;
  size_t count;  // records in use, destroyed ones included
  size_t capacity;
  size_t destroyed;
};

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

  CK_ULONG n_sign_prefix;
  CK_ULONG n_random_seed;

  object_index index;  // of objects; its records are freed with the session

  mock_session *next_spare;  // while kept for reuse

  // Read only up to their lengths above; last, so that a reused record clears everything else
  // and leaves the bytes past the (zero) lengths as they were.
  CK_BYTE sign_prefix[128];
  CK_BYTE random_seed[128];
};

// The index of the_objects.
extern object_index token_index;

// Keeps index in step with one change just made to store: call right after a successful
// vessa_dict_set of attrs under handle (attrs null after a remove). An index that was not in
// step before the change, or cannot follow it, is left to be rebuilt.
void index_stored(object_index *index, const vessa_dict *store, CK_OBJECT_HANDLE handle,
                  CK_ATTRIBUTE *attrs) noexcept;
// Brings index in step with store, rebuilding it when it is not; false (index describing
// nothing) when memory for the records runs out.
bool index_ready(object_index *index, const vessa_dict *store) noexcept;
// An empty store's index needs no rebuild: it starts in step with it here (store must hold
// nothing).
void index_start(object_index *index, const vessa_dict *store) noexcept;
// While index is in step with store, sets *attrs to the array stored under handle (null when
// there is none) and answers true; false when the store itself must be asked.
bool index_lookup(const object_index *index, const vessa_dict *store, CK_OBJECT_HANDLE handle,
                  CK_ATTRIBUTE **attrs) noexcept;
// Frees the records; the index then describes nothing.
void index_release(object_index *index) noexcept;
// The arrays have been handed to code that may change them in place: no index is believed
// until rebuilt.
void index_forget_all() noexcept;
// The mask a template's entries need in a record's signature (the top bit included, so that a
// destroyed object's record never passes).
uint64_t index_template_mask(const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept;
// The signature of an array.
uint64_t index_signature(const CK_ATTRIBUTE *attrs) noexcept;
// Whether the record's object reads as private (CKA_PRIVATE true), as hidden() would find: bit
// 62 of the signature.
inline bool index_private(const object_record &record) noexcept {
  return (record.signature >> 62 & 1) != 0;
}

// The token's only lock, held for the whole of C_Initialize and of the teardown.
extern pthread_mutex_t init_mutex;

extern CK_BBOOL pkcs11_initialized;
extern pid_t pkcs11_initialized_pid;
extern vessa_dict *the_objects;   // token objects; null before C_Initialize and after teardown
extern vessa_dict *the_sessions;  // open sessions; null likewise

// The index beside table, which is the_objects or sess->objects.
inline object_index *index_for(mock_session *sess, const vessa_dict *table) noexcept {
  return table == the_objects ? &token_index : &sess->index;
}
extern CK_BBOOL logged_in;
extern CK_BYTE *the_pin;  // null while no PIN is installed
extern CK_ULONG n_the_pin;

// getpid(), asked of the system once per process: a forked child forgets it (pthread_atfork).
pid_t process_id() noexcept;
void forget_process_id() noexcept;

// The last handle handed out, shared by sessions and objects; never reset.
extern uint64_t unique_identifier;

// Replaces the PIN with a copy of length bytes at pin. False when the copy cannot be made: the
// token then holds no PIN (the_pin null, n_the_pin 0) and refuses every PIN until one is
// installed again.
bool install_pin(const CK_BYTE *pin, CK_ULONG length) noexcept;

// The value-destroy function of the_sessions. A closed session's record and its (emptied)
// object table are kept for the next C_OpenSession while the table is still at its first size,
// so that opening and closing sessions costs no allocation; the teardown frees them.
void free_session(void *sess) noexcept;

// A kept record, as clean as a fresh one (every field zero, an empty object table of the first
// size; only the byte arrays past their zero lengths keep old bytes), or null when none is kept.
mock_session *reuse_session() noexcept;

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

// The one way an operation ends: a cipher (encrypt or decrypt), or what shares the hash fields
// (a digest, sign, sign-recover, verify or verify-recover). Its fields go back to zero, so that
// the session holds nothing of it and the next Init starts from nothing.
inline void end_cipher_operation(mock_session *sess) noexcept {
  sess->crypto_key = 0;
  sess->crypto_method = 0;
  sess->crypto_mechanism = 0;
}
inline void end_hash_operation(mock_session *sess) noexcept {
  sess->hash_mechanism = 0;
  sess->hash_method = 0;
  sess->hash_key = 0;
  sess->hash_count = 0;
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

#endif  // VESSA_MOCK_PRIVATE_H
