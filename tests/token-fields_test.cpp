// The objects file's token block: its lines and reasons through the parser, and the token it
// makes through the built module: the texts and flags C_GetTokenInfo shows, the PINs, each PIN
// state as logins change it, write protection, the protected path, and nothing changed without
// the block.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mock.h"
#include "objects.h"
#include "support.h"
#include "token.h"

namespace {

std::string padded(const std::string &text, size_t size) {
  return text + std::string(size - text.size(), ' ');
}

template <typename Byte, size_t N>
std::string field(const Byte (&bytes)[N]) {
  return std::string(reinterpret_cast<const char *>(bytes), N);
}

// An objects file in a scratch folder, removed at scope exit.
struct objects_file {
  explicit objects_file(const std::string &text) {
    char name[] = "/tmp/vessa-token-XXXXXX";
    folder = mkdtemp(name);
    path = folder + "/objects.txt";
    FILE *out = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
  }
  ~objects_file() {
    remove(path.c_str());
    rmdir(folder.c_str());
  }
  std::string folder, path;
};

void use_objects(const char *path) {
  unsetenv("VESSA_MOCK_SLOTS");
  unsetenv("VESSA_MOCK_TRACE");
  unsetenv("VESSA_MOCK_FAIL");
  unsetenv("VESSA_MOCK_CALLS");
  unsetenv("VESSA_MOCK_EVENTS");
  if (path != nullptr)
    setenv("VESSA_MOCK_OBJECTS", path, 1);
  else
    unsetenv("VESSA_MOCK_OBJECTS");
}

// The parse of text as objects.txt: the reason, or "" when it is good (fields then in *out).
std::string parse(const std::string &text, objects_list *out = nullptr) {
  objects_list list;
  char why[1024] = "";
  const bool ok = objects_parse(text.data(), text.size(), "objects.txt", nullptr, nullptr, &list,
                                why, sizeof why);
  if (ok && out != nullptr)
    *out = list;
  else
    objects_free(&list);
  return ok ? "" : why;
}

}  // namespace

// Every field as the block gives it: texts blank-padded to their room, PINs as bytes, flags
// added and taken away in names, numbers, commas and blanks. The block may stand anywhere.
TEST(TokenFieldsParse, FieldsAsGiven) {
  objects_list list;
  ASSERT_EQ(parse("class = data\n\n"
                  "token-label = \"my \\x22token\\x22\"\n"
                  "token-manufacturer = \"\xc3\xa9quipe\"\n"
                  "  token-model = \"0123456789abcdef\"  \n"
                  "# a comment inside\n"
                  "token-serial = \"S-1\"\n"
                  "token-user-pin = \"12\\x003\"\n"
                  "token-so-pin = \"so\"\n"
                  "token-flags = CKF_USER_PIN_LOCKED,CKF_WRITE_PROTECTED 0x100, "
                  "-CKF_LOGIN_REQUIRED -8\n\n"
                  "class = data\n",
                  &list),
            "objects.txt:8: token-user-pin holds the control byte \\x00");
  ASSERT_EQ(parse("class = data\n\n"
                  "token-label = \"my \\x22token\\x22\"\n"
                  "token-manufacturer = \"\xc3\xa9quipe\"\n"
                  "  token-model = \"0123456789abcdef\"  \n"
                  "# a comment inside\n"
                  "token-serial = \"S-1\"\n"
                  "token-user-pin = \"1234\"\n"
                  "token-so-pin = \"so\"\n"
                  "token-flags = CKF_USER_PIN_LOCKED,CKF_WRITE_PROTECTED 0x100, "
                  "-CKF_LOGIN_REQUIRED -8\n\n"
                  "class = data\n",
                  &list),
            "");
  const token_fields &t = list.token;
  EXPECT_TRUE(t.given);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(field(t.label), padded("my \"token\"", 32));
  EXPECT_EQ(field(t.manufacturer), padded("\xc3\xa9quipe", 32));
  EXPECT_EQ(field(t.model), "0123456789abcdef");
  EXPECT_EQ(field(t.serial), padded("S-1", 16));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t.user_pin), t.user_pin_length), "1234");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t.so_pin), t.so_pin_length), "so");
  EXPECT_EQ(t.flags_on,
            CKF_USER_PIN_LOCKED | CKF_WRITE_PROTECTED | CKF_PROTECTED_AUTHENTICATION_PATH);
  EXPECT_EQ(t.flags_off, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(t.line[TOKEN_LABEL], 3u);
  EXPECT_EQ(t.line[TOKEN_FLAGS], 10u);
  objects_free(&list);

  // A file of the token block alone, and one without it.
  ASSERT_EQ(parse("token-label = \"x\"\n", &list), "");
  EXPECT_TRUE(list.token.given);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.token.user_pin, nullptr);
  EXPECT_EQ(list.token.line[TOKEN_MODEL], 0u);
  objects_free(&list);
  ASSERT_EQ(parse("class = data\n", &list), "");
  EXPECT_FALSE(list.token.given);
  objects_free(&list);
}

// Each bad token line refuses the file with its line and why.
TEST(TokenFieldsParse, BadLinesAreRefused) {
  const std::string adds =
      "(CKF_USER_PIN_COUNT_LOW CKF_USER_PIN_FINAL_TRY CKF_USER_PIN_LOCKED "
      "CKF_USER_PIN_TO_BE_CHANGED CKF_SO_PIN_COUNT_LOW CKF_SO_PIN_FINAL_TRY CKF_SO_PIN_LOCKED "
      "CKF_SO_PIN_TO_BE_CHANGED CKF_WRITE_PROTECTED CKF_PROTECTED_AUTHENTICATION_PATH) or to "
      "take away with - (CKF_LOGIN_REQUIRED CKF_USER_PIN_INITIALIZED)";
  const struct {
    const char *text, *why;
  } cases[] = {
      {"class = data\ntoken-label = \"x\"\n",
       "2: token-label belongs in the token block, not in an object (from line 1)"},
      {"token-label = \"x\"\nlabel = \"y\"\n",
       "2: label is no token- line: the token block (from line 1) holds no object"},
      {"token-label = \"x\"\nkey = file:k.pem\n",
       "2: key is no token- line: the token block (from line 1) holds no object"},
      {"token-label = \"x\"\n\nclass = data\n\ntoken-model = \"m\"\n",
       "5: a second token block (the first starts on line 1)"},
      {"token-label = \"x\"\n#\ntoken-label = \"y\"\n",
       "3: token-label given twice (first on line 1)"},
      {"token-lable = \"x\"\n",
       "1: no token field token-lable (token-label, token-manufacturer, token-model, "
       "token-serial, token-user-pin, token-so-pin, token-flags)"},
      {"token-label \"x\"\n", "1: \"token-label \\x22x\\x22\" is not NAME = VALUE"},
      {"token-label =\n", "1: token-label has no value"},
      {"token-label = x\n", "1: token-label wants \"text\", not \"x\""},
      {"token-label = \"x\n", "1: token-label: the text has no closing quote"},
      {"token-label = \"0123456789012345678901234567890123\"\n",
       "1: token-label is 34 bytes, more than its 32"},
      {"token-model = \"01234567890123456\"\n", "1: token-model is 17 bytes, more than its 16"},
      {"token-serial = \"\xc3\xa9\"\n", "1: token-serial holds \\xc3, outside printable ASCII"},
      {"token-manufacturer = \"a\\x1bb\"\n", "1: token-manufacturer holds the control byte \\x1b"},
      {"token-user-pin = \"\"\n", "1: token-user-pin is empty"},
      {"token-so-pin = \"\"\n", "1: token-so-pin is empty"},
      {"token-flags = , ,\n", "1: token-flags names no flag"},
      {"token-flags = CKF_WRITE_PROTECT\n",
       "1: token-flags: CKF_WRITE_PROTECT is none of the CKF_ names"},
      {"token-flags = WRITE_PROTECTED\n",
       "1: token-flags: WRITE_PROTECTED is none of the CKF_ names"},
      // Same value as CKF_WRITE_PROTECTED and CKF_PROTECTED_AUTHENTICATION_PATH, other names.
      {"token-flags = CKF_RW_SESSION\n", "1: token-flags: CKF_RW_SESSION is not one to add "},
      {"token-flags = CKF_ENCRYPT\n", "1: token-flags: CKF_ENCRYPT is not one to add "},
      {"token-flags = CKF_LOGIN_REQUIRED\n",
       "1: token-flags: CKF_LOGIN_REQUIRED is not one to add "},
      {"token-flags = -CKF_WRITE_PROTECTED\n",
       "1: token-flags: -CKF_WRITE_PROTECTED is not one to add "},
      {"token-flags = 0x6\n", "1: token-flags: 0x6 is not one to add "},
      {"token-flags = 0\n", "1: token-flags: 0 is not one to add "},
      {"token-flags = -0x2\n", "1: token-flags: -0x2 is not one to add "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string want = std::string("objects.txt:") + c.why;
    if (want.back() == ' ') want += adds;
    EXPECT_EQ(parse(c.text), want);
  }
}

// Through the built module a bad block refuses the load with its one line on standard error.
TEST(TokenFieldsFile, BadBlockRefusesTheLoad) {
  const objects_file file("class = data\n\ntoken-flags = CKF_USER_PIN_LOCKED CKF_WRIT\n");
  in_fresh_process([&] {
    use_objects(file.path.c_str());
    EXPECT_EQ(refused_load_report(), "vessa: VESSA_MOCK_OBJECTS=\"" + file.path +
                                         "\": objects.txt:3: token-flags: CKF_WRIT is none of "
                                         "the CKF_ names\n");
  });
}

namespace {

// A loaded module with the file, initialised, and one read-only session on the token.
struct token_with {
  explicit token_with(const char *path) : settings((use_objects(path), true)) {
    f = module.list;
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    session = open();
  }
  CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_TOKEN_INFO info() {
    CK_TOKEN_INFO i;
    EXPECT_EQ(f->C_GetTokenInfo(MOCK_SLOT_ONE_ID, &i), CKR_OK);
    return i;
  }
  CK_FLAGS flags() { return info().flags; }
  CK_RV login(const char *pin, CK_USER_TYPE type = CKU_USER) {
    return login_with(f, session, pin, type);
  }
  CK_RV set_pin(const char *old_pin, const char *new_pin) {
    return f->C_SetPIN(
        session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(old_pin)), strlen(old_pin),
        reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(new_pin)), strlen(new_pin));
  }
  bool settings;  // set before the module below loads
  loaded_module module;
  CK_FUNCTION_LIST *f = nullptr;
  CK_SESSION_HANDLE session = 0;
};

// The token's answer without any setting, from a private copy of the module (call before
// loading the module with the file).
CK_TOKEN_INFO plain_info() {
  use_objects(nullptr);
  fresh_module plain;
  CK_TOKEN_INFO info{};
  EXPECT_EQ(plain.list->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(plain.list->C_GetTokenInfo(MOCK_SLOT_ONE_ID, &info), CKR_OK);
  EXPECT_EQ(plain.list->C_Finalize(nullptr), CKR_OK);
  return info;
}

constexpr CK_FLAGS own_flags =
    CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_CLOCK_ON_TOKEN | CKF_TOKEN_INITIALIZED;

}  // namespace

// C_GetTokenInfo shows the file's texts and flags, every other field as the token's; without
// the block (no file, or a file of objects) the answer is the token's byte for byte.
TEST(TokenFieldsFile, TokenInfoShowsTheFields) {
  const objects_file objects_only("class = data\n");
  in_fresh_process([&] {
    const CK_TOKEN_INFO plain = plain_info();
    EXPECT_EQ(field(plain.label), padded("TEST LABEL", 32));
    token_with t(objects_only.path.c_str());
    const CK_TOKEN_INFO got = t.info();
    EXPECT_EQ(memcmp(&got, &plain, sizeof plain), 0);
  });
  const objects_file labelled(
      "token-label = \"Label\"\ntoken-flags = CKF_SO_PIN_COUNT_LOW "
      "-CKF_USER_PIN_INITIALIZED\ntoken-serial = \"0042\"\n");
  in_fresh_process([&] {
    const CK_TOKEN_INFO plain = plain_info();
    token_with t(labelled.path.c_str());
    CK_TOKEN_INFO got = t.info();
    EXPECT_EQ(field(got.label), padded("Label", 32));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got.serialNumber), 16), padded("0042", 16));
    EXPECT_EQ(got.flags, (own_flags & ~CKF_USER_PIN_INITIALIZED) | CKF_SO_PIN_COUNT_LOW);
    // Everything else as the token's.
    memcpy(got.label, plain.label, 32);
    memcpy(got.serialNumber, plain.serialNumber, 16);
    got.flags = plain.flags;
    EXPECT_EQ(memcmp(&got, &plain, sizeof plain), 0);
    // The other slot and bad arguments keep the token's answers.
    EXPECT_EQ(t.f->C_GetTokenInfo(MOCK_SLOT_TWO_ID, &got), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(t.f->C_GetTokenInfo(MOCK_SLOT_ONE_ID, nullptr), CKR_ARGUMENTS_BAD);
  });
  const objects_file every(
      "token-label = \"L\"\ntoken-manufacturer = \"M\"\n"
      "token-model = \"O\"\ntoken-flags = -CKF_LOGIN_REQUIRED\n");
  in_fresh_process([&] {
    token_with t(every.path.c_str());
    const CK_TOKEN_INFO got = t.info();
    EXPECT_EQ(field(got.label), padded("L", 32));
    EXPECT_EQ(field(got.manufacturerID), padded("M", 32));
    EXPECT_EQ(field(got.model), padded("O", 16));
    EXPECT_EQ(field(got.serialNumber), padded("TEST SERIAL", 16));
    EXPECT_EQ(got.flags, own_flags & ~CKF_LOGIN_REQUIRED);
    // The flag only: a private object still wants a login.
    EXPECT_EQ(find_all(t.f, t.session, {}), (handles{2, 4, 6}));
  });
}

// The file's PINs replace the built-in one; the SO logs in with their own when given, else with
// the user's; a new C_Initialize installs them again after C_SetPIN changed the user's.
TEST(TokenFieldsFile, ThePinsAreTheFiles) {
  const objects_file both("token-user-pin = \"1111\"\ntoken-so-pin = \"2222\"\n");
  in_fresh_process([&] {
    token_with t(both.path.c_str());
    EXPECT_EQ(t.login("plum"), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.login("1111", CKU_SO), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.login("2222", CKU_SO), CKR_OK);
    EXPECT_EQ(t.f->C_Logout(t.session), CKR_OK);
    EXPECT_EQ(t.login("1111"), CKR_OK);
    EXPECT_EQ(t.set_pin("1111", "DEMO PWD"), CKR_OK);
    EXPECT_EQ(t.f->C_Logout(t.session), CKR_OK);
    EXPECT_EQ(t.login("DEMO PWD"), CKR_OK);
    EXPECT_EQ(t.f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(t.f->C_Initialize(nullptr), CKR_OK);
    t.session = t.open();
    EXPECT_EQ(t.login("DEMO PWD"), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.login("1111"), CKR_OK);
  });
  const objects_file user_only("token-user-pin = \"1111\"\n");
  in_fresh_process([&] {
    token_with t(user_only.path.c_str());
    EXPECT_EQ(t.login("plum", CKU_SO), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.login("1111", CKU_SO), CKR_OK);
  });
}

// A locked PIN answers CKR_PIN_LOCKED whatever PIN is given, after the token's own session
// check; the other PIN still works.
TEST(TokenFieldsFile, LockedPins) {
  const objects_file user("token-flags = CKF_USER_PIN_LOCKED\n");
  in_fresh_process([&] {
    token_with t(user.path.c_str());
    EXPECT_EQ(t.login("plum"), CKR_PIN_LOCKED);
    EXPECT_EQ(t.login("wrong"), CKR_PIN_LOCKED);
    EXPECT_EQ(t.login("plum", CKU_CONTEXT_SPECIFIC), CKR_PIN_LOCKED);
    EXPECT_EQ(login_with(t.f, 999, "plum"), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(t.login("plum", 77), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(t.set_pin("plum", "DEMO PWD"), CKR_PIN_LOCKED);
    EXPECT_EQ(t.flags(), own_flags | CKF_USER_PIN_LOCKED);
    // The SO may change it.
    EXPECT_EQ(t.login("plum", CKU_SO), CKR_OK);
    EXPECT_EQ(t.set_pin("plum", "DEMO PWD"), CKR_OK);
  });
  const objects_file so("token-flags = CKF_SO_PIN_LOCKED\n");
  in_fresh_process([&] {
    token_with t(so.path.c_str());
    EXPECT_EQ(t.login("plum", CKU_SO), CKR_PIN_LOCKED);
    CK_UTF8CHAR pin[] = "DEMO PWD", label[] = "TEST LABEL";
    EXPECT_EQ(t.f->C_InitToken(MOCK_SLOT_ONE_ID, pin, 8, label), CKR_PIN_LOCKED);
    EXPECT_EQ(t.f->C_InitToken(MOCK_SLOT_TWO_ID, pin, 8, label), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(t.f->C_InitToken(MOCK_SLOT_ONE_ID, nullptr, 8, label), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.login("plum"), CKR_OK);
  });
}

// The counter's flags as logins move them, and a new C_Initialize starts from the file's again.
TEST(TokenFieldsFile, PinStatesFollowTheLogins) {
  const struct {
    const char *flags;
    CK_USER_TYPE who;
    const char *pins;  // tried in turn: 'r' the right PIN, 'w' a wrong one
    const char *rvs;   // what each gives: 'o' CKR_OK, 'i' incorrect, 'l' locked
    CK_FLAGS after;    // the state flags shown afterwards
  } cases[] = {
      {"CKF_USER_PIN_FINAL_TRY CKF_USER_PIN_COUNT_LOW", CKU_USER, "wr", "il", CKF_USER_PIN_LOCKED},
      {"CKF_USER_PIN_FINAL_TRY CKF_USER_PIN_COUNT_LOW", CKU_USER, "rw", "oi", 0},
      {"CKF_USER_PIN_COUNT_LOW", CKU_USER, "ww", "ii", CKF_USER_PIN_COUNT_LOW},
      {"CKF_USER_PIN_COUNT_LOW", CKU_USER, "wr", "io", 0},
      {"CKF_USER_PIN_TO_BE_CHANGED", CKU_USER, "r", "o", CKF_USER_PIN_TO_BE_CHANGED},
      {"CKF_SO_PIN_FINAL_TRY", CKU_SO, "wr", "il", CKF_SO_PIN_LOCKED},
      {"CKF_SO_PIN_FINAL_TRY CKF_SO_PIN_COUNT_LOW", CKU_SO, "r", "o", 0},
      // The user's counter is not the SO's.
      {"CKF_SO_PIN_FINAL_TRY", CKU_USER, "wr", "io", CKF_SO_PIN_FINAL_TRY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.flags) + " " + c.pins);
    const objects_file file(std::string("token-flags = ") + c.flags + "\n");
    in_fresh_process([&] {
      token_with t(file.path.c_str());
      for (size_t i = 0; c.pins[i] != '\0'; i++) {
        const CK_RV want = c.rvs[i] == 'o'   ? CKR_OK
                           : c.rvs[i] == 'i' ? CKR_PIN_INCORRECT
                                             : CKR_PIN_LOCKED;
        EXPECT_EQ(t.login(c.pins[i] == 'r' ? "plum" : "nope", c.who), want) << i;
        if (want == CKR_OK) {
          EXPECT_EQ(t.f->C_Logout(t.session), CKR_OK);
        }
      }
      EXPECT_EQ(t.flags(), own_flags | c.after);
      EXPECT_EQ(t.f->C_Finalize(nullptr), CKR_OK);
      ASSERT_EQ(t.f->C_Initialize(nullptr), CKR_OK);
      CK_TOKEN_INFO again;
      ASSERT_EQ(t.f->C_GetTokenInfo(MOCK_SLOT_ONE_ID, &again), CKR_OK);
      CK_FLAGS from_file = 0;
      objects_list list;
      ASSERT_EQ(parse(std::string("token-flags = ") + c.flags + "\n", &list), "");
      from_file = list.token.flags_on;
      objects_free(&list);
      EXPECT_EQ(again.flags, own_flags | from_file);
    });
  }
}

// A PIN to be changed: a successful C_SetPIN clears the user's flag (the SO's, when the SO is
// logged in); C_InitPIN clears every user state, as an unblock does; a failed one clears none.
TEST(TokenFieldsFile, PinsToBeChanged) {
  const objects_file file("token-flags = CKF_USER_PIN_TO_BE_CHANGED CKF_SO_PIN_TO_BE_CHANGED\n");
  in_fresh_process([&] {
    token_with t(file.path.c_str());
    EXPECT_EQ(t.set_pin("wrong", "DEMO PWD"), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.flags(), own_flags | CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED);
    EXPECT_EQ(t.login("plum", CKU_SO), CKR_OK);
    EXPECT_EQ(t.set_pin("plum", "DEMO PWD"), CKR_OK);
    EXPECT_EQ(t.flags(), own_flags | CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(t.f->C_Logout(t.session), CKR_OK);
    EXPECT_EQ(t.login("DEMO PWD"), CKR_OK);
    EXPECT_EQ(t.set_pin("DEMO PWD", "DEMO PWD"), CKR_OK);
    EXPECT_EQ(t.flags(), own_flags);
  });
  const objects_file locked("token-flags = CKF_USER_PIN_LOCKED CKF_USER_PIN_TO_BE_CHANGED\n");
  in_fresh_process([&] {
    token_with t(locked.path.c_str());
    CK_UTF8CHAR bad[] = "x", good[] = "DEMO PWD";
    EXPECT_EQ(t.f->C_InitPIN(t.session, bad, 1), CKR_PIN_INVALID);
    EXPECT_EQ(t.flags(), own_flags | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(t.f->C_InitPIN(t.session, good, 8), CKR_OK);
    EXPECT_EQ(t.flags(), own_flags);
    EXPECT_EQ(t.login("DEMO PWD"), CKR_OK);
  });
}

// Write protection: every change to the token answers CKR_TOKEN_WRITE_PROTECTED once the
// token's own checks passed; session objects and reading work as before.
TEST(TokenFieldsFile, WriteProtectedRefusesChanges) {
  const objects_file file("class = data\nlabel = \"kept\"\n\ntoken-flags = CKF_WRITE_PROTECTED\n");
  in_fresh_process([&] {
    token_with t(file.path.c_str());
    CK_FUNCTION_LIST *f = t.f;
    const CK_SESSION_HANDLE s = t.session;
    EXPECT_EQ(t.flags(), own_flags | CKF_WRITE_PROTECTED);
    CK_SESSION_HANDLE rw = 0;
    EXPECT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                               nullptr, &rw),
              CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(rw, 0u);
    // The token's own refusals first.
    EXPECT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                               nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_OpenSession(7, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw),
              CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_RW_SESSION, nullptr, nullptr, &rw),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);

    CK_UTF8CHAR pin[] = "DEMO PWD", label[] = "TEST LABEL";
    EXPECT_EQ(f->C_InitToken(MOCK_SLOT_ONE_ID, pin, 8, label), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_InitPIN(s, pin, 8), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_InitPIN(999, pin, 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(t.set_pin("plum", "DEMO PWD"), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(t.login("plum"), CKR_OK);  // the PIN is as it was

    const CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE on_token[] = {attr(CKA_CLASS, &data, sizeof data), attr(CKA_TOKEN, &ck_true, 1)};
    CK_ATTRIBUTE in_session[] = {attr(CKA_CLASS, &data, sizeof data),
                                 attr(CKA_TOKEN, &ck_false, 1)};
    CK_ATTRIBUTE to_token[] = {attr(CKA_TOKEN, &ck_true, 1)};
    CK_ATTRIBUTE to_session[] = {attr(CKA_TOKEN, &ck_false, 1)};
    CK_ATTRIBUTE relabel[] = {text_attr(CKA_LABEL, "new")};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_CreateObject(s, on_token, 2, &h), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_CreateObject(999, on_token, 2, &h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_CreateObject(s, on_token, 2, nullptr), CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE session_object = 0;
    ASSERT_EQ(f->C_CreateObject(s, in_session, 2, &session_object), CKR_OK);
    EXPECT_EQ(f->C_CopyObject(s, 101, nullptr, 0, &h), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_CopyObject(s, 101, to_session, 1, &h), CKR_OK);
    EXPECT_EQ(f->C_CopyObject(s, session_object, to_token, 1, &h), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_CopyObject(s, session_object, nullptr, 0, &h), CKR_OK);
    EXPECT_EQ(f->C_CopyObject(s, 555, nullptr, 0, &h), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f->C_SetAttributeValue(s, 101, relabel, 1), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_SetAttributeValue(s, session_object, to_token, 1), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_SetAttributeValue(s, session_object, relabel, 1), CKR_OK);
    EXPECT_EQ(f->C_DestroyObject(s, 101), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_DestroyObject(s, 2), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_DestroyObject(999, 101), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_DestroyObject(s, session_object), CKR_OK);
    EXPECT_EQ(read_attr(f, s, 101, CKA_LABEL), "kept");

    CK_MECHANISM generate = {CKM_MOCK_GENERATE, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(f->C_GenerateKey(s, &generate, to_token, 1, &h), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_GenerateKey(s, nullptr, to_token, 1, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f->C_GenerateKeyPair(s, &generate, to_session, 1, to_token, 1, &pub, &priv),
              CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_GenerateKeyPair(s, &generate, to_token, 1, to_session, 1, &pub, &priv),
              CKR_TOKEN_WRITE_PROTECTED);
    CK_MECHANISM wrap = {CKM_MOCK_WRAP, nullptr, 0};
    CK_BYTE wrapped[] = {'k'};
    EXPECT_EQ(f->C_UnwrapKey(s, &wrap, MOCK_PRIVATE_KEY_CAPITALIZE, wrapped, 1, to_token, 1, &h),
              CKR_TOKEN_WRITE_PROTECTED);
    CK_MECHANISM derive = {CKM_MOCK_DERIVE, nullptr, 0};
    EXPECT_EQ(f->C_DeriveKey(s, &derive, MOCK_PRIVATE_KEY_CAPITALIZE, to_token, 1, &h),
              CKR_TOKEN_WRITE_PROTECTED);
    // The same calls making session objects get the token's own answers, not a refusal.
    EXPECT_NE(f->C_GenerateKeyPair(s, &generate, to_session, 1, to_session, 1, &pub, &priv),
              CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_NE(f->C_DeriveKey(s, &derive, MOCK_PRIVATE_KEY_CAPITALIZE, to_session, 1, &h),
              CKR_TOKEN_WRITE_PROTECTED);
  });
}

// On the protected path a login without PIN is one with the right PIN, also after it changed;
// a PIN given is checked.
TEST(TokenFieldsFile, ProtectedPathLogsInWithoutPin) {
  const objects_file file(
      "token-flags = CKF_PROTECTED_AUTHENTICATION_PATH\n"
      "token-so-pin = \"so\"\n");
  in_fresh_process([&] {
    token_with t(file.path.c_str());
    EXPECT_EQ(t.f->C_Login(t.session, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_EQ(t.set_pin("plum", "DEMO PWD"), CKR_OK);
    EXPECT_EQ(t.f->C_Logout(t.session), CKR_OK);
    EXPECT_EQ(t.login("plum"), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.f->C_Login(t.session, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_EQ(t.f->C_Logout(t.session), CKR_OK);
    EXPECT_EQ(t.f->C_Login(t.session, CKU_SO, nullptr, 0), CKR_OK);
    EXPECT_EQ(t.f->C_Logout(t.session), CKR_OK);
    EXPECT_EQ(t.login("so", CKU_SO), CKR_OK);
  });
  // Without the flag a null PIN is refused as before.
  const objects_file plain("token-label = \"x\"\n");
  in_fresh_process([&] {
    token_with t(plain.path.c_str());
    EXPECT_EQ(t.f->C_Login(t.session, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
  });
}

// Threads logging in and out beside others reading the token's flags: the counter's state moves
// once, and every answer is one a token could give.
TEST(TokenFieldsFile, LoginsFromManyThreads) {
  const objects_file file("token-flags = CKF_USER_PIN_FINAL_TRY\n");
  in_fresh_process([&] {
    token_with t(file.path.c_str());
    std::vector<std::thread> threads;
    std::atomic<int> incorrect{0}, locked{0};
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] {
        const CK_SESSION_HANDLE s = t.open();
        for (int n = 0; n < 200; n++) {
          const CK_RV rv = login_with(t.f, s, "nope");
          if (rv == CKR_PIN_INCORRECT) incorrect++;
          if (rv == CKR_PIN_LOCKED) locked++;
          CK_TOKEN_INFO info;
          EXPECT_EQ(t.f->C_GetTokenInfo(MOCK_SLOT_ONE_ID, &info), CKR_OK);
          EXPECT_NE(info.flags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
        }
      });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(incorrect.load(), 1);
    EXPECT_EQ(locked.load(), 799);
    EXPECT_EQ(t.flags(), own_flags | CKF_USER_PIN_LOCKED);
  });
}
