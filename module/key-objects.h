// The keys list's objects: the key behind an object, checked for an operation, and the slots of
// the list that make, read and destroy key objects.
#ifndef VESSA_MODULE_KEY_OBJECTS_H
#define VESSA_MODULE_KEY_OBJECTS_H

#include <vessa/cryptoki.h>

#include "key-mechanisms.h"

// The checks of every Init with a key, in order, through the list below: the object's class,
// key type, usage flag and allowed mechanisms, then the key behind it (registered, or made from
// a public key's attributes). On success *key holds the key (the caller drops it).
CK_RV key_for(CK_SESSION_HANDLE session, const mechanism_row *row, key_use use,
              CK_OBJECT_HANDLE object, key_material **key) noexcept;

// Fills list's C_GenerateKeyPair, C_DeriveKey, C_GetAttributeValue and C_DestroyObject with the
// keys list's, which call below.
void key_objects_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept;

#endif  // VESSA_MODULE_KEY_OBJECTS_H
