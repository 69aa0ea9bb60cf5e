// The constant name tables and the lookups over them.
//
// Every row is built from the declared constant itself, so a row's name and value cannot
// disagree; the checks after the tables prove at compile time that each table is sorted by
// unsigned value (which the binary search needs), holds no value twice and ends with its
// terminator.

#include "constants.h"

#include <stdlib.h>

#include "debug.h"

// One row per line reads best in the tables.
// clang-format off
// The row for constant c: its name as written and its declared value, then its nicks.
#define ROW(c, ...) {c, #c, {__VA_ARGS__}}
// A certificate category's name is also its one nick.
#define CATEGORY(c, text) {c, text, {text}}
#define END {CKA_INVALID, nullptr, {}}

extern "C" {

// constexpr, so that the checks below can read the very arrays the lookups search.
#define TABLE_BEGIN(family) constexpr vessa_constant_entry vessa_constant_##family[] = {
#define TABLE_END(family) END, }
#include "constants-rows.inc"
#undef TABLE_BEGIN
#undef TABLE_END

}  // extern "C"
// clang-format on

#undef ROW
#undef CATEGORY
#undef END

namespace {

struct table_info {
  const vessa_constant_entry *table;
  size_t length;  // rows before the terminator
};

template <size_t N>
constexpr size_t rows_of(const vessa_constant_entry (&)[N]) {
  return N - 1;
}

// The order in which vessa_constant_reverse walks the tables.
constexpr table_info tables[] = {
    {vessa_constant_types, rows_of(vessa_constant_types)},
    {vessa_constant_classes, rows_of(vessa_constant_classes)},
    {vessa_constant_trusts, rows_of(vessa_constant_trusts)},
    {vessa_constant_certs, rows_of(vessa_constant_certs)},
    {vessa_constant_keys, rows_of(vessa_constant_keys)},
    {vessa_constant_asserts, rows_of(vessa_constant_asserts)},
    {vessa_constant_categories, rows_of(vessa_constant_categories)},
    {vessa_constant_mechanisms, rows_of(vessa_constant_mechanisms)},
    {vessa_constant_states, rows_of(vessa_constant_states)},
    {vessa_constant_users, rows_of(vessa_constant_users)},
    {vessa_constant_returns, rows_of(vessa_constant_returns)},
};

// Strictly ascending values (so no value twice), a name and at most two nicks on every row,
// and the terminator last.
template <size_t N>
constexpr bool well_formed(const vessa_constant_entry (&table)[N]) {
  for (size_t i = 0; i + 1 < N; i++) {
    if (table[i].name == nullptr || table[i].value == CKA_INVALID) return false;
    if (i > 0 && !(table[i - 1].value < table[i].value)) return false;
    if (table[i].nicks[2] != nullptr || table[i].nicks[3] != nullptr) return false;
    if (table[i].nicks[0] == nullptr && table[i].nicks[1] != nullptr) return false;
  }
  const vessa_constant_entry &end = table[N - 1];
  return end.value == CKA_INVALID && end.name == nullptr && end.nicks[0] == nullptr;
}

static_assert(well_formed(vessa_constant_types) && rows_of(vessa_constant_types) == 124);
static_assert(well_formed(vessa_constant_classes) && rows_of(vessa_constant_classes) == 16);
static_assert(well_formed(vessa_constant_trusts) && rows_of(vessa_constant_trusts) == 6);
static_assert(well_formed(vessa_constant_certs) && rows_of(vessa_constant_certs) == 3);
static_assert(well_formed(vessa_constant_keys) && rows_of(vessa_constant_keys) == 25);
static_assert(well_formed(vessa_constant_asserts) && rows_of(vessa_constant_asserts) == 3);
static_assert(well_formed(vessa_constant_categories) && rows_of(vessa_constant_categories) == 4);
static_assert(well_formed(vessa_constant_mechanisms) && rows_of(vessa_constant_mechanisms) == 213);
static_assert(well_formed(vessa_constant_states) && rows_of(vessa_constant_states) == 5);
static_assert(well_formed(vessa_constant_users) && rows_of(vessa_constant_users) == 3);
static_assert(well_formed(vessa_constant_returns) && rows_of(vessa_constant_returns) == 85);

int compar_attr_info(const void *one, const void *two) noexcept {
  CK_ULONG wanted = static_cast<const vessa_constant_entry *>(one)->value;
  CK_ULONG value = static_cast<const vessa_constant_entry *>(two)->value;
  if (wanted < value) return -1;
  if (wanted > value) return 1;
  return 0;
}

const vessa_constant_entry *lookup_info(const vessa_constant_entry *table,
                                        CK_ULONG value) noexcept {
  for (const table_info &info : tables) {
    if (info.table != table) continue;
    const vessa_constant_entry key = {value, nullptr, {}};
    return static_cast<const vessa_constant_entry *>(
        bsearch(&key, info.table, info.length, sizeof(vessa_constant_entry), compar_attr_info));
  }
  VESSA_UNREACHABLE_REPORT("lookup_info");
  return nullptr;
}

}  // namespace

const char *vessa_constant_name(const vessa_constant_entry *table, CK_ULONG value) noexcept {
  const vessa_constant_entry *row = lookup_info(table, value);
  return row ? row->name : nullptr;
}

const char *vessa_constant_nick(const vessa_constant_entry *table, CK_ULONG value) noexcept {
  const vessa_constant_entry *row = lookup_info(table, value);
  return row ? row->nicks[0] : nullptr;
}

vessa_dict *vessa_constant_reverse(bool nicks) noexcept {
  // Keys and values are the tables' own static strings and rows: nothing to free.
  vessa_dict *lookups = vessa_dict_new(vessa_dict_str_hash, vessa_dict_str_equal, nullptr, nullptr);
  VESSA_PRECOND(lookups != nullptr, "lookups != NULL", nullptr);

  for (const table_info &info : tables) {
    for (size_t i = 0; i < info.length; i++) {
      const vessa_constant_entry *row = &info.table[i];
      for (size_t k = 0; k < (nicks ? 4 : 1); k++) {
        const char *key = nicks ? row->nicks[k] : row->name;
        if (key == nullptr) break;
        if (!vessa_dict_set(lookups, const_cast<char *>(key),
                            const_cast<vessa_constant_entry *>(row))) {
          VESSA_UNREACHABLE_REPORT("vessa_constant_reverse");
          vessa_dict_free(lookups);  // a partial map would silently miss names
          return nullptr;
        }
      }
    }
  }
  return lookups;
}

CK_ULONG vessa_constant_resolve(vessa_dict *reversed, const char *string) noexcept {
  VESSA_PRECOND(reversed != nullptr, "reversed != NULL", CKA_INVALID);
  VESSA_PRECOND(string != nullptr, "string != NULL", CKA_INVALID);
  const auto *row = static_cast<const vessa_constant_entry *>(vessa_dict_get(reversed, string));
  return row ? row->value : CKA_INVALID;
}
