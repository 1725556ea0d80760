/*
 * Checks how the processor generation, interface version and interface status are derived from
 * hypervisor answers, and which of them are cached. Each test installs a simulated machine through
 * use() or a FakeHypervisor with hand-built answers, then counts the commands the gpci functions
 * cost. Caches outlive a change of machine, so a test that loops over machines clears them before
 * installing the next. A PVR or status read that yields nothing usable must leave its cache empty,
 * so that the next call asks again.
 */
#include "agent/hv/gpci_processor.h"

#include <gtest/gtest.h>

#include "agent/hv/gpci_tools.h"
#include "device/hv_codes.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

using GpciProcessor = HvTest;

// Builds one 48-byte processor record with big-endian numbers. Records are joined without gaps, so
// the size given here decides where the next one begins.
std::string processorElement(std::uint32_t physIndex, std::uint32_t pvr) {
  return Bytes(48).u32(32, pvr).u32(44, physIndex);
}

// Two upper halves count as quenby, 0x004B and 0x004D, while 0x003E matches no generation and
// makes all four checks false. The decimal overrides are the same values: 5046528 is 0x004D0100
// and 4063488 is 0x003E0100.
TEST_F(GpciProcessor, GenerationFromThePvr) {
  const struct {
    std::string machine;
    std::uint32_t pvr;
    bool quenby, marloPlus, marlo;
  } cases[] = {
      {smallMachine("quenby"), 0x004B0201, true, false, false},
      {smallMachine("quenby", R"(,"pvr":5046528)"), 0x004D0100, true, false, false},
      {smallMachine("marloplus"), 0x004A0201, false, true, false},
      {smallMachine("marlo"), 0x003F0201, false, false, true},
      {smallMachine("marlo", R"(,"pvr":4063488)"), 0x003E0100, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pvr);
    gpciResetCachesForTests();
    use(c.machine);
    const std::uint64_t before = calls();
    EXPECT_EQ(gpciReadPvr(), c.pvr);
    EXPECT_EQ(gpciIsQuenby(), c.quenby);
    EXPECT_EQ(gpciIsMarloPlus(), c.marloPlus);
    EXPECT_EQ(gpciIsMarlo(), c.marlo);
    EXPECT_EQ(gpciIsMarloOrMarloPlus(), c.marlo || c.marloPlus);
    EXPECT_EQ(calls() - before, 1u);  // read once, then cached
  }
}

TEST_F(GpciProcessor, FirstInstalledProcessorGivesThePvr) {
  FakeHypervisor hv;
  // Three records are returned. PVR 0 and PVR 0xFFFFFFFF are both passed over, so the third
  // record's 0x004A0201 becomes the answer.
  hv.answers = {{0, 0, 3, 0, 2,
                 processorElement(0, 0) + processorElement(1, 0xFFFFFFFF) + processorElement(2, 0x004A0201)}};
  hv.install();
  EXPECT_EQ(gpciReadPvr(), 0x004A0201u);
  EXPECT_TRUE(gpciIsMarloPlus());
  ASSERT_EQ(hv.asked.size(), 1u);
  EXPECT_EQ(hv.asked[0].xInOutStartIndex.load(), 0xFFFFFFFFu);
}

TEST_F(GpciProcessor, NoPvrIsNotCached) {
  FakeHypervisor hv;
  // The last answer repeats, so each call sees PVR 0 again. The combined marlo check costs one
  // read, not two, which gives 1 + 1 + 1 = 3 calls.
  hv.answers = {{0, 0, 1, 0, 2, processorElement(0, 0)}};
  hv.install();
  traceTo(kTraceGpci);
  EXPECT_EQ(gpciReadPvr(), 0u);
  EXPECT_FALSE(gpciIsQuenby());
  EXPECT_FALSE(gpciIsMarloOrMarloPlus());
  EXPECT_EQ(hv.asked.size(), 3u);  // every test asks again
  EXPECT_NE(traced().find("gpciReadPvr- Failure finding a valid PVR!"), std::string::npos);
}

TEST_F(GpciProcessor, FailedPvrReadIsTriedAgain) {
  // The fault fires once: the first read fails and returns 0, the second reaches the machine's own
  // PVR.
  use(smallMachine("quenby", R"(,"faults":[{"kind":"returnCode","request":16,"times":1,"code":)" +
                                 std::to_string(hv::HardwareError) + "}]"));
  EXPECT_EQ(gpciReadPvr(), 0u);
  EXPECT_EQ(gpciReadPvr(), 0x004B0201u);
  EXPECT_EQ(calls(), 2u);
}

TEST_F(GpciProcessor, InterfaceVersion) {
  use(smallMachine("marloplus"));
  EXPECT_EQ(gpciGetHcallInterfaceVersion(), 4);
  EXPECT_EQ(gpciGetHcallInterfaceVersion(), 4);
  EXPECT_EQ(calls(), 2u);  // not cached

  use(smallMachine("marloplus", R"(,"faults":[{"kind":"returnCode","request":64,"code":)" +
                                    std::to_string(hv::HardwareError) + "}]"));
  traceTo(kTraceGpci);
  EXPECT_EQ(gpciGetHcallInterfaceVersion(), -1);
  EXPECT_NE(traced().find("debug- gpciGetHcallInterfaceVersion- rc=[FFFFFFFF00000200] [HardwareError]\n"),
            std::string::npos);
}

constexpr const char* kNotSupported =
    "Gpci_tools- Server does not support the required interfaces. Firmware version 7.7 or greater is required.";
constexpr const char* kNotEnabled =
    "Gpci_tools- Server does not have the required interfaces enabled. Use the 'tallyGate -perfData TRUE' ordax "
    "macro invocation to enable them.";
constexpr const char* kNotAuthorized =
    "Gpci_tools- Partition is not authorized to collect system-wide performance metrics. Enable the 'Allow "
    "performance information collection' partition property using the Helmstation.";
constexpr const char* kStatusFailed = "Gpci_tools- Error in GPCIGETINTERFACESTATUS";

TEST_F(GpciProcessor, InterfaceStatusAndItsReport) {
  // The status is a bit set: 0x40000000 for a sufficient version, 0x20000000 for valid expanded
  // requests, 0x10000000 for permission to collect. Version 2 loses the first two, leaving
  // 0x10000000; version 3 with expanded requests off keeps 0x40000000 + 0x10000000 = 0x50000000.
  const struct {
    const char* name;
    std::string extra;
    std::uint64_t rc;
    GpciInterfaceStatus status;
    // This mask leaves out 0x10000000, so a partition without permission passes here and gets its
    // message only in the system-wide column. A missing version is reported first and hides a
    // missing permission.
    const char* every;       // reportInterfaceStatus(0x60000000)
    const char* systemWide;  // reportInterfaceStatus(0x70000000)
  } cases[] = {
      {"all there", "", 0, 0x70000000, nullptr, nullptr},
      {"version 2", R"(,"interfaceVersion":2)", 0, 0x10000000, kNotSupported, kNotSupported},
      {"not enabled", R"(,"interfaceVersion":3,"expandedRequestsValid":false)", 0, 0x50000000, kNotEnabled,
       kNotEnabled},
      {"not authorised", R"(,"allowedPerfData":false)", 0, 0x60000000, nullptr, kNotAuthorized},
      {"version 2, not authorised", R"(,"interfaceVersion":2,"allowedPerfData":false)", 0, 0, kNotSupported,
       kNotSupported},
      {"call fails", R"(,"faults":[{"kind":"returnCode","request":64,"code":)" + std::to_string(hv::AuthGeneric) + "}]",
       hv::AuthGeneric, 0, kStatusFailed, kStatusFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpciResetCachesForTests();
    use(smallMachine("quenby", c.extra));
    GpciInterfaceStatus status = 0xDEAD;
    EXPECT_EQ(gpciGetInterfaceStatus(&status), c.rc);
    // A failed call must not touch the caller's variable, so 0xDEAD has to survive; the status
    // column is ignored for that case.
    EXPECT_EQ(status, c.rc == 0 ? c.status : 0xDEADu);
    const char* every = reportInterfaceStatus(kGpciInterfacesRequired);
    const char* systemWide = reportInterfaceStatus(kGpciSystemWideRequired);
    EXPECT_STREQ(every == nullptr ? "(null)" : every, c.every == nullptr ? "(null)" : c.every);
    EXPECT_STREQ(systemWide == nullptr ? "(null)" : systemWide, c.systemWide == nullptr ? "(null)" : c.systemWide);
  }
}

TEST_F(GpciProcessor, InterfaceStatusIsReadOnce) {
  use(smallMachine("quenby"));
  GpciInterfaceStatus status = 0;
  ASSERT_EQ(gpciGetInterfaceStatus(&status), 0u);
  EXPECT_EQ(reportInterfaceStatus(kGpciSystemWideRequired), nullptr);
  EXPECT_EQ(reportInterfaceStatus(kGpciInterfacesRequired), nullptr);
  EXPECT_EQ(calls(), 1u);
}

TEST_F(GpciProcessor, SuccessWithoutCapabilitiesElement) {
  FakeHypervisor hv;
  // Return code 0 with zero elements: the call succeeded but brought nothing to read a version
  // from. That counts as a failure and is not remembered.
  hv.answers = {{0, 0, 0, 16, 6, ""}};
  hv.install();
  GpciInterfaceStatus status = 0xDEAD;
  EXPECT_EQ(gpciGetInterfaceStatus(&status), kGpciNoInterfaceVersion);
  EXPECT_EQ(status, 0xDEADu);
  EXPECT_FALSE(gpciInterfaceStatusAlreadyRead);
}

}  // namespace
}  // namespace ombrix::test
