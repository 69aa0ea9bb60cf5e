#include "debug.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
// Strict mode: every precondition report is followed by abort(). Only vessa_debug_init sets it.
constinit bool debug_strict = false;
}  // namespace

constinit int vessa_debug_current_flags = ~0;

constinit locale_t vessa_message_locale = (locale_t)0;

namespace vessa::debug {
using error_text_fn = char *(*)(int errnum, locale_t locale);
constinit error_text_fn error_text = strerror_l;
}  // namespace vessa::debug

namespace {

// The debug categories in order, ended by { NULL, 0 }.
constexpr vessa_debug_key debug_keys[] = {
    {"lib", 0x02},   {"conf", 0x04}, {"uri", 0x08}, {"proxy", 0x10},
    {"trust", 0x20}, {"tool", 0x40}, {"rpc", 0x80}, {nullptr, 0},
};

// The categories a VESSA_DEBUG value selects. "all" and "help" count only as the whole value;
// otherwise unknown names and empty tokens are skipped without a word.
int parse_debug_value(const char *value) noexcept {
  int flags = 0;
  if (strcmp(value, "all") == 0) {
    for (const vessa_debug_key *key = debug_keys; key->name != nullptr; key++) flags |= key->value;
    return flags;
  }
  if (strcmp(value, "help") == 0) {
    fprintf(stderr, "Supported debug values:");
    for (const vessa_debug_key *key = debug_keys; key->name != nullptr; key++) {
      fprintf(stderr, " %s", key->name);
    }
    fprintf(stderr, "\n");
    return 0;
  }
  for (const char *at = value; *at != '\0';) {
    const size_t length = strcspn(at, ":;, \t");
    for (const vessa_debug_key *key = debug_keys; key->name != nullptr; key++) {
      if (strlen(key->name) == length && strncmp(key->name, at, length) == 0) flags |= key->value;
    }
    at += length;
    if (*at != '\0') at++;  // the separator
  }
  return flags;
}

// The prefix and text shared by both message forms. The caller holds stderr's lock for the
// whole line, so that lines from several threads never mix.
void print_message(const char *format, va_list va) noexcept {
  fprintf(stderr, "(vessa:%d) ", static_cast<int>(getpid()));
  vfprintf(stderr, format, va);
}

}  // namespace

void vessa_debug_precond(const char *format, ...) noexcept {
  va_list va;
  va_start(va, format);
  vfprintf(stderr, format, va);
  va_end(va);
  if (debug_strict) abort();
}

void vessa_debug_init(void) noexcept {
  // Strict mode ends the process on a report, so a privileged process ignores the setting. The C
  // library's own call: the reports sit below every other helper.
  const char *strict = ::secure_getenv("VESSA_STRICT");
  if (strict != nullptr && strict[0] != '\0') debug_strict = true;

  const char *value = getenv("VESSA_DEBUG");
  vessa_debug_current_flags = value != nullptr ? parse_debug_value(value) : 0;
}

// Both message functions leave errno as they found it: callers typically report errno and then
// go on to use it.
void vessa_debug_message(int flag, const char *format, ...) noexcept {
  if ((flag & vessa_debug_current_flags) == 0) return;
  VESSA_PRECOND(format != nullptr, "format != NULL");
  const int saved = errno;
  va_list va;
  va_start(va, format);
  flockfile(stderr);
  print_message(format, va);
  va_end(va);
  fprintf(stderr, "\n");
  funlockfile(stderr);
  errno = saved;
}

void vessa_debug_message_err(int flag, int errnum, const char *format, ...) noexcept {
  if ((flag & vessa_debug_current_flags) == 0) return;
  VESSA_PRECOND(format != nullptr, "format != NULL");
  const int saved = errno;
  va_list va;
  va_start(va, format);
  flockfile(stderr);
  print_message(format, va);
  va_end(va);

  char text[512];
  snprintf(text, sizeof text, "Unknown error %d", errnum);
  if (vessa_message_locale != (locale_t)0) {
    const char *described = vessa::debug::error_text(errnum, vessa_message_locale);
    if (described != nullptr) snprintf(text, sizeof text, "%s", described);  // cut to 511
  }
  fprintf(stderr, ": %s\n", text);
  funlockfile(stderr);
  errno = saved;
}

namespace {
// fprintf through vfprintf, which the reports use anyway: the module that links this binds one
// C library function fewer at every load.
void print_to_stderr(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void print_to_stderr(const char *format, ...) noexcept {
  va_list va;
  va_start(va, format);
  vfprintf(stderr, format, va);
  va_end(va);
}
}  // namespace

void vessa_assert_fail(const char *condition, const char *file, unsigned int line,
                       const char *function) noexcept {
  print_to_stderr("%s:%u: %s: Assertion `%s' failed.\n", file, line, function, condition);
  abort();
}
