// Drives any PKCS#11 module by path, as a consumer would (dlopen, C_GetFunctionList, the list),
// with the floors each row is compared against measured in the same process: memcpy and a plain
// vectorised upper-case loop over the same buffer, a fill by doubling copies, a bare dlopen of an
// empty shared object, malloc/free and a linear scan of flat records.
//
//   module_bench --module=PATH (--slot=ID | --token=LABEL) --pin=PIN --profile=mock|softhsm
//                [--no-floors | --floors=threads] [Google Benchmark flags]
//
// --no-floors leaves every floor out (a run whose rows are set beside another run's floors);
// --floors=threads keeps only the two mutex floors of the threads rows, which a run of another
// build needs to divide its own one-thread rows by, without the time of the others.
// The same settings may come from the environment: BENCH_MODULE, BENCH_SLOT, BENCH_TOKEN,
// BENCH_PIN, BENCH_PROFILE. The profile names the mechanisms: "mock" uses the token's vendor
// mechanisms (the capitalize cipher with keys 4 and 3, the count digest, prefix signatures with
// keys 5 and 6 and their context-specific login); "softhsm" generates an AES key for AES-CBC,
// digests with SHA-256, and signs and verifies with HMAC-SHA256 under a generated secret key.
// Row names are the same for every module, so that scripts/bench-table.py can set them side by
// side. Rows at N objects report their time per call; the table divides the search rows by N.
// The rows named threads/... run on 1, 2, 4 and 8 threads, each on its own session, beside two
// mutex floors; they initialise the module with CKF_OS_LOCKING_OK (see the_module). With the
// mock, threads/events/..., threads/calls/... and threads/trace/... run some of them again on
// the module loaded with VESSA_MOCK_EVENTS, VESSA_MOCK_CALLS or VESSA_MOCK_TRACE (to a regular
// file, beside floor/write_line); every other row loads it with none of the three, whatever the
// environment says.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vessa/cryptoki-ext.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "rendezvous.h"

namespace {

constexpr size_t mebibyte = 1 << 20;
constexpr long object_counts[] = {1000, 10000, 100000};

struct settings {
  std::string module;
  std::string token;  // a token label to find the slot by, when no slot is given
  CK_SLOT_ID slot = 0;
  bool have_slot = false;
  std::string pin;
  std::string profile = "mock";
  bool floors = true;        // false: no floor row at all
  bool other_floors = true;  // false: of the floors, only the threads rows' two
} config;

[[noreturn]] void die(const char *what, CK_RV rv = 0) {
  fprintf(stderr, "module_bench: %s (0x%lx)\n", what, static_cast<unsigned long>(rv));
  exit(2);
}

void check(CK_RV rv, const char *what) {
  if (rv != CKR_OK) die(what, rv);
}

// ---------------------------------------------------------------------------------------------
// The module under test, loaded once and shared by the rows; the load rows unload it first.

struct module {
  void *handle = nullptr;
  CK_FUNCTION_LIST *f = nullptr;
  CK_SLOT_ID slot = 0;
  bool os_locking = false;  // initialised with CKF_OS_LOCKING_OK
  std::string setting;      // the run-time setting it was loaded with, as in setting_wanted
};
module loaded;

// The mock's run-time settings a row asks for: "NAME=value", or empty for none. The module reads
// them at load, so the_module loads it again when the row wants another. Other modules ignore
// the variables.
const char *const setting_names[] = {"VESSA_MOCK_EVENTS", "VESSA_MOCK_CALLS", "VESSA_MOCK_TRACE"};
std::string setting_wanted;

void put_setting_in_environment(const std::string &setting) {
  for (const char *name : setting_names) unsetenv(name);
  const size_t equals = setting.find('=');
  if (equals != std::string::npos)
    setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
}

module load_module(int binding = RTLD_NOW) {
  put_setting_in_environment(setting_wanted);
  module m;
  m.setting = setting_wanted;
  m.handle = dlopen(config.module.c_str(), binding | RTLD_LOCAL);
  if (m.handle == nullptr) die(dlerror());
  auto get =
      reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(m.handle, "C_GetFunctionList"));
  if (get == nullptr) die("no C_GetFunctionList");
  check(get(&m.f), "C_GetFunctionList");
  return m;
}

CK_SLOT_ID find_slot(CK_FUNCTION_LIST *f) {
  if (config.have_slot) return config.slot;
  CK_ULONG count = 0;
  check(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(count);
  check(f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
  for (CK_ULONG i = 0; i < count; i++) {
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    std::string label(reinterpret_cast<char *>(info.label), sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    if (label == config.token) return slots[i];
  }
  die("no token with that label");
}

struct population;
void drop_population();

void initialize(module &m, bool os_locking) {
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  check(m.f->C_Initialize(os_locking ? &args : nullptr), "C_Initialize");
  m.os_locking = os_locking;
}

// The rows on one thread initialise the module without arguments; the threads rows pass
// CKF_OS_LOCKING_OK, as a consumer that calls from several threads must: SoftHSMv2 initialised
// without arguments turns its own locks off. Switching between the two finalises the module
// (its sessions and session objects go).
void unload_module();

module &the_module(bool os_locking = false) {
  if (loaded.f != nullptr && loaded.setting != setting_wanted) unload_module();
  if (loaded.f == nullptr) {
    loaded = load_module();
    initialize(loaded, os_locking);
    loaded.slot = find_slot(loaded.f);
  } else if (loaded.os_locking != os_locking) {
    drop_population();
    check(loaded.f->C_Finalize(nullptr), "C_Finalize");
    initialize(loaded, os_locking);
  }
  return loaded;
}

void unload_module() {
  if (loaded.f == nullptr) return;
  drop_population();
  loaded.f->C_Finalize(nullptr);
  dlclose(loaded.handle);
  loaded = module{};
}

// A read-write session, logged in only if another session of the token already is.
CK_SESSION_HANDLE open_unlogged_session(module &m) {
  CK_SESSION_HANDLE s = 0;
  check(m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
        "C_OpenSession");
  return s;
}

// A logged-in read-write session; the user login is shared by the token's sessions, so a second
// login may be refused as already done.
CK_SESSION_HANDLE open_session(module &m) {
  CK_SESSION_HANDLE s = open_unlogged_session(m);
  CK_RV rv = m.f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(config.pin.data()),
                          config.pin.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) die("C_Login", rv);
  return s;
}

// ---------------------------------------------------------------------------------------------
// The mechanisms of each profile.

struct key_pair {
  CK_OBJECT_HANDLE encrypt = 0, decrypt = 0, sign = 0, verify = 0;
};

struct profile {
  CK_MECHANISM cipher;
  CK_MECHANISM digest;
  CK_MECHANISM sign;
  bool context_login;  // every sign Init wants a context-specific login
  key_pair (*keys)(module &m, CK_SESSION_HANDLE s);
};

key_pair mock_keys(module &, CK_SESSION_HANDLE) { return {4, 3, 5, 6}; }

CK_BYTE aes_iv[16] = {};

key_pair softhsm_keys(module &m, CK_SESSION_HANDLE s) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG aes_len = 32, hmac_len = 32;
  CK_ATTRIBUTE aes[] = {{CKA_TOKEN, &no, 1},
                        {CKA_VALUE_LEN, &aes_len, sizeof aes_len},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_DECRYPT, &yes, 1}};
  CK_ATTRIBUTE hmac[] = {{CKA_TOKEN, &no, 1},
                         {CKA_VALUE_LEN, &hmac_len, sizeof hmac_len},
                         {CKA_SIGN, &yes, 1},
                         {CKA_VERIFY, &yes, 1}};
  CK_MECHANISM aes_gen = {CKM_AES_KEY_GEN, nullptr, 0};
  CK_MECHANISM secret_gen = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
  key_pair k;
  check(m.f->C_GenerateKey(s, &aes_gen, aes, 4, &k.encrypt), "C_GenerateKey AES");
  check(m.f->C_GenerateKey(s, &secret_gen, hmac, 4, &k.sign), "C_GenerateKey HMAC");
  k.decrypt = k.encrypt;
  k.verify = k.sign;
  return k;
}

const profile &the_profile() {
  static const profile mock = {{CKM_MOCK_CAPITALIZE, nullptr, 0},
                               {CKM_MOCK_COUNT, nullptr, 0},
                               {CKM_MOCK_PREFIX, nullptr, 0},
                               true,
                               mock_keys};
  static const profile softhsm = {{CKM_AES_CBC, aes_iv, sizeof aes_iv},
                                  {CKM_SHA256, nullptr, 0},
                                  {CKM_SHA256_HMAC, nullptr, 0},
                                  false,
                                  softhsm_keys};
  if (config.profile == "mock") return mock;
  if (config.profile == "softhsm") return softhsm;
  die("unknown profile");
}

// Lower-case text: the capitalize cipher changes every byte of it.
std::vector<CK_BYTE> text_buffer(size_t length) {
  std::vector<CK_BYTE> data(length);
  const char sample[] = "the quick brown fox jumps over the lazy dog, 0123456789; ";
  for (size_t i = 0; i < length; i++) data[i] = sample[i % (sizeof sample - 1)];
  return data;
}

// ---------------------------------------------------------------------------------------------
// Rows on a plain session.

struct session {
  session() : m(the_module()), s(open_session(m)), keys(the_profile().keys(m, s)) {}
  ~session() { m.f->C_CloseSession(s); }
  module &m;
  CK_SESSION_HANDLE s;
  key_pair keys;
};

void encrypt(benchmark::State &state) {
  session t;
  std::vector<CK_BYTE> in = text_buffer(mebibyte), out(mebibyte + 64);
  CK_MECHANISM mech = the_profile().cipher;
  for (auto _ : state) {
    CK_ULONG len = out.size();
    check(t.m.f->C_EncryptInit(t.s, &mech, t.keys.encrypt), "C_EncryptInit");
    check(t.m.f->C_Encrypt(t.s, in.data(), in.size(), out.data(), &len), "C_Encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

void decrypt(benchmark::State &state) {
  session t;
  std::vector<CK_BYTE> plain = text_buffer(mebibyte), in(mebibyte + 64), out(mebibyte + 64);
  CK_MECHANISM mech = the_profile().cipher;
  CK_ULONG in_len = in.size();
  check(t.m.f->C_EncryptInit(t.s, &mech, t.keys.encrypt), "C_EncryptInit");
  check(t.m.f->C_Encrypt(t.s, plain.data(), plain.size(), in.data(), &in_len), "C_Encrypt");
  for (auto _ : state) {
    CK_ULONG len = out.size();
    check(t.m.f->C_DecryptInit(t.s, &mech, t.keys.decrypt), "C_DecryptInit");
    check(t.m.f->C_Decrypt(t.s, in.data(), in_len, out.data(), &len), "C_Decrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

// range(0): the seed's length, 0 for the session's own.
void random_data(benchmark::State &state) {
  session t;
  std::vector<CK_BYTE> out(mebibyte);
  if (state.range(0) > 0) {
    std::vector<CK_BYTE> seed = text_buffer(static_cast<size_t>(state.range(0)));
    check(t.m.f->C_SeedRandom(t.s, seed.data(), seed.size()), "C_SeedRandom");
  }
  for (auto _ : state) {
    check(t.m.f->C_GenerateRandom(t.s, out.data(), out.size()), "C_GenerateRandom");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

void digest(benchmark::State &state) {
  session t;
  std::vector<CK_BYTE> in = text_buffer(mebibyte);
  CK_BYTE out[128];
  CK_MECHANISM mech = the_profile().digest;
  for (auto _ : state) {
    CK_ULONG len = sizeof out;
    check(t.m.f->C_DigestInit(t.s, &mech), "C_DigestInit");
    check(t.m.f->C_Digest(t.s, in.data(), in.size(), out, &len), "C_Digest");
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

void sign_init(module &m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
  CK_MECHANISM mech = the_profile().sign;
  check(m.f->C_SignInit(s, &mech, key), "C_SignInit");
  if (the_profile().context_login) {
    check(m.f->C_Login(s, CKU_CONTEXT_SPECIFIC,
                       reinterpret_cast<CK_UTF8CHAR_PTR>(config.pin.data()), config.pin.size()),
          "C_Login (context)");
  }
}

void sign_init(session &t) { sign_init(t.m, t.s, t.keys.sign); }

void sign(benchmark::State &state) {
  session t;
  std::vector<CK_BYTE> in = text_buffer(mebibyte);
  CK_BYTE out[256];
  for (auto _ : state) {
    CK_ULONG len = sizeof out;
    sign_init(t);
    check(t.m.f->C_Sign(t.s, in.data(), in.size(), out, &len), "C_Sign");
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

void verify(benchmark::State &state) {
  session t;
  std::vector<CK_BYTE> in = text_buffer(mebibyte);
  CK_BYTE sig[256];
  CK_ULONG sig_len = sizeof sig;
  sign_init(t);
  check(t.m.f->C_Sign(t.s, in.data(), in.size(), sig, &sig_len), "C_Sign");
  CK_MECHANISM mech = the_profile().sign;
  for (auto _ : state) {
    check(t.m.f->C_VerifyInit(t.s, &mech, t.keys.verify), "C_VerifyInit");
    check(t.m.f->C_Verify(t.s, in.data(), in.size(), sig, sig_len), "C_Verify");
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

void open_close_session(benchmark::State &state) {
  module &m = the_module();
  for (auto _ : state) {
    CK_SESSION_HANDLE s;
    check(m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    check(m.f->C_CloseSession(s), "C_CloseSession");
  }
}

void initialize_finalize(benchmark::State &state) {
  module &m = the_module();
  drop_population();
  check(m.f->C_Finalize(nullptr), "C_Finalize");
  for (auto _ : state) {
    check(m.f->C_Initialize(nullptr), "C_Initialize");
    check(m.f->C_Finalize(nullptr), "C_Finalize");
  }
  check(m.f->C_Initialize(nullptr), "C_Initialize");
}

void load_unload(benchmark::State &state) {
  unload_module();  // else dlopen only counts a reference
  for (auto _ : state) {
    module m = load_module();
    check(m.f->C_Initialize(nullptr), "C_Initialize");
    check(m.f->C_Finalize(nullptr), "C_Finalize");
    dlclose(m.handle);
  }
}

// Diagnostic rows, outside the table: the load cycle and the empty object's again, with the
// minor page faults each iteration takes (getrusage), and a load without C_Initialize and
// C_Finalize, so that the module's own load shows apart from the token's work.
long minor_faults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

template <typename Cycle>
void counting_faults(benchmark::State &state, Cycle cycle) {
  unload_module();
  const long before = minor_faults();
  for (auto _ : state) cycle();
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - before),
                                                benchmark::Counter::kAvgIterations);
}

void diag_load_unload_faults(benchmark::State &state) {
  counting_faults(state, [] {
    module m = load_module();
    check(m.f->C_Initialize(nullptr), "C_Initialize");
    check(m.f->C_Finalize(nullptr), "C_Finalize");
    dlclose(m.handle);
  });
}

// The load cycle of a consumer that loads the module with RTLD_LAZY: only a module linked with
// -z now binds every import at load then.
void diag_load_unload_lazy(benchmark::State &state) {
  unload_module();
  for (auto _ : state) {
    module m = load_module(RTLD_LAZY);
    check(m.f->C_Initialize(nullptr), "C_Initialize");
    check(m.f->C_Finalize(nullptr), "C_Finalize");
    dlclose(m.handle);
  }
}

void diag_load_only(benchmark::State &state) {
  counting_faults(state, [] { dlclose(load_module().handle); });
}

void diag_dlopen_faults(benchmark::State &state) {
  counting_faults(state, [] {
    void *h = dlopen(VESSA_BENCH_EMPTY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) die(dlerror());
    dlclose(h);
  });
}

// A call that does little, so that its row shows what a wrapper in front of it costs.
void session_info(benchmark::State &state) {
  session t;
  CK_SESSION_INFO info;
  for (auto _ : state) check(t.m.f->C_GetSessionInfo(t.s, &info), "C_GetSessionInfo");
}

// The same behind VESSA_MOCK_TRACE, writing to /dev/null: building each line is the cost, not
// the disk. The setting is read at load, so the shared module is loaded again with it, and
// without it afterwards. Other modules ignore the variable.
// For the length of a row, with a run-time setting (on thread 0, which loads the module).
struct setting_scope {
  setting_scope(const benchmark::State &state, const std::string &setting) : state(state) {
    if (state.thread_index() == 0) setting_wanted = setting;
  }
  ~setting_scope() {
    if (state.thread_index() == 0) setting_wanted.clear();
  }
  setting_scope(const setting_scope &) = delete;
  setting_scope &operator=(const setting_scope &) = delete;
  const benchmark::State &state;
};

void session_info_traced(benchmark::State &state) {
  setting_scope with(state, "VESSA_MOCK_TRACE=/dev/null");
  session t;
  CK_SESSION_INFO info;
  for (auto _ : state) check(t.m.f->C_GetSessionInfo(t.s, &info), "C_GetSessionInfo");
}

// ---------------------------------------------------------------------------------------------
// Rows among N session objects. The objects are data objects labelled "object-NNNNNN"; one more,
// "needle-object", has a label of the same length, so a search compares bytes, not lengths. One
// population is kept while the rows at one N run.

constexpr char needle_label[] = "needle-object";
constexpr size_t label_length = sizeof needle_label - 1;

// "object-" and six digits of i.
void label_of(long i, char *out) {
  memcpy(out, "object-", 7);
  for (size_t d = label_length; d-- > 7; i /= 10) out[d] = static_cast<char>('0' + i % 10);
  out[label_length] = '\0';
}

struct population {
  explicit population(long n) : m(the_module()), s(open_session(m)), count(n) {
    for (long i = 0; i < n; i++) {
      char label[label_length + 1];
      label_of(i, label);
      objects.push_back(create(label));
    }
    needle = create(needle_label);
    order = objects;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  }
  ~population() { m.f->C_CloseSession(s); }

  CK_OBJECT_HANDLE create(const char *label) {
    CK_OBJECT_CLASS klass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                           {CKA_TOKEN, &no, 1},
                           {CKA_LABEL, const_cast<char *>(label), label_length}};
    CK_OBJECT_HANDLE h = 0;
    check(m.f->C_CreateObject(s, tmpl, 3, &h), "C_CreateObject");
    return h;
  }

  module &m;
  CK_SESSION_HANDLE s;
  long count;
  std::vector<CK_OBJECT_HANDLE> objects;  // in creation order
  std::vector<CK_OBJECT_HANDLE> order;    // the same, shuffled
  CK_OBJECT_HANDLE needle = 0;
};
population *current = nullptr;

population &populated(long n) {
  if (current != nullptr && current->count != n) drop_population();
  if (current == nullptr) current = new population(n);
  return *current;
}

void drop_population() {
  delete current;
  current = nullptr;
}

// Found handles are fetched 64 at a time until none are left.
CK_ULONG find_all(module &m, CK_SESSION_HANDLE s, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  CK_OBJECT_HANDLE found[64];
  CK_ULONG total = 0, got = 0;
  check(m.f->C_FindObjectsInit(s, tmpl, count), "C_FindObjectsInit");
  do {
    check(m.f->C_FindObjects(s, found, 64, &got), "C_FindObjects");
    total += got;
  } while (got > 0);
  check(m.f->C_FindObjectsFinal(s), "C_FindObjectsFinal");
  return total;
}

void find_by_label(benchmark::State &state) {
  population &p = populated(state.range(0));
  CK_ATTRIBUTE tmpl = {CKA_LABEL, const_cast<char *>(needle_label), label_length};
  for (auto _ : state) {
    if (find_all(p.m, p.s, &tmpl, 1) != 1) die("the needle was not found once");
  }
}

void find_all_objects(benchmark::State &state) {
  population &p = populated(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(find_all(p.m, p.s, nullptr, 0));
}

// Size, then value, as consumers ask. range(1): 0 walks the objects in handle order (as after a
// search), 1 in a shuffled order.
void get_label(benchmark::State &state) {
  population &p = populated(state.range(0));
  const std::vector<CK_OBJECT_HANDLE> &handles = state.range(1) ? p.order : p.objects;
  size_t i = 0;
  char label[64];
  for (auto _ : state) {
    const CK_OBJECT_HANDLE h = handles[i];
    if (++i == handles.size()) i = 0;
    CK_ATTRIBUTE attr = {CKA_LABEL, nullptr, 0};
    check(p.m.f->C_GetAttributeValue(p.s, h, &attr, 1), "C_GetAttributeValue (size)");
    attr.pValue = label;
    check(p.m.f->C_GetAttributeValue(p.s, h, &attr, 1), "C_GetAttributeValue");
    benchmark::DoNotOptimize(label);
  }
}

void create_destroy(benchmark::State &state) {
  population &p = populated(state.range(0));
  for (auto _ : state) {
    const CK_OBJECT_HANDLE h = p.create("created-label");
    check(p.m.f->C_DestroyObject(p.s, h), "C_DestroyObject");
  }
}

// Sets each object's label to the one it has, so the population stays as it was.
void set_label(benchmark::State &state) {
  population &p = populated(state.range(0));
  size_t i = 0;
  char label[label_length + 1];
  for (auto _ : state) {
    label_of(static_cast<long>(i), label);
    CK_ATTRIBUTE attr = {CKA_LABEL, label, label_length};
    check(p.m.f->C_SetAttributeValue(p.s, p.objects[i], &attr, 1), "C_SetAttributeValue");
    if (++i == p.objects.size()) i = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Floors.

void floor_memcpy(benchmark::State &state) {
  std::vector<CK_BYTE> in = text_buffer(mebibyte), out(mebibyte);
  for (auto _ : state) {
    memcpy(out.data(), in.data(), mebibyte);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

// A plain loop the compiler vectorises (this file builds with -O3).
__attribute__((noinline)) void upper(const CK_BYTE *in, CK_BYTE *out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const CK_BYTE c = in[i];
    out[i] = static_cast<CK_BYTE>(c - ((static_cast<CK_BYTE>(c - 'a') < 26) ? 32 : 0));
  }
}

void floor_upper(benchmark::State &state) {
  std::vector<CK_BYTE> in = text_buffer(mebibyte), out(mebibyte);
  for (auto _ : state) {
    upper(in.data(), out.data(), mebibyte);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

// The pattern once, then copies of what is written so far, each twice the last.
void floor_fill(benchmark::State &state) {
  std::vector<CK_BYTE> seed = text_buffer(static_cast<size_t>(state.range(0))), out(mebibyte);
  for (auto _ : state) {
    size_t done = std::min(seed.size(), mebibyte);
    memcpy(out.data(), seed.data(), done);
    while (done < mebibyte) {
      const size_t piece = std::min(done, mebibyte - done);
      memcpy(out.data() + done, out.data(), piece);
      done += piece;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * mebibyte);
}

void floor_dlopen(benchmark::State &state) {
  for (auto _ : state) {
    void *h = dlopen(VESSA_BENCH_EMPTY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) die(dlerror());
    dlclose(h);
  }
}

void floor_malloc(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

// One record per object, label inline: the least memory a search can touch.
struct flat_record {
  CK_OBJECT_HANDLE handle;
  CK_ULONG label_len;
  char label[16];
};

void floor_scan(benchmark::State &state) {
  const long n = state.range(0);
  std::vector<flat_record> records(static_cast<size_t>(n) + 1);
  for (long i = 0; i < n; i++) {
    records[i].handle = static_cast<CK_OBJECT_HANDLE>(i + 1000);
    records[i].label_len = label_length;
    label_of(i, records[i].label);
  }
  records[n] = {1, label_length, {}};
  memcpy(records[n].label, needle_label, label_length);
  for (auto _ : state) {
    CK_ULONG found = 0;
    for (const flat_record &r : records) {
      if (r.label_len == label_length && memcmp(r.label, needle_label, label_length) == 0) found++;
    }
    benchmark::DoNotOptimize(found);
  }
}

// ---------------------------------------------------------------------------------------------
// Rows on several threads, each thread on a session of its own: Google Benchmark runs the loop in
// every thread at once and, with real time, reports the time per call of all threads together,
// so that 1 / time is the total rate: N threads that never wait for each other give N times the
// rate of one, and waiting that costs more than the calls themselves gives less than one.
// Thread 0 (the benchmark's own thread) makes the module ready, logs the user in (the login is
// the token's, not the session's) and makes the objects all sessions read before the others open
// their sessions; it reads the process's CPU times when every thread's set-up is done and again
// when every thread has left the loop.

constexpr int thread_counts[] = {1, 2, 4, 8};
constexpr int max_threads = 8;  // the most in thread_counts: the floor's mutexes per thread
constexpr size_t kibibyte = 1 << 10;

rendezvous meeting;  // where the threads of one run wait for each other

void meet(const benchmark::State &state) { meeting.wait(state.threads()); }

struct process_times {
  double user = 0, kernel = 0;  // seconds of CPU, all threads of the process
  long switches = 0;            // voluntary and involuntary context switches
  std::chrono::steady_clock::time_point when;
};

process_times times_now() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  process_times t;
  t.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6;
  t.kernel = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
  t.switches = usage.ru_nvcsw + usage.ru_nivcsw;
  t.when = std::chrono::steady_clock::now();
  return t;
}

// The process over the timed loop, as counters of thread 0 (Google Benchmark sums the counters
// of a run's threads, and the others set none): "kernel", the kernel's share of the CPU time
// (waiting on a contended lock is spent in the futex calls); "cpus", CPU time over real time,
// below the thread count when threads sleep; "switches", context switches per call. Made after
// the thread's set-up, it waits for every thread's.
class loop_meter {
 public:
  explicit loop_meter(benchmark::State &state) : state_(state) {
    meet(state);
    if (state.thread_index() == 0) start_ = times_now();
  }

  // Right after the loop, which every thread has left once the loop of any has ended.
  void stop() {
    if (state_.thread_index() != 0) return;
    const process_times end = times_now();
    const double user = end.user - start_.user, kernel = end.kernel - start_.kernel;
    const double real = std::chrono::duration<double>(end.when - start_.when).count();
    state_.counters["kernel"] = user + kernel > 0 ? kernel / (user + kernel) : 0;
    state_.counters["cpus"] = real > 0 ? (user + kernel) / real : 0;
    state_.counters["switches"] = benchmark::Counter(
        static_cast<double>(end.switches - start_.switches), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State &state_;
  process_times start_;
};

// The objects every session sees, made ready by thread 0 for the run: for the mock its default
// objects (the "TEST LABEL" data object and the two public keys), for another module token data
// objects made for the run and destroyed after it.
struct shared_set {
  std::vector<CK_OBJECT_HANDLE> handles;  // whose labels are read, in turn
  std::string label;                      // matched by exactly one of them
  bool made = false;                      // made for the run: destroyed after it
} shared;

constexpr int made_shared_count = 5;  // as many as the mock's default objects

std::string shared_label(int i) { return "module_bench shared " + std::to_string(i); }

CK_OBJECT_HANDLE create_labelled(module &m, CK_SESSION_HANDLE s, const std::string &label,
                                 bool token) {
  CK_OBJECT_CLASS klass = CKO_DATA;
  CK_BBOOL on_token = token ? CK_TRUE : CK_FALSE, no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                         {CKA_TOKEN, &on_token, 1},
                         {CKA_PRIVATE, &no, 1},
                         {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  check(m.f->C_CreateObject(s, tmpl, 4, &h), "C_CreateObject");
  return h;
}

// Token objects of ours left by a run that was stopped go first, so that a label still matches
// one object. Only objects with the labels this benchmark gives are touched.
void destroy_labelled(module &m, CK_SESSION_HANDLE s, const std::string &label) {
  CK_ATTRIBUTE tmpl = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
  CK_OBJECT_HANDLE found[16];
  CK_ULONG got = 0;
  do {
    check(m.f->C_FindObjectsInit(s, &tmpl, 1), "C_FindObjectsInit");
    check(m.f->C_FindObjects(s, found, 16, &got), "C_FindObjects");
    check(m.f->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    for (CK_ULONG i = 0; i < got; i++) check(m.f->C_DestroyObject(s, found[i]), "C_DestroyObject");
  } while (got > 0);
}

void make_shared(module &m, CK_SESSION_HANDLE s) {
  shared = shared_set{};
  if (config.profile == "mock") {
    shared.handles = {2, 4, 6};
    shared.label = "TEST LABEL";
    return;
  }
  for (int i = 0; i < made_shared_count; i++) {
    destroy_labelled(m, s, shared_label(i));
    shared.handles.push_back(create_labelled(m, s, shared_label(i), true));
  }
  shared.label = shared_label(0);
  shared.made = true;
}

void drop_shared(module &m, CK_SESSION_HANDLE s) {
  if (shared.made) {
    for (CK_OBJECT_HANDLE h : shared.handles) check(m.f->C_DestroyObject(s, h), "C_DestroyObject");
  }
  shared = shared_set{};
}

// One thread's session for a threads row. Thread 0 opens its session and logs in, makes the
// shared objects when the row reads them, and then lets the others open theirs. The session
// closes at the end of the row, thread 0's after it destroyed the objects it made.
struct thread_session {
  thread_session(benchmark::State &state, bool reads_shared)
      : state(state), reads_shared(reads_shared) {
    if (state.thread_index() == 0) {
      m = &the_module(true);
      s = open_session(*m);
      if (reads_shared) make_shared(*m, s);
      meet(state);
    } else {
      meet(state);
      m = &loaded;
      s = open_unlogged_session(*m);
    }
  }
  ~thread_session() {
    if (state.thread_index() == 0 && reads_shared) drop_shared(*m, s);
    m->f->C_CloseSession(s);
  }
  thread_session(const thread_session &) = delete;
  thread_session &operator=(const thread_session &) = delete;

  benchmark::State &state;
  bool reads_shared;
  module *m = nullptr;
  CK_SESSION_HANDLE s = 0;
};

void threads_session_info(benchmark::State &state) {
  thread_session t(state, false);
  CK_SESSION_INFO info;
  loop_meter meter(state);
  for (auto _ : state) check(t.m->f->C_GetSessionInfo(t.s, &info), "C_GetSessionInfo");
  meter.stop();
}

void threads_encrypt(benchmark::State &state) {
  thread_session t(state, false);
  const key_pair keys = the_profile().keys(*t.m, t.s);
  std::vector<CK_BYTE> in = text_buffer(kibibyte), out(kibibyte + 64);
  CK_MECHANISM mech = the_profile().cipher;
  loop_meter meter(state);
  for (auto _ : state) {
    CK_ULONG len = out.size();
    check(t.m->f->C_EncryptInit(t.s, &mech, keys.encrypt), "C_EncryptInit");
    check(t.m->f->C_Encrypt(t.s, in.data(), in.size(), out.data(), &len), "C_Encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  meter.stop();
}

void threads_digest(benchmark::State &state) {
  thread_session t(state, false);
  std::vector<CK_BYTE> in = text_buffer(kibibyte);
  CK_BYTE out[128];
  CK_MECHANISM mech = the_profile().digest;
  loop_meter meter(state);
  for (auto _ : state) {
    CK_ULONG len = sizeof out;
    check(t.m->f->C_DigestInit(t.s, &mech), "C_DigestInit");
    check(t.m->f->C_Digest(t.s, in.data(), in.size(), out, &len), "C_Digest");
  }
  meter.stop();
}

// A short message; with the mock, SignInit, the context-specific login it wants, C_Sign.
void threads_sign(benchmark::State &state) {
  thread_session t(state, false);
  const key_pair keys = the_profile().keys(*t.m, t.s);
  std::vector<CK_BYTE> in = text_buffer(64);
  CK_BYTE out[256];
  loop_meter meter(state);
  for (auto _ : state) {
    CK_ULONG len = sizeof out;
    sign_init(*t.m, t.s, keys.sign);
    check(t.m->f->C_Sign(t.s, in.data(), in.size(), out, &len), "C_Sign");
  }
  meter.stop();
}

// The objects a thread reads: its own session objects, or the shared ones.
constexpr int own_object_count = 100;

struct thread_objects {
  std::vector<CK_OBJECT_HANDLE> handles;
  std::string label;  // matched by exactly one object the session sees
};

// "thread-T-object-NNN": every thread's labels differ, so a search in a module that shows a
// session the others' session objects too still matches one object.
thread_objects own_objects(thread_session &t) {
  thread_objects o;
  char label[40];
  for (int i = 0; i < own_object_count; i++) {
    snprintf(label, sizeof label, "thread-%d-object-%03d", t.state.thread_index(), i);
    o.handles.push_back(create_labelled(*t.m, t.s, label, false));
    if (i == own_object_count / 2) o.label = label;
  }
  return o;
}

thread_objects shared_objects() { return {shared.handles, shared.label}; }

// Size, then value, as consumers ask; the objects in turn.
void threads_get_label(benchmark::State &state, bool own) {
  thread_session t(state, !own);
  const thread_objects o = own ? own_objects(t) : shared_objects();
  size_t i = 0;
  char label[64];
  loop_meter meter(state);
  for (auto _ : state) {
    const CK_OBJECT_HANDLE h = o.handles[i];
    if (++i == o.handles.size()) i = 0;
    CK_ATTRIBUTE attr = {CKA_LABEL, nullptr, 0};
    check(t.m->f->C_GetAttributeValue(t.s, h, &attr, 1), "C_GetAttributeValue (size)");
    if (attr.ulValueLen > sizeof label) die("a label longer than the buffer");
    attr.pValue = label;
    check(t.m->f->C_GetAttributeValue(t.s, h, &attr, 1), "C_GetAttributeValue");
    benchmark::DoNotOptimize(label);
  }
  meter.stop();
}

void threads_find(benchmark::State &state, bool own) {
  thread_session t(state, !own);
  const thread_objects o = own ? own_objects(t) : shared_objects();
  CK_ATTRIBUTE tmpl = {CKA_LABEL, const_cast<char *>(o.label.data()), o.label.size()};
  loop_meter meter(state);
  for (auto _ : state) {
    if (find_all(*t.m, t.s, &tmpl, 1) != 1) die("the label was not found once");
  }
  meter.stop();
}

// Floors of the threads rows: one mutex that every thread takes around a counter, which bounds
// what a design with one lock gives, and a mutex for each thread, which bounds what a design in
// which threads share nothing gives. Each sits on a cache line of its own with its counter.
struct alignas(64) counted_mutex {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  unsigned long count = 0;
};
counted_mutex one_mutex;
counted_mutex thread_mutexes[max_threads];

void count_under(counted_mutex &m) {
  pthread_mutex_lock(&m.mutex);
  m.count++;
  pthread_mutex_unlock(&m.mutex);
}

void floor_one_mutex(benchmark::State &state) {
  loop_meter meter(state);
  for (auto _ : state) count_under(one_mutex);
  meter.stop();
}

void floor_mutex_per_thread(benchmark::State &state) {
  if (state.thread_index() >= max_threads) die("more threads than mutexes");
  counted_mutex &mine = thread_mutexes[state.thread_index()];
  loop_meter meter(state);
  for (auto _ : state) count_under(mine);
  meter.stop();
}

// ---------------------------------------------------------------------------------------------
// The threads rows again with a run-time setting of the mock, beside the rows without it: the
// events list with a script that never fires (its one entry names a call no row makes), and the
// standard calls. Each loads the module with its setting; the next row without one loads it
// again as it was.

const char events_setting[] = "VESSA_MOCK_EVENTS=remove@C_GetInfo#4000000000";
const char calls_setting[] = "VESSA_MOCK_CALLS=standard";

void threads_with(benchmark::State &state, const char *setting,
                  void (*row)(benchmark::State &state)) {
  setting_scope with(state, setting);
  row(state);
}

// With the standard calls, the road a binding takes: the length first, then the digest.
void threads_digest_query(benchmark::State &state) {
  thread_session t(state, false);
  std::vector<CK_BYTE> in = text_buffer(kibibyte);
  CK_BYTE out[128];
  CK_MECHANISM mech = the_profile().digest;
  loop_meter meter(state);
  for (auto _ : state) {
    CK_ULONG len = 0;
    check(t.m->f->C_DigestInit(t.s, &mech), "C_DigestInit");
    check(t.m->f->C_Digest(t.s, in.data(), in.size(), nullptr, &len), "C_Digest (length)");
    check(t.m->f->C_Digest(t.s, in.data(), in.size(), out, &len), "C_Digest");
  }
  meter.stop();
}

// The trace to a regular file, one line per C_GetSessionInfo, beside its floor: write() of the
// same line to a file of the same kind, opened as the trace opens its file, in the same
// directory (a scratch directory under $TMPDIR or /tmp, removed at the end). Every thread writes
// to the one file, as a traced module's threads do.
struct scratch_files {
  std::string dir;
  std::vector<std::string> made;

  std::string path(const char *name) {
    if (dir.empty()) {
      const char *tmp = getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/module_bench-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
      dir = pattern;
    }
    std::string file = dir + "/" + name;
    if (std::find(made.begin(), made.end(), file) == made.end()) made.push_back(file);
    return file;
  }
  ~scratch_files() {
    for (const std::string &file : made) unlink(file.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
} scratch;

// The first line a traced module wrote to path that starts with start.
std::string line_starting(const std::string &path, const char *start) {
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) die("the trace file cannot be read");
  std::string text;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  fclose(file);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    if (text.compare(at, strlen(start), start) == 0) return text.substr(at, end + 1 - at);
    at = end + 1;
  }
  die("no such line in the trace file");
}

void threads_traced_session_info(benchmark::State &state) {
  const std::string path = scratch.path("trace.log");
  setting_scope with(state, "VESSA_MOCK_TRACE=" + path);
  thread_session t(state, false);
  if (state.thread_index() == 0 && truncate(path.c_str(), 0) != 0) die("truncate");
  CK_SESSION_INFO info;
  loop_meter meter(state);
  for (auto _ : state) check(t.m->f->C_GetSessionInfo(t.s, &info), "C_GetSessionInfo");
  meter.stop();
}

// The line a traced C_GetSessionInfo writes, made by the module itself once.
const std::string &session_info_line() {
  static const std::string line = [] {
    const std::string path = scratch.path("sample.log");
    setting_wanted = "VESSA_MOCK_TRACE=" + path;
    {
      session t;
      CK_SESSION_INFO info;
      check(t.m.f->C_GetSessionInfo(t.s, &info), "C_GetSessionInfo");
    }
    unload_module();
    setting_wanted.clear();
    return line_starting(path, "C_GetSessionInfo(");
  }();
  return line;
}

int write_line_fd = -1;

void floor_write_line(benchmark::State &state) {
  const std::string *line = nullptr;
  if (state.thread_index() == 0) {
    line = &session_info_line();
    const std::string path = scratch.path("floor.log");
    if (write_line_fd < 0)
      write_line_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (write_line_fd < 0 || ftruncate(write_line_fd, 0) != 0) die("the floor's file");
  }
  loop_meter meter(state);  // every thread waits here for thread 0's line and file
  if (line == nullptr) line = &session_info_line();
  for (auto _ : state) {
    if (write(write_line_fd, line->data(), line->size()) != static_cast<ssize_t>(line->size()))
      die("write");
  }
  meter.stop();
  if (state.thread_index() == 0) state.counters["line"] = static_cast<double>(line->size());
}

void on_threads(benchmark::internal::Benchmark *b) {
  for (int n : thread_counts) b->Threads(n);
  b->UseRealTime();
}

// ---------------------------------------------------------------------------------------------

void register_rows() {
  using benchmark::RegisterBenchmark;
  if (config.floors && config.other_floors) {
    RegisterBenchmark("floor/memcpy", floor_memcpy);
    RegisterBenchmark("floor/upper", floor_upper);
    for (long seed : {1, 6, 7, 64}) RegisterBenchmark("floor/fill", floor_fill)->Arg(seed);
    RegisterBenchmark("floor/dlopen", floor_dlopen);
    RegisterBenchmark("floor/malloc", floor_malloc)->Arg(32)->Arg(400);
    for (long n : object_counts) RegisterBenchmark("floor/scan", floor_scan)->Arg(n);
  }
  if (config.floors) {
    RegisterBenchmark("floor/one_mutex", floor_one_mutex)->Apply(on_threads);
    RegisterBenchmark("floor/mutex_per_thread", floor_mutex_per_thread)->Apply(on_threads);
  }
  // The load rows unload the shared module, so they come first.
  RegisterBenchmark("load_unload", load_unload);
  RegisterBenchmark("diag/load_unload_faults", diag_load_unload_faults);
  RegisterBenchmark("diag/load_unload_lazy", diag_load_unload_lazy);
  RegisterBenchmark("diag/load_only", diag_load_only);
  if (config.floors && config.other_floors)
    RegisterBenchmark("diag/dlopen_faults", diag_dlopen_faults);
  RegisterBenchmark("initialize_finalize", initialize_finalize);
  RegisterBenchmark("session_info/traced", session_info_traced);
  RegisterBenchmark("session_info", session_info);
  RegisterBenchmark("open_close_session", open_close_session);
  RegisterBenchmark("encrypt", encrypt);
  RegisterBenchmark("decrypt", decrypt);
  for (long seed : {0, 1, 7, 64}) RegisterBenchmark("random", random_data)->Arg(seed);
  RegisterBenchmark("digest", digest);
  RegisterBenchmark("sign", sign);
  RegisterBenchmark("verify", verify);
  for (long n : object_counts) {
    RegisterBenchmark("find_label", find_by_label)->Arg(n);
    RegisterBenchmark("find_all", find_all_objects)->Arg(n);
    RegisterBenchmark("get_label", get_label)->Args({n, 0});
    RegisterBenchmark("get_label", get_label)->Args({n, 1});
    RegisterBenchmark("create_destroy", create_destroy)->Arg(n);
    RegisterBenchmark("set_label", set_label)->Arg(n);
  }
  RegisterBenchmark("threads/session_info", threads_session_info)->Apply(on_threads);
  RegisterBenchmark("threads/encrypt_1k", threads_encrypt)->Apply(on_threads);
  RegisterBenchmark("threads/digest_1k", threads_digest)->Apply(on_threads);
  RegisterBenchmark("threads/sign", threads_sign)->Apply(on_threads);
  RegisterBenchmark("threads/get_label_own", threads_get_label, true)->Apply(on_threads);
  RegisterBenchmark("threads/get_label_shared", threads_get_label, false)->Apply(on_threads);
  RegisterBenchmark("threads/find_own", threads_find, true)->Apply(on_threads);
  RegisterBenchmark("threads/find_shared", threads_find, false)->Apply(on_threads);
  if (config.profile != "mock") return;  // the settings are the mock's
  if (config.floors) RegisterBenchmark("floor/write_line", floor_write_line)->Apply(on_threads);
  const struct {
    const char *name;
    const char *setting;
    void (*row)(benchmark::State &);
  } with_settings[] = {
      {"threads/events/session_info", events_setting, threads_session_info},
      {"threads/events/digest_1k", events_setting, threads_digest},
      {"threads/events/sign", events_setting, threads_sign},
      {"threads/calls/session_info", calls_setting, threads_session_info},
      {"threads/calls/digest_1k", calls_setting, threads_digest},
      {"threads/calls/sign", calls_setting, threads_sign},
      {"threads/calls/digest_query_1k", calls_setting, threads_digest_query},
  };
  for (const auto &row : with_settings)
    RegisterBenchmark(row.name, threads_with, row.setting, row.row)->Apply(on_threads);
  RegisterBenchmark("threads/trace/session_info", threads_traced_session_info)->Apply(on_threads);
}

bool take_flag(const char *arg, const char *name, std::string *value) {
  const size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

void from_environment(const char *name, std::string *value) {
  if (const char *v = getenv(name); v != nullptr && *v != '\0') *value = v;
}

}  // namespace

int main(int argc, char **argv) {
  std::string slot, floors;
  from_environment("BENCH_MODULE", &config.module);
  from_environment("BENCH_TOKEN", &config.token);
  from_environment("BENCH_SLOT", &slot);
  from_environment("BENCH_PIN", &config.pin);
  from_environment("BENCH_PROFILE", &config.profile);
  std::vector<char *> rest = {argv[0]};
  for (int i = 1; i < argc; i++) {
    if (take_flag(argv[i], "--module", &config.module) ||
        take_flag(argv[i], "--token", &config.token) || take_flag(argv[i], "--slot", &slot) ||
        take_flag(argv[i], "--pin", &config.pin) ||
        take_flag(argv[i], "--profile", &config.profile) || take_flag(argv[i], "--floors", &floors))
      continue;
    if (strcmp(argv[i], "--no-floors") == 0) {
      config.floors = false;
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (config.module.empty()) config.module = VESSA_MODULE_PATH;
  if (!slot.empty()) {
    config.slot = strtoul(slot.c_str(), nullptr, 0);
    config.have_slot = true;
  } else if (config.token.empty()) {
    config.slot = 52;  // the mock token's slot
    config.have_slot = true;
  }
  if (config.pin.empty()) config.pin = "plum";
  if (floors == "threads") {
    config.other_floors = false;
  } else if (!floors.empty()) {
    die("--floors takes only threads");
  }
  the_profile();  // an unknown profile stops here

  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  register_rows();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unload_module();
  return 0;
}
