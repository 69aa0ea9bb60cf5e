// The token's locks: the exclusive side of the token lock, the sessions' locks, the table lock,
// and their fork handlers. What each guards is stated in mock-locks.h.
#include "mock-locks.h"

#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "compat.h"
#include "mock-session-table.h"
#include "mock-session.h"

pthread_mutex_t vessa::token::init_mutex;
alignas(64) constinit unsigned int vessa::token::writer_turns = 0;

namespace {

// The writers' side, on a line of its own (`writer_turns` has another): `holder` is the exclusive
// holder's thread id (0: nobody; thread ids are never 0): a thread finds its own id there only
// while it holds the lock, since it clears the id before letting go; others read it and only learn
// that it is not theirs. `depth` is touched by the holder alone.
struct alignas(64) writer_side {
  uintptr_t holder;
  unsigned long depth;
  bool set_up;  // the set-up has run: lets the lock skip pthread_once
};
constinit writer_side writer = {};
pthread_once_t set_up_once = PTHREAD_ONCE_INIT;
constinit pid_t known_process_id = 0;

#ifdef VESSA_LOCK_CHECKS
thread_local unsigned int shared_depth = 0;
#endif

// The writer's wait for the sessions' holders, under the table lock so that the table holds
// still. Paired with session_call's exchange and look at `writer_turns`, all sequentially
// consistent: a holder whose exchange this look missed sees `writer_turns` odd, and lets go. A
// session opened after the look can only be found after `writer_turns` turned odd.
void wait_for_sessions() noexcept {
  using namespace vessa::token;
  table_lock hold;
  the_sessions.for_each([](mock_session *sess) noexcept {
    unsigned int spins = 0;
    while (__atomic_load_n(&sess->lock.locked, __ATOMIC_SEQ_CST) != 0) back_off(&spins);
  });
}

// fork() copies the locks as they stand; taking the token and table locks first means no call
// is half done in the child, and the forking thread (the child's only thread) releases them on
// both sides. In the child, what other threads held is let go: a call turned away by the
// forking writer may have held a session's lock for a moment.
void before_fork() noexcept {
  vessa::token::lock_token();
  vessa::token::lock_table();
}
void after_fork() noexcept {
  vessa::token::unlock_table();
  vessa::token::unlock_token();
}
void after_fork_in_child() noexcept {
  vessa::token::forget_process_id();
  vessa::token::unlock_sessions_in_child();
  vessa::token::unlock_table();
  vessa::token::unlock_token();
}

void set_up() noexcept {
  pthread_mutex_init(&vessa::token::init_mutex, nullptr);
#ifdef VESSA_LOCK_CHECKS
  __atomic_store_n(&vessa::token::holds_exclusive_side, &vessa::token::holds_token,
                   __ATOMIC_RELEASE);
#endif
  vessa_atfork(before_fork, after_fork, after_fork_in_child);
  __atomic_store_n(&writer.set_up, true, __ATOMIC_RELEASE);
}

}  // namespace

// pthread_once makes concurrent first calls safe: every caller returns with the locks set up.
void vessa::token::set_up_locks() noexcept { pthread_once(&set_up_once, set_up); }

pid_t vessa::token::process_id() noexcept {
  pid_t pid = __atomic_load_n(&known_process_id, __ATOMIC_RELAXED);
  if (pid == 0) {
    pid = getpid();
    __atomic_store_n(&known_process_id, pid, __ATOMIC_RELAXED);
  }
  return pid;
}

void vessa::token::forget_process_id() noexcept {
  __atomic_store_n(&known_process_id, pid_t{0}, __ATOMIC_RELAXED);
}

bool vessa::token::holds_token() noexcept {
  return __atomic_load_n(&writer.holder, __ATOMIC_RELAXED) == this_thread();
}

void vessa::token::lock_token() noexcept {
  if (!__atomic_load_n(&writer.set_up, __ATOMIC_ACQUIRE)) set_up_locks();
  const uintptr_t self = this_thread();
  if (__atomic_load_n(&writer.holder, __ATOMIC_RELAXED) == self) {
    writer.depth++;
    return;
  }
#ifdef VESSA_LOCK_CHECKS
  VESSA_ASSERT(shared_depth == 0);  // waiting for its own session to be let go never ends
  VESSA_ASSERT(!holds_table());     // nor does waiting for the table
#endif
  pthread_mutex_lock(&init_mutex);
  __atomic_store_n(&writer_turns, writer_turns + 1, __ATOMIC_SEQ_CST);
  wait_for_sessions();
  __atomic_store_n(&writer.holder, self, __ATOMIC_RELAXED);
  writer.depth = 1;
}

void vessa::token::unlock_token() noexcept {
  if (--writer.depth > 0) return;
  __atomic_store_n(&writer.holder, uintptr_t{0}, __ATOMIC_RELAXED);
  // A call that still sees the writer waits for init_mutex, which is let go next.
  __atomic_store_n(&writer_turns, writer_turns + 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&init_mutex);
}

// No set-up check: a call only waits on init_mutex after seeing a writer, and a writer has run
// the set-up before it is seen. The writer holds init_mutex until it lets go, so waiting for it
// is taking it.
void vessa::token::wait_for_writer() noexcept {
  pthread_mutex_lock(&init_mutex);
  pthread_mutex_unlock(&init_mutex);
}

// The session is trusted only once its lock is held with no writer pending, and its record
// still carries the handle: the table is read without a lock, so the record found may have
// been closed since, and even reused (handles never are; mock-session-table.h, rule 7).
vessa::token::session_call::session_call(CK_SESSION_HANDLE handle) noexcept {
#ifdef VESSA_LOCK_CHECKS
  if (!holds_token())
    VESSA_ASSERT(shared_depth == 0);  // a writer waiting in between would deadlock
#endif
  for (;;) {
    bool present;
    mock_session *found = the_sessions.find(handle, &present);
    if (found == nullptr) {
      rv = present ? CKR_SESSION_HANDLE_INVALID : CKR_CRYPTOKI_NOT_INITIALIZED;
      return;
    }
    lock_session(&found->lock);
    const bool nested = writer_pending();
    if (nested) {
      unlock_session(&found->lock);
      if (!holds_token()) {
        wait_for_writer();
        continue;
      }
      // Inside the exclusive side, which excludes every session's holder: nothing to hold.
    }
    if (__atomic_load_n(&found->handle, __ATOMIC_RELAXED) != handle) {
      if (!nested) unlock_session(&found->lock);
      rv = the_sessions.exists() ? CKR_SESSION_HANDLE_INVALID : CKR_CRYPTOKI_NOT_INITIALIZED;
      return;
    }
    rv = CKR_OK;
    sess = found;
    if (nested) return;
    locked_ = &found->lock;
#ifdef VESSA_LOCK_CHECKS
    shared_depth++;
#endif
    return;
  }
}

#ifdef VESSA_LOCK_CHECKS
void vessa::token::session_call::leave() noexcept {
  if (locked_ != nullptr) shared_depth--;
}

bool vessa::token::holds_session(const mock_session *sess) noexcept {
  return holds_token() || __atomic_load_n(&sess->lock.owner, __ATOMIC_RELAXED) == this_thread();
}

#endif
