// The search by template: the token's and the session's objects read through their indexes, or
// their tables walked when an index could not be had, and the matches handed out smallest
// handle first.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "mock-private.h"

using namespace vessa::token;

namespace {

// A match recorded: in place while the array has room, which a search of many matches finds
// nearly every time; the array grows (or reports running out of memory) otherwise.
inline bool record_match(vessa_array *found, void *handle) noexcept {
  if (__builtin_expect(found->num < found->capacity, true)) {
    found->elements[found->num++] = handle;
    return true;
  }
  return vessa_array_push(found, handle);
}

// Lengths and bytes only: (CK_ULONG)-1 and strings mean nothing special here. A value that has
// no bytes behind a non-zero length, on either side, matches nothing. The first byte is
// compared before memcmp is called: most objects differ there.
inline bool matches_template(const CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *tmpl,
                             CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; i++) {
    const CK_ATTRIBUTE *attr = attrs;
    while (attr->type != tmpl[i].type && attr->type != CKA_INVALID) attr++;
    if (attr->type == CKA_INVALID || attr->ulValueLen != tmpl[i].ulValueLen) return false;
    if (attr->ulValueLen == 0) continue;
    const CK_BYTE *have = static_cast<const CK_BYTE *>(attr->pValue);
    const CK_BYTE *want = static_cast<const CK_BYTE *>(tmpl[i].pValue);
    if (have == nullptr || want == nullptr || have[0] != want[0]) return false;
    if (memcmp(have + 1, want + 1, attr->ulValueLen - 1) != 0) return false;
  }
  return true;
}

// The search's walk over one store: the entries walk() visits, in its order, read straight from
// the table. The template decides first (most objects fail it); only a match is checked for
// privacy. Entries a few buckets ahead are prefetched, since each is a heap block of its own.
// False when a handle could not be recorded.
bool search_store(const object_store &store, const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                  vessa_array *found) noexcept {
  constexpr unsigned int ahead = 8;
  const vessa_dict *table = store.table();
  if (table == nullptr) return true;
  vessa_dict_entry **buckets = table->buckets;
  const unsigned int n = table->bucket_count;
  for (unsigned int b = 0; b < n; b++) {
    if (b + ahead < n) __builtin_prefetch(buckets[b + ahead]);
    for (vessa_dict_entry *entry = buckets[b]; entry != nullptr; entry = entry->next) {
      CK_ATTRIBUTE *attrs = static_cast<CK_ATTRIBUTE *>(entry->value);
      // A stored null array is empty: it matches only the empty template.
      if (attrs == nullptr ? count != 0 : !matches_template(attrs, tmpl, count)) continue;
      if (hidden(attrs)) continue;
      if (!record_match(found, entry->key)) return false;
    }
  }
  return true;
}

// The search through the indexes: both record lists run in ascending handle order, so reading
// them merged from their ends records the matches largest first, as C_FindObjects wants them,
// with no sort. Only a record whose signature holds the template's bits is checked for real; a
// signature still pending is worked out here, once.
bool search_indexes(const object_store *token, const object_store &own, const CK_ATTRIBUTE *tmpl,
                    CK_ULONG count, vessa_array *found) noexcept {
  const uint64_t mask = index_template_mask(tmpl, count);
  const object_record *a = token != nullptr ? token->records() : nullptr;
  const object_record *b = own.records();
  size_t i = token != nullptr ? token->record_count() : 0, j = own.record_count();
  while (i > 0 || j > 0) {
    const object_record &r =
        (j == 0 || (i > 0 && a[i - 1].handle > b[j - 1].handle)) ? a[--i] : b[--j];
    const uint64_t signature = record_signature(r);
    if ((signature & mask) != mask) continue;
    if (r.attrs == nullptr ? count != 0 : !matches_template(r.attrs, tmpl, count)) continue;
    if (!logged_in && signature_private(signature)) continue;
    if (!record_match(found, vessa_dict_handle_key(r.handle))) return false;
  }
  return true;
}

// The token objects (when there is a token store), then the session's own.
bool search_objects(mock_session *sess, const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                    vessa_array *found) noexcept {
  if (!search_store(the_objects, tmpl, count, found)) return false;
  return search_store(sess->objects, tmpl, count, found);
}

}  // namespace

CK_RV mock_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount) noexcept {
  VESSA_PRECOND(pTemplate != nullptr || ulCount == 0, "template != NULL || count == 0",
                CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;

  // The whole search is made before the session changes, so that running out of memory leaves
  // the session (and any search in progress) as it was.
  vessa_array *found = vessa_array_new(nullptr);
  if (found == nullptr) return CKR_HOST_MEMORY;
  // Largest handle first, so that C_FindObjects takes the smallest from the end. Without memory
  // for an index the stores themselves are walked, and the matches sorted.
  const bool token_indexed = !the_objects.exists() || the_objects.ready();
  bool searched;
  if (token_indexed && sess->objects.ready()) {
    searched = search_indexes(the_objects.exists() ? &the_objects : nullptr, sess->objects,
                              pTemplate, ulCount, found);
  } else {
    searched = search_objects(sess, pTemplate, ulCount, found);
    void **handles = found->elements;
    if (searched) {
      std::sort(handles, handles + found->num, [](void *a, void *b) {
        return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
      });
    }
  }
  if (!searched) {
    vessa_array_free(found);
    return CKR_HOST_MEMORY;
  }
  vessa_array_free(sess->matches);
  sess->matches = found;

  // Starting a search ends any cipher, digest, sign or verify operation, and restarts a search
  // already active.
  sess->finding = CK_TRUE;
  end_cipher_operation(sess);
  end_hash_operation(sess);
  return CKR_OK;
}

CK_RV mock_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                         CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) noexcept {
  VESSA_PRECOND(phObject != nullptr, "objects", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(pulObjectCount != nullptr, "object_count", CKR_ARGUMENTS_BAD);
  VESSA_PRECOND(ulMaxObjectCount != 0, "max_object_count != 0", CKR_ARGUMENTS_BAD);
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;

  CK_ULONG count = 0;
  vessa_array *matches = sess->matches;
  if (matches != nullptr) {
    // From the end, so smallest first; the array owns nothing, so taking is shortening.
    while (count < ulMaxObjectCount && matches->num > 0)
      phObject[count++] = reinterpret_cast<CK_OBJECT_HANDLE>(matches->elements[--matches->num]);
  }
  *pulObjectCount = count;
  return CKR_OK;
}

CK_RV mock_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) noexcept {
  session_call call{hSession};
  if (call.rv != CKR_OK) return call.rv;
  mock_session *sess = call.sess;
  if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;
  sess->finding = CK_FALSE;
  vessa_array_free(sess->matches);
  sess->matches = nullptr;
  return CKR_OK;
}
