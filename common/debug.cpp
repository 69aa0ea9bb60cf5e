#include "debug.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

bool debug_strict = false;

void vessa_debug_precond(const char *format, ...) noexcept {
  va_list va;
  va_start(va, format);
  vfprintf(stderr, format, va);
  va_end(va);
  if (debug_strict) abort();
}

void vessa_assert_fail(const char *condition, const char *file, unsigned int line,
                       const char *function) noexcept {
  fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, condition);
  abort();
}
