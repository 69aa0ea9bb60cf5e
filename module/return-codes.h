// Every standard return code by name, for the fault setting and the trace: the library's own
// table of return codes documents fewer rows, and the header's names fill the rest, vendor base
// included.
#ifndef VESSA_MODULE_RETURN_CODES_H
#define VESSA_MODULE_RETURN_CODES_H

#include <stddef.h>
#include <vessa/cryptoki.h>

// "CKR_PIN_TOO_WEAK" for 0x1B8; null for a code without a standard name.
const char *return_code_name(CK_RV code) noexcept;

// The code named by the length bytes at name; false, touching nothing, for no standard name.
bool find_return_code(const char *name, size_t length, CK_RV *code) noexcept;

#endif  // VESSA_MODULE_RETURN_CODES_H
