// libp11 (Debian's libp11-dev) over the token: loads the module by its path, finds the token by
// listing slots, logs in, lists every key (PKCS11_enumerate_keys) and certificate
// (PKCS11_enumerate_certs), and signs the message with each private key through OpenSSL's
// EVP_DigestSign with SHA-256, libp11's key methods calling the token. One line per object and
// per signature, checked by no_defaults_libp11_test.py with the openssl command:
//   token: LABEL
//   key: LABEL ID-HEX private|public TYPE
//   cert: LABEL ID-HEX SUBJECT
//   signature: LABEL ID-HEX SIGNATURE-FILE
// Arguments: the module's path, the PIN, the message's file, a folder for the signatures.
// Run with VESSA_MOCK_SLOTS=fixed and VESSA_MOCK_OBJECTS.
#include <libp11.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *step) {
  printf("failed: %s\n", step);
  ERR_print_errors_fp(stdout);
  return 1;
}

static void hex(const unsigned char *bytes, size_t length, char *out) {
  for (size_t i = 0; i < length; i++) sprintf(out + 2 * i, "%02x", bytes[i]);
  out[2 * length] = '\0';
}

// The first 4096 bytes of the file (the test's message is shorter), or NULL.
static unsigned char *read_file(const char *path, size_t *length) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  static unsigned char data[4096];
  *length = fread(data, 1, sizeof data, f);
  fclose(f);
  return data;
}

static const char *type_name(int type) {
  switch (type) {
    case EVP_PKEY_RSA:
      return "rsa";
    case EVP_PKEY_EC:
      return "ec";
    default:
      return "other";
  }
}

// The private key's SHA-256 signature of the message, written to FOLDER/ID.sig.
static int sign(PKCS11_KEY *key, const unsigned char *message, size_t length, const char *folder,
                const char *id) {
  EVP_PKEY *pkey = PKCS11_get_private_key(key);
  if (pkey == NULL) return fail("PKCS11_get_private_key");
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char signature[1024];
  size_t size = sizeof signature;
  if (ctx == NULL || EVP_DigestSignInit(ctx, NULL, EVP_sha256(), NULL, pkey) != 1 ||
      EVP_DigestSign(ctx, signature, &size, message, length) != 1)
    return fail("EVP_DigestSign");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.sig", folder, id);
  FILE *f = fopen(path, "wb");
  if (f == NULL || fwrite(signature, 1, size, f) != size || fclose(f) != 0)
    return fail("writing the signature");
  printf("signature: %s %s %s\n", key->label, id, path);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 5) return fail("arguments: MODULE PIN MESSAGE FOLDER");
  size_t length = 0;
  const unsigned char *message = read_file(argv[3], &length);
  if (message == NULL) return fail("reading the message");

  PKCS11_CTX *ctx = PKCS11_CTX_new();
  if (ctx == NULL || PKCS11_CTX_load(ctx, argv[1]) != 0) return fail("PKCS11_CTX_load");
  PKCS11_SLOT *slots = NULL;
  unsigned int nslots = 0;
  if (PKCS11_enumerate_slots(ctx, &slots, &nslots) != 0) return fail("PKCS11_enumerate_slots");
  PKCS11_SLOT *slot = PKCS11_find_token(ctx, slots, nslots);
  if (slot == NULL || slot->token == NULL) return fail("PKCS11_find_token");
  printf("token: %s\n", slot->token->label);
  if (PKCS11_open_session(slot, 0) != 0) return fail("PKCS11_open_session");
  if (PKCS11_login(slot, 0, argv[2]) != 0) return fail("PKCS11_login");

  PKCS11_KEY *keys = NULL;
  unsigned int nkeys = 0;
  if (PKCS11_enumerate_keys(slot->token, &keys, &nkeys) != 0) return fail("PKCS11_enumerate_keys");
  PKCS11_KEY *publics = NULL;
  unsigned int npublics = 0;
  if (PKCS11_enumerate_public_keys(slot->token, &publics, &npublics) != 0)
    return fail("PKCS11_enumerate_public_keys");
  char id[2 * 256 + 1];
  for (unsigned int i = 0; i < nkeys + npublics; i++) {
    PKCS11_KEY *key = i < nkeys ? &keys[i] : &publics[i - nkeys];
    hex(key->id, key->id_len < 256 ? key->id_len : 256, id);
    int type = PKCS11_get_key_type(key);
    printf("key: %s %s %s %s\n", key->label, id, key->isPrivate ? "private" : "public",
           type_name(type));
  }

  PKCS11_CERT *certs = NULL;
  unsigned int ncerts = 0;
  if (PKCS11_enumerate_certs(slot->token, &certs, &ncerts) != 0)
    return fail("PKCS11_enumerate_certs");
  for (unsigned int i = 0; i < ncerts; i++) {
    char subject[256] = "";
    if (certs[i].x509 != NULL)
      X509_NAME_oneline(X509_get_subject_name(certs[i].x509), subject, sizeof subject);
    hex(certs[i].id, certs[i].id_len < 256 ? certs[i].id_len : 256, id);
    printf("cert: %s %s %s\n", certs[i].label, id, subject);
  }

  for (unsigned int i = 0; i < nkeys; i++) {
    hex(keys[i].id, keys[i].id_len < 256 ? keys[i].id_len : 256, id);
    if (sign(&keys[i], message, length, argv[4], id) != 0) return 1;
  }

  PKCS11_logout(slot);
  PKCS11_release_all_slots(ctx, slots, nslots);
  PKCS11_CTX_unload(ctx);
  PKCS11_CTX_free(ctx);
  printf("done\n");
  return 0;
}
