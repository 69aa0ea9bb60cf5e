// <vessa/version.h> is generated from project(VERSION): its numbers must be CMake's, which the
// build passes here as VESSA_PROJECT_VERSION*, and the demo must report the same.
#include <gtest/gtest.h>
#include <vessa/version.h>

#include <string>

#include "support.h"

TEST(Version, MacrosAreTheProjectVersion) {
  EXPECT_EQ(VESSA_VERSION_MAJOR, VESSA_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(VESSA_VERSION_MINOR, VESSA_PROJECT_VERSION_MINOR);
  EXPECT_EQ(VESSA_VERSION_PATCH, VESSA_PROJECT_VERSION_PATCH);
  EXPECT_STREQ(VESSA_VERSION, VESSA_PROJECT_VERSION);
  EXPECT_EQ(std::string(VESSA_VERSION), std::to_string(VESSA_VERSION_MAJOR) + "." +
                                            std::to_string(VESSA_VERSION_MINOR) + "." +
                                            std::to_string(VESSA_VERSION_PATCH));
}

TEST(Version, DemoReportsIt) {
  const command_output demo = run_output(program_command(VESSA_DEMO_PATH) + " --version");
  EXPECT_EQ(demo.status, 0);
  EXPECT_EQ(demo.out, std::string("vessa-demo ") + VESSA_PROJECT_VERSION + "\n");
}
