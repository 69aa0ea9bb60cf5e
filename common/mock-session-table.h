// The token's open sessions by handle. Not installed.
#ifndef VESSA_MOCK_SESSION_TABLE_H
#define VESSA_MOCK_SESSION_TABLE_H

#include <vessa/cryptoki.h>

namespace vessa::token {

struct mock_session;

// An open-addressing table of session records keyed by their handles, so that finding a session
// follows no chain and opening or closing one allocates nothing. Zeroed, it is absent, as
// before create().
//
// Changed only under the table lock (mock-locks.h); found in without any lock. A finder may
// therefore meet a record that is being closed, or one already closed and reused: it must take
// the record's lock and see its handle still there before it trusts it (session_call does).
// For that, neither a record nor a slot array is ever freed while a finder may still read it:
// the records go back to free_session, which keeps them, and the table keeps its slot arrays
// (at most two of each size: a sweep of removed slots rebuilds the other one) until unload(),
// when nobody can be calling any more. A finder trusts what it found only when its array was
// not rebuilt meanwhile, and finding nothing only when the array was the table's; else it looks
// again.
//
// The table owns its records while they are in it: they go to free_session (which sets their
// handle to 0 first) when removed, cleared or released.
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
      // After look's loads, which acquire: a slot that a rebuild wrote comes with its count. An
      // array rebuilt meanwhile may have paired the handle with another session's record; one
      // that is no longer the table's may lack a session opened since.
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

 private:
  // A slot: empty (handle 0, no record), removed (handle 0, the marker) or holding a session.
  // Filled record first, handle last; emptied handle first: a finder that matches a handle
  // reads a record that had it, or one that is no session (which it takes as none).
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
  static mock_session *look(const slot_array *array, CK_SESSION_HANDLE handle) noexcept {
    const slot *at = slots(array);
    for (unsigned int i = start(handle, array->mask), n = 0; n <= array->mask;
         i = (i + 1) & array->mask, n++) {
      const CK_SESSION_HANDLE held = __atomic_load_n(&at[i].handle, __ATOMIC_ACQUIRE);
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
