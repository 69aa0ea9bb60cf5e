/* A small PKCS#11 consumer that loads a module by path and walks its token, printing every call
 * with its arguments and its result by name. It drives the road a test author drives against the
 * mock token (information, slots, a session with login, a search, the cipher, signatures with
 * their context-specific login, the digest, random data and key operations) and compares every
 * answer with the one mock-module-ep8 gives, so that it doubles as a smoke check of a module: the
 * exit status is 0 only when every answer is the expected one. Against any other module it must
 * not crash: every answer is checked before it is used. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vessa/cryptoki-ext.h>
#include <vessa/version.h>

#include "attrs-format.h"
#include "constant-names.h"
#include "constants.h"
#include "format.h"
#include "mock.h" /* the mock token's key handles and slot */

static CK_FUNCTION_LIST *f;

/* Answers compared with the expected road, those that differed, and the call or value where the
 * first did. */
static int answers;
static int differences;
static char first_difference[200];
/* The call whose outputs are being shown, to name them in a mismatch. */
static char last_call[160];

static const char *rv_name(CK_RV rv) {
  static char unknown[32];
  const char *name = vessa_constant_name(vessa_constant_returns, rv);
  if (name != NULL) return name;
  snprintf(unknown, sizeof unknown, "0x%08lX", rv);
  return unknown;
}

static const char *mechanism_name(CK_MECHANISM_TYPE type) {
  static char unknown[32];
  const char *name = vessa_mechanism_name(type);
  if (name != NULL) return name;
  snprintf(unknown, sizeof unknown, "0x%08lX", type);
  return unknown;
}

/* Compares what the module gave (as the transcript shows it) with what the mock token gives;
 * a difference gets its own line, starting at the margin so that it stands out. */
static void check(const char *what, const char *got, const char *want) {
  answers++;
  if (strcmp(got, want) == 0) return;
  if (differences++ == 0) snprintf(first_difference, sizeof first_difference, "%s", what);
  printf("MISMATCH: %s: expected %s, got %s\n", what, want, got);
}

/* Prints the call and its result and compares the result with want; true for CKR_OK. */
static int said(const char *call, CK_RV rv, CK_RV want) {
  printf("%s = %s\n", call, rv_name(rv));
  snprintf(last_call, sizeof last_call, "%s", call);
  char wanted[64];
  snprintf(wanted, sizeof wanted, "%s", rv_name(want));
  check(call, rv_name(rv), wanted);
  return rv == CKR_OK;
}

/* Prints "    label: text" and compares text with want. */
static void shown(const char *label, const char *text, const char *want) {
  printf("    %s: %s\n", label, text);
  char what[200];
  snprintf(what, sizeof what, "%s: %s", last_call, label);
  check(what, text, want);
}

static void show_number(const char *label, const char *format, CK_ULONG value, CK_ULONG want) {
  char got[32], wanted[32];
  snprintf(got, sizeof got, format, value);
  snprintf(wanted, sizeof wanted, format, want);
  shown(label, got, wanted);
}

static void show_version(const char *label, CK_VERSION version, const char *want) {
  char got[16];
  snprintf(got, sizeof got, "%u.%u", version.major, version.minor);
  shown(label, got, want);
}

/* A blank-padded text field, quoted without its padding. */
static void show_text(const char *label, const CK_UTF8CHAR *text, size_t width, const char *want) {
  size_t len = width;
  while (len > 0 && text[len - 1] == ' ') len--;
  char got[80], wanted[80];
  snprintf(got, sizeof got, "\"%.*s\"", (int)len, (const char *)text);
  snprintf(wanted, sizeof wanted, "\"%s\"", want);
  shown(label, got, wanted);
}

/* "(length) "bytes"", escaped (quotes and backslashes too, so the quotes stay unambiguous), at
 * most 64 bytes shown. out has room for 64 escaped bytes. */
static void format_bytes(char *out, size_t size, const CK_BYTE *bytes, CK_ULONG len) {
  size_t at = (size_t)snprintf(out, size, "(%lu) \"", len);
  /* Room for the mark "..." and the closing quote after it. */
  at +=
      vessa_escape(out + at, size - at - 5, bytes, len < 64 ? len : 64, VESSA_ESCAPE_QUOTES, NULL);
  snprintf(out + at, size - at, "%s\"", len > 64 ? "..." : "");
}

/* Output of len bytes in a buffer of capacity bytes; a length past the buffer can only come from
 * a broken module and is shown without the bytes. */
static void show_bytes(const char *label, const CK_BYTE *bytes, CK_ULONG len, CK_ULONG capacity,
                       const char *want, CK_ULONG want_len) {
  char got[300], wanted[300];
  if (len > capacity)
    snprintf(got, sizeof got, "(%lu) past a buffer of %lu", len, capacity);
  else
    format_bytes(got, sizeof got, bytes, len);
  format_bytes(wanted, sizeof wanted, (const CK_BYTE *)want, want_len);
  shown(label, got, wanted);
}

/* The slot list changes from call to call: the first pass lists { 2 1 }, the second { 2 }. */
static void show_slots(int pass) {
  CK_ULONG count = 0;
  CK_SLOT_ID slots[16];
  if (!said("C_GetSlotList(CK_TRUE, NULL, &count)", f->C_GetSlotList(CK_TRUE, NULL, &count),
            CKR_OK))
    return;
  show_number("count", "%lu", count, pass == 0 ? 2 : 1);
  if (count > 16) count = 16;
  if (!said("C_GetSlotList(CK_TRUE, slots, &count)", f->C_GetSlotList(CK_TRUE, slots, &count),
            CKR_OK))
    return;
  char got[16 * 24 + 8] = "{";
  for (CK_ULONG i = 0; i < count && i < 16; i++)
    snprintf(got + strlen(got), sizeof got - strlen(got), " %lu", slots[i]);
  strcat(got, " }");
  shown("slots", got, pass == 0 ? "{ 2 1 }" : "{ 2 }");
}

static void show_info(CK_SLOT_ID slot) {
  CK_INFO info;
  char call[128];
  if (said("C_GetInfo(&info)", f->C_GetInfo(&info), CKR_OK)) {
    show_version("cryptokiVersion", info.cryptokiVersion, "2.40");
    show_text("manufacturerID", info.manufacturerID, 32, "MOCK MANUFACTURER");
    show_text("libraryDescription", info.libraryDescription, 32, "MOCK LIBRARY");
    show_version("libraryVersion", info.libraryVersion, "45.145");
  }
  show_slots(0);
  show_slots(1);

  CK_SLOT_INFO slot_info;
  snprintf(call, sizeof call, "C_GetSlotInfo(%lu, &info)", slot);
  if (said(call, f->C_GetSlotInfo(slot, &slot_info), CKR_OK)) {
    show_text("slotDescription", slot_info.slotDescription, 64, "TEST SLOT");
    show_number("flags", "0x%lX", slot_info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
  }
  CK_TOKEN_INFO token;
  snprintf(call, sizeof call, "C_GetTokenInfo(%lu, &info)", slot);
  if (said(call, f->C_GetTokenInfo(slot, &token), CKR_OK)) {
    show_text("label", token.label, 32, "TEST LABEL");
    show_text("model", token.model, 16, "TEST MODEL");
    show_text("serialNumber", token.serialNumber, 16, "TEST SERIAL");
    show_number("flags", "0x%lX", token.flags, 0x44C);
  }

  static const struct {
    CK_MECHANISM_TYPE type;
    const char *info;
  } mechanisms[] = {{CKM_MOCK_CAPITALIZE, "keys 512 to 4096 bits, flags 0x300"},
                    {CKM_MOCK_PREFIX, "keys 2048 to 2048 bits, flags 0x2800"}};
  CK_ULONG count = 0;
  CK_MECHANISM_TYPE types[32];
  snprintf(call, sizeof call, "C_GetMechanismList(%lu, NULL, &count)", slot);
  if (!said(call, f->C_GetMechanismList(slot, NULL, &count), CKR_OK)) return;
  show_number("count", "%lu", count, 2);
  if (count > 32) count = 32;
  snprintf(call, sizeof call, "C_GetMechanismList(%lu, types, &count)", slot);
  if (!said(call, f->C_GetMechanismList(slot, types, &count), CKR_OK)) return;
  char list_call[128];
  snprintf(list_call, sizeof list_call, "%s", call);
  for (CK_ULONG i = 0; i < count && i < 32; i++) {
    const int expected = i < 2;
    char what[200];
    snprintf(what, sizeof what, "%s: mechanism %lu", list_call, i + 1);
    check(what, mechanism_name(types[i]),
          expected ? mechanism_name(mechanisms[i].type) : "no more mechanisms");
    CK_MECHANISM_INFO mech;
    snprintf(call, sizeof call, "C_GetMechanismInfo(%lu, %s, &info)", slot,
             mechanism_name(types[i]));
    if (said(call, f->C_GetMechanismInfo(slot, types[i], &mech), CKR_OK)) {
      char got[96];
      snprintf(got, sizeof got, "keys %lu to %lu bits, flags 0x%lX", mech.ulMinKeySize,
               mech.ulMaxKeySize, mech.flags);
      printf("    %s\n", got);
      if (expected) check(call, got, mechanisms[i].info);
    }
  }
}

/* The default objects by handle, as their class and label are shown. */
static const char *expected_object(CK_OBJECT_HANDLE handle) {
  switch (handle) {
    case MOCK_DATA_OBJECT:
      return "(2) [ { CKA_CLASS = CKO_DATA }, { CKA_LABEL = (10) \"TEST LABEL\" } ]";
    case MOCK_PRIVATE_KEY_CAPITALIZE:
      return "(2) [ { CKA_CLASS = CKO_PRIVATE_KEY }, "
             "{ CKA_LABEL = (22) \"Private Capitalize Key\" } ]";
    case MOCK_PUBLIC_KEY_CAPITALIZE:
      return "(2) [ { CKA_CLASS = CKO_PUBLIC_KEY }, "
             "{ CKA_LABEL = (21) \"Public Capitalize Key\" } ]";
    case MOCK_PRIVATE_KEY_PREFIX:
      return "(2) [ { CKA_CLASS = CKO_PRIVATE_KEY }, { CKA_LABEL = (18) \"Private prefix key\" } ]";
    case MOCK_PUBLIC_KEY_PREFIX:
      return "(2) [ { CKA_CLASS = CKO_PUBLIC_KEY }, { CKA_LABEL = (17) \"Public prefix key\" } ]";
  }
  return "no such object";
}

static void show_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_OBJECT_HANDLE want) {
  CK_OBJECT_CLASS klass = 0;
  char label[128];
  CK_ATTRIBUTE attrs[2] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_LABEL, label, sizeof label}};
  char call[128];
  snprintf(call, sizeof call, "C_GetAttributeValue(session, %lu, { CKA_CLASS, CKA_LABEL }, 2)",
           object);
  CK_RV rv = f->C_GetAttributeValue(session, object, attrs, 2);
  said(call, rv, CKR_OK);
  /* A length past the buffer can only come from a broken module: show it as unavailable. */
  if (attrs[0].ulValueLen > sizeof klass) attrs[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
  if (attrs[1].ulValueLen > sizeof label) attrs[1].ulValueLen = CK_UNAVAILABLE_INFORMATION;
  if (rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
      rv == CKR_BUFFER_TOO_SMALL) {
    char *text = vessa_attrs_to_string(attrs, 2);
    if (text != NULL) {
      printf("    %s\n", text);
      check(call, text, expected_object(want));
    }
    free(text);
  }
}

/* Searches with an empty template and shows each object found; want lists the handles expected,
 * in order, ending with 0. */
static void find_all(CK_SESSION_HANDLE session, const CK_OBJECT_HANDLE *want) {
  CK_OBJECT_HANDLE found[8];
  CK_ULONG count = 0, wanted = 0, seen = 0;
  while (want[wanted] != 0) wanted++;
  if (!said("C_FindObjectsInit(session, NULL, 0)", f->C_FindObjectsInit(session, NULL, 0), CKR_OK))
    return;
  for (int batch = 0; batch < 16; batch++) {
    if (!said("C_FindObjects(session, objects, 8, &count)",
              f->C_FindObjects(session, found, 8, &count), CKR_OK))
      break;
    /* All at once, then nothing. */
    show_number("count", "%lu", count, batch == 0 ? wanted : 0);
    if (count == 0 || count > 8) break;
    for (CK_ULONG i = 0; i < count; i++, seen++)
      show_object(session, found[i], seen < wanted ? want[seen] : 0);
  }
  said("C_FindObjectsFinal(session)", f->C_FindObjectsFinal(session), CKR_OK);
}

static void cipher(CK_SESSION_HANDLE session) {
  CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, NULL, 0};
  CK_BYTE plain[] = "hello";
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  if (said("C_EncryptInit(session, { CKM_MOCK_CAPITALIZE }, 4)",
           f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK) &&
      said("C_Encrypt(session, \"hello\", 5, out, &len)",
           f->C_Encrypt(session, plain, 5, out, &len), CKR_OK))
    show_bytes("encrypted", out, len, sizeof out, "HELLO", 5);
  CK_BYTE back[64];
  CK_ULONG back_len = sizeof back;
  if (len <= sizeof out &&
      said("C_DecryptInit(session, { CKM_MOCK_CAPITALIZE }, 3)",
           f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE), CKR_OK) &&
      said("C_Decrypt(session, out, len, back, &back_len)",
           f->C_Decrypt(session, out, len, back, &back_len), CKR_OK))
    show_bytes("decrypted", back, back_len, sizeof back, "hello", 5);
}

static void signatures(CK_SESSION_HANDLE session, const char *pin) {
  CK_MECHANISM prefix = {CKM_MOCK_PREFIX, NULL, 0};
  CK_BYTE data[] = "hello";
  CK_BYTE signature[160];
  CK_ULONG len = sizeof signature;
  if (!said("C_SignInit(session, { CKM_MOCK_PREFIX }, 5)",
            f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK))
    return;
  /* Every sign Init asks for a context-specific login first. */
  said("C_Sign(session, \"hello\", 5, signature, &len)",
       f->C_Sign(session, data, 5, signature, &len), CKR_USER_NOT_LOGGED_IN);
  len = sizeof signature;
  said("C_Login(session, CKU_CONTEXT_SPECIFIC, pin, len)",
       f->C_Login(session, CKU_CONTEXT_SPECIFIC, (CK_UTF8CHAR_PTR)pin, strlen(pin)), CKR_OK);
  if (!said("C_Sign(session, \"hello\", 5, signature, &len)",
            f->C_Sign(session, data, 5, signature, &len), CKR_OK))
    return;
  show_bytes("signature", signature, len, sizeof signature, "signed-prefix:\0lemon5", 21);
  if (len <= sizeof signature &&
      said("C_VerifyInit(session, { CKM_MOCK_PREFIX }, 6)",
           f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK))
    said("C_Verify(session, \"hello\", 5, signature, len)",
         f->C_Verify(session, data, 5, signature, len), CKR_OK);
}

static void digest_and_random(CK_SESSION_HANDLE session) {
  CK_MECHANISM count = {CKM_MOCK_COUNT, NULL, 0};
  CK_BYTE data[] = "hello world";
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  if (said("C_DigestInit(session, { CKM_MOCK_COUNT })", f->C_DigestInit(session, &count), CKR_OK) &&
      said("C_Digest(session, \"hello world\", 11, digest, &len)",
           f->C_Digest(session, data, 11, out, &len), CKR_OK))
    show_bytes("digest", out, len, sizeof out, "11", 2);
  if (said("C_GenerateRandom(session, random, 10)", f->C_GenerateRandom(session, out, 10), CKR_OK))
    show_bytes("random", out, 10, sizeof out, "randomrand", 10);
  CK_BYTE seed[] = "ab";
  if (said("C_SeedRandom(session, \"ab\", 2)", f->C_SeedRandom(session, seed, 2), CKR_OK) &&
      said("C_GenerateRandom(session, random, 5)", f->C_GenerateRandom(session, out, 5), CKR_OK))
    show_bytes("random", out, 5, sizeof out, "ababa", 5);
}

static void keys(CK_SESSION_HANDLE session) {
  CK_BYTE generate_param[] = "generate";
  CK_MECHANISM generate = {CKM_MOCK_GENERATE, generate_param, sizeof generate_param};
  char label[] = "demo key";
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label, sizeof label - 1}};
  CK_OBJECT_HANDLE key = 0;
  /* Sessions and objects share one counter: the session was 101. */
  if (said("C_GenerateKey(session, { CKM_MOCK_GENERATE, \"generate\" }, { CKA_LABEL }, 1, &key)",
           f->C_GenerateKey(session, &generate, tmpl, 1, &key), CKR_OK))
    show_number("key", "%lu", key, 102);

  CK_MECHANISM wrap = {CKM_MOCK_WRAP, (CK_VOID_PTR) "wrap", 4};
  CK_BYTE wrapped[64];
  CK_ULONG len = sizeof wrapped;
  if (key != 0 &&
      said("C_WrapKey(session, { CKM_MOCK_WRAP, \"wrap\" }, 4, key, out, &len)",
           f->C_WrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, key, wrapped, &len), CKR_OK)) {
    show_bytes("wrapped", wrapped, len, sizeof wrapped, "fabricate", 9);
    CK_OBJECT_HANDLE unwrapped = 0;
    if (len <= sizeof wrapped &&
        said("C_UnwrapKey(session, { CKM_MOCK_WRAP, \"wrap\" }, 4, wrapped, len, { CKA_LABEL }, "
             "1, &key)",
             f->C_UnwrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, wrapped, len, tmpl, 1,
                            &unwrapped),
             CKR_OK))
      show_number("key", "%lu", unwrapped, 103);
  }
}

/* Where the module lies when the demo runs from the build tree, or, for the installed demo, the
 * module's path relative to the demo's own directory (so that any prefix works). */
static const char *default_module(void) {
#ifdef VESSA_MODULE_FROM_BINDIR
  static char path[4096];
  const char *relative = VESSA_MODULE_FROM_BINDIR;
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return relative; /* no /proc: relative to the working directory */
  path[n] = '\0';
  char *slash = strrchr(path, '/');
  if (slash == NULL) return relative;
  *slash = '\0';
  /* Each leading "../" takes one directory off, so that the path shown has none. */
  while (strncmp(relative, "../", 3) == 0 && strrchr(path, '/') != NULL) {
    *strrchr(path, '/') = '\0';
    relative += 3;
  }
  size_t used = strlen(path);
  if (used + 1 + strlen(relative) >= sizeof path) return relative;
  snprintf(path + used, sizeof path - used, "/%s", relative);
  return path;
#else
  return VESSA_DEFAULT_MODULE;
#endif
}

static void usage_line(FILE *out, const char *self) {
  fprintf(out, "usage: %s [--module PATH] [--slot ID] [--pin PIN]\n", self);
}

/* problem names what was wrong with the command line, before the usage. */
static int usage(const char *self, const char *problem, const char *argument) {
  fprintf(stderr, "%s: %s %s\n", self, problem, argument);
  usage_line(stderr, self);
  fprintf(stderr, "       %s --help | --version\n", self);
  return 2;
}

static int help(const char *self) {
  usage_line(stdout, self);
  printf("       %s --help | --version\n\n", self);
  printf(
      "Loads a PKCS#11 module and walks the mock token's road (information, slots, a session\n"
      "with login, a search, the cipher, signatures, the digest, random data, key operations),\n"
      "printing every call with its result and comparing every answer with the one\n"
      "mock-module-ep8 gives; a line starting MISMATCH marks each that differs.\n\n"
      "  --module PATH  the module to load (default: %s)\n"
      "  --slot ID      the slot to use (default: 52)\n"
      "  --pin PIN      the user PIN (default: plum)\n"
      "  --help         show this text\n"
      "  --version      show the version\n\n"
      "Exit status: 0 when every answer is the expected one, 1 when one differs or the module\n"
      "cannot be loaded, 2 for a usage error.\n",
      default_module());
  return 0;
}

/* The exit status, after the verdict line: on standard output when every answer was the
 * expected one, else on standard error with the first difference. */
static int verdict(void) {
  if (differences == 0) {
    printf("vessa-demo: all %d answers as expected\n", answers);
    return 0;
  }
  fflush(stdout);
  fprintf(stderr, "vessa-demo: %d of %d answers differ from the expected (the first: %s)\n",
          differences, answers, first_difference);
  return 1;
}

int main(int argc, char **argv) {
  const char *path = default_module();
  const char *pin = "plum";
  CK_SLOT_ID slot = 52;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0)
      return help(argv[0]);
    else if (strcmp(argv[i], "--version") == 0) {
      printf("vessa-demo %s\n", VESSA_VERSION);
      return 0;
    }
    const int takes_value = strcmp(argv[i], "--module") == 0 || strcmp(argv[i], "--slot") == 0 ||
                            strcmp(argv[i], "--pin") == 0;
    if (takes_value && i + 1 >= argc) return usage(argv[0], "a value is missing after", argv[i]);
    if (strcmp(argv[i], "--module") == 0)
      path = argv[++i];
    else if (strcmp(argv[i], "--slot") == 0)
      slot = strtoul(argv[++i], NULL, 0);
    else if (strcmp(argv[i], "--pin") == 0)
      pin = argv[++i];
    else if (argv[i][0] == '-')
      return usage(argv[0], "unknown option", argv[i]);
    else
      return usage(argv[0], "unexpected argument", argv[i]);
  }

  printf("module: %s\n", path);
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  CK_RV(*get_list)
  (CK_FUNCTION_LIST_PTR_PTR) =
      (CK_RV(*)(CK_FUNCTION_LIST_PTR_PTR))dlsym(handle, "C_GetFunctionList");
  if (get_list == NULL) {
    fprintf(stderr, "%s exports no C_GetFunctionList\n", path);
    return 1;
  }
  if (!said("C_GetFunctionList(&list)", get_list(&f), CKR_OK)) return verdict();
  if (f == NULL) {
    check("C_GetFunctionList(&list)", "no list", "a list");
    return verdict();
  }
  show_version("version", f->version, "2.40");
  if (!said("C_Initialize(NULL)", f->C_Initialize(NULL), CKR_OK)) return verdict();

  show_info(slot);

  CK_SESSION_HANDLE session = 0;
  char call[128];
  snprintf(call, sizeof call, "C_OpenSession(%lu, CKF_SERIAL_SESSION, NULL, NULL, &session)", slot);
  if (said(call, f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session), CKR_OK)) {
    /* The first handle a freshly loaded module hands out. */
    show_number("session", "%lu", session, 101);
    static const CK_OBJECT_HANDLE before_login[] = {2, 4, 6, 0};
    static const CK_OBJECT_HANDLE after_login[] = {2, 3, 4, 5, 6, 0};
    find_all(session, before_login);
    if (said("C_Login(session, CKU_USER, pin, len)",
             f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin)), CKR_OK)) {
      CK_SESSION_INFO info;
      if (said("C_GetSessionInfo(session, &info)", f->C_GetSessionInfo(session, &info), CKR_OK)) {
        const char *state = vessa_constant_name(vessa_constant_states, info.state);
        shown("state", state ? state : "unknown", "CKS_RO_USER_FUNCTIONS");
      }
      find_all(session, after_login);
    }
    cipher(session);
    signatures(session, pin);
    digest_and_random(session);
    keys(session);
    said("C_Logout(session)", f->C_Logout(session), CKR_OK);
    said("C_CloseSession(session)", f->C_CloseSession(session), CKR_OK);
  }
  said("C_Finalize(NULL)", f->C_Finalize(NULL), CKR_OK);
  return verdict();
}
