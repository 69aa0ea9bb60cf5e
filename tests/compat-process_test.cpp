/*
 * Tests the compat layer's program name lookup, descriptor walk, file mapping, recursive mutex and
 * dynamic loader helpers against the real kernel and C library. Helpers at the top supply the
 * expected values independently, such as the executable's path or the open descriptors, while
 * small scope objects redirect paths and undo it on exit. Cases that change process-wide state or
 * end in an abort run in a separate process, so neither a cached name, a lowered limit nor a
 * signal reaches the other tests. Refused arguments are checked by their exact message on stderr.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "compat.h"
#include "support.h"

namespace {

using vessa::compat::fdwalk;
using vessa::compat::getprogname;

// This test binary's real path, and its base name.
std::string exe_path() {
  // With a null buffer realpath allocates the result, which is why it is freed here. On failure
  // the function returns an empty string, and free accepts the null.
  char *path = realpath("/proc/self/exe", nullptr);
  std::string full = path != nullptr ? path : "";
  free(path);
  return full;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string exe_base_name() {
  const std::string full = exe_path();
  return full.substr(full.rfind('/') + 1);
}

// A fresh directory removed with everything in it at scope exit.
struct temp_dir {
  temp_dir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/vessa-compat-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~temp_dir() {
    // A directory left behind is no failure of the test.
    [[maybe_unused]] const int status = std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string file(const std::string &name, const std::string &contents = "") const {
    std::string full = path + "/" + name;
    FILE *f = fopen(full.c_str(), "w");
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
    return full;
  }
  std::string path;
};

// The lowest unused descriptor: where the next open lands.
int next_free_fd() {
  // dup picks the lowest free number, and closing it frees that number again. The answer needs
  // descriptor 0 to be open and holds until something else opens or closes a descriptor.
  int fd = dup(0);
  close(fd);
  return fd;
}

// Probes the numbers one by one instead of reading /proc/self/fd, so the listing opens no
// descriptor that would show up in itself. The result is ascending and misses anything from 4096
// up.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 4096; fd++) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

// State handed through fdwalk's data pointer to record(). The -1 defaults match no descriptor, so
// a plain walk runs to its end and watches nothing.
struct walk_log {
  std::vector<int> seen;
  int stop_at = -1;  // answer 7 once this descriptor comes
  int watched = -1;  // a descriptor whose state during the walk is recorded
  bool watched_open = false;
};

// The descriptor is logged before the stop check, so stop_at itself ends up in seen. watched_open
// is overwritten on each call and so keeps the state at the last one.
int record(void *data, int fd) {
  auto *log = static_cast<walk_log *>(data);
  log->seen.push_back(fd);
  if (log->watched >= 0) log->watched_open = fcntl(log->watched, F_GETFD) != -1;
  return fd == log->stop_at ? 7 : 0;
}

// Points fdwalk at another directory for one scope.
struct fd_directory {
  // Keeps the bare pointer without copying the text, so the string must outlive this object.
  explicit fd_directory(const char *path) : saved(vessa::compat::fdwalk_directory) {
    vessa::compat::fdwalk_directory = path;
  }
  ~fd_directory() { vessa::compat::fdwalk_directory = saved; }
  const char *saved;
};

}  // namespace

TEST(GetProgName, ShortNameUnlessInvokedByFullPath) {
  // The invocation names are process-wide pointers, aimed here at local arrays that die with the
  // lambda.
  in_fresh_process([] {
    const std::string exe = exe_path();
    char relative[] = "relative/invocation";
    char short_name[] = "invocation";
    program_invocation_short_name = short_name;

    // The slash alone does not count as a full path; this name does not begin with one, so the
    // short name is expected.
    program_invocation_name = relative;
    EXPECT_STREQ(getprogname(), "invocation");

    // A full path that is not the executable's gives the short name too.
    char elsewhere[] = "/usr/bin/elsewhere";
    program_invocation_name = elsewhere;
    EXPECT_STREQ(getprogname(), "invocation");

    // The executable's real path, alone or with more after it, gives its base name.
    std::string full = exe;
    program_invocation_name = full.data();
    EXPECT_EQ(getprogname(), exe_base_name());
    // Matching the front of the invocation name is enough: "/x/test-wrapper" for the executable
    // "/x/test" yields "test", not "test-wrapper".
    std::string longer = exe + "-wrapper";
    program_invocation_name = longer.data();
    EXPECT_EQ(getprogname(), exe_base_name());
  });
}

TEST(GetProgName, UnresolvedExecutableIsRetried) {
  in_fresh_process([] {
    std::string full = exe_path();
    char short_name[] = "invocation";
    program_invocation_name = full.data();
    program_invocation_short_name = short_name;

    // A failed lookup must not be remembered. The first call falls back to the short name, and the
    // second, with the real link restored, must find the base name. An already cached name would
    // spoil the first expectation.
    vessa::compat::self_exe_path = "/nonexistent/exe";
    EXPECT_STREQ(getprogname(), "invocation");
    vessa::compat::self_exe_path = "/proc/self/exe";
    EXPECT_EQ(getprogname(), exe_base_name());
  });
}

TEST(GetProgName, ConcurrentFirstCallsShareOneName) {
  // Each round is a fresh process, so every round races on an empty cache.
  for (int round = 0; round < 10; round++) {
    in_fresh_process([] {
      std::string full = exe_path();
      program_invocation_name = full.data();
      constexpr int threads = 8;
      pthread_barrier_t start;
      // Holds the workers until all 8 have started, so that their first calls come as close
      // together as possible.
      pthread_barrier_init(&start, nullptr, threads);
      const char *names[threads] = {};
      std::vector<std::thread> workers;
      for (int i = 0; i < threads; i++) {
        // i is captured by value because the loop goes on changing it. The workers write separate
        // slots of names, which are read after the joins, so no lock is needed.
        workers.emplace_back([&, i] {
          pthread_barrier_wait(&start);
          names[i] = getprogname();
        });
      }
      for (std::thread &t : workers) t.join();
      pthread_barrier_destroy(&start);
      for (int i = 0; i < threads; i++) {
        ASSERT_NE(names[i], nullptr);
        // Both sides are char pointers, so this compares addresses: a second copy with the same
        // text fails.
        EXPECT_EQ(names[i], names[0]) << "thread " << i << " got another copy";
      }
      EXPECT_EQ(names[0], exe_base_name());
      EXPECT_EQ(getprogname(), names[0]);
    });
  }
}

TEST(GetProgName, MissingInvocationNameEndsTheProcess) {
  stderr_capture err;
  int status = child_status([] {
    program_invocation_name = nullptr;
    getprogname();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  const std::string text = child_report(err.text());
  // The source's path as the compiler was told it, or as -ffile-prefix-map (a hardened build's)
  // maps it.
  const std::string file = text.substr(0, text.find(':'));
  EXPECT_TRUE(file == VESSA_SOURCE_DIR "/common/compat-process.cpp" ||
              file == "./common/compat-process.cpp")
      << text;
  // The source line number stands between the file and this tail and is left unchecked, so edits
  // to the source do not break the test.
  const std::string tail = ": getprogname: Assertion `name' failed.\n";
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

TEST(FdWalk, VisitsEveryOpenDescriptorButItsOwn) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::vector<int> want = open_descriptors();
  walk_log log;
  // Taken after the pipe is open, and nothing may open a descriptor between here and the walk.
  // With 0 to 2 open beforehand, the pipe takes 3 and 4, the stream lands on 5, and want holds 0
  // to 4.
  log.watched = next_free_fd();  // where the directory stream's descriptor will land
  EXPECT_EQ(fdwalk(record, &log), 0);
  // Directory entries come in no promised order, while want is ascending.
  std::sort(log.seen.begin(), log.seen.end());
  EXPECT_EQ(log.seen, want);
  EXPECT_TRUE(log.watched_open) << "the walk's own descriptor " << log.watched << " was not open";
  EXPECT_EQ(std::count(log.seen.begin(), log.seen.end(), log.watched), 0);
  EXPECT_EQ(fcntl(log.watched, F_GETFD), -1) << "the directory stream was left open";
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(FdWalk, StopsAtTheFirstNonZeroAnswer) {
  int calls = 0;
  auto seven = [](void *data, int) {
    ++*static_cast<int *>(data);
    return 7;
  };
  EXPECT_EQ(fdwalk(seven, &calls), 7);
  EXPECT_EQ(calls, 1);
}

TEST(FdWalk, ListsOnlyNumericEntries) {
  temp_dir dir;
  // The names need no open descriptors behind them. "12a" has trailing text, "-5" a sign, and
  // 99999999999 exceeds the int maximum of 2147483647.
  for (const char *name : {"900001", "900002", "abc", "12a", "-5", "99999999999"}) {
    dir.file(name);
  }
  fd_directory redirect(dir.path.c_str());
  walk_log log;
  EXPECT_EQ(fdwalk(record, &log), 0);
  std::sort(log.seen.begin(), log.seen.end());
  EXPECT_EQ(log.seen, (std::vector<int>{900001, 900002}));
}

TEST(FdWalk, CountsUpToTheHardLimitWithoutTheDirectory) {
  in_fresh_process([] {
    // Soft limit 32, hard limit 40. Lowering the soft limit closes nothing, so descriptors from 32
    // to 39 may still be open and the count must reach the hard limit.
    struct rlimit limit = {32, 40};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    fd_directory redirect("/nonexistent/fd");

    walk_log all;
    EXPECT_EQ(fdwalk(record, &all), 0);
    // Without the directory the walk reports each number from 0 to 39, open or not, and in
    // ascending order, so no sort is needed.
    std::vector<int> every(40);
    for (int i = 0; i < 40; i++) every[i] = i;
    EXPECT_EQ(all.seen, every);

    walk_log stopped;
    stopped.stop_at = 5;
    EXPECT_EQ(fdwalk(record, &stopped), 7);
    EXPECT_EQ(stopped.seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  });
}

TEST(FdWalk, NullCallbackIsRefused) {
  stderr_capture err;
  EXPECT_EQ(fdwalk(nullptr, nullptr), -1);
  EXPECT_EQ(err.text(), "vessa: 'callback != NULL' not true at fdwalk\n");
}

// googletest builds a new fixture for each test, so the directory and both outputs start afresh.
// The 99 is a marker that shows whether a call stored a size.
class MappedFile : public ::testing::Test {
 protected:
  temp_dir dir;
  void *data = nullptr;
  size_t size = 99;
};

TEST_F(MappedFile, SmallFileIsMappedWhole) {
  const std::string path = dir.file("small", "hello world");
  vessa_mapped_file *map = vessa_mmap_open(path.c_str(), nullptr, &data, &size);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(std::string(static_cast<const char *>(data), size), "hello world");
  EXPECT_EQ(map->data, data);
  EXPECT_EQ(map->size, 11u);
  // Close-on-exec keeps the descriptor from passing to a program started by exec.
  EXPECT_NE(fcntl(map->fd, F_GETFD) & FD_CLOEXEC, 0);
  // Copied out first, because the record must not be read once it is closed.
  const int fd = map->fd;
  vessa_mmap_close(map);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(MappedFile, EmptyFileGivesAnEmptyText) {
  const std::string path = dir.file("empty");
  vessa_mapped_file *map = vessa_mmap_open(path.c_str(), nullptr, &data, &size);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(size, 0u);
  // mmap refuses a length of zero, so there is no mapping and the record's data is null. The
  // caller still gets a pointer to a terminated empty string.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*static_cast<const char *>(data), '\0');
  EXPECT_EQ(map->data, nullptr);
  EXPECT_EQ(map->size, 0u);
  const int fd = map->fd;
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor stays open until close";
  vessa_mmap_close(map);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(MappedFile, FailuresLeaveErrnoAndNoDescriptor) {
  const std::string plain = dir.file("plain", "text");
  // The baseline for spotting leaks: a descriptor left open would occupy this number and push the
  // next free one higher.
  const int free_fd = next_free_fd();
  struct failure {
    const char *name;
    std::string path;
    int want_errno;
  };
  // Linux lets a directory be opened for reading, so EISDIR has to come from a check of the file
  // type.
  const failure failures[] = {
      {"directory", dir.path, EISDIR},
      {"missing", dir.path + "/missing", ENOENT},
      {"not a directory", plain + "/below", ENOTDIR},
  };
  for (const failure &f : failures) {
    SCOPED_TRACE(f.name);
    errno = 0;
    EXPECT_EQ(vessa_mmap_open(f.path.c_str(), nullptr, &data, &size), nullptr);
    EXPECT_EQ(errno, f.want_errno);
    EXPECT_EQ(next_free_fd(), free_fd) << "a descriptor leaked";
  }
  {
    SCOPED_TRACE("no memory for the record");
    // The file itself is valid, so the failure comes from the allocation, and the descriptor must
    // still be given back.
    failing_allocator fail(0);
    errno = 0;
    EXPECT_EQ(vessa_mmap_open(plain.c_str(), nullptr, &data, &size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(next_free_fd(), free_fd);
  }
  EXPECT_EQ(size, 99u) << "a failure stored a size";
}

TEST_F(MappedFile, CallerStatusIsTrusted) {
  const std::string path = dir.file("text", "hello world");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);

  // The file holds 11 bytes, so a size of 5 shows that the caller's status is used in place of a
  // new query.
  status.st_size = 5;
  vessa_mapped_file *map = vessa_mmap_open(path.c_str(), &status, &data, &size);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(static_cast<const char *>(data), size), "hello");
  vessa_mmap_close(map);

  status.st_size = 0;
  map = vessa_mmap_open(path.c_str(), &status, &data, &size);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(map->data, nullptr);
  vessa_mmap_close(map);

  // The path is still a regular file; the mode in the status alone causes the refusal.
  status.st_mode = S_IFDIR | 0755;
  status.st_size = 11;
  EXPECT_EQ(vessa_mmap_open(path.c_str(), &status, &data, &size), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(MappedFile, NullArgumentsAreRefused) {
  const std::string path = dir.file("text", "hello");
  stderr_capture err;
  errno = 0;
  EXPECT_EQ(vessa_mmap_open(nullptr, nullptr, &data, &size), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vessa_mmap_open(path.c_str(), nullptr, nullptr, &size), nullptr);
  EXPECT_EQ(vessa_mmap_open(path.c_str(), nullptr, &data, nullptr), nullptr);
  // Closing null is silent: the expected text below holds just the three messages from the opens.
  vessa_mmap_close(nullptr);
  EXPECT_EQ(err.text(),
            "vessa: 'path != NULL' not true at vessa_mmap_open\n"
            "vessa: 'data != NULL' not true at vessa_mmap_open\n"
            "vessa: 'size != NULL' not true at vessa_mmap_open\n");
}

TEST(RecursiveMutex, OwnerMayLockAgain) {
  pthread_mutex_t mutex;
  vessa_recursive_mutex_init(&mutex);
  ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
  ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
  int other = -1;
  // The owner's own trylock would succeed on a recursive mutex, so another thread has to probe it.
  std::thread([&] { other = pthread_mutex_trylock(&mutex); }).join();
  EXPECT_EQ(other, EBUSY);
  // The lock count drops from 2 to 1, so the mutex is still held.
  EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
  std::thread([&] { other = pthread_mutex_trylock(&mutex); }).join();
  EXPECT_EQ(other, EBUSY) << "one unlock released both locks";
  EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
  std::thread([&] {
    other = pthread_mutex_trylock(&mutex);
    // The thread that got the lock must release it itself, and before the mutex is destroyed.
    if (other == 0) pthread_mutex_unlock(&mutex);
  }).join();
  EXPECT_EQ(other, 0);
  pthread_mutex_destroy(&mutex);
}

TEST(RecursiveMutex, FailedInitialisationEndsTheProcess) {
  stderr_capture err;
  int status = child_status([] {
    // Set inside the child, so the parent keeps its own hook. The error makes the initialiser's
    // assertion fail and abort.
    vessa::compat::mutex_init_hook = [](pthread_mutex_t *, const pthread_mutexattr_t *) {
      return EAGAIN;
    };
    pthread_mutex_t mutex;
    vessa_recursive_mutex_init(&mutex);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  const std::string text = child_report(err.text());
  const std::string tail = ": vessa_recursive_mutex_init: Assertion `ret == 0' failed.\n";
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

TEST(RecursiveMutex, NullMutexIsRefused) {
  stderr_capture err;
  vessa_recursive_mutex_init(nullptr);
  EXPECT_EQ(err.text(), "vessa: 'mutex != NULL' not true at vessa_recursive_mutex_init\n");
}

TEST(DynamicLoader, ErrorIsCopiedOnce) {
  dlerror();  // start with no pending error
  EXPECT_EQ(vessa_dl_error(), nullptr);
  EXPECT_EQ(dlopen("/nonexistent/vessa-missing.so", RTLD_NOW), nullptr);
  char *text = vessa_dl_error();
  ASSERT_NE(text, nullptr);
  EXPECT_NE(strstr(text, "/nonexistent/vessa-missing.so"), nullptr) << text;
  free(text);
  EXPECT_EQ(vessa_dl_error(), nullptr) << "the error was reported twice";

  // The first error has been consumed, so a new one is needed. The allocator is made to fail after
  // dlopen, leaving the copy of the message as the one allocation it counts.
  EXPECT_EQ(dlopen("/nonexistent/vessa-missing.so", RTLD_NOW), nullptr);
  failing_allocator fail(0);
  EXPECT_EQ(vessa_dl_error(), nullptr);
  EXPECT_EQ(fail.calls(), 1u) << "the copy did not go through the library's allocator";
}

TEST(DynamicLoader, CloseHandsBackTheResult) {
  // A null name gives a handle to the main program, so the test needs no library file.
  void *self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(vessa_dl_close(self), 0);

  stderr_capture err;
  EXPECT_EQ(vessa_dl_close(nullptr), -1);
  EXPECT_EQ(err.text(), "vessa: 'handle != NULL' not true at vessa_dl_close\n");
}
