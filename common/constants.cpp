// The constant name tables and the lookups over them.
//
// Every row is built from the declared constant itself, so a row's name and value cannot
// disagree; the checks after the tables prove at compile time that each table is sorted by
// unsigned value (which the binary search needs), holds no value twice and ends with its
// terminator.

#include "constants.h"

#include <stdlib.h>

#include "debug.h"

// One row per line reads best in the tables.
// clang-format off
// The row for constant c: its name as written and its declared value, then its nicks.
#define ROW(c, ...) {c, #c, {__VA_ARGS__}}
// A certificate category's name is also its one nick.
#define CATEGORY(c, text) {c, text, {text}}
#define END {CKA_INVALID, nullptr, {}}

extern "C" {

// constexpr, so that the checks below can read the very arrays the lookups search.
constexpr vessa_constant_entry vessa_constant_types[] = {
    ROW(CKA_CLASS, "class"),
    ROW(CKA_TOKEN, "token"),
    ROW(CKA_PRIVATE, "private"),
    ROW(CKA_LABEL, "label"),
    ROW(CKA_APPLICATION, "application"),
    ROW(CKA_VALUE, "value"),
    ROW(CKA_OBJECT_ID, "object-id"),
    ROW(CKA_CERTIFICATE_TYPE, "certificate-type"),
    ROW(CKA_ISSUER, "issuer"),
    ROW(CKA_SERIAL_NUMBER, "serial-number"),
    ROW(CKA_AC_ISSUER, "ac-issuer"),
    ROW(CKA_OWNER, "owner"),
    ROW(CKA_ATTR_TYPES, "attr-types"),
    ROW(CKA_TRUSTED, "trusted"),
    ROW(CKA_CERTIFICATE_CATEGORY, "certificate-category"),
    ROW(CKA_JAVA_MIDP_SECURITY_DOMAIN, "java-midp-security-domain"),
    ROW(CKA_URL, "url"),
    ROW(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, "hash-of-subject-public-key"),
    ROW(CKA_HASH_OF_ISSUER_PUBLIC_KEY, "hash-of-issuer-public-key"),
    ROW(CKA_CHECK_VALUE, "check-value"),
    ROW(CKA_KEY_TYPE, "key-type"),
    ROW(CKA_SUBJECT, "subject"),
    ROW(CKA_ID, "id"),
    ROW(CKA_SENSITIVE, "sensitive"),
    ROW(CKA_ENCRYPT, "encrypt"),
    ROW(CKA_DECRYPT, "decrypt"),
    ROW(CKA_WRAP, "wrap"),
    ROW(CKA_UNWRAP, "unwrap"),
    ROW(CKA_SIGN, "sign"),
    ROW(CKA_SIGN_RECOVER, "sign-recover"),
    ROW(CKA_VERIFY, "verify"),
    ROW(CKA_VERIFY_RECOVER, "recover"),
    ROW(CKA_DERIVE, "derive"),
    ROW(CKA_START_DATE, "start-date"),
    ROW(CKA_END_DATE, "end-date"),
    ROW(CKA_MODULUS, "modulus"),
    ROW(CKA_MODULUS_BITS, "modulus-bits"),
    ROW(CKA_PUBLIC_EXPONENT, "public-exponent"),
    ROW(CKA_PRIVATE_EXPONENT, "private-exponent"),
    ROW(CKA_PRIME_1, "prime-1"),
    ROW(CKA_PRIME_2, "prime-2"),
    ROW(CKA_EXPONENT_1, "exponent-1"),
    ROW(CKA_EXPONENT_2, "exponent-2"),
    ROW(CKA_COEFFICIENT, "coefficient"),
    ROW(CKA_PUBLIC_KEY_INFO, "public-key-info", "x-public-key-info"),
    ROW(CKA_PRIME, "prime"),
    ROW(CKA_SUBPRIME, "subprime"),
    ROW(CKA_BASE, "base"),
    ROW(CKA_PRIME_BITS, "prime-bits"),
    ROW(CKA_SUB_PRIME_BITS, "subprime-bits"),
    ROW(CKA_VALUE_BITS, "value-bits"),
    ROW(CKA_VALUE_LEN, "value-len"),
    ROW(CKA_EXTRACTABLE, "extractable"),
    ROW(CKA_LOCAL, "local"),
    ROW(CKA_NEVER_EXTRACTABLE, "never-extractable"),
    ROW(CKA_ALWAYS_SENSITIVE, "always-sensitive"),
    ROW(CKA_KEY_GEN_MECHANISM, "key-gen-mechanism"),
    ROW(CKA_MODIFIABLE, "modifiable"),
    ROW(CKA_ECDSA_PARAMS, "ecdsa-params"),
    ROW(CKA_EC_POINT, "ec-point"),
    ROW(CKA_SECONDARY_AUTH, "secondary-auth"),
    ROW(CKA_AUTH_PIN_FLAGS, "auth-pin-flags"),
    ROW(CKA_ALWAYS_AUTHENTICATE, "always-authenticate"),
    ROW(CKA_WRAP_WITH_TRUSTED, "wrap-with-trusted"),
    ROW(CKA_HW_FEATURE_TYPE, "hw-feature-type"),
    ROW(CKA_RESET_ON_INIT, "reset-on-init"),
    ROW(CKA_HAS_RESET, "has-reset"),
    ROW(CKA_PIXEL_X, "pixel-x"),
    ROW(CKA_PIXEL_Y, "pixel-y"),
    ROW(CKA_RESOLUTION, "resolution"),
    ROW(CKA_CHAR_ROWS, "char-rows"),
    ROW(CKA_CHAR_COLUMNS, "char-columns"),
    ROW(CKA_COLOR, "color"),
    ROW(CKA_BITS_PER_PIXEL, "bits-per-pixel"),
    ROW(CKA_CHAR_SETS, "char-sets"),
    ROW(CKA_ENCODING_METHODS, "encoding-methods"),
    ROW(CKA_MIME_TYPES, "mime-types"),
    ROW(CKA_MECHANISM_TYPE, "mechanism-type"),
    ROW(CKA_REQUIRED_CMS_ATTRIBUTES, "required-cms-attributes"),
    ROW(CKA_DEFAULT_CMS_ATTRIBUTES, "default-cms-attributes"),
    ROW(CKA_SUPPORTED_CMS_ATTRIBUTES, "supported-cms-attributes"),
    ROW(CKA_WRAP_TEMPLATE, "wrap-template"),
    ROW(CKA_UNWRAP_TEMPLATE, "unwrap-template"),
    ROW(CKA_ALLOWED_MECHANISMS, "allowed-mechanisms"),
    // Vendor values sort after every standard one. CKA_CERT_SHA1_HASH and CKA_CERT_MD5_HASH
    // (0xCE5363B4, 0xCE5363B5) come after the CKA_TRUST_ rows, not before them.
    ROW(CKA_NSS_URL, "nss-url"),
    ROW(CKA_NSS_EMAIL, "nss-email"),
    ROW(CKA_NSS_SMIME_INFO, "nss-smime-constant"),
    ROW(CKA_NSS_SMIME_TIMESTAMP, "nss-smime-timestamp"),
    ROW(CKA_NSS_PKCS8_SALT, "nss-pkcs8-salt"),
    ROW(CKA_NSS_PASSWORD_CHECK, "nss-password-check"),
    ROW(CKA_NSS_EXPIRES, "nss-expires"),
    ROW(CKA_NSS_KRL, "nss-krl"),
    ROW(CKA_NSS_PQG_COUNTER, "nss-pqg-counter"),
    ROW(CKA_NSS_PQG_SEED, "nss-pqg-seed"),
    ROW(CKA_NSS_PQG_H, "nss-pqg-h"),
    ROW(CKA_NSS_PQG_SEED_BITS, "nss-pqg-seed-bits"),
    ROW(CKA_NSS_MODULE_SPEC, "nss-module-spec"),
    ROW(CKA_NSS_MOZILLA_CA_POLICY, "nss-mozilla-ca-policy"),
    ROW(CKA_NSS_SERVER_DISTRUST_AFTER, "nss-server-distrust-after"),
    ROW(CKA_NSS_EMAIL_DISTRUST_AFTER, "nss-email-distrust-after"),
    ROW(CKA_TRUST_DIGITAL_SIGNATURE, "trust-digital-signature"),
    ROW(CKA_TRUST_NON_REPUDIATION, "trust-non-repudiation"),
    ROW(CKA_TRUST_KEY_ENCIPHERMENT, "trust-key-encipherment"),
    ROW(CKA_TRUST_DATA_ENCIPHERMENT, "trust-data-encipherment"),
    ROW(CKA_TRUST_KEY_AGREEMENT, "trust-key-agreement"),
    ROW(CKA_TRUST_KEY_CERT_SIGN, "trust-key-cert-sign"),
    ROW(CKA_TRUST_CRL_SIGN, "trust-crl-sign"),
    ROW(CKA_TRUST_SERVER_AUTH, "trust-server-auth"),
    ROW(CKA_TRUST_CLIENT_AUTH, "trust-client-auth"),
    ROW(CKA_TRUST_CODE_SIGNING, "trust-code-signing"),
    ROW(CKA_TRUST_EMAIL_PROTECTION, "trust-email-protection"),
    ROW(CKA_TRUST_IPSEC_END_SYSTEM, "trust-ipsec-end-system"),
    ROW(CKA_TRUST_IPSEC_TUNNEL, "trust-ipsec-tunnel"),
    ROW(CKA_TRUST_IPSEC_USER, "trust-ipsec-user"),
    ROW(CKA_TRUST_TIME_STAMPING, "trust-time-stamping"),
    ROW(CKA_TRUST_STEP_UP_APPROVED, "trust-step-up-approved"),
    ROW(CKA_CERT_SHA1_HASH, "cert-sha1-hash"),
    ROW(CKA_CERT_MD5_HASH, "cert-md5-hash"),
    ROW(CKA_X_ASSERTION_TYPE, "x-assertion-type"),
    ROW(CKA_X_CERTIFICATE_VALUE, "x-certificate-value"),
    ROW(CKA_X_PURPOSE, "x-purpose"),
    ROW(CKA_X_PEER, "x-peer"),
    ROW(CKA_X_DISTRUSTED, "x-distrusted"),
    ROW(CKA_X_CRITICAL, "x-critical"),
    END,
};
constexpr vessa_constant_entry vessa_constant_classes[] = {
    ROW(CKO_DATA, "data"),
    ROW(CKO_CERTIFICATE, "certificate"),
    ROW(CKO_PUBLIC_KEY, "public-key"),
    ROW(CKO_PRIVATE_KEY, "private-key"),
    ROW(CKO_SECRET_KEY, "secret-key"),
    ROW(CKO_HW_FEATURE, "hw-feature"),
    ROW(CKO_DOMAIN_PARAMETERS, "domain-parameters"),
    ROW(CKO_MECHANISM, "mechanism"),
    ROW(CKO_NSS_CRL, "nss-crl"),
    ROW(CKO_NSS_SMIME, "nss-smime"),
    ROW(CKO_NSS_TRUST, "nss-trust"),
    ROW(CKO_NSS_BUILTIN_ROOT_LIST, "nss-builtin-root-list"),
    ROW(CKO_NSS_NEWSLOT, "nss-newslot"),
    ROW(CKO_NSS_DELSLOT, "nss-delslot"),
    ROW(CKO_X_TRUST_ASSERTION, "x-trust-assertion"),
    ROW(CKO_X_CERTIFICATE_EXTENSION, "x-certificate-extension"),
    END,
};
constexpr vessa_constant_entry vessa_constant_trusts[] = {
    ROW(CKT_NSS_TRUSTED, "nss-trusted"),
    ROW(CKT_NSS_TRUSTED_DELEGATOR, "nss-trusted-delegator"),
    ROW(CKT_NSS_MUST_VERIFY_TRUST, "nss-must-verify-trust"),
    ROW(CKT_NSS_TRUST_UNKNOWN, "nss-trust-unknown"),
    ROW(CKT_NSS_NOT_TRUSTED, "nss-not-trusted"),
    ROW(CKT_NSS_VALID_DELEGATOR, "nss-valid-delegator"),
    END,
};
constexpr vessa_constant_entry vessa_constant_certs[] = {
    ROW(CKC_X_509, "x-509"),
    ROW(CKC_X_509_ATTR_CERT, "x-509-attr-cert"),
    ROW(CKC_WTLS, "wtls"),
    END,
};
constexpr vessa_constant_entry vessa_constant_keys[] = {
    ROW(CKK_RSA, "rsa"),
    ROW(CKK_DSA, "dsa"),
    ROW(CKK_DH, "dh"),
    ROW(CKK_EC, "ec"),
    ROW(CKK_X9_42_DH, "x9-42-dh"),
    ROW(CKK_KEA, "kea"),
    ROW(CKK_GENERIC_SECRET, "generic-secret"),
    ROW(CKK_RC2, "rc2"),
    ROW(CKK_RC4, "rc4"),
    ROW(CKK_DES, "des"),
    ROW(CKK_DES2, "des2"),
    ROW(CKK_DES3, "des3"),
    ROW(CKK_CAST, "cast"),
    ROW(CKK_CAST3, "cast3"),
    ROW(CKK_CAST128, "cast128"),
    ROW(CKK_RC5, "rc5"),
    ROW(CKK_IDEA, "idea"),
    ROW(CKK_SKIPJACK, "skipjack"),
    ROW(CKK_BATON, "baton"),
    ROW(CKK_JUNIPER, "juniper"),
    ROW(CKK_CDMF, "cdmf"),
    ROW(CKK_AES, "aes"),
    ROW(CKK_BLOWFISH, "blowfish"),
    ROW(CKK_TWOFISH, "twofish"),
    ROW(CKK_NSS_PKCS8, "nss-pkcs8"),
    END,
};
constexpr vessa_constant_entry vessa_constant_asserts[] = {
    ROW(CKT_X_DISTRUSTED_CERTIFICATE, "x-distrusted-certificate"),
    ROW(CKT_X_PINNED_CERTIFICATE, "x-pinned-certificate"),
    ROW(CKT_X_ANCHORED_CERTIFICATE, "x-anchored-certificate"),
    END,
};
constexpr vessa_constant_entry vessa_constant_categories[] = {
    CATEGORY(CK_CERTIFICATE_CATEGORY_UNSPECIFIED, "unspecified"),
    CATEGORY(CK_CERTIFICATE_CATEGORY_TOKEN_USER, "token-user"),
    CATEGORY(CK_CERTIFICATE_CATEGORY_AUTHORITY, "authority"),
    CATEGORY(CK_CERTIFICATE_CATEGORY_OTHER_ENTITY, "other-entry"),
    END,
};
constexpr vessa_constant_entry vessa_constant_mechanisms[] = {
    ROW(CKM_RSA_PKCS_KEY_PAIR_GEN, "rsa-pkcs-key-pair-gen"),
    ROW(CKM_RSA_PKCS, "rsa-pkcs"),
    ROW(CKM_RSA_9796, "rsa-9796"),
    ROW(CKM_RSA_X_509, "rsa-x-509"),
    ROW(CKM_MD2_RSA_PKCS, "md2-rsa-pkcs"),
    ROW(CKM_MD5_RSA_PKCS, "md5-rsa-pkcs"),
    ROW(CKM_SHA1_RSA_PKCS, "sha1-rsa-pkcs"),
    ROW(CKM_RIPEMD128_RSA_PKCS, "ripemd128-rsa-pkcs"),
    ROW(CKM_RIPEMD160_RSA_PKCS, "ripemd160-rsa-pkcs"),
    ROW(CKM_RSA_PKCS_OAEP, "rsa-pkcs-oaep"),
    ROW(CKM_RSA_X9_31_KEY_PAIR_GEN, "rsa-x9-31-key-pair-gen"),
    ROW(CKM_RSA_X9_31, "rsa-x9-31"),
    ROW(CKM_SHA1_RSA_X9_31, "sha1-rsa-x9-31"),
    ROW(CKM_RSA_PKCS_PSS, "rsa-pkcs-pss"),
    ROW(CKM_SHA1_RSA_PKCS_PSS, "sha1-rsa-pkcs-pss"),
    ROW(CKM_DSA_KEY_PAIR_GEN, "dsa-key-pair-gen"),
    ROW(CKM_DSA),
    ROW(CKM_DSA_SHA1, "dsa-sha1"),
    ROW(CKM_DH_PKCS_KEY_PAIR_GEN, "dh-pkcs-key-pair-gen"),
    ROW(CKM_DH_PKCS_DERIVE, "dh-pkcs-derive"),
    ROW(CKM_X9_42_DH_KEY_PAIR_GEN, "x9-42-dh-key-pair-gen"),
    ROW(CKM_X9_42_DH_DERIVE, "x9-42-dh-derive"),
    ROW(CKM_X9_42_DH_HYBRID_DERIVE, "x9-42-dh-hybrid-derive"),
    ROW(CKM_X9_42_MQV_DERIVE, "x9-42-mqv-derive"),
    ROW(CKM_SHA256_RSA_PKCS, "sha256-rsa-pkcs"),
    ROW(CKM_SHA384_RSA_PKCS, "sha384-rsa-pkcs"),
    ROW(CKM_SHA512_RSA_PKCS, "sha512-rsa-pkcs"),
    ROW(CKM_SHA256_RSA_PKCS_PSS, "sha256-rsa-pkcs-pss"),
    ROW(CKM_SHA384_RSA_PKCS_PSS, "sha384-rsa-pkcs-pss"),
    ROW(CKM_SHA512_RSA_PKCS_PSS, "sha512-rsa-pkcs-pss"),
    ROW(CKM_RC2_KEY_GEN, "rc2-key-gen"),
    ROW(CKM_RC2_ECB, "rc2-ecb"),
    ROW(CKM_RC2_CBC, "rc2-cbc"),
    ROW(CKM_RC2_MAC, "rc2-mac"),
    ROW(CKM_RC2_MAC_GENERAL, "rc2-mac-general"),
    ROW(CKM_RC2_CBC_PAD, "rc2-cbc-pad"),
    ROW(CKM_RC4_KEY_GEN, "rc4-key-gen"),
    ROW(CKM_RC4),
    ROW(CKM_DES_KEY_GEN, "des-key-gen"),
    ROW(CKM_DES_ECB, "des-ecb"),
    ROW(CKM_DES_CBC, "des-cbc"),
    ROW(CKM_DES_MAC, "des-mac"),
    ROW(CKM_DES_MAC_GENERAL, "des-mac-general"),
    ROW(CKM_DES_CBC_PAD, "des-cbc-pad"),
    ROW(CKM_DES2_KEY_GEN, "des2-key-gen"),
    ROW(CKM_DES3_KEY_GEN, "des3-key-gen"),
    ROW(CKM_DES3_ECB, "des3-ecb"),
    ROW(CKM_DES3_CBC, "des3-cbc"),
    ROW(CKM_DES3_MAC, "des3-mac"),
    ROW(CKM_DES3_MAC_GENERAL, "des3-mac-general"),
    ROW(CKM_DES3_CBC_PAD, "des3-cbc-pad"),
    ROW(CKM_CDMF_KEY_GEN, "cdmf-key-gen"),
    ROW(CKM_CDMF_ECB, "cdmf-ecb"),
    ROW(CKM_CDMF_CBC, "cdmf-cbc"),
    ROW(CKM_CDMF_MAC, "cdmf-mac"),
    ROW(CKM_CDMF_MAC_GENERAL, "cdmf-mac-general"),
    ROW(CKM_CDMF_CBC_PAD, "cdmf-cbc-pad"),
    ROW(CKM_DES_OFB64, "des-ofb64"),
    ROW(CKM_DES_OFB8, "des-ofb8"),
    ROW(CKM_DES_CFB64, "des-cfb64"),
    ROW(CKM_DES_CFB8, "des-cfb8"),
    ROW(CKM_MD2, "md2"),
    ROW(CKM_MD2_HMAC, "md2-hmac"),
    ROW(CKM_MD2_HMAC_GENERAL, "md2-hmac-general"),
    ROW(CKM_MD5, "md5"),
    ROW(CKM_MD5_HMAC, "md5-hmac"),
    ROW(CKM_MD5_HMAC_GENERAL, "md5-hmac-general"),
    ROW(CKM_SHA_1, "sha-1"),
    ROW(CKM_SHA_1_HMAC, "sha-1-hmac"),
    ROW(CKM_SHA_1_HMAC_GENERAL, "sha-1-hmac-general"),
    ROW(CKM_RIPEMD128, "ripemd128"),
    ROW(CKM_RIPEMD128_HMAC, "ripemd128-hmac"),
    ROW(CKM_RIPEMD128_HMAC_GENERAL, "ripemd128-hmac-general"),
    ROW(CKM_RIPEMD160, "ripemd160"),
    ROW(CKM_RIPEMD160_HMAC, "ripemd160-hmac"),
    ROW(CKM_RIPEMD160_HMAC_GENERAL, "ripemd160-hmac-general"),
    ROW(CKM_SHA256, "sha256"),
    ROW(CKM_SHA256_HMAC, "sha256-hmac"),
    ROW(CKM_SHA256_HMAC_GENERAL, "sha256-hmac-general"),
    ROW(CKM_SHA384, "sha384"),
    ROW(CKM_SHA384_HMAC, "sha384-hmac"),
    ROW(CKM_SHA384_HMAC_GENERAL, "sha384-hmac-general"),
    ROW(CKM_SHA512, "sha512"),
    ROW(CKM_SHA512_HMAC, "sha512-hmac"),
    ROW(CKM_SHA512_HMAC_GENERAL, "sha512-hmac-general"),
    ROW(CKM_CAST_KEY_GEN, "cast-key-gen"),
    ROW(CKM_CAST_ECB, "cast-ecb"),
    ROW(CKM_CAST_CBC, "cast-cbc"),
    ROW(CKM_CAST_MAC, "cast-mac"),
    ROW(CKM_CAST_MAC_GENERAL, "cast-mac-general"),
    ROW(CKM_CAST_CBC_PAD, "cast-cbc-pad"),
    ROW(CKM_CAST3_KEY_GEN, "cast3-key-gen"),
    ROW(CKM_CAST3_ECB, "cast3-ecb"),
    ROW(CKM_CAST3_CBC, "cast3-cbc"),
    ROW(CKM_CAST3_MAC, "cast3-mac"),
    ROW(CKM_CAST3_MAC_GENERAL, "cast3-mac-general"),
    ROW(CKM_CAST3_CBC_PAD, "cast3-cbc-pad"),
    ROW(CKM_CAST5_KEY_GEN, "cast5-key-gen"),
    ROW(CKM_CAST5_ECB, "cast5-ecb"),
    ROW(CKM_CAST5_CBC, "cast5-cbc"),
    ROW(CKM_CAST5_MAC, "cast5-mac"),
    ROW(CKM_CAST5_MAC_GENERAL, "cast5-mac-general"),
    ROW(CKM_CAST5_CBC_PAD, "cast5-cbc-pad"),
    ROW(CKM_RC5_KEY_GEN, "rc5-key-gen"),
    ROW(CKM_RC5_ECB, "rc5-ecb"),
    ROW(CKM_RC5_CBC, "rc5-cbc"),
    ROW(CKM_RC5_MAC, "rc5-mac"),
    ROW(CKM_RC5_MAC_GENERAL, "rc5-mac-general"),
    ROW(CKM_RC5_CBC_PAD, "rc5-cbc-pad"),
    ROW(CKM_IDEA_KEY_GEN, "idea-key-gen"),
    ROW(CKM_IDEA_ECB, "idea-ecb"),
    ROW(CKM_IDEA_CBC, "idea-cbc"),
    ROW(CKM_IDEA_MAC, "idea-mac"),
    ROW(CKM_IDEA_MAC_GENERAL, "idea-mac-general"),
    ROW(CKM_IDEA_CBC_PAD, "idea-cbc-pad"),
    ROW(CKM_GENERIC_SECRET_KEY_GEN, "generic-secret-key-gen"),
    ROW(CKM_CONCATENATE_BASE_AND_KEY, "concatenate-base-and-key"),
    ROW(CKM_CONCATENATE_BASE_AND_DATA, "concatenate-base-and-data"),
    ROW(CKM_CONCATENATE_DATA_AND_BASE, "concatenate-data-and-base"),
    ROW(CKM_XOR_BASE_AND_DATA, "xor-base-and-data"),
    ROW(CKM_EXTRACT_KEY_FROM_KEY, "extract-key-from-key"),
    ROW(CKM_SSL3_PRE_MASTER_KEY_GEN, "ssl3-pre-master-key-gen"),
    ROW(CKM_SSL3_MASTER_KEY_DERIVE, "ssl3-master-key-derive"),
    ROW(CKM_SSL3_KEY_AND_MAC_DERIVE, "ssl3-key-and-mac-derive"),
    ROW(CKM_SSL3_MASTER_KEY_DERIVE_DH, "ssl3-master-key-derive-dh"),
    ROW(CKM_TLS_PRE_MASTER_KEY_GEN, "tls-pre-master-key-gen"),
    ROW(CKM_TLS_MASTER_KEY_DERIVE, "tls-master-key-derive"),
    ROW(CKM_TLS_KEY_AND_MAC_DERIVE, "tls-key-and-mac-derive"),
    ROW(CKM_TLS_MASTER_KEY_DERIVE_DH, "tls-master-key-derive-dh"),
    ROW(CKM_SSL3_MD5_MAC, "ssl3-md5-mac"),
    ROW(CKM_SSL3_SHA1_MAC, "ssl3-sha1-mac"),
    ROW(CKM_MD5_KEY_DERIVATION, "md5-key-derivation"),
    ROW(CKM_MD2_KEY_DERIVATION, "md2-key-derivation"),
    ROW(CKM_SHA1_KEY_DERIVATION, "sha1-key-derivation"),
    ROW(CKM_SHA256_KEY_DERIVATION, "sha256-key-derivation"),
    ROW(CKM_SHA384_KEY_DERIVATION, "sha384-key-derivation"),
    ROW(CKM_SHA512_KEY_DERIVATION, "sha512-key-derivation"),
    ROW(CKM_PBE_MD2_DES_CBC, "pbe-md2-des-cbc"),
    ROW(CKM_PBE_MD5_DES_CBC, "pbe-md5-des-cbc"),
    ROW(CKM_PBE_MD5_CAST_CBC, "pbe-md5-cast-cbc"),
    ROW(CKM_PBE_MD5_CAST3_CBC, "pbe-md5-cast3-cbc"),
    ROW(CKM_PBE_MD5_CAST5_CBC, "pbe-md5-cast5-cbc"),
    ROW(CKM_PBE_SHA1_CAST5_CBC, "pbe-sha1-cast5-cbc"),
    ROW(CKM_PBE_SHA1_RC4_128, "pbe-sha1-rc4-128"),
    ROW(CKM_PBE_SHA1_RC4_40, "pbe-sha1-rc4-40"),
    ROW(CKM_PBE_SHA1_DES3_EDE_CBC, "pbe-sha1-des3-ede-cbc"),
    ROW(CKM_PBE_SHA1_DES2_EDE_CBC, "pbe-sha1-des2-ede-cbc"),
    ROW(CKM_PBE_SHA1_RC2_128_CBC, "pbe-sha1-rc2-128-cbc"),
    ROW(CKM_PBE_SHA1_RC2_40_CBC, "pbe-sha1-rc2-40-cbc"),
    ROW(CKM_PKCS5_PBKD2, "pkcs5-pbkd2"),
    ROW(CKM_PBA_SHA1_WITH_SHA1_HMAC, "pba-sha1-with-sha1-hmac"),
    ROW(CKM_WTLS_PRE_MASTER_KEY_GEN, "wtls-pre-master-key-gen"),
    ROW(CKM_WTLS_MASTER_KEY_DERIVE, "wtls-master-key-derive"),
    ROW(CKM_WTLS_MASTER_KEY_DERIVE_DH_ECC, "wtls-master-key-derive-dh-ecc"),
    ROW(CKM_WTLS_PRF, "wtls-prf"),
    ROW(CKM_WTLS_SERVER_KEY_AND_MAC_DERIVE, "wtls-server-key-and-mac-derive"),
    ROW(CKM_WTLS_CLIENT_KEY_AND_MAC_DERIVE, "wtls-client-key-and-mac-derive"),
    ROW(CKM_KEY_WRAP_LYNKS, "key-wrap-lynks"),
    ROW(CKM_KEY_WRAP_SET_OAEP, "key-wrap-set-oaep"),
    ROW(CKM_CMS_SIG, "cms-sig"),
    ROW(CKM_SKIPJACK_KEY_GEN, "skipjack-key-gen"),
    ROW(CKM_SKIPJACK_ECB64, "skipjack-ecb64"),
    ROW(CKM_SKIPJACK_CBC64, "skipjack-cbc64"),
    ROW(CKM_SKIPJACK_OFB64, "skipjack-ofb64"),
    ROW(CKM_SKIPJACK_CFB64, "skipjack-cfb64"),
    ROW(CKM_SKIPJACK_CFB32, "skipjack-cfb32"),
    ROW(CKM_SKIPJACK_CFB16, "skipjack-cfb16"),
    ROW(CKM_SKIPJACK_CFB8, "skipjack-cfb8"),
    ROW(CKM_SKIPJACK_WRAP, "skipjack-wrap"),
    ROW(CKM_SKIPJACK_PRIVATE_WRAP, "skipjack-private-wrap"),
    ROW(CKM_SKIPJACK_RELAYX, "skipjack-relayx"),
    ROW(CKM_KEA_KEY_PAIR_GEN, "kea-key-pair-gen"),
    ROW(CKM_KEA_KEY_DERIVE, "kea-key-derive"),
    ROW(CKM_FORTEZZA_TIMESTAMP, "fortezza-timestamp"),
    ROW(CKM_BATON_KEY_GEN, "baton-key-gen"),
    ROW(CKM_BATON_ECB128, "baton-ecb128"),
    ROW(CKM_BATON_ECB96, "baton-ecb96"),
    ROW(CKM_BATON_CBC128, "baton-cbc128"),
    ROW(CKM_BATON_COUNTER, "baton-counter"),
    ROW(CKM_BATON_SHUFFLE, "baton-shuffle"),
    ROW(CKM_BATON_WRAP, "baton-wrap"),
    ROW(CKM_ECDSA_KEY_PAIR_GEN, "ecdsa-key-pair-gen"),
    ROW(CKM_ECDSA, "ecdsa"),
    ROW(CKM_ECDSA_SHA1, "ecdsa-sha1"),
    ROW(CKM_ECDH1_DERIVE, "ecdh1-derive"),
    ROW(CKM_ECDH1_COFACTOR_DERIVE, "ecdh1-cofactor-derive"),
    ROW(CKM_ECMQV_DERIVE, "ecmqv-derive"),
    ROW(CKM_JUNIPER_KEY_GEN, "juniper-key-gen"),
    ROW(CKM_JUNIPER_ECB128, "juniper-ecb128"),
    ROW(CKM_JUNIPER_CBC128, "juniper-cbc128"),
    ROW(CKM_JUNIPER_COUNTER, "juniper-counter"),
    ROW(CKM_JUNIPER_SHUFFLE, "juniper-shuffle"),
    ROW(CKM_JUNIPER_WRAP, "juniper-wrap"),
    ROW(CKM_FASTHASH, "fasthash"),
    ROW(CKM_AES_KEY_GEN, "aes-key-gen"),
    ROW(CKM_AES_ECB, "aes-ecb"),
    ROW(CKM_AES_CBC, "aes-cbc"),
    ROW(CKM_AES_MAC, "aes-mac"),
    ROW(CKM_AES_MAC_GENERAL, "aes-mac-general"),
    ROW(CKM_AES_CBC_PAD, "aes-cbc-pad"),
    ROW(CKM_BLOWFISH_KEY_GEN, "blowfish-key-gen"),
    ROW(CKM_BLOWFISH_CBC, "blowfish-cbc"),
    ROW(CKM_TWOFISH_KEY_GEN, "twofish-key-gen"),
    ROW(CKM_TWOFISH_CBC, "twofish-cbc"),
    ROW(CKM_DES_ECB_ENCRYPT_DATA, "des-ecb-encrypt-data"),
    ROW(CKM_DES_CBC_ENCRYPT_DATA, "des-cbc-encrypt-data"),
    ROW(CKM_DES3_ECB_ENCRYPT_DATA, "des3-ecb-encrypt-data"),
    ROW(CKM_DES3_CBC_ENCRYPT_DATA, "des3-cbc-encrypt-data"),
    ROW(CKM_AES_ECB_ENCRYPT_DATA, "aes-ecb-encrypt-data"),
    ROW(CKM_AES_CBC_ENCRYPT_DATA, "aes-cbc-encrypt-data"),
    ROW(CKM_DSA_PARAMETER_GEN, "dsa-parameter-gen"),
    ROW(CKM_DH_PKCS_PARAMETER_GEN, "dh-pkcs-parameter-gen"),
    ROW(CKM_X9_42_DH_PARAMETER_GEN, "x9-42-dh-parameter-gen"),
    END,
};
constexpr vessa_constant_entry vessa_constant_states[] = {
    ROW(CKS_RO_PUBLIC_SESSION),
    ROW(CKS_RO_USER_FUNCTIONS),
    ROW(CKS_RW_PUBLIC_SESSION),
    ROW(CKS_RW_USER_FUNCTIONS),
    ROW(CKS_RW_SO_FUNCTIONS),
    END,
};
constexpr vessa_constant_entry vessa_constant_users[] = {
    ROW(CKU_SO),
    ROW(CKU_USER),
    ROW(CKU_CONTEXT_SPECIFIC),
    END,
};
constexpr vessa_constant_entry vessa_constant_returns[] = {
    ROW(CKR_OK),
    ROW(CKR_CANCEL),
    ROW(CKR_HOST_MEMORY),
    ROW(CKR_SLOT_ID_INVALID),
    ROW(CKR_GENERAL_ERROR),
    ROW(CKR_FUNCTION_FAILED),
    ROW(CKR_ARGUMENTS_BAD),
    ROW(CKR_NO_EVENT),
    ROW(CKR_NEED_TO_CREATE_THREADS),
    ROW(CKR_CANT_LOCK),
    ROW(CKR_ATTRIBUTE_READ_ONLY),
    ROW(CKR_ATTRIBUTE_SENSITIVE),
    ROW(CKR_ATTRIBUTE_TYPE_INVALID),
    ROW(CKR_ATTRIBUTE_VALUE_INVALID),
    ROW(CKR_DATA_INVALID),
    ROW(CKR_DATA_LEN_RANGE),
    ROW(CKR_DEVICE_ERROR),
    ROW(CKR_DEVICE_MEMORY),
    ROW(CKR_DEVICE_REMOVED),
    ROW(CKR_ENCRYPTED_DATA_INVALID),
    ROW(CKR_ENCRYPTED_DATA_LEN_RANGE),
    ROW(CKR_FUNCTION_CANCELED),
    ROW(CKR_FUNCTION_NOT_PARALLEL),
    ROW(CKR_FUNCTION_NOT_SUPPORTED),
    ROW(CKR_KEY_HANDLE_INVALID),
    ROW(CKR_KEY_SIZE_RANGE),
    ROW(CKR_KEY_TYPE_INCONSISTENT),
    ROW(CKR_KEY_NOT_NEEDED),
    ROW(CKR_KEY_CHANGED),
    ROW(CKR_KEY_NEEDED),
    ROW(CKR_KEY_INDIGESTIBLE),
    ROW(CKR_KEY_FUNCTION_NOT_PERMITTED),
    ROW(CKR_KEY_NOT_WRAPPABLE),
    ROW(CKR_KEY_UNEXTRACTABLE),
    ROW(CKR_MECHANISM_INVALID),
    ROW(CKR_MECHANISM_PARAM_INVALID),
    ROW(CKR_OBJECT_HANDLE_INVALID),
    ROW(CKR_OPERATION_ACTIVE),
    ROW(CKR_OPERATION_NOT_INITIALIZED),
    ROW(CKR_PIN_INCORRECT),
    ROW(CKR_PIN_INVALID),
    ROW(CKR_PIN_LEN_RANGE),
    ROW(CKR_PIN_EXPIRED),
    ROW(CKR_PIN_LOCKED),
    ROW(CKR_SESSION_CLOSED),
    ROW(CKR_SESSION_COUNT),
    ROW(CKR_SESSION_HANDLE_INVALID),
    ROW(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    ROW(CKR_SESSION_READ_ONLY),
    ROW(CKR_SESSION_EXISTS),
    ROW(CKR_SESSION_READ_ONLY_EXISTS),
    ROW(CKR_SESSION_READ_WRITE_SO_EXISTS),
    ROW(CKR_SIGNATURE_INVALID),
    ROW(CKR_SIGNATURE_LEN_RANGE),
    ROW(CKR_TEMPLATE_INCOMPLETE),
    ROW(CKR_TEMPLATE_INCONSISTENT),
    ROW(CKR_TOKEN_NOT_PRESENT),
    ROW(CKR_TOKEN_NOT_RECOGNIZED),
    ROW(CKR_TOKEN_WRITE_PROTECTED),
    ROW(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    ROW(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    ROW(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    ROW(CKR_USER_ALREADY_LOGGED_IN),
    ROW(CKR_USER_NOT_LOGGED_IN),
    ROW(CKR_USER_PIN_NOT_INITIALIZED),
    ROW(CKR_USER_TYPE_INVALID),
    ROW(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    ROW(CKR_USER_TOO_MANY_TYPES),
    ROW(CKR_WRAPPED_KEY_INVALID),
    ROW(CKR_WRAPPED_KEY_LEN_RANGE),
    ROW(CKR_WRAPPING_KEY_HANDLE_INVALID),
    ROW(CKR_WRAPPING_KEY_SIZE_RANGE),
    ROW(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    ROW(CKR_RANDOM_SEED_NOT_SUPPORTED),
    ROW(CKR_RANDOM_NO_RNG),
    ROW(CKR_DOMAIN_PARAMS_INVALID),
    ROW(CKR_BUFFER_TOO_SMALL),
    ROW(CKR_SAVED_STATE_INVALID),
    ROW(CKR_INFORMATION_SENSITIVE),
    ROW(CKR_STATE_UNSAVEABLE),
    ROW(CKR_CRYPTOKI_NOT_INITIALIZED),
    ROW(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    ROW(CKR_MUTEX_BAD),
    ROW(CKR_MUTEX_NOT_LOCKED),
    ROW(CKR_FUNCTION_REJECTED),
    END,
};

}  // extern "C"
// clang-format on

#undef ROW
#undef CATEGORY
#undef END

namespace {

struct table_info {
  const vessa_constant_entry *table;
  size_t length;  // rows before the terminator
};

template <size_t N>
constexpr size_t rows_of(const vessa_constant_entry (&)[N]) {
  return N - 1;
}

// The order in which vessa_constant_reverse walks the tables.
constexpr table_info tables[] = {
    {vessa_constant_types, rows_of(vessa_constant_types)},
    {vessa_constant_classes, rows_of(vessa_constant_classes)},
    {vessa_constant_trusts, rows_of(vessa_constant_trusts)},
    {vessa_constant_certs, rows_of(vessa_constant_certs)},
    {vessa_constant_keys, rows_of(vessa_constant_keys)},
    {vessa_constant_asserts, rows_of(vessa_constant_asserts)},
    {vessa_constant_categories, rows_of(vessa_constant_categories)},
    {vessa_constant_mechanisms, rows_of(vessa_constant_mechanisms)},
    {vessa_constant_states, rows_of(vessa_constant_states)},
    {vessa_constant_users, rows_of(vessa_constant_users)},
    {vessa_constant_returns, rows_of(vessa_constant_returns)},
};

// Strictly ascending values (so no value twice), a name and at most two nicks on every row,
// and the terminator last.
template <size_t N>
constexpr bool well_formed(const vessa_constant_entry (&table)[N]) {
  for (size_t i = 0; i + 1 < N; i++) {
    if (table[i].name == nullptr || table[i].value == CKA_INVALID) return false;
    if (i > 0 && !(table[i - 1].value < table[i].value)) return false;
    if (table[i].nicks[2] != nullptr || table[i].nicks[3] != nullptr) return false;
    if (table[i].nicks[0] == nullptr && table[i].nicks[1] != nullptr) return false;
  }
  const vessa_constant_entry &end = table[N - 1];
  return end.value == CKA_INVALID && end.name == nullptr && end.nicks[0] == nullptr;
}

static_assert(well_formed(vessa_constant_types) && rows_of(vessa_constant_types) == 124);
static_assert(well_formed(vessa_constant_classes) && rows_of(vessa_constant_classes) == 16);
static_assert(well_formed(vessa_constant_trusts) && rows_of(vessa_constant_trusts) == 6);
static_assert(well_formed(vessa_constant_certs) && rows_of(vessa_constant_certs) == 3);
static_assert(well_formed(vessa_constant_keys) && rows_of(vessa_constant_keys) == 25);
static_assert(well_formed(vessa_constant_asserts) && rows_of(vessa_constant_asserts) == 3);
static_assert(well_formed(vessa_constant_categories) && rows_of(vessa_constant_categories) == 4);
static_assert(well_formed(vessa_constant_mechanisms) && rows_of(vessa_constant_mechanisms) == 213);
static_assert(well_formed(vessa_constant_states) && rows_of(vessa_constant_states) == 5);
static_assert(well_formed(vessa_constant_users) && rows_of(vessa_constant_users) == 3);
static_assert(well_formed(vessa_constant_returns) && rows_of(vessa_constant_returns) == 85);

int compar_attr_info(const void *one, const void *two) noexcept {
  CK_ULONG wanted = static_cast<const vessa_constant_entry *>(one)->value;
  CK_ULONG value = static_cast<const vessa_constant_entry *>(two)->value;
  if (wanted < value) return -1;
  if (wanted > value) return 1;
  return 0;
}

const vessa_constant_entry *lookup_info(const vessa_constant_entry *table,
                                        CK_ULONG value) noexcept {
  for (const table_info &info : tables) {
    if (info.table != table) continue;
    const vessa_constant_entry key = {value, nullptr, {}};
    return static_cast<const vessa_constant_entry *>(
        bsearch(&key, info.table, info.length, sizeof(vessa_constant_entry), compar_attr_info));
  }
  VESSA_UNREACHABLE_REPORT("lookup_info");
  return nullptr;
}

}  // namespace

const char *vessa_constant_name(const vessa_constant_entry *table, CK_ULONG value) noexcept {
  const vessa_constant_entry *row = lookup_info(table, value);
  return row ? row->name : nullptr;
}

const char *vessa_constant_nick(const vessa_constant_entry *table, CK_ULONG value) noexcept {
  const vessa_constant_entry *row = lookup_info(table, value);
  return row ? row->nicks[0] : nullptr;
}

vessa_dict *vessa_constant_reverse(bool nicks) noexcept {
  // Keys and values are the tables' own static strings and rows: nothing to free.
  vessa_dict *lookups = vessa_dict_new(vessa_dict_str_hash, vessa_dict_str_equal, nullptr, nullptr);
  VESSA_PRECOND(lookups != nullptr, "lookups != NULL", nullptr);

  for (const table_info &info : tables) {
    for (size_t i = 0; i < info.length; i++) {
      const vessa_constant_entry *row = &info.table[i];
      for (size_t k = 0; k < (nicks ? 4 : 1); k++) {
        const char *key = nicks ? row->nicks[k] : row->name;
        if (key == nullptr) break;
        if (!vessa_dict_set(lookups, const_cast<char *>(key),
                            const_cast<vessa_constant_entry *>(row))) {
          VESSA_UNREACHABLE_REPORT("vessa_constant_reverse");
          vessa_dict_free(lookups);  // a partial map would silently miss names
          return nullptr;
        }
      }
    }
  }
  return lookups;
}

CK_ULONG vessa_constant_resolve(vessa_dict *reversed, const char *string) noexcept {
  VESSA_PRECOND(reversed != nullptr, "reversed != NULL", CKA_INVALID);
  VESSA_PRECOND(string != nullptr, "string != NULL", CKA_INVALID);
  const auto *row = static_cast<const vessa_constant_entry *>(vessa_dict_get(reversed, string));
  return row ? row->value : CKA_INVALID;
}
