// OpenSSL's libcrypto (3.0 or later), loaded at run time for the keys of the objects file and
// never linked: a module that holds no such key needs the C library alone, and a host without
// libcrypto can still load it.
//
// The library is opened with its own symbols first (RTLD_DEEPBIND where the C library has it),
// so that inside a host that exports another OpenSSL of its own (node does), libcrypto's inner
// calls still reach libcrypto. A sanitizer's runtime refuses that flag; its builds open the plain
// way. The functions are declared here, not taken from OpenSSL's headers, which the other
// platforms' builds lack; tests/libcrypto_test.cpp holds each declaration against the
// header where the header is there.
#ifndef VESSA_MODULE_LIBCRYPTO_H
#define VESSA_MODULE_LIBCRYPTO_H

#include <stddef.h>

// OpenSSL's types, opaque here.
struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct evp_md_st;
struct evp_md_ctx_st;
struct bignum_st;
struct bignum_ctx;
struct ec_group_st;
struct ec_point_st;
struct engine_st;
struct ossl_lib_ctx_st;
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;
typedef struct engine_st ENGINE;

// OpenSSL's constants that the module uses, with the values of its ABI.
constexpr int crypto_nid_rsa = 6;          // EVP_PKEY_RSA, NID_rsaEncryption
constexpr int crypto_nid_ec = 408;         // EVP_PKEY_EC, NID_X9_62_id_ecPublicKey
constexpr int crypto_nid_p256 = 415;       // NID_X9_62_prime256v1
constexpr int crypto_nid_p384 = 715;       // NID_secp384r1
constexpr int crypto_nid_p521 = 716;       // NID_secp521r1
constexpr int crypto_pkcs1_padding = 1;    // RSA_PKCS1_PADDING
constexpr int crypto_no_padding = 3;       // RSA_NO_PADDING
constexpr int crypto_oaep_padding = 4;     // RSA_PKCS1_OAEP_PADDING
constexpr int crypto_pss_padding = 6;      // RSA_PKCS1_PSS_PADDING
constexpr int crypto_bn_consttime = 0x04;  // BN_FLG_CONSTTIME
// point_conversion_form_t, of which the module passes only POINT_CONVERSION_UNCOMPRESSED.
enum crypto_point_form : unsigned { crypto_uncompressed = 4 };
constexpr unsigned long crypto_least_version = 0x30000000UL;

// Each function the module calls: its name and its type, in one table. The table of pointers
// below and the loader's lookups are both made from it.
#define VESSA_LIBCRYPTO_FUNCTIONS(X)                                                            \
  X(OpenSSL_version_num, unsigned long, (void))                                                 \
  X(ERR_clear_error, void, (void))                                                              \
  X(OPENSSL_cleanse, void, (void *, size_t))                                                    \
  X(CRYPTO_malloc, void *, (size_t, const char *, int))                                         \
  X(d2i_AutoPrivateKey, EVP_PKEY *, (EVP_PKEY **, const unsigned char **, long))                \
  X(d2i_PUBKEY, EVP_PKEY *, (EVP_PKEY **, const unsigned char **, long))                        \
  X(EVP_PKEY_free, void, (EVP_PKEY *))                                                          \
  X(EVP_PKEY_get_base_id, int, (const EVP_PKEY *))                                              \
  X(EVP_PKEY_get_bits, int, (const EVP_PKEY *))                                                 \
  X(EVP_PKEY_get_bn_param, int, (const EVP_PKEY *, const char *, BIGNUM **))                    \
  X(EVP_PKEY_get_utf8_string_param, int,                                                        \
    (const EVP_PKEY *, const char *, char *, size_t, size_t *))                                 \
  X(EVP_PKEY_get_octet_string_param, int,                                                       \
    (const EVP_PKEY *, const char *, unsigned char *, size_t, size_t *))                        \
  X(EVP_PKEY_CTX_new, EVP_PKEY_CTX *, (EVP_PKEY *, ENGINE *))                                   \
  X(EVP_PKEY_CTX_new_id, EVP_PKEY_CTX *, (int, ENGINE *))                                       \
  X(EVP_PKEY_CTX_free, void, (EVP_PKEY_CTX *))                                                  \
  X(EVP_PKEY_sign_init, int, (EVP_PKEY_CTX *))                                                  \
  X(EVP_PKEY_sign, int,                                                                         \
    (EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t))                 \
  X(EVP_PKEY_verify_init, int, (EVP_PKEY_CTX *))                                                \
  X(EVP_PKEY_verify, int,                                                                       \
    (EVP_PKEY_CTX *, const unsigned char *, size_t, const unsigned char *, size_t))             \
  X(EVP_PKEY_encrypt_init, int, (EVP_PKEY_CTX *))                                               \
  X(EVP_PKEY_encrypt, int,                                                                      \
    (EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t))                 \
  X(EVP_PKEY_decrypt_init, int, (EVP_PKEY_CTX *))                                               \
  X(EVP_PKEY_decrypt, int,                                                                      \
    (EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t))                 \
  X(EVP_PKEY_CTX_set_rsa_padding, int, (EVP_PKEY_CTX *, int))                                   \
  X(EVP_PKEY_CTX_set_signature_md, int, (EVP_PKEY_CTX *, const EVP_MD *))                       \
  X(EVP_PKEY_CTX_set_rsa_pss_saltlen, int, (EVP_PKEY_CTX *, int))                               \
  X(EVP_PKEY_CTX_set_rsa_mgf1_md, int, (EVP_PKEY_CTX *, const EVP_MD *))                        \
  X(EVP_PKEY_CTX_set_rsa_oaep_md, int, (EVP_PKEY_CTX *, const EVP_MD *))                        \
  X(EVP_PKEY_CTX_set0_rsa_oaep_label, int, (EVP_PKEY_CTX *, void *, int))                       \
  X(EVP_PKEY_keygen_init, int, (EVP_PKEY_CTX *))                                                \
  X(EVP_PKEY_keygen, int, (EVP_PKEY_CTX *, EVP_PKEY **))                                        \
  X(EVP_PKEY_CTX_set_rsa_keygen_bits, int, (EVP_PKEY_CTX *, int))                               \
  X(EVP_PKEY_CTX_set1_rsa_keygen_pubexp, int, (EVP_PKEY_CTX *, BIGNUM *))                       \
  X(EVP_PKEY_CTX_set_ec_paramgen_curve_nid, int, (EVP_PKEY_CTX *, int))                         \
  X(EVP_PKEY_derive_init, int, (EVP_PKEY_CTX *))                                                \
  X(EVP_PKEY_derive_set_peer, int, (EVP_PKEY_CTX *, EVP_PKEY *))                                \
  X(EVP_PKEY_derive, int, (EVP_PKEY_CTX *, unsigned char *, size_t *))                          \
  X(EVP_MD_fetch, EVP_MD *, (OSSL_LIB_CTX *, const char *, const char *))                       \
  X(EVP_sha1, const EVP_MD *, (void))                                                           \
  X(EVP_sha224, const EVP_MD *, (void))                                                         \
  X(EVP_sha256, const EVP_MD *, (void))                                                         \
  X(EVP_sha384, const EVP_MD *, (void))                                                         \
  X(EVP_sha512, const EVP_MD *, (void))                                                         \
  X(EVP_MD_CTX_new, EVP_MD_CTX *, (void))                                                       \
  X(EVP_MD_CTX_free, void, (EVP_MD_CTX *))                                                      \
  X(EVP_MD_CTX_copy_ex, int, (EVP_MD_CTX *, const EVP_MD_CTX *))                                \
  X(EVP_DigestInit_ex, int, (EVP_MD_CTX *, const EVP_MD *, ENGINE *))                           \
  X(EVP_DigestUpdate, int, (EVP_MD_CTX *, const void *, size_t))                                \
  X(EVP_DigestFinal_ex, int, (EVP_MD_CTX *, unsigned char *, unsigned int *))                   \
  X(BN_new, BIGNUM *, (void))                                                                   \
  X(BN_free, void, (BIGNUM *))                                                                  \
  X(BN_clear_free, void, (BIGNUM *))                                                            \
  X(BN_set_flags, void, (BIGNUM *, int))                                                        \
  X(BN_bin2bn, BIGNUM *, (const unsigned char *, int, BIGNUM *))                                \
  X(BN_bn2binpad, int, (const BIGNUM *, unsigned char *, int))                                  \
  X(BN_num_bits, int, (const BIGNUM *))                                                         \
  X(BN_is_zero, int, (const BIGNUM *))                                                          \
  X(BN_cmp, int, (const BIGNUM *, const BIGNUM *))                                              \
  X(BN_CTX_new, BN_CTX *, (void))                                                               \
  X(BN_CTX_free, void, (BN_CTX *))                                                              \
  X(BN_nnmod, int, (BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *))                        \
  X(BN_mod_mul, int, (BIGNUM *, const BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *))      \
  X(BN_mod_add, int, (BIGNUM *, const BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *))      \
  X(EC_GROUP_new_by_curve_name, EC_GROUP *, (int))                                              \
  X(EC_GROUP_free, void, (EC_GROUP *))                                                          \
  X(EC_GROUP_get0_order, const BIGNUM *, (const EC_GROUP *))                                    \
  X(EC_POINT_new, EC_POINT *, (const EC_GROUP *))                                               \
  X(EC_POINT_free, void, (EC_POINT *))                                                          \
  X(EC_POINT_mul, int,                                                                          \
    (const EC_GROUP *, EC_POINT *, const BIGNUM *, const EC_POINT *, const BIGNUM *, BN_CTX *)) \
  X(EC_POINT_get_affine_coordinates, int,                                                       \
    (const EC_GROUP *, const EC_POINT *, BIGNUM *, BIGNUM *, BN_CTX *))                         \
  X(EC_POINT_oct2point, int,                                                                    \
    (const EC_GROUP *, EC_POINT *, const unsigned char *, size_t, BN_CTX *))                    \
  X(EC_POINT_point2oct, size_t,                                                                 \
    (const EC_GROUP *, const EC_POINT *, crypto_point_form, unsigned char *, size_t, BN_CTX *))

struct crypto_api {
#define VESSA_LIBCRYPTO_POINTER(name, result, params) result(*name) params;
  VESSA_LIBCRYPTO_FUNCTIONS(VESSA_LIBCRYPTO_POINTER)
#undef VESSA_LIBCRYPTO_POINTER
};

// The loaded library's functions; valid once crypto_load succeeded, and until the process ends
// (libcrypto pins itself in memory, so it is never closed).
extern crypto_api crypto;

// SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, fetched once when the library is loaded: a
// digest started with one of these looks nothing up, where EVP_sha256()'s looks the algorithm
// up at every start. Kept for the process's life.
extern const EVP_MD *crypto_sha[5];

// Loads libcrypto.so.3 once; later calls answer as the first did. False, with one line in why
// naming the library and the reason (not found, a function missing, a version too old), when it
// cannot be used. Thread-safe.
bool crypto_load(char *why, size_t why_size) noexcept;

// Wipes length bytes at bytes (OPENSSL_cleanse: not optimised away); once crypto_load succeeded.
void crypto_cleanse(void *bytes, size_t length) noexcept;

#endif  // VESSA_MODULE_LIBCRYPTO_H
