/* Portability helpers: string, memory, process and file functions the library provides itself.
 * Helpers whose names the C library also uses live in vessa::compat (C++ only), so they can never
 * collide with or interpose on libc; the prefixed ones have C linkage. */
#ifndef VESSA_COMPAT_H
#define VESSA_COMPAT_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/stat.h>
#include <vessa/cryptoki.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ASCII-only case mapping; every value outside A-Z (a-z) comes back unchanged. */
int vessa_ascii_tolower(int c) VESSA_NOEXCEPT;
int vessa_ascii_toupper(int c) VESSA_NOEXCEPT;

/* A read-only mapping of a whole file, owned by the caller until vessa_mmap_close. */
typedef struct vessa_mapped_file {
  int fd;
  void *data;
  size_t size;
} vessa_mapped_file;

/* Maps path read-only. status, when given, is trusted instead of fstat. An empty file gives a
 * record with no mapping and "" through data; a directory fails with errno EISDIR. Null on
 * failure, errno as the failing call set it. */
vessa_mapped_file *vessa_mmap_open(const char *path, struct stat *status, void **data,
                                   size_t *size) VESSA_NOEXCEPT;
void vessa_mmap_close(vessa_mapped_file *map) VESSA_NOEXCEPT;

/* Initialises mutex as a recursive POSIX mutex; a failure ends the process. */
void vessa_recursive_mutex_init(pthread_mutex_t *mutex) VESSA_NOEXCEPT;

/* pthread_atfork, registering as glibc's own does (for the module or program this code is linked
 * into, so that unloading a module drops its handlers), but without naming glibc's internal
 * __register_atfork as a need: a module built against glibc still loads under musl. */
int vessa_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void)) VESSA_NOEXCEPT;

/* A malloc'd copy of dlerror()'s text, or null when there is none. */
char *vessa_dl_error(void) VESSA_NOEXCEPT;
int vessa_dl_close(void *handle) VESSA_NOEXCEPT;

#ifdef __cplusplus
}

namespace vessa {
namespace compat {  // not vessa::compat: C++11 programs include this header too

/* Every allocation the library makes goes through these hooks. They are the C library's own
 * malloc, calloc and realloc unless a test installs a failing allocator; whatever they return is
 * released with free(). */
struct allocator_hooks {
  void *(*malloc)(size_t size) noexcept;
  void *(*calloc)(size_t count, size_t size) noexcept;
  void *(*realloc)(void *ptr, size_t size) noexcept;
};
extern allocator_hooks allocator;

inline void *mem_alloc(size_t size) noexcept { return allocator.malloc(size); }
inline void *mem_calloc(size_t count, size_t size) noexcept {
  return allocator.calloc(count, size);
}
inline void *mem_realloc(void *ptr, size_t size) noexcept { return allocator.realloc(ptr, size); }

/* A heap copy of length bytes of data; null for null data or when allocation fails. */
void *memdup(const void *data, size_t length) noexcept;

/* length + 1 bytes: string copied with strncpy (so zero-filled past a shorter string's end) and
 * a zero byte at index length. Null when allocation fails. */
char *strndup(const char *string, size_t length) noexcept;

/* realloc to count * size bytes; null with errno ENOMEM, leaving ptr alone, if that overflows. */
void *reallocarray(void *ptr, size_t count, size_t size) noexcept;

/* A new string joining the arguments up to the ending null pointer (first may be null). */
char *strconcat(const char *first, ...) noexcept __attribute__((sentinel));

/* The first place needle lies wholly within the first length characters of haystack. An empty
 * needle gives haystack. */
char *strnstr(const char *haystack, const char *needle, size_t length) noexcept;

/* getenv, except that a process with raised privileges (AT_SECURE) gets null for every name. */
char *secure_getenv(const char *name) noexcept;

/* The running program's short name, resolved through /proc/self/exe when invoked by a full
 * path. Safe to call from several threads at once. */
const char *getprogname() noexcept;

/* Calls callback(data, fd) for each open descriptor (the walk's own excepted), stopping at the
 * first non-zero answer, which it returns; 0 when every call answered 0. */
int fdwalk(int (*callback)(void *data, int fd), void *data) noexcept;

/* Test seams for the process helpers; each starts as the real thing and only tests change it.
 * fdwalk lists fdwalk_directory ("/proc/self/fd") and counts up to the descriptor limit when it
 * cannot be opened; getprogname resolves self_exe_path ("/proc/self/exe");
 * vessa_recursive_mutex_init calls mutex_init_hook (pthread_mutex_init). */
extern const char *fdwalk_directory;
extern const char *self_exe_path;
extern int (*mutex_init_hook)(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);

}  // namespace compat
}  // namespace vessa
#endif

#endif /* VESSA_COMPAT_H */
