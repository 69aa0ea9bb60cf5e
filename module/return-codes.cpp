#include "return-codes.h"

#include <string.h>

#include "constant-names.h"

namespace {

// The name held in the row, not pointed to: a pointer would be one more relocation per load.
struct return_code {
  CK_RV code;
  char name[32];
};

#define ROW(name) \
  { name, #name }
// The standard codes the library's table leaves out (it documents 85 of the 95): together they
// name every one.
constexpr return_code more_codes[] = {
    ROW(CKR_ACTION_PROHIBITED),
    ROW(CKR_CURVE_NOT_SUPPORTED),
    ROW(CKR_NEW_PIN_MODE),
    ROW(CKR_NEXT_OTP),
    ROW(CKR_EXCEEDED_MAX_ITERATIONS),
    ROW(CKR_FIPS_SELF_TEST_FAILED),
    ROW(CKR_LIBRARY_LOAD_FAILED),
    ROW(CKR_PIN_TOO_WEAK),
    ROW(CKR_PUBLIC_KEY_INVALID),
    ROW(CKR_VENDOR_DEFINED),
};
#undef ROW

bool named(const char *candidate, const char *name, size_t length) noexcept {
  return strlen(candidate) == length && memcmp(candidate, name, length) == 0;
}

}  // namespace

const char *return_code_name(CK_RV code) noexcept {
  if (const char *name = vessa_constant_name_in(VESSA_CONSTANT_RETURNS, code)) return name;
  for (const return_code &row : more_codes)
    if (row.code == code) return row.name;
  return nullptr;
}

bool find_return_code(const char *name, size_t length, CK_RV *code) noexcept {
  if (vessa_constant_find_in(VESSA_CONSTANT_RETURNS, name, length, code)) return true;
  for (const return_code &row : more_codes) {
    if (named(row.name, name, length)) {
      *code = row.code;
      return true;
    }
  }
  return false;
}
