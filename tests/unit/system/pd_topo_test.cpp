/*
 * Checks how a PD_TOPO is built from hypervisor answers, first step by step and then as a whole.
 * The step tests put hand-made elements into an answer buffer and pass it to the _pdTopoTake
 * functions, which fill the fixture's topo_; cores have to be taken before frequencies and
 * timebase data, because those are matched to cores already present. The remaining tests run
 * pdTopoNew, pdTopoReread and pdTopoDelete against a simulated machine, including bad arguments, a
 * partition without permission and a request that fails halfway. Flag translation is checked
 * separately, without a machine.
 */
#include "agent/system/pd_topo.h"

#include <gtest/gtest.h>

#include "agent/hv/gpci_messages.h"
#include "agent/system/sys_info.h"
#include "tests/unit/system/system_test_util.h"

namespace ombrix::test {
namespace {

// The value at offset 24 is hwProc times 8, so processor 100 yields the pir of 800 expected below.
// Without an owner argument the element carries 0xFFFF.
std::string configElement(std::uint32_t index, std::uint8_t state, std::uint32_t chip, std::uint32_t hwProc,
                          std::uint16_t owner = 0xFFFF) {
  return Bytes(40).u32(0, index).u32(4, chip / 8).u32(12, chip).u32(16, chip).u32(20, hwProc).u32(24, hwProc * 8)
      .u8(28, state).u16(30, owner);
}
std::string frequencyElement(std::uint32_t hwProc, std::uint32_t nominal, std::uint32_t current) {
  return Bytes(32).u32(4, hwProc).u32(16, nominal).u32(20, current);
}
// The argument order is not the layout: logical comes before the two domains here but lies after
// them, at offset 36.
std::string timebaseElement(std::uint32_t hwProc, std::uint8_t state, std::uint16_t logical, std::uint32_t primary,
                            std::uint32_t secondary) {
  return Bytes(48).u32(8, hwProc).u8(14, state).u32(24, primary).u32(28, secondary).u16(36, logical);
}
// Each field gets a value of its own so that a mix-up shows: chip 2 has fabric id 102, and the
// connection bytes run from 1 to 7, with offset 23 left out.
std::string chipElement(std::uint32_t chip, std::uint32_t node, std::uint32_t flags) {
  return Bytes(32).u32(0, chip).u32(4, node).u32(8, chip + 100).u32(16, flags).u8(20, 1).u8(21, 2).u8(22, 3)
      .u8(24, 4).u8(25, 5).u8(26, 6).u8(27, 7);
}

class Topology : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    use(smallMachine("marloplus"));
  }
  // The step tests fill topo_ without pdTopoNew, so its arrays are freed here and not by
  // pdTopoDelete. Tests that leave topo_ alone free two null pointers, which does nothing.
  void TearDown() override {
    std::free(topo_.chips);
    std::free(topo_.cores);
    SystemTest::TearDown();
  }
  PD_TOPO topo_{};
  ScopedGpci answer_;
};

TEST_F(Topology, CoresSkipNotInstalledElementsAndTakeFrequenciesAndTimebaseData) {
  // Of the three states only 1 is skipped; the elements with 6 and 4 become cores 0 and 1, so
  // positions in the answer and in cores differ by one.
  holdAnswer(answer_.get(), GpciRequest::ProcessorConfig,
             {configElement(0, 1, 9, 70), configElement(1, 6, 3, 100, 4), configElement(2, 4, 7, 101)});
  ASSERT_EQ(_pdTopoTakeCores(&topo_, answer_.get()), 0u);
  ASSERT_EQ(topo_.coreCount, 2u);
  EXPECT_EQ(topo_.maxChipIndex, 7u);  // the skipped element's chip 9 does not count
  EXPECT_EQ(topo_.threadsPerCore, 4u);
  EXPECT_EQ(topo_.mode, 'F');
  EXPECT_STREQ(topo_.cores[0].eyeCatcher, "PD_TOPO_CORE");
  EXPECT_EQ(topo_.cores[0].hwProcId, 100u);
  EXPECT_EQ(topo_.cores[0].state, 6u);
  EXPECT_EQ(topo_.cores[0].owningPartition, 4u);
  EXPECT_EQ(topo_.cores[0].pir, 800u);
  EXPECT_EQ(topo_.cores[1].owningPartition, 0xFFFFu);

  // Processor 55 belongs to no core taken above. It is passed over and the step still returns 0.
  holdAnswer(answer_.get(), GpciRequest::ProcessorFrequency,
             {frequencyElement(100, 3720, 4000), frequencyElement(101, 3720, 0), frequencyElement(55, 1, 1)});
  ASSERT_EQ(_pdTopoTakeFrequencies(&topo_, answer_.get()), 0u);
  EXPECT_EQ(topo_.cores[0].nominalMhz, 3720u);
  EXPECT_EQ(topo_.cores[0].currentMhz, 4000u);
  EXPECT_EQ(topo_.cores[1].nominalMhz, 0u);  // a current frequency of 0 leaves both at 0
  EXPECT_EQ(topo_.cores[1].currentMhz, 0u);

  traceTo(kTraceBase);
  // Listed in the opposite order to the cores, so the values only land correctly if matched by
  // processor id: 101 comes first but belongs to cores[1].
  holdAnswer(answer_.get(), GpciRequest::TimebaseByProcessor,
             {timebaseElement(101, 4, 9, 3, 0), timebaseElement(100, 1, 5, 5, 5), timebaseElement(77, 6, 1, 1, 1)});
  ASSERT_EQ(_pdTopoTakeTimebaseData(&topo_, answer_.get()), 0u);
  EXPECT_EQ(topo_.cores[1].logicalProcIndex, 9u);
  EXPECT_EQ(topo_.cores[1].primaryAffinityDomain, 3u);
  EXPECT_EQ(topo_.cores[0].logicalProcIndex, 0u);  // state 1 in the timebase data is skipped
  // Processor 77 has a state that is not skipped but no matching core. That is only traced; the
  // return code above stays 0.
  EXPECT_NE(traced().find("debug- _pdTopoRereadGpci- Inconsistent information from ordax, core 77 is in timebase "
                          "data, but wasn't in config data.\n"),
            std::string::npos);
}

TEST_F(Topology, ChipsCountNodesOfAnyIdAndMapTheirLinks) {
  // Set by hand because this test leaves out the core step, and the meaning of some link bits
  // depends on the mode.
  topo_.mode = 'F';
  holdAnswer(answer_.get(), GpciRequest::ProcessorBusTopology,
             {chipElement(0, 3, 0x03000000 | kLinkAActive | kLinkGx0Configured), chipElement(1, 3, 0x00010000),
              chipElement(2, 5, 0), chipElement(3, 40, 0), chipElement(4, 40, 0)});
  ASSERT_EQ(_pdTopoTakeChips(&topo_, answer_.get()), 0u);
  ASSERT_EQ(topo_.chipCount, 5u);
  EXPECT_EQ(topo_.nodeCount, 3u);  // 3, 5 and 40
  EXPECT_STREQ(topo_.chips[0].eyeCatcher, "PD_TOPO_CHIP");
  EXPECT_EQ(topo_.chips[0].linkFlags, kTopoA | kTopoGx0);
  // The two width fields are read separately: chip 0 with 0x03000000 gives 4 and 8, chip 1 with
  // 0x00010000 gives 8 and 4. Neither shows up as a link in linkFlags.
  EXPECT_EQ(topo_.chips[0].abcBusWidth, 4);
  EXPECT_EQ(topo_.chips[0].wxyzBusWidth, 8);
  EXPECT_EQ(topo_.chips[1].abcBusWidth, 8);
  EXPECT_EQ(topo_.chips[1].wxyzBusWidth, 4);
  EXPECT_EQ(topo_.chips[2].fabricChipId, 102u);
  EXPECT_EQ(topo_.chips[2].aNodeCnxnId, 1);
  EXPECT_EQ(topo_.chips[2].zFabricCnxnId, 7);
}

// One element bit can mean different things: 0x00008000 is Gx0 in mode F but Phb0 in mode P, while
// 0x00002000 and 0x00000030 count in mode P and are dropped in mode F.
TEST(TopologyFlags, LinkAndBusFlagsByMode) {
  const struct {
    std::uint32_t element;
    char mode;
    std::uint32_t topo;
    std::uint32_t bus;
  } cases[] = {
      {0x00008000, 'F', kTopoGx0, kBusGx0},
      {0x00008000, 'P', kTopoPhb0, kBusPhb0},
      {0x00004000, 'F', kTopoGx1, kBusGx1},
      {0x00002000, 'F', 0, 0},
      {0x00002000, 'P', kTopoPhb2, kBusPhb2},
      {0x000000C0, 'F', kTopoMc0 | kTopoMc1, kBusMc0 | kBusMc1},
      {0x00000030, 'F', 0, 0},
      {0x00000030, 'P', kTopoMc2 | kTopoMc3, kBusMc2 | kBusMc3},
      {0xE0F00000, 'F', kTopoA | kTopoB | kTopoC | kTopoW | kTopoX | kTopoY | kTopoZ,
       kBusA | kBusB | kBusC | kBusW | kBusX | kBusY | kBusZ},
      {0x03030000, 'P', 0, 0},  // bus widths are no links
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.element << " " << c.mode);
    // The second translation takes the result of the first, not the element, so a wrong topo value
    // usually fails both expectations.
    const std::uint32_t topo = pdTopoLinkFlags(c.element, c.mode);
    EXPECT_EQ(topo, c.topo);
    EXPECT_EQ(sysInfoBusFlags(topo, c.mode), c.bus);
  }
}

TEST_F(Topology, NewReadsTheSimulatedMachineAndRefusesBadCalls) {
  const struct {
    std::string generation;
    char mode;
  } cases[] = {{"marloplus", 'F'}, {"quenby", 'P'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    // Reset before the generation changes, so that no cached answer from the previous machine is
    // mistaken for one from the next.
    gpciResetCachesForTests();
    use(smallMachine(c.generation));
    PD_TOPO* topo = nullptr;
    ASSERT_EQ(pdTopoNew(&topo, 0), 0u);
    EXPECT_EQ(topo->chipCount, 4u);
    EXPECT_EQ(topo->coreCount, 16u);
    EXPECT_EQ(topo->nodeCount, 2u);
    EXPECT_EQ(topo->mode, c.mode);
    EXPECT_NE(topo->cores[15].nominalMhz, 0u);
    // Rereads into the same object. The count staying at 16, not 32, shows that the cores are
    // replaced and not appended.
    ASSERT_EQ(pdTopoReread(topo), 0u);
    EXPECT_EQ(topo->coreCount, 16u);
    EXPECT_EQ(pdTopoDelete(topo), 0u);
  }

  PD_TOPO* topo = nullptr;
  // A refused second argument leaves the pointer null, so there is nothing to delete.
  EXPECT_EQ(pdTopoNew(&topo, 1), 0xC11Au);
  EXPECT_EQ(topo, nullptr);
  EXPECT_EQ(pdTopoNew(nullptr, 0), 0xC114u);
  EXPECT_EQ(pdTopoDelete(nullptr), 0xC114u);

  ASSERT_EQ(pdTopoNew(&topo, 0), 0u);
  topo->guts->source = 0;
  EXPECT_EQ(pdTopoReread(topo), 0xC11Au);
  topo->eyeCatcher[0] = 'X';
  // With a damaged eye catcher the delete is refused and the object stays allocated, which is why
  // it can succeed once the P is back.
  EXPECT_EQ(pdTopoDelete(topo), 0xC116u);
  topo->eyeCatcher[0] = 'P';
  EXPECT_EQ(pdTopoDelete(topo), 0u);
}

TEST_F(Topology, UnauthorisedPartitionAndFailedRequests) {
  gpciResetCachesForTests();
  use(smallMachine("marloplus", R"(,"allowedPerfData":false)"));
  PD_TOPO* topo = nullptr;
  EXPECT_EQ(pdTopoNew(&topo, 0), 0xC11Cu);
  // Here a failed pdTopoNew still hands over an object, which carries the message text, so the
  // caller has to delete it despite the error.
  ASSERT_NE(topo, nullptr);
  EXPECT_STREQ(topo->msg, msg::kGpciNotAuthorized.text);
  EXPECT_EQ(pdTopoDelete(topo), 0u);

  gpciResetCachesForTests();
  // JSON has no hexadecimal numbers, so the request is given in decimal: 208 is 0xD0, the bus
  // topology request named in the trace below. The code is a string for the same reason.
  use(smallMachine("marloplus", R"(,"faults":[{"kind":"returnCode","request":208,"code":"0xFFFFFFFD00000000"}])"));
  traceTo(kTraceBase);
  EXPECT_EQ(pdTopoNew(&topo, 0), 0xFFFFFFFD00000000u);
  EXPECT_EQ(topo->coreCount, 16u);  // the earlier steps stay
  EXPECT_NE(traced().find("_pdTopoRereadGpci- Failuring fetching Processor Bus Topology"), std::string::npos);
  // The dump of the finished topology must be absent after a failure; the leading newline
  // restricts the match to the start of a line.
  EXPECT_EQ(traced().find("\n_pdTopoRereadGpci- PD_TOPO (output)\n"), std::string::npos);
  EXPECT_EQ(pdTopoDelete(topo), 0u);
}

}  // namespace
}  // namespace ombrix::test
