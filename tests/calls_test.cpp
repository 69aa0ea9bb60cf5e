// VESSA_MOCK_CALLS=standard as a consumer meets it through the built module: every single-part
// call along the roads a binding takes (a length query, a short buffer, a straight fetch, and a
// query followed by another call or a close), with the setting and without it, and the other
// calls the setting changes or must leave alone. Each mode runs in a fresh process, since the
// module reads its settings once.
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

constexpr CK_SLOT_ID slot = 52;
const char pin[] = "plum";

// Loads the module in this (fresh) process with VESSA_MOCK_CALLS as given (null: unset).
struct module_with {
  explicit module_with(const char *calls) {
    unsetenv("VESSA_MOCK_SLOTS");
    unsetenv("VESSA_MOCK_TRACE");
    unsetenv("VESSA_MOCK_FAIL");
    if (calls != nullptr)
      setenv("VESSA_MOCK_CALLS", calls, 1);
    else
      unsetenv("VESSA_MOCK_CALLS");
    loaded = std::make_unique<loaded_module>();
    f = loaded->list;
  }
  std::unique_ptr<loaded_module> loaded;
  CK_FUNCTION_LIST *f = nullptr;
};

CK_BYTE_PTR bytes(const std::string &s) {
  return reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(s.data()));
}

CK_SESSION_HANDLE open_session(CK_FUNCTION_LIST *f) {
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  return s;
}

CK_RV context_login(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
  return f->C_Login(s, CKU_CONTEXT_SPECIFIC, bytes(pin), 4);
}

CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, nullptr, 0};
CK_MECHANISM prefix = {CKM_MOCK_PREFIX, nullptr, 0};
CK_MECHANISM count = {CKM_MOCK_COUNT, nullptr, 0};

using single_call = CK_RV (*)(CK_FUNCTION_LIST *, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                              CK_BYTE_PTR, CK_ULONG_PTR);

// One single-part call: how its operation starts, the call, one input and what one call with
// room gives for it.
struct single_part {
  const char *name;
  CK_RV (*start)(CK_FUNCTION_LIST *, CK_SESSION_HANDLE);
  single_call call;
  std::string input, output;
};

const std::string recoverable = std::string("signed-prefix:\0lemon", 20) + "hello";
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
  std::string text = rv_name(rv) + " " + std::to_string(len);
  if (rv == CKR_OK && out != nullptr) {
    text += " \"";
    for (CK_ULONG i = 0; i < len; i++) {
      char c = static_cast<char>(out[i]);
      if (c >= 0x20 && c < 0x7f) {
        text += c;
      } else {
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
  CK_BYTE_PTR out = room >= 0 ? buffer.data() : nullptr;
  CK_ULONG len = claim;
  const CK_RV rv = p.call(f, s, bytes(p.input), p.input.size(), out, &len);
  if (left != nullptr) *left = len;
  for (size_t i = room > 0 ? room : 0; i < buffer.size(); i++)
    EXPECT_EQ(buffer[i], 0xA5) << p.name << " wrote past the room it was given";
  return outcome(rv, len, out);
}

enum road { query_then_fetch, short_then_fetch, straight, query_then_other, query_then_close };
const char *const road_names[] = {"query, fetch", "short buffer, fetch", "straight fetch",
                                  "query, other call, fetch", "query, close, fetch"};

// The outcomes of one road, each call's on its own line; the last call is a straight one that
// shows whether the operation is still going.
lines walk(CK_FUNCTION_LIST *f, const single_part &p, road r) {
  const CK_SESSION_HANDLE s = open_session(f);
  EXPECT_EQ(p.start(f, s), CKR_OK) << p.name;
  const CK_ULONG n = p.output.size();
  lines out;
  switch (r) {
    case query_then_fetch:
    case short_then_fetch: {
      CK_ULONG asked = 0;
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
      out.push_back(r == query_then_other ? "info: " + rv_name(f->C_GetSessionInfo(s, &info))
                                          : "close: " + rv_name(f->C_CloseSession(s)));
      out.push_back(call_with(f, p, s, n, n));
      break;
    }
  }
  out.push_back("then: " + call_with(f, p, s, 64, 64));
  f->C_CloseSession(s);
  return out;
}

struct expected_walk {
  const char *call;
  road r;
  lines with_setting, without;
};

// The token ends C_Encrypt and C_Decrypt on a length query, and counts C_Digest's and C_Sign's
// data in every call; C_SignRecover and C_VerifyRecover look at the buffer first (and a
// recovery never ends its operation). With the setting every road gives the one-call bytes;
// a query's kept digest or signature goes with any other call on the session.
const std::string sig = "\"signed-prefix:\\x00lemon";
const std::string rec = sig + "hello\"";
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

void walk_every_road(const char *calls) {
  module_with m{calls};
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(m.f->C_Login(open_session(m.f), CKU_USER, bytes(pin), 4), CKR_OK);
  stderr_capture err;
  size_t walked = 0;
  for (const single_part &p : single_parts) {
    for (const expected_walk &w : walks) {
      if (std::string(w.call) != p.name) continue;
      SCOPED_TRACE(std::string(p.name) + ", " + road_names[w.r]);
      EXPECT_EQ(walk(m.f, p, w.r), calls != nullptr ? w.with_setting : w.without);
      walked++;
    }
  }
  EXPECT_EQ(walked, std::size(single_parts) * std::size(road_names));  // no row left out
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

TEST(StandardCalls, EverySinglePartCallAlongEveryRoad) {
  in_fresh_process([] { walk_every_road("standard"); });
}

TEST(StandardCalls, WithoutTheSettingTheTokensOwnAnswers) {
  in_fresh_process([] { walk_every_road(nullptr); });
}
