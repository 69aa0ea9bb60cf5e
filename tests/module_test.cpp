// The loadable module as a consumer meets it: its file, its one export, its run-time needs, the
// function list it hands out and the slot list that changes from call to call.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace {

// Slot lists as a consumer fetches them: a size query, then a fill.
std::vector<CK_SLOT_ID> fetch(CK_FUNCTION_LIST *f, CK_BBOOL token_present = CK_TRUE) {
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_GetSlotList(token_present, nullptr, &count), CKR_OK);
  std::vector<CK_SLOT_ID> slots(count);
  EXPECT_EQ(f->C_GetSlotList(token_present, slots.data(), &count), CKR_OK);
  slots.resize(count);
  return slots;
}

using slots = std::vector<CK_SLOT_ID>;

}  // namespace

// A consumer that initialises, works, finalises and unloads, again and again, must not leave
// memory behind: the token keeps some (its unchanged default objects) past C_Finalize for the
// next C_Initialize, and frees it when the module is unloaded. A private copy of the module, so
// that dlclose really unloads it (glibc); what it left behind is unreachable from then on, which
// the sanitizer build's leak check and the valgrind run report at exit.
TEST(Module, FinalizeAndUnloadLeaveNothingBehind) {
  const module_copy copy;
  ASSERT_FALSE(copy.path.empty());
  for (int load = 0; load < 3; load++) {
    SCOPED_TRACE(load);
    void *handle = dlopen(copy.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST *f = nullptr;
    ASSERT_EQ(get(&f), CKR_OK);
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
      CK_SESSION_HANDLE s = 0;
      ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
      ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
      ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
      ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
    EXPECT_EQ(dlclose(handle), 0);
  }
}

TEST(Module, FileIsNamedWithoutLibPrefix) {
  std::string path = VESSA_MODULE_PATH;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "mock-module-ep8.so");
}

TEST(Module, ExportsOnlyGetFunctionList) {
  std::string table = run_output("readelf --dyn-syms -W " + quoted(VESSA_MODULE_PATH)).out;
  ASSERT_NE(table.find("Symbol table"), std::string::npos) << table;
  std::set<std::string> defined;
  for (const std::string &line : lines_of(table)) {
    char num[32], value[32], type[32], bind[32], vis[32], ndx[32], name[512];
    long size;
    if (sscanf(line.c_str(), "%31s %31s %ld %31s %31s %31s %31s %511s", num, value, &size, type,
               bind, vis, ndx, name) != 8)
      continue;
    std::string b = bind, n = ndx;
    if ((b == "GLOBAL" || b == "WEAK") && n != "UND") {
      std::string symbol = name;
      defined.insert(symbol.substr(0, symbol.find('@')));
    }
  }
  EXPECT_EQ(defined, std::set<std::string>{"C_GetFunctionList"});

  loaded_module m;
  for (const char *hidden : {"mock_C_OpenSession", "mock_module", "mock_module_no_slots",
                             "override_get_slot_list", "vessa_dict_new", "memdup"}) {
    EXPECT_EQ(dlsym(m.handle, hidden), nullptr) << hidden;
  }
}

// Names the C start files refer to weakly and nothing in the process defines are searched for
// in every object at every load; the module binds them itself.
TEST(Module, LeavesNoStartFileNameToTheLoader) {
  std::string table = run_output("readelf --dyn-syms -W " + quoted(VESSA_MODULE_PATH)).out;
  ASSERT_NE(table.find("Symbol table"), std::string::npos) << table;
  for (const char *name :
       {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable"}) {
    EXPECT_EQ(table.find(name), std::string::npos) << name;
  }
}

TEST(Module, NeedsOnlyTheCLibrary) {
  std::vector<std::string> needed;
  for (const std::string &line :
       lines_of(run_output("readelf -d " + quoted(VESSA_MODULE_PATH)).out)) {
    size_t open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    size_t from = line.find('[', open), to = line.find(']', open);
    std::string library = line.substr(from + 1, to - from - 1);
#ifdef VESSA_SANITIZED
    // A sanitizer build adds the sanitizer runtimes, and nothing else.
    if (library.starts_with("libasan.so") || library.starts_with("libubsan.so")) continue;
#endif
    needed.push_back(library);
  }
  // The C library's soname: libc.so.6 with glibc, libc.so with musl.
  ASSERT_EQ(needed.size(), 1u) << ::testing::PrintToString(needed);
  EXPECT_TRUE(needed[0] == "libc.so.6" || needed[0] == "libc.so") << needed[0];
}

// Writable data that ends within the page holding the last bytes read from the file needs no
// mapping of its own: a larger .bss costs each load an anonymous mapping and a fault for each
// page first read and then written. Settings' tables come from the heap instead.
TEST(Module, WritableDataFitsTheLastFilePage) {
#ifdef VESSA_SANITIZED
  GTEST_SKIP() << "a sanitizer build's data carries the sanitizer's red zones";
#endif
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  int writable = 0;
  for (const std::string &line :
       lines_of(run_output("readelf -lW " + quoted(VESSA_MODULE_PATH)).out)) {
    char type[32], flags[8] = "";
    unsigned long offset, vaddr, paddr, file_size, memory_size;
    if (sscanf(line.c_str(), " %31s %lx %lx %lx %lx %lx %7s", type, &offset, &vaddr, &paddr,
               &file_size, &memory_size, flags) != 7 ||
        strcmp(type, "LOAD") != 0 || strcmp(flags, "RW") != 0)
      continue;
    writable++;
    const unsigned long file_end = vaddr + file_size, end = vaddr + memory_size;
    EXPECT_EQ((end + page - 1) / page, (file_end + page - 1) / page)
        << std::hex << "data to 0x" << file_end << ", zero-filled to 0x" << end;
  }
  EXPECT_EQ(writable, 1);
}

TEST(Module, HandsOutOneListOfVersion240) {
  loaded_module m;
  ASSERT_NE(m.list, nullptr);
  EXPECT_EQ(m.list->version.major, 2);
  EXPECT_EQ(m.list->version.minor, 40);
  CK_FUNCTION_LIST *again = nullptr;
  EXPECT_EQ(m.get_function_list(&again), CKR_OK);
  EXPECT_EQ(again, m.list);
  CK_FUNCTION_LIST *through_slot = nullptr;
  EXPECT_EQ(m.list->C_GetFunctionList(&through_slot), CKR_OK);
  EXPECT_EQ(through_slot, m.list);
  EXPECT_EQ(reinterpret_cast<void *>(m.list->C_GetFunctionList),
            dlsym(m.handle, "C_GetFunctionList"));
}

// Another module loaded RTLD_GLOBAL first (a proxy, say) defines C_GetFunctionList too, ahead of
// ours in the process's global scope: the list's slot still names our own entry point.
TEST(Module, ListNamesItsOwnEntryPointBesideAGlobalOne) {
  in_fresh_process([] {
    void *other = dlopen(VESSA_NO_SLOTS_MODULE_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(other, nullptr) << dlerror();
    void *theirs = dlsym(other, "C_GetFunctionList");
    loaded_module m;
    ASSERT_NE(m.list, nullptr);
    void *ours = dlsym(m.handle, "C_GetFunctionList");
    ASSERT_NE(ours, theirs);
    EXPECT_EQ(reinterpret_cast<void *>(m.list->C_GetFunctionList), ours);
    CK_FUNCTION_LIST *again = nullptr;
    EXPECT_EQ(m.list->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, m.list);
  });
}

TEST(Module, NullArgumentStillPatchesTheList) {
  in_fresh_process([] {
    void *handle = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
    stderr_capture err;
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST *list = nullptr;
    ASSERT_EQ(get(&list), CKR_OK);
    EXPECT_EQ(reinterpret_cast<void *>(list->C_GetFunctionList), reinterpret_cast<void *>(get));
    EXPECT_EQ(fetch(list), (slots{2, 1}));  // the changing list is in place
    EXPECT_EQ(err.text(), "");
  });
}

// Every slot answers, before C_Initialize and while initialised, even when given nothing but
// nulls and zeros: a buggy consumer gets a return code, never a crash.
TEST(Module, EverySlotIsCallableWithNullArguments) {
  ASSERT_EQ(std::size(every_slot), 68u);
  int status = child_status([] {
    loaded_module m;
    ASSERT_NE(m.list, nullptr);
    CK_FUNCTION_LIST *f = m.list;
    stderr_capture err;  // the refusals report; only the answers matter here
    for (bool initialised : {false, true}) {
      if (initialised) {
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
      }
      for (const slot_call &slot : every_slot) {
        std::string name = slot.name;
        if (name == "C_Initialize" || name == "C_Finalize") continue;
        SCOPED_TRACE(name);
        void *entry = reinterpret_cast<void **>(&f->C_Initialize)[&slot - every_slot];
        ASSERT_NE(entry, nullptr);
        EXPECT_NE(slot.call(f), CKR_OK);
      }
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(SlotList, ChangesFromCallToCallInAFreshModule) {
  in_fresh_process([] {
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fetch(f), (slots{2, 1}));
    EXPECT_EQ(fetch(f, CK_FALSE), (slots{2}));
    EXPECT_EQ(fetch(f), (slots{3, 2}));
    EXPECT_EQ(fetch(f, CK_FALSE), (slots{3}));
    EXPECT_EQ(fetch(f, CK_FALSE), (slots{4, 3}));
    EXPECT_EQ(fetch(f), (slots{4}));
  });
}

TEST(SlotList, OnlyAWrittenListAdvancesTheSequence) {
  in_fresh_process([] {
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    stderr_capture err;
    CK_ULONG count = 99;
    for (int i = 0; i < 3; i++) {
      count = 99;
      EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
      EXPECT_EQ(count, 2u);
    }
    CK_SLOT_ID buffer[4] = {7, 7, 7, 7};
    count = 1;  // two slots are due
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, buffer, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 7u);
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, buffer, nullptr), CKR_ARGUMENTS_BAD);

    count = 4;  // a larger buffer gets only the answer
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, buffer, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[0], 2u);
    EXPECT_EQ(buffer[1], 1u);
    EXPECT_EQ(buffer[2], 7u);

    count = 0;  // one slot is due
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, buffer, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 0u);
    count = 4;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, buffer, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 2u);
    EXPECT_EQ(buffer[1], 1u);   // untouched
    EXPECT_EQ(err.text(), "");  // the changing list reports nothing
  });
}

TEST(SlotList, FiftyFirstPairHoldsTheTokenSlot) {
  in_fresh_process([] {
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    for (CK_SLOT_ID k = 1; k <= 50; k++) {
      ASSERT_EQ(fetch(f), (slots{k + 1, k}));
      ASSERT_EQ(fetch(f), (slots{k + 1}));
    }
    slots pair = fetch(f);
    EXPECT_EQ(pair, (slots{52, 51}));
    CK_SLOT_INFO info;
    EXPECT_EQ(f->C_GetSlotInfo(pair[0], &info), CKR_OK);
    EXPECT_EQ(f->C_GetSlotInfo(pair[1], &info), CKR_SLOT_ID_INVALID);
  });
}

// Consumers that load the module from several threads at once all get the fully patched list.
TEST(Threads, FirstCallsFromManyThreadsSeeTheWholeList) {
  in_fresh_process([] {
    void *handle = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
    constexpr int kThreads = 16;
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, kThreads);
    std::vector<CK_FUNCTION_LIST *> lists(kThreads);
    std::vector<std::vector<CK_SLOT_ID>> first(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        pthread_barrier_wait(&start);
        CK_FUNCTION_LIST *list = nullptr;
        if (get(&list) != CKR_OK) return;
        lists[t] = list;
        CK_SLOT_ID buffer[2] = {0, 0};
        CK_ULONG count = 2;  // room for either answer
        if (list->C_GetSlotList(CK_TRUE, buffer, &count) == CKR_OK)
          first[t].assign(buffer, buffer + count);
      });
    }
    for (std::thread &t : threads) t.join();
    pthread_barrier_destroy(&start);
    std::set<std::vector<CK_SLOT_ID>> answers;
    for (int t = 0; t < kThreads; t++) {
      ASSERT_EQ(lists[t], lists[0]);
      EXPECT_EQ(reinterpret_cast<void *>(lists[t]->C_GetFunctionList),
                reinterpret_cast<void *>(get));
      answers.insert(first[t]);
    }
    // Sixteen listings in some order: exactly the first sixteen answers of the sequence.
    std::set<std::vector<CK_SLOT_ID>> expected;
    for (CK_SLOT_ID k = 1; k <= kThreads / 2; k++) {
      expected.insert({k + 1, k});
      expected.insert({k + 1});
    }
    EXPECT_EQ(answers, expected);
  });
}

TEST(Threads, ConcurrentListingsNeverTearTheSequence) {
  in_fresh_process([] {
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::vector<std::vector<CK_SLOT_ID>>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          CK_SLOT_ID buffer[2];
          CK_ULONG count = 2;
          if (f->C_GetSlotList(CK_FALSE, buffer, &count) == CKR_OK)
            seen[t].emplace_back(buffer, buffer + count);
        }
      });
    }
    for (std::thread &t : threads) t.join();
    std::multiset<std::vector<CK_SLOT_ID>> answers;
    for (auto &list : seen) answers.insert(list.begin(), list.end());
    std::multiset<std::vector<CK_SLOT_ID>> expected;
    for (CK_SLOT_ID k = 1; k <= kThreads * kEach / 2; k++) {
      expected.insert({k + 1, k});
      expected.insert({k + 1});
    }
    EXPECT_EQ(answers, expected);
  });
}
