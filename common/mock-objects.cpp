// The token's objects: lookup by handle, the object calls, and search by template.
#include <stdlib.h>
#include <string.h>

#include "mock-private.h"

namespace {

// A CK_BBOOL attribute reads true only in its one-byte form with a non-zero byte.
bool reads_true(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) noexcept {
  CK_BBOOL value = CK_FALSE;
  return vessa_attrs_find_bool(attrs, type, &value) && value != CK_FALSE;
}

bool hidden(CK_ATTRIBUTE *attrs) noexcept { return !logged_in && reads_true(attrs, CKA_PRIVATE); }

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

// Finds the session, then the object it may see.
CK_RV find_object(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, mock_session **sess,
                  CK_ATTRIBUTE **attrs, vessa_dict **table) noexcept {
  if (CK_RV rv = find_session(hSession, sess); rv != CKR_OK) return rv;
  return lookup_object(*sess, hObject, attrs, table);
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

// Visits every entry of table; false when func stopped the walk.
bool walk(vessa_dict *table, mock_enumerator func, void *user_data) noexcept {
  vessa_dict_iter iter;
  void *key;
  void *value;
  vessa_dict_iterate(table, &iter);
  while (vessa_dict_next(&iter, &key, &value)) {
    const CK_OBJECT_HANDLE handle = reinterpret_cast<CK_OBJECT_HANDLE>(key);
    if (!func(handle, static_cast<CK_ATTRIBUTE *>(value), user_data)) return false;
  }
  return true;
}

// The token objects (when there is a token store), then the session's own.
void enumerate_objects(CK_SESSION_HANDLE session, mock_enumerator func, void *user_data) noexcept {
  if (the_objects != nullptr && !walk(the_objects, func, user_data)) return;
  if (session == 0 || the_sessions == nullptr) return;
  mock_session *sess =
      static_cast<mock_session *>(vessa_dict_get(the_sessions, handle_key(session)));
  if (sess != nullptr) walk(sess->objects, func, user_data);
}

struct search_context {
  CK_ATTRIBUTE *tmpl;
  CK_ULONG count;
  mock_session *sess;
  bool failed;  // a handle could not be recorded
};

// Lengths and bytes only: (CK_ULONG)-1 and strings mean nothing special here. A value that has
// no bytes behind a non-zero length, on either side, matches nothing.
bool matches_template(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *tmpl, CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; i++) {
    const CK_ATTRIBUTE *attr = vessa_attrs_find(attrs, tmpl[i].type);
    if (attr == nullptr || attr->ulValueLen != tmpl[i].ulValueLen) return false;
    if (attr->ulValueLen == 0) continue;
    if (attr->pValue == nullptr || tmpl[i].pValue == nullptr) return false;
    if (memcmp(attr->pValue, tmpl[i].pValue, attr->ulValueLen) != 0) return false;
  }
  return true;
}

bool enumerate_and_find_objects(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs,
                                void *user_data) noexcept {
  search_context *ctx = static_cast<search_context *>(user_data);
  if (hidden(attrs) || !matches_template(attrs, ctx->tmpl, ctx->count)) return true;
  if (!vessa_array_push(ctx->sess->matches, handle_key(handle))) {
    ctx->failed = true;
    return false;
  }
  return true;
}

// Largest handle first, so that C_FindObjects takes the smallest from the end.
int compar_handles(const void *one, const void *two) noexcept {
  CK_OBJECT_HANDLE a;
  CK_OBJECT_HANDLE b;
  memcpy(&a, one, sizeof a);
  memcpy(&b, two, sizeof b);
  return a < b ? 1 : a == b ? 0 : -1;
}

}  // namespace

CK_RV vessa::token::lookup_object(mock_session *sess, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE **attrs,
                                  vessa_dict **table) noexcept {
  vessa_dict *store = the_objects;
  CK_ATTRIBUTE *found = nullptr;
  if (store != nullptr)
    found = static_cast<CK_ATTRIBUTE *>(vessa_dict_get(store, handle_key(handle)));
  if (found == nullptr) {
    store = sess->objects;
    found = static_cast<CK_ATTRIBUTE *>(vessa_dict_get(store, handle_key(handle)));
  }
  if (found == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (hidden(found)) return CKR_USER_NOT_LOGGED_IN;
  if (attrs != nullptr) *attrs = found;
  if (table != nullptr) *table = store;
  return CKR_OK;
}

// Without a token store (its creation failed) a token object has nowhere to go.
CK_RV vessa::token::store_object(mock_session *sess, CK_OBJECT_HANDLE handle,
                                 CK_ATTRIBUTE *attrs) noexcept {
  vessa_dict *table = reads_true(attrs, CKA_TOKEN) ? the_objects : sess->objects;
  if (table == nullptr || !vessa_dict_set(table, handle_key(handle), attrs)) {
    vessa_attrs_free(attrs);
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

CK_RV mock_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE_PTR phObject) noexcept {
  token_lock hold;
  VESSA_PRECOND(phObject != nullptr, "object", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  CK_ATTRIBUTE *attrs = vessa_attrs_buildn(nullptr, pTemplate, ulCount);
  if (attrs == nullptr) return CKR_HOST_MEMORY;
  if (hidden(attrs)) {
    vessa_attrs_free(attrs);
    return CKR_USER_NOT_LOGGED_IN;
  }
  return add_object(sess, attrs, phObject);
}

CK_RV mock_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                        CK_OBJECT_HANDLE_PTR phNewObject) noexcept {
  token_lock hold;
  VESSA_PRECOND(hObject != 0, "object", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(phNewObject != nullptr, "new_object != NULL", CKR_ARGUMENTS_BAD);
  mock_session *sess;
  CK_ATTRIBUTE *source;
  if (CK_RV rv = find_object(hSession, hObject, &sess, &source, nullptr); rv != CKR_OK) return rv;
  // The copy's privacy is not checked against the login: only its source's is.
  CK_ATTRIBUTE *copy = merged_copy(source, pTemplate, ulCount);
  if (copy == nullptr) return CKR_HOST_MEMORY;
  return add_object(sess, copy, phNewObject);
}

CK_RV mock_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) noexcept {
  token_lock hold;
  mock_session *sess;
  CK_ATTRIBUTE *attrs;
  vessa_dict *table;
  if (CK_RV rv = find_object(hSession, hObject, &sess, &attrs, &table); rv != CKR_OK) return rv;
  vessa_dict_remove(table, handle_key(hObject));
  return CKR_OK;
}

CK_RV mock_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ULONG_PTR pulSize) noexcept {
  token_lock hold;
  VESSA_PRECOND(pulSize != nullptr, "size != NULL", CKR_ARGUMENTS_BAD);
  mock_session *sess;
  CK_ATTRIBUTE *attrs;
  if (CK_RV rv = find_object(hSession, hObject, &sess, &attrs, nullptr); rv != CKR_OK) return rv;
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
  token_lock hold;
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  mock_session *sess;
  CK_ATTRIBUTE *attrs;
  if (CK_RV rv = find_object(hSession, hObject, &sess, &attrs, nullptr); rv != CKR_OK) return rv;

  // Every entry is answered; the result is the code of the last one that failed.
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; i++) {
    CK_ATTRIBUTE &want = pTemplate[i];
    const CK_ATTRIBUTE *attr = vessa_attrs_find(attrs, want.type);
    // A stored entry with a length but no bytes behind it has no value to hand out: it reads
    // as absent, so a consumer is never given a length it could not then fetch.
    if (attr == nullptr || (attr->pValue == nullptr && attr->ulValueLen != 0)) {
      want.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (want.pValue == nullptr) {
      want.ulValueLen = attr->ulValueLen;
    } else if (want.ulValueLen < attr->ulValueLen) {
      want.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_BUFFER_TOO_SMALL;
    } else {
      if (attr->ulValueLen != 0) memcpy(want.pValue, attr->pValue, attr->ulValueLen);
      want.ulValueLen = attr->ulValueLen;
    }
  }
  return result;
}

CK_RV mock_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  token_lock hold;
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  mock_session *sess;
  CK_ATTRIBUTE *attrs;
  vessa_dict *table;
  if (CK_RV rv = find_object(hSession, hObject, &sess, &attrs, &table); rv != CKR_OK) return rv;
  // The object stays where it is, whatever its CKA_TOKEN now says; the merged array replaces it
  // under the same handle, which frees the old one and cannot fail for an existing key.
  CK_ATTRIBUTE *merged = merged_copy(attrs, pTemplate, ulCount);
  if (merged == nullptr) return CKR_HOST_MEMORY;
  vessa_dict_set(table, handle_key(hObject), merged);
  return CKR_OK;
}

void mock_module_enumerate_objects(CK_SESSION_HANDLE session, mock_enumerator func,
                                   void *user_data) noexcept {
  token_lock hold;
  VESSA_ASSERT(the_objects != NULL);
  VESSA_ASSERT(func != NULL);
  enumerate_objects(session, func, user_data);
}

CK_RV mock_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount) noexcept {
  token_lock hold;
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;

  // The whole search is made before the session changes, so that running out of memory leaves
  // the session (and any search in progress) as it was.
  vessa_array *found = vessa_array_new(nullptr);
  if (found == nullptr) return CKR_HOST_MEMORY;
  vessa_array *previous = sess->matches;
  sess->matches = found;
  search_context ctx = {pTemplate, ulCount, sess, false};
  enumerate_objects(hSession, enumerate_and_find_objects, &ctx);
  if (ctx.failed) {
    sess->matches = previous;
    vessa_array_free(found);
    return CKR_HOST_MEMORY;
  }
  vessa_array_free(previous);
  if (found->num > 1) qsort(found->elements, found->num, sizeof(void *), compar_handles);

  // Starting a search ends any cipher, digest, sign or verify operation, and restarts a search
  // already active.
  sess->finding = CK_TRUE;
  sess->crypto_mechanism = 0;
  sess->hash_mechanism = 0;
  return CKR_OK;
}

CK_RV mock_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                         CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) noexcept {
  token_lock hold;
  VESSA_PRECOND(phObject != nullptr, "objects", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pulObjectCount != nullptr, "object_count", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ulMaxObjectCount != 0, "max_object_count != 0", CKR_ARGUMENTS_BAD);
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;

  CK_ULONG count = 0;
  vessa_array *matches = sess->matches;
  while (count < ulMaxObjectCount && matches != nullptr && matches->num > 0) {
    const unsigned int last = matches->num - 1;
    phObject[count++] = reinterpret_cast<CK_OBJECT_HANDLE>(matches->elements[last]);
    vessa_array_remove(matches, last);
  }
  *pulObjectCount = count;
  return CKR_OK;
}

CK_RV mock_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) noexcept {
  token_lock hold;
  mock_session *sess;
  if (CK_RV rv = find_session(hSession, &sess); rv != CKR_OK) return rv;
  if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;
  sess->finding = CK_FALSE;
  vessa_array_free(sess->matches);
  sess->matches = nullptr;
  return CKR_OK;
}
