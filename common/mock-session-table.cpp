// The open sessions' table: open addressing with linear probing, grown at three quarters full.
#include "mock-session-table.h"

#include <stdlib.h>

#include "compat.h"
#include "mock-private.h"

using namespace vessa::token;

namespace {

constexpr unsigned int first_capacity = 16;

}  // namespace

CK_SESSION_HANDLE session_table::handle_of(const mock_session *sess) noexcept {
  return sess->handle;
}

bool session_table::create() noexcept {
  release();
  slots_ = static_cast<mock_session **>(
      vessa::compat::mem_calloc(first_capacity, sizeof(mock_session *)));
  if (slots_ == nullptr) return false;
  mask_ = first_capacity - 1;
  return true;
}

void session_table::release() noexcept {
  clear();
  free(slots_);
  *this = {};
}

void session_table::clear() noexcept {
  if (slots_ == nullptr) return;
  for (unsigned int i = 0; i <= mask_; i++) {
    mock_session *sess = slots_[i];
    slots_[i] = nullptr;
    if (sess != nullptr && sess != removed()) free_session(sess);
  }
  count_ = 0;
  used_ = 0;
}

bool session_table::rehash(unsigned int capacity) noexcept {
  mock_session **grown =
      static_cast<mock_session **>(vessa::compat::mem_calloc(capacity, sizeof(mock_session *)));
  if (grown == nullptr) return false;
  mock_session **old = slots_;
  const unsigned int old_mask = mask_;
  slots_ = grown;
  mask_ = capacity - 1;
  used_ = count_;
  for (unsigned int i = 0; i <= old_mask; i++) {
    mock_session *sess = old[i];
    if (sess == nullptr || sess == removed()) continue;
    unsigned int at = start(sess->handle);
    while (slots_[at] != nullptr) at = (at + 1) & mask_;
    slots_[at] = sess;
  }
  free(old);
  return true;
}

bool session_table::insert(mock_session *sess) noexcept {
  if (slots_ == nullptr) return false;
  // At three quarters full (removed slots count), grow; or only sweep the removed slots out
  // when the sessions themselves fill less than half.
  const unsigned int capacity = mask_ + 1;
  if ((used_ + 1) * 4 > capacity * 3) {
    const unsigned int wanted = (count_ + 1) * 2 > capacity ? capacity * 2 : capacity;
    if (wanted < capacity || !rehash(wanted)) {
      VESSA_UNREACHABLE_REPORT("session_table::insert");
      return false;
    }
  }
  unsigned int at = start(sess->handle);
  while (slots_[at] != nullptr && slots_[at] != removed()) at = (at + 1) & mask_;
  if (slots_[at] == nullptr) used_++;
  slots_[at] = sess;
  count_++;
  return true;
}

bool session_table::remove(CK_SESSION_HANDLE handle) noexcept {
  if (slots_ == nullptr) return false;
  const unsigned int i = probe(handle);
  mock_session *sess = slots_[i];
  if (sess == nullptr) return false;
  // The last slot of a run needs no marker: nothing probes past an empty slot.
  if (slots_[(i + 1) & mask_] == nullptr) {
    slots_[i] = nullptr;
    used_--;
  } else {
    slots_[i] = removed();
  }
  count_--;
  free_session(sess);
  return true;
}
