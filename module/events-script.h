// The events' script: the ACTION@FUNCTION#N entries of VESSA_MOCK_EVENTS as read, and the calls
// counted against them.
#ifndef VESSA_MODULE_EVENTS_SCRIPT_H
#define VESSA_MODULE_EVENTS_SCRIPT_H

#include <stddef.h>
#include <vessa/cryptoki.h>

#include "functions.h"

// The most entries a value may hold.
constexpr size_t events_max = 64;

struct event {
  function_id function;
  unsigned long call;  // the call it comes just before, counting from 1
  bool insert;
};

// The entries as read, and the calls counted against them.
struct script_state {
  event entries[events_max];
  size_t length;
  bool named[fn_count];           // a function some entry names: its calls are counted
  unsigned long calls[fn_count];  // atomically
};

// Allocated when a value is read, so that a load without the setting maps no page for it; freed
// when the module is unloaded (events_release).
extern script_state *events_script;

// Reads a setting's value: ACTION@FUNCTION#N, comma separated, ACTION remove or insert, FUNCTION
// a member of the list by its full name, N a decimal call number from 1 on. Read in the order
// written, the entries must alternate between remove and insert, starting with remove (the token
// starts in its slot), and no FUNCTION#N may be named twice. False when the value is bad, or
// with "out of memory" when no room for the entries could be had, with the reason written to
// reason (a line's end, no newline; pieces of the value as written, which the report line
// escapes).
bool events_parse(const char *value, char *reason, size_t reason_size) noexcept;

#endif  // VESSA_MODULE_EVENTS_SCRIPT_H
