/* Beyond the standard: the vendor constants this project names (NSS trust and object types,
 * the x- assertion types, the mock token's mechanisms), the attribute-array terminator, and the
 * self-passing function list. Compiles as C and as C++. */
#ifndef VESSA_CRYPTOKI_EXT_H
#define VESSA_CRYPTOKI_EXT_H

#include <vessa/cryptoki.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ends every attribute array; also stands for "no class" or "no attribute". */
#define CKA_INVALID ((CK_ULONG)-1)

/* Vendor values: NSS, the x- trust assertions, and the mock token's own mechanisms. */
#define CKA_NSS_URL 0xCE534351UL
#define CKA_NSS_EMAIL 0xCE534352UL
#define CKA_NSS_SMIME_INFO 0xCE534353UL
#define CKA_NSS_SMIME_TIMESTAMP 0xCE534354UL
#define CKA_NSS_PKCS8_SALT 0xCE534355UL
#define CKA_NSS_PASSWORD_CHECK 0xCE534356UL
#define CKA_NSS_EXPIRES 0xCE534357UL
#define CKA_NSS_KRL 0xCE534358UL
#define CKA_NSS_PQG_COUNTER 0xCE534364UL
#define CKA_NSS_PQG_SEED 0xCE534365UL
#define CKA_NSS_PQG_H 0xCE534366UL
#define CKA_NSS_PQG_SEED_BITS 0xCE534367UL
#define CKA_NSS_MODULE_SPEC 0xCE534368UL
#define CKA_NSS_MOZILLA_CA_POLICY 0xCE534372UL
#define CKA_NSS_SERVER_DISTRUST_AFTER 0xCE534373UL
#define CKA_NSS_EMAIL_DISTRUST_AFTER 0xCE534374UL
#define CKA_TRUST_DIGITAL_SIGNATURE 0xCE536351UL
#define CKA_TRUST_NON_REPUDIATION 0xCE536352UL
#define CKA_TRUST_KEY_ENCIPHERMENT 0xCE536353UL
#define CKA_TRUST_DATA_ENCIPHERMENT 0xCE536354UL
#define CKA_TRUST_KEY_AGREEMENT 0xCE536355UL
#define CKA_TRUST_KEY_CERT_SIGN 0xCE536356UL
#define CKA_TRUST_CRL_SIGN 0xCE536357UL
#define CKA_TRUST_SERVER_AUTH 0xCE536358UL
#define CKA_TRUST_CLIENT_AUTH 0xCE536359UL
#define CKA_TRUST_CODE_SIGNING 0xCE53635AUL
#define CKA_TRUST_EMAIL_PROTECTION 0xCE53635BUL
#define CKA_TRUST_IPSEC_END_SYSTEM 0xCE53635CUL
#define CKA_TRUST_IPSEC_TUNNEL 0xCE53635DUL
#define CKA_TRUST_IPSEC_USER 0xCE53635EUL
#define CKA_TRUST_TIME_STAMPING 0xCE53635FUL
#define CKA_TRUST_STEP_UP_APPROVED 0xCE536360UL
#define CKA_CERT_SHA1_HASH 0xCE5363B4UL
#define CKA_CERT_MD5_HASH 0xCE5363B5UL
#define CKA_X_ASSERTION_TYPE 0xD14D5601UL
#define CKA_X_CERTIFICATE_VALUE 0xD14D5602UL
#define CKA_X_PURPOSE 0xD14D5603UL
#define CKA_X_PEER 0xD14D5604UL
#define CKA_X_DISTRUSTED 0xD14D5664UL
#define CKA_X_CRITICAL 0xD14D5665UL
#define CKO_NSS_CRL 0xCE534351UL
#define CKO_NSS_SMIME 0xCE534352UL
#define CKO_NSS_TRUST 0xCE534353UL
#define CKO_NSS_BUILTIN_ROOT_LIST 0xCE534354UL
#define CKO_NSS_NEWSLOT 0xCE534355UL
#define CKO_NSS_DELSLOT 0xCE534356UL
#define CKO_X_TRUST_ASSERTION 0xD14D5664UL
#define CKO_X_CERTIFICATE_EXTENSION 0xD14D56C8UL
#define CKT_NSS_TRUSTED 0xCE534351UL
#define CKT_NSS_TRUSTED_DELEGATOR 0xCE534352UL
#define CKT_NSS_MUST_VERIFY_TRUST 0xCE534353UL
#define CKT_NSS_TRUST_UNKNOWN 0xCE534355UL
#define CKT_NSS_NOT_TRUSTED 0xCE53435AUL
#define CKT_NSS_VALID_DELEGATOR 0xCE53435BUL
#define CKT_X_DISTRUSTED_CERTIFICATE 0x1UL
#define CKT_X_PINNED_CERTIFICATE 0x2UL
#define CKT_X_ANCHORED_CERTIFICATE 0x3UL
#define CKK_NSS_PKCS8 0xCE534351UL
#define CKM_MOCK_CAPITALIZE 0x80000001UL
#define CKM_MOCK_PREFIX 0x80000002UL
#define CKM_MOCK_GENERATE 0x80000003UL
#define CKM_MOCK_WRAP 0x80000004UL
#define CKM_MOCK_DERIVE 0x80000005UL
#define CKM_MOCK_COUNT 0x80000006UL

/* The self-passing form of a function list: the version, then 65 functions in standard order
 * (no C_GetFunctionList, C_GetFunctionStatus or C_CancelFunction), each taking the list it was
 * called through as its first argument. */
typedef struct vessa_x_function_list vessa_x_function_list;

/* The 65 members in list order: X(name, (parameters after self), (arguments after self)), read
 * from the standard list's table. */
#define VESSA_CK_X_FUNCTIONS(X) VESSA_CK_FUNCTIONS_SPLIT(X, VESSA_CK_X_LEFT_OUT)
#define VESSA_CK_X_LEFT_OUT(name, params, args)

/* Strips the parentheses off a parameter list. */
#define VESSA_UNPAREN(...) __VA_ARGS__

/* One pointer type per function, the list first: CK_X_Initialize, ... */
#define VESSA_CK_X_POINTER_TYPE(name, params, args) \
  typedef CK_RV (*CK_X_##name)(vessa_x_function_list * self, VESSA_UNPAREN params);
VESSA_CK_X_FUNCTIONS(VESSA_CK_X_POINTER_TYPE)
#undef VESSA_CK_X_POINTER_TYPE

struct vessa_x_function_list {
  CK_VERSION version;
#define VESSA_CK_X_MEMBER(name, params, args) CK_X_##name C_##name;
  VESSA_CK_X_FUNCTIONS(VESSA_CK_X_MEMBER)
#undef VESSA_CK_X_MEMBER
};

VESSA_STATIC_ASSERT(sizeof(vessa_x_function_list) == 8 + 65 * sizeof(void *) &&
                        offsetof(vessa_x_function_list, C_Initialize) == 8 &&
                        offsetof(vessa_x_function_list, C_GetSlotList) == 8 + 3 * 8 &&
                        offsetof(vessa_x_function_list, C_WaitForSlotEvent) == 8 + 64 * 8,
                    "vessa_x_function_list");

#ifdef __cplusplus
}
#endif

#endif /* VESSA_CRYPTOKI_EXT_H */
