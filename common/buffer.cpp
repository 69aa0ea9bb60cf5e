#include "buffer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "debug.h"

namespace {

// Initialised buffers grow through the library's allocator, so that a failing allocator in a
// test reaches them too; what they hold is released with free().
void *standard_realloc(void *data, size_t size) noexcept {
  return vessa::compat::mem_realloc(data, size);
}

// A failed resize marks the buffer failed and leaves data and size as they were.
bool buffer_realloc(vessa_buffer *buffer, size_t size) noexcept {
  VESSA_PRECOND(buffer->frealloc != nullptr, "buffer->frealloc != NULL", false);
  void *data = buffer->frealloc(buffer->data, size);
  if (data == nullptr && size != 0) {
    buffer->flags |= VESSA_BUFFER_FAILED;
    VESSA_UNREACHABLE_REPORT("buffer_realloc");
    return false;
  }
  buffer->data = data;
  buffer->size = size;
  return true;
}

}  // namespace

void vessa_buffer_init_full(vessa_buffer *buffer, void *data, size_t length, int flags,
                            void *(*frealloc)(void *data, size_t size),
                            void (*frelease)(void *data)) noexcept {
  buffer->data = data;
  buffer->len = length;
  buffer->size = length;
  buffer->flags = flags;
  buffer->frealloc = frealloc;
  buffer->frelease = frelease;
  // The fields stay as given: such a buffer starts out failed.
  VESSA_PRECOND(!(flags & VESSA_BUFFER_FAILED), "!(flags & VESSA_BUFFER_FAILED)");
}

bool vessa_buffer_init(vessa_buffer *buffer, size_t reserve) noexcept {
  vessa_buffer_init_full(buffer, nullptr, 0, 0, standard_realloc, free);
  return buffer_realloc(buffer, reserve);
}

bool vessa_buffer_init_null(vessa_buffer *buffer, size_t reserve) noexcept {
  vessa_buffer_init_full(buffer, nullptr, 0, VESSA_BUFFER_TERMINATED, standard_realloc, free);
  return buffer_realloc(buffer, reserve);
}

void vessa_buffer_uninit(vessa_buffer *buffer) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  if (buffer->frelease != nullptr && buffer->data != nullptr) buffer->frelease(buffer->data);
  memset(buffer, 0, sizeof *buffer);
}

void *vessa_buffer_steal(vessa_buffer *buffer, size_t *length) noexcept {
  VESSA_PRECOND(vessa_buffer_ok(buffer), "vessa_buffer_ok (buffer)", nullptr);
  if (length != nullptr) *length = buffer->len;
  void *data = buffer->data;
  buffer->data = nullptr;
  buffer->len = 0;
  buffer->size = 0;
  return data;
}

bool vessa_buffer_reset(vessa_buffer *buffer, size_t reserve) noexcept {
  buffer->flags &= ~VESSA_BUFFER_FAILED;
  buffer->len = 0;
  if (buffer->size > reserve) return true;
  return buffer_realloc(buffer, reserve);
}

void *vessa_buffer_append(vessa_buffer *buffer, size_t length) noexcept {
  VESSA_PRECOND(vessa_buffer_ok(buffer), "vessa_buffer_ok (buffer)", nullptr);
  size_t terminator = (buffer->flags & VESSA_BUFFER_TERMINATED) ? 1 : 0;
  // Checked without wrapping: length may be anything a caller computed.
  VESSA_PRECOND(length < SIZE_MAX - terminator && SIZE_MAX - (terminator + length) > buffer->len,
                "SIZE_MAX - (terminator + length) > buffer->len", nullptr);
  size_t reserve = buffer->len + length + terminator;
  if (reserve > buffer->size) {
    VESSA_PRECOND(buffer->size < SIZE_MAX / 2, "buffer->size < SIZE_MAX / 2", nullptr);
    size_t size = buffer->size == 0 ? 16 : buffer->size * 2;
    if (size < reserve) size = reserve;
    if (!buffer_realloc(buffer, size)) {
      VESSA_UNREACHABLE_REPORT("vessa_buffer_append");
      return nullptr;
    }
  }
  unsigned char *at = static_cast<unsigned char *>(buffer->data) + buffer->len;
  buffer->len += length;
  if (terminator) static_cast<unsigned char *>(buffer->data)[buffer->len] = 0;
  return at;
}

void vessa_buffer_add(vessa_buffer *buffer, const void *data, ssize_t length) noexcept {
  size_t count = length < 0 ? strlen(static_cast<const char *>(data)) : size_t(length);
  void *at = vessa_buffer_append(buffer, count);
  // Nothing to add to a healthy buffer that holds no storage yet is not a failure.
  VESSA_PRECOND(at != nullptr || (count == 0 && vessa_buffer_ok(buffer)), "at != NULL");
  if (count > 0) memcpy(at, data, count);
}
