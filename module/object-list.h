// What the objects file's parser makes: the list of parsed objects, the limits a file must
// keep, and the reader through which the parser opens the files a value names. Below the parser
// and its block (object-parser.h describes the file itself).
#ifndef VESSA_MODULE_OBJECT_LIST_H
#define VESSA_MODULE_OBJECT_LIST_H

#include <stdbool.h>
#include <stddef.h>
#include <vessa/cryptoki.h>

#include "token-fields.h"

// The limits a file must keep: its own size and that of each file it names, the objects in it,
// and the bytes of all their values together.
#define OBJECTS_MAX_FILE_BYTES (1024UL * 1024UL)
#define OBJECTS_MAX_OBJECTS 1000UL
#define OBJECTS_MAX_VALUE_BYTES (16UL * 1024UL * 1024UL)

struct key_material;

// The parsed objects: count malloc'd attribute arrays in file order, and beside each the key
// its key = file: line gave (a reference the list holds), or null; and the token block's fields.
struct objects_list {
  CK_ATTRIBUTE **objects;
  key_material **keys;
  size_t count;
  bool no_defaults;  // defaults = none: the token's default objects left out
  token_fields token;
};

// Reads the file a file: value names: path is the text after "file:" as written. On success
// *data is a new malloc'd buffer (non-null, even when empty) of *length bytes, at most
// OBJECTS_MAX_FILE_BYTES. False with the reason in why (a line's end, no newline).
typedef bool (*objects_reader)(void *context, const char *path, unsigned char **data,
                               size_t *length, char *why, size_t why_size);

#endif  // VESSA_MODULE_OBJECT_LIST_H
