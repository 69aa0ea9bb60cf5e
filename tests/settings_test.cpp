// The loadable module's run-time settings as a consumer meets them: each variable is set before
// a fresh process loads the module, and what the list answers and what standard error (or the
// trace file) holds are compared whole.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using slots = std::vector<CK_SLOT_ID>;
using lines = std::vector<std::string>;

// The lines, each ended by a newline, as the trace writes them.
std::string text_of(const lines &all) {
  std::string out;
  for (const std::string &line : all) out += line + "\n";
  return out;
}

// A scratch file name beside the test binary's working directory, removed at scope exit.
struct scratch_file {
  scratch_file() {
    char name[] = "/tmp/vessa-settings-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path = name;
  }
  ~scratch_file() { unlink(path.c_str()); }
  std::string path;
};

// Sets the three variables (null: unset) for the process that loads the module next.
void set_settings(const char *slots, const char *trace, const char *fail) {
  for (auto [name, value] :
       {std::pair{"VESSA_MOCK_SLOTS", slots}, std::pair{"VESSA_MOCK_TRACE", trace},
        std::pair{"VESSA_MOCK_FAIL", fail}}) {
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
}

slots fetch(CK_FUNCTION_LIST *f, CK_BBOOL token_present) {
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_GetSlotList(token_present, nullptr, &count), CKR_OK);
  slots found(count);
  EXPECT_EQ(f->C_GetSlotList(token_present, found.data(), &count), CKR_OK);
  found.resize(count);
  return found;
}

CK_RV (*get_function_list_of(void *handle))(CK_FUNCTION_LIST_PTR_PTR) {
  return reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
}

}  // namespace

TEST(FixedSlots, AnswerTheTokensOwnListOnEveryCall) {
  in_fresh_process([] {
    set_settings("fixed", nullptr, nullptr);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    stderr_capture err;
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(fetch(f, CK_FALSE), (slots{52, 134}));
      EXPECT_EQ(fetch(f, CK_TRUE), (slots{52}));
    }
    // A list one short learns the count it needs and is left alone.
    CK_SLOT_ID one[2] = {7, 7};
    CK_ULONG count = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, one, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(one[0], 7u);
    // A list with room to spare says how much it used.
    CK_SLOT_ID room[4] = {};
    count = 4;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, room, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(room[0], 52u);
    EXPECT_EQ(err.text(), "");
    // No count is refused as the token refuses it.
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(err.text(), "vessa: 'count' not true at mock_C_GetSlotList\n");
    // The token behind the list is the usual one.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_EQ(f->C_GetTokenInfo(fetch(f, CK_TRUE)[0], &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.label), 10), "TEST LABEL");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

TEST(FixedSlots, ChangingAndEmptyValuesKeepTheChangingList) {
  for (const char *value : {"changing", ""}) {
    SCOPED_TRACE(value);
    in_fresh_process([value] {
      set_settings(value, "", "");
      loaded_module m;
      ASSERT_NE(m.list, nullptr);
      stderr_capture err;
      EXPECT_EQ(fetch(m.list, CK_TRUE), (slots{2, 1}));
      EXPECT_EQ(fetch(m.list, CK_TRUE), (slots{2}));
      // No wrapping list: the list's own slot is the exported function.
      EXPECT_EQ(reinterpret_cast<void *>(m.list->C_GetFunctionList),
                dlsym(m.handle, "C_GetFunctionList"));
      EXPECT_EQ(err.text(), "");
    });
  }
}

namespace {

// A consumer's usual road, each step's answer checked as it goes.
void walk(CK_FUNCTION_LIST *f) {
  CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
  ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
  CK_INFO info;
  EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(fetch(f, CK_TRUE), (slots{52}));
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_UTF8CHAR pin[] = {'p', 'l', 'u', 'm'};
  EXPECT_EQ(f->C_Login(session, CKU_USER, pin, 4), CKR_OK);
  char label[] = "TEST LABEL";
  CK_ATTRIBUTE search[] = {{CKA_LABEL, label, 10}};
  EXPECT_EQ(f->C_FindObjectsInit(session, search, 1), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_FindObjects(session, found, 4, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
  CK_ATTRIBUTE read[] = {{CKA_LABEL, nullptr, 0}};
  EXPECT_EQ(f->C_GetAttributeValue(session, 2, read, 1), CKR_OK);
  char value[16];
  read[0].pValue = value;
  EXPECT_EQ(f->C_GetAttributeValue(session, 2, read, 1), CKR_OK);
  CK_ATTRIBUTE missing[] = {{CKA_KEY_TYPE, nullptr, 0}};
  EXPECT_EQ(f->C_GetAttributeValue(session, 2, missing, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  CK_MECHANISM capitalize = {CKM_MOCK_CAPITALIZE, nullptr, 0};
  EXPECT_EQ(f->C_EncryptInit(session, &capitalize, 4), CKR_OK);
  CK_BYTE plain[] = {'p', 'l', 'u', 'm', 's'}, out[8];
  CK_ULONG out_length = 2;
  EXPECT_EQ(f->C_Encrypt(session, plain, 5, out, &out_length), CKR_BUFFER_TOO_SMALL);
  out_length = sizeof out;
  EXPECT_EQ(f->C_Encrypt(session, plain, 5, out, &out_length), CKR_OK);
  CK_BYTE random[6];
  EXPECT_EQ(f->C_GenerateRandom(session, random, 6), CKR_OK);
  CK_SESSION_INFO session_info;
  EXPECT_EQ(f->C_GetSessionInfo(session, &session_info), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(f->C_GetSessionInfo(session, &session_info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

TEST(Trace, WritesOneLinePerCallWithArgumentsAndCode) {
  in_fresh_process([] {
    set_settings("fixed", "stderr", nullptr);
    stderr_capture err;
    loaded_module m;
    ASSERT_NE(m.list, nullptr);
    walk(m.list);
    // The list's own slot hands out the tracing list again, and says so.
    CK_FUNCTION_LIST *again = nullptr;
    EXPECT_EQ(m.list->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, m.list);
    EXPECT_EQ(m.list->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(
        err.text(),
        text_of({
            "C_GetFunctionList(&(list)) = CKR_OK",
            "C_Initialize({ NULL, NULL, NULL, NULL, 0x2, NULL }) = CKR_OK",
            "C_GetInfo({ 2.40, \"MOCK MANUFACTURER\", 0x0, \"MOCK LIBRARY\", 45.145 }) = CKR_OK",
            "C_GetSlotList(CK_TRUE, NULL, &1) = CKR_OK",
            "C_GetSlotList(CK_TRUE, [ 52 ], &1) = CKR_OK",
            "C_OpenSession(52, 0x4, NULL, NULL, &101) = CKR_OK",
            "C_Login(101, CKU_USER, (4 bytes), 4) = CKR_OK",
            "C_FindObjectsInit(101, [ { CKA_LABEL = (10) \"TEST LABEL\" } ], 1) = CKR_OK",
            "C_FindObjects(101, [ 2 ], 4, &1) = CKR_OK",
            "C_FindObjectsFinal(101) = CKR_OK",
            "C_GetAttributeValue(101, 2, [ { CKA_LABEL = (10) NULL } ], 1) = CKR_OK",
            "C_GetAttributeValue(101, 2, [ { CKA_LABEL = (10) \"TEST LABEL\" } ], 1) = CKR_OK",
            "C_GetAttributeValue(101, 2, [ CKA_KEY_TYPE (-1) ], 1) = CKR_ATTRIBUTE_TYPE_INVALID",
            "C_EncryptInit(101, { CKM_MOCK_CAPITALIZE, NULL, 0 }, 4) = CKR_OK",
            "C_Encrypt(101, (5 bytes), 5, (room for 2 bytes), &5) = CKR_BUFFER_TOO_SMALL",
            "C_Encrypt(101, (5 bytes), 5, (5 bytes), &5) = CKR_OK",
            "C_GenerateRandom(101, (6 bytes), 6) = CKR_OK",
            "C_GetSessionInfo(101, { 52, CKS_RO_USER_FUNCTIONS, 0x4, 1414 }) = CKR_OK",
            "C_CloseSession(101) = CKR_OK",
            "C_GetSessionInfo(101, &?) = CKR_SESSION_HANDLE_INVALID",
            "C_Finalize(NULL) = CKR_OK",
            "C_GetFunctionList(&(list)) = CKR_OK",
            "C_GetFunctionList(NULL) = CKR_ARGUMENTS_BAD",
        }));
  });
}

// A template's value shows where the template's class lets it, wherever CKA_CLASS stands: a
// certificate's CKA_VALUE, not a key's or a data object's.
TEST(Trace, ATemplateShowsAValueAsItsClassLetsIt) {
  in_fresh_process([] {
    set_settings("fixed", "stderr", nullptr);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    char value[] = "ab";
    for (CK_OBJECT_CLASS klass : {CKO_CERTIFICATE, CKO_SECRET_KEY}) {
      CK_ATTRIBUTE search[] = {{CKA_VALUE, value, 2}, {CKA_CLASS, &klass, sizeof klass}};
      stderr_capture err;
      EXPECT_EQ(f->C_FindObjectsInit(session, search, 2), CKR_OK);
      EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
      const std::string shown = klass == CKO_CERTIFICATE ? "(2) \"ab\"" : "(2) NOT-PRINTED";
      EXPECT_EQ(err.text().substr(0, err.text().find('\n')),
                "C_FindObjectsInit(101, [ { CKA_VALUE = " + shown + " }, { CKA_CLASS = " +
                    (klass == CKO_CERTIFICATE ? "CKO_CERTIFICATE" : "CKO_SECRET_KEY") +
                    " } ], 2) = CKR_OK");
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

namespace {}  // namespace

// Every slot of the tracing list calls its own function and writes one line naming it, with
// the code the caller got.
TEST(Trace, EverySlotWritesItsOwnLine) {
  in_fresh_process([] {
    scratch_file trace;
    set_settings(nullptr, trace.path.c_str(), nullptr);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    stderr_capture err;  // the token's refusals of null arguments
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::string want = "C_GetFunctionList(&(list)) = CKR_OK\nC_Initialize(NULL) = CKR_OK\n";
    for (const slot_call &slot : every_slot) {
      if (strcmp(slot.name, "C_Initialize") == 0 || strcmp(slot.name, "C_Finalize") == 0) continue;
      const CK_RV rv = slot.call(f);
      const std::string got = lines_of(read_file(trace.path)).back();
      EXPECT_EQ(got.substr(0, strlen(slot.name) + 1), std::string(slot.name) + "(");
      EXPECT_EQ(got.substr(got.rfind(") = ") + 4), rv_name(rv)) << got;
      EXPECT_EQ(got.find('?'), std::string::npos) << got;
      want += got + "\n";
    }
    EXPECT_EQ(read_file(trace.path), want);  // one line per call, no more
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

// The outputs and inputs the walk above does not meet, one call each.
TEST(Trace, ShowsEachKindOfArgument) {
  in_fresh_process([] {
    set_settings("fixed", "stderr", nullptr);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    stderr_capture err;
    CK_SLOT_INFO slot_info;
    f->C_GetSlotInfo(134, &slot_info);
    CK_TOKEN_INFO token_info;
    f->C_GetTokenInfo(52, &token_info);
    f->C_GetTokenInfo(134, &token_info);
    CK_MECHANISM_TYPE mechanisms[8];
    CK_ULONG count = 1;
    f->C_GetMechanismList(52, mechanisms, &count);
    count = 8;
    f->C_GetMechanismList(52, mechanisms, &count);
    CK_MECHANISM_INFO mechanism_info;
    f->C_GetMechanismInfo(52, CKM_MOCK_PREFIX, &mechanism_info);
    f->C_GetMechanismInfo(52, CKM_SHA256, &mechanism_info);
    CK_SLOT_ID event = 0;
    f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr);
    CK_UTF8CHAR old_pin[] = {'p', 'l', 'u', 'm'}, new_pin[] = {'D', 'E', 'M', 'O', ' ', 'P'};
    f->C_SetPIN(session, old_pin, 4, new_pin, 6);
    CK_ULONG size = 0;
    f->C_GetObjectSize(session, 2, &size);
    char label[] = "new", data[] = "abc";
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &data_class, sizeof data_class}, {CKA_LABEL, label, 3}, {CKA_VALUE, data, 3}};
    CK_OBJECT_HANDLE created = 0;
    f->C_CreateObject(session, object, 3, &created);
    f->C_DestroyObject(session, created);
    CK_OBJECT_HANDLE handles[2];
    f->C_FindObjects(session, handles, 2, &count);
    CK_BYTE state[4];
    CK_ULONG state_length = sizeof state;
    f->C_GetOperationState(session, state, &state_length);
    f->C_GetOperationState(session, nullptr, &state_length);
    char generate[] = "generate";  // with its zero byte
    CK_MECHANISM key_pair = {CKM_MOCK_GENERATE, generate, sizeof generate};
    CK_ATTRIBUTE public_template[] = {{CKA_LABEL, label, 3}};
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    f->C_GenerateKeyPair(session, &key_pair, public_template, 1, public_template, 1, &public_key,
                         &private_key);
    f->C_CreateObject(session, object, 3, &created);
    char wrap[] = {'w', 'r', 'a', 'p'};
    CK_MECHANISM wrapping = {CKM_MOCK_WRAP, wrap, sizeof wrap};
    CK_ULONG wrapped_length = 0;
    f->C_WrapKey(session, &wrapping, 4, created, nullptr, &wrapped_length);
    CK_BYTE wrapped[2];
    wrapped_length = sizeof wrapped;
    f->C_WrapKey(session, &wrapping, 4, created, wrapped, &wrapped_length);
    f->C_CloseAllSessions(52);
    f->C_Finalize(nullptr);
    EXPECT_EQ(
        err.text(),
        text_of({
            "C_GetSlotInfo(134, { \"TEST SLOT\", \"TEST MANUFACTURER\", 0x2, 55.155, 65.165 }) = "
            "CKR_OK",
            "C_GetTokenInfo(52, { \"TEST LABEL\", \"TEST MANUFACTURER\", \"TEST MODEL\", \"TEST "
            "SERIAL\", 0x44C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 75.175, 85.185, \"1999052509195900\" "
            "}) "
            "= CKR_OK",
            "C_GetTokenInfo(134, &?) = CKR_TOKEN_NOT_PRESENT",
            // The token leaves the count alone on a list too short, with a report.
            "vessa: shouldn't be reached at mock_C_GetMechanismList",
            "C_GetMechanismList(52, (room for 1), &1) = CKR_BUFFER_TOO_SMALL",
            "C_GetMechanismList(52, [ CKM_MOCK_CAPITALIZE, CKM_MOCK_PREFIX ], &2) = CKR_OK",
            "C_GetMechanismInfo(52, CKM_MOCK_PREFIX, { 2048, 2048, 0x2800 }) = CKR_OK",
            "C_GetMechanismInfo(52, CKM_SHA256, &?) = CKR_MECHANISM_INVALID",
            "C_WaitForSlotEvent(0x1, &?, NULL) = CKR_NO_EVENT",
            "C_SetPIN(101, (4 bytes), 4, (6 bytes), 6) = CKR_PIN_INVALID",
            "C_GetObjectSize(101, 2, &18) = CKR_OK",
            "C_CreateObject(101, [ { CKA_CLASS = CKO_DATA }, { CKA_LABEL = (3) \"new\" }, { "
            "CKA_VALUE "
            "= (3) NOT-PRINTED } ], 3, &102) = CKR_OK",
            "C_DestroyObject(101, 102) = CKR_OK",
            "C_FindObjects(101, (room for 2), 2, &?) = CKR_OPERATION_NOT_INITIALIZED",
            "C_GetOperationState(101, (room for 4 bytes), &4) = CKR_BUFFER_TOO_SMALL",
            "C_GetOperationState(101, NULL, &8) = CKR_OK",
            "C_GenerateKeyPair(101, { CKM_MOCK_GENERATE, (9 bytes), 9 }, [ { CKA_LABEL = (3) "
            "\"new\" } ], 1, [ { CKA_LABEL = (3) \"new\" } ], 1, &103, &104) = CKR_OK",
            "C_CreateObject(101, [ { CKA_CLASS = CKO_DATA }, { CKA_LABEL = (3) \"new\" }, { "
            "CKA_VALUE = (3) NOT-PRINTED } ], 3, &105) = CKR_OK",
            "C_WrapKey(101, { CKM_MOCK_WRAP, (4 bytes), 4 }, 4, 105, NULL, &3) = CKR_OK",
            "C_WrapKey(101, { CKM_MOCK_WRAP, (4 bytes), 4 }, 4, 105, (room for 2 bytes), &3) = "
            "CKR_BUFFER_TOO_SMALL",
            "C_CloseAllSessions(52) = CKR_OK",
            "C_Finalize(NULL) = CKR_OK",
        }));
  });
}

// The trace file is appended to, whatever it held, and each line is written whole: lines from
// many threads at once never mix.
TEST(Trace, AppendsWholeLinesFromManyThreads) {
  in_fresh_process([] {
    scratch_file trace;
    {
      FILE *file = fopen(trace.path.c_str(), "w");
      fputs("an earlier line\n", file);
      fclose(file);
    }
    set_settings("fixed", trace.path.c_str(), nullptr);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    constexpr int threads = 8, calls = 300;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
      running.emplace_back([f] {
        for (int i = 0; i < calls; i++) {
          CK_TOKEN_INFO info;
          f->C_GetTokenInfo(52, &info);
        }
      });
    }
    for (std::thread &thread : running) thread.join();
    const lines got = lines_of(read_file(trace.path));
    ASSERT_EQ(got.size(), 3u + threads * calls);
    EXPECT_EQ(got[0], "an earlier line");
    EXPECT_EQ(got[1], "C_GetFunctionList(&(list)) = CKR_OK");
    EXPECT_EQ(got[2], "C_Initialize(NULL) = CKR_OK");
    for (size_t i = 3; i < got.size(); i++) {
      ASSERT_EQ(got[i],
                "C_GetTokenInfo(52, { \"TEST LABEL\", \"TEST MANUFACTURER\", \"TEST MODEL\", "
                "\"TEST SERIAL\", 0x44C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 75.175, 85.185, "
                "\"1999052509195900\" }) = CKR_OK")
          << "line " << i;
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  });
}

TEST(Fail, AnswersTheCodeFromTheNthCallOnWithoutCallingTheToken) {
  in_fresh_process([] {
    set_settings(nullptr, nullptr, "C_GenerateRandom=CKR_DEVICE_ERROR@3,C_GetInfo=0x80000001");
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    stderr_capture err;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), 0x80000001u);
    EXPECT_EQ(f->C_GetInfo(nullptr), 0x80000001u);  // not even the token's report
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    for (int call = 1; call <= 5; call++) {
      SCOPED_TRACE(call);
      CK_BYTE random[4] = {'-', '-', '-', '-'};
      const CK_RV rv = f->C_GenerateRandom(session, random, 4);
      if (call < 3) {
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(random), 4), "rand");
      } else {
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(random), 4), "----");  // untouched
      }
    }
    // Every other slot is the token's own.
    EXPECT_EQ(f->C_SeedRandom(session, nullptr, 0), CKR_ARGUMENTS_BAD);
    // The count lasts as long as the load: starting the token over does not reset it.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_BYTE random[4];
    EXPECT_EQ(f->C_GenerateRandom(session, random, 4), CKR_DEVICE_ERROR);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(err.text(), "vessa: 'seed_len != 0' not true at mock_C_SeedRandom\n");
  });
}

// Concurrent calls take one number each: with @401 and 800 calls exactly 400 get through.
TEST(Fail, CountsCallsFromEveryThread) {
  in_fresh_process([] {
    set_settings(nullptr, nullptr, "C_GetSlotInfo=CKR_HOST_MEMORY@401");
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    std::atomic<int> passed{0}, failed{0};
    std::vector<std::thread> running;
    for (int t = 0; t < 8; t++) {
      running.emplace_back([&] {
        for (int i = 0; i < 100; i++) {
          CK_SLOT_INFO info;
          const CK_RV rv = f->C_GetSlotInfo(52, &info);
          if (rv == CKR_OK) passed++;
          if (rv == CKR_HOST_MEMORY) failed++;
        }
      });
    }
    for (std::thread &thread : running) thread.join();
    EXPECT_EQ(passed.load(), 400);
    EXPECT_EQ(failed.load(), 400);
  });
}

// A fault on C_GetFunctionList reaches the exported function, and the trace shows the codes
// the caller got: the tracing list stands in front of the failing one.
TEST(Fail, ReachesTheExportAndShowsInTheTrace) {
  in_fresh_process([] {
    set_settings(nullptr, "stderr", "C_GetFunctionList=CKR_HOST_MEMORY@2,C_Login=CKR_PIN_LOCKED");
    void *handle = dlopen(VESSA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto get = get_function_list_of(handle);
    stderr_capture err;
    CK_FUNCTION_LIST *f = nullptr;
    ASSERT_EQ(get(&f), CKR_OK);
    CK_FUNCTION_LIST *again = nullptr;
    EXPECT_EQ(get(&again), CKR_HOST_MEMORY);
    EXPECT_EQ(f->C_GetFunctionList(&again), CKR_HOST_MEMORY);
    EXPECT_EQ(again, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_UTF8CHAR pin[] = {'p', 'l', 'u', 'm'};
    EXPECT_EQ(f->C_Login(1, CKU_USER, pin, 4), CKR_PIN_LOCKED);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(err.text(), text_of({
                              "C_GetFunctionList(&(list)) = CKR_OK",
                              "C_GetFunctionList(&?) = CKR_HOST_MEMORY",
                              "C_GetFunctionList(&?) = CKR_HOST_MEMORY",
                              "C_Initialize(NULL) = CKR_OK",
                              "C_Login(1, CKU_USER, (4 bytes), 4) = CKR_PIN_LOCKED",
                              "C_Finalize(NULL) = CKR_OK",
                          }));
  });
}

struct bad_setting {
  const char *slots, *trace, *fail;
  const char *report;
};

const bad_setting bad_settings[] = {
    {"fix", nullptr, nullptr, "vessa: VESSA_MOCK_SLOTS=\"fix\": not changing or fixed\n"},
    {"FIXED", nullptr, nullptr, "vessa: VESSA_MOCK_SLOTS=\"FIXED\": not changing or fixed\n"},
    // A quote and a backslash are escaped too: no value passes for an escape or ends early.
    {"a\"b\\x0a", nullptr, nullptr,
     "vessa: VESSA_MOCK_SLOTS=\"a\\x22b\\x5cx0a\": not changing or fixed\n"},
    {nullptr, nullptr, "C_Si\"gn=CKR_DEVICE_ERROR",
     "vessa: VESSA_MOCK_FAIL=\"C_Si\\x22gn=CKR_DEVICE_ERROR\": no function C_Si\\x22gn\n"},
    {nullptr, "/nonexistent/trace", nullptr,
     "vessa: VESSA_MOCK_TRACE=\"/nonexistent/trace\": cannot be opened: No such file or "
     "directory\n"},
    {nullptr, "/", nullptr, "vessa: VESSA_MOCK_TRACE=\"/\": cannot be opened: Is a directory\n"},
    {nullptr, nullptr, "C_Sing=CKR_DEVICE_ERROR",
     "vessa: VESSA_MOCK_FAIL=\"C_Sing=CKR_DEVICE_ERROR\": no function C_Sing\n"},
    {nullptr, nullptr, "Sign=CKR_DEVICE_ERROR",
     "vessa: VESSA_MOCK_FAIL=\"Sign=CKR_DEVICE_ERROR\": no function Sign\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_EROR",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_EROR\": no failing return code "
     "CKR_DEVICE_EROR\n"},
    {nullptr, nullptr, "C_Sign=CKR_OK",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_OK\": no failing return code CKR_OK\n"},
    {nullptr, nullptr, "C_Sign=0x0",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=0x0\": no failing return code 0x0\n"},
    {nullptr, nullptr, "C_Sign=0x3g",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=0x3g\": no failing return code 0x3g\n"},
    {nullptr, nullptr, "C_Sign=48",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=48\": no failing return code 48\n"},
    {nullptr, nullptr, "C_Sign=", "vessa: VESSA_MOCK_FAIL=\"C_Sign=\": no failing return code \n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR@0",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR@0\": \"@0\" is not a call number from 1 "
     "on\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR@",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR@\": \"@\" is not a call number from 1 "
     "on\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR@3x",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR@3x\": \"@3x\" is not a call number from "
     "1 on\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR@-1",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR@-1\": \"@-1\" is not a call number from "
     "1 on\n"},
    {nullptr, nullptr, "C_Sign",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign\": \"C_Sign\" is not FUNCTION=CODE or FUNCTION=CODE@N\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR,",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR,\": \"\" is not FUNCTION=CODE or "
     "FUNCTION=CODE@N\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR, C_Verify=CKR_DEVICE_ERROR",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR, C_Verify=CKR_DEVICE_ERROR\": no "
     "function  C_Verify\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR,C_Sign=CKR_GENERAL_ERROR@2",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR,C_Sign=CKR_GENERAL_ERROR@2\": C_Sign is "
     "named twice\n"},
    {"fixed\n", nullptr, nullptr,
     "vessa: VESSA_MOCK_SLOTS=\"fixed\\x0a\": not changing or fixed\n"},
    // Bytes from outside are escaped wherever a line shows them, the reason's quotes included:
    // a newline never splits the line, and no control byte reaches the terminal.
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR@5\n",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR@5\\x0a\": \"@5\\x0a\" is not a call number "
     "from 1 on\n"},
    {nullptr, nullptr, "C_\x1b[31mSign=CKR_DEVICE_ERROR",
     "vessa: VESSA_MOCK_FAIL=\"C_\\x1b[31mSign=CKR_DEVICE_ERROR\": no function C_\\x1b[31mSign\n"},
    {nullptr, nullptr, "C_Sign\t\xff",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign\\x09\\xff\": \"C_Sign\\x09\\xff\" is not FUNCTION=CODE or "
     "FUNCTION=CODE@N\n"},
    {nullptr, nullptr, "C_Sign=CKR_\a\r",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_\\x07\\x0d\": no failing return code CKR_\\x07\\x0d\n"},
    // N fits in 64 bits or is refused.
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR@18446744073709551616",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR@18446744073709551616\": "
     "\"@18446744073709551616\" is not a call number from 1 on\n"},
    {nullptr, nullptr, "C_Sign=CKR_DEVICE_ERROR@99999999999999999999",
     "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_DEVICE_ERROR@99999999999999999999\": "
     "\"@99999999999999999999\" is not a call number from 1 on\n"},
    // Every bad value has its line, in the order slots, failures, trace.
    {"on", "/nonexistent/trace", "C_Nothing=CKR_OK",
     "vessa: VESSA_MOCK_SLOTS=\"on\": not changing or fixed\n"
     "vessa: VESSA_MOCK_FAIL=\"C_Nothing=CKR_OK\": no function C_Nothing\n"
     "vessa: VESSA_MOCK_TRACE=\"/nonexistent/trace\": cannot be opened: No such file or "
     "directory\n"},
};

// A bad value refuses the whole load: its line once on standard error, then C_GetFunctionList
// answers CKR_GENERAL_ERROR on every call and hands out no list.
TEST(Settings, BadValueRefusesTheLoad) {
  for (const bad_setting &bad : bad_settings) {
    SCOPED_TRACE(bad.report);
    in_fresh_process([&bad] {
      set_settings(bad.slots, bad.trace, bad.fail);
      EXPECT_EQ(refused_load_report(), bad.report);
    });
  }
}

// A reason longer than half the line is cut at its end with the mark: an objects file whose
// name, 240 bytes outside ASCII, its reason quotes escaped.
TEST(Settings, AnOverlongReasonIsCutAtItsEndWithAMark) {
  char folder[] = "/tmp/vessa-reason-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string name;
  for (int i = 0; i < 120; i++) name += "\xc3\xa9";
  const std::string path = std::string(folder) + "/" + name;
  FILE *out = fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fputs("CKA_LABLE = \"x\"\n", out);
  fclose(out);
  in_fresh_process([&path] {
    set_settings(nullptr, nullptr, nullptr);
    setenv("VESSA_MOCK_OBJECTS", path.c_str(), 1);
    const std::string text = refused_load_report();
    EXPECT_LE(text.size(), 1024u);
    // The value is cut too, its mark after the closing quote.
    const size_t reason = text.find("\"...: ");
    ASSERT_NE(reason, std::string::npos) << text;
    const std::string why = text.substr(reason + 6);
    EXPECT_EQ(why.rfind("\\xc3\\xa9\\xc3\\xa9", 0), 0u) << why;
    EXPECT_GE(why.size(), 500u) << why;
    // Cut after a whole escape, then the mark.
    EXPECT_EQ(why.substr(why.size() - 4), "...\n") << why;
    EXPECT_EQ(why.substr(why.size() - 8, 2), "\\x") << why;
  });
  unlink(path.c_str());
  rmdir(folder);
}

// With every variable bad, each has its line, in the order slots, failures, trace, calls,
// objects, events.
TEST(Settings, EveryBadVariableReportsInOrder) {
  in_fresh_process([] {
    set_settings("on", "/nonexistent/trace", "C_Nothing=CKR_OK");
    setenv("VESSA_MOCK_CALLS", "all", 1);
    setenv("VESSA_MOCK_OBJECTS", "/nonexistent/objects", 1);
    setenv("VESSA_MOCK_EVENTS", "bad", 1);
    const std::vector<std::string> got = lines_of(refused_load_report());
    ASSERT_EQ(got.size(), 6u);
    const char *const order[] = {"VESSA_MOCK_SLOTS=", "VESSA_MOCK_FAIL=",    "VESSA_MOCK_TRACE=",
                                 "VESSA_MOCK_CALLS=", "VESSA_MOCK_OBJECTS=", "VESSA_MOCK_EVENTS="};
    for (size_t i = 0; i < 6; i++)
      EXPECT_EQ(got[i].rfind(std::string("vessa: ") + order[i], 0), 0u) << got[i];
    EXPECT_EQ(got[3], "vessa: VESSA_MOCK_CALLS=\"all\": not standard");
    EXPECT_EQ(got[4],
              "vessa: VESSA_MOCK_OBJECTS=\"/nonexistent/objects\": cannot be read: No such file or "
              "directory");
  });
}

// A report line is at most 1,024 bytes, its newline included. A longer one is cut inside the
// value, never inside an escape, and "..." after the closing quote marks the cut; the reason
// stays whole. An entry the reason quotes is cut at 100 bytes, marked the same way.
TEST(Settings, AnOverlongReportLineIsCutWithAMark) {
  struct long_value {
    const char *name;
    std::string slots, fail, report;
  };
  const std::string slots_head = "vessa: VESSA_MOCK_SLOTS=\"",
                    slots_why = ": not changing or fixed\n";
  std::string escapes;
  for (int i = 0; i < 242; i++) escapes += "\\x01";
  const long_value values[] = {
      {"just fits", std::string(974, 'x'), "",
       slots_head + std::string(974, 'x') + "\"" + slots_why},
      {"one more", std::string(975, 'x'), "",
       slots_head + std::string(971, 'x') + "\"..." + slots_why},
      {"escapes", std::string(2000, '\x01'), "", slots_head + escapes + "\"..." + slots_why},
      {"entry in the reason", "", "C_" + std::string(2000, 'A') + "=CKR_DEVICE_ERROR",
       "vessa: VESSA_MOCK_FAIL=\"C_" + std::string(876, 'A') + "\"...: no function C_" +
           std::string(98, 'A') + "...\n"},
      {"quoted entry", "", std::string(150, '\n'),
       "vessa: VESSA_MOCK_FAIL=\"" +
           [] {
             std::string shown;
             for (int i = 0; i < 150; i++) shown += "\\x0a";
             return shown;
           }() +
           "\": \"" +
           [] {
             std::string shown;
             for (int i = 0; i < 25; i++) shown += "\\x0a";
             return shown;
           }() +
           "\"... is not FUNCTION=CODE or FUNCTION=CODE@N\n"},
  };
  for (const long_value &value : values) {
    SCOPED_TRACE(value.name);
    in_fresh_process([&value] {
      set_settings(value.slots.c_str(), nullptr, value.fail.c_str());
      const std::string text = refused_load_report();
      EXPECT_EQ(text, value.report);
      EXPECT_LE(text.size(), 1024u);
    });
  }
}

namespace {

// A FIFO in a directory of its own, both removed at scope exit.
struct scratch_fifo {
  scratch_fifo() {
    char name[] = "/tmp/vessa-fifo-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    dir = name;
    path = dir + "/trace";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  ~scratch_fifo() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

}  // namespace

// A FIFO that nobody reads refuses the load at once, instead of holding every
// C_GetFunctionList in a blocking open.
TEST(Trace, AFifoWithoutReaderRefusesTheLoadAtOnce) {
  in_fresh_process([] {
    scratch_fifo fifo;
    set_settings(nullptr, fifo.path.c_str(), nullptr);
    alarm(10);  // a blocking open ends the process here
    const std::string report = refused_load_report();
    alarm(0);
    EXPECT_EQ(report, "vessa: VESSA_MOCK_TRACE=\"" + fifo.path +
                          "\": cannot be opened: No such device or address\n");
  });
}

namespace {

// A search template of labels "label 0000" on, for lines far longer than a pipe holds, and the
// trace's rendering of it.
struct long_search {
  explicit long_search(int labels) : values(labels), search(labels), shown("[") {
    for (int i = 0; i < labels; i++) {
      char text[24];  // room for any int, though the labels stay at four digits
      snprintf(text, sizeof text, "label %04d", i);
      values[i] = text;
      search[i] = {CKA_LABEL, values[i].data(), 10};
      shown += std::string(i == 0 ? " " : ", ") + "{ CKA_LABEL = (10) \"" + text + "\" }";
    }
    shown += " ]";
  }
  std::vector<std::string> values;
  std::vector<CK_ATTRIBUTE> search;
  std::string shown;
};

// Lines far longer than a pipe takes in one piece, from 8 threads at once, between the short
// lines of the same threads, traced to path: every line whole, and each thread's in the order of
// its calls. start_reading runs before the calls (a FIFO's reader starts there), read_all
// after them, returning all that was written.
void lines_whole_from_threads(const std::string &path,
                              const std::function<void(size_t want_lines)> &start_reading,
                              const std::function<std::string()> &read_all) {
  set_settings(nullptr, path.c_str(), nullptr);
  loaded_module m;
  CK_FUNCTION_LIST *f = m.list;
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  constexpr int threads = 8, rounds = 50, labels = 600;
  long_search made(labels);
  std::vector<CK_ATTRIBUTE> &search = made.search;
  const std::string &shown = made.shown;
  const size_t want_lines = 2 + threads * (2 + 2 * rounds);
  start_reading(want_lines);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; t++) {
    running.emplace_back([&] {
      CK_SESSION_HANDLE session = 0;
      f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
      for (int i = 0; i < rounds; i++) {
        f->C_FindObjectsInit(session, search.data(), labels);
        f->C_FindObjectsFinal(session);
      }
      f->C_CloseSession(session);
    });
  }
  for (std::thread &thread : running) thread.join();
  const std::string got = read_all();
  // Each line as its call writes it; the session it names; what that session's thread wrote
  // last before it (0: nothing yet).
  std::map<std::string, int> last;
  auto whole = [&](const std::string &line) {
    const char *const heads[] = {"C_OpenSession(52, 0x4, NULL, NULL, &", "C_FindObjectsInit(",
                                 "C_FindObjectsFinal(", "C_CloseSession("};
    for (int h = 0; h < 4; h++) {
      const char *head = heads[h];
      if (line.compare(0, strlen(head), head) != 0) continue;
      const std::string session = std::to_string(strtoul(line.c_str() + strlen(head), nullptr, 10));
      const std::string tail = h == 1 ? ", " + shown + ", 600) = CKR_OK" : ") = CKR_OK";
      int &before = last[session];
      // Open, then Init and Final in turn, then the close.
      const bool in_order = h == 0   ? before == 0
                            : h == 1 ? before == 1 || before == 3
                            : h == 2 ? before == 2
                                     : before == 3;
      before = h + 1;
      return line == head + session + tail && in_order;
    }
    return false;
  };
  const lines all = lines_of(got);
  ASSERT_EQ(all.size(), want_lines);
  EXPECT_EQ(all[0], "C_GetFunctionList(&(list)) = CKR_OK");
  EXPECT_EQ(all[1], "C_Initialize(NULL) = CKR_OK");
  size_t torn = 0;
  for (size_t i = 2; i < all.size(); i++) {
    if (whole(all[i])) continue;
    if (torn++ == 0) ADD_FAILURE() << "line " << i << " torn: " << all[i].substr(0, 200);
  }
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

TEST(Trace, LongLinesReachAPipeWhole) {
  in_fresh_process([] {
    alarm(60);  // a line lost would leave the reader waiting
    scratch_fifo fifo;
    const int reader = open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);  // blocking reads from here on
    std::string got;
    std::thread reading;
    lines_whole_from_threads(
        fifo.path,
        [&](size_t want_lines) {
          reading = std::thread([&, want_lines] {
            char chunk[65536];
            size_t newlines = 0;
            while (newlines < want_lines) {
              const ssize_t n = read(reader, chunk, sizeof chunk);
              if (n <= 0) break;
              got.append(chunk, static_cast<size_t>(n));
              newlines += static_cast<size_t>(std::count(chunk, chunk + n, '\n'));
            }
          });
        },
        [&] {
          reading.join();
          return got;
        });
    if (reading.joinable()) reading.join();
    close(reader);
  });
}

// A regular file takes each line in one write, however long, with no lock of the trace's.
TEST(Trace, LongLinesReachAFileWhole) {
  in_fresh_process([] {
    scratch_file trace;
    lines_whole_from_threads(
        trace.path, [](size_t) {}, [&] { return read_file(trace.path); });
  });
}

// A reader that goes away stops the trace with one line on standard error. The consumer lives
// on (no SIGPIPE reaches it), every call answers as before, and a SIGPIPE of the consumer's own,
// pending while it blocks the signal, stays pending.
TEST(Trace, AReaderThatClosesStopsTheTraceWithOneReport) {
  for (bool own_pending : {false, true}) {
    SCOPED_TRACE(own_pending ? "SIGPIPE blocked, one pending" : "SIGPIPE as by default");
    in_fresh_process([own_pending] {
      scratch_fifo fifo;
      const int reader = open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      if (own_pending) {
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        raise(SIGPIPE);
      }
      set_settings(nullptr, fifo.path.c_str(), nullptr);
      stderr_capture err;
      loaded_module m;
      ASSERT_NE(m.list, nullptr);
      close(reader);
      CK_INFO info;
      for (int i = 0; i < 3; i++) EXPECT_EQ(m.list->C_GetInfo(&info), CKR_OK);
      EXPECT_EQ(err.text(), "vessa: VESSA_MOCK_TRACE=\"" + fifo.path +
                                "\": cannot be written: Broken pipe; the trace stops\n");
      sigset_t pending, mask;
      sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, SIGPIPE), own_pending ? 1 : 0);
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      EXPECT_EQ(sigismember(&mask, SIGPIPE), own_pending ? 1 : 0);
    });
  }
}

// A child forked while parent threads write trace lines never waits on the lock those lines
// are written under: its own calls go through and write theirs. alarm() turns a hang into a
// failure.
TEST(Trace, AChildForkedWhileOthersTraceGoesOn) {
  in_fresh_process([] {
    set_settings(nullptr, "/dev/null", nullptr);
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    for (int t = 0; t < 4; t++) {
      running.emplace_back([&] {
        CK_INFO info;
        while (!stop.load()) f->C_GetInfo(&info);
      });
    }
    std::vector<std::string> children;
    for (int i = 0; i < 1000 && children.empty(); i++) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(10);
        CK_INFO info;
        _exit(f->C_GetInfo(&info) == CKR_OK ? 0 : 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        children.push_back("child " + std::to_string(i) + " status " + std::to_string(status));
    }
    stop = true;
    for (std::thread &thread : running) thread.join();
    EXPECT_EQ(children, std::vector<std::string>{});
  });
}

// A trace that cannot be written says so once; the calls go on. /dev/full opens as any file
// does: only the first write can tell.
TEST(Trace, AFullDeviceIsReportedOnce) {
  in_fresh_process([] {
    set_settings(nullptr, "/dev/full", nullptr);
    stderr_capture err;
    loaded_module m;
    ASSERT_NE(m.list, nullptr);
    CK_INFO info;
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.list->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(err.text(),
              "vessa: VESSA_MOCK_TRACE=\"/dev/full\": cannot be written: No space left on device; "
              "the trace stops\n");
  });
}

// A host that loads and unloads the module again and again keeps no descriptor of the trace's,
// whether the load was taken or refused. A private copy of the module, so that dlclose really
// unloads it (glibc).
TEST(Trace, UnloadsCloseItsDescriptor) {
  in_fresh_process([] {
    const module_copy copy;
    ASSERT_FALSE(copy.path.empty());
    const char *path = copy.path.c_str();
    auto descriptors = [] {
      return atoi(run_output("ls /proc/" + std::to_string(getpid()) + "/fd | wc -l").out.c_str());
    };
    for (const char *fail : {static_cast<const char *>(nullptr), "bad"}) {
      SCOPED_TRACE(fail != nullptr ? "refused" : "taken");
      set_settings(nullptr, "/dev/null", fail);
      int before = 0;
      // The first load is not counted: what the process opens once on its first load stays.
      for (int load = 0; load < 21; load++) {
        if (load == 1) before = descriptors();
        stderr_capture err;  // the refusal's report lines
        void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        CK_FUNCTION_LIST *f = nullptr;
        EXPECT_EQ(get_function_list_of(handle)(&f), fail != nullptr ? CKR_GENERAL_ERROR : CKR_OK);
        ASSERT_EQ(dlclose(handle), 0);
      }
      // One leaked descriptor per load would show 20 here; one the process opened meanwhile for
      // its own reasons (seen once, on a loaded machine) is not the module's.
      EXPECT_LE(descriptors(), before + 1);
    }
  });
}

// A bad setting's report line on a standard error whose reader has gone raises no SIGPIPE in
// the host: every variable's refusal, each in a child whose fd 2 is such a pipe.
TEST(Settings, AReportLineOnABrokenPipeLeavesTheHostAlive) {
  const module_copy copy;
  ASSERT_FALSE(copy.path.empty());
  const char *path = copy.path.c_str();
  const std::pair<const char *, const char *> bad[] = {
      {"VESSA_MOCK_SLOTS", "bad"},
      {"VESSA_MOCK_TRACE", "/nonexistent/trace"},
      {"VESSA_MOCK_FAIL", "bad"},
      {"VESSA_MOCK_CALLS", "bad"},
      {"VESSA_MOCK_OBJECTS", "/nonexistent/objects"},
      {"VESSA_MOCK_EVENTS", "bad"}};
  for (const auto &[variable, value] : bad) {
    SCOPED_TRACE(variable);
    const int status = child_status([&, variable = variable, value = value] {
      signal(SIGPIPE, SIG_DFL);
      int ends[2];
      if (pipe(ends) != 0) _exit(2);
      close(ends[0]);  // no reader
      dup2(ends[1], 2);
      setenv(variable, value, 1);
      void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) _exit(3);
      CK_FUNCTION_LIST *f = nullptr;
      _exit(get_function_list_of(handle)(&f) == CKR_GENERAL_ERROR ? 0 : 4);
    });
    EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// What a child that traced to a non-blocking standard error wrote there, and how it ended.
struct nonblocking_run {
  std::string text;
  int status = 0;
};

// Loads the module at path in a child whose standard error is a non-blocking pipe (of pipe_size
// bytes; 0: the system's size) and traces there, and runs body(list), whose answer is the
// child's exit code; the pipe is read only after pause_us, then to its end.
template <typename Body>
void run_on_nonblocking_stderr(const char *path, int pipe_size, useconds_t pause_us, Body body,
                               nonblocking_run *run) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  if (pipe_size != 0) {
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, pipe_size), pipe_size);
  }
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    dup2(ends[1], 2);
    setenv("VESSA_MOCK_TRACE", "stderr", 1);
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    CK_FUNCTION_LIST *f = nullptr;
    if (handle == nullptr || get_function_list_of(handle)(&f) != CKR_OK) _exit(3);
    _exit(body(f));
  }
  close(ends[1]);
  if (pause_us != 0) usleep(pause_us);
  char chunk[4096];
  ssize_t got;
  while ((got = read(ends[0], chunk, sizeof chunk)) > 0) run->text.append(chunk, got);
  close(ends[0]);
  ASSERT_EQ(waitpid(child, &run->status, 0), child);
}

// A non-blocking standard error (one the consumer shares with a slow reader) fills up: the
// trace waits for room instead of losing lines, and every line arrives whole.
TEST(Trace, ANonBlockingStandardErrorGetsEveryLineWhole) {
  const module_copy copy;
  ASSERT_FALSE(copy.path.empty());
  constexpr int calls = 3000;  // about 150 KB of lines: more than the pipe holds
  nonblocking_run run;
  // A slow reader: the pipe is full long before it starts.
  run_on_nonblocking_stderr(
      copy.path.c_str(), 0, 200 * 1000,
      [](CK_FUNCTION_LIST *f) {
        CK_INFO info;
        for (int i = 0; i < calls; i++) f->C_GetInfo(&info);
        return 0;
      },
      &run);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  const std::vector<std::string> all = lines_of(run.text);
  ASSERT_EQ(all.size(), static_cast<size_t>(calls + 1));  // C_GetFunctionList's line too
  for (int i = 1; i <= calls; i++) {
    ASSERT_EQ(all[i].rfind("C_GetInfo({ 2.40, ", 0), 0u) << all[i];
    ASSERT_EQ(all[i].substr(all[i].size() - 12), " }) = CKR_OK") << all[i];
  }
}

// A line longer than a non-blocking standard error's pipe holds cannot go in one write: each
// write takes what fits, and the next ones write the rest, so the line arrives whole.
TEST(Trace, ALineLongerThanANonBlockingPipeHoldsArrivesWhole) {
  const module_copy copy;
  ASSERT_FALSE(copy.path.empty());
  constexpr int labels = 600;  // a line of about 21 KB: five pipes' worth
  long_search made(labels);
  std::vector<CK_ATTRIBUTE> &search = made.search;
  const std::string &shown = made.shown;
  nonblocking_run run;
  // One page, the least a pipe holds.
  run_on_nonblocking_stderr(
      copy.path.c_str(), 4096, 0,
      [&](CK_FUNCTION_LIST *f) {
        CK_SESSION_HANDLE session = 0;
        if (f->C_Initialize(nullptr) != CKR_OK ||
            f->C_OpenSession(52, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
          return 4;
        return f->C_FindObjectsInit(session, search.data(), labels) == CKR_OK ? 0 : 5;
      },
      &run);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  const std::vector<std::string> all = lines_of(run.text);
  ASSERT_EQ(all.size(), 4u) << run.text.substr(0, 300);
  const std::string opened = "C_OpenSession(52, 0x4, NULL, NULL, &";
  ASSERT_EQ(all[2].compare(0, opened.size(), opened), 0) << all[2];
  const std::string session = std::to_string(strtoul(all[2].c_str() + opened.size(), nullptr, 10));
  EXPECT_EQ(all[2], opened + session + ") = CKR_OK");
  EXPECT_EQ(all[3], "C_FindObjectsInit(" + session + ", " + shown + ", 600) = CKR_OK")
      << all[3].size() << " bytes: " << all[3].substr(0, 200);
}

// The trace to a standard error whose reader has gone: the failed line stops the trace, and the
// report of that, written to the same broken pipe, raises no SIGPIPE either.
TEST(Trace, StoppingOnABrokenStandardErrorLeavesTheHostAlive) {
  const module_copy copy;
  ASSERT_FALSE(copy.path.empty());
  const char *path = copy.path.c_str();
  const int status = child_status([&] {
    signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if (pipe(ends) != 0) _exit(2);
    close(ends[0]);
    dup2(ends[1], 2);
    setenv("VESSA_MOCK_TRACE", "stderr", 1);
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(3);
    CK_FUNCTION_LIST *f = nullptr;
    if (get_function_list_of(handle)(&f) != CKR_OK) _exit(4);
    CK_INFO info;
    _exit(f->C_GetInfo(&info) == CKR_OK && f->C_GetInfo(&info) == CKR_OK ? 0 : 5);
  });
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A refused load leaves no trace file behind, and a file that was there before stays as it was.
TEST(Settings, ARefusedLoadLeavesNoTraceFileBehind) {
  char dir[] = "/tmp/vessa-refused-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fresh = std::string(dir) + "/fresh", kept = std::string(dir) + "/kept";
  {
    FILE *file = fopen(kept.c_str(), "w");
    fputs("an earlier line\n", file);
    fclose(file);
  }
  const struct {
    const char *slots, *fail;
  } refusals[] = {{"fix", nullptr}, {nullptr, "C_Sing=CKR_DEVICE_ERROR"}};
  for (const auto &refusal : refusals) {
    for (const std::string *path : {&fresh, &kept}) {
      SCOPED_TRACE(*path);
      in_fresh_process([&] {
        set_settings(refusal.slots, path->c_str(), refusal.fail);
        refused_load_report();
      });
      struct stat status;
      EXPECT_NE(stat(fresh.c_str(), &status), 0);
      EXPECT_EQ(read_file(kept), "an earlier line\n");
    }
  }
  unlink(fresh.c_str());
  unlink(kept.c_str());
  rmdir(dir);
}

// Every standard return code has its name, in the setting and in the trace line.
TEST(Fail, KnowsEveryStandardReturnCodeByName) {
  const std::pair<const char *, CK_RV> codes[] = {
      {"CKR_ACTION_PROHIBITED", 0x1B},
      {"CKR_CURVE_NOT_SUPPORTED", 0x140},
      {"CKR_NEW_PIN_MODE", 0x1B0},
      {"CKR_NEXT_OTP", 0x1B1},
      {"CKR_EXCEEDED_MAX_ITERATIONS", 0x1B5},
      {"CKR_FIPS_SELF_TEST_FAILED", 0x1B6},
      {"CKR_LIBRARY_LOAD_FAILED", 0x1B7},
      {"CKR_PIN_TOO_WEAK", 0x1B8},
      {"CKR_PUBLIC_KEY_INVALID", 0x1B9},
      {"CKR_VENDOR_DEFINED", 0x80000000},
  };
  for (const auto &code : codes) {
    const char *name = code.first;
    const CK_RV value = code.second;
    SCOPED_TRACE(name);
    in_fresh_process([name, value] {
      const std::string fail = std::string("C_GetInfo=") + name;
      set_settings(nullptr, "stderr", fail.c_str());
      loaded_module m;
      ASSERT_NE(m.list, nullptr);
      stderr_capture err;
      CK_INFO info;
      EXPECT_EQ(m.list->C_GetInfo(&info), value);
      EXPECT_EQ(err.text(), std::string("C_GetInfo(&?) = ") + name + "\n");
    });
  }
}

// N is any decimal number from 1 to 2^64 - 1; leading zeros change nothing.
TEST(Fail, CallNumbersUpTo64Bits) {
  in_fresh_process([] {
    set_settings(nullptr, nullptr,
                 "C_GetInfo=CKR_DEVICE_ERROR@18446744073709551615,"
                 "C_GetSlotInfo=CKR_DEVICE_ERROR@0000000000000000000000002");
    loaded_module m;
    CK_FUNCTION_LIST *f = m.list;
    ASSERT_NE(f, nullptr);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    CK_SLOT_INFO slot;
    EXPECT_EQ(f->C_GetSlotInfo(52, &slot), CKR_OK);
    EXPECT_EQ(f->C_GetSlotInfo(52, &slot), CKR_DEVICE_ERROR);
  });
}

// Runs inside a set-user-ID copy of this binary (see the test below); never on its own.
TEST(SettingsSetuid, DISABLED_Probe) {
  ASSERT_NE(getauxval(AT_SECURE), 0u) << "not running with raised privileges";
  ASSERT_STREQ(getenv("VESSA_MOCK_SLOTS"), "bogus") << "the variable did not reach the process";
  stderr_capture err;
  void *handle = dlopen(getenv("VESSA_PROBE_MODULE"), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  CK_FUNCTION_LIST *f = nullptr;
  // The bad value is never read, so the load goes on with the changing list.
  ASSERT_EQ(get_function_list_of(handle)(&f), CKR_OK);
  EXPECT_EQ(fetch(f, CK_TRUE), (slots{2, 1}));
  EXPECT_EQ(err.text(), "");
  // Ends here: LeakSanitizer cannot inspect a process running as another user.
  fflush(stdout);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A set-user-ID program sees none of the settings: secure_getenv gives it nothing.
TEST(SettingsSetuid, ASetuidProgramIgnoresTheSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "making a set-user-ID copy owned by nobody needs root";
  if (const char *why = setuid_skip_reason()) GTEST_SKIP() << why;
  // The probe runs as nobody, who may not reach the build tree (a checkout in /root, or in a
  // folder of mktemp's): it loads a copy in a folder everyone can read.
  char folder[] = "/tmp/vessa-setuid-module-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(chmod(folder, 0755), 0);
  const std::string copy = std::string(folder) + "/mock-module-ep8.so";
  ASSERT_EQ(run_output(std::string("cp '") + VESSA_MODULE_PATH + "' '" + copy + "'").status, 0);
  ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
  run_setuid_probe("SettingsSetuid.DISABLED_Probe",
                   {"VESSA_MOCK_SLOTS", "bogus", "VESSA_PROBE_MODULE", copy.c_str()});
  unlink(copy.c_str());
  rmdir(folder);
}
