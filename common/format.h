/* Text for diagnostic lines: the one escaping rule for bytes from outside, and the structures
 * the standard calls fill, each as one line. */
#ifndef VESSA_FORMAT_H
#define VESSA_FORMAT_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The escaping rule: printable ASCII (0x20 to 0x7E) as it is, any other byte as \xNN in lower
 * case, so that a line stays one line and no control byte reaches the reader's terminal. The
 * flags add to it. */
enum {
  VESSA_ESCAPE_CONTROLS = 1, /* tab, newline and carriage return as \t, \n and \r */
  VESSA_ESCAPE_QUOTES = 2,   /* '"' and '\' as \xNN too, for text shown between quotes */
};

/* Writes as many whole bytes of the length bytes at bytes, escaped, as fit in room bytes at out,
 * and no zero byte. *consumed, when given, takes the count of input bytes written. Returns the
 * count of bytes written to out. */
size_t vessa_escape(char *out, size_t room, const void *bytes, size_t length, int flags,
                    size_t *consumed) VESSA_NOEXCEPT;

/* Appends the length bytes at bytes to buffer, escaped. */
void vessa_escape_add(vessa_buffer *buffer, const void *bytes, size_t length,
                      int flags) VESSA_NOEXCEPT;

/* A number in decimal, all ones (CK_UNAVAILABLE_INFORMATION) as -1. */
void vessa_format_ulong(vessa_buffer *buffer, CK_ULONG value) VESSA_NOEXCEPT;
/* A number as printf's "%lu" writes it (all ones too), and as its "0x%0*lX" with digits as the
 * least count of digits (at most 16). Without printf: diagnostic lines are written per call. */
void vessa_format_decimal(vessa_buffer *buffer, CK_ULONG value) VESSA_NOEXCEPT;
void vessa_format_hex(vessa_buffer *buffer, CK_ULONG value, int digits) VESSA_NOEXCEPT;

/* "{ a, b, ... }" with the members in declaration order: numbers as vessa_format_ulong, flags in
 * hexadecimal, versions as major.minor, blank-padded text fields quoted without their padding
 * and escaped, function pointers as "(function)" and other pointers as "(pointer)" or NULL. A
 * null buffer or structure is refused with a report and appends nothing. */
void vessa_format_init_args(vessa_buffer *buffer, const CK_C_INITIALIZE_ARGS *args) VESSA_NOEXCEPT;
void vessa_format_info(vessa_buffer *buffer, const CK_INFO *info) VESSA_NOEXCEPT;
void vessa_format_slot_info(vessa_buffer *buffer, const CK_SLOT_INFO *info) VESSA_NOEXCEPT;
void vessa_format_token_info(vessa_buffer *buffer, const CK_TOKEN_INFO *info) VESSA_NOEXCEPT;
/* The state by name. */
void vessa_format_session_info(vessa_buffer *buffer, const CK_SESSION_INFO *info) VESSA_NOEXCEPT;
void vessa_format_mechanism_info(vessa_buffer *buffer,
                                 const CK_MECHANISM_INFO *info) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_FORMAT_H */
