// Threads on sessions of their own, racing what the sessions share: the one login and the private
// objects it shows, the close of every session, the token objects a search finds, a teardown
// with the token started again, and the session table as other sessions open and close. Every
// answer must be one that some serial order of the same calls gives; where counters tell a thread
// which of another's calls surely came before or after its own, the answer must be the one of that
// order.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "threads.h"
#include "token.h"

namespace {

using Races = ModuleTest;

const CK_OBJECT_CLASS data_class = CKO_DATA;
const CK_OBJECT_CLASS private_key_class = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS public_key_class = CKO_PUBLIC_KEY;
CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, nullptr, 0};

const handles logged_out_objects = {2, 4, 6};
const handles logged_in_objects = {2, 3, 4, 5, 6};

std::string print(const handles &h) { return ::testing::PrintToString(h); }

// Hands out the rest of a search begun on s, `batch` (at most 8) handles a call, and ends it;
// both calls must answer CKR_OK.
handles take_all(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ULONG batch) {
  handles found;
  CK_OBJECT_HANDLE out[8];
  for (;;) {
    CK_ULONG count = 0;
    expect_rv(f->C_FindObjects(s, out, batch, &count), CKR_OK, "find");
    if (count == 0) break;
    found.insert(found.end(), out, out + count);
  }
  expect_rv(f->C_FindObjectsFinal(s), CKR_OK, "find final");
  return found;
}

// The attribute's value read in one call into a buffer large enough, so that no other call can
// come between a length query and the fetch; the code when the call fails.
CK_RV read_once(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                CK_ATTRIBUTE_TYPE type, bytes *value) {
  char buffer[64];
  CK_ATTRIBUTE query = {type, buffer, sizeof buffer};
  const CK_RV rv = f->C_GetAttributeValue(s, o, &query, 1);
  if (rv == CKR_OK) value->assign(buffer, query.ulValueLen);
  return rv;
}

// What one searcher saw of the logins: answers that showed the logged-out and the logged-in
// token, and how many came from a call whose order against the logger's was known.
struct sightings {
  int logged_out = 0;
  int logged_in = 0;
  int ordered = 0;
  handles given;
  std::string problem;
};

// Searches and reads on its own session while another thread logs in and out: every answer shows
// the token either logged out or logged in, never half of each.
void watch_logins(CK_FUNCTION_LIST *f, const call_count &logins, const std::atomic<bool> &stop,
                  bool rw, int steps, sightings *seen) {
  CK_SESSION_HANDLE s = 0;
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  expect_rv(f->C_OpenSession(52, flags, nullptr, nullptr, &s), CKR_OK, "open");
  seen->given.push_back(s);
  // One answer from a call made after `low` of the logger's calls had finished and before `high`
  // had started: logged in after an odd number of them.
  auto saw = [&](bool logged_in, uint64_t low, uint64_t high, const char *what) {
    (logged_in ? seen->logged_in : seen->logged_out)++;
    if (low != high) return;
    seen->ordered++;
    if (logged_in != (low % 2 == 1))
      throw wrong_answer{std::string(what) + (logged_in ? " logged in" : " logged out") +
                         " after " + std::to_string(low) + " login and logout calls"};
  };
  const CK_STATE user = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  const CK_STATE public_state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  // Past its steps until it has seen both states, however the threads are scheduled.
  for (int i = 0; !stop.load() && (i < steps || ((seen->logged_in == 0 || seen->logged_out == 0) &&
                                                 i < 100 * steps));
       i++) {
    // The whole result is fixed by the Init; handing it out two at a time lets logins come
    // between the calls that hand it out.
    uint64_t low = logins.finished();
    expect_rv(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK, "find everything");
    uint64_t high = logins.started();
    const handles all = take_all(f, s, 2);
    if (all != logged_in_objects && all != logged_out_objects)
      throw wrong_answer{"everything: " + print(all)};
    saw(all == logged_in_objects, low, high, "everything");

    CK_ATTRIBUTE keys[] = {attr(CKA_CLASS, &private_key_class, sizeof private_key_class)};
    low = logins.finished();
    expect_rv(f->C_FindObjectsInit(s, keys, 1), CKR_OK, "find private keys");
    high = logins.started();
    const handles found = take_all(f, s, 1);
    if (!found.empty() && found != handles{3, 5})
      throw wrong_answer{"private keys: " + print(found)};
    saw(!found.empty(), low, high, "private keys");

    bytes label;
    low = logins.finished();
    const CK_RV rv = read_once(f, s, MOCK_PRIVATE_KEY_CAPITALIZE, CKA_LABEL, &label);
    high = logins.started();
    if (rv == CKR_OK)
      expect_same(label, bytes("Private Capitalize Key"), "label of key 3");
    else if (rv != CKR_USER_NOT_LOGGED_IN)
      throw wrong_answer{"read key 3: " + rv_name(rv)};
    saw(rv == CKR_OK, low, high, "key 3");

    CK_SESSION_INFO info;
    low = logins.finished();
    expect_rv(f->C_GetSessionInfo(s, &info), CKR_OK, "session info");
    high = logins.started();
    expect_same(info.slotID, MOCK_SLOT_ONE_ID, "slot");
    expect_same(info.flags, flags, "flags");
    expect_same(info.ulDeviceError, CK_ULONG{1414}, "device error");
    if (info.state != user && info.state != public_state)
      throw wrong_answer{"state " + std::to_string(info.state) + " for flags " +
                         std::to_string(flags)};
    saw(info.state == user, low, high, "session state");
  }
  expect_rv(f->C_CloseSession(s), CKR_OK, "close");
}

}  // namespace

// One thread logs in and out on its session, round after round; the others, on read-only and
// read-write sessions of their own, search everything and the private keys, read private key 3
// and ask their session's state. Each answer shows the token wholly logged out ({2, 4, 6}, no
// keys, CKR_USER_NOT_LOGGED_IN, a public state) or wholly logged in ({2, 3, 4, 5, 6}, keys 3 and
// 5, the label, a user state), and the one the logger's finished calls demand when no call of
// its was under way.
TEST_F(Races, LoginsRaceSearchesForPrivateObjects) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  constexpr int kSearchers = 6;
  const int kSteps = rounds(10000);
  call_count logins;  // C_Login and C_Logout in turn: logged in after an odd number
  std::atomic<int> running{kSearchers};
  std::atomic<bool> stop{false};
  std::string logger_problem;
  std::vector<sightings> seen(kSearchers);
  handles logger_given;
  run_threads(kSearchers + 1, [&](int t) {
    if (t < kSearchers) {
      try {
        watch_logins(f, logins, stop, t % 2 == 1, kSteps, &seen[t]);
      } catch (const wrong_answer &wrong) {
        seen[t].problem = wrong.what;
      }
      running--;
      return;
    }
    try {
      CK_SESSION_HANDLE s = 0;
      expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK, "open");
      logger_given.push_back(s);
      // Now and then a pause between calls, so that searchers find the login state settled.
      auto pause = [](uint64_t n) {
        for (uint64_t k = 0; k < n % 4; k++) std::this_thread::yield();
      };
      for (uint64_t n = 0; running.load() > 0; n++) {
        expect_rv(logins.run([&] { return login_with(f, s, "plum"); }), CKR_OK, "login");
        pause(n);
        expect_rv(logins.run([&] { return f->C_Logout(s); }), CKR_OK, "logout");
        pause(n + 1);
      }
    } catch (const wrong_answer &wrong) {
      logger_problem = wrong.what;
      stop = true;
    }
  });
  EXPECT_EQ(logger_problem, "");
  std::vector<handles> given = {logger_given};
  for (const sightings &s : seen) {
    EXPECT_EQ(s.problem, "");
    EXPECT_GT(s.logged_out, 0);
    EXPECT_GT(s.logged_in, 0);
    given.push_back(s.given);
  }
  expect_no_handle_twice(given);
}

namespace {

// One worker beside a thread that closes every session again and again: it keeps a few sessions
// open, oldest first, and calls on them. A session may answer CKR_SESSION_HANDLE_INVALID only
// once a close of all may have come after its opening, and must once one has started after it
// was open and finished before the call. Since one close takes every session, a session found
// closed means that those opened before it are closed too; a closed handle never answers CKR_OK
// again.
class closing_worker {
 public:
  closing_worker(CK_FUNCTION_LIST *f, const call_count *closes, int id)
      : f(f), closes(closes), id(id) {}

  void run(int steps) {
    try {
      // Past its steps while the closer has not yet closed a few times: the two must overlap.
      for (int i = 0; i < steps || closes->finished() < 3; i++) {
        if (i >= steps) std::this_thread::yield();
        while (open.size() < 3) open_one();
        step(i);
        if (!closed.empty()) {  // one of the closed handles, each in turn
          CK_SESSION_INFO info;
          const CK_SESSION_HANDLE gone = closed[i % closed.size()];
          expect_rv(f->C_GetSessionInfo(gone, &info), CKR_SESSION_HANDLE_INVALID,
                    "closed session " + std::to_string(gone));
        }
      }
    } catch (const wrong_answer &wrong) {
      problem = wrong.what;
    }
  }

  handles given;  // every session and object handle it was handed
  std::string problem;

 private:
  struct open_session {
    CK_SESSION_HANDLE handle;
    uint64_t low;   // closes finished before it was opened
    uint64_t high;  // closes started once it was open
    handles objects;
  };

  void open_one() {
    open_session o = {0, closes->finished(), 0, {}};
    expect_rv(
        f->C_OpenSession(52, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &o.handle),
        CKR_OK, "open");
    o.high = closes->started();
    given.push_back(o.handle);
    open.push_back(o);
  }

  // Makes one call on open[at] and checks its code: `want` while the session lives,
  // CKR_SESSION_HANDLE_INVALID where a close allows it. False when the session was found
  // closed: it and those opened before it have left `open` (so `at` names nothing now).
  template <typename Call>
  bool call(size_t at, Call c, const std::string &what, CK_RV want = CKR_OK) {
    const open_session &o = open[at];
    const bool surely_closed = closes->finished() > o.high;
    const CK_RV rv = c(o.handle);
    if (rv == CKR_SESSION_HANDLE_INVALID) {
      if (closes->started() <= o.low)
        throw wrong_answer{what + ": session " + std::to_string(o.handle) +
                           " invalid with no close of all since it opened"};
      for (size_t k = 0; k <= at; k++) {
        closed.push_back(open[k].handle);
        dead_objects.insert(dead_objects.end(), open[k].objects.begin(), open[k].objects.end());
      }
      open.erase(open.begin(), open.begin() + at + 1);
      return false;
    }
    if (surely_closed)
      throw wrong_answer{what + ": " + rv_name(rv) + " on session " + std::to_string(o.handle) +
                         ", closed by a close of all"};
    expect_rv(rv, want, what);
    return true;
  }

  void step(int i) {
    const size_t at = i % open.size();
    const CK_SESSION_HANDLE s = open[at].handle;
    switch (i % 5) {
      case 0: {
        CK_SESSION_INFO info;
        if (!call(
                at, [&](CK_SESSION_HANDLE h) { return f->C_GetSessionInfo(h, &info); }, "info"))
          return;
        expect_same(info.state, CK_STATE{CKS_RW_PUBLIC_SESSION}, "state");
        expect_same(info.flags, CK_FLAGS{CKF_SERIAL_SESSION | CKF_RW_SESSION}, "flags");
        return;
      }
      case 1: {
        if (!call(
                at,
                [&](CK_SESSION_HANDLE h) {
                  return f->C_EncryptInit(h, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE);
                },
                "encrypt init"))
          return;
        CK_BYTE in[] = {'h', 'e', 'l', 'l', 'o'}, out[16];
        CK_ULONG length = sizeof out;
        if (!call(
                at, [&](CK_SESSION_HANDLE h) { return f->C_Encrypt(h, in, 5, out, &length); },
                "encrypt"))
          return;
        expect_same(bytes_of(out, length), bytes("HELLO"), "ciphertext");
        return;
      }
      case 2: {  // the defaults that are not private, and this session's own objects alone
        if (!call(
                at, [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsInit(h, nullptr, 0); },
                "find init"))
          return;
        handles found, want = logged_out_objects;
        want.insert(want.end(), open[at].objects.begin(), open[at].objects.end());
        for (;;) {
          CK_OBJECT_HANDLE out[4];
          CK_ULONG count = 0;
          if (!call(
                  at, [&](CK_SESSION_HANDLE h) { return f->C_FindObjects(h, out, 4, &count); },
                  "find"))
            return;
          if (count == 0) break;
          found.insert(found.end(), out, out + count);
        }
        expect_same(found, want, "found on session " + std::to_string(s));
        call(
            at, [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsFinal(h); }, "find final");
        return;
      }
      case 3: {  // a session object: its own session reads it, another does not find it
        const std::string label = "worker " + std::to_string(id) + " #" + std::to_string(i);
        CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, &data_class, sizeof data_class),
                               text_attr(CKA_LABEL, label.c_str())};
        CK_OBJECT_HANDLE o = 0;
        if (!call(
                at, [&](CK_SESSION_HANDLE h) { return f->C_CreateObject(h, tmpl, 2, &o); },
                "create"))
          return;
        given.push_back(o);
        open[at].objects.push_back(o);
        bytes got;
        if (!call(
                at, [&](CK_SESSION_HANDLE h) { return read_once(f, h, o, CKA_LABEL, &got); },
                "read"))
          return;
        expect_same(got, label, "label");
        // A session opened after this one: found closed, it takes this one with it.
        if (at + 1 < open.size() &&
            !call(
                at + 1, [&](CK_SESSION_HANDLE h) { return read_once(f, h, o, CKA_LABEL, &got); },
                "another session's object", CKR_OBJECT_HANDLE_INVALID))
          return;
        if (open[at].objects.size() > 3) {
          const CK_OBJECT_HANDLE oldest = open[at].objects.front();
          if (!call(
                  at, [&](CK_SESSION_HANDLE h) { return f->C_DestroyObject(h, oldest); },
                  "destroy"))
            return;
          open[at].objects.erase(open[at].objects.begin());
        }
        return;
      }
      case 4: {  // an object of a closed session is gone with it
        if (dead_objects.empty()) return;
        const CK_OBJECT_HANDLE o = dead_objects[i % dead_objects.size()];
        bytes got;
        call(
            at, [&](CK_SESSION_HANDLE h) { return read_once(f, h, o, CKA_LABEL, &got); },
            "object " + std::to_string(o) + " of a closed session", CKR_OBJECT_HANDLE_INVALID);
        return;
      }
    }
  }

  CK_FUNCTION_LIST *f;
  const call_count *closes;
  int id;
  std::vector<open_session> open;
  handles closed;        // sessions known closed
  handles dead_objects;  // the objects those sessions held
};

}  // namespace

// Workers call on sessions of their own (session info, encrypt, a search, session objects made,
// read, looked for from a sibling session, destroyed) while another thread closes every session
// of slot 52 again and again. Each call answers CKR_OK or, once a close may have passed,
// CKR_SESSION_HANDLE_INVALID; a closed handle stays closed, its objects gone; no handle is handed
// out twice. Under ASan, every closed session's record, objects and search are freed.
TEST_F(Races, CloseAllSessionsRacesCallsOnThem) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  constexpr int kWorkers = 6;
  const int kSteps = rounds(30000);
  call_count closes;
  std::vector<closing_worker> workers;
  for (int id = 0; id < kWorkers; id++) workers.emplace_back(f, &closes, id);
  std::atomic<int> running{kWorkers};
  std::string closer_problem;
  run_threads(kWorkers + 1, [&](int t) {
    if (t < kWorkers) {
      workers[t].run(kSteps);
      running--;
      return;
    }
    while (running.load() > 0) {
      const CK_RV rv = closes.run([&] { return f->C_CloseAllSessions(52); });
      if (rv != CKR_OK && closer_problem.empty()) closer_problem = "close all: " + rv_name(rv);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_EQ(closer_problem, "");
  EXPECT_GE(closes.finished(), 3u);
  std::vector<handles> given;
  for (const closing_worker &w : workers) {
    EXPECT_EQ(w.problem, "");
    given.push_back(w.given);
  }
  expect_no_handle_twice(given);
}

namespace {

// Each creator makes token objects in batches of kBatch, in order, and destroys them in the
// reverse order before its next batch: after its first m calls the token holds exactly the first
// live_count(m) objects of batch m / (2 * kBatch), and a search must find exactly that for some m
// its counters allow.
constexpr int kBatch = 4;
constexpr char race_label[] = "racing object";

int live_count(uint64_t m) {
  const int r = static_cast<int>(m % (2 * kBatch));
  return r <= kBatch ? r : 2 * kBatch - r;
}

struct made {
  int creator;
  uint64_t batch;
  int index;  // within its batch; -1 for a session object
  bytes value;
};

struct search_record {
  handles found;
  std::vector<uint64_t> low, high;  // each creator's calls finished before, started after
};

// What a searcher read back of a handle it found: CKA_VALUE, when the object was still there.
struct read_back {
  CK_OBJECT_HANDLE handle;
  bytes value;
};

}  // namespace

// Creators make token objects labelled alike in batches and destroy them in the reverse order;
// each also keeps a session object with the same label. Searchers on sessions of their own look
// for that label. Every search finds, of each creator, exactly the objects some moment between
// its Init's start and end held (so one that finds an object also finds those made before it in
// its batch, and nothing destroyed before it began), and never another session's object; a
// found object reads back as made or is gone (CKR_OBJECT_HANDLE_INVALID). No handle is handed
// out twice.
TEST_F(Races, CreatesAndDestroysRaceSearches) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  constexpr int kCreators = 3, kSearchers = 4;
  const int kBatches = rounds(4000);
  std::array<call_count, kCreators> ops;  // each creator's creates and destroys of token objects
  std::array<std::atomic<CK_OBJECT_HANDLE>, kCreators> session_object{};
  std::atomic<int> creating{kCreators};
  std::atomic<int> overlapped{0};  // searches that found objects of the creators
  std::vector<std::string> problems(kCreators + kSearchers);
  std::vector<handles> given(kCreators + kSearchers);
  std::vector<std::map<CK_OBJECT_HANDLE, made>> made_by(kCreators);
  std::vector<std::vector<search_record>> searches(kSearchers);
  std::vector<std::vector<read_back>> reads(kSearchers);
  std::latch ready{kCreators + kSearchers};  // the creators start once every searcher is there
  run_threads(kCreators + kSearchers, [&](int t) {
    try {
      CK_SESSION_HANDLE s = 0;
      const CK_RV opened =
          f->C_OpenSession(52, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
      ready.arrive_and_wait();
      expect_rv(opened, CKR_OK, "open");
      given[t].push_back(s);
      if (t < kCreators) {
        // Past its batches until searches have found objects a few times, however the threads
        // are scheduled (valgrind may run a creator's batches in one time slice).
        for (int b = 0; b < kBatches || (overlapped.load() < 10 && b < 100 * kBatches); b++) {
          CK_ATTRIBUTE mine[] = {text_attr(CKA_LABEL, race_label)};
          CK_OBJECT_HANDLE own = 0;
          expect_rv(f->C_CreateObject(s, mine, 1, &own), CKR_OK, "create session object");
          given[t].push_back(own);
          made_by[t][own] = {t, static_cast<uint64_t>(b), -1, ""};
          session_object[t] = own;
          CK_OBJECT_HANDLE batch[kBatch];
          for (int i = 0; i < kBatch; i++) {
            const bytes value =
                std::to_string(t) + "/" + std::to_string(b) + "/" + std::to_string(i);
            CK_ATTRIBUTE tmpl[] = {text_attr(CKA_LABEL, race_label), attr(CKA_TOKEN, &ck_true, 1),
                                   text_attr(CKA_VALUE, value.c_str())};
            expect_rv(ops[t].run([&] { return f->C_CreateObject(s, tmpl, 3, &batch[i]); }), CKR_OK,
                      "create");
            given[t].push_back(batch[i]);
            made_by[t][batch[i]] = {t, static_cast<uint64_t>(b), i, value};
          }
          for (int i = kBatch - 1; i >= 0; i--)
            expect_rv(ops[t].run([&] { return f->C_DestroyObject(s, batch[i]); }), CKR_OK,
                      "destroy");
          expect_rv(f->C_DestroyObject(s, own), CKR_OK, "destroy session object");
        }
      } else {
        const int k = t - kCreators;
        CK_ATTRIBUTE by_label[] = {text_attr(CKA_LABEL, race_label)};
        // Bounded too: a scheduler that runs one thread at a time may starve the creators.
        for (int n = 0; creating.load() > 0 && n < 200 * kBatches; n++) {
          search_record record;
          for (const call_count &c : ops) record.low.push_back(c.finished());
          expect_rv(f->C_FindObjectsInit(s, by_label, 1), CKR_OK, "find init");
          for (const call_count &c : ops) record.high.push_back(c.started());
          record.found = take_all(f, s, 3);
          if (!record.found.empty()) {
            overlapped++;
            const CK_OBJECT_HANDLE o = record.found[n % record.found.size()];
            bytes value;
            const CK_RV rv = read_once(f, s, o, CKA_VALUE, &value);
            if (rv == CKR_OK)
              reads[k].push_back({o, value});
            else if (rv != CKR_OBJECT_HANDLE_INVALID)
              throw wrong_answer{"read " + std::to_string(o) + ": " + rv_name(rv)};
          }
          searches[k].push_back(std::move(record));
          // A creator's session object, looked up from here: it is not this session's.
          if (const CK_OBJECT_HANDLE other = session_object[n % kCreators].load(); other != 0) {
            bytes value;
            expect_rv(read_once(f, s, other, CKA_LABEL, &value), CKR_OBJECT_HANDLE_INVALID,
                      "another session's object " + std::to_string(other));
          }
        }
      }
    } catch (const wrong_answer &wrong) {
      problems[t] = wrong.what;
    }
    if (t < kCreators) creating--;
  });
  for (const std::string &problem : problems) EXPECT_EQ(problem, "");
  expect_no_handle_twice(given);

  std::map<CK_OBJECT_HANDLE, made> all;
  for (const auto &some : made_by) all.insert(some.begin(), some.end());
  size_t checked = 0, nonempty = 0;
  for (const std::vector<search_record> &records : searches) {
    for (const search_record &record : records) {
      // Each creator's part of the result, as (batch, index) in the order handed out.
      std::vector<std::vector<std::pair<uint64_t, int>>> part(kCreators);
      for (CK_OBJECT_HANDLE h : record.found) {
        auto it = all.find(h);
        ASSERT_NE(it, all.end()) << "found " << h << ", which no creator made";
        ASSERT_GE(it->second.index, 0) << "found " << h << ", another session's object";
        part[it->second.creator].push_back({it->second.batch, it->second.index});
      }
      for (int c = 0; c < kCreators; c++) {
        bool possible = false;
        for (uint64_t m = record.low[c]; m <= record.high[c] && !possible; m++) {
          const uint64_t batch = m / (2 * kBatch);
          const int count = live_count(m);
          possible = static_cast<int>(part[c].size()) == count;
          for (int i = 0; possible && i < count; i++)
            possible = part[c][i] == std::make_pair(batch, i);
        }
        ASSERT_TRUE(possible) << "creator " << c << ": found " << print(record.found)
                              << " between its calls " << record.low[c] << " and "
                              << record.high[c];
      }
      checked++;
      if (!record.found.empty()) nonempty++;
    }
  }
  EXPECT_GT(checked, 0u);
  EXPECT_GT(nonempty, 0u);  // the searches overlapped the creators
  for (const std::vector<read_back> &some : reads) {
    for (const read_back &r : some) EXPECT_EQ(r.value, all.at(r.handle).value) << r.handle;
  }
}

namespace {

// A token object a caller made, and how many teardowns had started once it was made: one that
// finished after that took the object with it.
struct token_object {
  CK_OBJECT_HANDLE handle;
  uint64_t teardowns_after;
};

struct everything_search {
  handles found;
  uint64_t teardowns_before;  // finished before the Init
};

// One caller while another thread tears the token down and starts it again: it opens a session,
// makes a token object, searches, logs in, reads a private key and closes, checking each answer.
// A session or object from before a teardown may answer as lost (CKR_CRYPTOKI_NOT_INITIALIZED,
// CKR_SESSION_HANDLE_INVALID; CKR_OBJECT_HANDLE_INVALID for the object) only once a teardown may
// have come between, and must once one has surely come between; lost stays lost.
class restart_caller {
 public:
  restart_caller(CK_FUNCTION_LIST *f, const call_count *teardowns, int id)
      : f(f), teardowns(teardowns), id(id) {}

  void run(const std::atomic<bool> &done, std::atomic<int> *whole, int bound) {
    try {
      for (int n = 0; !done.load() && n < bound; n++) {
        const size_t before = searches.size();
        round(n);
        if (searches.size() > before) (*whole)++;
      }
    } catch (const wrong_answer &wrong) {
      problem = wrong.what;
    }
  }

  handles given;
  std::vector<token_object> objects;
  std::vector<everything_search> searches;
  std::string problem;

 private:
  struct lost {};  // the session was lost to a teardown, rightly

  // Checks the code of one call on the session opened after `low` teardowns had finished and
  // before `high` had started: one of `allowed`, or lost where a teardown allows it.
  void check(CK_RV rv, bool surely_torn_down, std::initializer_list<CK_RV> allowed,
             const std::string &what) {
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID) {
      if (teardowns->started() <= low)
        throw wrong_answer{what + ": " + rv_name(rv) +
                           " with no teardown since the session opened"};
      lost_session = session;
      throw lost{};
    }
    if (surely_torn_down)
      throw wrong_answer{what + ": " + rv_name(rv) + " on session " + std::to_string(session) +
                         ", opened before a teardown"};
    for (CK_RV ok : allowed)
      if (rv == ok) return;
    throw wrong_answer{what + ": " + rv_name(rv)};
  }

  template <typename Call>
  CK_RV call(Call c, const std::string &what, std::initializer_list<CK_RV> allowed = {CKR_OK}) {
    const bool surely_torn_down = teardowns->finished() > high;
    const CK_RV rv = c();
    check(rv, surely_torn_down, allowed, what);
    return rv;
  }

  void round(int n) {
    CK_INFO info;
    expect_rv(f->C_GetInfo(&info), CKR_OK, "info");  // needs no initialisation
    CK_TOKEN_INFO token;
    expect_rv(f->C_GetTokenInfo(52, &token), CKR_OK, "token info");
    if (lost_session != 0) {  // lost stays lost, even once the token has started again
      CK_SESSION_INFO state;
      const CK_RV rv = f->C_GetSessionInfo(lost_session, &state);
      if (rv != CKR_CRYPTOKI_NOT_INITIALIZED && rv != CKR_SESSION_HANDLE_INVALID)
        throw wrong_answer{"lost session " + std::to_string(lost_session) + ": " + rv_name(rv)};
    }
    low = teardowns->finished();
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (n % 2 == 0 ? CKF_RW_SESSION : 0);
    const CK_RV rv = f->C_OpenSession(52, flags, nullptr, nullptr, &session);
    high = teardowns->started();
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
    expect_rv(rv, CKR_OK, "open");
    given.push_back(session);
    try {
      on_session(n, flags);
    } catch (const lost &) {
    }
  }

  void on_session(int n, CK_FLAGS flags) {
    // The last token object made before a teardown that has finished is gone.
    if (!objects.empty() && objects.back().teardowns_after < low) {
      bytes value;
      const CK_OBJECT_HANDLE old = objects.back().handle;
      call([&] { return read_once(f, session, old, CKA_LABEL, &value); },
           "token object " + std::to_string(old) + " from before a teardown",
           {CKR_OBJECT_HANDLE_INVALID});
    }
    const std::string label = "caller " + std::to_string(id) + " #" + std::to_string(n);
    CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, &data_class, sizeof data_class),
                           text_attr(CKA_LABEL, label.c_str()), attr(CKA_TOKEN, &ck_true, 1)};
    CK_OBJECT_HANDLE o = 0;
    call([&] { return f->C_CreateObject(session, tmpl, 3, &o); }, "create");
    given.push_back(o);
    objects.push_back({o, teardowns->started()});

    // The store rebuilt whole: both public keys, whatever the moment.
    CK_ATTRIBUTE keys[] = {attr(CKA_CLASS, &public_key_class, sizeof public_key_class)};
    expect_same(search(keys, 1), handles{4, 6}, "public keys");

    everything_search all = {{}, teardowns->finished()};
    all.found = search(nullptr, 0);
    handles defaults;
    for (CK_OBJECT_HANDLE h : all.found)
      if (h <= 6) defaults.push_back(h);
    if (defaults != logged_out_objects && defaults != logged_in_objects)
      throw wrong_answer{"default objects found: " + print(defaults)};
    if (std::find(all.found.begin(), all.found.end(), o) == all.found.end())
      throw wrong_answer{"its own token object " + std::to_string(o) + " not found"};
    searches.push_back(std::move(all));

    // Others log in and out too: either code, or lost.
    const bool logged = call([&] { return login_with(f, session, "plum"); }, "login",
                             {CKR_OK, CKR_USER_ALREADY_LOGGED_IN}) == CKR_OK;
    bytes value;
    call([&] { return read_once(f, session, MOCK_PRIVATE_KEY_CAPITALIZE, CKA_LABEL, &value); },
         "read key 3", {CKR_OK, CKR_USER_NOT_LOGGED_IN});
    CK_SESSION_INFO info;
    call([&] { return f->C_GetSessionInfo(session, &info); }, "session info");
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    if (info.state != (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS) &&
        info.state != (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION))
      throw wrong_answer{"state " + std::to_string(info.state)};
    if (logged && n % 3 == 0)
      call([&] { return f->C_Logout(session); }, "logout", {CKR_OK, CKR_USER_NOT_LOGGED_IN});
    call([&] { return f->C_CloseSession(session); }, "close");
  }

  // A whole search on the session, two handles a call.
  handles search(CK_ATTRIBUTE *tmpl, CK_ULONG count) {
    call([&] { return f->C_FindObjectsInit(session, tmpl, count); }, "find init");
    handles found;
    for (;;) {
      CK_OBJECT_HANDLE out[2];
      CK_ULONG got = 0;
      call([&] { return f->C_FindObjects(session, out, 2, &got); }, "find");
      if (got == 0) break;
      found.insert(found.end(), out, out + got);
    }
    call([&] { return f->C_FindObjectsFinal(session); }, "find final");
    return found;
  }

  CK_FUNCTION_LIST *f;
  const call_count *teardowns;
  int id;
  CK_SESSION_HANDLE session = 0;
  uint64_t low = 0, high = 0;  // teardowns finished before the session opened, started after
  CK_SESSION_HANDLE lost_session = 0;
};

}  // namespace

// One thread initialises (with and without arguments) and finalises over and over; the others
// open sessions and make token objects, search, log in and read. Every call answers as right for
// the moment, or as lost to a teardown that may have come between; a session or token object
// from before a finished teardown never answers again, not even once the token has started
// again; a search after a restart finds the rebuilt defaults and only objects made since. The
// documented codes besides CKR_OK: CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID,
// CKR_OBJECT_HANDLE_INVALID (an old object), CKR_USER_ALREADY_LOGGED_IN and
// CKR_USER_NOT_LOGGED_IN (others' logins). Nothing reports.
TEST_F(Races, FinalizeRacesCallsAndNoSessionSurvives) {
  constexpr int kCallers = 5;
  const int kCycles = rounds(8000);
  call_count teardowns;  // C_Finalize calls
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};  // rounds that got through their searches
  std::string toggler_problem;
  std::vector<restart_caller> callers;
  for (int id = 0; id < kCallers; id++) callers.emplace_back(f, &teardowns, id);
  stderr_capture err;
  std::latch ready{kCallers + 1};  // the toggler starts once every caller is there
  run_threads(kCallers + 1, [&](int t) {
    ready.arrive_and_wait();
    if (t < kCallers) {
      callers[t].run(done, &whole, 20 * kCycles);
      return;
    }
    CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    // Past its cycles until a few rounds have run whole, however the threads are scheduled.
    for (int i = 0;
         (i < kCycles || (whole.load() < 10 && i < 100 * kCycles)) && toggler_problem.empty();
         i++) {
      if (CK_RV rv = f->C_Initialize(i % 2 == 0 ? nullptr : &args); rv != CKR_OK)
        toggler_problem = "initialize: " + rv_name(rv);
      for (int k = 0; k < i % 8; k++) std::this_thread::yield();
      if (CK_RV rv = teardowns.run([&] { return f->C_Finalize(nullptr); }); rv != CKR_OK)
        toggler_problem = "finalize: " + rv_name(rv);
    }
    done = true;
  });
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(toggler_problem, "");
  std::vector<handles> given;
  std::map<CK_OBJECT_HANDLE, uint64_t> made;  // token object -> teardowns started once made
  for (const restart_caller &c : callers) {
    EXPECT_EQ(c.problem, "");
    given.push_back(c.given);
    for (const token_object &o : c.objects) made[o.handle] = o.teardowns_after;
  }
  expect_no_handle_twice(given);
  // A search finds, beyond the defaults, only token objects made since the last teardown that
  // had finished when it began.
  size_t searched = 0;
  for (const restart_caller &c : callers) {
    searched += c.searches.size();
    for (const everything_search &s : c.searches) {
      for (CK_OBJECT_HANDLE h : s.found) {
        if (h <= 6) continue;
        auto it = made.find(h);
        ASSERT_NE(it, made.end()) << "found " << h << ", which no caller made";
        EXPECT_GE(it->second, s.teardowns_before)
            << "found " << h << " after the teardown that took it";
      }
    }
  }
  EXPECT_GT(searched, 0u);  // some rounds ran whole between a start and a teardown
}

// Openers open sessions in batches and close them in a scrambled order, so that the session table
// grows, fills with removed slots and is swept, while callers use sessions opened before and a
// logger logs in and out (a writer that a closing session must let go first). Every call on a
// session that is open throughout answers as it was opened; a session just closed answers
// CKR_SESSION_HANDLE_INVALID at once; no handle is handed out twice.
TEST_F(Races, OpensAndClosesRaceCallsOnOtherSessions) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  constexpr int kCallers = 3, kOpeners = 3, kBatch = 40;
  const int kSteps = rounds(20000), kBatches = rounds(300);
  std::atomic<int> opening{kOpeners};
  std::vector<std::string> problems(kCallers + kOpeners + 1);
  std::vector<handles> given(kCallers + kOpeners);
  run_threads(kCallers + kOpeners + 1, [&](int t) {
    try {
      if (t < kCallers) {
        // A read-only and a read-write session, asked about in turn.
        CK_SESSION_HANDLE s[2];
        const CK_FLAGS flags[2] = {CKF_SERIAL_SESSION, CKF_SERIAL_SESSION | CKF_RW_SESSION};
        for (int i = 0; i < 2; i++) {
          expect_rv(f->C_OpenSession(52, flags[i], nullptr, nullptr, &s[i]), CKR_OK, "open");
          given[t].push_back(s[i]);
        }
        for (int step = 0; step < kSteps; step++) {
          const int i = step % 2;
          CK_SESSION_INFO info;
          expect_rv(f->C_GetSessionInfo(s[i], &info), CKR_OK, "info on a session open throughout");
          expect_same(info.flags, flags[i], "flags");
          const CK_STATE public_state = i == 0 ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION;
          const CK_STATE user_state = i == 0 ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
          if (info.state != public_state && info.state != user_state)
            throw wrong_answer{"state " + std::to_string(info.state)};
        }
      } else if (t < kCallers + kOpeners) {
        std::mt19937 random(t);
        for (int batch = 0; batch < kBatches; batch++) {
          std::vector<CK_SESSION_HANDLE> open(kBatch);
          for (CK_SESSION_HANDLE &s : open) {
            expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK,
                      "open");
            given[t].push_back(s);
          }
          std::shuffle(open.begin(), open.end(), random);
          for (CK_SESSION_HANDLE s : open) {
            CK_SESSION_INFO info;
            expect_rv(f->C_GetSessionInfo(s, &info), CKR_OK, "info before the close");
            expect_rv(f->C_CloseSession(s), CKR_OK, "close");
            expect_rv(f->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID,
                      "info after the close");
          }
        }
        opening--;
      } else {
        CK_SESSION_HANDLE s = 0;
        expect_rv(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK, "open");
        while (opening.load() > 0) {
          expect_rv(login_with(f, s, "plum"), CKR_OK, "login");
          expect_rv(f->C_Logout(s), CKR_OK, "logout");
        }
      }
    } catch (const wrong_answer &wrong) {
      if (t >= kCallers && t < kCallers + kOpeners) opening--;
      problems[t] = wrong.what;
    }
  });
  for (int t = 0; t < kCallers + kOpeners + 1; t++) EXPECT_EQ(problems[t], "") << "thread " << t;
  expect_no_handle_twice(given);
}
