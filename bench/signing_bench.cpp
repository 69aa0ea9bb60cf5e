// Signing with real keys: the module's keys list beside libcrypto's own rate for the same key and
// work in the same process (RSA-2048 PKCS #1 v1.5 with SHA-256, sign and verify; P-256 ECDSA with
// SHA-256), and the module's signing on 1, 2, 4 and 8 threads, each on a session of its own.
// The module loads examples/objects/key.pem and a P-256 key through VESSA_MOCK_OBJECTS.
//
//   signing_bench [Google Benchmark flags]    (compare rows as items per second)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vessa/cryptoki.h>

#include <string>

namespace {

const char *const rsa_pem = VESSA_SOURCE_DIR "/examples/objects/key.pem";
constexpr CK_OBJECT_HANDLE rsa_private = 101, rsa_public = 102, ec_private = 103;
const unsigned char data[] = "the data every row signs";

struct setup {
  CK_FUNCTION_LIST *f = nullptr;
  EVP_PKEY *rsa = nullptr, *ec = nullptr;
  setup() {
    char folder[] = "/tmp/vessa-signing-XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    const std::string dir = folder;
    FILE *in = fopen(rsa_pem, "r");
    rsa = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    fclose(in);
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(gen);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(gen, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(gen, &ec);
    EVP_PKEY_CTX_free(gen);
    FILE *out = fopen((dir + "/ec.pem").c_str(), "w");
    PEM_write_PrivateKey(out, ec, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(out);
    out = fopen((dir + "/objects.txt").c_str(), "w");
    fprintf(out,
            "class = CKO_PRIVATE_KEY\nkey = file:%s\n\nclass = CKO_PUBLIC_KEY\nkey = file:%s\n\n"
            "class = CKO_PRIVATE_KEY\nkey = file:ec.pem\n",
            rsa_pem, rsa_pem);
    fclose(out);
    setenv("VESSA_MOCK_SLOTS", "fixed", 1);
    setenv("VESSA_MOCK_OBJECTS", (dir + "/objects.txt").c_str(), 1);
    void *module = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
        module != nullptr ? dlsym(module, "C_GetFunctionList") : nullptr);
    if (get == nullptr || get(&f) != CKR_OK) abort();
    unlink((dir + "/objects.txt").c_str());
    unlink((dir + "/ec.pem").c_str());
    rmdir(folder);
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    if (f->C_Initialize(&args) != CKR_OK) abort();
  }
  CK_SESSION_HANDLE session() {
    CK_SESSION_HANDLE s = 0;
    if (f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) abort();
    CK_UTF8CHAR pin[] = "plum";
    const CK_RV rv = f->C_Login(s, CKU_USER, pin, 4);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) abort();
    return s;
  }
};

setup &the() {
  static setup s;
  return s;
}

// libcrypto's own: the hash, then the key's signature of it, in a context made per call as the
// module makes its own.
void libcrypto_sign(benchmark::State &state, EVP_PKEY *key, bool rsa) {
  unsigned char sig[512], digest[32];
  for (auto _ : state) {
    EVP_Digest(data, sizeof data, digest, nullptr, EVP_sha256(), nullptr);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    size_t length = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &length, digest, sizeof digest) != 1) state.SkipWithError("sign");
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}

void module_sign(benchmark::State &state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
  setup &s = the();
  const CK_SESSION_HANDLE session = s.session();
  CK_MECHANISM mechanism = {type, nullptr, 0};
  CK_BYTE sig[512];
  for (auto _ : state) {
    CK_ULONG length = sizeof sig;
    if (s.f->C_SignInit(session, &mechanism, key) != CKR_OK ||
        s.f->C_Sign(session, const_cast<CK_BYTE *>(data), sizeof data, sig, &length) != CKR_OK)
      state.SkipWithError("C_Sign");
  }
  s.f->C_CloseSession(session);
  state.SetItemsProcessed(state.iterations());
}

void BM_rsa2048_sign_libcrypto(benchmark::State &state) { libcrypto_sign(state, the().rsa, true); }
void BM_rsa2048_sign_module(benchmark::State &state) {
  module_sign(state, CKM_SHA256_RSA_PKCS, rsa_private);
}
void BM_p256_sign_libcrypto(benchmark::State &state) { libcrypto_sign(state, the().ec, false); }
void BM_p256_sign_module(benchmark::State &state) {
  module_sign(state, CKM_ECDSA_SHA256, ec_private);
}

void BM_rsa2048_verify_libcrypto(benchmark::State &state) {
  unsigned char sig[256], digest[32];
  size_t length = sizeof sig;
  EVP_Digest(data, sizeof data, digest, nullptr, EVP_sha256(), nullptr);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(the().rsa, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  EVP_PKEY_sign(ctx, sig, &length, digest, sizeof digest);
  EVP_PKEY_CTX_free(ctx);
  for (auto _ : state) {
    EVP_Digest(data, sizeof data, digest, nullptr, EVP_sha256(), nullptr);
    EVP_PKEY_CTX *v = EVP_PKEY_CTX_new(the().rsa, nullptr);
    EVP_PKEY_verify_init(v);
    EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
    if (EVP_PKEY_verify(v, sig, length, digest, sizeof digest) != 1) state.SkipWithError("verify");
    EVP_PKEY_CTX_free(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_rsa2048_verify_module(benchmark::State &state) {
  setup &s = the();
  const CK_SESSION_HANDLE session = s.session();
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE sig[256];
  CK_ULONG length = sizeof sig;
  s.f->C_SignInit(session, &mechanism, rsa_private);
  s.f->C_Sign(session, const_cast<CK_BYTE *>(data), sizeof data, sig, &length);
  for (auto _ : state) {
    if (s.f->C_VerifyInit(session, &mechanism, rsa_public) != CKR_OK ||
        s.f->C_Verify(session, const_cast<CK_BYTE *>(data), sizeof data, sig, length) != CKR_OK)
      state.SkipWithError("C_Verify");
  }
  s.f->C_CloseSession(session);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_rsa2048_sign_libcrypto)->UseRealTime();
BENCHMARK(BM_rsa2048_sign_module)->UseRealTime();
BENCHMARK(BM_rsa2048_verify_libcrypto)->UseRealTime();
BENCHMARK(BM_rsa2048_verify_module)->UseRealTime();
BENCHMARK(BM_p256_sign_libcrypto)->UseRealTime();
BENCHMARK(BM_p256_sign_module)->UseRealTime();
// Thread scaling: compare items per second at N threads with 1.
BENCHMARK(BM_p256_sign_module)->Name("threads/p256_sign_module")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_rsa2048_sign_module)
    ->Name("threads/rsa2048_sign_module")
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace
