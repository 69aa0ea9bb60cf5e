// The token's cipher and digest, alone and combined with a signature, as a consumer drives them
// through the loaded module's function list: results byte for byte, the two-call convention of
// each call, which calls end an operation, and the reports on standard error line for line.
// The signatures themselves are tested in consumer-sign_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto.h"

namespace {

using Cipher = TokenTest;
using Digest = TokenTest;
using Combined = TokenTest;
using CryptoRefusals = TokenTest;

// Runs one of the cipher's single-part calls with an exactly sized buffer.
bytes single_part(CK_RV (*call)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                CK_ULONG_PTR),
                  CK_SESSION_HANDLE session, bytes input) {
  // One output byte per input byte is enough for this cipher, so the size is known beforehand.
  // Asking for it with a null buffer is no option here: on C_Encrypt and C_Decrypt that query
  // already ends the operation.
  bytes output(input.size(), '\0');
  CK_ULONG length = output.size();
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After a
  // failure the buffer is still returned, and the caller's own comparison fails or passes
  // separately.
  EXPECT_EQ(call(session, byte_ptr(input), input.size(), byte_ptr(output), &length), CKR_OK);
  EXPECT_EQ(length, input.size());
  return output;
}

// Each single-part call ends its operation, so every conversion below needs an Init of its own.
TEST_F(Cipher, UpperCasesOnEncryptionAndLowerCasesOnDecryption) {
  stderr_capture err;
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  EXPECT_EQ(single_part(f->C_Encrypt, session, "Hello, World 123"), "HELLO, WORLD 123");
  // The decryption key is private, yet no login is needed: only its number is checked.
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  // 0xE9 lies outside ASCII. It must come back unchanged, as must the letters that are already
  // lower case.
  EXPECT_EQ(single_part(f->C_Decrypt, session, "ABC def\xE9"), "abc def\xE9");

  // Every byte value: only the ASCII letters of the one case change.
  bytes all(256, '\0'), upper(256, '\0'), lower(256, '\0');
  // The expected tables are built by range checks on the number, so the neighbours of the letters
  // are covered too: 'a' (0x61) becomes 0x41 in upper, while '`' (0x60) and '{' (0x7B) keep their
  // values.
  for (int i = 0; i < 256; i++) {
    all[i] = static_cast<char>(i);
    upper[i] = static_cast<char>(i >= 'a' && i <= 'z' ? i - 0x20 : i);
    lower[i] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 0x20 : i);
  }
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  EXPECT_EQ(single_part(f->C_Encrypt, session, all), upper);
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  EXPECT_EQ(single_part(f->C_Decrypt, session, all), lower);
  EXPECT_EQ(err.text(), "");
}

TEST_F(Cipher, WorksInPlace) {
  // The literal is split after \xAF because a hex escape takes in every hex digit that follows.
  // Joined up, the 'c' of "code" would become part of the escape.
  bytes text =
      "mixed \xC3\x9Cn\xC3\xAF"
      "code 42";  // UTF-8 passes unchanged
  // Capacity on the way in, bytes written on the way out. As both are text.size() here, the
  // variable can serve the decryption below without being set again.
  CK_ULONG length = text.size();
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  // Input and output are the same pointer, so each byte has to be read before its converted value
  // is stored over it.
  ASSERT_EQ(f->C_EncryptUpdate(session, byte_ptr(text), text.size(), byte_ptr(text), &length),
            CKR_OK);
  EXPECT_EQ(text,
            "MIXED \xC3\x9CN\xC3\xAF"
            "CODE 42");
  // The update above left the encryption active. No Final is needed in between: a successful Init
  // of the other direction takes over the cipher side.
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  ASSERT_EQ(f->C_Decrypt(session, byte_ptr(text), text.size(), byte_ptr(text), &length), CKR_OK);
  EXPECT_EQ(text,
            "mixed \xC3\x9Cn\xC3\xAF"
            "code 42");
  EXPECT_EQ(length, text.size());
}

// The cipher works through 64 bytes, then 16, then single bytes at a time: lengths around each
// step, and outputs shifted against their input within one buffer either way (the output ahead
// of the input is the case a forward pass would read after writing). Bytes around the output
// stay as they were.
TEST_F(Cipher, EveryLengthAndOverlapGivesTheBytesOneAtATimeWould) {
  bytes all(256, '\0');
  for (int i = 0; i < 256; i++) all[i] = static_cast<char>(i);
  // One row for each direction, so that both run through the same loops. The update call, the key
  // and the range of letters must belong to the same direction as the Init.
  struct direction {
    CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    CK_RV (*update)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    CK_OBJECT_HANDLE key;
    // First letter of the case that this direction changes: encryption alters 'a' to 'z',
    // decryption 'A' to 'Z'.
    char first;
  };
  const direction directions[] = {
      {f->C_EncryptInit, f->C_EncryptUpdate, MOCK_PUBLIC_KEY_CAPITALIZE, 'a'},
      {f->C_DecryptInit, f->C_DecryptUpdate, MOCK_PRIVATE_KEY_CAPITALIZE, 'A'}};
  for (const direction &d : directions) {
    // One Init serves all lengths and shifts of a direction, since an update leaves the operation
    // active. The decryption Init then replaces the encryption that is still open.
    ASSERT_EQ(d.init(session, &capitalize, d.key), CKR_OK);
    // Takes every length from 0 to 140, then 153, 166, 179 and 192. That covers totals such as 63,
    // 64, 65, 80 and 129, where the work passes from one step size to the next.
    for (size_t length = 0; length <= 200; length += length < 140 ? 1 : 13) {
      // The shifts are -70, -53, -36, -19, then each from -2 to 3, then 20, 37 and 54. Near zero
      // input and output overlap almost entirely; at the far ends short lengths do not overlap at
      // all.
      for (int shift = -70; shift <= 70; shift += (shift > -3 && shift < 3) ? 1 : 17) {
        SCOPED_TRACE(testing::Message() << d.first << " length " << length << " shift " << shift);
        // A negative shift is converted to size_t and wraps, but the sum wraps back: 80 + (-70)
        // gives 10. Output starts lie between 10 and 134, so the longest run ends at 134 + 192 =
        // 326, within the 400 bytes. Widening the loops means checking these bounds again.
        const size_t in_at = 80, out_at = in_at + shift;
        // The filler is 'Z', a letter that decryption changes, so a byte converted beyond the
        // requested range shows up as 'z'.
        bytes buffer(400, '\x5A');
        // Since 7 and 256 share no factor, the values do not repeat within 256 bytes, and a byte
        // taken from the wrong place differs from the right one. Length 3 gives 3, 10, 17; adding
        // the length makes each run start elsewhere.
        for (size_t i = 0; i < length; i++) buffer[in_at + i] = all[(i * 7 + length) % 256];
        // The expectation is taken before the call and starts as a full copy, so it also holds the
        // filler and the input bytes that the output does not cover.
        bytes want = buffer;
        for (size_t i = 0; i < length; i++) {
          // Read from buffer and not from want: where the ranges overlap, want may already hold
          // converted bytes at this position.
          const char c = buffer[in_at + i];
          // The cast turns two range checks into one: for 'a' as first letter, 'a' gives 0 and 'z'
          // 25, while '`' wraps to 255 and '{' gives 26. Flipping bit 0x20 changes the case in
          // either direction, 0x61 to 0x41 and back.
          want[out_at + i] = static_cast<unsigned char>(c - d.first) < 26 ? c ^ 0x20 : c;
        }
        CK_ULONG out_len = length;
        ASSERT_EQ(d.update(session, byte_ptr(buffer) + in_at, length, byte_ptr(buffer) + out_at,
                           &out_len),
                  CKR_OK);
        EXPECT_EQ(out_len, length);
        // Comparing the whole buffer catches stray writes before and after the output as well as
        // wrong bytes in it. It is fatal because one fault would otherwise repeat over thousands
        // of combinations.
        ASSERT_EQ(buffer, want);
      }
    }
  }
}

TEST_F(Cipher, UpdateFollowsTheTwoCallConventionAndNeverEnds) {
  bytes input = "hello";
  bytes output = "########";
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);

  // With a null output the capacity passed in does not matter: zero is accepted and replaced by
  // the size needed.
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_EncryptUpdate(session, byte_ptr(input), 5, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 5u);
  // One byte short of the five needed. The call must report the full size, write no partial output
  // and leave the operation usable for the next try.
  length = 4;
  EXPECT_EQ(f->C_EncryptUpdate(session, byte_ptr(input), 5, byte_ptr(output), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(output, "########");
  length = 5;  // of the 8 bytes there: nothing beyond the given length is written
  EXPECT_EQ(f->C_EncryptUpdate(session, byte_ptr(input), 5, byte_ptr(output), &length), CKR_OK);
  EXPECT_EQ(output, "HELLO###");
  // An empty part is valid input: it sets the length to 0 and leaves the operation active, as the
  // successful Final below shows.
  length = 8;
  EXPECT_EQ(f->C_EncryptUpdate(session, byte_ptr(input), 0, byte_ptr(output), &length), CKR_OK);
  EXPECT_EQ(length, 0u);

  // Final hands out an empty last part, writes no byte of the buffer, and ends the operation.
  length = 8;
  EXPECT_EQ(f->C_EncryptFinal(session, byte_ptr(output), &length), CKR_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(output, "HELLO###");
  // The same call again tells a finished operation from one that is merely empty: the first Final
  // returned success with length 0, this one finds nothing to finish.
  EXPECT_EQ(f->C_EncryptFinal(session, byte_ptr(output), &length), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  // A null buffer is no mere length query here. There is no last part to fetch, so this call ends
  // the decryption as well, and the second one is refused.
  EXPECT_EQ(f->C_DecryptFinal(session, nullptr, &length), CKR_OK);
  EXPECT_EQ(f->C_DecryptFinal(session, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Cipher, SinglePartCallEndsTheOperationEvenOnALengthQuery) {
  bytes input = "abc";
  bytes output = "##";
  CK_ULONG length = 0;
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  EXPECT_EQ(f->C_Encrypt(session, byte_ptr(input), 3, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 3u);
  // The query above succeeded and thereby closed the encryption, so a caller cannot ask for the
  // size and then fetch the data under one Init.
  EXPECT_EQ(f->C_Encrypt(session, byte_ptr(input), 3, nullptr, &length),
            CKR_OPERATION_NOT_INITIALIZED);

  // A buffer too small fails in the update step, which keeps the operation.
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  input = "XYZ";
  // Room for two of the three bytes. Unlike the successful query above, this failure must leave
  // the operation open for a retry.
  length = 2;
  EXPECT_EQ(f->C_Decrypt(session, byte_ptr(input), 3, byte_ptr(output), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(output, "##");
  // The retry succeeds without another Init, which proves that the refusal kept the decryption.
  // Being a successful single-part call, it then ends it.
  EXPECT_EQ(single_part(f->C_Decrypt, session, input), "xyz");
  EXPECT_EQ(f->C_DecryptUpdate(session, byte_ptr(input), 3, nullptr, &length),
            CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Cipher, InitRefusalsKeepTheActiveOperation) {
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  // Right mechanism, wrong half of the key pair: encryption takes the public key's number and
  // decryption the private one's. The next call tests the opposite mix.
  EXPECT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE),
            CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE),
            CKR_KEY_HANDLE_INVALID);
  // Here the key fits but the mechanism belongs to the digest, and in the next call to the
  // signature. Neither is accepted for a cipher.
  EXPECT_EQ(f->C_EncryptInit(session, &count_digest, MOCK_PUBLIC_KEY_CAPITALIZE),
            CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_DecryptInit(session, &prefix, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_MECHANISM_INVALID);
  bytes input = "up";
  CK_ULONG length = 0;
  // Encrypting still: a decrypt call finds no operation of its kind.
  EXPECT_EQ(f->C_DecryptUpdate(session, byte_ptr(input), 2, nullptr, &length),
            CKR_OPERATION_NOT_INITIALIZED);
  // The encryption from the first line of the test still works after four refused Inits and a call
  // of the wrong kind.
  EXPECT_EQ(single_part(f->C_Encrypt, session, input), "UP");
}

TEST_F(Cipher, AnyInitEndsASearchEvenWhenRefused) {
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  // The mechanism is refused, yet the search is gone afterwards. An Init thus drops the search
  // before it knows whether it will succeed, whereas an active cipher operation survives such a
  // refusal.
  EXPECT_EQ(f->C_EncryptInit(session, &count_digest, MOCK_PUBLIC_KEY_CAPITALIZE),
            CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_FindObjects(session, found, 8, &n), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  // The same holds on the hash side: a cipher mechanism given to the digest is refused and still
  // ends the search.
  EXPECT_EQ(f->C_DigestInit(session, &capitalize), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_FindObjects(session, found, 8, &n), CKR_OPERATION_NOT_INITIALIZED);

  // A search started during an encryption ends it.
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  bytes input = "x";
  // n only serves as the length argument here. With a null output the call would merely report a
  // size, so the error comes from the missing operation and not from the buffer.
  EXPECT_EQ(f->C_EncryptUpdate(session, byte_ptr(input), 1, nullptr, &n),
            CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Digest, IsTheDecimalCountOfTheBytesAndKeys) {
  stderr_capture err;
  bytes data = "twelve bytes";
  // The text is 12 bytes long and is fed as 5 and 7, so the result shows that parts add up within
  // one operation.
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  EXPECT_EQ(f->C_DigestUpdate(session, byte_ptr(data), 5), CKR_OK);
  EXPECT_EQ(f->C_DigestUpdate(session, byte_ptr(data) + 5, 7), CKR_OK);
  EXPECT_EQ(finish_digest(f, session), "12");
  EXPECT_EQ(f->C_DigestUpdate(session, byte_ptr(data), 1), CKR_OPERATION_NOT_INITIALIZED);

  // A new Init starts again from zero, and a digest of no data is the digit 0, not an empty
  // string.
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  EXPECT_EQ(finish_digest(f, session), "0");

  // Only lengths count: the bytes are never read, and a key counts as its handle's number.
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  EXPECT_EQ(f->C_DigestUpdate(session, nullptr, 10), CKR_OK);
  // The ten bytes before plus this key's number, 4, give 14. The result therefore depends on the
  // value of the constant.
  EXPECT_EQ(f->C_DigestKey(session, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  bytes short_buffer = "#";
  // "14" needs two bytes and there is room for one. The refusal reports the size, writes nothing
  // and keeps the count, so the digest can still be finished below.
  CK_ULONG length = 1;
  EXPECT_EQ(f->C_DigestFinal(session, byte_ptr(short_buffer), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(short_buffer, "#");
  EXPECT_EQ(finish_digest(f, session), "14");

  // The count wraps modulo 2^64.
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  // The largest handle value is accepted although it stands for no key used in these tests: its
  // number is simply added. The expected 2^64 - 1 relies on CK_ULONG having 64 bits.
  EXPECT_EQ(f->C_DigestKey(session, static_cast<CK_ULONG>(-1)), CKR_OK);
  EXPECT_EQ(finish_digest(f, session), "18446744073709551615");
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  EXPECT_EQ(f->C_DigestKey(session, static_cast<CK_ULONG>(-1)), CKR_OK);
  // 2^64 - 1 plus 3 wraps to 2, and the call still returns success.
  EXPECT_EQ(f->C_DigestUpdate(session, nullptr, 3), CKR_OK);
  EXPECT_EQ(finish_digest(f, session), "2");
  EXPECT_EQ(err.text(), "");
}

TEST_F(Digest, SinglePartLengthQueryCountsTheData) {
  bytes data = "fives";
  bytes digest = "###";
  CK_ULONG length = 0;
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  // Each C_Digest call on this operation adds its data again, whatever becomes of the output. This
  // query brings the count to 5, one digit long, and unlike the cipher's query it keeps the
  // operation open.
  EXPECT_EQ(f->C_Digest(session, byte_ptr(data), 5, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 1u);
  length = 1;
  // The count is now 10, so two digits are needed and the one byte that the query asked for no
  // longer suffices. The refused call has counted its data all the same.
  EXPECT_EQ(f->C_Digest(session, byte_ptr(data), 5, byte_ptr(digest), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 2u);
  length = 3;
  // The third pass makes it 15. Two of the three bytes are written, the last '#' stays, and this
  // success ends the operation.
  EXPECT_EQ(f->C_Digest(session, byte_ptr(data), 5, byte_ptr(digest), &length), CKR_OK);
  EXPECT_EQ(bytes_of(byte_ptr(digest), length), "15");
  EXPECT_EQ(digest, "15#");
  EXPECT_EQ(f->C_Digest(session, byte_ptr(data), 5, nullptr, &length),
            CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Digest, CipherAndHashSidesAreIndependent) {
  bytes text = "abc";
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  EXPECT_EQ(f->C_DigestUpdate(session, byte_ptr(text), 3), CKR_OK);
  // This ends the cipher operation alone. The digest goes on with its 3 bytes, and the text
  // encrypted here is not added to them.
  EXPECT_EQ(single_part(f->C_Encrypt, session, text), "ABC");
  EXPECT_EQ(finish_digest(f, session), "3");
  // A hash-side Init replaces the digest without touching the cipher side.
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  // Digest and verification share the hash side, so this Init discards the digest begun just
  // before. The decryption on the other side stays usable.
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  EXPECT_EQ(f->C_DigestUpdate(session, byte_ptr(text), 3), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(single_part(f->C_Decrypt, session, "DEF"), "def");
}

TEST_F(Combined, SecondStepCountsThePlaintextAlsoOnALengthQuery) {
  bytes cipher_text = "ABCDEF";
  bytes plain(6, '#');
  CK_ULONG length = 0;
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  // Although no output is written, the digest counts 6 here and 6 more in the next call, hence the
  // 12 below. A caller that asks for the size first gets its data counted twice.
  EXPECT_EQ(f->C_DecryptDigestUpdate(session, byte_ptr(cipher_text), 6, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(f->C_DecryptDigestUpdate(session, byte_ptr(cipher_text), 6, byte_ptr(plain), &length),
            CKR_OK);
  EXPECT_EQ(plain, "abcdef");
  // A short buffer stops the call before the digest counts anything.
  length = 5;
  EXPECT_EQ(f->C_DecryptDigestUpdate(session, byte_ptr(cipher_text), 6, byte_ptr(plain), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(finish_digest(f, session), "12");

  // Without a digest the encrypted output has been written all the same.
  bytes text = "abc";
  bytes out = "###";
  length = 3;
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  // The cipher step runs first and the digest step then fails for want of an operation. The error
  // code therefore does not mean that the output is untouched.
  EXPECT_EQ(f->C_DigestEncryptUpdate(session, byte_ptr(text), 3, byte_ptr(out), &length),
            CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(out, "ABC");
  ASSERT_EQ(f->C_DigestInit(session, &count_digest), CKR_OK);
  // The encryption survived the failed call, so only the digest had to be started. It counts 3 and
  // not 6, because the earlier attempt came before its Init.
  EXPECT_EQ(f->C_DigestEncryptUpdate(session, byte_ptr(text), 3, byte_ptr(out), &length), CKR_OK);
  EXPECT_EQ(finish_digest(f, session), "3");
}

TEST_F(Combined, SignAndVerifyAlongsideTheCipher) {
  stderr_capture err;
  // The order matters: the normal login comes first, then the signing Init, and the
  // context-specific login only once that operation exists and before any data is signed.
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  ASSERT_EQ(f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK);
  bytes text = "hello";
  bytes out(5, '#');
  CK_ULONG length = 5;
  EXPECT_EQ(f->C_SignEncryptUpdate(session, byte_ptr(text), 5, byte_ptr(out), &length), CKR_OK);
  EXPECT_EQ(out, "HELLO");
  // Room for the 20 bytes of the default prefix and one digit. A count of ten or more would need a
  // longer buffer.
  bytes signature(21, '\0');
  length = 21;
  ASSERT_EQ(f->C_SignFinal(session, byte_ptr(signature), &length), CKR_OK);
  EXPECT_EQ(signature, default_prefix + "5");

  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK);
  length = 5;
  // Decrypts in place while the verification counts the same 5 bytes. That count has to match the
  // "5" at the end of the signature for the final check to pass.
  EXPECT_EQ(f->C_DecryptVerifyUpdate(session, byte_ptr(out), 5, byte_ptr(out), &length), CKR_OK);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(signature), 21), CKR_OK);
  EXPECT_EQ(err.text(), "");
}

// Argument checks come before the session is looked up: each refusal here is made with no
// operation active, and names the function that made the check.
struct refusal {
  const char *name;
  // Takes the function list and session as arguments because the table is built before any test
  // has loaded the module or opened a session.
  std::function<CK_RV(CK_FUNCTION_LIST *, CK_SESSION_HANDLE)> call;
  CK_RV want;
  // The exact text expected on standard error, line end included; an empty string means that the
  // refusal must be silent.
  const char *report;
};

// Shared by the table and the tests below. At namespace scope the lambdas can use them without a
// capture, and some_len can be passed by address.
CK_BYTE some[8];
CK_ULONG some_len = 8;

// The function named in a report shows where the check is made: C_Encrypt and the combined calls
// hand their part to C_EncryptUpdate or C_DecryptUpdate, so the report carries that name. Moving a
// check into the outer function would change the expected text. The key numbers in the Init rows
// play no part, as the null mechanism is refused first.
const std::vector<refusal> argument_refusals = {
    {"encrypt init", [](auto f, auto s) { return f->C_EncryptInit(s, nullptr, 4); },
     CKR_ARGUMENTS_BAD, "vessa: 'mechanism != NULL' not true at mock_C_EncryptInit\n"},
    {"decrypt init", [](auto f, auto s) { return f->C_DecryptInit(s, nullptr, 3); },
     CKR_ARGUMENTS_BAD, "vessa: 'mechanism != NULL' not true at mock_C_DecryptInit\n"},
    {"digest init", [](auto f, auto s) { return f->C_DigestInit(s, nullptr); }, CKR_ARGUMENTS_BAD,
     "vessa: 'mechanism != NULL' not true at mock_C_DigestInit\n"},
    {"sign init", [](auto f, auto s) { return f->C_SignInit(s, nullptr, 5); }, CKR_ARGUMENTS_BAD,
     "vessa: 'mechanism != NULL' not true at mock_C_SignInit\n"},
    {"sign recover init", [](auto f, auto s) { return f->C_SignRecoverInit(s, nullptr, 5); },
     CKR_ARGUMENTS_BAD, "vessa: 'mechanism != NULL' not true at mock_C_SignRecoverInit\n"},
    {"verify init", [](auto f, auto s) { return f->C_VerifyInit(s, nullptr, 6); },
     CKR_ARGUMENTS_BAD, "vessa: 'mechanism != NULL' not true at mock_C_VerifyInit\n"},
    {"verify recover init", [](auto f, auto s) { return f->C_VerifyRecoverInit(s, nullptr, 6); },
     CKR_ARGUMENTS_BAD, "vessa: 'mechanism != NULL' not true at mock_C_VerifyRecoverInit\n"},
    {"encrypt update, no part",
     [](auto f, auto s) { return f->C_EncryptUpdate(s, nullptr, 1, some, &some_len); },
     CKR_DATA_INVALID, "vessa: 'part != NULL' not true at mock_C_EncryptUpdate\n"},
    {"encrypt, no data",
     [](auto f, auto s) { return f->C_Encrypt(s, nullptr, 1, some, &some_len); }, CKR_DATA_INVALID,
     "vessa: 'part != NULL' not true at mock_C_EncryptUpdate\n"},
    {"digest encrypt, no part",
     [](auto f, auto s) { return f->C_DigestEncryptUpdate(s, nullptr, 1, some, &some_len); },
     CKR_DATA_INVALID, "vessa: 'part != NULL' not true at mock_C_EncryptUpdate\n"},
    {"sign encrypt, no part",
     [](auto f, auto s) { return f->C_SignEncryptUpdate(s, nullptr, 1, some, &some_len); },
     CKR_DATA_INVALID, "vessa: 'part != NULL' not true at mock_C_EncryptUpdate\n"},
    {"encrypt update, no length",
     [](auto f, auto s) { return f->C_EncryptUpdate(s, some, 1, some, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'encrypted_part_len != NULL' not true at mock_C_EncryptUpdate\n"},
    {"encrypt, no length",
     [](auto f, auto s) { return f->C_Encrypt(s, some, 1, nullptr, nullptr); }, CKR_ARGUMENTS_BAD,
     "vessa: 'encrypted_part_len != NULL' not true at mock_C_EncryptUpdate\n"},
    {"decrypt update, no part",
     [](auto f, auto s) { return f->C_DecryptUpdate(s, nullptr, 1, some, &some_len); },
     CKR_ENCRYPTED_DATA_INVALID, "vessa: 'encrypted_part' not true at mock_C_DecryptUpdate\n"},
    {"decrypt, no data",
     [](auto f, auto s) { return f->C_Decrypt(s, nullptr, 1, some, &some_len); },
     CKR_ENCRYPTED_DATA_INVALID, "vessa: 'encrypted_part' not true at mock_C_DecryptUpdate\n"},
    {"decrypt digest, no part",
     [](auto f, auto s) { return f->C_DecryptDigestUpdate(s, nullptr, 1, some, &some_len); },
     CKR_ENCRYPTED_DATA_INVALID, "vessa: 'encrypted_part' not true at mock_C_DecryptUpdate\n"},
    {"decrypt verify, no part",
     [](auto f, auto s) { return f->C_DecryptVerifyUpdate(s, nullptr, 1, some, &some_len); },
     CKR_ENCRYPTED_DATA_INVALID, "vessa: 'encrypted_part' not true at mock_C_DecryptUpdate\n"},
    {"decrypt update, no length",
     [](auto f, auto s) { return f->C_DecryptUpdate(s, some, 1, some, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'part_len' not true at mock_C_DecryptUpdate\n"},
    {"decrypt verify, no length",
     [](auto f, auto s) { return f->C_DecryptVerifyUpdate(s, some, 1, nullptr, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'part_len' not true at mock_C_DecryptUpdate\n"},
    {"encrypt final", [](auto f, auto s) { return f->C_EncryptFinal(s, some, nullptr); },
     CKR_ARGUMENTS_BAD,
     "vessa: 'last_encrypted_part_len != NULL' not true at mock_C_EncryptFinal\n"},
    {"decrypt final", [](auto f, auto s) { return f->C_DecryptFinal(s, some, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'last_part_len != NULL' not true at mock_C_DecryptFinal\n"},
    {"digest final", [](auto f, auto s) { return f->C_DigestFinal(s, some, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'digest_len != NULL' not true at mock_C_DigestFinal\n"},
    {"digest", [](auto f, auto s) { return f->C_Digest(s, some, 1, some, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'digest_len' not true at mock_C_Digest\n"},
    {"sign final", [](auto f, auto s) { return f->C_SignFinal(s, some, nullptr); },
     CKR_ARGUMENTS_BAD, "vessa: 'signature_len' not true at mock_C_SignFinal\n"},
    {"verify final", [](auto f, auto s) { return f->C_VerifyFinal(s, nullptr, 21); },
     CKR_ARGUMENTS_BAD, "vessa: 'signature' not true at mock_C_VerifyFinal\n"},
    {"sign recover, no data",
     [](auto f, auto s) { return f->C_SignRecover(s, nullptr, 0, some, &some_len); },
     CKR_DATA_INVALID, "vessa: 'data' not true at mock_C_SignRecover\n"},
    {"sign recover, no length",
     [](auto f, auto s) { return f->C_SignRecover(s, some, 1, some, nullptr); }, CKR_ARGUMENTS_BAD,
     "vessa: 'signature_len' not true at mock_C_SignRecover\n"},
    {"verify recover, no signature",
     [](auto f, auto s) { return f->C_VerifyRecover(s, nullptr, 21, some, &some_len); },
     CKR_ARGUMENTS_BAD, "vessa: 'signature' not true at mock_C_VerifyRecover\n"},
    {"verify recover, no length",
     [](auto f, auto s) { return f->C_VerifyRecover(s, some, 8, some, nullptr); },
     CKR_ARGUMENTS_BAD, ""},
};

TEST_F(CryptoRefusals, ArgumentChecksReportUnderTheCheckingFunction) {
  for (const refusal &r : argument_refusals) {
    SCOPED_TRACE(r.name);
    // A new capture for each row keeps one report from running into the next.
    stderr_capture err;
    // Set anew for each row, so that a call which wrongly stores a length fails its own row and
    // not the ones after it.
    some_len = 8;
    EXPECT_EQ(r.call(f, session), r.want);
    EXPECT_EQ(err.text(), r.report);
    EXPECT_EQ(some_len, 8u);
  }
}

TEST_F(CryptoRefusals, SessionAndOperationChecksSayNothing) {
  // Opening and closing a session yields a handle that was once valid, so the refusals below come
  // from its being closed and not from an odd number.
  const CK_SESSION_HANDLE closed = open_session();
  ASSERT_EQ(f->C_CloseSession(closed), CKR_OK);
  stderr_capture err;
  CK_ULONG length = 8;
  EXPECT_EQ(f->C_EncryptInit(closed, &capitalize, 4), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_DigestUpdate(closed, some, 1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_VerifyInit(closed, &prefix, 6), CKR_SESSION_HANDLE_INVALID);
  // From here on the session is open and the arguments are complete, so the calls get past the
  // earlier checks and fail for lack of an operation. The length must stay at 8.
  EXPECT_EQ(f->C_EncryptUpdate(session, some, 1, some, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_DigestKey(session, 4), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SignFinal(session, some, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_VerifyRecover(session, some, 8, some, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(err.text(), "");
}

// A refused single-part call leaves the count as it was: the data is counted only once the
// final's own check has passed.
TEST_F(CryptoRefusals, RefusedSinglePartSignOrVerifyCountsNothing) {
  ASSERT_EQ(login(), CKR_OK);
  ASSERT_EQ(f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
  {
    // The capture is confined to this block, so it is over before the signature is made.
    stderr_capture err;
    EXPECT_EQ(f->C_Sign(session, some, 5, some, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(err.text(), "vessa: 'signature_len' not true at mock_C_SignFinal\n");
  }
  // Had the refused call counted its 5 bytes, the signature would end in 5. The result also shows
  // that the operation and its context-specific login outlived the refusal.
  EXPECT_EQ(sign(f, session, 0), default_prefix + "0");

  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  {
    stderr_capture err;
    EXPECT_EQ(f->C_Verify(session, some, 5, nullptr, 21), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(err.text(), "vessa: 'signature' not true at mock_C_VerifyFinal\n");
  }
  // The signature for a count of zero. It is accepted below only if the refused C_Verify added
  // nothing and left the verification active.
  bytes zero = default_prefix + "0";
  EXPECT_EQ(f->C_VerifyFinal(session, byte_ptr(zero), zero.size()), CKR_OK);
}

}  // namespace
