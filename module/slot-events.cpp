// The events C_WaitForSlotEvent reports, and the threads that wait for them.
#include "slot-events.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include "locking.h"
#include "mock.h"

namespace {

constinit pthread_mutex_t wait_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t wait_cond = PTHREAD_COND_INITIALIZER;
// Guarded by wait_mutex: events not yet reported (all of slot 52), and the count of successful
// C_Finalize calls, which tells a waiter that it must give up.
constinit unsigned long pending = 0;
constinit unsigned long finalized = 0;
// Guarded by wait_mutex too: the threads inside the blocking wait, which the unload wakes and
// waits out (on waiters_gone), since their code and their condition go with the module.
constinit unsigned long waiters = 0;
constinit pthread_cond_t waiters_gone = PTHREAD_COND_INITIALIZER;

}  // namespace

void slot_event_post() noexcept {
  mutex_hold hold{wait_mutex};
  pending++;
  pthread_cond_broadcast(&wait_cond);
}

void slot_events_finalized() noexcept {
  mutex_hold hold{wait_mutex};
  pending = 0;
  finalized++;
  pthread_cond_broadcast(&wait_cond);
}

unsigned long slot_events_finalize_count() noexcept {
  mutex_hold hold{wait_mutex};
  return finalized;
}

CK_RV slot_event_wait(CK_FLAGS flags, unsigned long finalize_count, CK_SLOT_ID *slot) noexcept {
  mutex_hold hold{wait_mutex};
  if (flags & CKF_DONT_BLOCK) {
    if (pending == 0) return CKR_NO_EVENT;
  } else {
    waiters++;
    while (pending == 0 && finalized == finalize_count) pthread_cond_wait(&wait_cond, &wait_mutex);
    if (--waiters == 0) pthread_cond_broadcast(&waiters_gone);
    if (finalized != finalize_count) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  pending--;
  *slot = MOCK_SLOT_ONE_ID;
  return CKR_OK;
}

void slot_events_release() noexcept {
  pthread_mutex_lock(&wait_mutex);
  const bool woke = waiters > 0;
  if (woke) {
    finalized++;
    pthread_cond_broadcast(&wait_cond);
    while (waiters > 0) pthread_cond_wait(&waiters_gone, &wait_mutex);
  }
  pthread_mutex_unlock(&wait_mutex);
  // The last of them has let go of the mutex, and has only its return left to run: it gets a
  // moment for that before the module's pages go.
  if (woke) {
    const timespec moment = {0, 10 * 1000 * 1000};
    nanosleep(&moment, nullptr);
  }
}

void slot_events_lock_for_fork() noexcept { pthread_mutex_lock(&wait_mutex); }
void slot_events_unlock_after_fork() noexcept { pthread_mutex_unlock(&wait_mutex); }

// The child's only thread made it through the lock before the fork: the mutex and the
// conditions start as their initialisers leave them.
void slot_events_reset_in_child() noexcept {
  static constexpr pthread_mutex_t new_mutex = PTHREAD_MUTEX_INITIALIZER;
  static constexpr pthread_cond_t new_cond = PTHREAD_COND_INITIALIZER;
  memcpy(&wait_mutex, &new_mutex, sizeof wait_mutex);
  memcpy(&wait_cond, &new_cond, sizeof wait_cond);
  memcpy(&waiters_gone, &new_cond, sizeof waiters_gone);
  waiters = 0;
}
