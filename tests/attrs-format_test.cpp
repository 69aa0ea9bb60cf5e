// Attribute formatting: the exact text of each kind of value, what is never shown, and the
// refusals.

#include "attrs-format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// A value for attributes to point at. One spare byte follows it, so that an empty value still
// has an address.
struct value {
  // Owns the bytes; an attribute made by of() only borrows them, so the value must outlive it.
  std::vector<unsigned char> bytes;
  // The added zero is the spare byte: length() leaves it out, so value("") has length 0 but a
  // non-null pointer.
  explicit value(const std::string &text) : bytes(text.begin(), text.end()) { bytes.push_back(0); }
  // Stores the number in the machine's own byte order, the form a CK_ULONG attribute has in
  // memory; the vector zeroes the spare byte behind it.
  explicit value(CK_ULONG number) : bytes(sizeof number + 1) {
    memcpy(bytes.data(), &number, sizeof number);
  }
  CK_ULONG length() const { return bytes.size() - 1; }
  CK_ATTRIBUTE of(CK_ATTRIBUTE_TYPE type) { return {type, bytes.data(), length()}; }
};

// Takes ownership of a returned string and frees it. A null result is recorded as a failure and
// turned into an empty string, so the test can go on without reading through null.
std::string take(char *text) {
  EXPECT_NE(text, nullptr);
  std::string result = text ? text : "";
  free(text);
  return result;
}

// The default class, CKA_INVALID, stands for "class not known", as for an attribute seen outside
// its array.
std::string attr_text(const CK_ATTRIBUTE &attr, CK_OBJECT_CLASS klass = CKA_INVALID) {
  return take(vessa_attr_to_string(&attr, klass));
}

const CK_ATTRIBUTE terminator = {CKA_INVALID, nullptr, 0};

TEST(AttrsFormat, ArrayLine) {
  value data(CKO_DATA), abc("abc");
  CK_ATTRIBUTE attrs[] = {data.of(CKA_CLASS), abc.of(CKA_LABEL), terminator};
  // A count of -1 reads up to the CKA_INVALID entry, which is not counted itself: three entries
  // here give "(2)".
  EXPECT_EQ(take(vessa_attrs_to_string(attrs, -1)),
            "(2) [ { CKA_CLASS = CKO_DATA }, { CKA_LABEL = (3) \"abc\" } ]");
  // A count reads that many and no terminator; here it stops short of the label.
  EXPECT_EQ(take(vessa_attrs_to_string(attrs, 1)), "(1) [ { CKA_CLASS = CKO_DATA } ]");
  EXPECT_EQ(take(vessa_attrs_to_string(&terminator, -1)), "(0) [ ]");
  EXPECT_EQ(take(vessa_attrs_to_string(attrs, 0)), "(0) [ ]");
  // A null array is empty when nothing is asked of it.
  EXPECT_EQ(take(vessa_attrs_to_string(nullptr, -1)), "(0) [ ]");
}

TEST(AttrsFormat, OneAttributeByKindOfValue) {
  // Named locals rather than temporaries, because the rows below hold bare pointers into them
  // until the loop ends.
  value abc("abc"), empty(""), four("four"), category_2(2UL), category_7(7UL),
      vendor_key(0x80000010UL), aes(CKK_AES), odd_class(0x12345UL),
      certificate_ext(CKO_X_CERTIFICATE_EXTENSION), pinned(CKT_X_PINNED_CERTIFICATE),
      x509(CKC_X_509), trusted(CKT_NSS_TRUSTED), unknown_trust(0x42UL), yes(std::string(1, '\x01')),
      two("ab"), all_a(0x4141414141414141UL);
  // A length without a value: the text must give the length and NULL instead of reading four
  // bytes.
  CK_ATTRIBUTE null_label = {CKA_LABEL, nullptr, 4};
  CK_ATTRIBUTE invalid_label = {CKA_LABEL, abc.bytes.data(), static_cast<CK_ULONG>(-1)};
  // A hidden type with the unavailable length. INVALID wins over NOT-PRINTED, and it gives nothing
  // away since there is no value to show.
  CK_ATTRIBUTE invalid_key = {CKA_PRIVATE_EXPONENT, nullptr, static_cast<CK_ULONG>(-1)};
  // The right size for a class constant but nothing to read, so the size alone must not lead to a
  // read. The expected "(8)" takes CK_ULONG to be eight bytes.
  CK_ATTRIBUTE null_class = {CKA_CLASS, nullptr, sizeof(CK_ULONG)};
  struct attr_case {
    const char *name;
    CK_ATTRIBUTE attr;
    const char *want;
  };
  // The rows also fix which rule wins. An invalid length comes before hiding, a missing value
  // before naming a constant, and a value of another size than CK_ULONG falls back to quoted bytes
  // even for a type that normally holds a constant. A constant without a name is written as at
  // least eight hex digits, so 0x12345 becomes 0x00012345, while an unnamed category stays
  // decimal.
  const attr_case cases[] = {
      {"label", abc.of(CKA_LABEL), "{ CKA_LABEL = (3) \"abc\" }"},
      {"empty label", empty.of(CKA_LABEL), "{ CKA_LABEL = (0) \"\" }"},
      {"no value", null_label, "{ CKA_LABEL = (4) NULL }"},
      {"invalid length", invalid_label, "{ CKA_LABEL = (-1) INVALID }"},
      {"invalid length of a hidden type", invalid_key, "{ CKA_PRIVATE_EXPONENT = (-1) INVALID }"},
      {"vendor type", two.of(0x80000001UL), "{ CKA_0x80000001 = (2) NOT-PRINTED }"},
      {"unnamed standard type", two.of(0x13), "{ CKA_0x00000013 = (2) NOT-PRINTED }"},
      {"named category", category_2.of(CKA_CERTIFICATE_CATEGORY),
       "{ CKA_CERTIFICATE_CATEGORY = 2 (authority) }"},
      {"unnamed category", category_7.of(CKA_CERTIFICATE_CATEGORY),
       "{ CKA_CERTIFICATE_CATEGORY = 7 }"},
      {"named key type", aes.of(CKA_KEY_TYPE), "{ CKA_KEY_TYPE = CKK_AES }"},
      {"unnamed key type", vendor_key.of(CKA_KEY_TYPE), "{ CKA_KEY_TYPE = 0x80000010 }"},
      {"key type not a CK_ULONG", abc.of(CKA_KEY_TYPE), "{ CKA_KEY_TYPE = (3) \"abc\" }"},
      {"vendor class", certificate_ext.of(CKA_CLASS),
       "{ CKA_CLASS = CKO_X_CERTIFICATE_EXTENSION }"},
      {"unnamed class, eight digits", odd_class.of(CKA_CLASS), "{ CKA_CLASS = 0x00012345 }"},
      {"class not a CK_ULONG", abc.of(CKA_CLASS), "{ CKA_CLASS = (3) \"abc\" }"},
      {"class of the right size without a value", null_class, "{ CKA_CLASS = (8) NULL }"},
      {"assertion type", pinned.of(CKA_X_ASSERTION_TYPE),
       "{ CKA_X_ASSERTION_TYPE = CKT_X_PINNED_CERTIFICATE }"},
      {"certificate type", x509.of(CKA_CERTIFICATE_TYPE), "{ CKA_CERTIFICATE_TYPE = CKC_X_509 }"},
      {"first trust", trusted.of(CKA_TRUST_DIGITAL_SIGNATURE),
       "{ CKA_TRUST_DIGITAL_SIGNATURE = CKT_NSS_TRUSTED }"},
      {"last trust, unnamed", unknown_trust.of(CKA_TRUST_TIME_STAMPING),
       "{ CKA_TRUST_TIME_STAMPING = 0x00000042 }"},
      {"trust not a CK_ULONG", abc.of(CKA_TRUST_CODE_SIGNING),
       "{ CKA_TRUST_CODE_SIGNING = (3) \"abc\" }"},
      // Just past the trust types: shown as bytes, not as a trust value, even when the value
      // is a CK_ULONG (eight 'A' bytes read the same in either byte order).
      {"step-up approved", yes.of(CKA_TRUST_STEP_UP_APPROVED),
       "{ CKA_TRUST_STEP_UP_APPROVED = (1) \"\\x01\" }"},
      {"step-up approved holding a CK_ULONG", all_a.of(CKA_TRUST_STEP_UP_APPROVED),
       "{ CKA_TRUST_STEP_UP_APPROVED = (8) \"AAAAAAAA\" }"},
      {"just before the trust types, a CK_ULONG", all_a.of(CKA_TRUST_DIGITAL_SIGNATURE - 1),
       "{ CKA_0xCE536350 = (8) NOT-PRINTED }"},
      {"boolean", yes.of(CKA_TOKEN), "{ CKA_TOKEN = (1) \"\\x01\" }"},
      {"cert hash", four.of(CKA_CERT_MD5_HASH), "{ CKA_CERT_MD5_HASH = (4) \"four\" }"},
  };
  // The trace puts the row's name into a failure message, which would otherwise show only the two
  // texts.
  for (const attr_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attr_text(c.attr), c.want);
  }
}

TEST(AttrsFormat, ShowableRangesEndWhereTheyAreListed) {
  // One byte cannot be taken for a CK_ULONG, so whatever the type, the text ends either in the
  // quoted byte or in NOT-PRINTED.
  value v("v");
  struct edge {
    CK_ATTRIBUTE_TYPE type;
    bool shown;
  };
  // Rows come mostly as the first and last type of a showable range with the neighbour just
  // outside, so a range widened or narrowed by one turns a row red. A type added to the showable
  // list needs its own edges here.
  const edge edges[] = {
      {CKA_LABEL, true},
      {CKA_LABEL + 1, false},
      {CKA_APPLICATION - 1, false},
      {CKA_APPLICATION, true},
      {CKA_OBJECT_ID, true},
      {CKA_CERTIFICATE_TYPE - 1, false},
      {CKA_CERTIFICATE_TYPE, true},
      {CKA_HASH_OF_ISSUER_PUBLIC_KEY, true},
      {CKA_HASH_OF_ISSUER_PUBLIC_KEY + 1, false},
      {CKA_CHECK_VALUE, true},
      {CKA_CHECK_VALUE + 1, false},
      {CKA_KEY_TYPE - 1, false},
      {CKA_KEY_TYPE, true},
      {CKA_DERIVE, true},
      {CKA_DERIVE + 1, false},
      {CKA_START_DATE, true},
      {CKA_END_DATE, true},
      {CKA_END_DATE + 1, false},
      {CKA_MODULUS, false},
      {CKA_MODULUS_BITS, true},
      {CKA_PUBLIC_EXPONENT, false},
      {CKA_PUBLIC_KEY_INFO, true},
      {CKA_PUBLIC_KEY_INFO + 1, false},
      {CKA_PRIME_BITS, true},
      {CKA_SUB_PRIME_BITS, false},
      {CKA_VALUE_BITS - 1, false},
      {CKA_VALUE_BITS, true},
      {CKA_KEY_GEN_MECHANISM, true},
      {CKA_KEY_GEN_MECHANISM + 1, false},
      {CKA_MODIFIABLE - 1, false},
      {CKA_MODIFIABLE, true},
      {CKA_MODIFIABLE + 1, false},
      {CKA_ECDSA_PARAMS, false},
      {CKA_EC_POINT, false},
      {CKA_SECONDARY_AUTH - 1, false},
      {CKA_SECONDARY_AUTH, true},
      {CKA_ALWAYS_AUTHENTICATE, true},
      {CKA_ALWAYS_AUTHENTICATE + 1, false},
      {CKA_WRAP_WITH_TRUSTED - 1, false},
      {CKA_WRAP_WITH_TRUSTED, true},
      {CKA_WRAP_WITH_TRUSTED + 1, false},
      {CKA_HW_FEATURE_TYPE, true},
      {CKA_HAS_RESET, true},
      {CKA_HAS_RESET + 1, false},
      {CKA_PIXEL_X, true},
      {CKA_BITS_PER_PIXEL, true},
      {CKA_BITS_PER_PIXEL + 1, false},
      {CKA_CHAR_SETS, true},
      {CKA_MIME_TYPES, true},
      {CKA_MECHANISM_TYPE, true},
      {CKA_SUPPORTED_CMS_ATTRIBUTES, true},
      {CKA_SUPPORTED_CMS_ATTRIBUTES + 1, false},
      {CKA_WRAP_TEMPLATE - 1, false},
      {CKA_WRAP_TEMPLATE, true},
      {CKA_UNWRAP_TEMPLATE, true},
      {CKA_UNWRAP_TEMPLATE + 1, false},
      {CKA_ALLOWED_MECHANISMS, true},
      {CKA_NSS_URL - 1, false},
      {CKA_NSS_URL, true},
      {CKA_NSS_KRL, true},
      {CKA_NSS_KRL + 1, false},
      {CKA_NSS_PQG_COUNTER - 1, false},
      {CKA_NSS_PQG_COUNTER, true},
      {CKA_NSS_MODULE_SPEC, true},
      {CKA_NSS_MODULE_SPEC + 1, false},
      {CKA_NSS_MOZILLA_CA_POLICY, false},
      {CKA_NSS_SERVER_DISTRUST_AFTER, false},
      {CKA_NSS_EMAIL_DISTRUST_AFTER, false},
      {CKA_TRUST_DIGITAL_SIGNATURE - 1, false},
      {CKA_TRUST_DIGITAL_SIGNATURE, true},
      {CKA_TRUST_STEP_UP_APPROVED, true},
      {CKA_TRUST_STEP_UP_APPROVED + 1, false},
      {CKA_CERT_SHA1_HASH, true},
      {CKA_CERT_SHA1_HASH - 1, false},
      {CKA_CERT_MD5_HASH, true},
      {CKA_CERT_MD5_HASH + 1, false},
      {CKA_X_ASSERTION_TYPE - 1, false},
      {CKA_X_ASSERTION_TYPE, true},
      {CKA_X_PEER, true},
      {CKA_X_PEER + 1, false},
      {CKA_X_DISTRUSTED - 1, false},
      {CKA_X_DISTRUSTED, true},
      {CKA_X_CRITICAL, true},
      {CKA_X_CRITICAL + 1, false},
      {0x80000000UL, false},
  };
  for (const edge &e : edges) {
    // The rows have no names, so the type in hex identifies a failing one.
    SCOPED_TRACE(testing::Message() << std::hex << e.type);
    // A certificate is the class under which even CKA_VALUE shows, so a row that stays hidden here
    // is hidden because of its type and not for want of a class.
    std::string text = attr_text(v.of(e.type), CKO_CERTIFICATE);
    // Only the ending is compared, because the front holds the type's name or its hex number and
    // differs from row to row.
    EXPECT_EQ(text.ends_with(e.shown ? " = (1) \"v\" }" : " = (1) NOT-PRINTED }"), true) << text;
  }
}

TEST(AttrsFormat, KeyMaterialIsNeverPrinted) {
  // Eight bytes too, so that no value is mistaken for a CK_ULONG constant.
  value secret("SECRET-KEY-BYTES"), eight("SECRET-8");
  // Each type is tried under seven classes and with two values. With the one public pairing
  // skipped, that is (16 * 7 - 1) * 2 = 222 texts.
  const CK_ATTRIBUTE_TYPE hidden[] = {
      CKA_VALUE,
      CKA_MODULUS,
      CKA_PUBLIC_EXPONENT,
      CKA_PRIVATE_EXPONENT,
      CKA_PRIME_1,
      CKA_PRIME_2,
      CKA_EXPONENT_1,
      CKA_EXPONENT_2,
      CKA_COEFFICIENT,
      CKA_PRIME,
      CKA_SUBPRIME,
      CKA_BASE,
      CKA_ECDSA_PARAMS,
      CKA_EC_POINT,
      CKA_NSS_MOZILLA_CA_POLICY,
      0xCE534359UL,
  };
  // CKA_INVALID is included because a caller that does not know the class must not get to see more
  // than one that does.
  const CK_OBJECT_CLASS classes[] = {CKA_INVALID,     CKO_DATA,       CKO_PUBLIC_KEY,
                                     CKO_PRIVATE_KEY, CKO_SECRET_KEY, CKO_HW_FEATURE,
                                     CKO_CERTIFICATE};
  for (CK_ATTRIBUTE_TYPE type : hidden) {
    for (CK_OBJECT_CLASS klass : classes) {
      // The pairing is left out rather than expected to be hidden, since a certificate's value
      // does show; the test of the array's class covers that side.
      if (type == CKA_VALUE && klass == CKO_CERTIFICATE) continue;  // a certificate is public
      SCOPED_TRACE(testing::Message() << std::hex << type << " class " << klass);
      for (value *v : {&secret, &eight}) {
        std::string text = attr_text(v->of(type), klass);
        // Both values start with "SECRET", so one search catches a leak of either, even a partial
        // one that keeps the start.
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        // The length is still shown, (16) or (8); only the bytes are withheld.
        EXPECT_TRUE(text.ends_with(" = (" + std::to_string(v->length()) + ") NOT-PRINTED }"))
            << text;
      }
    }
  }
  // A whole secret key, as a consumer would dump it.
  value klass(CKO_SECRET_KEY), type(CKK_AES), label("k");
  // The same rule through the array form: the class, key type and label appear in full beside the
  // withheld value, and the terminator ends the walk.
  CK_ATTRIBUTE key[] = {klass.of(CKA_CLASS), type.of(CKA_KEY_TYPE), label.of(CKA_LABEL),
                        secret.of(CKA_VALUE), terminator};
  EXPECT_EQ(take(vessa_attrs_to_string(key, -1)),
            "(4) [ { CKA_CLASS = CKO_SECRET_KEY }, { CKA_KEY_TYPE = CKK_AES }, "
            "{ CKA_LABEL = (1) \"k\" }, { CKA_VALUE = (16) NOT-PRINTED } ]");
}

// Whether CKA_VALUE shows depends on the class found in the same array. The class may stand behind
// the value, so it has to be looked up before the first entry is written.
TEST(AttrsFormat, TheArraysClassDecidesWhetherTheValueShows) {
  value cert(CKO_CERTIFICATE), ext(CKO_X_CERTIFICATE_EXTENSION), secret_key(CKO_SECRET_KEY),
      hello("hello"), short_class("abc");
  struct array_case {
    const char *name;
    std::vector<CK_ATTRIBUTE> attrs;
    const char *want;
  };
  // With no class, or one that is not the size of a CK_ULONG, the value stays hidden. In the last
  // row a secret key's class comes first and a certificate's later; the first one decides, so
  // appending a second class cannot uncover the value.
  const array_case cases[] = {
      {"certificate, class after the value",
       {hello.of(CKA_VALUE), cert.of(CKA_CLASS)},
       "(2) [ { CKA_VALUE = (5) \"hello\" }, { CKA_CLASS = CKO_CERTIFICATE } ]"},
      {"certificate extension",
       {ext.of(CKA_CLASS), hello.of(CKA_VALUE)},
       "(2) [ { CKA_CLASS = CKO_X_CERTIFICATE_EXTENSION }, { CKA_VALUE = (5) \"hello\" } ]"},
      {"secret key",
       {secret_key.of(CKA_CLASS), hello.of(CKA_VALUE)},
       "(2) [ { CKA_CLASS = CKO_SECRET_KEY }, { CKA_VALUE = (5) NOT-PRINTED } ]"},
      {"no class", {hello.of(CKA_VALUE)}, "(1) [ { CKA_VALUE = (5) NOT-PRINTED } ]"},
      {"class that is no CK_ULONG",
       {short_class.of(CKA_CLASS), hello.of(CKA_VALUE)},
       "(2) [ { CKA_CLASS = (3) \"abc\" }, { CKA_VALUE = (5) NOT-PRINTED } ]"},
      {"the first class counts",
       {secret_key.of(CKA_CLASS), hello.of(CKA_VALUE), cert.of(CKA_CLASS)},
       "(3) [ { CKA_CLASS = CKO_SECRET_KEY }, { CKA_VALUE = (5) NOT-PRINTED }, "
       "{ CKA_CLASS = CKO_CERTIFICATE } ]"},
  };
  for (const array_case &c : cases) {
    SCOPED_TRACE(c.name);
    // These vectors have no terminator, so the exact count must be passed; -1 would run past their
    // end.
    EXPECT_EQ(take(vessa_attrs_to_string(c.attrs.data(), static_cast<int>(c.attrs.size()))),
              c.want);
  }
  // A class beyond the count is not looked at.
  CK_ATTRIBUTE beyond[] = {hello.of(CKA_VALUE), cert.of(CKA_CLASS)};
  // The certificate class sits at index 1 and the count is 1, so the formatter must treat the
  // array as having no class.
  EXPECT_EQ(take(vessa_attrs_to_string(beyond, 1)), "(1) [ { CKA_VALUE = (5) NOT-PRINTED } ]");
  // A single attribute takes the class it is given.
  EXPECT_EQ(attr_text(hello.of(CKA_VALUE), CKO_CERTIFICATE), "{ CKA_VALUE = (5) \"hello\" }");
  EXPECT_EQ(attr_text(hello.of(CKA_VALUE), CKA_INVALID), "{ CKA_VALUE = (5) NOT-PRINTED }");
}

TEST(AttrsFormat, LongValuesShowTheirFirst128Bytes) {
  std::string a128(128, 'a');
  // Lengths on both sides of the limit: 127 and 128 are shown whole, while 129 and 200 give 128
  // bytes and "...". The number in parentheses stays the full length in each case.
  for (size_t length : {127, 128, 129, 200}) {
    SCOPED_TRACE(length);
    value label(std::string(length, 'a'));
    std::string shown = length > 128 ? a128 + "..." : std::string(length, 'a');
    EXPECT_EQ(attr_text(label.of(CKA_LABEL)),
              "{ CKA_LABEL = (" + std::to_string(length) + ") \"" + shown + "\" }");
  }
  // Nothing past the 128th byte is read: the sanitizer build would catch it.
  std::vector<unsigned char> only_128(128, 'b');
  // The length claims 100000 bytes over a block of 128, so reading even one byte beyond the limit
  // leaves the allocation.
  CK_ATTRIBUTE claims_more = {CKA_LABEL, only_128.data(), 100000};
  EXPECT_EQ(attr_text(claims_more),
            "{ CKA_LABEL = (100000) \"" + std::string(128, 'b') + "...\" }");
  // Escapes count as one byte each.
  value tabs(std::string(130, '\t'));
  // The limit counts input bytes, not output characters: 128 of the 130 tabs are shown, which
  // makes 256 characters before the dots.
  std::string escaped;
  for (int i = 0; i < 128; i++) escaped += "\\t";
  EXPECT_EQ(attr_text(tabs.of(CKA_LABEL)), "{ CKA_LABEL = (130) \"" + escaped + "...\" }");
}

TEST(AttrsFormat, BytesAreEscaped) {
  struct escape {
    unsigned char byte;
    const char *shown;
  };
  // Tab, newline and carriage return have short forms. Bytes from 0x20 to 0x7E pass unchanged,
  // quote and backslash included, and the others become \x with two lowercase hex digits. The rows
  // 0x1F, 0x20, 0x7E and 0x7F sit on both edges of that range.
  const escape escapes[] = {
      {0x09, "\\t"},   {0x0A, "\\n"},   {0x0D, "\\r"},   {0x22, "\""},    {0x5C, "\\"},
      {0x20, " "},     {0x7E, "~"},     {0x41, "A"},     {0x00, "\\x00"}, {0x1F, "\\x1f"},
      {0x7F, "\\x7f"}, {0x80, "\\x80"}, {0xFF, "\\xff"}, {0x0B, "\\x0b"},
  };
  // All the bytes are joined into one label, so the zero byte stands in the middle and must not
  // end the text early; the expected length is the 14 rows.
  std::string bytes, shown;
  for (const escape &e : escapes) {
    bytes += static_cast<char>(e.byte);
    shown += e.shown;
  }
  value label(bytes);
  EXPECT_EQ(attr_text(label.of(CKA_LABEL)), "{ CKA_LABEL = (14) \"" + shown + "\" }");
}

TEST(AttrsFormat, FormatAppendsToTheCallersBuffer) {
  value data(CKO_DATA), abc("abc");
  CK_ATTRIBUTE attrs[] = {data.of(CKA_CLASS), abc.of(CKA_LABEL), terminator};
  vessa_buffer buffer;
  // Initialised empty with no space reserved, so the first add already has to allocate.
  ASSERT_TRUE(vessa_buffer_init_null(&buffer, 0));
  vessa_buffer_add(&buffer, "object: ", -1);
  vessa_attrs_format(&buffer, attrs, -1);
  vessa_buffer_add(&buffer, "; label ", -1);
  vessa_attr_format(&buffer, &attrs[1], CKA_INVALID);
  ASSERT_TRUE(vessa_buffer_ok(&buffer));
  // Built from data and len rather than from a C string, so a stray zero byte inside the text
  // would show as a difference.
  EXPECT_EQ(std::string(static_cast<char *>(buffer.data), buffer.len),
            "object: (2) [ { CKA_CLASS = CKO_DATA }, { CKA_LABEL = (3) \"abc\" } ]"
            "; label { CKA_LABEL = (3) \"abc\" }");
  // A terminating zero is kept behind the text and is not part of len.
  EXPECT_EQ(static_cast<char *>(buffer.data)[buffer.len], '\0');
  vessa_buffer_uninit(&buffer);
}

TEST(AttrsFormat, NullArgumentsAreRefused) {
  value abc("abc");
  CK_ATTRIBUTE label = abc.of(CKA_LABEL);
  vessa_buffer buffer;
  ASSERT_TRUE(vessa_buffer_init_null(&buffer, 16));
  stderr_capture err;
  EXPECT_EQ(vessa_attr_to_string(nullptr, CKA_INVALID), nullptr);
  // A null array is refused here because two entries are asked of it; with a count of -1 the same
  // null is an empty array.
  EXPECT_EQ(vessa_attrs_to_string(nullptr, 2), nullptr);
  vessa_attr_format(nullptr, &label, CKA_INVALID);
  vessa_attr_format(&buffer, nullptr, CKA_INVALID);
  vessa_attrs_format(nullptr, &label, 1);
  vessa_attrs_format(&buffer, nullptr, 1);
  // One line for each of the six calls, in call order, each naming the function that refused. The
  // calls with two pointers are tried with each of them null in turn.
  EXPECT_EQ(err.text(),
            "vessa: 'attr != NULL' not true at vessa_attr_to_string\n"
            "vessa: 'attrs != NULL' not true at vessa_attrs_to_string\n"
            "vessa: 'buffer != NULL' not true at vessa_attr_format\n"
            "vessa: 'attr != NULL' not true at vessa_attr_format\n"
            "vessa: 'buffer != NULL' not true at vessa_attrs_format\n"
            "vessa: 'attrs != NULL' not true at vessa_attrs_format\n");
  // The refused calls wrote nothing, not even an opening bracket.
  EXPECT_EQ(buffer.len, 0u);
  vessa_buffer_uninit(&buffer);
}

TEST(AttrsFormat, FailedAllocationsGiveNull) {
  value abc("abc");
  CK_ATTRIBUTE label = abc.of(CKA_LABEL);
  {
    stderr_capture err;
    // No allocation succeeds, so even setting up the buffer fails. Each call then leaves two
    // reports: one from the buffer's own realloc and one from the function that needed it.
    failing_allocator fail(0);
    EXPECT_EQ(vessa_attr_to_string(&label, CKA_INVALID), nullptr);
    EXPECT_EQ(vessa_attrs_to_string(&label, 1), nullptr);
    EXPECT_EQ(err.text(),
              "vessa: shouldn't be reached at buffer_realloc\n"
              "vessa: shouldn't be reached at vessa_attr_to_string\n"
              "vessa: shouldn't be reached at buffer_realloc\n"
              "vessa: shouldn't be reached at vessa_attrs_to_string\n");
  }
  // The buffer set up, growing it fails part way: no text, and nothing leaks.
  value long_label(std::string(100, 'x'));
  // Two labels of 100 bytes each, so that the text outgrows the buffer's first block.
  CK_ATTRIBUTE attrs[] = {long_label.of(CKA_LABEL), long_label.of(CKA_LABEL)};
  stderr_capture err;
  // The first allocation goes through and the next fails, which moves the failure from set-up into
  // the middle of the text.
  failing_allocator fail(1);
  EXPECT_EQ(vessa_attrs_to_string(attrs, 2), nullptr);
  std::string text = err.text();
  // Only the start and the end of the reports are fixed: the first growth that fails, and the
  // steal that refuses a buffer marked as failed. The lines in between are left open, as later
  // adds may report too.
  EXPECT_TRUE(
      text.starts_with("vessa: shouldn't be reached at buffer_realloc\n"
                       "vessa: shouldn't be reached at vessa_buffer_append\n"
                       "vessa: 'at != NULL' not true at vessa_buffer_add\n"))
      << text;
  EXPECT_TRUE(text.ends_with("vessa: 'vessa_buffer_ok (buffer)' not true at vessa_buffer_steal\n"))
      << text;
}

}  // namespace
