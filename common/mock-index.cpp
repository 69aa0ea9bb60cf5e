// The object stores' indexes: flat (handle, array, signature) records kept beside each store for
// the search. The store stays the truth; an index is believed only at the store's version.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "compat.h"
#include "mock-private.h"

using namespace vessa::token;

constinit vessa::token::object_index vessa::token::token_index = {};

namespace {

constexpr uint64_t live = uint64_t{1} << 63;
constexpr uint64_t private_object = uint64_t{1} << 62;  // index_private reads it
constexpr CK_ULONG hashed_bytes = 32;  // a value's first bytes; its length covers the rest

// Bumped whenever the arrays have been handed out (mock_module_enumerate_objects).
constinit uint64_t handed_out_walks = 0;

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

bool in_step(const object_index *index, const vessa_dict *store) noexcept {
  return index->store == store && store != nullptr && index->version == store->version &&
         index->walks == handed_out_walks;
}

bool reserve(object_index *index, size_t wanted) noexcept {
  if (wanted <= index->capacity) return true;
  size_t capacity = index->capacity < 64 ? 64 : index->capacity * 2;
  if (capacity < wanted) capacity = wanted;
  void *grown = vessa::compat::reallocarray(index->records, capacity, sizeof(object_record));
  if (grown == nullptr) return false;
  index->records = static_cast<object_record *>(grown);
  index->capacity = capacity;
  return true;
}

// The record for handle, or the place it would go. Handles made one after another sit one record
// apart, so the handle's distance from the first record is tried, and the end (where new
// handles go), before a binary search.
object_record *position(const object_index *index, CK_OBJECT_HANDLE handle) noexcept {
  object_record *records = index->records, *end = records + index->count;
  if (index->count == 0 || handle < records[0].handle) return records;
  if (handle > end[-1].handle) return end;
  if (handle == end[-1].handle) return end - 1;
  const CK_OBJECT_HANDLE guess = handle - records[0].handle;
  if (guess < index->count && records[guess].handle == handle) return &records[guess];
  return std::lower_bound(
      records, end, handle,
      [](const object_record &r, CK_OBJECT_HANDLE h) noexcept { return r.handle < h; });
}

// Drops destroyed objects' records once they are half of the index.
void maybe_compact(object_index *index) noexcept {
  if (index->destroyed < 32 || index->destroyed * 2 < index->count) return;
  size_t kept = 0;
  for (size_t i = 0; i < index->count; i++) {
    if (index->records[i].signature != 0) index->records[kept++] = index->records[i];
  }
  index->count = kept;
  index->destroyed = 0;
}

bool rebuild(object_index *index, const vessa_dict *store) noexcept {
  index->store = nullptr;
  index->count = 0;
  index->destroyed = 0;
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
  index->store = store;
  index->version = store->version;
  index->walks = handed_out_walks;
  return true;
}

}  // namespace

void vessa::token::index_stored(object_index *index, const vessa_dict *store,
                                CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept {
  // One change since the index was last in step, and no other.
  if (index->store != store || store == nullptr || index->version + 1 != store->version ||
      index->walks != handed_out_walks) {
    index->store = nullptr;
    return;
  }
  index->version = store->version;
  object_record *at = position(index, handle);
  const bool present = at != index->records + index->count && at->handle == handle;
  if (attrs == nullptr) {  // removed
    if (present && at->signature != 0) {
      at->signature = 0;
      at->attrs = nullptr;
      index->destroyed++;
      maybe_compact(index);
    } else {
      index->store = nullptr;
    }
    return;
  }
  if (present) {
    if (at->signature == 0) index->destroyed--;
    at->attrs = attrs;
    at->signature = index_pending;
    return;
  }
  // New handles are larger than any before them; anything else is rebuilt later.
  if (at != index->records + index->count || !reserve(index, index->count + 1)) {
    index->store = nullptr;
    return;
  }
  index->records[index->count++] = {handle, attrs, index_pending};
}

bool vessa::token::index_ready(object_index *index, const vessa_dict *store) noexcept {
  if (in_step(index, store)) return true;
  if (store == nullptr) return false;
  return rebuild(index, store);
}

void vessa::token::index_start(object_index *index, const vessa_dict *store) noexcept {
  VESSA_ASSERT(store->item_count == 0);
  index->store = store;
  index->version = store->version;
  index->walks = handed_out_walks;
  index->count = 0;
  index->destroyed = 0;
}

bool vessa::token::index_lookup(const object_index *index, const vessa_dict *store,
                                CK_OBJECT_HANDLE handle, CK_ATTRIBUTE **attrs) noexcept {
  if (!in_step(index, store)) return false;
  const object_record *r = position(index, handle);
  const bool found = r != index->records + index->count && r->handle == handle;
  *attrs = found && r->signature != 0 ? r->attrs : nullptr;
  return true;
}

void vessa::token::index_release(object_index *index) noexcept {
  free(index->records);
  *index = {};
}

void vessa::token::index_forget_all() noexcept { handed_out_walks++; }

uint64_t vessa::token::index_template_mask(const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  uint64_t mask = live;
  for (CK_ULONG i = 0; i < count; i++) mask |= entry_bits(tmpl[i]);
  return mask;
}
