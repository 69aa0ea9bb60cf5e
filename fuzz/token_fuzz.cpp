// libFuzzer target: each input is a sequence of up to 64 calls to the token linked directly
// (its own list, the no-slots lists and the failing variants), decoded as fuzz/token_fuzz.h
// describes, from a freshly reset token. Beyond crashes (ASan, UBSan) it checks, after every
// call:
//   - the return code is a standard CKR_ value;
//   - nothing is written past a claimed length (guard bytes after every output);
//   - a refused call writes nothing to its outputs (a short buffer may only get its length);
//   - a successful create, copy or set reads back byte for byte;
//   - every object still open holds what was last stored (a model of every object, compared
//     with the token's own walk of its objects);
//   - every handle handed out is new (they only grow), and inputs stay as given.
// A broken invariant prints what broke and aborts, so libFuzzer keeps the input.
//
// One concept a file: findings.h (reports), reader.h, outputs.h (guarded outputs), model.h,
// decode.h, checks.h and operations.h; this file is the target's entry points.
#include "token_fuzz.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "checks.h"
#include "findings.h"
#include "mock.h"
#include "model.h"
#include "operations.h"
#include "reader.h"

const char fuzz::target_name[] = "token_fuzz";

namespace {

using namespace fuzz;

void summary() {
  fprintf(findings, "token_fuzz: %lu calls in %lu inputs\n", static_cast<unsigned long>(calls_made),
          static_cast<unsigned long>(inputs_run));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The token's report lines go to the C library's stderr stream: point it at /dev/null, and
  // keep the real one for this target's findings. Sanitizer and libFuzzer output is untouched.
  findings = stderr;
  FILE *quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) stderr = quiet;
  tracing = getenv("VESSA_FUZZ_TRACE") != nullptr;
  atexit(summary);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  inputs_run++;
  if (mock_module_initialized()) mock_module.C_Finalize(nullptr);
  mock_module_reset();
  the_model.logged_in = false;
  reset_model();
  reader in{data, size};
  for (int n = 0; n < kMaxCalls && in.more(); n++) {
    const uint8_t op = in.byte() % op_count;
    runners[op](in);
    expect_objects_as_stored(op_names[op]);
  }
  return 0;
}
