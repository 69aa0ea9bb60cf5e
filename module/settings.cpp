// Reading the settings and chaining the lists, as the table of layers below says. From the
// caller down, a call meets the tracing list first (so its lines show what the caller got,
// faults included), then the events list (which counts every call, failed ones too), then the
// failing list, then the token block's list (when the objects file has one: the token's texts,
// PINs and state, refused in front of everything it would change), then the keys list (when the
// objects file holds keys: the standard mechanisms, which keep the calling convention
// themselves), then the standard-calls list, then the objects list (right above the token, so
// every C_Initialize that succeeds gets the objects), then the token.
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
#include "token-state.h"
#include "trace.h"

namespace {

// What a layer's build is given beside the list below it.
struct chain_context {
  const CK_FUNCTION_LIST *beneath_faults;  // the list the failing list wraps, or would
  bool fixed_slots;
};

// One list a setting (or the objects file) puts in front of the token. The table holds them in
// chain order, from the token up: a new layer is one row here and its own file.
struct layer {
  const char *variable;  // null: a layer the row `with` names brings, when it is wanted
  int read_order;        // when its variable is read and reported: 0 first
  int with;              // a layer without a variable: the row whose setting asks for it
  // Reads and keeps a good value; false with the reason for the report line.
  bool (*read)(const char *value, char *why, size_t why_size) noexcept;
  // Whether the load wants the list, once every value was good (asked: its variable was set).
  bool (*wanted)(bool asked) noexcept;
  void (*build)(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below,
                const chain_context &context) noexcept;
  void (*forget)() noexcept;   // on a refused load; may be null
  void (*release)() noexcept;  // at unload, once some layer read its setting
  bool under_faults;           // the failing list and those above wrap this one
};

bool asked(bool asked) noexcept { return asked; }

// The trace's descriptor, and whether this load created its file, for a refused load.
constinit int trace_fd = -1;
constinit bool trace_created = false;
constinit const char *trace_path = nullptr;

bool read_calls(const char *value, char *why, size_t why_size) noexcept {
  if (strcmp(value, "standard") == 0) return true;
  snprintf(why, why_size, "not standard");
  return false;
}
bool read_trace(const char *value, char *why, size_t why_size) noexcept {
  trace_path = value;
  trace_fd = trace_open(value, &trace_created);
  if (trace_fd >= 0) return true;
  snprintf(why, why_size, "cannot be opened: %s", strerror(errno));
  return false;
}
// Whatever refused the load: a file this load created goes, one that was there stays.
void forget_trace() noexcept {
  trace_close();
  if (trace_created) unlink(trace_path);
  trace_fd = -1;
}

constexpr layer layers[] = {
    {"VESSA_MOCK_OBJECTS", 3, -1, objects_load, asked,
     [](CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, const chain_context &) noexcept {
       objects_build(list, below);
     },
     objects_forget, objects_release, true},
    {"VESSA_MOCK_CALLS", 2, -1, read_calls, asked,
     [](CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, const chain_context &) noexcept {
       calls_build(list, below);
     },
     nullptr, calls_release, true},
    {nullptr, -1, 0, nullptr, [](bool) noexcept { return objects_hold_keys(); },
     [](CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, const chain_context &) noexcept {
       keys_build(list, below);
     },
     nullptr, keys_release, true},
    {nullptr, -1, 0, nullptr, [](bool) noexcept { return objects_token_fields() != nullptr; },
     [](CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, const chain_context &) noexcept {
       token_state_build(list, below, objects_token_fields());
     },
     nullptr, token_state_release, true},
    {"VESSA_MOCK_FAIL", 0, -1, fail_parse, asked,
     [](CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, const chain_context &) noexcept {
       fail_build(list, below);
     },
     nullptr, fail_release, false},
    {"VESSA_MOCK_EVENTS", 4, -1, events_parse, asked,
     [](CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, const chain_context &c) noexcept {
       events_build(list, below, c.beneath_faults, c.fixed_slots);
     },
     nullptr, events_release, false},
    {"VESSA_MOCK_TRACE", 1, -1, read_trace, asked,
     [](CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below, const chain_context &) noexcept {
       trace_build(list, below, trace_fd);
     },
     forget_trace, trace_release, false},
};
constexpr size_t layer_count = sizeof layers / sizeof layers[0];

// The variables in the order they are read (and their bad values reported).
constexpr int variables = [] {
  int n = 0;
  for (const layer &l : layers) n += l.variable != nullptr;
  return n;
}();
constexpr bool rows_are_whole = [] {
  for (const layer &l : layers) {
    if ((l.variable != nullptr) != (l.with < 0)) return false;
    if (l.with >= 0 &&
        (static_cast<size_t>(l.with) >= layer_count || layers[l.with].variable == nullptr))
      return false;
  }
  return true;
}();
static_assert(rows_are_whole, "a layer has a variable of its own or comes with one that has");
constexpr bool read_orders_are_a_sequence = [] {
  for (int order = 0; order < variables; order++) {
    int found = 0;
    for (const layer &l : layers) found += l.variable != nullptr && l.read_order == order;
    if (found != 1) return false;
  }
  return true;
}();
static_assert(read_orders_are_a_sequence, "each variable has its own place in the reading");

// The lists a wrapped load chains, allocated once the settings ask for them, so that a load
// without any maps no page for them; freed when the module is unloaded. The first is the
// token's own, handing out the front list.
struct chained_lists {
  CK_FUNCTION_LIST token_below;
  CK_FUNCTION_LIST layer[layer_count];
};
constinit chained_lists *lists = nullptr;
constinit bool layers_read = false;  // some layer read its setting, and may hold memory
constinit bool chained[layer_count] = {};
constinit bool slots_fixed = false;
constinit CK_FUNCTION_LIST *front = nullptr;

CK_RV hand_out_front(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = front;
  return CKR_OK;
}

// One release at unload for every layer, top first, and only after a layer read its setting: a
// load without settings runs none of the layers' code, and takes no fault on its pages, when it
// goes.
[[gnu::destructor]] void release_layers() noexcept {
  if (!layers_read) return;
  for (size_t i = layer_count; i-- > 0;) layers[i].release();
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

  // Each variable in its order: a bad value is reported and refuses the load, and the others are
  // still read, so that every bad one has its line.
  const char *values[layer_count] = {};
  const layer *first_asking = nullptr;
  for (int order = 0; order < variables; order++) {
    for (size_t i = 0; i < layer_count; i++) {
      const layer &l = layers[i];
      if (l.variable == nullptr || l.read_order != order) continue;
      values[i] = setting(l.variable);
      if (values[i] == nullptr) continue;
      layers_read = true;
      if (first_asking == nullptr) first_asking = &l;
      char why[512];
      if (!l.read(values[i], why, sizeof why)) {
        report(l.variable, values[i], why);
        result.refused = true;
      }
    }
  }

  // Every value is good: the lists they ask for need room. A load refused for want of it
  // names the first setting read that asked for one.
  if (!result.refused && first_asking != nullptr) {
    lists = static_cast<chained_lists *>(vessa::compat::mem_calloc(1, sizeof(chained_lists)));
    if (lists == nullptr) {
      report(first_asking->variable, values[first_asking - layers], "out of memory");
      result.refused = true;
    }
  }

  if (result.refused) {
    for (const layer &l : layers) {
      if (l.forget != nullptr) l.forget();
    }
    return result;
  }
  for (size_t i = 0; i < layer_count; i++) {
    const bool given = values[layers[i].with >= 0 ? layers[i].with : i] != nullptr;
    chained[i] = given && layers[i].wanted(values[i] != nullptr);
    result.wrapped = result.wrapped || chained[i];
  }
  slots_fixed = result.fixed_slots;
  return result;
}

CK_FUNCTION_LIST *wrap_list(const CK_FUNCTION_LIST *token) noexcept {
  lists->token_below = *token;
  lists->token_below.C_GetFunctionList = hand_out_front;
  const CK_FUNCTION_LIST *below = &lists->token_below;
  front = &lists->token_below;
  chain_context context = {below, slots_fixed};
  for (size_t i = 0; i < layer_count; i++) {
    if (chained[i]) {
      layers[i].build(&lists->layer[i], below, context);
      below = front = &lists->layer[i];
    }
    if (layers[i].under_faults) context.beneath_faults = below;
  }
  return front;
}
