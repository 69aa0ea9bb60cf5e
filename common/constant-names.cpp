// The constant tables without pointers, built at compile time from the rows of
// constants-rows.inc, and the lookups over them.
//
// A PIC object cannot hold a `const char *` to its own string without a relocation that the
// loader applies (and a page it copies) on every load; an offset into the family's one string
// needs neither. The pointer rows below exist only while compiling: nothing reads them at run
// time, so none of them reaches the object.

#include "constant-names.h"

#include <stdint.h>
#include <string.h>

#include "constants.h"
#include "debug.h"

namespace {

// clang-format off
#define ROW(c, ...) {c, #c, {__VA_ARGS__}}
#define CATEGORY(c, text) {c, text, {text}}
#define END {CKA_INVALID, nullptr, {}}
// clang-format on

// Offset 0 is the empty string that starts every text, which no name is: "no name".
using offset = uint16_t;

struct packed_row {
  CK_ULONG value;
  offset name;
  offset nicks[2];  // the rows carry at most two nicks
};

template <size_t Rows, size_t Chars>
struct packed_table {
  packed_row rows[Rows];
  char text[Chars];
};

constexpr size_t length_of(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

// Rows before the terminator.
template <size_t N>
constexpr size_t rows_of(const vessa_constant_entry (&)[N]) {
  return N - 1;
}

template <size_t N>
constexpr size_t text_of(const vessa_constant_entry (&table)[N]) {
  size_t chars = 1;
  for (size_t i = 0; i + 1 < N; i++) {
    chars += length_of(table[i].name) + 1;
    for (const char *nick : table[i].nicks)
      if (nick != nullptr) chars += length_of(nick) + 1;
  }
  return chars;
}

// Ascending values, which the binary search needs, and no third nick, which the row has no room
// for: the build fails rather than drop one.
template <size_t N>
constexpr bool packable(const vessa_constant_entry (&table)[N]) {
  for (size_t i = 0; i + 1 < N; i++) {
    if (table[i].nicks[2] != nullptr || table[i].nicks[3] != nullptr) return false;
    if (i > 0 && !(table[i - 1].value < table[i].value)) return false;
  }
  return true;
}

template <size_t Rows, size_t Chars, size_t N>
constexpr packed_table<Rows, Chars> pack(const vessa_constant_entry (&table)[N]) {
  static_assert(Rows + 1 == N && Chars <= 0xFFFF, "rows and text as the table holds them");
  packed_table<Rows, Chars> packed{};
  size_t at = 1;
  const auto put = [&packed, &at](const char *s) -> offset {
    if (s == nullptr) return 0;
    const size_t start = at;
    while (*s != '\0') packed.text[at++] = *s++;
    packed.text[at++] = '\0';
    return static_cast<offset>(start);
  };
  for (size_t i = 0; i < Rows; i++) {
    const vessa_constant_entry &row = table[i];
    packed.rows[i] = {row.value, put(row.name), {put(row.nicks[0]), put(row.nicks[1])}};
  }
  return packed;
}

// The pointer rows live inside a lambda run while compiling, so that not even an unoptimised
// build emits them.
// clang-format off
#define TABLE_BEGIN(family) constexpr auto family = [] { \
  constexpr vessa_constant_entry rows[] = {
#define TABLE_END(family) \
  END, }; \
  static_assert(packable(rows), #family); \
  return pack<rows_of(rows), text_of(rows)>(rows); }()
#include "constants-rows.inc"

// The token's own mechanisms, sorted like the rest.
TABLE_BEGIN(vendor_mechanisms)
    ROW(CKM_MOCK_CAPITALIZE),
    ROW(CKM_MOCK_PREFIX),
    ROW(CKM_MOCK_GENERATE),
    ROW(CKM_MOCK_WRAP),
    ROW(CKM_MOCK_DERIVE),
    ROW(CKM_MOCK_COUNT),
TABLE_END(vendor_mechanisms);
// clang-format on

#undef TABLE_BEGIN
#undef TABLE_END
#undef ROW
#undef CATEGORY
#undef END

struct table_view {
  const packed_row *rows;
  size_t count;
  const char *text;
};

template <size_t Rows, size_t Chars>
constexpr table_view view(const packed_table<Rows, Chars> &table) {
  return {table.rows, Rows, table.text};
}

// A switch, not an array of views: an array would hold pointers again.
bool view_of(vessa_constant_family family, table_view *out, const char *fn) noexcept {
  // clang-format off
  switch (family) {
    case VESSA_CONSTANT_TYPES: *out = view(types); return true;
    case VESSA_CONSTANT_CLASSES: *out = view(classes); return true;
    case VESSA_CONSTANT_TRUSTS: *out = view(trusts); return true;
    case VESSA_CONSTANT_CERTS: *out = view(certs); return true;
    case VESSA_CONSTANT_KEYS: *out = view(keys); return true;
    case VESSA_CONSTANT_ASSERTS: *out = view(asserts); return true;
    case VESSA_CONSTANT_CATEGORIES: *out = view(categories); return true;
    case VESSA_CONSTANT_MECHANISMS: *out = view(mechanisms); return true;
    case VESSA_CONSTANT_STATES: *out = view(states); return true;
    case VESSA_CONSTANT_USERS: *out = view(users); return true;
    case VESSA_CONSTANT_RETURNS: *out = view(returns); return true;
    case VESSA_CONSTANT_VENDOR_MECHANISMS: *out = view(vendor_mechanisms); return true;
    case VESSA_CONSTANT_FAMILIES: break;
  }
  // clang-format on
  VESSA_UNREACHABLE_REPORT(fn);
  return false;
}

const packed_row *lookup(vessa_constant_family family, CK_ULONG value, table_view *table,
                         const char *fn) noexcept {
  if (!view_of(family, table, fn)) return nullptr;
  size_t low = 0, high = table->count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const CK_ULONG at = table->rows[mid].value;
    if (at == value) return &table->rows[mid];
    if (at < value)
      low = mid + 1;
    else
      high = mid;
  }
  return nullptr;
}

const char *text_at(const table_view &table, offset at) noexcept {
  return at == 0 ? nullptr : table.text + at;
}

}  // namespace

const char *vessa_constant_name_in(vessa_constant_family family, CK_ULONG value) noexcept {
  table_view table;
  const packed_row *row = lookup(family, value, &table, __func__);
  return row ? text_at(table, row->name) : nullptr;
}

const char *vessa_constant_nick_in(vessa_constant_family family, CK_ULONG value) noexcept {
  table_view table;
  const packed_row *row = lookup(family, value, &table, __func__);
  return row ? text_at(table, row->nicks[0]) : nullptr;
}

bool vessa_constant_find_in(vessa_constant_family family, const char *text, size_t length,
                            CK_ULONG *value) noexcept {
  table_view table;
  if (!view_of(family, &table, __func__)) return false;
  VESSA_PRECOND(value != nullptr, "value != NULL", false);
  VESSA_PRECOND(text != nullptr || length == 0, "text != NULL", false);
  const auto same = [&table, text, length](offset at) {
    if (at == 0) return false;
    const char *name = table.text + at;
    return strlen(name) == length && memcmp(name, text, length) == 0;
  };
  for (size_t i = 0; i < table.count; i++) {
    const packed_row &row = table.rows[i];
    if (same(row.name) || same(row.nicks[0]) || same(row.nicks[1])) {
      *value = row.value;
      return true;
    }
  }
  return false;
}

const char *vessa_mechanism_name(CK_MECHANISM_TYPE type) noexcept {
  if (const char *name = vessa_constant_name_in(VESSA_CONSTANT_MECHANISMS, type)) return name;
  return vessa_constant_name_in(VESSA_CONSTANT_VENDOR_MECHANISMS, type);
}
