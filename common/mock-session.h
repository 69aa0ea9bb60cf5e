// One open session's record, which the session table holds and the calls on a session use. Not
// installed.
#ifndef VESSA_MOCK_SESSION_H
#define VESSA_MOCK_SESSION_H

#include <vessa/cryptoki.h>

#include "array.h"
#include "mock-mutex.h"
#include "mock-store.h"

namespace vessa::token {

// One open session; owned by the_sessions and released by free_session, which keeps the record
// for reuse. Its info is set while it opens and only read after; its handle likewise, until
// the session closes and it becomes 0 (read atomically by calls that found the record without a
// lock). Everything else is guarded by `lock`. The lock, the handle and the store come first:
// reuse clears what follows them up to the byte arrays (reuse_session).
struct mock_session {
  session_mutex lock;
  CK_SESSION_HANDLE handle;
  object_store objects;  // session objects: visible to this session alone
  CK_SESSION_INFO info;
  CK_BBOOL finding;
  CK_BBOOL want_context_login;
  vessa_array *matches;  // handles still to hand out, largest first; may be null

  CK_OBJECT_HANDLE crypto_key;
  CK_ATTRIBUTE_TYPE crypto_method;
  CK_MECHANISM_TYPE crypto_mechanism;  // 0: no cipher operation

  CK_MECHANISM_TYPE hash_mechanism;  // 0: no digest, sign or verify operation
  CK_ATTRIBUTE_TYPE hash_method;
  CK_OBJECT_HANDLE hash_key;
  CK_ULONG hash_count;

  CK_ULONG n_sign_prefix;
  CK_ULONG n_random_seed;

  mock_session *next_spare;  // while kept for reuse

  // Read only up to their lengths above; last, so that a reused record clears everything else
  // and leaves the bytes past the (zero) lengths as they were.
  CK_BYTE sign_prefix[128];
  CK_BYTE random_seed[128];
};

}  // namespace vessa::token

#endif  // VESSA_MOCK_SESSION_H
