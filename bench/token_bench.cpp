// Costs a consumer's test suite pays per call: searches over many objects, attribute reads, the
// cipher, and the dictionary and attribute arrays beneath them. Compare sizes as ratios within
// one run; the machines are shared.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "attrs.h"
#include "dict.h"
#include "mock-private.h"
#include "mock.h"
#include "rendezvous.h"

using namespace vessa::token;

namespace {

CK_BBOOL truth_value = CK_TRUE;

// The token with `extra` more data objects and one open session.
struct token {
  // The module is initialised before objects are added, and the session is opened last, so a
  // benchmark's timed loop starts with every object in place. No count is passed with the
  // template, so the CKA_INVALID entry marks its end.
  explicit token(int extra) {
    mock_C_Initialize(nullptr);
    CK_OBJECT_CLASS klass = CKO_DATA;
    char label[] = "bench";
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &klass, sizeof klass},
                             {CKA_LABEL, label, sizeof label - 1},
                             {CKA_INVALID, nullptr, 0}};
    for (int i = 0; i < extra; i++) mock_module_add_object(MOCK_SLOT_ONE_ID, object);
    mock_C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  }
  // Runs when the benchmark function returns. The library may call that function several times
  // while it settles on an iteration count, and each call needs a C_Initialize of its own to
  // succeed.
  ~token() { mock_C_Finalize(nullptr); }
  CK_SESSION_HANDLE session = 0;
};

// Reads handles in batches of up to 64 until a call returns none, so each search ends with one
// empty call. With 10000 added objects that means at least 157 calls that return handles, then the
// empty one.
void FindAllObjects(benchmark::State &state) {
  token t(static_cast<int>(state.range(0)));
  std::vector<CK_OBJECT_HANDLE> found(64);
  for (auto _ : state) {
    mock_C_FindObjectsInit(t.session, nullptr, 0);
    CK_ULONG count = 0;
    do {
      mock_C_FindObjects(t.session, found.data(), found.size(), &count);
    } while (count > 0);
    mock_C_FindObjectsFinal(t.session);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(FindAllObjects)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

void FindByLabel(benchmark::State &state) {
  token t(static_cast<int>(state.range(0)));
  // The added objects are labelled "bench", so they never match: raising the range adds only
  // objects that the search must reject.
  char label[] = "TEST LABEL";
  CK_ATTRIBUTE wanted = {CKA_LABEL, label, sizeof label - 1};
  CK_OBJECT_HANDLE found[4];
  for (auto _ : state) {
    CK_ULONG count = 0;
    mock_C_FindObjectsInit(t.session, &wanted, 1);
    mock_C_FindObjects(t.session, found, 4, &count);
    mock_C_FindObjectsFinal(t.session);
    benchmark::DoNotOptimize(count);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(FindByLabel)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

void GetAttributeValue(benchmark::State &state) {
  token t(0);
  char label[32];
  CK_ATTRIBUTE wanted = {CKA_LABEL, label, sizeof label};
  for (auto _ : state) {
    // C_GetAttributeValue replaces this length with the value's actual size. Without the reset,
    // the next call would take that size as the room in the buffer.
    wanted.ulValueLen = sizeof label;
    benchmark::DoNotOptimize(mock_C_GetAttributeValue(t.session, MOCK_DATA_OBJECT, &wanted, 1));
  }
}
BENCHMARK(GetAttributeValue);

// ---------------------------------------------------------------------------------------------
// Reads by handle, size then value of CKA_LABEL as consumers ask, where the handles fall in
// different ways: a session's own objects made one after another or between other sessions'
// ones, token objects (the defaults' 2 to 6, then the counter's), and many objects read in a
// shuffled order beside the floors of a dependent chain of loads.

constexpr CK_ULONG label_length = 13;  // "object-NNNNNN"

void label_of(long i, char *out) { snprintf(out, label_length + 1, "object-%06ld", i % 1000000); }

CK_OBJECT_HANDLE make_labelled(CK_SESSION_HANDLE session, long i, bool on_token) {
  CK_OBJECT_CLASS klass = CKO_DATA;
  CK_BBOOL token_flag = on_token ? CK_TRUE : CK_FALSE;
  char label[label_length + 1];
  label_of(i, label);
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                         {CKA_TOKEN, &token_flag, 1},
                         {CKA_LABEL, label, label_length}};
  CK_OBJECT_HANDLE h = 0;
  if (mock_C_CreateObject(session, tmpl, 3, &h) != CKR_OK) abort();
  return h;
}

// Size, then value; every answer checked, so that a row never times a refusal.
inline void read_label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, char *label) {
  CK_ATTRIBUTE attr = {CKA_LABEL, nullptr, 0};
  if (mock_C_GetAttributeValue(session, h, &attr, 1) != CKR_OK || attr.ulValueLen > 64) abort();
  attr.pValue = label;
  if (mock_C_GetAttributeValue(session, h, &attr, 1) != CKR_OK) abort();
  benchmark::DoNotOptimize(label);
}

rendezvous meeting;  // where the threads of one run wait for thread 0's set-up and teardown

// Four sessions with 100 data objects each. Made one session after another, each session's
// handles are consecutive; made in turn (one object for each session, then the next), each
// session's handles are four apart, as when sessions make theirs side by side. Thread t reads
// the objects of session t.
constexpr int own_sessions = 4, own_objects = 100;
struct own_set {
  CK_SESSION_HANDLE sessions[own_sessions];
  std::vector<CK_OBJECT_HANDLE> handles[own_sessions];
} own;

void make_own(bool in_turn) {
  mock_C_Initialize(nullptr);
  for (auto &session : own.sessions)
    mock_C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  for (auto &handles : own.handles) handles.clear();
  if (in_turn) {
    for (int i = 0; i < own_objects; i++) {
      for (int s = 0; s < own_sessions; s++)
        own.handles[s].push_back(make_labelled(own.sessions[s], i, false));
    }
  } else {
    for (int s = 0; s < own_sessions; s++) {
      for (int i = 0; i < own_objects; i++)
        own.handles[s].push_back(make_labelled(own.sessions[s], i, false));
    }
  }
}

// range(0): 0 consecutive handles, 1 made in turn.
void GetLabelOwn(benchmark::State &state) {
  if (state.threads() > own_sessions) abort();
  if (state.thread_index() == 0) make_own(state.range(0) != 0);
  meeting.wait(state.threads());
  const CK_SESSION_HANDLE session = own.sessions[state.thread_index()];
  const std::vector<CK_OBJECT_HANDLE> handles = own.handles[state.thread_index()];
  size_t i = 0;
  char label[64];
  for (auto _ : state) {
    read_label(session, handles[i], label);
    if (++i == handles.size()) i = 0;
  }
  meeting.wait(state.threads());
  if (state.thread_index() == 0) mock_C_Finalize(nullptr);
}
BENCHMARK(GetLabelOwn)->ArgName("in_turn")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// 100 objects every session sees (made by mock_module_add_object, as the objects file's are:
// handles from 101 on, after the defaults' 2 to 6) against 100 of the session's own.
// range(0): 0 the session's own, 1 token objects.
void GetLabelTokenOrOwn(benchmark::State &state) {
  mock_C_Initialize(nullptr);
  CK_SESSION_HANDLE session = 0;
  mock_C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  std::vector<CK_OBJECT_HANDLE> handles;
  for (long i = 0; i < own_objects; i++) {
    if (state.range(0) == 0) {
      handles.push_back(make_labelled(session, i, false));
      continue;
    }
    CK_OBJECT_CLASS klass = CKO_DATA;
    char label[label_length + 1];
    label_of(i, label);
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &klass, sizeof klass},
                             {CKA_TOKEN, &truth_value, 1},
                             {CKA_LABEL, label, label_length},
                             {CKA_INVALID, nullptr, 0}};
    handles.push_back(mock_module_add_object(MOCK_SLOT_ONE_ID, object));
  }
  size_t i = 0;
  char label[64];
  for (auto _ : state) {
    read_label(session, handles[i], label);
    if (++i == handles.size()) i = 0;
  }
  mock_C_Finalize(nullptr);
}
BENCHMARK(GetLabelTokenOrOwn)->ArgName("token")->Arg(0)->Arg(1);

// n session objects read in a shuffled order. "bytes_per_object": what the heap holds per object
// (table, arrays, index), measured across making them.
void GetLabelShuffled(benchmark::State &state) {
  const long n = state.range(0);
  mock_C_Initialize(nullptr);
  CK_SESSION_HANDLE session = 0;
  mock_C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  std::vector<CK_OBJECT_HANDLE> order(static_cast<size_t>(n));
  const size_t before = mallinfo2().uordblks;
  for (long i = 0; i < n; i++) order[static_cast<size_t>(i)] = make_labelled(session, i, false);
  const size_t after = mallinfo2().uordblks;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  size_t i = 0;
  char label[64];
  for (auto _ : state) {
    read_label(session, order[i], label);
    if (++i == order.size()) i = 0;
  }
  state.counters["bytes_per_object"] = static_cast<double>(after - before) / static_cast<double>(n);
  mock_C_Finalize(nullptr);
}
BENCHMARK(GetLabelShuffled)->Arg(1000)->Arg(100000);

// The floor beside it: the same number of objects in a shuffled order, each call an atomic
// exchange and a store around the loads (as a session's lock is), the 13 label bytes copied.
// range(1) 1: one load, the label on a 64-byte record of a flat array; 3: three dependent loads,
// a 24-byte record, its own heap block of entries, the label's own heap block.
struct alignas(64) flat_line {
  CK_OBJECT_HANDLE handle;
  char label[56];
};
struct chained_record {
  CK_OBJECT_HANDLE handle;
  CK_ATTRIBUTE *attrs;
  uint64_t signature;
};

void FloorChain(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool one = state.range(1) == 1;
  std::vector<flat_line> lines(n);
  std::vector<chained_record> records(n);
  for (size_t i = 0; i < n; i++) {
    lines[i].handle = i;
    label_of(static_cast<long>(i), lines[i].label);
    CK_ATTRIBUTE *attrs = static_cast<CK_ATTRIBUTE *>(calloc(4, sizeof(CK_ATTRIBUTE)));
    attrs[0] = {CKA_LABEL, malloc(label_length), label_length};
    memcpy(attrs[0].pValue, lines[i].label, label_length);
    attrs[1].type = CKA_INVALID;
    records[i] = {i, attrs, 0};
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  int lock = 0;
  size_t i = 0;
  char label[64];
  for (auto _ : state) {
    const size_t at = order[i];
    if (++i == n) i = 0;
    for (int call = 0; call < 2; call++) {  // size, then value
      while (__atomic_exchange_n(&lock, 1, __ATOMIC_ACQUIRE) != 0) {
      }
      if (one) {
        memcpy(label, lines[at].label, label_length);
      } else {
        const CK_ATTRIBUTE *attr = records[at].attrs;
        memcpy(label, attr->pValue, attr->ulValueLen);
      }
      __atomic_store_n(&lock, 0, __ATOMIC_RELEASE);
      benchmark::DoNotOptimize(label);
    }
  }
  for (chained_record &r : records) vessa_attrs_free(r.attrs);
}
BENCHMARK(FloorChain)->Args({1000, 1})->Args({100000, 1})->Args({1000, 3})->Args({100000, 3});

void EncryptKilobyte(benchmark::State &state) {
  token t(0);
  std::vector<CK_BYTE> data(1024, 'a'), out(1024);
  CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, nullptr, 0};
  for (auto _ : state) {
    // The length is the output room going in and the bytes written coming out, so it is set afresh
    // each time. C_Encrypt also ends the operation, which is why C_EncryptInit is inside the loop.
    CK_ULONG len = out.size();
    mock_C_EncryptInit(t.session, &capitalize, MOCK_PUBLIC_KEY_CAPITALIZE);
    benchmark::DoNotOptimize(mock_C_Encrypt(t.session, data.data(), data.size(), out.data(), &len));
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(EncryptKilobyte);

void DictSetGetRemove(benchmark::State &state) {
  const CK_ULONG n = static_cast<CK_ULONG>(state.range(0));
  for (auto _ : state) {
    vessa_dict *dict =
        vessa_dict_new(vessa_dict_direct_hash, vessa_dict_direct_equal, nullptr, nullptr);
    // Keys are integers cast to pointers, with no memory behind them, and start at 1 so that none
    // is null. The dictionary is new in each iteration, so its growth is timed too: n = 1000 costs
    // 3000 operations plus creation and release.
    for (CK_ULONG i = 1; i <= n; i++) {
      void *key = reinterpret_cast<void *>(i);
      vessa_dict_set(dict, key, key);
    }
    for (CK_ULONG i = 1; i <= n; i++)
      benchmark::DoNotOptimize(vessa_dict_get(dict, reinterpret_cast<void *>(i)));
    for (CK_ULONG i = 1; i <= n; i++) vessa_dict_remove(dict, reinterpret_cast<void *>(i));
    vessa_dict_free(dict);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(DictSetGetRemove)->RangeMultiplier(10)->Range(10, 100000)->Complexity();

void AttrsBuildFromTemplate(benchmark::State &state) {
  CK_OBJECT_CLASS klass = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "a key label";
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &klass, sizeof klass},    {CKA_TOKEN, &yes, 1},   {CKA_PRIVATE, &yes, 1},
      {CKA_LABEL, label, sizeof label - 1}, {CKA_ENCRYPT, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  for (auto _ : state) {
    // The template has no terminator, so the 6 must match its number of entries. Releasing the
    // array is part of the measured time.
    CK_ATTRIBUTE *attrs = vessa_attrs_buildn(nullptr, tmpl, 6);
    benchmark::DoNotOptimize(vessa_attrs_find(attrs, CKA_DECRYPT));
    vessa_attrs_free(attrs);
  }
}
BENCHMARK(AttrsBuildFromTemplate);

// The token lock's exclusive side (uncontended) for the calls that change what every session
// sees, and a call's hold on its session for the rest (each thread on a session of its own),
// beside a bare mutex.
void TokenLockPair(benchmark::State &state) {
  for (auto _ : state) {
    vessa::token::lock_token();
    vessa::token::unlock_token();
  }
}
BENCHMARK(TokenLockPair);

void SessionCallPair(benchmark::State &state) {
  static std::once_flag initialized;
  // Threads enter this function together, so one initialises the module while the others wait. The
  // static flag also covers later runs with more threads.
  std::call_once(initialized, [] { mock_C_Initialize(nullptr); });
  CK_SESSION_HANDLE session = 0;
  if (mock_C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    state.SkipWithError("C_OpenSession");
  for (auto _ : state) {
    // The object is destroyed at the end of each pass, so one iteration times both taking and
    // releasing the hold.
    vessa::token::session_call call{session};
    benchmark::DoNotOptimize(call.sess);
  }
  mock_C_CloseSession(session);
}
// Runs with 1, 2, 4 and 8 threads. Wall-clock time is used because CPU time would leave out any
// time a thread spends blocked.
BENCHMARK(SessionCallPair)->ThreadRange(1, 8)->UseRealTime();

void PlainMutexPair(benchmark::State &state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    // Makes the compiler treat memory as changed between lock and unlock, without adding an
    // instruction.
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&mutex);
  }
}
BENCHMARK(PlainMutexPair);

}  // namespace
