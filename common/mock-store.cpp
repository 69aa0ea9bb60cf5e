// The object stores: each table with the flat (handle, array, signature) records kept beside it
// for the search. The table stays the truth; its index is believed only at the table's version.
#include "mock-store.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "compat.h"
#include "mock-private.h"

using namespace vessa::token;

namespace {

constexpr uint64_t live = uint64_t{1} << 63;
constexpr uint64_t private_object = uint64_t{1} << 62;  // signature_private reads it
constexpr CK_ULONG hashed_bytes = 32;  // a value's first bytes; its length covers the rest

// Bumped whenever the arrays have been handed out (mock_module_enumerate_objects); written under
// the exclusive side of the token lock only.
constinit uint64_t handed_out_walks = 0;

// A shared store's index is rebuilt by the first reader that needs it, under this mutex.
constinit pthread_mutex_t rebuild_mutex = PTHREAD_MUTEX_INITIALIZER;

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
  return index->table == store && store != nullptr && index->version == store->version &&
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
  index->table = nullptr;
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
  index->table = store;
  index->version = store->version;
  index->walks = handed_out_walks;
  return true;
}

// Keeps index in step with one change just made to store: called right after a successful set
// of attrs under handle (attrs null after a remove). An index that was not in step before the
// change, or cannot follow it, is left to be rebuilt.
void index_stored(object_index *index, const vessa_dict *store, CK_OBJECT_HANDLE handle,
                  CK_ATTRIBUTE *attrs) noexcept {
  // One change since the index was last in step, and no other.
  if (index->table != store || store == nullptr || index->version + 1 != store->version ||
      index->walks != handed_out_walks) {
    index->table = nullptr;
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
      index->table = nullptr;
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
    index->table = nullptr;
    return;
  }
  index->records[index->count++] = {handle, attrs, index_pending};
}

bool index_ready(object_index *index, const vessa_dict *store) noexcept {
  if (in_step(index, store)) return true;
  if (store == nullptr) return false;
  return rebuild(index, store);
}

}  // namespace

uint64_t vessa::token::index_template_mask(const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  uint64_t mask = live;
  for (CK_ULONG i = 0; i < count; i++) mask |= entry_bits(tmpl[i]);
  return mask;
}

void vessa::token::index_forget_all() noexcept {
  VESSA_LOCK_HELD(holds_token());
  handed_out_walks++;
}

uint64_t vessa::token::work_out_signature(const object_record &record) noexcept {
  // Readers side by side may each work it out; they store the same value.
  const uint64_t signature = index_signature(record.attrs);
  __atomic_store_n(const_cast<uint64_t *>(&record.signature), signature, __ATOMIC_RELAXED);
  return signature;
}

bool vessa::token::object_store::create(bool shared) noexcept {
  release();
  table_ =
      vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, vessa_attrs_free);
  if (table_ == nullptr) return false;
  shared_ = shared;
  start_empty_index();
  return true;
}

// An empty table needs no rebuild: its index starts in step with it.
void vessa::token::object_store::start_empty_index() noexcept {
  index_.table = table_;
  index_.version = table_->version;
  index_.walks = handed_out_walks;
  index_.count = 0;
  index_.destroyed = 0;
  if (shared_) mark_current(true);
}

void vessa::token::object_store::release() noexcept {
  vessa_dict_free(table_);
  free(index_.records);
  *this = {};
}

unsigned int vessa::token::object_store::size() const noexcept {
  return table_ != nullptr ? table_->item_count : 0;
}

bool vessa::token::object_store::at_first_size() const noexcept {
  return table_ != nullptr && table_->bucket_count == 9;  // vessa_dict_new's
}

bool vessa::token::object_store::in_step() const noexcept { return ::in_step(&index_, table_); }

void vessa::token::object_store::stored(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept {
  if (shared_) VESSA_LOCK_HELD(holds_token());  // readers side by side read this store
  index_stored(&index_, table_, handle, attrs);
  if (shared_) mark_current(::in_step(&index_, table_));
}

// Readers trust a shared index while it was last known in step at the table's version and the
// walks since: only the exclusive side changes the table or hands the arrays out, so a reader
// that finds both so reads records nobody changes until it leaves. The two are written by the
// exclusive side or, after a rebuild, under the rebuild mutex; a reader that catches them half
// written finds no match and waits for the mutex.
bool vessa::token::object_store::current() const noexcept {
  return __atomic_load_n(&current_walks_, __ATOMIC_ACQUIRE) == handed_out_walks + 1 &&
         __atomic_load_n(&current_version_, __ATOMIC_ACQUIRE) == table_->version;
}

void vessa::token::object_store::mark_current(bool in_step) noexcept {
  __atomic_store_n(&current_version_, in_step ? table_->version : 0, __ATOMIC_RELEASE);
  __atomic_store_n(&current_walks_, in_step ? handed_out_walks + 1 : 0, __ATOMIC_RELEASE);
}

bool vessa::token::object_store::ready() noexcept {
  if (!shared_) return index_ready(&index_, table_);
  if (current()) return true;
  pthread_mutex_lock(&rebuild_mutex);
  const bool done = index_ready(&index_, table_);
  mark_current(done);
  pthread_mutex_unlock(&rebuild_mutex);
  return done;
}

CK_ATTRIBUTE *vessa::token::object_store::get(CK_OBJECT_HANDLE handle) noexcept {
  if (table_ == nullptr) return nullptr;
  // An index in step answers as its table would, with one flat record read instead of a
  // bucket and a chain. The token's store is small as a rule: its index is rebuilt here.
  const bool indexed =
      shared_ ? current() || (table_->item_count <= 256 && ready()) : ::in_step(&index_, table_);
  if (indexed) {
    const object_record *r = position(&index_, handle);
    const bool found = r != index_.records + index_.count && r->handle == handle;
    return found && __atomic_load_n(&r->signature, __ATOMIC_RELAXED) != 0 ? r->attrs : nullptr;
  }
  return static_cast<CK_ATTRIBUTE *>(vessa_dict_get(table_, handle_key(handle)));
}

bool vessa::token::object_store::put(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept {
  if (table_ == nullptr || !vessa_dict_set(table_, handle_key(handle), attrs)) {
    vessa_attrs_free(attrs);
    return false;
  }
  stored(handle, attrs);
  return true;
}

bool vessa::token::object_store::fill(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept {
  if (table_ == nullptr || !vessa_dict_set(table_, handle_key(handle), attrs)) {
    vessa_attrs_free(attrs);
    return false;
  }
  if (shared_) VESSA_LOCK_HELD(holds_token());
  index_.table = nullptr;  // out of step: rebuilt on first use
  if (shared_) mark_current(false);
  return true;
}

bool vessa::token::object_store::remove(CK_OBJECT_HANDLE handle) noexcept {
  if (table_ == nullptr || !vessa_dict_remove(table_, handle_key(handle))) return false;
  stored(handle, nullptr);
  return true;
}

CK_ATTRIBUTE *vessa::token::object_store::take(CK_OBJECT_HANDLE handle) noexcept {
  void *value = nullptr;
  if (table_ == nullptr || !vessa_dict_steal(table_, handle_key(handle), nullptr, &value))
    return nullptr;
  stored(handle, nullptr);
  return static_cast<CK_ATTRIBUTE *>(value);
}

void vessa::token::object_store::clear() noexcept {
  if (table_ == nullptr) return;
  if (vessa_dict_size(table_) > 0) vessa_dict_clear(table_);
  start_empty_index();
}

bool vessa::token::object_store::walk(mock_enumerator func, void *user_data) noexcept {
  if (table_ == nullptr) return true;
  vessa_dict_iter iter;
  void *key;
  void *value;
  vessa_dict_iterate(table_, &iter);
  while (vessa_dict_next(&iter, &key, &value)) {
    const CK_OBJECT_HANDLE handle = reinterpret_cast<CK_OBJECT_HANDLE>(key);
    if (!func(handle, static_cast<CK_ATTRIBUTE *>(value), user_data)) return false;
  }
  return true;
}
