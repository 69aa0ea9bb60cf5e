/* Attribute arrays: one heap block of CK_ATTRIBUTE entries ended by an entry of type
 * CKA_INVALID, owning every non-null value. A null array is empty for every reading operation.
 * The build forms return the array to use from then on (the block may move). The "n" forms read
 * a counted template, as consumers pass them, and never look for a terminator. */
#ifndef VESSA_ATTRS_H
#define VESSA_ATTRS_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>
#include <vessa/cryptoki-ext.h>

#ifdef __cplusplus
extern "C" {
#endif

bool vessa_attrs_terminator(const CK_ATTRIBUTE *attr) VESSA_NOEXCEPT;
CK_ULONG vessa_attrs_count(const CK_ATTRIBUTE *attrs) VESSA_NOEXCEPT;
/* Frees every value up to the terminator, then the block; shaped as a dictionary destroyer. */
void vessa_attrs_free(void *attrs) VESSA_NOEXCEPT;

/* Copies the attributes of the pointer list (ended by NULL) into attrs, replacing entries of a
 * type attrs already holds in place and appending the others in order. */
CK_ATTRIBUTE *vessa_attrs_build(CK_ATTRIBUTE *attrs, ...) VESSA_NOEXCEPT __attribute__((sentinel));
/* The same for count entries of a template. */
CK_ATTRIBUTE *vessa_attrs_buildn(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *add,
                                 CK_ULONG count) VESSA_NOEXCEPT;
/* Adds or replaces one entry, taking value (from malloc) over instead of copying it. */
CK_ATTRIBUTE *vessa_attrs_take(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type, CK_VOID_PTR value,
                               CK_ULONG length) VESSA_NOEXCEPT;
/* Takes merge's values over (present types replaced only when replace is set) and frees merge's
 * block, also on failure. A null attrs gives merge itself. */
CK_ATTRIBUTE *vessa_attrs_merge(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE *merge,
                                bool replace) VESSA_NOEXCEPT;
/* A new array copying every entry and value; a null array gives one holding the terminator. */
CK_ATTRIBUTE *vessa_attrs_dup(const CK_ATTRIBUTE *attrs) VESSA_NOEXCEPT;

CK_ATTRIBUTE *vessa_attrs_find(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) VESSA_NOEXCEPT;
CK_ATTRIBUTE *vessa_attrs_findn(CK_ATTRIBUTE *attrs, CK_ULONG count,
                                CK_ATTRIBUTE_TYPE type) VESSA_NOEXCEPT;
/* The first entry of type holding exactly one byte (non-null); the byte goes to value. */
bool vessa_attrs_find_bool(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type,
                           CK_BBOOL *value) VESSA_NOEXCEPT;
bool vessa_attrs_findn_bool(CK_ATTRIBUTE *attrs, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                            CK_BBOOL *value) VESSA_NOEXCEPT;
/* The first entry of type holding exactly a CK_ULONG (non-null), in native byte order. */
bool vessa_attrs_find_ulong(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type,
                            CK_ULONG *value) VESSA_NOEXCEPT;
bool vessa_attrs_findn_ulong(CK_ATTRIBUTE *attrs, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                             CK_ULONG *value) VESSA_NOEXCEPT;
/* The first entry of type with a usable value: non-null, length neither 0 nor (CK_ULONG)-1. */
void *vessa_attrs_find_value(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type,
                             size_t *length) VESSA_NOEXCEPT;
CK_ATTRIBUTE *vessa_attrs_find_valid(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) VESSA_NOEXCEPT;

bool vessa_attrs_remove(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) VESSA_NOEXCEPT;
/* Drops the entries whose length is (CK_ULONG)-1, keeping the others in order. */
void vessa_attrs_purge(CK_ATTRIBUTE *attrs) VESSA_NOEXCEPT;

/* True when attr holds exactly length bytes equal to value; a negative length means value is a
 * string. */
bool vessa_attr_match_value(const CK_ATTRIBUTE *attr, const void *value,
                            ssize_t length) VESSA_NOEXCEPT;
bool vessa_attr_equal(const void *one, const void *two) VESSA_NOEXCEPT;
bool vessa_attrs_match(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *match) VESSA_NOEXCEPT;
bool vessa_attrs_matchn(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *match,
                        CK_ULONG count) VESSA_NOEXCEPT;
unsigned int vessa_attr_hash(const void *data) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_ATTRS_H */
