// What a call writes and reads, guarded: every output the token may write is followed by guard
// bytes that must never change, and a refused call must leave its outputs as they were (a
// length cell may learn the length needed); every input it must only read is compared with a
// snapshot after the call. Shared by the token's and the module's targets.
#ifndef VESSA_FUZZ_OUTPUTS_H
#define VESSA_FUZZ_OUTPUTS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "findings.h"
#include "mock.h"

namespace fuzz {

constexpr size_t kGuard = 16;
constexpr uint8_t kFill = 0xA5;
constexpr CK_ULONG kUnset = 0xA5A5A5A5A5A5A5A5;  // what an out-cell holds before the call

enum class rule {
  data,    // a refusal leaves it untouched
  length,  // a length cell: CKR_BUFFER_TOO_SMALL may store the length needed
  free,    // the call may write it on a refusal too (checked by the call itself)
};

// An output the token may write: claimed bytes, then guard bytes that must never change.
struct out {
  std::vector<uint8_t> memory;
  size_t claimed = 0;
  bool null = true;
  rule kind = rule::data;
  std::vector<uint8_t> before;

  void *ptr() { return null ? nullptr : memory.data(); }
  CK_ULONG *cell() { return static_cast<CK_ULONG *>(ptr()); }
  CK_BYTE_PTR data() { return static_cast<CK_BYTE_PTR>(ptr()); }
  bytes text(size_t n) const { return bytes(memory.begin(), memory.begin() + n); }
  CK_ULONG value() const {
    CK_ULONG v;
    memcpy(&v, memory.data(), sizeof v);
    return v;
  }
  bool untouched_from(size_t from) const {
    return std::equal(memory.begin() + from, memory.end(), before.begin() + from);
  }
};

struct call {
  explicit call(const char *name) : name(name) {}
  const char *name;
  std::deque<out> outs;

  out &buffer(size_t claimed, bool null, rule kind = rule::data) {
    out &o = outs.emplace_back();
    o.null = null;
    o.kind = kind;
    if (!null) {
      o.claimed = claimed;
      o.memory.assign(claimed + kGuard, kFill);
      o.before = o.memory;
    }
    return o;
  }
  out &ulong_cell(CK_ULONG initial, bool null, rule kind = rule::data) {
    out &o = buffer(sizeof(CK_ULONG), null, kind);
    if (!null) {
      memcpy(o.memory.data(), &initial, sizeof initial);
      o.before = o.memory;
    }
    return o;
  }

  // The checks every call gets: its code, its guards, and silence on a refusal.
  void finish(CK_RV rv);
};

// Inputs the token must only read: a snapshot to compare after the call.
struct input_template {
  std::vector<CK_ATTRIBUTE> attrs;
  std::deque<std::vector<uint8_t>> values;  // exactly as long as claimed, so ASan sees over-reads
  std::vector<CK_ATTRIBUTE> attrs_before;
  std::deque<std::vector<uint8_t>> values_before;
  bool null = false;
  CK_ULONG count = 0;

  CK_ATTRIBUTE_PTR ptr() { return null ? nullptr : attrs.data(); }
  void snapshot() {
    attrs_before = attrs;
    values_before = values;
  }
  void expect_unchanged(const char *name) const {
    bool same = attrs.size() == attrs_before.size() && values == values_before;
    for (size_t i = 0; same && i < attrs.size(); i++)
      same = attrs[i].type == attrs_before[i].type && attrs[i].pValue == attrs_before[i].pValue &&
             attrs[i].ulValueLen == attrs_before[i].ulValueLen;
    if (!same) broken("inputs stay as given", std::string(name) + " changed its template");
  }
};

}  // namespace fuzz

#endif  // VESSA_FUZZ_OUTPUTS_H
