/*
 * Gives the tests control over what surrounds the module: standard error, child processes,
 * set-user-ID copies, dlopen and the allocator hooks. Scenarios that need their own process go
 * through child_status, which forks and hands the wait status to in_fresh_process for judging.
 * refused_load_report relies on stderr_capture being alive before dlopen, so that lines written
 * during the load are caught. The failing allocator keeps its counters in file-level variables
 * shared by its three hooks, so one instance may be alive at a time.
 */
#include "support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "compat.h"
#include "constants.h"

std::string rv_name(CK_RV rv) {
  const char *name = vessa_constant_name(vessa_constant_returns, rv);
  if (name != nullptr) return name;
  // Values without a name are padded to eight digits, so 0x5 reads "0x00000005".
  char hex[32];
  snprintf(hex, sizeof hex, "0x%08lX", rv);
  return hex;
}

stderr_capture::stderr_capture() {
  // Text still buffered belongs to the real standard error, so it is flushed before fd 2 is
  // switched.
  fflush(stderr);
  saved_fd_ = dup(2);
  FILE *file = tmpfile();
  // The duplicate keeps the unnamed temporary file alive after fclose drops the stream and its
  // descriptor.
  file_fd_ = dup(fileno(file));
  fclose(file);
  dup2(file_fd_, 2);
}

stderr_capture::~stderr_capture() {
  // Flushed while fd 2 still points at the file; afterwards the captured text would leak to the
  // real standard error.
  fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  close(file_fd_);
}

std::string stderr_capture::text() {
  fflush(stderr);
  std::string out;
  char chunk[4096];
  off_t at = 0;
  ssize_t got;
  // pread leaves the file offset alone. fd 2 shares that offset, so moving it would change where
  // the next write lands, and text() could not be called midway.
  while ((got = pread(file_fd_, chunk, sizeof chunk, at)) > 0) {
    out.append(chunk, static_cast<size_t>(got));
    at += got;
  }
  return out;
}

std::string quoted(const std::string &text) {
  std::string out = "'";
  // A quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string program_command(const std::string &path) {
#ifdef VESSA_EMULATOR
  return std::string(VESSA_EMULATOR) + " " + quoted(path);
#else
  return quoted(path);
#endif
}

const char *libcrypto_skip_reason() {
  static const bool missing = [] {
    void *handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) dlclose(handle);
    return handle == nullptr;
  }();
  return missing ? "libcrypto.so.3 cannot be loaded on this platform" : nullptr;
}

const char *setuid_skip_reason() {
#ifdef VESSA_EMULATOR
  return "under an emulator (" VESSA_EMULATOR
         ") the kernel starts the emulator, not the set-user-ID copy, so the copy gets no raised "
         "privileges";
#else
  return nullptr;
#endif
}

namespace {
// The parameter types are deduced from the function pointer, and A{} makes a zero or null of each.
template <typename... A>
CK_RV call_with_zeros(CK_RV (*fn)(A...)) {
  return fn(A{}...);
}
}  // namespace

// The fixed size makes a 69th entry a compile error, while a shorter list would leave null entries
// at the end.
const slot_call every_slot[68] = {
#define SLOT_CALL(name, params, args) \
  {"C_" #name, [](CK_FUNCTION_LIST *f) { return call_with_zeros(f->C_##name); }},
    VESSA_CK_FUNCTIONS(SLOT_CALL)
#undef SLOT_CALL
};

void run_setuid_probe(const char *probe, std::initializer_list<const char *> env) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate what it writes, hence the byte held back above.
  self[n] = '\0';
  // Beside the binary rather than in /tmp, which may be mounted nosuid.
  std::string dir = std::string(self, strrchr(self, '/') - self) + "/setuid-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string copy = dir + "/probe";
  std::string command = "cp '" + std::string(self) + "' '" + copy + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  // chown clears the set-user-ID bit, so the mode comes after it.
  ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  // mkdtemp creates the directory with mode 0700, which would keep the copy's owner from reaching
  // it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  const std::string filter = std::string("--gtest_filter=") + probe;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    // Takes two entries a step; a last name without a value is skipped.
    for (const char *const *at = env.begin(); at != env.end() && at + 1 != env.end(); at += 2)
      setenv(at[0], at[1], 1);
    execl(copy.c_str(), copy.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char *>(nullptr));
    // Reached when execl fails: the child must not go on running the parent's tests, and 127 fails
    // the status check below.
    _exit(127);
  }
  // While the parent held this end open, the read loop would never see end of file.
  close(out[1]);
  std::string output;
  char chunk[4096];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, got);
  close(out[0]);
  int status = 0;
  // Waits after draining the pipe, since a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  unlink(copy.c_str());
  rmdir(dir.c_str());

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A filter that matches no test can still exit with 0, so the probe's start line is required
  // too.
  EXPECT_NE(output.find(std::string("[ RUN      ] ") + probe), std::string::npos) << output;
}

std::string child_report(const std::string &text) {
#ifdef VESSA_EMULATOR
  const std::string added = "qemu: uncaught target signal ";
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The end includes the newline, so kept lines are copied unchanged; a last line without one
    // runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, added.size(), added) != 0) kept.append(text, at, end - at);
    at = end;
  }
  return kept;
#else
  return text;
#endif
}

module_copy::module_copy() {
  char name[] = "/tmp/vessa-module-XXXXXX.so";
  // The 3 is the length of the ".so" suffix that follows the X's.
  const int fd = mkstemps(name, 3);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemps failed";
    return;
  }
  close(fd);
  {
    std::ifstream in(VESSA_MODULE_PATH, std::ios::binary);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!out) {
      ADD_FAILURE() << "cannot copy " << VESSA_MODULE_PATH << " to " << name;
      unlink(name);
      return;
    }
  }
  // Set last, so the destructor has nothing to remove after a failed copy.
  path = name;
}

module_copy::~module_copy() {
  if (!path.empty()) unlink(path.c_str());
}

loaded_module::loaded_module(const char *path) {
  handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    return;
  }
  get_function_list =
      reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
  if (get_function_list == nullptr) {
    ADD_FAILURE() << "no C_GetFunctionList in " << path;
    return;
  }
  CK_RV rv = get_function_list(&list);
  if (rv != CKR_OK) {
    ADD_FAILURE() << "C_GetFunctionList returned " << rv_name(rv);
    // Fixtures test list for null, so a failed call must not leave a value behind.
    list = nullptr;
  }
}

loaded_module::~loaded_module() = default;

std::string refused_load_report() {
  stderr_capture err;
  void *handle = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen " << VESSA_MODULE_PATH << ": " << dlerror();
    return err.text();
  }
  auto get =
      reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
  if (get == nullptr) {
    ADD_FAILURE() << "no C_GetFunctionList in " << VESSA_MODULE_PATH;
    return err.text();
  }
  // Only the sentinel's address matters: a refusal must leave list pointing at it.
  CK_FUNCTION_LIST sentinel, *list = &sentinel;
  EXPECT_EQ(get(&list), CKR_GENERAL_ERROR);
  EXPECT_EQ(list, &sentinel);
  EXPECT_EQ(get(&list), CKR_GENERAL_ERROR);
  EXPECT_EQ(get(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(list, &sentinel);
  return err.text();
}

int child_status(const std::function<void()> &body) {
  // Unflushed output would be copied into the child and printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers inherited from the parent, and stdio's flush with them, hence
    // the flushes above. A failure recorded before the fork counts too, as the child inherits the
    // test's result.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void in_fresh_process(const std::function<void()> &body) {
  int status = child_status(body);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the scenario failed in its own process (status " << status << ")";
}

namespace {
using vessa::compat::allocator;
using vessa::compat::allocator_hooks;

allocator_hooks saved;
size_t remaining;
size_t attempts;
bool fail_once;

bool should_fail() noexcept {
  attempts++;
  if (remaining > 0) {
    remaining--;
    return false;
  }
  // With successes 2 and once, calls 1 and 2 succeed, call 3 fails, and the refilled counter lets
  // the later ones through. Without once it stays at 0 and each later call fails.
  if (fail_once) remaining = static_cast<size_t>(-1);
  return true;
}
void *failing_malloc(size_t size) noexcept { return should_fail() ? nullptr : malloc(size); }
void *failing_calloc(size_t count, size_t size) noexcept {
  return should_fail() ? nullptr : calloc(count, size);
}
void *failing_realloc(void *ptr, size_t size) noexcept {
  return should_fail() ? nullptr : realloc(ptr, size);
}
}  // namespace

failing_allocator::failing_allocator(size_t successes, bool once) {
  saved = allocator;
  remaining = successes;
  attempts = 0;
  fail_once = once;
  allocator = {failing_malloc, failing_calloc, failing_realloc};
}

failing_allocator::~failing_allocator() { allocator = saved; }

size_t failing_allocator::calls() const { return attempts; }
