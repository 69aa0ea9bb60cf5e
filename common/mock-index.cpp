// The flat (handle, array, signature) records kept beside each object store's table for the
// search, with the lines, slots and packed copies a lookup reads, and how one change to the table
// keeps them in step. The table stays the truth; its index is believed only at its version.
#include "mock-index.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "compat.h"

using namespace vessa::token;

constinit uint64_t vessa::token::handed_out_walks = 0;
#ifdef VESSA_LOCK_CHECKS
constinit lock_check vessa::token::holds_exclusive_side = nullptr;
#endif

namespace {

constexpr uint64_t live = uint64_t{1} << 63;
constexpr uint64_t private_object = uint64_t{1} << 62;  // signature_private reads it
constexpr CK_ULONG hashed_bytes = 32;  // a value's first bytes; its length covers the rest

// The same for an object's entry and a template's: the bytes count only where a match compares
// them (a non-zero length with bytes behind it, and a length that could be read).
uint64_t entry_bits(const CK_ATTRIBUTE &attr) noexcept {
  uint64_t h = (attr.type + 1) * 0x9E3779B97F4A7C15u ^ attr.ulValueLen * 0xC2B2AE3D27D4EB4Fu;
  if (attr.pValue != nullptr && attr.ulValueLen != 0 &&
      attr.ulValueLen != static_cast<CK_ULONG>(-1)) {
    const CK_BYTE *bytes = static_cast<const CK_BYTE *>(attr.pValue);
    const CK_ULONG n = attr.ulValueLen < hashed_bytes ? attr.ulValueLen : hashed_bytes;
    CK_ULONG i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      memcpy(&word, bytes + i, sizeof word);  // values need not be aligned
      h = (h ^ word) * 0x9FB21C651E98DF25u;
      h ^= h >> 28;
    }
    for (; i < n; i++) h = (h ^ bytes[i]) * 0x100000001B3u;
  }
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9u;
  h ^= h >> 29;
  return (uint64_t{1} << (h % 62)) | (uint64_t{1} << ((h >> 32) % 62));
}

}  // namespace

// Every entry counts, duplicates of a type too: the one a match reads is among them. The
// private bit is CKA_PRIVATE as the token reads it: the first one-byte entry, non-zero.
uint64_t vessa::token::index_signature(const CK_ATTRIBUTE *attrs) noexcept {
  uint64_t signature = live;
  if (attrs == nullptr) return signature;
  bool private_seen = false;
  for (const CK_ATTRIBUTE *attr = attrs; attr->type != CKA_INVALID; attr++) {
    signature |= entry_bits(*attr);
    if (!private_seen && attr->type == CKA_PRIVATE && attr->ulValueLen == 1 &&
        attr->pValue != nullptr) {
      private_seen = true;
      if (*static_cast<const CK_BBOOL *>(attr->pValue) != CK_FALSE) signature |= private_object;
    }
  }
  return signature;
}

namespace {

// Room for wanted records and their lines.
bool reserve(object_index *index, size_t wanted) noexcept {
  if (wanted <= index->capacity) return true;
  size_t capacity = index->capacity < 64 ? 64 : index->capacity * 2;
  if (capacity < wanted) capacity = wanted;
  if (capacity > UINT32_MAX) return false;  // a record's position must fit in its slot
  void *grown = vessa::compat::reallocarray(index->records, capacity, sizeof(object_record));
  if (grown == nullptr) return false;
  index->records = static_cast<object_record *>(grown);
  // Each line on a cache line of its own: the block is aligned by hand (aligned_alloc would be
  // one more name for the loader to bind), so the lines move by hand too.
  void *block = malloc(capacity * sizeof(object_line) + alignof(object_line) - 1);
  if (block == nullptr) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + alignof(object_line) - 1;
  object_line *lines =
      reinterpret_cast<object_line *>(start & ~uintptr_t{alignof(object_line) - 1});
  if (index->count != 0) memcpy(lines, index->lines, index->count * sizeof(object_line));
  free(index->lines_block);
  index->lines = lines;
  index->lines_block = block;
  index->capacity = capacity;
  return true;
}

void insert_slot(object_index *index, size_t at) noexcept {
  const size_t mask = index->slot_count - 1;
  size_t s = first_slot(index, index->lines[at].handle);
  while (index->slots[s] != empty_slot) s = (s + 1) & mask;
  index->slots[s] = static_cast<uint32_t>(at);
}

// Slots for `wanted` records, refilled from the records in use; false when memory runs out (the
// slots are then as they were).
bool make_slots(object_index *index, size_t wanted) noexcept {
  size_t count = 16;
  unsigned int shift = 60;
  while (count < wanted * 4) {
    count *= 2;
    shift--;
  }
  if (count > index->slot_count) {
    uint32_t *slots = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t)));
    if (slots == nullptr) return false;
    free(index->slots);
    index->slots = slots;
    index->slot_count = count;
    index->slot_shift = shift;
  }
  memset(index->slots, 0xff, index->slot_count * sizeof(uint32_t));
  for (size_t i = 0; i < index->count; i++) insert_slot(index, i);
  return true;
}

// Whether the records' handles follow each other; when they do not, slots for them. False when
// memory for the slots runs out.
bool index_by_handle(object_index *index) noexcept {
  index->consecutive = true;
  for (size_t i = 1; i < index->count && index->consecutive; i++)
    index->consecutive = index->lines[i].handle == index->lines[0].handle + i;
  return index->consecutive || make_slots(index, index->count);
}

// The entries and bytes attrs' copy takes; false when it has none.
bool copy_size(const CK_ATTRIBUTE *attrs, uint32_t *count, size_t *size) noexcept {
  *size = 0;
  *count = 0;
  for (const CK_ATTRIBUTE *attr = attrs; attr->type != CKA_INVALID; attr++) {
    if (attr->type > UINT32_MAX) return false;
    *size += sizeof(copy_entry);
    if (attr->pValue != nullptr) {
      if (attr->ulValueLen > copy_limit) return false;
      *size += attr->ulValueLen;
    }
    if (*size > copy_limit) return false;
    ++*count;
  }
  return true;
}

// Writes the copy of attrs' count entries at to; whether CKA_PRIVATE reads true in them, as the
// token reads it (the first one-byte entry with bytes).
bool write_copy(const CK_ATTRIBUTE *attrs, uint32_t count, unsigned char *to) noexcept {
  copy_entry *entries = reinterpret_cast<copy_entry *>(to);
  unsigned char *value = to + count * sizeof(copy_entry);
  const CK_BBOOL *private_value = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    const CK_ATTRIBUTE &attr = attrs[i];
    if (attr.type == CKA_PRIVATE && private_value == nullptr && attr.ulValueLen == 1 &&
        attr.pValue != nullptr)
      private_value = static_cast<const CK_BBOOL *>(attr.pValue);
    // A length with no bytes behind it reads as absent; a zero length reads as empty either way.
    const bool readable = attr.pValue != nullptr || attr.ulValueLen == 0;
    entries[i] = {static_cast<uint32_t>(attr.type),
                  readable ? static_cast<uint32_t>(attr.ulValueLen) : no_bytes};
    if (readable && attr.ulValueLen != 0) {
      memcpy(value, attr.pValue, attr.ulValueLen);
      value += attr.ulValueLen;
    }
  }
  return private_value != nullptr && *private_value != CK_FALSE;
}

// Room for size more bytes in the space, at the offset returned; no_bytes when memory runs out.
uint32_t take_space(copy_space *space, size_t size) noexcept {
  size = (size + 7) & ~size_t{7};
  if (space->capacity - space->used < size) {
    size_t capacity = space->capacity < 4096 ? 4096 : size_t{space->capacity} * 2;
    while (capacity - space->used < size) capacity *= 2;
    if (capacity >= no_bytes) return no_bytes;
    void *grown = realloc(space->bytes, capacity);
    if (grown == nullptr) return no_bytes;
    space->bytes = static_cast<unsigned char *>(grown);
    space->capacity = static_cast<uint32_t>(capacity);
  }
  const uint32_t offset = space->used;
  space->used = static_cast<uint32_t>(offset + size);
  return offset;
}

uint32_t spilled_size(const object_line &line) noexcept {
  uint32_t size;
  memcpy(&size, line.bytes, sizeof size);
  return size;
}

// Fills the line for handle and attrs: the copy on the line when it fits, else in the space, else
// none (the array is read). Any copy it held before must have been dropped.
void fill_line(object_index *index, object_line *line, CK_OBJECT_HANDLE handle,
               const CK_ATTRIBUTE *attrs) noexcept {
  line->handle = handle;
  line->state = line_no_copy;
  if (attrs == nullptr) return;  // a null array: lookups answer as for a missing one
  uint32_t count;
  size_t size;
  if (!copy_size(attrs, &count, &size)) return;
  line->count = static_cast<uint16_t>(count);
  if (size <= sizeof line->bytes) {
    line->is_private = write_copy(attrs, count, line->bytes);
    line->state = line_copy_here;
    return;
  }
  const uint32_t offset = take_space(&index->space, size);
  if (offset == no_bytes) return;
  line->is_private = write_copy(attrs, count, index->space.bytes + offset);
  const uint32_t rounded = static_cast<uint32_t>((size + 7) & ~size_t{7});
  memcpy(line->bytes, &rounded, sizeof rounded);
  line->spilled = offset;
  line->state = line_copy_spilled;
}

void drop_copy(object_index *index, object_line *line) noexcept {
  if (line->state == line_copy_spilled) index->space.unused += spilled_size(*line);
  line->state = line_no_copy;
}

// Moves the spilled copies still named into a block of their own size, in record order, once
// the ones no line names are half of the space. Without memory for it the space stays as it is.
void maybe_compact_space(object_index *index) noexcept {
  copy_space &space = index->space;
  if (space.unused < 4096 || space.unused * 2 < space.used) return;
  const uint32_t capacity = space.used - space.unused > 4096 ? space.used - space.unused : 4096;
  unsigned char *bytes = static_cast<unsigned char *>(malloc(capacity));
  if (bytes == nullptr) return;
  uint32_t used = 0;
  for (size_t i = 0; i < index->count; i++) {
    object_line &line = index->lines[i];
    if (line.state != line_copy_spilled) continue;
    const uint32_t size = spilled_size(line);
    memcpy(bytes + used, space.bytes + line.spilled, size);
    line.spilled = used;
    used += size;
  }
  free(space.bytes);
  space = {bytes, used, capacity, 0};
}

// Drops destroyed objects' records once they are half of the index. False when the index cannot
// find the records left (no memory for their slots): it then describes nothing.
bool maybe_compact(object_index *index) noexcept {
  if (index->destroyed < 32 || index->destroyed * 2 < index->count) return true;
  size_t kept = 0;
  for (size_t i = 0; i < index->count; i++) {
    if (index->records[i].signature == 0) continue;
    index->records[kept] = index->records[i];
    index->lines[kept++] = index->lines[i];
  }
  index->count = kept;
  index->destroyed = 0;
  return index_by_handle(index);
}

bool rebuild(object_index *index, const vessa_dict *store) noexcept {
  index->table = nullptr;
  index->count = 0;
  index->destroyed = 0;
  index->space.used = 0;
  index->space.unused = 0;
  if (!reserve(index, store->item_count)) return false;
  vessa_dict_iter iter;
  void *key;
  void *value;
  vessa_dict_iterate(const_cast<vessa_dict *>(store), &iter);
  while (vessa_dict_next(&iter, &key, &value)) {
    CK_ATTRIBUTE *attrs = static_cast<CK_ATTRIBUTE *>(value);
    index->records[index->count++] = {reinterpret_cast<CK_OBJECT_HANDLE>(key), attrs,
                                      index_pending};
  }
  std::sort(
      index->records, index->records + index->count,
      [](const object_record &a, const object_record &b) noexcept { return a.handle < b.handle; });
  // In handle order, so that objects made one after another have their copies side by side.
  for (size_t i = 0; i < index->count; i++)
    fill_line(index, &index->lines[i], index->records[i].handle, index->records[i].attrs);
  if (!index_by_handle(index)) {
    index->count = 0;
    return false;
  }
  index->table = store;
  index->version = store->version;
  index->walks = handed_out_walks;
  return true;
}

}  // namespace

// Keeps index in step with one change just made to store: called right after a successful set
// of attrs under handle (attrs null after a remove). An index that was not in step before the
// change, or cannot follow it, is left to be rebuilt.
void vessa::token::index_stored(object_index *index, const vessa_dict *store,
                                CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept {
  // One change since the index was last in step, and no other.
  if (index->table != store || store == nullptr || index->version + 1 != store->version ||
      index->walks != handed_out_walks) {
    index->table = nullptr;
    return;
  }
  index->version = store->version;
  object_line *line = locate(index, handle);
  object_record *at = line != nullptr ? index->records + (line - index->lines) : nullptr;
  if (attrs == nullptr) {  // removed
    if (at != nullptr && at->signature != 0) {
      at->signature = 0;
      at->attrs = nullptr;
      drop_copy(index, line);
      line->state = line_destroyed;
      index->destroyed++;
      if (!maybe_compact(index)) index->table = nullptr;
      maybe_compact_space(index);
    } else {
      index->table = nullptr;
    }
    return;
  }
  if (at != nullptr) {
    if (at->signature == 0) index->destroyed--;
    at->attrs = attrs;
    at->signature = index_pending;
    drop_copy(index, line);
    fill_line(index, line, handle, attrs);
    maybe_compact_space(index);
    return;
  }
  // New handles are larger than any before them; anything else is rebuilt later. The first
  // handle that does not follow the one before brings the slots in.
  const size_t n = index->count;
  const bool follows = index->consecutive && (n == 0 || handle == index->lines[n - 1].handle + 1);
  if ((n > 0 && handle < index->records[n - 1].handle) || !reserve(index, n + 1) ||
      (!follows && (index->consecutive || (n + 1) * 4 > index->slot_count) &&
       !make_slots(index, n + 1))) {
    index->table = nullptr;
    return;
  }
  index->records[n] = {handle, attrs, index_pending};
  fill_line(index, &index->lines[n], handle, attrs);
  if (!follows) insert_slot(index, n);
  index->consecutive = follows;
  index->count = n + 1;
}

bool vessa::token::index_ready(object_index *index, const vessa_dict *store) noexcept {
  if (in_step(index, store)) return true;
  if (store == nullptr) return false;
  return rebuild(index, store);
}

uint64_t vessa::token::index_template_mask(const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  uint64_t mask = live;
  for (CK_ULONG i = 0; i < count; i++) mask |= entry_bits(tmpl[i]);
  return mask;
}

void vessa::token::index_forget_all() noexcept {
  VESSA_LOCK_HELD(exclusive_side_held());
  handed_out_walks++;
}

uint64_t vessa::token::work_out_signature(const object_record &record) noexcept {
  // Readers side by side may each work it out; they store the same value.
  const uint64_t signature = index_signature(record.attrs);
  __atomic_store_n(const_cast<uint64_t *>(&record.signature), signature, __ATOMIC_RELAXED);
  return signature;
}
