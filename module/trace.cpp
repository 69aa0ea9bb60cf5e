// The tracing list: one wrapper per function, generated from the function table, that calls the
// list below and writes one line naming the function, its arguments and the code it answered.
// How each argument shows follows from its declared type, decided when the module is built:
//
//   - numbers and handles in decimal (all ones as -1), flags in hexadecimal, CK_BBOOL,
//     CK_USER_TYPE and mechanism types by name; a null pointer as NULL;
//   - byte strings (data, signatures, PINs, labels) as their length alone: "(4 bytes)";
//   - an output the call writes (a count, a handle, a structure, a list) only as the call left
//     it: counts also on CKR_BUFFER_TOO_SMALL, everything else on CKR_OK; otherwise "&?" (or
//     the room the caller gave, for buffers and lists);
//   - templates the call reads in the project's attribute format; C_GetAttributeValue's
//     template, which the call writes, by type and length, and with its values on CKR_OK.
// Nothing is read that the call itself would not read, or past a length.
#include "trace.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <type_traits>

#include "attrs-format.h"
#include "attrs.h"
#include "buffer.h"
#include "constant-names.h"
#include "format.h"
#include "functions.h"
#include "return-codes.h"
#include "trace-rules.h"
#include "trace-sink.h"

namespace {

constinit const CK_FUNCTION_LIST *below_list = nullptr;

using namespace trace_rules;

// ---------------------------------------------------------------------------------------------
// The line.

template <typename T>
uintptr_t bits(T value) noexcept {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(value);
  else
    return static_cast<uintptr_t>(value);
}

template <typename... T>
std::array<uintptr_t, sizeof...(T)> pack(T... values) noexcept {
  return {bits(values)...};
}

template <typename T>
const T *as(uintptr_t value) noexcept {
  return reinterpret_cast<const T *>(value);
}

// A text the line is built of, its length known when the module is built; add_name for the
// names the tables hand out.
template <size_t N>
void add(vessa_buffer *line, const char (&text)[N]) noexcept {
  vessa_buffer_add(line, text, static_cast<ssize_t>(N - 1));
}
void add_name(vessa_buffer *line, const char *text) noexcept { vessa_buffer_add(line, text, -1); }

// "(N bytes)", "(room for N bytes)", "(room for N)": N in plain decimal.
void add_bytes(vessa_buffer *line, const char *before, CK_ULONG n, const char *after) noexcept {
  add_name(line, before);
  vessa_format_decimal(line, n);
  add_name(line, after);
}

void add_code(vessa_buffer *line, CK_RV rv) noexcept {
  const char *name = return_code_name(rv);
  if (name != nullptr)
    add_name(line, name);
  else
    vessa_format_hex(line, rv, 8);
}

// The token's own mechanisms are vendor values no standard table names.
void add_mechanism(vessa_buffer *line, CK_MECHANISM_TYPE type) noexcept {
  const char *name = vessa_mechanism_name(type);
  if (name != nullptr)
    add_name(line, name);
  else
    vessa_format_hex(line, type, 8);
}

// A template in the attribute format, rendered straight into the line, without the count that
// leads it there (the count is an argument of its own). The class decides whether CKA_VALUE
// shows, wherever it stands in the array.
void add_template(vessa_buffer *line, const CK_ATTRIBUTE *attrs, CK_ULONG count) noexcept {
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  CK_ULONG klass;
  if (!vessa_attrs_findn_ulong(const_cast<CK_ATTRIBUTE *>(attrs), count, CKA_CLASS, &klass))
    klass = CKA_INVALID;
  add(line, "[");
  for (CK_ULONG i = 0; i < count; i++) {
    add_name(line, i == 0 ? " " : ", ");
    vessa_attr_format(line, &attrs[i], klass);
  }
  add(line, " ]");
}

// C_GetAttributeValue's template after a call that did not fill it all: types and lengths.
void add_template_lengths(vessa_buffer *line, const CK_ATTRIBUTE *attrs, CK_ULONG count) noexcept {
  add(line, "[");
  for (CK_ULONG i = 0; i < count; i++) {
    add_name(line, i == 0 ? " " : ", ");
    const char *name = vessa_constant_name_in(VESSA_CONSTANT_TYPES, attrs[i].type);
    if (name != nullptr) {
      add_name(line, name);
    } else {
      add(line, "CKA_");
      vessa_format_hex(line, attrs[i].type, 8);
    }
    add(line, " (");
    vessa_format_ulong(line, attrs[i].ulValueLen);
    add(line, ")");
  }
  add(line, " ]");
}

void add_items(vessa_buffer *line, const CK_ULONG *items, CK_ULONG count,
               bool mechanisms) noexcept {
  add(line, "[");
  for (CK_ULONG i = 0; i < count; i++) {
    add_name(line, i == 0 ? " " : ", ");
    if (mechanisms)
      add_mechanism(line, items[i]);
    else
      vessa_format_ulong(line, items[i]);
  }
  add(line, " ]");
}

// One call's arguments, the capacities it was given and, once it returned, its line.
class traced_call {
 public:
  traced_call(function_id id, const arg_rule *rules, const uintptr_t *values, size_t count) noexcept
      : id_(id), rules_(rules), values_(values), count_(count) {
    for (size_t i = 1; i < count_; i++) {
      if (rules_[i].reads_room && values_[i] != 0 && values_[i - 1] != 0) {
        given_[i] = *as<CK_ULONG>(values_[i]);
        has_given_[i] = true;
      }
    }
  }

  void finish(CK_RV rv) noexcept {
    const int saved_errno = errno;
    vessa_buffer line;
    if (vessa_buffer_init_null(&line, 128)) {
      add_name(&line, function_names[id_]);
      add(&line, "(");
      for (size_t i = 0; i < count_; i++) {
        if (i > 0) add(&line, ", ");
        add_argument(&line, i, rv);
      }
      add(&line, ") = ");
      add_code(&line, rv);
      add(&line, "\n");
    }
    if (vessa_buffer_ok(&line)) {
      trace_write_line(static_cast<const char *>(line.data), line.len);
    } else {
      // Out of memory: the name and the code still make a line.
      char text[128];
      const char *name = return_code_name(rv);
      int length =
          name != nullptr
              ? snprintf(text, sizeof text, "%s(...) = %s\n", function_names[id_], name)
              : snprintf(text, sizeof text, "%s(...) = 0x%08lX\n", function_names[id_], rv);
      if (length > 0) trace_write_line(text, static_cast<size_t>(length));
    }
    vessa_buffer_uninit(&line);
    errno = saved_errno;
  }

  static constexpr size_t max_params = 8;

 private:
  // The count an output length pointer holds: as the call left it when it answered, else the
  // room given; false when neither is known.
  bool count_at(size_t i, CK_RV rv, CK_ULONG *count) const noexcept {
    if (values_[i] == 0) return false;
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
      *count = *as<CK_ULONG>(values_[i]);
      return true;
    }
    if (!has_given_[i]) return false;
    *count = given_[i];
    return true;
  }

  void add_argument(vessa_buffer *line, size_t i, CK_RV rv) const noexcept {
    const show how = rules_[i].how;
    const uintptr_t v = values_[i];
    const bool ok = rv == CKR_OK;
    // Values first: a zero is a number, not a null pointer.
    switch (how) {
      case show::boolean:
        add_name(line, v == CK_TRUE ? "CK_TRUE" : v == CK_FALSE ? "CK_FALSE" : "?");
        return;
      case show::flags:
        vessa_format_hex(line, static_cast<CK_ULONG>(v), 1);
        return;
      case show::user:
        vessa_format_constant_in(line, VESSA_CONSTANT_USERS, v);
        return;
      case show::mechanism_type:
        add_mechanism(line, v);
        return;
      case show::count:
      case show::handle:
        vessa_format_ulong(line, v);
        return;
      case show::notify:
        add_name(line, v != 0 ? "(function)" : "NULL");
        return;
      default:
        break;
    }
    if (v == 0) {
      add(line, "NULL");
      return;
    }
    // What the caller gave, shown whatever the call answered.
    switch (how) {
      case show::opaque:
        add(line, "(pointer)");
        return;
      case show::init_args:
        vessa_format_init_args(line, as<CK_C_INITIALIZE_ARGS>(v));
        return;
      case show::bytes:
        add_bytes(line, "(", static_cast<CK_ULONG>(values_[i + 1]), " bytes)");
        return;
      case show::bytes_out:
        if (ok && values_[i + 1] != 0)
          add_bytes(line, "(", *as<CK_ULONG>(values_[i + 1]), " bytes)");
        else if (has_given_[i + 1])
          add_bytes(line, "(room for ", given_[i + 1], " bytes)");
        else
          add(line, "(buffer)");
        return;
      case show::label:
        add(line, "(32 bytes)");
        return;
      case show::count_out: {
        CK_ULONG count;
        if (count_at(i, rv, &count)) {
          add(line, "&");
          vessa_format_ulong(line, count);
        } else {
          add(line, "&?");
        }
        return;
      }
      case show::template_read:
        add_template(line, as<CK_ATTRIBUTE>(v), values_[i + 1]);
        return;
      case show::template_written:
        if (ok)
          add_template(line, as<CK_ATTRIBUTE>(v), values_[i + 1]);
        else
          add_template_lengths(line, as<CK_ATTRIBUTE>(v), values_[i + 1]);
        return;
      case show::mechanism: {
        const CK_MECHANISM *mechanism = as<CK_MECHANISM>(v);
        add(line, "{ ");
        add_mechanism(line, mechanism->mechanism);
        add(line, ", ");
        if (mechanism->pParameter == nullptr)
          add(line, "NULL");
        else
          add_bytes(line, "(", mechanism->ulParameterLen, " bytes)");
        add(line, ", ");
        vessa_format_ulong(line, mechanism->ulParameterLen);
        add(line, " }");
        return;
      }
      case show::slot_list:
      case show::mechanism_list:
        add_list(line, as<CK_ULONG>(v), i + 1, rv, how == show::mechanism_list);
        return;
      case show::found_handles: {
        const CK_ULONG room = values_[i + 1];
        if (ok && values_[i + 2] != 0) {
          const CK_ULONG found = *as<CK_ULONG>(values_[i + 2]);
          add_items(line, as<CK_ULONG>(v), found < room ? found : room, false);
        } else {
          add_bytes(line, "(room for ", room, ")");
        }
        return;
      }
      default:
        break;
    }
    // Outputs alone: only a call that answered CKR_OK wrote them.
    if (!ok) {
      add(line, "&?");
      return;
    }
    switch (how) {
      case show::handle_out:
        add(line, "&");
        vessa_format_ulong(line, *as<CK_ULONG>(v));
        return;
      case show::function_list_out:
        add(line, "&(list)");
        return;
      case show::info:
        vessa_format_info(line, as<CK_INFO>(v));
        return;
      case show::slot_info:
        vessa_format_slot_info(line, as<CK_SLOT_INFO>(v));
        return;
      case show::token_info:
        vessa_format_token_info(line, as<CK_TOKEN_INFO>(v));
        return;
      case show::session_info:
        vessa_format_session_info(line, as<CK_SESSION_INFO>(v));
        return;
      case show::mechanism_info:
        vessa_format_mechanism_info(line, as<CK_MECHANISM_INFO>(v));
        return;
      default:
        add(line, "?");  // every rule is handled above; the tests look for "?"
        return;
    }
  }

  void add_list(vessa_buffer *line, const CK_ULONG *items, size_t count_index, CK_RV rv,
                bool mechanisms) const noexcept {
    if (rv == CKR_OK) {
      CK_ULONG count = *as<CK_ULONG>(values_[count_index]);
      // Never past the room given.
      if (has_given_[count_index] && count > given_[count_index]) count = given_[count_index];
      add_items(line, items, count, mechanisms);
    } else if (has_given_[count_index]) {
      add_bytes(line, "(room for ", given_[count_index], ")");
    } else {
      add(line, "(buffer)");
    }
  }

  function_id id_;
  const arg_rule *rules_;
  const uintptr_t *values_;
  size_t count_;
  CK_ULONG given_[max_params] = {};
  bool has_given_[max_params] = {};
};

#define VESSA_TRACE_WRAPPER(name, params, args)                                            \
  constexpr auto rules_##name = resolve(fn_##name, declared_shows<declared::name>::value); \
  static_assert(all_known(rules_##name), "C_" #name ": a parameter no trace rule shows");  \
  static_assert(rules_##name.size() <= traced_call::max_params);                           \
  CK_RV trace_C_##name params noexcept {                                                   \
    const auto values = pack args;                                                         \
    traced_call call{fn_##name, rules_##name.data(), values.data(), values.size()};        \
    const CK_RV rv = below_list->C_##name args;                                            \
    call.finish(rv);                                                                       \
    return rv;                                                                             \
  }
VESSA_CK_FUNCTIONS(VESSA_TRACE_WRAPPER)
#undef VESSA_TRACE_WRAPPER

}  // namespace

void trace_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, int fd) noexcept {
  below_list = below;
  trace_sink_use(fd);
  list->version = below->version;
#define VESSA_TRACE_SLOT(name, params, args) list->C_##name = trace_C_##name;
  VESSA_CK_FUNCTIONS(VESSA_TRACE_SLOT)
#undef VESSA_TRACE_SLOT
}
