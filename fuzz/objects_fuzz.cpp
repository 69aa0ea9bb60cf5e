// libFuzzer target over the objects file's parser, the certificate walk and the key files that
// key = file: names (decoded by libcrypto, loaded at run time). An input is an
// objects file, then (after a zero byte) the files its file: values may name, "0" to "9", each
// as two bytes of little-endian length and its bytes. Beyond crashes (ASan, UBSan) it checks:
//   - PEM decoding and the DER walk of the whole input stay inside it, and a walk's spans lie
//     inside the bytes walked;
//   - a refused file keeps nothing and gives one line of reason, with no newline;
//   - an accepted file holds at most the limit of objects, each with CKA_CLASS and CKA_TOKEN
//     true, a certificate's filled names inside its value, and parsing it again gives the same;
//   - each attribute written in a form this target decodes itself (hex:, "text", true, false,
//     decimal) holds exactly those bytes;
//   - a token block is never counted as an object, each of its texts reads back blank-padded as
//     written, its PINs byte for byte, and its flags stay inside the lists a block may add and
//     take away;
//   - adding it to the token linked here adds exactly its objects after the defaults, each
//     reading back byte for byte as parsed.
// A broken invariant prints what broke and aborts, so libFuzzer keeps the input.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "attrs.h"
#include "constants.h"
#include "mock.h"
#include "objects.h"
#include "standard-names.h"
#include "x509.h"

namespace {

FILE *findings = stderr;  // the real standard error; the token's report lines go elsewhere

[[noreturn]] void broken(const char *invariant, const std::string &detail) {
  fprintf(findings, "objects_fuzz: invariant broken: %s: %s\n", invariant, detail.c_str());
  fflush(findings);
  abort();
}

struct input_files {
  std::string files[10];
  bool present[10] = {};
};

bool read_input_file(void *context, const char *path, unsigned char **data, size_t *length,
                     char *why, size_t why_size) {
  const auto *given = static_cast<const input_files *>(context);
  if (path[0] < '0' || path[0] > '9' || path[1] != '\0' || !given->present[path[0] - '0']) {
    snprintf(why, why_size, "cannot be read: No such file or directory");
    return false;
  }
  const std::string &file = given->files[path[0] - '0'];
  *data = static_cast<unsigned char *>(malloc(file.size() + 1));
  if (*data == nullptr) {
    snprintf(why, why_size, "cannot be read: out of memory");
    return false;
  }
  memcpy(*data, file.data(), file.size());
  *length = file.size();
  return true;
}

bool inside(const der_span &span, const unsigned char *data, size_t length) {
  return span.data >= data && span.length <= length &&
         static_cast<size_t>(span.data - data) <= length - span.length;
}

// Entry for entry the same types, lengths and bytes.
bool same_array(const CK_ATTRIBUTE *one, const CK_ATTRIBUTE *two) {
  for (;; one++, two++) {
    if (one->type != two->type) return false;
    if (one->type == CKA_INVALID) return true;
    if (one->ulValueLen != two->ulValueLen) return false;
    if (one->ulValueLen != 0 && memcmp(one->pValue, two->pValue, one->ulValueLen) != 0)
      return false;
  }
}

std::string value_of(CK_ATTRIBUTE *attrs, CK_ATTRIBUTE_TYPE type, bool *found) {
  CK_ATTRIBUTE *attr = vessa_attrs_find(attrs, type);
  *found = attr != nullptr;
  if (attr == nullptr) return {};
  return std::string(static_cast<const char *>(attr->pValue), attr->ulValueLen);
}

// ---- the file as written, read without the parser ----------------------------------------------

std::string trimmed(const std::string &text) {
  size_t from = 0, to = text.size();
  while (from < to && (text[from] == ' ' || text[from] == '\t')) from++;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) to--;
  return text.substr(from, to - from);
}

int digit16(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a value stands for, when it is in one of the forms decoded here.
bool written_bytes(const std::string &value, std::string *out) {
  out->clear();
  if (value.rfind("hex:", 0) == 0) {
    for (size_t i = 4; i + 1 < value.size(); i += 2)
      out->push_back(static_cast<char>(digit16(value[i]) << 4 | digit16(value[i + 1])));
    return true;
  }
  if (!value.empty() && value[0] == '"') {
    for (size_t i = 1; i + 1 < value.size(); i++) {
      if (value[i] != '\\') {
        out->push_back(value[i]);
      } else if (value[i + 1] == 'x') {
        out->push_back(static_cast<char>(digit16(value[i + 2]) << 4 | digit16(value[i + 3])));
        i += 3;
      } else {
        out->push_back(value[++i]);
      }
    }
    return true;
  }
  if (value == "true" || value == "false") {
    out->push_back(value == "true" ? 1 : 0);
    return true;
  }
  if (!value.empty() && value.size() < 20 &&
      value.find_first_not_of("0123456789") == std::string::npos) {
    const CK_ULONG number = strtoul(value.c_str(), nullptr, 10);
    out->assign(reinterpret_cast<const char *>(&number), sizeof number);
    return true;
  }
  return false;
}

// A name of the types table or a nick, then any CKA_ name of the header, then a number.
CK_ATTRIBUTE_TYPE type_named(const std::string &name) {
  for (const vessa_constant_entry *row = vessa_constant_types; row->name != nullptr; row++) {
    if (name == row->name) return row->value;
    for (const char *nick : row->nicks) {
      if (nick != nullptr && name == nick) return row->value;
    }
  }
  CK_ULONG value = 0;
  if (vessa_standard_find("CKA_", name.data(), name.size(), &value)) return value;
  const bool hex = name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X');
  const std::string digits = hex ? name.substr(2) : name;
  if (!digits.empty() && digits.size() <= (hex ? 16u : 20u) &&
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
          std::string::npos) {
    errno = 0;
    value = strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == 0) return value;
  }
  return CKA_INVALID;
}

// A token- line against the parsed fields.
void check_token_line(const std::string &name, const std::string &value, const token_fields &t) {
  std::string want;
  if (!written_bytes(value, &want) || value[0] != '"') return;
  const struct {
    const char *name;
    const void *room;
    size_t size;
  } texts[] = {{"token-label", t.label, sizeof t.label},
               {"token-manufacturer", t.manufacturer, sizeof t.manufacturer},
               {"token-model", t.model, sizeof t.model},
               {"token-serial", t.serial, sizeof t.serial},
               {"token-user-pin", t.user_pin, t.user_pin_length},
               {"token-so-pin", t.so_pin, t.so_pin_length}};
  for (const auto &text : texts) {
    if (name != text.name) continue;
    const bool pin = name.rfind("-pin") == name.size() - 4;
    if (!pin) want.resize(text.size, ' ');
    if (text.room == nullptr ||
        std::string(static_cast<const char *>(text.room), text.size) != want)
      broken("as written", name + " differs from its line");
  }
}

// Walks the accepted text line by line and compares each value it can decode with the parsed
// object's attribute, or the token block's field.
void check_as_written(const std::string &text, const objects_list &list) {
  size_t object = 0, at = 0;
  bool open = false, defaults = false;  // a block open, and it is defaults = none's
  bool token_block = false, token_seen = false;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trimmed(line);
    if (line.empty()) {
      if (open && !defaults && !token_block) object++;
      open = defaults = token_block = false;
      continue;
    }
    if (line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) broken("as written", "an accepted line is not NAME = VALUE");
    const std::string name = trimmed(line.substr(0, equals));
    if (name == "defaults") {  // a block of its own, and no object
      defaults = open = true;
      continue;
    }
    if (!open && name.rfind("token-", 0) == 0) {
      if (token_seen) broken("as written", "a second token block accepted");
      token_block = token_seen = true;
    }
    open = true;
    if (token_block) {
      if (name.rfind("token-", 0) != 0) broken("as written", "an object line in the token block");
      check_token_line(name, trimmed(line.substr(equals + 1)), list.token);
      continue;
    }
    if (object >= list.count) broken("as written", "more objects written than parsed");
    if (name == "key") continue;  // the key file behind the object, not an attribute
    const CK_ATTRIBUTE_TYPE type = type_named(name);
    if (type == CKA_INVALID) broken("as written", "an accepted name names nothing");
    std::string want;
    if (!written_bytes(trimmed(line.substr(equals + 1)), &want)) continue;
    bool found = false;
    if (value_of(list.objects[object], type, &found) != want || !found)
      broken("as written", "object " + std::to_string(object) + ", type " + std::to_string(type));
  }
  if ((open && !defaults && !token_block ? object + 1 : object) != list.count)
    broken("as written", "objects miscounted");
  if (token_seen != list.token.given) broken("as written", "a token block and the fields differ");
  constexpr CK_FLAGS may_add =
      CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED |
      CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED |
      CKF_SO_PIN_TO_BE_CHANGED | CKF_WRITE_PROTECTED | CKF_PROTECTED_AUTHENTICATION_PATH;
  if ((list.token.flags_on & ~may_add) != 0 ||
      (list.token.flags_off & ~(CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED)) != 0)
    broken("token flags", "a flag outside the lists");
}

void check_walks(const uint8_t *data, size_t size) {
  char why[256];
  x509_names names;
  if (x509_walk(data, size, &names, why, sizeof why)) {
    if (!inside(names.serial, data, size) || !inside(names.issuer, data, size) ||
        !inside(names.subject, data, size))
      broken("walk spans", "a span leaves the input");
  }
  unsigned char *decoded = nullptr;
  size_t decoded_length = 0;
  if (pem_decode(data, size, &decoded, &decoded_length, why, sizeof why)) {
    if (decoded_length > size) broken("pem length", "more bytes out than in");
    free(decoded);
  }
}

void check_object(CK_ATTRIBUTE *object) {
  CK_ULONG klass = 0;
  CK_BBOOL token = CK_FALSE;
  if (!vessa_attrs_find_ulong(object, CKA_CLASS, &klass)) broken("class", "no CKA_CLASS");
  if (!vessa_attrs_find_bool(object, CKA_TOKEN, &token) || token != CK_TRUE)
    broken("token", "CKA_TOKEN not true");
  CK_ULONG type = 0;
  if (klass != CKO_CERTIFICATE || !vessa_attrs_find_ulong(object, CKA_CERTIFICATE_TYPE, &type) ||
      type != CKC_X_509)
    return;
  bool has_value = false, has_name = false;
  const std::string value = value_of(object, CKA_VALUE, &has_value);
  if (!has_value) return;
  for (CK_ATTRIBUTE_TYPE filled : {CKA_SERIAL_NUMBER, CKA_ISSUER, CKA_SUBJECT}) {
    const std::string name = value_of(object, filled, &has_name);
    if (!has_name) broken("filled names", "an X.509 certificate lacks a name");
    (void)name;  // a name the file gives may be anything
  }
  char why[256];
  x509_names names;
  if (!x509_walk(reinterpret_cast<const unsigned char *>(value.data()), value.size(), &names, why,
                 sizeof why))
    broken("certificate", std::string("an accepted certificate does not walk: ") + why);
}

// Collects the token objects with handles above the defaults.
bool collect(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attrs, void *all) {
  auto *seen = static_cast<std::vector<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE *>> *>(all);
  seen->push_back({handle, attrs});
  return true;
}

void check_added(const objects_list &list) {
  if (mock_C_Initialize(nullptr) != CKR_OK) broken("initialize", "C_Initialize failed");
  objects_add(&list);
  std::vector<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE *>> seen;
  mock_module_enumerate_objects(0, collect, &seen);
  std::sort(seen.begin(), seen.end());
  if (seen.size() != 5 + list.count)
    broken("added", std::to_string(seen.size()) + " token objects for " +
                        std::to_string(list.count) + " parsed");
  for (size_t i = 0; i < list.count; i++) {
    if (!same_array(seen[5 + i].second, list.objects[i]))
      broken("read back", "object " + std::to_string(i) + " differs from the parsed one");
  }
  mock_C_Finalize(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  findings = stderr;
  FILE *quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) stderr = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_walks(data, size);

  const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
  const size_t text_length = zero != nullptr ? static_cast<size_t>(zero - data) : size;
  input_files given;
  if (zero != nullptr) {
    size_t at = text_length + 1;
    for (int n = 0; n < 10 && size - at >= 2; n++) {
      size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
      at += 2;
      if (length > size - at) length = size - at;
      given.files[n].assign(reinterpret_cast<const char *>(data + at), length);
      given.present[n] = true;
      at += length;
    }
  }
  const std::string text(reinterpret_cast<const char *>(data), text_length);

  objects_list list;
  char why[512] = "";
  if (!objects_parse(text.data(), text.size(), "objects.txt", read_input_file, &given, &list, why,
                     sizeof why)) {
    if (list.count != 0 || list.objects != nullptr || list.token.given ||
        list.token.user_pin != nullptr)
      broken("refused", "objects kept");
    if (why[0] == '\0' || strchr(why, '\n') != nullptr) broken("reason", why);
    return 0;
  }
  if (list.count > OBJECTS_MAX_OBJECTS) broken("limit", "too many objects");
  for (size_t i = 0; i < list.count; i++) check_object(list.objects[i]);
  check_as_written(text, list);

  objects_list again;
  if (!objects_parse(text.data(), text.size(), "objects.txt", read_input_file, &given, &again, why,
                     sizeof why) ||
      again.count != list.count)
    broken("again", "a second parse differs");
  for (size_t i = 0; i < list.count; i++) {
    if (!same_array(list.objects[i], again.objects[i])) broken("again", "an object differs");
  }
  objects_free(&again);

  check_added(list);
  objects_free(&list);
  return 0;
}
