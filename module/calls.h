// VESSA_MOCK_CALLS=standard: a list in front of the token's that lets bindings use the usual
// calling convention. A length query (a null output buffer) or a buffer too small for a
// single-part call answers the length with CKR_OK or CKR_BUFFER_TOO_SMALL and leaves the
// operation to the following call with room, which gets the bytes a one-call use gives; a
// final's or combined update's length query ends or counts nothing; C_Initialize accepts
// arguments without CKF_OS_LOCKING_OK when they name no callbacks. Every other answer, errors and
// their reports included, is the token's.
#ifndef VESSA_MODULE_CALLS_H
#define VESSA_MODULE_CALLS_H

#include <vessa/cryptoki.h>

// Fills list as a copy of below with the wrappers of this setting. Results kept between a
// C_Digest or C_Sign query and its fetch, one per session, live under a lock of the layer's that
// sessions opened one after another do not share, and go with any other call on that session,
// its close, C_CloseAllSessions, C_Finalize, C_Initialize and, in a forked child, the fork.
void calls_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept;

// Frees what the layer kept; for the module's unload, when no call can come.
void calls_release() noexcept;

#endif  // VESSA_MODULE_CALLS_H
