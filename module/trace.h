// VESSA_MOCK_TRACE: a list in front of the token's that writes one line per call, naming the
// function, its arguments and the code it answered.
#ifndef VESSA_MODULE_TRACE_H
#define VESSA_MODULE_TRACE_H

#include <vessa/cryptoki.h>

// The descriptor the lines go to: 2 for "stderr", else path opened for appending (created when
// missing). -1, with errno set, when it cannot be opened.
int trace_open(const char *path) noexcept;

// Fills list with the tracing wrappers: each calls the same slot of below, then writes its line
// to fd in a single write, so lines from several threads never mix.
void trace_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, int fd) noexcept;

#endif  // VESSA_MODULE_TRACE_H
