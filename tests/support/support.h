// Shared test helpers: stderr capture, loading the built module, running a scenario in a fresh
// process, running a command and reading files, and an allocator that fails on demand.
#ifndef VESSA_TEST_SUPPORT_H
#define VESSA_TEST_SUPPORT_H

#include <stddef.h>
#include <vessa/cryptoki-ext.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Every slot of a function list in member order, each called with every argument zero (null
// pointers, handle 0, length 0): name is the member's ("C_GetInfo").
struct slot_call {
  const char *name;
  CK_RV (*call)(CK_FUNCTION_LIST *f);
};
extern const slot_call every_slot[68];

// A return code by its name ("CKR_USER_NOT_LOGGED_IN"), or in hexadecimal when it has none.
std::string rv_name(CK_RV rv);

// Points fd 2 at a temporary file until scope exit; text() is everything written so far.
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;
  std::string text();

 private:
  int saved_fd_;
  int file_fd_;
};

// The shell command that runs a program built here: its path, behind the emulator in a cross
// build (VESSA_EMULATOR, e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu").
std::string program_command(const std::string &path);

// text as one word of a shell command: in single quotes, each of its own as '\''.
std::string quoted(const std::string &text);

// What a shell command left: its exit status (-1 when it could not be started or did not exit
// normally), its standard output and, when with_err, its standard error (otherwise the command
// writes that where this process does). The command runs as given: quote what it names.
struct command_output {
  int status = -1;
  std::string out;
  std::string err;
};
command_output run_output(const std::string &command, bool with_err = false);

// A file's whole content, or "" when it cannot be read.
std::string read_file(const std::string &path);

// The lines of text without their newlines: a blank line stays, a last newline starts none.
std::vector<std::string> lines_of(const std::string &text);

// Why a test of the keys list cannot run here, or null: the module opens libcrypto.so.3 for
// them, which this platform's build (an emulated one, say) may not have.
const char *libcrypto_skip_reason();

// Why a set-user-ID test cannot run in this build, or null: under an emulator the kernel starts
// the emulator, not the set-user-ID program, so the program gets no raised privileges.
const char *setuid_skip_reason();

// Runs the test `probe` (a DISABLED_ test of this binary) in a set-user-ID copy of the binary
// owned by nobody, with the variables `env` set (name, value, name, value, ...). Needs root.
// Fails the calling test if the copy cannot be made or the probe did not run and pass.
void run_setuid_probe(const char *probe, std::initializer_list<const char *> env);

// What a child wrote to standard error, less the line an emulator adds when the child dies of a
// signal ("qemu: uncaught target signal 6 (Aborted) - core dumped"). Natively the text as it is.
std::string child_report(const std::string &text);

// A private copy of the built module under a new name in /tmp, removed at scope exit: dlopen
// of it gives a module whose state is fresh, and dlclose of it really unloads it (glibc), even
// when this process has loaded the module itself. path is empty when the copy failed (the test
// has failed then).
struct module_copy {
  module_copy();
  ~module_copy();
  module_copy(const module_copy &) = delete;
  module_copy &operator=(const module_copy &) = delete;
  std::string path;
};

// The freshly built mock-module-ep8.so, dlopen'd RTLD_LOCAL as a consumer would, and the list
// its C_GetFunctionList hands out. Module state lasts as long as the process: scenarios that
// need a freshly loaded module run in_fresh_process.
struct loaded_module {
  explicit loaded_module(const char *path = VESSA_MODULE_PATH);
  ~loaded_module();  // leaves the module loaded, as consumers usually do
  void *handle = nullptr;
  CK_RV (*get_function_list)(CK_FUNCTION_LIST_PTR_PTR) = nullptr;
  CK_FUNCTION_LIST *list = nullptr;  // null if loading failed (the test has failed then)
};

// Loads the built module in this process, with the settings its environment holds, and expects
// a refused load: C_GetFunctionList answers CKR_GENERAL_ERROR on every call, the list given
// untouched. Returns what standard error received meanwhile (the report lines). Call it in a
// fresh process (in_fresh_process): the settings are read once per load.
std::string refused_load_report();

// Runs body in a forked child and expects it to finish without a failed assertion. Failures
// inside the child are printed by the child and fail the parent's test.
void in_fresh_process(const std::function<void()> &body);

// Runs body in a forked child and returns its wait status (for aborts and exit codes).
int child_status(const std::function<void()> &body);

// While alive, allocations through the library's allocator hooks succeed `successes` times and
// then fail (all of them, or only the next one when `once`). calls() counts attempts.
class failing_allocator {
 public:
  explicit failing_allocator(size_t successes, bool once = false);
  ~failing_allocator();
  failing_allocator(const failing_allocator &) = delete;
  failing_allocator &operator=(const failing_allocator &) = delete;
  size_t calls() const;
};

#endif  // VESSA_TEST_SUPPORT_H
