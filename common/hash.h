/* The byte hash behind the string and attribute hashes. */
#ifndef VESSA_HASH_H
#define VESSA_HASH_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MurmurHash3 (x86, 32-bit, seed 42) over the concatenation of the byte runs: input and length,
 * then further (pointer, size_t length) pairs up to a null pointer. Blocks may span runs. The
 * 4-byte result is written to out in native byte order. */
void vessa_hash_murmur3(void *out, const void *input, size_t length, ...) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_HASH_H */
