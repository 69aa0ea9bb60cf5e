// How the objects file writes each attribute's value: its kind, and for a constant the tables
// whose names it takes.
#ifndef VESSA_MODULE_ATTRIBUTE_KINDS_H
#define VESSA_MODULE_ATTRIBUTE_KINDS_H

#include <vessa/cryptoki.h>

#include "constant-names.h"

// How a value is written for an attribute.
enum class kind { bytes, number, boolean, mechanisms, refused };

struct kind_info {
  kind form;
  vessa_constant_family table;  // names a number may take; VESSA_CONSTANT_FAMILIES: none
  const char *prefix;           // and the header's names that start so; null: none
  const char *names;            // what those names look like, for reasons
};

// The kind of an attribute type: a constant, a number, true or false, a list of mechanisms, bytes
// (any type the token does not know among them), or refused (arrays of attributes).
kind_info kind_of(CK_ATTRIBUTE_TYPE type) noexcept;

#endif  // VESSA_MODULE_ATTRIBUTE_KINDS_H
