// The token's one-byte lock, which each session's record and the session table hold: all of it
// inline here, below the locks' rules (mock-locks.h) and the table, so that the table, which the
// token lock's writers walk, takes its own lock without calling up into them. Not installed.
#ifndef VESSA_MOCK_MUTEX_H
#define VESSA_MOCK_MUTEX_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>

#include "debug.h"

namespace vessa::token {

// The calling thread, as a number (thread ids are never 0).
inline uintptr_t this_thread() noexcept {
  static_assert(sizeof(pthread_t) == sizeof(uintptr_t));
  const pthread_t self = pthread_self();
  uintptr_t id;
  memcpy(&id, &self, sizeof id);  // an integer with glibc, a pointer with musl
  return id;
}

// A short spin, then the processor given up between looks: holders keep these locks for one
// call's work.
inline void back_off(unsigned int *spins) noexcept {
  if (++*spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  } else {
    sched_yield();
  }
}

// A session's lock: one byte, spun on briefly, then waited for by yielding the processor, since
// holders keep it for one call's work on one session. Zero is free, so a zeroed record starts
// unlocked.
struct session_mutex {
  unsigned char locked;
#ifdef VESSA_LOCK_CHECKS
  uintptr_t owner;  // the holding thread, for the checks
#endif
};
// lock_session found the lock held.
[[gnu::noinline]] inline void wait_for_session(session_mutex *mutex) noexcept {
  unsigned int spins = 0;
  do {
    while (__atomic_load_n(&mutex->locked, __ATOMIC_RELAXED) != 0) back_off(&spins);
  } while (__atomic_exchange_n(&mutex->locked, 1, __ATOMIC_SEQ_CST) != 0);
}
inline void lock_session(session_mutex *mutex) noexcept {
  // Sequentially consistent: a holder then looks at `writer_turns` (see session_call).
  if (__atomic_exchange_n(&mutex->locked, 1, __ATOMIC_SEQ_CST) != 0) wait_for_session(mutex);
#ifdef VESSA_LOCK_CHECKS
  __atomic_store_n(&mutex->owner, this_thread(), __ATOMIC_RELAXED);
#endif
}
inline void unlock_session(session_mutex *mutex) noexcept {
#ifdef VESSA_LOCK_CHECKS
  __atomic_store_n(&mutex->owner, uintptr_t{0}, __ATOMIC_RELAXED);
#endif
  __atomic_store_n(&mutex->locked, 0, __ATOMIC_RELEASE);
}

}  // namespace vessa::token

// The checks behind the shared helpers' assertions, in debug and sanitizer builds: each names
// the lock the helper needs (holds_token, holds_session, holds_table). In other builds they check
// nothing and cost nothing.
#ifdef VESSA_LOCK_CHECKS
#define VESSA_LOCK_HELD(check) VESSA_ASSERT(check)
#else
#define VESSA_LOCK_HELD(check) ((void)0)
#endif

#endif  // VESSA_MOCK_MUTEX_H
