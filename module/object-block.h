// The objects file's parser as its lines meet it: the block being read, whose attributes are
// kept until the block is whole and checked, and the objects done before it. Shared by the
// parser and the completion of a block.
#ifndef VESSA_MODULE_OBJECT_BLOCK_H
#define VESSA_MODULE_OBJECT_BLOCK_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include "object-list.h"

// One attribute read from the current block, with the line it stands on.
struct entry {
  CK_ATTRIBUTE attr;
  size_t line;
};

// The attributes one object may hold, given and filled together.
constexpr size_t max_entries = 128;

struct objects_parser {
  const char *text;
  size_t length;
  const char *name;
  objects_reader reader;
  void *context;
  char *why;
  size_t why_size;

  size_t line = 0;         // the line being read, from 1
  size_t value_bytes = 0;  // of every value kept or pending
  entry entries[max_entries] = {};
  size_t count = 0;             // entries of the open block
  size_t first_line = 0;        // of the open block; 0: none open
  key_material *key = nullptr;  // of the open block, from its key = file: line
  size_t key_line = 0;
  size_t defaults_line = 0;  // of the defaults = none line, a block of its own
  bool in_defaults = false;  // the open block is that line's
  objects_list done = {};
  bool token_open = false;  // the open block is the token block
  size_t token_line = 0;    // where the token block starts; 0: none yet
  size_t capacity = 0;

  // The reason for the line given, as "name:LINE: ...". Always false, for returning.
  bool fail_at(size_t at, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
};

// Frees the open block's attributes and key.
void drop_block(objects_parser &p) noexcept;
// The open block's entry of that type, or null.
entry *find_entry(objects_parser &p, CK_ATTRIBUTE_TYPE type) noexcept;
// Takes value (malloc'd, length bytes; null: out of memory) as the block's attribute of type,
// given on line at; frees it on failure. The limits of the file hold here.
bool keep(objects_parser &p, CK_ATTRIBUTE_TYPE type, void *value, size_t length,
          size_t at) noexcept;
bool keep_ulong(objects_parser &p, CK_ATTRIBUTE_TYPE type, CK_ULONG value, size_t at) noexcept;
// A malloc'd copy of length bytes, never null for an empty value (null: out of memory).
void *copy_of(const void *bytes, size_t length) noexcept;

#endif  // VESSA_MODULE_OBJECT_BLOCK_H
