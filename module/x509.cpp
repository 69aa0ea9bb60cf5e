// PEM and DER for the objects file. Offsets, not pointers, walk the input, and every length is
// compared with what is left before it is used, so no input can make a read leave the bytes
// given.
#include "x509.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Only these four bytes count as blank, whatever the locale; a NUL or a form feed is content, so
// it fails as base64 or as trailing text.
bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// -1 for a byte outside the base64 alphabet.
int base64_digit(unsigned char c) noexcept {
  // The ranges map to 0-25, 26-51 and 52-61, so 'b' gives 27 and '9' gives 61. '=' gives -1 as
  // well, which is why pem_decode handles padding before it asks here.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The trailing space belongs to the mark, so a label starts right after it and may be empty.
constexpr char begin_mark[] = "-----BEGIN ";
constexpr char end_mark[] = "-----END ";
constexpr char dashes[] = "-----";

bool starts_with(const unsigned char *text, size_t length, const char *prefix) noexcept {
  const size_t n = strlen(prefix);
  // The length test must come first: it keeps memcmp from reading past a text shorter than the
  // prefix.
  return length >= n && memcmp(text, prefix, n) == 0;
}

// The end of the line starting at at (the offset of its '\n', or length).
size_t line_end(const unsigned char *text, size_t length, size_t at) noexcept {
  // Needs at <= length, or the subtraction wraps. at == length is allowed and gives length, an
  // empty last line.
  const void *newline = memchr(text + at, '\n', length - at);
  return newline != nullptr
             ? static_cast<size_t>(static_cast<const unsigned char *>(newline) - text)
             : length;
}

// Whether the bytes from at to end are all white space.
bool blank(const unsigned char *text, size_t at, size_t end) noexcept {
  for (; at < end; at++) {
    if (!is_space(text[at])) return false;
  }
  return true;
}

// "-----MARK LABEL-----" and trailing white space alone on the line [at, end): the label's
// offset and length.
bool marker_line(const unsigned char *text, size_t at, size_t end, const char *mark, size_t *label,
                 size_t *label_length) noexcept {
  const size_t n = strlen(mark);
  if (end - at < n || memcmp(text + at, mark, n) != 0) return false;
  *label = at + n;
  // The label stops at the first run of five dashes. Writing the bound as i + 5 <= end avoids a
  // subtraction that would wrap on a short line.
  for (size_t i = *label; i + 5 <= end; i++) {
    if (memcmp(text + i, dashes, 5) == 0) {
      *label_length = i - *label;
      // White space is allowed here because line_end stops at '\n', which leaves the '\r' of a
      // CRLF file on the line.
      return blank(text, i + 5, end);
    }
  }
  return false;
}

// Offsets are from the start of the whole DER buffer, not from the parent, so one element's end
// serves directly as the next one's start. content is at least start + 2, and end equals content
// when the element is empty.
struct element {
  unsigned char tag;
  size_t start;    // offset of the tag
  size_t content;  // offset of the contents
  size_t end;      // offset just past the contents
};

// Names for the error texts only; the four cases are the tags x509_walk asks for.
const char *tag_name(unsigned char tag) noexcept {
  switch (tag) {
    case 0x02:
      return "INTEGER";
    case 0x03:
      return "BIT STRING";
    case 0x30:
      return "SEQUENCE";
    case 0xA0:
      return "[0]";
    default:
      return "?";
  }
}

// The element at at, which must end by limit and carry the tag want.
bool read_element(const unsigned char *der, size_t at, size_t limit, unsigned char want,
                  element *out, char *why, size_t why_size) noexcept {
  if (at >= limit) {
    snprintf(why, why_size, "%s expected at byte %zu, found the end", tag_name(want), at);
    return false;
  }
  if (der[at] != want) {
    snprintf(why, why_size, "%s expected at byte %zu, found tag 0x%02x", tag_name(want), at,
             der[at]);
    return false;
  }
  // Tag and first length byte must both be there before der[at + 1] is read.
  if (limit - at < 2) {
    snprintf(why, why_size, "length at byte %zu runs past the data", at + 1);
    return false;
  }
  const unsigned char first = der[at + 1];
  // Below 0x80 the first byte is itself the length, and the contents start two bytes after the
  // tag.
  size_t content = at + 2, length = first;
  if (first == 0x80) {
    snprintf(why, why_size, "indefinite length at byte %zu", at + 1);
    return false;
  }
  if (first > 0x80) {
    const size_t bytes = first & 0x7F;
    // Four bytes at most, so the shifts below cannot overflow even a 32-bit size_t.
    if (bytes > 4) {
      snprintf(why, why_size, "length at byte %zu has %zu bytes", at + 1, bytes);
      return false;
    }
    if (limit - content < bytes) {
      snprintf(why, why_size, "length at byte %zu runs past the data", at + 1);
      return false;
    }
    length = 0;
    // Big-endian: 82 01 0A gives bytes = 2 and length = 1 * 256 + 10 = 266, with the contents four
    // bytes after the tag.
    for (size_t i = 0; i < bytes; i++) length = length << 8 | der[content + i];
    content += bytes;
  }
  // Compared by subtraction, since content + length could wrap for a huge length; content <= limit
  // holds by now.
  if (length > limit - content) {
    snprintf(why, why_size, "%s at byte %zu runs past its %zu bytes", tag_name(want), at,
             limit - at);
    return false;
  }
  *out = {want, at, content, content + length};
  return true;
}

// Starts at the tag, so the span covers the header as well as the contents. It points into der and
// is good only as long as that buffer.
der_span span_of(const unsigned char *der, const element &e) noexcept {
  return {der + e.start, e.end - e.start};
}

}  // namespace

// Looks at the opening mark only; a text that passes can still be refused by pem_decode.
bool pem_is(const unsigned char *text, size_t length) noexcept {
  size_t at = 0;
  while (at < length && is_space(text[at])) at++;
  return starts_with(text + at, length - at, begin_mark);
}

// On success the caller owns *out and releases it with free(); an empty body still gives a
// non-null buffer, with length 0. On failure *out and *out_length are left untouched and why holds
// the reason.
bool pem_decode(const unsigned char *text, size_t length, unsigned char **out, size_t *out_length,
                char *why, size_t why_size) noexcept {
  size_t at = 0;
  while (at < length && is_space(text[at])) at++;
  size_t end = line_end(text, length, at);
  size_t label = 0, label_length = 0;
  if (!marker_line(text, at, end, begin_mark, &label, &label_length)) {
    snprintf(why, why_size, "bad PEM: the first line is not -----BEGIN LABEL-----");
    return false;
  }
  // Three bytes for every four digits: the body's length bounds the output.
  unsigned char *bytes = static_cast<unsigned char *>(malloc(length / 4 * 3 + 3));
  if (bytes == nullptr) {
    snprintf(why, why_size, "out of memory");
    return false;
  }
  // digits counts '=' too, so digits % 4 is the place within the current group, across line
  // breaks.
  size_t written = 0, digits = 0, padding = 0;
  unsigned long quad = 0;
  for (;;) {
    // The line just handled had no '\n', so nothing follows it. Testing before the advance keeps
    // at <= length and lets the END line itself lack a newline.
    if (end >= length) {
      snprintf(why, why_size, "bad PEM: no -----END line");
      free(bytes);
      return false;
    }
    at = end + 1;
    end = line_end(text, length, at);
    size_t end_label = 0, end_label_length = 0;
    // A malformed END line is not matched here and falls through to the base64 loop, where its
    // first '-' is refused.
    if (marker_line(text, at, end, end_mark, &end_label, &end_label_length)) {
      if (end_label_length != label_length ||
          memcmp(text + end_label, text + label, label_length) != 0) {
        snprintf(why, why_size, "bad PEM: the END line's label is not the BEGIN line's");
        free(bytes);
        return false;
      }
      break;
    }
    for (size_t i = at; i < end; i++) {
      const unsigned char c = text[i];
      if (is_space(c)) continue;
      if (c == '=') {
        // Padding stands only in the last two places of the last group.
        if (digits % 4 < 2) {
          snprintf(why, why_size, "bad PEM: misplaced '=' in the base64");
          free(bytes);
          return false;
        }
        // padding is never reset, so any digit after a '=' is refused, even in a later group.
        padding++;
        digits++;
        quad <<= 6;
      } else {
        const int digit = base64_digit(c);
        if (digit < 0 || padding > 0) {
          snprintf(
              why, why_size,
              digit < 0 ? "bad PEM: 0x%02x is not base64" : "bad PEM: base64 after its '=' padding",
              c);
          free(bytes);
          return false;
        }
        digits++;
        quad = quad << 6 | static_cast<unsigned long>(digit);
      }
      if (digits % 4 == 0) {
        // quad holds 24 bits, first byte on top. "TQ==" is 19, 16, 0, 0: quad is 0x4D0000, and
        // with padding at 2 only 0x4D is written.
        bytes[written++] = static_cast<unsigned char>(quad >> 16);
        if (padding < 2) bytes[written++] = static_cast<unsigned char>(quad >> 8);
        if (padding < 1) bytes[written++] = static_cast<unsigned char>(quad);
        quad = 0;
      }
    }
  }
  // Catches a body such as "TWE" or "TQ=", whose last group was never written out.
  if (digits % 4 != 0) {
    snprintf(why, why_size, "bad PEM: the base64 ends inside a group of four");
    free(bytes);
    return false;
  }
  if (!blank(text, end, length)) {
    snprintf(why, why_size, "bad PEM: text after the -----END line");
    free(bytes);
    return false;
  }
  *out = bytes;
  *out_length = written;
  return true;
}

// Only the outer structure is checked: the contents of the names, the key and the signature are
// not opened. names is filled after every check has passed, so a failure leaves it as it was.
bool x509_walk(const unsigned char *der, size_t length, x509_names *names, char *why,
               size_t why_size) noexcept {
  element cert, tbs, algorithm, signature;
  if (!read_element(der, 0, length, 0x30, &cert, why, why_size)) return false;
  if (cert.end != length) {
    snprintf(why, why_size, "bytes after the certificate at byte %zu", cert.end);
    return false;
  }
  // Each element starts where the one before ended and is bounded by its parent, so a child cannot
  // reach outside the certificate.
  if (!read_element(der, cert.content, cert.end, 0x30, &tbs, why, why_size) ||
      !read_element(der, tbs.end, cert.end, 0x30, &algorithm, why, why_size) ||
      !read_element(der, algorithm.end, cert.end, 0x03, &signature, why, why_size))
    return false;
  if (signature.end != cert.end) {
    snprintf(why, why_size, "bytes after the signature at byte %zu", signature.end);
    return false;
  }
  size_t at = tbs.content;
  element version, serial, tbs_algorithm, issuer, validity, subject, key;
  // The version is optional; without it the serial number comes first. at < tbs.end guards the
  // peek at the tag.
  if (at < tbs.end && der[at] == 0xA0) {
    if (!read_element(der, at, tbs.end, 0xA0, &version, why, why_size)) return false;
    at = version.end;
  }
  if (!read_element(der, at, tbs.end, 0x02, &serial, why, why_size)) return false;
  if (serial.end == serial.content) {
    snprintf(why, why_size, "empty INTEGER at byte %zu", serial.start);
    return false;
  }
  // key is read only to prove that it is present and fits; whatever follows it up to tbs.end, such
  // as extensions, is accepted unread.
  if (!read_element(der, serial.end, tbs.end, 0x30, &tbs_algorithm, why, why_size) ||
      !read_element(der, tbs_algorithm.end, tbs.end, 0x30, &issuer, why, why_size) ||
      !read_element(der, issuer.end, tbs.end, 0x30, &validity, why, why_size) ||
      !read_element(der, validity.end, tbs.end, 0x30, &subject, why, why_size) ||
      !read_element(der, subject.end, tbs.end, 0x30, &key, why, why_size))
    return false;
  names->serial = span_of(der, serial);
  names->issuer = span_of(der, issuer);
  names->subject = span_of(der, subject);
  return true;
}
