/*
 * Checks decodeHvRc, which turns a 64-bit code into a name. A code is a signed return code in the
 * upper 32 bits joined to a detailed code in the lower 32, and a name belongs to the exact pair.
 * The first test walks a separately built list and expects every name in it; the second mixes a
 * few named codes with near misses that must come out as Unknown HvRc.
 */
#include "agent/hv/hv_rc_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "device/hv_codes.h"
#include "device/kexcmd.h"

namespace ombrix {
namespace {

struct Named {
  std::uint64_t code;
  std::string name;
};

// The name table written out group by group, ranges expanded by rule, so
// that a slip in either the table or this list shows.
std::vector<Named> expectedNames() {
  std::vector<Named> out;
  // hvCombine places rc above the detailed code, so -4 with 0x1B yields 0xFFFFFFFC0000001B.
  const auto add = [&](std::int32_t rc, std::uint32_t detailed, std::string name) {
    out.push_back({hvCombine(rc, detailed), std::move(name)});
  };
  add(0, 0, "Success");
  add(1, 0x600, "BusyGeneric");
  add(1, 0x601, "BusyPartiallyCleared");
  add(3, 0x300, "NotAvailable");
  add(3, 0x301, "InUse");
  // The position in this array is the offset from 0x800, so the order matters: entry 3,
  // ByCfgCapacity, belongs to 0x803. The pending, auth and res arrays below work the same way from
  // their own bases.
  const char* constrained[] = {"Generic", "ByDedicated", "ByNoCfgCapacity", "ByCfgCapacity", "ByReqCapacity",
                               "ByCapped", "ByNoWeight", "ByWeight", "ByInteract"};
  for (std::uint32_t i = 0; i < 9; ++i) add(4, 0x800 + i, std::string("Constrained") + constrained[i]);
  add(5, 0xFFFE, "Partial");
  add(14, 0xFFFE, "InProgressGeneric");
  const char* pending[] = {"Generic", "Bound", "Dedicated", "Shared", "System", "Overdue"};
  for (std::uint32_t i = 0; i < 6; ++i) add(17, 0x900 + i, std::string("Pending") + pending[i]);
  add(18, 0xA00, "ContinueGeneric");
  add(18, 0xFFFE, "PageFaultEncountered");
  // Here the return code counts up, from 9900 to 9905, while the detailed code stays 0xA.
  const char* longBusy[] = {"1msec", "10msec", "100msec", "1sec", "10sec", "100sec"};
  for (std::int32_t i = 0; i < 6; ++i) add(9900 + i, 0xA, std::string("LongBusyOrder") + longBusy[i]);
  add(-1, 0x200, "HardwareError");
  add(-1, 0x201, "HardwareScomFailure");
  add(-1, 0xFFFFFFFF, "FunctionInvalidForVorn");
  add(-2, 0xFFFFFFFF, "FunctionInvalidForQel");
  add(-3, 0x0, "Privilege");
  add(-3, 0x100, "PrivInvalidAdr");
  add(-3, 0x101, "PrivInvalidLen");
  for (std::uint32_t i = 1; i <= 9; ++i) add(-4, i, "ParmInvalidParm" + std::to_string(i));
  add(-4, 0xC, "ParmRsvdFieldNotZero");
  add(-4, 0xD, "ParmInvalidIndex");
  // Parameters 1 to 9 use their own number as the detailed code, but 10 to 17 move to 0x10 to
  // 0x17. Parameter 13 is therefore 0x13 and not 0xD, which is ParmInvalidIndex.
  for (std::uint32_t i = 10; i <= 17; ++i) add(-4, 0x10 + i - 10, "ParmInvalidParm" + std::to_string(i));
  add(-4, 0x1A, "ParmInvalidPvrList");
  add(-4, 0x1B, "PrivBufferTooSmall");
  add(-4, 0x1D, "ParmInvalidAlignmentParm1");
  add(-4, 0x1E, "ParmInvalidAlignmentParm2");
  add(-4, 0x300, "NotAvailableParm");
  add(-5, 0xFFFE, "BadModeGeneric");
  add(-9, 0x700, "NoMem");
  const char* auth[] = {"Generic", "InvalidIfHlmManaged", "ReadOnly", "AssetProtection", "SystemPartitioned"};
  for (std::uint32_t i = 0; i < 5; ++i) add(-10, 0x400 + i, std::string("Auth") + auth[i]);
  const char* res[] = {"Generic", "InvalidState", "InvalidThreadState", "InvalidGiqState", "InvalidXiveState",
                       "InvalidCpprState", "InvalidConferState", "InvalidLpQueueState", "InvalidLpStackState",
                       "InvalidLpPacaState", "InvalidLpDtlbState", "InvalidLpSlbsbState", "InvalidEntitledState",
                       "InvalidCppr", "HpteLocated", "TceLocated", "InvalidNxRequestState", "DataOverflow",
                       "DataUnderflow"};
  for (std::uint32_t i = 0; i < 19; ++i) add(-16, 0x500 + i, std::string("Res") + res[i]);
  add(-18, 0x1C, "ResourceHandleParm");
  add(-23, 0xFFFE, "ServiceTypeParm");
  add(-27, 0xFFFE, "MemLengthParm");
  add(-44, 0xFFFE, "NotEnoughResources");
  add(-54, 0xFFFE, "AbortedGeneric");
  // Both halves depend on i: parameter 2 gives -55 with detail 2 and parameter 9 gives -62 with
  // detail 9, which fills the gap between the entries for -54 and -63.
  for (std::int32_t i = 2; i <= 9; ++i) {
    add(-53 - i, static_cast<std::uint32_t>(i), "Parm" + std::to_string(i) + "InvalidParm" + std::to_string(i));
  }
  const struct {
    std::int32_t rc;
    const char* name;
  } single[] = {{-63, "NoopGeneric"}, {-64, "TooBig"},  {-67, "Unsupported"}, {-68, "Overlap"}, {-69, "Interrupt"},
                {-70, "BadData"},     {-71, "NotActive"}, {-72, "SgList"},     {-73, "OpMode"},  {-74, "CopHw"}};
  for (const auto& s : single) add(s.rc, 0xFFFE, s.name);
  return out;
}

TEST(HvRcNames, EveryCodeHasItsName) {
  const auto names = expectedNames();
  ASSERT_EQ(names.size(), 110u);
  // A code listed twice collapses in the set, so the final size check proves that the 110 codes
  // are distinct.
  std::set<std::uint64_t> codes;
  for (const auto& n : names) {
    EXPECT_EQ(decodeHvRc(n.code), n.name) << std::hex << n.code;
    codes.insert(n.code);
  }
  EXPECT_EQ(codes.size(), 110u);
}

TEST(HvRcNames, CodesWithoutANameAreUnknown) {
  // The whole 64 bits have to match. A plain -4 widened to 64 bits reads as return code -1 with
  // detail 0xFFFFFFFC, a pair without a name, although -4 itself has many named details.
  const struct {
    std::uint64_t code;
    const char* name;
  } cases[] = {
      {0, "Success"},
      {~0ULL, "FunctionInvalidForVorn"},
      {0xFFFFFFFC0000001BULL, "PrivBufferTooSmall"},
      {0xFFFFFFFC00000013ULL, "ParmInvalidParm13"},
      {0xFFFFFFFC0000000AULL, "Unknown HvRc"},  // between the named parameter codes
      {0xFFFFFFFFFFFFFFFCULL, "Unknown HvRc"},  // a bare -4
      {0x0000030000000000ULL, "Unknown HvRc"},  // the missing device seen through the engine
      {kKexOpenFailed, "NotAvailable"},
      {kKexCatalogNullPointer, "Unknown HvRc"},
      {kKexCatalogTooManyPages, "Unknown HvRc"},
      {hvCombine(-16, 0x513), "Unknown HvRc"},  // just past the resource codes
      {hvCombine(9906, 0xA), "Unknown HvRc"},
      {hvCombine(-75, 0xFFFE), "Unknown HvRc"},
      {0xC020, "Unknown HvRc"},
  };
  for (const auto& c : cases) EXPECT_STREQ(decodeHvRc(c.code), c.name) << std::hex << c.code;
}

}  // namespace
}  // namespace ombrix
