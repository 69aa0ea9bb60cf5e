/*
 * Checks the debug layer from outside: which categories an environment value selects, what each
 * message call writes to standard error, and when a failed precondition ends the process.
 * Initialisation and strict mode run in child processes, because they change the environment and
 * process-wide settings or may abort. Message tests run in the test process itself and compare
 * captured text, with a fixture putting the global mask and locale back after each one.
 */
#include "debug.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace {

// Built from the id of the calling process, so it matches only messages printed by that same
// process, not by a child.
std::string prefix() { return "(vessa:" + std::to_string(getpid()) + ") "; }

// Sets (or, for null, removes) an environment variable; only used in child processes.
void set_env(const char *name, const char *value) {
  // Null and "" are different cases here: null leaves the variable absent, "" leaves it present
  // but empty.
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// Keeps the settings a test changes from reaching the next test.
class DebugMessage : public ::testing::Test {
 protected:
  // googletest calls this even after a fatal assertion has left the test body early.
  void TearDown() override {
    vessa_debug_current_flags = saved_flags_;
    vessa_message_locale = saved_locale_;
  }

 private:
  // A new fixture object is built for each test, so these initialisers read the globals before the
  // body can change them.
  int saved_flags_ = vessa_debug_current_flags;
  locale_t saved_locale_ = vessa_message_locale;
};

}  // namespace

TEST(DebugInit, DebugValueSelectsCategories) {
  struct debug_case {
    const char *value;
    int want;
  };
  // Names join by OR: "lib,uri" is 0x02 | 0x08 = 0x0A. Separators may repeat or sit at the ends,
  // and names must match whole and in lower case. "all" counts only as the entire value, so "all,
  // lib" gives just 0x02.
  const debug_case cases[] = {
      {"lib,uri", 0x0A},
      {"lib;;conf\tproxy", 0x16},
      {"rpc:tool trust", 0xE0},
      {",lib,", 0x02},
      {"LIB", 0},
      {"libx", 0},
      {"li", 0},
      {"all", 0xFE},
      {"all, lib", 0x02},
      {"", 0},
      {nullptr, 0},
  };
  in_fresh_process([&] {
    for (const debug_case &c : cases) {
      SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
      // Every case starts from a mask that the value must replace, not extend.
      vessa_debug_current_flags = 0x100;
      set_env("VESSA_DEBUG", c.value);
      vessa_debug_init();
      EXPECT_EQ(vessa_debug_current_flags, c.want);
    }
  });
}

TEST(DebugInit, HelpPrintsTheCategoryList) {
  stderr_capture err;
  in_fresh_process([] {
    set_env("VESSA_DEBUG", "help");
    vessa_debug_init();
    // Asking for help selects no category.
    EXPECT_EQ(vessa_debug_current_flags, 0);
  });
  EXPECT_EQ(err.text(), "Supported debug values: lib conf uri proxy trust tool rpc\n");
}

TEST(DebugInit, StrictModeAbortsAfterTheReport) {
  struct strict_case {
    const char *name;
    bool init;
    const char *first;   // VESSA_STRICT at a first vessa_debug_init
    const char *second;  // and at a second one
    bool aborts;
  };
  // Any non-empty value turns strict mode on, even "0". A later initialisation can turn it on but
  // not off again, as "cleared later" shows.
  const strict_case cases[] = {
      {"never initialised", false, nullptr, nullptr, false},
      {"unset", true, nullptr, nullptr, false},
      {"empty", true, "", "", false},
      {"zero", true, "0", "0", true},
      {"text", true, "yes", "yes", true},
      {"cleared later", true, "1", nullptr, true},
      {"set later", true, "", "1", true},
  };
  for (const strict_case &c : cases) {
    SCOPED_TRACE(c.name);
    stderr_capture err;
    int status = child_status([&] {
      if (c.init) {
        set_env("VESSA_STRICT", c.first);
        vessa_debug_init();
        set_env("VESSA_STRICT", c.second);
        vessa_debug_init();
      }
      vessa_debug_precond("vessa: '%s' not true at %s\n", "info != NULL", "probe");
      // Reached only when the call above returns, so its text in the output tells a plain report
      // from an abort.
      vessa_debug_precond("can't do without os locking\n");
    });
    if (c.aborts) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
      EXPECT_EQ(child_report(err.text()), "vessa: 'info != NULL' not true at probe\n");
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(err.text(),
                "vessa: 'info != NULL' not true at probe\n"
                "can't do without os locking\n");
    }
  }
}

TEST_F(DebugMessage, InitialMaskPrintsEveryFlag) {
  // Holds only while nothing in this process has initialised the debug layer or left another mask
  // behind.
  ASSERT_EQ(vessa_debug_current_flags, ~0);
  stderr_capture err;
  vessa_debug_message(0x01, "plain");
  vessa_debug_message(0x40000000, "high %s", "bit");
  EXPECT_EQ(err.text(), prefix() + "plain\n" + prefix() + "high bit\n");
}

TEST_F(DebugMessage, PrintsOnlySelectedCategories) {
  vessa_debug_current_flags = 0x02 | 0x08;
  stderr_capture err;
  vessa_debug_message(0x04, "conf %d", 1);
  vessa_debug_message_err(0x10, ENOENT, "proxy %d", 2);
  vessa_debug_message(0x08, "uri %d", 3);
  // With no message locale set, even a known error is given as its number; ENOENT is 2.
  vessa_debug_message_err(0x02, ENOENT, "lib %d", 4);
  EXPECT_EQ(err.text(), prefix() + "uri 3\n" + prefix() + "lib 4: Unknown error 2\n");
}

TEST_F(DebugMessage, ErrorTextComesFromTheMessageLocale) {
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  ASSERT_NE(c_locale, (locale_t)0);
  {
    stderr_capture err;
    vessa_debug_message_err(0x02, -7, "no locale");
    vessa_message_locale = c_locale;
    vessa_debug_message_err(0x02, ENOENT, "open %s", "x");
    EXPECT_EQ(err.text(), prefix() + "no locale: Unknown error -7\n" + prefix() +
                              "open x: No such file or directory\n");
  }
  // The global must drop the locale before it is freed, or it would refer to a released object.
  vessa_message_locale = (locale_t)0;
  freelocale(c_locale);
}

TEST_F(DebugMessage, ErrorTextIsCutAt511Characters) {
  static std::string long_text;
  // 505 + 9 = 514 characters, so a cut at 511 keeps "bcdefg" and loses "hij".
  long_text = std::string(505, 'a') + "bcdefghij";  // 514 characters
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  ASSERT_NE(c_locale, (locale_t)0);
  auto saved = vessa::debug::error_text;
  // A lambda without captures can still use the string because it is static.
  vessa::debug::error_text = [](int, locale_t) { return long_text.data(); };
  vessa_message_locale = c_locale;
  {
    stderr_capture err;
    vessa_debug_message_err(0x02, EIO, "long");
    EXPECT_EQ(err.text(), prefix() + "long: " + long_text.substr(0, 511) + "\n");
  }
  vessa_message_locale = (locale_t)0;
  vessa::debug::error_text = saved;
  freelocale(c_locale);
}

TEST_F(DebugMessage, NullFormatIsRefused) {
  stderr_capture err;
  vessa_debug_message(0x02, nullptr);
  vessa_debug_message_err(0x02, ENOENT, nullptr);
  EXPECT_EQ(err.text(),
            "vessa: 'format != NULL' not true at vessa_debug_message\n"
            "vessa: 'format != NULL' not true at vessa_debug_message_err\n");
}

TEST(DebugMessageErrno, SurvivesAFailingWrite) {
  in_fresh_process([] {
    // Done in a child so that the test runner keeps its own standard error.
    close(2);  // every write to standard error now fails and would set errno
    errno = 1234;
    vessa_debug_message(0x02, "lost");
    EXPECT_EQ(errno, 1234);
    vessa_debug_message_err(0x02, ENOENT, "lost");
    EXPECT_EQ(errno, 1234);
  });
}
