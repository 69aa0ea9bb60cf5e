// libFuzzer target: each input is a sequence of up to 64 calls to the list the loadable module
// hands out (its C_GetFunctionList, linked in with the module's sources), so that the run-time
// settings' wrappers stand in front of the token as a consumer meets them. The settings come from
// the environment as given and are read once per process; scripts/test-fuzz.sh runs it with
// VESSA_MOCK_SLOTS=fixed VESSA_MOCK_CALLS=standard, and with a trace file and failures.
//
// The calls are decoded in the byte language of fuzz/token_fuzz.h (operation bytes, sessions,
// slots, outputs), over the operations the list has: no variants and no no-slots lists, so the
// kinds that name one read as their plain call. One output kind more, 5, takes a consumer's
// two-call road: a length query (a null buffer), then a fetch with exactly the length it
// answered; kind 6 does the same after a buffer of the next byte's size. After every call:
//   - the return code is a standard CKR_ value;
//   - nothing is written past a claimed length (guard bytes after every output);
//   - a refused call writes nothing to its buffers (a short one may only learn its length);
//   - with VESSA_MOCK_CALLS=standard, a fetch with the length a query answered succeeds (unless
//     VESSA_MOCK_FAIL may fail it) and fills exactly that length.
// A broken invariant prints what broke and aborts, so libFuzzer keeps the input. The reports,
// the reader and the guarded outputs are the token fuzzer's own (findings.h, reader.h,
// outputs.h).
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "constants.h"
#include "findings.h"
#include "mock.h"
#include "outputs.h"
#include "reader.h"
#include "token_fuzz.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept;

const char fuzz::target_name[] = "module_fuzz";

namespace {

using namespace fuzz;

CK_FUNCTION_LIST *f = nullptr;
bool standard_calls = false;  // VESSA_MOCK_CALLS=standard
bool failing = false;         // VESSA_MOCK_FAIL set: any call may answer its code
uint64_t two_call_roads = 0;

constexpr size_t kMaxOut = 512;  // "the maximum" an output kind claims

// ---- decoding arguments ----------------------------------------------------------------------

std::vector<CK_SESSION_HANDLE> live;  // opened in this input and not closed, newest last

CK_SESSION_HANDLE read_session(reader &in) {
  static const CK_SESSION_HANDLE fixed[] = {0, 1, 2, 101, 52, 3, 4, 5};
  const uint8_t b = in.byte();
  if (b < kFixed) return live.empty() ? 1 : live[live.size() - 1 - b % live.size()];
  if (b < 224) return fixed[b % 8];
  return in.raw(8);
}

CK_OBJECT_HANDLE read_key(reader &in) {
  static const CK_OBJECT_HANDLE fixed[] = {5, 6, 4, 3, 2, 0, 355, 455};
  return fixed[in.byte() % 8];
}

// Data the call reads: a length byte (255: a null pointer with the next byte as its length),
// then the bytes themselves.
struct input_data {
  bytes value;
  bool null = false;
  CK_ULONG length = 0;
  CK_BYTE_PTR ptr() { return null ? nullptr : reinterpret_cast<CK_BYTE_PTR>(value.data()); }
};

input_data read_data(reader &in) {
  input_data d;
  const uint8_t n = in.byte();
  if (n == 255) {
    d.null = true;
    d.length = in.byte();
    return d;
  }
  for (int i = 0; i < n % 65; i++) d.value.push_back(static_cast<char>(in.byte()));
  d.length = d.value.size();
  return d;
}

// The output kinds of the byte language, and the two-call roads (5, 6) of this target.
enum class road { single, query_then_fetch, short_then_fetch };
struct output_kind {
  road how = road::single;
  bool null = true;
  size_t claimed = 0;
  bool cell_null = false;
};

output_kind read_output(reader &in) {
  output_kind k;
  const uint8_t kind = in.byte() % 7;
  switch (kind) {
    case 0:
      break;
    case 1:
      k.null = false;
      break;
    case 2:
      k.null = false, k.claimed = in.byte();
      break;
    case 3:
      k.null = false, k.claimed = kMaxOut;
      break;
    case 4:
      k.null = false, k.claimed = kMaxOut + in.byte() % 8;
      break;
    case 5:
      k.how = road::query_then_fetch;
      break;
    case 6:
      k.how = road::short_then_fetch, k.null = false, k.claimed = in.byte() % 32;
      break;
  }
  if (k.how == road::single) k.cell_null = in.byte() == 0;
  return k;
}

struct mechanism {
  CK_MECHANISM m = {};
  bytes parameter;
};

mechanism read_mechanism(reader &in) {
  static const CK_MECHANISM_TYPE types[] = {CKM_MOCK_CAPITALIZE, CKM_MOCK_PREFIX, CKM_MOCK_COUNT,
                                            0x1234};
  mechanism m;
  m.m.mechanism = types[in.byte() % 4];
  if (const uint8_t n = in.byte(); n != 0) {
    m.parameter.assign(n % 140, 'p');
    m.m.pParameter = m.parameter.data();
    m.m.ulParameterLen = m.parameter.size();
  }
  return m;
}

// ---- the calls -------------------------------------------------------------------------------

using single_call = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

// A call with an input and an output of the two-call convention, along the road the input asks
// for. `combined`: the cipher step writes its output and length before the second step may
// refuse.
void two_call(reader &in, const char *name, single_call fn, bool combined = false) {
  const CK_SESSION_HANDLE s = read_session(in);
  input_data data = read_data(in);
  const output_kind k = read_output(in);
  const rule buffer_rule = combined ? rule::free : rule::data;
  const rule cell_rule = combined ? rule::free : rule::length;
  CK_ULONG answered = 0;
  CK_RV rv;
  {
    call c{name};
    out &o = c.buffer(k.claimed, k.null || k.how == road::query_then_fetch, buffer_rule);
    out &len = c.ulong_cell(k.claimed, k.cell_null, cell_rule);
    rv = fn(s, data.ptr(), data.length, o.data(), len.cell());
    c.finish(rv);
    if (len.null || k.how == road::single) return;
    answered = len.value();
  }
  const bool asked = (k.how == road::query_then_fetch && rv == CKR_OK) ||
                     (k.how == road::short_then_fetch && rv == CKR_BUFFER_TOO_SMALL);
  if (!asked || answered > kMaxOut) return;
  two_call_roads++;
  call c{name};
  out &o = c.buffer(answered, false, buffer_rule);
  out &len = c.ulong_cell(answered, false, cell_rule);
  rv = fn(s, data.ptr(), data.length, o.data(), len.cell());
  c.finish(rv);
  if (!standard_calls) return;
  if (rv == CKR_OK && len.value() != answered)
    broken("a fetch fills the length its query answered",
           std::string(name) + " answered " + std::to_string(answered) + ", then filled " +
               std::to_string(len.value()));
  if (rv == CKR_BUFFER_TOO_SMALL && !failing)
    broken("a fetch with the length its query answered has room",
           std::string(name) + " answered " + std::to_string(answered) +
               ", then CKR_BUFFER_TOO_SMALL");
}

void plain(const char *name, CK_RV rv) { call{name}.finish(rv); }

CK_RV no_mutex_create(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV no_mutex(CK_VOID_PTR) { return CKR_OK; }

void run_initialize(reader &in) {
  CK_C_INITIALIZE_ARGS args = {};
  const uint8_t kind = in.byte() % 7;
  CK_VOID_PTR given = &args;
  switch (kind) {
    case 1:
      args.flags = CKF_OS_LOCKING_OK;
      break;
    case 2:
      break;  // no flags, no callbacks
    case 3:
      args.CreateMutex = no_mutex_create;
      break;
    case 4:  // every callback, without CKF_OS_LOCKING_OK
      args = {no_mutex_create, no_mutex, no_mutex, no_mutex, 0, nullptr};
      break;
    default:
      given = nullptr;
  }
  plain("C_Initialize", f->C_Initialize(given));
}

void run_finalize(reader &in) {
  static int reserved;
  plain("C_Finalize", f->C_Finalize(in.byte() % 4 == 1 ? &reserved : nullptr));
}

void run_info(reader &in) {
  call c{"C_GetTokenInfo"};
  const CK_SLOT_ID slot = read_slot(in);
  out &o = c.buffer(sizeof(CK_TOKEN_INFO), in.byte() % 6 == 0);
  c.finish(f->C_GetTokenInfo(slot, reinterpret_cast<CK_TOKEN_INFO *>(o.data())));
}

void run_slot_list(reader &in) {
  call c{"C_GetSlotList"};
  const CK_BBOOL present = in.byte() & 1;
  const uint8_t n = in.byte() % 4;
  out &list = c.buffer(n * sizeof(CK_SLOT_ID), n == 0);
  out &count = c.ulong_cell(n, false, rule::length);
  c.finish(f->C_GetSlotList(present, reinterpret_cast<CK_SLOT_ID_PTR>(list.data()), count.cell()));
}

void run_open_session(reader &in) {
  in.byte();  // the variant: the module's list has one
  const CK_SLOT_ID slot = read_slot(in);
  const CK_FLAGS flags =
      in.byte() % 4 == 0 ? CKF_RW_SESSION | CKF_SERIAL_SESSION : CKF_SERIAL_SESSION;
  call c{"C_OpenSession"};
  out &handle = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  const CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, handle.cell());
  c.finish(rv);
  if (rv == CKR_OK) live.push_back(handle.value());
}

void run_close_session(reader &in) {
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_RV rv = f->C_CloseSession(s);
  plain("C_CloseSession", rv);
  if (rv == CKR_OK) std::erase(live, s);
}

void run_close_all(reader &in) {
  const CK_SLOT_ID slot = read_slot(in);
  const CK_RV rv = f->C_CloseAllSessions(slot);
  plain("C_CloseAllSessions", rv);
  if (rv == CKR_OK && slot == 52) live.clear();
}

void run_session_info(reader &in) {
  call c{"C_GetSessionInfo"};
  const CK_SESSION_HANDLE s = read_session(in);
  out &o = c.buffer(sizeof(CK_SESSION_INFO), in.byte() % 6 == 0);
  c.finish(f->C_GetSessionInfo(s, reinterpret_cast<CK_SESSION_INFO *>(o.data())));
}

void run_login(reader &in) {
  static const CK_USER_TYPE types[] = {CKU_SO, CKU_USER, CKU_CONTEXT_SPECIFIC, 7};
  static const char *pins[] = {"plum", "DEMO PWD", "", "plu", "plumb"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_USER_TYPE type = types[in.byte() % 4];
  const char *pin = pins[in.byte() % 5];
  plain("C_Login", f->C_Login(s, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                              strlen(pin)));
}

void run_logout(reader &in) { plain("C_Logout", f->C_Logout(read_session(in))); }

void run_get_attribute(reader &in) {
  static const CK_ATTRIBUTE_TYPE types[] = {CKA_LABEL, CKA_VALUE, CKA_CLASS, CKA_PRIVATE, CKA_ID};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE o = read_key(in);
  call c{"C_GetAttributeValue"};
  const uint8_t n = in.byte() % 4;
  std::vector<CK_ATTRIBUTE> tmpl(n);
  for (CK_ATTRIBUTE &a : tmpl) {
    a.type = types[in.byte() % 5];
    const uint8_t room = in.byte() % 40;
    // A template entry says its own length on a refusal too.
    out &value = c.buffer(room, room == 0, rule::free);
    a.pValue = value.data();
    a.ulValueLen = room;
  }
  c.finish(f->C_GetAttributeValue(s, o, n > 0 ? tmpl.data() : nullptr, n));
}

void run_find(reader &in) {
  const CK_SESSION_HANDLE s = read_session(in);
  switch (in.byte() % 3) {
    case 0: {
      bytes label = "TEST LABEL";
      CK_ATTRIBUTE by_label = {CKA_LABEL, label.data(), label.size()};
      const bool empty = in.byte() & 1;
      plain("C_FindObjectsInit", f->C_FindObjectsInit(s, empty ? nullptr : &by_label, !empty));
      break;
    }
    case 1: {
      call c{"C_FindObjects"};
      const CK_ULONG max = in.byte() % 8;
      out &found = c.buffer(max * sizeof(CK_OBJECT_HANDLE), false);
      out &count = c.ulong_cell(kUnset, false);
      c.finish(f->C_FindObjects(s, reinterpret_cast<CK_OBJECT_HANDLE_PTR>(found.data()), max,
                                count.cell()));
      break;
    }
    default:
      plain("C_FindObjectsFinal", f->C_FindObjectsFinal(s));
  }
}

void run_cipher(reader &in) {
  const uint8_t which = in.byte() % 12;
  if (which == 0 || which == 4) {
    const CK_SESSION_HANDLE s = read_session(in);
    mechanism m = read_mechanism(in);
    const CK_OBJECT_HANDLE key = read_key(in);
    plain(which == 0 ? "C_EncryptInit" : "C_DecryptInit",
          which == 0 ? f->C_EncryptInit(s, &m.m, key) : f->C_DecryptInit(s, &m.m, key));
    return;
  }
  if (which == 3 || which == 7) {
    const CK_SESSION_HANDLE s = read_session(in);
    const output_kind k = read_output(in);
    auto final = which == 3 ? f->C_EncryptFinal : f->C_DecryptFinal;
    const char *name = which == 3 ? "C_EncryptFinal" : "C_DecryptFinal";
    CK_ULONG answered;
    {
      call c{name};
      out &o = c.buffer(k.claimed, k.null || k.how == road::query_then_fetch);
      out &len = c.ulong_cell(k.claimed, k.cell_null, rule::length);
      const CK_RV rv = final(s, o.data(), len.cell());
      c.finish(rv);
      if (k.how != road::query_then_fetch || rv != CKR_OK) return;
      answered = len.value();
    }
    if (answered > kMaxOut) return;
    two_call_roads++;
    call c{name};
    out &o = c.buffer(answered, false);
    out &len = c.ulong_cell(answered, false, rule::length);
    const CK_RV rv = final(s, o.data(), len.cell());
    c.finish(rv);
    if (standard_calls && rv == CKR_OK && len.value() != answered)
      broken("a fetch fills the length its query answered", name);
    return;
  }
  switch (which) {
    case 1:
      two_call(in, "C_Encrypt", f->C_Encrypt);
      break;
    case 2:
      two_call(in, "C_EncryptUpdate", f->C_EncryptUpdate);
      break;
    case 5:
      two_call(in, "C_Decrypt", f->C_Decrypt);
      break;
    case 6:
      two_call(in, "C_DecryptUpdate", f->C_DecryptUpdate);
      break;
    case 8:
      two_call(in, "C_DigestEncryptUpdate", f->C_DigestEncryptUpdate, true);
      break;
    case 9:
      two_call(in, "C_DecryptDigestUpdate", f->C_DecryptDigestUpdate, true);
      break;
    case 10:
      two_call(in, "C_SignEncryptUpdate", f->C_SignEncryptUpdate, true);
      break;
    default:
      two_call(in, "C_DecryptVerifyUpdate", f->C_DecryptVerifyUpdate, true);
      break;
  }
}

void run_digest(reader &in) {
  const uint8_t which = in.byte() % 5;
  if (which == 1) return two_call(in, "C_Digest", f->C_Digest);
  const CK_SESSION_HANDLE s = read_session(in);
  switch (which) {
    case 0: {
      mechanism m = read_mechanism(in);
      plain("C_DigestInit", f->C_DigestInit(s, &m.m));
      break;
    }
    case 2: {
      input_data d = read_data(in);
      plain("C_DigestUpdate", f->C_DigestUpdate(s, d.ptr(), d.length));
      break;
    }
    case 3:
      plain("C_DigestKey", f->C_DigestKey(s, read_key(in)));
      break;
    default: {
      call c{"C_DigestFinal"};
      const output_kind k = read_output(in);
      out &o = c.buffer(k.claimed, k.null);
      out &len = c.ulong_cell(k.claimed, k.cell_null, rule::length);
      c.finish(f->C_DigestFinal(s, o.data(), len.cell()));
    }
  }
}

void run_sign(reader &in) {
  const uint8_t which = in.byte() % 12;
  switch (which) {
    case 1:
      return two_call(in, "C_Sign", f->C_Sign);
    case 5:
      return two_call(in, "C_SignRecover", f->C_SignRecover);
    case 11:
      return two_call(in, "C_VerifyRecover", f->C_VerifyRecover);
    default:
      break;
  }
  const CK_SESSION_HANDLE s = read_session(in);
  if (which == 0 || which == 4 || which == 6 || which == 10) {
    mechanism m = read_mechanism(in);
    const CK_OBJECT_HANDLE key = read_key(in);
    switch (which) {
      case 0:
        plain("C_SignInit", f->C_SignInit(s, &m.m, key));
        break;
      case 4:
        plain("C_SignRecoverInit", f->C_SignRecoverInit(s, &m.m, key));
        break;
      case 6:
        plain("C_VerifyInit", f->C_VerifyInit(s, &m.m, key));
        break;
      default:
        plain("C_VerifyRecoverInit", f->C_VerifyRecoverInit(s, &m.m, key));
    }
    return;
  }
  input_data d = read_data(in);
  switch (which) {
    case 2:
      plain("C_SignUpdate", f->C_SignUpdate(s, d.ptr(), d.length));
      break;
    case 3: {
      call c{"C_SignFinal"};
      const output_kind k = read_output(in);
      out &o = c.buffer(k.claimed, k.null);
      out &len = c.ulong_cell(k.claimed, k.cell_null, rule::length);
      c.finish(f->C_SignFinal(s, o.data(), len.cell()));
      break;
    }
    case 7: {
      input_data signature = read_data(in);
      plain("C_Verify", f->C_Verify(s, d.ptr(), d.length, signature.ptr(), signature.length));
      break;
    }
    case 8:
      plain("C_VerifyUpdate", f->C_VerifyUpdate(s, d.ptr(), d.length));
      break;
    default:
      plain("C_VerifyFinal", f->C_VerifyFinal(s, d.ptr(), d.length));
  }
}

void run_random(reader &in) {
  const CK_SESSION_HANDLE s = read_session(in);
  if (in.byte() & 1) {
    input_data d = read_data(in);
    plain("C_SeedRandom", f->C_SeedRandom(s, d.ptr(), d.length));
    return;
  }
  call c{"C_GenerateRandom"};
  const uint8_t n = in.byte() % 64;
  out &o = c.buffer(n, n == 0);
  c.finish(f->C_GenerateRandom(s, o.data(), n));
}

void run_state(reader &in) {
  call c{"C_GetOperationState"};
  const CK_SESSION_HANDLE s = read_session(in);
  const output_kind k = read_output(in);
  out &o = c.buffer(k.claimed, k.null);
  out &len = c.ulong_cell(k.claimed, k.cell_null, rule::length);
  c.finish(f->C_GetOperationState(s, o.data(), len.cell()));
}

void run_misc(reader &in) {
  const CK_SESSION_HANDLE s = read_session(in);
  switch (in.byte() % 3) {
    case 0:
      plain("C_GetFunctionStatus", f->C_GetFunctionStatus(s));
      break;
    case 1:
      plain("C_CancelFunction", f->C_CancelFunction(s));
      break;
    default: {
      call c{"C_GetMechanismList"};
      const uint8_t n = in.byte() % 4;
      out &list = c.buffer(n * sizeof(CK_MECHANISM_TYPE), n == 0);
      out &count = c.ulong_cell(n, false, rule::length);
      c.finish(f->C_GetMechanismList(52, reinterpret_cast<CK_MECHANISM_TYPE_PTR>(list.data()),
                                     count.cell()));
    }
  }
}

void skip(reader &) {}

using runner = void (*)(reader &);
// In the order of the operations in token_fuzz.h; those the list lacks, or that only change the
// token's objects (which the token's own fuzzer models), read nothing.
const runner runners[op_count] = {
    run_initialize,
    run_finalize,
    run_info,
    run_slot_list,
    run_open_session,
    run_close_session,
    run_close_all,
    run_session_info,
    run_login,
    run_logout,
    skip,
    skip,
    skip,
    skip,
    run_get_attribute,
    skip,
    run_find,
    run_find,
    run_find,
    run_cipher,
    run_digest,
    run_sign,
    skip,
    run_random,
    run_state,
    skip,
    run_misc,
    skip,
};

void summary() {
  fprintf(findings, "module_fuzz: %lu inputs, %lu calls, %lu two-call roads\n",
          static_cast<unsigned long>(inputs_run), static_cast<unsigned long>(calls_made),
          static_cast<unsigned long>(two_call_roads));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The token's report lines go to the C library's stderr stream and the trace, when it is
  // "stderr", to descriptor 2: both go to /dev/null, and this target's findings to a copy of
  // the real one. Sanitizer and libFuzzer output is untouched.
  const int real = dup(2);
  findings = real >= 0 ? fdopen(real, "w") : stderr;
  FILE *quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) stderr = quiet;
  const char *calls = getenv("VESSA_MOCK_CALLS");
  standard_calls = calls != nullptr && strcmp(calls, "standard") == 0;
  const char *fail = getenv("VESSA_MOCK_FAIL");
  failing = fail != nullptr && fail[0] != '\0';
  tracing = getenv("VESSA_FUZZ_TRACE") != nullptr;
  if (C_GetFunctionList(&f) != CKR_OK || f == nullptr) {
    fprintf(findings, "module_fuzz: the module hands out no list (a bad setting?)\n");
    exit(1);
  }
  atexit(summary);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  inputs_run++;
  // Each input starts with the token finalised: its first C_Initialize starts it over.
  f->C_Finalize(nullptr);
  live.clear();
  reader in{data, size};
  for (int n = 0; n < kMaxCalls && in.more(); n++) runners[in.byte() % op_count](in);
  return 0;
}
