// The results the standard-calls list keeps: their stripes, records and their release.
#include "kept-results.h"

#include <stdint.h>
#include <stdlib.h>

#include "compat.h"
#include "mock.h"

namespace {

// Holds results in per-stripe linked lists, where a record counts as live while its generation
// equals the current one. Lookups pass over stale records, and drop unlinks them and hands them to
// release, which refills the stripe's spare slot or frees them. The stripes start as one static
// stripe with mask 0; set_up_stripes swaps in an allocated table, and release_all goes back to the
// static one.
constinit kept::stripe lone_stripe = {};  // every session's, when no room for the table was had
constinit void *stripes_block = nullptr;  // as allocated, for the unload

}  // namespace

constinit kept::stripe *kept::stripes = &lone_stripe;
constinit size_t kept::stripe_mask = 0;
constinit unsigned long kept::generation = 0;

kept::kept_result *kept::new_record() noexcept {
  mock_module_lock();
  void *record = malloc(sizeof(kept_result));
  mock_module_unlock();
  return static_cast<kept_result *>(record);
}

void kept::release(stripe &s, kept_result *result) noexcept {
  if (s.spare == nullptr) {
    s.spare = result;
    return;
  }
  mock_module_lock();
  free(result);
  mock_module_unlock();
}

void kept::drop(stripe &s, CK_SESSION_HANDLE session) noexcept {
  const unsigned long now = generation_now();
  kept_result **link = &s.kept;
  // link is the address of the pointer that leads to the current record, so the head and a later
  // record are unlinked by the same store. After a removal link stays where it is, since it
  // already leads to the next record.
  while (kept_result *result = *link) {
    if (result->session == session || result->generation != now) {
      __atomic_store_n(link, result->next, __ATOMIC_RELEASE);
      release(s, result);
    } else {
      link = &result->next;
    }
  }
}

kept::kept_result *kept::kept_for(stripe &s, CK_SESSION_HANDLE session) noexcept {
  const unsigned long now = generation_now();
  for (kept_result *result = s.kept; result != nullptr; result = result->next) {
    if (result->session == session && result->generation == now) return result;
  }
  return nullptr;
}

void kept::forget_kept(stripe &s, CK_SESSION_HANDLE session) noexcept {
  stripe_lock hold{s};
  drop(s, session);
}

void kept::forget_all_in_child() noexcept {
  for (size_t i = 0; i <= stripe_mask; i++)
    __atomic_store_n(&stripes[i].locked, 0, __ATOMIC_RELAXED);
  next_generation();
}

void kept::set_up_stripes() noexcept {
  // Aligned by hand: the C library's calloc promises 16 bytes.
  stripes_block = vessa::compat::mem_calloc(1, stripes_wanted * sizeof(stripe) + alignof(stripe));
  if (stripes_block != nullptr) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(stripes_block);
    // Rounds up to a multiple of 64: an address ending in 0x10 moves 48 bytes on, to one ending in
    // 0x40. The extra alignof(stripe) bytes asked for above cover that shift.
    stripes = reinterpret_cast<stripe *>((at + alignof(stripe) - 1) & ~(alignof(stripe) - 1));
    stripe_mask = stripes_wanted - 1;
  }
}

void kept::release_all() noexcept {
  // Takes neither the stripe locks nor the token lock, so no other call may be using the stripes
  // by now.
  for (size_t i = 0; i <= stripe_mask; i++) {
    stripe &s = stripes[i];
    while (kept_result *result = s.kept) {
      s.kept = result->next;
      free(result);
    }
    free(s.spare);
    s.spare = nullptr;
  }
  free(stripes_block);
  stripes_block = nullptr;
  stripes = &lone_stripe;
  stripe_mask = 0;
}
