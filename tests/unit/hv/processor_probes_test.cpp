/*
 * Checks the processor probes for threads per core, bus rate and nominal frequency, on simulated
 * machines and one fake device. The thread count follows from the processor generation, which is
 * cached, so caches are cleared between machines. Warnings are read back from the message log.
 */
#include "agent/hv/processor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/pd_msg.h"
#include "device/hv_codes.h"
#include "tests/support/temp_root.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

class ProcessorProbes : public HvLogTest {};

TEST_F(ProcessorProbes, ThreadsPerCoreAndBusRate) {
  const struct {
    std::string machine;
    std::int32_t smt;
  } cases[] = {
      {smallMachine("marlo"), 4},
      {smallMachine("marloplus"), 4},
      {smallMachine("quenby"), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smt);
    gpciResetCachesForTests();
    use(c.machine);
    EXPECT_EQ(getSmt(), c.smt);
    EXPECT_EQ(getIoBusRate(), 8000000000.0f);
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(ProcessorProbes, OtherProcessorWarnsAndHasTwoThreads) {
  // 4063488 is 0x003E0100, which no generation check accepts, so getSmt falls back to 2 and logs a
  // warning.
  use(smallMachine("marlo", R"(,"pvr":4063488)"));
  EXPECT_EQ(getSmt(), 2);
  EXPECT_EQ(log(), std::vector<std::string>{"Warning - getSmt- Processor family must be later than Marlo. [pd_tools]"});
}

TEST_F(ProcessorProbes, NominalFrequencyEveryCall) {
  use(smallMachine("quenby", R"(,"frequencyMHz":{"nominal":4150,"current":4000})"));
  // The nominal 4150 MHz times 1,000,000; the current 4000 must not be used.
  EXPECT_EQ(getBaseCpuFrequency(), 4150000000.0f);
  EXPECT_EQ(getBaseCpuFrequency(), 4150000000.0f);
  EXPECT_EQ(calls(), 2u);
}

TEST_F(ProcessorProbes, FrequencyWithoutAnswerIsZero) {
  use(smallMachine("quenby", R"(,"faults":[{"kind":"returnCode","request":145,"code":)" +
                                 std::to_string(hv::HardwareError) + "}]"));
  EXPECT_EQ(getBaseCpuFrequency(), 0.0f);
  ::unsetenv("OMBRIX_SIM_MACHINE");
  sim::simReload();
  EXPECT_EQ(getBaseCpuFrequency(), 0.0f);  // no device
}

TEST_F(ProcessorProbes, FrequencyOfTheFirstProcessorThatReportsOne) {
  FakeHypervisor hv;
  // The first element has 0 at offset 16 and is passed over; the second holds 3300 there, which
  // becomes 3300 times 1,000,000 Hz.
  hv.answers = {{0, 0, 2, 0, 2, Bytes(32).u32(0, 0).str() + Bytes(32).u32(0, 1).u32(16, 3300).str()}};
  hv.install();
  EXPECT_EQ(getBaseCpuFrequency(), 3300000000.0f);
}

}  // namespace
}  // namespace ombrix::test
