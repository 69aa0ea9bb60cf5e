// Decoding the token fuzzer's arguments from the byte language (token_fuzz.h): sessions and
// objects over the model's live ones, templates, data, outputs, records, mechanisms and PINs,
// each held in storage as long as it claims so that ASan sees a read past it.
#ifndef VESSA_FUZZ_DECODE_H
#define VESSA_FUZZ_DECODE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "mock.h"
#include "outputs.h"
#include "reader.h"

namespace fuzz {

CK_SESSION_HANDLE read_session(reader &in);
CK_OBJECT_HANDLE read_object(reader &in);
void read_template(reader &in, input_template &t);

// Input bytes exactly as long as claimed; 255 first gives a null pointer with a length.
struct input_data {
  std::vector<uint8_t> storage;
  bool null = false;
  CK_ULONG length = 0;
  CK_BYTE_PTR ptr() { return null ? nullptr : storage.data(); }
  bytes text() const { return bytes(storage.begin(), storage.begin() + length); }
};

input_data read_data(reader &in, size_t max = 64);

// A byte output and its length cell, as the two-call convention takes them.
struct two_call {
  out *buffer;
  out *length;
};

two_call read_output(reader &in, call &c, size_t max, rule buffer_rule = rule::data);

// A fixed-size record the token fills whole: null or its exact size.
out &read_record(reader &in, call &c, size_t size);

struct mechanism {
  CK_MECHANISM mech = {0, nullptr, 0};
  std::vector<uint8_t> parameter;
  bool null = false;
  CK_MECHANISM_PTR ptr() { return null ? nullptr : &mech; }
};

mechanism read_mechanism(reader &in);

struct pin_text {
  std::vector<uint8_t> storage;
  bool null = false;
  CK_UTF8CHAR_PTR ptr() { return null ? nullptr : storage.data(); }
  CK_ULONG length() const { return null ? 4 : storage.size() - 1; }
};

pin_text read_pin(reader &in);

}  // namespace fuzz

#endif  // VESSA_FUZZ_DECODE_H
