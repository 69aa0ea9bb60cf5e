// The model's objects and their updates: see model.h.
#include "model.h"

#include <string.h>

namespace fuzz {

namespace {

// Computes what the token should hold, as ordered attribute lists, and keeps the one global model
// the fuzzer compares it with. Templates become objects through from_template; merged applies one
// object's entries to another, and key_from puts a key's value into its template first. Order and
// duplicates matter because lookups go by the first fitting entry of a type. Values are copied, so
// an object does not depend on the caller's buffers.
entry ulong_entry(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  return {type, true, bytes(reinterpret_cast<const char *>(&v), sizeof v), sizeof v};
}
entry bool_entry(CK_ATTRIBUTE_TYPE type, bool v) { return {type, true, bytes(1, v ? 1 : 0), 1}; }
entry text_entry(CK_ATTRIBUTE_TYPE type, const char *text) {
  return {type, true, text, strlen(text)};
}

}  // namespace

const entry *first_of(const object &o, CK_ATTRIBUTE_TYPE type) {
  for (const entry &e : o)
    if (e.type == type) return &e;
  return nullptr;
}

bool reads_true(const object &o, CK_ATTRIBUTE_TYPE type) {
  // Entries of the wrong length or without a value are passed over, not taken as false: an
  // eight-byte CKA_PRIVATE followed by a one-byte 1 reads true.
  for (const entry &e : o)
    if (e.type == type && e.has_value && e.length == 1) return e.value[0] != 0;
  return false;
}

object from_template(const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  object o;
  if (tmpl == nullptr) return o;
  for (CK_ULONG i = 0; i < count; i++) {
    const CK_ATTRIBUTE &a = tmpl[i];
    if (a.type == CKA_INVALID) continue;
    // A null value keeps its claimed length, even CK_UNAVAILABLE_INFORMATION, and nothing is read
    // for it.
    entry e{a.type, a.pValue != nullptr, bytes(), a.ulValueLen};
    if (a.pValue != nullptr) e.value.assign(static_cast<const char *>(a.pValue), a.ulValueLen);
    o.push_back(e);
  }
  return o;
}

object merged(const object &base, const object &added) {
  object out = base;
  // Only the entries of base are searched, so new types never replace each other. Base {LABEL}
  // with {ID a, ID b, LABEL x, LABEL y} gives {LABEL y, ID a, ID b}.
  const size_t current = base.size();
  for (const entry &e : added) {
    size_t at = current;
    for (size_t j = 0; j < current; j++)
      if (out[j].type == e.type) {
        at = j;
        break;
      }
    if (at == current)
      out.push_back(e);
    else
      out[at] = e;
  }
  return out;
}

object key_from(const CK_ATTRIBUTE *tmpl, CK_ULONG count, const bytes &value) {
  // Copies count entries, so tmpl may be null only with count 0. The caller's template stays as it
  // was.
  std::vector<CK_ATTRIBUTE> entries(tmpl, tmpl + count);
  // Borrows value's bytes until from_template copies them.
  CK_ATTRIBUTE mark = {CKA_VALUE, const_cast<char *>(value.data()), value.size()};
  bool placed = false;
  for (CK_ATTRIBUTE &a : entries)
    if (a.type == CKA_VALUE) {
      a = mark;
      placed = true;
      break;
    }
  if (!placed) entries.push_back(mark);
  return from_template(entries.data(), entries.size());
}

std::map<CK_OBJECT_HANDLE, object> default_objects() {
  return {
      {2, {ulong_entry(CKA_CLASS, CKO_DATA), text_entry(CKA_LABEL, "TEST LABEL")}},
      {3,
       {ulong_entry(CKA_CLASS, CKO_PRIVATE_KEY), text_entry(CKA_LABEL, "Private Capitalize Key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_CAPITALIZE), bool_entry(CKA_DECRYPT, true),
        bool_entry(CKA_PRIVATE, true), bool_entry(CKA_WRAP, true), bool_entry(CKA_UNWRAP, true),
        bool_entry(CKA_DERIVE, true), text_entry(CKA_VALUE, "lemon")}},
      {4,
       {ulong_entry(CKA_CLASS, CKO_PUBLIC_KEY), text_entry(CKA_LABEL, "Public Capitalize Key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_CAPITALIZE), bool_entry(CKA_ENCRYPT, true),
        bool_entry(CKA_PRIVATE, false), text_entry(CKA_VALUE, "lemon")}},
      {5,
       {ulong_entry(CKA_CLASS, CKO_PRIVATE_KEY), text_entry(CKA_LABEL, "Private prefix key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_PREFIX), bool_entry(CKA_SIGN, true),
        bool_entry(CKA_PRIVATE, true), bool_entry(CKA_ALWAYS_AUTHENTICATE, true),
        text_entry(CKA_VALUE, "lemon")}},
      {6,
       {ulong_entry(CKA_CLASS, CKO_PUBLIC_KEY), text_entry(CKA_LABEL, "Public prefix key"),
        ulong_entry(CKA_ALLOWED_MECHANISMS, CKM_MOCK_PREFIX), bool_entry(CKA_VERIFY, true),
        bool_entry(CKA_PRIVATE, false), bool_entry(CKA_ALWAYS_AUTHENTICATE, true),
        text_entry(CKA_VALUE, "lemon")}},
  };
}

model the_model;
uint64_t newest_handle = 100;  // handles only grow, across inputs too

void expect_new_handle(CK_ULONG handle, const char *what) {
  // Gaps are fine, repeats and steps back are not: after 101, 103 passes and a later 102 breaks.
  // broken() does not return, so newest_handle only rises.
  if (handle <= newest_handle)
    broken("every handle handed out is new",
           std::string(what) + " handed out " + hex(handle) + " after " + hex(newest_handle));
  newest_handle = handle;
}

}  // namespace fuzz
