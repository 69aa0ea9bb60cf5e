// Reading the events' script.
#include "events-script.h"

#include <stdio.h>
#include <string.h>

#include "compat.h"
#include "report.h"
#include "setting-lists.h"

// Turns the setting's text into the shared script of token removals and insertions. events_parse
// allocates the record on first use and hands each entry to parse_entry, which checks it against
// those already stored and appends it. Once all entries have passed, the functions they name are
// flagged; a bad entry empties the script and leaves its reason in the caller's buffer.
constinit script_state *events_script = nullptr;

namespace {

// One ACTION@FUNCTION#N entry, appended to the script.
bool parse_entry(const char *entry, size_t length, bool *in, char *reason,
                 size_t reason_size) noexcept {
  char shown[report_fragment_room];
  const char *at = static_cast<const char *>(memchr(entry, '@', length));
  // Searched from the @ onwards, so a # inside the action does not count as the separator.
  const char *hash =
      at != nullptr ? static_cast<const char *>(memchr(at, '#', entry + length - at)) : nullptr;
  if (hash == nullptr) {
    snprintf(reason, reason_size, "%s is not ACTION@FUNCTION#N",
             report_fragment(shown, entry, length, true));
    return false;
  }
  const size_t action_length = static_cast<size_t>(at - entry);
  bool insert;
  if (action_length == 6 && memcmp(entry, "remove", 6) == 0) {
    insert = false;
  } else if (action_length == 6 && memcmp(entry, "insert", 6) == 0) {
    insert = true;
  } else {
    snprintf(reason, reason_size, "no action %s (remove or insert)",
             report_fragment(shown, entry, action_length, false));
    return false;
  }
  function_id function;
  if (!entry_function(at + 1, static_cast<size_t>(hash - at - 1), &function, reason, reason_size))
    return false;
  uint64_t call;
  if (!entry_call_number(hash, static_cast<size_t>(entry + length - hash), &call, reason,
                         reason_size))
    return false;
  // Runs before the in-or-out check, so a repeated function and number is reported as a duplicate,
  // whatever its action.
  for (size_t i = 0; i < events_script->length; i++) {
    if (events_script->entries[i].function == function && events_script->entries[i].call == call) {
      snprintf(reason, reason_size, "%s#%lu is named twice", function_names[function], call);
      return false;
    }
  }
  // Actions must alternate in the order written, starting from a token that is in: remove, insert,
  // remove passes, while a leading insert or two removes in a row is refused.
  if (insert == *in) {
    snprintf(reason, reason_size, "%s@%s#%lu: the token is %s at that point",
             insert ? "insert" : "remove", function_names[function], call,
             insert ? "in already" : "out already");
    return false;
  }
  if (events_script->length == events_max) {
    snprintf(reason, reason_size, "more than %zu entries", events_max);
    return false;
  }
  events_script->entries[events_script->length++] = {function, call, insert};
  *in = insert;
  return true;
}

}  // namespace

bool events_parse(const char *value, char *reason, size_t reason_size) noexcept {
  // The zeroed allocation is what starts the script with length 0 and no function named.
  if (events_script == nullptr)
    events_script = static_cast<script_state *>(vessa::compat::mem_calloc(1, sizeof(script_state)));
  if (events_script == nullptr) {
    snprintf(reason, reason_size, "out of memory");
    return false;
  }
  bool in = true;
  if (!for_each_entry(value, [&](const char *entry, size_t length) noexcept {
        return parse_entry(entry, length, &in, reason, reason_size);
      })) {
    events_script->length = 0;
    return false;
  }
  // Flags are set only after the whole value parsed, so a refused value adds none that would need
  // undoing.
  for (size_t i = 0; i < events_script->length; i++)
    events_script->named[events_script->entries[i].function] = true;
  return true;
}
