// The standard mechanisms on real keys: what each is (its table row), and one operation's state
// from its Init to its end. The callers (the keys list) keep the calling conventions; here are
// the checks of a mechanism's parameters and data, and the arithmetic.
//
// What the signatures are, so that they are known in advance:
//   - RSA PKCS #1 v1.5: deterministic by nature; equal to `openssl dgst -sign` (or `pkeyutl`).
//   - RSA PSS: the salt is not random but derived from the key and the message: the first sLen
//     bytes of MGF1 with the mechanism's hash over the modulus followed by the message's hash.
//   - ECDSA: the nonce is RFC 6979's, with HMAC over the mechanism's hash; for CKM_ECDSA, the
//     hash whose length the data has (20, 28, 32, 48 or 64 bytes), otherwise SHA-256. The output
//     is r then s, each as long as the curve's order.
// So the same key, mechanism and data give the same bytes in every run. RSA encryption (PKCS #1
// and OAEP) stays random, as both schemes require. The arithmetic is not hardened against side
// channels beyond what libcrypto does itself: the token's keys are test keys.
#ifndef VESSA_MODULE_KEY_MECHANISMS_H
#define VESSA_MODULE_KEY_MECHANISMS_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include "key-material.h"
#include "mechanism-row.h"

// Every mechanism, in the order C_GetMechanismList adds them.
extern const mechanism_row mechanism_rows[];
extern const size_t mechanism_row_count;
// The row of type, or null.
const mechanism_row *mechanism_find(CK_MECHANISM_TYPE type) noexcept;
// The mechanism's C_GetMechanismInfo answer: the true key sizes (RSA in bits, EC in the curves'
// bits) and flags.
void mechanism_info(const mechanism_row *row, CK_MECHANISM_INFO *info) noexcept;
// Whether row does use (sign, verify, ...) at all.
bool mechanism_does(const mechanism_row *row, key_use use) noexcept;

// One operation: started by key_op_start, ended by key_op_end.
struct key_op;

// Checks the mechanism's parameters for use with key (null for a digest) and starts an
// operation. CKR_MECHANISM_PARAM_INVALID for parameters that do not fit; CKR_KEY_SIZE_RANGE for
// a key too small for them; CKR_HOST_MEMORY.
CK_RV key_op_start(key_use use, const CK_MECHANISM *mechanism, const mechanism_row *row,
                   key_material *key, key_op **out) noexcept;
void key_op_end(key_op *op) noexcept;

key_use key_op_use(const key_op *op) noexcept;
// The length of a signature, a ciphertext, a digest; for a decryption, the most the plaintext
// can be.
CK_ULONG key_op_output_length(const key_op *op) noexcept;

// Hashes a part; CKR_FUNCTION_NOT_SUPPORTED for a mechanism that takes its data in one part.
CK_RV key_op_update(key_op *op, const CK_BYTE *data, CK_ULONG length) noexcept;

// Signs data (single-part) or what the updates gave (final: data null); out has
// key_op_output_length bytes. CKR_DATA_LEN_RANGE for data a raw mechanism cannot take.
CK_RV key_op_sign(key_op *op, const CK_BYTE *data, CK_ULONG length, bool final,
                  CK_BYTE *out) noexcept;
// CKR_OK, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE, CKR_DATA_LEN_RANGE.
CK_RV key_op_verify(key_op *op, const CK_BYTE *data, CK_ULONG length, bool final,
                    const CK_BYTE *signature, CK_ULONG signature_length) noexcept;
// out has key_op_output_length bytes; *out_length gets the ciphertext's or plaintext's.
CK_RV key_op_encrypt(key_op *op, const CK_BYTE *data, CK_ULONG length, CK_BYTE *out,
                     CK_ULONG *out_length) noexcept;
// CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_INVALID.
CK_RV key_op_decrypt(key_op *op, const CK_BYTE *data, CK_ULONG length, CK_BYTE *out,
                     CK_ULONG *out_length) noexcept;
// The digest of data (single-part) or of what the updates gave (final); out has
// key_op_output_length bytes.
CK_RV key_op_digest(key_op *op, const CK_BYTE *data, CK_ULONG length, bool final,
                    CK_BYTE *out) noexcept;

// The shared secret of an ECDH1 derivation with key (an EC private key): CKD_NULL only, the
// peer's point bare or as a DER OCTET STRING. *secret is malloc'd (the caller cleanses it).
CK_RV key_ecdh(key_material *key, const CK_MECHANISM *mechanism, unsigned char **secret,
               size_t *secret_length) noexcept;

#endif  // VESSA_MODULE_KEY_MECHANISMS_H
