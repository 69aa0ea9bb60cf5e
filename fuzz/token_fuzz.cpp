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
#include "token_fuzz.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "constants.h"
#include "mock.h"

namespace {

using bytes = std::string;
using namespace fuzz;

FILE *findings = stderr;  // the real standard error; the token's report lines go elsewhere
bool tracing = false;     // VESSA_FUZZ_TRACE set: every call and its answer go to findings
uint64_t calls_made = 0;
uint64_t inputs_run = 0;

[[noreturn]] void broken(const char *invariant, const std::string &detail) {
  fprintf(findings, "token_fuzz: invariant broken: %s: %s\n", invariant, detail.c_str());
  fflush(findings);
  abort();
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// ---- reading the input -----------------------------------------------------------------------

struct reader {
  const uint8_t *at;
  size_t left;
  bool more() const { return left > 0; }
  uint8_t byte() {
    if (left == 0) return 0;
    left--;
    return *at++;
  }
  uint64_t raw(int n) {
    uint64_t value = 0;
    for (int i = 0; i < n; i++) value = value << 8 | byte();
    return value;
  }
  bytes take(size_t n) {
    bytes out;
    for (size_t i = 0; i < n; i++) out.push_back(static_cast<char>(byte()));
    return out;
  }
};

// ---- the model -------------------------------------------------------------------------------

// One stored attribute as the token holds it: a null value keeps its length as given.
struct entry {
  CK_ATTRIBUTE_TYPE type;
  bool has_value;
  bytes value;
  CK_ULONG length;
  bool operator==(const entry &) const = default;
};
using object = std::vector<entry>;

const entry *first_of(const object &o, CK_ATTRIBUTE_TYPE type) {
  for (const entry &e : o)
    if (e.type == type) return &e;
  return nullptr;
}

// A CK_BBOOL reads true only from the first one-byte entry of its type with a value.
bool reads_true(const object &o, CK_ATTRIBUTE_TYPE type) {
  for (const entry &e : o)
    if (e.type == type && e.has_value && e.length == 1) return e.value[0] != 0;
  return false;
}

object from_template(const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  object o;
  if (tmpl == nullptr) return o;
  for (CK_ULONG i = 0; i < count; i++) {
    const CK_ATTRIBUTE &a = tmpl[i];
    if (a.type == CKA_INVALID) continue;
    entry e{a.type, a.pValue != nullptr, bytes(), a.ulValueLen};
    if (a.pValue != nullptr) e.value.assign(static_cast<const char *>(a.pValue), a.ulValueLen);
    o.push_back(e);
  }
  return o;
}

// The template merged in: a type the object held is replaced where it stands (the last
// template entry wins), a new one appended (every entry of it, in order).
object merged(const object &base, const object &added) {
  object out = base;
  const size_t current = base.size();
  for (const entry &e : added) {
    size_t at = current;
    for (size_t j = 0; j < current; j++)
      if (out[j].type == e.type) {
        at = j;
        break;
      }
    if (at == current)
      out.push_back(e);
    else
      out[at] = e;
  }
  return out;
}

// A new key: the template, its first CKA_VALUE replaced by value (or value appended).
object key_from(const CK_ATTRIBUTE *tmpl, CK_ULONG count, const bytes &value) {
  std::vector<CK_ATTRIBUTE> entries(tmpl, tmpl + count);
  CK_ATTRIBUTE mark = {CKA_VALUE, const_cast<char *>(value.data()), value.size()};
  bool placed = false;
  for (CK_ATTRIBUTE &a : entries)
    if (a.type == CKA_VALUE) {
      a = mark;
      placed = true;
      break;
    }
  if (!placed) entries.push_back(mark);
  return from_template(entries.data(), entries.size());
}

entry ulong_entry(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  return {type, true, bytes(reinterpret_cast<const char *>(&v), sizeof v), sizeof v};
}
entry bool_entry(CK_ATTRIBUTE_TYPE type, bool v) { return {type, true, bytes(1, v ? 1 : 0), 1}; }
entry text_entry(CK_ATTRIBUTE_TYPE type, const char *text) {
  return {type, true, text, strlen(text)};
}

// The five objects every initialisation and reset rebuilds, as the README lists them.
std::map<CK_OBJECT_HANDLE, object> default_objects() {
  return {
      {2, {ulong_entry(CKA_CLASS, CKO_DATA), text_entry(CKA_LABEL, "TEST LABEL")}},
      {3,
       {ulong_entry(CKA_CLASS, CKO_PRIVATE_KEY), text_entry(CKA_LABEL, "Private Capitalize Key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_CAPITALIZE), bool_entry(CKA_DECRYPT, true),
        bool_entry(CKA_PRIVATE, true), bool_entry(CKA_WRAP, true), bool_entry(CKA_UNWRAP, true),
        bool_entry(CKA_DERIVE, true), text_entry(CKA_VALUE, "lemon")}},
      {4,
       {ulong_entry(CKA_CLASS, CKO_PUBLIC_KEY), text_entry(CKA_LABEL, "Public Capitalize Key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_CAPITALIZE), bool_entry(CKA_ENCRYPT, true),
        bool_entry(CKA_PRIVATE, false), text_entry(CKA_VALUE, "lemon")}},
      {5,
       {ulong_entry(CKA_CLASS, CKO_PRIVATE_KEY), text_entry(CKA_LABEL, "Private prefix key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_PREFIX), bool_entry(CKA_SIGN, true),
        bool_entry(CKA_PRIVATE, true), bool_entry(CKA_ALWAYS_AUTHENTICATE, true),
        text_entry(CKA_VALUE, "lemon")}},
      {6,
       {ulong_entry(CKA_CLASS, CKO_PUBLIC_KEY), text_entry(CKA_LABEL, "Public prefix key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_PREFIX), bool_entry(CKA_VERIFY, true),
        bool_entry(CKA_PRIVATE, false), bool_entry(CKA_ALWAYS_AUTHENTICATE, true),
        text_entry(CKA_VALUE, "lemon")}},
  };
}

struct session_model {
  std::map<CK_OBJECT_HANDLE, object> objects;
  std::optional<std::vector<CK_OBJECT_HANDLE>> search;  // handles still to come, in order
  bytes seed = "random";
};

struct model {
  bool store = true;  // the token store exists (after a reset or C_Initialize, not C_Finalize)
  bool logged_in = false;
  std::map<CK_OBJECT_HANDLE, object> token = default_objects();
  std::map<CK_SESSION_HANDLE, session_model> sessions;
  std::vector<CK_SESSION_HANDLE> session_order;  // oldest first

  bool hidden(const object &o) const { return !logged_in && reads_true(o, CKA_PRIVATE); }
  // The object a session may reach, as the token finds it: token objects first.
  const object *find(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) const {
    if (auto it = token.find(h); it != token.end()) return &it->second;
    if (auto sit = sessions.find(s); sit != sessions.end()) {
      if (auto it = sit->second.objects.find(h); it != sit->second.objects.end())
        return &it->second;
    }
    return nullptr;
  }
  object *find_mutable(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    return const_cast<object *>(find(s, h));
  }
  void erase(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    if (token.erase(h) == 0) sessions[s].objects.erase(h);
  }
  void close(CK_SESSION_HANDLE s) {
    sessions.erase(s);
    std::erase(session_order, s);
  }
  void close_all() {
    sessions.clear();
    session_order.clear();
  }
};

model the_model;
uint64_t newest_handle = 100;  // handles only grow, across inputs too

void expect_new_handle(CK_ULONG handle, const char *what) {
  if (handle <= newest_handle)
    broken("every handle handed out is new",
           std::string(what) + " handed out " + hex(handle) + " after " + hex(newest_handle));
  newest_handle = handle;
}

// ---- outputs with guard bytes ----------------------------------------------------------------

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
  void finish(CK_RV rv) {
    calls_made++;
    if (tracing) fprintf(findings, "  %s = %s\n", name, rv_text(rv).c_str());
    if (vessa_constant_name(vessa_constant_returns, rv) == nullptr && rv != CKR_VENDOR_DEFINED)
      broken("every return code is a standard CKR_ value", std::string(name) + " gave " + hex(rv));
    for (const out &o : outs) {
      if (o.null) continue;
      if (!o.untouched_from(o.claimed))
        broken("nothing is written past a claimed length",
               std::string(name) + " wrote past " + std::to_string(o.claimed) + " bytes");
      if (rv == CKR_OK || o.kind == rule::free) continue;
      if (o.kind == rule::length && rv == CKR_BUFFER_TOO_SMALL) continue;
      if (!o.untouched_from(0))
        broken("a refused call writes nothing to its outputs",
               std::string(name) + " wrote its output and answered " + rv_text(rv));
    }
  }
  static std::string rv_text(CK_RV rv) {
    const char *n = vessa_constant_name(vessa_constant_returns, rv);
    return n != nullptr ? n : hex(rv);
  }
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

// ---- decoding arguments ----------------------------------------------------------------------

CK_SLOT_ID read_slot(reader &in) {
  uint8_t b = in.byte();
  if (b < 200) return MOCK_SLOT_ONE_ID;
  if (b < 230) return MOCK_SLOT_TWO_ID;
  return in.byte();
}

CK_SESSION_HANDLE read_session(reader &in) {
  static const CK_SESSION_HANDLE fixed[] = {0, 1, 2, 101, 52, 3, 4, 5};
  uint8_t b = in.byte();
  const auto &order = the_model.session_order;
  if (b < kFixed && !order.empty()) return order[order.size() - 1 - b % order.size()];
  if (b < 224) return fixed[b % 8];
  return in.raw(8);
}

std::vector<CK_OBJECT_HANDLE> live_objects() {
  std::vector<CK_OBJECT_HANDLE> all;
  for (const auto &[h, o] : the_model.token) all.push_back(h);
  for (const auto &[s, sm] : the_model.sessions)
    for (const auto &[h, o] : sm.objects) all.push_back(h);
  std::sort(all.begin(), all.end());
  return all;
}

CK_OBJECT_HANDLE read_object(reader &in) {
  static const CK_OBJECT_HANDLE fixed[] = {5, 6, 4, 3, 2, 0, 355, 455};
  uint8_t b = in.byte();
  if (b < kFixed) {
    std::vector<CK_OBJECT_HANDLE> all = live_objects();
    if (!all.empty()) return all[all.size() - 1 - b % all.size()];
  }
  if (b < 224) return fixed[b % 8];
  return in.raw(8);
}

void read_template(reader &in, input_template &t) {
  static const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,       CKA_LABEL,    CKA_VALUE,
                                            CKA_TOKEN,       CKA_PRIVATE,  CKA_ID,
                                            CKA_APPLICATION, CKA_KEY_TYPE, CKA_INVALID};
  uint8_t n = in.byte();
  if (n == 255) {  // no template behind a count
    t.null = true;
    t.count = in.byte() % 4 + 1;
    t.snapshot();
    return;
  }
  t.count = n % 9;
  for (CK_ULONG i = 0; i < t.count; i++) {
    uint8_t tb = in.byte();
    CK_ATTRIBUTE a = {tb % 10 < 9 ? types[tb % 10] : static_cast<CK_ULONG>(in.raw(4)), nullptr, 0};
    auto value = [&](std::vector<uint8_t> v, CK_ULONG length) {
      t.values.push_back(std::move(v));
      a.pValue = t.values.back().data();
      a.ulValueLen = length;
    };
    switch (in.byte() % 6) {
      case 0:
        break;
      case 1:
        a.ulValueLen = in.byte() | 1;  // a length with nothing behind it
        break;
      case 2:
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        break;
      case 3:
        value({static_cast<uint8_t>(in.byte() & 1)}, 1);
        break;
      case 4: {
        const size_t length = in.byte() % 33;
        std::vector<uint8_t> v(length == 0 ? 1 : length);
        for (size_t j = 0; j < length; j++) v[j] = in.byte();
        value(std::move(v), length);
        break;
      }
      case 5:
        value({0}, 0);  // a value with no bytes
        break;
    }
    t.attrs.push_back(a);
  }
  t.snapshot();
}

// Input bytes exactly as long as claimed; 255 first gives a null pointer with a length.
struct input_data {
  std::vector<uint8_t> storage;
  bool null = false;
  CK_ULONG length = 0;
  CK_BYTE_PTR ptr() { return null ? nullptr : storage.data(); }
  bytes text() const { return bytes(storage.begin(), storage.begin() + length); }
};

input_data read_data(reader &in, size_t max = 64) {
  input_data d;
  uint8_t b = in.byte();
  if (b == 255) {
    d.null = true;
    d.length = in.byte();
    return d;
  }
  d.length = b % (max + 1);
  d.storage.assign(d.length == 0 ? 1 : d.length, 0);
  for (CK_ULONG i = 0; i < d.length; i++) d.storage[i] = in.byte();
  return d;
}

// A byte output and its length cell, as the two-call convention takes them.
struct two_call {
  out *buffer;
  out *length;
};

two_call read_output(reader &in, call &c, size_t max, rule buffer_rule = rule::data) {
  const uint8_t kind = in.byte() % 5;
  size_t claimed = 0;
  switch (kind) {
    case 2:
      claimed = in.byte() % (max + 1);
      break;
    case 3:
      claimed = max;
      break;
    case 4:
      claimed = max + in.byte() % 8;
      break;
  }
  out &buffer = c.buffer(claimed, kind == 0, buffer_rule);
  const bool null_cell = in.byte() % 8 == 0;
  // The combined calls' cipher step writes before their second step may refuse.
  out &length = c.ulong_cell(kind == 0 ? in.byte() : claimed, null_cell,
                             buffer_rule == rule::free ? rule::free : rule::length);
  return {&buffer, &length};
}

// A fixed-size record the token fills whole: null or its exact size.
out &read_record(reader &in, call &c, size_t size) { return c.buffer(size, in.byte() % 6 == 0); }

struct mechanism {
  CK_MECHANISM mech = {0, nullptr, 0};
  std::vector<uint8_t> parameter;
  bool null = false;
  CK_MECHANISM_PTR ptr() { return null ? nullptr : &mech; }
};

mechanism read_mechanism(reader &in) {
  static const CK_MECHANISM_TYPE types[] = {CKM_MOCK_CAPITALIZE,
                                            CKM_MOCK_PREFIX,
                                            CKM_MOCK_GENERATE,
                                            CKM_MOCK_WRAP,
                                            CKM_MOCK_DERIVE,
                                            CKM_MOCK_COUNT,
                                            0};
  mechanism m;
  uint8_t t = in.byte();
  m.mech.mechanism = t % 8 < 7 ? types[t % 8] : in.raw(4);
  auto set = [&](const void *p, size_t n) {
    m.parameter.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    if (m.parameter.empty()) m.parameter.push_back(0);
    m.mech.pParameter = m.parameter.data();
    m.mech.ulParameterLen = n;
  };
  switch (in.byte() % 5) {
    case 0:
      break;
    case 1:  // the parameter its mechanism wants
      if (m.mech.mechanism == CKM_MOCK_GENERATE) set("generate", 9);
      if (m.mech.mechanism == CKM_MOCK_WRAP) set("wrap", 4);
      if (m.mech.mechanism == CKM_MOCK_DERIVE) set("derive", 6);
      break;
    case 2: {
      std::vector<uint8_t> p(in.byte() % 140);
      for (uint8_t &b : p) b = in.byte();
      set(p.data(), p.size());
      break;
    }
    case 3:
      m.mech.ulParameterLen = in.byte() | 1;  // a length with no parameter
      break;
    case 4:
      m.null = true;
      break;
  }
  return m;
}

struct pin_text {
  std::vector<uint8_t> storage;
  bool null = false;
  CK_UTF8CHAR_PTR ptr() { return null ? nullptr : storage.data(); }
  CK_ULONG length() const { return null ? 4 : storage.size() - 1; }
};

pin_text read_pin(reader &in) {
  static const char *pins[] = {"plum", "DEMO PWD", "", "plu", "plumb"};
  pin_text p;
  uint8_t b = in.byte() % 6;
  if (b == 5) {
    p.null = true;
    return p;
  }
  p.storage.assign(pins[b], pins[b] + strlen(pins[b]) + 1);
  return p;
}

// ---- checks against the model ----------------------------------------------------------------

object stored_form(const CK_ATTRIBUTE *attrs) {
  object o;
  for (const CK_ATTRIBUTE *a = attrs; a != nullptr && a->type != CKA_INVALID; a++) {
    entry e{a->type, a->pValue != nullptr, bytes(), a->ulValueLen};
    if (a->pValue != nullptr) e.value.assign(static_cast<const char *>(a->pValue), a->ulValueLen);
    o.push_back(e);
  }
  return o;
}

std::string describe(const object &o) {
  std::string text = "{";
  for (const entry &e : o) {
    text += " " + hex(e.type) + ":";
    text += e.has_value ? "(" + std::to_string(e.length) + ")" : "null/" + hex(e.length);
  }
  return text + " }";
}

// The token's walk, compared object by object with what the model expects, without copying.
struct walk_check {
  const std::map<CK_OBJECT_HANDLE, object> *token;
  const std::map<CK_OBJECT_HANDLE, object> *own;  // the session's, or null for the token walk
  const char *after;
  size_t seen_token = 0, seen_own = 0;
};

bool same(const object &want, const CK_ATTRIBUTE *attrs) {
  size_t i = 0;
  for (const CK_ATTRIBUTE *a = attrs; a->type != CKA_INVALID; a++, i++) {
    if (i == want.size()) return false;
    const entry &e = want[i];
    if (a->type != e.type || a->ulValueLen != e.length || (a->pValue != nullptr) != e.has_value)
      return false;
    if (e.has_value && memcmp(a->pValue, e.value.data(), e.length) != 0) return false;
  }
  return i == want.size();
}

bool check_one(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *data) noexcept {
  walk_check &w = *static_cast<walk_check *>(data);
  const object *want = nullptr;
  if (auto it = w.token->find(handle); it != w.token->end()) {
    want = &it->second;
    w.seen_token++;
  } else if (w.own != nullptr) {
    if (auto it = w.own->find(handle); it != w.own->end()) {
      want = &it->second;
      w.seen_own++;
    }
  }
  if (want == nullptr)
    broken("every object still open holds what was last stored", "object " + hex(handle) + " " +
                                                                     describe(stored_form(attrs)) +
                                                                     " appeared after " + w.after);
  if (!same(*want, attrs))
    broken("every object still open holds what was last stored",
           "object " + hex(handle) + " holds " + describe(stored_form(attrs)) + ", stored " +
               describe(*want) + ", after " + w.after);
  return true;
}

// Every object the model holds is in the token, as last stored, and the token holds no other.
void expect_objects_as_stored(const char *after) {
  if (!the_model.store) return;
  walk_check w{&the_model.token, nullptr, after};
  mock_module_enumerate_objects(0, check_one, &w);
  if (w.seen_token != the_model.token.size())
    broken("every object still open holds what was last stored",
           "token objects lost after " + std::string(after));
  for (const auto &[s, sm] : the_model.sessions) {
    if (sm.objects.empty()) continue;
    walk_check ws{&the_model.token, &sm.objects, after};
    mock_module_enumerate_objects(s, check_one, &ws);
    if (ws.seen_own != sm.objects.size())
      broken("every object still open holds what was last stored",
             "objects of session " + hex(s) + " lost after " + after);
  }
}

// A successful create, copy, set or key call reads back byte for byte through the list.
void expect_reads_back(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const char *after) {
  const object *o = the_model.find(s, h);
  if (o == nullptr) broken("a successful create, copy or set reads back", "no model object");
  if (the_model.hidden(*o)) return;  // private before login: only the walk sees it
  for (const entry &e : *o) {
    if (first_of(*o, e.type) != &e) continue;  // reads find the first entry of a type
    CK_ATTRIBUTE query = {e.type, nullptr, 0};
    CK_RV rv = mock_module.C_GetAttributeValue(s, h, &query, 1);
    const bool absent = !e.has_value && e.length != 0;
    const std::string what = std::string(after) + " of " + hex(h) + ", type " + hex(e.type);
    if (absent) {
      if (rv != CKR_ATTRIBUTE_TYPE_INVALID || query.ulValueLen != CK_UNAVAILABLE_INFORMATION)
        broken("a successful create, copy or set reads back", what + ": no value, yet readable");
      continue;
    }
    if (rv != CKR_OK || query.ulValueLen != e.length)
      broken("a successful create, copy or set reads back",
             what + ": length " + hex(query.ulValueLen) + " rv " + call::rv_text(rv));
    std::vector<uint8_t> value(e.length + kGuard, kFill);
    query.pValue = value.data();
    rv = mock_module.C_GetAttributeValue(s, h, &query, 1);
    if (rv != CKR_OK || query.ulValueLen != e.length ||
        memcmp(value.data(), e.value.data(), e.length) != 0)
      broken("a successful create, copy or set reads back", what + ": bytes differ");
  }
}

// Where a new object goes: the token store when its CKA_TOKEN reads true.
void place(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, object o) {
  if (reads_true(o, CKA_TOKEN))
    the_model.token[h] = std::move(o);
  else
    the_model.sessions[s].objects[h] = std::move(o);
}

void end_search(CK_SESSION_HANDLE s) {
  if (auto it = the_model.sessions.find(s); it != the_model.sessions.end())
    it->second.search.reset();
}

// A cipher or digest Init ends the search once it has found the session.
void init_found_session(CK_SESSION_HANDLE s, CK_RV rv) {
  if (rv != CKR_ARGUMENTS_BAD && rv != CKR_SESSION_HANDLE_INVALID &&
      rv != CKR_CRYPTOKI_NOT_INITIALIZED)
    end_search(s);
}

bool matches(const object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; i++) {
    const entry *e = first_of(o, tmpl[i].type);
    if (e == nullptr || e->length != tmpl[i].ulValueLen) return false;
    if (e->length == 0) continue;
    if (!e->has_value || tmpl[i].pValue == nullptr) return false;
    if (memcmp(e->value.data(), tmpl[i].pValue, e->length) != 0) return false;
  }
  return true;
}

// ---- the operations --------------------------------------------------------------------------

CK_RV dummy_mutex(CK_VOID_PTR_PTR) noexcept { return CKR_OK; }

CK_FUNCTION_LIST *const f = &mock_module;
vessa_x_function_list *const x = &mock_x_module_no_slots;

void reset_model() {
  the_model.store = true;
  the_model.token = default_objects();
  the_model.close_all();
}

void run_initialize(reader &in) {
  call c{"C_Initialize"};
  CK_C_INITIALIZE_ARGS args = {};
  const uint8_t kind = in.byte() % 7;
  if (kind == 1) args.flags = CKF_OS_LOCKING_OK;
  if (kind == 3) {
    args.CreateMutex = dummy_mutex;
    args.flags = CKF_OS_LOCKING_OK;
  }
  CK_VOID_PTR pass = kind >= 1 && kind <= 3 ? &args : nullptr;
  CK_RV rv;
  switch (kind) {
    case 4:
      rv = in.byte() & 1 ? mock_C_Initialize__fails(nullptr) : mock_X_Initialize__fails(x, nullptr);
      if (rv != CKR_FUNCTION_FAILED) broken("failing variant", "C_Initialize__fails succeeded");
      break;
    case 5:
      rv = mock_module_no_slots.C_Initialize(nullptr);
      break;
    case 6:
      rv = x->C_Initialize(x, nullptr);
      break;
    default:
      rv = f->C_Initialize(pass);
  }
  c.finish(rv);
  if (rv == CKR_OK) reset_model();  // the login survives
}

void run_finalize(reader &in) {
  call c{"C_Finalize"};
  CK_RV rv;
  int reserved = 0;
  switch (in.byte() % 4) {
    case 0:
      rv = f->C_Finalize(nullptr);
      break;
    case 1:
      rv = f->C_Finalize(&reserved);
      break;
    case 2:
      rv = mock_module_no_slots.C_Finalize(nullptr);
      break;
    default:
      rv = x->C_Finalize(x, nullptr);
  }
  c.finish(rv);
  if (rv == CKR_OK) {
    the_model.store = false;
    the_model.token.clear();
    the_model.close_all();
    the_model.logged_in = false;
  }
}

void run_info(reader &in) {
  call c{"information"};
  const uint8_t which = in.byte() % 6;
  const CK_SLOT_ID slot = read_slot(in);
  CK_RV rv;
  switch (which) {
    case 0:
      rv = f->C_GetInfo(static_cast<CK_INFO_PTR>(read_record(in, c, sizeof(CK_INFO)).ptr()));
      break;
    case 1:
      rv = f->C_GetSlotInfo(
          slot, static_cast<CK_SLOT_INFO_PTR>(read_record(in, c, sizeof(CK_SLOT_INFO)).ptr()));
      break;
    case 2:
    case 5: {
      auto info = static_cast<CK_TOKEN_INFO_PTR>(read_record(in, c, sizeof(CK_TOKEN_INFO)).ptr());
      rv = which == 2 ? f->C_GetTokenInfo(slot, info)
                      : mock_C_GetTokenInfo__not_initialized(slot, info);
      if (which == 5 && rv == CKR_OK && (info->flags & CKF_TOKEN_INITIALIZED) != 0)
        broken("failing variant", "token info still says initialised");
      break;
    }
    case 3: {
      const size_t n = in.byte() % 4;
      out &list = c.buffer(n * sizeof(CK_MECHANISM_TYPE), in.byte() % 4 == 0);
      out &count = c.ulong_cell(n, in.byte() % 8 == 0, rule::length);
      rv =
          f->C_GetMechanismList(slot, static_cast<CK_MECHANISM_TYPE_PTR>(list.ptr()), count.cell());
      break;
    }
    default: {
      mechanism m = read_mechanism(in);
      rv = f->C_GetMechanismInfo(
          slot, m.mech.mechanism,
          static_cast<CK_MECHANISM_INFO_PTR>(read_record(in, c, sizeof(CK_MECHANISM_INFO)).ptr()));
    }
  }
  c.finish(rv);
}

void run_slot_list(reader &in) {
  call c{"C_GetSlotList"};
  const uint8_t variant = in.byte() % 5;
  const CK_BBOOL present = in.byte() & 1;
  const size_t n = in.byte() % 4;
  out &list = c.buffer(n * sizeof(CK_SLOT_ID), in.byte() % 4 == 0);
  out &count = c.ulong_cell(n, in.byte() % 8 == 0, rule::length);
  auto slots = static_cast<CK_SLOT_ID_PTR>(list.ptr());
  CK_RV rv;
  switch (variant) {
    case 0:
      rv = f->C_GetSlotList(present, slots, count.cell());
      break;
    case 1:
      rv = mock_C_GetSlotList__fail_first(present, slots, count.cell());
      break;
    case 2:
      rv = mock_C_GetSlotList__fail_late(present, slots, count.cell());
      break;
    case 3:
      rv = mock_module_no_slots.C_GetSlotList(present, slots, count.cell());
      break;
    default:
      rv = x->C_GetSlotList(x, present, slots, count.cell());
  }
  c.finish(rv);
  if (rv == CKR_OK && !list.null && !count.null) {
    const CK_ULONG written = count.value();
    if (written > n || !list.untouched_from(written * sizeof(CK_SLOT_ID)))
      broken("nothing is written past a claimed length", "slot list past its count");
  }
}

void run_open_session(reader &in) {
  call c{"C_OpenSession"};
  const uint8_t variant = in.byte() % 3;
  const CK_SLOT_ID slot = read_slot(in);
  const uint8_t fb = in.byte();
  CK_FLAGS flags = (fb & 1 ? 0 : CKF_SERIAL_SESSION) | (fb & 2 ? CKF_RW_SESSION : 0);
  if (fb >= 250) flags = in.raw(8);
  out &handle = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = variant == 0 ? f->C_OpenSession(slot, flags, nullptr, nullptr, handle.cell())
             : variant == 1
                 ? mock_C_OpenSession__fails(slot, flags, nullptr, nullptr, handle.cell())
                 : mock_module_no_slots.C_OpenSession(slot, flags, nullptr, nullptr, handle.cell());
  c.finish(rv);
  if (rv == CKR_OK) {
    const CK_SESSION_HANDLE h = handle.value();
    expect_new_handle(h, "C_OpenSession");
    the_model.sessions[h] = session_model{};
    the_model.session_order.push_back(h);
  }
}

void run_close_session(reader &in) {
  call c{"C_CloseSession"};
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv = f->C_CloseSession(s);
  c.finish(rv);
  if (rv == CKR_OK) {
    if (the_model.sessions.count(s) == 0) broken("sessions", "closed a session never opened");
    the_model.close(s);
  }
}

void run_close_all(reader &in) {
  call c{"C_CloseAllSessions"};
  CK_RV rv = f->C_CloseAllSessions(read_slot(in));
  c.finish(rv);
  if (rv == CKR_OK) the_model.close_all();
}

void run_session_info(reader &in) {
  call c{"C_GetSessionInfo"};
  const CK_SESSION_HANDLE s = read_session(in);
  out &info = read_record(in, c, sizeof(CK_SESSION_INFO));
  CK_RV rv = f->C_GetSessionInfo(s, static_cast<CK_SESSION_INFO_PTR>(info.ptr()));
  c.finish(rv);
  if (rv == CKR_OK && the_model.sessions.count(s) == 0)
    broken("sessions", "a closed session answered");
}

void run_login(reader &in) {
  static const CK_USER_TYPE types[] = {CKU_USER, CKU_SO, CKU_CONTEXT_SPECIFIC, 7};
  call c{"C_Login"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_USER_TYPE type = types[in.byte() % 4];
  pin_text pin = read_pin(in);
  CK_RV rv = f->C_Login(s, type, pin.ptr(), pin.length());
  c.finish(rv);
  if (rv == CKR_OK && type != CKU_CONTEXT_SPECIFIC) the_model.logged_in = true;
}

void run_logout(reader &in) {
  call c{"C_Logout"};
  CK_RV rv = f->C_Logout(read_session(in));
  c.finish(rv);
  if (rv == CKR_OK) the_model.logged_in = false;
}

void run_create(reader &in) {
  call c{"C_CreateObject"};
  const CK_SESSION_HANDLE s = read_session(in);
  input_template t;
  read_template(in, t);
  out &handle = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = f->C_CreateObject(s, t.ptr(), t.count, handle.cell());
  c.finish(rv);
  t.expect_unchanged(c.name);
  if (rv != CKR_OK) return;
  const CK_OBJECT_HANDLE h = handle.value();
  expect_new_handle(h, c.name);
  place(s, h, from_template(t.ptr(), t.count));
  expect_reads_back(s, h, c.name);
}

void run_copy(reader &in) {
  call c{"C_CopyObject"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE source = read_object(in);
  input_template t;
  read_template(in, t);
  out &handle = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = f->C_CopyObject(s, source, t.ptr(), t.count, handle.cell());
  c.finish(rv);
  t.expect_unchanged(c.name);
  if (rv != CKR_OK) return;
  const object *from = the_model.find(s, source);
  if (from == nullptr)
    broken("every object still open holds what was last stored", "copied a ghost");
  const CK_OBJECT_HANDLE h = handle.value();
  expect_new_handle(h, c.name);
  place(s, h, merged(*from, from_template(t.ptr(), t.count)));
  expect_reads_back(s, h, c.name);
}

void run_destroy(reader &in) {
  call c{"C_DestroyObject"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  CK_RV rv = f->C_DestroyObject(s, h);
  c.finish(rv);
  if (rv != CKR_OK) return;
  if (the_model.find(s, h) == nullptr)
    broken("every object still open holds what was last stored", "destroyed a ghost");
  the_model.erase(s, h);
}

void run_object_size(reader &in) {
  call c{"C_GetObjectSize"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  out &size = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = f->C_GetObjectSize(s, h, size.cell());
  c.finish(rv);
  if (rv != CKR_OK) return;
  const object *o = the_model.find(s, h);
  if (o == nullptr) broken("every object still open holds what was last stored", "sized a ghost");
  CK_ULONG want = 0;
  for (const entry &e : *o)
    if (e.length != CK_UNAVAILABLE_INFORMATION) want += e.length;
  if (size.value() != want) broken("object size", hex(size.value()) + " for " + hex(want));
}

void run_get_attributes(reader &in) {
  static const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,   CKA_LABEL, CKA_VALUE,       CKA_TOKEN,
                                            CKA_PRIVATE, CKA_ID,    CKA_APPLICATION, CKA_KEY_TYPE};
  call c{"C_GetAttributeValue"};
  const uint8_t variant = in.byte() % 3;
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  const uint8_t nb = in.byte();
  const bool null_template = nb == 255;
  const CK_ULONG count = null_template ? 1 : nb % 6;
  std::vector<CK_ATTRIBUTE> query;
  std::vector<out *> values;
  for (CK_ULONG i = 0; i < count && !null_template; i++) {
    const CK_ATTRIBUTE_TYPE type = types[in.byte() % 8];
    const uint8_t kind = in.byte() % 4;
    const size_t claimed = kind == 3 ? 40 : in.byte() % 24;
    out &value = c.buffer(claimed, kind == 0, rule::free);
    values.push_back(&value);
    query.push_back({type, value.ptr(), kind == 0 ? in.byte() : claimed});
  }
  const std::vector<CK_ATTRIBUTE> asked = query;
  CK_ATTRIBUTE_PTR tmpl = null_template ? nullptr : query.data();
  CK_RV rv = variant == 0   ? f->C_GetAttributeValue(s, h, tmpl, count)
             : variant == 1 ? mock_C_GetAttributeValue__fail_first(s, h, tmpl, count)
                            : mock_C_GetAttributeValue__fail_late(s, h, tmpl, count);
  c.finish(rv);
  const object *o = the_model.find(s, h);
  const bool answered =
      rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL;
  if (!answered || null_template) {
    for (size_t i = 0; i < query.size(); i++)
      if (query[i].ulValueLen != asked[i].ulValueLen || !values[i]->untouched_from(0))
        broken("a refused call writes nothing to its outputs",
               "C_GetAttributeValue answered " + call::rv_text(rv) + " and wrote");
    return;
  }
  if (o == nullptr) broken("every object still open holds what was last stored", "read a ghost");
  // Every entry answered on its own; the result is the last failure's code.
  CK_RV want = CKR_OK;
  for (size_t i = 0; i < query.size(); i++) {
    const entry *e = first_of(*o, asked[i].type);
    const out &value = *values[i];
    CK_ULONG length = 0;
    size_t written = 0;
    if (e == nullptr || (!e->has_value && e->length != 0)) {
      length = CK_UNAVAILABLE_INFORMATION;
      want = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (value.null) {
      length = e->length;
    } else if (asked[i].ulValueLen < e->length) {
      length = CK_UNAVAILABLE_INFORMATION;
      want = CKR_BUFFER_TOO_SMALL;
    } else {
      length = e->length;
      written = e->length;
    }
    if (query[i].ulValueLen != length)
      broken("every object still open holds what was last stored",
             "attribute " + hex(asked[i].type) + " of " + hex(h) + " has length " +
                 hex(query[i].ulValueLen) + ", stored " + hex(length));
    if (!value.null &&
        (!value.untouched_from(written) || (written > 0 && value.text(written) != e->value)))
      broken("every object still open holds what was last stored",
             "attribute " + hex(asked[i].type) + " of " + hex(h) + " read back wrong");
  }
  if (variant == 0 && rv != want)
    broken("attribute reads", call::rv_text(rv) + " where the entries say " + call::rv_text(want));
}

void run_set_attributes(reader &in) {
  call c{"C_SetAttributeValue"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  input_template t;
  read_template(in, t);
  CK_RV rv = f->C_SetAttributeValue(s, h, t.ptr(), t.count);
  c.finish(rv);
  t.expect_unchanged(c.name);
  if (rv != CKR_OK) return;
  object *o = the_model.find_mutable(s, h);
  if (o == nullptr) broken("every object still open holds what was last stored", "set a ghost");
  *o = merged(*o, from_template(t.ptr(), t.count));
  expect_reads_back(s, h, c.name);
}

void run_find_init(reader &in) {
  call c{"C_FindObjectsInit"};
  const uint8_t variant = in.byte() % 4;
  const CK_SESSION_HANDLE s = read_session(in);
  input_template t;
  read_template(in, t);
  CK_RV rv = variant == 0 ? mock_C_FindObjectsInit__fails(s, t.ptr(), t.count)
                          : f->C_FindObjectsInit(s, t.ptr(), t.count);
  c.finish(rv);
  t.expect_unchanged(c.name);
  if (rv != CKR_OK || variant == 0) return;
  auto it = the_model.sessions.find(s);
  if (it == the_model.sessions.end()) broken("sessions", "a search in a closed session");
  std::vector<CK_OBJECT_HANDLE> found;
  auto consider = [&](const std::map<CK_OBJECT_HANDLE, object> &objects) {
    for (const auto &[h, o] : objects)
      if (!the_model.hidden(o) && matches(o, t.ptr(), t.count)) found.push_back(h);
  };
  consider(the_model.token);
  consider(it->second.objects);
  std::sort(found.begin(), found.end());
  it->second.search = found;
}

void run_find(reader &in) {
  call c{"C_FindObjects"};
  const uint8_t variant = in.byte() % 4;
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_ULONG max = in.byte() % 5;
  out &found = c.buffer(max * sizeof(CK_OBJECT_HANDLE), in.byte() % 8 == 0);
  out &count = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  auto handles = static_cast<CK_OBJECT_HANDLE_PTR>(found.ptr());
  CK_RV rv = variant == 0 ? mock_C_FindObjects__fails(s, handles, max, count.cell())
                          : f->C_FindObjects(s, handles, max, count.cell());
  c.finish(rv);
  if (variant == 0) return;
  auto it = the_model.sessions.find(s);
  const bool searching = it != the_model.sessions.end() && it->second.search.has_value();
  if (rv == CKR_OPERATION_NOT_INITIALIZED && searching)
    broken("searches", "the search of " + hex(s) + " was lost");
  if (rv != CKR_OK) return;
  if (!searching) broken("searches", "C_FindObjects answered without a search");
  std::vector<CK_OBJECT_HANDLE> &rest = *it->second.search;
  const CK_ULONG n = count.value();
  if (n > max || n > rest.size() || !found.untouched_from(n * sizeof(CK_OBJECT_HANDLE)))
    broken("searches", "handed out " + std::to_string(n) + " of " + std::to_string(rest.size()));
  for (CK_ULONG i = 0; i < n; i++)
    if (handles[i] != rest[i])
      broken("searches", "handed out " + hex(handles[i]) + " where " + hex(rest[i]) + " was due");
  rest.erase(rest.begin(), rest.begin() + static_cast<long>(n));
}

void run_find_final(reader &in) {
  call c{"C_FindObjectsFinal"};
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv = f->C_FindObjectsFinal(s);
  c.finish(rv);
  auto it = the_model.sessions.find(s);
  const bool searching = it != the_model.sessions.end() && it->second.search.has_value();
  if ((rv == CKR_OK) != searching && (rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED))
    broken("searches", "C_FindObjectsFinal answered " + call::rv_text(rv));
  if (rv == CKR_OK) it->second.search.reset();
}

int upper(int ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; }
int lower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; }

void run_cipher(reader &in) {
  call c{"cipher"};
  const uint8_t which = in.byte() % 12;
  static const char *names[] = {"C_EncryptInit",
                                "C_DecryptInit",
                                "C_Encrypt",
                                "C_Decrypt",
                                "C_EncryptUpdate",
                                "C_DecryptUpdate",
                                "C_EncryptFinal",
                                "C_DecryptFinal",
                                "C_DigestEncryptUpdate",
                                "C_DecryptDigestUpdate",
                                "C_SignEncryptUpdate",
                                "C_DecryptVerifyUpdate"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  if (which < 2) {
    mechanism m = read_mechanism(in);
    const CK_OBJECT_HANDLE key = read_object(in);
    CK_RV rv = which == 0 ? f->C_EncryptInit(s, m.ptr(), key) : f->C_DecryptInit(s, m.ptr(), key);
    c.finish(rv);
    init_found_session(s, rv);
    return;
  }
  if (which == 6 || which == 7) {
    two_call o = read_output(in, c, 8);
    CK_RV rv = which == 6 ? f->C_EncryptFinal(s, o.buffer->data(), o.length->cell())
                          : f->C_DecryptFinal(s, o.buffer->data(), o.length->cell());
    c.finish(rv);
    if (rv == CKR_OK && !o.buffer->untouched_from(0))
      broken("nothing is written past a claimed length", "a final wrote its empty last part");
    return;
  }
  input_data d = read_data(in);
  const bool combined = which >= 8;
  two_call o = read_output(in, c, d.length, combined ? rule::free : rule::data);
  CK_BYTE_PTR out_ptr = o.buffer->data();
  CK_ULONG_PTR len = o.length->cell();
  CK_RV rv;
  switch (which) {
    case 2:
      rv = f->C_Encrypt(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 3:
      rv = f->C_Decrypt(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 4:
      rv = f->C_EncryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 5:
      rv = f->C_DecryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 8:
      rv = f->C_DigestEncryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 9:
      rv = f->C_DecryptDigestUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 10:
      rv = f->C_SignEncryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    default:
      rv = f->C_DecryptVerifyUpdate(s, d.ptr(), d.length, out_ptr, len);
  }
  c.finish(rv);
  if (rv != CKR_OK || o.length->null) return;
  if (o.length->value() != d.length) broken("cipher", "the output is not as long as the input");
  if (o.buffer->null) return;
  const bool encrypting = which == 2 || which == 4 || which == 8 || which == 10;
  bytes want = d.text();
  for (char &ch : want) ch = static_cast<char>((encrypting ? upper : lower)(ch & 0xFF));
  if (o.buffer->text(d.length) != want || !o.buffer->untouched_from(d.length))
    broken("cipher", "the output is not the input capitalized");
}

void expect_digits(const out &buffer, const out &length, const char *what) {
  if (buffer.null || length.null) return;
  const CK_ULONG n = length.value();
  if (n == 0 || n > 20 || !buffer.untouched_from(n)) broken(what, "digest length " + hex(n));
  for (char ch : buffer.text(n))
    if (ch < '0' || ch > '9') broken(what, "a digest that is not a number");
}

void run_digest(reader &in) {
  call c{"digest"};
  const uint8_t which = in.byte() % 5;
  static const char *names[] = {"C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey",
                                "C_DigestFinal"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv;
  switch (which) {
    case 0: {
      mechanism m = read_mechanism(in);
      rv = f->C_DigestInit(s, m.ptr());
      c.finish(rv);
      init_found_session(s, rv);
      return;
    }
    case 1: {
      input_data d = read_data(in);
      two_call o = read_output(in, c, 20);
      rv = f->C_Digest(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
      c.finish(rv);
      if (rv == CKR_OK) expect_digits(*o.buffer, *o.length, "digest");
      return;
    }
    case 2: {
      input_data d = read_data(in);
      rv = f->C_DigestUpdate(s, d.ptr(), d.length);
      break;
    }
    case 3:
      rv = f->C_DigestKey(s, read_object(in));
      break;
    default: {
      two_call o = read_output(in, c, 20);
      rv = f->C_DigestFinal(s, o.buffer->data(), o.length->cell());
      c.finish(rv);
      if (rv == CKR_OK) expect_digits(*o.buffer, *o.length, "digest");
      return;
    }
  }
  c.finish(rv);
}

void run_sign(reader &in) {
  call c{"signature"};
  const uint8_t which = in.byte() % 12;
  static const char *names[] = {"C_SignInit",          "C_Sign",        "C_SignUpdate",
                                "C_SignRecoverInit",   "C_SignFinal",   "C_SignRecover",
                                "C_VerifyInit",        "C_Verify",      "C_VerifyUpdate",
                                "C_VerifyRecoverInit", "C_VerifyFinal", "C_VerifyRecover"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv;
  if (which % 3 == 0) {
    mechanism m = read_mechanism(in);
    const CK_OBJECT_HANDLE key = read_object(in);
    rv = which == 0   ? f->C_SignInit(s, m.ptr(), key)
         : which == 3 ? f->C_SignRecoverInit(s, m.ptr(), key)
         : which == 6 ? f->C_VerifyInit(s, m.ptr(), key)
                      : f->C_VerifyRecoverInit(s, m.ptr(), key);
    c.finish(rv);
    if (rv == CKR_OK) end_search(s);
    return;
  }
  input_data d = read_data(in, 160);
  switch (which) {
    case 1: {
      two_call o = read_output(in, c, 150);
      rv = f->C_Sign(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
      break;
    }
    case 2:
      rv = f->C_SignUpdate(s, d.ptr(), d.length);
      break;
    case 4: {
      two_call o = read_output(in, c, 150);
      rv = f->C_SignFinal(s, o.buffer->data(), o.length->cell());
      break;
    }
    case 5: {
      two_call o = read_output(in, c, 300);
      rv = f->C_SignRecover(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
      break;
    }
    case 7: {
      input_data sig = read_data(in, 160);
      rv = f->C_Verify(s, d.ptr(), d.length, sig.ptr(), sig.length);
      break;
    }
    case 8:
      rv = f->C_VerifyUpdate(s, d.ptr(), d.length);
      break;
    case 10:
      rv = f->C_VerifyFinal(s, d.ptr(), d.length);
      break;
    default: {
      two_call o = read_output(in, c, 160);
      rv = f->C_VerifyRecover(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
    }
  }
  c.finish(rv);
  for (const out &o : c.outs)
    if (rv == CKR_OK && o.kind == rule::length && !o.null && c.outs.front().claimed > 0 &&
        !c.outs.front().null && o.value() <= c.outs.front().claimed &&
        !c.outs.front().untouched_from(o.value()))
      broken("nothing is written past a claimed length", "a signature past its length");
}

const bytes fabricated = "fabricate";
const bytes spliced = "spliced";

void new_key(CK_SESSION_HANDLE s, const out &cell, object key, const char *what) {
  const CK_OBJECT_HANDLE h = cell.value();
  expect_new_handle(h, what);
  place(s, h, std::move(key));
  expect_reads_back(s, h, what);
}

void run_keys(reader &in) {
  call c{"keys"};
  const uint8_t which = in.byte() % 5;
  static const char *names[] = {"C_GenerateKey", "C_GenerateKeyPair", "C_DeriveKey", "C_WrapKey",
                                "C_UnwrapKey"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  mechanism m = read_mechanism(in);
  CK_RV rv;
  switch (which) {
    case 0: {
      input_template t;
      read_template(in, t);
      out &key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_GenerateKey(s, m.ptr(), t.ptr(), t.count, key.cell());
      c.finish(rv);
      t.expect_unchanged("C_GenerateKey");
      if (rv == CKR_OK) new_key(s, key, key_from(t.ptr(), t.count, fabricated), "C_GenerateKey");
      return;
    }
    case 1: {
      input_template pub, priv;
      read_template(in, pub);
      read_template(in, priv);
      out &pub_key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      out &priv_key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_GenerateKeyPair(s, m.ptr(), pub.ptr(), pub.count, priv.ptr(), priv.count,
                                pub_key.cell(), priv_key.cell());
      c.finish(rv);
      pub.expect_unchanged("C_GenerateKeyPair");
      priv.expect_unchanged("C_GenerateKeyPair");
      if (rv != CKR_OK) return;
      if (priv_key.value() != pub_key.value() + 1) broken("key pairs", "handles not in turn");
      new_key(s, pub_key, key_from(pub.ptr(), pub.count, fabricated), "C_GenerateKeyPair");
      new_key(s, priv_key, key_from(priv.ptr(), priv.count, fabricated), "C_GenerateKeyPair");
      return;
    }
    case 2: {
      const CK_OBJECT_HANDLE base = read_object(in);
      input_template t;
      read_template(in, t);
      out &key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_DeriveKey(s, m.ptr(), base, t.ptr(), t.count, key.cell());
      c.finish(rv);
      t.expect_unchanged("C_DeriveKey");
      if (rv == CKR_OK) new_key(s, key, key_from(t.ptr(), t.count, spliced), "C_DeriveKey");
      return;
    }
    case 3: {
      const CK_OBJECT_HANDLE wrapping = read_object(in);
      const CK_OBJECT_HANDLE key = read_object(in);
      two_call o = read_output(in, c, 40);
      rv = f->C_WrapKey(s, m.ptr(), wrapping, key, o.buffer->data(), o.length->cell());
      c.finish(rv);
      if (rv != CKR_OK || o.buffer->null) return;
      const object *k = the_model.find(s, key);
      if (k == nullptr)
        broken("every object still open holds what was last stored", "wrapped a ghost");
      const entry *value = nullptr;
      for (const entry &e : *k)
        if (e.type == CKA_VALUE && e.has_value && e.length != 0 &&
            e.length != CK_UNAVAILABLE_INFORMATION) {
          value = &e;
          break;
        }
      if (value == nullptr || o.length->value() != value->length ||
          o.buffer->text(value->length) != value->value || !o.buffer->untouched_from(value->length))
        broken("every object still open holds what was last stored", "wrapped bytes differ");
      return;
    }
    default: {
      const CK_OBJECT_HANDLE unwrapping = read_object(in);
      input_data wrapped = read_data(in, 40);
      input_template t;
      read_template(in, t);
      out &key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_UnwrapKey(s, m.ptr(), unwrapping, wrapped.ptr(), wrapped.length, t.ptr(), t.count,
                          key.cell());
      c.finish(rv);
      t.expect_unchanged("C_UnwrapKey");
      if (rv == CKR_OK) new_key(s, key, key_from(t.ptr(), t.count, wrapped.text()), "C_UnwrapKey");
    }
  }
}

void run_random(reader &in) {
  call c{"random"};
  const uint8_t which = in.byte() % 2;
  const CK_SESSION_HANDLE s = read_session(in);
  if (which == 0) {
    input_data seed = read_data(in, 140);
    CK_RV rv = f->C_SeedRandom(s, seed.ptr(), seed.length);
    c.finish(rv);
    if (rv == CKR_OK) the_model.sessions[s].seed = seed.text();
    return;
  }
  const uint8_t n = in.byte() % 64;
  out &data = c.buffer(n, in.byte() % 8 == 0);
  CK_RV rv = f->C_GenerateRandom(s, data.data(), n);
  c.finish(rv);
  if (rv != CKR_OK || data.null) return;
  auto it = the_model.sessions.find(s);
  if (it == the_model.sessions.end()) broken("sessions", "random data from a closed session");
  bytes want;
  while (want.size() < n) want += it->second.seed;
  if (data.text(n) != want.substr(0, n)) broken("random data", "not the session's seed repeated");
}

void run_state(reader &in) {
  call c{"operation state"};
  const uint8_t which = in.byte() % 2;
  const CK_SESSION_HANDLE s = read_session(in);
  if (which == 0) {
    two_call o = read_output(in, c, 8);
    CK_RV rv = f->C_GetOperationState(s, o.buffer->data(), o.length->cell());
    c.finish(rv);
    if (rv == CKR_OK && !o.length->null && o.length->value() != 8)
      broken("operation state", "not 8 bytes");
    return;
  }
  input_data state = read_data(in, 12);
  static const CK_OBJECT_HANDLE keys[] = {355, 455, 0, 4};
  const CK_OBJECT_HANDLE encryption = keys[in.byte() % 4], authentication = keys[in.byte() % 4];
  c.finish(f->C_SetOperationState(s, state.ptr(), state.length, encryption, authentication));
}

void run_pin(reader &in) {
  call c{"PIN"};
  const uint8_t which = in.byte() % 3;
  CK_RV rv;
  if (which == 0) {
    const CK_SLOT_ID slot = read_slot(in);
    pin_text pin = read_pin(in);
    static const char *labels[] = {"TEST LABEL", "TEST LABEL                      ", "other"};
    const uint8_t lb = in.byte() % 4;
    std::vector<uint8_t> label;
    if (lb < 3) label.assign(labels[lb], labels[lb] + strlen(labels[lb]) + 1);
    rv = f->C_InitToken(slot, pin.ptr(), pin.length(), lb < 3 ? label.data() : nullptr);
  } else if (which == 1) {
    const CK_SESSION_HANDLE s = read_session(in);
    pin_text pin = read_pin(in);
    rv = f->C_InitPIN(s, pin.ptr(), pin.length());
  } else {
    const CK_SESSION_HANDLE s = read_session(in);
    pin_text old_pin = read_pin(in), new_pin = read_pin(in);
    rv = f->C_SetPIN(s, old_pin.ptr(), old_pin.length(), new_pin.ptr(), new_pin.length());
  }
  c.finish(rv);
}

void run_misc(reader &in) {
  call c{"misc"};
  const uint8_t which = in.byte() % 4;
  CK_RV rv;
  if (which < 2) {
    const CK_SESSION_HANDLE s = read_session(in);
    rv = which == 0 ? f->C_GetFunctionStatus(s) : f->C_CancelFunction(s);
  } else if (which == 2) {
    const CK_FLAGS flags = in.byte() & 1 ? CKF_DONT_BLOCK : 0;
    out &slot = c.ulong_cell(kUnset, in.byte() % 8 == 0);
    rv = f->C_WaitForSlotEvent(flags, slot.cell(), nullptr);
  } else {
    out &list = c.buffer(sizeof(void *), in.byte() % 8 == 0);
    rv = f->C_GetFunctionList(static_cast<CK_FUNCTION_LIST_PTR_PTR>(list.ptr()));
  }
  c.finish(rv);
}

// The no-slots lists refuse every slot and session question, and change nothing.
void run_no_slots(reader &in) {
  call c{"no-slots list"};
  const bool self = in.byte() & 1;
  const uint8_t member = in.byte() % 10;
  CK_FUNCTION_LIST *l = &mock_module_no_slots;
  CK_RV rv;
  switch (member) {
    case 0: {
      const CK_SLOT_ID slot = read_slot(in);
      auto info = static_cast<CK_SLOT_INFO_PTR>(read_record(in, c, sizeof(CK_SLOT_INFO)).ptr());
      rv = self ? x->C_GetSlotInfo(x, slot, info) : l->C_GetSlotInfo(slot, info);
      break;
    }
    case 1: {
      const CK_SLOT_ID slot = read_slot(in);
      auto info = static_cast<CK_TOKEN_INFO_PTR>(read_record(in, c, sizeof(CK_TOKEN_INFO)).ptr());
      rv = self ? x->C_GetTokenInfo(x, slot, info) : l->C_GetTokenInfo(slot, info);
      break;
    }
    case 2: {
      const CK_SLOT_ID slot = read_slot(in);
      out &handle = c.ulong_cell(kUnset, in.byte() % 4 == 0);
      rv = self ? x->C_OpenSession(x, slot, CKF_SERIAL_SESSION, nullptr, nullptr, handle.cell())
                : l->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, handle.cell());
      break;
    }
    case 3: {
      const CK_SESSION_HANDLE s = read_session(in);
      rv = self ? x->C_CloseSession(x, s) : l->C_CloseSession(s);
      break;
    }
    case 4: {
      const CK_SLOT_ID slot = read_slot(in);
      rv = self ? x->C_CloseAllSessions(x, slot) : l->C_CloseAllSessions(slot);
      break;
    }
    case 5: {
      const CK_SESSION_HANDLE s = read_session(in);
      auto info =
          static_cast<CK_SESSION_INFO_PTR>(read_record(in, c, sizeof(CK_SESSION_INFO)).ptr());
      rv = self ? x->C_GetSessionInfo(x, s, info) : l->C_GetSessionInfo(s, info);
      break;
    }
    case 6: {
      const CK_SESSION_HANDLE s = read_session(in);
      const CK_OBJECT_HANDLE h = read_object(in);
      out &value = c.buffer(16, in.byte() % 2 == 0);
      CK_ATTRIBUTE query = {CKA_LABEL, value.ptr(), 16};
      rv = self ? x->C_GetAttributeValue(x, s, h, &query, 1)
                : l->C_GetAttributeValue(s, h, &query, 1);
      if (query.ulValueLen != 16)
        broken("a refused call writes nothing to its outputs", "no-slots read");
      break;
    }
    case 7: {
      const CK_SESSION_HANDLE s = read_session(in);
      input_data d = read_data(in);
      rv = self ? x->C_SignUpdate(x, s, d.ptr(), d.length) : l->C_SignUpdate(s, d.ptr(), d.length);
      break;
    }
    case 8: {
      const CK_SESSION_HANDLE s = read_session(in);
      two_call o = read_output(in, c, 8);
      rv = self ? x->C_GetOperationState(x, s, o.buffer->data(), o.length->cell())
                : l->C_GetOperationState(s, o.buffer->data(), o.length->cell());
      break;
    }
    default: {
      out &slot = c.ulong_cell(kUnset, in.byte() % 4 == 0);
      rv = self ? x->C_WaitForSlotEvent(x, 0, slot.cell(), nullptr)
                : l->C_WaitForSlotEvent(0, slot.cell(), nullptr);
    }
  }
  c.finish(rv);
  if (rv == CKR_OK) broken("no-slots lists", "a slot or session question was answered");
}

constexpr const char *op_names[op_count] = {
    "C_Initialize",
    "C_Finalize",
    "an information call",
    "C_GetSlotList",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "a cipher call",
    "a digest call",
    "a signature call",
    "a key call",
    "a random-data call",
    "an operation-state call",
    "a PIN call",
    "a status call",
    "a no-slots list call",
};

using runner = void (*)(reader &);
constexpr runner runners[op_count] = {
    run_initialize,   run_finalize,      run_info,           run_slot_list,
    run_open_session, run_close_session, run_close_all,      run_session_info,
    run_login,        run_logout,        run_create,         run_copy,
    run_destroy,      run_object_size,   run_get_attributes, run_set_attributes,
    run_find_init,    run_find,          run_find_final,     run_cipher,
    run_digest,       run_sign,          run_keys,           run_random,
    run_state,        run_pin,           run_misc,           run_no_slots,
};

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
