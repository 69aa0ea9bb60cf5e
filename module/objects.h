// VESSA_MOCK_OBJECTS: a file of objects, read and checked once per load, that a list in front of
// the token's adds as token objects after every successful C_Initialize.
//
// The file: objects separated by blank lines, one NAME = VALUE line per attribute, '#' lines
// as comments. NAME is a CKA_ name or its nick ("label"); VALUE follows the attribute's kind:
// a number (decimal, 0x and hex digits, or a constant of the attribute's table: CKO_, CKK_, CKC_,
// CKM_, CKT_, by name or nick), true or false, a list of mechanisms (CKA_ALLOWED_MECHANISMS:
// numbers or CKM_ names, separated by commas or blanks), or a byte string: "text" (with \",
// \\ and \xNN), hex:DIGITS, or file:PATH (relative to the objects file's folder unless
// absolute; PEM is decoded, anything else taken as it is).
#ifndef VESSA_MODULE_OBJECTS_H
#define VESSA_MODULE_OBJECTS_H

#include <stdbool.h>
#include <stddef.h>
#include <vessa/cryptoki.h>

// The limits a file must keep: its own size and that of each file it names, the objects in it,
// and the bytes of all their values together.
#define OBJECTS_MAX_FILE_BYTES (1024UL * 1024UL)
#define OBJECTS_MAX_OBJECTS 1000UL
#define OBJECTS_MAX_VALUE_BYTES (16UL * 1024UL * 1024UL)

// The parsed objects: count malloc'd attribute arrays in file order.
struct objects_list {
  CK_ATTRIBUTE **objects;
  size_t count;
};

// Reads the file a file: value names: path is the text after "file:" as written. On success
// *data is a new malloc'd buffer (non-null, even when empty) of *length bytes, at most
// OBJECTS_MAX_FILE_BYTES. False with the reason in why (a line's end, no newline).
typedef bool (*objects_reader)(void *context, const char *path, unsigned char **data,
                               size_t *length, char *why, size_t why_size);

// Parses the length bytes at text as an objects file called name (which the reasons quote as
// "name:LINE: why"). Every check is made before anything is kept: on success *out holds every
// object; on failure *out is empty, nothing is kept, and why holds the one reason.
bool objects_parse(const char *text, size_t length, const char *name, objects_reader reader,
                   void *context, objects_list *out, char *why, size_t why_size) noexcept;
void objects_free(objects_list *list) noexcept;

// Adds a copy of each object, in order, as a token object of slot 52 (mock_module_add_object);
// the token must be initialised.
void objects_add(const objects_list *list) noexcept;

// Reads and parses the file at path for the layer. False with the reason in why when it cannot
// be read or is bad; nothing is kept then.
bool objects_load(const char *path, char *why, size_t why_size) noexcept;
// Drops what objects_load kept (a refused load keeps nothing).
void objects_forget() noexcept;
// The same under the token lock; for the module's unload.
void objects_release() noexcept;

// Fills list as a copy of below whose C_Initialize calls below's and, when it succeeds, adds
// the loaded objects, all under the token's lock: no other thread's call sees the token
// initialised without them.
void objects_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept;

#endif  // VESSA_MODULE_OBJECTS_H
