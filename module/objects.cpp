// The objects file's layer: the reader of the file and of the files it names, and the list that
// adds its objects after C_Initialize.
#include "objects.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keys.h"
#include "mock.h"

namespace {

// What objects_load kept, and the list the layer calls into. Written once, before any list is
// handed out; only read afterwards.
// From the heap once a file is read: the list, with the token block's fields, would cost every
// load of the module a page of zero-filled data.
constinit objects_list *loaded = nullptr;
constinit const CK_FUNCTION_LIST *below_list = nullptr;

// Reads a regular file of at most OBJECTS_MAX_FILE_BYTES, never blocking on a FIFO or a device.
bool read_file(int folder, const char *path, unsigned char **data, size_t *length, char *why,
               size_t why_size) noexcept {
  const int fd = openat(folder, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    snprintf(why, why_size, "cannot be read: %s", strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    snprintf(why, why_size, "is not a regular file");
    close(fd);
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > OBJECTS_MAX_FILE_BYTES) {
    snprintf(why, why_size, "is larger than %lu bytes", OBJECTS_MAX_FILE_BYTES);
    close(fd);
    return false;
  }
  // One byte more than the size found tells a file that grew while it was read.
  const size_t room = static_cast<size_t>(st.st_size) + 1;
  auto *bytes = static_cast<unsigned char *>(malloc(room));
  if (bytes == nullptr) {
    snprintf(why, why_size, "cannot be read: out of memory");
    close(fd);
    return false;
  }
  size_t got = 0;
  while (got < room) {
    const ssize_t n = read(fd, bytes + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      snprintf(why, why_size, "cannot be read: %s", strerror(errno));
      free(bytes);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == room) {
    // A file the kernel makes as it is read (/proc, /sys) has a size of 0 and more bytes.
    if (st.st_size == 0)
      snprintf(why, why_size,
               "reports a size of 0 bytes yet holds more (a file made as it is read, as in "
               "/proc): give a copy of it");
    else
      snprintf(why, why_size, "changed while it was read");
    free(bytes);
    return false;
  }
  *data = bytes;
  *length = got;
  return true;
}

bool read_named_file(void *context, const char *path, unsigned char **data, size_t *length,
                     char *why, size_t why_size) noexcept {
  return read_file(*static_cast<int *>(context), path, data, length, why, why_size);
}

// Adds the kept objects under the token's lock, which objects_release takes too when the module
// is unloaded (settings.cpp), so that a consumer that finalises and unloads leaves nothing
// behind.
CK_RV initialize_with_objects(CK_VOID_PTR pInitArgs) noexcept {
  mock_module_lock();
  const CK_RV rv = below_list->C_Initialize(pInitArgs);
  if (rv == CKR_OK && loaded != nullptr) objects_add(loaded);
  mock_module_unlock();
  return rv;
}

}  // namespace

void objects_add(const objects_list *list) noexcept {
  for (size_t i = 0; i < list->count; i++) {
    const CK_OBJECT_HANDLE handle = mock_module_add_object(MOCK_SLOT_ONE_ID, list->objects[i]);
    if (handle != 0 && list->keys[i] != nullptr) keys_register(handle, list->keys[i]);
  }
}

bool objects_load(const char *path, char *why, size_t why_size) noexcept {
  unsigned char *text = nullptr;
  size_t length = 0;
  if (!read_file(AT_FDCWD, path, &text, &length, why, why_size)) return false;
  // file: paths start from the objects file's folder.
  const char *slash = nullptr;
  for (const char *at = path; *at != '\0'; at++) {
    if (*at == '/') slash = at;
  }
  const char *name = slash != nullptr ? slash + 1 : path;
  int folder = AT_FDCWD;
  if (slash != nullptr) {
    const size_t folder_length = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *folder_path = static_cast<char *>(malloc(folder_length + 1));
    if (folder_path == nullptr) {
      free(text);
      snprintf(why, why_size, "out of memory");
      return false;
    }
    memcpy(folder_path, path, folder_length);
    folder_path[folder_length] = '\0';
    folder = openat(AT_FDCWD, folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    free(folder_path);
    if (folder < 0) {
      free(text);
      snprintf(why, why_size, "its folder cannot be opened: %s", strerror(error));
      return false;
    }
  }
  objects_list list;
  const bool ok = objects_parse(reinterpret_cast<const char *>(text), length, name, read_named_file,
                                &folder, &list, why, why_size);
  free(text);
  if (folder != AT_FDCWD) close(folder);
  if (!ok) return false;
  auto *kept = static_cast<objects_list *>(malloc(sizeof(objects_list)));
  if (kept == nullptr) {
    objects_free(&list);
    snprintf(why, why_size, "out of memory");
    return false;
  }
  *kept = list;
  objects_forget();
  loaded = kept;
  return true;
}

const token_fields *objects_token_fields() noexcept {
  return loaded != nullptr && loaded->token.given ? &loaded->token : nullptr;
}

void objects_forget() noexcept {
  if (loaded != nullptr) objects_free(loaded);
  free(loaded);
  loaded = nullptr;
}

bool objects_hold_keys() noexcept {
  for (size_t i = 0; loaded != nullptr && i < loaded->count; i++) {
    if (loaded->keys[i] != nullptr) return true;
  }
  return false;
}

void objects_release() noexcept {
  mock_module_lock();
  objects_forget();
  mock_module_unlock();
}

void objects_build(CK_FUNCTION_LIST *list, const CK_FUNCTION_LIST *below) noexcept {
  if (loaded != nullptr && loaded->no_defaults) mock_module_set_default_objects(false);
  below_list = below;
  *list = *below;
  list->C_Initialize = initialize_with_objects;
}
