/* A growable array of untyped pointers, optionally owning its elements. */
#ifndef VESSA_ARRAY_H
#define VESSA_ARRAY_H

#include <stdbool.h>

#include "dict.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vessa_array {
  void **elements;
  unsigned int num;
  unsigned int capacity; /* 16, 32, 64, ...; never shrinks */
  vessa_destroyer destroy_func;
} vessa_array;

/* A new empty array of 16 slots, or null when allocation fails. */
vessa_array *vessa_array_new(vessa_destroyer destroy_func) VESSA_NOEXCEPT;
void vessa_array_free(vessa_array *array) VESSA_NOEXCEPT;
bool vessa_array_push(vessa_array *array, void *value) VESSA_NOEXCEPT;
/* index may be num (a push); beyond it the call is reported and refused. */
bool vessa_array_insert(vessa_array *array, unsigned int index, void *value) VESSA_NOEXCEPT;
/* Destroys the element at index (which must be below num) and closes the gap. */
void vessa_array_remove(vessa_array *array, unsigned int index) VESSA_NOEXCEPT;
void vessa_array_clear(vessa_array *array) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_ARRAY_H */
