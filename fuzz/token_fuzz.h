// The byte language of the token fuzzer, shared by the target (which decodes it) and the seed
// writer (which encodes the typical roads of a consumer). An input is a sequence of calls, each
// an operation byte followed by its arguments; every argument is read from the bytes that
// follow, in the order the decoder reads them, and a missing byte reads as 0.
#ifndef VESSA_FUZZ_TOKEN_FUZZ_H
#define VESSA_FUZZ_TOKEN_FUZZ_H

#include <stdint.h>

namespace fuzz {

constexpr int kMaxCalls = 64;

enum op : uint8_t {
  op_initialize,    // kind: 0 null, 1 OS locking, 2 no flags, 3 a lone CreateMutex,
                    // 4 the failing variant, 5 through the no-slots list, 6 the self-passing list
  op_finalize,      // kind: 0 null, 1 a reserved pointer, 2 no-slots list, 3 self-passing list
  op_info,          // which: 0 info, 1 slot info, 2 token info, 3 mechanism list, 4 mechanism info,
                    // 5 token info not initialised; then slot, (type), out
  op_slot_list,     // which list: 0 token, 1 fail first, 2 fail late, 3 no slots, 4 self-passing
  op_open_session,  // variant (0 token, 1 failing, 2 no slots), slot, flags, out cell
  op_close_session,
  op_close_all,
  op_session_info,
  op_login,  // session, type, pin
  op_logout,
  op_create,  // session, template, out cell
  op_copy,    // session, object, template, out cell
  op_destroy,
  op_object_size,
  op_get_attributes,  // variant (0 token, 1 fail first, 2 fail late), session, object, query
  op_set_attributes,
  op_find_init,  // variant (0 token, 1 failing), session, template
  op_find,       // variant, session, out handles, count cell
  op_find_final,
  op_cipher,    // which (init/single/update/final/combined, both directions), ...
  op_digest,    // which: 0 init, 1 single, 2 update, 3 key, 4 final
  op_sign,      // which: 0..11 over sign, sign-recover, verify, verify-recover
  op_keys,      // which: 0 generate, 1 pair, 2 derive, 3 wrap, 4 unwrap
  op_random,    // which: 0 seed, 1 generate
  op_state,     // which: 0 get, 1 set
  op_pin,       // which: 0 init token, 1 init PIN, 2 set PIN
  op_misc,      // which: 0 function status, 1 cancel, 2 wait for slot event, 3 slot 4
  op_no_slots,  // list (0 standard, 1 self-passing), member, arguments
  op_count
};

// Argument encodings (decoded by fuzz/reader.h and fuzz/decode.cpp):
//   slot      1 byte: below 200 slot 52, below 230 slot 134, else the next byte itself
//   session   1 byte: below 192 a live session (0 the newest), below 224 a fixed handle,
//             else 8 raw bytes; object likewise over live objects (0 the newest)
//   fixed     objects: 5 6 4 3 2 0 355 455 (byte 192 + index); sessions: 0 1 2 101 52 3 4 5
//   template  count byte (255: a null template with a lying count, next byte), then per entry
//             a type byte and a value kind (0 null, 1 null with a lying length, 2 null with
//             length -1, 3 one bool byte, 4 bytes: length byte and content, 5 empty)
//   out       kind byte: 0 null, 1 claimed 0, 2 claimed next byte, 3 claimed the maximum,
//             4 the maximum plus next byte % 8; a length cell follows: 0 null, else the claim
constexpr uint8_t kSlot52 = 0;
constexpr uint8_t kNewest = 0;
constexpr uint8_t kFixed = 192;

}  // namespace fuzz

#endif  // VESSA_FUZZ_TOKEN_FUZZ_H
