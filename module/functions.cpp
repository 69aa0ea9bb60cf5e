#include "functions.h"

#include <stdint.h>
#include <string.h>

namespace {

// The names are one string of NUL-ended texts in list order, and their offsets: no pointer for
// the loader to relocate.
constexpr char name_text[] =
#define VESSA_FUNCTION_NAME(name, params, args) "C_" #name "\0"
    VESSA_CK_FUNCTIONS(VESSA_FUNCTION_NAME)
#undef VESSA_FUNCTION_NAME
    ;

struct offsets {
  uint16_t at[fn_count];
};

template <size_t N>
constexpr offsets offsets_of(const char (&text)[N]) {
  static_assert(N <= 0xFFFF, "offsets fit 16 bits");
  offsets table{};
  size_t row = 0;
  for (size_t i = 0; i + 1 < N && row < fn_count; i++) {
    if (i == 0 || text[i - 1] == '\0') table.at[row++] = static_cast<uint16_t>(i);
  }
  return table;
}

// A text per member, no more and no fewer: the string's NULs count them.
template <size_t N>
constexpr bool one_text_per_function(const char (&text)[N]) {
  size_t ends = 0;
  for (size_t i = 0; i + 1 < N; i++) ends += text[i] == '\0';
  return ends == fn_count && text[N - 2] == '\0';
}
static_assert(one_text_per_function(name_text));

constexpr offsets name_offsets = offsets_of(name_text);

}  // namespace

static_assert(fn_count == 68, "the function list has 68 members");

const char *function_name_table::operator[](int id) const noexcept {
  return id >= 0 && id < fn_count ? name_text + name_offsets.at[id] : nullptr;
}

constinit const function_name_table function_names;

function_id find_function(const char *name, size_t length) noexcept {
  for (int i = 0; i < fn_count; i++) {
    const char *candidate = function_names[i];
    if (strlen(candidate) == length && memcmp(candidate, name, length) == 0)
      return static_cast<function_id>(i);
  }
  return fn_count;
}
