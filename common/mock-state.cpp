// The mock token's module-wide state: initialisation and teardown, the default objects, the
// handle counter, and the hooks for code that links the token directly.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>

#include "compat.h"
#include "mock-pins.h"
#include "mock-private.h"

using namespace vessa::token;

constinit CK_BBOOL vessa::token::pkcs11_initialized = CK_FALSE;
constinit pid_t vessa::token::pkcs11_initialized_pid = 0;
constinit object_store vessa::token::the_objects = {};
constinit CK_BBOOL vessa::token::logged_in = CK_FALSE;
constinit CK_BYTE *vessa::token::the_pin = nullptr;
constinit CK_ULONG vessa::token::n_the_pin = 0;
constinit CK_BYTE *vessa::token::the_so_pin = nullptr;
constinit CK_ULONG vessa::token::n_the_so_pin = 0;
constinit uint64_t vessa::token::unique_identifier = 100;

namespace {

// The default objects' values. The arrays below point into this read-only data; the token
// stores copies, so nothing ever writes through these pointers.
constexpr CK_OBJECT_CLASS data_class = CKO_DATA;
constexpr CK_OBJECT_CLASS private_key_class = CKO_PRIVATE_KEY;
constexpr CK_OBJECT_CLASS public_key_class = CKO_PUBLIC_KEY;
constexpr CK_MECHANISM_TYPE capitalize = CKM_MOCK_CAPITALIZE;
constexpr CK_MECHANISM_TYPE prefix = CKM_MOCK_PREFIX;
constexpr CK_BBOOL yes = CK_TRUE;
constexpr CK_BBOOL no = CK_FALSE;

template <typename T>
constexpr CK_ATTRIBUTE value(CK_ATTRIBUTE_TYPE type, const T &v) {
  return {type, const_cast<T *>(&v), sizeof(T)};
}
// Text values carry no NUL.
template <size_t N>
constexpr CK_ATTRIBUTE text(CK_ATTRIBUTE_TYPE type, const char (&s)[N]) {
  return {type, const_cast<char *>(s), N - 1};
}
constexpr CK_ATTRIBUTE end = {CKA_INVALID, nullptr, 0};

constexpr CK_ATTRIBUTE data_object[] = {
    value(CKA_CLASS, data_class),
    text(CKA_LABEL, "TEST LABEL"),
    end,
};
constexpr CK_ATTRIBUTE private_key_capitalize[] = {
    value(CKA_CLASS, private_key_class),
    text(CKA_LABEL, "Private Capitalize Key"),
    value(CKA_ALLOWED_MECHANISMS, capitalize),
    value(CKA_DECRYPT, yes),
    value(CKA_PRIVATE, yes),
    value(CKA_WRAP, yes),
    value(CKA_UNWRAP, yes),
    value(CKA_DERIVE, yes),
    text(CKA_VALUE, "lemon"),
    end,
};
constexpr CK_ATTRIBUTE public_key_capitalize[] = {
    value(CKA_CLASS, public_key_class),
    text(CKA_LABEL, "Public Capitalize Key"),
    value(CKA_ALLOWED_MECHANISMS, capitalize),
    value(CKA_ENCRYPT, yes),
    value(CKA_PRIVATE, no),
    text(CKA_VALUE, "lemon"),
    end,
};
constexpr CK_ATTRIBUTE private_key_prefix[] = {
    value(CKA_CLASS, private_key_class),
    text(CKA_LABEL, "Private prefix key"),
    value(CKA_ALLOWED_MECHANISMS, prefix),
    value(CKA_SIGN, yes),
    value(CKA_PRIVATE, yes),
    value(CKA_ALWAYS_AUTHENTICATE, yes),
    text(CKA_VALUE, "lemon"),
    end,
};
constexpr CK_ATTRIBUTE public_key_prefix[] = {
    value(CKA_CLASS, public_key_class),
    text(CKA_LABEL, "Public prefix key"),
    value(CKA_ALLOWED_MECHANISMS, prefix),
    value(CKA_VERIFY, yes),
    value(CKA_PRIVATE, no),
    value(CKA_ALWAYS_AUTHENTICATE, yes),
    text(CKA_VALUE, "lemon"),
    end,
};

struct default_object {
  CK_OBJECT_HANDLE handle;
  const CK_ATTRIBUTE *attrs;
};
constexpr default_object default_objects[] = {
    {MOCK_DATA_OBJECT, data_object},
    {MOCK_PRIVATE_KEY_CAPITALIZE, private_key_capitalize},
    {MOCK_PUBLIC_KEY_CAPITALIZE, public_key_capitalize},
    {MOCK_PRIVATE_KEY_PREFIX, private_key_prefix},
    {MOCK_PUBLIC_KEY_PREFIX, public_key_prefix},
};

// Default objects taken back unchanged by the teardown, for the next rebuild to store again
// instead of copying: one slot per default object, null when there is none.
constinit CK_ATTRIBUTE *spare_defaults[std::size(default_objects)] = {};
// Whether the rebuild makes them; read and changed under the token lock.
constinit bool defaults_wanted = true;

// Entry for entry the same types, lengths and bytes.
bool same_array(const CK_ATTRIBUTE *have, const CK_ATTRIBUTE *want) noexcept {
  for (;; have++, want++) {
    if (have->type != want->type) return false;
    if (want->type == CKA_INVALID) return true;
    if (have->ulValueLen != want->ulValueLen) return false;
    if (have->ulValueLen != 0 &&
        (have->pValue == nullptr || memcmp(have->pValue, want->pValue, have->ulValueLen) != 0))
      return false;
  }
}

// The kept defaults outlive C_Finalize; unloading the module (or the process ending) frees them,
// so that a consumer that finalises and unloads leaves nothing behind.
[[gnu::destructor]] void release_kept_defaults() noexcept {
  token_lock hold;
  for (CK_ATTRIBUTE *&kept : spare_defaults) {
    vessa_attrs_free(kept);
    kept = nullptr;
  }
}

// Written under the exclusive side, and read by mock_module_initialized between its turns.
void set_initialized(CK_BBOOL initialized) noexcept {
  __atomic_store_n(&pkcs11_initialized, initialized, __ATOMIC_RELEASE);
}

// Before the token store goes: a default object still as it was built is kept for the rebuild
// (the store frees every other object, and this one too when it changed). Nobody can tell a
// kept array from a new copy.
void keep_unchanged_defaults() noexcept {
  if (!the_objects.exists()) return;
  for (size_t i = 0; i < std::size(default_objects); i++) {
    if (spare_defaults[i] != nullptr) continue;
    CK_ATTRIBUTE *attrs = the_objects.take(default_objects[i].handle);
    if (attrs != nullptr && same_array(attrs, default_objects[i].attrs))
      spare_defaults[i] = attrs;
    else
      vessa_attrs_free(attrs);
  }
}

void release_pin() noexcept {
  free(the_pin);
  the_pin = nullptr;
  n_the_pin = 0;
}

void release_so_pin() noexcept {
  free(the_so_pin);
  the_so_pin = nullptr;
  n_the_so_pin = 0;
}

// The teardown behind C_Finalize and mock_module_reset. The sessions' records stay kept (see
// free_session).
void module_finalize() noexcept {
  set_initialized(CK_FALSE);
  pkcs11_initialized_pid = 0;
  keep_unchanged_defaults();
  the_objects.release();
  {
    table_lock table;
    the_sessions.release();
  }
  logged_in = CK_FALSE;
  release_pin();
  release_so_pin();
}

// Rebuilds the default objects. A default object that cannot be copied or stored is missing
// until the next rebuild; the library has reported the failure.
void module_reset_objects() noexcept {
  if (!the_objects.exists()) {
    const bool created = the_objects.create(true);
    VESSA_PRECOND(created, "the_objects != NULL");
  }
  the_objects.clear();
  if (!defaults_wanted) return;
  for (size_t i = 0; i < std::size(default_objects); i++) {
    const default_object &object = default_objects[i];
    CK_ATTRIBUTE *copy = spare_defaults[i];
    spare_defaults[i] = nullptr;
    if (copy == nullptr) copy = vessa_attrs_dup(object.attrs);
    if (copy != nullptr) the_objects.fill(object.handle, copy);  // frees it when it fails
  }
}

}  // namespace

bool vessa::token::install_pin(const CK_BYTE *pin, CK_ULONG length) noexcept {
  // The old PIN goes first: until the copy exists the token holds none, and every PIN check
  // refuses.
  release_pin();
  the_pin = static_cast<CK_BYTE *>(vessa::compat::memdup(pin, length));
  if (the_pin == nullptr) return false;
  n_the_pin = length;
  return true;
}

CK_RV mock_C_Initialize(CK_VOID_PTR pInitArgs) noexcept {
  token_lock hold;  // which also sets the token up for code that links it directly

  if (pInitArgs != nullptr) {
    CK_C_INITIALIZE_ARGS args;
    memcpy(&args, pInitArgs, sizeof args);  // the consumer's record may be unaligned
    const bool others =
        args.DestroyMutex != nullptr || args.LockMutex != nullptr || args.UnlockMutex != nullptr;
    const bool all_others =
        args.DestroyMutex != nullptr && args.LockMutex != nullptr && args.UnlockMutex != nullptr;
    if (args.CreateMutex != nullptr ? !all_others : others) {
      set_initialized(CK_FALSE);
      pkcs11_initialized_pid = 0;
      vessa_debug_precond("invalid set of mutex calls supplied\n");
      return CKR_ARGUMENTS_BAD;
    }
    // The callbacks are never called: the token relies on the system's locking alone.
    if ((args.flags & CKF_OS_LOCKING_OK) == 0) {
      set_initialized(CK_FALSE);
      pkcs11_initialized_pid = 0;
      vessa_debug_precond("can't do without os locking\n");
      return CKR_CANT_LOCK;
    }
  }

  // A child after fork inherits pkcs11_initialized but starts over.
  const pid_t pid = process_id();
  if (pkcs11_initialized && pkcs11_initialized_pid == pid) {
    vessa_debug_precond("vessa: C_Initialize called twice for same process\n");
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }

  release_so_pin();
  if (!install_pin(reinterpret_cast<const CK_BYTE *>(MOCK_INITIAL_PIN),
                   sizeof(MOCK_INITIAL_PIN) - 1)) {
    vessa_debug_precond("vessa: '%s' not true at %s\n", "the_pin != NULL", __func__);
  }

  bool created;
  {
    table_lock table;
    created = the_sessions.create();
  }
  if (!created) {
    set_initialized(CK_FALSE);
    pkcs11_initialized_pid = 0;
    return CKR_HOST_MEMORY;
  }

  module_reset_objects();
  pkcs11_initialized_pid = pid;
  set_initialized(CK_TRUE);
  return CKR_OK;
}

CK_RV mock_C_Finalize(CK_VOID_PTR pReserved) noexcept {
  token_lock hold;
  VESSA_PRECOND(pkcs11_initialized, "pkcs11_initialized", CKR_CRYPTOKI_NOT_INITIALIZED);
  VESSA_PRECOND(pReserved == nullptr, "reserved == NULL", CKR_ARGUMENTS_BAD);
  module_finalize();
  return CKR_OK;
}

void mock_module_reset(void) noexcept {
  token_lock hold;
  module_finalize();
  module_reset_objects();
}

// The state at an instant between writers' turns, so that no part of one shows (a layer's
// C_Initialize and the objects it adds under mock_module_lock look like one call).
CK_BBOOL mock_module_initialized(void) noexcept {
  return read_between_writers(
      [] { return __atomic_load_n(&pkcs11_initialized, __ATOMIC_ACQUIRE); });
}

CK_ULONG vessa::token::allocate_handle() noexcept {
  // 0 is never a handle; once the last one is out, every allocation is refused.
  // C_OpenSession takes a handle beside calls on sessions and the exclusive holder.
  uint64_t last = __atomic_load_n(&unique_identifier, __ATOMIC_RELAXED);
  do {
    if (last == UINT64_MAX) return 0;
  } while (!__atomic_compare_exchange_n(&unique_identifier, &last, last + 1, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED));
  return last + 1;
}

// attrs becomes the token's as soon as it is passed, so every refusal frees it.
CK_OBJECT_HANDLE mock_module_take_object(CK_SLOT_ID slot_id, CK_ATTRIBUTE *attrs) noexcept {
  token_lock hold;
  if (slot_id != MOCK_SLOT_ONE_ID) {
    vessa_attrs_free(attrs);
    VESSA_PRECOND(false, "slot_id == MOCK_SLOT_ONE_ID", 0);
  }
  VESSA_PRECOND(attrs != nullptr, "attrs != NULL", 0);
  if (!the_objects.exists()) {
    vessa_attrs_free(attrs);
    VESSA_PRECOND(false, "the_objects != NULL", 0);
  }
  const CK_OBJECT_HANDLE handle = allocate_handle();
  if (handle == 0) {
    vessa_attrs_free(attrs);
    VESSA_UNREACHABLE_REPORT(__func__);
    return 0;
  }
  if (!the_objects.put(handle, attrs)) {  // attrs freed
    VESSA_UNREACHABLE_REPORT(__func__);
    return 0;
  }
  return handle;
}

void mock_module_set_default_objects(bool wanted) noexcept {
  token_lock hold;
  defaults_wanted = wanted;
}

CK_OBJECT_HANDLE mock_module_add_object(CK_SLOT_ID slot_id, const CK_ATTRIBUTE *attrs) noexcept {
  token_lock hold;
  VESSA_PRECOND(slot_id == MOCK_SLOT_ONE_ID, "slot_id == MOCK_SLOT_ONE_ID", 0);
  VESSA_PRECOND(attrs != nullptr, "attrs != NULL", 0);
  CK_ATTRIBUTE *copy = vessa_attrs_dup(attrs);
  VESSA_PRECOND(copy != nullptr, "copy != NULL", 0);
  return mock_module_take_object(slot_id, copy);
}

bool mock_module_set_pins(const CK_UTF8CHAR *pin, CK_ULONG length, const CK_UTF8CHAR *so_pin,
                          CK_ULONG so_length) noexcept {
  token_lock hold;
  VESSA_PRECOND(pkcs11_initialized, "pkcs11_initialized", false);
  // Both copies exist before either replaces what the token holds.
  CK_BYTE *user = nullptr;
  if (pin != nullptr) {
    user = static_cast<CK_BYTE *>(vessa::compat::memdup(pin, length));
    VESSA_PRECOND(user != nullptr, "pin copy != NULL", false);
  }
  CK_BYTE *so = nullptr;
  if (so_pin != nullptr) {
    so = static_cast<CK_BYTE *>(vessa::compat::memdup(so_pin, so_length));
    if (so == nullptr) free(user);
    VESSA_PRECOND(so != nullptr, "so_pin copy != NULL", false);
  }
  if (user != nullptr) {
    release_pin();
    the_pin = user;
    n_the_pin = length;
  }
  release_so_pin();
  the_so_pin = so;
  n_the_so_pin = so != nullptr ? so_length : 0;
  return true;
}
