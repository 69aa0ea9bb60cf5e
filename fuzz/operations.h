// The token fuzzer's operations: one runner for each operation byte of the byte language
// (token_fuzz.h), which decodes its arguments, makes the call through the token's lists, and
// checks the answer and the outputs against the model, which it then updates.
#ifndef VESSA_FUZZ_OPERATIONS_H
#define VESSA_FUZZ_OPERATIONS_H

#include "reader.h"
#include "token_fuzz.h"

namespace fuzz {

// The model as the token is after a reset or C_Initialize: the default objects, no sessions
// (the login is left as it was).
void reset_model();

using runner = void (*)(reader &);
extern const runner runners[op_count];
extern const char *const op_names[op_count];  // what broke is named after it

}  // namespace fuzz

#endif  // VESSA_FUZZ_OPERATIONS_H
