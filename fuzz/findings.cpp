// The findings stream, the counters and broken(): see findings.h.
#include "findings.h"

#include <stdlib.h>

#include "constants.h"

namespace fuzz {

// Holds the reporting state the fuzz targets share and stops the process at the first broken
// invariant.
FILE *findings = stderr;
bool tracing = false;
uint64_t calls_made = 0;
uint64_t inputs_run = 0;

[[noreturn]] void broken(const char *invariant, const std::string &detail) {
  fprintf(findings, "%s: invariant broken: %s: %s\n", target_name, invariant, detail.c_str());
  // abort() need not flush stdio buffers, so the line could be lost without this.
  fflush(findings);
  abort();
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

std::string rv_text(CK_RV rv) {
  const char *n = vessa_constant_name(vessa_constant_returns, rv);
  return n != nullptr ? n : hex(rv);
}

}  // namespace fuzz
