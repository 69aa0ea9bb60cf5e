// The objects file, as VESSA_MOCK_OBJECTS names it, and its parser.
//
// The file: objects separated by blank lines, one NAME = VALUE line per attribute, '#' lines
// as comments. NAME is a CKA_ name or its nick ("label"), any CKA_ name of cryptoki.h, or a
// number for any type; VALUE follows the attribute's kind: a number (decimal, 0x and hex
// digits, or a constant of the attribute's table: CKO_, CKK_, CKC_, CKM_, CKT_, by name or nick,
// or a name of cryptoki.h with the table's prefix), true or false, a list of mechanisms
// (CKA_ALLOWED_MECHANISMS: numbers or CKM_ names, separated by commas or blanks), or a byte string:
// "text" (with \",
// \\ and \xNN), hex:DIGITS, or file:PATH (relative to the objects file's folder unless
// absolute; PEM is decoded, anything else taken as it is). Every object then gets, unless it
// gives them, the attributes the standard gives its class a default for (docs/settings.md has
// the table). The line defaults = none, a block of its own, leaves the token's five default
// objects out.
//
// A key object may add the line key = file:PATH, a key file (see key-material.h): its key stands
// behind the object for the standard mechanisms, and fills, unless the block gives them,
// CKA_KEY_TYPE, the public numbers (CKA_MODULUS and CKA_PUBLIC_EXPONENT, with CKA_MODULUS_BITS on
// a public key; CKA_EC_PARAMS, with CKA_EC_POINT on a public key), CKA_LOCAL false,
// CKA_KEY_GEN_MECHANISM unavailable, CKA_PRIVATE (true on a private key), and the usage and
// protection flags: on a private key CKA_SENSITIVE and CKA_SIGN true (so CKA_ALWAYS_SENSITIVE and
// CKA_NEVER_EXTRACTABLE true unless the block says otherwise), CKA_DECRYPT true for RSA, CKA_DERIVE
// true for EC, CKA_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE, CKA_SIGN_RECOVER and CKA_UNWRAP false; on
// a public key CKA_VERIFY true, CKA_ENCRYPT true for RSA, CKA_DERIVE, CKA_VERIFY_RECOVER and
// CKA_WRAP false. The key's private parts never become attributes. Reading the key loads libcrypto.
//
// One block of token- lines (at most one in the file, anywhere, holding nothing else) gives the
// token's own fields: token-label, token-manufacturer, token-model, token-serial ("text" of at
// most 32, 32, 16, 16 bytes), token-user-pin and token-so-pin ("text"), token-flags (CKF_ names or
// numbers: each adds a state flag, -NAME takes one of the token's own away). token-fields.h says
// what they change.
#ifndef VESSA_MODULE_OBJECT_PARSER_H
#define VESSA_MODULE_OBJECT_PARSER_H

#include <stdbool.h>
#include <stddef.h>
#include <vessa/cryptoki.h>

#include "object-list.h"

// Parses the length bytes at text as an objects file called name (which the reasons quote as
// "name:LINE: why"). Every check is made before anything is kept: on success *out holds every
// object; on failure *out is empty, nothing is kept, and why holds the one reason.
bool objects_parse(const char *text, size_t length, const char *name, objects_reader reader,
                   void *context, objects_list *out, char *why, size_t why_size) noexcept;
void objects_free(objects_list *list) noexcept;

#endif  // VESSA_MODULE_OBJECT_PARSER_H
