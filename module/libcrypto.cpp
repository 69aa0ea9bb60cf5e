// Opening libcrypto and looking its functions up, once per process.
#include "libcrypto.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

constinit crypto_api crypto = {};
constinit const EVP_MD *crypto_sha[5] = {};

namespace {

constexpr char library[] = "libcrypto.so.3";

// Guards the outcome below; written once, under it.
pthread_mutex_t load_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit bool tried = false;
constinit bool usable = false;
// Why it cannot be used, from the heap (a static array would cost every load of the module a
// page of zero-filled data); null with no reason kept.
constinit char *refusal = nullptr;
constexpr size_t refusal_room = 256;

// Unloading the module frees it.
[[gnu::destructor]] void release_refusal() noexcept {
  free(refusal);
  refusal = nullptr;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESSA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESSA_SANITIZED 1
#endif
#endif

int open_flags() noexcept {
  int flags = RTLD_NOW | RTLD_LOCAL;
#if defined(RTLD_DEEPBIND) && !defined(VESSA_SANITIZED)
  flags |= RTLD_DEEPBIND;
#endif
  return flags;
}

bool load_once(char *refusal, size_t refusal_size) noexcept {
  void *handle = dlopen(library, open_flags());
  if (handle == nullptr) {
    const char *error = dlerror();
    snprintf(refusal, refusal_size, "%s cannot be loaded: %s", library,
             error != nullptr ? error : "not found");
    return false;
  }
  // The version first: an older library lacks many of the functions, and its version is the
  // better reason.
  unsigned long (*version_of)() = nullptr;
  void *version_symbol = dlsym(handle, "OpenSSL_version_num");
  memcpy(&version_of, &version_symbol, sizeof version_symbol);
  if (version_of != nullptr && version_of() < crypto_least_version) {
    snprintf(refusal, refusal_size, "%s cannot be used: version %lx is older than 3.0", library,
             version_of());
    dlclose(handle);
    return false;
  }
  crypto_api found = {};
#define VESSA_LIBCRYPTO_LOOKUP(name, result, params)                                      \
  {                                                                                       \
    void *symbol = dlsym(handle, #name);                                                  \
    if (symbol == nullptr) {                                                              \
      snprintf(refusal, refusal_size, "%s cannot be used: it has no %s", library, #name); \
      dlclose(handle);                                                                    \
      return false;                                                                       \
    }                                                                                     \
    memcpy(&found.name, &symbol, sizeof symbol);                                          \
  }
  VESSA_LIBCRYPTO_FUNCTIONS(VESSA_LIBCRYPTO_LOOKUP)
#undef VESSA_LIBCRYPTO_LOOKUP
  crypto = found;
  const char *const names[] = {"SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512"};
  const EVP_MD *(*const plain[])() = {found.EVP_sha1, found.EVP_sha224, found.EVP_sha256,
                                      found.EVP_sha384, found.EVP_sha512};
  for (int i = 0; i < 5; i++) {
    crypto_sha[i] = found.EVP_MD_fetch(nullptr, names[i], nullptr);
    if (crypto_sha[i] == nullptr) crypto_sha[i] = plain[i]();
  }
  found.ERR_clear_error();
  return true;  // kept open: libcrypto pins itself, and its functions stay in use
}

}  // namespace

bool crypto_load(char *why, size_t why_size) noexcept {
  pthread_mutex_lock(&load_mutex);
  if (!tried) {
    char reason[refusal_room] = "";
    usable = load_once(reason, sizeof reason);
    if (!usable) {
      refusal = static_cast<char *>(malloc(refusal_room));
      if (refusal != nullptr) memcpy(refusal, reason, refusal_room);
    }
    tried = true;
  }
  const bool ok = usable;
  if (!ok && refusal != nullptr)
    snprintf(why, why_size, "%s", refusal);
  else if (!ok)
    snprintf(why, why_size, "%s cannot be used: out of memory", library);
  pthread_mutex_unlock(&load_mutex);
  return ok;
}

void crypto_cleanse(void *bytes, size_t length) noexcept { crypto.OPENSSL_cleanse(bytes, length); }
