// The events list: every slot gets a wrapper generated from the function table, which counts the
// call, lets any event due at it take place, and then forwards the call, with slot 52 answering
// as the empty slot while the token is out.
//
// An event takes place between calls, never inside one, without a lock that every call takes:
// - A call that names slot 52, and the lifecycle calls, read whether the token is in for their
//   whole run: they hold `state_lock` (a reader-writer lock) for reading, and an event holds it
//   for writing. None of them is a call a consumer makes at a high rate.
// - A call on a session takes no lock of this list. The session dies with a removal, and the
//   token answers the call either before the removal's reset (the session was still there) or
//   after it (CKR_SESSION_HANDLE_INVALID, which the list turns into CKR_DEVICE_REMOVED once):
//   the reset, C_Finalize then C_Initialize below, runs under the token lock held exclusively.
//   A call whose session the token looks up in between finds no session table and answers
//   CKR_CRYPTOKI_NOT_INITIALIZED: `resets`, a count that such a call reads before and after,
//   tells it that it met a removal. The event moves the open sessions to the removed ones
//   before the reset, so an answer after it always finds its session there.
//   C_CloseSession holds `sessions_mutex` across its call, so that a removal finds the session
//   either still open or closed and forgotten.
//
// Locks, always taken in this order: `state_lock`, `sessions_mutex` (the two session sets), the
// token lock (the removal's reset; the token's own locks of every call below), the mutex of
// the events to report (slot-events.cpp: the pending events and the waiters). A blocking
// C_WaitForSlotEvent holds none of them while it waits. fork() takes `state_lock`,
// `sessions_mutex` and the events' mutex first, so that a child never finds one held by a
// thread it does not have.
#include "events.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "compat.h"
#include "dict.h"
#include "events-script.h"
#include "functions.h"
#include "locking.h"
#include "mock.h"
#include "report.h"
#include "slot-events.h"

namespace {

constinit const CK_FUNCTION_LIST *below_list = nullptr;
constinit const CK_FUNCTION_LIST *beneath_list = nullptr;
constinit bool slots_fixed = false;

// A steady stream of calls must not keep an event waiting for ever: writers first.
constinit pthread_rwlock_t state_lock = VESSA_WRITERS_FIRST_RWLOCK_INITIALIZER;
// Guarded by state_lock: written only by an event, under the write lock.
constinit bool present = true;
// The removals' resets, each counted when it starts and when it ends: odd during one. Read by
// every call on a session, written only by an event.
alignas(64) constinit unsigned long resets = 0;

constinit pthread_mutex_t sessions_mutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by sessions_mutex: the sessions the list opened and nothing closed yet, and those
// that died with a removal and have not answered CKR_DEVICE_REMOVED yet. Created on first use;
// a session left out for want of memory just answers as the token does.
constinit vessa_dict *open_sessions = nullptr;
constinit vessa_dict *removed_sessions = nullptr;

struct read_hold {
  read_hold() noexcept { pthread_rwlock_rdlock(&state_lock); }
  ~read_hold() { pthread_rwlock_unlock(&state_lock); }
};

// Under sessions_mutex.
void remember(vessa_dict **set, CK_SESSION_HANDLE handle) noexcept {
  if (*set == nullptr)
    *set = vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, nullptr);
  if (*set != nullptr)
    vessa_dict_set(*set, vessa_dict_handle_key(handle), vessa_dict_handle_key(1));
}

void forget_all_sessions() noexcept {
  mutex_hold hold{sessions_mutex};
  if (open_sessions != nullptr) vessa_dict_clear(open_sessions);
  if (removed_sessions != nullptr) vessa_dict_clear(removed_sessions);
}

// Under the write lock: no call that names a slot is in flight (calls on sessions may be).
void take_place(const event &e) noexcept {
  if (e.insert == present) return;  // the token is already where the entry puts it
  present = e.insert;
  if (!e.insert) {
    mutex_hold hold{sessions_mutex};
    if (open_sessions != nullptr) {
      vessa_dict_iter iter;
      void *key;
      vessa_dict_iterate(open_sessions, &iter);
      while (vessa_dict_next(&iter, &key, nullptr))
        remember(&removed_sessions,
                 static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(key)));
      vessa_dict_clear(open_sessions);
    }
    // Sessions, their objects, changed token objects and the login go with the token; what
    // comes back is what a fresh C_Initialize gives. One instant for every call on a session.
    // The token answers a session it looks for in between as if it were not initialised: the
    // count of resets tells a call that met that instant (see after_session_call).
    __atomic_add_fetch(&resets, 1, __ATOMIC_SEQ_CST);
    mock_module_lock();
    if (mock_module_initialized()) {
      beneath_list->C_Finalize(nullptr);
      beneath_list->C_Initialize(nullptr);
    }
    mock_module_unlock();
    __atomic_add_fetch(&resets, 1, __ATOMIC_SEQ_CST);
  }
  slot_event_post();
}

// Counts this call of function and lets every event due just before it take place, in the
// order the entries were written.
[[gnu::noinline]] void count_named(function_id function) noexcept {
  const unsigned long call =
      __atomic_add_fetch(&events_script->calls[function], 1, __ATOMIC_RELAXED);
  bool locked = false;
  for (size_t i = 0; i < events_script->length; i++) {
    const event &e = events_script->entries[i];
    if (e.function != function || e.call != call) continue;
    if (!locked) pthread_rwlock_wrlock(&state_lock);
    locked = true;
    take_place(e);
  }
  if (locked) pthread_rwlock_unlock(&state_lock);
}

// Inline, for the calls of functions no entry names.
inline void count(function_id function) noexcept {
  if (__builtin_expect(events_script->named[function], false)) count_named(function);
}

// The slot a call meets: while the token is out, 52 is the empty slot.
CK_SLOT_ID slot_seen(CK_SLOT_ID slot) noexcept {
  return slot == MOCK_SLOT_ONE_ID && !present ? MOCK_SLOT_TWO_ID : slot;
}

// Under sessions_mutex: CKR_DEVICE_REMOVED, once, for a session that died with a removal; else
// CKR_SESSION_HANDLE_INVALID.
CK_RV removed_answer(CK_SESSION_HANDLE handle) noexcept {
  if (removed_sessions != nullptr &&
      vessa_dict_remove(removed_sessions, vessa_dict_handle_key(handle)))
    return CKR_DEVICE_REMOVED;
  return CKR_SESSION_HANDLE_INVALID;
}

unsigned long resets_now() noexcept { return __atomic_load_n(&resets, __ATOMIC_SEQ_CST); }

// A session that died with a removal answers CKR_DEVICE_REMOVED where the token, after its own
// argument checks, finds no such session; once. A call that overlapped a removal's reset (the
// count was odd when it started, or moved) and found the token not initialised met the instant
// between its C_Finalize and C_Initialize: it answers as after the removal.
[[gnu::noinline]] CK_RV after_session_call(CK_SESSION_HANDLE handle, CK_RV rv,
                                           unsigned long resets_before) noexcept {
  if (rv == CKR_CRYPTOKI_NOT_INITIALIZED &&
      ((resets_before & 1) != 0 || resets_now() != resets_before))
    rv = CKR_SESSION_HANDLE_INVALID;
  if (rv != CKR_SESSION_HANDLE_INVALID) return rv;
  mutex_hold hold{sessions_mutex};
  return removed_answer(handle);
}

template <typename First, typename... Rest>
CK_SESSION_HANDLE first_of(First first, Rest...) noexcept {
  if constexpr (std::is_integral_v<First>)
    return first;
  else
    return 0;
}

// The wrappers with something of their own to do; every other function is counted and, when it
// names a session, checked for one that died with a removal.
CK_RV events_C_Initialize(CK_VOID_PTR pInitArgs) noexcept {
  count(fn_Initialize);
  read_hold hold;
  const CK_RV rv = below_list->C_Initialize(pInitArgs);
  if (rv == CKR_OK) forget_all_sessions();
  return rv;
}

CK_RV events_C_Finalize(CK_VOID_PTR pReserved) noexcept {
  count(fn_Finalize);
  read_hold hold;
  const CK_RV rv = below_list->C_Finalize(pReserved);
  if (rv == CKR_OK) {
    forget_all_sessions();
    slot_events_finalized();
  }
  return rv;
}

CK_RV events_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                           CK_ULONG_PTR pulCount) noexcept {
  count(fn_GetSlotList);
  read_hold hold;
  // The fixed list is {52} for tokenPresent: with the token out there is none to write.
  if (slots_fixed && tokenPresent && !present && pulCount != nullptr) {
    *pulCount = 0;
    return CKR_OK;
  }
  return below_list->C_GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV events_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) noexcept {
  count(fn_GetSlotInfo);
  read_hold hold;
  return below_list->C_GetSlotInfo(slot_seen(slotID), pInfo);
}

CK_RV events_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) noexcept {
  count(fn_GetTokenInfo);
  read_hold hold;
  return below_list->C_GetTokenInfo(slot_seen(slotID), pInfo);
}

CK_RV events_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                CK_ULONG_PTR pulCount) noexcept {
  count(fn_GetMechanismList);
  read_hold hold;
  return below_list->C_GetMechanismList(slot_seen(slotID), pMechanismList, pulCount);
}

CK_RV events_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO_PTR pInfo) noexcept {
  count(fn_GetMechanismInfo);
  read_hold hold;
  return below_list->C_GetMechanismInfo(slot_seen(slotID), type, pInfo);
}

CK_RV events_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                         CK_UTF8CHAR_PTR pLabel) noexcept {
  count(fn_InitToken);
  read_hold hold;
  return below_list->C_InitToken(slot_seen(slotID), pPin, ulPinLen, pLabel);
}

CK_RV events_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                           CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) noexcept {
  count(fn_OpenSession);
  read_hold hold;
  const CK_RV rv =
      below_list->C_OpenSession(slot_seen(slotID), flags, pApplication, Notify, phSession);
  if (rv == CKR_OK) {
    mutex_hold hold_sessions{sessions_mutex};
    remember(&open_sessions, *phSession);
  }
  return rv;
}

// Under sessions_mutex for the whole call: a removal moves the session to the removed ones either
// before the close (which then answers CKR_DEVICE_REMOVED) or after it has been forgotten.
CK_RV events_C_CloseSession(CK_SESSION_HANDLE hSession) noexcept {
  count(fn_CloseSession);
  mutex_hold hold{sessions_mutex};
  const CK_RV rv = below_list->C_CloseSession(hSession);
  if (rv == CKR_OK) {
    if (open_sessions != nullptr) vessa_dict_remove(open_sessions, vessa_dict_handle_key(hSession));
    return rv;
  }
  return rv == CKR_SESSION_HANDLE_INVALID ? removed_answer(hSession) : rv;
}

CK_RV events_C_CloseAllSessions(CK_SLOT_ID slotID) noexcept {
  count(fn_CloseAllSessions);
  read_hold hold;
  const CK_RV rv = below_list->C_CloseAllSessions(slot_seen(slotID));
  if (rv == CKR_OK) {
    mutex_hold hold_sessions{sessions_mutex};
    if (open_sessions != nullptr) vessa_dict_clear(open_sessions);
  }
  return rv;
}

// Each removal and insertion is reported once, oldest first. A waiter holds no lock while it
// waits: the event it waits for comes from another thread's call, or C_Finalize sends it away.
CK_RV events_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,
                                CK_VOID_PTR pReserved) noexcept {
  count(fn_WaitForSlotEvent);
  if (pSlot == nullptr) {
    read_hold hold;
    return below_list->C_WaitForSlotEvent(flags, pSlot, pReserved);  // the token's own report
  }
  const unsigned long finalize_count = slot_events_finalize_count();
  {
    // Under the read lock: a removal finalises and initialises the token below, and a waiter
    // must not take that instant for the consumer's C_Finalize.
    read_hold hold;
    if (!mock_module_initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  return slot_event_wait(flags, finalize_count, pSlot);
}

// Calls on a session take no lock (see the top of the file); the others (C_GetInfo,
// C_GetFunctionList) are rare, and wait for an event like the calls on a slot. A function no
// entry names gets the form that does not count its calls.
#define VESSA_EVENTS_WRAPPER(name, params, args)                                             \
  template <bool Counted>                                                                    \
  CK_RV events_plain_C_##name params noexcept {                                              \
    if constexpr (Counted) count_named(fn_##name);                                           \
    if constexpr (takes_session(#params)) {                                                  \
      const unsigned long resets_before = resets_now();                                      \
      const CK_RV rv = below_list->C_##name args;                                            \
      if (rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_CRYPTOKI_NOT_INITIALIZED) return rv; \
      return after_session_call(first_of args, rv, resets_before);                           \
    } else {                                                                                 \
      read_hold hold;                                                                        \
      return below_list->C_##name args;                                                      \
    }                                                                                        \
  }
VESSA_CK_FUNCTIONS(VESSA_EVENTS_WRAPPER)
#undef VESSA_EVENTS_WRAPPER

void before_fork() noexcept {
  pthread_rwlock_wrlock(&state_lock);
  pthread_mutex_lock(&sessions_mutex);
  slot_events_lock_for_fork();
}
void after_fork() noexcept {
  slot_events_unlock_after_fork();
  pthread_mutex_unlock(&sessions_mutex);
  pthread_rwlock_unlock(&state_lock);
}
// The child's only thread made it through before_fork, and the waiters stayed in the parent: it
// starts with every lock and condition as new, as their initialisers leave them. (A
// reader-writer lock cannot be unlocked here: glibc knows its writer by thread id, and the
// child's differs. The initialisers also keep the module free of glibc-only calls.)
void after_fork_in_child() noexcept {
  static constexpr pthread_rwlock_t new_rwlock = VESSA_WRITERS_FIRST_RWLOCK_INITIALIZER;
  static constexpr pthread_mutex_t new_mutex = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&state_lock, &new_rwlock, sizeof state_lock);
  memcpy(&sessions_mutex, &new_mutex, sizeof sessions_mutex);
  slot_events_reset_in_child();
}

}  // namespace

void events_release() noexcept {
  // A consumer that unloads without C_Finalize may leave a thread waiting: it is sent away first.
  slot_events_release();
  vessa_dict_free(open_sessions);
  vessa_dict_free(removed_sessions);
  open_sessions = removed_sessions = nullptr;
  free(events_script);
  events_script = nullptr;
}

void events_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below,
                  const CK_FUNCTION_LIST *beneath, bool fixed_slots) noexcept {
  below_list = below;
  beneath_list = beneath;
  slots_fixed = fixed_slots;
  vessa_atfork(before_fork, after_fork, after_fork_in_child);
  *list = *below;
#define VESSA_EVENTS_SLOT(name, params, args)                                    \
  list->C_##name = events_script->named[fn_##name] ? events_plain_C_##name<true> \
                                                   : events_plain_C_##name<false>;
  VESSA_CK_FUNCTIONS(VESSA_EVENTS_SLOT)
#undef VESSA_EVENTS_SLOT
  list->C_Initialize = events_C_Initialize;
  list->C_Finalize = events_C_Finalize;
  list->C_GetSlotList = events_C_GetSlotList;
  list->C_GetSlotInfo = events_C_GetSlotInfo;
  list->C_GetTokenInfo = events_C_GetTokenInfo;
  list->C_GetMechanismList = events_C_GetMechanismList;
  list->C_GetMechanismInfo = events_C_GetMechanismInfo;
  list->C_InitToken = events_C_InitToken;
  list->C_OpenSession = events_C_OpenSession;
  list->C_CloseSession = events_C_CloseSession;
  list->C_CloseAllSessions = events_C_CloseAllSessions;
  list->C_WaitForSlotEvent = events_C_WaitForSlotEvent;
}
