// The loadable module's entry point: hands out the mock token's function list, with a slot
// list of its own that changes from call to call, or, as the run-time settings ask, the token's
// fixed list and the settings' lists in front (settings.cpp builds the chain).
#include <pthread.h>
#include <stdint.h>

#include "compat.h"
#include "locking.h"
#include "mock.h"
#include "settings.h"
#include "trace.h"

#define VESSA_EXPORT __attribute__((visibility("default")))

// The module's own C_GetFunctionList, by a name no other object can define: the exported name,
// looked up like any other, would bind to the first definition in the process, such as a proxy
// module's loaded with RTLD_GLOBAL, and the list would hand out someone else's function (at the
// cost of a search through every object at every load).
extern "C" CK_RV own_get_function_list(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept
    __attribute__((visibility("hidden")));

namespace {

// Guards the slot-list sequence, so that listings from several threads never tear it.
pthread_mutex_t slot_list_mutex = PTHREAD_MUTEX_INITIALIZER;
CK_SLOT_ID last_id = 1;  // the newest slot ID handed out
// Slot lists written so far; its parity picks the next answer (even: two slots). Unsigned, so
// that after 2^32 listings it wraps to an even count and the alternation goes on.
uint32_t called = 0;

// {2, 1}, {2}, {3, 2}, {3}, ...: newest first. tokenPresent changes nothing. Only a written
// list advances the sequence: consumers ask for the size, then fill.
CK_RV override_get_slot_list(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) noexcept {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  mutex_hold hold{slot_list_mutex};
  const CK_ULONG count = called % 2 == 0 ? 2 : 1;
  if (pSlotList == nullptr) {
    *pulCount = count;
    return CKR_OK;
  }
  if (*pulCount < count) return CKR_BUFFER_TOO_SMALL;
  if (count == 2) {
    pSlotList[1] = last_id;
    last_id++;
  }
  pSlotList[0] = last_id;
  called++;
  *pulCount = count;
  return CKR_OK;
}

// VESSA_MOCK_SLOTS=fixed: the token's own list, 52 and 134 (52 alone for tokenPresent), the
// same on every call. A list too short learns the count it needs.
CK_RV fixed_get_slot_list(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                          CK_ULONG_PTR pulCount) noexcept {
  if (pSlotList != nullptr && pulCount != nullptr) {
    CK_ULONG needed = 0;
    mock_C_GetSlotList(tokenPresent, nullptr, &needed);
    if (*pulCount < needed) {
      *pulCount = needed;
      return CKR_BUFFER_TOO_SMALL;
    }
  }
  return mock_C_GetSlotList(tokenPresent, pSlotList, pulCount);
}

// fork() copies every lock as it stands, so the forking thread takes the slot list's lock first
// and lets it go on both sides: the child never waits for a listing that a parent thread had
// half done. Prepare handlers run in the reverse order of their registration, so with this one
// registered before the token's the token lock is taken first: the order of a call that holds it
// while it lists slots (an enumerator callback calling back in). No call holds the slot list's
// lock while it takes another. The trace's lock, which the child starts anew, is not taken.
void before_fork() noexcept { pthread_mutex_lock(&slot_list_mutex); }
void after_fork() noexcept { pthread_mutex_unlock(&slot_list_mutex); }
void after_fork_in_child() noexcept {
  trace_after_fork_in_child();
  pthread_mutex_unlock(&slot_list_mutex);
}

pthread_once_t patch_once = PTHREAD_ONCE_INIT;
constinit module_settings settings = {};
constinit CK_FUNCTION_LIST *handed_out = nullptr;  // with no setting, mock_module itself

// Runs once per load, before any caller can hold the list: afterwards the lists are only read,
// so consumers calling them from several threads never race with a later C_GetFunctionList.
void patch_list() noexcept {
  vessa_atfork(before_fork, after_fork, after_fork_in_child);  // before mock_module_init: see above
  mock_module_init();
  settings = read_settings();
  if (settings.refused) return;
  mock_module.C_GetFunctionList = &own_get_function_list;
  mock_module.C_GetSlotList = settings.fixed_slots ? &fixed_get_slot_list : &override_get_slot_list;
  handed_out = settings.wrapped ? wrap_list(&mock_module) : &mock_module;
}

}  // namespace

// Every caller gets the one list, fully patched. A bad setting refuses the whole load: its line
// is on standard error, and every call answers CKR_GENERAL_ERROR.
extern "C" VESSA_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept {
  pthread_once(&patch_once, patch_list);
  if (settings.refused) return CKR_GENERAL_ERROR;
  if (settings.wrapped) return handed_out->C_GetFunctionList(ppFunctionList);
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &mock_module;
  return CKR_OK;
}

extern "C" CK_RV own_get_function_list(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept
    __attribute__((alias("C_GetFunctionList")));
