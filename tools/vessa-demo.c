/* A small PKCS#11 consumer that loads a module by path and walks its token, printing every call
 * with its arguments and its result by name. Against the mock token it shows the road a test
 * author drives: information, slots, a session with login, a search, the cipher, signatures with
 * their context-specific login, the digest, random data and key operations. Against any other
 * module it must not crash: every answer is checked before it is used. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vessa/cryptoki-ext.h>

#include "attrs-format.h"
#include "constants.h"
#include "mock.h" /* the mock token's key handles and slot */

static CK_FUNCTION_LIST *f;

static const char *rv_name(CK_RV rv) {
  static char unknown[32];
  const char *name = vessa_constant_name(vessa_constant_returns, rv);
  if (name != NULL) return name;
  snprintf(unknown, sizeof unknown, "0x%08lX", rv);
  return unknown;
}

static const char *mechanism_name(CK_MECHANISM_TYPE type) {
  static char unknown[32];
  static const struct {
    CK_MECHANISM_TYPE type;
    const char *name;
  } mock[] = {{CKM_MOCK_CAPITALIZE, "CKM_MOCK_CAPITALIZE"}, {CKM_MOCK_PREFIX, "CKM_MOCK_PREFIX"},
              {CKM_MOCK_GENERATE, "CKM_MOCK_GENERATE"},     {CKM_MOCK_WRAP, "CKM_MOCK_WRAP"},
              {CKM_MOCK_DERIVE, "CKM_MOCK_DERIVE"},         {CKM_MOCK_COUNT, "CKM_MOCK_COUNT"}};
  const char *name = vessa_constant_name(vessa_constant_mechanisms, type);
  if (name != NULL) return name;
  for (size_t i = 0; i < sizeof mock / sizeof mock[0]; i++)
    if (mock[i].type == type) return mock[i].name;
  snprintf(unknown, sizeof unknown, "0x%08lX", type);
  return unknown;
}

/* Prints the call and its result; true for CKR_OK. */
static int said(const char *call, CK_RV rv) {
  printf("%s = %s\n", call, rv_name(rv));
  return rv == CKR_OK;
}

static void show_text(const char *label, const CK_UTF8CHAR *text, size_t width) {
  size_t len = width;
  while (len > 0 && text[len - 1] == ' ') len--;
  printf("    %s: \"%.*s\"\n", label, (int)len, (const char *)text);
}

static void show_bytes(const char *label, const CK_BYTE *bytes, CK_ULONG len) {
  printf("    %s: (%lu) \"", label, len);
  for (CK_ULONG i = 0; i < len && i < 64; i++) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"' && bytes[i] != '\\')
      putchar(bytes[i]);
    else
      printf("\\x%02x", bytes[i]);
  }
  printf("%s\"\n", len > 64 ? "..." : "");
}

static void show_slots(void) {
  CK_ULONG count = 0;
  CK_SLOT_ID slots[16];
  if (!said("C_GetSlotList(CK_TRUE, NULL, &count)", f->C_GetSlotList(CK_TRUE, NULL, &count)))
    return;
  printf("    count: %lu\n", count);
  if (count > 16) count = 16;
  if (!said("C_GetSlotList(CK_TRUE, slots, &count)", f->C_GetSlotList(CK_TRUE, slots, &count)))
    return;
  printf("    slots: {");
  for (CK_ULONG i = 0; i < count && i < 16; i++) printf(" %lu", slots[i]);
  printf(" }\n");
}

static void show_info(CK_SLOT_ID slot) {
  CK_INFO info;
  char call[128];
  if (said("C_GetInfo(&info)", f->C_GetInfo(&info))) {
    printf("    cryptokiVersion: %u.%u\n", info.cryptokiVersion.major, info.cryptokiVersion.minor);
    show_text("manufacturerID", info.manufacturerID, 32);
    show_text("libraryDescription", info.libraryDescription, 32);
    printf("    libraryVersion: %u.%u\n", info.libraryVersion.major, info.libraryVersion.minor);
  }
  show_slots();
  show_slots();

  CK_SLOT_INFO slot_info;
  snprintf(call, sizeof call, "C_GetSlotInfo(%lu, &info)", slot);
  if (said(call, f->C_GetSlotInfo(slot, &slot_info))) {
    show_text("slotDescription", slot_info.slotDescription, 64);
    printf("    flags: 0x%lX\n", slot_info.flags);
  }
  CK_TOKEN_INFO token;
  snprintf(call, sizeof call, "C_GetTokenInfo(%lu, &info)", slot);
  if (said(call, f->C_GetTokenInfo(slot, &token))) {
    show_text("label", token.label, 32);
    show_text("model", token.model, 16);
    show_text("serialNumber", token.serialNumber, 16);
    printf("    flags: 0x%lX\n", token.flags);
  }

  CK_ULONG count = 0;
  CK_MECHANISM_TYPE types[32];
  snprintf(call, sizeof call, "C_GetMechanismList(%lu, NULL, &count)", slot);
  if (!said(call, f->C_GetMechanismList(slot, NULL, &count))) return;
  printf("    count: %lu\n", count);
  if (count > 32) count = 32;
  snprintf(call, sizeof call, "C_GetMechanismList(%lu, types, &count)", slot);
  if (!said(call, f->C_GetMechanismList(slot, types, &count))) return;
  for (CK_ULONG i = 0; i < count && i < 32; i++) {
    CK_MECHANISM_INFO mech;
    snprintf(call, sizeof call, "C_GetMechanismInfo(%lu, %s, &info)", slot,
             mechanism_name(types[i]));
    if (said(call, f->C_GetMechanismInfo(slot, types[i], &mech)))
      printf("    keys %lu to %lu bits, flags 0x%lX\n", mech.ulMinKeySize, mech.ulMaxKeySize,
             mech.flags);
  }
}

static void show_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CK_OBJECT_CLASS klass = 0;
  char label[128];
  CK_ATTRIBUTE attrs[2] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_LABEL, label, sizeof label}};
  char call[128];
  snprintf(call, sizeof call, "C_GetAttributeValue(session, %lu, { CKA_CLASS, CKA_LABEL }, 2)",
           object);
  CK_RV rv = f->C_GetAttributeValue(session, object, attrs, 2);
  said(call, rv);
  /* A length past the buffer can only come from a broken module: show it as unavailable. */
  if (attrs[0].ulValueLen > sizeof klass) attrs[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
  if (attrs[1].ulValueLen > sizeof label) attrs[1].ulValueLen = CK_UNAVAILABLE_INFORMATION;
  if (rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
      rv == CKR_BUFFER_TOO_SMALL) {
    char *text = vessa_attrs_to_string(attrs, 2);
    if (text != NULL) printf("    %s\n", text);
    free(text);
  }
}

static void find_all(CK_SESSION_HANDLE session) {
  CK_OBJECT_HANDLE found[8];
  CK_ULONG count = 0;
  if (!said("C_FindObjectsInit(session, NULL, 0)", f->C_FindObjectsInit(session, NULL, 0))) return;
  for (int batch = 0; batch < 16; batch++) {
    if (!said("C_FindObjects(session, objects, 8, &count)",
              f->C_FindObjects(session, found, 8, &count)))
      break;
    printf("    count: %lu\n", count);
    if (count == 0 || count > 8) break;
    for (CK_ULONG i = 0; i < count; i++) show_object(session, found[i]);
  }
  said("C_FindObjectsFinal(session)", f->C_FindObjectsFinal(session));
}

static void cipher(CK_SESSION_HANDLE session) {
  CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, NULL, 0};
  CK_BYTE plain[] = "hello";
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  if (said("C_EncryptInit(session, { CKM_MOCK_CAPITALIZE }, 4)",
           f->C_EncryptInit(session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE)) &&
      said("C_Encrypt(session, \"hello\", 5, out, &len)",
           f->C_Encrypt(session, plain, 5, out, &len)) &&
      len <= sizeof out)
    show_bytes("encrypted", out, len);
  CK_BYTE back[64];
  CK_ULONG back_len = sizeof back;
  if (len <= sizeof out &&
      said("C_DecryptInit(session, { CKM_MOCK_CAPITALIZE }, 3)",
           f->C_DecryptInit(session, &capitalize, MOCK_PRIVATE_KEY_CAPITALIZE)) &&
      said("C_Decrypt(session, out, len, back, &back_len)",
           f->C_Decrypt(session, out, len, back, &back_len)) &&
      back_len <= sizeof back)
    show_bytes("decrypted", back, back_len);
}

static void signatures(CK_SESSION_HANDLE session, const char *pin) {
  CK_MECHANISM prefix = {CKM_MOCK_PREFIX, NULL, 0};
  CK_BYTE data[] = "hello";
  CK_BYTE signature[160];
  CK_ULONG len = sizeof signature;
  if (!said("C_SignInit(session, { CKM_MOCK_PREFIX }, 5)",
            f->C_SignInit(session, &prefix, MOCK_PRIVATE_KEY_PREFIX)))
    return;
  said("C_Sign(session, \"hello\", 5, signature, &len)",
       f->C_Sign(session, data, 5, signature, &len));
  len = sizeof signature;
  said("C_Login(session, CKU_CONTEXT_SPECIFIC, pin, len)",
       f->C_Login(session, CKU_CONTEXT_SPECIFIC, (CK_UTF8CHAR_PTR)pin, strlen(pin)));
  if (!said("C_Sign(session, \"hello\", 5, signature, &len)",
            f->C_Sign(session, data, 5, signature, &len)) ||
      len > sizeof signature)
    return;
  show_bytes("signature", signature, len);
  if (said("C_VerifyInit(session, { CKM_MOCK_PREFIX }, 6)",
           f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX)))
    said("C_Verify(session, \"hello\", 5, signature, len)",
         f->C_Verify(session, data, 5, signature, len));
}

static void digest_and_random(CK_SESSION_HANDLE session) {
  CK_MECHANISM count = {CKM_MOCK_COUNT, NULL, 0};
  CK_BYTE data[] = "hello world";
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  if (said("C_DigestInit(session, { CKM_MOCK_COUNT })", f->C_DigestInit(session, &count)) &&
      said("C_Digest(session, \"hello world\", 11, digest, &len)",
           f->C_Digest(session, data, 11, out, &len)) &&
      len <= sizeof out)
    show_bytes("digest", out, len);
  if (said("C_GenerateRandom(session, random, 10)", f->C_GenerateRandom(session, out, 10)))
    show_bytes("random", out, 10);
  CK_BYTE seed[] = "ab";
  if (said("C_SeedRandom(session, \"ab\", 2)", f->C_SeedRandom(session, seed, 2)) &&
      said("C_GenerateRandom(session, random, 5)", f->C_GenerateRandom(session, out, 5)))
    show_bytes("random", out, 5);
}

static void keys(CK_SESSION_HANDLE session) {
  CK_BYTE generate_param[] = "generate";
  CK_MECHANISM generate = {CKM_MOCK_GENERATE, generate_param, sizeof generate_param};
  char label[] = "demo key";
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label, sizeof label - 1}};
  CK_OBJECT_HANDLE key = 0;
  if (said("C_GenerateKey(session, { CKM_MOCK_GENERATE, \"generate\" }, { CKA_LABEL }, 1, &key)",
           f->C_GenerateKey(session, &generate, tmpl, 1, &key)))
    printf("    key: %lu\n", key);

  CK_MECHANISM wrap = {CKM_MOCK_WRAP, (CK_VOID_PTR) "wrap", 4};
  CK_BYTE wrapped[64];
  CK_ULONG len = sizeof wrapped;
  if (key != 0 &&
      said("C_WrapKey(session, { CKM_MOCK_WRAP, \"wrap\" }, 4, key, out, &len)",
           f->C_WrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, key, wrapped, &len)) &&
      len <= sizeof wrapped) {
    show_bytes("wrapped", wrapped, len);
    CK_OBJECT_HANDLE unwrapped = 0;
    if (said("C_UnwrapKey(session, { CKM_MOCK_WRAP, \"wrap\" }, 4, wrapped, len, { CKA_LABEL }, "
             "1, &key)",
             f->C_UnwrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE, wrapped, len, tmpl, 1,
                            &unwrapped)))
      printf("    key: %lu\n", unwrapped);
  }
}

static int usage(const char *self) {
  fprintf(stderr, "usage: %s [--module PATH] [--slot ID] [--pin PIN]\n", self);
  return 2;
}

int main(int argc, char **argv) {
  const char *path = VESSA_DEFAULT_MODULE;
  const char *pin = "plum";
  CK_SLOT_ID slot = 52;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--module") == 0 && i + 1 < argc)
      path = argv[++i];
    else if (strcmp(argv[i], "--slot") == 0 && i + 1 < argc)
      slot = strtoul(argv[++i], NULL, 0);
    else if (strcmp(argv[i], "--pin") == 0 && i + 1 < argc)
      pin = argv[++i];
    else
      return usage(argv[0]);
  }

  printf("module: %s\n", path);
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  CK_RV (*get_list)
  (CK_FUNCTION_LIST_PTR_PTR) =
      (CK_RV(*)(CK_FUNCTION_LIST_PTR_PTR))dlsym(handle, "C_GetFunctionList");
  if (get_list == NULL) {
    fprintf(stderr, "%s exports no C_GetFunctionList\n", path);
    return 1;
  }
  if (!said("C_GetFunctionList(&list)", get_list(&f)) || f == NULL) return 1;
  printf("    version: %u.%u\n", f->version.major, f->version.minor);
  if (!said("C_Initialize(NULL)", f->C_Initialize(NULL))) return 1;

  show_info(slot);

  CK_SESSION_HANDLE session = 0;
  char call[128];
  snprintf(call, sizeof call, "C_OpenSession(%lu, CKF_SERIAL_SESSION, NULL, NULL, &session)", slot);
  if (said(call, f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session))) {
    printf("    session: %lu\n", session);
    find_all(session);
    if (said("C_Login(session, CKU_USER, pin, len)",
             f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin)))) {
      CK_SESSION_INFO info;
      if (said("C_GetSessionInfo(session, &info)", f->C_GetSessionInfo(session, &info)))
        printf("    state: %s\n", vessa_constant_name(vessa_constant_states, info.state)
                                      ? vessa_constant_name(vessa_constant_states, info.state)
                                      : "unknown");
      find_all(session);
    }
    cipher(session);
    signatures(session, pin);
    digest_and_random(session);
    keys(session);
    said("C_Logout(session)", f->C_Logout(session));
    said("C_CloseSession(session)", f->C_CloseSession(session));
  }
  said("C_Finalize(NULL)", f->C_Finalize(NULL));
  return 0;
}
