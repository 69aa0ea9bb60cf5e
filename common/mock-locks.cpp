// The token's locks: the exclusive and shared sides of the token lock, the sessions' locks, and
// their fork handlers. What each guards is stated in mock-locks.h.
#include "mock-locks.h"

#include <sched.h>
#include <string.h>

#include "compat.h"
#include "mock-private.h"

pthread_mutex_t vessa::token::init_mutex;

namespace {

// One reader counter per CPU (modulo), each on a cache line of its own.
constexpr unsigned int reader_slots = 16;
constexpr unsigned int no_slot = ~0u;
struct alignas(64) reader_slot {
  unsigned long count;
};
constinit reader_slot readers[reader_slots] = {};

// The writers' side, on a line of its own: read by every reader, written only by writers.
// `holder` is the exclusive holder's thread id (0: nobody; thread ids are never 0): a thread
// finds its own id there only while it holds the lock, since it clears the id before letting go;
// others read it and only learn that it is not theirs. `depth` is touched by the holder alone.
struct alignas(64) writer_side {
  unsigned int pending;  // a writer waits for the readers to leave, or holds the lock
  uintptr_t holder;
  unsigned long depth;
  bool set_up;  // set_up_locks has run: lets the lock skip mock_module_init
};
constinit writer_side writer = {};

// Where a waiting writer sleeps until the last reader leaves.
constexpr pthread_mutex_t drain_mutex_initial = PTHREAD_MUTEX_INITIALIZER;
constexpr pthread_cond_t drained_initial = PTHREAD_COND_INITIALIZER;
constinit pthread_mutex_t drain_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t drained = PTHREAD_COND_INITIALIZER;

#ifdef VESSA_LOCK_CHECKS
thread_local unsigned int shared_depth = 0;
#endif

uintptr_t this_thread() noexcept {
  static_assert(sizeof(pthread_t) == sizeof(uintptr_t));
  const pthread_t self = pthread_self();
  uintptr_t id;
  memcpy(&id, &self, sizeof id);  // an integer with glibc, a pointer with musl
  return id;
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool readers_inside() noexcept {
  for (const reader_slot &slot : readers) {
    if (__atomic_load_n(&slot.count, __ATOMIC_SEQ_CST) != 0) return true;
  }
  return false;
}

// A reader's leaving. Paired with lock_token's store and scan, both sequentially consistent: a
// writer that scanned before this decrement is told, one that scans after it sees it.
void leave(unsigned int slot) noexcept {
  __atomic_fetch_sub(&readers[slot].count, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&writer.pending, __ATOMIC_SEQ_CST) != 0) {
    pthread_mutex_lock(&drain_mutex);
    pthread_cond_broadcast(&drained);
    pthread_mutex_unlock(&drain_mutex);
  }
}

void wait_for_readers() noexcept {
  for (int spins = 0; spins < 128; spins++) {
    if (!readers_inside()) return;
    cpu_relax();
  }
  pthread_mutex_lock(&drain_mutex);
  while (readers_inside()) pthread_cond_wait(&drained, &drain_mutex);
  pthread_mutex_unlock(&drain_mutex);
}

// fork() copies the locks as they stand; taking the token lock first means no call is half done
// in the child, and the forking thread (the child's only thread) releases it on both sides. In
// the child, what other threads held is let go: a reader turned away may have left its count,
// and a leaving reader may have held the drain mutex.
void before_fork() noexcept { vessa::token::lock_token(); }
void after_fork() noexcept { vessa::token::unlock_token(); }
void after_fork_in_child() noexcept {
  vessa::token::forget_process_id();
  for (reader_slot &slot : readers) slot.count = 0;
  memcpy(&drain_mutex, &drain_mutex_initial, sizeof drain_mutex);
  memcpy(&drained, &drained_initial, sizeof drained);
  vessa::token::unlock_token();
}

}  // namespace

void vessa::token::set_up_locks() noexcept {
  pthread_mutex_init(&init_mutex, nullptr);
  vessa_atfork(before_fork, after_fork, after_fork_in_child);
  __atomic_store_n(&writer.set_up, true, __ATOMIC_RELEASE);
}

bool vessa::token::holds_token() noexcept {
  return __atomic_load_n(&writer.holder, __ATOMIC_RELAXED) == this_thread();
}

void vessa::token::lock_token() noexcept {
  if (!__atomic_load_n(&writer.set_up, __ATOMIC_ACQUIRE)) mock_module_init();
  const uintptr_t self = this_thread();
  if (__atomic_load_n(&writer.holder, __ATOMIC_RELAXED) == self) {
    writer.depth++;
    return;
  }
#ifdef VESSA_LOCK_CHECKS
  VESSA_ASSERT(shared_depth == 0);  // waiting for its own read to end would never return
#endif
  pthread_mutex_lock(&init_mutex);
  __atomic_store_n(&writer.pending, 1u, __ATOMIC_SEQ_CST);
  wait_for_readers();
  __atomic_store_n(&writer.holder, self, __ATOMIC_RELAXED);
  writer.depth = 1;
}

void vessa::token::unlock_token() noexcept {
  if (--writer.depth > 0) return;
  __atomic_store_n(&writer.holder, uintptr_t{0}, __ATOMIC_RELAXED);
  // A reader that still sees the writer waits for init_mutex, which is let go next.
  __atomic_store_n(&writer.pending, 0u, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&init_mutex);
}

// No set-up check: a reader only waits on init_mutex after seeing a writer, and a writer has
// run the set-up before it is seen. Nor, while no writer is about, a look at who holds the
// exclusive side: its holder keeps `pending` set.
vessa::token::shared_lock::shared_lock() noexcept {
#ifdef VESSA_LOCK_CHECKS
  if (!holds_token()) VESSA_ASSERT(shared_depth == 0);  // a writer waiting in between would deadlock
#endif
  for (;;) {
    const int cpu = sched_getcpu();
    slot_ = cpu < 0 ? 0 : static_cast<unsigned int>(cpu) % reader_slots;
    __atomic_fetch_add(&readers[slot_].count, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&writer.pending, __ATOMIC_SEQ_CST) == 0) break;
    if (holds_token()) {
      // Inside the exclusive side, which excludes every reader: nothing more to hold.
      __atomic_fetch_sub(&readers[slot_].count, 1, __ATOMIC_SEQ_CST);
      slot_ = no_slot;
      return;
    }
    // Turned away: the writer holds init_mutex until it lets go, so waiting for it is taking it.
    leave(slot_);
    pthread_mutex_lock(&init_mutex);
    pthread_mutex_unlock(&init_mutex);
  }
#ifdef VESSA_LOCK_CHECKS
  shared_depth++;
#endif
}

vessa::token::shared_lock::~shared_lock() {
  if (slot_ == no_slot) return;
#ifdef VESSA_LOCK_CHECKS
  shared_depth--;
#endif
  leave(slot_);
}

void vessa::token::lock_session(session_mutex *mutex) noexcept {
  unsigned int spins = 0;
  while (__atomic_exchange_n(&mutex->locked, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&mutex->locked, __ATOMIC_RELAXED) != 0) {
      if (++spins < 64)
        cpu_relax();
      else
        sched_yield();
    }
  }
#ifdef VESSA_LOCK_CHECKS
  __atomic_store_n(&mutex->owner, this_thread(), __ATOMIC_RELAXED);
#endif
}

void vessa::token::unlock_session(session_mutex *mutex) noexcept {
#ifdef VESSA_LOCK_CHECKS
  __atomic_store_n(&mutex->owner, uintptr_t{0}, __ATOMIC_RELAXED);
#endif
  __atomic_store_n(&mutex->locked, 0, __ATOMIC_RELEASE);
}

vessa::token::session_call::session_call(CK_SESSION_HANDLE handle) noexcept {
  rv = find_session(handle, &sess);
  if (rv != CKR_OK) {
    sess = nullptr;
    return;
  }
  if (shared_.nested()) return;  // the exclusive holder excludes every session's holder
  locked_ = &sess->lock;
  lock_session(locked_);
}

vessa::token::session_call::~session_call() {
  if (locked_ != nullptr) unlock_session(locked_);
}

#ifdef VESSA_LOCK_CHECKS
bool vessa::token::holds_shared() noexcept { return shared_depth > 0 || holds_token(); }

bool vessa::token::holds_session(const mock_session *sess) noexcept {
  return holds_token() || __atomic_load_n(&sess->lock.owner, __ATOMIC_RELAXED) == this_thread();
}
#endif
