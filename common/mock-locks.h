// The mock token's locks, and the rule of what each guards. Not installed.
//
// Every call must appear to take effect at one instant, as in some serial order of all calls,
// while calls on different sessions run side by side. Three locks give that:
//
// - The token lock, exclusive. Held by every call that changes what more than one session sees:
//   C_Initialize and the teardown, opening and closing sessions, the login and the PINs, token
//   objects made, changed or destroyed, and the hooks (mock_module_lock, the enumeration, the
//   objects added from outside). Its holder may touch all of the token's state. Recursive: a
//   holder that calls back into the token (an enumerator callback, a layer holding
//   mock_module_lock) goes straight in. Its writers queue on `init_mutex`.
// - The same lock, shared. Held by every call on one session that only reads the token-wide
//   state: the session table, the login, the PIN and the token objects stay as they are while
//   it is held. Taking it costs one atomic add on a counter of the caller's CPU, so readers on
//   different CPUs share no cache line. A waiting writer turns new readers away, so that a
//   stream of readers cannot starve it. Not recursive: a holder never takes it again (a writer
//   waiting in between would deadlock), and never asks for the exclusive side.
// - The session's own lock, taken under the shared one (and skipped by the exclusive holder,
//   who excludes every session-lock holder already): it guards that session's record, its
//   operations, its search and its own objects with their index.
// The token index's rebuild by a reader has a mutex of its own (see object_store).
//
// A forked child starts with every lock free: the fork handlers take the token lock around the
// fork, and the child resets what other threads may have held.
#ifndef VESSA_MOCK_LOCKS_H
#define VESSA_MOCK_LOCKS_H

#include <pthread.h>
#include <stdint.h>
#include <vessa/cryptoki.h>

#include "debug.h"

namespace vessa::token {

struct mock_session;

// The writers' mutex: a plain mutex, set up by mock_module_init; every exclusive holder holds it.
extern pthread_mutex_t init_mutex;

// Set-up of the locks and their fork handlers; mock_module_init runs it once.
void set_up_locks() noexcept;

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

// The shared side, for a call's whole run; nothing when the thread holds the exclusive side.
class shared_lock {
 public:
  shared_lock() noexcept;
  ~shared_lock();
  shared_lock(const shared_lock &) = delete;
  shared_lock &operator=(const shared_lock &) = delete;
  // Taken inside the exclusive side, so that it holds nothing of its own.
  bool nested() const noexcept { return slot_ == ~0u; }

 private:
  unsigned int slot_;  // the counter it added to; no_slot under the exclusive side
};

// A session's lock: one byte, spun on briefly, then waited for by yielding the processor, since
// holders keep it for one call's work on one session. Zero is free, so a zeroed record starts
// unlocked.
struct session_mutex {
  unsigned char locked;
#ifdef VESSA_LOCK_CHECKS
  uintptr_t owner;  // the holding thread, for the checks
#endif
};
void lock_session(session_mutex *mutex) noexcept;
void unlock_session(session_mutex *mutex) noexcept;

// What a call on one session holds: the shared side, then the lock of the session found under
// `handle`. `rv` is find_session's answer; `sess` is the session only while `rv` is CKR_OK.
class session_call {
 public:
  explicit session_call(CK_SESSION_HANDLE handle) noexcept;
  ~session_call();
  session_call(const session_call &) = delete;
  session_call &operator=(const session_call &) = delete;

  CK_RV rv;
  mock_session *sess = nullptr;

 private:
  shared_lock shared_;
  session_mutex *locked_ = nullptr;
};

// The checks behind the shared helpers' assertions, in debug and sanitizer builds: each names
// the lock the helper needs. In other builds they check nothing and cost nothing.
#ifdef VESSA_LOCK_CHECKS
bool holds_shared() noexcept;  // the shared side or the exclusive one
bool holds_session(const mock_session *sess) noexcept;  // the session's lock or the exclusive side
#define VESSA_LOCK_HELD(check) VESSA_ASSERT(check)
#else
#define VESSA_LOCK_HELD(check) ((void)0)
#endif

}  // namespace vessa::token

#endif  // VESSA_MOCK_LOCKS_H
