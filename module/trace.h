// VESSA_MOCK_TRACE: a list in front of the token's that writes one line per call, naming the
// function, its arguments and the code it answered.
#ifndef VESSA_MODULE_TRACE_H
#define VESSA_MODULE_TRACE_H

#include <vessa/cryptoki.h>

// The descriptor the lines go to: 2 for "stderr", else path opened for appending, created when
// missing (*created then says so, so that a refused load can remove it again). Never blocks: a
// FIFO without a reader fails with ENXIO. Writes to the descriptor block. -1, with errno set,
// when it cannot be opened (ENOMEM: no room to keep path for the trace's own report).
int trace_open(const char *path, bool *created) noexcept;

// Fills list with the tracing wrappers: each calls the same slot of below, then writes its line
// to fd whole before it returns, so lines from several threads never mix, even on a pipe and
// past PIPE_BUF, and each thread's lines come in the order of its calls. To a regular file each
// line is one write() and threads wait for no lock of the trace's; to a pipe, lines of PIPE_BUF
// bytes at most go side by side under the shared side of a lock, longer ones alone; to other
// descriptors every line alone. A write that fails (a reader gone, a full disk) stops the trace
// with one report line on standard error; a pipe's SIGPIPE never reaches the consumer.
void trace_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, int fd) noexcept;

// Closes the descriptor trace_open opened (never standard error), once; for a refused load.
void trace_close() noexcept;
// Frees what trace_open kept and closes its descriptor; for the module's unload, when no call
// can come. A host that loads and unloads the module again and again keeps no descriptor of it.
void trace_release() noexcept;

// For a fork handler in the child: the lock the lines are written under starts anew.
void trace_after_fork_in_child() noexcept;

#endif  // VESSA_MODULE_TRACE_H
