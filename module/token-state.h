// The token block's list: a token that answers as the flags of the objects file's token block
// say (a PIN locked, on its final try or to be changed, write-protected, a protected
// authentication path), with the block's texts and PINs. docs/settings.md has it row by row.
#ifndef VESSA_MODULE_TOKEN_STATE_H
#define VESSA_MODULE_TOKEN_STATE_H

#include <vessa/cryptoki.h>

#include "token-fields.h"

// Frees what the list keeps (the PIN it remembered, wiped), when the module is unloaded.
void token_state_release() noexcept;

// Fills list as a copy of below with the calls the fields change; fields must stay while the
// list is in use.
void token_state_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below,
                       const token_fields *fields) noexcept;

#endif  // VESSA_MODULE_TOKEN_STATE_H
