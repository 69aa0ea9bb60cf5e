#include <gtest/gtest.h>

#include "support.h"

TEST(Module, Loads) {
  loaded_module m;
  ASSERT_NE(m.list, nullptr);
}
