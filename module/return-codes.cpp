#include "return-codes.h"

#include "constant-names.h"
#include "standard-names.h"

// The library's table first, for its answers; the header's names for the codes it leaves out
// (it documents 85 of the 95).
const char *return_code_name(CK_RV code) noexcept {
  if (const char *name = vessa_constant_name_in(VESSA_CONSTANT_RETURNS, code)) return name;
  return vessa_standard_name("CKR_", code);
}

bool find_return_code(const char *name, size_t length, CK_RV *code) noexcept {
  return vessa_constant_find_in(VESSA_CONSTANT_RETURNS, name, length, code) ||
         vessa_standard_find("CKR_", name, length, code);
}
