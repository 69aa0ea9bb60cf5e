// What the cipher, digest and signature tests share: the mock mechanisms, the default signature
// prefix and the two-call reads of a digest and a signature.
#ifndef VESSA_TEST_SUPPORT_CRYPTO_H
#define VESSA_TEST_SUPPORT_CRYPTO_H

#include "token.h"

inline CK_MECHANISM capitalize{CKM_MOCK_CAPITALIZE, nullptr, 0};
inline CK_MECHANISM count_digest{CKM_MOCK_COUNT, nullptr, 0};
inline CK_MECHANISM prefix{CKM_MOCK_PREFIX, nullptr, 0};

// The default prefix with its zero byte, then the prefix keys' value.
inline const bytes default_prefix("signed-prefix:\0lemon", 20);

// Reads the digest by the two-call convention; the operation must survive the query.
inline bytes finish_digest(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session) {
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_DigestFinal(session, nullptr, &length), CKR_OK);
  bytes digest(length, '\0');
  EXPECT_EQ(f->C_DigestFinal(session, byte_ptr(digest), &length), CKR_OK);
  digest.resize(length);
  return digest;
}

// Counts data_len more bytes, then reads the signature by the two-call convention.
inline bytes sign(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_ULONG data_len) {
  CK_ULONG length = 0;
  EXPECT_EQ(f->C_SignUpdate(session, nullptr, data_len), CKR_OK);
  EXPECT_EQ(f->C_SignFinal(session, nullptr, &length), CKR_OK);
  bytes signature(length, '\0');
  EXPECT_EQ(f->C_SignFinal(session, byte_ptr(signature), &length), CKR_OK);
  signature.resize(length);
  return signature;
}

#endif  // VESSA_TEST_SUPPORT_CRYPTO_H
