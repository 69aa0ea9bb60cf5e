// The 68 members of the function list by number and name, both read from the one table in
// cryptoki.h, and what the wrapping lists of the run-time settings read from its rows.
#ifndef VESSA_MODULE_FUNCTIONS_H
#define VESSA_MODULE_FUNCTIONS_H

#include <stddef.h>
#include <vessa/cryptoki.h>

// fn_Initialize, fn_Finalize, ... in list order, then fn_count.
enum function_id : int {
#define VESSA_FUNCTION_ID(name, params, args) fn_##name,
  VESSA_CK_FUNCTIONS(VESSA_FUNCTION_ID)
#undef VESSA_FUNCTION_ID
      fn_count
};

// Read as an array by function id; stored as offsets into one string, so that loading the module
// relocates nothing in it. Null for an id out of range.
struct function_name_table {
  const char *operator[](int id) const noexcept;
};
// "C_Initialize", ...
extern const function_name_table function_names;

// The function named by the length bytes at name ("C_Sign"), or fn_count.
function_id find_function(const char *name, size_t length) noexcept;

// Whether a parameter list, as the function table writes it ("(CK_SESSION_HANDLE hSession, ...)"),
// starts with a session handle: the calls on one session.
constexpr bool takes_session(const char *params) noexcept {
  constexpr char start[] = "(CK_SESSION_HANDLE ";
  for (size_t i = 0; i + 1 < sizeof start; i++)
    if (params[i] != start[i]) return false;
  return true;
}

#endif  // VESSA_MODULE_FUNCTIONS_H
