/* One line of readable text for an attribute or an attribute array. Key material and every type
 * outside a list of harmless ones show only their length. */
#ifndef VESSA_ATTRS_FORMAT_H
#define VESSA_ATTRS_FORMAT_H

#include <vessa/cryptoki-ext.h>

#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* class decides whether CKA_VALUE may be shown (CKA_INVALID: no class). The caller frees the
 * string with free(). */
char *vessa_attr_to_string(const CK_ATTRIBUTE *attr, CK_OBJECT_CLASS klass) VESSA_NOEXCEPT;
/* A negative count means every attribute up to the terminator. */
char *vessa_attrs_to_string(const CK_ATTRIBUTE *attrs, int count) VESSA_NOEXCEPT;
void vessa_attr_format(vessa_buffer *buffer, const CK_ATTRIBUTE *attr,
                       CK_OBJECT_CLASS klass) VESSA_NOEXCEPT;
void vessa_attrs_format(vessa_buffer *buffer, const CK_ATTRIBUTE *attrs, int count) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_ATTRS_FORMAT_H */
