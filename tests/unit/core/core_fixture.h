// A fixture for the agent's core: a private root, default settings, and a
// message log that the next report opens afresh inside that root.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "common/pd_msg.h"
#include "tests/support/temp_root.h"

namespace ombrix::test {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked, not re-executed: the child must log into this fixture's root.
    GTEST_FLAG_SET(death_test_style, "fast");
    resetSettings();
    closeMessageLog();
  }
  void TearDown() override {
    closeMessageLog();
    resetSettings();
  }

  TempRoot root;
  ScopedEnv env{"OMBRIX_ROOT", root.path().string()};
};

}  // namespace ombrix::test
