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

// Room for wanted records and their image places.
bool reserve(object_index *index, size_t wanted) noexcept {
  if (wanted <= index->capacity) return true;
  size_t capacity = index->capacity < 64 ? 64 : index->capacity * 2;
  if (capacity < wanted) capacity = wanted;
  if (capacity > UINT32_MAX) return false;  // a record's position must fit in its slot
  void *grown = vessa::compat::reallocarray(index->records, capacity, sizeof(object_record));
  if (grown == nullptr) return false;
  index->records = static_cast<object_record *>(grown);
  grown = vessa::compat::reallocarray(index->images, capacity, sizeof(uint32_t));
  if (grown == nullptr) return false;
  index->images = static_cast<uint32_t *>(grown);
  index->capacity = capacity;
  return true;
}

constexpr uint32_t empty_slot = UINT32_MAX;

// Multiplying spreads handles that follow each other, or every k-th one, over the slots alike.
size_t first_slot(const object_index *index, CK_OBJECT_HANDLE handle) noexcept {
  return static_cast<size_t>((handle * 0x9E3779B97F4A7C15u) >> index->slot_shift);
}

void insert_slot(object_index *index, size_t at) noexcept {
  const size_t mask = index->slot_count - 1;
  size_t s = first_slot(index, index->records[at].handle);
  while (index->slots[s] != empty_slot) s = (s + 1) & mask;
  index->slots[s] = static_cast<uint32_t>(at);
}

// Slots for `wanted` records, refilled from the records in use; false when memory runs out (the
// slots are then as they were).
bool make_slots(object_index *index, size_t wanted) noexcept {
  size_t count = 16;
  unsigned int shift = 60;
  while (count < wanted * 2) {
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

// The record for handle (a destroyed object's too), or null. The slots always have empty ones,
// so the probe ends.
object_record *locate(const object_index *index, CK_OBJECT_HANDLE handle) noexcept {
  if (index->slot_count == 0) return nullptr;
  const size_t mask = index->slot_count - 1;
  for (size_t s = first_slot(index, handle);; s = (s + 1) & mask) {
    const uint32_t at = index->slots[s];
    if (at == empty_slot) return nullptr;
    if (index->records[at].handle == handle) return &index->records[at];
  }
}

const object_image *image_at(const image_space &space, uint32_t offset) noexcept {
  return reinterpret_cast<const object_image *>(space.bytes + offset);
}

// The bytes attrs' copy takes, or 0 when it would pass image_limit.
size_t image_size(const CK_ATTRIBUTE *attrs) noexcept {
  size_t size = sizeof(object_image);
  for (const CK_ATTRIBUTE *attr = attrs; attr->type != CKA_INVALID; attr++) {
    size += sizeof(image_entry);
    const bool has_bytes = attr->pValue != nullptr;
    if (has_bytes) {
      if (attr->ulValueLen > image_limit) return 0;
      size += attr->ulValueLen;
    }
    if (size > image_limit) return 0;
  }
  return (size + 7) & ~size_t{7};
}

// Copies attrs into the space; no_image when it is too large, or memory runs out.
uint32_t add_image(image_space *space, const CK_ATTRIBUTE *attrs) noexcept {
  const size_t size = attrs != nullptr ? image_size(attrs) : 0;
  if (size == 0) return no_image;
  if (space->capacity - space->used < size) {
    size_t capacity = space->capacity < 4096 ? 4096 : size_t{space->capacity} * 2;
    while (capacity - space->used < size) capacity *= 2;
    if (capacity >= no_image) return no_image;
    void *grown = realloc(space->bytes, capacity);
    if (grown == nullptr) return no_image;
    space->bytes = static_cast<unsigned char *>(grown);
    space->capacity = static_cast<uint32_t>(capacity);
  }
  const uint32_t offset = space->used;
  unsigned char *at = space->bytes + offset;
  object_image image = {0, static_cast<uint16_t>(size), 0};
  bool private_seen = false;
  for (const CK_ATTRIBUTE *attr = attrs; attr->type != CKA_INVALID; attr++) image.count++;
  image_entry *entries = reinterpret_cast<image_entry *>(at + sizeof image);
  unsigned char *value = reinterpret_cast<unsigned char *>(entries + image.count);
  for (uint32_t i = 0; i < image.count; i++) {
    const CK_ATTRIBUTE &attr = attrs[i];
    // A length with no bytes behind it reads as absent; a zero length reads as empty either way.
    const bool readable = attr.pValue != nullptr || attr.ulValueLen == 0;
    entries[i] = {attr.type, readable ? attr.ulValueLen : no_bytes};
    if (readable && attr.ulValueLen != 0) {
      memcpy(value, attr.pValue, attr.ulValueLen);
      value += attr.ulValueLen;
    }
    if (!private_seen && attr.type == CKA_PRIVATE && attr.ulValueLen == 1 &&
        attr.pValue != nullptr) {
      private_seen = true;
      image.is_private = *static_cast<const CK_BBOOL *>(attr.pValue) != CK_FALSE;
    }
  }
  memcpy(at, &image, sizeof image);
  space->used = static_cast<uint32_t>(offset + size);
  return offset;
}

void drop_image(image_space *space, uint32_t offset) noexcept {
  if (offset != no_image) space->unused += image_at(*space, offset)->size;
}

// Copies the live images into a block of their own size, in record order, once the images no
// record names are half of the space. Without memory for it the space stays as it is.
void maybe_compact_images(object_index *index) noexcept {
  image_space &space = index->space;
  if (space.unused < 4096 || space.unused * 2 < space.used) return;
  const uint32_t live = space.used - space.unused;
  unsigned char *bytes = static_cast<unsigned char *>(malloc(live > 4096 ? live : 4096));
  if (bytes == nullptr) return;
  uint32_t used = 0;
  for (size_t i = 0; i < index->count; i++) {
    if (index->images[i] == no_image) continue;
    const object_image *image = image_at(space, index->images[i]);
    memcpy(bytes + used, image, image->size);
    index->images[i] = used;
    used += image->size;
  }
  free(space.bytes);
  space = {bytes, used, live > 4096 ? live : 4096, 0};
}

// Drops destroyed objects' records once they are half of the index. False when the slots cannot
// be refilled: the index then describes nothing.
bool maybe_compact(object_index *index) noexcept {
  if (index->destroyed < 32 || index->destroyed * 2 < index->count) return true;
  size_t kept = 0;
  for (size_t i = 0; i < index->count; i++) {
    if (index->records[i].signature == 0) continue;
    index->records[kept] = index->records[i];
    index->images[kept++] = index->images[i];
  }
  index->count = kept;
  index->destroyed = 0;
  return make_slots(index, kept);  // the slots never grow here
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
  if (!make_slots(index, index->count)) {
    index->count = 0;
    return false;
  }
  // In handle order, so that objects made one after another have their copies side by side.
  for (size_t i = 0; i < index->count; i++)
    index->images[i] = add_image(&index->space, index->records[i].attrs);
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
  object_record *at = locate(index, handle);
  if (attrs == nullptr) {  // removed
    if (at != nullptr && at->signature != 0) {
      const size_t i = static_cast<size_t>(at - index->records);
      at->signature = 0;
      at->attrs = nullptr;
      drop_image(&index->space, index->images[i]);
      index->images[i] = no_image;
      index->destroyed++;
      if (!maybe_compact(index)) index->table = nullptr;
      maybe_compact_images(index);
    } else {
      index->table = nullptr;
    }
    return;
  }
  if (at != nullptr) {
    const size_t i = static_cast<size_t>(at - index->records);
    if (at->signature == 0) index->destroyed--;
    at->attrs = attrs;
    at->signature = index_pending;
    drop_image(&index->space, index->images[i]);
    index->images[i] = add_image(&index->space, attrs);
    maybe_compact_images(index);
    return;
  }
  // New handles are larger than any before them; anything else is rebuilt later.
  if ((index->count > 0 && handle < index->records[index->count - 1].handle) ||
      !reserve(index, index->count + 1) ||
      ((index->count + 1) * 2 > index->slot_count && !make_slots(index, index->count + 1))) {
    index->table = nullptr;
    return;
  }
  index->records[index->count] = {handle, attrs, index_pending};
  index->images[index->count] = add_image(&index->space, attrs);
  insert_slot(index, index->count++);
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
  if (index_.slot_count != 0) memset(index_.slots, 0xff, index_.slot_count * sizeof(uint32_t));
  index_.space.used = 0;
  index_.space.unused = 0;
  if (shared_) mark_current(true);
}

void vessa::token::object_store::release() noexcept {
  vessa_dict_free(table_);
  free(index_.records);
  free(index_.images);
  free(index_.slots);
  free(index_.space.bytes);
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

CK_ATTRIBUTE *vessa::token::object_store::find(CK_OBJECT_HANDLE handle,
                                               const object_image **image) noexcept {
  *image = nullptr;
  if (table_ == nullptr) return nullptr;
  // An index in step answers as its table would, from its slots and records instead of a
  // bucket and a chain, with the array's packed copy beside it. The token's store is small as a
  // rule: its index is rebuilt here.
  const bool indexed =
      shared_ ? current() || (table_->item_count <= 256 && ready()) : ::in_step(&index_, table_);
  if (!indexed) return static_cast<CK_ATTRIBUTE *>(vessa_dict_get(table_, handle_key(handle)));
  const object_record *r = locate(&index_, handle);
  if (r == nullptr || __atomic_load_n(&r->signature, __ATOMIC_RELAXED) == 0) return nullptr;
  const uint32_t at = index_.images[r - index_.records];
  if (at != no_image) *image = image_at(index_.space, at);
  return r->attrs;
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
