// PEM decoding and a bounded walk of an X.509 certificate's DER, for the objects file: the
// certificate's serial number, issuer and subject as they stand in its TBSCertificate. Every
// length is checked against the bytes that are left; nothing is read past the input.
#ifndef VESSA_MODULE_X509_H
#define VESSA_MODULE_X509_H

#include <stdbool.h>
#include <stddef.h>

// A run of bytes inside the input a walk was given.
struct der_span {
  const unsigned char *data;
  size_t length;
};

// Whether the bytes are PEM text: they start, after any white space, with "-----BEGIN ".
bool pem_is(const unsigned char *text, size_t length) noexcept;

// Decodes PEM text holding exactly one block ("-----BEGIN LABEL-----", base64 lines,
// "-----END LABEL-----"; white space around and inside the base64 allowed, nothing else after
// the END line) into a new malloc'd buffer (*out, *out_length; a block of no bytes gives a
// non-null buffer of length 0). False, with the reason in why (a line's end, no newline), when
// the text is not such a block or memory runs out; *out is then untouched.
bool pem_decode(const unsigned char *text, size_t length, unsigned char **out, size_t *out_length,
                char *why, size_t why_size) noexcept;

// The parts of a certificate that identify it, each a whole DER element (tag, length and
// contents): the serial number's INTEGER and the issuer's and subject's Name.
struct x509_names {
  der_span serial;
  der_span issuer;
  der_span subject;
};

// Walks der as Certificate ::= SEQUENCE { TBSCertificate, AlgorithmIdentifier, BIT STRING }
// filling the whole input, and TBSCertificate as SEQUENCE { [0] version OPTIONAL, INTEGER,
// SEQUENCE, Name, SEQUENCE, Name, SEQUENCE, ... }. Definite lengths only, in at most four
// length bytes; single-byte tags. False, with the reason and the byte offset in why, when the
// bytes are not so formed; the spans then hold nothing useful.
bool x509_walk(const unsigned char *der, size_t length, x509_names *names, char *why,
               size_t why_size) noexcept;

#endif  // VESSA_MODULE_X509_H
