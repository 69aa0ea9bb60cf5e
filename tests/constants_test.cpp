// The constant tables: their shape, their names and nicks, and the lookups both ways.

#include "constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Selects how NicksFollowTheRuleOrTheirException works out the expected nicks of a table: derived
// from each name, equal to the name, or none. An entry in nick_exceptions overrides the choice for
// its row.
enum class nicks_are { by_rule, the_name, absent };

struct table_case {
  const char *name;
  const vessa_constant_entry *table;
  // Counts the rows without the terminator, so table[length] is the terminator itself. The lengths
  // add up to the 487 rows expected further down.
  size_t length;
  const char *prefix;  // every name of the table starts with it
  nicks_are nicks;
};

// In the order the reverse maps walk them.
const table_case tables[] = {
    {"types", vessa_constant_types, 124, "CKA_", nicks_are::by_rule},
    {"classes", vessa_constant_classes, 16, "CKO_", nicks_are::by_rule},
    {"trusts", vessa_constant_trusts, 6, "CKT_NSS_", nicks_are::by_rule},
    {"certs", vessa_constant_certs, 3, "CKC_", nicks_are::by_rule},
    {"keys", vessa_constant_keys, 25, "CKK_", nicks_are::by_rule},
    {"asserts", vessa_constant_asserts, 3, "CKT_X_", nicks_are::by_rule},
    {"categories", vessa_constant_categories, 4, "", nicks_are::the_name},
    {"mechanisms", vessa_constant_mechanisms, 213, "CKM_", nicks_are::by_rule},
    {"states", vessa_constant_states, 5, "CKS_", nicks_are::absent},
    {"users", vessa_constant_users, 3, "CKU_", nicks_are::absent},
    {"returns", vessa_constant_returns, 85, "CKR_", nicks_are::absent},
};

// Rows whose nicks do not follow from their names.
const std::map<std::string, std::vector<std::string>> nick_exceptions = {
    {"CKA_VERIFY_RECOVER", {"recover"}},
    {"CKA_PUBLIC_KEY_INFO", {"public-key-info", "x-public-key-info"}},
    {"CKA_SUB_PRIME_BITS", {"subprime-bits"}},
    {"CKA_NSS_SMIME_INFO", {"nss-smime-constant"}},
    {"CKM_DSA", {}},
    {"CKM_RC4", {}},
};

// Drops everything up to the first underscore only, then lowers the case and turns the other
// underscores into hyphens: "CKT_NSS_TRUSTED" becomes "nss-trusted" and "CKM_SHA_1" becomes
// "sha-1".
std::string nick_by_rule(const std::string &name) {
  std::string nick = name.substr(name.find('_') + 1);
  for (char &c : nick) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
  return nick;
}

std::vector<std::string> nicks_of(const vessa_constant_entry &row) {
  std::vector<std::string> nicks;
  for (const char *nick : row.nicks) {
    // A null slot ends the list, so a row whose first slot is null gives an empty vector.
    if (nick == nullptr) break;
    nicks.push_back(nick);
  }
  return nicks;
}

// Relies on a last row with a null name, which is not counted. A table without one would be read
// past its end.
size_t rows_until_terminator(const vessa_constant_entry *table) {
  size_t n = 0;
  while (table[n].name != nullptr) n++;
  return n;
}

TEST(Constants, EveryTableHasItsLengthSortedValuesAndTerminator) {
  for (const table_case &t : tables) {
    SCOPED_TRACE(t.name);
    // Asserted, not just expected, because the code below indexes up to t.length and a wrong
    // length would take it outside the table.
    ASSERT_EQ(rows_until_terminator(t.table), t.length);
    const vessa_constant_entry &end = t.table[t.length];
    EXPECT_EQ(end.value, CKA_INVALID);
    EXPECT_EQ(end.nicks[0], nullptr);
    for (size_t i = 0; i < t.length; i++) {
      SCOPED_TRACE(t.table[i].name);
      EXPECT_EQ(std::string(t.table[i].name).rfind(t.prefix, 0), 0u);
      // The terminator carries this value, so a real row may not use it.
      EXPECT_NE(t.table[i].value, CKA_INVALID);
      // Strictly ascending as unsigned numbers: the binary search depends on it.
      if (i > 0) {
        EXPECT_LT(t.table[i - 1].value, t.table[i].value);
      }
      // Nick slots fill from the first, and the last slot is always free.
      bool ended = false;
      // Once a null slot is met, the later ones must be null too: a nick, a null and then another
      // nick fails. Code that stops at the first null would miss that last nick.
      for (const char *nick : t.table[i].nicks) {
        if (ended) {
          EXPECT_EQ(nick, nullptr);
        }
        ended = ended || nick == nullptr;
      }
      EXPECT_EQ(t.table[i].nicks[3], nullptr);
    }
  }
}

TEST(Constants, NicksFollowTheRuleOrTheirException) {
  std::set<std::string> exceptions_seen;
  for (const table_case &t : tables) {
    SCOPED_TRACE(t.name);
    for (size_t i = 0; i < t.length; i++) {
      const vessa_constant_entry &row = t.table[i];
      SCOPED_TRACE(row.name);
      std::vector<std::string> want;
      auto exception = nick_exceptions.find(row.name);
      // The exceptions are looked up before the table's rule. CKM_DSA maps to an empty list, which
      // demands that the row have no nick, although its table otherwise follows the rule.
      if (exception != nick_exceptions.end()) {
        want = exception->second;
        exceptions_seen.insert(row.name);
      } else if (t.nicks == nicks_are::by_rule) {
        want = {nick_by_rule(row.name)};
      } else if (t.nicks == nicks_are::the_name) {
        want = {row.name};
      }
      // For a table marked absent no branch above fills want, so the row must have no nicks at
      // all.
      EXPECT_EQ(nicks_of(row), want);
    }
  }
  // Each exception has to have met a row. A misspelt entry, or one whose row was removed, fails
  // here instead of going unnoticed.
  EXPECT_EQ(exceptions_seen.size(), nick_exceptions.size());
}

// The reverse maps put the rows of all tables into one dictionary, so a key shared by two rows
// could lead to only one of them. Names and nicks are held in separate sets because "token-user"
// is rightly both.
TEST(Constants, NamesAndNicksAreUniqueAcrossAllTables) {
  std::set<std::string> names, nicks;
  size_t rows = 0, nick_count = 0;
  for (const table_case &t : tables) {
    for (size_t i = 0; i < t.length; i++) {
      rows++;
      EXPECT_TRUE(names.insert(t.table[i].name).second) << t.table[i].name;
      for (const std::string &nick : nicks_of(t.table[i])) {
        nick_count++;
        EXPECT_TRUE(nicks.insert(nick).second) << nick;
      }
    }
  }
  EXPECT_EQ(rows, 487u);
  // The tables marked absent hold 5 + 3 + 85 = 93 rows, which leaves 394 of the 487. CKM_DSA and
  // CKM_RC4 have no nick, and CKA_PUBLIC_KEY_INFO has two: 394 - 2 + 1 = 393.
  EXPECT_EQ(nick_count, 393u);
}

TEST(Constants, EveryRowIsFoundByItsValueAndGapsAreNot) {
  for (const table_case &t : tables) {
    SCOPED_TRACE(t.name);
    for (size_t i = 0; i < t.length; i++) {
      const vessa_constant_entry &row = t.table[i];
      // Both sides are plain char pointers, so this compares addresses: the lookup must hand back
      // the table's own string, not an equal one. For a row without a nick, both sides of the next
      // check are null.
      EXPECT_EQ(vessa_constant_name(t.table, row.value), row.name);
      EXPECT_EQ(vessa_constant_nick(t.table, row.value), row.nicks[0]);
      CK_ULONG after = row.value + 1;
      // The value after a row is a gap if the row is the last one or the next row holds something
      // else. Otherwise it belongs to that next row and is checked on the following turn.
      if (i + 1 == t.length || t.table[i + 1].value != after) {
        EXPECT_EQ(vessa_constant_name(t.table, after), nullptr) << std::hex << after;
      }
    }
    // The terminator's value is never searched.
    EXPECT_EQ(vessa_constant_name(t.table, CKA_INVALID), nullptr);
    EXPECT_EQ(vessa_constant_nick(t.table, CKA_INVALID), nullptr);
  }
}

TEST(Constants, LookupsByValue) {
  // The table is part of each case because values repeat between tables: 0xCE534351 is
  // CKO_NSS_CRL, CKT_NSS_TRUSTED or CKK_NSS_PKCS8, depending on where it is looked up.
  struct lookup {
    const vessa_constant_entry *table;
    CK_ULONG value;
    const char *name, *nick;
  };
  const lookup lookups[] = {
      {vessa_constant_types, 0x11, "CKA_VALUE", "value"},
      {vessa_constant_types, 0x13, nullptr, nullptr},
      {vessa_constant_types, 0x10B, "CKA_VERIFY_RECOVER", "recover"},
      {vessa_constant_types, 0x129, "CKA_PUBLIC_KEY_INFO", "public-key-info"},
      {vessa_constant_types, 0x134, "CKA_SUB_PRIME_BITS", "subprime-bits"},
      {vessa_constant_types, 0x180, "CKA_ECDSA_PARAMS", "ecdsa-params"},
      {vessa_constant_types, 0xCE534353, "CKA_NSS_SMIME_INFO", "nss-smime-constant"},
      {vessa_constant_types, 0xCE536360, "CKA_TRUST_STEP_UP_APPROVED", "trust-step-up-approved"},
      {vessa_constant_types, 0xCE5363B5, "CKA_CERT_MD5_HASH", "cert-md5-hash"},
      {vessa_constant_types, 0xD14D5665, "CKA_X_CRITICAL", "x-critical"},
      {vessa_constant_classes, 0xD14D56C8, "CKO_X_CERTIFICATE_EXTENSION",
       "x-certificate-extension"},
      {vessa_constant_classes, 0xCE534351, "CKO_NSS_CRL", "nss-crl"},
      {vessa_constant_trusts, 0xCE534351, "CKT_NSS_TRUSTED", "nss-trusted"},
      {vessa_constant_trusts, 0xCE534354, nullptr, nullptr},
      {vessa_constant_certs, 1, "CKC_X_509_ATTR_CERT", "x-509-attr-cert"},
      {vessa_constant_keys, 0x18, "CKK_CAST128", "cast128"},
      {vessa_constant_keys, 0xCE534351, "CKK_NSS_PKCS8", "nss-pkcs8"},
      {vessa_constant_asserts, 2, "CKT_X_PINNED_CERTIFICATE", "x-pinned-certificate"},
      {vessa_constant_categories, 1, "token-user", "token-user"},
      {vessa_constant_mechanisms, 0, "CKM_RSA_PKCS_KEY_PAIR_GEN", "rsa-pkcs-key-pair-gen"},
      {vessa_constant_mechanisms, 0x10, "CKM_DSA_KEY_PAIR_GEN", "dsa-key-pair-gen"},
      {vessa_constant_mechanisms, 0x11, "CKM_DSA", nullptr},
      {vessa_constant_mechanisms, 0x111, "CKM_RC4", nullptr},
      {vessa_constant_mechanisms, 0x220, "CKM_SHA_1", "sha-1"},
      {vessa_constant_mechanisms, 0x322, "CKM_CAST5_CBC", "cast5-cbc"},
      {vessa_constant_mechanisms, 0x1040, "CKM_ECDSA_KEY_PAIR_GEN", "ecdsa-key-pair-gen"},
      {vessa_constant_mechanisms, 0x2002, "CKM_X9_42_DH_PARAMETER_GEN", "x9-42-dh-parameter-gen"},
      {vessa_constant_mechanisms, CKM_MOCK_CAPITALIZE, nullptr, nullptr},
      {vessa_constant_states, 4, "CKS_RW_SO_FUNCTIONS", nullptr},
      {vessa_constant_users, 2, "CKU_CONTEXT_SPECIFIC", nullptr},
      {vessa_constant_returns, 0, "CKR_OK", nullptr},
      {vessa_constant_returns, 0x150, "CKR_BUFFER_TOO_SMALL", nullptr},
      {vessa_constant_returns, 0x200, "CKR_FUNCTION_REJECTED", nullptr},
  };
  for (const lookup &l : lookups) {
    SCOPED_TRACE(l.name ? l.name : "(none)");
    // Captured anew for each lookup: a value that is missing from a known table gives null without
    // a message, unlike an unknown table.
    stderr_capture err;
    // EXPECT_STREQ takes two nulls as equal and a null and a string as different, so the cases
    // that expect nothing need no branch of their own.
    EXPECT_STREQ(vessa_constant_name(l.table, l.value), l.name);
    EXPECT_STREQ(vessa_constant_nick(l.table, l.value), l.nick);
    EXPECT_EQ(err.text(), "");
  }
}

TEST(Constants, ATableNotInTheListIsUnreachable) {
  // Equal contents at another address are not one of the tables.
  std::vector<vessa_constant_entry> copy(vessa_constant_users, vessa_constant_users + 4);
  // The copy has the three user rows and their terminator, so only its address sets it apart. A
  // null table takes the same path, hence the same report twice.
  stderr_capture err;
  EXPECT_EQ(vessa_constant_name(copy.data(), CKU_USER), nullptr);
  EXPECT_EQ(vessa_constant_nick(nullptr, CKU_USER), nullptr);
  EXPECT_EQ(err.text(),
            "vessa: shouldn't be reached at lookup_info\n"
            "vessa: shouldn't be reached at lookup_info\n");
}

// Owns the dictionary for one scope. Copying is deleted because two owners would free the same
// dictionary.
struct reverse_map {
  explicit reverse_map(bool nicks) : dict(vessa_constant_reverse(nicks)) {}
  ~reverse_map() { vessa_dict_free(dict); }
  reverse_map(const reverse_map &) = delete;
  reverse_map &operator=(const reverse_map &) = delete;
  vessa_dict *dict;
};

TEST(ConstantsReverse, MapsEveryNameOrNickToItsOwnRow) {
  for (bool nicks : {false, true}) {
    SCOPED_TRACE(nicks ? "nicks" : "names");
    reverse_map map(nicks);
    ASSERT_NE(map.dict, nullptr);
    // The counts are those of the uniqueness test. A key that replaced another would leave the map
    // smaller.
    EXPECT_EQ(vessa_dict_size(map.dict), nicks ? 393u : 487u);
    for (const table_case &t : tables) {
      for (size_t i = 0; i < t.length; i++) {
        const vessa_constant_entry &row = t.table[i];
        // A row has one name but up to four nick slots. The first null slot ends the row, so
        // CKA_PUBLIC_KEY_INFO adds two keys and CKM_DSA none.
        for (size_t k = 0; k < (nicks ? 4 : 1); k++) {
          const char *key = nicks ? row.nicks[k] : row.name;
          if (key == nullptr) break;
          // The row itself, not a copy; found by content, not by the table's pointer.
          EXPECT_EQ(vessa_dict_get(map.dict, std::string(key).c_str()), &row) << key;
          EXPECT_EQ(vessa_constant_resolve(map.dict, key), row.value) << key;
        }
      }
    }
    // The keys are the tables' own strings.
    vessa_dict_iter iter;
    void *key, *value;
    vessa_dict_iterate(map.dict, &iter);
    while (vessa_dict_next(&iter, &key, &value)) {
      const auto *row = static_cast<const vessa_constant_entry *>(value);
      // Compares pointers, so a dictionary that held copies of the keys would fail. Two slots are
      // enough to look at, since no row has more than two nicks.
      EXPECT_TRUE(nicks ? key == row->nicks[0] || key == row->nicks[1] : key == row->name);
    }
  }
}

TEST(ConstantsReverse, Resolve) {
  reverse_map names(false), nicks(true);
  struct resolution {
    vessa_dict *dict;
    const char *text;
    CK_ULONG want;
  };
  // "verify-recover" is what the rule would make of CKA_VERIFY_RECOVER, but the exception replaces
  // it with "recover", so the former must miss. CKR_OK resolves to 0, so 0 is a real answer and a
  // miss has to be told by CKA_INVALID.
  const resolution resolutions[] = {
      {nicks.dict, "x-public-key-info", 0x129},
      {nicks.dict, "public-key-info", 0x129},
      {nicks.dict, "token-user", 1},
      {nicks.dict, "recover", 0x10B},
      {nicks.dict, "verify-recover", CKA_INVALID},
      {nicks.dict, "CKA_LABEL", CKA_INVALID},  // names are not nicks
      {nicks.dict, "", CKA_INVALID},
      {names.dict, "CKA_LABEL", 3},
      {names.dict, "label", CKA_INVALID},
      {names.dict, "CKR_OK", 0},
      {names.dict, "ckr_ok", CKA_INVALID},  // case matters
      {names.dict, "CKR_OK ", CKA_INVALID},
      {names.dict, "CKK_CAST128", 0x18},
      {names.dict, "CKK_CAST5", CKA_INVALID},  // an alias the tables do not carry
      {names.dict, "token-user", 1},
  };
  for (const resolution &r : resolutions) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(vessa_constant_resolve(r.dict, r.text), r.want);
  }
}

TEST(ConstantsReverse, ResolveRefusesNullArguments) {
  reverse_map names(false);
  stderr_capture err;
  EXPECT_EQ(vessa_constant_resolve(nullptr, "CKR_OK"), CKA_INVALID);
  EXPECT_EQ(vessa_constant_resolve(names.dict, nullptr), CKA_INVALID);
  EXPECT_EQ(vessa_constant_resolve(nullptr, nullptr), CKA_INVALID);  // the map is checked first
  EXPECT_EQ(err.text(),
            "vessa: 'reversed != NULL' not true at vessa_constant_resolve\n"
            "vessa: 'string != NULL' not true at vessa_constant_resolve\n"
            "vessa: 'reversed != NULL' not true at vessa_constant_resolve\n");
}

TEST(ConstantsReverse, FailedAllocationsGiveNullWithTheirReports) {
  {
    stderr_capture err;
    // With no allocation allowed, even the first one fails, so the report comes from
    // vessa_constant_reverse itself and not from the dictionary's insertion.
    failing_allocator fail(0);
    EXPECT_EQ(vessa_constant_reverse(true), nullptr);
    EXPECT_EQ(err.text(), "vessa: 'lookups != NULL' not true at vessa_constant_reverse\n");
  }
  size_t needed;
  {
    // The allowance is too large to run out, so this only counts the allocations of a full build.
    // The count is read before the map goes out of scope, and it fits the loop below because both
    // build the map of names.
    failing_allocator count(SIZE_MAX);
    reverse_map map(false);
    needed = count.calls();
  }
  // Running out part way leaves no half-filled map behind (the sanitizer build sees leaks).
  for (size_t successes : {size_t{2}, needed / 2, needed - 1}) {
    SCOPED_TRACE(successes);
    stderr_capture err;
    // Created inside the loop so that each round begins with its full allowance.
    failing_allocator fail(successes);
    EXPECT_EQ(vessa_constant_reverse(false), nullptr);
    // The failed insertion reports first and the builder that gave up reports second, with the
    // same two lines wherever the memory ran out.
    EXPECT_EQ(err.text(),
              "vessa: shouldn't be reached at vessa_dict_set\n"
              "vessa: shouldn't be reached at vessa_constant_reverse\n");
  }
}

}  // namespace
