// The objects file's parser. It keeps nothing until a block is whole and checked, and drops
// everything it kept when a later line is bad, so a bad file never leaves an object.
#include "object-parser.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "attribute-kinds.h"
#include "attrs.h"
#include "constant-names.h"
#include "key-material.h"
#include "key-mechanisms.h"
#include "libcrypto.h"
#include "object-block.h"
#include "object-completion.h"
#include "object-values.h"
#include "standard-names.h"
#include "x509.h"

namespace {

// A number, or a name of the kind's table or of the header's with its prefix.
bool parse_number(const char *text, size_t length, const kind_info &info,
                  CK_ULONG *value) noexcept {
  if (parse_digits(text, length, value)) return true;
  // Text that starts with a digit but is no number is refused here, so it is never looked up as a
  // name.
  if (length > 0 && text[0] >= '0' && text[0] <= '9') return false;
  if (info.table != VESSA_CONSTANT_FAMILIES &&
      vessa_constant_find_in(info.table, text, length, value))
    return true;
  return info.prefix != nullptr && vessa_standard_find(info.prefix, text, length, value);
}

// Reads the file behind a file: value through the parser's reader and hands back its bytes,
// decoded first if they are PEM. On success the caller owns *out; on failure *out and *out_length
// are left as they were and the reason is already written.
bool parse_file(objects_parser &p, const char *name, const char *path, size_t length,
                unsigned char **out, size_t *out_length) noexcept {
  const quoted shown(path, length);
  if (length == 0) return p.fail_at(p.line, "%s: file: names no file", name);
  // The copy needs a byte for its terminator, so the longest path that fits has PATH_MAX - 1
  // bytes.
  if (length >= PATH_MAX)
    return p.fail_at(p.line, "%s: file:%s: the path is too long", name, shown.out);
  char copy[PATH_MAX];
  // The path is a piece of the file's text with no terminator of its own, and the reader takes a C
  // string. parse_lines has refused zero bytes, so the copy cannot end early.
  memcpy(copy, path, length);
  copy[length] = '\0';
  unsigned char *data = nullptr;
  size_t data_length = 0;
  char reason[256];
  if (p.reader == nullptr ||
      !p.reader(p.context, copy, &data, &data_length, reason, sizeof reason)) {
    // With no reader nothing has filled reason, so it is written here before it is printed.
    if (p.reader == nullptr) snprintf(reason, sizeof reason, "cannot be read: no files here");
    return p.fail_at(p.line, "%s: file:%s %s", name, shown.out, reason);
  }
  if (pem_is(data, data_length)) {
    unsigned char *decoded = nullptr;
    size_t decoded_length = 0;
    const bool ok = pem_decode(data, data_length, &decoded, &decoded_length, reason, sizeof reason);
    // The PEM text is done with whether or not it decoded, so it is freed before the result is
    // looked at.
    free(data);
    if (!ok) return p.fail_at(p.line, "%s: file:%s: %s", name, shown.out, reason);
    data = decoded;
    data_length = decoded_length;
  }
  *out = data;
  *out_length = data_length;
  return true;
}

// The mechanisms of a list, each a number or a CKM_ name, separated by commas or blanks.
bool parse_mechanisms(objects_parser &p, const char *name, const char *text, size_t length,
                      const kind_info &info) noexcept {
  // A mechanism takes at least one byte and its separator.
  const size_t most = length / 2 + 1;
  // "1,2,3" has 5 bytes and room for 5 / 2 + 1 = 3 mechanisms, just enough. The value is not
  // empty, as parse_attribute has refused that.
  auto *list = static_cast<CK_MECHANISM_TYPE *>(malloc(most * sizeof(CK_MECHANISM_TYPE)));
  if (list == nullptr) return p.fail_at(p.line, "out of memory");
  size_t n = 0, i = 0;
  while (i < length) {
    // Separators are skipped one by one, so runs of them, or one at either end, add no entry.
    if (text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
      i++;
      continue;
    }
    size_t end = i;
    while (end < length && text[end] != ',' && text[end] != ' ' && text[end] != '\t') end++;
    if (n == most || !parse_number(text + i, end - i, info, &list[n])) {
      free(list);
      const quoted shown(text + i, end - i);
      return p.fail_at(p.line, "%s wants numbers or CKM_ names, not \"%s\"", name, shown.out);
    }
    n++;
    i = end;
  }
  // keep takes over the list and frees it if it fails, so there is no free here. The length is in
  // bytes, of the entries filled and not of those allocated.
  return keep(p, CKA_ALLOWED_MECHANISMS, list, n * sizeof(CK_MECHANISM_TYPE), p.line);
}

// key = file:PATH: the key behind a key object, read now, whose public parts complete_block
// fills in.
bool parse_key(objects_parser &p, const char *value, size_t length) noexcept {
  if (p.key != nullptr)
    return p.fail_at(p.line, "key given twice in one object (first on line %zu)", p.key_line);
  if (length < 5 || memcmp(value, "file:", 5) != 0) {
    const quoted shown(value, length);
    return p.fail_at(p.line, "key wants file:PATH, not \"%s\"", shown.out);
  }
  const char *path = value + 5;
  const size_t path_length = length - 5;
  const quoted shown(path, path_length);
  if (path_length == 0) return p.fail_at(p.line, "key: file: names no file");
  if (path_length >= PATH_MAX)
    return p.fail_at(p.line, "key: file:%s: the path is too long", shown.out);
  char copy[PATH_MAX];
  memcpy(copy, path, path_length);
  copy[path_length] = '\0';
  char reason[256];
  // libcrypto is loaded before the file is read, so a process without it fails before any key
  // bytes are in memory.
  if (!crypto_load(reason, sizeof reason))
    return p.fail_at(p.line, "key: file:%s: %s", shown.out, reason);
  unsigned char *data = nullptr;
  size_t data_length = 0;
  if (p.reader == nullptr ||
      !p.reader(p.context, copy, &data, &data_length, reason, sizeof reason)) {
    if (p.reader == nullptr) snprintf(reason, sizeof reason, "cannot be read: no files here");
    return p.fail_at(p.line, "key: file:%s %s", shown.out, reason);
  }
  key_material *key = key_from_file(data, data_length, reason, sizeof reason);
  // The key file's bytes are cleansed and freed before the null check, so this happens whether or
  // not they made a key.
  crypto_cleanse(data, data_length);
  free(data);
  if (key == nullptr) return p.fail_at(p.line, "key: file:%s %s", shown.out, reason);
  // The open block holds the key from here: close_block passes it on to the list, or drop_block
  // drops it. The line is kept for complete_key's reasons and for a second key line.
  p.key = key;
  p.key_line = p.line;
  return true;
}

// defaults = none: the token's five default objects left out, so that it holds the file's alone.
bool parse_defaults(objects_parser &p, const char *value, size_t length) noexcept {
  if (p.defaults_line != 0)
    return p.fail_at(p.line, "defaults given twice (first on line %zu)", p.defaults_line);
  if (length != 4 || memcmp(value, "none", 4) != 0) {
    const quoted shown(value, length);
    return p.fail_at(p.line, "defaults wants none, not \"%s\"", shown.out);
  }
  if (p.first_line != p.line)
    return p.fail_at(p.line,
                     "defaults = none stands in a block of its own, not in the object "
                     "of line %zu",
                     p.first_line);
  // defaults_line is not reset when the block closes, which is how a second defaults line anywhere
  // later in the file is caught; in_defaults lasts only as long as the block.
  p.defaults_line = p.line;
  p.in_defaults = true;
  p.done.no_defaults = true;
  return true;
}

// The name reasons give a type: the token's own table's, the header's, or its number.
const char *attribute_name(CK_ATTRIBUTE_TYPE type, char (&number)[24]) noexcept {
  if (const char *name = vessa_constant_name_in(VESSA_CONSTANT_TYPES, type)) return name;
  if (const char *name = vessa_standard_name("CKA_", type)) return name;
  // The result may point into the caller's number, which must therefore outlive it. A 64-bit type
  // takes at most 2 + 16 characters and the terminator, 19 of the 24 bytes.
  snprintf(number, sizeof number, "0x%lX", type);
  return number;
}

// One NAME = VALUE line, the value without its surrounding blanks.
bool parse_attribute(objects_parser &p, const char *line, size_t length) noexcept {
  // For "CKA_ID = hex:01" the name is the first 6 bytes, the equals sign is at 7 and the value
  // starts at 9, with 15 - 9 = 6 bytes.
  size_t at = 0;
  while (at < length && line[at] != ' ' && line[at] != '\t' && line[at] != '=') at++;
  const char *name_text = line;
  const size_t name_length = at;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
  if (name_length == 0 || at >= length || line[at] != '=') {
    const quoted shown(line, length);
    return p.fail_at(p.line, "\"%s\" is not NAME = VALUE", shown.out);
  }
  at++;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
  const char *value = line + at;
  const size_t value_length = length - at;

  // key and defaults are not attributes, so they are taken out before the name is looked up as
  // one.
  if (name_length == 3 && memcmp(name_text, "key", 3) == 0) return parse_key(p, value, length - at);
  if (name_length == 8 && memcmp(name_text, "defaults", 8) == 0)
    return parse_defaults(p, value, value_length);
  if (p.in_defaults)
    return p.fail_at(p.line, "defaults = none (line %zu) stands in a block of its own",
                     p.defaults_line);

  CK_ATTRIBUTE_TYPE type = 0;
  // The token's own names are tried first, then the header's, and a plain number last.
  if (!vessa_constant_find_in(VESSA_CONSTANT_TYPES, name_text, name_length, &type) &&
      !vessa_standard_find("CKA_", name_text, name_length, &type) &&
      !parse_digits(name_text, name_length, &type)) {
    const quoted shown(name_text, name_length);
    return p.fail_at(p.line, "no attribute %s (not a CKA_ name or nick, nor a number)", shown.out);
  }
  char number_name[24];
  const char *name = attribute_name(type, number_name);
  // The comparison is by type and not by spelling, so an attribute given once by name and once by
  // number counts as given twice.
  if (const entry *seen = find_entry(p, type))
    return p.fail_at(p.line, "%s given twice in one object (first on line %zu)", name, seen->line);
  // The test of value[0] further down relies on this check.
  if (value_length == 0) return p.fail_at(p.line, "%s has no value", name);
  const quoted shown(value, value_length);

  const kind_info info = kind_of(type);
  switch (info.form) {
    case kind::refused:
      return p.fail_at(p.line, "%s holds attributes, which a file cannot give", name);
    case kind::boolean: {
      // The match is exact: "True" and "1" are both refused.
      const bool yes = value_length == 4 && memcmp(value, "true", 4) == 0;
      const bool no = value_length == 5 && memcmp(value, "false", 5) == 0;
      if (!yes && !no)
        return p.fail_at(p.line, "%s wants true or false, not \"%s\"", name, shown.out);
      const CK_BBOOL byte = yes ? CK_TRUE : CK_FALSE;
      return keep(p, type, copy_of(&byte, 1), 1, p.line);
    }
    case kind::number: {
      CK_ULONG number = 0;
      if (!parse_number(value, value_length, info, &number)) {
        if (info.names != nullptr)
          return p.fail_at(p.line, "%s wants a number or a %s name, not \"%s\"", name, info.names,
                           shown.out);
        return p.fail_at(p.line, "%s wants a number, not \"%s\"", name, shown.out);
      }
      return keep_ulong(p, type, number, p.line);
    }
    case kind::mechanisms:
      return parse_mechanisms(p, name, value, value_length, info);
    case kind::bytes:
      break;
  }
  unsigned char *bytes = nullptr;
  size_t bytes_length = 0;
  bool ok;
  char reason[256];
  // The first characters choose the form. fail_at returns false, so a decoder that fails leaves ok
  // false with its reason passed on; parse_file has already written its own.
  if (value[0] == '"')
    ok = decode_text(name, value, value_length, &bytes, &bytes_length, reason, sizeof reason) ||
         p.fail_at(p.line, "%s", reason);
  else if (value_length >= 4 && memcmp(value, "hex:", 4) == 0)
    ok = decode_hex(name, value + 4, value_length - 4, &bytes, &bytes_length, reason,
                    sizeof reason) ||
         p.fail_at(p.line, "%s", reason);
  else if (value_length >= 5 && memcmp(value, "file:", 5) == 0)
    ok = parse_file(p, name, value + 5, value_length - 5, &bytes, &bytes_length);
  else
    return p.fail_at(p.line, "%s wants \"text\", hex:DIGITS or file:PATH, not \"%s\"", name,
                     shown.out);
  // keep is reached only with decoded bytes, and owns them from then on, even when it refuses
  // them.
  return ok && keep(p, type, bytes, bytes_length, p.line);
}

// Checks and completes the open block and moves it to the list.
bool close_block(objects_parser &p) noexcept {
  // Only the open state ends here. token_line stays set, so that parse_line can refuse a second
  // token block.
  p.token_open = false;
  // No object is open after a run of blank lines or after a token block, whose lines never set
  // first_line.
  if (p.first_line == 0) return true;
  if (p.in_defaults) {
    p.in_defaults = false;
    p.first_line = 0;
    return true;
  }
  // This adds entries to the block, so p.count is final only afterwards, and the array below must
  // be sized after it.
  if (!complete_block(p)) return false;
  if (p.done.count == OBJECTS_MAX_OBJECTS)
    return p.fail_at(p.first_line, "more than %lu objects", OBJECTS_MAX_OBJECTS);
  // The extra element is for the terminator.
  auto *attrs = static_cast<CK_ATTRIBUTE *>(calloc(p.count + 1, sizeof(CK_ATTRIBUTE)));
  if (attrs == nullptr) return p.fail_at(p.first_line, "out of memory");
  // The two arrays grow together, to 8, 16, 32 and so on, so one capacity serves both.
  if (p.done.count == p.capacity) {
    const size_t grown = p.capacity == 0 ? 8 : p.capacity * 2;
    auto *objects =
        static_cast<CK_ATTRIBUTE **>(realloc(p.done.objects, grown * sizeof(CK_ATTRIBUTE *)));
    // A successful realloc has ended the old pointer's life, so the new one is stored at once. If
    // the second realloc fails, the capacity stays as it was and objects_free still finds valid
    // pointers in both fields.
    if (objects != nullptr) p.done.objects = objects;
    auto *keys = static_cast<key_material **>(realloc(p.done.keys, grown * sizeof(key_material *)));
    if (keys != nullptr) p.done.keys = keys;
    if (objects == nullptr || keys == nullptr) {
      // Only the array is freed: the values still belong to p.entries, and drop_block frees them.
      free(attrs);
      return p.fail_at(p.first_line, "out of memory");
    }
    p.capacity = grown;
  }
  for (size_t i = 0; i < p.count; i++) attrs[i] = p.entries[i].attr;
  // The list stores no attribute count, so this entry is what marks the array's end.
  attrs[p.count] = {CKA_INVALID, nullptr, 0};
  p.done.keys[p.done.count] = p.key;  // the list holds the key now
  p.done.objects[p.done.count++] = attrs;
  // Without these resets, a bad line later in the file would make drop_block and objects_free both
  // release the same values and key.
  p.count = 0;  // the array owns the values now
  p.first_line = 0;
  p.key = nullptr;
  p.key_line = 0;
  return true;
}

// One NAME = VALUE line of either kind of block: token- lines make the token block, a block of
// its own and the file's only one, which holds nothing else.
bool parse_line(objects_parser &p, const char *line, size_t length) noexcept {
  size_t name_length = 0;
  while (name_length < length && line[name_length] != ' ' && line[name_length] != '\t' &&
         line[name_length] != '=')
    name_length++;
  const bool token_line = token_fields_line_is(line, name_length);
  const quoted name(line, name_length);
  // A token- line opens the block only when nothing else is open; inside an object it falls
  // through to the refusals below.
  if (p.first_line == 0 && !p.token_open && token_line) {
    if (p.token_line != 0)
      return p.fail_at(p.line, "a second token block (the first starts on line %zu)", p.token_line);
    p.token_open = true;
    p.token_line = p.line;
  }
  if (p.token_open) {
    if (!token_line)
      return p.fail_at(p.line,
                       "%s is no token- line: the token block (from line %zu) holds no "
                       "object",
                       name.out, p.token_line);
    size_t at = name_length;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
    if (at >= length || line[at] != '=') {
      const quoted shown(line, length);
      return p.fail_at(p.line, "\"%s\" is not NAME = VALUE", shown.out);
    }
    at++;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
    char reason[512];
    // The fields go straight into the list under construction, so close_block has nothing to move
    // for them; after a failure objects_free releases them.
    if (!token_fields_line(&p.done.token, p.line, line, name_length, line + at, length - at, reason,
                           sizeof reason))
      return p.fail_at(p.line, "%s", reason);
    return true;
  }
  // This comes before the general refusal because a defaults block sets first_line too, and would
  // otherwise be reported as an object.
  if (token_line && p.in_defaults)
    return p.fail_at(p.line, "defaults = none (line %zu) stands in a block of its own",
                     p.defaults_line);
  if (token_line)
    return p.fail_at(p.line, "%s belongs in the token block, not in an object (from line %zu)",
                     name.out, p.first_line);
  // This must precede parse_attribute: parse_defaults compares first_line with the current line to
  // see whether it opens the block.
  if (p.first_line == 0) p.first_line = p.line;
  return parse_attribute(p, line, length);
}

// Cuts the text into lines, trims each and passes it to parse_line. A blank line closes the open
// block, while a # line is skipped and leaves it open. The first failure ends the walk with the
// reason written.
bool parse_lines(objects_parser &p) noexcept {
  size_t at = 0;
  while (at < p.length) {
    p.line++;
    const void *newline = memchr(p.text + at, '\n', p.length - at);
    size_t end = newline != nullptr
                     ? static_cast<size_t>(static_cast<const char *>(newline) - p.text)
                     : p.length;
    // The next start is taken before end moves back over a carriage return or blanks. For a last
    // line without a newline it is length + 1, which ends the loop.
    const size_t next = end + 1;
    // One carriage return is dropped, so files with CRLF line ends parse alike and their empty
    // lines still close a block.
    if (end > at && p.text[end - 1] == '\r') end--;
    // The check runs before comments are recognised, so it holds for them too. Tabs pass, and so
    // do bytes from 0x80 up, such as UTF-8 text.
    for (size_t i = at; i < end; i++) {
      const unsigned char byte = static_cast<unsigned char>(p.text[i]);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
        return p.fail_at(p.line, "control byte \\x%02x in the line", byte);
    }
    while (at < end && (p.text[at] == ' ' || p.text[at] == '\t')) at++;
    while (end > at && (p.text[end - 1] == ' ' || p.text[end - 1] == '\t')) end--;
    if (at == end) {
      if (!close_block(p)) return false;
    } else if (p.text[at] != '#' && !parse_line(p, p.text + at, end - at)) {
      return false;
    }
    at = next;
  }
  // The last block needs no blank line after it.
  return close_block(p);
}

}  // namespace

// Parses length bytes of text, which needs no terminator, into *out. On success the caller owns
// the list and releases it with objects_free. On failure *out is an empty list and why holds the
// reason.
bool objects_parse(const char *text, size_t length, const char *name, objects_reader reader,
                   void *context, objects_list *out, char *why, size_t why_size) noexcept {
  *out = {};
  objects_parser p{text, length, name, reader, context, why, why_size};
  if (!parse_lines(p)) {
    // The open block and the finished objects have separate owners, so both are released:
    // drop_block frees what close_block has not yet moved, and objects_free the rest.
    drop_block(p);
    objects_free(&p.done);
    return false;
  }
  *out = p.done;
  return true;
}

// Frees the arrays, their values and the token block's fields, and drops the list's reference to
// each key. The list is zeroed at the end, so no freed pointer stays in it.
void objects_free(objects_list *list) noexcept {
  for (size_t i = 0; i < list->count; i++) {
    vessa_attrs_free(list->objects[i]);
    key_drop(list->keys[i]);
  }
  free(list->objects);
  free(list->keys);
  token_fields_free(&list->token);
  *list = {};
}
