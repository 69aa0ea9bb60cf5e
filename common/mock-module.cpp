// The mock token's function list and its one-time set-up.
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "compat.h"
#include "mock-private.h"

using namespace vessa::token;

pthread_mutex_t vessa::token::init_mutex;

namespace {

// The token lock: a plain mutex made recursive by remembering its holder. A thread finds its
// own id in `holder` only while it holds the lock, since it clears the id before letting go;
// others read it unlocked (atomically) and only learn that it is not theirs. `depth` is touched
// by the holder alone.
constinit pthread_mutex_t token_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit uintptr_t holder = 0;  // 0: nobody; thread ids are never 0
constinit unsigned long depth = 0;

uintptr_t this_thread() noexcept {
  static_assert(sizeof(pthread_t) == sizeof(uintptr_t));
  const pthread_t self = pthread_self();
  uintptr_t id;
  memcpy(&id, &self, sizeof id);  // an integer with glibc, a pointer with musl
  return id;
}

// fork() copies the lock as it stands; taking it first means no call is half done in the
// child, and the forking thread (the child's only thread) releases it on both sides.
void before_fork() noexcept { vessa::token::lock_token(); }
void after_fork() noexcept { vessa::token::unlock_token(); }
void after_fork_in_child() noexcept {
  vessa::token::forget_process_id();
  vessa::token::unlock_token();
}

pthread_once_t init_once = PTHREAD_ONCE_INIT;
constinit bool set_up = false;  // the once-only set-up has run: lets the lock skip the call
void init_once_only() noexcept {
  pthread_mutex_init(&vessa::token::init_mutex, nullptr);
  vessa_atfork(before_fork, after_fork, after_fork_in_child);
  __atomic_store_n(&set_up, true, __ATOMIC_RELEASE);
}

}  // namespace

void vessa::token::lock_token() noexcept {
  if (!__atomic_load_n(&set_up, __ATOMIC_ACQUIRE)) mock_module_init();
  const uintptr_t self = this_thread();
  if (__atomic_load_n(&holder, __ATOMIC_RELAXED) == self) {
    depth++;
    return;
  }
  pthread_mutex_lock(&token_mutex);
  __atomic_store_n(&holder, self, __ATOMIC_RELAXED);
  depth = 1;
}

void vessa::token::unlock_token() noexcept {
  if (--depth > 0) return;
  __atomic_store_n(&holder, uintptr_t{0}, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&token_mutex);
}

void mock_module_lock(void) noexcept { vessa::token::lock_token(); }
void mock_module_unlock(void) noexcept { vessa::token::unlock_token(); }

// pthread_once makes concurrent first calls safe: every caller returns with the mutexes set up.
bool mock_module_init(void) noexcept {
  pthread_once(&init_once, init_once_only);
  return true;
}

CK_RV mock_C_GetFunctionList_not_supported(CK_FUNCTION_LIST_PTR_PTR) noexcept {
  VESSA_UNREACHABLE_REPORT("mock_C_GetFunctionList_not_supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

constinit CK_FUNCTION_LIST mock_module = {
    {2, 40},
    mock_C_Initialize,
    mock_C_Finalize,
    mock_C_GetInfo,
    mock_C_GetFunctionList_not_supported,
    mock_C_GetSlotList,
    mock_C_GetSlotInfo,
    mock_C_GetTokenInfo,
    mock_C_GetMechanismList,
    mock_C_GetMechanismInfo,
    mock_C_InitToken__specific_args,
    mock_C_InitPIN__specific_args,
    mock_C_SetPIN__specific_args,
    mock_C_OpenSession,
    mock_C_CloseSession,
    mock_C_CloseAllSessions,
    mock_C_GetSessionInfo,
    mock_C_GetOperationState,
    mock_C_SetOperationState,
    mock_C_Login,
    mock_C_Logout,
    mock_C_CreateObject,
    mock_C_CopyObject,
    mock_C_DestroyObject,
    mock_C_GetObjectSize,
    mock_C_GetAttributeValue,
    mock_C_SetAttributeValue,
    mock_C_FindObjectsInit,
    mock_C_FindObjects,
    mock_C_FindObjectsFinal,
    mock_C_EncryptInit,
    mock_C_Encrypt,
    mock_C_EncryptUpdate,
    mock_C_EncryptFinal,
    mock_C_DecryptInit,
    mock_C_Decrypt,
    mock_C_DecryptUpdate,
    mock_C_DecryptFinal,
    mock_C_DigestInit,
    mock_C_Digest,
    mock_C_DigestUpdate,
    mock_C_DigestKey,
    mock_C_DigestFinal,
    mock_C_SignInit,
    mock_C_Sign,
    mock_C_SignUpdate,
    mock_C_SignFinal,
    mock_C_SignRecoverInit,
    mock_C_SignRecover,
    mock_C_VerifyInit,
    mock_C_Verify,
    mock_C_VerifyUpdate,
    mock_C_VerifyFinal,
    mock_C_VerifyRecoverInit,
    mock_C_VerifyRecover,
    mock_C_DigestEncryptUpdate,
    mock_C_DecryptDigestUpdate,
    mock_C_SignEncryptUpdate,
    mock_C_DecryptVerifyUpdate,
    mock_C_GenerateKey,
    mock_C_GenerateKeyPair,
    mock_C_WrapKey,
    mock_C_UnwrapKey,
    mock_C_DeriveKey,
    mock_C_SeedRandom,
    mock_C_GenerateRandom,
    mock_C_GetFunctionStatus,
    mock_C_CancelFunction,
    mock_C_WaitForSlotEvent,
};
