// Where the trace's lines go (trace_open in trace.h opens it): each line written whole with one
// write() where the descriptor allows, beside other threads' lines, before the call returns.
#ifndef VESSA_MODULE_TRACE_SINK_H
#define VESSA_MODULE_TRACE_SINK_H

#include <stddef.h>

// Takes fd as the descriptor the lines go to, and how they share it by its kind: a regular file
// takes each line's write() as it comes, a pipe short lines side by side and long ones alone,
// anything else one line at a time.
void trace_sink_use(int fd) noexcept;

// Writes the line (its newline included) whole, unless a write failed before: then nothing. A
// write that fails stops the trace with one report line on standard error; a pipe's SIGPIPE
// never reaches the consumer.
void trace_write_line(const char *text, size_t length) noexcept;

#endif  // VESSA_MODULE_TRACE_SINK_H
