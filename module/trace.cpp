// The tracing list: one wrapper per function, generated from the function table. Each wrapper
// packs its arguments, calls the list below and formats the line from the parameter list's own
// declared types, so that the 68 lines follow one set of rules:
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
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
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
#include "buffer.h"
#include "constant-names.h"
#include "functions.h"
#include "report.h"
#include "return-codes.h"

namespace {

constinit const CK_FUNCTION_LIST *below_list = nullptr;
constinit int trace_fd = -1;
constinit bool may_raise_sigpipe = false;         // trace_fd is a pipe, FIFO or socket
constinit char trace_name[report_line_max] = "";  // the setting's value, for the stop report

// Guards stopped and the descriptor's file position: one line is written whole, in as many
// writes as the descriptor takes, before the next one starts.
constinit pthread_mutex_t write_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit bool stopped = false;  // a write failed and was reported; no line is written again

// Keeps SIGPIPE blocked for this thread while alive, and takes back a SIGPIPE raised meanwhile
// (a write to a pipe with no reader raises it at the writing thread) unless one was pending
// already: that one is the consumer's.
class sigpipe_held {
 public:
  sigpipe_held() noexcept {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_);
    was_pending_ = pending();
  }
  ~sigpipe_held() {
    if (!was_pending_ && pending()) {
      const timespec now = {0, 0};
      sigtimedwait(&pipe_only_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  sigpipe_held(const sigpipe_held &) = delete;
  sigpipe_held &operator=(const sigpipe_held &) = delete;

 private:
  static bool pending() noexcept {
    sigset_t set;
    return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipe_only_, saved_;
  bool was_pending_ = false;
};

// 0 once all length bytes are written, else the errno of the write that failed. A descriptor
// someone made non-blocking (a shared standard error) is waited for, not given up on.
int write_all(const char *text, size_t length) noexcept {
  while (length > 0) {
    const ssize_t wrote = write(trace_fd, text, length);
    if (wrote > 0) {
      text += wrote;
      length -= static_cast<size_t>(wrote);
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready = {trace_fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else if (wrote == 0 || errno != EINTR) {
      return wrote == 0 ? EIO : errno;
    }
  }
  return 0;
}

void stop(int error) noexcept {
  stopped = true;
  char why[128];
  snprintf(why, sizeof why, "cannot be written: %s; the trace stops", strerror(error));
  sigpipe_held held;  // standard error may be the broken pipe itself
  report("VESSA_MOCK_TRACE", trace_name, why);
}

void write_line(const char *text, size_t length) noexcept {
  pthread_mutex_lock(&write_mutex);
  if (!stopped) {
    int error;
    if (may_raise_sigpipe) {
      sigpipe_held held;
      error = write_all(text, length);
    } else {
      error = write_all(text, length);
    }
    if (error != 0) stop(error);
  }
  pthread_mutex_unlock(&write_mutex);
}

constexpr size_t max_params = 8;

// One declared parameter, pointing into the function's parameter text.
struct param {
  const char *type = "";
  size_t type_length = 0;
};

size_t split_params(const char *text, param *out) noexcept {
  size_t count = 0;
  const char *at = text + 1;  // past "("
  while (*at != ')' && *at != '\0' && count < max_params) {
    while (*at == ' ' || *at == ',') at++;
    const char *type_end = at;
    while (*type_end != ' ' && *type_end != '\0') type_end++;
    out[count].type = at;
    out[count].type_length = static_cast<size_t>(type_end - at);
    count++;
    at = type_end;
    while (*at != ',' && *at != ')' && *at != '\0') at++;
  }
  return count;
}

bool is(const param &p, const char *type) noexcept {
  return strlen(type) == p.type_length && memcmp(p.type, type, p.type_length) == 0;
}

bool is_pointer(const param &p) noexcept {
  return p.type_length > 4 && memcmp(p.type + p.type_length - 4, "_PTR", 4) == 0;
}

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

void add(vessa_buffer *line, const char *text) noexcept { vessa_buffer_add(line, text, -1); }

void add_printf(vessa_buffer *line, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
void add_printf(vessa_buffer *line, const char *format, ...) noexcept {
  char text[64];
  va_list va;
  va_start(va, format);
  int length = vsnprintf(text, sizeof text, format, va);
  va_end(va);
  if (length > 0) vessa_buffer_add(line, text, length < 64 ? length : 63);
}

void add_ulong(vessa_buffer *line, CK_ULONG value) noexcept {
  if (value == static_cast<CK_ULONG>(-1))
    add(line, "-1");
  else
    add_printf(line, "%lu", value);
}

void add_named(vessa_buffer *line, vessa_constant_family family, CK_ULONG value) noexcept {
  const char *name = vessa_constant_name_in(family, value);
  if (name != nullptr)
    add(line, name);
  else
    add_printf(line, "0x%08lX", value);
}

void add_code(vessa_buffer *line, CK_RV rv) noexcept {
  const char *name = return_code_name(rv);
  if (name != nullptr)
    add(line, name);
  else
    add_printf(line, "0x%08lX", rv);
}

// The standard name or the token's own (CKM_MOCK_PREFIX), else the number.
void add_mechanism(vessa_buffer *line, CK_MECHANISM_TYPE type) noexcept {
  const char *name = vessa_mechanism_name(type);
  if (name != nullptr)
    add(line, name);
  else
    add_printf(line, "0x%08lX", type);
}

// A blank-padded text field, quoted, without its padding; other bytes than printable ASCII as
// \xNN, so the line stays one line.
void add_text(vessa_buffer *line, const CK_UTF8CHAR *text, size_t width) noexcept {
  while (width > 0 && text[width - 1] == ' ') width--;
  add(line, "\"");
  for (size_t i = 0; i < width; i++) {
    if (text[i] >= 0x20 && text[i] <= 0x7E)
      vessa_buffer_add(line, &text[i], 1);
    else
      add_printf(line, "\\x%02x", static_cast<unsigned int>(text[i]));
  }
  add(line, "\"");
}

void add_version(vessa_buffer *line, const CK_VERSION &version) noexcept {
  add_printf(line, "%u.%u", version.major, version.minor);
}

void add_pointer(vessa_buffer *line, const void *pointer, const char *given) noexcept {
  add(line, pointer != nullptr ? given : "NULL");
}

// A template in the attribute format, without the count that leads it (the count is an
// argument of its own).
void add_template(vessa_buffer *line, const CK_ATTRIBUTE *attrs, CK_ULONG count) noexcept {
  vessa_buffer text;
  if (!vessa_buffer_init_null(&text, 64)) {
    vessa_buffer_add(line, "[ ... ]", -1);
    return;
  }
  vessa_attrs_format(&text, attrs, count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count));
  if (vessa_buffer_ok(&text)) {
    const char *start = static_cast<const char *>(text.data);
    const char *open = static_cast<const char *>(memchr(start, '[', text.len));
    if (open != nullptr)
      vessa_buffer_add(line, open, static_cast<ssize_t>(text.len - (open - start)));
  } else {
    line->flags |= VESSA_BUFFER_FAILED;
  }
  vessa_buffer_uninit(&text);
}

// C_GetAttributeValue's template after a call that did not fill it all: types and lengths.
void add_template_lengths(vessa_buffer *line, const CK_ATTRIBUTE *attrs, CK_ULONG count) noexcept {
  add(line, "[");
  for (CK_ULONG i = 0; i < count; i++) {
    add(line, i == 0 ? " " : ", ");
    const char *name = vessa_constant_name_in(VESSA_CONSTANT_TYPES, attrs[i].type);
    if (name != nullptr)
      add(line, name);
    else
      add_printf(line, "CKA_0x%08lX", attrs[i].type);
    add(line, " (");
    add_ulong(line, attrs[i].ulValueLen);
    add(line, ")");
  }
  add(line, " ]");
}

void add_init_args(vessa_buffer *line, const CK_C_INITIALIZE_ARGS *args) noexcept {
  add(line, "{ ");
  add_pointer(line, reinterpret_cast<const void *>(args->CreateMutex), "(function)");
  add(line, ", ");
  add_pointer(line, reinterpret_cast<const void *>(args->DestroyMutex), "(function)");
  add(line, ", ");
  add_pointer(line, reinterpret_cast<const void *>(args->LockMutex), "(function)");
  add(line, ", ");
  add_pointer(line, reinterpret_cast<const void *>(args->UnlockMutex), "(function)");
  add_printf(line, ", 0x%lX, ", args->flags);
  add_pointer(line, args->pReserved, "(pointer)");
  add(line, " }");
}

void add_info(vessa_buffer *line, const CK_INFO *info) noexcept {
  add(line, "{ ");
  add_version(line, info->cryptokiVersion);
  add(line, ", ");
  add_text(line, info->manufacturerID, sizeof info->manufacturerID);
  add_printf(line, ", 0x%lX, ", info->flags);
  add_text(line, info->libraryDescription, sizeof info->libraryDescription);
  add(line, ", ");
  add_version(line, info->libraryVersion);
  add(line, " }");
}

void add_slot_info(vessa_buffer *line, const CK_SLOT_INFO *info) noexcept {
  add(line, "{ ");
  add_text(line, info->slotDescription, sizeof info->slotDescription);
  add(line, ", ");
  add_text(line, info->manufacturerID, sizeof info->manufacturerID);
  add_printf(line, ", 0x%lX, ", info->flags);
  add_version(line, info->hardwareVersion);
  add(line, ", ");
  add_version(line, info->firmwareVersion);
  add(line, " }");
}

void add_token_info(vessa_buffer *line, const CK_TOKEN_INFO *info) noexcept {
  add(line, "{ ");
  add_text(line, info->label, sizeof info->label);
  add(line, ", ");
  add_text(line, info->manufacturerID, sizeof info->manufacturerID);
  add(line, ", ");
  add_text(line, info->model, sizeof info->model);
  add(line, ", ");
  add_text(line, info->serialNumber, sizeof info->serialNumber);
  add_printf(line, ", 0x%lX", info->flags);
  for (CK_ULONG count :
       {info->ulMaxSessionCount, info->ulSessionCount, info->ulMaxRwSessionCount,
        info->ulRwSessionCount, info->ulMaxPinLen, info->ulMinPinLen, info->ulTotalPublicMemory,
        info->ulFreePublicMemory, info->ulTotalPrivateMemory, info->ulFreePrivateMemory}) {
    add(line, ", ");
    add_ulong(line, count);
  }
  add(line, ", ");
  add_version(line, info->hardwareVersion);
  add(line, ", ");
  add_version(line, info->firmwareVersion);
  add(line, ", ");
  add_text(line, info->utcTime, sizeof info->utcTime);
  add(line, " }");
}

void add_session_info(vessa_buffer *line, const CK_SESSION_INFO *info) noexcept {
  add(line, "{ ");
  add_ulong(line, info->slotID);
  add(line, ", ");
  add_named(line, VESSA_CONSTANT_STATES, info->state);
  add_printf(line, ", 0x%lX, ", info->flags);
  add_ulong(line, info->ulDeviceError);
  add(line, " }");
}

void add_mechanism_info(vessa_buffer *line, const CK_MECHANISM_INFO *info) noexcept {
  add(line, "{ ");
  add_ulong(line, info->ulMinKeySize);
  add(line, ", ");
  add_ulong(line, info->ulMaxKeySize);
  add_printf(line, ", 0x%lX }", info->flags);
}

// One call's arguments, the capacities it was given and, once it returned, its line.
class traced_call {
 public:
  traced_call(function_id id, const uintptr_t *values, size_t count) noexcept
      : id_(id), values_(values), count_(split_params(function_params[id], params_)) {
    if (count_ > count) count_ = count;
    // A length pointer after a buffer or list carries the caller's room in; the call reads it.
    for (size_t i = 1; i < count_; i++) {
      if (is(params_[i], "CK_ULONG_PTR") && values_[i] != 0 && is_pointer(params_[i - 1]) &&
          values_[i - 1] != 0) {
        given_[i] = *as<CK_ULONG>(values_[i]);
        has_given_[i] = true;
      }
    }
  }

  void finish(CK_RV rv) noexcept {
    const int saved_errno = errno;
    vessa_buffer line;
    if (vessa_buffer_init_null(&line, 128)) {
      add(&line, function_names[id_]);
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

 private:
  const param &type(size_t i) const noexcept {
    static const param none;
    return i < count_ ? params_[i] : none;
  }

  // The count an output length pointer holds: as the call left it when it answered, else the
  // room given; false when neither is known.
  bool count_at(size_t i, CK_RV rv, CK_ULONG *count) const noexcept {
    if (i >= count_ || values_[i] == 0) return false;
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
      *count = *as<CK_ULONG>(values_[i]);
      return true;
    }
    if (!has_given_[i]) return false;
    *count = given_[i];
    return true;
  }

  void add_argument(vessa_buffer *line, size_t i, CK_RV rv) const noexcept {
    const param &p = params_[i];
    const param &next = type(i + 1);
    const uintptr_t v = values_[i];
    const bool ok = rv == CKR_OK;
    if (is(p, "CK_BBOOL")) {
      add(line, v == CK_TRUE ? "CK_TRUE" : v == CK_FALSE ? "CK_FALSE" : "?");
    } else if (is(p, "CK_FLAGS")) {
      add_printf(line, "0x%lX", static_cast<CK_ULONG>(v));
    } else if (is(p, "CK_USER_TYPE")) {
      add_named(line, VESSA_CONSTANT_USERS, v);
    } else if (is(p, "CK_MECHANISM_TYPE")) {
      add_mechanism(line, v);
    } else if (is(p, "CK_ULONG") || is(p, "CK_SLOT_ID") || is(p, "CK_SESSION_HANDLE") ||
               is(p, "CK_OBJECT_HANDLE")) {
      add_ulong(line, v);
    } else if (is(p, "CK_NOTIFY")) {
      add_pointer(line, reinterpret_cast<const void *>(v), "(function)");
    } else if (v == 0) {
      add(line, "NULL");
    } else if (is(p, "CK_VOID_PTR")) {
      if (id_ == fn_Initialize)
        add_init_args(line, as<CK_C_INITIALIZE_ARGS>(v));
      else
        add(line, "(pointer)");
    } else if (is(p, "CK_BYTE_PTR") || is(p, "CK_UTF8CHAR_PTR")) {
      add_bytes(line, i, rv, next);
    } else if (is(p, "CK_ULONG_PTR")) {
      CK_ULONG count;
      if (count_at(i, rv, &count)) {
        add(line, "&");
        add_ulong(line, count);
      } else {
        add(line, "&?");
      }
    } else if (is(p, "CK_ATTRIBUTE_PTR") && is(next, "CK_ULONG")) {
      const CK_ULONG count = values_[i + 1];
      if (id_ != fn_GetAttributeValue || ok)
        add_template(line, as<CK_ATTRIBUTE>(v), count);
      else
        add_template_lengths(line, as<CK_ATTRIBUTE>(v), count);
    } else if (is(p, "CK_MECHANISM_PTR")) {
      const CK_MECHANISM *mechanism = as<CK_MECHANISM>(v);
      add(line, "{ ");
      add_mechanism(line, mechanism->mechanism);
      add(line, ", ");
      if (mechanism->pParameter == nullptr)
        add(line, "NULL");
      else
        add_printf(line, "(%lu bytes)", mechanism->ulParameterLen);
      add(line, ", ");
      add_ulong(line, mechanism->ulParameterLen);
      add(line, " }");
    } else if ((is(p, "CK_SLOT_ID_PTR") || is(p, "CK_MECHANISM_TYPE_PTR")) &&
               is(next, "CK_ULONG_PTR")) {
      add_list(line, as<CK_ULONG>(v), i + 1, rv, is(p, "CK_MECHANISM_TYPE_PTR"));
    } else if (is(p, "CK_OBJECT_HANDLE_PTR") && is(next, "CK_ULONG")) {
      // C_FindObjects: room for the count after it; the found count in the pointer after that.
      const CK_ULONG room = values_[i + 1];
      if (ok && i + 2 < count_ && values_[i + 2] != 0) {
        CK_ULONG found = *as<CK_ULONG>(values_[i + 2]);
        add_items(line, as<CK_ULONG>(v), found < room ? found : room, false);
      } else {
        add_printf(line, "(room for %lu)", room);
      }
    } else if (!ok) {
      add(line, "&?");
    } else if (is(p, "CK_SLOT_ID_PTR") || is(p, "CK_SESSION_HANDLE_PTR") ||
               is(p, "CK_OBJECT_HANDLE_PTR")) {
      add(line, "&");
      add_ulong(line, *as<CK_ULONG>(v));
    } else if (is(p, "CK_FUNCTION_LIST_PTR_PTR")) {
      add(line, "&(list)");
    } else if (is(p, "CK_INFO_PTR")) {
      add_info(line, as<CK_INFO>(v));
    } else if (is(p, "CK_SLOT_INFO_PTR")) {
      add_slot_info(line, as<CK_SLOT_INFO>(v));
    } else if (is(p, "CK_TOKEN_INFO_PTR")) {
      add_token_info(line, as<CK_TOKEN_INFO>(v));
    } else if (is(p, "CK_SESSION_INFO_PTR")) {
      add_session_info(line, as<CK_SESSION_INFO>(v));
    } else if (is(p, "CK_MECHANISM_INFO_PTR")) {
      add_mechanism_info(line, as<CK_MECHANISM_INFO>(v));
    } else {
      add(line, "?");  // a type the rules above do not know; the tests look for it
    }
  }

  // A byte string: its length, from the count after it, or from the length pointer after it
  // once the call answered CKR_OK (an output), or the room given otherwise.
  void add_bytes(vessa_buffer *line, size_t i, CK_RV rv, const param &next) const noexcept {
    if (is(next, "CK_ULONG")) {
      add_printf(line, "(%lu bytes)", static_cast<CK_ULONG>(values_[i + 1]));
    } else if (is(next, "CK_ULONG_PTR")) {
      if (rv == CKR_OK && values_[i + 1] != 0)
        add_printf(line, "(%lu bytes)", *as<CK_ULONG>(values_[i + 1]));
      else if (has_given_[i + 1])
        add_printf(line, "(room for %lu bytes)", given_[i + 1]);
      else
        add(line, "(buffer)");
    } else {
      add(line, "(32 bytes)");  // C_InitToken's label, blank-padded to 32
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
      add_printf(line, "(room for %lu)", given_[count_index]);
    } else {
      add(line, "(buffer)");
    }
  }

  static void add_items(vessa_buffer *line, const CK_ULONG *items, CK_ULONG count,
                        bool mechanisms) noexcept {
    add(line, "[");
    for (CK_ULONG i = 0; i < count; i++) {
      add(line, i == 0 ? " " : ", ");
      if (mechanisms)
        add_mechanism(line, items[i]);
      else
        add_ulong(line, items[i]);
    }
    add(line, " ]");
  }

  function_id id_;
  const uintptr_t *values_;
  param params_[max_params];
  size_t count_;
  CK_ULONG given_[max_params] = {};
  bool has_given_[max_params] = {};
};

#define VESSA_TRACE_WRAPPER(name, params, args)                \
  CK_RV trace_C_##name params noexcept {                       \
    const auto values = pack args;                             \
    traced_call call{fn_##name, values.data(), values.size()}; \
    const CK_RV rv = below_list->C_##name args;                \
    call.finish(rv);                                           \
    return rv;                                                 \
  }
VESSA_CK_FUNCTIONS(VESSA_TRACE_WRAPPER)
#undef VESSA_TRACE_WRAPPER

}  // namespace

int trace_open(const char *path, bool *created) noexcept {
  *created = false;
  snprintf(trace_name, sizeof trace_name, "%s", path);
  if (strcmp(path, "stderr") == 0) return 2;
  // O_NONBLOCK: a FIFO nobody reads fails at once (ENXIO) instead of holding the load.
  const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  // Created here, or there already; a name removed in between is tried again.
  for (int tries = 0; fd < 0 && tries < 3; tries++) {
    fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      *created = true;
    } else if (errno == EEXIST) {
      fd = open(path, flags);
      if (fd < 0 && errno != ENOENT) return -1;
    } else {
      return -1;
    }
  }
  // A name that is there yet never found (a dangling symbolic link): opened through it, as
  // O_CREAT does, and never removed.
  if (fd < 0) fd = open(path, flags | O_CREAT, 0666);
  if (fd < 0) return -1;
  // Writes block: a full pipe holds the writer instead of losing its line.
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

void trace_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, int fd) noexcept {
  below_list = below;
  trace_fd = fd;
  struct stat status;
  may_raise_sigpipe =
      fstat(fd, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  list->version = below->version;
#define VESSA_TRACE_SLOT(name, params, args) list->C_##name = trace_C_##name;
  VESSA_CK_FUNCTIONS(VESSA_TRACE_SLOT)
#undef VESSA_TRACE_SLOT
}

void trace_before_fork() noexcept { pthread_mutex_lock(&write_mutex); }
void trace_after_fork() noexcept { pthread_mutex_unlock(&write_mutex); }
