// VESSA_MOCK_OBJECTS: the example file through the loaded module, the value forms and filled
// attributes through the parser, and every kind of bad file, whose one line on standard error is
// compared whole and whose objects never reach the token.
#include "objects.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "attrs.h"
#include "mock.h"
#include "standard-names.h"
#include "support.h"
#include "token.h"

namespace {

// VESSA_SOURCE_DIR must be a macro holding a string literal, since the path is joined to it by
// literal concatenation. The result points into the source tree, so the example is read in place
// and not copied to a scratch folder.
const std::string example = VESSA_SOURCE_DIR "/examples/objects/objects.txt";

// Gives the raw bytes of a CK_ULONG in the host's own order and size, which is the form numeric
// attributes have in memory. On a 64-bit little-endian host 2048 becomes 00 08 followed by six
// zero bytes. Expected values built this way compare directly with the string that read_attr or
// value_of returns.
std::string ulong_bytes(CK_ULONG value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// A scratch folder of files (name -> content; a name ending in '/' is a folder), removed at
// scope exit.
struct scratch_folder {
  // The map is walked in sorted key order, and a folder's name is a prefix of the names inside it,
  // so "sub/" is made before "sub/objects.txt" is opened. A file whose folder has no entry of its
  // own could not be created.
  explicit scratch_folder(const std::map<std::string, std::string> &files) {
    // mkdtemp writes the unique suffix into its argument, so the template has to be a writable
    // array and not a pointer to a literal.
    char name[] = "/tmp/vessa-objects-XXXXXX";
    path = mkdtemp(name);
    for (const auto &[file, content] : files) {
      const std::string full = path + "/" + file;
      if (file.back() == '/') {
        mkdir(full.c_str(), 0700);
        // Folders go to the front of the list and files to the back. The destructor walks it
        // backwards, so files go first and a folder is empty by the time it is removed.
        made.insert(made.begin(), full);
        continue;
      }
      FILE *out = fopen(full.c_str(), "wb");
      // The length comes from the string and not from a terminator, so a test file may hold NUL
      // bytes, as the DER ones do.
      fwrite(content.data(), 1, content.size(), out);
      fclose(out);
      made.push_back(full);
    }
  }
  // Only what the constructor made is removed here, and rmdir succeeds only on an empty folder. A
  // test that puts something else into the folder has to delete it before the scope ends, as the
  // FIFO test does.
  ~scratch_folder() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) remove(it->c_str());
    rmdir(path.c_str());
  }
  std::string path;
  std::vector<std::string> made;
};

// The token objects a search for CKA_TOKEN true finds, in handle order.
handles token_objects(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session) {
  // The default objects 2 to 6 do not show up in this search: the lists the tests expect from it
  // start at 101, even after login. Private objects are missing until the session has logged in,
  // so the same call can give three handles and later four.
  return find_all(f, session, {attr(CKA_TOKEN, &ck_true, 1)});
}

// The handles of every token object of the token linked into this binary.
handles linked_token_objects() {
  // This asks the linked token directly, with no search template and no login, so private objects
  // are listed too. The lambda captures nothing, which lets it convert to a plain function
  // pointer; the vector reaches it through the void pointer. Returning true keeps the walk going.
  handles seen;
  mock_module_enumerate_objects(
      0,
      [](CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *, void *all) {
        static_cast<handles *>(all)->push_back(handle);
        return true;
      },
      &seen);
  // Sorting makes the result independent of the order in which the token walks its objects, so
  // tests can compare it with a literal list.
  std::sort(seen.begin(), seen.end());
  return seen;
}

// Prepares the environment for a load, so it has to run before the module is loaded. The other
// three settings are cleared because one inherited from the caller's shell would change handles or
// standard error. A test that wants one of them must set it after this call. An empty string is
// stored as an empty setting, which differs from nullptr, where the variable is removed.
void set_objects(const char *value) {
  unsetenv("VESSA_MOCK_SLOTS");
  unsetenv("VESSA_MOCK_TRACE");
  unsetenv("VESSA_MOCK_FAIL");
  if (value != nullptr)
    setenv("VESSA_MOCK_OBJECTS", value, 1);
  else
    unsetenv("VESSA_MOCK_OBJECTS");
}

}  // namespace

// In a fresh process the file's objects follow the defaults in file order as 101 to 104, each
// attribute as written, the certificate's names from its DER; every C_Initialize adds them
// again, and one that fails adds nothing.
TEST(ObjectsFile, ExampleReadsBackAsWritten) {
  if (const char *why = libcrypto_skip_reason()) GTEST_SKIP() << why;  // the example's keys
  // The handles checked below hold only in a process where nothing has drawn on the token's handle
  // counter yet, hence the fresh process.
  in_fresh_process([] {
    set_objects(example.c_str());
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    // Sessions and objects draw on one counter: the four objects took 101 to 104 during
    // C_Initialize, so the first session is 105.
    EXPECT_EQ(session, 105u);
    // The private key is private: hidden until login.
    EXPECT_EQ(token_objects(f, session), (handles{101, 103, 104}));
    ASSERT_EQ(login_with(f, session, "plum"), CKR_OK);
    // Login adds 102 to the view, and the numbering is unchanged, because the handle was assigned
    // at initialisation and was merely hidden.
    EXPECT_EQ(token_objects(f, session), (handles{101, 102, 103, 104}));
    // The defaults are where they were.
    EXPECT_EQ(read_attr(f, session, 2, CKA_LABEL), "TEST LABEL");

    const std::string der = read_file(VESSA_SOURCE_DIR "/examples/objects/cert.der");
    // Stops the test before any byte comparison if the certificate on disk is not the expected
    // one, so that a changed example file fails here with a plain size and not in a long binary
    // difference.
    ASSERT_EQ(der.size(), 808u);
    // The one-byte values are built from a count and a character. A string made from the literal
    // "\0" would stop at the terminator and come out empty, which is a different value from a
    // false CK_BBOOL.
    const std::string t(1, '\1'), no(1, '\0'), id("\x01\xa2", 2);
    struct expect {
      CK_OBJECT_HANDLE object;
      CK_ATTRIBUTE_TYPE type;
      std::string value;
    };
    // Values that are written in the example or taken whole from its files. The serial number is a
    // complete DER element and not just its digits: tag 02, length 03, then the three bytes 1a 2b
    // 3c. Attributes that need a comparison with each other, such as the names and the modulus,
    // are checked after the loop.
    const expect expected[] = {
        {101, CKA_CLASS, ulong_bytes(CKO_CERTIFICATE)},
        {101, CKA_CERTIFICATE_TYPE, ulong_bytes(CKC_X_509)},
        {101, CKA_LABEL, "test cert"},
        {101, CKA_ID, id},
        {101, CKA_VALUE, der},
        {101, CKA_TOKEN, t},
        {101, CKA_SERIAL_NUMBER, std::string("\x02\x03\x1a\x2b\x3c", 5)},
        {102, CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
        {102, CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
        {102, CKA_LABEL, "test key"},
        {102, CKA_ID, id},
        {102, CKA_PRIVATE, t},
        {102, CKA_SENSITIVE, t},
        {102, CKA_EXTRACTABLE, no},
        {102, CKA_SIGN, t},
        {102, CKA_DECRYPT, t},
        {102, CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3)},
        {102, CKA_TOKEN, t},
        {103, CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
        {103, CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
        {103, CKA_ID, id},
        {103, CKA_MODULUS_BITS, ulong_bytes(2048)},
        {103, CKA_VERIFY, t},
        {103, CKA_ENCRYPT, t},
        {104, CKA_CLASS, ulong_bytes(CKO_DATA)},
        {104, CKA_LABEL, "test data"},
        {104, CKA_APPLICATION, "vessa example"},
        {104, CKA_VALUE, "Hello from the objects file!"},
        {104, CKA_TOKEN, t},
    };
    for (const expect &e : expected) {
      // The handle and the attribute number appear in a failure message, since the loop would
      // otherwise report the same source line for any of the entries.
      SCOPED_TRACE(testing::Message() << e.object << " " << e.type);
      EXPECT_EQ(read_attr(f, session, e.object, e.type), e.value);
    }
    // Self-signed: issuer and subject are the one Name, a whole element of the certificate.
    const std::string subject = read_attr(f, session, 101, CKA_SUBJECT);
    EXPECT_EQ(read_attr(f, session, 101, CKA_ISSUER), subject);
    ASSERT_GT(subject.size(), 2u);
    // 0x30 is the DER tag of a SEQUENCE, so the attribute holds the Name with its header and not
    // only the content.
    EXPECT_EQ(subject[0], '\x30');
    // In the short form the second byte is the content length, and the header adds two bytes. The
    // cast through unsigned char avoids a negative value where char is signed. The check works for
    // content below 128 bytes; a longer Name would use the long form and need another calculation.
    EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(subject[1])) + 2, subject.size());
    EXPECT_NE(subject.find("vessa test cert"), std::string::npos);
    EXPECT_NE(der.find(subject), std::string::npos);
    // Both keys carry the certificate's own modulus.
    const std::string modulus = read_attr(f, session, 102, CKA_MODULUS);
    // 256 bytes are exactly 2048 bits, so the value is the bare number, without the leading zero
    // byte that DER puts before an integer whose top bit is set. This agrees with the
    // CKA_MODULUS_BITS of 2048 expected for object 103.
    EXPECT_EQ(modulus.size(), 256u);
    EXPECT_EQ(read_attr(f, session, 103, CKA_MODULUS), modulus);
    EXPECT_NE(der.find(modulus), std::string::npos);
    // The key file fills what a careful token gives its keys, and nothing more.
    EXPECT_EQ(read_attr(f, session, 103, CKA_PRIVATE), no);
    // The block says the key is not extractable, and this attribute is filled to match that.
    EXPECT_EQ(read_attr(f, session, 102, CKA_NEVER_EXTRACTABLE), t);
    // read_attr reports a failed read as the error's name in angle brackets, so this proves that
    // the attribute is absent and not merely empty.
    EXPECT_EQ(read_attr(f, session, 103, CKA_URL), "<CKR_ATTRIBUTE_TYPE_INVALID>");

    {
      // The inner scope limits the capture of standard error to the repeated C_Initialize and its
      // one line.
      stderr_capture err;
      EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
      EXPECT_EQ(err.text(), "vessa: C_Initialize called twice for same process\n");
    }
    // The refused C_Initialize must not have added the file's objects a second time; if it had,
    // handles above 105 would appear here.
    EXPECT_EQ(token_objects(f, session), (handles{101, 102, 103, 104}));
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);

    // The handle counter goes on: a second initialisation adds them again after 105.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    // The counter stood at 105 after the first session, so the four objects become 106 to 109 and
    // the new session 110.
    EXPECT_EQ(session, 110u);
    // 107 is the private key. Login does not outlast C_Finalize, so it is hidden again in this
    // session.
    EXPECT_EQ(token_objects(f, session), (handles{106, 108, 109}));
    EXPECT_EQ(read_attr(f, session, 106, CKA_LABEL), "test cert");
    EXPECT_EQ(read_attr(f, session, 109, CKA_LABEL), "test data");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// Whoever else calls meanwhile never finds the token initialised without the file's objects.
TEST(ObjectsFile, NoCallSeesTheTokenWithoutThem) {
  if (const char *why = libcrypto_skip_reason()) GTEST_SKIP() << why;  // the example's keys
  in_fresh_process([] {
    set_objects(example.c_str());
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    // The flag and both counters are shared between the watcher and the thread that initialises,
    // so they are atomic. seen counts completed searches, short_of those that found an unexpected
    // number of objects.
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0}, short_of{0};
    // The watcher opens sessions in a tight loop while the other thread initialises and finalises.
    // Failing calls are normal here, because the token is often not initialised; such rounds are
    // dropped and do not count as observations.
    std::thread watcher([&] {
      while (!stop.load()) {
        CK_SESSION_HANDLE session = 0;
        if (f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
          continue;
        CK_ATTRIBUTE tmpl = attr(CKA_TOKEN, &ck_true, 1);
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 0;
        // A finalisation may fall between any two calls. A sample therefore counts only when both
        // the start of the search and the search itself succeed, otherwise a count of 0 could be
        // mistaken for missing objects.
        if (f->C_FindObjectsInit(session, &tmpl, 1) == CKR_OK &&
            f->C_FindObjects(session, found, 8, &count) == CKR_OK) {
          seen++;
          // Three and not four, because the watcher does not log in and the private key stays
          // hidden. The array has room for eight handles, so a surplus would show as well as a
          // shortage.
          if (count != 3) short_of++;
        }
        f->C_CloseSession(session);
      }
    });
    // At least 300 rounds are run, and more until the watcher has made 50 complete searches.
    // Without the second condition a slow or single-core machine could finish the loop with hardly
    // anything observed.
    for (int i = 0; i < 300 || seen.load() < 50; i++) {
      ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
      // Until the watcher has looked often enough, leave it a moment now and then: under
      // valgrind, which runs one thread at a time, it would otherwise never find a window.
      if (seen.load() < 50 && i % 4 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
      // An upper bound for a watcher that never gets its 50 searches: the loop ends, and the check
      // on seen below then fails instead of the test running forever.
      if (i > 100000) break;
    }
    // The flag must be set before the join, since the watcher leaves its loop on nothing else.
    stop = true;
    watcher.join();
    EXPECT_GE(seen.load(), 50);
    EXPECT_EQ(short_of.load(), 0);
  });
}

namespace {

// Files for the parser's reader: name -> content, or absent.
using files = std::map<std::string, std::string>;

// The reader callback for objects_parse, working on a map instead of the disk. The context is the
// map itself; it is only read here, although the callers have to cast away const to pass it. On
// success the caller receives a malloc'd buffer and its length, on failure a reason in why and
// false. The one byte more than the content keeps the allocation above zero for an empty file.
bool read_from_map(void *context, const char *path, unsigned char **data, size_t *length, char *why,
                   size_t why_size) {
  const files &all = *static_cast<const files *>(context);
  const auto it = all.find(path);
  if (it == all.end()) {
    snprintf(why, why_size, "cannot be read: No such file or directory");
    return false;
  }
  *data = static_cast<unsigned char *>(malloc(it->second.size() + 1));
  memcpy(*data, it->second.data(), it->second.size());
  *length = it->second.size();
  return true;
}

// Searches an attribute array that ends with an entry of type CKA_INVALID; without that entry the
// loop would run past the end. The text "<absent>" keeps a missing attribute apart from one that
// is present with length zero, which gives an empty string. Several tests depend on that
// difference.
std::string value_of(const CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) {
  for (; attrs->type != CKA_INVALID; attrs++) {
    if (attrs->type == type)
      return std::string(static_cast<const char *>(attrs->pValue), attrs->ulValueLen);
  }
  return "<absent>";
}

// The smallest certificate these tests parse, put together at static initialisation. Its parts
// have to stay in this order, because the serial number, issuer and subject are told apart by
// position. The two names differ in their last byte, 41 and 42, so a mix-up of issuer and subject
// would be noticed. The table of bad files uses this string in its own initialiser, so the
// definition must remain above it in the file.
const std::string tiny_der = [] {
  // SEQUENCE { SEQUENCE { [0] { INTEGER 2 }, INTEGER 5, SEQUENCE {}, issuer, SEQUENCE {},
  // subject, SEQUENCE {} }, SEQUENCE {}, BIT STRING {0} }
  const std::string issuer("\x30\x03\x31\x01\x41", 5), subject("\x30\x03\x31\x01\x42", 5);
  std::string tbs = std::string("\xa0\x03\x02\x01\x02", 5) + std::string("\x02\x01\x05", 3) +
                    std::string("\x30\x00", 2) + issuer + std::string("\x30\x00", 2) + subject +
                    std::string("\x30\x00", 2);
  // The content is 5 + 3 + 2 + 5 + 2 + 5 + 2 = 24 bytes, so the header is 30 18 and the element 26
  // bytes long. One length byte is enough only while the content stays below 128 bytes.
  tbs = std::string(1, '\x30') + std::string(1, static_cast<char>(tbs.size())) + tbs;
  // 26 + 2 + 3 gives 31 bytes of body and 33 bytes in all. The error texts expected for damaged
  // certificates quote these sizes: 32 bytes once the last one is cut off, and byte 33 for the
  // first byte after the end.
  std::string body = tbs + std::string("\x30\x00", 2) + std::string("\x03\x01\x00", 3);
  return std::string(1, '\x30') + std::string(1, static_cast<char>(body.size())) + body;
}();

}  // namespace

// Each value form gives the bytes it stands for.
TEST(ObjectsParse, ValueForms) {
  // The base64 group AP8t decodes to 00 ff 2d, the same three bytes as raw.bin, so the PEM and the
  // raw file must give equal values. QQ== decodes to the single byte 41. Between them the PEM
  // files cover CRLF, trailing blank lines, leading spaces and a missing final newline.
  const files given = {
      {"raw.bin", std::string("\x00\xff-", 3)},
      {"text.pem", "-----BEGIN THING-----\r\nAP8t\n-----END THING-----\n\n"},
      {"pad.pem", "  -----BEGIN X-----\nQQ==\n-----END X-----"},
  };
  struct form {
    const char *line;
    CK_ATTRIBUTE_TYPE type;
    std::string value;
  };
  // How a value is read depends on the attribute's type and not on how the name was written: 0x2
  // is CKA_PRIVATE and takes true, 3 is CKA_LABEL and takes text. A type without a name takes
  // bytes. Empty text and hex: without digits are valid and give a present attribute of length
  // zero. In the mechanism list commas and blanks both separate, and a lone comma is an empty
  // list.
  const form forms[] = {
      {"label = \"a \\\"b\\\" \\\\ \\x41\\x7e\"", CKA_LABEL, "a \"b\" \\ A~"},
      {"CKA_LABEL=\"\"", CKA_LABEL, ""},
      {"label = \"caf\xc3\xa9 # not a comment\"", CKA_LABEL, "caf\xc3\xa9 # not a comment"},
      {"id = hex:01A2ff", CKA_ID, std::string("\x01\xa2\xff", 3)},
      {"id = hex:", CKA_ID, ""},
      {"value = file:raw.bin", CKA_VALUE, std::string("\x00\xff-", 3)},
      {"value = file:text.pem", CKA_VALUE, std::string("\x00\xff-", 3)},
      {"value = file:pad.pem", CKA_VALUE, "A"},
      {"key-type = rsa", CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
      {"key-type = CKK_EC", CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
      {"key-type = 0x80000001", CKA_KEY_TYPE, ulong_bytes(0x80000001)},
      {"modulus-bits = 18446744073709551615", CKA_MODULUS_BITS, ulong_bytes(~0UL)},
      {"modulus-bits = 0xFFFFFFFFFFFFFFFF", CKA_MODULUS_BITS, ulong_bytes(~0UL)},
      {"key-gen-mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN", CKA_KEY_GEN_MECHANISM,
       ulong_bytes(CKM_RSA_PKCS_KEY_PAIR_GEN)},
      {"certificate-category = authority", CKA_CERTIFICATE_CATEGORY,
       ulong_bytes(CK_CERTIFICATE_CATEGORY_AUTHORITY)},
      {"trust-server-auth = CKT_NSS_TRUSTED_DELEGATOR", CKA_TRUST_SERVER_AUTH,
       ulong_bytes(CKT_NSS_TRUSTED_DELEGATOR)},
      {"sign = false", CKA_SIGN, std::string(1, '\0')},
      {"\tCKA_SIGN\t=\ttrue\t", CKA_SIGN, std::string(1, '\1')},
      {"allowed-mechanisms = CKM_RSA_PKCS, 0x80000001 CKM_SHA256", CKA_ALLOWED_MECHANISMS,
       ulong_bytes(CKM_RSA_PKCS) + ulong_bytes(0x80000001) + ulong_bytes(CKM_SHA256)},
      {"allowed-mechanisms = ,", CKA_ALLOWED_MECHANISMS, ""},
      // Every name of the header, aliases too, beside the tables' own; any type by number.
      {"CKA_EC_PARAMS = hex:0608", CKA_EC_PARAMS, std::string("\x06\x08", 2)},
      {"CKA_DESTROYABLE = false", CKA_DESTROYABLE, std::string(1, '\0')},
      {"CKA_COPYABLE = true", CKA_COPYABLE, std::string(1, '\1')},
      {"key-type = CKK_ECDSA", CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
      {"key-type = CKK_SHA256_HMAC", CKA_KEY_TYPE, ulong_bytes(CKK_SHA256_HMAC)},
      {"allowed-mechanisms = CKM_AES_GCM CKM_SHA224_RSA_PKCS", CKA_ALLOWED_MECHANISMS,
       ulong_bytes(CKM_AES_GCM) + ulong_bytes(CKM_SHA224_RSA_PKCS)},
      {"CKA_NAME_HASH_ALGORITHM = CKM_SHA256", CKA_NAME_HASH_ALGORITHM, ulong_bytes(CKM_SHA256)},
      {"CKA_HW_FEATURE_TYPE = CKH_CLOCK", CKA_HW_FEATURE_TYPE, ulong_bytes(CKH_CLOCK)},
      {"CKA_CERTIFICATE_CATEGORY = CK_CERTIFICATE_CATEGORY_TOKEN_USER", CKA_CERTIFICATE_CATEGORY,
       ulong_bytes(CK_CERTIFICATE_CATEGORY_TOKEN_USER)},
      {"CKA_JAVA_MIDP_SECURITY_DOMAIN = CK_SECURITY_DOMAIN_OPERATOR", CKA_JAVA_MIDP_SECURITY_DOMAIN,
       ulong_bytes(CK_SECURITY_DOMAIN_OPERATOR)},
      {"CKA_OTP_FORMAT = CK_OTP_FORMAT_BINARY", CKA_OTP_FORMAT, ulong_bytes(CK_OTP_FORMAT_BINARY)},
      {"0x80001234 = hex:00ff", 0x80001234, std::string("\x00\xff", 2)},
      {"3 = \"by number\"", CKA_LABEL, "by number"},
      {"0x2 = true", CKA_PRIVATE, std::string(1, '\1')},
      {"0x121 = 2048", CKA_MODULUS_BITS, ulong_bytes(2048)},
  };
  for (const form &f : forms) {
    SCOPED_TRACE(f.line);
    // Each form stands as the second line of a one-object file. The class line ends in CRLF and
    // the tested line in LF, so both line endings are accepted within one file.
    const std::string text = std::string("class = CKO_DATA\r\n") + f.line + "\n";
    objects_list list;
    char why[512] = "";
    // A failed parse leaves the test at once, because list may be used and freed only after
    // success. The message in why becomes part of the failure report.
    ASSERT_TRUE(objects_parse(text.data(), text.size(), "objects.txt", read_from_map,
                              const_cast<files *>(&given), &list, why, sizeof why))
        << why;
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(value_of(list.objects[0], f.type), f.value);
    // The list owns its objects, and a new one is filled on every pass, so it is released inside
    // the loop.
    objects_free(&list);
  }
}

// What the parser adds: CKA_TOKEN, and for a certificate its type and, from an X.509 value, the
// serial number, issuer and subject it leaves out. Blank and comment lines never end up in an
// object; objects stay in file order.
TEST(ObjectsParse, FillsWhatTheBlockLeavesOut) {
  const files given = {{"tiny.der", tiny_der}};
  // Five blocks. A comment line inside a block does not end it, but a line of only blanks and a
  // tab does, which is what separates the first two certificates. Attributes may come in any order
  // after the class. The last line has no newline and must still count as an object.
  const std::string text =
      "# a comment\n\n\n"
      "class = certificate\n"
      "  # a comment inside the object\n"
      "value = file:tiny.der\n"
      "   \t\n"
      "class = certificate\n"
      "subject = \"mine\"\n"
      "token = true\n"
      "value = file:tiny.der\n"
      "\n"
      "class = certificate\n"
      "certificate-type = CKC_X_509_ATTR_CERT\n"
      "value = \"not DER\"\n"
      "\n"
      "class = CKO_CERTIFICATE\n"
      "\n"
      "class = data";
  objects_list list;
  char why[512] = "";
  ASSERT_TRUE(objects_parse(text.data(), text.size(), "objects.txt", read_from_map,
                            const_cast<files *>(&given), &list, why, sizeof why))
      << why;
  ASSERT_EQ(list.count, 5u);
  const std::string t(1, '\1');
  CK_ATTRIBUTE *one = list.objects[0];
  // The 7 are class, value, token, certificate type, serial number, issuer and subject. The other
  // 16 are five storage defaults and eleven certificate defaults.
  EXPECT_EQ(vessa_attrs_count(one), 23u);  // 7 and the class's defaults (below)
  EXPECT_EQ(value_of(one, CKA_TOKEN), t);
  EXPECT_EQ(value_of(one, CKA_CERTIFICATE_TYPE), ulong_bytes(CKC_X_509));
  // The element is stored with its tag and length, as it stands in the certificate, and not as the
  // number 5 alone.
  EXPECT_EQ(value_of(one, CKA_SERIAL_NUMBER), std::string("\x02\x01\x05", 3));
  EXPECT_EQ(value_of(one, CKA_ISSUER), std::string("\x30\x03\x31\x01\x41", 5));
  EXPECT_EQ(value_of(one, CKA_SUBJECT), std::string("\x30\x03\x31\x01\x42", 5));
  // A given attribute is kept as given.
  EXPECT_EQ(value_of(list.objects[1], CKA_SUBJECT), "mine");
  // Still 23: the subject and the CKA_TOKEN given in the block take the place of the ones that
  // would be filled in and do not stand beside them.
  EXPECT_EQ(vessa_attrs_count(list.objects[1]), 23u);
  // Not X.509: nothing walked, and only the defaults of every certificate.
  EXPECT_EQ(vessa_attrs_count(list.objects[2]), 14u);
  // The subject is a default of X.509 certificates only, so here it is missing altogether. For an
  // X.509 certificate without a value the same attribute exists and is empty.
  EXPECT_EQ(value_of(list.objects[2], CKA_SUBJECT), "<absent>");
  // No value: the type, CKA_TOKEN and the defaults, an empty subject among them.
  EXPECT_EQ(vessa_attrs_count(list.objects[3]), 22u);
  // An empty string from value_of means that the attribute is present with length zero; a missing
  // one would give "<absent>".
  EXPECT_EQ(value_of(list.objects[3], CKA_SUBJECT), "");
  // Class, six storage attributes and three of a data object: application, object id and value.
  EXPECT_EQ(vessa_attrs_count(list.objects[4]), 10u);
  EXPECT_EQ(value_of(list.objects[4], CKA_CLASS), ulong_bytes(CKO_DATA));
  objects_free(&list);
}

// Each class gets the standard's defaults for what it leaves out, and what a block gives wins;
// classes without such defaults get CKA_TOKEN alone.
TEST(ObjectsParse, EachClassGetsItsDefaults) {
  const std::string f(1, '\0'), t(1, '\1'), none;
  // The key has no known generation mechanism, and PKCS #11 expresses that with this special
  // number and not with an empty value.
  const std::string unavailable = ulong_bytes(CK_UNAVAILABLE_INFORMATION);
  struct expected {
    CK_ATTRIBUTE_TYPE type;
    std::string value;
  };
  // The defaults shared by the classes that are stored objects; the blocks below add the class's
  // own group to them. CKA_TOKEN is listed here although classes without other defaults get it
  // too.
  const std::vector<expected> storage = {{CKA_TOKEN, t},      {CKA_PRIVATE, f},
                                         {CKA_MODIFIABLE, t}, {CKA_LABEL, none},
                                         {CKA_COPYABLE, t},   {CKA_DESTROYABLE, t}};
  // The defaults common to the key classes. Domain parameters are not keys in this sense: of this
  // group they get CKA_LOCAL alone.
  const std::vector<expected> key = {{CKA_ID, none},       {CKA_START_DATE, none},
                                     {CKA_END_DATE, none}, {CKA_DERIVE, f},
                                     {CKA_LOCAL, f},       {CKA_KEY_GEN_MECHANISM, unavailable}};
  struct block {
    const char *text;
    std::vector<std::vector<expected>> wanted;  // each group in full
    size_t count;                               // attributes in all
  };
  // The count is what the block gives plus what the parser adds. For the RSA public key that is
  // class and key type, 6 storage, 6 key and 7 public key attributes, 21 in all. The private key
  // given without a key type has 25, one fewer than the RSA private key. The OTP key lists only
  // two attributes of its own group, so there the count alone covers the rest.
  const block blocks[] = {
      {"class = data\n",
       {storage, {{CKA_APPLICATION, none}, {CKA_OBJECT_ID, none}, {CKA_VALUE, none}}},
       10},
      {"class = certificate\n",
       {storage,
        {{CKA_CERTIFICATE_TYPE, ulong_bytes(CKC_X_509)},
         {CKA_TRUSTED, f},
         {CKA_CERTIFICATE_CATEGORY, ulong_bytes(0)},
         {CKA_START_DATE, none},
         {CKA_END_DATE, none},
         {CKA_PUBLIC_KEY_INFO, none},
         {CKA_SUBJECT, none},
         {CKA_ID, none},
         {CKA_ISSUER, none},
         {CKA_SERIAL_NUMBER, none},
         {CKA_URL, none},
         {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, none},
         {CKA_HASH_OF_ISSUER_PUBLIC_KEY, none},
         {CKA_JAVA_MIDP_SECURITY_DOMAIN, ulong_bytes(0)},
         {CKA_NAME_HASH_ALGORITHM, ulong_bytes(CKM_SHA_1)}}},
       22},
      {"class = public-key\nkey-type = rsa\n",
       {storage,
        key,
        {{CKA_SUBJECT, none},
         {CKA_ENCRYPT, f},
         {CKA_VERIFY, f},
         {CKA_VERIFY_RECOVER, f},
         {CKA_WRAP, f},
         {CKA_TRUSTED, f},
         {CKA_PUBLIC_KEY_INFO, none}}},
       21},
      {"class = private-key\nkey-type = rsa\n",
       {storage,
        key,
        {{CKA_SUBJECT, none},
         {CKA_SENSITIVE, f},
         {CKA_DECRYPT, f},
         {CKA_SIGN, f},
         {CKA_SIGN_RECOVER, f},
         {CKA_UNWRAP, f},
         {CKA_EXTRACTABLE, t},
         {CKA_WRAP_WITH_TRUSTED, f},
         {CKA_ALWAYS_AUTHENTICATE, f},
         {CKA_PUBLIC_KEY_INFO, none},
         {CKA_ALWAYS_SENSITIVE, f},
         {CKA_NEVER_EXTRACTABLE, f}}},
       26},
      // Given values win, and what a key has always been follows what it is.
      {"class = private-key\nsensitive = true\nextractable = false\nprivate = true\n"
       "label = \"mine\"\nCKA_DESTROYABLE = false\n",
       {{{CKA_PRIVATE, t},
         {CKA_LABEL, "mine"},
         {CKA_DESTROYABLE, f},
         {CKA_SENSITIVE, t},
         {CKA_EXTRACTABLE, f},
         {CKA_ALWAYS_SENSITIVE, t},
         {CKA_NEVER_EXTRACTABLE, t}}},
       25},
      {"class = secret-key\nkey-type = CKK_AES\n",
       {storage,
        key,
        {{CKA_SENSITIVE, f},
         {CKA_ENCRYPT, f},
         {CKA_DECRYPT, f},
         {CKA_SIGN, f},
         {CKA_VERIFY, f},
         {CKA_WRAP, f},
         {CKA_UNWRAP, f},
         {CKA_EXTRACTABLE, t},
         {CKA_WRAP_WITH_TRUSTED, f},
         {CKA_TRUSTED, f},
         {CKA_ALWAYS_SENSITIVE, f},
         {CKA_NEVER_EXTRACTABLE, f}}},
       26},
      {"class = CKO_OTP_KEY\n", {storage, key, {{CKA_SENSITIVE, f}, {CKA_TRUSTED, f}}}, 25},
      {"class = CKO_DOMAIN_PARAMETERS\nkey-type = CKK_DSA\n", {storage, {{CKA_LOCAL, f}}}, 9},
      {"class = CKO_HW_FEATURE\nCKA_HW_FEATURE_TYPE = CKH_CLOCK\n", {{{CKA_TOKEN, t}}}, 3},
      {"class = 0x80000001\n", {{{CKA_TOKEN, t}}}, 2},
  };
  for (const block &b : blocks) {
    SCOPED_TRACE(b.text);
    objects_list list;
    char why[512] = "";
    // No reader is passed, which is fine because none of these blocks has a file: value.
    ASSERT_TRUE(objects_parse(b.text, strlen(b.text), "objects.txt", nullptr, nullptr, &list, why,
                              sizeof why))
        << why;
    ASSERT_EQ(list.count, 1u);
    for (const auto &group : b.wanted) {
      for (const expected &e : group) {
        // Only for the failure message: the attribute's name is easier to find in the table than
        // its number.
        std::string shown = vessa_standard_name("CKA_", e.type);
        EXPECT_EQ(value_of(list.objects[0], e.type), e.value) << shown;
      }
    }
    // The groups prove that the expected attributes are there; this count proves that nothing else
    // was added.
    EXPECT_EQ(vessa_attrs_count(list.objects[0]), b.count);
    objects_free(&list);
  }
}

// defaults = none leaves the five default objects out at every C_Initialize: the token holds the
// file's objects alone, and the default handles are gone.
TEST(ObjectsFile, DefaultsNoneLeavesTheDefaultObjectsOut) {
  in_fresh_process([] {
    const files given = {
        {"objects.txt", "# only mine\ndefaults = none\n\nclass = data\nlabel = \"mine\"\n"}};
    // The folder is made and removed within the child process here, and it must outlive the load,
    // which reads the objects file.
    const scratch_folder folder(given);
    set_objects((folder.path + "/objects.txt").c_str());
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    // Two rounds, because the defaults have to be left out again by the second C_Initialize and
    // not only by the first.
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
      CK_SESSION_HANDLE session = 0;
      ASSERT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                CKR_OK);
      // An empty template matches without regard to attributes, so unlike token_objects this
      // search would also show default objects.
      const handles found = find_all(f, session, {});
      ASSERT_EQ(found.size(), 1u);
      // Only a lower bound is checked, because the handle counter goes on from round to round and
      // the second round's object gets a higher number than the first's.
      EXPECT_GE(found[0], 101u);
      char label[8] = "";
      CK_ATTRIBUTE get = attr(CKA_LABEL, label, sizeof label);
      ASSERT_EQ(f->C_GetAttributeValue(session, found[0], &get, 1), CKR_OK);
      // The label comes back without a terminator, so its length has to be taken from ulValueLen.
      EXPECT_EQ(std::string(label, get.ulValueLen), "mine");
      // The default handles are also tried one by one, so the test does not rest on the search
      // alone: an object that a search leaves out could still answer to its handle.
      for (CK_OBJECT_HANDLE gone :
           {MOCK_DATA_OBJECT, MOCK_PRIVATE_KEY_CAPITALIZE, MOCK_PUBLIC_KEY_CAPITALIZE,
            MOCK_PRIVATE_KEY_PREFIX, MOCK_PUBLIC_KEY_PREFIX}) {
        CK_ULONG size = 0;
        EXPECT_EQ(f->C_GetObjectSize(session, gone, &size), CKR_OBJECT_HANDLE_INVALID) << gone;
      }
      ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
  });
}

namespace {

// One case of the table below: the files to create, which of them is loaded, and the exact
// message. The folder's random path is not known when the table is built, so the message is kept
// without the prefix and the test adds it.
struct bad_file {
  const char *name;
  files given;         // the folder's files; the objects file is objects.txt unless named
  const char *target;  // the file VESSA_MOCK_OBJECTS names, within the folder
  std::string why;     // after "vessa: VESSA_MOCK_OBJECTS=\"PATH\": "
};

// Builds the large files from one block of text. The number of lines per block decides which line
// number an error must name.
std::string repeated(const std::string &text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += text;
  return out;
}

const std::string good = "class = data\nlabel = \"fine\"\n\n";

// 16 data objects whose values total the limit exactly: each counts its class, the CKA_TOKEN it
// is given and the four one-byte defaults of a storage object (CKA_PRIVATE, CKA_MODIFIABLE,
// CKA_COPYABLE, CKA_DESTROYABLE; the others are empty) besides its value; the first 15 values are
// the 1 MiB file big, the last is the file last of this many bytes.
const std::string at_the_value_limit =
    repeated("class = data\nvalue = file:big\n\n", 15) + "class = data\nvalue = file:last\n";
// With an 8-byte class and 1-byte booleans each object costs 13 bytes besides its value, 208 for
// the 16 objects. The last file is therefore 16777216 - 15 * 1048576 - 208 = 1048368 bytes long,
// which is still below the limit for a single file.
constexpr size_t last_at_the_value_limit = OBJECTS_MAX_VALUE_BYTES - 15 * OBJECTS_MAX_FILE_BYTES -
                                           16 * (sizeof(CK_OBJECT_CLASS) + 5 * sizeof(CK_BBOOL));

const bad_file bad_files[] = {
    {"missing file", {}, "objects.txt", "cannot be read: No such file or directory"},
    {"a folder", {{"objects.txt/", ""}}, "objects.txt", "is not a regular file"},
    {"file too large",
     {{"objects.txt", std::string(OBJECTS_MAX_FILE_BYTES + 1, '\n')}},
     "objects.txt",
     "is larger than 1048576 bytes"},
    {"unknown attribute",
     {{"objects.txt", good + "class = data\nCKA_LABLE = \"x\"\n"}},
     "objects.txt",
     "objects.txt:5: no attribute CKA_LABLE (not a CKA_ name or nick, nor a number)"},
    {"name with outside bytes",
     {{"objects.txt",
       "class = data\nlab\xff\x01"
       "el = \"x\"\n"}},
     "objects.txt",
     "objects.txt:2: control byte \\x01 in the line"},
    {"a DEL byte in a value",
     {{"objects.txt", "class = data\nlabel = \"a\x7f\"\n"}},
     "objects.txt",
     "objects.txt:2: control byte \\x7f in the line"},
    {"name with a high byte",
     {{"objects.txt",
       "class = data\nlab\xff"
       "el = \"x\"\n"}},
     "objects.txt",
     "objects.txt:2: no attribute lab\\xffel (not a CKA_ name or nick, nor a number)"},
    {"not NAME = VALUE",
     {{"objects.txt", "class = data\nlabel \"x\"\n"}},
     "objects.txt",
     "objects.txt:2: \"label \\x22x\\x22\" is not NAME = VALUE"},
    {"no value",
     {{"objects.txt", "class = data\nlabel =   \n"}},
     "objects.txt",
     "objects.txt:2: CKA_LABEL has no value"},
    {"boolean",
     {{"objects.txt", "class = data\nsign = yes\n"}},
     "objects.txt",
     "objects.txt:2: CKA_SIGN wants true or false, not \"yes\""},
    {"constant of no table",
     {{"objects.txt", "class = CKK_RSA\n"}},
     "objects.txt",
     "objects.txt:1: CKA_CLASS wants a number or a CKO_ name, not \"CKK_RSA\""},
    {"number too large",
     {{"objects.txt", "class = data\nvalue-len = 18446744073709551616\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE_LEN wants a number, not \"18446744073709551616\""},
    {"hex number too long",
     {{"objects.txt", "class = 0x10000000000000000\n"}},
     "objects.txt",
     "objects.txt:1: CKA_CLASS wants a number or a CKO_ name, not \"0x10000000000000000\""},
    {"bare word for bytes",
     {{"objects.txt", "class = data\nlabel = fine\n"}},
     "objects.txt",
     "objects.txt:2: CKA_LABEL wants \"text\", hex:DIGITS or file:PATH, not \"fine\""},
    {"open text",
     {{"objects.txt", "class = data\nlabel = \"fine\n"}},
     "objects.txt",
     "objects.txt:2: CKA_LABEL: the text has no closing quote"},
    {"text after the quote",
     {{"objects.txt", "class = data\nlabel = \"a\" b\n"}},
     "objects.txt",
     "objects.txt:2: CKA_LABEL: \" b\" after the closing quote"},
    {"unknown escape",
     {{"objects.txt", "class = data\nlabel = \"a\\n\"\n"}},
     "objects.txt",
     "objects.txt:2: CKA_LABEL: unknown escape \\x5cn (only \\\", \\\\ and \\xNN)"},
    {"short escape",
     {{"objects.txt", "class = data\nlabel = \"\\x4\"\n"}},
     "objects.txt",
     "objects.txt:2: CKA_LABEL: unknown escape \\x5cx (only \\\", \\\\ and \\xNN)"},
    {"odd hex",
     {{"objects.txt", "class = data\nid = hex:012\n"}},
     "objects.txt",
     "objects.txt:2: CKA_ID: an odd number of hex digits"},
    {"bad hex digit",
     {{"objects.txt", "class = data\nid = hex:0g\n"}},
     "objects.txt",
     "objects.txt:2: CKA_ID: \"g\" is not a hex digit"},
    {"bad mechanism",
     {{"objects.txt", "class = data\nallowed-mechanisms = CKM_SHA256,CKK_RSA\n"}},
     "objects.txt",
     "objects.txt:2: CKA_ALLOWED_MECHANISMS wants numbers or CKM_ names, not \"CKK_RSA\""},
    {"template",
     {{"objects.txt", "class = secret-key\nwrap-template = hex:00\n"}},
     "objects.txt",
     "objects.txt:2: CKA_WRAP_TEMPLATE holds attributes, which a file cannot give"},
    {"same attribute twice in a block",
     {{"objects.txt",
       good + "# names and nicks are one\nlabel = \"a\"\nclass = data\nCKA_LABEL = \"b\"\n"}},
     "objects.txt",
     "objects.txt:7: CKA_LABEL given twice in one object (first on line 5)"},
    {"same attribute twice, the first not the block's first line",
     {{"objects.txt", "class = data\nlabel = \"a\"\nid = hex:01\nlabel = \"b\"\n"}},
     "objects.txt",
     "objects.txt:4: CKA_LABEL given twice in one object (first on line 2)"},
    {"defaults other than none",
     {{"objects.txt", good + "defaults = all\n"}},
     "objects.txt",
     "objects.txt:4: defaults wants none, not \"all\""},
    {"defaults inside an object",
     {{"objects.txt", good + "class = data\ndefaults = none\n"}},
     "objects.txt",
     "objects.txt:5: defaults = none stands in a block of its own, not in the object of line 4"},
    {"an object line after defaults",
     {{"objects.txt", good + "defaults = none\n# the block goes on\nclass = data\n"}},
     "objects.txt",
     "objects.txt:6: defaults = none (line 4) stands in a block of its own"},
    {"a token line after defaults",
     {{"objects.txt", "defaults = none\ntoken-label = \"x\"\n"}},
     "objects.txt",
     "objects.txt:2: defaults = none (line 1) stands in a block of its own"},
    {"defaults twice",
     {{"objects.txt", "defaults = none\n\n" + good + "defaults = none\n"}},
     "objects.txt",
     "objects.txt:6: defaults given twice (first on line 1)"},
    {"an unknown type's value wants bytes",
     {{"objects.txt", "class = data\n0x80001234 = true\n"}},
     "objects.txt",
     "objects.txt:2: 0x80001234 wants \"text\", hex:DIGITS or file:PATH, not \"true\""},
    {"a header name outside the attribute's prefix",
     {{"objects.txt", "class = CKK_RSA\n"}},
     "objects.txt",
     "objects.txt:1: CKA_CLASS wants a number or a CKO_ name, not \"CKK_RSA\""},
    {"no class",
     {{"objects.txt", good + "\n\n# here\nlabel = \"x\"\nid = hex:01\n"}},
     "objects.txt",
     "objects.txt:7: the object has no CKA_CLASS"},
    {"session object",
     {{"objects.txt", "class = data\ntoken = false\n"}},
     "objects.txt",
     "objects.txt:2: CKA_TOKEN cannot be false: the objects are token objects"},
    {"missing named file",
     {{"objects.txt", "class = data\nvalue = file:none.pem\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:none.pem cannot be read: No such file or directory"},
    {"file: with no path",
     {{"objects.txt", "class = data\nvalue = file:\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file: names no file"},
    {"named folder",
     {{"objects.txt", "class = data\nvalue = file:sub\n"}, {"sub/", ""}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:sub is not a regular file"},
    {"a file of the kernel's, without a size",
     {{"objects.txt", "class = data\nvalue = file:/proc/version\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:/proc/version reports a size of 0 bytes yet holds more (a "
     "file made as it is read, as in /proc): give a copy of it"},
    {"named file too large",
     {{"objects.txt", "class = data\nvalue = file:big\n"},
      {"big", std::string(OBJECTS_MAX_FILE_BYTES + 1, 'x')}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:big is larger than 1048576 bytes"},
    {"relative to the objects file's folder",
     {{"sub/", ""}, {"sub/objects.txt", "class = data\nvalue = file:sub/x\n"}, {"sub/x", "x"}},
     "sub/objects.txt",
     "objects.txt:2: CKA_VALUE: file:sub/x cannot be read: No such file or directory"},
    {"PEM without END",
     {{"objects.txt", "class = data\nvalue = file:c.pem\n"},
      {"c.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:c.pem: bad PEM: no -----END line"},
    {"PEM with other label",
     {{"objects.txt", "class = data\nvalue = file:c.pem\n"},
      {"c.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END KEY-----\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:c.pem: bad PEM: the END line's label is not the BEGIN line's"},
    {"PEM with bad base64",
     {{"objects.txt", "class = data\nvalue = file:c.pem\n"},
      {"c.pem", "-----BEGIN X-----\nAA*A\n-----END X-----\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:c.pem: bad PEM: 0x2a is not base64"},
    {"PEM cut short",
     {{"objects.txt", "class = data\nvalue = file:c.pem\n"},
      {"c.pem", "-----BEGIN X-----\nAAA\n-----END X-----\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:c.pem: bad PEM: the base64 ends inside a group of four"},
    {"PEM with two blocks",
     {{"objects.txt", "class = data\nvalue = file:c.pem\n"},
      {"c.pem", "-----BEGIN X-----\nAAAA\n-----END X-----\n-----BEGIN X-----\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:c.pem: bad PEM: text after the -----END line"},
    {"PEM with misplaced padding",
     {{"objects.txt", "class = data\nvalue = file:c.pem\n"},
      {"c.pem", "-----BEGIN X-----\nA=AA\n-----END X-----\n"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE: file:c.pem: bad PEM: misplaced '=' in the base64"},
    {"certificate cut short",
     {{"objects.txt", "class = certificate\nlabel = \"c\"\nvalue = file:c.der\n"},
      {"c.der", tiny_der.substr(0, tiny_der.size() - 1)}},
     "objects.txt",
     "objects.txt:3: CKA_VALUE is not an X.509 certificate: SEQUENCE at byte 0 runs past its 32 "
     "bytes"},
    {"certificate with bytes after it",
     {{"objects.txt", "class = certificate\nvalue = file:c.der\n"}, {"c.der", tiny_der + "x"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE is not an X.509 certificate: bytes after the certificate at byte "
     "33"},
    {"certificate with bytes after its signature",
     {{"objects.txt", "class = certificate\nvalue = file:c.der\n"},
      {"c.der", std::string(1, '\x30') + std::string(1, static_cast<char>(tiny_der[1] + 1)) +
                    tiny_der.substr(2) + "x"}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE is not an X.509 certificate: bytes after the signature at byte 33"},
    {"certificate whose long-form length is cut short",
     {{"objects.txt", "class = certificate\nvalue = file:c.der\n"},
      {"c.der", std::string("\x30\x82\x01", 3)}},
     "objects.txt",
     "objects.txt:2: CKA_VALUE is not an X.509 certificate: length at byte 1 runs past the data"},
    {"certificate of text",
     {{"objects.txt", "value = \"no\"\nclass = certificate\n"}},
     "objects.txt",
     "objects.txt:1: CKA_VALUE is not an X.509 certificate: SEQUENCE expected at byte 0, found "
     "tag 0x6e"},
    {"too many objects",
     {{"objects.txt", repeated("class = data\n\n", 1001)}},
     "objects.txt",
     "objects.txt:2001: more than 1000 objects"},
    {"too many value bytes",
     {{"objects.txt", repeated("class = data\nvalue = file:big\n\n", 17)},
      {"big", std::string(OBJECTS_MAX_FILE_BYTES, 'x')}},
     "objects.txt",
     "objects.txt:47: the values pass 16777216 bytes in all"},
    {"one value byte more than the limit",
     {{"objects.txt", at_the_value_limit},
      {"big", std::string(OBJECTS_MAX_FILE_BYTES, 'x')},
      {"last", std::string(last_at_the_value_limit + 1, 'x')}},
     "objects.txt",
     "objects.txt:46: the values pass 16777216 bytes in all"},  // the CKA_TOKEN it is given
};

}  // namespace

// A bad file refuses the load with its one line, and nothing of it is kept: the good objects
// before the bad line never reach the token either.
TEST(ObjectsFile, BadFileRefusesTheLoad) {
  for (const bad_file &bad : bad_files) {
    SCOPED_TRACE(bad.name);
    // The files are made in the parent, so both child processes read the same ones and the folder
    // lasts until both have ended.
    const scratch_folder folder(bad.given);
    const std::string path = folder.path + "/" + bad.target;
    // The first process takes the way through the environment and the loaded module, and compares
    // everything written to standard error with the one line.
    in_fresh_process([&] {
      set_objects(path.c_str());
      EXPECT_EQ(refused_load_report(),
                "vessa: VESSA_MOCK_OBJECTS=\"" + path + "\": " + bad.why + "\n");
    });
    in_fresh_process([&] {
      // The same file through the layer over the token linked here: refused, and an
      // initialisation through the layer gives the defaults alone.
      char why[512] = "";
      // Called directly, the loader gives the bare reason; the prefix with the variable and path
      // is not part of it.
      EXPECT_FALSE(objects_load(path.c_str(), why, sizeof why));
      EXPECT_EQ(std::string(why), bad.why);
      CK_FUNCTION_LIST with_objects;
      // objects_build makes a function list over the linked token whose C_Initialize also adds the
      // loaded objects. After a refused load there must be nothing to add, which the next lines
      // check.
      objects_build(&with_objects, &mock_module);
      ASSERT_EQ(with_objects.C_Initialize(nullptr), CKR_OK);
      // 2 to 6 are the five default objects. A handle from 101 up would mean that an object before
      // the bad line was kept.
      EXPECT_EQ(linked_token_objects(), (handles{2, 3, 4, 5, 6}));
      EXPECT_EQ(mock_C_Finalize(nullptr), CKR_OK);
    });
  }
}

// Two objects may carry the same attribute; only a block may not.
// Values of exactly the limit in all are taken; one byte more is refused (above).
TEST(ObjectsFile, ValuesOfExactlyTheLimitAreTaken) {
  const scratch_folder folder({{"objects.txt", at_the_value_limit},
                               {"big", std::string(OBJECTS_MAX_FILE_BYTES, 'x')},
                               {"last", std::string(last_at_the_value_limit, 'x')}});
  in_fresh_process([&] {
    char why[512] = "";
    ASSERT_TRUE(objects_load((folder.path + "/objects.txt").c_str(), why, sizeof why)) << why;
    CK_FUNCTION_LIST with_objects;
    objects_build(&with_objects, &mock_module);
    ASSERT_EQ(with_objects.C_Initialize(nullptr), CKR_OK);
    handles want = {2, 3, 4, 5, 6};
    // The 16 objects of the file take the handles 101 to 116, after the five defaults.
    for (CK_OBJECT_HANDLE h = 101; h <= 116; h++) want.push_back(h);
    EXPECT_EQ(linked_token_objects(), want);
    EXPECT_EQ(mock_C_Finalize(nullptr), CKR_OK);
  });
}

// The label occurs in three blocks, twice as the nick and once as CKA_LABEL. A blank line starts a
// new object, so none of them is a repetition. The object from the shared valid text and the two
// added here become 101 to 103.
TEST(ObjectsFile, AnAttributeInTwoObjectsIsFine) {
  const scratch_folder folder(
      {{"objects.txt", good + "class = data\nlabel = \"a\"\n\nclass = data\nCKA_LABEL = \"b\"\n"}});
  in_fresh_process([&] {
    char why[512] = "";
    ASSERT_TRUE(objects_load((folder.path + "/objects.txt").c_str(), why, sizeof why)) << why;
    CK_FUNCTION_LIST with_objects;
    objects_build(&with_objects, &mock_module);
    ASSERT_EQ(with_objects.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(linked_token_objects(), (handles{2, 3, 4, 5, 6, 101, 102, 103}));
    EXPECT_EQ(mock_C_Finalize(nullptr), CKR_OK);
  });
}

// Every bad setting has its line, objects last; an absolute file: path is read as it is; an
// empty value is no setting.
TEST(ObjectsFile, BesideTheOtherSettings) {
  const scratch_folder folder({{"objects.txt", "class = dta\n"}, {"x", "abc"}});
  const std::string path = folder.path + "/objects.txt";
  in_fresh_process([&] {
    set_objects(path.c_str());
    // This has to follow set_objects, which removes VESSA_MOCK_SLOTS. With both settings bad, both
    // lines must appear: the first error does not hide the second.
    setenv("VESSA_MOCK_SLOTS", "fix", 1);
    EXPECT_EQ(refused_load_report(),
              "vessa: VESSA_MOCK_SLOTS=\"fix\": not changing or fixed\n"
              "vessa: VESSA_MOCK_OBJECTS=\"" +
                  path +
                  "\": objects.txt:1: CKA_CLASS wants a number or a CKO_ name, not "
                  "\"dta\"\n");
  });
  const scratch_folder absolute(
      {{"objects.txt", "class = data\nvalue = file:" + folder.path + "/x\n"}});
  // The objects file is in one folder and the file it names in the other, so a path wrongly joined
  // to the objects file's folder would not be found. The first folder must still exist at this
  // point.
  in_fresh_process([&] {
    set_objects((absolute.path + "/objects.txt").c_str());
    setenv("VESSA_MOCK_SLOTS", "fixed", 1);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    EXPECT_EQ(token_objects(f, session), (handles{101}));
    EXPECT_EQ(read_attr(f, session, 101, CKA_VALUE), "abc");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
  // Bytes from outside, in the path and the file's name alike, show as \xNN.
  const scratch_folder odd(files{{"o\tbjects.txt", "x = 1\n"}});
  // The file's only line is deliberately invalid: the name of the file shows up only in an error
  // message. The tab must appear as \x09 both in the quoted path and in front of the line number.
  in_fresh_process([&] {
    set_objects((odd.path + "/o\tbjects.txt").c_str());
    EXPECT_EQ(refused_load_report(), "vessa: VESSA_MOCK_OBJECTS=\"" + odd.path +
                                         "/o\\x09bjects.txt\": o\\x09bjects.txt:1: no attribute x "
                                         "(not a CKA_ name or nick, nor a number)\n");
  });
  // The variable is set but empty, and the module must load as it does without it.
  in_fresh_process([] {
    set_objects("");
    loaded_module m;
    ASSERT_NE(m.list, nullptr);
    // The list's own C_GetFunctionList has to be the very symbol the module exports, so a caller
    // who asks again through the list reaches the same entry point.
    EXPECT_EQ(reinterpret_cast<void *>(m.list->C_GetFunctionList),
              dlsym(m.handle, "C_GetFunctionList"));
  });
}

// A FIFO, as the objects file or as a file it names, is refused at once: opening it never waits
// for a writer.
TEST(ObjectsFile, FifoIsRefusedWithoutWaiting) {
  const scratch_folder folder(files{{"objects.txt", "class = data\nvalue = file:pipe\n"}});
  const std::string pipe = folder.path + "/pipe";
  // scratch_folder can make only regular files and folders, so the FIFO is added by hand and is
  // not in its list.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Two ways to the same FIFO: named directly as the objects file, where the reason stands alone,
  // and through a file: value, where the reason carries the line and the attribute.
  for (const auto &c :
       {std::pair{pipe, std::string("is not a regular file")},
        std::pair{folder.path + "/objects.txt",
                  std::string("objects.txt:2: CKA_VALUE: file:pipe is not a regular file")}}) {
    SCOPED_TRACE(c.first);
    in_fresh_process([&] {
      alarm(10);  // a wait on the FIFO ends the child, failing the test
      char reason[512] = "";
      EXPECT_FALSE(objects_load(c.first.c_str(), reason, sizeof reason));
      EXPECT_EQ(std::string(reason), c.second);
    });
  }
  // The folder's destructor does not know the FIFO, and its rmdir would fail while the FIFO is
  // still there.
  unlink(pipe.c_str());
}
