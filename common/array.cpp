/*
 * Keeps pointers in one heap block, with num counting the slots in use and capacity those
 * allocated. Push and insert make room through maybe_expand_array before writing, so a failed
 * growth leaves the contents unchanged. If destroy_func is set, removing, clearing or freeing
 * calls it on each element dropped. Nothing here locks, so callers must serialise access to a
 * shared array.
 */
#include "array.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "debug.h"

namespace {

// Grows the slot storage geometrically (16, 32, 64, ...) to hold at least wanted elements; on
// failure the array keeps its storage and capacity.
bool maybe_expand_array(vessa_array *array, uint64_t wanted) noexcept {
  if (array->capacity >= wanted) return true;
  // Doubling in 64 bits cannot wrap: 2147483648 slots become 4294967296, which is then cut to
  // UINT_MAX. A request for UINT_MAX + 1 still exceeds that and fails without allocating.
  uint64_t capacity = array->capacity == 0 ? 16 : uint64_t{array->capacity} * 2;
  if (capacity < wanted) capacity = wanted;
  if (capacity > UINT_MAX) capacity = UINT_MAX;
  void *new_memory = capacity < wanted
                         ? nullptr
                         : vessa::compat::reallocarray(array->elements, capacity, sizeof(void *));
  VESSA_PRECOND(new_memory != nullptr, "new_memory != NULL", false);
  array->elements = static_cast<void **>(new_memory);
  array->capacity = static_cast<unsigned int>(capacity);
  return true;
}

}  // namespace

vessa_array *vessa_array_new(vessa_destroyer destroy_func) noexcept {
  // Zeroed fields mean no storage yet, so the request for 2 below allocates the first 16 slots.
  auto *array = static_cast<vessa_array *>(vessa::compat::mem_calloc(1, sizeof(vessa_array)));
  if (array == nullptr) return nullptr;
  if (!maybe_expand_array(array, 2)) {
    free(array);
    return nullptr;
  }
  array->destroy_func = destroy_func;
  return array;
}

void vessa_array_free(vessa_array *array) noexcept {
  if (array == nullptr) return;
  vessa_array_clear(array);
  free(array->elements);
  free(array);
}

bool vessa_array_push(vessa_array *array, void *value) noexcept {
  if (!maybe_expand_array(array, uint64_t{array->num} + 1)) {
    VESSA_UNREACHABLE_REPORT("vessa_array_push");
    return false;
  }
  array->elements[array->num++] = value;
  return true;
}

bool vessa_array_insert(vessa_array *array, unsigned int index, void *value) noexcept {
  VESSA_PRECOND(index <= array->num, "index <= array->num", false);
  if (!maybe_expand_array(array, uint64_t{array->num} + 1)) {
    VESSA_UNREACHABLE_REPORT("vessa_array_insert");
    return false;
  }
  // With num 3 and index 1, slots 1 and 2 move to 2 and 3; the ranges overlap, hence memmove.
  memmove(array->elements + index + 1, array->elements + index,
          (array->num - index) * sizeof(void *));
  array->elements[index] = value;
  array->num++;
  return true;
}

void vessa_array_remove(vessa_array *array, unsigned int index) noexcept {
  // An index past the end would move memory the array does not own.
  VESSA_PRECOND(index < array->num, "index < array->num");
  // The callback runs while num still counts this slot, so it must not modify the array.
  if (array->destroy_func != nullptr) array->destroy_func(array->elements[index]);
  memmove(array->elements + index, array->elements + index + 1,
          (array->num - index - 1) * sizeof(void *));
  array->num--;
}

void vessa_array_clear(vessa_array *array) noexcept {
  if (array->destroy_func != nullptr) {
    for (unsigned int i = 0; i < array->num; i++) array->destroy_func(array->elements[i]);
  }
  array->num = 0;
}
