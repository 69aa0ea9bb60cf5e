// The demo consumer, run as a user runs it: against the built module it walks the whole token,
// prints a readable transcript and exits 0; against a module that answers otherwise it marks
// every difference, goes on without crashing and exits 1.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "support.h"

namespace {

using run_result = command_output;  // status -1 when the demo did not exit normally

// The arguments go onto the command line as they stand, so a caller passes a path that may need
// quoting through quoted() first. An empty string runs the demo with its defaults.
run_result run(const std::string &arguments) {
  return run_output(program_command(VESSA_DEMO_PATH) + " " + arguments, true);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". "MISMATCH" cannot overlap itself, so for it the result is the plain number
// of occurrences.
size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

}  // namespace

TEST(Demo, WalksTheTokenAndPrintsCallsByName) {
  run_result r = run("");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("MISMATCH"), std::string::npos) << r.out;
  // The verdict is the last line, counting every answer compared: each call's code and each
  // value shown.
  const size_t last = r.out.rfind('\n', r.out.size() - 2);
  // Starting at size - 2 steps over the closing newline. For "a\nb\n" (size 4) the search starts
  // at 2 and finds the newline at 1, leaving "b\n". With a single line rfind gives npos, and npos
  // + 1 wraps to 0, which selects the whole text.
  EXPECT_EQ(r.out.substr(last + 1), "vessa-demo: all 96 answers as expected\n");
  // Each entry is looked up on its own, so the order of the list is not checked. Where order
  // matters, one entry spans two lines: the refused C_Sign must be followed directly by the
  // context-specific login. In the signature, \\x00 is the four printed characters that show a
  // zero byte, so its length is 14 + 1 + 6 = 21.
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

// One changed flag is enough: the demo names it, walks on to the end and fails.
TEST(Demo, FailsOnASingleDifferentAnswer) {
  run_result r = run("--module " + quoted(VESSA_TOKEN_NOT_INITIALIZED_MODULE_PATH));
  EXPECT_EQ(r.status, 1) << r.out;
  // The two values differ by 0x400 alone, CKF_TOKEN_INITIALIZED in PKCS #11. Being one string,
  // this also requires the MISMATCH line to come right after the values of its call.
  EXPECT_NE(r.out.find("C_GetTokenInfo(52, &info) = CKR_OK\n"
                       "    label: \"TEST LABEL\"\n"
                       "    model: \"TEST MODEL\"\n"
                       "    serialNumber: \"TEST SERIAL\"\n"
                       "    flags: 0x4C\n"
                       "MISMATCH: C_GetTokenInfo(52, &info): flags: expected 0x44C, got 0x4C\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(r.out, "MISMATCH"), 1u) << r.out;
  // This line and C_Finalize come after the token info in the walk, so finding them shows that the
  // demo carried on past the difference.
  EXPECT_NE(r.out.find("    wrapped: (9) \"fabricate\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("C_Finalize(NULL) = CKR_OK\n"), std::string::npos) << r.out;
  // The total is still 96, as in the matching run: a wrong value shortens nothing. A change in the
  // number of answers compared must be made here and in the test above.
  EXPECT_EQ(r.err,
            "vessa-demo: 1 of 96 answers differ from the expected (the first: "
            "C_GetTokenInfo(52, &info): flags)\n");
}

TEST(Demo, FailsOnAModuleWithoutSlotsAndNamesEveryDifference) {
  run_result r = run("--module " + quoted(VESSA_NO_SLOTS_MODULE_PATH));
  EXPECT_EQ(r.status, 1) << r.out;
  // A differing value is reported with its field (count, slots), a differing return code without
  // one.
  for (const char *line : {
           "MISMATCH: C_GetSlotList(CK_TRUE, NULL, &count): count: expected 2, got 0\n",
           "MISMATCH: C_GetSlotList(CK_TRUE, slots, &count): slots: expected { 2 1 }, got { }\n",
           "C_GetTokenInfo(52, &info) = CKR_SLOT_ID_INVALID\n"
           "MISMATCH: C_GetTokenInfo(52, &info): expected CKR_OK, got CKR_SLOT_ID_INVALID\n",
           "C_OpenSession(52, CKF_SERIAL_SESSION, NULL, NULL, &session) = CKR_SLOT_ID_INVALID\n",
           "C_Finalize(NULL) = CKR_OK\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << r.out;
  }
  // The list above spells out three of the eight differences; this count catches extra or lost
  // ones.
  EXPECT_EQ(count_of(r.out, "MISMATCH"), 8u) << r.out;
  // Only 21 answers are compared here instead of 96, because without a slot much of the walk
  // cannot take place.
  EXPECT_EQ(r.err,
            "vessa-demo: 8 of 21 answers differ from the expected (the first: "
            "C_GetSlotList(CK_TRUE, NULL, &count): count)\n");
}

TEST(Demo, RefusesAFileThatIsNoModule) {
  run_result r = run("--module /nonexistent/module.so");
  EXPECT_EQ(r.status, 1) << r.out;
  // rfind with position 0 matches only at the very start, so this tests a prefix. The reason after
  // the colon is left open.
  EXPECT_EQ(r.err.rfind("cannot load /nonexistent/module.so: ", 0), 0u) << r.err;
}

TEST(Demo, HelpAndUsage) {
  const std::string usage = std::string("usage: ") + VESSA_DEMO_PATH +
                            " [--module PATH] [--slot ID] [--pin PIN]\n       " + VESSA_DEMO_PATH +
                            " --help | --version\n";
  run_result r = run("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
  EXPECT_NE(r.out.find(std::string("(default: ") + VESSA_MODULE_PATH + ")"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Exit status: 0 when every answer is the expected one"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");

  // Usage errors: nothing is loaded; what was wrong, then the usage, go to standard error.
  const struct {
    // The problem is the text expected between the program's path and the usage.
    const char *arguments, *problem;
  } wrongs[] = {
      {"--bogus", "unknown option --bogus"},
      {"--slot 52 -x", "unknown option -x"},
      {"--module", "a value is missing after --module"},
      {"--slot 52 --pin", "a value is missing after --pin"},
      {"extra", "unexpected argument extra"},
  };
  for (const auto &wrong : wrongs) {
    // Names the failing arguments in the report, since all cases share the same checks.
    SCOPED_TRACE(wrong.arguments);
    r = run(wrong.arguments);
    // Status 2 keeps a usage error apart from the 1 of a differing answer or a module that cannot
    // be loaded.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(VESSA_DEMO_PATH) + ": " + wrong.problem + "\n" + usage);
  }
}
