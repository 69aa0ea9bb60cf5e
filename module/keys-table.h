// The keys list's tables: what stands behind each object the list knows, and each session's
// running operations. One mutex guards both, held only to look up, take and put back, never
// across libcrypto nor a call below; it is taken after the token lock where both are held.
#ifndef VESSA_MODULE_KEYS_TABLE_H
#define VESSA_MODULE_KEYS_TABLE_H

#include <vessa/cryptoki.h>

#include "key-mechanisms.h"

// Whether the session runs an operation of that kind.
bool running(CK_SESSION_HANDLE session, key_use use) noexcept;
// The session's running operation of that kind, taken out of the table (null: none), so that
// the call works on it with no lock held.
key_op *take(CK_SESSION_HANDLE session, key_use use) noexcept;
// Puts op back as the session's running operation of its kind; ends it when memory runs out.
CK_RV put_back(CK_SESSION_HANDLE session, key_op *op) noexcept;
// Drops a session's operations, every session's, or every session's and every registration.
void forget_session(CK_SESSION_HANDLE session) noexcept;
void forget_sessions() noexcept;
void forget_all() noexcept;

// The key registered for object (held: the caller drops it), or null; *value_withheld says
// whether the object's CKA_VALUE is kept from readers.
key_material *registered_key(CK_OBJECT_HANDLE object, bool *value_withheld) noexcept;
// Registers key (held; null for a derived secret) for object. False when memory runs out.
bool add_registration(CK_OBJECT_HANDLE object, key_material *key, bool value_withheld) noexcept;
void forget_object(CK_OBJECT_HANDLE object) noexcept;

// Registers the tables' fork handlers, once.
void keys_table_set_up() noexcept;

#endif  // VESSA_MODULE_KEYS_TABLE_H
