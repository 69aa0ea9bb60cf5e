// What a mechanism of the keys list is, as its table row, and what an Init starts: below the
// mechanisms' lifecycle (key-mechanisms.h) and the arithmetic it runs (key-op.h).
#ifndef VESSA_MODULE_MECHANISM_ROW_H
#define VESSA_MODULE_MECHANISM_ROW_H

#include <vessa/cryptoki.h>

// What an Init starts.
enum class key_use { sign, verify, encrypt, decrypt, digest };

// A mechanism of the keys list.
struct mechanism_row {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE key_type;  // CKK_RSA, CKK_EC, or CKK_VENDOR_DEFINED for a digest
  CK_FLAGS flags;        // as C_GetMechanismInfo gives them
  int scheme;            // the scheme, internal to the mechanisms (key-op.h)
  int hash;              // the hash it runs over the data, or -1 (internal too)
};

#endif  // VESSA_MODULE_MECHANISM_ROW_H
