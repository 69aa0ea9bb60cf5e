/* The constant tables of constants.h once more, stored without a pointer: each row holds its
 * names as offsets into one string per family, so that loading the module relocates nothing in
 * them. The module's own code reads names through these; the arrays of constants.h stay for code
 * that links the library and are not linked into the module. Same rows, same answers. */
#ifndef VESSA_CONSTANT_NAMES_H
#define VESSA_CONSTANT_NAMES_H

#include <stdbool.h>
#include <stddef.h>
#include <vessa/cryptoki-ext.h>

#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One per table of constants.h, in the same order, then the token's own mechanisms
 * (CKM_MOCK_CAPITALIZE ... CKM_MOCK_COUNT), which no standard table names. */
typedef enum vessa_constant_family {
  VESSA_CONSTANT_TYPES,
  VESSA_CONSTANT_CLASSES,
  VESSA_CONSTANT_TRUSTS,
  VESSA_CONSTANT_CERTS,
  VESSA_CONSTANT_KEYS,
  VESSA_CONSTANT_ASSERTS,
  VESSA_CONSTANT_CATEGORIES,
  VESSA_CONSTANT_MECHANISMS,
  VESSA_CONSTANT_STATES,
  VESSA_CONSTANT_USERS,
  VESSA_CONSTANT_RETURNS,
  VESSA_CONSTANT_VENDOR_MECHANISMS,
  VESSA_CONSTANT_FAMILIES
} vessa_constant_family;

/* What vessa_constant_name and vessa_constant_nick answer for the family's table; null for a
 * value it has no row for, or for a family out of range. */
const char *vessa_constant_name_in(vessa_constant_family family, CK_ULONG value) VESSA_NOEXCEPT;
const char *vessa_constant_nick_in(vessa_constant_family family, CK_ULONG value) VESSA_NOEXCEPT;

/* The value of the family's row whose name or one of whose nicks is exactly the length bytes at
 * text (which need not be terminated). False, touching nothing, when no row is named so. */
bool vessa_constant_find_in(vessa_constant_family family, const char *text, size_t length,
                            CK_ULONG *value) VESSA_NOEXCEPT;

/* Appends the value's name in the family's table to buffer, or 0x%08lX when it has none. */
void vessa_format_constant_in(vessa_buffer *buffer, vessa_constant_family family,
                              CK_ULONG value) VESSA_NOEXCEPT;

/* The name of a mechanism: the standard table's, else the token's own ("CKM_MOCK_PREFIX");
 * null for any other value. */
const char *vessa_mechanism_name(CK_MECHANISM_TYPE type) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_CONSTANT_NAMES_H */
