// The token fuzzer's checks against its model: see checks.h.
#include "checks.h"

#include <string.h>

#include <string>
#include <vector>

#include "outputs.h"

namespace fuzz {

namespace {

// Compares the token with the fuzzer's model in two ways: by walking the stored objects, and by
// reading attributes back through the function list. In a walk, check_one looks up each handle in
// the model and counts the matches, so wrong or extra objects show at once and lost ones show in
// the totals afterwards. The remaining functions keep the_model in step with new objects and
// searches.
object stored_form(const CK_ATTRIBUTE *attrs) {
  object o;
  for (const CK_ATTRIBUTE *a = attrs; a != nullptr && a->type != CKA_INVALID; a++) {
    entry e{a->type, a->pValue != nullptr, bytes(), a->ulValueLen};
    if (a->pValue != nullptr) e.value.assign(static_cast<const char *>(a->pValue), a->ulValueLen);
    o.push_back(e);
  }
  return o;
}

std::string describe(const object &o) {
  std::string text = "{";
  for (const entry &e : o) {
    text += " " + hex(e.type) + ":";
    // Values print as lengths only, so two objects that differ just in their bytes look alike in a
    // failure message.
    text += e.has_value ? "(" + std::to_string(e.length) + ")" : "null/" + hex(e.length);
  }
  return text + " }";
}

// The token's walk, compared object by object with what the model expects, without copying.
struct walk_check {
  const std::map<CK_OBJECT_HANDLE, object> *token;
  const std::map<CK_OBJECT_HANDLE, object> *own;  // the session's, or null for the token walk
  const char *after;
  size_t seen_token = 0, seen_own = 0;
};

// Order and duplicates count. attrs must be non-null and end with CKA_INVALID.
bool same(const object &want, const CK_ATTRIBUTE *attrs) {
  size_t i = 0;
  for (const CK_ATTRIBUTE *a = attrs; a->type != CKA_INVALID; a++, i++) {
    if (i == want.size()) return false;
    const entry &e = want[i];
    if (a->type != e.type || a->ulValueLen != e.length || (a->pValue != nullptr) != e.has_value)
      return false;
    // The lengths were found equal above, so e.length bounds both buffers.
    if (e.has_value && memcmp(a->pValue, e.value.data(), e.length) != 0) return false;
  }
  // Catches a stored object that is too short: two attributes against three wanted leave i at 2.
  return i == want.size();
}

bool check_one(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *data) noexcept {
  walk_check &w = *static_cast<walk_check *>(data);
  const object *want = nullptr;
  if (auto it = w.token->find(handle); it != w.token->end()) {
    want = &it->second;
    w.seen_token++;
  } else if (w.own != nullptr) {
    if (auto it = w.own->find(handle); it != w.own->end()) {
      want = &it->second;
      w.seen_own++;
    }
  }
  // The code relies on broken not returning, as want is dereferenced next.
  if (want == nullptr)
    broken("every object still open holds what was last stored", "object " + hex(handle) + " " +
                                                                     describe(stored_form(attrs)) +
                                                                     " appeared after " + w.after);
  if (!same(*want, attrs))
    broken("every object still open holds what was last stored",
           "object " + hex(handle) + " holds " + describe(stored_form(attrs)) + ", stored " +
               describe(*want) + ", after " + w.after);
  return true;
}

}  // namespace

void expect_objects_as_stored(const char *after) {
  if (!the_model.store) return;
  walk_check w{&the_model.token, nullptr, after};
  mock_module_enumerate_objects(0, check_one, &w);
  if (w.seen_token != the_model.token.size())
    broken("every object still open holds what was last stored",
           "token objects lost after " + std::string(after));
  for (const auto &[s, sm] : the_model.sessions) {
    if (sm.objects.empty()) continue;
    // The token map is passed too, so token objects met in a session's walk are accepted, but only
    // seen_own is compared.
    walk_check ws{&the_model.token, &sm.objects, after};
    mock_module_enumerate_objects(s, check_one, &ws);
    if (ws.seen_own != sm.objects.size())
      broken("every object still open holds what was last stored",
             "objects of session " + hex(s) + " lost after " + after);
  }
}

void expect_reads_back(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const char *after) {
  const object *o = the_model.find(s, h);
  if (o == nullptr) broken("a successful create, copy or set reads back", "no model object");
  if (the_model.hidden(*o)) return;  // private before login: only the walk sees it
  for (const entry &e : *o) {
    // With two entries of one type, lengths 3 and 5, a query answers 3, so the second is skipped.
    if (first_of(*o, e.type) != &e) continue;  // reads find the first entry of a type
    CK_ATTRIBUTE query = {e.type, nullptr, 0};
    CK_RV rv = mock_module.C_GetAttributeValue(s, h, &query, 1);
    // A null value of length 0 is an empty value and must read back with CKR_OK; only a null with
    // another length counts as absent.
    const bool absent = !e.has_value && e.length != 0;
    const std::string what = std::string(after) + " of " + hex(h) + ", type " + hex(e.type);
    if (absent) {
      if (rv != CKR_ATTRIBUTE_TYPE_INVALID || query.ulValueLen != CK_UNAVAILABLE_INFORMATION)
        broken("a successful create, copy or set reads back", what + ": no value, yet readable");
      continue;
    }
    if (rv != CKR_OK || query.ulValueLen != e.length)
      broken("a successful create, copy or set reads back",
             what + ": length " + hex(query.ulValueLen) + " rv " + rv_text(rv));
    std::vector<uint8_t> value(e.length + kGuard, kFill);
    // ulValueLen still holds the length from the first call and now states the buffer size.
    query.pValue = value.data();
    rv = mock_module.C_GetAttributeValue(s, h, &query, 1);
    if (rv != CKR_OK || query.ulValueLen != e.length ||
        memcmp(value.data(), e.value.data(), e.length) != 0)
      broken("a successful create, copy or set reads back", what + ": bytes differ");
  }
}

// An object already under h is replaced, and a session the model lacks is created.
void place(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, object o) {
  if (reads_true(o, CKA_TOKEN))
    the_model.token[h] = std::move(o);
  else
    the_model.sessions[s].objects[h] = std::move(o);
}

void end_search(CK_SESSION_HANDLE s) {
  if (auto it = the_model.sessions.find(s); it != the_model.sessions.end())
    it->second.search.reset();
}

// These three codes mean the call stopped before reaching a session; any other result, errors
// included, ends the search.
void init_found_session(CK_SESSION_HANDLE s, CK_RV rv) {
  if (rv != CKR_ARGUMENTS_BAD && rv != CKR_SESSION_HANDLE_INVALID &&
      rv != CKR_CRYPTOKI_NOT_INITIALIZED)
    end_search(s);
}

// An empty template matches every object.
bool matches(const object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; i++) {
    const entry *e = first_of(o, tmpl[i].type);
    if (e == nullptr || e->length != tmpl[i].ulValueLen) return false;
    // Two empty values match whatever their pointers are; past this line a null on either side is
    // a mismatch, even with equal lengths.
    if (e->length == 0) continue;
    if (!e->has_value || tmpl[i].pValue == nullptr) return false;
    if (memcmp(e->value.data(), tmpl[i].pValue, e->length) != 0) return false;
  }
  return true;
}

}  // namespace fuzz
