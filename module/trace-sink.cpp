// The trace's sink: the descriptor its lines go to, opened for the trace, and the one way a line
// is written to it, whole, beside other threads' lines.
#include "trace-sink.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat.h"
#include "locking.h"
#include "report.h"

namespace {

constinit int trace_fd = -1;
constinit int opened_fd = -1;  // the descriptor trace_open opened, if any: the trace's to close
constinit bool may_raise_sigpipe = false;  // trace_fd is a pipe, FIFO or socket
// The setting's value, for the stop report: a copy of at most report_line_max - 1 bytes, made
// when the trace is opened.
constinit char *trace_name = nullptr;

// How the lines of several threads stay apart, by the kind of descriptor, decided when the trace
// is built:
//   - a regular file: each line is one write() and takes no lock, since the kernel writes it in
//     one piece, at the end of the file or at the offset the descriptor shares, beside the
//     writes of other threads; they wait for nothing but the write itself;
//   - a pipe or FIFO, which writes PIPE_BUF bytes in one piece: a line that long at most is one
//     write() under the read side of line_lock, so that such lines go side by side, and a longer
//     one is written in as many writes as the pipe takes under the write side;
//   - anything else (a terminal, a socket, a device): every line under the write side.
// Either way a line is in the kernel before its call returns, so a consumer that crashes just
// after loses none, and a thread's lines come in the order of its calls. A line that one write
// left short is finished by more (to a regular file only a full disk or a file size limit does
// that, and lines of other threads may then come before its rest).
enum class line_locking : unsigned char { none, pipe, every_line };
constinit line_locking locking = line_locking::every_line;

// A steady stream of short lines must not keep a long one waiting for ever: writers first.
constinit pthread_rwlock_t line_lock = VESSA_WRITERS_FIRST_RWLOCK_INITIALIZER;

// A write failed and was reported; no line is written again. Set once, by the first write that
// failed.
constinit bool stopped = false;

// One write() of length bytes (at least one): the count written, or minus the errno of the
// write that failed. A descriptor someone made non-blocking (a shared standard error) is waited
// for, not given up on.
ssize_t write_once(const char *text, size_t length) noexcept {
  for (;;) {
    const ssize_t wrote = write(trace_fd, text, length);
    if (wrote > 0) return wrote;
    if (wrote == 0) return -EIO;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready = {trace_fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return -errno;
    }
  }
}

// 0 once all length bytes are written, else the errno of the write that failed.
int write_all(const char *text, size_t length) noexcept {
  while (length > 0) {
    const ssize_t wrote = write_once(text, length);
    if (wrote < 0) return static_cast<int>(-wrote);
    text += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return 0;
}

void stop(int error) noexcept {
  if (__atomic_exchange_n(&stopped, true, __ATOMIC_RELAXED)) return;  // another said so first
  char why[128];
  snprintf(why, sizeof why, "cannot be written: %s; the trace stops", strerror(error));
  report("VESSA_MOCK_TRACE", trace_name, why);  // standard error may be the broken pipe itself
}

void write_held(const char *text, size_t length) noexcept {
  const bool alone =
      locking == line_locking::every_line || (locking == line_locking::pipe && length > PIPE_BUF);
  if (alone)
    pthread_rwlock_wrlock(&line_lock);
  else if (locking == line_locking::pipe)
    pthread_rwlock_rdlock(&line_lock);
  const int error = write_all(text, length);
  if (locking != line_locking::none) pthread_rwlock_unlock(&line_lock);
  if (error != 0) stop(error);
}

}  // namespace

void trace_write_line(const char *text, size_t length) noexcept {
  if (__atomic_load_n(&stopped, __ATOMIC_RELAXED)) return;
  if (may_raise_sigpipe) {
    sigpipe_held held;
    write_held(text, length);
  } else {
    write_held(text, length);
  }
}

int trace_open(const char *path, bool *created) noexcept {
  *created = false;
  size_t length = strlen(path);
  if (length > report_line_max - 1) length = report_line_max - 1;
  free(trace_name);
  trace_name = static_cast<char *>(vessa::compat::mem_alloc(length + 1));
  if (trace_name == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(trace_name, path, length);
  trace_name[length] = '\0';
  if (strcmp(path, "stderr") == 0) return 2;
  // O_NONBLOCK: a FIFO nobody reads fails at once (ENXIO) instead of holding the load.
  const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  // Created here, or there already; a name removed in between is tried again.
  for (int tries = 0; fd < 0 && tries < 3; tries++) {
    fd = openat(AT_FDCWD, path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      *created = true;
    } else if (errno == EEXIST) {
      fd = openat(AT_FDCWD, path, flags);
      if (fd < 0 && errno != ENOENT) return -1;
    } else {
      return -1;
    }
  }
  // A name that is there yet never found (a dangling symbolic link): opened through it, as
  // O_CREAT does, and never removed.
  if (fd < 0) fd = openat(AT_FDCWD, path, flags | O_CREAT, 0666);
  if (fd < 0) return -1;
  // Writes block: a full pipe holds the writer instead of losing its line.
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  opened_fd = fd;
  return fd;
}

void trace_sink_use(int fd) noexcept {
  trace_fd = fd;
  struct stat status;
  const bool known = fstat(fd, &status) == 0;
  may_raise_sigpipe = !known || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  locking = !known                     ? line_locking::every_line
            : S_ISREG(status.st_mode)  ? line_locking::none
            : S_ISFIFO(status.st_mode) ? line_locking::pipe
                                       : line_locking::every_line;
}

void trace_close() noexcept {
  if (opened_fd >= 0) close(opened_fd);
  opened_fd = -1;
}

void trace_release() noexcept {
  trace_close();
  trace_fd = -1;
  free(trace_name);
  trace_name = nullptr;
}

// A line a thread of the parent was writing at the fork is that thread's, in the parent: the
// child has nothing of it but the lock, which may be held. A reader-writer lock cannot be taken
// across the fork and let go in the child (glibc knows its writer by thread id, and the child's
// differs), so the child starts it anew, as its initialiser leaves it.
void trace_after_fork_in_child() noexcept {
  static constexpr pthread_rwlock_t new_lock = VESSA_WRITERS_FIRST_RWLOCK_INITIALIZER;
  memcpy(&line_lock, &new_lock, sizeof line_lock);
}
