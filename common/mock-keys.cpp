// Key generation, pairs, derivation, wrapping and unwrapping with marked values; random data that
// repeats the session's seed; and an operation state that only names the session.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "compat.h"
#include "mock-private.h"

using namespace vessa::token;

namespace {

template <auto Release>
struct releaser {
  void operator()(void *p) const noexcept { Release(p); }
};
template <typename T, auto Release>
using owned = std::unique_ptr<T, releaser<Release>>;
using owned_attrs = owned<CK_ATTRIBUTE, vessa_attrs_free>;

// Each mechanism's one accepted parameter, compared as exactly these bytes.
constexpr char generate_parameter[] = "generate";  // with its zero byte: 9 bytes
constexpr char wrap_parameter[] = {'w', 'r', 'a', 'p'};
constexpr char derive_parameter[] = {'d', 'e', 'r', 'i', 'v', 'e'};
static_assert(sizeof generate_parameter == 9 && sizeof wrap_parameter == 4 &&
              sizeof derive_parameter == 6);

// The values that mark where a key came from; no zero byte.
constexpr char fabricated_value[] = {'f', 'a', 'b', 'r', 'i', 'c', 'a', 't', 'e'};
constexpr char derived_value[] = {'s', 'p', 'l', 'i', 'c', 'e', 'd'};

constexpr CK_ULONG state_length = sizeof(uint64_t);
constexpr CK_OBJECT_HANDLE state_encryption_key = 355;
constexpr CK_OBJECT_HANDLE state_authentication_key = 455;

CK_RV check_mechanism(const CK_MECHANISM *mechanism, CK_MECHANISM_TYPE type, const void *parameter,
                      CK_ULONG parameter_len) noexcept {
  if (mechanism->mechanism != type) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != parameter_len ||
      memcmp(mechanism->pParameter, parameter, parameter_len) != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

// A key's lookup failure as the calling operation reports it: an unknown handle becomes
// unknown_rv, a private key before login stays CKR_USER_NOT_LOGGED_IN.
CK_RV check_key(mock_session *sess, CK_OBJECT_HANDLE handle, CK_RV unknown_rv,
                CK_ATTRIBUTE **attrs = nullptr) noexcept {
  CK_ATTRIBUTE *found = nullptr;
  CK_RV rv = lookup_object(sess, handle, &found, nullptr);
  if (rv == CKR_OBJECT_HANDLE_INVALID) return unknown_rv;
  if (rv == CKR_OK && attrs != nullptr) *attrs = found;
  return rv;
}

// The template copied in its order (CKA_INVALID entries skipped), with a CKA_VALUE of value: it
// takes the place of the first CKA_VALUE the template gives, or comes last. Null when memory
// runs out.
CK_ATTRIBUTE *build_key(const CK_ATTRIBUTE *tmpl, CK_ULONG count, const void *value,
                        CK_ULONG value_len) noexcept {
  if (count == static_cast<CK_ULONG>(-1)) return nullptr;  // no template that long can exist
  owned<CK_ATTRIBUTE, free> entries{static_cast<CK_ATTRIBUTE *>(
      vessa::compat::reallocarray(nullptr, count + 1, sizeof(CK_ATTRIBUTE)))};
  if (!entries) return nullptr;
  memcpy(entries.get(), tmpl, count * sizeof(CK_ATTRIBUTE));
  CK_ATTRIBUTE mark = {CKA_VALUE, const_cast<void *>(value), value_len};
  CK_ULONG n = count;
  CK_ATTRIBUTE *present = vessa_attrs_findn(entries.get(), count, CKA_VALUE);
  if (present != nullptr)
    *present = mark;
  else
    entries.get()[n++] = mark;
  // One build from an empty array: a failure leaves nothing for us to release.
  return vessa_attrs_buildn(nullptr, entries.get(), n);
}

// Stores a new key under a fresh handle and only then tells the caller its handle, so that a
// refusal leaves nothing behind and nothing written.
CK_RV store_key(mock_session *sess, owned_attrs key, CK_OBJECT_HANDLE_PTR out) noexcept {
  CK_OBJECT_HANDLE handle = allocate_handle();
  if (handle == 0) return CKR_GENERAL_ERROR;  // every handle has been handed out
  CK_RV rv = store_object(sess, handle, key.release());
  if (rv != CKR_OK) return rv;
  *out = handle;
  return CKR_OK;
}

// Undoes store_object: handles are unique, so the key sits in exactly one of the two stores.
void unstore_key(mock_session *sess, CK_OBJECT_HANDLE handle) noexcept {
  if (!the_objects.remove(handle)) sess->objects.remove(handle);
}

uint64_t state_of(const mock_session *sess) noexcept {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sess));
}

}  // namespace

// Making keys takes the token lock: each half goes where its own template says, which may be
// among the token objects.
CK_RV mock_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                         CK_OBJECT_HANDLE_PTR phKey) noexcept {
  token_lock hold;
  VESSA_PRECOND(pMechanism != nullptr, "mechanism", CKR_MECHANISM_INVALID);
  VESSA_PRECOND(pTemplate != nullptr, "template", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(ulCount != 0, "count", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(phKey != nullptr, "key", CKR_ARGUMENTS_BAD);
  mock_session *sess;
  CK_RV rv = find_session(hSession, &sess);
  if (rv != CKR_OK) return rv;
  rv =
      check_mechanism(pMechanism, CKM_MOCK_GENERATE, generate_parameter, sizeof generate_parameter);
  if (rv != CKR_OK) return rv;
  owned_attrs key{build_key(pTemplate, ulCount, fabricated_value, sizeof fabricated_value)};
  if (!key) return CKR_HOST_MEMORY;
  return store_key(sess, std::move(key), phKey);
}

CK_RV mock_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                             CK_ULONG ulPublicKeyAttributeCount,
                             CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                             CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                             CK_OBJECT_HANDLE_PTR phPrivateKey) noexcept {
  token_lock hold;
  VESSA_PRECOND(pMechanism != nullptr, "mechanism", CKR_MECHANISM_INVALID);
  VESSA_PRECOND(pPublicKeyTemplate != nullptr, "public_key_template", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(ulPublicKeyAttributeCount != 0, "public_key_count", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(pPrivateKeyTemplate != nullptr, "private_key_template", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(ulPrivateKeyAttributeCount != 0, "private_key_count", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(phPublicKey != nullptr, "public_key", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(phPrivateKey != nullptr, "private_key", CKR_ARGUMENTS_BAD);
  mock_session *sess;
  CK_RV rv = find_session(hSession, &sess);
  if (rv != CKR_OK) return rv;
  rv =
      check_mechanism(pMechanism, CKM_MOCK_GENERATE, generate_parameter, sizeof generate_parameter);
  if (rv != CKR_OK) return rv;

  // Both halves are built before either is stored: a pair is made whole or not at all.
  owned_attrs public_key{build_key(pPublicKeyTemplate, ulPublicKeyAttributeCount, fabricated_value,
                                   sizeof fabricated_value)};
  if (!public_key) return CKR_HOST_MEMORY;
  owned_attrs private_key{build_key(pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                    fabricated_value, sizeof fabricated_value)};
  if (!private_key) return CKR_HOST_MEMORY;

  // Each half goes where its own CKA_TOKEN says; the private handle is the public one plus 1.
  CK_OBJECT_HANDLE public_handle;
  rv = store_key(sess, std::move(public_key), &public_handle);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE private_handle;
  rv = store_key(sess, std::move(private_key), &private_handle);
  if (rv != CKR_OK) {
    unstore_key(sess, public_handle);
    return rv;
  }
  *phPublicKey = public_handle;
  *phPrivateKey = private_handle;
  return CKR_OK;
}

CK_RV mock_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) noexcept {
  token_lock hold;
  VESSA_PRECOND(pMechanism != nullptr, "mechanism", CKR_MECHANISM_INVALID);
  VESSA_PRECOND(ulAttributeCount != 0, "count", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(pTemplate != nullptr, "template", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(phKey != nullptr, "key", CKR_ARGUMENTS_BAD);
  mock_session *sess;
  CK_RV rv = find_session(hSession, &sess);
  if (rv != CKR_OK) return rv;
  // The base key must be visible; its attributes play no part.
  rv = check_key(sess, hBaseKey, CKR_KEY_HANDLE_INVALID);
  if (rv != CKR_OK) return rv;
  rv = check_mechanism(pMechanism, CKM_MOCK_DERIVE, derive_parameter, sizeof derive_parameter);
  if (rv != CKR_OK) return rv;
  owned_attrs key{build_key(pTemplate, ulAttributeCount, derived_value, sizeof derived_value)};
  if (!key) return CKR_HOST_MEMORY;
  return store_key(sess, std::move(key), phKey);
}

// The wrapped form of a key is its CKA_VALUE, byte for byte.
CK_RV mock_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                     CK_ULONG_PTR pulWrappedKeyLen) noexcept {
  VESSA_PRECOND(pMechanism != nullptr, "mechanism", CKR_MECHANISM_INVALID);
  VESSA_PRECOND(hWrappingKey != 0, "wrapping_key", CKR_OBJECT_HANDLE_INVALID);
  VESSA_PRECOND(hKey != 0, "key", CKR_OBJECT_HANDLE_INVALID);
  VESSA_PRECOND(pulWrappedKeyLen != nullptr, "wrapped_key_len", CKR_WRAPPED_KEY_LEN_RANGE);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  CK_RV rv = check_key(sess, hWrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID);
  if (rv != CKR_OK) return rv;
  // An unknown key to wrap answers with the wrapping-key code too.
  CK_ATTRIBUTE *attrs = nullptr;
  rv = check_key(sess, hKey, CKR_WRAPPING_KEY_HANDLE_INVALID, &attrs);
  if (rv != CKR_OK) return rv;
  rv = check_mechanism(pMechanism, CKM_MOCK_WRAP, wrap_parameter, sizeof wrap_parameter);
  if (rv != CKR_OK) return rv;
  const CK_ATTRIBUTE *value = vessa_attrs_find_valid(attrs, CKA_VALUE);
  if (value == nullptr) return CKR_WRAPPED_KEY_INVALID;

  CK_RV answer;
  if (!room_for(value->ulValueLen, pWrappedKey, pulWrappedKeyLen, &answer)) return answer;
  memcpy(pWrappedKey, value->pValue, value->ulValueLen);
  return CKR_OK;
}

// The new key's CKA_VALUE is the wrapped bytes.
CK_RV mock_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                       CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) noexcept {
  token_lock hold;
  VESSA_PRECOND(pMechanism != nullptr, "mechanism", CKR_MECHANISM_INVALID);
  VESSA_PRECOND(hUnwrappingKey != 0, "unwrapping_key", CKR_WRAPPING_KEY_HANDLE_INVALID);
  VESSA_PRECOND(pWrappedKey != nullptr, "wrapped_key", CKR_WRAPPED_KEY_INVALID);
  VESSA_PRECOND(ulWrappedKeyLen != 0, "wrapped_key_len", CKR_WRAPPED_KEY_LEN_RANGE);
  VESSA_PRECOND(phKey != nullptr, "key", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pTemplate != nullptr, "template", CKR_TEMPLATE_INCOMPLETE);
  VESSA_PRECOND(ulAttributeCount != 0, "count", CKR_TEMPLATE_INCONSISTENT);
  mock_session *sess;
  CK_RV rv = find_session(hSession, &sess);
  if (rv != CKR_OK) return rv;
  rv = check_key(sess, hUnwrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID);
  if (rv != CKR_OK) return rv;
  rv = check_mechanism(pMechanism, CKM_MOCK_WRAP, wrap_parameter, sizeof wrap_parameter);
  if (rv != CKR_OK) return rv;
  owned_attrs key{build_key(pTemplate, ulAttributeCount, pWrappedKey, ulWrappedKeyLen)};
  if (!key) return CKR_HOST_MEMORY;
  return store_key(sess, std::move(key), phKey);
}

// The new seed replaces the old one whole. An empty seed is refused, so that a session always
// has something to repeat.
CK_RV mock_C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,
                        CK_ULONG ulSeedLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  VESSA_PRECOND(ulSeedLen != 0, "seed_len != 0", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pSeed != nullptr, "seed != NULL", CKR_ARGUMENTS_BAD);
  if (ulSeedLen > sizeof sess->random_seed) return CKR_RANDOM_SEED_NOT_SUPPORTED;
  memcpy(sess->random_seed, pSeed, ulSeedLen);
  sess->n_random_seed = ulSeedLen;
  return CKR_OK;
}

// Output byte i is seed byte i modulo the seed's length; every call starts again at the seed's
// first byte.
CK_RV mock_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                            CK_ULONG ulRandomLen) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  VESSA_PRECOND(pRandomData != nullptr || ulRandomLen == 0, "random_data != NULL",
                CKR_ARGUMENTS_BAD);
  // mock_C_SeedRandom never leaves an empty seed, and a new session starts with six bytes.
  VESSA_ASSERT(sess->n_random_seed != 0 && sess->n_random_seed <= sizeof sess->random_seed);
  // The seed once, then copies of what is written so far, each twice as long as the last: every
  // copy starts at byte 0 and covers whole seed periods, so the pattern runs on unbroken.
  CK_ULONG done = ulRandomLen < sess->n_random_seed ? ulRandomLen : sess->n_random_seed;
  if (done > 0) memcpy(pRandomData, sess->random_seed, done);
  while (done < ulRandomLen) {
    const CK_ULONG piece = done < ulRandomLen - done ? done : ulRandomLen - done;
    memcpy(pRandomData + done, pRandomData, piece);
    done += piece;
  }
  return CKR_OK;
}

// The state is the session record's identity and nothing else; no operation is saved.
CK_RV mock_C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                               CK_ULONG_PTR pulOperationStateLen) noexcept {
  VESSA_PRECOND(pulOperationStateLen != nullptr, "operation_state_len", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (pOperationState == nullptr) {
    *pulOperationStateLen = state_length;
    return CKR_OK;
  }
  // Unlike most calls here, a short buffer leaves the caller's length as it was.
  if (*pulOperationStateLen < state_length) return CKR_BUFFER_TOO_SMALL;
  const uint64_t state = state_of(sess);
  memcpy(pOperationState, &state, state_length);
  *pulOperationStateLen = state_length;
  return CKR_OK;
}

// Accepts only this session's own identity with the two agreed key handles, and changes nothing:
// the session goes on with whatever operations it has.
CK_RV mock_C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                               CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                               CK_OBJECT_HANDLE hAuthenticationKey) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (pOperationState == nullptr || ulOperationStateLen != state_length) return CKR_ARGUMENTS_BAD;
  if (hEncryptionKey != state_encryption_key || hAuthenticationKey != state_authentication_key)
    return CKR_KEY_HANDLE_INVALID;
  const uint64_t state = state_of(sess);
  if (memcmp(pOperationState, &state, state_length) != 0) return CKR_SAVED_STATE_INVALID;
  return CKR_OK;
}
