// The standard mechanisms on the objects file's keys, through the loaded module: signatures
// known in advance (RFC 6979's own example, openssl's PKCS #1 bytes), the calling convention,
// every refusal, what readers of a key see, generated and derived keys, bad key files, and that
// a file without keys changes no answer. Each case loads the module in a fresh process, since
// the settings are read once per load.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "token.h"

namespace {

// The repository's RSA example key. Every key_folder copies it in as rsa.pem, while the tests also
// hand this path straight to openssl, so that both sides work on the same key.
const std::string rsa_pem = VESSA_SOURCE_DIR "/examples/objects/key.pem";

// The private key of RFC 6979's P-256 example as an EC private key's DER (no public part: the
// decoder computes it).
std::string rfc6979_key() {
  // The second byte is the length of all that follows it: 5 more bytes here, the 32 of x and the
  // 12 of tail make 49, which is 0x31. A part of another length needs another length byte.
  const unsigned char head[] = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
  const unsigned char x[] = {0xC9, 0xAF, 0xA9, 0xD8, 0x45, 0xBA, 0x75, 0x16, 0x6B, 0x5C, 0x21,
                             0x57, 0x67, 0xB1, 0xD6, 0x93, 0x4E, 0x50, 0xC3, 0xDB, 0x36, 0xE8,
                             0x9B, 0x12, 0x7B, 0x8A, 0x62, 0x2B, 0x12, 0x0F, 0x67, 0x21};
  const unsigned char tail[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  // The arrays carry no terminating zero, so each string is built from a pointer and an explicit
  // size. The result is 7 + 32 + 12 = 51 bytes.
  return std::string(reinterpret_cast<const char *>(head), sizeof head) +
         std::string(reinterpret_cast<const char *>(x), sizeof x) +
         std::string(reinterpret_cast<const char *>(tail), sizeof tail);
}

// Upper case matters: the results are compared with the upper-case constants below and with what
// openssl prints after "Modulus=".
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned keeps the shift in range. 0xEF gives digits[14] and digits[15],
  // "EF", where a signed char would turn negative and index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A folder with the key files and an objects file, removed at scope exit.
struct key_folder {
  // The map is taken by value and the three fixed entries are assigned into it afterwards, so a
  // caller's entry named ec.der, rsa.pem or objects.txt is replaced. Both key files are written
  // even when the objects text names neither. The key files sit beside objects.txt, which is how
  // "file:rsa.pem" in that text can name them without a folder.
  explicit key_folder(const std::string &objects, std::map<std::string, std::string> files = {}) {
    // mkdtemp writes the generated name over the X's in place, hence a writable array and not a
    // string literal.
    char name[] = "/tmp/vessa-keys-XXXXXX";
    path = mkdtemp(name);
    files["ec.der"] = rfc6979_key();
    files["rsa.pem"] = read_file(rsa_pem);
    files["objects.txt"] = objects;
    for (const auto &[file, content] : files) {
      FILE *out = fopen((path + "/" + file).c_str(), "wb");
      fwrite(content.data(), 1, content.size(), out);
      fclose(out);
      made.push_back(path + "/" + file);
    }
  }
  // rmdir removes only an empty folder, so each file a test adds later has to be pushed onto made,
  // or the folder stays behind in /tmp.
  ~key_folder() {
    for (const std::string &file : made) remove(file.c_str());
    rmdir(path.c_str());
  }
  // Only joins the path: it neither creates the file nor enters it in made.
  std::string file(const char *name) const { return path + "/" + name; }
  std::string path;
  std::vector<std::string> made;
};

// Private and public objects for both keys: handles 101 (RSA private, id a1), 102 (RSA public),
// 103 (EC private, id e1), 104 (EC public).
const char *const both_keys =
    "class = CKO_PRIVATE_KEY\nid = hex:a1\nkey = file:rsa.pem\n\n"
    "class = CKO_PUBLIC_KEY\nid = hex:a1\nkey = file:rsa.pem\n\n"
    "class = CKO_PRIVATE_KEY\nid = hex:e1\nkey = file:ec.der\n\n"
    "class = CKO_PUBLIC_KEY\nid = hex:e1\nkey = file:ec.der\n";
// The numbers follow the order of the sections in both_keys. Sections appended after these four
// become 105 and 106, which some tests use as plain numbers; a section put in before them would
// shift every handle.
constexpr CK_OBJECT_HANDLE rsa_private = 101, rsa_public = 102, ec_private = 103, ec_public = 104;

// Has to run before the module is loaded, so before a keyed_token or loaded_module is constructed.
// A null fail or calls leaves its variable as the process has it and does not clear it. Called
// inside a fresh process, it leaves the environment of the other cases alone.
void settings(const std::string &objects, const char *fail = nullptr, const char *calls = nullptr) {
  setenv("VESSA_MOCK_SLOTS", "fixed", 1);
  setenv("VESSA_MOCK_OBJECTS", objects.c_str(), 1);
  if (fail != nullptr) setenv("VESSA_MOCK_FAIL", fail, 1);
  if (calls != nullptr) setenv("VESSA_MOCK_CALLS", calls, 1);
}

// The loaded module, initialised, with a read-write session logged in as the user.
struct keyed_token {
  // Failures are recorded with EXPECT because googletest's ASSERT macros cannot be used in a
  // constructor. Passing false leaves the session open but not logged in, for the case where the
  // private key must be refused.
  keyed_token(bool log_in = true) {
    f = m.list;
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return;
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                               nullptr, &session),
              CKR_OK);
    if (log_in) {
      EXPECT_EQ(login_with(f, session, "plum"), CKR_OK);
    }
  }
  // Runs the whole two-call sequence: start the operation, ask for the length with a null buffer,
  // then sign into a buffer of that size. The first code other than CKR_OK is returned, so a
  // caller sees a refusal the same way whether C_SignInit or C_Sign gave it. A test that counts
  // C_Sign calls or reads the trace must reckon with two of them for each signature.
  CK_RV sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const bytes &data, bytes *out) {
    CK_RV rv = f->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) return rv;
    // The C interface takes pointers to non-const bytes, so the data is passed from a copy.
    bytes copy = data;
    CK_ULONG length = 0;
    rv = f->C_Sign(session, byte_ptr(copy), copy.size(), nullptr, &length);
    if (rv != CKR_OK) return rv;
    out->assign(length, '\0');
    rv = f->C_Sign(session, byte_ptr(copy), copy.size(), byte_ptr(*out), &length);
    // The buffer was sized by the first call's answer; this trims it to what the second call
    // reports, so that comparisons see the signature's bytes alone.
    out->resize(length);
    return rv;
  }
  // A verification has no output, so one call is enough and there is no length to ask for. As in
  // sign, the code may come from either step: a wrong key shows at the start, a wrong signature at
  // the end.
  CK_RV verify(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const bytes &data, bytes sig) {
    CK_RV rv = f->C_VerifyInit(session, &mechanism, key);
    if (rv != CKR_OK) return rv;
    bytes copy = data;
    return f->C_Verify(session, byte_ptr(copy), copy.size(), byte_ptr(sig), sig.size());
  }
  // Declared before f, which points to this module's function list and is of use only as long as m
  // exists.
  loaded_module m;
  CK_FUNCTION_LIST *f = nullptr;
  CK_SESSION_HANDLE session = 0;
};

// Keeps the parameter's address and not its contents, so a PSS, OAEP or ECDH parameter block must
// outlive every use of the mechanism made from it.
CK_MECHANISM mech(CK_MECHANISM_TYPE type, void *param = nullptr, CK_ULONG length = 0) {
  return {type, param, length};
}

// Hashes with the openssl program and not with the module, so that the expected values do not
// depend on the code under test. The data goes through a file in a scratch folder, and -binary
// makes the 32 raw bytes come back instead of hex text.
bytes sha256(const bytes &data) {
  key_folder scratch("");
  FILE *out = fopen(scratch.file("in").c_str(), "wb");
  fwrite(data.data(), 1, data.size(), out);
  fclose(out);
  scratch.made.push_back(scratch.file("in"));
  const command_output digest =
      run_output("openssl dgst -sha256 -binary '" + scratch.file("in") + "'");
  return digest.out;
}

}  // namespace

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be expanded in the test body itself to end the test. The do-while makes it one statement that
// takes a semicolon.
#define SKIP_WITHOUT_LIBCRYPTO()                                        \
  do {                                                                  \
    if (const char *why = libcrypto_skip_reason()) GTEST_SKIP() << why; \
  } while (0)

// RFC 6979 A.2.5: P-256, SHA-256, "sample". The nonce is the example's, so r and s are its
// bytes; CKM_ECDSA over the message's hash gives the same, and the same in every call.
TEST(Keys, EcdsaGivesRfc6979sExampleSignature) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    keyed_token t;
    // PKCS #11 gives an ECDSA signature as r and s side by side, each as wide as the curve's
    // order. On P-256 that is 32 + 32 bytes, so the two strings joined are the expected 128 hex
    // digits.
    const std::string want_r = "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716";
    const std::string want_s = "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8";
    bytes sig, raw, again;
    ASSERT_EQ(t.sign(mech(CKM_ECDSA_SHA256), ec_private, "sample", &sig), CKR_OK);
    EXPECT_EQ(hex(sig), want_r + want_s);
    // CKM_ECDSA does no hashing of its own: given the digest it has to reach the signature that
    // CKM_ECDSA_SHA256 makes from the message.
    ASSERT_EQ(t.sign(mech(CKM_ECDSA), ec_private, sha256("sample"), &raw), CKR_OK);
    EXPECT_EQ(raw, sig);
    ASSERT_EQ(t.sign(mech(CKM_ECDSA_SHA256), ec_private, "sample", &again), CKR_OK);
    EXPECT_EQ(again, sig);
    EXPECT_EQ(t.verify(mech(CKM_ECDSA_SHA256), ec_public, "sample", sig), CKR_OK);
    // One changed bit inside r, with the length still 64, so the answer must come from checking
    // the signature and not from checking its size.
    sig[10] ^= 1;
    EXPECT_EQ(t.verify(mech(CKM_ECDSA_SHA256), ec_public, "sample", sig), CKR_SIGNATURE_INVALID);
  });
}

// r || s as openssl reads an ECDSA signature: a DER SEQUENCE of two INTEGERs.
bytes der_signature(const bytes &raw) {
  // DER wants an INTEGER in its shortest form. Leading zero bytes go as long as the next byte's
  // top bit is clear: 00 00 7F becomes 7F, while 00 80 stays. The size test keeps one byte of an
  // all-zero half.
  auto integer = [](bytes half) {
    while (half.size() > 1 && half[0] == '\0' && !(half[1] & 0x80)) half.erase(0, 1);
    // With the top bit set the number would read as negative, so a zero byte goes in front. The r
    // of RFC 6979's example starts with EF and so grows from 32 to 33 bytes.
    if (half[0] & 0x80) half.insert(0, 1, '\0');
    return bytes(1, '\x02') + bytes(1, static_cast<char>(half.size())) + half;
  };
  const bytes body = integer(raw.substr(0, raw.size() / 2)) + integer(raw.substr(raw.size() / 2));
  bytes head(1, '\x30');
  // Lengths from 0x80 up need the marker 0x81 before the length byte. P-384 stays below, at most 2
  // * (2 + 49) = 102 bytes, but P-521 can reach 2 * (2 + 66) = 136. No curve used here passes 255,
  // so one length byte after the marker is enough.
  if (body.size() >= 0x80) head += '\x81';
  return head + bytes(1, static_cast<char>(body.size())) + body;
}

// On every curve, with hashes shorter and longer than the order, each signature verifies with
// openssl and through the module, and repeats.
TEST(Keys, EcdsaOnEveryCurveVerifiesWithOpenssl) {
  SKIP_WITHOUT_LIBCRYPTO();
  for (const char *curve : {"prime256v1", "secp384r1", "secp521r1"}) {
    SCOPED_TRACE(curve);
    // openssl makes a new key on each run, so no signature can be known in advance here; the test
    // rests on openssl's verdict and on repetition.
    const command_output key =
        run_output(std::string("openssl ecparam -genkey -noout -name ") + curve + " 2>/dev/null");
    ASSERT_EQ(key.status, 0);
    in_fresh_process([&key] {
      key_folder folder(
          "class = CKO_PRIVATE_KEY\nkey = file:ec.pem\n\n"
          "class = CKO_PUBLIC_KEY\nkey = file:ec.pem\n",
          {{"ec.pem", key.out}, {"data", "what is signed"}});
      // openssl derives the public key from the private key file itself, so its verdict does not
      // lean on the public attributes the module computes.
      ASSERT_EQ(run_output("openssl ec -in '" + folder.file("ec.pem") + "' -pubout -out '" +
                           folder.file("pub.pem") + "' 2>/dev/null")
                    .status,
                0);
      folder.made.push_back(folder.file("pub.pem"));
      settings(folder.file("objects.txt"));
      keyed_token t;
      // SHA-1's 160 bits are shorter than the order of each curve. SHA-512 is longer than the
      // orders of P-256 and P-384, so only its leftmost bits count there, while on P-521 even it
      // is shorter.
      const struct {
        CK_MECHANISM_TYPE type;
        const char *digest;
      } hashes[] = {
          {CKM_ECDSA_SHA1, "sha1"}, {CKM_ECDSA_SHA256, "sha256"}, {CKM_ECDSA_SHA512, "sha512"}};
      for (const auto &h : hashes) {
        SCOPED_TRACE(h.digest);
        bytes sig, again;
        // This objects file has two sections only, so 101 is the private key and 102 the public
        // one, unlike the numbering of both_keys.
        ASSERT_EQ(t.sign(mech(h.type), 101, "what is signed", &sig), CKR_OK);
        ASSERT_EQ(t.sign(mech(h.type), 101, "what is signed", &again), CKR_OK);
        EXPECT_EQ(again, sig);
        EXPECT_EQ(t.verify(mech(h.type), 102, "what is signed", sig), CKR_OK);
        // The same file is rewritten for each hash and entered in made each time. The repeated
        // entries do no harm: remove simply fails on a file that is already gone.
        FILE *out = fopen(folder.file("sig").c_str(), "wb");
        const bytes der = der_signature(sig);
        fwrite(der.data(), 1, der.size(), out);
        fclose(out);
        folder.made.push_back(folder.file("sig"));
        const command_output verdict = run_output(
            std::string("openssl dgst -") + h.digest + " -verify '" + folder.file("pub.pem") +
            "' -signature '" + folder.file("sig") + "' '" + folder.file("data") + "'");
        // The output is compared as well-formed text, newline included, so a failed check or an
        // openssl error cannot pass for a verified signature.
        EXPECT_EQ(verdict.out, "Verified OK\n");
      }
    });
  }
}

// PKCS #1 v1.5 bytes equal openssl's for the same key and data, whether the module hashes (in
// one part or several) or is given the DigestInfo.
TEST(Keys, RsaPkcs1EqualsOpenssl) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder(both_keys, {{"data", "the data signed"}});
    settings(folder.file("objects.txt"));
    keyed_token t;
    // PKCS #1 v1.5 signature padding holds nothing random, so one key and one message have one
    // right signature and the bytes can be compared directly.
    const command_output openssl =
        run_output("openssl dgst -sha256 -sign '" + rsa_pem + "' '" + folder.file("data") + "'");
    ASSERT_EQ(openssl.status, 0);
    ASSERT_EQ(openssl.out.size(), 256u);
    bytes sig;
    ASSERT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS), rsa_private, "the data signed", &sig), CKR_OK);
    EXPECT_EQ(sig, openssl.out);

    // The length 19 is needed because the prefix has a zero byte in it: read as a C string it
    // would stop after 16 bytes. With the 32-byte digest the block is 51 bytes, the 2-byte header
    // and the 0x31 = 49 it announces.
    const bytes digest_info =
        bytes("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) +
        sha256("the data signed");
    bytes raw;
    ASSERT_EQ(t.sign(mech(CKM_RSA_PKCS), rsa_private, digest_info, &raw), CKR_OK);
    EXPECT_EQ(raw, openssl.out);

    // The two parts join to "the data signed", so the multi-part path must end in the bytes the
    // single call gave. The buffer has its full 256 bytes from the start, and no length is asked
    // for.
    CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
    ASSERT_EQ(t.f->C_SignInit(t.session, &m, rsa_private), CKR_OK);
    bytes part1 = "the data", part2 = " signed";
    ASSERT_EQ(t.f->C_SignUpdate(t.session, byte_ptr(part1), part1.size()), CKR_OK);
    ASSERT_EQ(t.f->C_SignUpdate(t.session, byte_ptr(part2), part2.size()), CKR_OK);
    bytes parts(256, '\0');
    CK_ULONG length = parts.size();
    ASSERT_EQ(t.f->C_SignFinal(t.session, byte_ptr(parts), &length), CKR_OK);
    EXPECT_EQ(parts, openssl.out);
    EXPECT_EQ(t.verify(mech(CKM_SHA256_RSA_PKCS), rsa_public, "the data signed", sig), CKR_OK);
    // A public key object the consumer makes from the numbers verifies as well.
    const bytes modulus = read_attr(t.f, t.session, rsa_public, CKA_MODULUS);
    const bytes exponent = read_attr(t.f, t.session, rsa_public, CKA_PUBLIC_EXPONENT);
    const CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE type = CKK_RSA;
    // This object has no key file behind it, only a class, a type and the two numbers, so
    // verifying with it shows that the module can build a key from attributes alone.
    const CK_OBJECT_HANDLE made =
        create(t.f, t.session,
               {attr(CKA_CLASS, &klass, sizeof klass), attr(CKA_KEY_TYPE, &type, sizeof type),
                attr(CKA_MODULUS, modulus.data(), modulus.size()),
                attr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size())});
    EXPECT_EQ(t.verify(mech(CKM_SHA256_RSA_PKCS), made, "the data signed", sig), CKR_OK);
  });
}

// A null buffer asks for the length and a short one learns it, and the operation goes on; the
// call with room ends it. With the standard calls and a fault on the second C_Sign, the same.
TEST(Keys, SignKeepsTheTwoCallConvention) {
  SKIP_WITHOUT_LIBCRYPTO();
  // The cast gives both list elements the type const char *; a bare nullptr beside a string
  // literal would leave the list's type undeducible.
  for (const char *calls : {static_cast<const char *>(nullptr), "standard"}) {
    SCOPED_TRACE(calls != nullptr ? calls : "plain");
    in_fresh_process([calls] {
      key_folder folder(both_keys);
      settings(folder.file("objects.txt"), nullptr, calls);
      keyed_token t;
      CK_MECHANISM m = mech(CKM_ECDSA_SHA256);
      ASSERT_EQ(t.f->C_SignInit(t.session, &m, ec_private), CKR_OK);
      bytes data = "sample", sig(64, '\0');
      CK_ULONG length = 0;
      ASSERT_EQ(t.f->C_Sign(t.session, byte_ptr(data), data.size(), nullptr, &length), CKR_OK);
      EXPECT_EQ(length, 64u);
      // One byte short of the 64 needed. The call must refuse, write the needed length back and
      // leave the operation open, as the next call signs without another C_SignInit.
      length = 63;
      EXPECT_EQ(t.f->C_Sign(t.session, byte_ptr(data), data.size(), byte_ptr(sig), &length),
                CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(length, 64u);
      length = 100;
      ASSERT_EQ(t.f->C_Sign(t.session, byte_ptr(data), data.size(), byte_ptr(sig), &length),
                CKR_OK);
      EXPECT_EQ(length, 64u);
      EXPECT_EQ(hex(sig).substr(0, 8), "EFD48B2A");
      // The successful call ended the operation, so a further C_Sign finds none. The length query
      // and the short buffer before it did not.
      EXPECT_EQ(t.f->C_Sign(t.session, byte_ptr(data), data.size(), byte_ptr(sig), &length),
                CKR_OPERATION_NOT_INITIALIZED);
    });
  }
  in_fresh_process([] {
    key_folder folder(both_keys);
    // The fault is set for the second C_Sign. The length query counts as the first and still
    // succeeds, so the error falls on the call that would have produced the signature.
    settings(folder.file("objects.txt"), "C_Sign=CKR_DEVICE_ERROR@2");
    keyed_token t;
    CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
    ASSERT_EQ(t.f->C_SignInit(t.session, &m, rsa_private), CKR_OK);
    bytes data = "x", sig(256, '\0');
    CK_ULONG length = 0;
    ASSERT_EQ(t.f->C_Sign(t.session, byte_ptr(data), 1, nullptr, &length), CKR_OK);
    EXPECT_EQ(t.f->C_Sign(t.session, byte_ptr(data), 1, byte_ptr(sig), &length), CKR_DEVICE_ERROR);
  });
}

// A removal in the middle of a multi-part signature ends it with the session; once the token
// is back, the file's keys sign again under their new handles.
TEST(Keys, ARemovalEndsAMultiPartSignature) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    // Set before the module is loaded, like the other settings. The token goes away at the second
    // C_SignUpdate and comes back at the first C_GetSlotInfo, so no step in between may call
    // C_GetSlotInfo.
    setenv("VESSA_MOCK_EVENTS", "remove@C_SignUpdate#2,insert@C_GetSlotInfo#1", 1);
    keyed_token t;
    CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
    ASSERT_EQ(t.f->C_SignInit(t.session, &m, rsa_private), CKR_OK);
    bytes part = "part";
    ASSERT_EQ(t.f->C_SignUpdate(t.session, byte_ptr(part), part.size()), CKR_OK);
    EXPECT_EQ(t.f->C_SignUpdate(t.session, byte_ptr(part), part.size()), CKR_DEVICE_REMOVED);
    bytes sig(256, '\0');
    CK_ULONG length = sig.size();
    EXPECT_EQ(t.f->C_SignFinal(t.session, byte_ptr(sig), &length), CKR_SESSION_HANDLE_INVALID);
    // The token's absence is checked through the mechanism list, since asking for the slot's
    // information is the very call that brings the token back.
    CK_ULONG count = 0;
    EXPECT_EQ(t.f->C_GetMechanismList(MOCK_SLOT_ONE_ID, nullptr, &count), CKR_TOKEN_NOT_PRESENT);

    CK_SLOT_INFO info;
    ASSERT_EQ(t.f->C_GetSlotInfo(MOCK_SLOT_ONE_ID, &info), CKR_OK);  // the token is back
    CK_SESSION_HANDLE again = 0;
    ASSERT_EQ(t.f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &again),
              CKR_OK);
    // The removal ended the old session, so the new one logs in again before it looks for the
    // private key and uses it.
    ASSERT_EQ(login_with(t.f, again, "plum"), CKR_OK);
    // The id a1 belongs to both the private and the public RSA object, so the class is needed to
    // narrow the search to one.
    const CK_BYTE id[] = {0xa1};
    const CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    const handles found =
        find_all(t.f, again, {attr(CKA_ID, id, 1), attr(CKA_CLASS, &klass, sizeof klass)});
    ASSERT_EQ(found.size(), 1u);
    // The returned objects get higher handles and the old ones are not given out again. That is
    // why signing with the old rsa_private below is refused and does not reach some other object.
    EXPECT_GT(found[0], rsa_private);
    t.session = again;
    bytes fresh;
    EXPECT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS), found[0], "data", &fresh), CKR_OK);
    EXPECT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS), rsa_private, "data", &fresh),
              CKR_KEY_HANDLE_INVALID);
  });
}

// The trace shows the new mechanisms' calls as it shows the token's, with what they answered
// (a mechanism the constant tables do not name, as CKM_ECDSA_SHA256, by its number).
TEST(Keys, TheTraceShowsTheCalls) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    setenv("VESSA_MOCK_TRACE", "stderr", 1);
    // The capture starts before the module is loaded. The inner block then destroys the token, and
    // with it the loaded module, before the captured text is read.
    stderr_capture err;
    {
      keyed_token t;
      bytes sig;
      ASSERT_EQ(t.sign(mech(CKM_ECDSA_SHA256), ec_private, "sample", &sig), CKR_OK);
      EXPECT_EQ(t.sign(mech(CKM_ECDSA_SHA256), rsa_private, "sample", &sig),
                CKR_KEY_TYPE_INCONSISTENT);
    }
    const std::vector<std::string> lines = lines_of(err.text());
    // 105 is the session, as the file's four objects hold 101 to 104. One successful t.sign gives
    // three lines, the middle one being the length query with its null buffer; the length is shown
    // as the call left it. The refused signature stops at C_SignInit and gives a single line.
    const std::vector<std::string> want = {
        "C_SignInit(105, { 0x00001044, NULL, 0 }, 103) = CKR_OK",
        "C_Sign(105, (6 bytes), 6, NULL, &64) = CKR_OK",
        "C_Sign(105, (6 bytes), 6, (64 bytes), &64) = CKR_OK",
        "C_SignInit(105, { 0x00001044, NULL, 0 }, 101) = CKR_KEY_TYPE_INCONSISTENT",
    };
    ASSERT_GE(lines.size(), want.size());
    // Only the last four lines are compared, which leaves out the initialisation and login before
    // them. It also means that no traced call may follow the refused one. The size check above
    // keeps end() - 4 inside the vector.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), want);
  });
}

// Each refusal, with its code.
TEST(Keys, RefusesByTheStandardsRules) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    // The two sections added after both_keys become handles 105, which may not sign, and 106,
    // which allows CKM_RSA_PKCS only.
    const std::string objects = std::string(both_keys) +
                                "\nclass = CKO_PRIVATE_KEY\nsign = false\nkey = file:rsa.pem\n"
                                "\nclass = CKO_PRIVATE_KEY\nallowed-mechanisms = CKM_RSA_PKCS\n"
                                "key = file:rsa.pem\n";
    key_folder folder(objects);
    settings(folder.file("objects.txt"));
    keyed_token t;
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_PSS_PARAMS pss_other = {CKM_SHA_1, CKG_MGF1_SHA256, 20};
    bytes sig;
    struct refusal {
      const char *name;
      CK_MECHANISM mechanism;
      CK_OBJECT_HANDLE key;
      bytes data;
      CK_RV want;
    };
    // The mechanisms point at pss and pss_other above. Two entries sit at a length limit: "short"
    // has 5 bytes where pss names SHA-256 with its 32, and a 2048-bit key has k = 256, so 245
    // bytes is the longest PKCS #1 input and 246 the first refused.
    const refusal refusals[] = {
        {"ECDSA with an RSA key", mech(CKM_ECDSA_SHA256), rsa_private, "x",
         CKR_KEY_TYPE_INCONSISTENT},
        {"signing with a public key", mech(CKM_SHA256_RSA_PKCS), rsa_public, "x",
         CKR_KEY_TYPE_INCONSISTENT},
        {"a default key without a key behind it", mech(CKM_RSA_PKCS), 5, "x",
         CKR_KEY_TYPE_INCONSISTENT},
        {"sign = false", mech(CKM_SHA256_RSA_PKCS), 105, "x", CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"not an allowed mechanism", mech(CKM_SHA256_RSA_PKCS), 106, "x",
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"PSS without parameters", mech(CKM_SHA256_RSA_PKCS_PSS), rsa_private, "x",
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS with another hash", mech(CKM_SHA256_RSA_PKCS_PSS, &pss_other, sizeof pss_other),
         rsa_private, "x", CKR_MECHANISM_PARAM_INVALID},
        {"a parameter where none belongs", mech(CKM_SHA256_RSA_PKCS, &pss, sizeof pss), rsa_private,
         "x", CKR_MECHANISM_PARAM_INVALID},
        {"raw PSS of no hash's length", mech(CKM_RSA_PKCS_PSS, &pss, sizeof pss), rsa_private,
         "short", CKR_DATA_LEN_RANGE},
        {"PKCS #1 data longer than k - 11", mech(CKM_RSA_PKCS), rsa_private, bytes(246, 'x'),
         CKR_DATA_LEN_RANGE},
        {"no such object", mech(CKM_SHA256_RSA_PKCS), 999, "x", CKR_KEY_HANDLE_INVALID},
    };
    // All cases share one session. Those refused at C_Sign had already begun an operation, so the
    // refusal must also end it, or the next C_SignInit would find one active.
    for (const refusal &r : refusals) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(t.sign(r.mechanism, r.key, r.data, &sig), r.want);
    }
    // A signature of another length, or changed.
    ASSERT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS), rsa_private, "x", &sig), CKR_OK);
    // Dropping the first byte leaves 255 bytes, which is refused for its length. The check after
    // it keeps all 256 bytes and changes the data, so there the signature itself is found wrong.
    EXPECT_EQ(t.verify(mech(CKM_SHA256_RSA_PKCS), rsa_public, "x", sig.substr(1)),
              CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(t.verify(mech(CKM_SHA256_RSA_PKCS), rsa_public, "y", sig), CKR_SIGNATURE_INVALID);
    // One operation of a kind at a time; a raw mechanism takes no parts.
    CK_MECHANISM m = mech(CKM_RSA_PKCS);
    // Begun with C_SignInit directly and left open on purpose, so that the second start meets it.
    // Another C_SignInit further down has to succeed, so this signature must have ended by then.
    ASSERT_EQ(t.f->C_SignInit(t.session, &m, rsa_private), CKR_OK);
    EXPECT_EQ(t.f->C_SignInit(t.session, &m, rsa_private), CKR_OPERATION_ACTIVE);
    bytes part = "x";
    EXPECT_EQ(t.f->C_SignUpdate(t.session, byte_ptr(part), 1), CKR_FUNCTION_NOT_SUPPORTED);
    // A ciphertext of another length.
    ASSERT_EQ(t.f->C_DecryptInit(t.session, &m, rsa_private), CKR_OK);
    // The ciphertext given is one byte where the 2048-bit key takes 256. The output buffer has
    // plenty of room, so only the input's length can be at fault.
    bytes out(256, '\0');
    CK_ULONG out_len = out.size();
    EXPECT_EQ(t.f->C_Decrypt(t.session, byte_ptr(part), 1, byte_ptr(out), &out_len),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    // A null length pointer, with its report.
    ASSERT_EQ(t.f->C_SignInit(t.session, &m, rsa_private), CKR_OK);
    // Capturing starts only now, so the report of this one call is all the text there is, and it
    // can be compared whole.
    stderr_capture err;
    EXPECT_EQ(t.f->C_Sign(t.session, byte_ptr(part), 1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(err.text(), "vessa: 'out_len != NULL' not true at keys_C_Sign\n");
  });
  // Before login the private key is the token's to refuse.
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    keyed_token t(false);
    bytes sig;
    EXPECT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS), rsa_private, "x", &sig), CKR_USER_NOT_LOGGED_IN);
  });
}

// The file's key fills the public attributes and the careful flags; its private parts are
// sensitive; what the file gives wins.
TEST(Keys, KeyObjectsShowPublicPartsOnly) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    // The fifth section becomes handle 105. It sets verify itself, which shows whether the file's
    // value or the one filled in from the key prevails.
    key_folder folder(std::string(both_keys) +
                      "\nclass = CKO_PUBLIC_KEY\nlabel = \"mine\"\n"
                      "verify = false\nkey = file:rsa.pem\n");
    settings(folder.file("objects.txt"));
    keyed_token t;
    const command_output modulus = run_output("openssl rsa -in '" + rsa_pem + "' -noout -modulus");
    ASSERT_EQ(modulus.status, 0);
    EXPECT_EQ("Modulus=" + hex(read_attr(t.f, t.session, rsa_private, CKA_MODULUS)) + "\n",
              modulus.out);
    EXPECT_EQ(read_attr(t.f, t.session, rsa_public, CKA_MODULUS),
              read_attr(t.f, t.session, rsa_private, CKA_MODULUS));
    // Numeric attributes come back as the raw bytes of a CK_ULONG, so the expected value is the
    // same variable's memory. The 8 holds where unsigned long has 64 bits.
    const CK_ULONG bits = 2048, rsa = CKK_RSA;
    EXPECT_EQ(read_attr(t.f, t.session, rsa_public, CKA_MODULUS_BITS),
              bytes(reinterpret_cast<const char *>(&bits), 8));
    EXPECT_EQ(read_attr(t.f, t.session, rsa_private, CKA_KEY_TYPE),
              bytes(reinterpret_cast<const char *>(&rsa), 8));
    for (CK_ATTRIBUTE_TYPE type : {CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
                                   CKA_SIGN, CKA_DECRYPT, CKA_PRIVATE}) {
      EXPECT_EQ(read_attr(t.f, t.session, rsa_private, type), "\x01") << type;
    }
    // The one-byte string is built by count, since a literal "\0" would convert to an empty string
    // and never equal a CK_FALSE of one byte.
    EXPECT_EQ(read_attr(t.f, t.session, rsa_private, CKA_EXTRACTABLE), bytes(1, '\0'));
    EXPECT_EQ(read_attr(t.f, t.session, 105, CKA_VERIFY), bytes(1, '\0'));
    EXPECT_EQ(read_attr(t.f, t.session, 105, CKA_LABEL), "mine");
    EXPECT_EQ(read_attr(t.f, t.session, ec_public, CKA_EC_PARAMS),
              bytes("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10));
    // The point is wrapped in a DER OCTET STRING: 04 41 announces 65 bytes, which are the 04 of an
    // uncompressed point and 32 bytes each for x and y. That makes 67 in all, with x starting at
    // offset 3. The key file has no public part, so this x was computed from the private number.
    const bytes point = read_attr(t.f, t.session, ec_public, CKA_EC_POINT);
    ASSERT_EQ(point.size(), 67u);
    EXPECT_EQ(hex(point.substr(0, 3)), "044104");
    // RFC 6979's public key, x coordinate.
    EXPECT_EQ(hex(point.substr(3, 32)),
              "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");

    // Even a length query, with its null pointer, must be refused, and the length is set to
    // CK_UNAVAILABLE_INFORMATION so that not even the size is told. The attribute is built anew in
    // each round because the call overwrites its length.
    for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT}) {
      CK_ATTRIBUTE a = {type, nullptr, 0};
      EXPECT_EQ(t.f->C_GetAttributeValue(t.session, rsa_private, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
      EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    }
    CK_ATTRIBUTE ec_value = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(t.f->C_GetAttributeValue(t.session, ec_private, &ec_value, 1),
              CKR_ATTRIBUTE_SENSITIVE);
    // A public key object holds no private parts, whatever key stands behind it.
    CK_ATTRIBUTE public_exponent = {CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(t.f->C_GetAttributeValue(t.session, rsa_public, &public_exponent, 1),
              CKR_ATTRIBUTE_TYPE_INVALID);
    // Beside an attribute the object lacks altogether, the answer is the token's.
    CK_ATTRIBUTE two[] = {{CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_URL, nullptr, 0}};
    // One attribute is sensitive and the other is absent from the object. Each alone has its own
    // code, and for both together the test expects the absent one's.
    EXPECT_EQ(t.f->C_GetAttributeValue(t.session, rsa_private, two, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  });
}

// PSS is deterministic and verifies; OAEP and PKCS #1 encryption round-trip; digests are SHA's.
TEST(Keys, PssOaepAndDigestsRoundTrip) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    keyed_token t;
    // The last field asks for a 32-byte salt. PSS usually draws its salt at random, so two equal
    // signatures below mean that the module's salt is the same in both calls; tests that compare
    // or replay PSS output depend on this.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    bytes one, two;
    ASSERT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss), rsa_private, "m", &one),
              CKR_OK);
    ASSERT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss), rsa_private, "m", &two),
              CKR_OK);
    EXPECT_EQ(one, two);
    EXPECT_EQ(t.verify(mech(CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss), rsa_public, "m", one),
              CKR_OK);
    EXPECT_EQ(t.verify(mech(CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss), rsa_public, "n", one),
              CKR_SIGNATURE_INVALID);

    char label[] = "label";
    // The 5 is the label's length without its terminating zero. The struct holds only pointers, so
    // label and oaep both have to last through the loop that encrypts and decrypts with them.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, 5};
    for (CK_MECHANISM m : {mech(CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep), mech(CKM_RSA_PKCS)}) {
      SCOPED_TRACE(m.mechanism);
      ASSERT_EQ(t.f->C_EncryptInit(t.session, &m, rsa_public), CKR_OK);
      bytes plain = "secret words", cipher(256, '\0');
      CK_ULONG length = cipher.size();
      ASSERT_EQ(t.f->C_Encrypt(t.session, byte_ptr(plain), plain.size(), byte_ptr(cipher), &length),
                CKR_OK);
      ASSERT_EQ(length, 256u);
      ASSERT_EQ(t.f->C_DecryptInit(t.session, &m, rsa_private), CKR_OK);
      // Four bytes for a 12-byte text: the call must refuse, set length to 12 and keep the
      // decryption open. The second C_Decrypt then succeeds without another C_DecryptInit.
      bytes back(4, '\0');
      length = back.size();
      EXPECT_EQ(t.f->C_Decrypt(t.session, byte_ptr(cipher), 256, byte_ptr(back), &length),
                CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(length, plain.size());
      back.assign(length, '\0');
      ASSERT_EQ(t.f->C_Decrypt(t.session, byte_ptr(cipher), 256, byte_ptr(back), &length), CKR_OK);
      EXPECT_EQ(back, plain);
    }

    CK_MECHANISM m = mech(CKM_SHA256);
    ASSERT_EQ(t.f->C_DigestInit(t.session, &m), CKR_OK);
    bytes data = "sample", digest(32, '\0');
    CK_ULONG length = digest.size();
    ASSERT_EQ(t.f->C_Digest(t.session, byte_ptr(data), data.size(), byte_ptr(digest), &length),
              CKR_OK);
    EXPECT_EQ(digest, sha256("sample"));
  });
}

// New key pairs sign and verify; two EC keys derive one secret from each other's points.
TEST(Keys, GeneratedPairsSignAndDeriveAgree) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    keyed_token t;
    const bytes p256("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
    // The curve is the only attribute a new EC pair needs here; the private template is empty, and
    // signing with the new key works all the same.
    CK_ATTRIBUTE ec_public_tmpl[] = {attr(CKA_EC_PARAMS, p256.data(), p256.size())};
    CK_MECHANISM gen = mech(CKM_EC_KEY_PAIR_GEN);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(t.f->C_GenerateKeyPair(t.session, &gen, ec_public_tmpl, 1, nullptr, 0, &pub, &priv),
              CKR_OK);
    bytes sig;
    ASSERT_EQ(t.sign(mech(CKM_ECDSA_SHA256), priv, "m", &sig), CKR_OK);
    EXPECT_EQ(t.verify(mech(CKM_ECDSA_SHA256), pub, "m", sig), CKR_OK);
    // ec_public is on the same curve but belongs to another key, so the signature has the right
    // length and must fail on its value.
    EXPECT_EQ(t.verify(mech(CKM_ECDSA_SHA256), ec_public, "m", sig), CKR_SIGNATURE_INVALID);

    // A 1024-bit modulus makes signatures of 1024 / 8 = 128 bytes, checked below. The size has no
    // default: the last call of this group gives no template and is refused as incomplete.
    const CK_ULONG bits = 1024;
    CK_ATTRIBUTE rsa_tmpl[] = {attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    CK_MECHANISM rsa_gen = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_OBJECT_HANDLE rsa_pub = 0, rsa_priv = 0;
    ASSERT_EQ(
        t.f->C_GenerateKeyPair(t.session, &rsa_gen, rsa_tmpl, 1, nullptr, 0, &rsa_pub, &rsa_priv),
        CKR_OK);
    ASSERT_EQ(t.sign(mech(CKM_SHA256_RSA_PKCS), rsa_priv, "m", &sig), CKR_OK);
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_EQ(t.verify(mech(CKM_SHA256_RSA_PKCS), rsa_pub, "m", sig), CKR_OK);
    EXPECT_EQ(
        t.f->C_GenerateKeyPair(t.session, &rsa_gen, nullptr, 0, nullptr, 0, &rsa_pub, &rsa_priv),
        CKR_TEMPLATE_INCOMPLETE);

    // ECDH both ways: the new key with the file key's point, and the other way round.
    bytes secrets[2];
    // The pairs are crossed: round 0 uses the new private key with the file key's point, round 1
    // the file's private key with the new key's point. Either way the shared point is the same, so
    // the two secrets must agree.
    const CK_OBJECT_HANDLE bases[2] = {priv, ec_private};
    const bytes points[2] = {read_attr(t.f, t.session, ec_public, CKA_EC_POINT),
                             read_attr(t.f, t.session, pub, CKA_EC_POINT)};
    for (int i = 0; i < 2; i++) {
      // CKD_NULL applies no derivation function, so the secret is the raw x coordinate, 32 bytes
      // on P-256; the template therefore names no length. The points are passed just as
      // CKA_EC_POINT gave them, wrapping included. The cast is there because the field is not
      // const, and points must outlive the call.
      CK_ECDH1_DERIVE_PARAMS params = {
          CKD_NULL, 0, nullptr, points[i].size(),
          reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(points[i].data()))};
      CK_MECHANISM derive = mech(CKM_ECDH1_DERIVE, &params, sizeof params);
      const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
      CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, &secret, sizeof secret)};
      CK_OBJECT_HANDLE made = 0;
      ASSERT_EQ(t.f->C_DeriveKey(t.session, &derive, bases[i], tmpl, 1, &made), CKR_OK);
      secrets[i] = read_attr(t.f, t.session, made, CKA_VALUE);
    }
    // The size is checked as well, because two empty values would also compare equal.
    EXPECT_EQ(secrets[0].size(), 32u);
    EXPECT_EQ(secrets[0], secrets[1]);
  });
}

// A bad key file stops the load with one line naming the file's line and why.
TEST(Keys, BadKeyFilesAreRefusedWithTheirLine) {
  SKIP_WITHOUT_LIBCRYPTO();
  const std::string rsa = read_file(rsa_pem);
  // Made once with openssl in the test process, before any fork. Both commands must succeed, or
  // the wrong content would be refused for another reason than the one under test.
  const command_output k1 =
      run_output("openssl ecparam -name secp256k1 -genkey -noout 2>/dev/null");
  const command_output encrypted =
      run_output("openssl pkey -in '" + rsa_pem + "' -aes128 -passout pass:x 2>/dev/null");
  ASSERT_EQ(k1.status, 0);
  ASSERT_EQ(encrypted.status, 0);
  struct bad_file {
    const char *name;
    std::string content;
    std::string why;
  };
  // The first entry keeps 20 of the key's 51 bytes, which cuts it inside the private number. Each
  // text is the whole reason as reported, so rewording a message in the module means changing it
  // here too.
  const bad_file bad[] = {
      {"truncated", rfc6979_key().substr(0, 20),
       "objects.txt:2: key: file:bad holds no key (a PKCS#8, RSA or EC private key, or a "
       "SubjectPublicKeyInfo)"},
      {"a certificate", read_file(VESSA_SOURCE_DIR "/examples/objects/cert.pem"),
       "objects.txt:2: key: file:bad holds a PEM \"CERTIFICATE\" block, not PRIVATE KEY, RSA "
       "PRIVATE KEY, EC PRIVATE KEY or PUBLIC KEY"},
      {"another curve", k1.out,
       "objects.txt:2: key: file:bad an EC key on secp256k1 (P-256, P-384, P-521 are supported)"},
      {"encrypted", encrypted.out,
       "objects.txt:2: key: file:bad is an encrypted key (the token takes keys unencrypted)"},
  };
  for (const bad_file &b : bad) {
    SCOPED_TRACE(b.name);
    in_fresh_process([&b] {
      // The key line is the second of the objects text, which is where the "objects.txt:2" in each
      // expected reason comes from.
      key_folder folder("class = CKO_PRIVATE_KEY\nkey = file:bad\n", {{"bad", b.content}});
      settings(folder.file("objects.txt"));
      EXPECT_EQ(refused_load_report(), "vessa: VESSA_MOCK_OBJECTS=\"" + folder.file("objects.txt") +
                                           "\": " + b.why + "\n");
    });
  }
  // Here the key file itself is good; it is the section's class that cannot take a key.
  in_fresh_process([] {
    key_folder folder("class = CKO_CERTIFICATE\nkey = file:rsa.pem\n");
    settings(folder.file("objects.txt"));
    EXPECT_EQ(refused_load_report(),
              "vessa: VESSA_MOCK_OBJECTS=\"" + folder.file("objects.txt") +
                  "\": objects.txt:2: key = file: belongs in a key object (CKO_PRIVATE_KEY or "
                  "CKO_PUBLIC_KEY)\n");
  });
}

// Threads on sessions of their own sign side by side, each getting the one signature the key
// and data give; sessions closing meanwhile take only their own operations.
TEST(Keys, ThreadsSignSideBySide) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    keyed_token t;
    bytes want;
    ASSERT_EQ(t.sign(mech(CKM_ECDSA_SHA256), ec_private, "sample", &want), CKR_OK);
    // Four threads with 25 rounds each make the 100 expected at the end. The threads only count
    // successes, and a thread that cannot open a session returns early, so a failure anywhere
    // shows as a smaller total.
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; n++) {
      // The threads do not log in: a PKCS #11 login holds for all of an application's sessions
      // with the token, and t has made it. Capturing by reference works because all threads are
      // joined before t, want and right go out of scope.
      threads.emplace_back([&] {
        for (int i = 0; i < 25; i++) {
          CK_SESSION_HANDLE s = 0;
          if (t.f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &s) !=
              CKR_OK)
            return;
          CK_MECHANISM m = mech(CKM_ECDSA_SHA256);
          CK_BYTE data[] = {'s', 'a', 'm', 'p', 'l', 'e'}, sig[64];
          CK_ULONG length = sizeof sig;
          if (t.f->C_SignInit(s, &m, ec_private) == CKR_OK &&
              t.f->C_Sign(s, data, sizeof data, sig, &length) == CKR_OK &&
              bytes_of(sig, length) == want)
            right++;
          // One more begun, and left to the close.
          t.f->C_SignInit(s, &m, ec_private);
          // The session closes with a signature still begun on it. Closing must drop that one and
          // leave the signatures other threads have under way untouched.
          t.f->C_CloseSession(s);
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(right.load(), 100);
  });
}

// Forks while another thread initialises and finalises (each C_Initialize registers the file's
// keys) all return, and each child can sign with the file's key on a session of its own.
TEST(Keys, ForksBesideInitializeReturnAndTheChildSigns) {
  SKIP_WITHOUT_LIBCRYPTO();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator takes no lock around fork(): a child forked while the churning
  // thread allocates may wait forever on the lock that thread held (seen in 2 runs of 14, the
  // child stopped in the allocator). The plain and TSan stages run it.
  GTEST_SKIP() << "ASan's allocator is not fork-safe beside an allocating thread";
#endif
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    // A bare loaded_module and not a keyed_token, since the churning thread alone is to initialise
    // and finalise in this process.
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
      while (!stop.load()) {
        f->C_Initialize(nullptr);
        f->C_Finalize(nullptr);
      }
    });
    int signed_in_child = 0;
    // Each of the 40 forks falls at an arbitrary point of the churn, so a child may start with the
    // token initialised, finalised or, if the module did not guard against it, in between.
    for (int i = 0; i < 40; i++) {
      const pid_t child = fork();
      if (child == 0) {
        // The churning thread is not here: the token stays as the fork found it.
        CK_SESSION_HANDLE session = 0;
        // C_Initialize fails when the fork came while the token was initialised, and that is
        // accepted. Each exit code names its step: 2 initialising, 3 session and login, 4 the
        // search, 5 signing. The child leaves through _exit, so it runs no exit handlers inherited
        // from the parent and does not go on with the parent's loop.
        if (f->C_Initialize(nullptr) != CKR_OK && !mock_module_initialized()) _exit(2);
        if (f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
                CKR_OK ||
            login_with(f, session, "plum") != CKR_OK)
          _exit(3);
        const CK_BYTE id[] = {0xa1};
        const CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
        // The key is looked up by id and class and not by the handle 101, because the file's keys
        // have been registered an unknown number of times before the fork.
        CK_ATTRIBUTE tmpl[] = {attr(CKA_ID, id, 1), attr(CKA_CLASS, &klass, sizeof klass)};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG count = 0;
        if (f->C_FindObjectsInit(session, tmpl, 2) != CKR_OK ||
            f->C_FindObjects(session, &key, 1, &count) != CKR_OK || count != 1)
          _exit(4);
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "x", sig[256];
        CK_ULONG length = sizeof sig;
        f->C_FindObjectsFinal(session);
        _exit(f->C_SignInit(session, &mechanism, key) == CKR_OK &&
                      f->C_Sign(session, data, 1, sig, &length) == CKR_OK
                  ? 0
                  : 5);
      }
      int status = 0;
      // Waiting inside the loop keeps to one child at a time. A child that blocks on a lock held
      // at the fork would keep the test waiting here.
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << i;
      signed_in_child += WEXITSTATUS(status) == 0;
    }
    stop.store(true);
    churn.join();
    EXPECT_EQ(signed_in_child, 40);
  });
}

// A libcrypto the module cannot use refuses the load with one line naming it and why; a file
// without keys never opens it.
TEST(Keys, AnUnusableLibcryptoRefusesTheLoad) {
  // The folders are made in the test process itself: the demo program is started as a process of
  // its own for each run, so nothing is loaded here and no fresh process is needed.
  key_folder with_key("class = CKO_PRIVATE_KEY\nkey = file:rsa.pem\n");
  key_folder without("class = CKO_DATA\n");
  const struct {
    const char *folder;
    std::string why;
  } cases[] = {
      {VESSA_OLD_LIBCRYPTO_DIR,
       "libcrypto.so.3 cannot be used: version 1010117f is older than 3.0"},
      {VESSA_EMPTY_LIBCRYPTO_DIR, "libcrypto.so.3 cannot be used: it has no OpenSSL_version_num"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    // The variables go in front of the command, so they reach only that command and not the test.
    // LD_LIBRARY_PATH makes the loader look in the case's folder first when the module asks for
    // libcrypto.so.3.
    const std::string env = std::string("VESSA_MOCK_SLOTS=fixed LD_LIBRARY_PATH='") + c.folder +
                            "' VESSA_MOCK_OBJECTS=";
    const command_output refused = run_output(
        env + "'" + with_key.file("objects.txt") + "' " + program_command(VESSA_DEMO_PATH), true);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(lines_of(refused.err).at(0), "vessa: VESSA_MOCK_OBJECTS=\"" +
                                               with_key.file("objects.txt") +
                                               "\": objects.txt:2: key: file:rsa.pem: " + c.why);
    // The same unusable library, but an objects file without a key. The demo must get its function
    // list and print no report, which shows that the library is touched only when a key needs it.
    const command_output fine = run_output(
        env + "'" + without.file("objects.txt") + "' " + program_command(VESSA_DEMO_PATH), true);
    EXPECT_NE(fine.out.find("C_GetFunctionList(&list) = CKR_OK\n"), std::string::npos)
        << fine.out << fine.err;
    EXPECT_EQ(fine.err.find("vessa: "), std::string::npos) << fine.err;
  }
}

// Without a key in the file the token's mechanisms are all there is, and the standard ones are
// the token's to refuse.
TEST(Keys, WithoutAKeyNothingChanges) {
  SKIP_WITHOUT_LIBCRYPTO();
  in_fresh_process([] {
    key_folder folder("class = CKO_DATA\nlabel = \"d\"\n");
    settings(folder.file("objects.txt"));
    keyed_token t;
    CK_ULONG count = 0;
    ASSERT_EQ(t.f->C_GetMechanismList(MOCK_SLOT_ONE_ID, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(t.f->C_GetMechanismList(MOCK_SLOT_ONE_ID, list.data(), &count), CKR_OK);
    EXPECT_EQ(list, (std::vector<CK_MECHANISM_TYPE>{CKM_MOCK_CAPITALIZE, CKM_MOCK_PREFIX}));
    CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
    // Handle 5 is one of the token's default keys. With keys in the file, a standard mechanism on
    // it is refused for the key's type; here the mechanism itself is unknown.
    EXPECT_EQ(t.f->C_SignInit(t.session, &m, 5), CKR_MECHANISM_INVALID);
  });
  in_fresh_process([] {
    key_folder folder(both_keys);
    settings(folder.file("objects.txt"));
    keyed_token t;
    CK_ULONG count = 0;
    ASSERT_EQ(t.f->C_GetMechanismList(MOCK_SLOT_ONE_ID, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    // Room for two where the list is longer: the call refuses and writes the full count back, the
    // same convention as for signatures.
    CK_ULONG short_count = 2;
    EXPECT_EQ(t.f->C_GetMechanismList(MOCK_SLOT_ONE_ID, list.data(), &short_count),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_count, count);
    ASSERT_EQ(t.f->C_GetMechanismList(MOCK_SLOT_ONE_ID, list.data(), &count), CKR_OK);
    EXPECT_EQ(list[0], CKM_MOCK_CAPITALIZE);
    // The token's own two mechanisms keep the first places, so the ones that come with the keys
    // start at index 2.
    EXPECT_EQ(list[2], CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_MECHANISM_INFO info;
    ASSERT_EQ(t.f->C_GetMechanismInfo(MOCK_SLOT_ONE_ID, CKM_ECDSA, &info), CKR_OK);
    // The sizes are in bits and span the supported curves, from P-256 to P-521.
    EXPECT_EQ(info.ulMinKeySize, 256u);
    EXPECT_EQ(info.ulMaxKeySize, 521u);
    EXPECT_EQ(info.flags,
              CKF_SIGN | CKF_VERIFY | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS);
    EXPECT_EQ(t.f->C_GetMechanismInfo(MOCK_SLOT_TWO_ID + 1, CKM_ECDSA, &info), CKR_SLOT_ID_INVALID);
  });
}
