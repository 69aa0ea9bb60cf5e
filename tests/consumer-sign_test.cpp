// The token's signatures as a consumer drives them through the loaded module's function list:
// the prefix signature byte for byte, the two-call convention of each call, the context-specific
// login, recovery, and the order of the Init checks.
#include <gtest/gtest.h>

#include <string>

#include "crypto.h"

namespace {

using Signature = TokenTest;

// A signature here is the default prefix (14 characters and a zero byte), the key value "lemon"
// and the decimal count of the data bytes, so five bytes of data give 14 + 1 + 5 + 1 = 21 bytes.
// The data's content doesn't show up in the result, only its length.
TEST_F(Signature, DefaultsSignFiveBytesInTwentyOne) {
  stderr_capture err;
  bytes data = "hello";
  bytes signature(21, '\0');
  CK_ULONG length = 21;
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  // C_SignInit leaves the operation waiting for this second login, and until it succeeds C_Sign
  // answers CKR_USER_NOT_LOGGED_IN. It has to come after the Init, since without a pending demand
  // the login itself is refused.
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  ASSERT_EQ(f->C_Sign(session, byte_ptr(data), 5, byte_ptr(signature), &length), CKR_OK);
  EXPECT_EQ(length, 21u);
  // The explicit 21 is needed because of the embedded zero byte: built from the bare literal, the
  // string would end after the 14 characters before it.
  EXPECT_EQ(signature, bytes("signed-prefix:\0lemon5", 21));
  // A C_Sign that delivered its signature ends the operation, so a second one needs a new Init.
  EXPECT_EQ(f->C_Sign(session, byte_ptr(data), 5, byte_ptr(signature), &length),
            CKR_OPERATION_NOT_INITIALIZED);

  // Verifying takes the public key and no login at all.
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  EXPECT_EQ(f->C_Verify(session, byte_ptr(data), 5, byte_ptr(signature), 21), CKR_OK);
  EXPECT_EQ(f->C_Verify(session, byte_ptr(data), 5, byte_ptr(signature), 21),
            CKR_OPERATION_NOT_INITIALIZED);
  // The capture has been open since the start of the test, so neither the normal calls nor the two
  // CKR_OPERATION_NOT_INITIALIZED answers may print anything.
  EXPECT_EQ(err.text(), "");
}

// Every C_Sign call adds its data length to the running count, even one that delivers no
// signature. Three calls with five bytes count 5, 10 and 15, so the needed length grows from 21 to
// 22 between the query and the first real attempt.
TEST_F(Signature, LengthQueryAndShortBufferCountTheDataAndKeepGoing) {
  bytes data = "hello";
  bytes signature(22, '#');
  CK_ULONG length = 0;
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  EXPECT_EQ(f->C_Sign(session, byte_ptr(data), 5, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 21u);
  // This is the length the query just reported, yet it no longer fits: the next call raises the
  // count to 10, whose two digits need 22 bytes.
  length = 21;
  EXPECT_EQ(f->C_Sign(session, byte_ptr(data), 5, byte_ptr(signature), &length),
            CKR_BUFFER_TOO_SMALL);
  // The refused call writes the needed length back, and the next call passes that 22 on as its
  // buffer size.
  EXPECT_EQ(length, 22u);
  EXPECT_EQ(signature, bytes(22, '#'));
  EXPECT_EQ(f->C_Sign(session, byte_ptr(data), 5, byte_ptr(signature), &length), CKR_OK);
  EXPECT_EQ(signature, default_prefix + "15");
}

// A mechanism parameter takes the place of the default prefix only; the key value still follows
// it. Prefix and key value together may fill 128 bytes, so with the five bytes of "lemon" the
// longest parameter is 123 bytes.
TEST_F(Signature, ParameterReplacesTheDefaultPrefixUpTo128Bytes) {
  struct {
    bytes parameter;
    CK_ULONG data_len;
    bytes want;
  } cases[] = {
      {"abc", 12, "abclemon12"},
      {"", 7, "lemon7"},  // a non-null parameter of length 0: the key value alone
      {bytes(123, 'p'), 3, bytes(123, 'p') + "lemon3"},  // prefix fills all 128 bytes
  };
  ASSERT_EQ(login(), CKR_OK);
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    bytes parameter = c.parameter + "!";  // the byte after the given length is never used
    // The length comes from the table's string, not from the local copy with its extra "!". If the
    // extra byte were used, the first case would sign as "abc!lemon12".
    CK_MECHANISM with{CKM_MOCK_PREFIX, parameter.data(), c.parameter.size()};
    ASSERT_EQ(f->C_SignInit(session, &with, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
    ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
    EXPECT_EQ(sign(f, session, c.data_len), c.want);
    ASSERT_EQ(f->C_VerifyInit(session, &with, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
    // Only the length of the data counts, so a null pointer with a nonzero length is accepted
    // here.
    EXPECT_EQ(f->C_VerifyUpdate(session, nullptr, c.data_len), CKR_OK);
    EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(c.want), c.want.size()), CKR_OK);
  }

  // Too long together with the key's 5 bytes; a length near 2^64 must not wrap the sum.
  bytes parameter(124, 'p');
  // 124 + 5 = 129 is the first sum over the limit, and 129 is over it even without the key. The
  // last two are -3 and -1 as unsigned values: adding 5 would wrap them to 2 and 4, which a check
  // on the plain sum would let through. All but the first also exceed the 124 bytes in the buffer,
  // so the refusal must come before the parameter is read.
  const CK_ULONG too_long[] = {124, 129, static_cast<CK_ULONG>(-1) - 2, static_cast<CK_ULONG>(-1)};
  for (CK_ULONG length : too_long) {
    SCOPED_TRACE(length);
    CK_MECHANISM with{CKM_MOCK_PREFIX, parameter.data(), length};
    EXPECT_EQ(f->C_SignInit(session, &with, MOCK_PRIVATE_KEY_PREFIX), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(f->C_VerifyRecoverInit(session, &with, MOCK_PUBLIC_KEY_PREFIX), CKR_KEY_SIZE_RANGE);
  }
}

TEST_F(Signature, EverySigningInitAsksForAContextSpecificLogin) {
  // The private key can't be used before the normal user login, so this Init fails and leaves no
  // operation behind.
  EXPECT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  bytes buffer(32, '\0');
  CK_ULONG length = 32;
  // While the login is pending, update, final and single-part calls are all refused, but the
  // operation survives them. The length stays at 32 and the two attempts to add one byte leave the
  // count at zero.
  EXPECT_EQ(f->C_SignUpdate(session, nullptr, 1), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_SignFinal(session, byte_ptr(buffer), &length), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_Sign(session, byte_ptr(buffer), 1, byte_ptr(buffer), &length),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(length, 32u);
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  EXPECT_EQ(sign(f, session, 0), default_prefix + "0");  // nothing was counted before

  // Asked again after the next Init, also for recoverable signatures.
  ASSERT_EQ(f->C_SignRecoverInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  // Even a pure length query has to wait for the login.
  EXPECT_EQ(f->C_SignRecover(session, byte_ptr(buffer), 1, nullptr, &length),
            CKR_USER_NOT_LOGGED_IN);
  // A verify Init does not clear the demand, and verifying waits for it too.
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  // The pending demand belongs to the session rather than to the operation that raised it, so it
  // outlives the switch from signing to verifying, although a verify Init raises none itself.
  EXPECT_EQ(f->C_VerifyUpdate(session, nullptr, 1), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  EXPECT_EQ(f->C_VerifyUpdate(session, nullptr, 1), CKR_OK);
  stderr_capture err;
  // The login two steps earlier used up the demand, so a further one is refused and prints the
  // failed condition to stderr.
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED);  // nothing asked
  EXPECT_EQ(err.text(), "vessa: 'sess->want_context_login' not true at mock_C_Login\n");
}

TEST_F(Signature, FailedVerificationKeepsTheOperationAndItsCount) {
  bytes right = default_prefix + "5";
  bytes short_one = right.substr(0, 20);
  bytes wrong_count = default_prefix + "6";
  bytes wrong_prefix = right;
  wrong_prefix[14] = '?';  // the default prefix's zero byte counts
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  EXPECT_EQ(f->C_VerifyUpdate(session, nullptr, 5), CKR_OK);
  // The length is compared before the content: 20 bytes lack the count digit and give the length
  // error, while the next two have the right 21 bytes and differ in a single byte.
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(short_one), 20), CKR_SIGNATURE_LEN_RANGE);
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(wrong_count), 21), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(wrong_prefix), 21), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(right), 21), CKR_OK);
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(right), 21), CKR_OPERATION_NOT_INITIALIZED);

  // The single-part call counts its data on every try.
  bytes data = "hello";
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  EXPECT_EQ(f->C_Verify(session, byte_ptr(data), 5, byte_ptr(short_one), 20),
            CKR_SIGNATURE_LEN_RANGE);
  // The failed C_Verify above already counted five bytes and this call adds five more, so the
  // matching signature ends in "10", not "5".
  bytes ten = default_prefix + "10";
  EXPECT_EQ(f->C_Verify(session, byte_ptr(data), 5, byte_ptr(ten), ten.size()), CKR_OK);
}

// A consumer may hand the data's own buffer (with room behind it) as the signature buffer.
TEST_F(Signature, RecoverWorksInPlace) {
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignRecoverInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  // Three data bytes plus 20 spare ones make exactly the 23 bytes of the result. The data has to
  // move to offset 20 before the prefix is written over the start; in the other order the result
  // would end in "sig" instead of "xyz".
  bytes buffer = "xyz" + bytes(20, '#');
  CK_ULONG length = 23;
  EXPECT_EQ(f->C_SignRecover(session, byte_ptr(buffer), 3, byte_ptr(buffer), &length), CKR_OK);
  EXPECT_EQ(length, 23u);
  EXPECT_EQ(buffer, default_prefix + "xyz");
}

// A recoverable signature carries the data itself after the 20 bytes of prefix and key value, so
// three bytes give 23. Unlike C_Sign, repeated calls don't add up: the query, the short attempt
// and the final call all work with 23. Success ends the signing operation, whereas C_VerifyRecover
// keeps its operation through successes and failures alike.
TEST_F(Signature, RecoverGivesTheDataBackAsOftenAsAsked) {
  bytes data = "xyz";
  bytes signature(23, '#');
  CK_ULONG length = 0;
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignRecoverInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  EXPECT_EQ(f->C_SignRecover(session, byte_ptr(data), 3, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 23u);
  length = 22;
  EXPECT_EQ(f->C_SignRecover(session, byte_ptr(data), 3, byte_ptr(signature), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 23u);
  EXPECT_EQ(signature, bytes(23, '#'));
  EXPECT_EQ(f->C_SignRecover(session, byte_ptr(data), 3, byte_ptr(signature), &length), CKR_OK);
  EXPECT_EQ(signature, default_prefix + "xyz");
  EXPECT_EQ(f->C_SignRecover(session, byte_ptr(data), 3, nullptr, &length),
            CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(f->C_VerifyRecoverInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  // One byte longer than the recovered data, so that the last "#" shows that nothing is written
  // past the three bytes.
  bytes recovered = "####";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(f->C_VerifyRecover(session, byte_ptr(signature), 23, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 3u);
    length = 2;
    EXPECT_EQ(f->C_VerifyRecover(session, byte_ptr(signature), 23, byte_ptr(recovered), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(recovered, "####");
    length = 4;
    EXPECT_EQ(f->C_VerifyRecover(session, byte_ptr(signature), 23, byte_ptr(recovered), &length),
              CKR_OK);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(recovered, "xyz#");
    recovered = "####";
  }
  // Exactly the prefix recovers nothing; less is too short; another prefix is refused.
  EXPECT_EQ(f->C_VerifyRecover(session, byte_ptr(signature), 20, byte_ptr(recovered), &length),
            CKR_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(f->C_VerifyRecover(session, byte_ptr(signature), 19, nullptr, &length),
            CKR_SIGNATURE_LEN_RANGE);
  signature[0] = 'S';
  EXPECT_EQ(f->C_VerifyRecover(session, byte_ptr(signature), 23, nullptr, &length),
            CKR_SIGNATURE_INVALID);
}

TEST_F(Signature, InitRefusalsChangeNothing) {
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  struct {
    // The four Init functions share this signature, so one table can drive them all.
    CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    CK_MECHANISM *mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV want;
  } cases[] = {
      {f->C_SignInit, &prefix, MOCK_PUBLIC_KEY_PREFIX, CKR_KEY_HANDLE_INVALID},
      {f->C_SignRecoverInit, &prefix, MOCK_PRIVATE_KEY_CAPITALIZE, CKR_KEY_HANDLE_INVALID},
      {f->C_VerifyInit, &prefix, MOCK_PRIVATE_KEY_PREFIX, CKR_KEY_HANDLE_INVALID},
      {f->C_VerifyRecoverInit, &prefix, MOCK_PRIVATE_KEY_PREFIX, CKR_KEY_HANDLE_INVALID},
      {f->C_SignInit, &count_digest, MOCK_PRIVATE_KEY_PREFIX, CKR_MECHANISM_INVALID},
      {f->C_VerifyInit, &capitalize, MOCK_PUBLIC_KEY_PREFIX, CKR_MECHANISM_INVALID},
  };
  // Run twice, once during a search and once during a digest, to show that neither kind of running
  // operation is disturbed.
  auto refuse_all = [&] {
    for (auto &c : cases) EXPECT_EQ(c.init(session, c.mechanism, c.key), c.want);
  };
  // With the user logged in, a missing login can't be the cause of any refusal in the table.
  ASSERT_EQ(login(), CKR_OK);

  // A search survives every refusal; a successful Init ends it.
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  refuse_all();
  EXPECT_EQ(f->C_FindObjects(session, found, 8, &n), CKR_OK);
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  EXPECT_EQ(f->C_FindObjects(session, found, 8, &n), CKR_OPERATION_NOT_INITIALIZED);

  // So does a digest, and no refusal asked for a context-specific login.
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  ASSERT_EQ(f->C_DigestUpdate(session, nullptr, 3), CKR_OK);
  refuse_all();
  // None of the refused sign Inits left a signing operation behind, and the digest still finishes
  // with its count of 3.
  EXPECT_EQ(f->C_SignUpdate(session, nullptr, 1), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(finish_digest(f, session), "3");
  stderr_capture err;
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(err.text(), "vessa: 'sess->want_context_login' not true at mock_C_Login\n");
}

// Each Init below fails two checks at once (nobody logged in): the earlier check answers.
TEST_F(Signature, InitChecksComeInTheirOrder) {
  // A handle that was valid once and is closed now, while the fixture's own session stays open for
  // the other cases.
  const CK_SESSION_HANDLE closed = open_session();
  ASSERT_EQ(f->C_CloseSession(closed), CKR_OK);
  struct {
    const char *name;
    CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    CK_SESSION_HANDLE on;
    CK_MECHANISM *mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV want;
  } cases[] = {
      {"encrypt: the session before the mechanism", f->C_EncryptInit, closed, &prefix, 3,
       CKR_SESSION_HANDLE_INVALID},
      {"encrypt: the mechanism before the key", f->C_EncryptInit, session, &prefix, 3,
       CKR_MECHANISM_INVALID},
      {"decrypt: the mechanism before the key", f->C_DecryptInit, session, &count_digest, 4,
       CKR_MECHANISM_INVALID},
      {"sign: the mechanism before the key", f->C_SignInit, session, &count_digest, 6,
       CKR_MECHANISM_INVALID},
      // The number is compared before the object is looked up: neither the private key before a
      // login nor an unknown handle reaches the lookup.
      {"verify: the number before the lookup", f->C_VerifyInit, session, &prefix,
       MOCK_PRIVATE_KEY_PREFIX, CKR_KEY_HANDLE_INVALID},
      {"sign: an unknown handle is a wrong number", f->C_SignInit, session, &prefix, 9999,
       CKR_KEY_HANDLE_INVALID},
      {"sign recover: the number before the lookup", f->C_SignRecoverInit, session, &prefix,
       MOCK_PRIVATE_KEY_CAPITALIZE, CKR_KEY_HANDLE_INVALID},
  };
  stderr_capture err;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.init(c.on, c.mechanism, c.key), c.want);
  }
  EXPECT_EQ(err.text(), "");

  // A data call looks for its operation before the context-specific login it waits for.
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  // With a sign operation waiting for its login, a verify call reports the missing verify
  // operation, not the missing login. The mismatched calls don't end the sign operation, as the
  // last call shows.
  EXPECT_EQ(f->C_VerifyUpdate(session, nullptr, 1), CKR_OPERATION_NOT_INITIALIZED);
  bytes signature = default_prefix + "0";
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(signature), 21), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SignUpdate(session, nullptr, 1), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Signature, KeyIsReadOnceAtInit) {
  bytes melon = "melon";
  CK_ATTRIBUTE value{CKA_VALUE, melon.data(), 5};
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  // The value changes from "lemon" to "melon" while the verification is running. That operation
  // still accepts a signature made with "lemon"; the new value takes effect with the next Init.
  ASSERT_EQ(f->C_SetAttributeValue(session, MOCK_PUBLIC_KEY_PREFIX, &value, 1), CKR_OK);
  bytes old = default_prefix + "0";
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(old), old.size()), CKR_OK);
  ASSERT_EQ(f->C_VerifyRecoverInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  // "melon" is as long as "lemon", so prefix and key value still take 20 bytes and the "!" behind
  // them is the one byte recovered.
  bytes fresh = bytes("signed-prefix:\0melon", 20) + "!";
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_VerifyRecover(session, byte_ptr(fresh), fresh.size(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 1u);

  // A key without a usable value, and a key that is gone.
  value.ulValueLen = 0;
  ASSERT_EQ(f->C_SetAttributeValue(session, MOCK_PUBLIC_KEY_PREFIX, &value, 1), CKR_OK);
  EXPECT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_KEY_TYPE_INCONSISTENT);
  ASSERT_EQ(f->C_DestroyObject(session, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  // The key number still matches the mechanism, so this time the lookup is reached and reports the
  // missing object. A wrong number would give CKR_KEY_HANDLE_INVALID instead.
  EXPECT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
