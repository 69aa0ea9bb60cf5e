// The open block of the objects file's parser.
#include "object-block.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "key-material.h"
#include "object-values.h"

// Collects the attributes of the open block in a fixed array until the parser closes the block or
// fails. keep owns the malloc'd value from the moment of the call, so copy_of's result can be
// handed over unchecked, null included. It does not look for duplicates, so a caller asks
// find_entry first. fail_at writes the reason and returns false, which callers pass straight up to
// the point where drop_block releases the block.
bool objects_parser::fail_at(size_t at, const char *format, ...) noexcept {
  const quoted shown_name(name, strlen(name), quoted::most);
  int used = snprintf(why, why_size, "%s:%zu: ", shown_name.out, at);
  if (used < 0 || static_cast<size_t>(used) >= why_size) return false;
  va_list va;
  va_start(va, format);
  vsnprintf(why + used, why_size - static_cast<size_t>(used), format, va);
  va_end(va);
  return false;
}

void drop_block(objects_parser &p) noexcept {
  for (size_t i = 0; i < p.count; i++) free(p.entries[i].attr.pValue);
  p.count = 0;
  p.first_line = 0;
  key_drop(p.key);
  p.key = nullptr;
  p.key_line = 0;
}

entry *find_entry(objects_parser &p, CK_ATTRIBUTE_TYPE type) noexcept {
  for (size_t i = 0; i < p.count; i++) {
    if (p.entries[i].attr.type == type) return &p.entries[i];
  }
  return nullptr;
}

bool keep(objects_parser &p, CK_ATTRIBUTE_TYPE type, void *value, size_t length,
          size_t at) noexcept {
  if (value == nullptr) return p.fail_at(at, "out of memory");
  if (p.count == max_entries) {  // distinct types and the filled ones stay below this
    free(value);
    return p.fail_at(at, "too many attributes in one object");
  }
  // value_bytes never passes the limit, so this subtraction cannot wrap, whereas value_bytes +
  // length could.
  if (length > OBJECTS_MAX_VALUE_BYTES - p.value_bytes) {
    free(value);
    return p.fail_at(at, "the values pass %lu bytes in all", OBJECTS_MAX_VALUE_BYTES);
  }
  p.value_bytes += length;
  p.entries[p.count++] = {{type, value, static_cast<CK_ULONG>(length)}, at};
  return true;
}

void *copy_of(const void *bytes, size_t length) noexcept {
  // malloc(0) may return null, which keep would report as out of memory.
  void *copy = malloc(length > 0 ? length : 1);
  if (copy != nullptr && length > 0) memcpy(copy, bytes, length);
  return copy;
}

bool keep_ulong(objects_parser &p, CK_ATTRIBUTE_TYPE type, CK_ULONG value, size_t at) noexcept {
  return keep(p, type, copy_of(&value, sizeof value), sizeof value, at);
}
