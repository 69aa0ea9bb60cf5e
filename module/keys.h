// The keys list: standard RSA, EC and digest mechanisms on the real keys of the objects file
// (key = file:PATH), on the public key objects a consumer makes, and on the key pairs
// C_GenerateKeyPair makes. It stands in front of the token's list only when the objects file
// holds such a key; otherwise nothing here runs and every answer is the token's.
//
// Every call with one of its mechanisms is answered here, by the standard's rules; every other
// call, and an Init with any other mechanism, goes to the list below as it is:
//   - C_GetMechanismList adds the mechanisms after the token's own; C_GetMechanismInfo gives
//     their key sizes (RSA: 512 to 16384 bits; EC: 256 to 521) and flags.
//   - An Init reads the key object through the list below, so that a bad session, a key handle
//     that names nothing (CKR_KEY_HANDLE_INVALID) and a private key before login
//     (CKR_USER_NOT_LOGGED_IN) get the token's own answers. Then: a key of another class or type,
//     or a key object with no key behind it, is CKR_KEY_TYPE_INCONSISTENT; a usage attribute
//     (CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT, CKA_DECRYPT, CKA_DERIVE) that is false, or a
//     CKA_ALLOWED_MECHANISMS that lacks the mechanism, is CKR_KEY_FUNCTION_NOT_PERMITTED (an
//     absent one forbids nothing); parameters that do not fit are CKR_MECHANISM_PARAM_INVALID;
//     an operation of the same kind already running is CKR_OPERATION_ACTIVE.
//   - Outputs keep the two-call convention: a null buffer asks for the length, a short one gets
//     CKR_BUFFER_TOO_SMALL with the length, and the operation goes on in both cases; any other
//     end of a single-part call or a final ends it. A raw mechanism (CKM_RSA_PKCS, CKM_RSA_X_509,
//     CKM_RSA_PKCS_PSS, CKM_ECDSA, the ciphers) has no parts: its update is
//     CKR_FUNCTION_NOT_SUPPORTED, which ends it.
//   - Private key parts are never readable: C_GetAttributeValue answers CKR_ATTRIBUTE_SENSITIVE
//     for them, as for the value of a derived key that is sensitive or not extractable.
#ifndef VESSA_MODULE_KEYS_H
#define VESSA_MODULE_KEYS_H

#include <vessa/cryptoki.h>

#include "key-material.h"

// Fills list as a copy of below with this list's wrappers.
void keys_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept;

// The key behind the object handle (a reference of its own, taken). The objects list registers
// the file's keys after each C_Initialize; C_Finalize forgets every registration.
void keys_register(CK_OBJECT_HANDLE object, key_material *key) noexcept;

// Drops every operation and registration; for the module's unload.
void keys_release() noexcept;

#endif  // VESSA_MODULE_KEYS_H
