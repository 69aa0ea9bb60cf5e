// The token's objects and object search, as a consumer sees them through the loaded module.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mock.h"
#include "support.h"
#include "token.h"

namespace {

// Builds the exact line a failed argument check prints. Tests compare the whole captured stderr
// with these lines joined in call order, so a missing, extra or reordered message fails them too.
std::string precond(const char *text, const char *fn) {
  return std::string("vessa: '") + text + "' not true at " + fn + "\n";
}

// Puts an error name in angle brackets, the form read_attr's result is compared with when a read
// is refused. Values and refusals can then share one string column in the expectations.
std::string code(CK_RV rv) { return "<" + rv_name(rv) + ">"; }

// Gives the value's bytes as they lie in memory, in the machine's own width and byte order,
// because that is how a CK_ULONG attribute is stored and handed out.
std::string ulong_bytes(CK_ULONG value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// The length written to a template entry that could not be answered. It is the largest CK_ULONG,
// so it cannot be mistaken for a real length such as 0.
const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;

using Objects = TokenTest;

}  // namespace

// What each default object holds, read attribute by attribute.
TEST_F(Objects, DefaultObjects) {
  // One attribute read: value holds either the raw bytes expected or a bracketed error from
  // code().
  struct expect {
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    std::string value;
  };
  // Both flags are built by count, because a string made from the literal "\0" would be empty
  // rather than one zero byte long.
  const std::string t(1, '\1'), f0(1, '\0');
  const expect expected[] = {
      {2, CKA_CLASS, ulong_bytes(CKO_DATA)},
      {2, CKA_LABEL, "TEST LABEL"},
      {3, CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
      {3, CKA_LABEL, "Private Capitalize Key"},
      {3, CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_CAPITALIZE)},
      {3, CKA_DECRYPT, t},
      {3, CKA_PRIVATE, t},
      {3, CKA_WRAP, t},
      {3, CKA_UNWRAP, t},
      {3, CKA_DERIVE, t},
      {3, CKA_VALUE, "lemon"},
      {4, CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
      {4, CKA_LABEL, "Public Capitalize Key"},
      {4, CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_CAPITALIZE)},
      {4, CKA_ENCRYPT, t},
      {4, CKA_PRIVATE, f0},
      {4, CKA_VALUE, "lemon"},
      {5, CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
      {5, CKA_LABEL, "Private prefix key"},
      {5, CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_PREFIX)},
      {5, CKA_SIGN, t},
      {5, CKA_PRIVATE, t},
      {5, CKA_ALWAYS_AUTHENTICATE, t},
      {5, CKA_VALUE, "lemon"},
      {6, CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
      {6, CKA_LABEL, "Public prefix key"},
      {6, CKA_ALLOWED_MECHANISMS, ulong_bytes(CKM_MOCK_PREFIX)},
      {6, CKA_VERIFY, t},
      {6, CKA_PRIVATE, f0},
      {6, CKA_ALWAYS_AUTHENTICATE, t},
      {6, CKA_VALUE, "lemon"},
      // None carries CKA_TOKEN: they are token objects by where they live.
      {2, CKA_TOKEN, code(CKR_ATTRIBUTE_TYPE_INVALID)},
      {4, CKA_TOKEN, code(CKR_ATTRIBUTE_TYPE_INVALID)},
      {1, CKA_CLASS, code(CKR_OBJECT_HANDLE_INVALID)},
      {7, CKA_CLASS, code(CKR_OBJECT_HANDLE_INVALID)},
  };
  // Objects 3 and 5 are private, so without the login their rows would all read as
  // CKR_USER_NOT_LOGGED_IN.
  ASSERT_EQ(login(), CKR_OK);
  for (const expect &e : expected) {
    SCOPED_TRACE(testing::Message() << "object " << e.object << " attribute " << e.type);
    EXPECT_EQ(read_attr(f, session, e.object, e.type), e.value);
  }
  // The sizes count value bytes only, so they also show that nothing else is stored.
  const CK_ULONG sizes[] = {18, 8 + 22 + 8 + 5 + 5, 8 + 21 + 8 + 2 + 5, 8 + 18 + 8 + 3 + 5,
                            8 + 17 + 8 + 3 + 5};
  // Handles start at 2, hence the index h - 2. Object 2 holds an 8-byte class and a 10-byte label,
  // 18 in all. Object 3 holds class 8, label 22, mechanism 8, five one-byte flags and the 5 bytes
  // of "lemon", 48 in all. An attribute added to a default object must be added to these sums as
  // well.
  for (CK_OBJECT_HANDLE h = 2; h <= 6; h++) {
    CK_ULONG size = 0;
    ASSERT_EQ(f->C_GetObjectSize(session, h, &size), CKR_OK);
    EXPECT_EQ(size, sizes[h - 2]) << "object " << h;
  }
}

// Reading, sizing and destroying a private object are all refused before the login, while a public
// object stays readable. The second half makes private objects of its own and checks that logging
// out hides them again.
TEST_F(Objects, PrivateObjectsNeedTheLogin) {
  char buffer[32] = "untouched";
  CK_ATTRIBUTE label = {CKA_LABEL, buffer, sizeof buffer};
  EXPECT_EQ(f->C_GetAttributeValue(session, MOCK_PRIVATE_KEY_CAPITALIZE, &label, 1),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_STREQ(buffer, "untouched");
  // The refusal covers the whole call, so the entry keeps its length of 32. A failure of a single
  // entry would have set it to CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(label.ulValueLen, sizeof buffer);
  CK_ULONG size = 0;
  EXPECT_EQ(f->C_GetObjectSize(session, MOCK_PRIVATE_KEY_PREFIX, &size), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_DestroyObject(session, MOCK_PRIVATE_KEY_PREFIX), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(read_attr(f, session, MOCK_PUBLIC_KEY_CAPITALIZE, CKA_LABEL), "Public Capitalize Key");

  // A private object cannot be made before the login either, and the refusal costs no handle.
  CK_OBJECT_HANDLE h = 0;
  CK_ATTRIBUTE secret[] = {attr(CKA_PRIVATE, &ck_true, 1)};
  EXPECT_EQ(f->C_CreateObject(session, secret, 1, &h), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(h, 0u);
  // These two have empty templates and so are not private, which is why they can be made before
  // the login. They also show that handles are given out one after another.
  CK_OBJECT_HANDLE first = create(f, session, {});
  CK_OBJECT_HANDLE second = create(f, session, {});
  EXPECT_EQ(second, first + 1);

  ASSERT_EQ(login(), CKR_OK);
  EXPECT_EQ(read_attr(f, session, MOCK_PRIVATE_KEY_CAPITALIZE, CKA_LABEL),
            "Private Capitalize Key");
  CK_OBJECT_HANDLE made = create(f, session, {attr(CKA_PRIVATE, &ck_true, 1)});
  // The handle follows directly on the last one made, so logging in uses up none.
  EXPECT_EQ(made, second + 1);
  // A template that gives CKA_PRIVATE twice: its first entry decides, for reading and search.
  CK_OBJECT_HANDLE first_private =
      create(f, session, {attr(CKA_PRIVATE, &ck_true, 1), attr(CKA_PRIVATE, &ck_false, 1)});
  CK_OBJECT_HANDLE first_public =
      create(f, session, {attr(CKA_PRIVATE, &ck_false, 1), attr(CKA_PRIVATE, &ck_true, 1)});
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  // The answer is CKR_USER_NOT_LOGGED_IN and not CKR_OBJECT_HANDLE_INVALID: logging out leaves the
  // object in place and only closes access to it.
  EXPECT_EQ(read_attr(f, session, made, CKA_PRIVATE), code(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(read_attr(f, session, first_private, CKA_LABEL), code(CKR_USER_NOT_LOGGED_IN));
  // The first entry, false, both leaves the object readable and is the value returned; the second
  // entry, true, affects neither.
  EXPECT_EQ(read_attr(f, session, first_public, CKA_PRIVATE), std::string(1, '\0'));
  const handles seen = find_all(f, session, {});
  // The handles are counted one by one because the list also holds the default public objects and
  // the ones made earlier in this test.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), first_private), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), first_public), 1);
}

// Each entry is answered on its own: a failed one gets CK_UNAVAILABLE_INFORMATION as its length
// and the rest are still filled in. The single return code is that of the last entry that failed.
TEST_F(Objects, GetAttributeValueAnswersEveryEntry) {
  struct entry {
    // One template entry and its expected outcome. A buffer size of 0 is passed as a null pointer,
    // which asks for the length only.
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG buffer;  // 0: a length query
    CK_ULONG want_len;
    const char *want_value;  // null: the buffer stays as it was
  };
  struct query {
    const char *name;
    std::vector<entry> entries;
    CK_RV want;
  };
  const query queries[] = {
      {"length", {{CKA_LABEL, 0, 10, nullptr}}, CKR_OK},
      {"exact buffer", {{CKA_LABEL, 10, 10, "TEST LABEL"}}, CKR_OK},
      {"larger buffer", {{CKA_LABEL, 16, 10, "TEST LABEL"}}, CKR_OK},
      {"buffer too small", {{CKA_LABEL, 5, unavailable, nullptr}}, CKR_BUFFER_TOO_SMALL},
      {"absent", {{CKA_ID, 8, unavailable, nullptr}}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"last failure decides: absent",
       {{CKA_LABEL, 5, unavailable, nullptr}, {CKA_ID, 0, unavailable, nullptr}},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"last failure decides: too small",
       {{CKA_ID, 0, unavailable, nullptr}, {CKA_LABEL, 5, unavailable, nullptr}},
       CKR_BUFFER_TOO_SMALL},
      {"a later success does not reset it",
       {{CKA_ID, 0, unavailable, nullptr}, {CKA_CLASS, 8, 8, "\0\0\0\0\0\0\0\0"}},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"empty template", {}, CKR_OK},
  };
  for (const query &q : queries) {
    SCOPED_TRACE(q.name);
    std::vector<std::string> buffers;
    std::vector<CK_ATTRIBUTE> tmpl;
    // All buffers are made before any address is taken in the next loop. Growing the vector moves
    // its strings, and a short string keeps its bytes inside itself, so an earlier data() pointer
    // would be left dangling.
    for (const entry &e : q.entries) buffers.emplace_back(e.buffer, '#');
    for (size_t i = 0; i < q.entries.size(); i++) {
      tmpl.push_back({q.entries[i].type, q.entries[i].buffer ? buffers[i].data() : nullptr,
                      q.entries[i].buffer});
    }
    EXPECT_EQ(f->C_GetAttributeValue(session, MOCK_DATA_OBJECT, tmpl.data(), tmpl.size()), q.want);
    for (size_t i = 0; i < q.entries.size(); i++) {
      const entry &e = q.entries[i];
      EXPECT_EQ(tmpl[i].ulValueLen, e.want_len) << "entry " << i;
      const std::string untouched(e.buffer, '#');
      // The length is given explicitly because the expected CKA_CLASS value is eight zero bytes,
      // which would read as an empty string up to its terminator.
      std::string want = e.want_value ? std::string(e.want_value, e.want_len) : untouched;
      // Bytes past the value must keep their filler: for the 16-byte buffer the ten letters of
      // "TEST LABEL" are followed by six '#'.
      if (e.want_value) want += untouched.substr(e.want_len);
      EXPECT_EQ(buffers[i], want) << "entry " << i;
    }
  }
  stderr_capture err;
  // Session 999 does not exist, yet the null template with count 1 is reported first. With count 0
  // the same null is allowed, so the last of these calls gets as far as the session lookup. Only
  // the argument failure prints a line.
  EXPECT_EQ(f->C_GetAttributeValue(999, MOCK_DATA_OBJECT, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetAttributeValue(session, MOCK_DATA_OBJECT, nullptr, 0), CKR_OK);
  EXPECT_EQ(f->C_GetAttributeValue(999, MOCK_DATA_OBJECT, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(err.text(), precond("template != NULL || count == 0", "mock_C_GetAttributeValue"));
}

// A template entry with a length but no value is stored as it came; its bytes do not exist,
// so they are never handed out, compared or read.
TEST_F(Objects, StoredEntryWithoutValue) {
  // The three entries have no value pointer and differ in length: 5 bytes that are not there, a
  // true empty value, and the length that marks a value as unavailable.
  CK_OBJECT_HANDLE h = create(f, session,
                              {attr(CKA_LABEL, nullptr, 5), attr(CKA_ID, nullptr, 0),
                               attr(CKA_VALUE, nullptr, unavailable)});
  char buffer[8] = "#######";
  // Both entries can share one buffer because neither has a byte to write, and the filler checked
  // below proves that neither did.
  CK_ATTRIBUTE query[] = {{CKA_LABEL, buffer, sizeof buffer}, {CKA_ID, buffer, sizeof buffer}};
  EXPECT_EQ(f->C_GetAttributeValue(session, h, query, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(query[0].ulValueLen, unavailable);
  EXPECT_EQ(query[1].ulValueLen, 0u);  // an empty value is a value
  EXPECT_STREQ(buffer, "#######");
  // A length query must not give away the stored 5 either, or a consumer would allocate for bytes
  // it can never be given.
  CK_ATTRIBUTE length_query = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(session, h, &length_query, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(length_query.ulValueLen, unavailable);
  CK_ULONG size = 0;
  // The size adds up stored lengths without asking whether bytes stand behind them: 5 for the
  // label and 0 for the empty entry.
  EXPECT_EQ(f->C_GetObjectSize(session, h, &size), CKR_OK);
  EXPECT_EQ(size, 5u);  // a length of (CK_ULONG)-1 is left out

  // The first search repeats the stored entry exactly, null pointer and length 5, and still finds
  // nothing. Only the zero-length search matches, since it leaves no bytes to compare.
  EXPECT_EQ(find_all(f, session, {attr(CKA_LABEL, nullptr, 5)}), handles{});
  EXPECT_EQ(find_all(f, session, {attr(CKA_LABEL, "abcde", 5)}), handles{});
  EXPECT_EQ(find_all(f, session, {attr(CKA_ID, nullptr, 0)}), handles{h});
  // A template entry without bytes matches nothing either, even where the stored ones exist.
  EXPECT_EQ(find_all(f, session, {attr(CKA_LABEL, nullptr, 10)}), handles{});
}

// Token objects live in the token and are seen by every session; session objects only by
// their own session, and only while it is open.
TEST_F(Objects, PlacementByCkaToken) {
  // Passed below with length 4, so it is not a one-byte boolean. On a little-endian machine its
  // first byte is still 1, so code that looked at that byte without checking the length would take
  // it for true.
  const CK_ULONG four_byte_true = 1;
  CK_OBJECT_HANDLE token_object =
      create(f, session, {text_attr(CKA_LABEL, "shared"), attr(CKA_TOKEN, &ck_true, 1)});
  CK_OBJECT_HANDLE session_object = create(f, session, {text_attr(CKA_LABEL, "mine")});
  CK_OBJECT_HANDLE wide_token =
      create(f, session, {text_attr(CKA_LABEL, "wide"), attr(CKA_TOKEN, &four_byte_true, 4)});
  CK_OBJECT_HANDLE false_token =
      create(f, session, {attr(CKA_TOKEN, &ck_false, 1), text_attr(CKA_LABEL, "false")});

  // Only the object with a proper one-byte true is visible here. The others answer as unknown
  // handles, so a second session cannot tell a foreign session object from one that never existed.
  CK_SESSION_HANDLE other = open_session();
  EXPECT_EQ(read_attr(f, other, token_object, CKA_LABEL), "shared");
  EXPECT_EQ(read_attr(f, other, session_object, CKA_LABEL), code(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(read_attr(f, other, wide_token, CKA_LABEL), code(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(read_attr(f, other, false_token, CKA_LABEL), code(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(f->C_DestroyObject(other, session_object), CKR_OBJECT_HANDLE_INVALID);

  // Closing the session that made the token object does not remove it, while the session objects
  // go with their session.
  ASSERT_EQ(f->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(read_attr(f, other, token_object, CKA_LABEL), "shared");
  CK_SESSION_HANDLE third = open_session();
  EXPECT_EQ(read_attr(f, third, session_object, CKA_LABEL), code(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(find_all(f, third, {text_attr(CKA_LABEL, "mine")}), handles{});
  EXPECT_EQ(find_all(f, third, {text_attr(CKA_LABEL, "shared")}), handles{token_object});
}

TEST_F(Objects, CreateRefusals) {
  CK_ATTRIBUTE label = text_attr(CKA_LABEL, "x");
  CK_OBJECT_HANDLE h = 0;
  stderr_capture err;
  // Argument checks come before the session lookup.
  EXPECT_EQ(f->C_CreateObject(999, &label, 1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_CreateObject(999, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_CreateObject(999, &label, 1, &h), CKR_SESSION_HANDLE_INVALID);
  // The handle is written on success only, so it still has its starting value after the refusals.
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(err.text(), precond("object", "mock_C_CreateObject") +
                            precond("template != NULL || count == 0", "mock_C_CreateObject"));
  // An empty template makes an empty session object; a CKA_INVALID entry is skipped.
  CK_ATTRIBUTE skipped = {CKA_INVALID, nullptr, 3};
  EXPECT_EQ(f->C_CreateObject(session, &skipped, 1, &h), CKR_OK);
  // Starts at 99 so that the 0 expected below must have been written by the call. It shows that
  // the skipped entry's length of 3 was not stored.
  CK_ULONG size = 99;
  EXPECT_EQ(f->C_GetObjectSize(session, h, &size), CKR_OK);
  EXPECT_EQ(size, 0u);
}

// Setting replaces a value in place, and the effect on privacy is immediate. Whether an object
// belongs to the token or to a session is decided when it is made, and later changes to CKA_TOKEN
// do not alter it.
TEST_F(Objects, SetAttributeValue) {
  const char one[] = "Z";
  CK_ATTRIBUTE label = attr(CKA_LABEL, one, 1);
  ASSERT_EQ(f->C_SetAttributeValue(session, MOCK_DATA_OBJECT, &label, 1), CKR_OK);
  EXPECT_EQ(read_attr(f, session, MOCK_DATA_OBJECT, CKA_LABEL), "Z");
  CK_ULONG size = 0;
  ASSERT_EQ(f->C_GetObjectSize(session, MOCK_DATA_OBJECT, &size), CKR_OK);
  // 8 bytes of class and 1 of the new label: the ten bytes of the old label are gone, not kept
  // beside the new one.
  EXPECT_EQ(size, 9u);

  // Changing CKA_TOKEN never moves an object.
  CK_ATTRIBUTE not_token = attr(CKA_TOKEN, &ck_false, 1);
  ASSERT_EQ(f->C_SetAttributeValue(session, MOCK_DATA_OBJECT, &not_token, 1), CKR_OK);
  CK_OBJECT_HANDLE mine = create(f, session, {text_attr(CKA_LABEL, "mine")});
  CK_ATTRIBUTE token = attr(CKA_TOKEN, &ck_true, 1);
  ASSERT_EQ(f->C_SetAttributeValue(session, mine, &token, 1), CKR_OK);
  // A second session tells the two kinds of object apart: the default object is still shared
  // although its CKA_TOKEN is now false, and the other is still private to its session although
  // its CKA_TOKEN is now true.
  CK_SESSION_HANDLE other = open_session();
  EXPECT_EQ(read_attr(f, other, MOCK_DATA_OBJECT, CKA_LABEL), "Z");
  EXPECT_EQ(read_attr(f, other, mine, CKA_LABEL), code(CKR_OBJECT_HANDLE_INVALID));

  // Anything may be set without a login, CKA_PRIVATE included; an empty template changes
  // nothing.
  CK_ATTRIBUTE secret = attr(CKA_PRIVATE, &ck_true, 1);
  ASSERT_EQ(f->C_SetAttributeValue(session, mine, &secret, 1), CKR_OK);
  // The object is shut even to the session that made it and has just marked it private. The empty
  // template in the next call changes nothing but still has to pass the login check.
  EXPECT_EQ(read_attr(f, session, mine, CKA_LABEL), code(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(f->C_SetAttributeValue(session, mine, nullptr, 0), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_SetAttributeValue(session, MOCK_PUBLIC_KEY_PREFIX, nullptr, 0), CKR_OK);
  ASSERT_EQ(f->C_GetObjectSize(session, MOCK_PUBLIC_KEY_PREFIX, &size), CKR_OK);
  // 41 bytes, the same sum as in DefaultObjects, so the empty template neither added nor removed
  // anything.
  EXPECT_EQ(size, 8u + 17 + 8 + 3 + 5);

  stderr_capture err;
  EXPECT_EQ(f->C_SetAttributeValue(999, MOCK_DATA_OBJECT, nullptr, 2), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_SetAttributeValue(session, 999, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f->C_SetAttributeValue(999, MOCK_DATA_OBJECT, &label, 1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(err.text(), precond("template != NULL || count == 0", "mock_C_SetAttributeValue"));
}

// A copy takes the source's attributes with the template's laid over them, and the result decides
// where the copy lives. The source itself is left alone.
TEST_F(Objects, CopyObject) {
  CK_ATTRIBUTE token = attr(CKA_TOKEN, &ck_true, 1);
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(f->C_CopyObject(session, MOCK_DATA_OBJECT, &token, 1, &copy), CKR_OK);
  // Reading through another session proves that the copy became a token object. Its CKA_TOKEN is
  // also stored as an attribute, which the default objects do not have.
  CK_SESSION_HANDLE other = open_session();
  EXPECT_EQ(read_attr(f, other, copy, CKA_CLASS), ulong_bytes(CKO_DATA));
  EXPECT_EQ(read_attr(f, other, copy, CKA_LABEL), "TEST LABEL");
  EXPECT_EQ(read_attr(f, other, copy, CKA_TOKEN), std::string(1, '\1'));
  CK_ULONG size = 0;
  ASSERT_EQ(f->C_GetObjectSize(session, MOCK_DATA_OBJECT, &size), CKR_OK);
  EXPECT_EQ(size, 18u);  // the source is unchanged

  // A template entry replaces the source's; the empty template makes a session object.
  CK_ATTRIBUTE relabel = text_attr(CKA_LABEL, "renamed");
  CK_OBJECT_HANDLE renamed = 0;
  ASSERT_EQ(f->C_CopyObject(session, copy, &relabel, 1, &renamed), CKR_OK);
  // The template did not mention CKA_TOKEN. The value came along from the source, so this copy is
  // a token object too and the other session can read it.
  EXPECT_EQ(read_attr(f, other, renamed, CKA_LABEL), "renamed");
  CK_OBJECT_HANDLE plain = 0;
  // The source here has no CKA_TOKEN attribute, although it lives in the token, so there is
  // nothing to carry over and the copy belongs to this session.
  ASSERT_EQ(f->C_CopyObject(session, MOCK_DATA_OBJECT, nullptr, 0, &plain), CKR_OK);
  EXPECT_EQ(read_attr(f, session, plain, CKA_LABEL), "TEST LABEL");
  EXPECT_EQ(read_attr(f, other, plain, CKA_LABEL), code(CKR_OBJECT_HANDLE_INVALID));

  // Only the source's privacy is checked against the login.
  EXPECT_EQ(f->C_CopyObject(session, MOCK_PRIVATE_KEY_CAPITALIZE, nullptr, 0, &plain),
            CKR_USER_NOT_LOGGED_IN);
  CK_ATTRIBUTE secret = attr(CKA_PRIVATE, &ck_true, 1);
  // Unlike C_CreateObject, a copy may be made private without a login; the session then cannot
  // read what it has just made.
  ASSERT_EQ(f->C_CopyObject(session, MOCK_DATA_OBJECT, &secret, 1, &plain), CKR_OK);
  EXPECT_EQ(read_attr(f, session, plain, CKA_LABEL), code(CKR_USER_NOT_LOGGED_IN));

  // A marker value, to show that none of the refused calls below writes the output handle.
  CK_OBJECT_HANDLE untouched = 77;
  stderr_capture err;
  // Handle 0 is an argument error, caught before the session lookup, whereas 999 is a well-formed
  // handle that names no object. The former prints a line and the latter does not, so five
  // refusals leave four lines.
  EXPECT_EQ(f->C_CopyObject(session, 0, &token, 1, &untouched), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_CopyObject(999, MOCK_DATA_OBJECT, nullptr, 1, &untouched), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_CopyObject(999, MOCK_DATA_OBJECT, &token, 1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_CopyObject(session, 999, &token, 1, &untouched), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f->C_CopyObject(999, 0, &token, 1, &untouched), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(err.text(), precond("object", "mock_C_CopyObject") +
                            precond("template != NULL || count == 0", "mock_C_CopyObject") +
                            precond("new_object != NULL", "mock_C_CopyObject") +
                            precond("object", "mock_C_CopyObject"));
}

// Destroyed default objects and added token objects last until the next C_Initialize.
TEST_F(Objects, DestroyUntilTheNextInitialize) {
  ASSERT_EQ(f->C_DestroyObject(session, MOCK_DATA_OBJECT), CKR_OK);
  EXPECT_EQ(read_attr(f, session, MOCK_DATA_OBJECT, CKA_LABEL), code(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(f->C_DestroyObject(session, MOCK_DATA_OBJECT), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f->C_DestroyObject(999, MOCK_DATA_OBJECT), CKR_SESSION_HANDLE_INVALID);
  // Made without a login, since it is a token object but not a private one.
  CK_OBJECT_HANDLE added = create(f, session, {attr(CKA_TOKEN, &ck_true, 1)});
  CK_OBJECT_HANDLE mine = create(f, session, {});
  ASSERT_EQ(f->C_DestroyObject(session, mine), CKR_OK);
  // Object 2 and the session object were destroyed, and 3 and 5 are hidden without a login, which
  // leaves two default objects and the added one.
  EXPECT_EQ(find_all(f, session, {}), (handles{4, 6, added}));

  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // Finalizing ended every session, so the fixture's handle has to be replaced before it is used
  // again.
  session = open_session();
  EXPECT_EQ(read_attr(f, session, MOCK_DATA_OBJECT, CKA_LABEL), "TEST LABEL");
  // Object 2 is back and the added token object is gone: initializing rebuilds the default set
  // instead of resuming the old one.
  EXPECT_EQ(find_all(f, session, {}), (handles{2, 4, 6}));
}

TEST_F(Objects, GetObjectSizeRefusals) {
  stderr_capture err;
  // The null output is reported before the unknown session, and it is the only one of the three
  // refusals that prints a line.
  EXPECT_EQ(f->C_GetObjectSize(999, MOCK_DATA_OBJECT, nullptr), CKR_ARGUMENTS_BAD);
  CK_ULONG size = 0;
  EXPECT_EQ(f->C_GetObjectSize(999, MOCK_DATA_OBJECT, &size), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_GetObjectSize(session, 999, &size), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(err.text(), precond("size != NULL", "mock_C_GetObjectSize"));
}

using Search = TokenTest;

TEST_F(Search, VisibleObjectsSmallestFirstInBatches) {
  EXPECT_EQ(find_all(f, session, {}, 10), (handles{2, 4, 6}));

  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  // The third slot lies beyond the limit of 2 passed below, so its 0 shows that the call writes no
  // more than it was allowed.
  CK_OBJECT_HANDLE got[3] = {0, 0, 0};
  CK_ULONG count = 99;
  ASSERT_EQ(f->C_FindObjects(session, got, 2, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(got[0], 2u);
  EXPECT_EQ(got[1], 4u);
  EXPECT_EQ(got[2], 0u);
  // Three objects are visible and two were handed out, so one is left. The end of a search is
  // reported as success with a count of 0, not as an error, and repeating the call does not end
  // the search.
  ASSERT_EQ(f->C_FindObjects(session, got, 2, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(got[0], 6u);
  ASSERT_EQ(f->C_FindObjects(session, got, 2, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(f->C_FindObjects(session, got, 2, &count), CKR_OK);  // still active, still empty
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
  EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_FindObjects(session, got, 2, &count), CKR_OPERATION_NOT_INITIALIZED);

  // The login brings 3 and 5 into the result, at their places in handle order and not at the end.
  ASSERT_EQ(login(), CKR_OK);
  EXPECT_EQ(find_all(f, session, {}, 1), (handles{2, 3, 4, 5, 6}));
}

// An object is found only if every template entry equals a stored attribute in type, length and
// bytes. A label given with its terminator has length 11 against the stored 10 and finds nothing.
TEST_F(Search, MatchesLengthsAndBytes) {
  const CK_OBJECT_CLASS private_key = CKO_PRIVATE_KEY;
  // The attribute holds a pointer to private_key, not a copy, so the constant has to outlive the
  // searches.
  const CK_ATTRIBUTE by_class = attr(CKA_CLASS, &private_key, sizeof private_key);
  // Each template is run before and after the login. Private objects that match are left out
  // silently beforehand, so the class search finds nothing rather than failing.
  struct search {
    const char *name;
    std::vector<CK_ATTRIBUTE> tmpl;
    handles before_login, after_login;
  };
  const search searches[] = {
      {"label", {attr(CKA_LABEL, "TEST LABEL", 10)}, {2}, {2}},
      {"label with its NUL", {attr(CKA_LABEL, "TEST LABEL", 11)}, {}, {}},
      {"class", {by_class}, {}, {3, 5}},
      {"class and value", {by_class, text_attr(CKA_VALUE, "lemon")}, {}, {3, 5}},
      {"same type twice, two values",
       {text_attr(CKA_VALUE, "lemon"), text_attr(CKA_VALUE, "melon")},
       {},
       {}},
      {"same type twice, one value",
       {text_attr(CKA_VALUE, "lemon"), text_attr(CKA_VALUE, "lemon")},
       {4, 6},
       {3, 4, 5, 6}},
      {"type nobody has", {attr(CKA_ID, "", 0)}, {}, {}},
      {"the terminator's type", {attr(CKA_INVALID, nullptr, 0)}, {}, {}},
  };
  // The order matters: the login is not undone inside the loop, so the pass without it has to come
  // first.
  for (bool logged : {false, true}) {
    if (logged) {
      ASSERT_EQ(login(), CKR_OK);
    }
    for (const search &s : searches) {
      SCOPED_TRACE(testing::Message() << s.name << (logged ? ", logged in" : ""));
      EXPECT_EQ(find_all(f, session, s.tmpl), logged ? s.after_login : s.before_login);
    }
  }
}

// The search sees the token objects and the searching session's own, in one sorted run.
TEST_F(Search, TokenAndOwnSessionObjects) {
  // The two sessions create objects in turn, which places the shared token object between two of
  // this session's own. A search that listed one group after the other would get the order wrong.
  CK_SESSION_HANDLE other = open_session();
  CK_OBJECT_HANDLE mine = create(f, session, {text_attr(CKA_LABEL, "x")});
  CK_OBJECT_HANDLE theirs = create(f, other, {text_attr(CKA_LABEL, "x")});
  CK_OBJECT_HANDLE shared =
      create(f, other, {text_attr(CKA_LABEL, "x"), attr(CKA_TOKEN, &ck_true, 1)});
  CK_OBJECT_HANDLE mine_later = create(f, session, {text_attr(CKA_LABEL, "x")});
  EXPECT_EQ(find_all(f, session, {}), (handles{2, 4, 6, mine, shared, mine_later}));
  // The label leaves out the default objects, and neither of the first session's own objects
  // appears.
  EXPECT_EQ(find_all(f, other, {text_attr(CKA_LABEL, "x")}), (handles{theirs, shared}));
}

// Starting a search ends the digest, sign or verify operation in progress.
TEST_F(Search, InitEndsADigestOrVerification) {
  CK_MECHANISM count = {CKM_MOCK_COUNT, nullptr, 0};
  ASSERT_EQ(f->C_DigestInit(session, &count), CKR_OK);
  // This update succeeds, so the digest was active and the refusal after the search starts can
  // only come from the search.
  ASSERT_EQ(f->C_DigestUpdate(session, nullptr, 1), CKR_OK);
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  EXPECT_EQ(f->C_DigestUpdate(session, nullptr, 1), CKR_OPERATION_NOT_INITIALIZED);

  CK_MECHANISM prefix = {CKM_MOCK_PREFIX, nullptr, 0};
  ASSERT_EQ(f->C_VerifyInit(session, &prefix, MOCK_PUBLIC_KEY_PREFIX), CKR_OK);
  ASSERT_EQ(f->C_VerifyUpdate(session, nullptr, 1), CKR_OK);
  // The earlier search was never finished, and starting another over it is allowed.
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  EXPECT_EQ(f->C_VerifyUpdate(session, nullptr, 1), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(find_all(f, session, {}), (handles{2, 4, 6}));
}

// The result is fixed when the search starts.
TEST_F(Search, ResultIsFixedAtInit) {
  // One object is destroyed and one created after the search starts. The result still lists the
  // first and not the second, so a consumer may be handed a handle that no longer names anything.
  CK_OBJECT_HANDLE doomed = create(f, session, {});
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE late = create(f, session, {});
  ASSERT_EQ(f->C_DestroyObject(session, doomed), CKR_OK);
  CK_OBJECT_HANDLE got[10];
  CK_ULONG count = 0;
  ASSERT_EQ(f->C_FindObjects(session, got, 10, &count), CKR_OK);
  EXPECT_EQ(handles(got, got + count), (handles{2, 4, 6, doomed}));
  ASSERT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
  // Rules out a failed creation as the reason the late object is missing from the result.
  EXPECT_NE(late, 0u);
}

// A second C_FindObjectsInit starts over: what was left of the first is dropped.
TEST_F(Search, InitAgainRestarts) {
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE got[10];
  CK_ULONG count = 0;
  // Takes one handle and leaves the others waiting. Had they been kept, they would show up beside
  // the single match of the second search.
  ASSERT_EQ(f->C_FindObjects(session, got, 1, &count), CKR_OK);
  CK_ATTRIBUTE label = text_attr(CKA_LABEL, "Public prefix key");
  ASSERT_EQ(f->C_FindObjectsInit(session, &label, 1), CKR_OK);
  ASSERT_EQ(f->C_FindObjects(session, got, 10, &count), CKR_OK);
  EXPECT_EQ(handles(got, got + count), handles{MOCK_PUBLIC_KEY_PREFIX});
  // Another session's search is its own.
  CK_SESSION_HANDLE other = open_session();
  EXPECT_EQ(f->C_FindObjects(other, got, 10, &count), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
  // Closing a session in the middle of a search frees it with the session.
  ASSERT_EQ(f->C_FindObjectsInit(other, nullptr, 0), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(other), CKR_OK);
}

TEST_F(Search, Refusals) {
  CK_OBJECT_HANDLE got[2];
  CK_ULONG count = 0;
  stderr_capture err;
  // Argument checks come before the session lookup (999 names no session).
  EXPECT_EQ(f->C_FindObjectsInit(999, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_FindObjectsInit(999, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  // Starts a real search first, so the end of the test can check that the refused calls did not
  // move its position.
  ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  // Each call puts one more argument right, which shows the order of the checks: the array, the
  // count pointer, then the maximum. The first call breaks all three rules but prints only the
  // first line.
  EXPECT_EQ(f->C_FindObjects(999, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_FindObjects(999, got, 0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_FindObjects(999, got, 0, &count), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_FindObjects(999, got, 2, &count), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_FindObjectsFinal(999), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(err.text(), precond("template != NULL || count == 0", "mock_C_FindObjectsInit") +
                            precond("objects", "mock_C_FindObjects") +
                            precond("object_count", "mock_C_FindObjects") +
                            precond("max_object_count != 0", "mock_C_FindObjects"));
  // None of the refusals disturbed the search.
  ASSERT_EQ(f->C_FindObjects(session, got, 2, &count), CKR_OK);
  // The first two handles come out, so no refusal used up a result or ended the search.
  EXPECT_EQ(handles(got, got + count), (handles{2, 4}));
}
