// The open sessions' table, through the token's own calls: after many sessions opened and closed
// in a scrambled order (the table grown, its removed slots swept and reused), every handle is
// found exactly while its session is open, and sweeping the table makes no more slot arrays.
// A fork waits for the table lock, so that the child starts with a table it can change.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inside.h"
#include "mock-private.h"
#include "mock.h"

using namespace vessa::token;

namespace {

class SessionTable : public TokenInside {
 protected:
  // Every handle ever handed out answers as the model says; and the table counts the open ones.
  void check(const std::set<CK_SESSION_HANDLE> &open, const std::vector<CK_SESSION_HANDLE> &all) {
    for (CK_SESSION_HANDLE h : all) {
      CK_SESSION_INFO info;
      ASSERT_EQ(mock_C_GetSessionInfo(h, &info),
                open.count(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID)
          << h;
    }
    EXPECT_EQ(the_sessions.size(), open.size());
  }
};

}  // namespace

TEST_F(SessionTable, FindsEverySessionWhileOpenOnly) {
  std::set<CK_SESSION_HANDLE> open = {session};
  std::vector<CK_SESSION_HANDLE> all = {session};
  std::mt19937 random(7);
  auto open_one = [&] {
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_TRUE(open.insert(h).second) << "handle " << h << " handed out twice";
    all.push_back(h);
  };
  auto close_some = [&](size_t n) {
    for (size_t i = 0; i < n && !open.empty(); i++) {
      auto at = open.begin();
      std::advance(at, random() % open.size());
      ASSERT_EQ(mock_C_CloseSession(*at), CKR_OK);
      open.erase(at);
    }
  };
  // A small table swept again and again: the sweeps rebuild the arrays kept, and no more are
  // made however long the churn goes on.
  const unsigned int arrays_before = the_sessions.arrays();  // kept from earlier tests, if any
  for (int i = 0; i < 10; i++) open_one();
  auto churn = [&] {  // some 10 to 15 open, closed at random, which leaves removed slots in runs
    for (int round = 0; round < 300; round++) {
      for (int i = 0; i < 4; i++) open_one();
      close_some(4);
    }
  };
  churn();
  check(open, all);
  const unsigned int arrays = the_sessions.arrays();
  EXPECT_LE(arrays, arrays_before + 4u);  // at most two of 16 and of 32 slots
  churn();
  check(open, all);
  EXPECT_EQ(the_sessions.arrays(), arrays);

  // Grown from its first size to thousands of slots, then emptied and refilled many times over,
  // so that runs of removed slots form, are probed past and are swept at the same size.
  for (int i = 0; i < 3000; i++) open_one();
  check(open, all);
  close_some(2990);
  check(open, all);
  for (int round = 0; round < 200; round++) {
    for (int i = 0; i < 20; i++) open_one();
    close_some(20);
  }
  check(open, all);
  ASSERT_EQ(mock_C_CloseAllSessions(52), CKR_OK);
  open.clear();
  check(open, all);
  open_one();
  check(open, all);
}

// Finders look without a lock while other threads open and close sessions around them, so that
// the table is swept again and again and its kept arrays rebuilt: a session open throughout is
// found every time, as its own record.
TEST_F(SessionTable, FindersBesideSweepsFindTheirOwnRecord) {
  constexpr int kFinders = 4, kChurners = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> churning{kChurners};
  std::vector<std::string> problems(kFinders + kChurners);
  std::vector<std::thread> threads;
  for (int t = 0; t < kFinders + kChurners; t++) {
    threads.emplace_back([&, t] {
      if (t < kFinders) {
        CK_SESSION_HANDLE mine = 0;
        if (mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) {
          problems[t] = "open";
          return;
        }
        while (!stop.load() && problems[t].empty()) {
          bool present = false;
          mock_session *found = the_sessions.find(mine, &present);
          if (found == nullptr)
            problems[t] = "not found";
          else if (__atomic_load_n(&found->handle, __ATOMIC_RELAXED) != mine)
            problems[t] = "another session's record";
        }
        return;
      }
      std::mt19937 random(t);
      std::vector<CK_SESSION_HANDLE> batch(6);
      for (int round = 0; round < 20000 && problems[t].empty(); round++) {
        for (CK_SESSION_HANDLE &s : batch) {
          if (mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
            problems[t] = "open";
        }
        std::shuffle(batch.begin(), batch.end(), random);
        for (CK_SESSION_HANDLE s : batch) mock_C_CloseSession(s);
      }
      if (--churning == 0) stop = true;
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kFinders + kChurners; t++) EXPECT_EQ(problems[t], "") << "thread " << t;
}

// The interleaving behind the finders' rule for hits, forced: between a finder's load of its
// session's handle and of the record, the table is swept into its other array and the array in
// the finder's hands rebuilt with another session's record in that slot. The finder must see
// the rebuild and look again, finding its own record; one that trusted the hit would take the
// other session's (and its call would answer CKR_SESSION_HANDLE_INVALID for an open session).
TEST_F(SessionTable, AFinderWhoseArrayIsRebuiltBetweenItsLoadsLooksAgain) {
#ifndef VESSA_LOCK_CHECKS
  GTEST_SKIP() << "the finder's hook is built with the lock checks (debug and sanitizer builds)";
#else
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  static mock_session *other_record;
  static CK_SESSION_HANDLE wanted;
  static int rebuilt;
  bool present = false;
  other_record = the_sessions.find(other, &present);
  ASSERT_NE(other_record, nullptr);
  wanted = session;
  rebuilt = 0;
  session_table::between_loads = [](session_table *table, const void *array) {
    if (rebuilt++ > 0) return;  // once: the finder's second look goes through
    table_lock hold;
    ASSERT_TRUE(table->sweep_for_tests());
    table->rebuild_for_tests(array, wanted, other_record);
  };
  mock_session *found = the_sessions.find(session, &present);
  session_table::between_loads = nullptr;
  EXPECT_EQ(rebuilt, 2);  // the first look, and the second that found it again
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(__atomic_load_n(&found->handle, __ATOMIC_RELAXED), session)
      << "the finder trusted another session's record";
  CK_SESSION_INFO info;
  EXPECT_EQ(mock_C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(mock_C_GetSessionInfo(other, &info), CKR_OK);
#endif
}

// C_OpenSession and C_CloseSession take the table lock before they look for a pending writer, so
// even with the token lock held (as the fork handlers hold it first) another thread may hold the
// table lock for a moment. The fork waits for it: the child then starts with the lock free, and
// opens, closes and closes all sessions. Here that moment is stretched: a thread takes the table
// lock once the token lock is held, and keeps it for 200 ms.
TEST_F(SessionTable, AForkWaitsForTheTableLockAndTheChildChangesItsTable) {
  lock_token();
  std::atomic<bool> holding{false}, released{false};
  std::thread holder([&] {
    lock_table();
    holding = true;
    usleep(200 * 1000);  // a fork that does not wait is over long before
    released = true;
    unlock_table();
  });
  while (!holding) sched_yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);       // a table lock the child inherited held would hang its calls
    unlock_token();  // the hold this thread had before the fork
    CK_SESSION_HANDLE second = 0;
    CK_SESSION_INFO info;
    int code = 0;
    if (mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &second) != CKR_OK)
      code = 1;
    else if (mock_C_CloseSession(second) != CKR_OK)
      code = 2;
    else if (mock_C_CloseAllSessions(52) != CKR_OK)
      code = 3;
    else if (mock_C_GetSessionInfo(session, &info) != CKR_SESSION_HANDLE_INVALID)
      code = 4;
    _exit(code);
  }
  const bool waited = released.load();
  unlock_token();
  holder.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(waited) << "the fork went ahead while another thread held the table lock";
  EXPECT_FALSE(WIFSIGNALED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child's code " << status;
  // The parent's table is as it was.
  CK_SESSION_INFO info;
  EXPECT_EQ(mock_C_GetSessionInfo(session, &info), CKR_OK);
}
