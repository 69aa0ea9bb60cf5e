// For tests that drive the loaded module from several threads: rounds scaled for the slow builds,
// running one body on many threads, the wrong answer a worker throws, and counters that tell a
// thread which calls of another surely came before or after its own.
#ifndef VESSA_TEST_SUPPORT_THREADS_H
#define VESSA_TEST_SUPPORT_THREADS_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

// Under valgrind or ThreadSanitizer the scripts set VESSA_TEST_SLOWDOWN, and a test runs that
// many times fewer rounds, so that it still takes a second or two.
inline int rounds(int n) {
  const char *slowdown = getenv("VESSA_TEST_SLOWDOWN");
  const int by = slowdown != nullptr ? atoi(slowdown) : 1;
  return by > 1 ? std::max(1, n / by) : n;
}

// Runs body(0) ... body(count - 1), each on a thread of its own, and waits for all of them.
template <typename Body>
void run_threads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; t++) threads.emplace_back(body, t);
  for (std::thread &thread : threads) thread.join();
}

// Thrown inside a worker: the first wrong answer ends the worker and is printed by the test.
struct wrong_answer {
  std::string what;
};

inline void expect_rv(CK_RV got, CK_RV want, const std::string &what) {
  if (got != want) throw wrong_answer{what + ": " + rv_name(got) + ", want " + rv_name(want)};
}

template <typename T>
void expect_same(const T &got, const T &want, const std::string &what) {
  if (got != want)
    throw wrong_answer{what + ": " + ::testing::PrintToString(got) + ", want " +
                       ::testing::PrintToString(want)};
}

// Every handle each thread was given (sessions and objects alike, which share one counter),
// checked for repeats once all threads are done.
inline void expect_no_handle_twice(const std::vector<std::vector<CK_ULONG>> &given) {
  std::map<CK_ULONG, int> times;
  size_t total = 0;
  for (const std::vector<CK_ULONG> &some : given) {
    total += some.size();
    for (CK_ULONG h : some) times[h]++;
  }
  for (const auto &[handle, count] : times) EXPECT_EQ(count, 1) << "handle " << handle;
  EXPECT_EQ(times.size(), total);
}

// The calls of one kind that one thread makes, counted as they start and as they finish. Another
// thread that reads finished() as `low` before its own call and started() as `high` after it
// knows that its call took effect after at least low and at most high of these: with low ==
// high the order of the two is known, and its answer must be the one of that order.
class call_count {
 public:
  template <typename Call>
  CK_RV run(Call call) {
    started_++;
    const CK_RV rv = call();
    finished_++;
    return rv;
  }
  uint64_t started() const { return started_.load(); }
  uint64_t finished() const { return finished_.load(); }

 private:
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> finished_{0};
};

#endif  // VESSA_TEST_SUPPORT_THREADS_H
