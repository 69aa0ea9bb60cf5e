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

// How one argument shows. The trait below gives each declared type the value its type alone
// decides; `resolve` then settles those whose neighbour decides (a buffer's length, a list's
// count) and the arguments a function's own row names.
enum class show : unsigned char {
  unknown,
  none,  // past the last parameter
  boolean,
  flags,
  user,
  mechanism_type,
  count,   // CK_ULONG: a length or a count, shown as its number
  handle,  // a slot, session or object, shown as its number
  notify,
  opaque,  // CK_VOID_PTR; this value and all after it are pointers
  init_args,
  bytes,      // CK_BYTE_PTR and CK_UTF8CHAR_PTR, one C type; the length is the next argument
  bytes_out,  // the length pointer is the next argument
  label,      // 32 blank-padded bytes, no length
  count_out,
  template_read,  // the count is the next argument
  template_written,
  mechanism,
  slot_list,       // the count pointer is the next argument; alone, the one slot written
  mechanism_list,  // the count pointer is the next argument
  handle_out,
  found_handles,  // the room is the next argument, the found count the one after
  function_list_out,
  info,
  slot_info,
  token_info,
  session_info,
  mechanism_info,
};

// The trait: each declared type's show; a type no row names stops the build below.
template <typename T>
constexpr show declared_show() {
  using std::is_same_v;
  if (is_same_v<T, CK_BBOOL>) return show::boolean;
  if (is_same_v<T, declared::CK_FLAGS>) return show::flags;
  if (is_same_v<T, declared::CK_USER_TYPE>) return show::user;
  if (is_same_v<T, declared::CK_MECHANISM_TYPE>) return show::mechanism_type;
  if (is_same_v<T, CK_ULONG>) return show::count;
  if (is_same_v<T, declared::CK_SLOT_ID> || is_same_v<T, declared::CK_SESSION_HANDLE> ||
      is_same_v<T, declared::CK_OBJECT_HANDLE>)
    return show::handle;
  if (is_same_v<T, CK_NOTIFY>) return show::notify;
  if (is_same_v<T, CK_VOID_PTR>) return show::opaque;
  if (is_same_v<T, CK_BYTE_PTR>) return show::bytes;
  if (is_same_v<T, CK_ULONG_PTR>) return show::count_out;
  if (is_same_v<T, CK_ATTRIBUTE_PTR>) return show::template_read;
  if (is_same_v<T, CK_MECHANISM_PTR>) return show::mechanism;
  if (is_same_v<T, declared::CK_SLOT_ID_PTR>) return show::slot_list;
  if (is_same_v<T, declared::CK_MECHANISM_TYPE_PTR>) return show::mechanism_list;
  if (is_same_v<T, declared::CK_SESSION_HANDLE_PTR> || is_same_v<T, declared::CK_OBJECT_HANDLE_PTR>)
    return show::handle_out;
  if (is_same_v<T, CK_FUNCTION_LIST_PTR_PTR>) return show::function_list_out;
  if (is_same_v<T, CK_INFO_PTR>) return show::info;
  if (is_same_v<T, CK_SLOT_INFO_PTR>) return show::slot_info;
  if (is_same_v<T, CK_TOKEN_INFO_PTR>) return show::token_info;
  if (is_same_v<T, CK_SESSION_INFO_PTR>) return show::session_info;
  if (is_same_v<T, CK_MECHANISM_INFO_PTR>) return show::mechanism_info;
  return show::unknown;
}

template <typename F>
struct declared_shows;
template <typename... P>
struct declared_shows<void(P...)> {
  static constexpr std::array<show, sizeof...(P)> value = {declared_show<P>()...};
};

constexpr bool is_pointer(show how) noexcept { return how >= show::opaque; }

struct arg_rule {
  show how = show::unknown;
  bool reads_room = false;  // a length pointer after a buffer or list: the call reads it first
};

// The arguments whose function decides more than their type does.
struct function_rule {
  function_id id;
  size_t index;
  show declared;  // what the table must declare there, so that a changed table stops the build
  show how;
};
constexpr function_rule function_rules[] = {
    {fn_Initialize, 0, show::opaque, show::init_args},
    {fn_InitToken, 3, show::bytes, show::label},
    {fn_GetAttributeValue, 2, show::template_read, show::template_written},
};

// The declared shows settled by their neighbours: a pointer without the neighbour it needs
// shows as unknown, which stops the build.
template <size_t N>
constexpr std::array<arg_rule, N> resolve(function_id id, const std::array<show, N> &declared) {
  const auto at = [&](size_t i) { return i < N ? declared[i] : show::none; };
  std::array<arg_rule, N> rules{};
  for (size_t i = 0; i < N; i++) {
    const show next = at(i + 1);
    show &how = rules[i].how;
    how = declared[i];
    switch (declared[i]) {
      case show::none:
        how = show::unknown;
        break;
      case show::bytes:
        how = next == show::count       ? show::bytes
              : next == show::count_out ? show::bytes_out
                                        : show::unknown;
        break;
      case show::count_out:
        rules[i].reads_room = i > 0 && is_pointer(declared[i - 1]);
        break;
      case show::template_read:
        if (next != show::count) how = show::unknown;
        break;
      case show::mechanism_list:
        if (next != show::count_out) how = show::unknown;
        break;
      case show::slot_list:
        if (next != show::count_out) how = show::handle_out;
        break;
      case show::handle_out:
        if (next == show::count && at(i + 2) == show::count_out) how = show::found_handles;
        break;
      default:
        break;
    }
  }
  for (const function_rule &row : function_rules) {
    if (row.id != id) continue;
    if (row.index < N && declared[row.index] == row.declared)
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
