// Writes the fuzzer's seed corpus: the roads a consumer typically takes, encoded in the byte
// language of token_fuzz.h, so that fuzzing starts from inputs that reach deep into the token.
// Usage: make-seeds DIR
#include <stdio.h>

#include <string>
#include <vector>

#include "token_fuzz.h"

namespace {

using namespace fuzz;

// Builds four hand-written inputs and writes each to its own file in the directory named on the
// command line. The encoder appends bytes and returns itself, so a road reads as a chain of
// operations, each an operation byte followed by its arguments. It checks nothing: the bytes must
// follow the order and numbering in which the decoders draw them, or everything after a slip is
// read as something else. A change to a decoder's draws or tables has to be mirrored here.
struct encoder {
  std::vector<uint8_t> out;
  encoder &op(fuzz::op o) { return put(o); }
  encoder &put(uint8_t b) {
    out.push_back(b);
    return *this;
  }
  encoder &text(const std::string &s) {
    for (char ch : s) put(static_cast<uint8_t>(ch));
    return *this;
  }
  // A value entry of the template: type index, kind 4, length, bytes.
  encoder &entry_bytes(uint8_t type, const std::string &value) {
    // read_template takes the length modulo 33, so value may have at most 32 bytes; one of 33
    // would decode as length 0 and its bytes as the arguments that follow.
    return put(type).put(4).put(static_cast<uint8_t>(value.size())).text(value);
  }
  encoder &entry_bool(uint8_t type, bool value) { return put(type).put(3).put(value ? 1 : 0); }
  encoder &data(const std::string &value) {
    // read_data's default limit is 64 bytes, and a length byte of 255 would mean a null pointer.
    return put(static_cast<uint8_t>(value.size())).text(value);
  }
  // An output of the maximum claimed size with its length cell.
  encoder &full_output() { return put(3).put(1); }
};

// Template type indexes and fixed objects, as the decoder numbers them.
constexpr uint8_t kClass = 0, kLabel = 1, kValue = 2, kToken = 3;
// read_object reduces the byte modulo 8, so these hit the intended table entries only while kFixed
// is a multiple of 8: kKey4 is then index 2, handle 4.
constexpr uint8_t kKey5 = kFixed + 0, kKey6 = kFixed + 1, kKey4 = kFixed + 2, kKey3 = kFixed + 3;

void typical_road(encoder &e) {
  e.op(op_initialize).put(0);
  e.op(op_info).put(2).put(kSlot52).put(1);  // token info
  e.op(op_slot_list).put(0).put(1).put(2).put(1).put(1);
  e.op(op_open_session).put(0).put(kSlot52).put(2).put(1);  // read-write
  e.op(op_login).put(kNewest).put(0).put(0);                // user, "plum"
  e.op(op_create).put(kNewest).put(3);
  // The length is given because a string built from the bare literal would end at its first NUL,
  // leaving eight announced bytes with nothing behind them.
  e.put(kClass).put(4).put(8).text(std::string("\0\0\0\0\0\0\0\0", 8));
  e.entry_bytes(kLabel, "road label").entry_bytes(kValue, "road value").put(1);
  e.op(op_get_attributes).put(0).put(kNewest).put(kNewest).put(2);
  e.put(kLabel).put(3).put(kValue).put(2).put(20);
  e.op(op_set_attributes).put(kNewest).put(kNewest).put(1).entry_bytes(kLabel, "renamed");
  e.op(op_copy).put(kNewest).put(kNewest).put(1).entry_bool(kToken, true).put(1);
  e.op(op_object_size).put(kNewest).put(kNewest).put(1);
  // Mechanism bytes 0, 0 are CKM_MOCK_CAPITALIZE without a parameter, the mechanism key 4 allows.
  e.op(op_cipher).put(0).put(kNewest).put(0).put(0).put(kKey4);  // encrypt init, key 4
  e.op(op_cipher).put(2).put(kNewest).data("Hello, World").full_output();
  e.op(op_digest).put(0).put(kNewest).put(5).put(0);
  e.op(op_digest).put(2).put(kNewest).data("counted");
  e.op(op_digest).put(4).put(kNewest).full_output();
  e.op(op_random).put(0).put(kNewest).data("ab");
  e.op(op_random).put(1).put(kNewest).put(10).put(1);
  e.op(op_destroy).put(kNewest).put(kNewest);
  e.op(op_logout).put(kNewest);
  e.op(op_close_session).put(kNewest);
  e.op(op_finalize).put(0);
}

void search(encoder &e) {
  e.op(op_initialize).put(1);  // with arguments: OS locking
  e.op(op_open_session).put(0).put(kSlot52).put(0).put(1);
  e.op(op_create).put(kNewest).put(1).entry_bytes(kLabel, "TEST LABEL").put(1);
  e.op(op_find_init).put(1).put(kNewest).put(1).entry_bytes(kLabel, "TEST LABEL");
  e.op(op_find).put(1).put(kNewest).put(1).put(1).put(1);
  e.op(op_find).put(1).put(kNewest).put(4).put(1).put(1);
  e.op(op_find_final).put(kNewest);
  e.op(op_find_init).put(1).put(kNewest).put(0);  // every object
  e.op(op_find).put(1).put(kNewest).put(4).put(1).put(1);
  e.op(op_find).put(1).put(kNewest).put(4).put(1).put(1);
  e.op(op_find_final).put(kNewest);
  e.op(op_close_all).put(kSlot52);
}

void sign_with_context_login(encoder &e) {
  e.op(op_initialize).put(0);
  e.op(op_open_session).put(0).put(kSlot52).put(0).put(1);
  e.op(op_login).put(kNewest).put(0).put(0);
  // Mechanism 1 is CKM_MOCK_PREFIX, which key 5 allows. The key carries CKA_ALWAYS_AUTHENTICATE,
  // hence the context-specific login between this init and the data.
  e.op(op_sign).put(0).put(kNewest).put(1).put(0).put(kKey5);  // sign init, no parameter
  e.op(op_login).put(kNewest).put(2).put(0);                   // context-specific
  e.op(op_sign).put(2).put(kNewest).data("hello");
  // Empty data still puts its length byte, 0, so the output bytes after it stay in place.
  e.op(op_sign).put(4).put(kNewest).data("").full_output();
  e.op(op_sign).put(6).put(kNewest).put(1).put(0).put(kKey6);  // verify init
  // 21 counts 14 characters, the NUL and "lemon5"; without it the string would stop at the NUL.
  e.op(op_sign).put(7).put(kNewest).data("hello").data(std::string("signed-prefix:\0lemon5", 21));
  e.op(op_sign).put(3).put(kNewest).put(1).put(2).put(3).text("abc").put(kKey5);
  e.op(op_login).put(kNewest).put(2).put(0);
  e.op(op_sign).put(5).put(kNewest).data("recover me").full_output();
  e.op(op_finalize).put(0);
}

void keys(encoder &e) {
  e.op(op_initialize).put(0);
  e.op(op_open_session).put(0).put(kSlot52).put(2).put(1);
  // Mechanism 2 with parameter kind 1 lets read_mechanism supply the "generate" parameter; the
  // operations below do the same for wrap and derive with 3 and 4.
  e.op(op_keys).put(0).put(kNewest).put(2).put(1).put(1).entry_bytes(kLabel, "generated").put(1);
  e.op(op_keys).put(3).put(kNewest).put(3).put(1).put(kKey4).put(kKey4).full_output();
  e.op(op_keys).put(4).put(kNewest).put(3).put(1).put(kKey4).data("lemon");
  e.put(2).entry_bytes(kLabel, "unwrapped").entry_bool(kToken, true).put(1);
  e.op(op_keys).put(2).put(kNewest).put(4).put(1).put(kKey4).put(1).entry_bytes(kValue, "x");
  e.put(1);
  e.op(op_cipher).put(1).put(kNewest).put(0).put(0).put(kKey3);  // decrypt init, key 3
  e.op(op_cipher).put(3).put(kNewest).data("ABC def").full_output();
  e.op(op_state).put(0).put(kNewest).full_output();
  e.op(op_no_slots).put(0).put(5).put(kNewest).put(1);
  e.op(op_no_slots).put(1).put(0).put(kSlot52).put(1);
  e.op(op_finalize).put(2);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const struct {
    const char *name;
    void (*write)(encoder &);
  } seeds[] = {{"typical-road", typical_road},
               {"search", search},
               {"sign-with-context-login", sign_with_context_login},
               {"keys-cipher-state", keys}};
  for (const auto &seed : seeds) {
    encoder e;
    seed.write(e);
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    FILE *file = fopen(path.c_str(), "wb");
    // The first failure ends the run with 1 and leaves the seeds already written. DIR has to
    // exist, since fopen creates only the file.
    if (file == nullptr || fwrite(e.out.data(), 1, e.out.size(), file) != e.out.size()) return 1;
    fclose(file);
  }
  return 0;
}
