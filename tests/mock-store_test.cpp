// The object stores (mock-store) and the index beside each (mock-index), seen from inside the
// token: after every kind of change, made by the token or behind its back, each search finds
// exactly what the stores hold, and each read answers as the arrays do.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "inside.h"
#include "mock-private.h"
#include "mock.h"

using namespace vessa::token;

class Index : public TokenInside {};

namespace {

// What a search must find, worked out from the stores themselves (not through the hooks, which
// make every index be rebuilt): the first entry of each template type, by length and bytes; a
// private object only while logged in; ascending handles.
std::vector<CK_OBJECT_HANDLE> expected_matches(mock_session *sess,
                                               const std::vector<CK_ATTRIBUTE> &tmpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  for (const vessa_dict *table : {the_objects.table(), sess->objects.table()}) {
    if (table == nullptr) continue;
    vessa_dict *store = const_cast<vessa_dict *>(table);
    vessa_dict_iter iter;
    void *key;
    void *value;
    vessa_dict_iterate(store, &iter);
    while (vessa_dict_next(&iter, &key, &value)) {
      CK_ATTRIBUTE *attrs = static_cast<CK_ATTRIBUTE *>(value);
      bool match = true;
      for (const CK_ATTRIBUTE &want : tmpl) {
        const CK_ATTRIBUTE *have = vessa_attrs_find(attrs, want.type);
        match = have != nullptr && have->ulValueLen == want.ulValueLen &&
                (want.ulValueLen == 0 || (have->pValue != nullptr && want.pValue != nullptr &&
                                          memcmp(have->pValue, want.pValue, want.ulValueLen) == 0));
        if (!match) break;
      }
      CK_BBOOL is_private = CK_FALSE;
      if (!logged_in && vessa_attrs_find_bool(attrs, CKA_PRIVATE, &is_private) && is_private)
        match = false;
      if (match) out.push_back(reinterpret_cast<CK_OBJECT_HANDLE>(key));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<CK_OBJECT_HANDLE> searched(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  EXPECT_EQ(mock_C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK);
  CK_OBJECT_HANDLE got[7];
  CK_ULONG count = 0;
  do {
    EXPECT_EQ(mock_C_FindObjects(session, got, 7, &count), CKR_OK);
    out.insert(out.end(), got, got + count);
  } while (count > 0);
  EXPECT_EQ(mock_C_FindObjectsFinal(session), CKR_OK);
  return out;
}

char long_a[] = "a label longer than the thirty-two bytes hashed: A";
char long_b[] = "a label longer than the thirty-two bytes hashed: B";
CK_OBJECT_CLASS data_class = CKO_DATA;
CK_BBOOL falsity = CK_FALSE;

// Templates that split the objects below in different ways, the empty one included.
const std::vector<std::vector<CK_ATTRIBUTE>> probe_templates = {
    {},
    {{CKA_LABEL, const_cast<char *>("a"), 1}},
    {{CKA_LABEL, const_cast<char *>("b"), 1}},
    {{CKA_LABEL, long_a, sizeof long_a - 1}},
    {{CKA_TOKEN, &truth, 1}},
    {{CKA_PRIVATE, &truth, 1}},
    {{CKA_CLASS, &data_class, sizeof data_class}, {CKA_LABEL, const_cast<char *>("a"), 1}},
    {{CKA_ID, nullptr, 0}},
    {{CKA_VALUE, const_cast<char *>("fabricate"), 9}},
    {{CKA_LABEL, nullptr, 1}},  // bytes missing: matches nothing
};

}  // namespace

// The search reads an index beside each store. After every kind of change the token makes
// (create, copy, set, destroy, keys made, taken and added objects, a reset, closing a session),
// and after changes it did not make (arrays changed in place by a walk's callback, a store
// changed directly), every template finds exactly what the stores hold. The token's own
// changes keep the index in step without a rebuild.
TEST_F(Index, SearchIndexFollowsEveryChange) {
  auto check = [&](const char *step, bool in_step) {
    SCOPED_TRACE(step);
    for (const auto &tmpl : probe_templates)
      ASSERT_EQ(searched(session, tmpl), expected_matches(sess(), tmpl));
    // Lookups, answered by the indexes when in step, as the stores answer them.
    for (CK_OBJECT_HANDLE h = 0; h <= unique_identifier + 2; h++) {
      SCOPED_TRACE(h);
      CK_ATTRIBUTE *want = nullptr;
      object_store *want_store = &the_objects;
      if (the_objects.exists())
        want = static_cast<CK_ATTRIBUTE *>(vessa_dict_get(
            const_cast<vessa_dict *>(the_objects.table()), vessa_dict_handle_key(h)));
      if (want == nullptr) {
        want_store = &sess()->objects;
        want = static_cast<CK_ATTRIBUTE *>(vessa_dict_get(
            const_cast<vessa_dict *>(want_store->table()), vessa_dict_handle_key(h)));
      }
      CK_BBOOL is_private = CK_FALSE;
      const CK_RV want_rv =
          want == nullptr ? CKR_OBJECT_HANDLE_INVALID
          : !logged_in && vessa_attrs_find_bool(want, CKA_PRIVATE, &is_private) && is_private
              ? CKR_USER_NOT_LOGGED_IN
              : CKR_OK;
      CK_ATTRIBUTE *got = nullptr;
      object_store *store = nullptr;
      mock_session *own = sess();
      token_lock hold;
      ASSERT_EQ(lookup_object(own, h, &got, &store), want_rv);
      if (want_rv == CKR_OK) {
        EXPECT_EQ(got, want);
        EXPECT_EQ(store, want_store);
      }
    }
    if (in_step) {
      EXPECT_TRUE(sess()->objects.in_step());
      EXPECT_TRUE(the_objects.in_step());
    }
  };
  auto make = [&](const char *label, bool on_token, bool is_private = false) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data_class, sizeof data_class},
                           {CKA_LABEL, const_cast<char *>(label), strlen(label)},
                           {CKA_TOKEN, on_token ? &truth : &falsity, 1},
                           {CKA_PRIVATE, is_private ? &truth : &falsity, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(mock_C_CreateObject(session, tmpl, 4, &h), CKR_OK);
    return h;
  };
  check("defaults", false);
  std::vector<CK_OBJECT_HANDLE> own;
  for (int i = 0; i < 40; i++) own.push_back(make(i % 3 ? "a" : "b", false));
  const CK_OBJECT_HANDLE token_a = make("a", true), long_one = make(long_a, false);
  check("created", true);
  ASSERT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_OK);
  const CK_OBJECT_HANDLE secret = make("a", false, true);
  check("private object, logged in", true);
  ASSERT_EQ(mock_C_Logout(session), CKR_OK);
  check("logged out", true);

  CK_ATTRIBUTE to_b = {CKA_LABEL, const_cast<char *>("b"), 1};
  CK_ATTRIBUTE to_long_b = {CKA_LABEL, long_b, sizeof long_b - 1};
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(mock_C_CopyObject(session, own[1], &to_b, 1, &copy), CKR_OK);
  ASSERT_EQ(mock_C_CopyObject(session, token_a, nullptr, 0, &copy), CKR_OK);
  check("copied", true);
  ASSERT_EQ(mock_C_SetAttributeValue(session, own[2], &to_b, 1), CKR_OK);
  ASSERT_EQ(mock_C_SetAttributeValue(session, token_a, &to_b, 1), CKR_OK);
  ASSERT_EQ(mock_C_SetAttributeValue(session, long_one, &to_long_b, 1), CKR_OK);
  check("set", true);
  for (size_t i = 0; i < own.size(); i += 2)
    ASSERT_EQ(mock_C_DestroyObject(session, own[i]), CKR_OK);
  ASSERT_EQ(mock_C_DestroyObject(session, copy), CKR_OK);
  check("destroyed", true);
  // Enough destroyed records for the index to drop them.
  for (size_t i = 1; i < own.size(); i += 2)
    ASSERT_EQ(mock_C_DestroyObject(session, own[i]), CKR_OK);
  own.clear();
  for (int i = 0; i < 5; i++) own.push_back(make("a", false));
  check("compacted", true);

  CK_MECHANISM generate = {CKM_MOCK_GENERATE, const_cast<char *>("generate"), 9};
  CK_MECHANISM derive = {CKM_MOCK_DERIVE, const_cast<char *>("derive"), 6};
  CK_MECHANISM wrap = {CKM_MOCK_WRAP, const_cast<char *>("wrap"), 4};
  CK_ATTRIBUTE key_tmpl[] = {{CKA_LABEL, const_cast<char *>("a"), 1}, {CKA_TOKEN, &truth, 1}};
  CK_OBJECT_HANDLE k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0;
  ASSERT_EQ(mock_C_GenerateKey(session, &generate, key_tmpl, 2, &k1), CKR_OK);
  ASSERT_EQ(mock_C_GenerateKeyPair(session, &generate, key_tmpl, 1, key_tmpl, 2, &k2, &k3), CKR_OK);
  ASSERT_EQ(mock_C_DeriveKey(session, &derive, MOCK_PUBLIC_KEY_CAPITALIZE, key_tmpl, 1, &k4),
            CKR_OK);
  ASSERT_EQ(mock_C_UnwrapKey(session, &wrap, MOCK_PUBLIC_KEY_CAPITALIZE,
                             reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>("lemon")), 5,
                             key_tmpl, 2, &k5),
            CKR_OK);
  check("keys made", true);

  CK_ATTRIBUTE added[] = {{CKA_LABEL, const_cast<char *>("a"), 1}, {CKA_INVALID, nullptr, 0}};
  mock_module_add_object(MOCK_SLOT_ONE_ID, added);
  mock_module_take_object(MOCK_SLOT_ONE_ID, vessa_attrs_dup(added));
  check("added and taken", true);

  // A walk's callback may change any array in place: here "a" labels become "b".
  mock_module_enumerate_objects(
      session,
      [](CK_OBJECT_HANDLE, CK_ATTRIBUTE *attrs, void *) {
        CK_ATTRIBUTE *label = vessa_attrs_find(attrs, CKA_LABEL);
        if (label != nullptr && label->ulValueLen == 1) *static_cast<char *>(label->pValue) = 'b';
        return true;
      },
      nullptr);
  check("changed in place by a walk", false);
  // Changed behind the token's back: the table's version tells.
  ASSERT_TRUE(vessa_dict_remove(const_cast<vessa_dict *>(sess()->objects.table()),
                                vessa_dict_handle_key(own[0])));
  ASSERT_TRUE(
      vessa_dict_remove(const_cast<vessa_dict *>(the_objects.table()), vessa_dict_handle_key(k1)));
  check("changed directly", false);
  ASSERT_EQ(mock_C_DestroyObject(session, secret), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(mock_C_DestroyObject(session, own[1]), CKR_OK);
  check("destroyed after a rebuild", true);

  // A new session, maybe in the record of a closed one, and a reset token.
  CK_SESSION_HANDLE closed = session;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  ASSERT_EQ(mock_C_CloseSession(closed), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  make("a", false);
  check("session closed and reused", false);
  mock_module_reset();
  ASSERT_EQ(mock_C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  make("b", true);
  check("reset", false);
}

// A long run of mixed changes, each followed by the searches: the records' order, the destroyed
// records and their removal must never lose or invent a match.
TEST_F(Index, SearchIndexStaysExactThroughALongRun) {
  std::vector<CK_OBJECT_HANDLE> live;
  uint64_t state = 12345;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  const char *labels[] = {"a", "b", long_a, long_b};
  for (int step = 0; step < 600; step++) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const uint64_t op = live.empty() ? 0 : next(10);
    if (op < 5) {
      const char *label = labels[next(4)];
      CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, const_cast<char *>(label), strlen(label)},
                             {CKA_TOKEN, next(4) == 0 ? &truth : &falsity, 1}};
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(mock_C_CreateObject(session, tmpl, 2, &h), CKR_OK);
      live.push_back(h);
    } else if (op < 8) {
      const size_t at = next(live.size());
      ASSERT_EQ(mock_C_DestroyObject(session, live[at]), CKR_OK);
      live.erase(live.begin() + at);
    } else {
      const char *label = labels[next(4)];
      CK_ATTRIBUTE change = {CKA_LABEL, const_cast<char *>(label), strlen(label)};
      ASSERT_EQ(mock_C_SetAttributeValue(session, live[next(live.size())], &change, 1), CKR_OK);
    }
    for (size_t t = 1; t <= 3; t++)
      ASSERT_EQ(searched(session, probe_templates[t]),
                expected_matches(sess(), probe_templates[t]));
  }
  EXPECT_TRUE(sess()->objects.in_step());
}

namespace {

// What C_GetAttributeValue must answer for one template entry, worked out from the array in the
// store: the first entry of the type; absent also when it has a length but no bytes.
struct answer {
  CK_RV rv;
  CK_ULONG length;
  std::string bytes;
  bool operator==(const answer &) const = default;
};

answer expected_answer(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type, CK_ULONG room) {
  const CK_ATTRIBUTE *attr = vessa_attrs_find(attrs, type);
  if (attr == nullptr || (attr->pValue == nullptr && attr->ulValueLen != 0))
    return {CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION, ""};
  if (room == 0) return {CKR_OK, attr->ulValueLen, ""};  // a size query
  if (room < attr->ulValueLen) return {CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION, ""};
  return {CKR_OK, attr->ulValueLen,
          std::string(static_cast<const char *>(attr->pValue), attr->ulValueLen)};
}

answer asked(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_ULONG room) {
  std::vector<char> buffer(room + 1);
  CK_ATTRIBUTE want = {type, room == 0 ? nullptr : buffer.data(), room};
  const CK_RV rv = mock_C_GetAttributeValue(session, h, &want, 1);
  const bool copied = rv == CKR_OK && room != 0;
  return {rv, want.ulValueLen, copied ? std::string(buffer.data(), want.ulValueLen) : ""};
}

}  // namespace

// C_GetAttributeValue reads the index's packed copy of an object instead of its array, by a
// table of slots when the handles do not follow each other: whatever the handles' order and the
// arrays' shape, every answer is the array's. Two sessions make their objects in turn, so
// neither's handles are consecutive; token objects come in between; and the arrays hold what
// a copy must render exactly: duplicates of a type (the first answers), a length without bytes,
// an empty value, CKA_PRIVATE in forms that do and do not read true, a type past 32 bits and a
// template type sharing its low 32 bits with a stored one, copies too large for their line or
// for a copy at all.
TEST_F(Index, ReadsAnswerAsTheArraysWhateverTheHandles) {
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  ASSERT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_OK);
  char first[] = "first", second[] = "second", four[] = "four";
  CK_BBOOL no = CK_FALSE;
  std::string spilled(400, 's'), huge(2000, 'h');
  const CK_ATTRIBUTE_TYPE wide = (CK_ULONG{1} << 40) | CKA_LABEL;
  CK_ATTRIBUTE label_first = {CKA_LABEL, first, 5};
  const std::vector<std::vector<CK_ATTRIBUTE>> shapes = {
      {{CKA_LABEL, first, 5}, {CKA_LABEL, second, 6}},
      {{CKA_LABEL, nullptr, 5}, {CKA_LABEL, second, 6}, {CKA_ID, nullptr, 0}},
      {{CKA_PRIVATE, four, 4}, {CKA_LABEL, first, 5}},
      {{CKA_PRIVATE, &no, 1}, {CKA_PRIVATE, &truth, 1}, {CKA_LABEL, first, 5}},
      {{CKA_PRIVATE, four, 2}, {CKA_PRIVATE, &truth, 1}, {CKA_LABEL, first, 5}},
      {{CKA_PRIVATE, nullptr, 1}, {CKA_LABEL, first, 5}},
      {{CKA_LABEL, spilled.data(), spilled.size()}, {CKA_ID, first, 5}},
      {{CKA_LABEL, huge.data(), huge.size()}},
      {{wide, second, 6}, {CKA_LABEL, first, 5}},
      {{CKA_VALUE, first, 5}},
  };
  std::vector<CK_OBJECT_HANDLE> made[2];
  auto make = [&](int who, const std::vector<CK_ATTRIBUTE> &shape, bool on_token) {
    std::vector<CK_ATTRIBUTE> tmpl = shape;
    tmpl.push_back({CKA_TOKEN, on_token ? &truth : &falsity, 1});
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(mock_C_CreateObject(who == 0 ? session : other, tmpl.data(), tmpl.size(), &h),
              CKR_OK);
    made[who].push_back(h);
  };
  for (int round = 0; round < 30; round++) {
    for (const auto &shape : shapes) {
      make(round % 2, shape, round % 7 == 3);
      make(1 - round % 2, shape, false);
    }
  }
  auto check = [&](const char *step, bool in_step = true) {
    SCOPED_TRACE(step);
    for (bool logged : {true, false}) {
      if (!logged) {
        EXPECT_EQ(mock_C_Logout(session), CKR_OK);
      }
      for (CK_OBJECT_HANDLE h = 0; h <= unique_identifier + 2; h++) {
        SCOPED_TRACE(testing::Message() << "handle " << h << (logged ? "" : ", logged out"));
        CK_ATTRIBUTE *attrs = nullptr;
        for (const vessa_dict *table : {the_objects.table(), sess()->objects.table()}) {
          if (attrs == nullptr)
            attrs = static_cast<CK_ATTRIBUTE *>(
                vessa_dict_get(const_cast<vessa_dict *>(table), vessa_dict_handle_key(h)));
        }
        CK_BBOOL is_private = CK_FALSE;
        for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID, CKA_VALUE, CKA_TOKEN, wide}) {
          for (CK_ULONG room : {0ul, 4ul, 64ul, 4096ul}) {
            const answer got = asked(session, h, type, room);
            if (attrs == nullptr) {
              ASSERT_EQ(got.rv, CKR_OBJECT_HANDLE_INVALID);
            } else if (!logged && vessa_attrs_find_bool(attrs, CKA_PRIVATE, &is_private) &&
                       is_private) {
              ASSERT_EQ(got.rv, CKR_USER_NOT_LOGGED_IN);
            } else {
              ASSERT_EQ(got, expected_answer(attrs, type, room))
                  << "type " << type << ", room " << room;
            }
          }
        }
      }
      if (!logged) {
        EXPECT_EQ(mock_C_Login(session, CKU_USER, utf8("plum"), 4), CKR_OK);
      }
    }
    EXPECT_EQ(sess()->objects.in_step(), in_step);
  };
  check("made in turn");
  // Read from the copies, not the arrays: only the large one and the wide one have none.
  object_copy copy;
  CK_ATTRIBUTE *attrs = nullptr;
  for (size_t i = 0; i < shapes.size(); i++) {
    ASSERT_TRUE(sess()->objects.find(made[0][i], &copy, &attrs));
    EXPECT_EQ(copy.entries == nullptr, i == 7 || i == 8) << i;  // too large, too wide
  }
  // The first answers, and a wide type is not its low 32 bits.
  EXPECT_EQ(asked(session, made[0][0], CKA_LABEL, 64).bytes, "first");
  EXPECT_EQ(asked(session, made[0][1], CKA_LABEL, 64).rv, CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(asked(session, made[0][8], wide, 64).bytes, "second");
  EXPECT_EQ(asked(session, made[0][8], CKA_LABEL, 64).bytes, "first");

  // Changed copies: the spilled ones many times over, so that their space is packed again.
  for (int i = 0; i < 200; i++) {
    spilled[0] = static_cast<char>('a' + i % 26);
    CK_ATTRIBUTE change = {CKA_LABEL, spilled.data(), spilled.size()};
    const CK_OBJECT_HANDLE h = made[0][6 + shapes.size() * (i % 15)];
    ASSERT_EQ(mock_C_SetAttributeValue(session, h, &change, 1), CKR_OK);
  }
  ASSERT_EQ(mock_C_SetAttributeValue(session, made[0][0], &label_first, 1), CKR_OK);
  check("changed");
  // Changed in place by a walk's callback, behind the copies: they must not answer any more.
  mock_module_enumerate_objects(
      session,
      [](CK_OBJECT_HANDLE, CK_ATTRIBUTE *attrs, void *) {
        CK_ATTRIBUTE *label = vessa_attrs_find(attrs, CKA_LABEL);
        if (label != nullptr && label->pValue != nullptr && label->ulValueLen == 5)
          *static_cast<char *>(label->pValue) = 'F';
        return true;
      },
      nullptr);
  EXPECT_EQ(asked(session, made[0][0], CKA_LABEL, 64).bytes, "First");
  check("changed in place by a walk", false);
  searched(session, {});  // a search brings the index, and its copies, in step again
  check("rebuilt by a search");
  // Most destroyed, so that the records and their lines are packed too.
  for (size_t i = 0; i < made[0].size(); i++) {
    if (i % 3 != 0) {
      ASSERT_EQ(mock_C_DestroyObject(session, made[0][i]), CKR_OK);
    }
  }
  check("destroyed");

  // A closed session's record and its emptied store, kept for the next session, start again
  // with handles one after another; once another session makes one between, its slots must
  // come back for the records it has now, not the ones it had.
  for (int round = 0; round < 2; round++) {
    CK_SESSION_HANDLE third = 0;
    ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &third), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> own;
    for (long i = 0; i < 4; i++) {
      char label[2] = {static_cast<char>('a' + i), 0};
      CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label, 1}};
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(mock_C_CreateObject(third, tmpl, 1, &h), CKR_OK);
      own.push_back(h);
      if (i >= 1) make(0, shapes[0], false);  // the first two follow each other
    }
    for (size_t i = 0; i < own.size(); i++) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", object " << i);
      const answer got = asked(third, own[i], CKA_LABEL, 64);
      EXPECT_EQ(got, (answer{CKR_OK, 1, std::string(1, static_cast<char>('a' + i))}));
    }
    ASSERT_EQ(mock_C_CloseSession(third), CKR_OK);
  }
}
