/* A chained hash dictionary of untyped keys and values, with caller-supplied hash, equality and
 * free functions. Not thread-safe. */
#ifndef VESSA_DICT_H
#define VESSA_DICT_H

#include <stdbool.h>
#include <stdint.h>
#include <vessa/cryptoki.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int (*vessa_dict_hasher)(const void *data);
typedef bool (*vessa_dict_equals)(const void *one, const void *two);
typedef void (*vessa_destroyer)(void *data);

typedef struct vessa_dict_entry {
  void *key;
  unsigned int hash; /* hash_func(key), computed once */
  void *value;
  struct vessa_dict_entry *next;
} vessa_dict_entry;

typedef struct vessa_dict {
  vessa_dict_hasher hash_func;
  vessa_dict_equals equal_func; /* called with the stored key first */
  vessa_destroyer key_free_func;
  vessa_destroyer value_free_func;
  vessa_dict_entry **buckets;
  unsigned int item_count;
  unsigned int bucket_count; /* 9, 19, 39, ...; never shrinks */
  /* Moves on with every set, steal, remove and clear, from a start no other dictionary of the
   * process has had: a reader that saw this value has seen every entry as it now is. */
  uint64_t version;
} vessa_dict;

typedef struct vessa_dict_iter {
  vessa_dict *dict;
  vessa_dict_entry *next;
  unsigned int index;
} vessa_dict_iter;

/* A new empty dictionary of 9 buckets, or null when allocation fails. hash_func and equal_func
 * are required; the free functions may be null. Once stored, keys and values are the
 * dictionary's and go to the free functions when replaced, removed, cleared or freed. */
vessa_dict *vessa_dict_new(vessa_dict_hasher hash_func, vessa_dict_equals equal_func,
                           vessa_destroyer key_free_func,
                           vessa_destroyer value_free_func) VESSA_NOEXCEPT;
void vessa_dict_free(vessa_dict *dict) VESSA_NOEXCEPT;
unsigned int vessa_dict_size(vessa_dict *dict) VESSA_NOEXCEPT;

/* The value stored under key, or null (which a stored null value looks like too). */
void *vessa_dict_get(vessa_dict *dict, const void *key) VESSA_NOEXCEPT;

/* Stores value under key, freeing a replaced key and value that differ from the new pointers.
 * False, with an unreachable report, only when a new entry cannot be allocated. */
bool vessa_dict_set(vessa_dict *dict, void *key, void *value) VESSA_NOEXCEPT;

/* Unlinks the entry for key and hands its key and value out through the outputs given (either
 * may be NULL); no free function runs. False, touching nothing, if key is absent. */
bool vessa_dict_steal(vessa_dict *dict, const void *key, void **stolen_key,
                      void **stolen_value) VESSA_NOEXCEPT;

/* Steals the entry for key and passes its key and value to the free functions. */
bool vessa_dict_remove(vessa_dict *dict, const void *key) VESSA_NOEXCEPT;

/* Frees every entry; the bucket count stays. */
void vessa_dict_clear(vessa_dict *dict) VESSA_NOEXCEPT;

/* Iteration in bucket order. The entry just handed out may be stolen or removed; any other
 * change invalidates the iteration. */
void vessa_dict_iterate(vessa_dict *dict, vessa_dict_iter *iter) VESSA_NOEXCEPT;
bool vessa_dict_next(vessa_dict_iter *iter, void **key, void **value) VESSA_NOEXCEPT;

/* Stock key functions. The direct pair treats the pointer value itself as the key. */
unsigned int vessa_dict_direct_hash(const void *ptr) VESSA_NOEXCEPT;
bool vessa_dict_direct_equal(const void *one, const void *two) VESSA_NOEXCEPT;
/* A handle (or any CK_ULONG) as the direct pair's key, the handle itself in the pointer. */
static inline void *vessa_dict_handle_key(CK_ULONG handle) { return (void *)(uintptr_t)handle; }
unsigned int vessa_dict_str_hash(const void *string) VESSA_NOEXCEPT;
bool vessa_dict_str_equal(const void *string_one, const void *string_two) VESSA_NOEXCEPT;
unsigned int vessa_dict_ulongptr_hash(const void *to_ulong) VESSA_NOEXCEPT;
bool vessa_dict_ulongptr_equal(const void *ulong_one, const void *ulong_two) VESSA_NOEXCEPT;
unsigned int vessa_dict_intptr_hash(const void *to_int) VESSA_NOEXCEPT;
bool vessa_dict_intptr_equal(const void *int_one, const void *int_two) VESSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESSA_DICT_H */
