// The token fuzzer's argument decoders: see decode.h and token_fuzz.h.
#include "decode.h"

#include <string.h>

#include <algorithm>

#include "model.h"

namespace fuzz {

namespace {

// Turns the fuzzer's input bytes into PKCS#11 call arguments, well-formed and malformed alike.
// Each decoder draws from the shared reader in a fixed order, so adding, dropping or moving a draw
// changes what the later bytes of an existing input mean. Session and object handles are picked
// from the_model, which must already reflect the earlier calls. Pointers in a result lead into
// storage that has to outlive the call they are passed to.
std::vector<CK_OBJECT_HANDLE> live_objects() {
  std::vector<CK_OBJECT_HANDLE> all;
  for (const auto &[h, o] : the_model.token) all.push_back(h);
  for (const auto &[s, sm] : the_model.sessions)
    for (const auto &[h, o] : sm.objects) all.push_back(h);
  // Handles grow, so sorting puts the newest object last, whichever store it came from;
  // read_object counts back from the end.
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

CK_SESSION_HANDLE read_session(reader &in) {
  static const CK_SESSION_HANDLE fixed[] = {0, 1, 2, 101, 52, 3, 4, 5};
  uint8_t b = in.byte();
  const auto &order = the_model.session_order;
  // Counts back from the newest session: with three open, b = 4 gives 4 % 3 = 1, the second
  // newest. With none open the byte falls through to the fixed handles.
  if (b < kFixed && !order.empty()) return order[order.size() - 1 - b % order.size()];
  if (b < 224) return fixed[b % 8];
  return in.raw(8);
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
    // Index 9 is past the table and takes a raw four-byte type instead.
    CK_ATTRIBUTE a = {tb % 10 < 9 ? types[tb % 10] : static_cast<CK_ULONG>(in.raw(4)), nullptr, 0};
    // The entry points at the vector's heap bytes, so v must not be empty: data() of an empty
    // vector may be null, which would turn a zero-length value into a missing one.
    auto value = [&](std::vector<uint8_t> v, CK_ULONG length) {
      t.values.push_back(std::move(v));
      a.pValue = t.values.back().data();
      a.ulValueLen = length;
    };
    switch (in.byte() % 6) {
      case 0:
        break;
      case 1:
        // The low bit keeps the length from being 0, which would repeat kind 0.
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

input_data read_data(reader &in, size_t max) {
  input_data d;
  uint8_t b = in.byte();
  if (b == 255) {
    d.null = true;
    d.length = in.byte();
    return d;
  }
  // With max 64, b = 200 gives length 200 % 65 = 5. Length 0 still stores one byte, so that ptr()
  // stays non-null.
  d.length = b % (max + 1);
  d.storage.assign(d.length == 0 ? 1 : d.length, 0);
  for (CK_ULONG i = 0; i < d.length; i++) d.storage[i] = in.byte();
  return d;
}

two_call read_output(reader &in, call &c, size_t max, rule buffer_rule) {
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
  // Drawn before the cell's starting value, which only kind 0 takes from the input; the other
  // kinds start it at the claimed size.
  const bool null_cell = in.byte() % 8 == 0;
  // The combined calls' cipher step writes before their second step may refuse.
  out &length = c.ulong_cell(kind == 0 ? in.byte() : claimed, null_cell,
                             buffer_rule == rule::free ? rule::free : rule::length);
  return {&buffer, &length};
}

out &read_record(reader &in, call &c, size_t size) { return c.buffer(size, in.byte() % 6 == 0); }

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
  // An empty parameter still gets one byte, so pParameter is non-null beside length 0. The pointer
  // leads into m.parameter's heap buffer, which a move keeps; a copied mechanism would still point
  // at the original's bytes.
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
      // Nine bytes take in the literal's NUL; the other two parameters go without theirs.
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

pin_text read_pin(reader &in) {
  static const char *pins[] = {"plum", "DEMO PWD", "", "plu", "plumb"};
  pin_text p;
  uint8_t b = in.byte() % 6;
  if (b == 5) {
    p.null = true;
    return p;
  }
  // The NUL is stored too and length() takes it off: "plum" occupies five bytes and reports 4.
  p.storage.assign(pins[b], pins[b] + strlen(pins[b]) + 1);
  return p;
}

}  // namespace fuzz
