// The token's open sessions by handle. Not installed.
#ifndef VESSA_MOCK_SESSION_TABLE_H
#define VESSA_MOCK_SESSION_TABLE_H

#include <vessa/cryptoki.h>

#include "mock-mutex.h"

namespace vessa::token {

struct mock_session;

// The table lock (a session_mutex of its own; what it guards is stated in mock-locks.h), and a
// guard for it.
extern session_mutex table_mutex;
inline void lock_table() noexcept { lock_session(&table_mutex); }
inline void unlock_table() noexcept { unlock_session(&table_mutex); }
struct table_lock {
  table_lock() noexcept { lock_table(); }
  ~table_lock() { unlock_table(); }
  table_lock(const table_lock &) = delete;
  table_lock &operator=(const table_lock &) = delete;
};
#ifdef VESSA_LOCK_CHECKS
inline bool holds_table() noexcept {
  return __atomic_load_n(&table_mutex.owner, __ATOMIC_RELAXED) == this_thread();
}
#endif

// An open-addressing table of session records keyed by their handles, so that finding a session
// follows no chain and opening or closing one allocates nothing. Zeroed, it is absent, as
// before create().
//
// Changed only under the table lock (above); found in without any lock. What makes a
// lock-free find sound, each rule cited by its number where the code keeps it:
//  1. Nothing a finder may read is freed while it may read it: a removed record goes to the pool
//     (free_session), which keeps it until unload; the table keeps its slot arrays (at most two
//     of each size) until unload() too.
//  2. The table's array (`live_`) is only ever a whole one: a rehash fills an array that is not
//     the table's and publishes it with one release store; the array it leaves is not written
//     again until a later rehash picks it (a sweep rebuilds the other array of the same size).
//  3. A rebuild counts twice around its writes: odd while an array is being refilled, even
//     again when it is whole; every slot is emptied after the first count and refilled before
//     the second, each store a release.
//  4. A finder reads a slot's handle, then its record. A hit is trusted only when its array's
//     count was even before the look and unchanged after: between the two loads a rebuild may
//     have paired the handle with another session's record (the fault a test now forces).
//  5. A miss is trusted only when, besides, the array was still the table's: a session opened
//     since went into the table's array, which may be another.
//  6. A slot is filled record first, handle last, and emptied handle first: a finder that
//     matches a handle reads a record that had it, or the marker or nothing (taken as none).
//  7. The record found may still have been closed, or closed and reused, since (handles never
//     are): the finder must take the record's lock and see its handle still there before it
//     trusts it (session_call does; free_session sets the handle to 0 first).
//
// The table owns its records while they are in it: they go to free_session when removed,
// cleared or released.
class session_table {
 public:
  // An empty table of the first size, present; false (the table absent) when memory runs out.
  bool create() noexcept;
  // Lets every session go: the table is absent again (its slots are kept for the next
  // create()).
  void release() noexcept;
  bool exists() const noexcept { return __atomic_load_n(&live_, __ATOMIC_ACQUIRE) != nullptr; }
  unsigned int size() const noexcept { return count_; }
  // The slot arrays kept, the current one among them (for the tests).
  unsigned int arrays() const noexcept {
    unsigned int n = 0;
    for (const slot_array *array = kept_; array != nullptr; array = array->next) n++;
    return n;
  }

  // The record that held that handle when it was looked at, or null; *present tells whether the
  // table was there then. Without a lock, the record may since have been closed: see above.
  mock_session *find(CK_SESSION_HANDLE handle, bool *present) const noexcept {
    for (;;) {
      const slot_array *array = __atomic_load_n(&live_, __ATOMIC_ACQUIRE);
      *present = array != nullptr;
      if (array == nullptr) return nullptr;
      const unsigned int rebuilds = __atomic_load_n(&array->rebuilds, __ATOMIC_ACQUIRE);
      mock_session *sess = look(array, handle);
      // After look's loads, which acquire: a slot that a rebuild wrote comes with its count
      // (rule 3); a hit needs the count even and unchanged (4), a miss the array still the
      // table's too (5).
      if ((rebuilds & 1) == 0 && __atomic_load_n(&array->rebuilds, __ATOMIC_RELAXED) == rebuilds &&
          (sess != nullptr || __atomic_load_n(&live_, __ATOMIC_RELAXED) == array))
        return sess;
    }
  }
  // Adds sess, whose handle no session in the table has. False, adding nothing, when the table
  // would have to grow and memory runs out.
  bool insert(mock_session *sess) noexcept;
  // Removes the session with that handle and lets it go; false when there is none.
  bool remove(CK_SESSION_HANDLE handle) noexcept;
  // Lets every session go; the table keeps its size.
  void clear() noexcept;
  // Calls func on every session in the table, under the table lock.
  template <typename Func>
  void for_each(Func func) const noexcept {
    const slot_array *array = live_;
    if (array == nullptr) return;
    for (unsigned int i = 0; i <= array->mask; i++) {
      if (mock_session *sess = live(slots(array)[i].sess)) func(sess);
    }
  }
  // Frees the slot arrays, once the table is absent and nobody can call any more (the module
  // is being unloaded).
  void unload() noexcept;

#ifdef VESSA_LOCK_CHECKS
  // For the tests, in builds with the lock checks: called by a finder between its load of a
  // slot's handle and of its record (rule 4), with the table and the array it reads.
  static inline void (*between_loads)(session_table *table, const void *array) = nullptr;
  // For the tests, under the table lock: a sweep (the table rebuilt into its other array of its
  // size), and the array left then rebuilt as a later sweep may leave it, holding other's record
  // in the slot that held handle.
  bool sweep_for_tests() noexcept { return rehash(current_->mask + 1); }
  void rebuild_for_tests(const void *array, CK_SESSION_HANDLE handle, mock_session *other) noexcept;
#endif

 private:
  // A slot: empty (handle 0, no record), removed (handle 0, the marker) or holding a session.
  // Filled record first, handle last; emptied handle first (rule 6).
  struct slot {
    CK_SESSION_HANDLE handle;
    mock_session *sess;
  };
  // A power-of-2 number of slots, which follow the header in the same block.
  struct slot_array {
    slot_array *next;       // the next array the table keeps
    unsigned int mask;      // slots - 1
    unsigned int rebuilds;  // odd while being rebuilt, which happens while not the table's
  };
  static slot *slots(const slot_array *array) noexcept {
    return reinterpret_cast<slot *>(const_cast<slot_array *>(array) + 1);
  }
  // A slot's record when it is a session's: neither empty nor the marker.
  static mock_session *live(mock_session *sess) noexcept {
    return sess != removed() ? sess : nullptr;
  }
  static slot_array *new_array(unsigned int capacity) noexcept;
  // A record found under handle in array, or null. Bounded, since slots may change under the
  // finder's eyes; a full round means not found.
  mock_session *look(const slot_array *array, CK_SESSION_HANDLE handle) const noexcept {
    const slot *at = slots(array);
    for (unsigned int i = start(handle, array->mask), n = 0; n <= array->mask;
         i = (i + 1) & array->mask, n++) {
      const CK_SESSION_HANDLE held = __atomic_load_n(&at[i].handle, __ATOMIC_ACQUIRE);
#ifdef VESSA_LOCK_CHECKS
      if (held == handle && between_loads != nullptr)
        between_loads(const_cast<session_table *>(this), array);
#endif
      if (held == handle) return live(__atomic_load_n(&at[i].sess, __ATOMIC_ACQUIRE));
      if (held == 0 && __atomic_load_n(&at[i].sess, __ATOMIC_ACQUIRE) == nullptr) return nullptr;
    }
    return nullptr;
  }
  // Under the table lock: slot i emptied, and the removed slots just before it, which now end
  // their run.
  void empty_from(unsigned int i) noexcept;
  // A slot whose session was removed: a lookup goes on past it.
  static mock_session *removed() noexcept { return reinterpret_cast<mock_session *>(1); }
  static unsigned int start(CK_SESSION_HANDLE handle, unsigned int mask) noexcept {
    // Fibonacci hashing: handles come in runs, which the multiplication spreads.
    return static_cast<unsigned int>((handle * 0x9E3779B97F4A7C15u) >> 32) & mask;
  }
  // Under the table lock: the slot of the session with that handle, or the empty slot that ends
  // its run.
  unsigned int probe(CK_SESSION_HANDLE handle) const noexcept;
  bool rehash(unsigned int capacity) noexcept;
  slot_array *array_of(unsigned int capacity) noexcept;
  // A rebuild's two counts, the first with every slot emptied.
  static void start_rebuild(slot_array *array) noexcept;
  static void end_rebuild(slot_array *array) noexcept;

  slot_array *live_;     // null while absent; otherwise current_
  slot_array *current_;  // kept while absent too, for the next create()
  slot_array *kept_;     // every array, current_ among them
  unsigned int count_;   // sessions
  unsigned int used_;    // sessions and removed slots
};

// The token's open sessions; absent before C_Initialize and after the teardown.
extern session_table the_sessions;

// The record pool. What the table does with a record it lets go, under the table lock: a closed
// session's record is kept for the next C_OpenSession, since a call may still look at it (see
// above); up to 16 keep their emptied object stores while these are still at their first size,
// so that opening and closing sessions costs no allocation. Unloading the module frees them.
void free_session(void *sess) noexcept;

// A kept record, under the table lock, as clean as a fresh one (every field zero but the lock
// and the handle, which is already 0; an empty object store of the first size, or none; only
// the byte arrays past their zero lengths keep old bytes), or null when none is kept.
mock_session *reuse_session() noexcept;

// In a forked child: every session's lock let go, in the table and in the pool (another thread
// of the parent's may have held one for a moment).
void unlock_sessions_in_child() noexcept;

}  // namespace vessa::token

#endif  // VESSA_MOCK_SESSION_TABLE_H
