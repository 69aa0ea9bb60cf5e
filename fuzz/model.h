// The token fuzzer's model of the token: every object as last stored, by handle, in the token
// store and in each session, with the sessions' searches, the login and the newest handle
// handed out. The operations update it after each successful call; the checks compare the
// token with it.
#ifndef VESSA_FUZZ_MODEL_H
#define VESSA_FUZZ_MODEL_H

#include <stdint.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "findings.h"
#include "mock.h"

namespace fuzz {

// One stored attribute as the token holds it: a null value keeps its length as given.
struct entry {
  CK_ATTRIBUTE_TYPE type;
  bool has_value;
  bytes value;
  CK_ULONG length;
  bool operator==(const entry &) const = default;
};
using object = std::vector<entry>;

const entry *first_of(const object &o, CK_ATTRIBUTE_TYPE type);

// A CK_BBOOL reads true only from the first one-byte entry of its type with a value.
bool reads_true(const object &o, CK_ATTRIBUTE_TYPE type);

object from_template(const CK_ATTRIBUTE *tmpl, CK_ULONG count);

// The template merged in: a type the object held is replaced where it stands (the last
// template entry wins), a new one appended (every entry of it, in order).
object merged(const object &base, const object &added);

// A new key: the template, its first CKA_VALUE replaced by value (or value appended).
object key_from(const CK_ATTRIBUTE *tmpl, CK_ULONG count, const bytes &value);

// The five objects every initialisation and reset rebuilds, as the README lists them.
std::map<CK_OBJECT_HANDLE, object> default_objects();

struct session_model {
  std::map<CK_OBJECT_HANDLE, object> objects;
  std::optional<std::vector<CK_OBJECT_HANDLE>> search;  // handles still to come, in order
  bytes seed = "random";
};

struct model {
  bool store = true;  // the token store exists (after a reset or C_Initialize, not C_Finalize)
  bool logged_in = false;
  std::map<CK_OBJECT_HANDLE, object> token = default_objects();
  std::map<CK_SESSION_HANDLE, session_model> sessions;
  std::vector<CK_SESSION_HANDLE> session_order;  // oldest first

  bool hidden(const object &o) const { return !logged_in && reads_true(o, CKA_PRIVATE); }
  // The object a session may reach, as the token finds it: token objects first.
  const object *find(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) const {
    if (auto it = token.find(h); it != token.end()) return &it->second;
    if (auto sit = sessions.find(s); sit != sessions.end()) {
      if (auto it = sit->second.objects.find(h); it != sit->second.objects.end())
        return &it->second;
    }
    return nullptr;
  }
  object *find_mutable(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    return const_cast<object *>(find(s, h));
  }
  void erase(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    if (token.erase(h) == 0) sessions[s].objects.erase(h);
  }
  void close(CK_SESSION_HANDLE s) {
    sessions.erase(s);
    std::erase(session_order, s);
  }
  void close_all() {
    sessions.clear();
    session_order.clear();
  }
};

extern model the_model;

// Breaks "every handle handed out is new" unless handle is above every one before it (handles
// only grow, across inputs too).
void expect_new_handle(CK_ULONG handle, const char *what);

}  // namespace fuzz

#endif  // VESSA_FUZZ_MODEL_H
