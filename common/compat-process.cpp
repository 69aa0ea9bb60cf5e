#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "compat.h"
#include "debug.h"

namespace vessa::compat {

constinit const char *fdwalk_directory = "/proc/self/fd";
constinit const char *self_exe_path = "/proc/self/exe";
using mutex_init_fn = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);
constinit mutex_init_fn mutex_init_hook = pthread_mutex_init;

namespace {

// Filled once with realpath's own allocation and kept for the life of the process. Threads that
// race on the first fill each resolve the path; one wins the exchange and the others free theirs,
// so every caller sees the same string. A failed resolution stores nothing and is retried.
constinit std::atomic<char *> resolved_exe{nullptr};

const char *cached_exe_path() noexcept {
  char *path = resolved_exe.load(std::memory_order_acquire);
  if (path != nullptr) return path;
  char *fresh = realpath(self_exe_path, nullptr);
  if (fresh == nullptr) return nullptr;
  if (resolved_exe.compare_exchange_strong(path, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    return fresh;
  }
  free(fresh);  // another thread got there first; path now holds its string
  return path;
}

// Descriptor limit for the counting walk, kept within int so the loop cannot overflow.
int descriptor_limit() noexcept {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    return limit.rlim_max > static_cast<rlim_t>(INT_MAX) ? INT_MAX
                                                         : static_cast<int>(limit.rlim_max);
  }
  const long count = sysconf(_SC_OPEN_MAX);
  if (count < 0) return 0;  // indeterminate: there is no number to count up to
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// The descriptor an entry of the fd directory names, or -1 for anything else ("." and "..").
int descriptor_of(const char *name) noexcept {
  char *end = nullptr;
  errno = 0;
  long fd = strtol(name, &end, 10);
  if (end == name || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) return -1;
  return static_cast<int>(fd);
}

}  // namespace

const char *getprogname() noexcept {
  const char *name = program_invocation_name;
  VESSA_ASSERT(name);
  if (name[0] == '/') {
    // Invoked by a full path: prefer the executable's real name over a symlink's.
    const char *path = cached_exe_path();
    if (path != nullptr && strncmp(name, path, strlen(path)) == 0) {
      const char *slash = strrchr(path, '/');
      return slash != nullptr ? slash + 1 : path;
    }
  }
  return program_invocation_short_name;
}

int fdwalk(int (*callback)(void *data, int fd), void *data) noexcept {
  VESSA_PRECOND(callback != nullptr, "callback != NULL", -1);
  int answer = 0;
  DIR *dir = opendir(fdwalk_directory);
  if (dir != nullptr) {
    const int own = dirfd(dir);
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
      int fd = descriptor_of(entry->d_name);
      if (fd < 0 || fd == own) continue;
      answer = callback(data, fd);
      if (answer != 0) break;
    }
    closedir(dir);
    return answer;
  }
  // No fd directory: visit every number that could be a descriptor, open or not.
  const int limit = descriptor_limit();
  for (int fd = 0; fd < limit; fd++) {
    answer = callback(data, fd);
    if (answer != 0) return answer;
  }
  return 0;
}

}  // namespace vessa::compat

namespace {

constinit const char empty_contents[1] = "";

vessa_mapped_file *invalid_argument() noexcept {
  errno = EINVAL;
  return nullptr;
}

// Releases what a failed vessa_mmap_open holds without disturbing the errno it reports.
vessa_mapped_file *give_up(vessa_mapped_file *record, int fd) noexcept {
  const int saved = errno;
  if (fd >= 0) close(fd);
  free(record);
  errno = saved;
  return nullptr;
}

}  // namespace

vessa_mapped_file *vessa_mmap_open(const char *path, struct stat *status, void **data,
                                   size_t *size) noexcept {
  VESSA_PRECOND(path != nullptr, "path != NULL", invalid_argument());
  VESSA_PRECOND(data != nullptr, "data != NULL", invalid_argument());
  VESSA_PRECOND(size != nullptr, "size != NULL", invalid_argument());

  auto *record =
      static_cast<vessa_mapped_file *>(vessa::compat::mem_calloc(1, sizeof(vessa_mapped_file)));
  if (record == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return give_up(record, -1);

  struct stat own_status;
  if (status == nullptr) {
    if (fstat(fd, &own_status) < 0) return give_up(record, fd);
    status = &own_status;
  }
  if (S_ISDIR(status->st_mode)) {
    errno = EISDIR;
    return give_up(record, fd);
  }
  record->fd = fd;

  if (status->st_size == 0) {
    // Nothing to map; the caller still gets a valid, empty text.
    *data = const_cast<char *>(empty_contents);
    *size = 0;
    return record;
  }

  const size_t length = static_cast<size_t>(status->st_size);
  void *mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) return give_up(record, fd);
  record->data = mapping;
  record->size = length;
  *data = mapping;
  *size = length;
  return record;
}

void vessa_mmap_close(vessa_mapped_file *map) noexcept {
  if (map == nullptr) return;
  if (map->size != 0) munmap(map->data, map->size);
  close(map->fd);
  free(map);
}

void vessa_recursive_mutex_init(pthread_mutex_t *mutex) noexcept {
  VESSA_PRECOND(mutex != nullptr, "mutex != NULL");
  pthread_mutexattr_t attr;
  int ret = pthread_mutexattr_init(&attr);
  VESSA_ASSERT(ret == 0);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  ret = vessa::compat::mutex_init_hook(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  VESSA_ASSERT(ret == 0);
}

#ifdef __GLIBC__
// glibc links pthread_atfork from libc_nonshared.a: a stub passing the caller's __dso_handle to
// __register_atfork. Referring to both weakly keeps them off the list of needs; where
// __register_atfork is missing (a glibc-built module in a musl process) the C library's own
// pthread_atfork registers the handlers, and such a process never unloads a module.
extern "C" int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                                 void *dso) noexcept __attribute__((weak));
extern "C" void *__dso_handle __attribute__((visibility("hidden")));
#pragma weak pthread_atfork
#endif

int vessa_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void)) noexcept {
#ifdef __GLIBC__
  if (__register_atfork != nullptr) return __register_atfork(prepare, parent, child, __dso_handle);
  if (pthread_atfork == nullptr) return ENOSYS;
#endif
  return pthread_atfork(prepare, parent, child);
}

char *vessa_dl_error(void) noexcept {
  const char *text = dlerror();
  if (text == nullptr) return nullptr;
  return static_cast<char *>(vessa::compat::memdup(text, strlen(text) + 1));
}

int vessa_dl_close(void *handle) noexcept {
  VESSA_PRECOND(handle != nullptr, "handle != NULL", -1);
  return dlclose(handle);
}
