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
