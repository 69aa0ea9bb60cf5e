// What a fuzz target reports, shared by the token's and the module's targets: the stream its
// findings go to, its counters, and broken(), which names the invariant an input broke and
// aborts so that libFuzzer keeps the input. Each target defines target_name, the prefix of
// its lines ("token_fuzz").
#ifndef VESSA_FUZZ_FINDINGS_H
#define VESSA_FUZZ_FINDINGS_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "mock.h"

namespace fuzz {

using bytes = std::string;

extern const char target_name[];
extern FILE *findings;  // the real standard error; the token's report lines go elsewhere
extern bool tracing;    // VESSA_FUZZ_TRACE set: every call and its answer go to findings
extern uint64_t calls_made;
extern uint64_t inputs_run;

[[noreturn]] void broken(const char *invariant, const std::string &detail);

std::string hex(uint64_t value);

// The code's CKR_ name, or its value in hexadecimal when it has none.
std::string rv_text(CK_RV rv);

}  // namespace fuzz

#endif  // VESSA_FUZZ_FINDINGS_H
