#include "dict.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "debug.h"
#include "hash.h"

namespace {

constexpr unsigned int initial_buckets = 9;

// Each dictionary's versions start 2^32 apart, so that a new dictionary at a freed one's address
// never repeats a version its predecessor had.
constinit uint64_t next_version_start = 0;

// The link that points at the entry whose key equals key, or the null link at the end of its
// chain. With create, a fresh entry is linked there (joining the end of its chain); if that
// allocation fails the link stays null.
vessa_dict_entry **lookup_or_create_bucket(vessa_dict *dict, const void *key,
                                           bool create) noexcept {
  // The stock direct pair is worked inline: the handle tables call it on every operation.
  const bool direct = dict->hash_func == vessa_dict_direct_hash;
  unsigned int hash = direct ? vessa_dict_direct_hash(key) : dict->hash_func(key);
  vessa_dict_entry **link = &dict->buckets[hash % dict->bucket_count];
  if (direct && dict->equal_func == vessa_dict_direct_equal) {
    for (; *link != nullptr; link = &(*link)->next) {
      if ((*link)->key == key) return link;
    }
  } else {
    for (; *link != nullptr; link = &(*link)->next) {
      // Stored hashes first: equal_func only sees plausible matches.
      if ((*link)->hash == hash && dict->equal_func((*link)->key, key)) return link;
    }
  }
  if (create) {
    auto *entry =
        static_cast<vessa_dict_entry *>(vessa::compat::mem_calloc(1, sizeof(vessa_dict_entry)));
    if (entry != nullptr) {
      entry->key = const_cast<void *>(key);
      entry->hash = hash;
      *link = entry;
      dict->item_count++;
    }
  }
  return link;
}

// The successor is saved before the entry is handed out, so the caller may unlink and free it.
vessa_dict_entry *next_entry(vessa_dict_iter *iter) noexcept {
  vessa_dict_entry *entry = iter->next;
  while (entry == nullptr) {
    if (iter->index >= iter->dict->bucket_count) return nullptr;
    entry = iter->dict->buckets[iter->index++];
  }
  iter->next = entry->next;
  return entry;
}

void release_entry(vessa_dict *dict, vessa_dict_entry *entry) noexcept {
  if (dict->key_free_func != nullptr) dict->key_free_func(entry->key);
  if (dict->value_free_func != nullptr) dict->value_free_func(entry->value);
  free(entry);
}

// Rehashing reuses the stored hashes and the entry blocks; only the head array is new. Without
// memory the table keeps its size and its chains grow longer, which is still correct.
void grow(vessa_dict *dict) noexcept {
  unsigned int count = dict->bucket_count * 2 + 1;
  if (count < dict->bucket_count) return;  // already as large as an unsigned count allows
  auto *buckets = static_cast<vessa_dict_entry **>(
      vessa::compat::mem_calloc(count, sizeof(vessa_dict_entry *)));
  if (buckets == nullptr) return;
  vessa_dict_iter iter;
  vessa_dict_iterate(dict, &iter);
  while (vessa_dict_entry *entry = next_entry(&iter)) {
    vessa_dict_entry **head = &buckets[entry->hash % count];
    entry->next = *head;
    *head = entry;
  }
  free(dict->buckets);
  dict->buckets = buckets;
  dict->bucket_count = count;
}

}  // namespace

vessa_dict *vessa_dict_new(vessa_dict_hasher hash_func, vessa_dict_equals equal_func,
                           vessa_destroyer key_free_func,
                           vessa_destroyer value_free_func) noexcept {
  VESSA_ASSERT(hash_func);
  VESSA_ASSERT(equal_func);
  auto *dict = static_cast<vessa_dict *>(vessa::compat::mem_alloc(sizeof(vessa_dict)));
  if (dict == nullptr) return nullptr;
  dict->buckets = static_cast<vessa_dict_entry **>(
      vessa::compat::mem_calloc(initial_buckets, sizeof(vessa_dict_entry *)));
  if (dict->buckets == nullptr) {
    free(dict);
    return nullptr;
  }
  dict->hash_func = hash_func;
  dict->equal_func = equal_func;
  dict->key_free_func = key_free_func;
  dict->value_free_func = value_free_func;
  dict->item_count = 0;
  dict->bucket_count = initial_buckets;
  dict->version = __atomic_add_fetch(&next_version_start, uint64_t{1} << 32, __ATOMIC_RELAXED);
  return dict;
}

void vessa_dict_free(vessa_dict *dict) noexcept {
  if (dict == nullptr) return;
  vessa_dict_iter iter;
  vessa_dict_iterate(dict, &iter);
  while (vessa_dict_entry *entry = next_entry(&iter)) release_entry(dict, entry);
  free(dict->buckets);
  free(dict);
}

unsigned int vessa_dict_size(vessa_dict *dict) noexcept { return dict->item_count; }

void *vessa_dict_get(vessa_dict *dict, const void *key) noexcept {
  vessa_dict_entry **link = lookup_or_create_bucket(dict, key, false);
  return *link != nullptr ? (*link)->value : nullptr;
}

bool vessa_dict_set(vessa_dict *dict, void *key, void *value) noexcept {
  vessa_dict_entry **link = lookup_or_create_bucket(dict, key, true);
  if (*link == nullptr) {
    VESSA_UNREACHABLE_REPORT("vessa_dict_set");
    return false;
  }
  vessa_dict_entry *entry = *link;
  dict->version++;
  // The same pointers may be set again; only what is actually replaced is freed.
  if (entry->key != nullptr && entry->key != key && dict->key_free_func != nullptr)
    dict->key_free_func(entry->key);
  if (entry->value != nullptr && entry->value != value && dict->value_free_func != nullptr)
    dict->value_free_func(entry->value);
  entry->key = key;
  entry->value = value;
  if (dict->item_count > dict->bucket_count) grow(dict);
  return true;
}

bool vessa_dict_steal(vessa_dict *dict, const void *key, void **stolen_key,
                      void **stolen_value) noexcept {
  vessa_dict_entry **link = lookup_or_create_bucket(dict, key, false);
  vessa_dict_entry *entry = *link;
  if (entry == nullptr) return false;
  *link = entry->next;
  dict->item_count--;
  dict->version++;
  if (stolen_key != nullptr) *stolen_key = entry->key;
  if (stolen_value != nullptr) *stolen_value = entry->value;
  free(entry);
  return true;
}

bool vessa_dict_remove(vessa_dict *dict, const void *key) noexcept {
  void *old_key;
  void *old_value;
  if (!vessa_dict_steal(dict, key, &old_key, &old_value)) return false;
  if (dict->key_free_func != nullptr) dict->key_free_func(old_key);
  if (dict->value_free_func != nullptr) dict->value_free_func(old_value);
  return true;
}

void vessa_dict_clear(vessa_dict *dict) noexcept {
  for (unsigned int i = 0; i < dict->bucket_count; i++) {
    vessa_dict_entry *entry = dict->buckets[i];
    while (entry != nullptr) {
      vessa_dict_entry *next = entry->next;
      release_entry(dict, entry);
      entry = next;
    }
    dict->buckets[i] = nullptr;
  }
  dict->item_count = 0;
  dict->version++;
}

void vessa_dict_iterate(vessa_dict *dict, vessa_dict_iter *iter) noexcept {
  iter->dict = dict;
  iter->next = nullptr;
  iter->index = 0;
}

bool vessa_dict_next(vessa_dict_iter *iter, void **key, void **value) noexcept {
  vessa_dict_entry *entry = next_entry(iter);
  if (entry == nullptr) return false;
  if (key != nullptr) *key = entry->key;
  if (value != nullptr) *value = entry->value;
  return true;
}

unsigned int vessa_dict_direct_hash(const void *ptr) noexcept {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(ptr));
}

bool vessa_dict_direct_equal(const void *one, const void *two) noexcept { return one == two; }

unsigned int vessa_dict_str_hash(const void *string) noexcept {
  const char *text = static_cast<const char *>(string);
  uint32_t hash;
  vessa_hash_murmur3(&hash, text, strlen(text), static_cast<void *>(nullptr));
  return hash;
}

bool vessa_dict_str_equal(const void *string_one, const void *string_two) noexcept {
  VESSA_ASSERT(string_one);
  VESSA_ASSERT(string_two);
  return strcmp(static_cast<const char *>(string_one), static_cast<const char *>(string_two)) == 0;
}

// Keys are read by memcpy: a caller's integer need not be aligned.
unsigned int vessa_dict_ulongptr_hash(const void *to_ulong) noexcept {
  VESSA_ASSERT(to_ulong);
  uint64_t value;
  memcpy(&value, to_ulong, sizeof value);
  return static_cast<unsigned int>(value);
}

bool vessa_dict_ulongptr_equal(const void *ulong_one, const void *ulong_two) noexcept {
  VESSA_ASSERT(ulong_one);
  VESSA_ASSERT(ulong_two);
  uint64_t one, two;
  memcpy(&one, ulong_one, sizeof one);
  memcpy(&two, ulong_two, sizeof two);
  return one == two;
}

unsigned int vessa_dict_intptr_hash(const void *to_int) noexcept {
  VESSA_ASSERT(to_int);
  int value;
  memcpy(&value, to_int, sizeof value);
  return static_cast<unsigned int>(value);
}

bool vessa_dict_intptr_equal(const void *int_one, const void *int_two) noexcept {
  VESSA_ASSERT(int_one);
  VESSA_ASSERT(int_two);
  int one, two;
  memcpy(&one, int_one, sizeof one);
  memcpy(&two, int_two, sizeof two);
  return one == two;
}
