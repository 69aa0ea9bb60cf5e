// The run-time settings when memory runs out: the rules, the events script, the trace's name and
// the chained lists are allocated only when a setting asks for them, and a load that finds no
// room for one is refused with one report line naming the setting, as a bad value is. The
// settings' sources are linked into this test, so that the library's allocator hooks reach them;
// each case runs in a fresh process, since the settings keep what they read.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "mock.h"
#include "settings.h"
#include "support.h"

namespace {

using variables = std::vector<std::pair<const char *, std::string>>;

struct shortage {
  const char *name;
  variables set;
  size_t successes;  // allocations that succeed before the rest fail
  std::string report;
};

bool exists(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

TEST(SettingsMemory, RefusesTheLoadNamingTheSettingThatFoundNoRoom) {
  const std::string trace_file = "/tmp/vessa-settings-memory-" + std::to_string(getpid());
  const std::string no_memory = strerror(ENOMEM);
  const shortage cases[] = {
      {"the failing rules",
       {{"VESSA_MOCK_FAIL", "C_Sign=CKR_GENERAL_ERROR"}},
       0,
       "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_GENERAL_ERROR\": out of memory\n"},
      {"the events script",
       {{"VESSA_MOCK_EVENTS", "remove@C_Sign#1"}},
       0,
       "vessa: VESSA_MOCK_EVENTS=\"remove@C_Sign#1\": out of memory\n"},
      {"the trace's name",
       {{"VESSA_MOCK_TRACE", "stderr"}},
       0,
       "vessa: VESSA_MOCK_TRACE=\"stderr\": cannot be opened: " + no_memory + "\n"},
      {"the lists, for a setting with no table of its own",
       {{"VESSA_MOCK_CALLS", "standard"}},
       0,
       "vessa: VESSA_MOCK_CALLS=\"standard\": out of memory\n"},
      {"the lists after the rules, named by the first setting read",
       {{"VESSA_MOCK_EVENTS", "remove@C_Sign#1"}, {"VESSA_MOCK_FAIL", "C_Sign=CKR_PIN_LOCKED"}},
       2,
       "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_PIN_LOCKED\": out of memory\n"},
      {"the lists with the rules and the trace, named by the rules, read first",
       {{"VESSA_MOCK_TRACE", "stderr"}, {"VESSA_MOCK_FAIL", "C_Sign=CKR_PIN_LOCKED"}},
       2,
       "vessa: VESSA_MOCK_FAIL=\"C_Sign=CKR_PIN_LOCKED\": out of memory\n"},
      {"the lists after the trace file was made, which goes again",
       {{"VESSA_MOCK_TRACE", trace_file}, {"VESSA_MOCK_CALLS", "standard"}},
       1,
       "vessa: VESSA_MOCK_TRACE=\"" + trace_file + "\": out of memory\n"},
  };
  for (const shortage &c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process([&] {
      for (const auto &[variable, value] : c.set) setenv(variable, value.c_str(), 1);
      module_settings settings;
      std::string report;
      {
        stderr_capture err;
        failing_allocator fail(c.successes);
        settings = read_settings();
        report = err.text();
      }
      EXPECT_TRUE(settings.refused);
      EXPECT_FALSE(settings.wrapped);
      EXPECT_EQ(report, c.report);
      EXPECT_FALSE(exists(trace_file));
    });
  }
}

// With room, the same settings build their chain: the list handed out is the front one, and its
// C_GetFunctionList hands out itself.
TEST(SettingsMemory, WithRoomTheSameSettingsChainTheirLists) {
  in_fresh_process([] {
    setenv("VESSA_MOCK_FAIL", "C_Sign=CKR_PIN_LOCKED", 1);
    setenv("VESSA_MOCK_EVENTS", "remove@C_Sign#1", 1);
    setenv("VESSA_MOCK_CALLS", "standard", 1);
    stderr_capture err;
    const module_settings settings = read_settings();
    ASSERT_FALSE(settings.refused);
    ASSERT_TRUE(settings.wrapped);
    CK_FUNCTION_LIST *front = wrap_list(&mock_module);
    ASSERT_NE(front, nullptr);
    CK_FUNCTION_LIST *handed = nullptr;
    EXPECT_EQ(front->C_GetFunctionList(&handed), CKR_OK);
    EXPECT_EQ(handed, front);
    EXPECT_NE(front->C_Sign, mock_module.C_Sign);
    EXPECT_EQ(err.text(), "");
  });
}
