// The trace's rules: how each argument of each function shows in its line, decided from the
// function table while the module is built. Read by trace.cpp alone.
#ifndef VESSA_MODULE_TRACE_RULES_H
#define VESSA_MODULE_TRACE_RULES_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include <array>
#include <type_traits>

#include "functions.h"

namespace trace_rules {

// What each parameter is, from the type its declaration names. Several of those types are one C
// type (CK_FLAGS, CK_SLOT_ID and CK_ULONG are all unsigned long), so the function table is read
// a second time here, as function types under stand-ins that keep them apart.

namespace declared {
struct CK_FLAGS;
struct CK_USER_TYPE;
struct CK_MECHANISM_TYPE;
struct CK_SLOT_ID;
struct CK_SESSION_HANDLE;
struct CK_OBJECT_HANDLE;
using CK_SLOT_ID_PTR = CK_SLOT_ID *;
using CK_MECHANISM_TYPE_PTR = CK_MECHANISM_TYPE *;
using CK_SESSION_HANDLE_PTR = CK_SESSION_HANDLE *;
using CK_OBJECT_HANDLE_PTR = CK_OBJECT_HANDLE *;
#define VESSA_TRACE_DECLARE(name, params, args) typedef void name params;
VESSA_CK_FUNCTIONS(VESSA_TRACE_DECLARE)
#undef VESSA_TRACE_DECLARE
}  // namespace declared

enum class kind : unsigned char {
  unknown,
  none,  // past the last parameter
  boolean,
  flags,
  user,
  mechanism_type,
  count,   // CK_ULONG: a length or a count
  handle,  // a slot, session or object
  notify,
  opaque,  // CK_VOID_PTR; this kind and all after it are pointers
  bytes,   // CK_BYTE_PTR and CK_UTF8CHAR_PTR, one C type
  count_out,
  attributes,
  mechanism,
  mechanisms_out,
  slot_out,  // never alone: a slot list, or the one slot C_WaitForSlotEvent writes
  handle_out,
  function_list_out,
  info,
  slot_info,
  token_info,
  session_info,
  mechanism_info,
};

// The trait: each declared type's kind; a type no row names stops the build below.
template <typename T>
constexpr kind kind_of() {
  using std::is_same_v;
  if (is_same_v<T, CK_BBOOL>) return kind::boolean;
  if (is_same_v<T, declared::CK_FLAGS>) return kind::flags;
  if (is_same_v<T, declared::CK_USER_TYPE>) return kind::user;
  if (is_same_v<T, declared::CK_MECHANISM_TYPE>) return kind::mechanism_type;
  if (is_same_v<T, CK_ULONG>) return kind::count;
  if (is_same_v<T, declared::CK_SLOT_ID> || is_same_v<T, declared::CK_SESSION_HANDLE> ||
      is_same_v<T, declared::CK_OBJECT_HANDLE>)
    return kind::handle;
  if (is_same_v<T, CK_NOTIFY>) return kind::notify;
  if (is_same_v<T, CK_VOID_PTR>) return kind::opaque;
  if (is_same_v<T, CK_BYTE_PTR>) return kind::bytes;
  if (is_same_v<T, CK_ULONG_PTR>) return kind::count_out;
  if (is_same_v<T, CK_ATTRIBUTE_PTR>) return kind::attributes;
  if (is_same_v<T, CK_MECHANISM_PTR>) return kind::mechanism;
  if (is_same_v<T, declared::CK_SLOT_ID_PTR>) return kind::slot_out;
  if (is_same_v<T, declared::CK_MECHANISM_TYPE_PTR>) return kind::mechanisms_out;
  if (is_same_v<T, declared::CK_SESSION_HANDLE_PTR> || is_same_v<T, declared::CK_OBJECT_HANDLE_PTR>)
    return kind::handle_out;
  if (is_same_v<T, CK_FUNCTION_LIST_PTR_PTR>) return kind::function_list_out;
  if (is_same_v<T, CK_INFO_PTR>) return kind::info;
  if (is_same_v<T, CK_SLOT_INFO_PTR>) return kind::slot_info;
  if (is_same_v<T, CK_TOKEN_INFO_PTR>) return kind::token_info;
  if (is_same_v<T, CK_SESSION_INFO_PTR>) return kind::session_info;
  if (is_same_v<T, CK_MECHANISM_INFO_PTR>) return kind::mechanism_info;
  return kind::unknown;
}

template <typename F>
struct kinds_of;
template <typename... P>
struct kinds_of<void(P...)> {
  static constexpr std::array<kind, sizeof...(P)> value = {kind_of<P>()...};
};

constexpr bool is_pointer(kind k) noexcept { return k >= kind::opaque; }

// How one argument shows: its kind, with the argument it pairs with resolved.
enum class show : unsigned char {
  unknown,
  boolean,
  flags,
  user,
  mechanism_type,
  number,
  notify,
  opaque,
  init_args,
  bytes,      // the length is the next argument
  bytes_out,  // the length pointer is the next argument
  label,      // 32 blank-padded bytes, no length
  count_out,
  template_read,  // the count is the next argument
  template_written,
  mechanism,
  slot_list,  // the count pointer is the next argument
  mechanism_list,
  found_handles,  // the room is the next argument, the found count the one after
  handle_out,
  function_list_out,
  info,
  slot_info,
  token_info,
  session_info,
  mechanism_info,
};

struct arg_rule {
  show how = show::unknown;
  bool reads_room = false;  // a length pointer after a buffer or list: the call reads it first
};

// The arguments whose function decides more than their type does.
struct function_rule {
  function_id id;
  size_t index;
  kind of;  // what the table must declare there, so that a changed table stops the build
  show how;
};
constexpr function_rule function_rules[] = {
    {fn_Initialize, 0, kind::opaque, show::init_args},
    {fn_InitToken, 3, kind::bytes, show::label},
    {fn_GetAttributeValue, 2, kind::attributes, show::template_written},
};

template <size_t N>
constexpr std::array<arg_rule, N> resolve(function_id id, const std::array<kind, N> &kinds) {
  const auto at = [&](size_t i) { return i < N ? kinds[i] : kind::none; };
  std::array<arg_rule, N> rules{};
  for (size_t i = 0; i < N; i++) {
    const kind next = at(i + 1);
    show &how = rules[i].how;
    switch (kinds[i]) {
      case kind::unknown:
      case kind::none:
        break;
      case kind::boolean:
        how = show::boolean;
        break;
      case kind::flags:
        how = show::flags;
        break;
      case kind::user:
        how = show::user;
        break;
      case kind::mechanism_type:
        how = show::mechanism_type;
        break;
      case kind::count:
      case kind::handle:
        how = show::number;
        break;
      case kind::notify:
        how = show::notify;
        break;
      case kind::opaque:
        how = show::opaque;
        break;
      case kind::bytes:
        if (next == kind::count) how = show::bytes;
        if (next == kind::count_out) how = show::bytes_out;
        break;
      case kind::count_out:
        how = show::count_out;
        rules[i].reads_room = i > 0 && is_pointer(kinds[i - 1]);
        break;
      case kind::attributes:
        if (next == kind::count) how = show::template_read;
        break;
      case kind::mechanism:
        how = show::mechanism;
        break;
      case kind::slot_out:
        how = next == kind::count_out ? show::slot_list : show::handle_out;
        break;
      case kind::mechanisms_out:
        if (next == kind::count_out) how = show::mechanism_list;
        break;
      case kind::handle_out:
        how = next == kind::count && at(i + 2) == kind::count_out ? show::found_handles
                                                                  : show::handle_out;
        break;
      case kind::function_list_out:
        how = show::function_list_out;
        break;
      case kind::info:
        how = show::info;
        break;
      case kind::slot_info:
        how = show::slot_info;
        break;
      case kind::token_info:
        how = show::token_info;
        break;
      case kind::session_info:
        how = show::session_info;
        break;
      case kind::mechanism_info:
        how = show::mechanism_info;
        break;
    }
  }
  for (const function_rule &row : function_rules) {
    if (row.id != id) continue;
    if (row.index < N && kinds[row.index] == row.of)
      rules[row.index].how = row.how;
    else if (row.index < N)
      rules[row.index].how = show::unknown;
    else
      rules[0].how = show::unknown;
  }
  return rules;
}

template <size_t N>
constexpr bool all_known(const std::array<arg_rule, N> &rules) {
  for (const arg_rule &rule : rules) {
    if (rule.how == show::unknown) return false;
  }
  return true;
}

}  // namespace trace_rules

#endif  // VESSA_MODULE_TRACE_RULES_H
