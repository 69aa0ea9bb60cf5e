// Reading the settings and chaining the lists: the caller's calls meet the tracing list first
// (so its lines show what the caller got, faults included), then the events list (which counts
// every call, failed ones too), then the failing list, then the token block's list (when the
// objects file has one: the token's texts, PINs and state, refused in front of everything it
// would change), then the keys list (when the objects file holds keys: the standard mechanisms,
// which keep the calling convention themselves), then the standard-calls list, then the objects
// list (right above the token, so every C_Initialize that succeeds gets the objects), then the
// token.
#include "settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "calls.h"
#include "compat.h"
#include "events.h"
#include "fail.h"
#include "keys.h"
#include "objects.h"
#include "report.h"
#include "token-fields.h"
#include "trace.h"

namespace {

// The lists a wrapped load chains, allocated once the settings ask for them, so that a load
// without any maps no page for them; freed when the module is unloaded.
struct chained_lists {
  CK_FUNCTION_LIST token_below;  // the token's list, handing out the front list
  CK_FUNCTION_LIST with_objects;
  CK_FUNCTION_LIST standard_calls;
  CK_FUNCTION_LIST with_keys;
  CK_FUNCTION_LIST with_token_fields;
  CK_FUNCTION_LIST failing;
  CK_FUNCTION_LIST eventful;
  CK_FUNCTION_LIST tracing;
};
constinit chained_lists *lists = nullptr;
constinit bool layers_read = false;  // some layer read its setting, and may hold memory
constinit bool objects_asked = false;
constinit CK_FUNCTION_LIST *front = nullptr;
constinit bool failing_asked = false;
constinit bool calls_asked = false;
constinit bool events_asked = false;
constinit bool slots_fixed = false;
constinit int trace_fd = -1;
constinit bool trace_created = false;  // this load made the trace file

CK_RV hand_out_front(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = front;
  return CKR_OK;
}

// One release at unload for every layer, and only after a layer read its setting: a load
// without settings runs none of the layers' code, and takes no fault on its pages, when it goes.
[[gnu::destructor]] void release_layers() noexcept {
  if (!layers_read) return;
  fail_release();
  trace_release();
  objects_release();
  token_fields_release();
  keys_release();
  events_release();
  calls_release();
  free(lists);
  lists = nullptr;
}

// An unset or empty variable is no setting.
const char *setting(const char *variable) noexcept {
  const char *value = vessa::compat::secure_getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

module_settings read_settings() noexcept {
  module_settings result = {false, false, false};

  if (const char *slots = setting("VESSA_MOCK_SLOTS")) {
    if (strcmp(slots, "fixed") == 0) {
      result.fixed_slots = true;
    } else if (strcmp(slots, "changing") != 0) {
      report("VESSA_MOCK_SLOTS", slots, "not changing or fixed");
      result.refused = true;
    }
  }

  const char *fail = setting("VESSA_MOCK_FAIL");
  if (fail != nullptr) {
    char why[256];
    if (!fail_parse(fail, why, sizeof why)) {
      report("VESSA_MOCK_FAIL", fail, why);
      result.refused = true;
    }
  }

  const char *trace = setting("VESSA_MOCK_TRACE");
  if (trace != nullptr) {
    trace_fd = trace_open(trace, &trace_created);
    if (trace_fd < 0) {
      char why[256];
      snprintf(why, sizeof why, "cannot be opened: %s", strerror(errno));
      report("VESSA_MOCK_TRACE", trace, why);
      result.refused = true;
    }
  }

  const char *calls = setting("VESSA_MOCK_CALLS");
  if (calls != nullptr && strcmp(calls, "standard") != 0) {
    report("VESSA_MOCK_CALLS", calls, "not standard");
    result.refused = true;
  }

  const char *objects = setting("VESSA_MOCK_OBJECTS");
  if (objects != nullptr) {
    char why[512];
    objects_asked = objects_load(objects, why, sizeof why);
    if (!objects_asked) {
      report("VESSA_MOCK_OBJECTS", objects, why);
      result.refused = true;
    }
  }

  const char *events = setting("VESSA_MOCK_EVENTS");
  if (events != nullptr) {
    char why[256];
    if (!events_parse(events, why, sizeof why)) {
      report("VESSA_MOCK_EVENTS", events, why);
      result.refused = true;
    }
  }

  layers_read = fail != nullptr || trace != nullptr || calls != nullptr || objects != nullptr ||
                events != nullptr;

  // Every value is good: the lists they ask for need room. A load refused for want of it
  // names the first setting read that asked for one.
  if (!result.refused) {
    const struct {
      const char *variable, *value;
    } asking[] = {{"VESSA_MOCK_FAIL", fail},
                  {"VESSA_MOCK_TRACE", trace},
                  {"VESSA_MOCK_CALLS", calls},
                  {"VESSA_MOCK_OBJECTS", objects},
                  {"VESSA_MOCK_EVENTS", events}};
    for (const auto &setting : asking) {
      if (setting.value == nullptr) continue;
      lists = static_cast<chained_lists *>(vessa::compat::mem_calloc(1, sizeof(chained_lists)));
      if (lists == nullptr) {
        report(setting.variable, setting.value, "out of memory");
        result.refused = true;
      }
      break;
    }
  }

  if (result.refused) {
    objects_forget();
    objects_asked = false;
    trace_close();
    // Whatever refused the load: a file this load created goes, one that was there stays.
    if (trace_created) unlink(trace);
    trace_fd = -1;
    return result;
  }
  failing_asked = fail != nullptr;
  calls_asked = calls != nullptr;
  events_asked = events != nullptr;
  slots_fixed = result.fixed_slots;
  result.wrapped = failing_asked || trace_fd >= 0 || calls_asked || objects_asked || events_asked;
  return result;
}

CK_FUNCTION_LIST *wrap_list(const CK_FUNCTION_LIST *token) noexcept {
  lists->token_below = *token;
  lists->token_below.C_GetFunctionList = hand_out_front;
  const CK_FUNCTION_LIST *below = &lists->token_below;
  front = &lists->token_below;
  if (objects_asked) {
    objects_build(&lists->with_objects, below);
    below = front = &lists->with_objects;
  }
  if (calls_asked) {
    calls_build(&lists->standard_calls, below);
    below = front = &lists->standard_calls;
  }
  if (objects_asked && objects_hold_keys()) {
    keys_build(&lists->with_keys, below);
    below = front = &lists->with_keys;
  }
  if (const token_fields *fields = objects_asked ? objects_token_fields() : nullptr) {
    token_fields_build(&lists->with_token_fields, below, fields);
    below = front = &lists->with_token_fields;
  }
  const CK_FUNCTION_LIST *beneath_faults = below;
  if (failing_asked) {
    fail_build(&lists->failing, below);
    below = front = &lists->failing;
  }
  if (events_asked) {
    events_build(&lists->eventful, below, beneath_faults, slots_fixed);
    below = front = &lists->eventful;
  }
  if (trace_fd >= 0) {
    trace_build(&lists->tracing, below, trace_fd);
    front = &lists->tracing;
  }
  return front;
}
