// The checks every call gets: see outputs.h.
#include "outputs.h"

#include "constants.h"

namespace fuzz {

// Run once the call has returned and before its outputs are reused, since it compares each one's
// memory with the copy taken at setup.
void call::finish(CK_RV rv) {
  calls_made++;
  if (tracing) fprintf(findings, "  %s = %s\n", name, rv_text(rv).c_str());
  if (vessa_constant_name(vessa_constant_returns, rv) == nullptr && rv != CKR_VENDOR_DEFINED)
    broken("every return code is a standard CKR_ value", std::string(name) + " gave " + hex(rv));
  for (const out &o : outs) {
    if (o.null) continue;
    // Guards are checked whatever the code: a buffer claiming 10 bytes holds 26, so bytes 10 to 25
    // must match.
    if (!o.untouched_from(o.claimed))
      broken("nothing is written past a claimed length",
             std::string(name) + " wrote past " + std::to_string(o.claimed) + " bytes");
    if (rv == CKR_OK || o.kind == rule::free) continue;
    // Any other refusal still requires the length cell to keep its initial value.
    if (o.kind == rule::length && rv == CKR_BUFFER_TOO_SMALL) continue;
    if (!o.untouched_from(0))
      broken("a refused call writes nothing to its outputs",
             std::string(name) + " wrote its output and answered " + rv_text(rv));
  }
}

}  // namespace fuzz
