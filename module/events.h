// VESSA_MOCK_EVENTS: a list in front of the token's that takes the token out of slot 52 and puts
// it back at calls chosen in advance, as a removable reader would see it, and reports each of
// those events through C_WaitForSlotEvent.
//
// While the token is out, slot 52 answers as the empty slot 134 does (C_GetSlotInfo without
// CKF_TOKEN_PRESENT; C_GetTokenInfo, C_OpenSession, C_GetMechanismList, C_GetMechanismInfo,
// C_InitToken and C_CloseAllSessions with CKR_TOKEN_NOT_PRESENT, each after the token's own
// argument checks), and the fixed slot list leaves 52 out for tokenPresent. A removal ends every
// session and the login: the token below is finalised and initialised again at that moment, so
// that an insertion finds it as a fresh C_Initialize leaves it. The first call on a session that
// died with a removal answers CKR_DEVICE_REMOVED; later ones CKR_SESSION_HANDLE_INVALID.
#ifndef VESSA_MODULE_EVENTS_H
#define VESSA_MODULE_EVENTS_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include "events-script.h"

// Frees the script events_parse allocated and the session sets the list kept; for the module's
// unload, when no call can come. A thread still waiting in C_WaitForSlotEvent (a consumer that
// unloads without C_Finalize) is sent away with CKR_CRYPTOKI_NOT_INITIALIZED first, and the
// unload waits until it has left the wait.
void events_release() noexcept;

// Fills list with the events wrappers, which go on to below. beneath is the list under any
// failing list: a removal's own C_Finalize and C_Initialize go through it, so that no fault
// counts them or answers them. fixed_slots tells whether the handed-out C_GetSlotList is the
// token's own, fixed list. Each entry's event takes place just before the N-th call of its
// function through the list, counting from the load, every call counting, from any thread.
void events_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below,
                  const CK_FUNCTION_LIST *beneath, bool fixed_slots) noexcept;

#endif  // VESSA_MODULE_EVENTS_H
