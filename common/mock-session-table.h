// The token's open sessions by handle. Not installed.
#ifndef VESSA_MOCK_SESSION_TABLE_H
#define VESSA_MOCK_SESSION_TABLE_H

#include <vessa/cryptoki.h>

namespace vessa::token {

struct mock_session;

// An open-addressing table of session records keyed by their handles, so that finding a session
// follows no chain and opening or closing one allocates nothing. Zeroed, it is absent, as
// before create(). Changed only under the exclusive side of the token lock; read under either.
// The table owns its records: they go to free_session when removed, cleared or released.
class session_table {
 public:
  // An empty table; false (the table absent) when memory runs out.
  bool create() noexcept;
  // Frees every session and the table: the table is absent again.
  void release() noexcept;
  bool exists() const noexcept { return slots_ != nullptr; }
  unsigned int size() const noexcept { return count_; }

  // The session with that handle, or null.
  mock_session *find(CK_SESSION_HANDLE handle) const noexcept {
    return slots_ != nullptr ? slots_[probe(handle)] : nullptr;
  }
  // Adds sess, whose handle no session in the table has. False, adding nothing, when the table
  // would have to grow and memory runs out.
  bool insert(mock_session *sess) noexcept;
  // Removes the session with that handle and frees it; false when there is none.
  bool remove(CK_SESSION_HANDLE handle) noexcept;
  // Frees every session; the table keeps its size.
  void clear() noexcept;

 private:
  // A slot whose session was removed: a lookup goes on past it.
  static mock_session *removed() noexcept { return reinterpret_cast<mock_session *>(1); }
  static CK_SESSION_HANDLE handle_of(const mock_session *sess) noexcept;
  unsigned int start(CK_SESSION_HANDLE handle) const noexcept {
    // Fibonacci hashing: handles come in runs, which the multiplication spreads.
    return static_cast<unsigned int>((handle * 0x9E3779B97F4A7C15u) >> 32) & mask_;
  }
  // The slot of the session with that handle, or the empty slot that ends its run.
  unsigned int probe(CK_SESSION_HANDLE handle) const noexcept {
    for (unsigned int i = start(handle);; i = (i + 1) & mask_) {
      const mock_session *sess = slots_[i];
      if (sess == nullptr || (sess != removed() && handle_of(sess) == handle)) return i;
    }
  }
  bool rehash(unsigned int capacity) noexcept;

  mock_session **slots_;
  unsigned int mask_;   // capacity - 1; the capacity is a power of 2
  unsigned int count_;  // sessions
  unsigned int used_;   // sessions and removed slots
};

}  // namespace vessa::token

#endif  // VESSA_MOCK_SESSION_TABLE_H
