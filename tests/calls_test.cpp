// VESSA_MOCK_CALLS=standard as a consumer meets it through the built module: every single-part
// call along the roads a binding takes (a length query, a short buffer, a straight fetch, and a
// query followed by another call or a close), with the setting and without it, and the other
// calls the setting changes or must leave alone. Each mode runs in a fresh process, since the
// module reads its settings once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mock.h"
#include "support.h"

namespace {

using lines = std::vector<std::string>;

// The slot on which open_session opens its sessions; the C_CloseAllSessions step further down must
// name the same one to reach them.
constexpr CK_SLOT_ID slot = 52;
// Callers pass the length 4 beside it, so the terminating zero is not part of the PIN.
const char pin[] = "plum";

// Loads the module in this (fresh) process with VESSA_MOCK_CALLS as given (null: unset).
struct module_with {
  // Clears the other settings first, so that nothing in the environment of the test run changes
  // what the token answers. The environment has to be final before loaded_module is constructed,
  // because the module reads its settings once.
  explicit module_with(const char *calls) {
    unsetenv("VESSA_MOCK_SLOTS");
    unsetenv("VESSA_MOCK_TRACE");
    unsetenv("VESSA_MOCK_FAIL");
    if (calls != nullptr)
      setenv("VESSA_MOCK_CALLS", calls, 1);
    else
      unsetenv("VESSA_MOCK_CALLS");
    // A plain loaded_module member would be constructed before this constructor's body, and so
    // before the environment is set. The pointer delays the load until here.
    loaded = std::make_unique<loaded_module>();
    f = loaded->list;
  }
  std::unique_ptr<loaded_module> loaded;
  // Borrowed from loaded and usable as long as it lives. The tests check it against null before
  // the first call.
  CK_FUNCTION_LIST *f = nullptr;
};

// Cryptoki's input parameters are not const, hence the cast. The pointer is good for as long as
// the string is: for a literal such as pin, a temporary string is made that lives until the end of
// the full expression, which covers the call it is passed to.
CK_BYTE_PTR bytes(const std::string &s) {
  return reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(s.data()));
}

// Opens a session without CKF_RW_SESSION, which makes it a read-only one. It returns a value, so
// it can't use ASSERT: a failed open is recorded and the caller goes on with whatever the cell
// holds, 0 unless the call wrote to it.
CK_SESSION_HANDLE open_session(CK_FUNCTION_LIST *f) {
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  return s;
}

// The login that the prefix private key asks for once per operation. It has to come after
// C_SignInit or C_SignRecoverInit, since it authorizes the operation in progress; without it
// C_Sign answers CKR_USER_NOT_LOGGED_IN.
CK_RV context_login(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
  return f->C_Login(s, CKU_CONTEXT_SPECIFIC, bytes(pin), 4);
}

// Not const, because the Init calls take a pointer to a mutable mechanism. No parameter is given,
// and for prefix the token then signs with its default text, "signed-prefix:", as the expected
// outputs show.
CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, nullptr, 0};
CK_MECHANISM prefix = {CKM_MOCK_PREFIX, nullptr, 0};
CK_MECHANISM count = {CKM_MOCK_COUNT, nullptr, 0};

using single_call = CK_RV (*)(CK_FUNCTION_LIST *, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                              CK_BYTE_PTR, CK_ULONG_PTR);

// One single-part call: how its operation starts, the call, one input and what one call with
// room gives for it.
struct single_part {
  // Doubles as the key that ties this entry to its rows in walks, so the two spellings must agree.
  const char *name;
  // Does all that must precede the call, the context login included where the key needs one, and
  // answers the first code that is not CKR_OK.
  CK_RV (*start)(CK_FUNCTION_LIST *, CK_SESSION_HANDLE);
  // Gives the six calls one signature, so that call_with and walk can treat them alike.
  single_call call;
  // The size of output is also the exact room that the straight fetch gets, and one less is the
  // short buffer.
  std::string input, output;
};

// The explicit 20 keeps the zero byte: 14 for "signed-prefix:", 1 for the zero and 5 for "lemon".
// Built from the literal alone, the string would stop after 14. With "hello" it is 25 bytes long,
// and it also serves as digest input further down, where no more than 25 bytes may be asked for.
const std::string recoverable = std::string("signed-prefix:\0lemon", 20) + "hello";
// The lambdas capture nothing, so they convert to plain function pointers. C_Sign's output ends in
// the number of bytes signed, 5 for "hello", which makes 21 bytes in all; C_SignRecover's ends in
// the data itself, 25 bytes, and that result is C_VerifyRecover's input. The table must stay below
// recoverable, which it copies during static initialization, in order of definition.
const single_part single_parts[] = {
    {"C_Encrypt",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       return f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE);
     },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
        CK_ULONG_PTR len) { return f->C_Encrypt(s, in, n, out, len); },
     "hello", "HELLO"},
    {"C_Decrypt",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       return f->C_DecryptInit(s, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE);
     },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
        CK_ULONG_PTR len) { return f->C_Decrypt(s, in, n, out, len); },
     "Plum TREE", "plum tree"},
    {"C_Digest",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) { return f->C_DigestInit(s, &count); },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
        CK_ULONG_PTR len) { return f->C_Digest(s, in, n, out, len); },
     "hello", "5"},
    {"C_Sign",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       // The context login can only follow a successful Init, so a failed one is returned at once
       // and walk reports its code.
       CK_RV rv = f->C_SignInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX);
       return rv != CKR_OK ? rv : context_login(f, s);
     },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
        CK_ULONG_PTR len) { return f->C_Sign(s, in, n, out, len); },
     "hello", std::string("signed-prefix:\0lemon5", 21)},
    {"C_SignRecover",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       CK_RV rv = f->C_SignRecoverInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX);
       return rv != CKR_OK ? rv : context_login(f, s);
     },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
        CK_ULONG_PTR len) { return f->C_SignRecover(s, in, n, out, len); },
     "hello", recoverable},
    {"C_VerifyRecover",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       return f->C_VerifyRecoverInit(s, &prefix, MOCK_PUBLIC_KEY_PREFIX);
     },
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
        CK_ULONG_PTR len) { return f->C_VerifyRecover(s, in, n, out, len); },
     recoverable, "hello"},
};

// What one call answered: its code and the length left in the caller's cell, and on success
// with a buffer the bytes written. Unprintable bytes show as \xNN.
std::string outcome(CK_RV rv, CK_ULONG len, const CK_BYTE *out) {
  // Builds texts such as CKR_OK 5 "HELLO" or CKR_BUFFER_TOO_SMALL 2. The length is shown on
  // failures too, so a table row also fixes what a refused call leaves in the caller's cell.
  std::string text = rv_name(rv) + " " + std::to_string(len);
  if (rv == CKR_OK && out != nullptr) {
    text += " \"";
    // Trusts len to lie within out: on CKR_OK the call must have reported no more than the room it
    // was given.
    for (CK_ULONG i = 0; i < len; i++) {
      char c = static_cast<char>(out[i]);
      // A fixed ASCII range rather than isprint, so the text does not depend on the locale.
      if (c >= 0x20 && c < 0x7f) {
        text += c;
      } else {
        // An escape takes four characters and a terminator; the zero byte in a signature becomes
        // \x00, which is what sig spells out.
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", out[i]);
        text += hex;
      }
    }
    text += "\"";
  }
  return text;
}

// Calls with a buffer of room bytes (null for -1) claiming claim bytes, and describes it.
std::string call_with(CK_FUNCTION_LIST *f, const single_part &p, CK_SESSION_HANDLE s, long room,
                      CK_ULONG claim, CK_ULONG *left = nullptr) {
  std::vector<CK_BYTE> buffer(room > 0 ? room + 8 : 8, 0xA5);  // 8 guard bytes past the room
  // A null pointer makes the call a length query, while room 0 is a real buffer with no space. The
  // difference matters for C_Digest, whose one-byte output makes the short buffer n - 1 = 0 bytes
  // long: that must count as a short buffer, not as a query.
  CK_BYTE_PTR out = room >= 0 ? buffer.data() : nullptr;
  CK_ULONG len = claim;
  const CK_RV rv = p.call(f, s, bytes(p.input), p.input.size(), out, &len);
  // Hands back the length the call reported, so that the next call can be given exactly that much,
  // as a binding would do.
  if (left != nullptr) *left = len;
  // Checks from the end of the allowed room onward. For a length query that is the whole untouched
  // buffer.
  for (size_t i = room > 0 ? room : 0; i < buffer.size(); i++)
    EXPECT_EQ(buffer[i], 0xA5) << p.name << " wrote past the room it was given";
  return outcome(rv, len, out);
}

// The values index road_names, so the two lists must keep the same order. Adding a road also calls
// for a row per call in walks, or the count at the end of walk_every_road fails.
enum road { query_then_fetch, short_then_fetch, straight, query_then_other, query_then_close };
const char *const road_names[] = {"query, fetch", "short buffer, fetch", "straight fetch",
                                  "query, other call, fetch", "query, close, fetch"};

// The outcomes of one road, each call's on its own line; the last call is a straight one that
// shows whether the operation is still going.
lines walk(CK_FUNCTION_LIST *f, const single_part &p, road r) {
  // A new session for every walk, so that no operation or kept result is carried over from the
  // walk before.
  const CK_SESSION_HANDLE s = open_session(f);
  EXPECT_EQ(p.start(f, s), CKR_OK) << p.name;
  // The size of the right answer, used for the short buffer and for the fetches that do not take
  // their room from an earlier reply.
  const CK_ULONG n = p.output.size();
  lines out;
  switch (r) {
    case query_then_fetch:
    case short_then_fetch: {
      CK_ULONG asked = 0;
      // Both roads learn the length from the first call's reply and fetch with just that. For
      // C_Digest without the setting, the first call counts 5 bytes and asks for 1; the fetch
      // counts them again, has "10" to give and finds its one byte too small.
      out.push_back(r == query_then_fetch ? call_with(f, p, s, -1, 0, &asked)
                                          : call_with(f, p, s, n - 1, n - 1, &asked));
      out.push_back(call_with(f, p, s, asked, asked));
      break;
    }
    case straight:
      out.push_back(call_with(f, p, s, n, n));
      break;
    case query_then_other:
    case query_then_close: {
      out.push_back(call_with(f, p, s, -1, 0));
      CK_SESSION_INFO info;
      // C_GetSessionInfo changes no cipher, digest or signature in progress, so what differs after
      // it comes from the setting, which drops a kept digest or signature at any other call on the
      // session. The close takes the session itself away, so the fetch after it uses a dead handle
      // on purpose.
      out.push_back(r == query_then_other ? "info: " + rv_name(f->C_GetSessionInfo(s, &info))
                                          : "close: " + rv_name(f->C_CloseSession(s)));
      out.push_back(call_with(f, p, s, n, n));
      break;
    }
  }
  // 64 bytes are more than any answer in the table needs, so a refusal here speaks of the
  // operation's state and not of the room.
  out.push_back("then: " + call_with(f, p, s, 64, 64));
  // The result is not checked, because on the road with the close the session is already gone.
  f->C_CloseSession(s);
  return out;
}

// One row holds the outcomes for both modes. Each list has one text per call of the road and a
// last one that starts with "then:".
struct expected_walk {
  const char *call;
  // Selects both the case in walk and the name shown when the row fails.
  road r;
  lines with_setting, without;
};

// The token ends C_Encrypt and C_Decrypt on a length query, and counts C_Digest's and C_Sign's
// data in every call; C_SignRecover and C_VerifyRecover look at the buffer first (and a
// recovery never ends its operation). With the setting every road gives the one-call bytes;
// a query's kept digest or signature goes with any other call on the session.
const std::string sig = "\"signed-prefix:\\x00lemon";
const std::string rec = sig + "hello\"";
// A refused call leaves the length it was given, so the number beside such a code is the room
// offered: 5 for the fetch after C_Encrypt's query, 64 for the last call. Without the setting
// C_Digest's total grows with each call: 5, then 10, then 15. With it, C_Encrypt and C_Decrypt can
// still be fetched after another call, because the operation itself went on, while a kept digest
// or signature is gone by then.
const expected_walk walks[] = {
    {"C_Encrypt",
     query_then_fetch,
     {"CKR_OK 5", "CKR_OK 5 \"HELLO\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 5", "CKR_OPERATION_NOT_INITIALIZED 5", "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Encrypt",
     short_then_fetch,
     {"CKR_BUFFER_TOO_SMALL 5", "CKR_OK 5 \"HELLO\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_BUFFER_TOO_SMALL 5", "CKR_OK 5 \"HELLO\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Encrypt",
     straight,
     {"CKR_OK 5 \"HELLO\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 5 \"HELLO\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Encrypt",
     query_then_other,
     {"CKR_OK 5", "info: CKR_OK", "CKR_OK 5 \"HELLO\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 5", "info: CKR_OK", "CKR_OPERATION_NOT_INITIALIZED 5",
      "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Encrypt",
     query_then_close,
     {"CKR_OK 5", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 5",
      "then: CKR_SESSION_HANDLE_INVALID 64"},
     {"CKR_OK 5", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 5",
      "then: CKR_SESSION_HANDLE_INVALID 64"}},

    {"C_Decrypt",
     query_then_fetch,
     {"CKR_OK 9", "CKR_OK 9 \"plum tree\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 9", "CKR_OPERATION_NOT_INITIALIZED 9", "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Decrypt",
     short_then_fetch,
     {"CKR_BUFFER_TOO_SMALL 9", "CKR_OK 9 \"plum tree\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_BUFFER_TOO_SMALL 9", "CKR_OK 9 \"plum tree\"",
      "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Decrypt",
     straight,
     {"CKR_OK 9 \"plum tree\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 9 \"plum tree\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Decrypt",
     query_then_other,
     {"CKR_OK 9", "info: CKR_OK", "CKR_OK 9 \"plum tree\"",
      "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 9", "info: CKR_OK", "CKR_OPERATION_NOT_INITIALIZED 9",
      "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Decrypt",
     query_then_close,
     {"CKR_OK 9", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 9",
      "then: CKR_SESSION_HANDLE_INVALID 64"},
     {"CKR_OK 9", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 9",
      "then: CKR_SESSION_HANDLE_INVALID 64"}},

    {"C_Digest",
     query_then_fetch,
     {"CKR_OK 1", "CKR_OK 1 \"5\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 1", "CKR_BUFFER_TOO_SMALL 2", "then: CKR_OK 2 \"15\""}},
    {"C_Digest",
     short_then_fetch,
     {"CKR_BUFFER_TOO_SMALL 1", "CKR_OK 1 \"5\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_BUFFER_TOO_SMALL 1", "CKR_BUFFER_TOO_SMALL 2", "then: CKR_OK 2 \"15\""}},
    {"C_Digest",
     straight,
     {"CKR_OK 1 \"5\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 1 \"5\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Digest",
     query_then_other,
     {"CKR_OK 1", "info: CKR_OK", "CKR_OPERATION_NOT_INITIALIZED 1",
      "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 1", "info: CKR_OK", "CKR_BUFFER_TOO_SMALL 2", "then: CKR_OK 2 \"15\""}},
    {"C_Digest",
     query_then_close,
     {"CKR_OK 1", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 1",
      "then: CKR_SESSION_HANDLE_INVALID 64"},
     {"CKR_OK 1", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 1",
      "then: CKR_SESSION_HANDLE_INVALID 64"}},

    {"C_Sign",
     query_then_fetch,
     {"CKR_OK 21", "CKR_OK 21 " + sig + "5\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 21", "CKR_BUFFER_TOO_SMALL 22", "then: CKR_OK 22 " + sig + "15\""}},
    {"C_Sign",
     short_then_fetch,
     {"CKR_BUFFER_TOO_SMALL 21", "CKR_OK 21 " + sig + "5\"",
      "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_BUFFER_TOO_SMALL 21", "CKR_BUFFER_TOO_SMALL 22", "then: CKR_OK 22 " + sig + "15\""}},
    {"C_Sign",
     straight,
     {"CKR_OK 21 " + sig + "5\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 21 " + sig + "5\"", "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_Sign",
     query_then_other,
     {"CKR_OK 21", "info: CKR_OK", "CKR_OPERATION_NOT_INITIALIZED 21",
      "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 21", "info: CKR_OK", "CKR_BUFFER_TOO_SMALL 22", "then: CKR_OK 22 " + sig + "15\""}},
    {"C_Sign",
     query_then_close,
     {"CKR_OK 21", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 21",
      "then: CKR_SESSION_HANDLE_INVALID 64"},
     {"CKR_OK 21", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 21",
      "then: CKR_SESSION_HANDLE_INVALID 64"}},

    {"C_SignRecover",
     query_then_fetch,
     {"CKR_OK 25", "CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 25", "CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_SignRecover",
     short_then_fetch,
     {"CKR_BUFFER_TOO_SMALL 25", "CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_BUFFER_TOO_SMALL 25", "CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_SignRecover",
     straight,
     {"CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_SignRecover",
     query_then_other,
     {"CKR_OK 25", "info: CKR_OK", "CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"},
     {"CKR_OK 25", "info: CKR_OK", "CKR_OK 25 " + rec, "then: CKR_OPERATION_NOT_INITIALIZED 64"}},
    {"C_SignRecover",
     query_then_close,
     {"CKR_OK 25", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 25",
      "then: CKR_SESSION_HANDLE_INVALID 64"},
     {"CKR_OK 25", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 25",
      "then: CKR_SESSION_HANDLE_INVALID 64"}},

    {"C_VerifyRecover",
     query_then_fetch,
     {"CKR_OK 5", "CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""},
     {"CKR_OK 5", "CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""}},
    {"C_VerifyRecover",
     short_then_fetch,
     {"CKR_BUFFER_TOO_SMALL 5", "CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""},
     {"CKR_BUFFER_TOO_SMALL 5", "CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""}},
    {"C_VerifyRecover",
     straight,
     {"CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""},
     {"CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""}},
    {"C_VerifyRecover",
     query_then_other,
     {"CKR_OK 5", "info: CKR_OK", "CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""},
     {"CKR_OK 5", "info: CKR_OK", "CKR_OK 5 \"hello\"", "then: CKR_OK 5 \"hello\""}},
    {"C_VerifyRecover",
     query_then_close,
     {"CKR_OK 5", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 5",
      "then: CKR_SESSION_HANDLE_INVALID 64"},
     {"CKR_OK 5", "close: CKR_OK", "CKR_SESSION_HANDLE_INVALID 5",
      "then: CKR_SESSION_HANDLE_INVALID 64"}},
};

// Null means the setting is absent and picks the other column of each row. The ASSERT macros
// return from the function they stand in, which is why this one returns void.
void walk_every_road(const char *calls) {
  module_with m{calls};
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  // The user's login holds for the application's other sessions with the token too. This session
  // is left open on purpose: under PKCS #11 closing the last one logs the user out, and each walk
  // closes its own.
  ASSERT_EQ(m.f->C_Login(open_session(m.f), CKU_USER, bytes(pin), 4), CKR_OK);
  // Starts after the setup, so the check at the end covers the walks alone: none of these calls
  // may print a report.
  stderr_capture err;
  size_t walked = 0;
  for (const single_part &p : single_parts) {
    for (const expected_walk &w : walks) {
      // Compares the contents, since the two names are separate pointers. A row whose name matches
      // no entry is passed over without a word here and is caught by the count below.
      if (std::string(w.call) != p.name) continue;
      SCOPED_TRACE(std::string(p.name) + ", " + road_names[w.r]);
      // Comparing the whole list shows every step of a failed road at once, not just the first
      // that differs.
      EXPECT_EQ(walk(m.f, p, w.r), calls != nullptr ? w.with_setting : w.without);
      walked++;
    }
  }
  // Six calls along five roads make 30. A missing, doubled or misspelled row changes the sum.
  EXPECT_EQ(walked, std::size(single_parts) * std::size(road_names));  // no row left out
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

// The null and "standard" runs use the same table, so a row documents what the setting changes and
// what it leaves alone.
TEST(StandardCalls, EverySinglePartCallAlongEveryRoad) {
  in_fresh_process([] { walk_every_road("standard"); });
}

TEST(StandardCalls, WithoutTheSettingTheTokensOwnAnswers) {
  in_fresh_process([] { walk_every_road(nullptr); });
}

namespace {

// Reports success without creating a mutex. The cases are about how C_Initialize judges the set of
// callbacks, so a pointer that is present is all they need.
CK_RV no_mutex_create(CK_VOID_PTR_PTR) { return CKR_OK; }
// Fills the places of DestroyMutex, LockMutex and UnlockMutex, which share one signature.
CK_RV no_mutex(CK_VOID_PTR) { return CKR_OK; }

// The first four values in args are CreateMutex, DestroyMutex, LockMutex and UnlockMutex, followed
// by the flags and the reserved pointer.
struct init_case {
  const char *name;
  CK_C_INITIALIZE_ARGS args;
  CK_RV with_setting, without;
  // The exact text expected on standard error, empty when the call is to succeed.
  const char *report_with, *report_without;
};
const char cant_lock[] = "can't do without os locking\n";
const char bad_set[] = "invalid set of mutex calls supplied\n";
// The modes part in the first two cases alone, where there are neither callbacks nor
// CKF_OS_LOCKING_OK: the setting accepts them. A full set of callbacks without the flag is refused
// in both modes, since the token can't do without the system's locks, and a partial set is refused
// as a bad argument before locking comes into it.
const init_case init_cases[] = {
    {"flags 0, no callbacks",
     {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
     CKR_OK,
     CKR_CANT_LOCK,
     "",
     cant_lock},
    {"another flag alone",
     {nullptr, nullptr, nullptr, nullptr, CKF_LIBRARY_CANT_CREATE_OS_THREADS, nullptr},
     CKR_OK,
     CKR_CANT_LOCK,
     "",
     cant_lock},
    {"OS locking",
     {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr},
     CKR_OK,
     CKR_OK,
     "",
     ""},
    {"callbacks and OS locking",
     {no_mutex_create, no_mutex, no_mutex, no_mutex, CKF_OS_LOCKING_OK, nullptr},
     CKR_OK,
     CKR_OK,
     "",
     ""},
    {"callbacks without OS locking",
     {no_mutex_create, no_mutex, no_mutex, no_mutex, 0, nullptr},
     CKR_CANT_LOCK,
     CKR_CANT_LOCK,
     cant_lock,
     cant_lock},
    {"an incomplete set of callbacks",
     {no_mutex_create, nullptr, no_mutex, no_mutex, 0, nullptr},
     CKR_ARGUMENTS_BAD,
     CKR_ARGUMENTS_BAD,
     bad_set,
     bad_set},
    {"a lone UnlockMutex",
     {nullptr, nullptr, nullptr, no_mutex, 0, nullptr},
     CKR_ARGUMENTS_BAD,
     CKR_ARGUMENTS_BAD,
     bad_set,
     bad_set},
};

void initialize_each_way(const char *calls) {
  module_with m{calls};
  ASSERT_NE(m.f, nullptr);
  for (const init_case &c : init_cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that a report is compared with its own case and not with those
    // before it.
    stderr_capture err;
    // The record need not be aligned: the module copies it out.
    alignas(8) unsigned char unaligned[sizeof(CK_C_INITIALIZE_ARGS) + 1];
    // The array is aligned to 8 and has one byte to spare, so the address one past its start is
    // certain to be misaligned for the pointers in the record.
    memcpy(unaligned + 1, &c.args, sizeof c.args);
    const CK_RV rv = m.f->C_Initialize(unaligned + 1);
    // Compares names instead of numbers, so that a failure reads as CKR_CANT_LOCK and not as a
    // bare value.
    EXPECT_EQ(rv_name(rv), rv_name(calls != nullptr ? c.with_setting : c.without));
    EXPECT_EQ(err.text(), calls != nullptr ? c.report_with : c.report_without);
    if (rv == CKR_OK) {
      // The module works as with CKF_OS_LOCKING_OK: sessions open and the caller's record is
      // left as it was.
      EXPECT_NE(open_session(m.f), 0u);
      // The setting may not get its effect by adding CKF_OS_LOCKING_OK to the caller's own record.
      EXPECT_EQ(memcmp(unaligned + 1, &c.args, sizeof c.args), 0);
      // Brings the module back to its starting state; the next case would otherwise meet a module
      // that is already initialized.
      EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    } else {
      // A refused C_Initialize must not leave the module half started, and this answer proves that
      // it did not.
      EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
  }
  stderr_capture err;
  // Sets up the second call below, which shows the order of the checks. Without the setting the
  // locking arguments are judged first, so the call fails with CKR_CANT_LOCK although the module
  // is running. With it they pass, and the call gets as far as being told that it is the second.
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS plain = {nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(rv_name(m.f->C_Initialize(&plain)),
            rv_name(calls != nullptr ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_CANT_LOCK));
  EXPECT_EQ(err.text(), calls != nullptr ? "vessa: C_Initialize called twice for same process\n"
                                         : "can't do without os locking\n");
}

}  // namespace

// Each mode needs its own process because the setting can't change once the module has read it.
TEST(StandardCalls, InitializeTakesArgumentsWithoutCallbacksOrOsLocking) {
  in_fresh_process([] { initialize_each_way("standard"); });
  in_fresh_process([] { initialize_each_way(nullptr); });
}

namespace {

// The calls whose length query the token answers by ending or counting: the finals and the
// combined updates. Each row's road: start, the query, the fetch with the length it gave, then
// what shows the operation as the query left it.
struct query_case {
  const char *name;
  // Gets a session that query_each opened for it and starts the operations it needs there itself.
  lines (*walk)(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s);
  lines with_setting, without;
};

// The length is read after the call that writes it: by reference.
std::string len_and(CK_RV rv, const CK_ULONG &len) {
  // The order in which a call's arguments are evaluated is unspecified, so a length taken by value
  // could be copied before the inner call has written it. Both arguments are complete by the time
  // this body runs, and the reference then shows the new value.
  return rv_name(rv) + " " + std::to_string(len);
}

// Ends the digest and shows its total, which tells how many bytes were counted: 5 if the query
// left the count alone, 10 if it was added too.
std::string digest_final(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
  CK_BYTE out[32];
  CK_ULONG len = sizeof out;
  const CK_RV rv = f->C_DigestFinal(s, out, &len);
  return "digest " + outcome(rv, len, out);
}

// Like digest_final for a signature, which carries the count in its last digits. 64 bytes are
// ample for the 21 or 22 expected.
std::string sign_final(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  const CK_RV rv = f->C_SignFinal(s, out, &len);
  return "signature " + outcome(rv, len, out);
}

const std::string part = "hello";
const std::string upper = "HELLO";

// For the two finals the question is whether the query ended the operation, so an update follows
// it. For the combined updates it is whether the query counted its data, so a final follows to
// show the total. The strings sig, part and upper must be defined above the table that uses them.
const query_case query_cases[] = {
    {"C_EncryptFinal",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       EXPECT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
       // Starts at 7 so that the 0 expected afterwards must have been written by the query.
       CK_ULONG len = 7;
       lines out{len_and(f->C_EncryptFinal(s, nullptr, &len), len)};
       CK_BYTE buffer[8];
       CK_ULONG got = sizeof buffer;
       // The update comes after the query for the final. It succeeds if the operation is still
       // going; otherwise it is refused and the 8 in got stays as it was.
       CK_RV rv = f->C_EncryptUpdate(s, bytes(part), 5, buffer, &got);
       out.push_back("update " + outcome(rv, got, buffer));
       // A real buffer with a length of 0 is a true final and not a query, and as nothing is left
       // to write it succeeds and ends the encryption. The query after it confirms the end.
       len = 0;
       out.push_back(len_and(f->C_EncryptFinal(s, buffer, &len), len));
       out.push_back(len_and(f->C_EncryptFinal(s, nullptr, &len), len));
       return out;
     },
     {"CKR_OK 0", "update CKR_OK 5 \"HELLO\"", "CKR_OK 0", "CKR_OPERATION_NOT_INITIALIZED 0"},
     {"CKR_OK 0", "update CKR_OPERATION_NOT_INITIALIZED 8", "CKR_OPERATION_NOT_INITIALIZED 0",
      "CKR_OPERATION_NOT_INITIALIZED 0"}},
    {"C_DecryptFinal",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       EXPECT_EQ(f->C_DecryptInit(s, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
       // The same probe value as for the encryption, here for the query that must leave decryption
       // going.
       CK_ULONG len = 7;
       lines out{len_and(f->C_DecryptFinal(s, nullptr, &len), len)};
       CK_BYTE buffer[8];
       CK_ULONG got = sizeof buffer;
       CK_RV rv = f->C_DecryptUpdate(s, bytes(upper), 5, buffer, &got);
       out.push_back("update " + outcome(rv, got, buffer));
       len = 0;
       out.push_back(len_and(f->C_DecryptFinal(s, buffer, &len), len));
       out.push_back(len_and(f->C_DecryptFinal(s, nullptr, &len), len));
       return out;
     },
     {"CKR_OK 0", "update CKR_OK 5 \"hello\"", "CKR_OK 0", "CKR_OPERATION_NOT_INITIALIZED 0"},
     {"CKR_OK 0", "update CKR_OPERATION_NOT_INITIALIZED 8", "CKR_OPERATION_NOT_INITIALIZED 0",
      "CKR_OPERATION_NOT_INITIALIZED 0"}},
    {"C_DigestEncryptUpdate",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       EXPECT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
       EXPECT_EQ(f->C_DigestInit(s, &count), CKR_OK);
       CK_ULONG len = 0;
       // Leaves 5 in len, which the next call takes as its room. The buffer of 8 is larger than
       // that, so the length stays the binding limit.
       lines out{len_and(f->C_DigestEncryptUpdate(s, bytes(part), 5, nullptr, &len), len)};
       CK_BYTE buffer[8];
       CK_RV rv = f->C_DigestEncryptUpdate(s, bytes(part), 5, buffer, &len);
       out.push_back(outcome(rv, len, buffer));
       // Two calls with 5 bytes each: the total is 5 with the setting and 10 without, where the
       // query was counted as well.
       out.push_back(digest_final(f, s));
       return out;
     },
     {"CKR_OK 5", "CKR_OK 5 \"HELLO\"", "digest CKR_OK 1 \"5\""},
     {"CKR_OK 5", "CKR_OK 5 \"HELLO\"", "digest CKR_OK 2 \"10\""}},
    {"C_SignEncryptUpdate",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       EXPECT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
       EXPECT_EQ(f->C_SignInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
       CK_ULONG len = 0;
       // Before the context login the query meets the sign side's refusal, as the token's does.
       lines out{len_and(f->C_SignEncryptUpdate(s, bytes(part), 5, nullptr, &len), len)};
       EXPECT_EQ(context_login(f, s), CKR_OK);
       // Cleared because the refused query had already written 5. Without this, the next 5 would
       // not prove that the second query answered.
       len = 0;
       out.push_back(len_and(f->C_SignEncryptUpdate(s, bytes(part), 5, nullptr, &len), len));
       CK_BYTE buffer[8];
       CK_RV rv = f->C_SignEncryptUpdate(s, bytes(part), 5, buffer, &len);
       out.push_back(outcome(rv, len, buffer));
       // The refused query before the login counts in neither mode. Without the setting the second
       // query and the fetch give 10, one digit more, and so a signature of 22 bytes.
       out.push_back(sign_final(f, s));
       return out;
     },
     {"CKR_USER_NOT_LOGGED_IN 5", "CKR_OK 5", "CKR_OK 5 \"HELLO\"",
      "signature CKR_OK 21 " + sig + "5\""},
     {"CKR_USER_NOT_LOGGED_IN 5", "CKR_OK 5", "CKR_OK 5 \"HELLO\"",
      "signature CKR_OK 22 " + sig + "10\""}},
    {"C_DecryptDigestUpdate",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       EXPECT_EQ(f->C_DecryptInit(s, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
       EXPECT_EQ(f->C_DigestInit(s, &count), CKR_OK);
       CK_ULONG len = 0;
       lines out{len_and(f->C_DecryptDigestUpdate(s, bytes(upper), 5, nullptr, &len), len)};
       CK_BYTE buffer[8];
       CK_RV rv = f->C_DecryptDigestUpdate(s, bytes(upper), 5, buffer, &len);
       out.push_back(outcome(rv, len, buffer));
       // The digest runs over the decrypted bytes, five of them like the input, so the totals
       // match those of C_DigestEncryptUpdate.
       out.push_back(digest_final(f, s));
       return out;
     },
     {"CKR_OK 5", "CKR_OK 5 \"hello\"", "digest CKR_OK 1 \"5\""},
     {"CKR_OK 5", "CKR_OK 5 \"hello\"", "digest CKR_OK 2 \"10\""}},
    {"C_DecryptVerifyUpdate",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
       EXPECT_EQ(f->C_DecryptInit(s, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
       EXPECT_EQ(f->C_VerifyInit(s, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
       CK_ULONG len = 0;
       lines out{len_and(f->C_DecryptVerifyUpdate(s, bytes(upper), 5, nullptr, &len), len)};
       CK_BYTE buffer[8];
       CK_RV rv = f->C_DecryptVerifyUpdate(s, bytes(upper), 5, buffer, &len);
       out.push_back(outcome(rv, len, buffer));
       // The signature over five bytes, 21 long; the explicit length keeps its zero byte. Without
       // the setting the query has raised the count to 10, the token expects 22 bytes and answers
       // with the length error instead of CKR_OK.
       const std::string five = std::string("signed-prefix:\0lemon5", 21);
       out.push_back("verify " + rv_name(f->C_VerifyFinal(s, bytes(five), five.size())));
       return out;
     },
     {"CKR_OK 5", "CKR_OK 5 \"hello\"", "verify CKR_OK"},
     {"CKR_OK 5", "CKR_OK 5 \"hello\"", "verify CKR_SIGNATURE_LEN_RANGE"}},
};

void query_each(const char *calls) {
  module_with m{calls};
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  // Needed before the private keys can be used; the session stays open so that the login outlasts
  // the sessions closed in the loop.
  ASSERT_EQ(m.f->C_Login(open_session(m.f), CKU_USER, bytes(pin), 4), CKR_OK);
  stderr_capture err;
  for (const query_case &c : query_cases) {
    SCOPED_TRACE(c.name);
    const CK_SESSION_HANDLE s = open_session(m.f);
    EXPECT_EQ(c.walk(m.f, s), calls != nullptr ? c.with_setting : c.without);
    // Also discards what a case left unfinished, such as the encryption that
    // C_DigestEncryptUpdate's case starts and does not end.
    m.f->C_CloseSession(s);
  }
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

TEST(StandardCalls, FinalsAndCombinedUpdatesAnswerAQueryWithoutEndingOrCounting) {
  in_fresh_process([] { query_each("standard"); });
  in_fresh_process([] { query_each(nullptr); });
}

namespace {

// Calls the token refuses: with the setting the same code, the same length left in the cell
// and the same report.
struct refusal {
  const char *name;
  CK_RV (*call)(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len);
  // A single expectation for both modes, which is the point of the table: the setting must not
  // alter a refusal.
  CK_RV want;
  const char *report;
  // 77 is no length that these calls would report, so a cell that was written to shows. Rows state
  // another value where the call or the row itself changes it.
  CK_ULONG left = 77;  // in the length cell, which holds 77 before the call
};

const std::string five = "hello";
// The reports name the token's inner step where that is what refuses: C_Encrypt's missing length
// is reported from mock_C_EncryptUpdate, C_Sign's from mock_C_SignFinal. With the setting in
// place, the text has to come out the same.
const refusal refusals[] = {
    {"digest query, no operation",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       return f->C_Digest(s, bytes(five), 5, nullptr, len);
     },
     CKR_OPERATION_NOT_INITIALIZED, ""},
    {"digest, no length",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *) {
       EXPECT_EQ(f->C_DigestInit(s, &count), CKR_OK);
       return f->C_Digest(s, bytes(five), 5, nullptr, nullptr);
     },
     CKR_ARGUMENTS_BAD, "vessa: 'digest_len' not true at mock_C_Digest\n"},
    {"digest query, no session",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE, CK_ULONG *len) {
       // A handle that none of the opened sessions has, so the session check must refuse before
       // any operation is looked for.
       return f->C_Digest(99999, bytes(five), 5, nullptr, len);
     },
     CKR_SESSION_HANDLE_INVALID, ""},
    {"sign query before the context login",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       EXPECT_EQ(f->C_SignInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
       return f->C_Sign(s, bytes(five), 5, nullptr, len);
     },
     CKR_USER_NOT_LOGGED_IN, ""},
    {"short sign buffer before the context login",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       EXPECT_EQ(f->C_SignInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
       CK_BYTE out[4];
       *len = sizeof out;
       // The buffer is too short as well, yet the missing login is what gets reported, and the
       // cell keeps the 4 set above instead of the length needed.
       CK_RV rv = f->C_Sign(s, bytes(five), 5, out, len);
       // The login still counts for this signature: it was not spent on the refusal.
       EXPECT_EQ(context_login(f, s), CKR_OK);
       return rv;
     },
     CKR_USER_NOT_LOGGED_IN, "", 4},
    {"sign, no length",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *) {
       EXPECT_EQ(f->C_SignInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
       EXPECT_EQ(context_login(f, s), CKR_OK);
       return f->C_Sign(s, bytes(five), 5, nullptr, nullptr);
     },
     CKR_ARGUMENTS_BAD, "vessa: 'signature_len' not true at mock_C_SignFinal\n"},
    {"encrypt query, no length",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *) {
       EXPECT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
       return f->C_Encrypt(s, bytes(five), 5, nullptr, nullptr);
     },
     CKR_ARGUMENTS_BAD, "vessa: 'encrypted_part_len != NULL' not true at mock_C_EncryptUpdate\n"},
    {"encrypt query, no data",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       EXPECT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
       // A null pointer with a length of 5. The data is checked even though the call asks for no
       // more than a length.
       return f->C_Encrypt(s, nullptr, 5, nullptr, len);
     },
     CKR_DATA_INVALID, "vessa: 'part != NULL' not true at mock_C_EncryptUpdate\n"},
    {"decrypt query, no operation",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       return f->C_Decrypt(s, bytes(five), 5, nullptr, len);
     },
     CKR_OPERATION_NOT_INITIALIZED, ""},
    {"decrypt query, no length",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *) {
       EXPECT_EQ(f->C_DecryptInit(s, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
       return f->C_Decrypt(s, bytes(five), 5, nullptr, nullptr);
     },
     CKR_ARGUMENTS_BAD, "vessa: 'part_len' not true at mock_C_DecryptUpdate\n"},
    {"encrypt final query, no operation",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       return f->C_EncryptFinal(s, nullptr, len);
     },
     CKR_OPERATION_NOT_INITIALIZED, ""},
    {"encrypt final, no length",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *) {
       EXPECT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
       return f->C_EncryptFinal(s, nullptr, nullptr);
     },
     CKR_ARGUMENTS_BAD,
     "vessa: 'last_encrypted_part_len != NULL' not true at mock_C_EncryptFinal\n"},
    {"decrypt final query, no session",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE, CK_ULONG *len) {
       return f->C_DecryptFinal(99999, nullptr, len);
     },
     CKR_SESSION_HANDLE_INVALID, ""},
    {"combined query, no digest operation",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       EXPECT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
       // Only the cipher is started. Its step comes first and writes 5 to the cell, and then the
       // digest's step refuses.
       return f->C_DigestEncryptUpdate(s, bytes(five), 5, nullptr, len);
     },
     CKR_OPERATION_NOT_INITIALIZED, "", 5},  // the cipher's step said its length
    {"combined query, no cipher operation",
     [](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG *len) {
       EXPECT_EQ(f->C_DigestInit(s, &count), CKR_OK);
       // The reverse of the row above: the digest is started but the cipher is not, so the first
       // step already refuses and the cell keeps its 77.
       return f->C_DecryptDigestUpdate(s, bytes(five), 5, nullptr, len);
     },
     CKR_OPERATION_NOT_INITIALIZED, ""},
};

void refuse_each(const char *calls) {
  module_with m{calls};
  ASSERT_NE(m.f, nullptr);
  {
    // Before C_Initialize.
    stderr_capture err;
    // One cell for all three calls, since none of them may write to it.
    CK_ULONG len = 77;
    // The handle 1 belongs to no session, but the missing initialization has to be noticed before
    // the handle is.
    EXPECT_EQ(m.f->C_Digest(1, bytes(five), 5, nullptr, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m.f->C_Encrypt(1, bytes(five), 5, nullptr, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m.f->C_EncryptFinal(1, nullptr, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(err.text(), "");
  }
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(m.f->C_Login(open_session(m.f), CKU_USER, bytes(pin), 4), CKR_OK);
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    // A session per row, closed at its end, so that an operation started by one row can't answer
    // for the next.
    const CK_SESSION_HANDLE s = open_session(m.f);
    CK_ULONG len = 77;
    stderr_capture err;
    EXPECT_EQ(rv_name(r.call(m.f, s, &len)), rv_name(r.want));
    EXPECT_EQ(len, r.left);
    EXPECT_EQ(err.text(), r.report);
    m.f->C_CloseSession(s);
  }
  EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

TEST(StandardCalls, RefusalsAreTheTokensOwn) {
  in_fresh_process([] { refuse_each("standard"); });
  in_fresh_process([] { refuse_each(nullptr); });
}

namespace {

std::string digest_of(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG data_len, CK_ULONG room) {
  // The extra byte is a guard. It also keeps data() from being null when room is 0, so that such a
  // call is a short buffer and not a length query.
  std::vector<CK_BYTE> out(room + 1, 0xA5);
  CK_ULONG len = room;
  // Only the first data_len bytes of recoverable are digested, so the result is that number in
  // decimal: "5" or "12".
  const CK_RV rv = f->C_Digest(s, bytes(recoverable), data_len, out.data(), &len);
  EXPECT_EQ(out[room], 0xA5);
  return outcome(rv, len, out.data());
}

// Asks for the length alone, which is the number of digits in the count: 1 for 5 bytes, 2 for 12.
// With the setting this leaves a result waiting for digest_of.
CK_ULONG query_digest(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG data_len) {
  CK_ULONG len = 0;
  EXPECT_EQ(f->C_Digest(s, bytes(recoverable), data_len, nullptr, &len), CKR_OK);
  return len;
}

}  // namespace

// What is kept between a query and its fetch belongs to the one session, lasts only until the
// next call on it, and is never handed out for other data.
TEST(StandardCalls, AKeptResultServesOnlyItsOwnFetch) {
  in_fresh_process([] {
    module_with m{"standard"};
    CK_FUNCTION_LIST *f = m.f;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Covers the whole test up to the check near its end: none of the refusals met on the way may
    // print a report.
    stderr_capture err;

    // Asking again counts nothing again.
    CK_SESSION_HANDLE a = open_session(f);
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    EXPECT_EQ(query_digest(f, a, 5), 1u);
    EXPECT_EQ(query_digest(f, a, 5), 1u);
    // A short buffer doesn't use up the kept result, so the fetch after it still succeeds. If each
    // of these four calls were counted, the last would have "20" to give instead of "5".
    EXPECT_EQ(digest_of(f, a, 5, 0), "CKR_BUFFER_TOO_SMALL 1");
    EXPECT_EQ(digest_of(f, a, 5, 1), "CKR_OK 1 \"5\"");

    // A fetch for data of another length is another call: the operation ended with the query.
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    EXPECT_EQ(query_digest(f, a, 5), 1u);
    EXPECT_EQ(digest_of(f, a, 12, 2), "CKR_OPERATION_NOT_INITIALIZED 2");
    // Back to the length that was asked about, and still refused: the call with 12 bytes dropped
    // the kept digest instead of stepping around it.
    EXPECT_EQ(digest_of(f, a, 5, 1), "CKR_OPERATION_NOT_INITIALIZED 1");

    // Two sessions, each with its own, fetched in the other order; a third with no operation
    // finds nothing of theirs.
    CK_SESSION_HANDLE b = open_session(f), c = open_session(f);
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    ASSERT_EQ(f->C_DigestInit(b, &count), CKR_OK);
    EXPECT_EQ(query_digest(f, a, 5), 1u);
    EXPECT_EQ(query_digest(f, b, 12), 2u);
    CK_ULONG len = 0;
    EXPECT_EQ(f->C_Digest(c, bytes(recoverable), 5, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
    // The session asked last is fetched first, so a single shared place for the result, or a
    // first-in order, would give the wrong digest.
    EXPECT_EQ(digest_of(f, b, 12, 2), "CKR_OK 2 \"12\"");
    EXPECT_EQ(digest_of(f, a, 5, 1), "CKR_OK 1 \"5\"");

    // Sessions whose handles are far apart or close together keep theirs side by side, and a
    // fetch with room for any answer still gets the kept result. Neighbours and sessions 64
    // handles apart digest different lengths.
    std::vector<CK_SESSION_HANDLE> many;
    // More than twice 64, so that handles 64 apart occur if they are handed out in sequence.
    for (int i = 0; i < 130; i++) many.push_back(open_session(f));
    // The sum changes parity from one handle to the next within a block of 64, and again between a
    // handle and the one 64 higher. Handle 10 gives 0 + 10, even, so 5 bytes; 11 is odd, so 12
    // bytes; 74 gives 1 + 74, odd, so 12 bytes. A result mixed up between such sessions therefore
    // shows. In this test the name hides the string five declared above.
    const auto five = [](CK_SESSION_HANDLE s) { return ((s >> 6) + s) % 2 == 0; };
    for (CK_SESSION_HANDLE s : many) {
      ASSERT_EQ(f->C_DigestInit(s, &count), CKR_OK);
      // This loop ends before the first fetch begins, so 130 results are waiting at the same time.
      ASSERT_EQ(query_digest(f, s, five(s) ? 5 : 12), five(s) ? 1u : 2u);
    }
    for (size_t i = 0; i < many.size(); i++) {  // the oldest first
      const CK_SESSION_HANDLE s = many[i];
      // Every third fetch gets 2 bytes, which is just enough for either answer, and the others get
      // 300.
      EXPECT_EQ(digest_of(f, s, five(s) ? 5 : 12, i % 3 ? 300 : 2),
                five(s) ? "CKR_OK 1 \"5\"" : "CKR_OK 2 \"12\"");
      // Closing as the loop goes must not disturb the results that the later sessions still wait
      // for.
      ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
    }

    // A buffer with room from the start gets the token's answer at once, large or small.
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    EXPECT_EQ(digest_of(f, a, 5, 300), "CKR_OK 1 \"5\"");
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    EXPECT_EQ(digest_of(f, a, 5, 3), "CKR_OK 1 \"5\"");

    // C_CloseAllSessions, and C_Finalize then C_Initialize, leave nothing to fetch.
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    EXPECT_EQ(query_digest(f, a, 5), 1u);
    // Closes the session with a result outstanding, without naming it.
    ASSERT_EQ(f->C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(digest_of(f, a, 5, 1), "CKR_SESSION_HANDLE_INVALID 1");
    a = open_session(f);
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    EXPECT_EQ(query_digest(f, a, 5), 1u);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // The handle in a now dates from before the restart. It must be refused, with neither the old
    // session nor its kept digest coming back.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(digest_of(f, a, 5, 1), "CKR_SESSION_HANDLE_INVALID 1");

    // The longest signature: a prefix of 123 bytes, the key's five and twenty digits.
    ASSERT_EQ(f->C_Login(open_session(f), CKU_USER, bytes(pin), 4), CKR_OK);
    a = open_session(f);
    std::string long_prefix(123, 'p');
    CK_MECHANISM longest = {CKM_MOCK_PREFIX, bytes(long_prefix), 123};
    ASSERT_EQ(f->C_SignInit(a, &longest, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
    ASSERT_EQ(context_login(f, a), CKR_OK);
    CK_BYTE data = 0;
    len = 0;
    // The length is the largest CK_ULONG while data is a single byte. That works because the
    // signature is made from the count and not from the bytes; code that read the data would run
    // far past it. The length has 20 digits where unsigned long has 64 bits, so 123 + 5 + 20 gives
    // the 148 expected.
    EXPECT_EQ(f->C_Sign(a, &data, ~0UL, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 148u);
    std::vector<CK_BYTE> signature(148);
    // Here len still holds the 148 from the query and serves as the room.
    EXPECT_EQ(f->C_Sign(a, &data, ~0UL, signature.data(), &len), CKR_OK);
    EXPECT_EQ(std::string(signature.begin(), signature.end()),
              long_prefix + "lemon18446744073709551615");

    // A forked child keeps nothing of its parent's; the parent fetches its own.
    ASSERT_EQ(f->C_DigestInit(a, &count), CKR_OK);
    EXPECT_EQ(query_digest(f, a, 5), 1u);
    // The child reports through its exit status, because an expectation that fails there would not
    // reach the parent's results.
    const int status = child_status([&] {
      // The token's operation ended with the parent's query.
      exit(digest_of(f, a, 5, 1) == "CKR_OPERATION_NOT_INITIALIZED 1" ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent's result has survived both the fork and the child's attempt to fetch it.
    EXPECT_EQ(digest_of(f, a, 5, 1), "CKR_OK 1 \"5\"");

    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// The standard-calls list sits below the failing one: a rule for C_EncryptUpdate fails the
// caller's updates, not the update that answers the caller's C_Encrypt query.
TEST(StandardCalls, SitsBelowTheFailingList) {
  in_fresh_process([] {
    // Sets the environment by hand, since module_with would clear VESSA_MOCK_FAIL. The @2 makes
    // C_Digest fail at its second call, so the query passes and the fetch is the one that fails.
    setenv("VESSA_MOCK_FAIL", "C_EncryptUpdate=CKR_DEVICE_ERROR,C_Digest=CKR_DEVICE_ERROR@2", 1);
    setenv("VESSA_MOCK_CALLS", "standard", 1);
    loaded_module loaded;
    CK_FUNCTION_LIST *f = loaded.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = open_session(f);
    ASSERT_EQ(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(f->C_Encrypt(s, bytes(five), 5, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 5u);
    CK_BYTE out[5];
    // Refused before it reaches the operation, which is why the C_Encrypt below can still fetch
    // the result.
    EXPECT_EQ(f->C_EncryptUpdate(s, bytes(five), 5, out, &len), CKR_DEVICE_ERROR);
    EXPECT_EQ(f->C_Encrypt(s, bytes(five), 5, out, &len), CKR_OK);
    // The buffer has no terminating zero, so the string is built from its two ends.
    EXPECT_EQ(std::string(out, out + 5), "HELLO");
    // The fetch fails above the layer, which still keeps the query's result.
    ASSERT_EQ(f->C_DigestInit(s, &count), CKR_OK);
    EXPECT_EQ(f->C_Digest(s, bytes(five), 5, nullptr, &len), CKR_OK);
    EXPECT_EQ(f->C_Digest(s, bytes(five), 5, out, &len), CKR_DEVICE_ERROR);
    // Finalizes with the digest's result still unfetched, which must not make the call fail.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

TEST(StandardCalls, AnyOtherValueIsRefused) {
  struct bad {
    // A null trace leaves that variable alone; report is the full text expected from the refused
    // load.
    const char *calls, *trace, *report;
  };
  // The value has to match exactly: neither another case nor a trailing tab is forgiven, and the
  // report shows the tab as \x09 so that it can be seen.
  const bad bads[] = {
      {"Standard", nullptr, "vessa: VESSA_MOCK_CALLS=\"Standard\": not standard\n"},
      {"yes", nullptr, "vessa: VESSA_MOCK_CALLS=\"yes\": not standard\n"},
      {"standard\t", nullptr, "vessa: VESSA_MOCK_CALLS=\"standard\\x09\": not standard\n"},
      // After the other settings' lines.
      {"1", "/nonexistent/trace",
       "vessa: VESSA_MOCK_TRACE=\"/nonexistent/trace\": cannot be opened: No such file or "
       "directory\n"
       "vessa: VESSA_MOCK_CALLS=\"1\": not standard\n"},
  };
  for (const bad &b : bads) {
    SCOPED_TRACE(b.report);
    in_fresh_process([&b] {
      setenv("VESSA_MOCK_CALLS", b.calls, 1);
      if (b.trace != nullptr) setenv("VESSA_MOCK_TRACE", b.trace, 1);
      // A faulty value makes the load itself fail, so there is no list to call and the report is
      // what can be checked.
      EXPECT_EQ(refused_load_report(), b.report);
    });
  }
  // An empty value is no setting: the token's own answers.
  in_fresh_process([] {
    // An empty string is set here, unlike null, which removes the variable.
    module_with m{""};
    ASSERT_NE(m.f, nullptr);
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = open_session(m.f);
    ASSERT_EQ(m.f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(m.f->C_Encrypt(s, bytes(five), 5, nullptr, &len), CKR_OK);
    CK_BYTE out[5];
    // The query has ended the encryption, the same answer as in the table's column without the
    // setting.
    EXPECT_EQ(m.f->C_Encrypt(s, bytes(five), 5, out, &len), CKR_OPERATION_NOT_INITIALIZED);
  });
}
