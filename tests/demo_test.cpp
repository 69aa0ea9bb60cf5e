// The demo consumer, run as a user runs it: against the built module it walks the whole token
// and prints a readable transcript; against another module it must not crash.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "support.h"

namespace {

struct run_result {
  int status;
  std::string out;
};

run_result run(const std::string &arguments) {
  run_result result{-1, ""};
  FILE *pipe = popen((program_command(VESSA_DEMO_PATH) + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, got);
  result.status = pclose(pipe);
  return result;
}

}  // namespace

TEST(Demo, WalksTheTokenAndPrintsCallsByName) {
  run_result r = run("");
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  for (const char *line : {
           "C_GetFunctionList(&list) = CKR_OK\n",
           "C_Initialize(NULL) = CKR_OK\n",
           "    manufacturerID: \"MOCK MANUFACTURER\"\n",
           "C_GetSlotList(CK_TRUE, slots, &count) = CKR_OK\n    slots: { 2 1 }\n",
           "C_GetSlotList(CK_TRUE, slots, &count) = CKR_OK\n    slots: { 2 }\n",
           "    label: \"TEST LABEL\"\n",
           "C_GetMechanismInfo(52, CKM_MOCK_CAPITALIZE, &info) = CKR_OK\n",
           "C_OpenSession(52, CKF_SERIAL_SESSION, NULL, NULL, &session) = CKR_OK\n"
           "    session: 101\n",
           "    (2) [ { CKA_CLASS = CKO_DATA }, { CKA_LABEL = (10) \"TEST LABEL\" } ]\n",
           "    state: CKS_RO_USER_FUNCTIONS\n",
           "    (2) [ { CKA_CLASS = CKO_PRIVATE_KEY }, { CKA_LABEL = (18) \"Private prefix key\" } "
           "]\n",
           "    encrypted: (5) \"HELLO\"\n",
           "    decrypted: (5) \"hello\"\n",
           "C_Sign(session, \"hello\", 5, signature, &len) = CKR_USER_NOT_LOGGED_IN\n"
           "C_Login(session, CKU_CONTEXT_SPECIFIC, pin, len) = CKR_OK\n",
           "    signature: (21) \"signed-prefix:\\x00lemon5\"\n",
           "C_Verify(session, \"hello\", 5, signature, len) = CKR_OK\n",
           "    digest: (2) \"11\"\n",
           "    random: (10) \"randomrand\"\n",
           "    random: (5) \"ababa\"\n",
           "    wrapped: (9) \"fabricate\"\n",
           "C_Finalize(NULL) = CKR_OK\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << r.out;
  }
}

TEST(Demo, SurvivesAModuleWithoutSlots) {
  run_result r = run(std::string("--module ") + VESSA_NO_SLOTS_MODULE_PATH);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  EXPECT_NE(r.out.find("C_GetTokenInfo(52, &info) = CKR_SLOT_ID_INVALID\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("C_OpenSession(52, CKF_SERIAL_SESSION, NULL, NULL, &session) = "
                       "CKR_SLOT_ID_INVALID\n"),
            std::string::npos)
      << r.out;
}

TEST(Demo, RefusesAFileThatIsNoModule) {
  run_result r = run("--module /nonexistent/module.so");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.out;
  EXPECT_NE(r.out.find("cannot load /nonexistent/module.so"), std::string::npos) << r.out;
  r = run("--bogus");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.out;
}
