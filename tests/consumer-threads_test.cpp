// Many threads calling through the loaded module at once. Every answer must be one that some
// serial order of the same calls gives: objects read back as written, no handle handed out
// twice, slot lists in their sequence, report lines whole, and a forked child starts over.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "threads.h"
#include "token.h"

namespace {

using slots = std::vector<CK_SLOT_ID>;

// The value of one attribute, by a size query and a fetch; the code when either fails.
CK_RV get_value(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                CK_ATTRIBUTE_TYPE type, bytes *value) {
  CK_ATTRIBUTE query = {type, nullptr, 0};
  if (CK_RV rv = f->C_GetAttributeValue(s, o, &query, 1); rv != CKR_OK) return rv;
  value->assign(query.ulValueLen, '\0');
  query.pValue = value->data();
  return f->C_GetAttributeValue(s, o, &query, 1);
}

// The written lists, in any order, must be exactly the first answers of the sequence {2, 1},
// {2}, {3, 2}, {3}, ...
void expect_prefix_of_sequence(const std::vector<slots> &written) {
  std::multiset<slots> got(written.begin(), written.end()), want;
  for (size_t i = 0; i < written.size(); i++) {
    const CK_SLOT_ID k = i / 2 + 1;
    want.insert(i % 2 == 0 ? slots{k + 1, k} : slots{k + 1});
  }
  EXPECT_TRUE(got == want) << written.size() << " lists do not make a prefix of the sequence";
}

const CK_OBJECT_CLASS data_class = CKO_DATA;

using Threads = ModuleTest;

}  // namespace

// Two threads share nothing but the token: each opens its own session, makes one object with
// its own label, reads it back and closes the session, round after round.
TEST_F(Threads, TwoThreadsEachWithTheirOwnSession) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  const int kRounds = rounds(3000);
  std::vector<std::string> problems(2);
  std::vector<handles> given(2);
  run_threads(2, [&](int t) {
    try {
      for (int r = 0; r < kRounds; r++) {
        CK_SESSION_HANDLE s = 0;
        expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK, "open");
        given[t].push_back(s);
        std::string label = "thread " + std::to_string(t) + " round " + std::to_string(r);
        CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, &data_class, sizeof data_class),
                               text_attr(CKA_LABEL, label.c_str())};
        CK_OBJECT_HANDLE o = 0;
        expect_rv(f->C_CreateObject(s, tmpl, 2, &o), CKR_OK, "create");
        given[t].push_back(o);
        bytes got;
        expect_rv(get_value(f, s, o, CKA_LABEL, &got), CKR_OK, "read " + label);
        expect_same(got, label, "label");
        expect_rv(f->C_CloseSession(s), CKR_OK, "close");
      }
    } catch (const wrong_answer &wrong) {
      problems[t] = wrong.what;
    }
  });
  for (const std::string &problem : problems) EXPECT_EQ(problem, "");
  expect_no_handle_twice(given);
}

namespace {

// The CloseAllSessions calls, counted as they start and as they finish. A session opened after
// `finished` read n can be closed under its owner only once `started` exceeds n.
struct close_count {
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> finished{0};
};

struct session_closed {};  // thrown when the worker's session was closed under it, rightly

// One hammer thread: it mixes every family of calls on its own session and objects and checks
// each answer against what it has done itself. Others may log in or out, list slots and close
// every session at any moment; the checks allow exactly that.
class hammer_worker {
 public:
  hammer_worker(CK_FUNCTION_LIST *f, close_count *closes, int id) : f(f), closes(closes), id(id) {}

  void run(int steps) {
    try {
      // Past its steps while the closer has not yet closed a few times: the two must overlap,
      // however the threads are scheduled.
      for (int i = 0; i < steps || closes->finished.load() < 3; i++) {
        if (i >= steps) std::this_thread::yield();
        try {
          if (session == 0) open();
          step(i);
        } catch (const session_closed &) {
          session = 0;
          std::erase_if(objects, [](const object &o) { return !o.token; });
        }
      }
    } catch (const wrong_answer &wrong) {
      problem = wrong.what;
    }
    if (session != 0) f->C_CloseSession(session);  // ends with the objects still open checked
  }

  struct object {
    CK_OBJECT_HANDLE handle;
    bytes label, value;
    bool token;
  };
  std::vector<object> objects;  // every object it made that still exists
  handles given;                // every session and object handle it was handed
  std::vector<slots> lists;     // every slot list written to it
  std::string problem;

 private:
  void expect(CK_RV got, CK_RV want, const std::string &what) {
    if (got == CKR_SESSION_HANDLE_INVALID && got != want &&
        closes->started.load() > finished_before_open)
      throw session_closed{};
    expect_rv(got, want, what);
  }

  void open() {
    finished_before_open = closes->finished.load();
    CK_SESSION_HANDLE s = 0;
    expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK, "open");
    given.push_back(s);
    session = s;
    saved_state.clear();
  }

  bytes next_label() { return "worker " + std::to_string(id) + " #" + std::to_string(made++); }

  void check_object(const object &o) {
    bytes label, value;
    expect(get_value(f, session, o.handle, CKA_LABEL, &label), CKR_OK, "read label");
    expect_same(label, o.label, "label of " + std::to_string(o.handle));
    expect(get_value(f, session, o.handle, CKA_VALUE, &value), CKR_OK, "read value");
    expect_same(value, o.value, "value of " + o.label);
  }

  object &pick() { return objects[made % objects.size()]; }

  void step(int i) {
    switch (i % 13) {
      case 0:
      case 7: {  // create: every third object a token object, which outlives its session
        object o{0, next_label(), "v" + std::to_string(id) + std::string(1, '\0') + "x",
                 made % 3 == 0};
        const CK_BBOOL token = o.token ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, &data_class, sizeof data_class),
                               attr(CKA_LABEL, o.label.data(), o.label.size()),
                               attr(CKA_VALUE, o.value.data(), o.value.size()),
                               attr(CKA_TOKEN, &token, 1)};
        expect(f->C_CreateObject(session, tmpl, 4, &o.handle), CKR_OK, "create");
        given.push_back(o.handle);
        objects.push_back(o);
        check_object(o);
        break;
      }
      case 1: {  // every object still open reads back, and a full search finds each once
        for (const object &o : objects) check_object(o);
        handles found = search({});
        std::set<CK_OBJECT_HANDLE> distinct(found.begin(), found.end());
        expect_same(distinct.size(), found.size(), "handles repeated in one search");
        for (const object &o : objects)
          if (distinct.count(o.handle) == 0) throw wrong_answer{"search lost " + o.label};
        break;
      }
      case 2: {  // copy under a new label
        if (objects.empty()) break;
        object copy = pick();
        copy.label = next_label();
        CK_ATTRIBUTE tmpl[] = {attr(CKA_LABEL, copy.label.data(), copy.label.size())};
        expect(f->C_CopyObject(session, copy.handle, tmpl, 1, &copy.handle), CKR_OK, "copy");
        given.push_back(copy.handle);
        objects.push_back(copy);
        check_object(copy);
        break;
      }
      case 3: {  // relabel
        if (objects.empty()) break;
        object &o = pick();
        bytes label = next_label();
        CK_ATTRIBUTE tmpl[] = {attr(CKA_LABEL, label.data(), label.size())};
        expect(f->C_SetAttributeValue(session, o.handle, tmpl, 1), CKR_OK, "set");
        o.label = label;
        check_object(o);
        break;
      }
      case 4: {  // search by the label, which no other object carries
        if (objects.empty()) break;
        const object &o = pick();
        expect_same(search({attr(CKA_LABEL, o.label.data(), o.label.size())}), handles{o.handle},
                    "search for " + o.label);
        break;
      }
      case 5: {  // destroy
        if (objects.size() < 4) break;
        const size_t at = made % objects.size();
        const CK_OBJECT_HANDLE gone = objects[at].handle;
        expect(f->C_DestroyObject(session, gone), CKR_OK, "destroy");
        objects.erase(objects.begin() + static_cast<long>(at));
        bytes value;
        expect(get_value(f, session, gone, CKA_LABEL, &value), CKR_OBJECT_HANDLE_INVALID,
               "read destroyed");
        break;
      }
      case 6: {  // the capitalize cipher both ways
        CK_MECHANISM mech = {CKM_MOCK_CAPITALIZE, nullptr, 0};
        bytes text = "Mixed Case " + std::to_string(id), out(text.size(), '?');
        CK_ULONG len = out.size();
        expect(f->C_EncryptInit(session, &mech, 4), CKR_OK, "encrypt init");
        expect(f->C_Encrypt(session, byte_ptr(text), text.size(), byte_ptr(out), &len), CKR_OK,
               "encrypt");
        expect_same(out, "MIXED CASE " + std::to_string(id), "ciphertext");
        expect(f->C_DecryptInit(session, &mech, 3), CKR_OK, "decrypt init");
        expect(f->C_Decrypt(session, byte_ptr(text), text.size(), byte_ptr(out), &len), CKR_OK,
               "decrypt");
        expect_same(out, "mixed case " + std::to_string(id), "plaintext");
        break;
      }
      case 8: {  // the count digest
        CK_MECHANISM mech = {CKM_MOCK_COUNT, nullptr, 0};
        bytes data(static_cast<size_t>(id) + 3, 'd'), out(32, '\0');
        CK_ULONG len = out.size();
        expect(f->C_DigestInit(session, &mech), CKR_OK, "digest init");
        expect(f->C_DigestUpdate(session, byte_ptr(data), data.size()), CKR_OK, "digest update");
        expect(f->C_DigestUpdate(session, byte_ptr(data), 1000), CKR_OK, "digest update");
        expect(f->C_DigestFinal(session, byte_ptr(out), &len), CKR_OK, "digest final");
        expect_same(out.substr(0, len), std::to_string(data.size() + 1000), "digest");
        break;
      }
      case 9: {  // sign with its context login, then verify; key 5 needs the shared user login
        CK_MECHANISM mech = {CKM_MOCK_PREFIX, nullptr, 0};
        CK_RV rv = f->C_SignInit(session, &mech, 5);
        if (rv == CKR_USER_NOT_LOGGED_IN) break;  // another thread logged out
        expect(rv, CKR_OK, "sign init");
        expect(login_with(f, session, "plum", CKU_CONTEXT_SPECIFIC), CKR_OK, "context login");
        const CK_ULONG n = 17 + static_cast<CK_ULONG>(id);
        bytes data(n, 's'), sig(64, '\0');
        CK_ULONG len = sig.size();
        expect(f->C_SignUpdate(session, byte_ptr(data), n), CKR_OK, "sign update");
        expect(f->C_SignFinal(session, byte_ptr(sig), &len), CKR_OK, "sign final");
        sig.resize(len);
        expect_same(sig, bytes("signed-prefix:\0lemon", 20) + std::to_string(n), "signature");
        expect(f->C_VerifyInit(session, &mech, 6), CKR_OK, "verify init");
        expect(f->C_Verify(session, byte_ptr(data), n, byte_ptr(sig), len), CKR_OK, "verify");
        break;
      }
      case 10: {  // random data repeats the session's own seed
        bytes seed = "seed" + std::to_string(id), out(11, '\0');
        expect(f->C_SeedRandom(session, byte_ptr(seed), seed.size()), CKR_OK, "seed");
        expect(f->C_GenerateRandom(session, byte_ptr(out), out.size()), CKR_OK, "random");
        expect_same(out, (seed + seed + seed).substr(0, out.size()), "random data");
        break;
      }
      case 11: {  // session info and operation state
        CK_SESSION_INFO info;
        expect(f->C_GetSessionInfo(session, &info), CKR_OK, "session info");
        expect_same(info.slotID, MOCK_SLOT_ONE_ID, "slot");
        expect_same(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION, "flags");
        expect_same(info.ulDeviceError, CK_ULONG{1414}, "device error");
        if (info.state != CKS_RW_PUBLIC_SESSION && info.state != CKS_RW_USER_FUNCTIONS)
          throw wrong_answer{"session state " + std::to_string(info.state)};
        bytes state(8, '\0');
        CK_ULONG len = state.size();
        expect(f->C_GetOperationState(session, byte_ptr(state), &len), CKR_OK, "get state");
        if (saved_state.empty()) saved_state = state;
        expect_same(state, saved_state, "operation state");
        expect(f->C_SetOperationState(session, byte_ptr(state), 8, 355, 455), CKR_OK, "set state");
        break;
      }
      case 12: {  // slot list; a few workers also log in and out
        CK_SLOT_ID buffer[2] = {0, 0};
        CK_ULONG count = 2;
        expect_rv(f->C_GetSlotList(CK_TRUE, buffer, &count), CKR_OK, "slot list");
        lists.emplace_back(buffer, buffer + count);
        if (id % 4 == 0) {
          CK_RV rv = login_with(f, session, "plum");
          if (rv != CKR_USER_ALREADY_LOGGED_IN) expect(rv, CKR_OK, "login");
          rv = f->C_Logout(session);
          if (rv != CKR_USER_NOT_LOGGED_IN) expect(rv, CKR_OK, "logout");
        } else if (id % 4 == 1) {
          CK_RV rv = login_with(f, session, "plum");
          if (rv != CKR_USER_ALREADY_LOGGED_IN) expect(rv, CKR_OK, "login");
        }
        break;
      }
    }
  }

  handles search(std::vector<CK_ATTRIBUTE> tmpl) {
    expect(f->C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK, "find init");
    handles found;
    CK_OBJECT_HANDLE batch[8];
    CK_ULONG count = 0;
    do {
      expect(f->C_FindObjects(session, batch, 8, &count), CKR_OK, "find");
      found.insert(found.end(), batch, batch + count);
    } while (count > 0);
    expect(f->C_FindObjectsFinal(session), CKR_OK, "find final");
    return found;
  }

  CK_FUNCTION_LIST *f;
  close_count *closes;
  int id;
  CK_SESSION_HANDLE session = 0;
  uint64_t finished_before_open = 0;
  int made = 0;
  bytes saved_state;
};

}  // namespace

// Twelve threads mix every family of calls while a thirteenth closes every session now and
// then and lists slots. Afterwards: no handle was handed out twice, the slot lists are exactly
// a prefix of their sequence, and every token object left reads back as last written.
TEST(Hammer, EveryFamilyWithCloseAllSessions) {
  in_fresh_process([] {
    fresh_module fresh;  // the slot-list sequence starts at its beginning
    CK_FUNCTION_LIST *f = fresh.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    constexpr int kWorkers = 12;
    const int kSteps = rounds(2600);
    close_count closes;
    std::vector<hammer_worker> workers;
    for (int id = 0; id < kWorkers; id++) workers.emplace_back(f, &closes, id);
    std::atomic<int> running{kWorkers};
    std::vector<slots> closer_lists;
    std::string closer_problem;
    run_threads(kWorkers + 1, [&](int t) {
      if (t < kWorkers) {
        workers[t].run(kSteps);
        running--;
        return;
      }
      while (running.load() > 0) {
        closes.started++;
        CK_RV rv = f->C_CloseAllSessions(52);
        closes.finished++;
        if (rv != CKR_OK && closer_problem.empty()) closer_problem = "close all: " + rv_name(rv);
        CK_SLOT_ID buffer[2];
        CK_ULONG count = 2;
        if (f->C_GetSlotList(CK_FALSE, buffer, &count) == CKR_OK)
          closer_lists.emplace_back(buffer, buffer + count);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    EXPECT_EQ(closer_problem, "");
    EXPECT_GE(closes.finished.load(), 3u);
    std::vector<handles> given;
    std::vector<slots> lists = closer_lists;
    std::set<CK_OBJECT_HANDLE> token_objects;
    for (hammer_worker &w : workers) {
      EXPECT_EQ(w.problem, "");
      given.push_back(w.given);
      lists.insert(lists.end(), w.lists.begin(), w.lists.end());
    }
    expect_no_handle_twice(given);
    expect_prefix_of_sequence(lists);

    // The token objects that are left are exactly the defaults and those the workers kept.
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    std::set<CK_OBJECT_HANDLE> kept;
    for (hammer_worker &w : workers) {
      for (const hammer_worker::object &o : w.objects) {
        if (!o.token) continue;
        kept.insert(o.handle);
        EXPECT_EQ(read_attr(f, s, o.handle, CKA_LABEL), o.label);
        EXPECT_EQ(read_attr(f, s, o.handle, CKA_VALUE), o.value);
      }
    }
    handles all = find_all(f, s, {});
    std::set<CK_OBJECT_HANDLE> found(all.begin(), all.end());
    for (CK_OBJECT_HANDLE fixed = 2; fixed <= 6; fixed++) found.erase(fixed);
    EXPECT_EQ(found, kept);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// One thread initialises and finalises over and over, with and without arguments; the others
// call on. Each answer is CKR_CRYPTOKI_NOT_INITIALIZED, a session lost to the restart, or right.
TEST_F(Threads, InitializeAndFinalizeRaceWithCalls) {
  constexpr int kCallers = 6;
  const int kCycles = rounds(1500);
  std::atomic<bool> done{false};
  std::vector<std::string> problems(kCallers + 1);
  std::vector<handles> given(kCallers);
  stderr_capture err;  // nothing here may report
  run_threads(kCallers + 1, [&](int t) {
    try {
      if (t == kCallers) {
        CK_C_INITIALIZE_ARGS args = {nullptr, nullptr,           nullptr,
                                     nullptr, CKF_OS_LOCKING_OK, nullptr};
        for (int i = 0; i < kCycles; i++) {
          expect_rv(f->C_Initialize(i % 2 == 0 ? nullptr : &args), CKR_OK, "initialize");
          std::this_thread::yield();
          expect_rv(f->C_Finalize(nullptr), CKR_OK, "finalize");
        }
        done = true;
        return;
      }
      // Lost: before an initialisation, or to the restart that replaced the session table.
      auto lost = [](CK_RV rv) {
        return rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID;
      };
      // Bounded too: a scheduler that runs one thread at a time may starve the toggler.
      for (int n = 0; !done.load() && n < 20 * kCycles; n++) {
        CK_INFO info;
        expect_rv(f->C_GetInfo(&info), CKR_OK, "info");
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) continue;
        expect_rv(rv, CKR_OK, "open");
        given[t].push_back(s);
        std::string label = "caller " + std::to_string(t) + " #" + std::to_string(n);
        CK_ATTRIBUTE tmpl[] = {text_attr(CKA_LABEL, label.c_str())};
        CK_OBJECT_HANDLE o = 0;
        rv = f->C_CreateObject(s, tmpl, 1, &o);
        if (lost(rv)) continue;
        expect_rv(rv, CKR_OK, "create");
        given[t].push_back(o);
        bytes got;
        rv = get_value(f, s, o, CKA_LABEL, &got);
        if (lost(rv)) continue;
        expect_rv(rv, CKR_OK, "read");
        expect_same(got, label, "label");
        rv = f->C_CloseSession(s);
        if (!lost(rv)) expect_rv(rv, CKR_OK, "close");
      }
    } catch (const wrong_answer &wrong) {
      problems[t] = wrong.what;
      if (t == kCallers) done = true;
    }
  });
  EXPECT_EQ(err.text(), "");
  for (const std::string &problem : problems) EXPECT_EQ(problem, "");
  expect_no_handle_twice(given);
}

// Refusals from many threads at once: every report line arrives whole, none lost.
TEST_F(Threads, ReportLinesStayWhole) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  constexpr int kThreads = 8;
  const int kEach = rounds(400);
  std::map<std::string, int> lines;
  {
    stderr_capture err;
    run_threads(kThreads, [&](int t) {
      for (int i = 0; i < kEach; i++) {
        if (t % 2 == 0)
          f->C_GetInfo(nullptr);
        else
          f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr);
      }
    });
    std::string text = err.text();
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size() - 1;
      lines[text.substr(at, end + 1 - at)]++;
      at = end + 1;
    }
  }
  const int each = kThreads / 2 * kEach;
  EXPECT_EQ(lines, (std::map<std::string, int>{
                       {"vessa: 'info' not true at mock_C_GetInfo\n", each},
                       {"vessa: 'session' not true at mock_C_OpenSession\n", each}}));
}

namespace {

// The child's part of a fork: its own start, with nothing of the parent's sessions. Exit code
// 0 when all is well; alarm() turns a hang into a failure.
int child_after_fork(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE parents) {
  alarm(10);
  if (f->C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SESSION_INFO info;
  if (f->C_GetSessionInfo(parents, &info) != CKR_SESSION_HANDLE_INVALID) return 2;
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return 3;
  CK_ATTRIBUTE tmpl[] = {text_attr(CKA_LABEL, "child")};
  CK_OBJECT_HANDLE o = 0;
  if (f->C_CreateObject(s, tmpl, 1, &o) != CKR_OK) return 4;
  char label[8];
  CK_ATTRIBUTE query = {CKA_LABEL, label, sizeof label};
  if (f->C_GetAttributeValue(s, o, &query, 1) != CKR_OK || query.ulValueLen != 5 ||
      memcmp(label, "child", 5) != 0)
    return 5;
  // The session table the fork copied is whole: sessions close one by one and all at once.
  CK_SESSION_HANDLE second = 0;
  if (f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &second) != CKR_OK) return 7;
  if (f->C_CloseSession(second) != CKR_OK) return 8;
  if (f->C_CloseAllSessions(52) != CKR_OK) return 9;
  if (f->C_GetSessionInfo(s, &info) != CKR_SESSION_HANDLE_INVALID) return 10;
  if (f->C_Finalize(nullptr) != CKR_OK) return 6;
  return 0;
}

}  // namespace

// Forks while other threads hold the token busy: the child's C_Initialize starts over and the
// child can use the token; it never hangs on a lock some parent thread held at the fork.
TEST_F(Threads, ForkWhileOthersCall) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE mine = 0;
  ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &mine), CKR_OK);
  constexpr int kCallers = 4;
  const int kForks = rounds(25) + 2;
  std::atomic<bool> stop{false};
  std::vector<std::string> problems(kCallers);
  std::vector<std::string> children;
  std::thread forker([&] {
    for (int i = 0; i < kForks; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pid_t pid = fork();
      if (pid == 0) _exit(child_after_fork(f, mine));
      int status = 0;
      pid_t done = 0;
      for (int waited = 0; waited < 1500 && (done = waitpid(pid, &status, WNOHANG)) == 0; waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        children.push_back("child hung");
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        children.push_back("child status " + std::to_string(status));
      }
    }
    stop = true;
  });
  run_threads(kCallers, [&](int t) {
    try {
      for (int n = 0; !stop.load(); n++) {
        CK_SESSION_HANDLE s = 0;
        expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK, "open");
        std::string label = "caller " + std::to_string(t) + " #" + std::to_string(n);
        CK_ATTRIBUTE tmpl[] = {text_attr(CKA_LABEL, label.c_str())};
        CK_OBJECT_HANDLE o = 0;
        expect_rv(f->C_CreateObject(s, tmpl, 1, &o), CKR_OK, "create");
        bytes got;
        expect_rv(get_value(f, s, o, CKA_LABEL, &got), CKR_OK, "read");
        expect_same(got, label, "label");
        expect_rv(f->C_CloseSession(s), CKR_OK, "close");
      }
    } catch (const wrong_answer &wrong) {
      problems[t] = wrong.what;
    }
  });
  forker.join();
  EXPECT_EQ(children, std::vector<std::string>{});
  for (const std::string &problem : problems) EXPECT_EQ(problem, "");
  // The parent's own state is untouched by its children.
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(mine, &info), CKR_OK);
}

namespace {

// One worker of the standard-calls hammer: on its own session, each single-part call by a
// length query and a fetch, against what one call gives; now and then a query left for a
// close to drop.
std::string standard_calls_worker(CK_FUNCTION_LIST *f, int t, int steps) {
  static CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, nullptr, 0};
  static CK_MECHANISM count = {CKM_MOCK_COUNT, nullptr, 0};
  static CK_MECHANISM prefix = {CKM_MOCK_PREFIX, nullptr, 0};
  CK_UTF8CHAR pin[] = "plum";
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOP";
  try {
    CK_SESSION_HANDLE s = 0;
    expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK, "open");
    for (int n = 0; n < steps; n++) {
      const CK_ULONG length = 1 + (t * 7 + n) % 40;
      bytes data = letters.substr(n % 10, length);
      // Query, then fetch with exactly the length the query gave.
      auto two_calls = [&](auto call, const std::string &what) {
        CK_ULONG len = 0;
        expect_rv(call(nullptr, &len), CKR_OK, what + " query");
        bytes out(len, '\0');
        expect_rv(call(reinterpret_cast<CK_BYTE_PTR>(out.data()), &len), CKR_OK, what + " fetch");
        expect_same(len, static_cast<CK_ULONG>(out.size()), what + " length");
        return out;
      };
      CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(data.data());
      expect_rv(f->C_DigestInit(s, &count), CKR_OK, "digest init");
      expect_same(two_calls([&](CK_BYTE_PTR out,
                                CK_ULONG_PTR len) { return f->C_Digest(s, in, length, out, len); },
                            "digest"),
                  std::to_string(length), "digest");
      expect_rv(f->C_SignInit(s, &prefix, MOCK_PRIVATE_KEY_PREFIX), CKR_OK, "sign init");
      expect_rv(f->C_Login(s, CKU_CONTEXT_SPECIFIC, pin, 4), CKR_OK, "context login");
      expect_same(two_calls([&](CK_BYTE_PTR out,
                                CK_ULONG_PTR len) { return f->C_Sign(s, in, length, out, len); },
                            "sign"),
                  bytes("signed-prefix:\0lemon", 20) + std::to_string(length), "signature");
      expect_rv(f->C_EncryptInit(s, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE), CKR_OK,
                "encrypt init");
      bytes upper = data;
      for (char &c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      expect_same(two_calls([&](CK_BYTE_PTR out,
                                CK_ULONG_PTR len) { return f->C_Encrypt(s, in, length, out, len); },
                            "encrypt"),
                  upper, "ciphertext");
      if (n % 5 == 4) {
        // A kept digest that nobody fetches: the close drops it, and the next session's
        // operation is its own.
        expect_rv(f->C_DigestInit(s, &count), CKR_OK, "digest init");
        CK_ULONG len = 0;
        expect_rv(f->C_Digest(s, in, length, nullptr, &len), CKR_OK, "digest query");
        expect_rv(f->C_CloseSession(s), CKR_OK, "close");
        expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK, "open");
        expect_rv(f->C_Digest(s, in, length, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED,
                  "digest on a new session");
      }
    }
    expect_rv(f->C_CloseSession(s), CKR_OK, "close");
  } catch (const wrong_answer &wrong) {
    return wrong.what;
  }
  return "";
}

}  // namespace

// VESSA_MOCK_CALLS=standard under load: eight threads query and fetch on their own sessions,
// initialised with flags 0, while another forks now and then; each child starts over and
// queries and fetches too, never hanging on a lock held at the fork.
TEST(Hammer, StandardCallsQueryAndFetchOnEveryThread) {
  in_fresh_process([] {
    unsetenv("VESSA_MOCK_FAIL");
    unsetenv("VESSA_MOCK_TRACE");
    setenv("VESSA_MOCK_CALLS", "standard", 1);
    fresh_module fresh;
    CK_FUNCTION_LIST *f = fresh.list;
    ASSERT_NE(f, nullptr);
    CK_C_INITIALIZE_ARGS no_locking = {nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(f->C_Initialize(&no_locking), CKR_OK);
    CK_SESSION_HANDLE login = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &login), CKR_OK);
    CK_UTF8CHAR pin[] = "plum";
    ASSERT_EQ(f->C_Login(login, CKU_USER, pin, 4), CKR_OK);  // the private prefix key
    constexpr int kWorkers = 8;
    const int kSteps = rounds(2000);
    std::vector<std::string> problems(kWorkers);
    int forks = 0;
    std::atomic<int> running{kWorkers};
    std::vector<std::string> children;
    run_threads(kWorkers + 1, [&](int t) {
      if (t < kWorkers) {
        problems[t] = standard_calls_worker(f, t, kSteps);
        running--;
        return;
      }
      // At least three forks, however soon the workers are done (under valgrind, say).
      while (running.load() > 0 || forks < 3) {
        const pid_t pid = fork();
        if (pid == 0) {
          alarm(10);
          if (f->C_Initialize(&no_locking) != CKR_OK) _exit(1);
          const std::string child = standard_calls_worker(f, 0, 3);
          if (!child.empty()) {
            fprintf(stderr, "child: %s\n", child.c_str());
            _exit(2);
          }
          _exit(f->C_Finalize(nullptr) == CKR_OK ? 0 : 3);
        }
        forks++;
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          children.push_back("child status " + std::to_string(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    EXPECT_EQ(children, std::vector<std::string>{});
    for (const std::string &problem : problems) EXPECT_EQ(problem, "");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// Forks while other threads list slots, the one call with a lock of its own beside the token's:
// each child lists slots too and never waits on the slot list's lock that a parent thread held
// at the fork. alarm() in the child turns a hang into a failure.
TEST_F(Threads, ForkWhileOthersListSlots) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  constexpr int kListers = 4;
  const int kForks = rounds(200) + 2;
  std::atomic<bool> stop{false};
  std::vector<std::string> children;
  std::thread forker([&] {
    for (int i = 0; i < kForks && children.empty(); i++) {
      pid_t pid = fork();
      if (pid == 0) {
        alarm(10);
        CK_SLOT_ID list[2];
        CK_ULONG count = 0;
        const bool listed = f->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK &&
                            f->C_GetSlotList(CK_FALSE, list, &count) == CKR_OK;
        _exit(listed ? 0 : 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        children.push_back("child " + std::to_string(i) + " hung");
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        children.push_back("child " + std::to_string(i) + " status " + std::to_string(status));
    }
    stop = true;
  });
  run_threads(kListers, [&](int) {
    while (!stop.load()) {
      CK_SLOT_ID list[2];
      CK_ULONG count = 2;
      f->C_GetSlotList(CK_FALSE, list, &count);
    }
  });
  forker.join();
  EXPECT_EQ(children, std::vector<std::string>{});
}
