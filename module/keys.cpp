// The keys list. Its state is two tables under one mutex: object handle -> what stands behind
// the object (a key, and the attributes withheld from readers), and session handle -> the
// session's running operations, one per kind. A call takes its operation out of the table while
// it works, so that libcrypto's arithmetic runs with no lock held and sessions scale with their
// threads; an operation that goes on is put back. A second call on the same session meanwhile
// finds nothing of this list's and meets the token, which answers as for no operation.
//
// Handles are never reused while the module is loaded, so a registration outliving its object
// (a session object gone with its session) can never name another; C_Finalize drops them all.
#include "keys.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <vessa/cryptoki-ext.h>

#include <initializer_list>

#include "compat.h"
#include "debug.h"
#include "dict.h"
#include "key-mechanisms.h"
#include "mock.h"

namespace {

constinit const CK_FUNCTION_LIST *below_list = nullptr;

constexpr int use_count = 5;

struct session_ops {
  key_op *ops[use_count];
};

// What stands behind an object: its key (null for a derived secret) and whether its CKA_VALUE
// is withheld.
struct registration {
  key_material *key;
  bool value_withheld;
};

// Guards both tables; held only to look up, take and put back, never across libcrypto nor a call
// below. Taken after the token lock where both are held (keys_register, the fork).
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit vessa_dict *sessions = nullptr;  // session handle -> session_ops
constinit vessa_dict *objects = nullptr;   // object handle -> registration
constinit bool fork_handlers = false;

struct table_lock {
  table_lock() noexcept { pthread_mutex_lock(&table_mutex); }
  ~table_lock() { pthread_mutex_unlock(&table_mutex); }
};

// The objects list registers the file's keys under the token lock, so the token lock comes
// first here too: these handlers run before the token's own, which take it again (it is
// recursive), and after them on the way out.
void lock_for_fork() noexcept {
  mock_module_lock();
  pthread_mutex_lock(&table_mutex);
}
void unlock_after_fork() noexcept {
  pthread_mutex_unlock(&table_mutex);
  mock_module_unlock();
}

void *key_of(CK_ULONG handle) noexcept { return reinterpret_cast<void *>(handle); }

void free_ops(void *value) noexcept {
  auto *ops = static_cast<session_ops *>(value);
  for (key_op *op : ops->ops) key_op_end(op);
  free(ops);
}

void free_registration(void *value) noexcept {
  auto *entry = static_cast<registration *>(value);
  key_drop(entry->key);
  free(entry);
}

// Under the table lock.
bool ensure_tables() noexcept {
  if (sessions == nullptr)
    sessions = vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, free_ops);
  if (objects == nullptr)
    objects =
        vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, free_registration);
  return sessions != nullptr && objects != nullptr;
}

int slot_of(key_use use) noexcept { return static_cast<int>(use); }

bool running(CK_SESSION_HANDLE session, key_use use) noexcept {
  table_lock hold;
  if (sessions == nullptr) return false;
  auto *ops = static_cast<session_ops *>(vessa_dict_get(sessions, key_of(session)));
  return ops != nullptr && ops->ops[slot_of(use)] != nullptr;
}

key_op *take(CK_SESSION_HANDLE session, key_use use) noexcept {
  table_lock hold;
  if (sessions == nullptr) return nullptr;
  auto *ops = static_cast<session_ops *>(vessa_dict_get(sessions, key_of(session)));
  if (ops == nullptr) return nullptr;
  key_op *op = ops->ops[slot_of(use)];
  ops->ops[slot_of(use)] = nullptr;
  return op;
}

// Puts op back as the session's running operation of its kind; ends it when memory runs out.
CK_RV put_back(CK_SESSION_HANDLE session, key_op *op) noexcept {
  table_lock hold;
  if (!ensure_tables()) {
    key_op_end(op);
    return CKR_HOST_MEMORY;
  }
  auto *ops = static_cast<session_ops *>(vessa_dict_get(sessions, key_of(session)));
  if (ops == nullptr) {
    ops = static_cast<session_ops *>(calloc(1, sizeof(session_ops)));
    if (ops == nullptr || !vessa_dict_set(sessions, key_of(session), ops)) {
      free(ops);
      key_op_end(op);
      return CKR_HOST_MEMORY;
    }
  }
  key_op_end(ops->ops[slot_of(key_op_use(op))]);
  ops->ops[slot_of(key_op_use(op))] = op;
  return CKR_OK;
}

void forget_session(CK_SESSION_HANDLE session) noexcept {
  table_lock hold;
  if (sessions != nullptr) vessa_dict_remove(sessions, key_of(session));
}

void forget_all() noexcept {
  table_lock hold;
  if (sessions != nullptr) vessa_dict_clear(sessions);
  if (objects != nullptr) vessa_dict_clear(objects);
}

// The registration's key (held), or null.
key_material *registered_key(CK_OBJECT_HANDLE object, bool *value_withheld) noexcept {
  table_lock hold;
  *value_withheld = false;
  if (objects == nullptr) return nullptr;
  auto *entry = static_cast<registration *>(vessa_dict_get(objects, key_of(object)));
  if (entry == nullptr) return nullptr;
  *value_withheld = entry->value_withheld;
  return entry->key != nullptr ? key_hold(entry->key) : nullptr;
}

bool add_registration(CK_OBJECT_HANDLE object, key_material *key, bool value_withheld) noexcept {
  table_lock hold;
  auto *entry = static_cast<registration *>(malloc(sizeof(registration)));
  if (!ensure_tables() || entry == nullptr) {
    free(entry);
    return false;
  }
  entry->key = key != nullptr ? key_hold(key) : nullptr;
  entry->value_withheld = value_withheld;
  if (!vessa_dict_set(objects, key_of(object), entry)) {  // frees the entry
    return false;
  }
  return true;
}

// ---- Reading a key object through the list below.

struct key_object {
  CK_OBJECT_CLASS klass = CKA_INVALID;
  CK_KEY_TYPE type = CKA_INVALID;
  CK_BBOOL usage = CK_TRUE;  // the usage attribute asked for; absent forbids nothing
  bool allowed = true;       // by CKA_ALLOWED_MECHANISMS
};

CK_RV read_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE usage,
                  CK_MECHANISM_TYPE mechanism, key_object *out) noexcept {
  CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &out->klass, sizeof out->klass},
                          {CKA_KEY_TYPE, &out->type, sizeof out->type},
                          {usage, &out->usage, sizeof out->usage},
                          {CKA_ALLOWED_MECHANISMS, nullptr, 0}};
  CK_RV rv = below_list->C_GetAttributeValue(session, object, attrs, 4);
  if (rv == CKR_OBJECT_HANDLE_INVALID) return CKR_KEY_HANDLE_INVALID;
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_BUFFER_TOO_SMALL &&
      rv != CKR_ATTRIBUTE_SENSITIVE)
    return rv;
  if (attrs[0].ulValueLen != sizeof out->klass) out->klass = CKA_INVALID;
  if (attrs[1].ulValueLen != sizeof out->type) out->type = CKA_INVALID;
  if (attrs[2].ulValueLen != 1) out->usage = CK_TRUE;
  const CK_ULONG list_length = attrs[3].ulValueLen;
  if (list_length != CK_UNAVAILABLE_INFORMATION && list_length >= sizeof(CK_MECHANISM_TYPE)) {
    auto *list = static_cast<CK_MECHANISM_TYPE *>(malloc(list_length));
    if (list == nullptr) return CKR_HOST_MEMORY;
    CK_ATTRIBUTE read = {CKA_ALLOWED_MECHANISMS, list, list_length};
    rv = below_list->C_GetAttributeValue(session, object, &read, 1);
    if (rv == CKR_OK) {
      out->allowed = false;
      for (CK_ULONG i = 0; i < read.ulValueLen / sizeof(CK_MECHANISM_TYPE); i++) {
        if (list[i] == mechanism) out->allowed = true;
      }
    }
    free(list);
  }
  return CKR_OK;
}

// One attribute's bytes (malloc'd), or null when the object has none.
unsigned char *read_bytes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type, size_t *length) noexcept {
  CK_ATTRIBUTE attr = {type, nullptr, 0};
  if (below_list->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK ||
      attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen > 0x10000)
    return nullptr;
  attr.pValue = malloc(attr.ulValueLen > 0 ? attr.ulValueLen : 1);
  if (attr.pValue == nullptr) return nullptr;
  if (below_list->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK) {
    free(attr.pValue);
    return nullptr;
  }
  *length = attr.ulValueLen;
  return static_cast<unsigned char *>(attr.pValue);
}

// The key behind a public key object without a registration: made from its attributes.
key_material *public_key_of(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_KEY_TYPE type) noexcept {
  const CK_ATTRIBUTE_TYPE first = type == CKK_RSA ? CKA_MODULUS : CKA_EC_PARAMS;
  const CK_ATTRIBUTE_TYPE second = type == CKK_RSA ? CKA_PUBLIC_EXPONENT : CKA_EC_POINT;
  size_t one_length = 0, two_length = 0;
  unsigned char *one = read_bytes(session, object, first, &one_length);
  unsigned char *two = read_bytes(session, object, second, &two_length);
  key_material *key = nullptr;
  if (one != nullptr && two != nullptr)
    key = type == CKK_RSA ? key_from_rsa_public(one, one_length, two, two_length)
                          : key_from_ec_public(one, one_length, two, two_length);
  free(one);
  free(two);
  return key;
}

CK_ATTRIBUTE_TYPE usage_of(key_use use) noexcept {
  switch (use) {
    case key_use::sign:
      return CKA_SIGN;
    case key_use::verify:
      return CKA_VERIFY;
    case key_use::encrypt:
      return CKA_ENCRYPT;
    case key_use::decrypt:
      return CKA_DECRYPT;
    case key_use::digest:
      break;
  }
  return CKA_DERIVE;
}

// The checks of every Init with a key, in order; on success *key holds the key.
CK_RV key_for(CK_SESSION_HANDLE session, const mechanism_row *row, key_use use,
              CK_OBJECT_HANDLE object, key_material **key) noexcept {
  key_object found;
  CK_RV rv = read_object(session, object, usage_of(use), row->type, &found);
  if (rv != CKR_OK) return rv;
  const bool private_side = use == key_use::sign || use == key_use::decrypt;
  if (found.klass != (private_side ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY) ||
      found.type != row->key_type)
    return CKR_KEY_TYPE_INCONSISTENT;
  if (found.usage != CK_TRUE || !found.allowed) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  bool withheld = false;
  *key = registered_key(object, &withheld);
  if (*key == nullptr && !private_side) *key = public_key_of(session, object, found.type);
  if (*key == nullptr || (*key)->type != found.type) {
    key_drop(*key);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  return CKR_OK;
}

// ---- The Inits.

using init_call = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);

CK_RV start(key_use use, init_call below, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
            CK_OBJECT_HANDLE object) noexcept {
  const mechanism_row *row = mechanism != nullptr ? mechanism_find(mechanism->mechanism) : nullptr;
  if (row == nullptr || !mechanism_does(row, use)) {
    // Another mechanism is the token's, unless this list's operation of the kind runs.
    if (mechanism != nullptr && running(session, use)) return CKR_OPERATION_ACTIVE;
    return below(session, mechanism, object);
  }
  key_material *key = nullptr;
  CK_RV rv;
  if (use == key_use::digest) {
    CK_SESSION_INFO info;
    rv = below_list->C_GetSessionInfo(session, &info);
  } else {
    rv = key_for(session, row, use, object, &key);
  }
  if (rv != CKR_OK) return rv;
  if (running(session, use)) {
    key_drop(key);
    return CKR_OPERATION_ACTIVE;
  }
  key_op *op = nullptr;
  rv = key_op_start(use, mechanism, row, key, &op);
  key_drop(key);
  if (rv != CKR_OK) return rv;
  return put_back(session, op);
}

CK_RV keys_C_SignInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::sign, below_list->C_SignInit, s, m, k);
}
CK_RV keys_C_VerifyInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::verify, below_list->C_VerifyInit, s, m, k);
}
CK_RV keys_C_EncryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::encrypt, below_list->C_EncryptInit, s, m, k);
}
CK_RV keys_C_DecryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) noexcept {
  return start(key_use::decrypt, below_list->C_DecryptInit, s, m, k);
}
CK_RV digest_init_below(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) noexcept {
  return below_list->C_DigestInit(s, m);
}
CK_RV keys_C_DigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m) noexcept {
  return start(key_use::digest, digest_init_below, s, m, 0);
}

// ---- Outputs by the two-call convention.

// The checks of an output call's arguments: a length pointer, and data wherever a length says
// there is some. A failed one ends op, with its report line; CKR_OK when all pass.
CK_RV bad_arguments(const char *fn, key_op *op, const CK_BYTE *data, CK_ULONG data_len,
                    const CK_ULONG *out_len) noexcept {
  if (out_len != nullptr && (data != nullptr || data_len == 0)) return CKR_OK;
  key_op_end(op);
  VESSA_PRECOND_AT(out_len != nullptr, "out_len != NULL", fn, CKR_ARGUMENTS_BAD);
  VESSA_PRECOND_AT(false, "data != NULL || data_len == 0", fn, CKR_ARGUMENTS_BAD);
}

// Answers a length query or a short buffer with op's output length, keeping op; true when the
// caller's buffer has room and the output is to be made.
bool room_for(CK_SESSION_HANDLE session, key_op *op, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
              CK_ULONG needed, CK_RV *rv) noexcept {
  if (out != nullptr && *out_len >= needed) return true;
  *out_len = needed;
  *rv = put_back(session, op);
  if (*rv == CKR_OK && out != nullptr) *rv = CKR_BUFFER_TOO_SMALL;
  return false;
}

using produce = CK_RV (*)(key_op *, const CK_BYTE *, CK_ULONG, bool, CK_BYTE *);

// C_Sign, C_SignFinal, C_Digest, C_DigestFinal: outputs of a known length.
CK_RV fixed_output(const char *fn, key_use use, produce make, bool final, CK_SESSION_HANDLE session,
                   CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                   CK_RV (*below)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                  CK_ULONG_PTR)) noexcept {
  key_op *op = take(session, use);
  if (op == nullptr) return below(session, data, data_len, out, out_len);
  if (const CK_RV bad = bad_arguments(fn, op, data, final ? 0 : data_len, out_len)) return bad;
  CK_RV rv = CKR_OK;
  if (!room_for(session, op, out, out_len, key_op_output_length(op), &rv)) return rv;
  rv = make(op, data, data_len, final, out);
  if (rv == CKR_OK) *out_len = key_op_output_length(op);
  key_op_end(op);
  return rv;
}

CK_RV sign_below_final(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out,
                       CK_ULONG_PTR len) noexcept {
  return below_list->C_SignFinal(s, out, len);
}
CK_RV digest_below_final(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out,
                         CK_ULONG_PTR len) noexcept {
  return below_list->C_DigestFinal(s, out, len);
}

CK_RV keys_C_Sign(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
                  CK_ULONG_PTR sig_len) noexcept {
  return fixed_output(__func__, key_use::sign, key_op_sign, false, s, data, data_len, sig, sig_len,
                      below_list->C_Sign);
}
CK_RV keys_C_SignFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) noexcept {
  return fixed_output(__func__, key_use::sign, key_op_sign, true, s, nullptr, 0, sig, sig_len,
                      sign_below_final);
}
CK_RV keys_C_Digest(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                    CK_ULONG_PTR out_len) noexcept {
  return fixed_output(__func__, key_use::digest, key_op_digest, false, s, data, data_len, out,
                      out_len, below_list->C_Digest);
}
CK_RV keys_C_DigestFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR out_len) noexcept {
  return fixed_output(__func__, key_use::digest, key_op_digest, true, s, nullptr, 0, out, out_len,
                      digest_below_final);
}

// The updates: a part hashed, or CKR_FUNCTION_NOT_SUPPORTED (ending it) for a raw mechanism.
CK_RV update(const char *fn, key_use use, CK_SESSION_HANDLE session, CK_BYTE_PTR part,
             CK_ULONG part_len, CK_RV (*below)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)) noexcept {
  key_op *op = take(session, use);
  if (op == nullptr) return below(session, part, part_len);
  if (part == nullptr && part_len > 0) {
    key_op_end(op);
    VESSA_PRECOND_AT(false, "part != NULL || part_len == 0", fn, CKR_ARGUMENTS_BAD);
  }
  const CK_RV rv = key_op_update(op, part, part_len);
  if (rv != CKR_OK) {
    key_op_end(op);
    return rv;
  }
  return put_back(session, op);
}

CK_RV keys_C_SignUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR part, CK_ULONG part_len) noexcept {
  return update(__func__, key_use::sign, s, part, part_len, below_list->C_SignUpdate);
}
CK_RV keys_C_VerifyUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR part, CK_ULONG part_len) noexcept {
  return update(__func__, key_use::verify, s, part, part_len, below_list->C_VerifyUpdate);
}
CK_RV keys_C_DigestUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR part, CK_ULONG part_len) noexcept {
  return update(__func__, key_use::digest, s, part, part_len, below_list->C_DigestUpdate);
}

// The cipher updates and finals: the ciphers take no parts, so this list's operation ends there
// with CKR_FUNCTION_NOT_SUPPORTED; without one, the call is the list below's.
template <key_use Use, auto Member, typename... Args>
CK_RV no_parts(CK_SESSION_HANDLE session, Args... args) noexcept {
  if (key_op *op = take(session, Use)) {
    key_op_end(op);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  return (below_list->*Member)(session, args...);
}

CK_RV verify(const char *fn, bool final, CK_SESSION_HANDLE session, CK_BYTE_PTR data,
             CK_ULONG data_len, CK_BYTE_PTR sig, CK_ULONG sig_len) noexcept {
  key_op *op = take(session, key_use::verify);
  if (op == nullptr) {
    return final ? below_list->C_VerifyFinal(session, sig, sig_len)
                 : below_list->C_Verify(session, data, data_len, sig, sig_len);
  }
  const bool data_ok = final || data != nullptr || data_len == 0;
  const bool sig_ok = sig != nullptr || sig_len == 0;
  if (!data_ok || !sig_ok) {
    key_op_end(op);
    VESSA_PRECOND_AT(data_ok, "data != NULL || data_len == 0", fn, CKR_ARGUMENTS_BAD);
    VESSA_PRECOND_AT(false, "signature != NULL || signature_len == 0", fn, CKR_ARGUMENTS_BAD);
  }
  const CK_RV rv = key_op_verify(op, data, data_len, final, sig, sig_len);
  key_op_end(op);
  return rv;
}
CK_RV keys_C_Verify(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
                    CK_ULONG sig_len) noexcept {
  return verify(__func__, false, s, data, data_len, sig, sig_len);
}
CK_RV keys_C_VerifyFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG sig_len) noexcept {
  return verify(__func__, true, s, nullptr, 0, sig, sig_len);
}

CK_RV keys_C_Encrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                     CK_ULONG_PTR out_len) noexcept {
  key_op *op = take(s, key_use::encrypt);
  if (op == nullptr) return below_list->C_Encrypt(s, data, data_len, out, out_len);
  if (const CK_RV bad = bad_arguments(__func__, op, data, data_len, out_len)) return bad;
  CK_RV rv = CKR_OK;
  if (!room_for(s, op, out, out_len, key_op_output_length(op), &rv)) return rv;
  rv = key_op_encrypt(op, data, data_len, out, out_len);
  key_op_end(op);
  return rv;
}

// The plaintext's length is known only once decrypted: a query answers the most it can be; a
// buffer shorter than the plaintext learns its length, and the operation goes on.
CK_RV keys_C_Decrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                     CK_ULONG_PTR out_len) noexcept {
  key_op *op = take(s, key_use::decrypt);
  if (op == nullptr) return below_list->C_Decrypt(s, data, data_len, out, out_len);
  if (const CK_RV bad = bad_arguments(__func__, op, data, data_len, out_len)) return bad;
  if (out == nullptr) {
    *out_len = key_op_output_length(op);
    return put_back(s, op);
  }
  unsigned char plain[key_most_modulus_bytes];
  CK_ULONG plain_len = 0;
  CK_RV rv = key_op_decrypt(op, data, data_len, plain, &plain_len);
  if (rv == CKR_OK && *out_len < plain_len) {
    *out_len = plain_len;
    key_cleanse(plain, plain_len);
    rv = put_back(s, op);
    return rv == CKR_OK ? CKR_BUFFER_TOO_SMALL : rv;
  }
  if (rv == CKR_OK) {
    memcpy(out, plain, plain_len);
    *out_len = plain_len;
  }
  key_cleanse(plain, sizeof plain);
  key_op_end(op);
  return rv;
}

// ---- Objects: key pairs, derived keys, what readers see.

// A template: the caller's attributes, then those this list fills where the caller gave none.
struct template_builder {
  CK_ATTRIBUTE attrs[64 + 24];
  CK_ULONG count = 0;
  bool overflow = false;
  bool has(CK_ATTRIBUTE_TYPE type) const noexcept {
    for (CK_ULONG i = 0; i < count; i++) {
      if (attrs[i].type == type) return true;
    }
    return false;
  }
  void add(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) noexcept {
    if (has(type)) return;
    if (count == sizeof attrs / sizeof attrs[0]) {
      overflow = true;
      return;
    }
    attrs[count++] = {type, const_cast<void *>(value), length};
  }
};

constexpr CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
constexpr CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY, private_class = CKO_PRIVATE_KEY,
                          secret_class = CKO_SECRET_KEY;
constexpr CK_KEY_TYPE generic_secret = CKK_GENERIC_SECRET;

// The value of a CK_ULONG or CK_BBOOL attribute of the caller's template, when well formed.
const CK_ATTRIBUTE *given(const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                          CK_ATTRIBUTE_TYPE type) noexcept {
  for (CK_ULONG i = 0; i < count; i++) {
    if (tmpl[i].type == type) return &tmpl[i];
  }
  return nullptr;
}
bool given_bool(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                bool otherwise) noexcept {
  const CK_ATTRIBUTE *a = given(tmpl, count, type);
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen != 1) return otherwise;
  return *static_cast<const CK_BBOOL *>(a->pValue) != CK_FALSE;
}

// Whether the caller's template is usable as given: no null value with a length, no class other
// than want, and at most 64 entries.
CK_RV check_template(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_CLASS want) noexcept {
  if (count > 64) return CKR_TEMPLATE_INCONSISTENT;
  for (CK_ULONG i = 0; i < count; i++) {
    if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const CK_ATTRIBUTE *klass = given(tmpl, count, CKA_CLASS);
  if (klass != nullptr) {
    CK_OBJECT_CLASS value = 0;
    if (klass->ulValueLen != sizeof value) return CKR_ATTRIBUTE_VALUE_INVALID;
    memcpy(&value, klass->pValue, sizeof value);
    if (value != want) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

void start_builder(template_builder &b, const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; i++) b.attrs[b.count++] = tmpl[i];
}

CK_RV keys_C_GenerateKeyPair(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub,
                             CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv, CK_ULONG priv_count,
                             CK_OBJECT_HANDLE_PTR ph_pub, CK_OBJECT_HANDLE_PTR ph_priv) noexcept {
  if (m == nullptr ||
      (m->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && m->mechanism != CKM_EC_KEY_PAIR_GEN))
    return below_list->C_GenerateKeyPair(s, m, pub, pub_count, priv, priv_count, ph_pub, ph_priv);
  VESSA_PRECOND(pub != nullptr || pub_count == 0, "public_key_template", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(priv != nullptr || priv_count == 0, "private_key_template", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ph_pub != nullptr, "public_key", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ph_priv != nullptr, "private_key", CKR_ARGUMENTS_BAD);
  CK_SESSION_INFO info;
  CK_RV rv = below_list->C_GetSessionInfo(s, &info);
  if (rv != CKR_OK) return rv;
  if (m->pParameter != nullptr || m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  if ((rv = check_template(pub, pub_count, CKO_PUBLIC_KEY)) != CKR_OK ||
      (rv = check_template(priv, priv_count, CKO_PRIVATE_KEY)) != CKR_OK)
    return rv;
  const bool rsa = m->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
  const CK_KEY_TYPE type = rsa ? CKK_RSA : CKK_EC;
  for (const CK_ATTRIBUTE *t :
       {given(pub, pub_count, CKA_KEY_TYPE), given(priv, priv_count, CKA_KEY_TYPE)}) {
    CK_KEY_TYPE value = 0;
    if (t == nullptr) continue;
    if (t->ulValueLen != sizeof value) return CKR_ATTRIBUTE_VALUE_INVALID;
    memcpy(&value, t->pValue, sizeof value);
    if (value != type) return CKR_TEMPLATE_INCONSISTENT;
  }
  key_material *key = nullptr;
  if (rsa) {
    const CK_ATTRIBUTE *bits = given(pub, pub_count, CKA_MODULUS_BITS);
    if (bits == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG n = 0;
    if (bits->ulValueLen != sizeof n) return CKR_ATTRIBUTE_VALUE_INVALID;
    memcpy(&n, bits->pValue, sizeof n);
    if (n < static_cast<CK_ULONG>(key_rsa_least_bits) ||
        n > static_cast<CK_ULONG>(key_rsa_most_bits))
      return CKR_KEY_SIZE_RANGE;
    const CK_ATTRIBUTE *e = given(pub, pub_count, CKA_PUBLIC_EXPONENT);
    if (e != nullptr && (e->ulValueLen == 0 || e->ulValueLen > 8))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    key = key_generate_rsa(static_cast<int>(n), e != nullptr ? e->pValue : nullptr,
                           e != nullptr ? e->ulValueLen : 0);
  } else {
    const CK_ATTRIBUTE *params = given(pub, pub_count, CKA_EC_PARAMS);
    if (params == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const key_curve *curve = key_curve_of_params(params->pValue, params->ulValueLen);
    if (curve == nullptr) return CKR_CURVE_NOT_SUPPORTED;
    key = key_generate_ec(curve);
  }
  if (key == nullptr) return CKR_FUNCTION_FAILED;

  const CK_MECHANISM_TYPE made_by = m->mechanism;
  const CK_ULONG bits = static_cast<CK_ULONG>(key->bits);
  template_builder p, q;
  start_builder(p, pub, pub_count);
  start_builder(q, priv, priv_count);
  for (template_builder *b : {&p, &q}) {
    b->add(CKA_CLASS, b == &p ? &public_class : &private_class, sizeof(CK_OBJECT_CLASS));
    b->add(CKA_KEY_TYPE, &type, sizeof type);
    b->add(CKA_LOCAL, &yes, 1);
    b->add(CKA_KEY_GEN_MECHANISM, &made_by, sizeof made_by);
    if (rsa) {
      b->add(CKA_MODULUS, key->modulus, key->modulus_length);
      b->add(CKA_PUBLIC_EXPONENT, key->exponent, key->exponent_length);
    } else {
      b->add(CKA_EC_PARAMS, key->curve->oid, key->curve->oid_length);
    }
  }
  if (rsa) p.add(CKA_MODULUS_BITS, &bits, sizeof bits);
  if (!rsa) p.add(CKA_EC_POINT, key->ec_point, key->ec_point_length);
  p.add(CKA_VERIFY, &yes, 1);
  if (rsa) p.add(CKA_ENCRYPT, &yes, 1);
  const CK_BBOOL sensitive = given_bool(priv, priv_count, CKA_SENSITIVE, true) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL extractable =
      given_bool(priv, priv_count, CKA_EXTRACTABLE, false) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL never_extractable = extractable ? CK_FALSE : CK_TRUE;
  q.add(CKA_PRIVATE, &yes, 1);
  q.add(CKA_SENSITIVE, &sensitive, 1);
  q.add(CKA_EXTRACTABLE, &extractable, 1);
  q.add(CKA_ALWAYS_SENSITIVE, &sensitive, 1);
  q.add(CKA_NEVER_EXTRACTABLE, &never_extractable, 1);
  q.add(CKA_SIGN, &yes, 1);
  q.add(rsa ? CKA_DECRYPT : CKA_DERIVE, &yes, 1);
  if (p.overflow || q.overflow) {
    key_drop(key);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_OBJECT_HANDLE h_pub = 0, h_priv = 0;
  rv = below_list->C_CreateObject(s, p.attrs, p.count, &h_pub);
  if (rv == CKR_OK) {
    rv = below_list->C_CreateObject(s, q.attrs, q.count, &h_priv);
    if (rv != CKR_OK) below_list->C_DestroyObject(s, h_pub);
  }
  if (rv == CKR_OK &&
      (!add_registration(h_pub, key, false) || !add_registration(h_priv, key, false))) {
    below_list->C_DestroyObject(s, h_priv);
    below_list->C_DestroyObject(s, h_pub);
    rv = CKR_HOST_MEMORY;
  }
  key_drop(key);
  if (rv != CKR_OK) return rv;
  *ph_pub = h_pub;
  *ph_priv = h_priv;
  return CKR_OK;
}

CK_RV keys_C_DeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base,
                       CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR ph) noexcept {
  if (m == nullptr || m->mechanism != CKM_ECDH1_DERIVE)
    return below_list->C_DeriveKey(s, m, base, tmpl, count, ph);
  VESSA_PRECOND(tmpl != nullptr || count == 0, "template", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ph != nullptr, "key", CKR_ARGUMENTS_BAD);
  const mechanism_row *row = mechanism_find(CKM_ECDH1_DERIVE);
  key_object found;
  CK_RV rv = read_object(s, base, CKA_DERIVE, row->type, &found);
  if (rv != CKR_OK) return rv;
  if (found.klass != CKO_PRIVATE_KEY || found.type != CKK_EC) return CKR_KEY_TYPE_INCONSISTENT;
  if (found.usage != CK_TRUE || !found.allowed) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  bool withheld = false;
  key_material *key = registered_key(base, &withheld);
  if (key == nullptr || key->type != CKK_EC) {
    key_drop(key);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if ((rv = check_template(tmpl, count, CKO_SECRET_KEY)) != CKR_OK) {
    key_drop(key);
    return rv;
  }
  unsigned char *secret = nullptr;
  size_t secret_length = 0;
  rv = key_ecdh(key, m, &secret, &secret_length);
  key_drop(key);
  if (rv != CKR_OK) return rv;
  CK_ULONG length = secret_length;
  if (const CK_ATTRIBUTE *wanted = given(tmpl, count, CKA_VALUE_LEN)) {
    CK_ULONG n = 0;
    if (wanted->ulValueLen == sizeof n) memcpy(&n, wanted->pValue, sizeof n);
    if (wanted->ulValueLen != sizeof n || n == 0 || n > secret_length)
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    length = n;
  }
  // A value that no reader may see is not kept at all: nothing here uses it.
  const bool withhold = given_bool(tmpl, count, CKA_SENSITIVE, false) ||
                        !given_bool(tmpl, count, CKA_EXTRACTABLE, true);
  template_builder b;
  if (rv == CKR_OK) {
    start_builder(b, tmpl, count);
    b.add(CKA_CLASS, &secret_class, sizeof secret_class);
    b.add(CKA_KEY_TYPE, &generic_secret, sizeof generic_secret);
    if (!withhold) b.add(CKA_VALUE, secret, length);
    b.add(CKA_VALUE_LEN, &length, sizeof length);
    b.add(CKA_LOCAL, &no, 1);
    if (b.overflow || given(tmpl, count, CKA_VALUE) != nullptr) rv = CKR_TEMPLATE_INCONSISTENT;
  }
  CK_OBJECT_HANDLE made = 0;
  if (rv == CKR_OK) rv = below_list->C_CreateObject(s, b.attrs, b.count, &made);
  key_cleanse(secret, secret_length);
  free(secret);
  if (rv == CKR_OK && withhold && !add_registration(made, nullptr, true)) {
    below_list->C_DestroyObject(s, made);
    rv = CKR_HOST_MEMORY;
  }
  if (rv == CKR_OK) *ph = made;
  return rv;
}

bool private_part(CK_ATTRIBUTE_TYPE type) noexcept {
  return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 ||
         type == CKA_EXPONENT_1 || type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT ||
         type == CKA_VALUE;
}

// What the token does not hold is either sensitive (a registered key's private parts, a
// withheld value) or not there at all: CKR_ATTRIBUTE_SENSITIVE when every missing entry is of
// the first kind.
CK_RV keys_C_GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                               CK_ULONG count) noexcept {
  const CK_RV rv = below_list->C_GetAttributeValue(s, object, tmpl, count);
  if (rv != CKR_ATTRIBUTE_TYPE_INVALID || tmpl == nullptr) return rv;
  bool withheld_value = false;
  key_material *key = registered_key(object, &withheld_value);
  bool private_key = key != nullptr && key->has_private;
  key_drop(key);
  if (!private_key && !withheld_value) return rv;
  if (private_key) {
    // The key behind a public key object may be a whole pair: only a private key object
    // withholds anything.
    CK_OBJECT_CLASS klass = 0;
    CK_ATTRIBUTE read = {CKA_CLASS, &klass, sizeof klass};
    private_key =
        below_list->C_GetAttributeValue(s, object, &read, 1) == CKR_OK && klass == CKO_PRIVATE_KEY;
    if (!private_key) return rv;
  }
  bool all_sensitive = true;
  for (CK_ULONG i = 0; i < count; i++) {
    if (tmpl[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) continue;
    const bool sensitive = private_key ? private_part(tmpl[i].type) : tmpl[i].type == CKA_VALUE;
    if (!sensitive) all_sensitive = false;
  }
  return all_sensitive ? CKR_ATTRIBUTE_SENSITIVE : rv;
}

CK_RV keys_C_DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object) noexcept {
  const CK_RV rv = below_list->C_DestroyObject(s, object);
  if (rv == CKR_OK) {
    table_lock hold;
    if (objects != nullptr) vessa_dict_remove(objects, key_of(object));
  }
  return rv;
}

// ---- Mechanisms, sessions, the token's life.

CK_RV keys_C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                              CK_ULONG_PTR count) noexcept {
  CK_ULONG own = 0;
  CK_RV rv = below_list->C_GetMechanismList(slot, nullptr, &own);
  if (rv != CKR_OK || count == nullptr) return rv;
  const CK_ULONG total = own + mechanism_row_count;
  if (list == nullptr) {
    *count = total;
    return CKR_OK;
  }
  if (*count < total) {
    *count = total;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_ULONG room = own;
  rv = below_list->C_GetMechanismList(slot, list, &room);
  if (rv != CKR_OK) return rv;
  for (size_t i = 0; i < mechanism_row_count; i++) list[room + i] = mechanism_rows[i].type;
  *count = room + mechanism_row_count;
  return CKR_OK;
}

CK_RV keys_C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                              CK_MECHANISM_INFO_PTR info) noexcept {
  const CK_RV rv = below_list->C_GetMechanismInfo(slot, type, info);
  const mechanism_row *row = mechanism_find(type);
  if (rv != CKR_MECHANISM_INVALID || row == nullptr || info == nullptr) return rv;
  mechanism_info(row, info);
  return CKR_OK;
}

CK_RV keys_C_CloseSession(CK_SESSION_HANDLE s) noexcept {
  const CK_RV rv = below_list->C_CloseSession(s);
  if (rv == CKR_OK) forget_session(s);
  return rv;
}

// Every session of the one token goes; so do their operations.
CK_RV keys_C_CloseAllSessions(CK_SLOT_ID slot) noexcept {
  const CK_RV rv = below_list->C_CloseAllSessions(slot);
  if (rv == CKR_OK) {
    table_lock hold;
    if (sessions != nullptr) vessa_dict_clear(sessions);
  }
  return rv;
}

CK_RV keys_C_Finalize(CK_VOID_PTR reserved) noexcept {
  const CK_RV rv = below_list->C_Finalize(reserved);
  if (rv == CKR_OK) forget_all();
  return rv;
}

}  // namespace

void keys_register(CK_OBJECT_HANDLE object, key_material *key) noexcept {
  add_registration(object, key, false);
}

void keys_release() noexcept {
  table_lock hold;
  if (sessions != nullptr) vessa_dict_free(sessions);
  if (objects != nullptr) vessa_dict_free(objects);
  sessions = objects = nullptr;
}

void keys_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept {
  below_list = below;
  *list = *below;
  if (!fork_handlers) {
    // A child forked while another thread held the tables gets them unlocked.
    vessa_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    fork_handlers = true;
  }
  list->C_Finalize = keys_C_Finalize;
  list->C_GetMechanismList = keys_C_GetMechanismList;
  list->C_GetMechanismInfo = keys_C_GetMechanismInfo;
  list->C_CloseSession = keys_C_CloseSession;
  list->C_CloseAllSessions = keys_C_CloseAllSessions;
  list->C_GetAttributeValue = keys_C_GetAttributeValue;
  list->C_DestroyObject = keys_C_DestroyObject;
  list->C_EncryptInit = keys_C_EncryptInit;
  list->C_Encrypt = keys_C_Encrypt;
  list->C_EncryptUpdate = no_parts<key_use::encrypt, &CK_FUNCTION_LIST::C_EncryptUpdate,
                                   CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_EncryptFinal =
      no_parts<key_use::encrypt, &CK_FUNCTION_LIST::C_EncryptFinal, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_DecryptInit = keys_C_DecryptInit;
  list->C_Decrypt = keys_C_Decrypt;
  list->C_DecryptUpdate = no_parts<key_use::decrypt, &CK_FUNCTION_LIST::C_DecryptUpdate,
                                   CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_DecryptFinal =
      no_parts<key_use::decrypt, &CK_FUNCTION_LIST::C_DecryptFinal, CK_BYTE_PTR, CK_ULONG_PTR>;
  list->C_DigestInit = keys_C_DigestInit;
  list->C_Digest = keys_C_Digest;
  list->C_DigestUpdate = keys_C_DigestUpdate;
  list->C_DigestFinal = keys_C_DigestFinal;
  list->C_SignInit = keys_C_SignInit;
  list->C_Sign = keys_C_Sign;
  list->C_SignUpdate = keys_C_SignUpdate;
  list->C_SignFinal = keys_C_SignFinal;
  list->C_VerifyInit = keys_C_VerifyInit;
  list->C_Verify = keys_C_Verify;
  list->C_VerifyUpdate = keys_C_VerifyUpdate;
  list->C_VerifyFinal = keys_C_VerifyFinal;
  list->C_GenerateKeyPair = keys_C_GenerateKeyPair;
  list->C_DeriveKey = keys_C_DeriveKey;
}
