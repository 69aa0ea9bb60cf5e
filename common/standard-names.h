/* Every constant of cryptoki.h by its name, aliases included (CKA_EC_PARAMS and
 * CKA_ECDSA_PARAMS, CKK_EC and CKK_ECDSA): a table made at build time from the header itself,
 * so that it holds each name the header defines and no other. The tables of constants.h and
 * their answers are a separate matter: they name what the library documents, with nicks. */
#ifndef VESSA_STANDARD_NAMES_H
#define VESSA_STANDARD_NAMES_H

#include <stdbool.h>
#include <stddef.h>
#include <vessa/cryptoki.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value of the constant whose name is exactly the length bytes at text (which need not be
 * terminated) and starts with prefix ("CKA_", "CKF_", "CK_CERTIFICATE_CATEGORY_"). False,
 * touching nothing, when the header defines no such name. */
bool vessa_standard_find(const char *prefix, const char *text, size_t length,
                         CK_ULONG *value) VESSA_NOEXCEPT;

/* The first name, in the header's order, that starts with prefix and has value; null when there
 * is none. */
const char *vessa_standard_name(const char *prefix, CK_ULONG value) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_STANDARD_NAMES_H */
