// The declarations of libcrypto's functions held against OpenSSL's own headers, and the loader
// through them: a declaration that drifted from the library's would pass the module's build and
// fail at run time, inside a consumer.
#include "libcrypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <type_traits>

#include "support.h"

namespace {

// The module's declaration of each function, beside the header's; point2oct's form is the
// header's enum, which the module passes as an unsigned of the same size.
template <typename Ours, typename Theirs>
constexpr bool same_function = std::is_same_v<Ours, Theirs>;
#define VESSA_LIBCRYPTO_SAME(name, result, params)                    \
  static_assert(same_function<result(*) params, decltype(&::name)> || \
                    std::string_view(#name) == "EC_POINT_point2oct",  \
                "libcrypto.h declares " #name " unlike OpenSSL's headers");
VESSA_LIBCRYPTO_FUNCTIONS(VESSA_LIBCRYPTO_SAME)
#undef VESSA_LIBCRYPTO_SAME
static_assert(std::is_same_v<decltype(&::EC_POINT_point2oct),
                             size_t (*)(const EC_GROUP *, const EC_POINT *, point_conversion_form_t,
                                        unsigned char *, size_t, BN_CTX *)> &&
              sizeof(point_conversion_form_t) == sizeof(crypto_point_form) &&
              crypto_uncompressed == static_cast<int>(POINT_CONVERSION_UNCOMPRESSED));
static_assert(crypto_nid_rsa == EVP_PKEY_RSA && crypto_nid_ec == EVP_PKEY_EC &&
              crypto_nid_p256 == NID_X9_62_prime256v1 && crypto_nid_p384 == NID_secp384r1 &&
              crypto_nid_p521 == NID_secp521r1);
static_assert(crypto_pkcs1_padding == RSA_PKCS1_PADDING && crypto_no_padding == RSA_NO_PADDING &&
              crypto_oaep_padding == RSA_PKCS1_OAEP_PADDING &&
              crypto_pss_padding == RSA_PKCS1_PSS_PADDING &&
              crypto_bn_consttime == BN_FLG_CONSTTIME);

}  // namespace

// The library loads once, answers the same later, and its digests come fetched.
TEST(Libcrypto, LoadsOnceWithItsDigests) {
  if (const char *why = libcrypto_skip_reason()) GTEST_SKIP() << why;
  char why[256] = "";
  ASSERT_TRUE(crypto_load(why, sizeof why)) << why;
  EXPECT_TRUE(crypto_load(why, sizeof why));
  EXPECT_GE(crypto.OpenSSL_version_num(), crypto_least_version);
  const size_t sizes[] = {20, 28, 32, 48, 64};
  for (int i = 0; i < 5; i++) {
    ASSERT_NE(crypto_sha[i], nullptr);
    unsigned char digest[64];
    unsigned int length = 0;
    EVP_MD_CTX *md = crypto.EVP_MD_CTX_new();
    ASSERT_EQ(crypto.EVP_DigestInit_ex(md, crypto_sha[i], nullptr), 1);
    ASSERT_EQ(crypto.EVP_DigestFinal_ex(md, digest, &length), 1);
    crypto.EVP_MD_CTX_free(md);
    EXPECT_EQ(length, sizes[i]);
  }
}
