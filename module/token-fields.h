// The token's own fields from the objects file: a block of token-NAME = VALUE lines that gives
// the token another label, manufacturer, model or serial number, its user and SO PINs, and the
// flags of a token in some state (a PIN locked, about to be or to be changed, write-protected, a
// protected authentication path, no login required), with a list in front of the token that
// behaves as a token with those flags would. Without the block nothing changes.
//
// The lines (values of text fields in the objects file's "text" syntax):
//   token-label = "text"          at most 32 bytes, blank-padded as CK_TOKEN_INFO holds it
//   token-manufacturer = "text"   32 bytes      token-model = "text"    16 bytes
//   token-serial = "text"         16 bytes of printable ASCII
//   token-user-pin = "text"       the user's PIN in place of the built-in one
//   token-so-pin = "text"         the SO's PIN (without it the SO logs in with the user's)
//   token-flags = NAME NAME ...   CKF_ names or numbers, separated by blanks or commas: each
//                                 adds its flag; -NAME takes one of the token's own away
// PINs are 1 to 255 bytes; no field holds a control byte.
//
// The list in front of the token, in the order its checks run: a call with a null pointer the
// token refuses, or on a session (or slot) the token does not know, goes down unchanged and
// gets the token's answer; then write protection; then the PIN's state; then the token.
//  - C_Initialize installs the file's PINs (mock_module_set_pins) and starts the flags again
//    from the file's, under the token lock, so no other thread sees the token without them.
//  - C_GetTokenInfo: the token's answer with the file's texts and the flags as they stand.
//  - CKF_USER_PIN_LOCKED: C_Login for CKU_USER or CKU_CONTEXT_SPECIFIC answers CKR_PIN_LOCKED,
//    and so does C_SetPIN unless the SO is logged in; CKF_SO_PIN_LOCKED: C_Login(CKU_SO) and
//    C_InitToken answer CKR_PIN_LOCKED.
//  - CKF_..._FINAL_TRY: a wrong PIN locks that PIN (..._LOCKED, no FINAL_TRY or COUNT_LOW);
//    CKF_..._COUNT_LOW and FINAL_TRY go with the first right PIN.
//  - CKF_..._TO_BE_CHANGED: login works; a successful C_SetPIN clears it (the SO's when the SO
//    is logged in, else the user's); a successful C_InitPIN clears every user PIN state, as an
//    unblock does.
//  - CKF_WRITE_PROTECTED: C_OpenSession with CKF_RW_SESSION, C_InitToken, C_InitPIN, C_SetPIN,
//    creating a token object and changing or destroying one answer CKR_TOKEN_WRITE_PROTECTED.
//  - CKF_PROTECTED_AUTHENTICATION_PATH: C_Login with no PIN (null, length 0) logs in as the
//    right PIN would; a PIN given is checked as usual.
//  - -CKF_LOGIN_REQUIRED, -CKF_USER_PIN_INITIALIZED: the flag only.
#ifndef VESSA_MODULE_TOKEN_FIELDS_H
#define VESSA_MODULE_TOKEN_FIELDS_H

#include <stdbool.h>
#include <stddef.h>
#include <vessa/cryptoki.h>

#define TOKEN_FIELDS_MAX_PIN_BYTES 255UL

// The fields of a token block, in the order the lines above name them.
enum token_field {
  TOKEN_LABEL,
  TOKEN_MANUFACTURER,
  TOKEN_MODEL,
  TOKEN_SERIAL,
  TOKEN_USER_PIN,
  TOKEN_SO_PIN,
  TOKEN_FLAGS,
  TOKEN_FIELD_COUNT
};

// What a token block gave. Text fields are kept blank-padded, as CK_TOKEN_INFO holds them.
struct token_fields {
  bool given;                      // the file holds a token block
  size_t line[TOKEN_FIELD_COUNT];  // where each field was given; 0: not given
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturer[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serial[16];
  CK_UTF8CHAR *user_pin;  // malloc'd, or null: the token's own PIN
  CK_ULONG user_pin_length;
  CK_UTF8CHAR *so_pin;  // malloc'd, or null: the same as the user's
  CK_ULONG so_pin_length;
  CK_FLAGS flags_on;   // added to the token's flags
  CK_FLAGS flags_off;  // taken from them
};

// Whether a line's NAME belongs to the token block (it starts with "token-").
bool token_fields_line_is(const char *name, size_t name_length) noexcept;

// Takes the token-NAME = VALUE line at line (value without its surrounding blanks) into fields.
// False with the reason in why, without the file and line, which the objects parser adds;
// fields then holds what it held.
bool token_fields_line(token_fields *fields, size_t line, const char *name, size_t name_length,
                       const char *value, size_t value_length, char *why, size_t why_size) noexcept;

// Frees what fields holds (wiping the PINs) and empties it.
void token_fields_free(token_fields *fields) noexcept;

#endif  // VESSA_MODULE_TOKEN_FIELDS_H
