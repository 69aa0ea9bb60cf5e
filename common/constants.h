/* Printable names and short nicks of Cryptoki constants, one sorted table per family. */
#ifndef VESSA_CONSTANTS_H
#define VESSA_CONSTANTS_H

#include <vessa/cryptoki-ext.h>

#include "dict.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vessa_constant_entry {
  CK_ULONG value;
  const char *name;
  const char *nicks[4]; /* filled from the first; the rest null */
} vessa_constant_entry;

/* Each table is sorted by unsigned value and ended by a row of value CKA_INVALID and no name. */
extern const vessa_constant_entry vessa_constant_types[];
extern const vessa_constant_entry vessa_constant_classes[];
extern const vessa_constant_entry vessa_constant_trusts[];
extern const vessa_constant_entry vessa_constant_certs[];
extern const vessa_constant_entry vessa_constant_keys[];
extern const vessa_constant_entry vessa_constant_asserts[];
extern const vessa_constant_entry vessa_constant_categories[];
extern const vessa_constant_entry vessa_constant_mechanisms[];
extern const vessa_constant_entry vessa_constant_states[];
extern const vessa_constant_entry vessa_constant_users[];
extern const vessa_constant_entry vessa_constant_returns[];

/* table must be one of the eleven above. Null when it has no row for value. */
const char *vessa_constant_name(const vessa_constant_entry *table, CK_ULONG value) VESSA_NOEXCEPT;
const char *vessa_constant_nick(const vessa_constant_entry *table, CK_ULONG value) VESSA_NOEXCEPT;

/* A new dictionary from every name (nicks false) or every nick (nicks true) of every table to
 * its row; free it with vessa_dict_free. */
vessa_dict *vessa_constant_reverse(bool nicks) VESSA_NOEXCEPT;
/* The value the string names in reversed, or CKA_INVALID. */
CK_ULONG vessa_constant_resolve(vessa_dict *reversed, const char *string) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_CONSTANTS_H */
