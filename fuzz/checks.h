// The token fuzzer's checks against its model: the token's objects as last stored, reads back
// after a successful write, and the model updates that several operations share.
#ifndef VESSA_FUZZ_CHECKS_H
#define VESSA_FUZZ_CHECKS_H

#include "mock.h"
#include "model.h"

namespace fuzz {

// Every object the model holds is in the token, as last stored, and the token holds no other.
void expect_objects_as_stored(const char *after);

// A successful create, copy, set or key call reads back byte for byte through the list.
void expect_reads_back(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const char *after);

// Where a new object goes: the token store when its CKA_TOKEN reads true.
void place(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, object o);

void end_search(CK_SESSION_HANDLE s);

// A cipher or digest Init ends the search once it has found the session.
void init_found_session(CK_SESSION_HANDLE s, CK_RV rv);

// Whether a search template finds the object.
bool matches(const object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG count);

}  // namespace fuzz

#endif  // VESSA_FUZZ_CHECKS_H
