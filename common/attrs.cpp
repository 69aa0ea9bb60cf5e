// Attribute arrays: building, copying, merging, lookups, removal, comparison and hashing.
#include "attrs.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "debug.h"
#include "hash.h"

static_assert(sizeof(CK_ATTRIBUTE) == 24 && sizeof(CK_ULONG) == 8 && sizeof(CK_BBOOL) == 1);

namespace {

// Yields the next offered attribute; null or a CKA_INVALID entry offers nothing.
using attrs_generator = const CK_ATTRIBUTE *(*)(void *state) noexcept;

// state is a va_list* positioned on the next CK_ATTRIBUTE* argument.
const CK_ATTRIBUTE *vararg_generator(void *state) noexcept {
  va_list *va = static_cast<va_list *>(state);
  return va_arg(*va, const CK_ATTRIBUTE *);
}

// state is a const CK_ATTRIBUTE** on the current template entry; each call steps past it.
const CK_ATTRIBUTE *template_generator(void *state) noexcept {
  const CK_ATTRIBUTE **at = static_cast<const CK_ATTRIBUTE **>(state);
  return (*at)++;
}

// A copy the array can own: null stays null, an empty value still gets its own (1-byte) block
// so that an owned non-null pointer is always a live allocation.
bool copy_value(const CK_ATTRIBUTE *attr, void **copy) noexcept {
  if (attr->pValue == nullptr) {
    *copy = nullptr;
    return true;
  }
  if (attr->ulValueLen == 0) {
    *copy = vessa::compat::mem_alloc(1);
  } else {
    *copy = vessa::compat::memdup(attr->pValue, attr->ulValueLen);
  }
  return *copy != nullptr;
}

// The one worker behind every build form. Lookups see only the entries present before the
// call, so two offered entries of a new type are both appended. The block is sized for every
// offered entry even when some replace or are skipped.
//
// On an overflow or growth failure the array is untouched and still the caller's; in take mode
// no offered value has been touched either. When a value copy fails, the block may already have
// moved, so the whole partly built array (the values it held and those copied so far) is
// released and the caller's pointer is gone.
CK_ATTRIBUTE *attrs_build(CK_ATTRIBUTE *attrs, CK_ULONG count_to_add, bool take_values,
                          bool override_if_exists, attrs_generator generator,
                          void *state) noexcept {
  size_t current = vessa_attrs_count(attrs);
  size_t length = current + count_to_add;
  VESSA_PRECOND(current <= length && length < SIZE_MAX, "current <= length && length < SIZE_MAX",
                nullptr);

  void *new_memory = vessa::compat::reallocarray(attrs, length + 1, sizeof(CK_ATTRIBUTE));
  VESSA_PRECOND(new_memory != nullptr, "new_memory != NULL", nullptr);
  attrs = static_cast<CK_ATTRIBUTE *>(new_memory);

  size_t at = current;
  for (CK_ULONG i = 0; i < count_to_add; i++) {
    const CK_ATTRIBUTE *add = generator(state);
    if (add == nullptr || add->type == CKA_INVALID) continue;

    CK_ATTRIBUTE *slot = nullptr;
    for (size_t j = 0; j < current; j++) {
      if (attrs[j].type == add->type) {
        slot = &attrs[j];
        break;
      }
    }

    if (slot != nullptr && !override_if_exists) {
      // The array keeps its entry; a value handed over has no owner but us now.
      if (take_values && add->pValue != slot->pValue) free(add->pValue);
      continue;
    }

    void *value = add->pValue;
    if (!take_values && !copy_value(add, &value)) {
      // Every slot before `at` owns its value (a replaced slot still holds its old one, since
      // the copy is made before the old value is let go).
      attrs[at].type = CKA_INVALID;
      vessa_attrs_free(attrs);
      vessa_debug_precond("vessa: '%s' not true at %s\n", "attr->pValue != NULL", __func__);
      return nullptr;
    }

    if (slot == nullptr) {
      slot = &attrs[at++];
    } else if (slot->pValue != value) {
      // Taking over the very value the entry already owns must not free it.
      free(slot->pValue);
    }
    slot->type = add->type;
    slot->pValue = value;
    slot->ulValueLen = add->ulValueLen;
  }

  attrs[at].type = CKA_INVALID;
  return attrs;
}

// Counted templates from consumers: a null one holds nothing, whatever the count says.
CK_ULONG template_count(const CK_ATTRIBUTE *attrs, CK_ULONG count) noexcept {
  return attrs == nullptr ? 0 : count;
}

template <typename Qualifies>
CK_ATTRIBUTE *find_first(CK_ATTRIBUTE *attrs, CK_ULONG count, bool counted, CK_ATTRIBUTE_TYPE type,
                         Qualifies qualifies) noexcept {
  if (attrs == nullptr) return nullptr;
  for (CK_ULONG i = 0; counted ? i < count : !vessa_attrs_terminator(&attrs[i]); i++) {
    if (attrs[i].type == type && qualifies(attrs[i])) return &attrs[i];
  }
  return nullptr;
}

bool any(const CK_ATTRIBUTE &) noexcept { return true; }
bool one_byte(const CK_ATTRIBUTE &attr) noexcept {
  return attr.ulValueLen == 1 && attr.pValue != nullptr;
}
bool one_ulong(const CK_ATTRIBUTE &attr) noexcept {
  return attr.ulValueLen == sizeof(CK_ULONG) && attr.pValue != nullptr;
}
bool usable(const CK_ATTRIBUTE &attr) noexcept {
  return attr.pValue != nullptr && attr.ulValueLen != 0 &&
         attr.ulValueLen != static_cast<CK_ULONG>(-1);
}

bool read_bool(const CK_ATTRIBUTE *attr, CK_BBOOL *value) noexcept {
  if (attr == nullptr) return false;
  if (value != nullptr) memcpy(value, attr->pValue, sizeof(CK_BBOOL));
  return true;
}

bool read_ulong(const CK_ATTRIBUTE *attr, CK_ULONG *value) noexcept {
  if (attr == nullptr) return false;
  if (value != nullptr) memcpy(value, attr->pValue, sizeof(CK_ULONG));
  return true;
}

bool match_template(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *match, CK_ULONG count,
                    bool counted) noexcept {
  if (match == nullptr) return true;
  for (CK_ULONG i = 0; counted ? i < count : !vessa_attrs_terminator(&match[i]); i++) {
    const CK_ATTRIBUTE *found = vessa_attrs_find(attrs, match[i].type);
    if (found == nullptr || !vessa_attr_equal(found, &match[i])) return false;
  }
  return true;
}

}  // namespace

bool vessa_attrs_terminator(const CK_ATTRIBUTE *attr) noexcept {
  return attr == nullptr || attr->type == CKA_INVALID;
}

CK_ULONG vessa_attrs_count(const CK_ATTRIBUTE *attrs) noexcept {
  if (attrs == nullptr) return 0;
  CK_ULONG count = 0;
  while (!vessa_attrs_terminator(&attrs[count])) count++;
  return count;
}

void vessa_attrs_free(void *attrs) noexcept {
  CK_ATTRIBUTE *block = static_cast<CK_ATTRIBUTE *>(attrs);
  if (block == nullptr) return;
  for (CK_ATTRIBUTE *attr = block; !vessa_attrs_terminator(attr); attr++) free(attr->pValue);
  free(block);
}

CK_ATTRIBUTE *vessa_attrs_build(CK_ATTRIBUTE *attrs, ...) noexcept {
  va_list va;
  CK_ULONG count = 0;
  va_start(va, attrs);
  while (va_arg(va, const CK_ATTRIBUTE *) != nullptr) count++;
  va_end(va);

  va_start(va, attrs);
  CK_ATTRIBUTE *result = attrs_build(attrs, count, false, true, vararg_generator, &va);
  va_end(va);
  return result;
}

CK_ATTRIBUTE *vessa_attrs_buildn(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *add,
                                 CK_ULONG count) noexcept {
  const CK_ATTRIBUTE *at = add;
  return attrs_build(attrs, template_count(add, count), false, true, template_generator, &at);
}

CK_ATTRIBUTE *vessa_attrs_take(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type, CK_VOID_PTR value,
                               CK_ULONG length) noexcept {
  const CK_ATTRIBUTE one = {type, value, length};
  const CK_ATTRIBUTE *at = &one;
  return attrs_build(attrs, 1, true, true, template_generator, &at);
}

CK_ATTRIBUTE *vessa_attrs_merge(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE *merge, bool replace) noexcept {
  if (attrs == nullptr) return merge;
  const CK_ATTRIBUTE *at = merge;
  CK_ATTRIBUTE *result =
      attrs_build(attrs, vessa_attrs_count(merge), true, replace, template_generator, &at);
  if (result == nullptr) {
    // In take mode the build fails only before it touches a value: every value is still
    // merge's, and nobody can reach them once its block is gone.
    vessa_attrs_free(merge);
  } else {
    free(merge);  // its values now belong to the result or have been freed
  }
  return result;
}

CK_ATTRIBUTE *vessa_attrs_dup(const CK_ATTRIBUTE *attrs) noexcept {
  return vessa_attrs_buildn(nullptr, attrs, vessa_attrs_count(attrs));
}

CK_ATTRIBUTE *vessa_attrs_find(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) noexcept {
  return find_first(attrs, 0, false, type, any);
}

CK_ATTRIBUTE *vessa_attrs_findn(CK_ATTRIBUTE *attrs, CK_ULONG count,
                                CK_ATTRIBUTE_TYPE type) noexcept {
  return find_first(attrs, count, true, type, any);
}

bool vessa_attrs_find_bool(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type, CK_BBOOL *value) noexcept {
  return read_bool(find_first(attrs, 0, false, type, one_byte), value);
}

bool vessa_attrs_findn_bool(CK_ATTRIBUTE *attrs, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                            CK_BBOOL *value) noexcept {
  return read_bool(find_first(attrs, count, true, type, one_byte), value);
}

bool vessa_attrs_find_ulong(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type, CK_ULONG *value) noexcept {
  return read_ulong(find_first(attrs, 0, false, type, one_ulong), value);
}

bool vessa_attrs_findn_ulong(CK_ATTRIBUTE *attrs, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                             CK_ULONG *value) noexcept {
  return read_ulong(find_first(attrs, count, true, type, one_ulong), value);
}

void *vessa_attrs_find_value(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type, size_t *length) noexcept {
  CK_ATTRIBUTE *attr = find_first(attrs, 0, false, type, usable);
  if (attr == nullptr) return nullptr;
  if (length != nullptr) *length = attr->ulValueLen;
  return attr->pValue;
}

CK_ATTRIBUTE *vessa_attrs_find_valid(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) noexcept {
  return find_first(attrs, 0, false, type, usable);
}

bool vessa_attrs_remove(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type) noexcept {
  CK_ULONG count = vessa_attrs_count(attrs);
  CK_ATTRIBUTE *attr = vessa_attrs_find(attrs, type);
  if (attr == nullptr) return false;
  free(attr->pValue);
  CK_ULONG at = static_cast<CK_ULONG>(attr - attrs);
  memmove(attr, attr + 1, (count - at - 1) * sizeof(CK_ATTRIBUTE));
  attrs[count - 1].type = CKA_INVALID;
  return true;
}

void vessa_attrs_purge(CK_ATTRIBUTE *attrs) noexcept {
  if (attrs == nullptr) return;
  size_t write = 0;
  for (size_t read = 0; !vessa_attrs_terminator(&attrs[read]); read++) {
    if (attrs[read].ulValueLen == static_cast<CK_ULONG>(-1)) {
      free(attrs[read].pValue);
      attrs[read].pValue = nullptr;
      attrs[read].ulValueLen = 0;
      continue;
    }
    if (write != read) attrs[write] = attrs[read];
    write++;
  }
  attrs[write].type = CKA_INVALID;
}

// A negative length with a null value names no string to measure: the length then stands as
// given (so -1 is (CK_ULONG)-1) and matches only an entry of that length with a null value.
bool vessa_attr_match_value(const CK_ATTRIBUTE *attr, const void *value, ssize_t length) noexcept {
  if (length < 0 && value != nullptr)
    length = static_cast<ssize_t>(strlen(static_cast<const char *>(value)));
  if (attr == nullptr || attr->ulValueLen != static_cast<CK_ULONG>(length)) return false;
  if (attr->pValue == value) return true;
  if (attr->pValue == nullptr || value == nullptr) return false;
  return memcmp(attr->pValue, value, static_cast<size_t>(length)) == 0;
}

// The second entry's length goes in as a signed length, so a non-null value of length
// (CK_ULONG)-1 is compared as a NUL-terminated string. With a null value there is no string:
// such an entry equals only one of the same type that also has a null value and that length.
bool vessa_attr_equal(const void *one, const void *two) noexcept {
  if (one == two) return true;
  if (one == nullptr || two == nullptr) return false;
  const CK_ATTRIBUTE *first = static_cast<const CK_ATTRIBUTE *>(one);
  const CK_ATTRIBUTE *second = static_cast<const CK_ATTRIBUTE *>(two);
  if (first->type != second->type) return false;
  return vessa_attr_match_value(first, second->pValue, static_cast<ssize_t>(second->ulValueLen));
}

bool vessa_attrs_match(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *match) noexcept {
  return match_template(attrs, match, 0, false);
}

bool vessa_attrs_matchn(CK_ATTRIBUTE *attrs, const CK_ATTRIBUTE *match, CK_ULONG count) noexcept {
  return match_template(attrs, match, count, true);
}

// The type's 8 bytes as they lie in memory, then the value's bytes. A null value ends the byte
// runs after the type; so does a length of (CK_ULONG)-1, which says no value is available and
// could never be read.
unsigned int vessa_attr_hash(const void *data) noexcept {
  const CK_ATTRIBUTE *attr = static_cast<const CK_ATTRIBUTE *>(data);
  if (attr == nullptr) return 0;
  const void *value = attr->pValue;
  if (attr->ulValueLen == static_cast<CK_ULONG>(-1)) value = nullptr;
  uint32_t hash = 0;
  vessa_hash_murmur3(&hash, &attr->type, sizeof(attr->type), value,
                     static_cast<size_t>(attr->ulValueLen), static_cast<const void *>(nullptr));
  return hash;
}
