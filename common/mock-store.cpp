// The object stores: each table with the index kept beside it (mock-index.h), changed only
// together, here. The table stays the truth; its index is believed only at the table's version.
#include "mock-store.h"

#include <pthread.h>
#include <stdlib.h>

#include "attrs.h"

using namespace vessa::token;

namespace {

// A shared store's index is rebuilt by the first reader that needs it, under this mutex.
constinit pthread_mutex_t rebuild_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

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
  index_.consecutive = true;
  index_.space.used = 0;
  index_.space.unused = 0;
  if (shared_) mark_current(true);
}

void vessa::token::object_store::release() noexcept {
  vessa_dict_free(table_);
  free(index_.records);
  free(index_.lines_block);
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
  if (shared_) VESSA_LOCK_HELD(exclusive_side_held());  // readers side by side read this store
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

// An index in step answers as its table would, from its lines instead of a bucket and a chain.
// The token's store is small as a rule: its index is rebuilt here.
bool vessa::token::object_store::indexed() noexcept {
  return shared_ ? current() || (table_->item_count <= 256 && ready()) : ::in_step(&index_, table_);
}

CK_ATTRIBUTE *vessa::token::object_store::get(CK_OBJECT_HANDLE handle) noexcept {
  if (table_ == nullptr) return nullptr;
  if (!indexed())
    return static_cast<CK_ATTRIBUTE *>(vessa_dict_get(table_, vessa_dict_handle_key(handle)));
  const object_line *line = locate(&index_, handle);
  if (line == nullptr || line->state == line_destroyed) return nullptr;
  return index_.records[line - index_.lines].attrs;
}

bool vessa::token::object_store::find(CK_OBJECT_HANDLE handle, object_copy *copy,
                                      CK_ATTRIBUTE **attrs) noexcept {
  copy->entries = nullptr;
  if (table_ == nullptr) return false;
  if (!indexed()) {
    *attrs = static_cast<CK_ATTRIBUTE *>(vessa_dict_get(table_, vessa_dict_handle_key(handle)));
    return *attrs != nullptr;
  }
  const object_line *line = locate(&index_, handle);
  if (line == nullptr) return false;
  switch (line->state) {
    case line_copy_here:
      *copy = {reinterpret_cast<const copy_entry *>(line->bytes), line->count,
               line->is_private != 0};
      return true;
    case line_copy_spilled:
      *copy = {reinterpret_cast<const copy_entry *>(index_.space.bytes + line->spilled),
               line->count, line->is_private != 0};
      return true;
    case line_destroyed:
      return false;
    default:
      *attrs = index_.records[line - index_.lines].attrs;
      return *attrs != nullptr;
  }
}

bool vessa::token::object_store::put(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept {
  if (table_ == nullptr || !vessa_dict_set(table_, vessa_dict_handle_key(handle), attrs)) {
    vessa_attrs_free(attrs);
    return false;
  }
  stored(handle, attrs);
  return true;
}

bool vessa::token::object_store::fill(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs) noexcept {
  if (table_ == nullptr || !vessa_dict_set(table_, vessa_dict_handle_key(handle), attrs)) {
    vessa_attrs_free(attrs);
    return false;
  }
  if (shared_) VESSA_LOCK_HELD(exclusive_side_held());
  index_.table = nullptr;  // out of step: rebuilt on first use
  if (shared_) mark_current(false);
  return true;
}

bool vessa::token::object_store::remove(CK_OBJECT_HANDLE handle) noexcept {
  if (table_ == nullptr || !vessa_dict_remove(table_, vessa_dict_handle_key(handle))) return false;
  stored(handle, nullptr);
  return true;
}

CK_ATTRIBUTE *vessa::token::object_store::take(CK_OBJECT_HANDLE handle) noexcept {
  void *value = nullptr;
  if (table_ == nullptr ||
      !vessa_dict_steal(table_, vessa_dict_handle_key(handle), nullptr, &value))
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
