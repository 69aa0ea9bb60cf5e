// Signing with real keys: the module's keys list beside libcrypto's own rate for the same key and
// work in the same process (RSA-2048 PKCS #1 v1.5 with SHA-256, sign and verify; P-256 ECDSA with
// SHA-256), and the module's signing on 1, 2, 4 and 8 threads, each on a session of its own.
// The module loads examples/objects/key.pem and a P-256 key through VESSA_MOCK_OBJECTS. Where
// SoftHSMv2 is installed (SOFTHSM_MODULE, or Debian's path), its rows sign with key pairs it
// generates on a token initialised in a scratch folder of its own.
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
#include <sys/stat.h>
#include <unistd.h>
#include <vessa/cryptoki.h>

#include <string>

namespace {

// Each row of the table is a function that gets a key and a session ready, times a loop of single
// operations and reports how many it did. The libcrypto rows call EVP directly, while the module
// and SoftHSM rows go through a PKCS #11 function list and share one templated signing loop. Two
// lazily built singletons, reached through the() and other(), hold the loaded libraries and their
// keys for the whole process. A row that cannot reach SoftHSM is skipped with a reason, but a
// failed module setup aborts the run.
const char *const rsa_pem = VESSA_SOURCE_DIR "/examples/objects/key.pem";
// These handles follow the order of the three blocks written to objects.txt: 101 the RSA private
// key, 102 its public half, 103 the P-256 private key. Reordering the blocks means changing these
// too.
constexpr CK_OBJECT_HANDLE rsa_private = 101, rsa_public = 102, ec_private = 103;
// Rows pass sizeof data, which counts the terminating zero: 24 characters make 25 bytes signed,
// the same on each side of a comparison.
const unsigned char data[] = "the data every row signs";

// A session of the token in slot, with the user logged in (once for the whole token).
CK_SESSION_HANDLE logged_in_session(CK_FUNCTION_LIST *f, CK_SLOT_ID slot, CK_FLAGS flags,
                                    const char *pin) {
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(slot, flags, nullptr, nullptr, &s) != CKR_OK) abort();
  const CK_RV rv =
      f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                 static_cast<CK_ULONG>(strlen(pin)));
  // Login belongs to the token, not to the session. With 8 threads the first C_Login succeeds and
  // the other seven may get CKR_USER_ALREADY_LOGGED_IN, which is as good as success here.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) abort();
  return s;
}

// Holds the module under test and the same two keys as EVP_PKEY objects, so that both sides of a
// comparison use identical key material.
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
    // The generated key goes to disk because the module takes its keys from files. The object list
    // names it as plain ec.pem, so it has to sit beside objects.txt.
    FILE *out = fopen((dir + "/ec.pem").c_str(), "w");
    PEM_write_PrivateKey(out, ec, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(out);
    out = fopen((dir + "/objects.txt").c_str(), "w");
    fprintf(out,
            "class = CKO_PRIVATE_KEY\nkey = file:%s\n\nclass = CKO_PUBLIC_KEY\nkey = file:%s\n\n"
            "class = CKO_PRIVATE_KEY\nkey = file:ec.pem\n",
            rsa_pem, rsa_pem);
    fclose(out);
    // Both variables must be in the environment before dlopen and C_GetFunctionList, since the
    // module may read them from that point on.
    setenv("VESSA_MOCK_SLOTS", "fixed", 1);
    setenv("VESSA_MOCK_OBJECTS", (dir + "/objects.txt").c_str(), 1);
    void *module = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    // The null check matters: glibc treats a null handle as RTLD_DEFAULT, so dlsym would search
    // the whole process instead of failing.
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
        module != nullptr ? dlsym(module, "C_GetFunctionList") : nullptr);
    if (get == nullptr || get(&f) != CKR_OK) abort();
    // Removing the files here, ahead of C_Initialize, relies on the module having read them by the
    // time C_GetFunctionList returns.
    unlink((dir + "/objects.txt").c_str());
    unlink((dir + "/ec.pem").c_str());
    rmdir(folder);
    CK_C_INITIALIZE_ARGS args = {};
    // Tells the module that several threads will call it and that it may use the system's locks;
    // the threaded rows depend on this.
    args.flags = CKF_OS_LOCKING_OK;
    if (f->C_Initialize(&args) != CKR_OK) abort();
  }
  // A read-only session is enough, as the rows only use keys that already exist. The caller closes
  // it.
  CK_SESSION_HANDLE session() { return logged_in_session(f, 52, CKF_SERIAL_SESSION, "plum"); }
};

setup &the() {
  // Built on the first call; threads arriving meanwhile wait for the constructor to finish. Rows
  // call this before their timed loop, so the setup cost stays out of the figures.
  static setup s;
  return s;
}

// SoftHSMv2 with a fresh token "bench" (PIN 1234) and an RSA-2048 and a P-256 pair of its own.
struct softhsm {
  CK_FUNCTION_LIST *f = nullptr;
  CK_OBJECT_HANDLE rsa = 0, ec = 0;
  CK_SLOT_ID slot = 0;
  // Null means ready to use. Otherwise it is the reason shown for the skipped row, and the handles
  // above must not be used.
  const char *skipped = nullptr;
  softhsm() {
    const char *path = getenv("SOFTHSM_MODULE");
    if (path == nullptr) path = "/usr/lib/softhsm/libsofthsm2.so";
    if (access(path, R_OK) != 0) {
      skipped = "SoftHSMv2 not installed";
      return;
    }
    char folder[] = "/tmp/vessa-softhsm-XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    const std::string dir = folder;
    mkdir((dir + "/tokens").c_str(), 0700);
    FILE *conf = fopen((dir + "/softhsm2.conf").c_str(), "w");
    fprintf(conf,
            "directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n",
            folder);
    fclose(conf);
    // Set before the tool runs and before the library is initialised: the child process inherits
    // it, so both work on the same token folder.
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    if (system("softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 1234 "
               ">/dev/null") != 0) {
      skipped = "softhsm2-util --init-token failed";
      return;
    }
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
        module != nullptr ? dlsym(module, "C_GetFunctionList") : nullptr);
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(&args) != CKR_OK) {
      skipped = "SoftHSMv2 cannot be loaded";
      return;
    }
    // The tool chose the slot itself, so the token is found again by its label. Labels are padded
    // with blanks and have no terminator; comparing six bytes, blank included, accepts "bench" but
    // not "bench2".
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    f->C_GetSlotList(CK_TRUE, slots, &count);
    for (CK_ULONG i = 0; i < count; i++) {
      CK_TOKEN_INFO info;
      if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && memcmp(info.label, "bench ", 6) == 0)
        slot = slots[i];
    }
    // This session stays open on purpose. The templates below leave out CKA_TOKEN, so the keys are
    // session objects and would be destroyed when the session that made them closes.
    const CK_SESSION_HANDLE s = session();
    const CK_BBOOL yes = CK_TRUE;
    const CK_ULONG bits = 2048;
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE rsa_public[] = {{CKA_MODULUS_BITS, const_cast<CK_ULONG *>(&bits), sizeof bits},
                                 {CKA_VERIFY, const_cast<CK_BBOOL *>(&yes), 1}};
    CK_ATTRIBUTE ec_public[] = {{CKA_EC_PARAMS, const_cast<unsigned char *>(p256), sizeof p256},
                                {CKA_VERIFY, const_cast<CK_BBOOL *>(&yes), 1}};
    // Shared by both key pairs. CKA_PRIVATE hides the keys from anyone not logged in, which is why
    // they are generated on a logged-in session.
    CK_ATTRIBUTE private_tmpl[] = {{CKA_SIGN, const_cast<CK_BBOOL *>(&yes), 1},
                                   {CKA_PRIVATE, const_cast<CK_BBOOL *>(&yes), 1}};
    CK_MECHANISM rsa_gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM ec_gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // The second call overwrites the first public handle; nothing here verifies with SoftHSM, so
    // neither is kept.
    CK_OBJECT_HANDLE pub = 0;
    if (f->C_GenerateKeyPair(s, &rsa_gen, rsa_public, 2, private_tmpl, 2, &pub, &rsa) != CKR_OK ||
        f->C_GenerateKeyPair(s, &ec_gen, ec_public, 2, private_tmpl, 2, &pub, &ec) != CKR_OK)
      skipped = "SoftHSMv2 cannot generate the key pairs";
  }
  // Depends on slot, so the constructor calls it only after the label search.
  CK_SESSION_HANDLE session() {
    return logged_in_session(f, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, "1234");
  }
};

softhsm &other() {
  static softhsm s;
  return s;
}

// libcrypto's own: the hash, then the key's signature of it, in a context made per call as the
// module makes its own.
void libcrypto_sign(benchmark::State &state, EVP_PKEY *key, bool rsa) {
  // Room for either kind: an RSA-2048 signature takes 256 bytes, a DER-encoded P-256 one at most
  // 72.
  unsigned char sig[512], digest[32];
  for (auto _ : state) {
    EVP_Digest(data, sizeof data, digest, nullptr, EVP_sha256(), nullptr);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    // RSA only, since an EC key has no padding to set.
    if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // For RSA this wraps the digest in the structure that names SHA-256, as CKM_SHA256_RSA_PKCS
    // does. Without it the bare 32 bytes would be padded and the signature would differ.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    // In: the buffer's size; out: the signature's. It is reset each round because ECDSA lengths
    // vary: a 70 left from one round would be too small for a 72-byte signature in the next.
    size_t length = sizeof sig;
    // SkipWithError does not leave the body; the loop ends at its next step, so the context is
    // still freed.
    if (EVP_PKEY_sign(ctx, sig, &length, digest, sizeof digest) != 1) state.SkipWithError("sign");
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}

// Token can be any type with a function list f and a session() method. Each benchmark thread runs
// this whole function and so gets its own session, which PKCS #11 needs because a session holds
// one signing operation at a time.
template <typename Token>
void token_sign(benchmark::State &state, Token &s, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
  const CK_SESSION_HANDLE session = s.session();
  CK_MECHANISM mechanism = {type, nullptr, 0};
  CK_BYTE sig[512];
  for (auto _ : state) {
    CK_ULONG length = sizeof sig;
    // A successful C_Sign ends the operation, so C_SignInit belongs inside the loop and its cost
    // is part of the row.
    if (s.f->C_SignInit(session, &mechanism, key) != CKR_OK ||
        s.f->C_Sign(session, const_cast<CK_BYTE *>(data), sizeof data, sig, &length) != CKR_OK)
      state.SkipWithError("C_Sign");
  }
  s.f->C_CloseSession(session);
  state.SetItemsProcessed(state.iterations());
}

void module_sign(benchmark::State &state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
  token_sign(state, the(), type, key);
}

// Takes a flag rather than a handle because SoftHSM's handles are known only once its constructor
// has generated the keys.
void softhsm_sign(benchmark::State &state, CK_MECHANISM_TYPE type, bool rsa) {
  softhsm &s = other();
  if (s.skipped != nullptr) {
    state.SkipWithError(s.skipped);
    return;
  }
  token_sign(state, s, type, rsa ? s.rsa : s.ec);
}

void BM_rsa2048_sign_softhsm(benchmark::State &state) {
  softhsm_sign(state, CKM_SHA256_RSA_PKCS, true);
}
// SoftHSMv2 2.6 has no hashing ECDSA mechanism: these rows sign the data as a digest.
void BM_p256_raw_sign_softhsm(benchmark::State &state) { softhsm_sign(state, CKM_ECDSA, false); }
// The counterpart of the SoftHSM row above: the 25 bytes of data go in as if they were the digest,
// so no hashing is timed.
void BM_p256_raw_sign_module(benchmark::State &state) { module_sign(state, CKM_ECDSA, ec_private); }

void BM_rsa2048_sign_libcrypto(benchmark::State &state) { libcrypto_sign(state, the().rsa, true); }
void BM_rsa2048_sign_module(benchmark::State &state) {
  module_sign(state, CKM_SHA256_RSA_PKCS, rsa_private);
}
void BM_p256_sign_libcrypto(benchmark::State &state) { libcrypto_sign(state, the().ec, false); }
void BM_p256_sign_module(benchmark::State &state) {
  module_sign(state, CKM_ECDSA_SHA256, ec_private);
}

void BM_rsa2048_verify_libcrypto(benchmark::State &state) {
  // One signature is made before the loop and checked in each round. The padding is not set here
  // because PKCS #1 v1.5 is libcrypto's default for RSA keys, matching the explicit setting below.
  unsigned char sig[256], digest[32];
  size_t length = sizeof sig;
  EVP_Digest(data, sizeof data, digest, nullptr, EVP_sha256(), nullptr);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(the().rsa, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  EVP_PKEY_sign(ctx, sig, &length, digest, sizeof digest);
  EVP_PKEY_CTX_free(ctx);
  for (auto _ : state) {
    // The digest is the same each time, but hashing it again keeps the work equal to C_Verify,
    // whose mechanism hashes too.
    EVP_Digest(data, sizeof data, digest, nullptr, EVP_sha256(), nullptr);
    EVP_PKEY_CTX *v = EVP_PKEY_CTX_new(the().rsa, nullptr);
    EVP_PKEY_verify_init(v);
    EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
    // Only 1 means a match; 0 is a wrong signature and negative values are errors.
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
  // Signing and verifying can share the session because C_Sign finishes its operation before the
  // first C_VerifyInit. Both handles come from the same PEM file, so the signature matches.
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

// Real time bases the rates on elapsed time rather than CPU time, which lets rows with different
// thread counts be compared.
BENCHMARK(BM_rsa2048_sign_libcrypto)->UseRealTime();
BENCHMARK(BM_rsa2048_sign_module)->UseRealTime();
BENCHMARK(BM_rsa2048_verify_libcrypto)->UseRealTime();
BENCHMARK(BM_rsa2048_verify_module)->UseRealTime();
BENCHMARK(BM_p256_sign_libcrypto)->UseRealTime();
BENCHMARK(BM_p256_sign_module)->UseRealTime();
BENCHMARK(BM_rsa2048_sign_softhsm)->UseRealTime();
BENCHMARK(BM_p256_raw_sign_module)->UseRealTime();
BENCHMARK(BM_p256_raw_sign_softhsm)->UseRealTime();
// Thread scaling: compare items per second at N threads with 1.
BENCHMARK(BM_p256_sign_module)->Name("threads/p256_sign_module")->ThreadRange(1, 8)->UseRealTime();
// ThreadRange doubles from 1 to 8, giving 1, 2, 4 and 8. Items are summed over the threads, so
// perfect scaling would turn 1000 per second at one thread into 8000 at eight.
BENCHMARK(BM_rsa2048_sign_module)
    ->Name("threads/rsa2048_sign_module")
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace
