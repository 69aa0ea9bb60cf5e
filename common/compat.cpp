#include "compat.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

}  // namespace vessa::compat
