// Soak: a million C_Initialize / open / create / C_Finalize cycles through the loaded module,
// two hundred thousand rounds of sessions opened and closed in a scrambled order, and
// a few hundred load / C_GetFunctionList / C_Initialize / C_Finalize / unload cycles, with the
// process's resident memory (VmRSS) sampled as they run. A leak shows as an end or peak far
// above the start. A bare load and unload is the floor for the second.
//
//   build/bench/soak_bench      (counters: rss_start_kb, rss_end_kb, rss_max_kb, unloaded)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "mock.h"

namespace {

long rss_kb() {
  FILE *status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status) != nullptr)
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
  fclose(status);
  return kb;
}

struct rss_samples {
  long start = rss_kb(), max = start;
  void sample() { max = std::max(max, rss_kb()); }
  void report(benchmark::State &state) {
    const long end = rss_kb();
    state.counters["rss_start_kb"] = static_cast<double>(start);
    state.counters["rss_end_kb"] = static_cast<double>(end);
    state.counters["rss_max_kb"] = static_cast<double>(std::max(max, end));
  }
};

CK_FUNCTION_LIST *list_of(void *handle) {
  auto get =
      reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST *list = nullptr;
  if (get == nullptr || get(&list) != CKR_OK) return nullptr;
  return list;
}

void InitializeCreateFinalize(benchmark::State &state) {
  void *handle = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  CK_FUNCTION_LIST *f = handle != nullptr ? list_of(handle) : nullptr;
  if (f == nullptr) {
    state.SkipWithError("cannot load the module");
    return;
  }
  const CK_OBJECT_CLASS data = CKO_DATA;
  char label[] = "soak label";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&data), sizeof data},
                         {CKA_LABEL, label, sizeof label - 1}};
  rss_samples rss;
  long cycles = 0;
  for (auto _ : state) {
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (f->C_Initialize(nullptr) != CKR_OK ||
        f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
            CKR_OK ||
        f->C_CreateObject(session, tmpl, 2, &object) != CKR_OK ||
        f->C_Finalize(nullptr) != CKR_OK) {
      state.SkipWithError("a cycle failed");
      break;
    }
    if (++cycles % 10000 == 0) rss.sample();
  }
  rss.report(state);
  dlclose(handle);
}
BENCHMARK(InitializeCreateFinalize)->Iterations(1000000)->Unit(benchmark::kMicrosecond);

// Sessions opened in batches and closed in a scrambled order beside a few kept open, so that the
// session table fills with removed slots and is swept again and again: the records and slot
// arrays the module keeps for reuse must not grow with the rounds.
void SessionChurn(benchmark::State &state) {
  void *handle = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  CK_FUNCTION_LIST *f = handle != nullptr ? list_of(handle) : nullptr;
  if (f == nullptr || f->C_Initialize(nullptr) != CKR_OK) {
    state.SkipWithError("cannot load and initialise the module");
    return;
  }
  std::vector<CK_SESSION_HANDLE> kept(16), batch(48);
  for (CK_SESSION_HANDLE &s : kept)
    f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
  std::mt19937 random(1);
  rss_samples rss;
  long rounds = 0;
  for (auto _ : state) {
    for (CK_SESSION_HANDLE &s : batch) {
      if (f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        state.SkipWithError("C_OpenSession failed");
        break;
      }
    }
    std::shuffle(batch.begin(), batch.end(), random);
    for (CK_SESSION_HANDLE s : batch) f->C_CloseSession(s);
    if (++rounds % 10000 == 0) rss.sample();
  }
  rss.report(state);
  f->C_Finalize(nullptr);
  dlclose(handle);
}
BENCHMARK(SessionChurn)->Iterations(200000)->Unit(benchmark::kMicrosecond);

// With calls (full) or without (the floor): each cycle must really unload the module.
void load_unload(benchmark::State &state, bool calls) {
  rss_samples rss;
  long unloaded = 0;
  for (auto _ : state) {
    void *handle = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      state.SkipWithError("cannot load the module");
      break;
    }
    if (calls) {
      CK_FUNCTION_LIST *f = list_of(handle);
      if (f == nullptr || f->C_Initialize(nullptr) != CKR_OK || f->C_Finalize(nullptr) != CKR_OK) {
        state.SkipWithError("a cycle failed");
        break;
      }
    }
    dlclose(handle);
    void *still = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (still == nullptr)
      unloaded++;
    else
      dlclose(still);
    rss.sample();
  }
  rss.report(state);
  state.counters["unloaded"] = static_cast<double>(unloaded);
}

void LoadInitializeFinalizeUnload(benchmark::State &state) { load_unload(state, true); }
void BareLoadUnload(benchmark::State &state) { load_unload(state, false); }
BENCHMARK(LoadInitializeFinalizeUnload)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareLoadUnload)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
