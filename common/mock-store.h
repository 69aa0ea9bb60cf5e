// The token's object stores: a table of (handle, attribute array) pairs and, beside it, the flat
// index a search reads (mock-index.h). The two change only together, through the store. Not
// installed.
#ifndef VESSA_MOCK_STORE_H
#define VESSA_MOCK_STORE_H

#include <stdint.h>

#include "dict.h"
#include "mock-index.h"
#include "mock.h"

namespace vessa::token {

// A store. Zeroed, it is absent (no table), as before create(). The token's store is read by
// calls on sessions, each holding its session's lock (the token lock's shared side), several
// at once: it is made `shared`, and then a reader that finds its index out of step rebuilds it
// under the index's own mutex. Every change to it is made under the exclusive side. A session's
// store is its session's alone.
class object_store {
 public:
  // An empty table with its index in step; false (the store absent) when memory runs out.
  bool create(bool shared) noexcept;
  // Frees the table with its objects, and the index: the store is absent again.
  void release() noexcept;
  bool exists() const noexcept { return table_ != nullptr; }
  unsigned int size() const noexcept;
  // Still at the table's first size, so that it walks its objects as a new one would.
  bool at_first_size() const noexcept;
  // For reading and for tests; changes go through the calls below.
  const vessa_dict *table() const noexcept { return table_; }

  // The array stored under handle, or null. Through the index while it is in step; the token's
  // small store rebuilds its index for it.
  CK_ATTRIBUTE *get(CK_OBJECT_HANDLE handle) noexcept;
  // Whether an object is stored under handle. When the index holds a packed copy of its array,
  // which answers as the array does, *copy names it and *attrs is left alone; otherwise
  // copy->entries is null and *attrs is the array.
  bool find(CK_OBJECT_HANDLE handle, object_copy *copy, CK_ATTRIBUTE **attrs) noexcept;
  // Stores attrs under handle, replacing (and freeing) what was there; takes attrs over, and
  // frees it when the table cannot grow (false).
  bool put(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept;
  // Frees the object under handle; false when there is none.
  bool remove(CK_OBJECT_HANDLE handle) noexcept;
  // As put, for filling a store at once: the index is left to be rebuilt when first read, so
  // that a store filled and torn down unread (C_Initialize, then C_Finalize) costs no index.
  bool fill(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept;
  // Unlinks the object under handle and hands its array over; null when there is none.
  CK_ATTRIBUTE *take(CK_OBJECT_HANDLE handle) noexcept;
  // Frees every object; the table keeps its size.
  void clear() noexcept;
  // Visits every object in table order; false when func stopped the walk. func may change the
  // arrays in place, so the caller then calls index_forget_all().
  bool walk(mock_enumerator func, void *user_data) noexcept;

  // Brings the index in step, rebuilding it when it is not; false (describing nothing) when
  // memory for the records runs out. In step, records() may be read.
  bool ready() noexcept;
  const object_record *records() const noexcept { return index_.records; }
  size_t record_count() const noexcept { return index_.count; }
  // Also true right after the store's own changes: they keep the index in step without a
  // rebuild (for tests).
  bool in_step() const noexcept;

 private:
  void stored(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept;
  bool indexed() noexcept;
  void start_empty_index() noexcept;
  bool current() const noexcept;
  void mark_current(bool in_step) noexcept;

  vessa_dict *table_;
  object_index index_;
  bool shared_;
  // Shared stores only, atomic: the table version and 1 + the walks the index was last known in
  // step at (0: not known).
  uint64_t current_version_;
  uint64_t current_walks_;
};

}  // namespace vessa::token

#endif  // VESSA_MOCK_STORE_H
