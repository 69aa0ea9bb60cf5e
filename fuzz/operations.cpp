// The token fuzzer's operations: see operations.h.
#include "operations.h"

#include <string.h>

#include <string>
#include <vector>

#include "checks.h"
#include "decode.h"
#include "model.h"
#include "outputs.h"

namespace fuzz {

// Runs token calls with arguments decoded from fuzz input and holds their answers against
// the_model, a record of the objects, sessions, searches, seeds and login the token should have. A
// runner usually takes its choices from the reader, registers output buffers and cells with a call
// object, makes the call and passes the result to finish. After that it compares outputs with the
// model, and changes the model once the call has succeeded, so a refused call leaves the
// expectations as they were. Objects that were created or changed are read back straight away. The
// tables at the end pair each runner with a printable name by index. The order of reads from the
// input decides what a given input means, so moving one read changes every later choice in that
// runner.
void reset_model() {
  the_model.store = true;
  // Starts again from the default objects, so whatever earlier calls created, changed or destroyed
  // is forgotten. The logged_in flag is not touched here, which is what separates this from the
  // clearing in run_finalize.
  the_model.token = default_objects();
  the_model.close_all();
}

namespace {

// Fills a single callback slot in run_initialize. It does nothing but report success, and the
// other callbacks stay null there, so the token sees an incomplete set.
CK_RV dummy_mutex(CK_VOID_PTR_PTR) noexcept { return CKR_OK; }

// Two ways into the token: members of f are called plainly, while members of x take the list
// itself as their first argument. A call through x must therefore pass x again.
CK_FUNCTION_LIST *const f = &mock_module;
vessa_x_function_list *const x = &mock_x_module_no_slots;

void run_initialize(reader &in) {
  call c{"C_Initialize"};
  CK_C_INITIALIZE_ARGS args = {};
  // Kind 0 passes null, 1 asks for OS locking, 2 passes zeroed arguments, 3 gives one mutex
  // callback without the rest, 4 calls a failing variant, and 5 and 6 go through the no-slots
  // lists. A byte of 9 gives 9 % 7 = 2, the zeroed arguments.
  const uint8_t kind = in.byte() % 7;
  if (kind == 1) args.flags = CKF_OS_LOCKING_OK;
  if (kind == 3) {
    args.CreateMutex = dummy_mutex;
    args.flags = CKF_OS_LOCKING_OK;
  }
  CK_VOID_PTR pass = kind >= 1 && kind <= 3 ? &args : nullptr;
  CK_RV rv;
  switch (kind) {
    case 4:
      // A second byte picks which of the two failing variants runs. Both must answer exactly
      // CKR_FUNCTION_FAILED, so this case never reaches the model reset below.
      rv = in.byte() & 1 ? mock_C_Initialize__fails(nullptr) : mock_X_Initialize__fails(x, nullptr);
      if (rv != CKR_FUNCTION_FAILED) broken("failing variant", "C_Initialize__fails succeeded");
      break;
    case 5:
      rv = mock_module_no_slots.C_Initialize(nullptr);
      break;
    case 6:
      rv = x->C_Initialize(x, nullptr);
      break;
    default:
      rv = f->C_Initialize(pass);
  }
  c.finish(rv);
  // A success through a no-slots list resets the model just as one through the full list does, so
  // the model expects the lists to share one token state.
  if (rv == CKR_OK) reset_model();  // the login survives
}

void run_finalize(reader &in) {
  call c{"C_Finalize"};
  CK_RV rv;
  int reserved = 0;
  // Case 1 passes a non-null reserved pointer, which PKCS #11 does not allow. The other cases pass
  // null through the full list and the two no-slots lists.
  switch (in.byte() % 4) {
    case 0:
      rv = f->C_Finalize(nullptr);
      break;
    case 1:
      rv = f->C_Finalize(&reserved);
      break;
    case 2:
      rv = mock_module_no_slots.C_Finalize(nullptr);
      break;
    default:
      rv = x->C_Finalize(x, nullptr);
  }
  c.finish(rv);
  // Finalizing ends everything the model tracks, the login included. A later initialize leaves
  // logged_in alone, so it has to be cleared here or the model would carry an old login into the
  // next run.
  if (rv == CKR_OK) {
    the_model.store = false;
    the_model.token.clear();
    the_model.close_all();
    the_model.logged_in = false;
  }
}

void run_info(reader &in) {
  call c{"information"};
  // Cases 2 and 5 share a branch because they fill the same record; 5 calls the variant that must
  // report a token that is not initialised. The slot is read before the switch, even for
  // C_GetInfo, which does not use it.
  const uint8_t which = in.byte() % 6;
  const CK_SLOT_ID slot = read_slot(in);
  CK_RV rv;
  switch (which) {
    case 0:
      rv = f->C_GetInfo(static_cast<CK_INFO_PTR>(read_record(in, c, sizeof(CK_INFO)).ptr()));
      break;
    case 1:
      rv = f->C_GetSlotInfo(
          slot, static_cast<CK_SLOT_INFO_PTR>(read_record(in, c, sizeof(CK_SLOT_INFO)).ptr()));
      break;
    case 2:
    case 5: {
      auto info = static_cast<CK_TOKEN_INFO_PTR>(read_record(in, c, sizeof(CK_TOKEN_INFO)).ptr());
      rv = which == 2 ? f->C_GetTokenInfo(slot, info)
                      : mock_C_GetTokenInfo__not_initialized(slot, info);
      // The flags are looked at only after CKR_OK, since a refused call has no reason to have
      // filled the record.
      if (which == 5 && rv == CKR_OK && (info->flags & CKF_TOKEN_INITIALIZED) != 0)
        broken("failing variant", "token info still says initialised");
      break;
    }
    case 3: {
      const size_t n = in.byte() % 4;
      // The list has room for n entries, 0 to 3, and the count cell starts at that same n, so the
      // token is told the true capacity. The list is null for one byte value in four, which turns
      // the call into a question about the length.
      out &list = c.buffer(n * sizeof(CK_MECHANISM_TYPE), in.byte() % 4 == 0);
      out &count = c.ulong_cell(n, in.byte() % 8 == 0, rule::length);
      rv =
          f->C_GetMechanismList(slot, static_cast<CK_MECHANISM_TYPE_PTR>(list.ptr()), count.cell());
      break;
    }
    default: {
      // Only the mechanism's type goes into this call; its parameter is read from the input but
      // not used.
      mechanism m = read_mechanism(in);
      rv = f->C_GetMechanismInfo(
          slot, m.mech.mechanism,
          static_cast<CK_MECHANISM_INFO_PTR>(read_record(in, c, sizeof(CK_MECHANISM_INFO)).ptr()));
    }
  }
  c.finish(rv);
}

void run_slot_list(reader &in) {
  call c{"C_GetSlotList"};
  // Variants 1 and 2 call the two failing versions, 3 and 4 the no-slots lists, and 0 the full
  // list. All five get the same arguments and face the same check afterwards.
  const uint8_t variant = in.byte() % 5;
  const CK_BBOOL present = in.byte() & 1;
  const size_t n = in.byte() % 4;
  out &list = c.buffer(n * sizeof(CK_SLOT_ID), in.byte() % 4 == 0);
  out &count = c.ulong_cell(n, in.byte() % 8 == 0, rule::length);
  auto slots = static_cast<CK_SLOT_ID_PTR>(list.ptr());
  CK_RV rv;
  switch (variant) {
    case 0:
      rv = f->C_GetSlotList(present, slots, count.cell());
      break;
    case 1:
      rv = mock_C_GetSlotList__fail_first(present, slots, count.cell());
      break;
    case 2:
      rv = mock_C_GetSlotList__fail_late(present, slots, count.cell());
      break;
    case 3:
      rv = mock_module_no_slots.C_GetSlotList(present, slots, count.cell());
      break;
    default:
      rv = x->C_GetSlotList(x, present, slots, count.cell());
  }
  c.finish(rv);
  // With a null list the count is only an answer about size and may exceed n, so it is not
  // checked. Otherwise the count must fit and the rest of the list must be unwritten. With 8-byte
  // slot IDs, n = 3 and one slot reported, bytes 8 to 23 must be untouched.
  if (rv == CKR_OK && !list.null && !count.null) {
    const CK_ULONG written = count.value();
    if (written > n || !list.untouched_from(written * sizeof(CK_SLOT_ID)))
      broken("nothing is written past a claimed length", "slot list past its count");
  }
}

void run_open_session(reader &in) {
  call c{"C_OpenSession"};
  const uint8_t variant = in.byte() % 3;
  const CK_SLOT_ID slot = read_slot(in);
  const uint8_t fb = in.byte();
  // Bit 0 of fb drops CKF_SERIAL_SESSION and bit 1 adds CKF_RW_SESSION: fb = 2 gives both flags,
  // fb = 1 gives none. Values from 250 up replace the result with raw input, so flag bits outside
  // these two are tried as well.
  CK_FLAGS flags = (fb & 1 ? 0 : CKF_SERIAL_SESSION) | (fb & 2 ? CKF_RW_SESSION : 0);
  if (fb >= 250) flags = in.raw(8);
  out &handle = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = variant == 0 ? f->C_OpenSession(slot, flags, nullptr, nullptr, handle.cell())
             : variant == 1
                 ? mock_C_OpenSession__fails(slot, flags, nullptr, nullptr, handle.cell())
                 : mock_module_no_slots.C_OpenSession(slot, flags, nullptr, nullptr, handle.cell());
  c.finish(rv);
  // A success from any of the three variants is recorded as a new session. The map entry and the
  // place in session_order belong together, so both are added here.
  if (rv == CKR_OK) {
    const CK_SESSION_HANDLE h = handle.value();
    expect_new_handle(h, "C_OpenSession");
    the_model.sessions[h] = session_model{};
    the_model.session_order.push_back(h);
  }
}

void run_close_session(reader &in) {
  call c{"C_CloseSession"};
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv = f->C_CloseSession(s);
  c.finish(rv);
  if (rv == CKR_OK) {
    // The handle must be known to the model before it is closed there; success for an unknown one
    // means that token and model disagree about which sessions are open.
    if (the_model.sessions.count(s) == 0) broken("sessions", "closed a session never opened");
    the_model.close(s);
  }
}

void run_close_all(reader &in) {
  call c{"C_CloseAllSessions"};
  CK_RV rv = f->C_CloseAllSessions(read_slot(in));
  c.finish(rv);
  // The model keeps no slot per session, so one success drops every session, whichever slot was
  // named.
  if (rv == CKR_OK) the_model.close_all();
}

void run_session_info(reader &in) {
  call c{"C_GetSessionInfo"};
  const CK_SESSION_HANDLE s = read_session(in);
  out &info = read_record(in, c, sizeof(CK_SESSION_INFO));
  CK_RV rv = f->C_GetSessionInfo(s, static_cast<CK_SESSION_INFO_PTR>(info.ptr()));
  c.finish(rv);
  // Only one direction is checked: a success needs an open session in the model, but a refusal is
  // not held against an open one, because a null record can be the reason.
  if (rv == CKR_OK && the_model.sessions.count(s) == 0)
    broken("sessions", "a closed session answered");
}

void run_login(reader &in) {
  static const CK_USER_TYPE types[] = {CKU_USER, CKU_SO, CKU_CONTEXT_SPECIFIC, 7};
  call c{"C_Login"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_USER_TYPE type = types[in.byte() % 4];
  pin_text pin = read_pin(in);
  CK_RV rv = f->C_Login(s, type, pin.ptr(), pin.length());
  c.finish(rv);
  // Login is one flag for the whole token, not one per session. A context-specific login succeeds
  // without changing it, because in PKCS #11 it re-authenticates a single operation.
  if (rv == CKR_OK && type != CKU_CONTEXT_SPECIFIC) the_model.logged_in = true;
}

void run_logout(reader &in) {
  call c{"C_Logout"};
  CK_RV rv = f->C_Logout(read_session(in));
  c.finish(rv);
  if (rv == CKR_OK) the_model.logged_in = false;
}

void run_create(reader &in) {
  call c{"C_CreateObject"};
  const CK_SESSION_HANDLE s = read_session(in);
  input_template t;
  read_template(in, t);
  // The cell starts at kUnset, so a success that never stores a handle shows up as that value. For
  // one byte value in eight the cell is null instead.
  out &handle = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = f->C_CreateObject(s, t.ptr(), t.count, handle.cell());
  c.finish(rv);
  // This comes before the result is looked at, because a refused call may not alter the caller's
  // template either.
  t.expect_unchanged(c.name);
  if (rv != CKR_OK) return;
  const CK_OBJECT_HANDLE h = handle.value();
  expect_new_handle(h, c.name);
  // The model gets the object first and the read-back follows, since expect_reads_back is given
  // only the handle and needs the model to know what to expect.
  place(s, h, from_template(t.ptr(), t.count));
  expect_reads_back(s, h, c.name);
}

void run_copy(reader &in) {
  call c{"C_CopyObject"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE source = read_object(in);
  input_template t;
  read_template(in, t);
  out &handle = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = f->C_CopyObject(s, source, t.ptr(), t.count, handle.cell());
  c.finish(rv);
  t.expect_unchanged(c.name);
  if (rv != CKR_OK) return;
  // The source is looked up in the model only after the token has accepted the copy. A handle
  // unknown to the model is then a break, not a case to skip.
  const object *from = the_model.find(s, source);
  if (from == nullptr)
    broken("every object still open holds what was last stored", "copied a ghost");
  const CK_OBJECT_HANDLE h = handle.value();
  expect_new_handle(h, c.name);
  // The copy should be the source's attributes merged with the template's. The merge is finished
  // before place runs, so from is no longer needed once the model's containers change.
  place(s, h, merged(*from, from_template(t.ptr(), t.count)));
  expect_reads_back(s, h, c.name);
}

void run_destroy(reader &in) {
  call c{"C_DestroyObject"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  CK_RV rv = f->C_DestroyObject(s, h);
  c.finish(rv);
  if (rv != CKR_OK) return;
  // The lookup has to come before the erase, or there would be no way to tell a real object from a
  // handle that was already gone.
  if (the_model.find(s, h) == nullptr)
    broken("every object still open holds what was last stored", "destroyed a ghost");
  the_model.erase(s, h);
}

void run_object_size(reader &in) {
  call c{"C_GetObjectSize"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  out &size = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  CK_RV rv = f->C_GetObjectSize(s, h, size.cell());
  c.finish(rv);
  if (rv != CKR_OK) return;
  const object *o = the_model.find(s, h);
  if (o == nullptr) broken("every object still open holds what was last stored", "sized a ghost");
  // The expected size is the sum of the attribute lengths. CK_UNAVAILABLE_INFORMATION is the
  // largest CK_ULONG and is left out, because adding it would wrap the sum: lengths 8, 1 and
  // unavailable give 9, not 8.
  CK_ULONG want = 0;
  for (const entry &e : *o)
    if (e.length != CK_UNAVAILABLE_INFORMATION) want += e.length;
  if (size.value() != want) broken("object size", hex(size.value()) + " for " + hex(want));
}

void run_get_attributes(reader &in) {
  static const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,   CKA_LABEL, CKA_VALUE,       CKA_TOKEN,
                                            CKA_PRIVATE, CKA_ID,    CKA_APPLICATION, CKA_KEY_TYPE};
  call c{"C_GetAttributeValue"};
  const uint8_t variant = in.byte() % 3;
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  const uint8_t nb = in.byte();
  // A byte of 255 sends a null template with a count of 1. Any other value gives 0 to 5 entries,
  // for example 254 % 6 = 2, so an empty but present template is tried too.
  const bool null_template = nb == 255;
  const CK_ULONG count = null_template ? 1 : nb % 6;
  std::vector<CK_ATTRIBUTE> query;
  std::vector<out *> values;
  for (CK_ULONG i = 0; i < count && !null_template; i++) {
    const CK_ATTRIBUTE_TYPE type = types[in.byte() % 8];
    // Kind 0 passes a null pointer with an arbitrary length, kind 3 claims 40 bytes, and the
    // others claim 0 to 23, which may be shorter than the stored value.
    const uint8_t kind = in.byte() % 4;
    const size_t claimed = kind == 3 ? 40 : in.byte() % 24;
    out &value = c.buffer(claimed, kind == 0, rule::free);
    // These pointers are used after more buffers have been added, so the call object must keep
    // earlier buffers where they are when it adds another.
    values.push_back(&value);
    query.push_back({type, value.ptr(), kind == 0 ? in.byte() : claimed});
  }
  // The call overwrites ulValueLen in the query, so the lengths that were asked for are kept here
  // for the checks below.
  const std::vector<CK_ATTRIBUTE> asked = query;
  CK_ATTRIBUTE_PTR tmpl = null_template ? nullptr : query.data();
  CK_RV rv = variant == 0   ? f->C_GetAttributeValue(s, h, tmpl, count)
             : variant == 1 ? mock_C_GetAttributeValue__fail_first(s, h, tmpl, count)
                            : mock_C_GetAttributeValue__fail_late(s, h, tmpl, count);
  c.finish(rv);
  const object *o = the_model.find(s, h);
  // With these three codes PKCS #11 still handles every entry, so each one can be judged by
  // itself. Any other code counts as a refusal, after which all lengths and buffers must be as
  // they were.
  const bool answered =
      rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL;
  if (!answered || null_template) {
    for (size_t i = 0; i < query.size(); i++)
      if (query[i].ulValueLen != asked[i].ulValueLen || !values[i]->untouched_from(0))
        broken("a refused call writes nothing to its outputs",
               "C_GetAttributeValue answered " + rv_text(rv) + " and wrote");
    return;
  }
  if (o == nullptr) broken("every object still open holds what was last stored", "read a ghost");
  // Every entry answered on its own; the result is the last failure's code.
  CK_RV want = CKR_OK;
  for (size_t i = 0; i < query.size(); i++) {
    const entry *e = first_of(*o, asked[i].type);
    const out &value = *values[i];
    CK_ULONG length = 0;
    size_t written = 0;
    // An entry that is absent, or has a nonzero length but no value, reads as an invalid type. A
    // stored entry of length 0 without a value is still valid and reads as empty.
    if (e == nullptr || (!e->has_value && e->length != 0)) {
      length = CK_UNAVAILABLE_INFORMATION;
      want = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (value.null) {
      // A null pointer asks for the length, so the arbitrary length sent with it must not matter:
      // the stored length comes back and nothing is written.
      length = e->length;
    } else if (asked[i].ulValueLen < e->length) {
      // A short buffer gets no partial value. With 5 bytes claimed and 8 stored, the length must
      // become CK_UNAVAILABLE_INFORMATION and all 5 bytes stay untouched. If an earlier entry was
      // invalid, this later code replaces it in want, and a following success does not clear it.
      length = CK_UNAVAILABLE_INFORMATION;
      want = CKR_BUFFER_TOO_SMALL;
    } else {
      length = e->length;
      written = e->length;
    }
    if (query[i].ulValueLen != length)
      broken("every object still open holds what was last stored",
             "attribute " + hex(asked[i].type) + " of " + hex(h) + " has length " +
                 hex(query[i].ulValueLen) + ", stored " + hex(length));
    // The bytes are compared only when some were due; the untouched check runs for every non-null
    // buffer, starting at 0 when nothing should have been written.
    if (!value.null &&
        (!value.untouched_from(written) || (written > 0 && value.text(written) != e->value)))
      broken("every object still open holds what was last stored",
             "attribute " + hex(asked[i].type) + " of " + hex(h) + " read back wrong");
  }
  // The failing variants may return their own code, so only the ordinary call has its result
  // compared. Their lengths and bytes have already been checked above whenever they answered.
  if (variant == 0 && rv != want)
    broken("attribute reads", rv_text(rv) + " where the entries say " + rv_text(want));
}

void run_set_attributes(reader &in) {
  call c{"C_SetAttributeValue"};
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_OBJECT_HANDLE h = read_object(in);
  input_template t;
  read_template(in, t);
  CK_RV rv = f->C_SetAttributeValue(s, h, t.ptr(), t.count);
  c.finish(rv);
  t.expect_unchanged(c.name);
  if (rv != CKR_OK) return;
  // The pointer leads into the model itself, so the assignment below updates the stored object in
  // place, and the read-back then compares the token with the merged result.
  object *o = the_model.find_mutable(s, h);
  if (o == nullptr) broken("every object still open holds what was last stored", "set a ghost");
  *o = merged(*o, from_template(t.ptr(), t.count));
  expect_reads_back(s, h, c.name);
}

void run_find_init(reader &in) {
  call c{"C_FindObjectsInit"};
  const uint8_t variant = in.byte() % 4;
  const CK_SESSION_HANDLE s = read_session(in);
  input_template t;
  read_template(in, t);
  CK_RV rv = variant == 0 ? mock_C_FindObjectsInit__fails(s, t.ptr(), t.count)
                          : f->C_FindObjectsInit(s, t.ptr(), t.count);
  c.finish(rv);
  t.expect_unchanged(c.name);
  // Variant 0 is the failing version, so it never gives the model a search, whatever it returned.
  if (rv != CKR_OK || variant == 0) return;
  auto it = the_model.sessions.find(s);
  if (it == the_model.sessions.end()) broken("sessions", "a search in a closed session");
  std::vector<CK_OBJECT_HANDLE> found;
  // Gathers the handles of objects that are not hidden and match the template. It runs over the
  // token's objects and then this session's own; objects of other sessions are never considered.
  auto consider = [&](const std::map<CK_OBJECT_HANDLE, object> &objects) {
    for (const auto &[h, o] : objects)
      if (!the_model.hidden(o) && matches(o, t.ptr(), t.count)) found.push_back(h);
  };
  consider(the_model.token);
  consider(it->second.objects);
  // The two maps are each in handle order but their handles can interleave, and run_find compares
  // position by position. Token handles 2 and 9 with session handle 5 must become 2, 5, 9.
  std::sort(found.begin(), found.end());
  // This is a snapshot: objects created or destroyed later do not change what the search is due to
  // hand out. A search that matches nothing is still stored, as an empty list, and so counts as
  // active.
  it->second.search = found;
}

void run_find(reader &in) {
  call c{"C_FindObjects"};
  const uint8_t variant = in.byte() % 4;
  const CK_SESSION_HANDLE s = read_session(in);
  const CK_ULONG max = in.byte() % 5;
  out &found = c.buffer(max * sizeof(CK_OBJECT_HANDLE), in.byte() % 8 == 0);
  out &count = c.ulong_cell(kUnset, in.byte() % 8 == 0);
  auto handles = static_cast<CK_OBJECT_HANDLE_PTR>(found.ptr());
  CK_RV rv = variant == 0 ? mock_C_FindObjects__fails(s, handles, max, count.cell())
                          : f->C_FindObjects(s, handles, max, count.cell());
  c.finish(rv);
  if (variant == 0) return;
  auto it = the_model.sessions.find(s);
  const bool searching = it != the_model.sessions.end() && it->second.search.has_value();
  // The token may not forget a search the model still holds. Other refusals, such as one for a bad
  // argument, are not judged.
  if (rv == CKR_OPERATION_NOT_INITIALIZED && searching)
    broken("searches", "the search of " + hex(s) + " was lost");
  if (rv != CKR_OK) return;
  if (!searching) broken("searches", "C_FindObjects answered without a search");
  std::vector<CK_OBJECT_HANDLE> &rest = *it->second.search;
  const CK_ULONG n = count.value();
  // These limits come before the loop because they also keep its indexes inside both arrays. Slots
  // after the n handles returned must be unwritten.
  if (n > max || n > rest.size() || !found.untouched_from(n * sizeof(CK_OBJECT_HANDLE)))
    broken("searches", "handed out " + std::to_string(n) + " of " + std::to_string(rest.size()));
  for (CK_ULONG i = 0; i < n; i++)
    if (handles[i] != rest[i])
      broken("searches", "handed out " + hex(handles[i]) + " where " + hex(rest[i]) + " was due");
  // Handles already given out leave the front, so the next call must go on from there: with 2, 5,
  // 9 due and two handed out, only 9 remains. When the list runs empty the search stays active
  // until it is reset.
  rest.erase(rest.begin(), rest.begin() + static_cast<long>(n));
}

void run_find_final(reader &in) {
  call c{"C_FindObjectsFinal"};
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv = f->C_FindObjectsFinal(s);
  c.finish(rv);
  auto it = the_model.sessions.find(s);
  const bool searching = it != the_model.sessions.end() && it->second.search.has_value();
  // Success must coincide with an active search, and CKR_OPERATION_NOT_INITIALIZED with none. Any
  // other code, such as one for an invalid session, says nothing about the search and is let
  // through.
  if ((rv == CKR_OK) != searching && (rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED))
    broken("searches", "C_FindObjectsFinal answered " + rv_text(rv));
  // The iterator is valid here, because a success without a known session and an active search has
  // already been reported above.
  if (rv == CKR_OK) it->second.search.reset();
}

// Plain ASCII case changes that do not depend on the locale: 97 (a) becomes 65 (A), and anything
// outside the 26 letters comes back as it was.
int upper(int ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; }
int lower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; }

void run_cipher(reader &in) {
  call c{"cipher"};
  // The number indexes names and also selects the branch, so the order of the table and the case
  // numbers must change together: 0 and 1 are the inits, 6 and 7 the finals, and 8 and up the
  // combined calls.
  const uint8_t which = in.byte() % 12;
  static const char *names[] = {"C_EncryptInit",
                                "C_DecryptInit",
                                "C_Encrypt",
                                "C_Decrypt",
                                "C_EncryptUpdate",
                                "C_DecryptUpdate",
                                "C_EncryptFinal",
                                "C_DecryptFinal",
                                "C_DigestEncryptUpdate",
                                "C_DecryptDigestUpdate",
                                "C_SignEncryptUpdate",
                                "C_DecryptVerifyUpdate"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  if (which < 2) {
    mechanism m = read_mechanism(in);
    const CK_OBJECT_HANDLE key = read_object(in);
    CK_RV rv = which == 0 ? f->C_EncryptInit(s, m.ptr(), key) : f->C_DecryptInit(s, m.ptr(), key);
    c.finish(rv);
    // The result is passed on whether or not the init succeeded, so init_found_session has to tell
    // the two apart itself.
    init_found_session(s, rv);
    return;
  }
  if (which == 6 || which == 7) {
    two_call o = read_output(in, c, 8);
    CK_RV rv = which == 6 ? f->C_EncryptFinal(s, o.buffer->data(), o.length->cell())
                          : f->C_DecryptFinal(s, o.buffer->data(), o.length->cell());
    c.finish(rv);
    // The mock cipher holds nothing back between updates, so its last part is empty and a
    // successful final must leave the whole buffer alone.
    if (rv == CKR_OK && !o.buffer->untouched_from(0))
      broken("nothing is written past a claimed length", "a final wrote its empty last part");
    return;
  }
  input_data d = read_data(in);
  const bool combined = which >= 8;
  // The combined calls register their output under a different rule from the plain ones, but the
  // comparison at the end covers both kinds alike.
  two_call o = read_output(in, c, d.length, combined ? rule::free : rule::data);
  CK_BYTE_PTR out_ptr = o.buffer->data();
  CK_ULONG_PTR len = o.length->cell();
  CK_RV rv;
  switch (which) {
    case 2:
      rv = f->C_Encrypt(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 3:
      rv = f->C_Decrypt(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 4:
      rv = f->C_EncryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 5:
      rv = f->C_DecryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 8:
      rv = f->C_DigestEncryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 9:
      rv = f->C_DecryptDigestUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    case 10:
      rv = f->C_SignEncryptUpdate(s, d.ptr(), d.length, out_ptr, len);
      break;
    default:
      rv = f->C_DecryptVerifyUpdate(s, d.ptr(), d.length, out_ptr, len);
  }
  c.finish(rv);
  if (rv != CKR_OK || o.length->null) return;
  // This holds for a length question too, which is why it stands before the test for a null
  // buffer: the cipher keeps the length, so the answer is known without any output.
  if (o.length->value() != d.length) broken("cipher", "the output is not as long as the input");
  if (o.buffer->null) return;
  // The encrypting calls have the numbers 2, 4, 8 and 10, and the rest decrypt. Encrypting turns
  // aB1 into AB1 and decrypting turns it into ab1; bytes that are not ASCII letters pass through
  // unchanged.
  const bool encrypting = which == 2 || which == 4 || which == 8 || which == 10;
  bytes want = d.text();
  for (char &ch : want) ch = static_cast<char>((encrypting ? upper : lower)(ch & 0xFF));
  if (o.buffer->text(d.length) != want || !o.buffer->untouched_from(d.length))
    broken("cipher", "the output is not the input capitalized");
}

// Checks the form of a digest, not its value: 1 to 20 decimal digits, with nothing written after
// them, not even a terminating zero. A length question or a null length cell leaves nothing to
// check.
void expect_digits(const out &buffer, const out &length, const char *what) {
  if (buffer.null || length.null) return;
  const CK_ULONG n = length.value();
  if (n == 0 || n > 20 || !buffer.untouched_from(n)) broken(what, "digest length " + hex(n));
  for (char ch : buffer.text(n))
    if (ch < '0' || ch > '9') broken(what, "a digest that is not a number");
}

void run_digest(reader &in) {
  call c{"digest"};
  const uint8_t which = in.byte() % 5;
  static const char *names[] = {"C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey",
                                "C_DigestFinal"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv;
  // The branches with an output buffer finish the call themselves, because the digit check must
  // follow finish and needs their local output. The update and key branches have none and share
  // the finish at the end.
  switch (which) {
    case 0: {
      mechanism m = read_mechanism(in);
      rv = f->C_DigestInit(s, m.ptr());
      c.finish(rv);
      init_found_session(s, rv);
      return;
    }
    case 1: {
      input_data d = read_data(in);
      two_call o = read_output(in, c, 20);
      rv = f->C_Digest(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
      c.finish(rv);
      if (rv == CKR_OK) expect_digits(*o.buffer, *o.length, "digest");
      return;
    }
    case 2: {
      input_data d = read_data(in);
      rv = f->C_DigestUpdate(s, d.ptr(), d.length);
      break;
    }
    case 3:
      rv = f->C_DigestKey(s, read_object(in));
      break;
    default: {
      two_call o = read_output(in, c, 20);
      rv = f->C_DigestFinal(s, o.buffer->data(), o.length->cell());
      c.finish(rv);
      if (rv == CKR_OK) expect_digits(*o.buffer, *o.length, "digest");
      return;
    }
  }
  c.finish(rv);
}

void run_sign(reader &in) {
  call c{"signature"};
  const uint8_t which = in.byte() % 12;
  static const char *names[] = {"C_SignInit",          "C_Sign",        "C_SignUpdate",
                                "C_SignRecoverInit",   "C_SignFinal",   "C_SignRecover",
                                "C_VerifyInit",        "C_Verify",      "C_VerifyUpdate",
                                "C_VerifyRecoverInit", "C_VerifyFinal", "C_VerifyRecover"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  CK_RV rv;
  // The names are laid out so that every third one, 0, 3, 6 and 9, is an init. The inits take a
  // mechanism and a key instead of data, so they are dealt with before any data is read.
  if (which % 3 == 0) {
    mechanism m = read_mechanism(in);
    const CK_OBJECT_HANDLE key = read_object(in);
    rv = which == 0   ? f->C_SignInit(s, m.ptr(), key)
         : which == 3 ? f->C_SignRecoverInit(s, m.ptr(), key)
         : which == 6 ? f->C_VerifyInit(s, m.ptr(), key)
                      : f->C_VerifyRecoverInit(s, m.ptr(), key);
    c.finish(rv);
    if (rv == CKR_OK) end_search(s);
    return;
  }
  // The data is read for all remaining calls, even C_SignFinal, which takes none; making this
  // conditional would shift the bytes that the following reads get.
  input_data d = read_data(in, 160);
  switch (which) {
    case 1: {
      two_call o = read_output(in, c, 150);
      rv = f->C_Sign(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
      break;
    }
    case 2:
      rv = f->C_SignUpdate(s, d.ptr(), d.length);
      break;
    case 4: {
      two_call o = read_output(in, c, 150);
      rv = f->C_SignFinal(s, o.buffer->data(), o.length->cell());
      break;
    }
    case 5: {
      two_call o = read_output(in, c, 300);
      rv = f->C_SignRecover(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
      break;
    }
    case 7: {
      input_data sig = read_data(in, 160);
      rv = f->C_Verify(s, d.ptr(), d.length, sig.ptr(), sig.length);
      break;
    }
    case 8:
      rv = f->C_VerifyUpdate(s, d.ptr(), d.length);
      break;
    case 10:
      // The final takes no message, so the data read above serves as the signature.
      rv = f->C_VerifyFinal(s, d.ptr(), d.length);
      break;
    default: {
      two_call o = read_output(in, c, 160);
      rv = f->C_VerifyRecover(s, d.ptr(), d.length, o.buffer->data(), o.length->cell());
    }
  }
  c.finish(rv);
  // The branch's output variable is gone by now, so the outputs are reached through the call,
  // whose first output is the buffer. With 150 bytes claimed and 128 reported, bytes 128 to 149
  // must be untouched. Length questions and reported lengths above the claim are skipped, and
  // calls without outputs never enter the loop.
  for (const out &o : c.outs)
    if (rv == CKR_OK && o.kind == rule::length && !o.null && c.outs.front().claimed > 0 &&
        !c.outs.front().null && o.value() <= c.outs.front().claimed &&
        !c.outs.front().untouched_from(o.value()))
      broken("nothing is written past a claimed length", "a signature past its length");
}

// The values the model gives to generated and to derived keys through key_from. They must equal
// what the token stores, or the read-back in new_key fails.
const bytes fabricated = "fabricate";
const bytes spliced = "spliced";

// Common ending for each call that makes a key. It may run only after CKR_OK, when the cell holds
// a real handle, and it files the expected key in the model before reading the token's copy back.
void new_key(CK_SESSION_HANDLE s, const out &cell, object key, const char *what) {
  const CK_OBJECT_HANDLE h = cell.value();
  expect_new_handle(h, what);
  place(s, h, std::move(key));
  expect_reads_back(s, h, what);
}

void run_keys(reader &in) {
  call c{"keys"};
  const uint8_t which = in.byte() % 5;
  static const char *names[] = {"C_GenerateKey", "C_GenerateKeyPair", "C_DeriveKey", "C_WrapKey",
                                "C_UnwrapKey"};
  c.name = names[which];
  const CK_SESSION_HANDLE s = read_session(in);
  mechanism m = read_mechanism(in);
  CK_RV rv;
  switch (which) {
    case 0: {
      input_template t;
      read_template(in, t);
      out &key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_GenerateKey(s, m.ptr(), t.ptr(), t.count, key.cell());
      c.finish(rv);
      t.expect_unchanged("C_GenerateKey");
      if (rv == CKR_OK) new_key(s, key, key_from(t.ptr(), t.count, fabricated), "C_GenerateKey");
      return;
    }
    case 1: {
      input_template pub, priv;
      read_template(in, pub);
      read_template(in, priv);
      out &pub_key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      out &priv_key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_GenerateKeyPair(s, m.ptr(), pub.ptr(), pub.count, priv.ptr(), priv.count,
                                pub_key.cell(), priv_key.cell());
      c.finish(rv);
      pub.expect_unchanged("C_GenerateKeyPair");
      priv.expect_unchanged("C_GenerateKeyPair");
      if (rv != CKR_OK) return;
      // The token must number the pair consecutively with the public key first: public handle 20
      // means private handle 21.
      if (priv_key.value() != pub_key.value() + 1) broken("key pairs", "handles not in turn");
      new_key(s, pub_key, key_from(pub.ptr(), pub.count, fabricated), "C_GenerateKeyPair");
      new_key(s, priv_key, key_from(priv.ptr(), priv.count, fabricated), "C_GenerateKeyPair");
      return;
    }
    case 2: {
      const CK_OBJECT_HANDLE base = read_object(in);
      input_template t;
      read_template(in, t);
      out &key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_DeriveKey(s, m.ptr(), base, t.ptr(), t.count, key.cell());
      c.finish(rv);
      t.expect_unchanged("C_DeriveKey");
      if (rv == CKR_OK) new_key(s, key, key_from(t.ptr(), t.count, spliced), "C_DeriveKey");
      return;
    }
    case 3: {
      const CK_OBJECT_HANDLE wrapping = read_object(in);
      const CK_OBJECT_HANDLE key = read_object(in);
      two_call o = read_output(in, c, 40);
      rv = f->C_WrapKey(s, m.ptr(), wrapping, key, o.buffer->data(), o.length->cell());
      c.finish(rv);
      // A null buffer asked only for the length, so there are no wrapped bytes to compare.
      if (rv != CKR_OK || o.buffer->null) return;
      const object *k = the_model.find(s, key);
      if (k == nullptr)
        broken("every object still open holds what was last stored", "wrapped a ghost");
      const entry *value = nullptr;
      // Wrapping here copies the key's value as it is. The first CKA_VALUE that is present, not
      // empty and of known length is the one expected; entries that fail any of these are passed
      // over.
      for (const entry &e : *k)
        if (e.type == CKA_VALUE && e.has_value && e.length != 0 &&
            e.length != CK_UNAVAILABLE_INFORMATION) {
          value = &e;
          break;
        }
      // The order of these tests matters: a missing value is caught before it is dereferenced, and
      // the length is compared before that many bytes are taken from the buffer. Success for a key
      // without a usable value is itself a break.
      if (value == nullptr || o.length->value() != value->length ||
          o.buffer->text(value->length) != value->value || !o.buffer->untouched_from(value->length))
        broken("every object still open holds what was last stored", "wrapped bytes differ");
      return;
    }
    default: {
      const CK_OBJECT_HANDLE unwrapping = read_object(in);
      input_data wrapped = read_data(in, 40);
      input_template t;
      read_template(in, t);
      out &key = c.ulong_cell(kUnset, in.byte() % 8 == 0);
      rv = f->C_UnwrapKey(s, m.ptr(), unwrapping, wrapped.ptr(), wrapped.length, t.ptr(), t.count,
                          key.cell());
      c.finish(rv);
      t.expect_unchanged("C_UnwrapKey");
      // Unwrapping is the reverse of wrapping without any change to the bytes, so the new key's
      // value should be the wrapped input itself.
      if (rv == CKR_OK) new_key(s, key, key_from(t.ptr(), t.count, wrapped.text()), "C_UnwrapKey");
    }
  }
}

void run_random(reader &in) {
  call c{"random"};
  const uint8_t which = in.byte() % 2;
  const CK_SESSION_HANDLE s = read_session(in);
  if (which == 0) {
    input_data seed = read_data(in, 140);
    CK_RV rv = f->C_SeedRandom(s, seed.ptr(), seed.length);
    c.finish(rv);
    // The seed belongs to this session and replaces the previous one whole; the generating branch
    // below builds its expected bytes from it.
    if (rv == CKR_OK) the_model.sessions[s].seed = seed.text();
    return;
  }
  const uint8_t n = in.byte() % 64;
  out &data = c.buffer(n, in.byte() % 8 == 0);
  CK_RV rv = f->C_GenerateRandom(s, data.data(), n);
  c.finish(rv);
  if (rv != CKR_OK || data.null) return;
  auto it = the_model.sessions.find(s);
  if (it == the_model.sessions.end()) broken("sessions", "random data from a closed session");
  bytes want;
  while (want.size() < n) want += it->second.seed;
  // Random data in this token is predictable: with the seed abc and n = 7, want grows to abcabcabc
  // and is cut to abcabca.
  if (data.text(n) != want.substr(0, n)) broken("random data", "not the session's seed repeated");
}

void run_state(reader &in) {
  call c{"operation state"};
  const uint8_t which = in.byte() % 2;
  const CK_SESSION_HANDLE s = read_session(in);
  if (which == 0) {
    two_call o = read_output(in, c, 8);
    CK_RV rv = f->C_GetOperationState(s, o.buffer->data(), o.length->cell());
    c.finish(rv);
    // The length is checked even when the buffer is null, so a length question must also answer 8.
    if (rv == CKR_OK && !o.length->null && o.length->value() != 8)
      broken("operation state", "not 8 bytes");
    return;
  }
  input_data state = read_data(in, 12);
  static const CK_OBJECT_HANDLE keys[] = {355, 455, 0, 4};
  // The declarators are evaluated from left to right, so the first byte always picks the
  // encryption key and the second the authentication key.
  const CK_OBJECT_HANDLE encryption = keys[in.byte() % 4], authentication = keys[in.byte() % 4];
  c.finish(f->C_SetOperationState(s, state.ptr(), state.length, encryption, authentication));
}

// The model does not follow PINs or labels, so none of the three calls updates it and their
// results go only to finish.
void run_pin(reader &in) {
  call c{"PIN"};
  const uint8_t which = in.byte() % 3;
  CK_RV rv;
  if (which == 0) {
    const CK_SLOT_ID slot = read_slot(in);
    pin_text pin = read_pin(in);
    static const char *labels[] = {"TEST LABEL", "TEST LABEL                      ", "other"};
    const uint8_t lb = in.byte() % 4;
    std::vector<uint8_t> label;
    // The label is copied with its terminating zero, so TEST LABEL takes 11 bytes. The remaining
    // choice, lb = 3, leaves the vector empty and passes a null label.
    if (lb < 3) label.assign(labels[lb], labels[lb] + strlen(labels[lb]) + 1);
    rv = f->C_InitToken(slot, pin.ptr(), pin.length(), lb < 3 ? label.data() : nullptr);
  } else if (which == 1) {
    const CK_SESSION_HANDLE s = read_session(in);
    pin_text pin = read_pin(in);
    rv = f->C_InitPIN(s, pin.ptr(), pin.length());
  } else {
    const CK_SESSION_HANDLE s = read_session(in);
    // The old PIN is read first and the new one second, and both are held by their own objects
    // until the call returns.
    pin_text old_pin = read_pin(in), new_pin = read_pin(in);
    rv = f->C_SetPIN(s, old_pin.ptr(), old_pin.length(), new_pin.ptr(), new_pin.length());
  }
  c.finish(rv);
}

void run_misc(reader &in) {
  call c{"misc"};
  const uint8_t which = in.byte() % 4;
  CK_RV rv;
  if (which < 2) {
    const CK_SESSION_HANDLE s = read_session(in);
    rv = which == 0 ? f->C_GetFunctionStatus(s) : f->C_CancelFunction(s);
  } else if (which == 2) {
    const CK_FLAGS flags = in.byte() & 1 ? CKF_DONT_BLOCK : 0;
    out &slot = c.ulong_cell(kUnset, in.byte() % 8 == 0);
    rv = f->C_WaitForSlotEvent(flags, slot.cell(), nullptr);
  } else {
    // The buffer has room for exactly one pointer, the function list's address that the call
    // stores.
    out &list = c.buffer(sizeof(void *), in.byte() % 8 == 0);
    rv = f->C_GetFunctionList(static_cast<CK_FUNCTION_LIST_PTR_PTR>(list.ptr()));
  }
  c.finish(rv);
}

// The no-slots lists refuse every slot and session question, and change nothing.
void run_no_slots(reader &in) {
  call c{"no-slots list"};
  // Chooses between the two no-slots lists for the same question. The self form passes the list as
  // an extra first argument, and both must refuse.
  const bool self = in.byte() & 1;
  const uint8_t member = in.byte() % 10;
  CK_FUNCTION_LIST *l = &mock_module_no_slots;
  CK_RV rv;
  switch (member) {
    case 0: {
      const CK_SLOT_ID slot = read_slot(in);
      auto info = static_cast<CK_SLOT_INFO_PTR>(read_record(in, c, sizeof(CK_SLOT_INFO)).ptr());
      rv = self ? x->C_GetSlotInfo(x, slot, info) : l->C_GetSlotInfo(slot, info);
      break;
    }
    case 1: {
      const CK_SLOT_ID slot = read_slot(in);
      auto info = static_cast<CK_TOKEN_INFO_PTR>(read_record(in, c, sizeof(CK_TOKEN_INFO)).ptr());
      rv = self ? x->C_GetTokenInfo(x, slot, info) : l->C_GetTokenInfo(slot, info);
      break;
    }
    case 2: {
      const CK_SLOT_ID slot = read_slot(in);
      out &handle = c.ulong_cell(kUnset, in.byte() % 4 == 0);
      rv = self ? x->C_OpenSession(x, slot, CKF_SERIAL_SESSION, nullptr, nullptr, handle.cell())
                : l->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, handle.cell());
      break;
    }
    case 3: {
      const CK_SESSION_HANDLE s = read_session(in);
      rv = self ? x->C_CloseSession(x, s) : l->C_CloseSession(s);
      break;
    }
    case 4: {
      const CK_SLOT_ID slot = read_slot(in);
      rv = self ? x->C_CloseAllSessions(x, slot) : l->C_CloseAllSessions(slot);
      break;
    }
    case 5: {
      const CK_SESSION_HANDLE s = read_session(in);
      auto info =
          static_cast<CK_SESSION_INFO_PTR>(read_record(in, c, sizeof(CK_SESSION_INFO)).ptr());
      rv = self ? x->C_GetSessionInfo(x, s, info) : l->C_GetSessionInfo(s, info);
      break;
    }
    case 6: {
      const CK_SESSION_HANDLE s = read_session(in);
      const CK_OBJECT_HANDLE h = read_object(in);
      out &value = c.buffer(16, in.byte() % 2 == 0);
      // The query claims 16 bytes even when its pointer is null. Because the call must be refused,
      // that length has to be 16 afterwards; it sits in a local variable the call object does not
      // know, so it is checked here by hand.
      CK_ATTRIBUTE query = {CKA_LABEL, value.ptr(), 16};
      rv = self ? x->C_GetAttributeValue(x, s, h, &query, 1)
                : l->C_GetAttributeValue(s, h, &query, 1);
      if (query.ulValueLen != 16)
        broken("a refused call writes nothing to its outputs", "no-slots read");
      break;
    }
    case 7: {
      const CK_SESSION_HANDLE s = read_session(in);
      input_data d = read_data(in);
      rv = self ? x->C_SignUpdate(x, s, d.ptr(), d.length) : l->C_SignUpdate(s, d.ptr(), d.length);
      break;
    }
    case 8: {
      const CK_SESSION_HANDLE s = read_session(in);
      two_call o = read_output(in, c, 8);
      rv = self ? x->C_GetOperationState(x, s, o.buffer->data(), o.length->cell())
                : l->C_GetOperationState(s, o.buffer->data(), o.length->cell());
      break;
    }
    default: {
      out &slot = c.ulong_cell(kUnset, in.byte() % 4 == 0);
      rv = self ? x->C_WaitForSlotEvent(x, 0, slot.cell(), nullptr)
                : l->C_WaitForSlotEvent(0, slot.cell(), nullptr);
    }
  }
  c.finish(rv);
  // No branch has a valid way to succeed, whatever the arguments or the state of the token, so one
  // test serves all ten and the model is never touched.
  if (rv == CKR_OK) broken("no-slots lists", "a slot or session question was answered");
}

}  // namespace

// Index for index the names of the entries in runners. Too few names would still compile and leave
// null pointers at the end, so an operation must be added to both tables and to op_count together.
const char *const op_names[op_count] = {
    "C_Initialize",
    "C_Finalize",
    "an information call",
    "C_GetSlotList",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "a cipher call",
    "a digest call",
    "a signature call",
    "a key call",
    "a random-data call",
    "an operation-state call",
    "a PIN call",
    "a status call",
    "a no-slots list call",
};

// The position is the operation's number and must agree with op_names: entry 11 is run_copy here
// and C_CopyObject there. Reordering one table alone would make reports name the wrong call.
const runner runners[op_count] = {
    run_initialize,   run_finalize,      run_info,           run_slot_list,
    run_open_session, run_close_session, run_close_all,      run_session_info,
    run_login,        run_logout,        run_create,         run_copy,
    run_destroy,      run_object_size,   run_get_attributes, run_set_attributes,
    run_find_init,    run_find,          run_find_final,     run_cipher,
    run_digest,       run_sign,          run_keys,           run_random,
    run_state,        run_pin,           run_misc,           run_no_slots,
};

}  // namespace fuzz
