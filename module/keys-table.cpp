// The keys list's two tables under one mutex: object handle -> what stands behind the object
// (a key, and whether its value is withheld from readers), and session handle -> the session's
// running operations, one per kind.
#include "keys-table.h"

#include <pthread.h>
#include <stdlib.h>

#include "compat.h"
#include "dict.h"
#include "locking.h"
#include "mock.h"

namespace {

constexpr int use_count = 5;

struct session_ops {
  key_op *ops[use_count];
};

// What stands behind an object: its key (null for a derived secret) and whether its CKA_VALUE
// is withheld.
struct registration {
  key_material *key;
  bool value_withheld;
};

// Guards both tables; held only to look up, take and put back, never across libcrypto nor a call
// below. Taken after the token lock where both are held (keys_register, the fork).
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit vessa_dict *sessions = nullptr;  // session handle -> session_ops
constinit vessa_dict *objects = nullptr;   // object handle -> registration
constinit bool fork_handlers = false;

// The objects list registers the file's keys under the token lock, so the token lock comes
// first here too: these handlers run before the token's own, which take it again (it is
// recursive), and after them on the way out.
void lock_for_fork() noexcept {
  mock_module_lock();
  pthread_mutex_lock(&table_mutex);
}
void unlock_after_fork() noexcept {
  pthread_mutex_unlock(&table_mutex);
  mock_module_unlock();
}

void free_ops(void *value) noexcept {
  auto *ops = static_cast<session_ops *>(value);
  for (key_op *op : ops->ops) key_op_end(op);
  free(ops);
}

void free_registration(void *value) noexcept {
  auto *entry = static_cast<registration *>(value);
  key_drop(entry->key);
  free(entry);
}

// Under the table lock.
bool ensure_tables() noexcept {
  if (sessions == nullptr)
    sessions = vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, free_ops);
  if (objects == nullptr)
    objects =
        vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, free_registration);
  return sessions != nullptr && objects != nullptr;
}

int slot_of(key_use use) noexcept { return static_cast<int>(use); }

}  // namespace

bool running(CK_SESSION_HANDLE session, key_use use) noexcept {
  mutex_hold hold{table_mutex};
  if (sessions == nullptr) return false;
  auto *ops = static_cast<session_ops *>(vessa_dict_get(sessions, vessa_dict_handle_key(session)));
  return ops != nullptr && ops->ops[slot_of(use)] != nullptr;
}

key_op *take(CK_SESSION_HANDLE session, key_use use) noexcept {
  mutex_hold hold{table_mutex};
  if (sessions == nullptr) return nullptr;
  auto *ops = static_cast<session_ops *>(vessa_dict_get(sessions, vessa_dict_handle_key(session)));
  if (ops == nullptr) return nullptr;
  key_op *op = ops->ops[slot_of(use)];
  ops->ops[slot_of(use)] = nullptr;
  return op;
}

// Puts op back as the session's running operation of its kind; ends it when memory runs out.
CK_RV put_back(CK_SESSION_HANDLE session, key_op *op) noexcept {
  mutex_hold hold{table_mutex};
  if (!ensure_tables()) {
    key_op_end(op);
    return CKR_HOST_MEMORY;
  }
  auto *ops = static_cast<session_ops *>(vessa_dict_get(sessions, vessa_dict_handle_key(session)));
  if (ops == nullptr) {
    ops = static_cast<session_ops *>(calloc(1, sizeof(session_ops)));
    if (ops == nullptr || !vessa_dict_set(sessions, vessa_dict_handle_key(session), ops)) {
      free(ops);
      key_op_end(op);
      return CKR_HOST_MEMORY;
    }
  }
  key_op_end(ops->ops[slot_of(key_op_use(op))]);
  ops->ops[slot_of(key_op_use(op))] = op;
  return CKR_OK;
}

void forget_session(CK_SESSION_HANDLE session) noexcept {
  mutex_hold hold{table_mutex};
  if (sessions != nullptr) vessa_dict_remove(sessions, vessa_dict_handle_key(session));
}

void forget_all() noexcept {
  mutex_hold hold{table_mutex};
  if (sessions != nullptr) vessa_dict_clear(sessions);
  if (objects != nullptr) vessa_dict_clear(objects);
}

// The registration's key (held), or null.
key_material *registered_key(CK_OBJECT_HANDLE object, bool *value_withheld) noexcept {
  mutex_hold hold{table_mutex};
  *value_withheld = false;
  if (objects == nullptr) return nullptr;
  auto *entry = static_cast<registration *>(vessa_dict_get(objects, vessa_dict_handle_key(object)));
  if (entry == nullptr) return nullptr;
  *value_withheld = entry->value_withheld;
  return entry->key != nullptr ? key_hold(entry->key) : nullptr;
}

bool add_registration(CK_OBJECT_HANDLE object, key_material *key, bool value_withheld) noexcept {
  mutex_hold hold{table_mutex};
  auto *entry = static_cast<registration *>(malloc(sizeof(registration)));
  if (!ensure_tables() || entry == nullptr) {
    free(entry);
    return false;
  }
  entry->key = key != nullptr ? key_hold(key) : nullptr;
  entry->value_withheld = value_withheld;
  if (!vessa_dict_set(objects, vessa_dict_handle_key(object), entry)) {  // frees the entry
    return false;
  }
  return true;
}

void forget_sessions() noexcept {
  mutex_hold hold{table_mutex};
  if (sessions != nullptr) vessa_dict_clear(sessions);
}

void forget_object(CK_OBJECT_HANDLE object) noexcept {
  mutex_hold hold{table_mutex};
  if (objects != nullptr) vessa_dict_remove(objects, vessa_dict_handle_key(object));
}

void keys_table_set_up() noexcept {
  if (fork_handlers) return;
  // A child forked while another thread held the tables gets them unlocked.
  vessa_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
  fork_handlers = true;
}

void keys_register(CK_OBJECT_HANDLE object, key_material *key) noexcept {
  add_registration(object, key, false);
}

void keys_release() noexcept {
  mutex_hold hold{table_mutex};
  if (sessions != nullptr) vessa_dict_free(sessions);
  if (objects != nullptr) vessa_dict_free(objects);
  sessions = objects = nullptr;
}
