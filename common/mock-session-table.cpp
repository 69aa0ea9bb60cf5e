// The open sessions' table: open addressing with linear probing, grown at three quarters full.
#include "mock-session-table.h"

#include <stdlib.h>

#include "compat.h"
#include "mock-session.h"

using namespace vessa::token;

constinit session_table vessa::token::the_sessions = {};
// On a line of its own: taken by C_OpenSession and C_CloseSession.
alignas(64) constinit session_mutex vessa::token::table_mutex = {};

namespace {

constexpr unsigned int first_capacity = 16;

// Closed sessions' records, kept for reuse (see free_session), newest first; under the table
// lock. Up to max_kept_stores of them keep their emptied object stores.
constexpr unsigned int max_kept_stores = 16;
constinit mock_session *spare_sessions = nullptr;
constinit unsigned int n_kept_stores = 0;

// Nobody calls any more, so no call can still be reading the kept records or the table's slots.
[[gnu::destructor]] void release_kept_sessions() noexcept {
  table_lock hold;
  while (mock_session *sess = spare_sessions) {
    spare_sessions = sess->next_spare;
    sess->objects.release();
    free(sess);
  }
  n_kept_stores = 0;
  if (!the_sessions.exists()) the_sessions.unload();
}

}  // namespace

session_table::slot_array *session_table::new_array(unsigned int capacity) noexcept {
  // calloc: every slot starts empty.
  slot_array *array = static_cast<slot_array *>(
      vessa::compat::mem_calloc(1, sizeof(slot_array) + capacity * sizeof(slot)));
  if (array != nullptr) array->mask = capacity - 1;
  return array;
}

// At the first size again, whatever the table grew to before: the writers' look at every slot
// stays short.
bool session_table::create() noexcept {
  VESSA_LOCK_HELD(holds_table());
  release();
  slot_array *first = array_of(first_capacity);
  if (first == nullptr) return false;
  if (first != current_) {  // release() emptied only the current one
    start_rebuild(first);
    end_rebuild(first);
  }
  current_ = first;
  used_ = 0;
  __atomic_store_n(&live_, first, __ATOMIC_RELEASE);
  return true;
}

// A kept array of that size other than the table's, or a new one kept from now on.
session_table::slot_array *session_table::array_of(unsigned int capacity) noexcept {
  for (slot_array *array = kept_; array != nullptr; array = array->next) {
    if (array->mask == capacity - 1 && (array != current_ || live_ == nullptr)) return array;
  }
  slot_array *array = new_array(capacity);
  if (array == nullptr) return nullptr;
  array->next = kept_;
  kept_ = array;
  return array;
}

// Every slot emptied, stored with release after the odd count: a finder that reads one learns
// the count.
void session_table::start_rebuild(slot_array *array) noexcept {
  __atomic_store_n(&array->rebuilds, array->rebuilds + 1, __ATOMIC_RELAXED);
  slot *at = slots(array);
  for (unsigned int i = 0; i <= array->mask; i++) {
    __atomic_store_n(&at[i].handle, CK_SESSION_HANDLE{0}, __ATOMIC_RELEASE);
    __atomic_store_n(&at[i].sess, static_cast<mock_session *>(nullptr), __ATOMIC_RELEASE);
  }
}

void session_table::end_rebuild(slot_array *array) noexcept {
  __atomic_store_n(&array->rebuilds, array->rebuilds + 1, __ATOMIC_RELEASE);
}

void session_table::release() noexcept {
  VESSA_LOCK_HELD(holds_table());
  clear();
  __atomic_store_n(&live_, static_cast<slot_array *>(nullptr), __ATOMIC_RELEASE);
}

void session_table::unload() noexcept {
  VESSA_ASSERT(live_ == nullptr);
  while (slot_array *array = kept_) {
    kept_ = array->next;
    free(array);
  }
  *this = {};
}

// Emptied handle first, so that a finder matching it still reads the record that had it.
void session_table::clear() noexcept {
  VESSA_LOCK_HELD(holds_table());
  slot_array *array = live_;
  if (array == nullptr) return;
  slot *at = slots(array);
  // Nothing is found any more, which the clear as a whole allows.
  for (unsigned int i = 0; i <= array->mask; i++) {
    mock_session *sess = live(at[i].sess);
    __atomic_store_n(&at[i].handle, CK_SESSION_HANDLE{0}, __ATOMIC_RELEASE);
    __atomic_store_n(&at[i].sess, static_cast<mock_session *>(nullptr), __ATOMIC_RELEASE);
    if (sess != nullptr) free_session(sess);
  }
  count_ = 0;
  used_ = 0;
}

unsigned int session_table::probe(CK_SESSION_HANDLE handle) const noexcept {
  const slot *at = slots(current_);
  for (unsigned int i = start(handle, current_->mask);; i = (i + 1) & current_->mask) {
    if (at[i].handle == handle || (at[i].handle == 0 && at[i].sess == nullptr)) return i;
  }
}

// Into an array of that size that is not the table's, published whole (rule 2): finders in the
// old one go on reading it as it was, and finders still in the one rebuilt are told by its count
// (rules 3 and 4).
bool session_table::rehash(unsigned int capacity) noexcept {
  slot_array *into = array_of(capacity);
  if (into == nullptr) return false;
  start_rebuild(into);
  slot *to = slots(into);
  const slot *from = slots(current_);
  for (unsigned int i = 0; i <= current_->mask; i++) {
    mock_session *sess = live(from[i].sess);
    if (sess == nullptr) continue;
    unsigned int at = start(from[i].handle, into->mask);
    while (to[at].sess != nullptr) at = (at + 1) & into->mask;
    __atomic_store_n(&to[at].sess, sess, __ATOMIC_RELEASE);
    __atomic_store_n(&to[at].handle, from[i].handle, __ATOMIC_RELEASE);
  }
  end_rebuild(into);
  current_ = into;
  used_ = count_;
  __atomic_store_n(&live_, into, __ATOMIC_RELEASE);
  return true;
}

void session_table::empty_from(unsigned int i) noexcept {
  slot *at = slots(current_);
  for (;;) {
    __atomic_store_n(&at[i].sess, static_cast<mock_session *>(nullptr), __ATOMIC_RELEASE);
    used_--;
    i = (i - 1) & current_->mask;
    if (at[i].handle != 0 || at[i].sess != removed()) return;
  }
}

#ifdef VESSA_LOCK_CHECKS
void session_table::rebuild_for_tests(const void *array, CK_SESSION_HANDLE handle,
                                      mock_session *other) noexcept {
  VESSA_LOCK_HELD(holds_table());
  auto *into = static_cast<slot_array *>(const_cast<void *>(array));
  VESSA_ASSERT(into != live_);  // rule 2: only an array the table has left is rebuilt
  unsigned int i = 0;
  while (i <= into->mask && slots(into)[i].handle != handle) i++;
  VESSA_ASSERT(i <= into->mask);
  start_rebuild(into);
  __atomic_store_n(&slots(into)[i].sess, other, __ATOMIC_RELEASE);
  __atomic_store_n(&slots(into)[i].handle, other->handle, __ATOMIC_RELEASE);
  end_rebuild(into);
}
#endif

bool session_table::insert(mock_session *sess) noexcept {
  VESSA_LOCK_HELD(holds_table());
  if (live_ == nullptr) return false;
  slot_array *array = current_;
  // At three quarters full (removed slots count), grow; or only sweep the removed slots out
  // when the sessions themselves fill less than half.
  const unsigned int capacity = array->mask + 1;
  if ((used_ + 1) * 4 > capacity * 3) {
    const unsigned int wanted = (count_ + 1) * 2 > capacity ? capacity * 2 : capacity;
    if (wanted < capacity || !rehash(wanted)) {
      VESSA_UNREACHABLE_REPORT("session_table::insert");
      return false;
    }
  }
  slot *at = slots(current_);
  unsigned int i = start(sess->handle, current_->mask);
  while (at[i].handle != 0 || (at[i].sess != nullptr && at[i].sess != removed()))
    i = (i + 1) & current_->mask;
  if (at[i].sess == nullptr) used_++;
  __atomic_store_n(&at[i].sess, sess, __ATOMIC_RELEASE);
  __atomic_store_n(&at[i].handle, sess->handle, __ATOMIC_RELEASE);
  count_++;
  return true;
}

bool session_table::remove(CK_SESSION_HANDLE handle) noexcept {
  VESSA_LOCK_HELD(holds_table());
  if (live_ == nullptr || handle == 0) return false;
  slot *at = slots(current_);
  const unsigned int i = probe(handle);
  mock_session *sess = at[i].sess;
  if (at[i].handle == 0) return false;
  __atomic_store_n(&at[i].handle, CK_SESSION_HANDLE{0}, __ATOMIC_RELEASE);
  // The last slot of a run needs no marker: nothing probes past an empty slot. Nor do the
  // markers before it then.
  const slot &next = at[(i + 1) & current_->mask];
  if (next.handle == 0 && next.sess == nullptr)
    empty_from(i);
  else
    __atomic_store_n(&at[i].sess, removed(), __ATOMIC_RELEASE);
  count_--;
  free_session(sess);
  return true;
}

// A record goes back to the kept ones, never to the C library (rule 1): a call that found it in
// the table without a lock may still be about to take its lock and read its handle, which is 0
// from now on (rule 7). Only its store and search results go.
void vessa::token::free_session(void *data) noexcept {
  VESSA_LOCK_HELD(holds_table());
  mock_session *sess = static_cast<mock_session *>(data);
  if (sess == nullptr) return;
  __atomic_store_n(&sess->handle, CK_SESSION_HANDLE{0}, __ATOMIC_RELAXED);
  vessa_array_free(sess->matches);
  sess->matches = nullptr;
  // Only a store still at its first size walks its objects as a new one would.
  if (sess->objects.at_first_size() && n_kept_stores < max_kept_stores) {
    sess->objects.clear();  // the session's objects go now, as with a freed store
    n_kept_stores++;
  } else {
    sess->objects.release();
  }
  sess->next_spare = spare_sessions;
  spare_sessions = sess;
}

// The lock and the handle are left alone: a call that found the record as another session may
// still hold the lock for a moment, to read the handle (see session_call). The store is
// emptied already.
mock_session *vessa::token::reuse_session() noexcept {
  VESSA_LOCK_HELD(holds_table());
  mock_session *sess = spare_sessions;
  if (sess == nullptr) return nullptr;
  spare_sessions = sess->next_spare;
  if (sess->objects.exists()) n_kept_stores--;
  // Field by field: a block clear of this size costs the processor a slow start. A field added
  // here must be cleared here too, which the size check recalls.
  static_assert(offsetof(mock_session, sign_prefix) - offsetof(mock_session, info) == 128);
  sess->info = {};
  sess->finding = CK_FALSE;
  sess->want_context_login = CK_FALSE;
  sess->matches = nullptr;
  sess->crypto_key = 0;
  sess->crypto_method = 0;
  sess->crypto_mechanism = 0;
  sess->hash_mechanism = 0;
  sess->hash_method = 0;
  sess->hash_key = 0;
  sess->hash_count = 0;
  sess->n_sign_prefix = 0;
  sess->n_random_seed = 0;
  sess->next_spare = nullptr;
  return sess;
}

void vessa::token::unlock_sessions_in_child() noexcept {
  auto unlock = [](mock_session *sess) noexcept { sess->lock = {}; };
  the_sessions.for_each(unlock);
  for (mock_session *sess = spare_sessions; sess != nullptr; sess = sess->next_spare) unlock(sess);
}
