// The flat index beside each object store's table (mock-store.h): its records, the lines and
// slots a lookup reads, and the calls the store makes on it. The table stays the truth; its index
// is believed only at the table's version. Not installed.
#ifndef VESSA_MOCK_INDEX_H
#define VESSA_MOCK_INDEX_H

#include <stdint.h>

#include "dict.h"
#include "mock-mutex.h"
#include "mock.h"

namespace vessa::token {

// A flat copy of one store's (handle, array) pairs in ascending handle order, so that a search
// reads a few bytes per object instead of chasing its heap blocks. Each record keeps a
// signature: two bits for each of the object's attributes, hashed from its type, length and
// first bytes, so that a template entry whose bits an object lacks cannot match it. The index is
// only believed while it was brought up to date at the table's current version (and no walk has
// handed the arrays out since); otherwise a search rebuilds it from the table, or walks the
// table itself.
struct object_record {
  CK_OBJECT_HANDLE handle;
  CK_ATTRIBUTE *attrs;
  // 0 for a destroyed object's record; index_pending until the first search works it out
  // (creating and changing objects never reads their values for it); else the top bit is set.
  // Worked out by readers side by side, so read and written atomically.
  uint64_t signature;
};
constexpr uint64_t index_pending = 1;

// The index's packed copy of one object's array, for reading its values: the entries up to the
// terminator in their order (duplicates of a type too), then their bytes one after another. An
// entry with a length but no bytes behind it keeps no_bytes as its length and has no bytes here.
// Arrays with a type or a length past 32 bits, or larger than copy_limit, have no copy.
struct copy_entry {
  uint32_t type;
  uint32_t length;
};
constexpr uint32_t no_bytes = UINT32_MAX;
constexpr size_t copy_limit = 1024;

// Beside each record, on a cache line of its own, in the same position: the record's handle and
// the packed copy of its array when it fits here, or the copy's place in the index's space, so
// that a lookup of an object out of cache reads one line (two for a larger object) and not the
// array and each value's own heap block.
enum : uint8_t { line_no_copy, line_destroyed, line_copy_here, line_copy_spilled };
struct alignas(64) object_line {
  CK_OBJECT_HANDLE handle;
  uint32_t spilled;    // line_copy_spilled: the copy's place in the space
  uint16_t count;      // the copy's entries
  uint8_t is_private;  // CKA_PRIVATE reads true, as the token reads it
  uint8_t state;
  // line_copy_here: the copy; line_copy_spilled: the copy's size, as a uint32_t
  unsigned char bytes[48];
};
static_assert(sizeof(object_line) == 64);

// A packed copy to read: count entries, then their bytes.
struct object_copy {
  const copy_entry *entries;
  uint32_t count;
  bool is_private;
};

// An index's spilled copies, one after another in a block that grows; copies that no line names
// any more are left where they are until they are half of it.
struct copy_space {
  unsigned char *bytes;
  uint32_t used, capacity, unused;
};

struct object_index {
  const vessa_dict *table;  // null: describes nothing
  uint64_t version;         // table->version when last in step
  uint64_t walks;           // handed_out_walks then
  object_record *records;
  object_line *lines;  // beside each record, aligned within lines_block
  void *lines_block;
  size_t count;  // records in use, destroyed ones included
  size_t capacity;
  size_t destroyed;
  // Every record's handle is the first one's plus its position, as when a store's objects were
  // made one after another: a lookup then finds its line by that distance, and the slots are
  // neither kept nor read.
  bool consecutive;
  // Otherwise, open addressing by handle: each slot the position of a record, or empty; a
  // power of two of them, at least four times the records, so that a lookup does not depend on
  // how the handles fall (at twice, the probes that went on past a first slot taken cost a
  // lookup among handles four apart 5% to 10% more than one among consecutive handles).
  uint32_t *slots;
  size_t slot_count;
  unsigned int slot_shift;  // 64 less log2(slot_count)
  copy_space space;
};

// Bumped whenever the arrays have been handed out (mock_module_enumerate_objects); written under
// the exclusive side of the token lock only.
extern uint64_t handed_out_walks;

// Whether index describes store as it is now.
inline bool in_step(const object_index *index, const vessa_dict *store) noexcept {
  return index->table == store && store != nullptr && index->version == store->version &&
         index->walks == handed_out_walks;
}

constexpr uint32_t empty_slot = UINT32_MAX;

// Multiplying spreads handles that follow each other, or every k-th one, over the slots alike.
inline size_t first_slot(const object_index *index, CK_OBJECT_HANDLE handle) noexcept {
  return static_cast<size_t>((handle * 0x9E3779B97F4A7C15u) >> index->slot_shift);
}

// The line for handle (a destroyed object's too), or null. The slots always have empty ones, so
// the probe ends.
inline object_line *locate(const object_index *index, CK_OBJECT_HANDLE handle) noexcept {
  if (index->count == 0) return nullptr;
  object_line *lines = index->lines;
  // Sorted by handle: one past the last is absent, as every session object is to the token's
  // store.
  if (handle > lines[index->count - 1].handle) return nullptr;
  if (index->consecutive) {
    const CK_OBJECT_HANDLE at = handle - lines[0].handle;  // wraps past count when smaller
    return at < index->count && lines[at].handle == handle ? &lines[at] : nullptr;
  }
  const size_t mask = index->slot_count - 1;
  for (size_t s = first_slot(index, handle);; s = (s + 1) & mask) {
    const uint32_t at = index->slots[s];
    if (at == empty_slot) return nullptr;
    if (lines[at].handle == handle) return &lines[at];
  }
}

// Keeps index in step with one change just made to store: called right after a successful set
// of attrs under handle (attrs null after a remove). An index that was not in step before the
// change, or cannot follow it, is left to be rebuilt.
void index_stored(object_index *index, const vessa_dict *store, CK_OBJECT_HANDLE handle,
                  CK_ATTRIBUTE *attrs) noexcept;
// Brings index in step with store, rebuilding it when it is not; false when there is no store or
// memory runs out (the index then describes nothing).
bool index_ready(object_index *index, const vessa_dict *store) noexcept;

// The arrays have been handed to code that may change them in place: no index is believed
// until rebuilt. Under the exclusive side of the token lock.
void index_forget_all() noexcept;
// The mask a template's entries need in a record's signature (the top bit included, so that a
// destroyed object's record never passes).
uint64_t index_template_mask(const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept;
// A record's signature, worked out on first use (inline: a search reads one per record).
uint64_t work_out_signature(const object_record &record) noexcept;
inline uint64_t record_signature(const object_record &record) noexcept {
  const uint64_t signature = __atomic_load_n(&record.signature, __ATOMIC_RELAXED);
  return signature != index_pending ? signature : work_out_signature(record);
}
// As vessa_attrs_find and the checks GetAttributeValue makes after it read the array: false when
// the object has no entry of type, or its first one has a length but no bytes; else the
// entry's length and bytes.
inline bool copy_value(const object_copy &copy, CK_ATTRIBUTE_TYPE type, CK_ULONG *length,
                       const void **bytes) noexcept {
  const unsigned char *at = reinterpret_cast<const unsigned char *>(copy.entries + copy.count);
  for (uint32_t i = 0; i < copy.count; i++) {
    const copy_entry entry = copy.entries[i];
    if (entry.type == type) {
      if (entry.length == no_bytes) return false;
      *length = entry.length;
      *bytes = at;
      return true;
    }
    if (entry.length != no_bytes) at += entry.length;
  }
  return false;
}
// The signature of an array.
uint64_t index_signature(const CK_ATTRIBUTE *attrs) noexcept;
// Whether a signature's object reads as private (CKA_PRIVATE true), as hidden() would find: bit
// 62.
inline bool signature_private(uint64_t signature) noexcept { return (signature >> 62 & 1) != 0; }

// For the lock-checked builds: whether the calling thread holds the token lock's exclusive side,
// which every change to the token's shared store and to the walks needs. The token's locks,
// which sit above the stores, set it when they are set up (before any store is used); the
// stores call nothing of theirs.
#ifdef VESSA_LOCK_CHECKS
using lock_check = bool (*)() noexcept;
extern lock_check holds_exclusive_side;
#endif
inline bool exclusive_side_held() noexcept {
#ifdef VESSA_LOCK_CHECKS
  const lock_check held = __atomic_load_n(&holds_exclusive_side, __ATOMIC_ACQUIRE);
  return held == nullptr || held();
#else
  return true;
#endif
}

}  // namespace vessa::token

#endif  // VESSA_MOCK_INDEX_H
