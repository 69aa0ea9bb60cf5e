// VESSA_MOCK_FAIL: a list in front of the token's whose named functions answer a fixed code,
// from their N-th call on, without calling the token.
#ifndef VESSA_MODULE_FAIL_H
#define VESSA_MODULE_FAIL_H

#include <stddef.h>
#include <vessa/cryptoki.h>

// Reads a setting's value: FUNCTION=CODE or FUNCTION=CODE@N, comma separated (CODE any standard
// CKR_ name or 0x and hexadecimal digits, other than CKR_OK; N from 1 to 2^64 - 1, 1 when left
// out; each function at most once). False when the value is bad, or with "out of memory" when
// no room for the rules could be had, with the reason written to reason (a line's end, no
// newline; the pieces of the value it shows escaped and cut as report_fragment does); the rules
// read so far stay unused.
bool fail_parse(const char *value, char *reason, size_t reason_size) noexcept;

// Fills list as a copy of below whose slots named by the parsed value call the failing wrapper.
// Counting starts at zero for each function; every call through the slot counts, from any
// thread.
void fail_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept;

// Frees the rules fail_parse allocated; for the module's unload, when no call can come.
void fail_release() noexcept;

#endif  // VESSA_MODULE_FAIL_H
