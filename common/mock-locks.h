// The mock token's locks, and the rule of what each guards. Not installed.
//
// Every call must appear to take effect at one instant, as in some serial order of all calls,
// while calls on different sessions run side by side. Three locks give that:
//
// - The token lock, exclusive. Held by every call that changes what more than one session sees:
//   C_Initialize and the teardown, C_CloseAllSessions, the login and the PINs, token objects
//   made, changed or destroyed, and the hooks (mock_module_lock, the enumeration, the objects
//   added from outside). Its holder may touch all of the token's state. Recursive: a holder that
//   calls back into the token (an enumerator callback, a layer holding mock_module_lock) goes
//   straight in. Its writers queue on `init_mutex`; the holder has set `writer_turns`, then
//   waited until no open session's lock was held.
// - A session's lock. Held by every call on one session for its whole run (session_call): it
//   guards that session's record, its operations, its search and its own objects with their
//   index. It also stands for the shared side of the token lock: a holder that finds no writer
//   pending once it has the lock knows that the session table, the login, the PIN and the
//   token objects stay as they are until it lets go, since a writer first sets `writer_turns`,
//   then waits for every open session's lock. Taking it is one atomic exchange, on the session's
//   own record, so calls on different sessions share no cache line. A holder takes no other
//   session's lock, and never asks for the exclusive side (a writer waiting in between would
//   deadlock). The exclusive holder skips it: it excludes every holder already.
// - The table lock. Guards the session table's shape and the records kept for reuse: held by
//   C_OpenSession and C_CloseSession (who need no more, and so do not wait for the exclusive
//   side), by exclusive holders while they change the table, and by a writer while it waits
//   for the sessions. C_CloseSession also takes the session's lock, and yields to a pending
//   writer.
// The token index's rebuild by a reader has a mutex of its own (see object_store).
//
// A forked child starts with every lock free: the fork handlers take the token and table locks
// around the fork, and the child resets what other threads may have held.
#ifndef VESSA_MOCK_LOCKS_H
#define VESSA_MOCK_LOCKS_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <vessa/cryptoki.h>

#include "debug.h"
#include "mock-mutex.h"

namespace vessa::token {

struct mock_session;

// The writers' mutex, which every exclusive holder holds from its turn's start to its end: a
// writer queues on it, and a call that met a pending writer waits on it (wait_for_writer).
extern pthread_mutex_t init_mutex;

// Sets up init_mutex and the fork handlers, once per process however many threads ask at once;
// the first lock_token and mock_module_init ask.
void set_up_locks() noexcept;

// getpid(), asked of the system once per process: the fork handlers make a child forget it.
pid_t process_id() noexcept;
void forget_process_id() noexcept;

// The exclusive side.
void lock_token() noexcept;
void unlock_token() noexcept;
// Whether the calling thread holds the token lock exclusively.
bool holds_token() noexcept;

struct token_lock {
  token_lock() noexcept { lock_token(); }
  ~token_lock() { unlock_token(); }
  token_lock(const token_lock &) = delete;
  token_lock &operator=(const token_lock &) = delete;
};

// The writers' turns, each counted when it starts and when it ends: odd while a writer waits for
// the exclusive side or holds it. On a cache line of its own, read by every call on a session
// and written only by writers.
extern unsigned int writer_turns;
inline bool writer_pending() noexcept {
  return (__atomic_load_n(&writer_turns, __ATOMIC_SEQ_CST) & 1) != 0;
}
// Waits until the writer that was pending lets go of the exclusive side.
void wait_for_writer() noexcept;

// What read() returns (it only loads, atomically) at an instant when no writer holds the
// exclusive side: read again until no writer's turn started or ended around it.
template <typename Read>
auto read_between_writers(Read read) noexcept {
  if (holds_token()) return read();
  for (;;) {
    const unsigned int turns = __atomic_load_n(&writer_turns, __ATOMIC_SEQ_CST);
    if ((turns & 1) != 0) {
      wait_for_writer();
      continue;
    }
    const auto value = read();
    if (__atomic_load_n(&writer_turns, __ATOMIC_SEQ_CST) == turns) return value;
  }
}

// What a call on one session holds: the lock of the session found under `handle`, taken when
// no writer is pending (or nothing, for the exclusive holder). `rv` is CKR_OK,
// CKR_SESSION_HANDLE_INVALID or CKR_CRYPTOKI_NOT_INITIALIZED (no session table); `sess` is the
// session only while `rv` is CKR_OK.
class session_call {
 public:
  explicit session_call(CK_SESSION_HANDLE handle) noexcept;
  ~session_call() {
#ifdef VESSA_LOCK_CHECKS
    leave();
#endif
    if (locked_ != nullptr) unlock_session(locked_);
  }
  session_call(const session_call &) = delete;
  session_call &operator=(const session_call &) = delete;

  CK_RV rv;
  mock_session *sess = nullptr;

 private:
#ifdef VESSA_LOCK_CHECKS
  void leave() noexcept;
#endif
  session_mutex *locked_ = nullptr;
};

// The check behind the shared helpers' assertions (VESSA_LOCK_HELD) that a session's lock is
// held, in debug and sanitizer builds.
#ifdef VESSA_LOCK_CHECKS
bool holds_session(const mock_session *sess) noexcept;  // the session's lock or the exclusive side
#endif

}  // namespace vessa::token

#endif  // VESSA_MOCK_LOCKS_H
