// Writing DER, for the keys that libcrypto takes as a SubjectPublicKeyInfo and for CKA_EC_POINT:
// a growing buffer, the length of a header, and an unsigned number as an INTEGER. Reading DER
// is x509.h's (certificates) and libcrypto's (keys).
#ifndef VESSA_MODULE_DER_WRITER_H
#define VESSA_MODULE_DER_WRITER_H

#include <stddef.h>
#include <stdlib.h>

// A growing DER buffer; a failed allocation marks it failed and later writes do nothing.
struct der_out {
  unsigned char *data = nullptr;
  size_t length = 0, room = 0;
  bool failed = false;
  ~der_out() { free(data); }
  void put(const void *bytes, size_t n) noexcept;
  void byte(unsigned char b) noexcept { put(&b, 1); }
  void header(unsigned char tag, size_t n) noexcept;
};

// A DER header's bytes for n bytes of contents: the tag, then one length byte, or 0x8N and N.
size_t header_length(size_t n) noexcept;

// An unsigned big-endian number as a DER INTEGER's contents: no leading zeros, one added when
// the top bit is set.
struct integer_view {
  const unsigned char *digits;
  size_t length;
  bool pad;
  integer_view(const void *bytes, size_t n) noexcept;
  size_t contents() const noexcept { return length + (pad ? 1 : 0); }
  size_t whole() const noexcept { return header_length(contents()) + contents(); }
  void write(der_out &out) const noexcept;
};

#endif  // VESSA_MODULE_DER_WRITER_H
