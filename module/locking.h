// The module's own pthread helpers: a mutex held for a scope, and the initialiser of a
// reader-writer lock whose writers go first where the C library offers one. Not installed.
#ifndef VESSA_MODULE_LOCKING_H
#define VESSA_MODULE_LOCKING_H

#include <pthread.h>

// A steady stream of readers must not keep a writer waiting for ever: with glibc, writers
// first; elsewhere the C library's default.
#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#define VESSA_WRITERS_FIRST_RWLOCK_INITIALIZER PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#else
#define VESSA_WRITERS_FIRST_RWLOCK_INITIALIZER PTHREAD_RWLOCK_INITIALIZER
#endif

// Holds mutex from here to the end of the scope.
struct mutex_hold {
  explicit mutex_hold(pthread_mutex_t &m) noexcept : mutex(m) { pthread_mutex_lock(&mutex); }
  ~mutex_hold() { pthread_mutex_unlock(&mutex); }
  mutex_hold(const mutex_hold &) = delete;
  mutex_hold &operator=(const mutex_hold &) = delete;
  pthread_mutex_t &mutex;
};

#endif  // VESSA_MODULE_LOCKING_H
