// The choice between the kernel's figures and the commands: the setting,
// and a kernel path that fails once for the rest of the run, said once.
#include <gtest/gtest.h>

#include "agent/core/settings.h"
#include "agent/pd/pd_kernel_path.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

class KernelPathTest : public HvLogTest {
 protected:
  void TearDown() override {
    argPartitionData = PartitionData::kKernel;
    HvLogTest::TearDown();
  }
};

TEST_F(KernelPathTest, TheSettingChoosesAndAFailureTurnsToTheCommandsOnce) {
  PdKernelPath path{"IOSTAT"};
  argPartitionData = PartitionData::kCommands;
  EXPECT_FALSE(pdKernelPathOn(path));
  argPartitionData = PartitionData::kKernel;
  EXPECT_TRUE(pdKernelPathOn(path));

  pdKernelPathFailed(path, "/proc/diskstats: No such file or directory");
  pdKernelPathFailed(path, "/proc/diskstats: Permission denied");
  EXPECT_FALSE(pdKernelPathOn(path));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Warning - morvek- The IOSTAT figures cannot be read from the kernel (/proc/diskstats: No such "
                       "file or directory); the commands give them instead. [morvek]"}));
}

}  // namespace
}  // namespace ombrix::test
