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
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <type_traits>

#include "attrs-format.h"
#include "attrs.h"
#include "buffer.h"
#include "compat.h"
#include "constant-names.h"
#include "format.h"
#include "functions.h"
#include "report.h"
#include "return-codes.h"

namespace {

constinit const CK_FUNCTION_LIST *below_list = nullptr;
constinit int trace_fd = -1;
constinit int opened_fd = -1;  // the descriptor trace_open opened, if any: the trace's to close
constinit bool may_raise_sigpipe = false;  // trace_fd is a pipe, FIFO or socket
// The setting's value, for the stop report: a copy of at most report_line_max - 1 bytes, made
// when the trace is opened.
constinit char *trace_name = nullptr;

// How the lines of several threads stay apart, by the kind of descriptor, decided when the trace
// is built:
//   - a regular file: each line is one write() and takes no lock, since the kernel writes it in
//     one piece, at the end of the file or at the offset the descriptor shares, beside the
//     writes of other threads; they wait for nothing but the write itself;
//   - a pipe or FIFO, which writes PIPE_BUF bytes in one piece: a line that long at most is one
//     write() under the read side of line_lock, so that such lines go side by side, and a longer
//     one is written in as many writes as the pipe takes under the write side;
//   - anything else (a terminal, a socket, a device): every line under the write side.
// Either way a line is in the kernel before its call returns, so a consumer that crashes just
// after loses none, and a thread's lines come in the order of its calls. A line that one write
// left short is finished by more (to a regular file only a full disk or a file size limit does
// that, and lines of other threads may then come before its rest).
enum class line_locking : unsigned char { none, pipe, every_line };
constinit line_locking locking = line_locking::every_line;

#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
// A steady stream of short lines must not keep a long one waiting for ever: with glibc, writers
// first.
#define TRACE_RWLOCK_INITIALIZER PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#else
#define TRACE_RWLOCK_INITIALIZER PTHREAD_RWLOCK_INITIALIZER
#endif
constinit pthread_rwlock_t line_lock = TRACE_RWLOCK_INITIALIZER;

// A write failed and was reported; no line is written again. Set once, by the first write that
// failed.
constinit bool stopped = false;

// One write() of length bytes (at least one): the count written, or minus the errno of the
// write that failed. A descriptor someone made non-blocking (a shared standard error) is waited
// for, not given up on.
ssize_t write_once(const char *text, size_t length) noexcept {
  for (;;) {
    const ssize_t wrote = write(trace_fd, text, length);
    if (wrote > 0) return wrote;
    if (wrote == 0) return -EIO;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready = {trace_fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return -errno;
    }
  }
}

// 0 once all length bytes are written, else the errno of the write that failed.
int write_all(const char *text, size_t length) noexcept {
  while (length > 0) {
    const ssize_t wrote = write_once(text, length);
    if (wrote < 0) return static_cast<int>(-wrote);
    text += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return 0;
}

void stop(int error) noexcept {
  if (__atomic_exchange_n(&stopped, true, __ATOMIC_RELAXED)) return;  // another said so first
  char why[128];
  snprintf(why, sizeof why, "cannot be written: %s; the trace stops", strerror(error));
  report("VESSA_MOCK_TRACE", trace_name, why);  // standard error may be the broken pipe itself
}

void write_held(const char *text, size_t length) noexcept {
  const bool alone =
      locking == line_locking::every_line || (locking == line_locking::pipe && length > PIPE_BUF);
  if (alone)
    pthread_rwlock_wrlock(&line_lock);
  else if (locking == line_locking::pipe)
    pthread_rwlock_rdlock(&line_lock);
  const int error = write_all(text, length);
  if (locking != line_locking::none) pthread_rwlock_unlock(&line_lock);
  if (error != 0) stop(error);
}

void write_line(const char *text, size_t length) noexcept {
  if (__atomic_load_n(&stopped, __ATOMIC_RELAXED)) return;
  if (may_raise_sigpipe) {
    sigpipe_held held;
    write_held(text, length);
  } else {
    write_held(text, length);
  }
}

// ---------------------------------------------------------------------------------------------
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
      write_line(static_cast<const char *>(line.data), line.len);
    } else {
      // Out of memory: the name and the code still make a line.
      char text[128];
      const char *name = return_code_name(rv);
      int length =
          name != nullptr
              ? snprintf(text, sizeof text, "%s(...) = %s\n", function_names[id_], name)
              : snprintf(text, sizeof text, "%s(...) = 0x%08lX\n", function_names[id_], rv);
      if (length > 0) write_line(text, static_cast<size_t>(length));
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
      case show::number:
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

#define VESSA_TRACE_WRAPPER(name, params, args)                                           \
  constexpr auto rules_##name = resolve(fn_##name, kinds_of<declared::name>::value);      \
  static_assert(all_known(rules_##name), "C_" #name ": a parameter no trace rule shows"); \
  static_assert(rules_##name.size() <= traced_call::max_params);                          \
  CK_RV trace_C_##name params noexcept {                                                  \
    const auto values = pack args;                                                        \
    traced_call call{fn_##name, rules_##name.data(), values.data(), values.size()};       \
    const CK_RV rv = below_list->C_##name args;                                           \
    call.finish(rv);                                                                      \
    return rv;                                                                            \
  }
VESSA_CK_FUNCTIONS(VESSA_TRACE_WRAPPER)
#undef VESSA_TRACE_WRAPPER

}  // namespace

int trace_open(const char *path, bool *created) noexcept {
  *created = false;
  size_t length = strlen(path);
  if (length > report_line_max - 1) length = report_line_max - 1;
  free(trace_name);
  trace_name = static_cast<char *>(vessa::compat::mem_alloc(length + 1));
  if (trace_name == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(trace_name, path, length);
  trace_name[length] = '\0';
  if (strcmp(path, "stderr") == 0) return 2;
  // O_NONBLOCK: a FIFO nobody reads fails at once (ENXIO) instead of holding the load.
  const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  // Created here, or there already; a name removed in between is tried again.
  for (int tries = 0; fd < 0 && tries < 3; tries++) {
    fd = openat(AT_FDCWD, path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      *created = true;
    } else if (errno == EEXIST) {
      fd = openat(AT_FDCWD, path, flags);
      if (fd < 0 && errno != ENOENT) return -1;
    } else {
      return -1;
    }
  }
  // A name that is there yet never found (a dangling symbolic link): opened through it, as
  // O_CREAT does, and never removed.
  if (fd < 0) fd = openat(AT_FDCWD, path, flags | O_CREAT, 0666);
  if (fd < 0) return -1;
  // Writes block: a full pipe holds the writer instead of losing its line.
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  opened_fd = fd;
  return fd;
}

void trace_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, int fd) noexcept {
  below_list = below;
  trace_fd = fd;
  struct stat status;
  const bool known = fstat(fd, &status) == 0;
  may_raise_sigpipe = !known || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  locking = !known                     ? line_locking::every_line
            : S_ISREG(status.st_mode)  ? line_locking::none
            : S_ISFIFO(status.st_mode) ? line_locking::pipe
                                       : line_locking::every_line;
  list->version = below->version;
#define VESSA_TRACE_SLOT(name, params, args) list->C_##name = trace_C_##name;
  VESSA_CK_FUNCTIONS(VESSA_TRACE_SLOT)
#undef VESSA_TRACE_SLOT
}

void trace_close() noexcept {
  if (opened_fd >= 0) close(opened_fd);
  opened_fd = -1;
}

void trace_release() noexcept {
  trace_close();
  trace_fd = -1;
  free(trace_name);
  trace_name = nullptr;
}

// A line a thread of the parent was writing at the fork is that thread's, in the parent: the
// child has nothing of it but the lock, which may be held. A reader-writer lock cannot be taken
// across the fork and let go in the child (glibc knows its writer by thread id, and the child's
// differs), so the child starts it anew, as its initialiser leaves it.
void trace_after_fork_in_child() noexcept {
  static constexpr pthread_rwlock_t new_lock = TRACE_RWLOCK_INITIALIZER;
  memcpy(&line_lock, &new_lock, sizeof line_lock);
}
