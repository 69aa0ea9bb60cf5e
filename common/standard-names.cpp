// The header's constants by name, packed at compile time like the constant tables: one string
// of names and rows of offsets, with no pointer for the loader to relocate.
#include "standard-names.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace {

struct named {
  const char *name;
  CK_ULONG value;
};

// Every constant the header defines, in its order: the build writes this list from it.
constexpr named header_order[] = {
#define NAME(constant) {#constant, constant},
#include "standard-names.inc"
#undef NAME
};
constexpr size_t count = sizeof header_order / sizeof header_order[0];

constexpr size_t length_of(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

constexpr bool before(const char *a, const char *b) {
  for (; *a != '\0' && *a == *b; a++, b++) {
  }
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

constexpr size_t chars = [] {
  size_t n = 0;
  for (const named &row : header_order) n += length_of(row.name) + 1;
  return n;
}();

struct packed_row {
  CK_ULONG value;
  uint16_t name;    // offset into text
  uint16_t order;   // the row's place in the header
  uint16_t length;  // of the name
};

struct packed {
  packed_row rows[count];  // by name
  char text[chars];
};

constexpr packed table = [] {
  static_assert(chars <= 0xFFFF && count <= 0xFFFF, "offsets fit the rows");
  packed out{};
  uint16_t offsets[count] = {};
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    offsets[i] = static_cast<uint16_t>(at);
    for (const char *s = header_order[i].name; *s != '\0'; s++) out.text[at++] = *s;
    out.text[at++] = '\0';
  }
  uint16_t by_name[count] = {};
  for (size_t i = 0; i < count; i++) by_name[i] = static_cast<uint16_t>(i);
  std::sort(by_name, by_name + count, [](uint16_t a, uint16_t b) {
    return before(header_order[a].name, header_order[b].name);
  });
  for (size_t i = 0; i < count; i++)
    out.rows[i] = {header_order[by_name[i]].value, offsets[by_name[i]], by_name[i],
                   static_cast<uint16_t>(length_of(header_order[by_name[i]].name))};
  return out;
}();

// Compares the row's name with the length bytes at text: below 0 when the name sorts first.
int compare(const packed_row &row, const char *text, size_t length) noexcept {
  const char *name = table.text + row.name;
  const size_t name_length = row.length;
  const int c = memcmp(name, text, name_length < length ? name_length : length);
  if (c != 0) return c;
  return name_length < length ? -1 : name_length > length ? 1 : 0;
}

bool starts_with(const packed_row &row, const char *prefix, size_t prefix_length) noexcept {
  return row.length >= prefix_length && memcmp(table.text + row.name, prefix, prefix_length) == 0;
}

}  // namespace

bool vessa_standard_find(const char *prefix, const char *text, size_t length,
                         CK_ULONG *value) noexcept {
  if (prefix == nullptr || text == nullptr || value == nullptr) return false;
  const size_t prefix_length = strlen(prefix);
  if (length < prefix_length || memcmp(text, prefix, prefix_length) != 0) return false;
  size_t low = 0, high = count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int c = compare(table.rows[middle], text, length);
    if (c == 0) {
      *value = table.rows[middle].value;
      return true;
    }
    if (c < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return false;
}

const char *vessa_standard_name(const char *prefix, CK_ULONG value) noexcept {
  if (prefix == nullptr) return nullptr;
  const size_t prefix_length = strlen(prefix);
  const packed_row *first = nullptr;
  for (const packed_row &row : table.rows) {
    if (row.value != value || !starts_with(row, prefix, prefix_length)) continue;
    if (first == nullptr || row.order < first->order) first = &row;
  }
  return first != nullptr ? table.text + first->name : nullptr;
}
