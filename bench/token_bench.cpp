// Costs a consumer's test suite pays per call: searches over many objects, attribute reads, the
// cipher, and the dictionary and attribute arrays beneath them. Compare sizes as ratios within
// one run; the machines are shared.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "attrs.h"
#include "dict.h"
#include "mock-private.h"
#include "mock.h"

using namespace vessa::token;

namespace {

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
