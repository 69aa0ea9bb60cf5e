// The token's objects: lookup by handle, and the object calls (the search by template is
// mock-search.cpp's).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mock-private.h"

using namespace vessa::token;

namespace {

// A new array: base with the template merged in (present types replaced in place, others
// appended in template order). Null when memory runs out; base is never touched, so a failure
// leaves the object as it was. The template is copied on its own first because a failed copy
// inside a build consumes the array it builds into, which must never be base's copy: the
// merge that follows only takes values over, and a failed merge leaves that copy ours to free.
CK_ATTRIBUTE *merged_copy(const CK_ATTRIBUTE *base, const CK_ATTRIBUTE *tmpl,
                          CK_ULONG count) noexcept {
  CK_ATTRIBUTE *added = vessa_attrs_buildn(nullptr, tmpl, count);
  if (added == nullptr) return nullptr;
  CK_ATTRIBUTE *copy = vessa_attrs_dup(base);
  if (copy == nullptr) {
    vessa_attrs_free(added);
    return nullptr;
  }
  CK_ATTRIBUTE *merged = vessa_attrs_merge(copy, added, true);  // frees added in any case
  if (merged == nullptr) vessa_attrs_free(copy);
  return merged;
}

// Hands out a fresh handle for attrs (taken over) and stores it by its CKA_TOKEN.
CK_RV add_object(mock_session *sess, CK_ATTRIBUTE *attrs, CK_OBJECT_HANDLE *handle) noexcept {
  const CK_OBJECT_HANDLE next = allocate_handle();
  if (next == 0) {
    vessa_attrs_free(attrs);
    return CKR_GENERAL_ERROR;  // every handle has been handed out
  }
  if (CK_RV rv = store_object(sess, next, attrs); rv != CKR_OK) return rv;
  *handle = next;
  return CKR_OK;
}

// The token objects (when there is a token store), then the session's own.
void enumerate_objects(CK_SESSION_HANDLE session, mock_enumerator func, void *user_data) noexcept {
  if (!the_objects.walk(func, user_data)) return;
  if (session == 0) return;
  mock_session *sess;
  if (find_session(session, &sess) == CKR_OK) sess->objects.walk(func, user_data);
}

// lookup_object, reading the index's packed copy of the array when there is one: copy->entries
// is then set (and *attrs left alone), else null.
CK_RV find_object(mock_session *sess, CK_OBJECT_HANDLE handle, object_copy *copy,
                  CK_ATTRIBUTE **attrs) noexcept {
  VESSA_LOCK_HELD(holds_session(sess));
  if (!the_objects.find(handle, copy, attrs) && !sess->objects.find(handle, copy, attrs))
    return CKR_OBJECT_HANDLE_INVALID;
  if (copy->entries != nullptr ? !logged_in && copy->is_private : hidden(*attrs))
    return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// The object's first entry of type, when it has bytes to hand out (or none are needed): its
// length and bytes. A stored entry with a length but no bytes behind it reads as absent, so a
// consumer is never given a length it could not then fetch.
inline bool value_of(const object_copy &copy, CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type,
                     CK_ULONG *length, const void **bytes) noexcept {
  if (copy.entries != nullptr) return copy_value(copy, type, length, bytes);
  const CK_ATTRIBUTE *attr = vessa_attrs_find(attrs, type);
  if (attr == nullptr || (attr->pValue == nullptr && attr->ulValueLen != 0)) return false;
  *length = attr->ulValueLen;
  *bytes = attr->pValue;
  return true;
}

}  // namespace

CK_RV vessa::token::lookup_object(mock_session *sess, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE **attrs,
                                  object_store **store) noexcept {
  VESSA_LOCK_HELD(holds_session(sess));
  object_store *in = &the_objects;
  CK_ATTRIBUTE *found = the_objects.get(handle);
  if (found == nullptr) {
    in = &sess->objects;
    found = sess->objects.get(handle);
  }
  if (found == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (hidden(found)) return CKR_USER_NOT_LOGGED_IN;
  if (attrs != nullptr) *attrs = found;
  if (store != nullptr) *store = in;
  return CKR_OK;
}

bool vessa::token::is_token_object(CK_ATTRIBUTE *attrs) noexcept {
  return reads_true(attrs, CKA_TOKEN);
}

// Without a token store (its creation failed) a token object has nowhere to go.
CK_RV vessa::token::store_object(mock_session *sess, CK_OBJECT_HANDLE handle,
                                 CK_ATTRIBUTE *attrs) noexcept {
  const bool on_token = is_token_object(attrs);
  if (on_token) {
    VESSA_LOCK_HELD(holds_token());
  } else {
    VESSA_LOCK_HELD(holds_session(sess));
  }
  if (!(on_token ? the_objects : sess->objects).put(handle, attrs)) return CKR_HOST_MEMORY;
  return CKR_OK;
}

// Calls that may change either store first run under the session's call. One that finds it must
// change a token object (which every session sees) answers needs_token_lock, having changed
// nothing, and runs again under the token lock, where it checks everything anew: the call then
// takes effect at that instant.
namespace {

constexpr CK_RV needs_token_lock = ~CK_RV{0};

template <typename Body>
CK_RV on_session_or_token(CK_SESSION_HANDLE hSession, Body body) noexcept {
  {
    session_call call{hSession};
    if (call.rv != CKR_OK) return call.rv;
    const CK_RV rv = body(call.sess);
    if (rv != needs_token_lock) return rv;
  }
  token_lock hold;
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  const CK_RV rv = body(sess);
  VESSA_ASSERT(rv != needs_token_lock);
  return rv;
}

}  // namespace

CK_RV mock_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE_PTR phObject) noexcept {
  VESSA_PRECOND(phObject != nullptr, "object", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  return on_session_or_token(hSession, [&](mock_session *sess) noexcept -> CK_RV {
    CK_ATTRIBUTE *attrs = vessa_attrs_buildn(nullptr, pTemplate, ulCount);
    if (attrs == nullptr) return CKR_HOST_MEMORY;
    if (hidden(attrs)) {
      vessa_attrs_free(attrs);
      return CKR_USER_NOT_LOGGED_IN;
    }
    if (is_token_object(attrs) && !holds_token()) {
      vessa_attrs_free(attrs);
      return needs_token_lock;
    }
    return add_object(sess, attrs, phObject);
  });
}

CK_RV mock_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                        CK_OBJECT_HANDLE_PTR phNewObject) noexcept {
  VESSA_PRECOND(hObject != 0, "object", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(phNewObject != nullptr, "new_object != NULL", CKR_ARGUMENTS_BAD);
  return on_session_or_token(hSession, [&](mock_session *sess) noexcept -> CK_RV {
    CK_ATTRIBUTE *source;
    if (CK_RV rv = lookup_object(sess, hObject, &source, nullptr); rv != CKR_OK) return rv;
    // The copy's privacy is not checked against the login: only its source's is.
    CK_ATTRIBUTE *copy = merged_copy(source, pTemplate, ulCount);
    if (copy == nullptr) return CKR_HOST_MEMORY;
    if (is_token_object(copy) && !holds_token()) {
      vessa_attrs_free(copy);
      return needs_token_lock;
    }
    return add_object(sess, copy, phNewObject);
  });
}

CK_RV mock_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) noexcept {
  return on_session_or_token(hSession, [&](mock_session *sess) noexcept -> CK_RV {
    object_store *store;
    if (CK_RV rv = lookup_object(sess, hObject, nullptr, &store); rv != CKR_OK) return rv;
    if (store == &the_objects && !holds_token()) return needs_token_lock;
    store->remove(hObject);
    return CKR_OK;
  });
}

CK_RV mock_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ULONG_PTR pulSize) noexcept {
  VESSA_PRECOND(pulSize != nullptr, "size != NULL", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  CK_ATTRIBUTE *attrs;
  if (CK_RV rv = lookup_object(call.sess, hObject, &attrs, nullptr); rv != CKR_OK) return rv;
  // Value lengths only; types and record overhead are not counted.
  CK_ULONG size = 0;
  for (CK_ATTRIBUTE *attr = attrs; !vessa_attrs_terminator(attr); attr++) {
    if (attr->ulValueLen != CK_UNAVAILABLE_INFORMATION) size += attr->ulValueLen;
  }
  *pulSize = size;
  return CKR_OK;
}

CK_RV mock_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  object_copy copy;
  CK_ATTRIBUTE *attrs = nullptr;
  if (CK_RV rv = find_object(call.sess, hObject, &copy, &attrs); rv != CKR_OK) return rv;

  // Every entry is answered; the result is the code of the last one that failed.
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; i++) {
    CK_ATTRIBUTE &want = pTemplate[i];
    CK_ULONG length;
    const void *bytes;
    if (!value_of(copy, attrs, want.type, &length, &bytes)) {
      want.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (want.pValue == nullptr) {
      want.ulValueLen = length;
      // Consumers fetch the value right after asking its size: start loading it now.
      __builtin_prefetch(bytes);
    } else if (want.ulValueLen < length) {
      want.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_BUFFER_TOO_SMALL;
    } else {
      if (length != 0) memcpy(want.pValue, bytes, length);
      want.ulValueLen = length;
    }
  }
  return result;
}

CK_RV mock_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  return on_session_or_token(hSession, [&](mock_session *sess) noexcept -> CK_RV {
    CK_ATTRIBUTE *attrs;
    object_store *store;
    if (CK_RV rv = lookup_object(sess, hObject, &attrs, &store); rv != CKR_OK) return rv;
    if (store == &the_objects && !holds_token()) return needs_token_lock;
    // The object stays where it is, whatever its CKA_TOKEN now says; the merged array replaces
    // it under the same handle, which frees the old one and cannot fail for an existing key.
    CK_ATTRIBUTE *merged = merged_copy(attrs, pTemplate, ulCount);
    if (merged == nullptr) return CKR_HOST_MEMORY;
    store->put(hObject, merged);
    return CKR_OK;
  });
}

// The callback runs under the token lock: see the declaration.
void mock_module_enumerate_objects(CK_SESSION_HANDLE session, mock_enumerator func,
                                   void *user_data) noexcept {
  token_lock hold;
  if (!the_objects.exists()) vessa_assert_fail("the_objects != NULL", __FILE__, __LINE__, __func__);
  VESSA_ASSERT(func != NULL);
  enumerate_objects(session, func, user_data);
  index_forget_all();  // func may have changed any array in place
}
