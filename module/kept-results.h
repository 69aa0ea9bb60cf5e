// The results the standard-calls list keeps for a session between a C_Digest or C_Sign length
// query and its fetch (calls.cpp says when it keeps one and hands it out), in stripes by session
// handle, each with a lock of its own. Read by calls.cpp alone. Not installed.
#ifndef VESSA_MODULE_KEPT_RESULTS_H
#define VESSA_MODULE_KEPT_RESULTS_H

#include <sched.h>
#include <stddef.h>
#include <vessa/cryptoki.h>

#include "functions.h"

namespace kept {

// The longest outputs of the token's C_Digest (the count's digits) and C_Sign (a prefix and the
// key's value, 128 bytes together at most, then the digits): a caller's buffer at least this
// long goes to the token as it is. A kept result has room for either.
static_assert(sizeof(CK_ULONG) == 8, "a count has at most 20 digits");
constexpr CK_ULONG longest_digest = 20;
constexpr CK_ULONG longest_signature = 128 + longest_digest;
constexpr CK_ULONG longest_output = 256;
static_assert(longest_output >= longest_signature);

// A result kept for a session, or the room for one. The links are written atomically, the record
// whole before it is linked, so that a forked child finds every list well formed whatever a
// thread of the parent was doing.
struct kept_result {
  kept_result *next;
  CK_SESSION_HANDLE session;
  unsigned long generation;  // the value of `generation` when it was kept
  function_id function;
  CK_ULONG data_len;
  CK_ULONG length;
  CK_BYTE bytes[longest_output];
};

// The kept results live in stripes, a session's in the stripe its handle picks (the low bits:
// sessions opened one after another fall in different ones), each stripe with its lock on a
// cache line of its own. A C_Digest or C_Sign that may keep or hand out a result holds its
// stripe's lock for its whole run, token's call included, so that nothing on that session comes
// between the call and what it keeps; calls on sessions of other stripes share nothing with it.
// One with room for any answer, and every other call on a session, reads its stripe's list
// without the lock, and takes the lock only when the list holds something: a call racing with
// a query on the same session is ordered before that query either way.
//
// Lock order: a stripe's lock, then the token's locks (the calls below). Nothing that holds the
// token lock takes a stripe's: C_Finalize, C_Initialize and C_CloseAllSessions (which may run
// under it, for a removal of VESSA_MOCK_EVENTS) only move `generation` on, and a result kept
// before that is dropped, unseen, the next time its stripe is locked.
struct alignas(64) stripe {
  unsigned char locked;  // 0: free
  kept_result *kept;     // the list, newest first
  kept_result *spare;    // room made before a token call whose result may have to be kept
};
// The stripes in use: a table of stripes_wanted once set_up_stripes has had memory for it, else
// one stripe that every session shares; stripe_mask picks a session's.
// Hidden, as the module's own: every call on a session reads them straight, not through the GOT.
constexpr size_t stripes_wanted = 64;
[[gnu::visibility("hidden")]] extern stripe *stripes;
[[gnu::visibility("hidden")]] extern size_t stripe_mask;
// Moves on with every C_Finalize, C_Initialize and C_CloseAllSessions: a result kept at an
// older value is stale.
[[gnu::visibility("hidden")]] extern unsigned long generation;

inline stripe &stripe_of(CK_SESSION_HANDLE session) noexcept {
  return stripes[session & stripe_mask];
}

// Holders keep a stripe for one call's work: spun on briefly, then waited for by yielding.
struct stripe_lock {
  explicit stripe_lock(stripe &s) noexcept : held(s) {
    for (int spins = 0; __atomic_exchange_n(&held.locked, 1, __ATOMIC_ACQUIRE) != 0; spins++) {
      if (spins >= 64) sched_yield();
    }
  }
  ~stripe_lock() { __atomic_store_n(&held.locked, 0, __ATOMIC_RELEASE); }
  stripe_lock(const stripe_lock &) = delete;
  stripe_lock &operator=(const stripe_lock &) = delete;
  stripe &held;
};

inline unsigned long generation_now() noexcept {
  return __atomic_load_n(&generation, __ATOMIC_ACQUIRE);
}
inline void next_generation() noexcept { __atomic_add_fetch(&generation, 1, __ATOMIC_ACQ_REL); }

// Records come from the C library and go back to it under the token lock, which the token's fork
// handlers hold across a fork: a child never starts while a thread of the parent is inside the
// allocator (AddressSanitizer's, unlike glibc's, is not made safe for that). A record that goes
// becomes its stripe's spare when the stripe has none, so a query and its fetch, again and
// again, allocate nothing after the first.
kept_result *new_record() noexcept;
void release(stripe &s, kept_result *result) noexcept;

inline bool nothing_kept(const stripe &s) noexcept {
  return __atomic_load_n(&s.kept, __ATOMIC_ACQUIRE) == nullptr;
}

// Under the stripe's lock: unlinks and frees what is kept for session (0: nothing but the stale
// results) and every result kept before the last C_Finalize, C_Initialize or
// C_CloseAllSessions.
void drop(stripe &s, CK_SESSION_HANDLE session) noexcept;

// Under the stripe's lock: the live result kept for session, if any.
kept_result *kept_for(stripe &s, CK_SESSION_HANDLE session) noexcept;

// What every other call on a session does first: the session's kept result goes, with the stale
// ones of its stripe. Inline, since such a call rarely finds anything kept; forget_kept, which
// takes the stripe's lock, when it does.
void forget_kept(stripe &s, CK_SESSION_HANDLE session) noexcept;
inline void forget(CK_SESSION_HANDLE session) noexcept {
  stripe &s = stripe_of(session);
  if (__builtin_expect(!nothing_kept(s), false)) forget_kept(s, session);
}

// The results kept so far stay unseen; their memory goes as their stripes are next locked.
inline void forget_all() noexcept { next_generation(); }

// A forked child keeps nothing of its parent's (the parent's caller fetches the result), and
// finds every stripe free: its lock may have been held by a thread the child does not have.
// That thread's own record, unlinked or not yet linked, stays with the parent.
void forget_all_in_child() noexcept;

// Sets up the table of stripes; without memory for it, the one stripe serves every session.
void set_up_stripes() noexcept;
// Frees every kept result, the spares and the table; for the module's unload.
void release_all() noexcept;

}  // namespace kept

#endif  // VESSA_MODULE_KEPT_RESULTS_H
