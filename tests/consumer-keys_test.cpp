// Key generation, derivation, wrapping, random data and operation state as a consumer drives them
// through the loaded module's function list: the marked values, the handles and where the keys
// land, the codes of every refusal, and the reports on standard error line for line.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "token.h"

namespace {

// Drives the token module through its C function list and pins down exact answers: return codes,
// output bytes, handle numbers and the lines on standard error. The tests share one fixture, which
// gives them the function list, an open session and a login, while the mechanisms and attributes
// below serve as well-formed arguments, so that a test can break one thing at a time. Keys are
// made by the generate, derive and unwrap calls and read back through read() or wrapped(), often
// from a second session to see where they landed. Handles are compared with their neighbours,
// because a refused call must leave the next number unused.
char generate_param[] = "generate";  // with its zero byte: 9
char wrap_param[] = "wrap";          // 4, the zero byte left out below
char derive_param[] = "derive";      // 6 likewise

// The three mechanisms are shared by the whole file, so a test that needs a broken one builds its
// own instead of changing these. The parameter length counts as much as the bytes: generate_param
// with 8 in place of 9 is refused with CKR_MECHANISM_PARAM_INVALID.
CK_MECHANISM generate{CKM_MOCK_GENERATE, generate_param, 9};
CK_MECHANISM wrap{CKM_MOCK_WRAP, wrap_param, 4};
CK_MECHANISM derive{CKM_MOCK_DERIVE, derive_param, 6};

CK_BBOOL yes = CK_TRUE;
char label_text[] = "key";
// The length 3 leaves out the zero byte of label_text, so a key made with this template reads back
// exactly "key" and the label adds 3 to its object size.
CK_ATTRIBUTE label{CKA_LABEL, label_text, 3};
// This entry decides where a new key lives. With it the key is visible from other sessions, and a
// template without it makes a key that belongs to the creating session.
CK_ATTRIBUTE token{CKA_TOKEN, &yes, 1};
CK_ATTRIBUTE is_private{CKA_PRIVATE, &yes, 1};

using Keys = TokenTest;
using Random = TokenTest;
using OperationState = TokenTest;
using KeyRefusals = TokenTest;

// An attribute's bytes by the two-call convention, or the code that refused it.
struct read_result {
  CK_RV rv;
  bytes value;
};
// The first call passes a null pValue and so asks only for the length; the second fetches that
// many bytes. If the first is refused, its code comes back with an empty value and no second call
// is made, which lets refusal tests look at rv alone.
read_result read(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 CK_ATTRIBUTE_TYPE type = CKA_VALUE) {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(session, object, &attr, 1);
  if (rv != CKR_OK) return {rv, {}};
  // attr.ulValueLen still holds the length just reported, so it serves as the buffer size in the
  // second call too. For "fabricate" that is 9 bytes, with no room for a terminator and none
  // expected.
  bytes value(attr.ulValueLen, '\0');
  attr.pValue = value.data();
  rv = f->C_GetAttributeValue(session, object, &attr, 1);
  return {rv, value};
}

// Asks for the length, then wraps into a buffer of that size. The wrapping key is fixed to the
// public one, which can be used without a login. The checks are EXPECT and not ASSERT because
// Google Test allows ASSERT only in functions that return void.
bytes wrapped(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_WrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, key, nullptr, &length),
            CKR_OK);
  bytes out(length, '\0');
  EXPECT_EQ(f->C_WrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, key, byte_ptr(out), &length),
            CKR_OK);
  out.resize(length);
  return out;
}

// Asks for length bytes but hands over a buffer four bytes longer. For length 3 the buffer starts
// as seven '#', and after the call bytes 3 to 6 must still be "####"; the tail is then cut off, so
// callers compare only the random data.
bytes random_bytes(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_ULONG length) {
  bytes out(length + 4, '#');  // the bytes past the length must stay as they were
  EXPECT_EQ(f->C_GenerateRandom(session, byte_ptr(out), length), CKR_OK);
  EXPECT_EQ(out.substr(length), "####");
  out.resize(length);
  return out;
}

// The first template has just a label, the second also brings its own CKA_VALUE, "theirs". Both
// keys must read back "fabricate", so a value from the caller is replaced and does not survive
// beside the module's.
TEST_F(Keys, GeneratedKeyHoldsTheTemplateAndTheValueFabricate) {
  stderr_capture err;
  bytes theirs = "theirs";
  CK_ATTRIBUTE with_value[] = {label, {CKA_VALUE, theirs.data(), 6}, token};
  CK_OBJECT_HANDLE plain = 0, replaced = 0;
  ASSERT_EQ(f->C_GenerateKey(session, &generate, &label, 1, &plain), CKR_OK);
  ASSERT_EQ(f->C_GenerateKey(session, &generate, with_value, 3, &replaced), CKR_OK);
  // Handles are given out in sequence, one per object made. Later tests build on this: if the next
  // key is exactly one higher, the refused calls in between used no number.
  EXPECT_EQ(replaced, plain + 1);
  for (CK_OBJECT_HANDLE key : {plain, replaced}) {
    EXPECT_EQ(read(f, session, key).value, "fabricate");
    EXPECT_EQ(read(f, session, key, CKA_LABEL).value, "key");
  }
  // Nothing is added beyond the template and the value.
  EXPECT_EQ(read(f, session, plain, CKA_CLASS).rv, CKR_ATTRIBUTE_TYPE_INVALID);
  // The size is the sum of the value lengths: 3 for "key" and 9 for "fabricate", 12 together. An
  // attribute added silently with a value of its own would raise the sum, even if no read asked
  // for its type.
  CK_ULONG size = 0;
  ASSERT_EQ(f->C_GetObjectSize(session, plain, &size), CKR_OK);
  EXPECT_EQ(size, 3u + 9u);

  // Placement: only the key with CKA_TOKEN true is seen from another session.
  const CK_SESSION_HANDLE other = open_session();
  EXPECT_EQ(read(f, other, plain).rv, CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(read(f, other, replaced).value, "fabricate");
  EXPECT_EQ(err.text(), "");
}

TEST_F(Keys, PairHandlesFollowEachOtherAndEachHalfIsPlacedByItsOwnToken) {
  CK_ATTRIBUTE session_only[] = {label};
  CK_ATTRIBUTE on_token[] = {label, token};
  // This session is open before any key exists. What it can read later therefore depends on where
  // each key was placed, not on which came first, the session or the key.
  const CK_SESSION_HANDLE other = open_session();
  struct {
    CK_ATTRIBUTE *public_tmpl, *private_tmpl;
    CK_ULONG public_count, private_count;
    bool public_on_token, private_on_token;
  } cases[] = {
      {session_only, on_token, 1, 2, false, true},
      {on_token, session_only, 2, 1, true, false},
  };
  // The two rows are mirror images, so each half is once the token object and once the session
  // object. A module that took the placement of both halves from one template would fail in either
  // row.
  for (auto &c : cases) {
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(session, &generate, c.public_tmpl, c.public_count,
                                   c.private_tmpl, c.private_count, &public_key, &private_key),
              CKR_OK);
    // The public half takes the lower number and the private half the next one, whichever of them
    // goes to the token.
    EXPECT_EQ(private_key, public_key + 1);
    EXPECT_EQ(read(f, session, public_key).value, "fabricate");
    EXPECT_EQ(read(f, session, private_key).value, "fabricate");
    EXPECT_EQ(read(f, other, public_key).rv,
              c.public_on_token ? CKR_OK : CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(read(f, other, private_key).rv,
              c.private_on_token ? CKR_OK : CKR_OBJECT_HANDLE_INVALID);
  }
}

// Generation takes a template with CKA_PRIVATE true without a login, unlike C_CreateObject, which
// refuses one with CKR_USER_NOT_LOGGED_IN. The login is asked for only when the key is used: the
// first read is refused, and the same handle answers after login().
TEST_F(Keys, PrivateKeyIsMadeBeforeLoginAndReadAfterIt) {
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(f->C_GenerateKey(session, &generate, &is_private, 1, &key), CKR_OK);
  EXPECT_EQ(read(f, session, key).rv, CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(), CKR_OK);
  EXPECT_EQ(read(f, session, key).value, "fabricate");
}

TEST_F(Keys, DerivedKeyHoldsTheValueSpliced) {
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(f->C_DeriveKey(session, &derive, MOCK_PUBLIC_KEY_CAPITALIZE, &label, 1, &key), CKR_OK);
  EXPECT_EQ(read(f, session, key).value, "spliced");
  EXPECT_EQ(read(f, session, key, CKA_LABEL).value, "key");

  // The refused calls are given the same key variable that holds the first handle. The comparison
  // with key + 1 at the end relies on it, so a refusal that stored something there would show up
  // as well.
  EXPECT_EQ(f->C_DeriveKey(session, &derive, 9999, &label, 1, &key), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f->C_DeriveKey(session, &derive, MOCK_PRIVATE_KEY_CAPITALIZE, &label, 1, &key),
            CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(), CKR_OK);
  CK_OBJECT_HANDLE from_private = 0;
  ASSERT_EQ(f->C_DeriveKey(session, &derive, MOCK_PRIVATE_KEY_CAPITALIZE, &label, 1, &from_private),
            CKR_OK);
  EXPECT_EQ(from_private, key + 1);  // the refusals used up no handle
}

// Walks one output buffer through the three cases of the convention: no buffer, a buffer that is
// too small and one that is larger than needed. The key wraps itself, which is enough here because
// the output is its plain CKA_VALUE, "lemon".
TEST_F(Keys, WrapHandsOutTheKeysValueByTheTwoCallConvention) {
  bytes out = "########";
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_WrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, MOCK_PUBLIC_KEY_CAPITALIZE,
                         nullptr, &length),
            CKR_OK);
  EXPECT_EQ(length, 5u);
  // One byte short of the five needed. The call has to correct length to 5, so that the caller can
  // retry, and must leave the buffer alone instead of filling in the four bytes that would fit.
  length = 4;
  EXPECT_EQ(f->C_WrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, MOCK_PUBLIC_KEY_CAPITALIZE,
                         byte_ptr(out), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(out, "########");
  // With room for 8, length comes back as the 5 bytes written and the last three '#' stay, so no
  // zero byte is put behind the value.
  length = 8;
  EXPECT_EQ(f->C_WrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, MOCK_PUBLIC_KEY_CAPITALIZE,
                         byte_ptr(out), &length),
            CKR_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(out, "lemon###");

  // An unknown handle gets CKR_WRAPPING_KEY_HANDLE_INVALID whether it stands for the wrapping key
  // or for the key to be wrapped, so the code does not tell the caller which of the two was wrong.
  struct {
    CK_OBJECT_HANDLE wrapping_key, key;
    CK_RV want;
  } refusals[] = {
      {MOCK_PUBLIC_KEY_CAPITALIZE, MOCK_DATA_OBJECT, CKR_WRAPPED_KEY_INVALID},  // no CKA_VALUE
      {MOCK_PUBLIC_KEY_CAPITALIZE, 9999, CKR_WRAPPING_KEY_HANDLE_INVALID},
      {9999, MOCK_PUBLIC_KEY_CAPITALIZE, CKR_WRAPPING_KEY_HANDLE_INVALID},
      {MOCK_PRIVATE_KEY_CAPITALIZE, MOCK_PUBLIC_KEY_CAPITALIZE, CKR_USER_NOT_LOGGED_IN},
      {MOCK_PUBLIC_KEY_CAPITALIZE, MOCK_PRIVATE_KEY_CAPITALIZE, CKR_USER_NOT_LOGGED_IN},
  };
  for (auto &r : refusals) {
    SCOPED_TRACE(r.key);
    // Set again for each row, since a call may write to it. These refusals must leave it at 8, in
    // contrast to CKR_BUFFER_TOO_SMALL, which stores the needed length.
    length = 8;
    EXPECT_EQ(f->C_WrapKey(session, &wrap, r.wrapping_key, r.key, byte_ptr(out), &length), r.want);
    EXPECT_EQ(length, 8u);
  }
}

TEST_F(Keys, UnwrapAndWrapRoundTrip) {
  // The second value has a zero byte at each end and a byte above 127. Its length, 7, is given
  // explicitly, because a string built from the bare literal would stop at the first zero and be
  // empty. It shows that values are handled by length and not as C strings.
  const bytes values[] = {"lemon", bytes("\0\xFFwrap\0", 7), "x"};
  CK_OBJECT_HANDLE last = 0;
  for (bytes value : values) {
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(f->C_UnwrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, byte_ptr(value),
                             value.size(), &label, 1, &key),
              CKR_OK);
    EXPECT_EQ(read(f, session, key).value, value);
    EXPECT_EQ(read(f, session, key, CKA_LABEL).value, "key");
    EXPECT_EQ(wrapped(f, session, key), value);
    // The first round has no predecessor to compare with; last is still 0 then. Reading and
    // wrapping a key between two unwraps must not use up a handle.
    if (last != 0) {
      EXPECT_EQ(key, last + 1);
    }
    last = key;
  }
  bytes lemon = "lemon";
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(f->C_UnwrapKey(session, &wrap, 9999, byte_ptr(lemon), 5, &label, 1, &key),
            CKR_WRAPPING_KEY_HANDLE_INVALID);
  EXPECT_EQ(f->C_UnwrapKey(session, &wrap, MOCK_PRIVATE_KEY_CAPITALIZE, byte_ptr(lemon), 5, &label,
                           1, &key),
            CKR_USER_NOT_LOGGED_IN);
  // The variable was fresh and zero before the two refusals, so any handle stored on a failing
  // path would be seen here.
  EXPECT_EQ(key, 0u);
}

// Tries each way in which a parameter can miss: shorter, longer, different bytes, or no pointer.
// The last row has the right parameter under the wrong type and gets CKR_MECHANISM_INVALID, which
// separates the two codes. Each row goes to both generate calls, as they must agree.
TEST_F(Keys, MechanismMustCarryItsExactParameter) {
  char generate_upper[] = "Generate";
  // The first nine bytes equal the right parameter, zero byte included, and the tenth is '!'. A
  // check that compared only the expected nine bytes would let this through, so the length has to
  // be compared too.
  char long_generate[] = "generate\0!";
  struct {
    const char *name;
    CK_MECHANISM mechanism;
    CK_RV want;
  } cases[] = {
      {"generate without its zero byte",
       {CKM_MOCK_GENERATE, generate_param, 8},
       CKR_MECHANISM_PARAM_INVALID},
      {"generate too long", {CKM_MOCK_GENERATE, long_generate, 10}, CKR_MECHANISM_PARAM_INVALID},
      {"generate other bytes", {CKM_MOCK_GENERATE, generate_upper, 9}, CKR_MECHANISM_PARAM_INVALID},
      {"generate no parameter", {CKM_MOCK_GENERATE, nullptr, 9}, CKR_MECHANISM_PARAM_INVALID},
      {"another mechanism", {CKM_MOCK_DERIVE, generate_param, 9}, CKR_MECHANISM_INVALID},
  };
  CK_OBJECT_HANDLE first = 0, key = 0, second = 0;
  ASSERT_EQ(f->C_GenerateKey(session, &generate, &label, 1, &first), CKR_OK);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f->C_GenerateKey(session, &c.mechanism, &label, 1, &key), c.want);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(f->C_GenerateKeyPair(session, &c.mechanism, &label, 1, &label, 1, &pub, &priv),
              c.want);
    EXPECT_EQ(pub, 0u);
  }
  // Here the rule is the other way round: derive and wrap want their text without the zero byte,
  // so 7 and 5 are one too long, while generate needs its zero byte counted.
  CK_MECHANISM derive_with_zero{CKM_MOCK_DERIVE, derive_param, 7};
  EXPECT_EQ(f->C_DeriveKey(session, &derive_with_zero, MOCK_PUBLIC_KEY_CAPITALIZE, &label, 1, &key),
            CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM wrap_with_zero{CKM_MOCK_WRAP, wrap_param, 5};
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_WrapKey(session, &wrap_with_zero, MOCK_PUBLIC_KEY_CAPITALIZE,
                         MOCK_PUBLIC_KEY_CAPITALIZE, nullptr, &length),
            CKR_MECHANISM_PARAM_INVALID);
  bytes wrapped_key = "k";
  EXPECT_EQ(f->C_UnwrapKey(session, &derive, MOCK_PUBLIC_KEY_CAPITALIZE, byte_ptr(wrapped_key), 1,
                           &label, 1, &key),
            CKR_MECHANISM_INVALID);
  EXPECT_EQ(key, 0u);
  // None of the refusals spent a handle.
  ASSERT_EQ(f->C_GenerateKey(session, &generate, &label, 1, &second), CKR_OK);
  // Ten generate refusals, five rows with two calls each, and the derive, wrap and unwrap refusals
  // lie between the two keys, yet the numbers are adjacent.
  EXPECT_EQ(second, first + 1);
}

// A new session starts with the seed "random". Ten bytes are the six of the seed and then its
// first four, "randomrand". The following request for three gives "ran" again: no position is kept
// between calls, so each output starts at the seed's first byte.
TEST_F(Random, RepeatsTheSessionsSeedFromItsFirstByte) {
  stderr_capture err;
  EXPECT_EQ(random_bytes(f, session, 10), "randomrand");
  EXPECT_EQ(random_bytes(f, session, 3), "ran");
  EXPECT_EQ(random_bytes(f, session, 0), "");
  // A null buffer is accepted as long as the length is 0. With a length of 4 it is refused, as a
  // later test checks.
  EXPECT_EQ(f->C_GenerateRandom(session, nullptr, 0), CKR_OK);

  bytes seed = "xy";
  ASSERT_EQ(f->C_SeedRandom(session, byte_ptr(seed), 2), CKR_OK);
  EXPECT_EQ(random_bytes(f, session, 5), "xyxyx");
  EXPECT_EQ(random_bytes(f, open_session(), 6), "random");  // every session has its own

  bytes full(128, '\0');
  // The cast keeps the low eight bits, so the sequence wraps: i = 84 gives 253 and i = 85 gives 0.
  // As 3 is odd, the 128 bytes all differ, and output that started at a wrong place in the seed
  // could not match by chance.
  for (int i = 0; i < 128; i++) full[i] = static_cast<char>(i * 3 + 1);
  ASSERT_EQ(f->C_SeedRandom(session, byte_ptr(full), 128), CKR_OK);
  // 300 bytes are two whole seeds of 128 and the first 44 bytes of a third.
  EXPECT_EQ(random_bytes(f, session, 300), full + full + full.substr(0, 44));
  bytes longer(129, 'L');
  // 128 is the longest seed taken. The refusal at 129 must also leave the old seed in place, which
  // the next request proves: 130 bytes are full once more and its first two bytes.
  EXPECT_EQ(f->C_SeedRandom(session, byte_ptr(longer), 129), CKR_RANDOM_SEED_NOT_SUPPORTED);
  EXPECT_EQ(random_bytes(f, session, 130), full + full.substr(0, 2));
  EXPECT_EQ(err.text(), "");
}

// Random data is filled by copies that double: every seed length, outputs shorter and longer
// than the seed and not whole periods of it, at every alignment; nothing past the length is
// written.
TEST_F(Random, EverySeedLengthRepeatsExactlyAtAnyLengthAndOffset) {
  bytes seed(128, '\0');
  // The odd factor again gives 128 different bytes, so a copy from the wrong offset changes the
  // output for every seed length above 1.
  for (int i = 0; i < 128; i++) seed[i] = static_cast<char>(i * 37 + 11);
  const size_t lengths[] = {0, 1, 2, 3, 5, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 1000, 4099};
  for (size_t seed_len = 1; seed_len <= 128; seed_len++) {
    // Seeding once per length is enough, because a request does not move the starting point and
    // the calls in the inner loops do not affect each other.
    ASSERT_EQ(f->C_SeedRandom(session, byte_ptr(seed), seed_len), CKR_OK);
    for (size_t length : lengths) {
      for (size_t offset : {0, 1, 7, 8, 13}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed_len << " length " << length << " offset " << offset);
        // The filler covers offset bytes before the output and eight after it. Comparing the whole
        // buffer with want therefore catches a write on either side as well as a wrong byte
        // inside.
        bytes buffer(offset + length + 8, '\x77');
        bytes want = buffer;
        // The expected bytes come from a plain modulo loop, independent of how the module copies.
        // With seed_len 3 and length 5 it picks seed bytes 0, 1, 2, 0, 1.
        for (size_t i = 0; i < length; i++) want[offset + i] = seed[i % seed_len];
        // ASSERT ends the test at the first mismatch. The loops make 128 * 17 * 5 = 10880
        // combinations, and one broken copy could otherwise fill the log with failures.
        ASSERT_EQ(f->C_GenerateRandom(session, byte_ptr(buffer) + offset, length), CKR_OK);
        ASSERT_EQ(buffer, want);
      }
    }
  }
}

TEST_F(Random, EmptyOrMissingBuffersAreRefusedAndTheSeedStays) {
  bytes seed = "ab";
  ASSERT_EQ(f->C_SeedRandom(session, byte_ptr(seed), 2), CKR_OK);
  stderr_capture err;
  // The length is tested before the pointer: null with length 0 reports seed_len, and only null
  // with a length of 4 gets as far as the report about seed.
  EXPECT_EQ(f->C_SeedRandom(session, byte_ptr(seed), 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_SeedRandom(session, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_SeedRandom(session, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GenerateRandom(session, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(err.text(),
            "vessa: 'seed_len != 0' not true at mock_C_SeedRandom\n"
            "vessa: 'seed_len != 0' not true at mock_C_SeedRandom\n"
            "vessa: 'seed != NULL' not true at mock_C_SeedRandom\n"
            "vessa: 'random_data != NULL' not true at mock_C_GenerateRandom\n");
  EXPECT_EQ(random_bytes(f, session, 5), "ababa");
}

// Fetches the state with a buffer of exactly the right size and insists that the length stays 8,
// so callers can pass the result straight to C_SetOperationState.
bytes saved_state(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session) {
  bytes state(8, '\0');
  CK_ULONG length = 8;
  EXPECT_EQ(f->C_GetOperationState(session, byte_ptr(state), &length), CKR_OK);
  EXPECT_EQ(length, 8u);
  return state;
}

TEST_F(OperationState, IsEightBytesNamingTheSession) {
  stderr_capture err;
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_GetOperationState(session, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 8u);
  bytes buffer(16, '#');
  // A size that is too small is answered differently from C_WrapKey: length keeps the 7 it came
  // with and is not raised to the 8 bytes needed. A caller learns the size only from the query
  // with a null buffer.
  length = 7;
  EXPECT_EQ(f->C_GetOperationState(session, byte_ptr(buffer), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 7u);  // left as passed
  EXPECT_EQ(buffer, bytes(16, '#'));
  length = 16;
  EXPECT_EQ(f->C_GetOperationState(session, byte_ptr(buffer), &length), CKR_OK);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(buffer.substr(8), "########");

  // The same whatever is going on; another session's differs.
  const bytes state = buffer.substr(0, 8);
  CK_MECHANISM capitalize{CKM_MOCK_CAPITALIZE, nullptr, 0};
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  EXPECT_EQ(saved_state(f, session), state);
  const CK_SESSION_HANDLE other = open_session();
  EXPECT_NE(saved_state(f, other), state);
  EXPECT_EQ(err.text(), "");
}

// Runs an encryption and a verification in the same session, tries good and bad states, then
// finishes both operations. If a restore, accepted or refused, reset or replaced either of them,
// the final steps would fail.
TEST_F(OperationState, RestoreAcceptsOnlyTheSessionsOwnStateAndChangesNothing) {
  CK_MECHANISM capitalize{CKM_MOCK_CAPITALIZE, nullptr, 0};
  CK_MECHANISM prefix{CKM_MOCK_PREFIX, nullptr, 0};
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  // The data pointer is null, but the length 5 still counts: the signature accepted at the end has
  // "5" as its last character.
  ASSERT_EQ(f->C_VerifyUpdate(session, nullptr, 5), CKR_OK);
  bytes state = saved_state(f, session);
  const CK_SESSION_HANDLE other = open_session();
  bytes other_state = saved_state(f, other);

  stderr_capture err;
  // The two key arguments are accepted as 355 and 455 in this order; swapping them or passing 0
  // for the second gives CKR_KEY_HANDLE_INVALID. These refusals print nothing, even those with
  // CKR_ARGUMENTS_BAD, hence the empty error text below.
  EXPECT_EQ(f->C_SetOperationState(session, byte_ptr(state), 8, 355, 455), CKR_OK);
  EXPECT_EQ(f->C_SetOperationState(other, byte_ptr(state), 8, 355, 455), CKR_SAVED_STATE_INVALID);
  EXPECT_EQ(f->C_SetOperationState(session, byte_ptr(other_state), 8, 355, 455),
            CKR_SAVED_STATE_INVALID);
  EXPECT_EQ(f->C_SetOperationState(session, byte_ptr(state), 8, 455, 355), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f->C_SetOperationState(session, byte_ptr(state), 8, 355, 0), CKR_KEY_HANDLE_INVALID);
  bytes nine = state + "!";
  EXPECT_EQ(f->C_SetOperationState(session, byte_ptr(nine), 9, 355, 455), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_SetOperationState(session, byte_ptr(state), 7, 355, 455), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_SetOperationState(session, nullptr, 8, 355, 455), CKR_ARGUMENTS_BAD);
  // The session is checked before anything else.
  ASSERT_EQ(f->C_CloseSession(other), CKR_OK);
  EXPECT_EQ(f->C_SetOperationState(other, nullptr, 0, 0, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(err.text(), "");

  // Both operations go on as they were.
  bytes text = "abc";
  CK_ULONG length = 3;
  // Input and output are the same buffer, so this also covers encryption in place.
  EXPECT_EQ(f->C_EncryptUpdate(session, byte_ptr(text), 3, byte_ptr(text), &length), CKR_OK);
  EXPECT_EQ(text, "ABC");
  // The literal is 20 bytes: 14 for "signed-prefix:", a zero byte and the 5 of "lemon". The count
  // "5" makes it 21. The length has to be given because of the zero byte in the middle.
  bytes signature = bytes("signed-prefix:\0lemon", 20) + "5";
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(signature), 21), CKR_OK);
}

TEST_F(OperationState, SaveChecksItsLengthPointerBeforeTheSession) {
  const CK_SESSION_HANDLE closed = open_session();
  ASSERT_EQ(f->C_CloseSession(closed), CKR_OK);
  stderr_capture err;
  // Both the session and the length pointer are bad. The answer and the report belong to the
  // pointer, and once that is good the closed session is noticed.
  EXPECT_EQ(f->C_GetOperationState(closed, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(err.text(), "vessa: 'operation_state_len' not true at mock_C_GetOperationState\n");
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_GetOperationState(closed, nullptr, &length), CKR_SESSION_HANDLE_INVALID);
}

// The argument checks of the key calls, in their order: each case passes every earlier check.
struct refusal {
  const char *name;
  // The pointer is where the new handle would go. Rows that test a missing key pointer ignore it
  // and pass null themselves, so the runner can check for an untouched 0 in every row.
  std::function<CK_RV(CK_FUNCTION_LIST *, CK_SESSION_HANDLE, CK_OBJECT_HANDLE *)> call;
  CK_RV want;
  const char *report;
};

// At namespace scope because the lambdas in the table capture nothing and could not reach a local
// variable.
bytes lemon = "lemon";

const std::vector<refusal> argument_refusals = {
    {"generate, no mechanism",
     [](auto f, auto s, auto k) { return f->C_GenerateKey(s, nullptr, nullptr, 0, k); },
     CKR_MECHANISM_INVALID, "vessa: 'mechanism' not true at mock_C_GenerateKey\n"},
    {"generate, no template",
     [](auto f, auto s, auto k) { return f->C_GenerateKey(s, &generate, nullptr, 1, k); },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'template' not true at mock_C_GenerateKey\n"},
    {"generate, count 0",
     [](auto f, auto s, auto k) { return f->C_GenerateKey(s, &generate, &label, 0, k); },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'count' not true at mock_C_GenerateKey\n"},
    {"generate, no key",
     [](auto f, auto s, auto) { return f->C_GenerateKey(s, &generate, &label, 1, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'key' not true at mock_C_GenerateKey\n"},
    {"pair, no mechanism",
     [](auto f, auto s, auto k) {
       // The templates and counts are missing too, so the answer also shows that the mechanism is
       // looked at first. Both handles go to the one variable, which reveals a write to either.
       return f->C_GenerateKeyPair(s, nullptr, nullptr, 0, nullptr, 0, k, k);
     },
     CKR_MECHANISM_INVALID, "vessa: 'mechanism' not true at mock_C_GenerateKeyPair\n"},
    {"pair, no public template",
     [](auto f, auto s, auto k) {
       return f->C_GenerateKeyPair(s, &generate, nullptr, 1, &label, 1, k, k);
     },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'public_key_template' not true at mock_C_GenerateKeyPair\n"},
    {"pair, public count 0",
     [](auto f, auto s, auto k) {
       return f->C_GenerateKeyPair(s, &generate, &label, 0, &label, 1, k, k);
     },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'public_key_count' not true at mock_C_GenerateKeyPair\n"},
    {"pair, no private template",
     [](auto f, auto s, auto k) {
       return f->C_GenerateKeyPair(s, &generate, &label, 1, nullptr, 1, k, k);
     },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'private_key_template' not true at mock_C_GenerateKeyPair\n"},
    {"pair, private count 0",
     [](auto f, auto s, auto k) {
       return f->C_GenerateKeyPair(s, &generate, &label, 1, &label, 0, k, k);
     },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'private_key_count' not true at mock_C_GenerateKeyPair\n"},
    {"pair, no public key",
     [](auto f, auto s, auto k) {
       return f->C_GenerateKeyPair(s, &generate, &label, 1, &label, 1, nullptr, k);
     },
     CKR_ARGUMENTS_BAD, "vessa: 'public_key' not true at mock_C_GenerateKeyPair\n"},
    {"pair, no private key",
     [](auto f, auto s, auto k) {
       // The public pointer is good here. Its variable must stay 0, so the missing private pointer
       // has to be noticed before the public half is stored.
       return f->C_GenerateKeyPair(s, &generate, &label, 1, &label, 1, k, nullptr);
     },
     CKR_ARGUMENTS_BAD, "vessa: 'private_key' not true at mock_C_GenerateKeyPair\n"},
    {"derive, no mechanism",
     [](auto f, auto s, auto k) { return f->C_DeriveKey(s, nullptr, 4, nullptr, 0, k); },
     CKR_MECHANISM_INVALID, "vessa: 'mechanism' not true at mock_C_DeriveKey\n"},
    {"derive, count 0 before the template",
     [](auto f, auto s, auto k) { return f->C_DeriveKey(s, &derive, 4, nullptr, 0, k); },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'count' not true at mock_C_DeriveKey\n"},
    {"derive, no template",
     [](auto f, auto s, auto k) { return f->C_DeriveKey(s, &derive, 4, nullptr, 1, k); },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'template' not true at mock_C_DeriveKey\n"},
    {"derive, no key",
     [](auto f, auto s, auto) { return f->C_DeriveKey(s, &derive, 4, &label, 1, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'key' not true at mock_C_DeriveKey\n"},
    {"wrap, no mechanism",
     [](auto f, auto s, auto) { return f->C_WrapKey(s, nullptr, 0, 0, nullptr, nullptr); },
     CKR_MECHANISM_INVALID, "vessa: 'mechanism' not true at mock_C_WrapKey\n"},
    {"wrap, wrapping key 0",
     [](auto f, auto s, auto) { return f->C_WrapKey(s, &wrap, 0, 4, nullptr, nullptr); },
     CKR_OBJECT_HANDLE_INVALID, "vessa: 'wrapping_key' not true at mock_C_WrapKey\n"},
    {"wrap, key 0",
     [](auto f, auto s, auto) { return f->C_WrapKey(s, &wrap, 4, 0, nullptr, nullptr); },
     CKR_OBJECT_HANDLE_INVALID, "vessa: 'key' not true at mock_C_WrapKey\n"},
    {"wrap, no length",
     [](auto f, auto s, auto) { return f->C_WrapKey(s, &wrap, 4, 4, nullptr, nullptr); },
     CKR_WRAPPED_KEY_LEN_RANGE, "vessa: 'wrapped_key_len' not true at mock_C_WrapKey\n"},
    {"unwrap, no mechanism",
     [](auto f, auto s, auto k) {
       return f->C_UnwrapKey(s, nullptr, 0, nullptr, 0, nullptr, 0, k);
     },
     CKR_MECHANISM_INVALID, "vessa: 'mechanism' not true at mock_C_UnwrapKey\n"},
    {"unwrap, unwrapping key 0",
     [](auto f, auto s, auto k) { return f->C_UnwrapKey(s, &wrap, 0, nullptr, 0, nullptr, 0, k); },
     CKR_WRAPPING_KEY_HANDLE_INVALID, "vessa: 'unwrapping_key' not true at mock_C_UnwrapKey\n"},
    {"unwrap, no wrapped key",
     [](auto f, auto s, auto k) { return f->C_UnwrapKey(s, &wrap, 4, nullptr, 5, &label, 1, k); },
     CKR_WRAPPED_KEY_INVALID, "vessa: 'wrapped_key' not true at mock_C_UnwrapKey\n"},
    {"unwrap, empty wrapped key",
     [](auto f, auto s, auto k) {
       // The pointer is good, so the refusal comes from the length alone and has its own code,
       // CKR_WRAPPED_KEY_LEN_RANGE, where a null pointer gives CKR_WRAPPED_KEY_INVALID.
       return f->C_UnwrapKey(s, &wrap, 4, byte_ptr(lemon), 0, &label, 1, k);
     },
     CKR_WRAPPED_KEY_LEN_RANGE, "vessa: 'wrapped_key_len' not true at mock_C_UnwrapKey\n"},
    {"unwrap, no key",
     [](auto f, auto s, auto) {
       return f->C_UnwrapKey(s, &wrap, 4, byte_ptr(lemon), 5, &label, 1, nullptr);
     },
     CKR_ARGUMENTS_BAD, "vessa: 'key' not true at mock_C_UnwrapKey\n"},
    {"unwrap, no template",
     [](auto f, auto s, auto k) {
       return f->C_UnwrapKey(s, &wrap, 4, byte_ptr(lemon), 5, nullptr, 1, k);
     },
     CKR_TEMPLATE_INCOMPLETE, "vessa: 'template' not true at mock_C_UnwrapKey\n"},
    {"unwrap, count 0",
     [](auto f, auto s, auto k) {
       // An empty template is CKR_TEMPLATE_INCONSISTENT for unwrap, whereas the generate and
       // derive rows expect CKR_TEMPLATE_INCOMPLETE for the same condition.
       return f->C_UnwrapKey(s, &wrap, 4, byte_ptr(lemon), 5, &label, 0, k);
     },
     CKR_TEMPLATE_INCONSISTENT, "vessa: 'count' not true at mock_C_UnwrapKey\n"},
};

TEST_F(KeyRefusals, KeyCallArgumentChecksReportAndStoreNothing) {
  CK_OBJECT_HANDLE before = 0, after = 0;
  ASSERT_EQ(f->C_GenerateKey(session, &generate, &label, 1, &before), CKR_OK);
  for (const refusal &r : argument_refusals) {
    SCOPED_TRACE(r.name);
    CK_OBJECT_HANDLE key = 0;
    // Declared inside the loop so that each row has a capture of its own and its text can be
    // compared with one report.
    stderr_capture err;
    EXPECT_EQ(r.call(f, session, &key), r.want);
    EXPECT_EQ(err.text(), r.report);
    EXPECT_EQ(key, 0u);
  }
  ASSERT_EQ(f->C_GenerateKey(session, &generate, &label, 1, &after), CKR_OK);
  EXPECT_EQ(after, before + 1);
}

// Each call below fails two checks at once: the answer is the earlier check's, and nothing is
// made or written.
TEST_F(KeyRefusals, FirstFailingCheckDecides) {
  const CK_SESSION_HANDLE closed = open_session();
  ASSERT_EQ(f->C_CloseSession(closed), CKR_OK);
  bytes state = saved_state(f, session);
  bytes nine = state + "!";
  bytes foreign(8, '\0');  // names no session record
  bytes out = "########";
  struct {
    const char *name;
    // The session is not a parameter: each lambda captures what it needs by reference and picks
    // the closed or the open session itself.
    std::function<CK_RV(CK_OBJECT_HANDLE *, CK_ULONG *)> call;
    CK_RV want;
    const char *report;
  } cases[] = {
      {"generate: the session before the mechanism",
       [&](auto k, auto) { return f->C_GenerateKey(closed, &derive, &label, 1, k); },
       CKR_SESSION_HANDLE_INVALID, ""},
      {"wrap: the arguments before the session",
       [&](auto, auto len) { return f->C_WrapKey(closed, &wrap, 0, 4, byte_ptr(out), len); },
       CKR_OBJECT_HANDLE_INVALID, "vessa: 'wrapping_key' not true at mock_C_WrapKey\n"},
      {"derive: an unknown base key before the mechanism",
       [&](auto k, auto) { return f->C_DeriveKey(session, &generate, 9999, &label, 1, k); },
       CKR_KEY_HANDLE_INVALID, ""},
      {"derive: a private base key before the mechanism",
       [&](auto k, auto) {
         return f->C_DeriveKey(session, &generate, MOCK_PRIVATE_KEY_CAPITALIZE, &label, 1, k);
       },
       CKR_USER_NOT_LOGGED_IN, ""},
      {"wrap: the wrapping key before the key",
       [&](auto, auto len) {
         // The wrapping key needs a login and the key 9999 does not exist. CKR_USER_NOT_LOGGED_IN
         // shows that the first handle is fully judged, privacy included, before the second is
         // looked up.
         return f->C_WrapKey(session, &wrap, MOCK_PRIVATE_KEY_CAPITALIZE, 9999, byte_ptr(out), len);
       },
       CKR_USER_NOT_LOGGED_IN, ""},
      {"wrap: the key before the mechanism",
       [&](auto, auto len) {
         return f->C_WrapKey(session, &generate, MOCK_PUBLIC_KEY_CAPITALIZE, 9999, byte_ptr(out),
                             len);
       },
       CKR_WRAPPING_KEY_HANDLE_INVALID, ""},
      {"wrap: the mechanism before the key's value",
       [&](auto, auto len) {
         // The data object has no CKA_VALUE, which alone would give CKR_WRAPPED_KEY_INVALID. The
         // wrong mechanism is found first, so the value is read last.
         return f->C_WrapKey(session, &generate, MOCK_PUBLIC_KEY_CAPITALIZE, MOCK_DATA_OBJECT,
                             byte_ptr(out), len);
       },
       CKR_MECHANISM_INVALID, ""},
      {"unwrap: the unwrapping key before the mechanism",
       [&](auto k, auto) {
         return f->C_UnwrapKey(session, &derive, 9999, byte_ptr(lemon), 5, &label, 1, k);
       },
       CKR_WRAPPING_KEY_HANDLE_INVALID, ""},
      {"restore: the length before the keys",
       [&](auto, auto) { return f->C_SetOperationState(session, byte_ptr(nine), 9, 455, 355); },
       CKR_ARGUMENTS_BAD, ""},
      {"restore: the keys before the state",
       [&](auto, auto) { return f->C_SetOperationState(session, byte_ptr(foreign), 8, 455, 355); },
       CKR_KEY_HANDLE_INVALID, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG length = 8;
    stderr_capture err;
    EXPECT_EQ(c.call(&key, &length), c.want);
    EXPECT_EQ(err.text(), c.report);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(length, 8u);
    // All rows share out and nothing refills it, so it has to survive each of them unchanged.
    EXPECT_EQ(out, "########");
  }
}

// Without a session table every call that needs a session says so, and nothing crashes.
TEST_F(KeyRefusals, AfterFinalizeSessionCallsAnswerNotInitialized) {
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  bytes buffer(8, '#');
  CK_ULONG length = 8;
  CK_OBJECT_HANDLE key = 0;
  CK_MECHANISM capitalize{CKM_MOCK_CAPITALIZE, nullptr, 0};
  // The arguments that have checks of their own are well-formed here, since an argument check may
  // answer before the session lookup and would then hide the code this test is after.
  EXPECT_EQ(f->C_GenerateKey(session, &generate, &label, 1, &key), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_WrapKey(session, &wrap, 4, 4, byte_ptr(buffer), &length),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SeedRandom(session, byte_ptr(buffer), 8), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GenerateRandom(session, byte_ptr(buffer), 8), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetOperationState(session, byte_ptr(buffer), &length),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SetOperationState(session, byte_ptr(buffer), 8, 355, 455),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_EncryptInit(session, &capitalize, 4), CKR_CRYPTOKI_NOT_INITIALIZED);
  // No signing was started, yet the answer is not about a missing operation: the lack of a session
  // table is noticed first.
  EXPECT_EQ(f->C_SignUpdate(session, nullptr, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(length, 8u);
  // The same eight bytes served as wrap output, seed, random output and state, and none of the
  // calls may have written to them.
  EXPECT_EQ(buffer, "########");
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);  // for TearDown
}

}  // namespace
