#include "functions.h"

#include <string.h>

const char *const function_names[fn_count] = {
#define VESSA_FUNCTION_NAME(name, params, args) "C_" #name,
    VESSA_CK_FUNCTIONS(VESSA_FUNCTION_NAME)
#undef VESSA_FUNCTION_NAME
};

const char *const function_params[fn_count] = {
#define VESSA_FUNCTION_PARAMS(name, params, args) #params,
    VESSA_CK_FUNCTIONS(VESSA_FUNCTION_PARAMS)
#undef VESSA_FUNCTION_PARAMS
};

static_assert(fn_count == 68, "the function list has 68 members");

function_id find_function(const char *name, size_t length) noexcept {
  for (int i = 0; i < fn_count; i++) {
    if (strlen(function_names[i]) == length && memcmp(function_names[i], name, length) == 0)
      return static_cast<function_id>(i);
  }
  return fn_count;
}
