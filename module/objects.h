// VESSA_MOCK_OBJECTS: a file of objects (object-parser.h says what it holds), read and checked
// once per load, that a list in front of the token's adds as token objects after every
// successful C_Initialize.
#ifndef VESSA_MODULE_OBJECTS_H
#define VESSA_MODULE_OBJECTS_H

#include <stdbool.h>
#include <stddef.h>
#include <vessa/cryptoki.h>

#include "object-parser.h"

// Adds a copy of each object, in order, as a token object of slot 52 (mock_module_add_object);
// the token must be initialised.
void objects_add(const objects_list *list) noexcept;

// Reads and parses the file at path for the layer. False with the reason in why when it cannot
// be read or is bad; nothing is kept then.
bool objects_load(const char *path, char *why, size_t why_size) noexcept;
// Whether what objects_load kept holds a key from a key = file: line.
bool objects_hold_keys() noexcept;
// The token block's fields objects_load kept; null when the file holds no token block.
const token_fields *objects_token_fields() noexcept;
// Drops what objects_load kept (a refused load keeps nothing).
void objects_forget() noexcept;
// The same under the token lock; for the module's unload.
void objects_release() noexcept;

// Fills list as a copy of below whose C_Initialize calls below's and, when it succeeds, adds
// the loaded objects, all under the token's lock: no other thread's call sees the token
// initialised without them.
void objects_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept;

#endif  // VESSA_MODULE_OBJECTS_H
