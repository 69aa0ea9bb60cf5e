// The pointer-free constant tables the module reads: the same answers as the public tables, row
// for row, the token's own mechanisms beside them, and none of the public arrays in the module.

#include "constant-names.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "constants.h"
#include "support.h"

namespace {

struct family_case {
  const char *name;
  vessa_constant_family family;
  const vessa_constant_entry *table;
};

const family_case families[] = {
    {"types", VESSA_CONSTANT_TYPES, vessa_constant_types},
    {"classes", VESSA_CONSTANT_CLASSES, vessa_constant_classes},
    {"trusts", VESSA_CONSTANT_TRUSTS, vessa_constant_trusts},
    {"certs", VESSA_CONSTANT_CERTS, vessa_constant_certs},
    {"keys", VESSA_CONSTANT_KEYS, vessa_constant_keys},
    {"asserts", VESSA_CONSTANT_ASSERTS, vessa_constant_asserts},
    {"categories", VESSA_CONSTANT_CATEGORIES, vessa_constant_categories},
    {"mechanisms", VESSA_CONSTANT_MECHANISMS, vessa_constant_mechanisms},
    {"states", VESSA_CONSTANT_STATES, vessa_constant_states},
    {"users", VESSA_CONSTANT_USERS, vessa_constant_users},
    {"returns", VESSA_CONSTANT_RETURNS, vessa_constant_returns},
};

std::string or_null(const char *text) { return text ? text : "(null)"; }

CK_ULONG found(vessa_constant_family family, const std::string &text) {
  CK_ULONG value = 0x5EED;
  return vessa_constant_find_in(family, text.data(), text.size(), &value) ? value : CKA_INVALID;
}

const CK_MECHANISM_TYPE own_mechanisms[] = {CKM_MOCK_CAPITALIZE, CKM_MOCK_PREFIX, CKM_MOCK_GENERATE,
                                            CKM_MOCK_WRAP,       CKM_MOCK_DERIVE, CKM_MOCK_COUNT};
const char *const own_names[] = {"CKM_MOCK_CAPITALIZE", "CKM_MOCK_PREFIX", "CKM_MOCK_GENERATE",
                                 "CKM_MOCK_WRAP",       "CKM_MOCK_DERIVE", "CKM_MOCK_COUNT"};

}  // namespace

TEST(ConstantNames, EveryRowAnswersAsThePublicTable) {
  for (const family_case &f : families) {
    SCOPED_TRACE(f.name);
    size_t rows = 0;
    for (const vessa_constant_entry *row = f.table; row->name != nullptr; row++, rows++) {
      SCOPED_TRACE(row->name);
      EXPECT_EQ(or_null(vessa_constant_name_in(f.family, row->value)), row->name);
      EXPECT_EQ(or_null(vessa_constant_nick_in(f.family, row->value)), or_null(row->nicks[0]));
      EXPECT_EQ(found(f.family, row->name), row->value);
      for (const char *nick : row->nicks) {
        if (nick != nullptr) {
          EXPECT_EQ(found(f.family, nick), row->value) << nick;
        }
      }
      // A value just past the row that no row holds has no name in either form.
      const CK_ULONG next = row->value + 1;
      if (row[1].name == nullptr || row[1].value != next) {
        EXPECT_EQ(vessa_constant_name_in(f.family, next), nullptr);
      }
    }
    EXPECT_GT(rows, 0u);
  }
}

TEST(ConstantNames, FindMatchesTheWholeTextOnly) {
  // The length decides, not a terminator: "CKA_CLASS" inside a longer text is found.
  const char *longer = "CKA_CLASSES";
  CK_ULONG value = 0x5EED;
  ASSERT_TRUE(vessa_constant_find_in(VESSA_CONSTANT_TYPES, longer, 9, &value));
  EXPECT_EQ(value, static_cast<CK_ULONG>(CKA_CLASS));

  const struct {
    const char *text;
    size_t length;
  } misses[] = {{"CKA_CLAS", 8},  {"CKA_CLASSES", 11}, {"", 0},
                {"cka_class", 9}, {"CKO_DATA", 8},     {"class ", 6}};
  for (const auto &miss : misses) {
    SCOPED_TRACE(miss.text);
    value = 0x5EED;
    EXPECT_FALSE(vessa_constant_find_in(VESSA_CONSTANT_TYPES, miss.text, miss.length, &value));
    EXPECT_EQ(value, 0x5EEDu);  // untouched
  }
  // Nicks are found as names are; the empty string that marks "no nick" is never a name.
  EXPECT_EQ(found(VESSA_CONSTANT_TYPES, "recover"), static_cast<CK_ULONG>(CKA_VERIFY_RECOVER));
  EXPECT_EQ(found(VESSA_CONSTANT_RETURNS, ""), CKA_INVALID);
}

TEST(ConstantNames, TheTokensOwnMechanismsAreNamedBesideTheStandardOnes) {
  for (size_t i = 0; i < sizeof own_mechanisms / sizeof own_mechanisms[0]; i++) {
    SCOPED_TRACE(own_names[i]);
    EXPECT_EQ(or_null(vessa_mechanism_name(own_mechanisms[i])), own_names[i]);
    EXPECT_EQ(or_null(vessa_constant_name_in(VESSA_CONSTANT_VENDOR_MECHANISMS, own_mechanisms[i])),
              own_names[i]);
    EXPECT_EQ(found(VESSA_CONSTANT_VENDOR_MECHANISMS, own_names[i]), own_mechanisms[i]);
    // The public table keeps to the standard's mechanisms, as its users were promised.
    EXPECT_EQ(vessa_constant_name(vessa_constant_mechanisms, own_mechanisms[i]), nullptr);
  }
  EXPECT_EQ(or_null(vessa_mechanism_name(CKM_RSA_PKCS)), "CKM_RSA_PKCS");
  EXPECT_EQ(or_null(vessa_mechanism_name(CKM_VENDOR_DEFINED)),
            or_null(vessa_constant_name(vessa_constant_mechanisms, CKM_VENDOR_DEFINED)));
  EXPECT_EQ(vessa_mechanism_name(CKM_MOCK_COUNT + 1), nullptr);
}

TEST(ConstantNames, AFamilyOutOfRangeIsReportedAndNamesNothing) {
  const auto bad = static_cast<vessa_constant_family>(VESSA_CONSTANT_FAMILIES + 7);
  stderr_capture err;
  EXPECT_EQ(vessa_constant_name_in(bad, CKA_CLASS), nullptr);
  CK_ULONG value = 0x5EED;
  EXPECT_FALSE(vessa_constant_find_in(bad, "CKA_CLASS", 9, &value));
  EXPECT_EQ(value, 0x5EEDu);
  EXPECT_EQ(err.text(),
            "vessa: shouldn't be reached at vessa_constant_name_in\n"
            "vessa: shouldn't be reached at vessa_constant_find_in\n");
}

TEST(ConstantNames, FindRefusesANullOutput) {
  stderr_capture err;
  EXPECT_FALSE(vessa_constant_find_in(VESSA_CONSTANT_TYPES, "CKA_CLASS", 9, nullptr));
  EXPECT_EQ(err.text(), "vessa: 'value != NULL' not true at vessa_constant_find_in\n");
}

// The module reads names through the pointer-free tables only: were one of constants.h's arrays
// linked in, every load would relocate its pointers again.
TEST(ConstantNames, TheModuleCarriesNoneOfThePublicArrays) {
  const std::string command = "nm " + quoted(VESSA_MODULE_PATH) + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) symbols += line;
  pclose(pipe);
  ASSERT_NE(symbols.find(" C_GetFunctionList\n"), std::string::npos) << symbols.substr(0, 400);
  for (const family_case &f : families) {
    const std::string array = std::string(" vessa_constant_") + f.name + "\n";
    EXPECT_EQ(symbols.find(array), std::string::npos) << array;
  }
}
