// VESSA_MOCK_TRACE: a list in front of the token's that writes one line per call, naming the
// function, its arguments and the code it answered.
#ifndef VESSA_MODULE_TRACE_H
#define VESSA_MODULE_TRACE_H

#include <vessa/cryptoki.h>

#include "trace-sink.h"  // the descriptor's opening and closing, for the settings

// Fills list with the tracing wrappers: each calls the same slot of below, then writes its line
// to fd whole before it returns, so lines from several threads never mix, even on a pipe and
// past PIPE_BUF, and each thread's lines come in the order of its calls. To a regular file each
// line is one write() and threads wait for no lock of the trace's; to a pipe, lines of PIPE_BUF
// bytes at most go side by side under the shared side of a lock, longer ones alone; to other
// descriptors every line alone. A write that fails (a reader gone, a full disk) stops the trace
// with one report line on standard error; a pipe's SIGPIPE never reaches the consumer.
void trace_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, int fd) noexcept;

#endif  // VESSA_MODULE_TRACE_H
