// The events C_WaitForSlotEvent reports for the events list: how many are not reported yet, the
// threads waiting for one, and the consumer's C_Finalize, which sends the waiters away. Its one
// mutex is the last lock of the events list's order (events.cpp). Not installed.
#ifndef VESSA_MODULE_SLOT_EVENTS_H
#define VESSA_MODULE_SLOT_EVENTS_H

#include <vessa/cryptoki.h>

// One more event to report; wakes the waiters.
void slot_event_post() noexcept;

// After a successful C_Finalize: the events not reported yet are dropped, and every thread
// waiting gives up with CKR_CRYPTOKI_NOT_INITIALIZED.
void slot_events_finalized() noexcept;

// The count of those C_Finalize calls, for a waiter to read before it checks that the token is
// initialised: a C_Finalize after the check then still sends it away.
unsigned long slot_events_finalize_count() noexcept;

// Reports the oldest event not reported yet as slot 52 in *slot: CKR_OK. With CKF_DONT_BLOCK,
// CKR_NO_EVENT when there is none; otherwise it waits, holding no other lock, until there is one
// or a C_Finalize counted after finalize_count (CKR_CRYPTOKI_NOT_INITIALIZED).
CK_RV slot_event_wait(CK_FLAGS flags, unsigned long finalize_count, CK_SLOT_ID *slot) noexcept;

// For the module's unload: a thread still waiting (a consumer that unloads without C_Finalize)
// is sent away as a C_Finalize would send it, and this returns once it has left the wait.
void slot_events_release() noexcept;

// For the events list's fork handlers: the mutex taken last before the fork and let go after
// it; in the child, the mutex, the conditions and the count of waiters start anew (the waiters
// stayed in the parent).
void slot_events_lock_for_fork() noexcept;
void slot_events_unlock_after_fork() noexcept;
void slot_events_reset_in_child() noexcept;

#endif  // VESSA_MODULE_SLOT_EVENTS_H
