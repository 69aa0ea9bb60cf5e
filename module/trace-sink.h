// Where the trace's lines go: the descriptor, opened and closed here, and the one way a line is
// written to it, whole, with one write() where the descriptor allows, beside other threads' lines,
// before the call returns.
#ifndef VESSA_MODULE_TRACE_SINK_H
#define VESSA_MODULE_TRACE_SINK_H

#include <stddef.h>

// The descriptor the lines go to: 2 for "stderr", else path opened for appending, created when
// missing (*created then says so, so that a refused load can remove it again). Never blocks: a
// FIFO without a reader fails with ENXIO. Writes to the descriptor block. -1, with errno set,
// when it cannot be opened (ENOMEM: no room to keep path for the trace's own report).
int trace_open(const char *path, bool *created) noexcept;

// Takes fd as the descriptor the lines go to, and how they share it by its kind: a regular file
// takes each line's write() as it comes, a pipe short lines side by side and long ones alone,
// anything else one line at a time.
void trace_sink_use(int fd) noexcept;

// Writes the line (its newline included) whole, unless a write failed before: then nothing. A
// write that fails stops the trace with one report line on standard error; a pipe's SIGPIPE
// never reaches the consumer.
void trace_write_line(const char *text, size_t length) noexcept;

// Closes the descriptor trace_open opened (never standard error), once; for a refused load.
void trace_close() noexcept;
// Frees what trace_open kept and closes its descriptor; for the module's unload, when no call
// can come. A host that loads and unloads the module again and again keeps no descriptor of it.
void trace_release() noexcept;

// For a fork handler in the child: the lock the lines are written under starts anew.
void trace_after_fork_in_child() noexcept;

#endif  // VESSA_MODULE_TRACE_SINK_H
