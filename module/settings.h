// The loadable module's run-time settings, read once per load from the environment:
// VESSA_MOCK_SLOTS (changing or fixed), VESSA_MOCK_TRACE (stderr or a file to append to),
// VESSA_MOCK_FAIL (FUNCTION=CODE[@N],...), VESSA_MOCK_CALLS (standard), VESSA_MOCK_OBJECTS (a
// file of objects to add after each C_Initialize) and VESSA_MOCK_EVENTS (ACTION@FUNCTION#N,...).
// An empty value is the same as none.
#ifndef VESSA_MODULE_SETTINGS_H
#define VESSA_MODULE_SETTINGS_H

#include <vessa/cryptoki.h>

struct module_settings {
  bool refused;      // a value was bad: the module hands out no list
  bool fixed_slots;  // C_GetSlotList answers the token's own list
  bool wrapped;      // a tracing, events, failing, standard-calls or objects list stands in front
};

// Reads the settings through secure_getenv (a set-user-ID program sees none of them) and
// writes one line to standard error for each bad value: "vessa: VESSA_MOCK_X=\"value\": why".
// Opens the trace file, which stays open for the process's life, and reads and keeps the objects
// file; a refused load (whichever value was bad) closes the trace again and removes it if this
// load created it.
module_settings read_settings() noexcept;

// Once read_settings said wrapped: builds the tracing, events, failing, standard-calls and objects
// lists in front of a copy of token and returns the front one. The copy's C_GetFunctionList,
// like theirs, hands out the front list, so token's own slot is never called.
CK_FUNCTION_LIST *wrap_list(const CK_FUNCTION_LIST *token) noexcept;

#endif  // VESSA_MODULE_SETTINGS_H
