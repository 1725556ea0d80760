/*
 * Checks the layer that passes commands to the device: khcall, kex_linux_cmd beneath it, and
 * kget_24x7_catalog, which fetches a catalog page by page into one allocated buffer. The hook
 * counters opens and openNow show whether a call left the device open. Simulated machines supply
 * normal and faulty answers, and a fake device supplies page counts they cannot give. A catalog
 * read in full belongs to the caller; on failure the caller's pointer stays null.
 */
#include "agent/hv/kex_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "device/hv_codes.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

using KexTools = HvTest;

// kget_24x7_catalog hands out memory that is released with std::free, so the default delete of
// unique_ptr would not match it.
struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using Catalog = std::unique_ptr<std::uint8_t, FreeDeleter>;

std::uint32_t pageCount(const std::uint8_t* page0) { return loadBe<std::uint32_t>(page0 + 4); }

// A capabilities call: asks for one element from the top.
std::uint64_t capabilitiesCall(std::uint8_t (&buffer)[kHcallBufferSize]) {
  auto& parms = *reinterpret_cast<PerformanceDataInfoParms*>(buffer);
  parms.xInCounterRequest.store(static_cast<std::uint32_t>(GpciRequest::SystemPerfCapabilities));
  parms.xInOutStartIndex.store(0xFFFFFFFF);
  parms.xInPerfDataVersion = kGpciPerfDataVersion;
  return khcall(kTokenPerfCounterInfo, buffer, sizeof buffer);
}

TEST_F(KexTools, EveryCallOpensTheDeviceAfreshAndClosesIt) {
  use(smallMachine("quenby"));
  std::uint8_t buffer[kHcallBufferSize] = {};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(capabilitiesCall(buffer), 0u);
    EXPECT_EQ(deviceHooks().opens, i);
    EXPECT_EQ(deviceHooks().openNow, 0);
  }
  // The call updated the buffer in place.
  const auto& parms = *reinterpret_cast<const PerformanceDataInfoParms*>(buffer);
  EXPECT_EQ(parms.xOutReturnedValues.load(), 1);
  EXPECT_GT(parms.xOutPerfDataVersion, 2);
}

TEST_F(KexTools, MissingDeviceGivesNotAvailableWithNothingLeftOpen) {
  // In the first round no machine is installed at all; in the second a machine exists but its
  // device is missing. Both must look the same to the caller.
  for (const bool machine : {false, true}) {
    SCOPED_TRACE(machine);
    if (machine) use(smallMachine("marlo", R"(,"faults":[{"kind":"deviceMissing"}])"));
    std::uint8_t buffer[kHcallBufferSize] = {};
    traceTo(kTraceKernel);
    EXPECT_EQ(capabilitiesCall(buffer), kKexOpenFailed);
    std::uint8_t* catalog = nullptr;
    EXPECT_EQ(kget_24x7_catalog(&catalog), kKexOpenFailed);
    EXPECT_EQ(catalog, nullptr);
    EXPECT_EQ(deviceHooks().openNow, 0);
    EXPECT_NE(traced().find("debug- kex_tools- Error opening " + dir() + "/dev/ombrix for O_RDRW. errno=No such file or directory.\n"),
              std::string::npos);
  }
}

TEST_F(KexTools, FailedWriteGivesAllOnesWhateverTheBlockSays) {
  use(smallMachine("quenby"));
  deviceHooks().failWrites = true;
  traceTo(kTraceKernel);
  KEXCMD cmd{};
  cmd.command.store(kKexCmdHcall);
  // A recognisable value that must not come back: when the write fails, its result replaces
  // whatever the rc word holds.
  cmd.rc.store(0x1234);
  EXPECT_EQ(kex_linux_cmd(cmd), ~0ULL);
  EXPECT_EQ(deviceHooks().openNow, 0);
  EXPECT_NE(traced().find("debug- khcall- write rc=[FFFFFFFFFFFFFFFF]\n"), std::string::npos);
}

TEST_F(KexTools, TracesTheCallAndANonzeroCodeByName) {
  // The combined code is split on the way: -9 goes to the rc word and 0x700 to the buffer. Widened
  // to 64 bits, -9 is FFFFFFFFFFFFFFF7, which lacks the 0x700 needed for the name NoMem, hence the
  // Unknown HvRc expected in the trace.
  use(smallMachine("quenby", R"(,"faults":[{"kind":"returnCode","request":64,"code":)" +
                                 std::to_string(hvCombine(-9, 0x700)) + "}]"));
  traceTo(kTraceKernel);
  std::uint8_t buffer[kHcallBufferSize] = {};
  // The rc word is the call's return code alone; the detailed code is in the buffer.
  EXPECT_EQ(capabilitiesCall(buffer), static_cast<std::uint64_t>(std::int64_t{-9}));
  const std::string trace = traced();
  EXPECT_NE(trace.find("- khcall- token=[000000000000F080] p=["), std::string::npos);
  EXPECT_NE(trace.find("] size=[4096/0x1000]\n"), std::string::npos);
  EXPECT_NE(trace.find("\nkex_linux_cmd- KEXCMD before call\n"), std::string::npos);
  EXPECT_NE(trace.find("\nkex_linux_cmd- KEXCMD after call\n"), std::string::npos);
  EXPECT_NE(trace.find("\nkex_linux_cmd- buffer after call\n"), std::string::npos);
  EXPECT_NE(trace.find("debug- khcall- KEXCMD rc=[FFFFFFFFFFFFFFF7] [Unknown HvRc]\n"), std::string::npos);
}

TEST_F(KexTools, ReadsTheWholeCatalog) {
  use(smallMachine("quenby"));
  std::uint8_t* raw = nullptr;
  ASSERT_EQ(kget_24x7_catalog(&raw), 0u);
  const Catalog catalog(raw);
  const std::uint32_t pages = pageCount(raw);
  ASSERT_GE(pages, 2u);
  // One command per page, so page 0 is not fetched again once its count is known.
  EXPECT_EQ(calls(), pages);
  EXPECT_EQ(deviceHooks().openNow, 0);
}

TEST_F(KexTools, CatalogChangingDuringTheReadStartsAgainFromPageZero) {
  // Once: the second attempt succeeds. Always: five attempts, each of page 0
  // and page 1, then the change is the answer.
  use(smallMachine("quenby", R"(,"faults":[{"kind":"catalogVersionChange","times":1}])"));
  std::uint8_t* raw = nullptr;
  ASSERT_EQ(kget_24x7_catalog(&raw), 0u);
  const Catalog catalog(raw);
  // The broken attempt used two commands and the full read that follows repeats page 0, so a
  // catalog of 3 pages would cost 2 + 3 = 5.
  EXPECT_EQ(calls(), 2 + pageCount(raw));

  use(smallMachine("quenby", R"(,"faults":[{"kind":"catalogVersionChange"}])"));
  const std::uint64_t before = calls();
  std::uint8_t* none = nullptr;
  EXPECT_EQ(kget_24x7_catalog(&none), hv::ParmInvalidParm3);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(calls() - before, 10u);
}

TEST_F(KexTools, FailureOnPageZeroEndsTheReadAtOnce) {
  use(smallMachine("quenby", R"(,"faults":[{"kind":"returnCode","request":"24x7catalog","code":)" +
                                 std::to_string(hv::ParmInvalidParm3) + "}]"));
  std::uint8_t* raw = nullptr;
  // The same code triggers a fresh attempt when it arrives on a later page. On page 0 it is final,
  // so a single command is spent.
  EXPECT_EQ(kget_24x7_catalog(&raw), hv::ParmInvalidParm3);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(calls(), 1u);
}

// No machine is installed, so the result also shows that the null check wins over the missing
// device, which would give kKexOpenFailed.
TEST_F(KexTools, NullPlaceForTheCatalog) { EXPECT_EQ(kget_24x7_catalog(nullptr), kKexCatalogNullPointer); }

// Page counts no machine file gives, from a fake device: every page carries
// the count at offset 4, version 9 at offset 8 and its own index at 16.
TEST_F(KexTools, PageCountMustBeFromOneTo256) {
  // The limits 1 and 256 are accepted and read in full. 0, 257 and 0xFFFFFFFF are refused after
  // one command, since page 0 has to arrive before its count can be judged.
  const struct {
    std::uint32_t pages;
    std::uint64_t rc;
    std::uint32_t commands;
  } cases[] = {{1, 0, 1}, {256, 0, 256}, {257, kKexCatalogTooManyPages, 1}, {0, kKexCatalogTooManyPages, 1},
               {0xFFFFFFFF, kKexCatalogTooManyPages, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    std::uint32_t commands = 0;
    deviceHooks().fake = [&](KEXCMD& cmd) {
      ++commands;
      auto* page = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
      // Page 0 has to be requested with version 0, as none is known yet; later pages must carry
      // the 9 that page 0 announced, which ties them to the same catalog.
      const bool rightVersion = cmd.catalogPage.load() == 0 ? cmd.catalogVersion.load() == 0
                                                            : cmd.catalogVersion.load() == 9;
      if (cmd.command.load() != kKexCmd24x7CatalogPage || cmd.length.load() != kCatalogPageSize || !rightVersion) {
        cmd.rc.store(hv::ParmInvalidParm1);
        return;
      }
      std::memset(page, 0xEE, kCatalogPageSize);
      storeBe<std::uint32_t>(page + 4, c.pages);
      storeBe<std::uint64_t>(page + 8, 9);
      storeBe<std::uint64_t>(page + 16, cmd.catalogPage.load());
      cmd.rc.store(0);
    };
    std::uint8_t* raw = nullptr;
    EXPECT_EQ(kget_24x7_catalog(&raw), c.rc);
    EXPECT_EQ(commands, c.commands);
    const Catalog catalog(raw);
    if (c.rc == 0) {
      ASSERT_NE(raw, nullptr);
      // Page i must land at i times the page size, so its own index is found 16 bytes further on.
      for (std::uint32_t i = 0; i < c.pages; ++i) EXPECT_EQ(loadBe<std::uint64_t>(raw + i * kCatalogPageSize + 16), i);
    } else {
      EXPECT_EQ(raw, nullptr);
    }
  }
}

}  // namespace
}  // namespace ombrix::test
