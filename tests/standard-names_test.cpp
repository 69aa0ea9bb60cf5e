// The table of the header's constants: every name cryptoki.h defines, read here from the header
// itself, is found with its value; aliases, prefixes and lengths as the lookups promise.

#include "standard-names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "support.h"

namespace {

TEST(StandardNames, EveryNameOfTheHeaderIsFoundWithItsValue) {
  std::ifstream header(VESSA_SOURCE_DIR "/include/vessa/cryptoki.h");
  ASSERT_TRUE(header.good());
  const std::regex define(R"(^#define (CK[A-Z]*_\w+) (0x[0-9A-Fa-f]+|[0-9]+)UL?$)");
  size_t seen = 0;
  for (std::string line; std::getline(header, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, define)) continue;
    const std::string name = m[1];
    const CK_ULONG expected = std::stoul(m[2], nullptr, 0);
    const std::string prefix = name.substr(0, name.find('_') + 1);
    CK_ULONG value = 0x5EED;
    EXPECT_TRUE(vessa_standard_find(prefix.c_str(), name.data(), name.size(), &value)) << name;
    EXPECT_EQ(value, expected) << name;
    seen++;
  }
  EXPECT_EQ(seen, 714u);  // the standard's constants, as the header was written from them
}

TEST(StandardNames, LookupsByNameTakeThePrefixAndTheExactLength) {
  struct row {
    const char *prefix, *text;
    size_t length;
    bool found;
    CK_ULONG value;
  };
  const row rows[] = {
      {"CKA_", "CKA_EC_PARAMS", 13, true, 0x180},
      {"CKA_", "CKA_ECDSA_PARAMS", 16, true, 0x180},
      {"CKK_", "CKK_ECDSA", 9, true, 0x3},
      {"CKK_", "CKK_SHA256_HMAC", 15, true, 0x2B},
      {"CKM_", "CKM_AES_GCM", 11, true, 0x1087},
      {"CK_CERTIFICATE_CATEGORY_", "CK_CERTIFICATE_CATEGORY_AUTHORITY", 33, true, 2},
      {"CKF_", "CKF_USER_PIN_LOCKED", 19, true, 0x40000},
      {"CKA_", "CKA_CLASSX", 9, true, 0},    // not terminated: CKA_CLASS
      {"CKA_", "CKA_CLAS", 8, false, 0},     // a name's start is no name
      {"CKA_", "CKA_CLASS ", 10, false, 0},  // nor a name with more after it
      {"CKK_", "CKA_CLASS", 9, false, 0},    // another prefix's name
      {"CKA_", "cka_class", 9, false, 0},    // case counts
      {"CK", "CKA_CLASS", 9, true, 0},       // a shorter prefix takes more families
      {"CKA_", "", 0, false, 0},
  };
  for (const row &r : rows) {
    CK_ULONG value = 0x5EED;
    EXPECT_EQ(vessa_standard_find(r.prefix, r.text, r.length, &value), r.found) << r.text;
    EXPECT_EQ(value, r.found ? r.value : 0x5EED) << r.text;
  }
  CK_ULONG value = 0;
  EXPECT_FALSE(vessa_standard_find(nullptr, "CKA_CLASS", 9, &value));
  EXPECT_FALSE(vessa_standard_find("CKA_", nullptr, 9, &value));
  EXPECT_FALSE(vessa_standard_find("CKA_", "CKA_CLASS", 9, nullptr));
}

TEST(StandardNames, ANameForAValueIsTheHeadersFirst) {
  EXPECT_STREQ(vessa_standard_name("CKA_", 0x180), "CKA_ECDSA_PARAMS");
  EXPECT_STREQ(vessa_standard_name("CKK_", 0x3), "CKK_ECDSA");
  EXPECT_STREQ(vessa_standard_name("CKA_", 0x172), "CKA_DESTROYABLE");
  EXPECT_STREQ(vessa_standard_name("CKF_", 0x100), "CKF_PROTECTED_AUTHENTICATION_PATH");
  EXPECT_EQ(vessa_standard_name("CKA_", 0x80001234), nullptr);
  EXPECT_EQ(vessa_standard_name(nullptr, 0), nullptr);
}

}  // namespace
