/* A byte buffer with a pluggable allocator, a sticky failure flag and an optional zero byte kept
 * after the data. */
#ifndef VESSA_BUFFER_H
#define VESSA_BUFFER_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>
#include <vessa/cryptoki.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VESSA_BUFFER_FAILED = 1,     /* an allocation failed; appends are refused until reset */
  VESSA_BUFFER_TERMINATED = 2, /* a zero byte always follows the len bytes in use */
};

typedef struct vessa_buffer {
  void *data;
  size_t len;
  int flags;
  size_t size;
  void *(*frealloc)(void *data, size_t size);
  void (*frelease)(void *data);
} vessa_buffer;

#define vessa_buffer_ok(buffer) (((buffer)->flags & VESSA_BUFFER_FAILED) == 0)
#define vessa_buffer_failed(buffer) (((buffer)->flags & VESSA_BUFFER_FAILED) != 0)

/* Adopts length bytes at data as content and allocation. */
void vessa_buffer_init_full(vessa_buffer *buffer, void *data, size_t length, int flags,
                            void *(*frealloc)(void *data, size_t size),
                            void (*frelease)(void *data)) VESSA_NOEXCEPT;
bool vessa_buffer_init(vessa_buffer *buffer, size_t reserve) VESSA_NOEXCEPT;
bool vessa_buffer_init_null(vessa_buffer *buffer, size_t reserve) VESSA_NOEXCEPT;
void vessa_buffer_uninit(vessa_buffer *buffer) VESSA_NOEXCEPT;
/* Hands the data out (and its length through length when given) and leaves the buffer empty;
 * null, changing nothing, for a failed buffer. */
void *vessa_buffer_steal(vessa_buffer *buffer, size_t *length) VESSA_NOEXCEPT;
bool vessa_buffer_reset(vessa_buffer *buffer, size_t reserve) VESSA_NOEXCEPT;
/* length uninitialised bytes at the end of the content, or null. */
void *vessa_buffer_append(vessa_buffer *buffer, size_t length) VESSA_NOEXCEPT;
/* Appends length bytes of data; a negative length means data is a string. */
void vessa_buffer_add(vessa_buffer *buffer, const void *data, ssize_t length) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_BUFFER_H */
