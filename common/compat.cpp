#include "compat.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "debug.h"

int vessa_ascii_tolower(int c) noexcept { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }

int vessa_ascii_toupper(int c) noexcept { return c >= 'a' && c <= 'z' ? c - 0x20 : c; }

namespace vessa::compat {

namespace {
void *libc_malloc(size_t size) noexcept { return ::malloc(size); }
void *libc_calloc(size_t count, size_t size) noexcept { return ::calloc(count, size); }
void *libc_realloc(void *ptr, size_t size) noexcept { return ::realloc(ptr, size); }
}  // namespace

constinit allocator_hooks allocator = {libc_malloc, libc_calloc, libc_realloc};

void *memdup(const void *data, size_t length) noexcept {
  if (data == nullptr) return nullptr;
  void *copy = mem_alloc(length);
  if (copy != nullptr && length > 0) memcpy(copy, data, length);
  return copy;
}

void *reallocarray(void *ptr, size_t count, size_t size) noexcept {
  if (count != 0 && size > SIZE_MAX / count) {
    errno = ENOMEM;
    return nullptr;
  }
  return mem_realloc(ptr, count * size);
}

char *strndup(const char *string, size_t length) noexcept {
  // length + 1 must not wrap to a tiny block that the terminator would overrun.
  if (string == nullptr || length == SIZE_MAX) return nullptr;
  char *copy = static_cast<char *>(mem_alloc(length + 1));
  if (copy == nullptr) return nullptr;
  strncpy(copy, string, length);
  copy[length] = '\0';
  return copy;
}

char *strconcat(const char *first, ...) noexcept {
  va_list va;
  size_t total = 0;
  va_start(va, first);
  for (const char *part = first; part != nullptr; part = va_arg(va, const char *)) {
    size_t length = strlen(part);
    // The terminator needs room too, so a total of SIZE_MAX already overflows.
    if (length >= SIZE_MAX - total) {
      va_end(va);
      VESSA_UNREACHABLE_REPORT("strconcat");
      return nullptr;
    }
    total += length;
  }
  va_end(va);

  char *result = static_cast<char *>(mem_alloc(total + 1));
  if (result == nullptr) return nullptr;
  char *at = result;
  va_start(va, first);
  for (const char *part = first; part != nullptr; part = va_arg(va, const char *)) {
    size_t length = strlen(part);
    memcpy(at, part, length);
    at += length;
  }
  va_end(va);
  *at = '\0';
  return result;
}

char *strnstr(const char *haystack, const char *needle, size_t length) noexcept {
  if (needle[0] == '\0') return const_cast<char *>(haystack);
  size_t rest = strlen(needle) - 1;  // what must follow the first character
  for (size_t i = 0; i < length && haystack[i] != '\0'; i++) {
    if (haystack[i] != needle[0]) continue;
    if (length - i - 1 < rest) break;  // the match would run past the limit
    if (strncmp(haystack + i + 1, needle + 1, rest) == 0) return const_cast<char *>(haystack + i);
  }
  return nullptr;
}

// The C library's own (glibc and musl have one): the same answer as getauxval(AT_SECURE) and
// getenv, in one function for a module to bind at load instead of two.
char *secure_getenv(const char *name) noexcept { return ::secure_getenv(name); }

}  // namespace vessa::compat
