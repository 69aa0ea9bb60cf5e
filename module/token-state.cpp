// The token block's list: the token behaving as its flags say. The flags that change as the
// caller logs in live here, under the token lock or read atomically: every call that reads and
// changes them holds the token lock across its call below.
#include "token-state.h"

#include <stdlib.h>
#include <string.h>

#include "mock-pins.h"
#include "mock.h"

namespace {

void wipe(void *bytes, size_t length) noexcept {
  volatile unsigned char *at = static_cast<volatile unsigned char *>(bytes);
  for (size_t i = 0; i < length; i++) at[i] = 0;
}

// Written once, before the list is handed out; only read afterwards.
constinit const CK_FUNCTION_LIST *below = nullptr;
constinit const token_fields *given = nullptr;

// The flags of the token's state (those a block may add), as they stand: started again from the
// file's at every successful C_Initialize, changed by logins and PIN changes. Read atomically;
// changed under the token lock.
constinit CK_FLAGS state = 0;
// Whether the security officer logged in through this list and has not logged out; and the
// user's PIN as the token holds it now, for a login on the protected path. Under the token lock.
constinit bool so_logged_in = false;
// From the heap, made at the first PIN remembered: a static array would cost every load of the
// module a page of its own.
constinit CK_UTF8CHAR *pin_now = nullptr;  // TOKEN_FIELDS_MAX_PIN_BYTES
constinit CK_ULONG pin_now_length = 0;     // 0: unknown, and a login without PIN gives none

constexpr CK_FLAGS user_states = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                 CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;

CK_FLAGS flags() noexcept { return __atomic_load_n(&state, __ATOMIC_RELAXED); }
bool is(CK_FLAGS flag) noexcept { return (flags() & flag) != 0; }
void set_flags(CK_FLAGS on, CK_FLAGS off) noexcept {
  __atomic_store_n(&state, (flags() & ~off) | on, __ATOMIC_RELAXED);
}

void remember_pin(const CK_UTF8CHAR *pin, CK_ULONG length) noexcept {
  if (pin_now == nullptr) pin_now = static_cast<CK_UTF8CHAR *>(malloc(TOKEN_FIELDS_MAX_PIN_BYTES));
  const bool fits =
      pin_now != nullptr && pin != nullptr && length > 0 && length <= TOKEN_FIELDS_MAX_PIN_BYTES;
  if (fits) memcpy(pin_now, pin, length);
  pin_now_length = fits ? length : 0;
}

// The lock for a call that reads and changes the state around its call below.
struct token_lock {
  token_lock() noexcept { mock_module_lock(); }
  ~token_lock() { mock_module_unlock(); }
  token_lock(const token_lock &) = delete;
  token_lock &operator=(const token_lock &) = delete;
};

CK_RV initialize(CK_VOID_PTR pInitArgs) noexcept {
  token_lock hold;
  const CK_RV rv = below->C_Initialize(pInitArgs);
  if (rv != CKR_OK) return rv;
  if (given->user_pin != nullptr || given->so_pin != nullptr)
    mock_module_set_pins(given->user_pin, given->user_pin_length, given->so_pin,
                         given->so_pin_length);
  if (given->user_pin != nullptr)
    remember_pin(given->user_pin, given->user_pin_length);
  else
    remember_pin(reinterpret_cast<const CK_UTF8CHAR *>(MOCK_INITIAL_PIN),
                 sizeof(MOCK_INITIAL_PIN) - 1);
  so_logged_in = false;
  __atomic_store_n(&state, given->flags_on, __ATOMIC_RELAXED);
  return rv;
}

CK_RV finalize(CK_VOID_PTR pReserved) noexcept {
  token_lock hold;
  const CK_RV rv = below->C_Finalize(pReserved);
  if (rv == CKR_OK) so_logged_in = false;
  return rv;
}

CK_RV get_token_info(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) noexcept {
  const CK_RV rv = below->C_GetTokenInfo(slotID, pInfo);
  if (rv != CKR_OK) return rv;
  if (given->line[TOKEN_LABEL] != 0) memcpy(pInfo->label, given->label, sizeof pInfo->label);
  if (given->line[TOKEN_MANUFACTURER] != 0)
    memcpy(pInfo->manufacturerID, given->manufacturer, sizeof pInfo->manufacturerID);
  if (given->line[TOKEN_MODEL] != 0) memcpy(pInfo->model, given->model, sizeof pInfo->model);
  if (given->line[TOKEN_SERIAL] != 0)
    memcpy(pInfo->serialNumber, given->serial, sizeof pInfo->serialNumber);
  pInfo->flags = (pInfo->flags & ~given->flags_off) | flags();
  return rv;
}

// CKR_OK when the token knows the session, else its answer for it.
CK_RV session_known(CK_SESSION_HANDLE hSession) noexcept {
  CK_SESSION_INFO info;
  return below->C_GetSessionInfo(hSession, &info);
}

// Whether a template makes a token object: its CKA_TOKEN reads true. One the token cannot read
// (a null template, a value of another size) is left for the token to refuse.
bool makes_token_object(const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  if (tmpl == nullptr) return false;
  for (CK_ULONG i = 0; i < count; i++) {
    CK_ATTRIBUTE entry;
    memcpy(&entry, &tmpl[i], sizeof entry);  // the caller's array may be unaligned
    if (entry.type != CKA_TOKEN || entry.pValue == nullptr || entry.ulValueLen != 1) continue;
    CK_BBOOL value;
    memcpy(&value, entry.pValue, 1);
    return value != CK_FALSE;
  }
  return false;
}

// Whether the template names CKA_TOKEN with a value the token can read.
bool names_token(const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  if (tmpl == nullptr) return false;
  for (CK_ULONG i = 0; i < count; i++) {
    CK_ATTRIBUTE entry;
    memcpy(&entry, &tmpl[i], sizeof entry);
    if (entry.type == CKA_TOKEN && entry.pValue != nullptr && entry.ulValueLen == 1) return true;
  }
  return false;
}

// Whether the token holds object as a token object, as the session sees it: its CKA_TOKEN reads
// true, or it has none (the token's built-in objects) and stands among the token's objects.
bool is_token_object(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE object) noexcept {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE ask = {CKA_TOKEN, &value, sizeof value};
  const CK_RV rv = below->C_GetAttributeValue(hSession, object, &ask, 1);
  if (rv == CKR_OK) return value != CK_FALSE;
  if (rv != CKR_ATTRIBUTE_TYPE_INVALID) return false;  // the token's own answer follows
  struct search {
    CK_OBJECT_HANDLE wanted;
    bool found;
  } s = {object, false};
  mock_module_enumerate_objects(
      0,
      [](CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *, void *data) {
        auto *s = static_cast<search *>(data);
        s->found = handle == s->wanted;
        return !s->found;
      },
      &s);
  return s.found;
}

bool write_protected() noexcept { return is(CKF_WRITE_PROTECTED); }

CK_RV open_session(CK_SLOT_ID slotID, CK_FLAGS flags_asked, CK_VOID_PTR pApplication,
                   CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) noexcept {
  if (write_protected() && (flags_asked & CKF_RW_SESSION) != 0 && phSession != nullptr &&
      (flags_asked & CKF_SERIAL_SESSION) != 0) {
    CK_TOKEN_INFO info;
    const CK_RV rv = below->C_GetTokenInfo(slotID, &info);
    return rv != CKR_OK ? rv : CKR_TOKEN_WRITE_PROTECTED;
  }
  return below->C_OpenSession(slotID, flags_asked, pApplication, Notify, phSession);
}

CK_RV init_token(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                 CK_UTF8CHAR_PTR pLabel) noexcept {
  token_lock hold;
  if (pPin != nullptr && pLabel != nullptr && (write_protected() || is(CKF_SO_PIN_LOCKED))) {
    CK_TOKEN_INFO info;
    if (const CK_RV rv = below->C_GetTokenInfo(slotID, &info); rv != CKR_OK) return rv;
    return write_protected() ? CKR_TOKEN_WRITE_PROTECTED : CKR_PIN_LOCKED;
  }
  const CK_RV rv = below->C_InitToken(slotID, pPin, ulPinLen, pLabel);
  if (rv == CKR_OK) remember_pin(pPin, ulPinLen);  // the token's user PIN now
  return rv;
}

CK_RV init_pin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) noexcept {
  token_lock hold;
  if (write_protected()) {
    const CK_RV rv = session_known(hSession);
    return rv != CKR_OK ? rv : CKR_TOKEN_WRITE_PROTECTED;
  }
  const CK_RV rv = below->C_InitPIN(hSession, pPin, ulPinLen);
  if (rv == CKR_OK) {
    remember_pin(pPin, ulPinLen);
    set_flags(0, user_states);  // a new user PIN: the old one's state goes
  }
  return rv;
}

CK_RV set_pin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
              CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) noexcept {
  token_lock hold;
  const bool locked = !so_logged_in && is(CKF_USER_PIN_LOCKED);
  if (write_protected() || locked) {
    const CK_RV rv = session_known(hSession);
    if (rv != CKR_OK) return rv;
    return write_protected() ? CKR_TOKEN_WRITE_PROTECTED : CKR_PIN_LOCKED;
  }
  const CK_RV rv = below->C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
  if (rv == CKR_OK) {
    remember_pin(pNewPin, ulNewLen);
    set_flags(0, so_logged_in ? CKF_SO_PIN_TO_BE_CHANGED : CKF_USER_PIN_TO_BE_CHANGED);
  }
  return rv;
}

CK_RV login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
            CK_ULONG ulPinLen) noexcept {
  if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
    return below->C_Login(hSession, userType, pPin, ulPinLen);
  token_lock hold;
  const bool so = userType == CKU_SO;
  const CK_FLAGS locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
  const CK_FLAGS final_try = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
  const CK_FLAGS count_low = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
  if (is(locked)) {
    const CK_RV rv = session_known(hSession);
    return rv != CKR_OK ? rv : CKR_PIN_LOCKED;
  }
  if (pPin == nullptr && ulPinLen == 0 && is(CKF_PROTECTED_AUTHENTICATION_PATH)) {
    // Typed on the reader's pad: the right PIN.
    if (so && given->so_pin != nullptr) {
      pPin = given->so_pin;
      ulPinLen = given->so_pin_length;
    } else if (pin_now_length > 0) {
      pPin = pin_now;
      ulPinLen = pin_now_length;
    }
  }
  const CK_RV rv = below->C_Login(hSession, userType, pPin, ulPinLen);
  if (rv == CKR_OK) {
    set_flags(0, final_try | count_low);
    if (so) so_logged_in = true;
  } else if (rv == CKR_PIN_INCORRECT && is(final_try)) {
    set_flags(locked, final_try | count_low);
  }
  return rv;
}

CK_RV logout(CK_SESSION_HANDLE hSession) noexcept {
  token_lock hold;
  const CK_RV rv = below->C_Logout(hSession);
  if (rv == CKR_OK) so_logged_in = false;
  return rv;
}

// The answer for a call that would make or change a token object: the token's for a session
// it does not know, else CKR_TOKEN_WRITE_PROTECTED.
CK_RV refuse_write(CK_SESSION_HANDLE hSession) noexcept {
  const CK_RV rv = session_known(hSession);
  return rv != CKR_OK ? rv : CKR_TOKEN_WRITE_PROTECTED;
}

CK_RV create_object(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    CK_OBJECT_HANDLE_PTR phObject) noexcept {
  if (write_protected() && phObject != nullptr && makes_token_object(pTemplate, ulCount))
    return refuse_write(hSession);
  return below->C_CreateObject(hSession, pTemplate, ulCount, phObject);
}

CK_RV copy_object(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) noexcept {
  if (write_protected() && phNewObject != nullptr && (pTemplate != nullptr || ulCount == 0)) {
    const CK_RV known = session_known(hSession);
    if (known != CKR_OK) return known;
    // The copy is a token object when the template says so, or the original is one and the
    // template does not say otherwise.
    const bool token = names_token(pTemplate, ulCount) ? makes_token_object(pTemplate, ulCount)
                                                       : is_token_object(hSession, hObject);
    if (token) return CKR_TOKEN_WRITE_PROTECTED;
  }
  return below->C_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject);
}

CK_RV destroy_object(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) noexcept {
  if (write_protected() && is_token_object(hSession, hObject)) return CKR_TOKEN_WRITE_PROTECTED;
  return below->C_DestroyObject(hSession, hObject);
}

CK_RV set_attribute_value(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  if (write_protected() && (pTemplate != nullptr || ulCount == 0) &&
      (is_token_object(hSession, hObject) ||
       (makes_token_object(pTemplate, ulCount) && session_known(hSession) == CKR_OK)))
    return CKR_TOKEN_WRITE_PROTECTED;
  return below->C_SetAttributeValue(hSession, hObject, pTemplate, ulCount);
}

CK_RV generate_key(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phKey) noexcept {
  if (write_protected() && pMechanism != nullptr && phKey != nullptr &&
      makes_token_object(pTemplate, ulCount))
    return refuse_write(hSession);
  return below->C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
}

CK_RV generate_key_pair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) noexcept {
  if (write_protected() && pMechanism != nullptr && phPublicKey != nullptr &&
      phPrivateKey != nullptr &&
      (makes_token_object(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
       makes_token_object(pPrivateKeyTemplate, ulPrivateKeyAttributeCount)))
    return refuse_write(hSession);
  return below->C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                  ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                  ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
}

CK_RV unwrap_key(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                 CK_OBJECT_HANDLE_PTR phKey) noexcept {
  if (write_protected() && pMechanism != nullptr && pWrappedKey != nullptr && phKey != nullptr &&
      makes_token_object(pTemplate, ulAttributeCount))
    return refuse_write(hSession);
  return below->C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                            pTemplate, ulAttributeCount, phKey);
}

CK_RV derive_key(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                 CK_OBJECT_HANDLE_PTR phKey) noexcept {
  if (write_protected() && pMechanism != nullptr && phKey != nullptr &&
      makes_token_object(pTemplate, ulAttributeCount))
    return refuse_write(hSession);
  return below->C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
}

}  // namespace

void token_state_release() noexcept {
  mock_module_lock();
  if (pin_now != nullptr) wipe(pin_now, TOKEN_FIELDS_MAX_PIN_BYTES);
  free(pin_now);
  pin_now = nullptr;
  pin_now_length = 0;
  mock_module_unlock();
}

void token_state_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below_list,
                       const token_fields *fields) noexcept {
  below = below_list;
  given = fields;
  *list = *below_list;
  list->C_Initialize = initialize;
  list->C_Finalize = finalize;
  list->C_GetTokenInfo = get_token_info;
  list->C_InitToken = init_token;
  list->C_InitPIN = init_pin;
  list->C_SetPIN = set_pin;
  list->C_OpenSession = open_session;
  list->C_Login = login;
  list->C_Logout = logout;
  list->C_CreateObject = create_object;
  list->C_CopyObject = copy_object;
  list->C_DestroyObject = destroy_object;
  list->C_SetAttributeValue = set_attribute_value;
  list->C_GenerateKey = generate_key;
  list->C_GenerateKeyPair = generate_key_pair;
  list->C_UnwrapKey = unwrap_key;
  list->C_DeriveKey = derive_key;
}
