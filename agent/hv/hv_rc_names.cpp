#include "agent/hv/hv_rc_names.h"

#include <algorithm>
#include <array>

#include "agent/hv/hv_codes.h"

namespace ombrix {
namespace {

struct HvRcName {
  std::uint64_t code;
  const char* name;
};

constexpr HvRcName n(std::int32_t returnCode, std::uint32_t detailedRc, const char* name) {
  return {hvCombine(returnCode, detailedRc), name};
}

// Sorted by the unsigned 64-bit value: non-negative return codes first,
// then the negative ones from -74 up to -1.
constexpr std::array kNames = {
    n(0, 0x0, "Success"),
    n(1, 0x600, "BusyGeneric"),
    n(1, 0x601, "BusyPartiallyCleared"),
    n(3, 0x300, "NotAvailable"),
    n(3, 0x301, "InUse"),
    n(4, 0x800, "ConstrainedGeneric"),
    n(4, 0x801, "ConstrainedByDedicated"),
    n(4, 0x802, "ConstrainedByNoCfgCapacity"),
    n(4, 0x803, "ConstrainedByCfgCapacity"),
    n(4, 0x804, "ConstrainedByReqCapacity"),
    n(4, 0x805, "ConstrainedByCapped"),
    n(4, 0x806, "ConstrainedByNoWeight"),
    n(4, 0x807, "ConstrainedByWeight"),
    n(4, 0x808, "ConstrainedByInteract"),
    n(5, 0xFFFE, "Partial"),
    n(14, 0xFFFE, "InProgressGeneric"),
    n(17, 0x900, "PendingGeneric"),
    n(17, 0x901, "PendingBound"),
    n(17, 0x902, "PendingDedicated"),
    n(17, 0x903, "PendingShared"),
    n(17, 0x904, "PendingSystem"),
    n(17, 0x905, "PendingOverdue"),
    n(18, 0xA00, "ContinueGeneric"),
    n(18, 0xFFFE, "PageFaultEncountered"),
    n(9900, 0xA, "LongBusyOrder1msec"),
    n(9901, 0xA, "LongBusyOrder10msec"),
    n(9902, 0xA, "LongBusyOrder100msec"),
    n(9903, 0xA, "LongBusyOrder1sec"),
    n(9904, 0xA, "LongBusyOrder10sec"),
    n(9905, 0xA, "LongBusyOrder100sec"),
    n(-74, 0xFFFE, "CopHw"),
    n(-73, 0xFFFE, "OpMode"),
    n(-72, 0xFFFE, "SgList"),
    n(-71, 0xFFFE, "NotActive"),
    n(-70, 0xFFFE, "BadData"),
    n(-69, 0xFFFE, "Interrupt"),
    n(-68, 0xFFFE, "Overlap"),
    n(-67, 0xFFFE, "Unsupported"),
    n(-64, 0xFFFE, "TooBig"),
    n(-63, 0xFFFE, "NoopGeneric"),
    n(-62, 0x9, "Parm9InvalidParm9"),
    n(-61, 0x8, "Parm8InvalidParm8"),
    n(-60, 0x7, "Parm7InvalidParm7"),
    n(-59, 0x6, "Parm6InvalidParm6"),
    n(-58, 0x5, "Parm5InvalidParm5"),
    n(-57, 0x4, "Parm4InvalidParm4"),
    n(-56, 0x3, "Parm3InvalidParm3"),
    n(-55, 0x2, "Parm2InvalidParm2"),
    n(-54, 0xFFFE, "AbortedGeneric"),
    n(-44, 0xFFFE, "NotEnoughResources"),
    n(-27, 0xFFFE, "MemLengthParm"),
    n(-23, 0xFFFE, "ServiceTypeParm"),
    n(-18, 0x1C, "ResourceHandleParm"),
    n(-16, 0x500, "ResGeneric"),
    n(-16, 0x501, "ResInvalidState"),
    n(-16, 0x502, "ResInvalidThreadState"),
    n(-16, 0x503, "ResInvalidGiqState"),
    n(-16, 0x504, "ResInvalidXiveState"),
    n(-16, 0x505, "ResInvalidCpprState"),
    n(-16, 0x506, "ResInvalidConferState"),
    n(-16, 0x507, "ResInvalidLpQueueState"),
    n(-16, 0x508, "ResInvalidLpStackState"),
    n(-16, 0x509, "ResInvalidLpPacaState"),
    n(-16, 0x50A, "ResInvalidLpDtlbState"),
    n(-16, 0x50B, "ResInvalidLpSlbsbState"),
    n(-16, 0x50C, "ResInvalidEntitledState"),
    n(-16, 0x50D, "ResInvalidCppr"),
    n(-16, 0x50E, "ResHpteLocated"),
    n(-16, 0x50F, "ResTceLocated"),
    n(-16, 0x510, "ResInvalidNxRequestState"),
    n(-16, 0x511, "ResDataOverflow"),
    n(-16, 0x512, "ResDataUnderflow"),
    n(-10, 0x400, "AuthGeneric"),
    n(-10, 0x401, "AuthInvalidIfHlmManaged"),
    n(-10, 0x402, "AuthReadOnly"),
    n(-10, 0x403, "AuthAssetProtection"),
    n(-10, 0x404, "AuthSystemPartitioned"),
    n(-9, 0x700, "NoMem"),
    n(-5, 0xFFFE, "BadModeGeneric"),
    n(-4, 0x1, "ParmInvalidParm1"),
    n(-4, 0x2, "ParmInvalidParm2"),
    n(-4, 0x3, "ParmInvalidParm3"),
    n(-4, 0x4, "ParmInvalidParm4"),
    n(-4, 0x5, "ParmInvalidParm5"),
    n(-4, 0x6, "ParmInvalidParm6"),
    n(-4, 0x7, "ParmInvalidParm7"),
    n(-4, 0x8, "ParmInvalidParm8"),
    n(-4, 0x9, "ParmInvalidParm9"),
    n(-4, 0xC, "ParmRsvdFieldNotZero"),
    n(-4, 0xD, "ParmInvalidIndex"),
    n(-4, 0x10, "ParmInvalidParm10"),
    n(-4, 0x11, "ParmInvalidParm11"),
    n(-4, 0x12, "ParmInvalidParm12"),
    n(-4, 0x13, "ParmInvalidParm13"),
    n(-4, 0x14, "ParmInvalidParm14"),
    n(-4, 0x15, "ParmInvalidParm15"),
    n(-4, 0x16, "ParmInvalidParm16"),
    n(-4, 0x17, "ParmInvalidParm17"),
    n(-4, 0x1A, "ParmInvalidPvrList"),
    n(-4, 0x1B, "PrivBufferTooSmall"),
    n(-4, 0x1D, "ParmInvalidAlignmentParm1"),
    n(-4, 0x1E, "ParmInvalidAlignmentParm2"),
    n(-4, 0x300, "NotAvailableParm"),
    n(-3, 0x0, "Privilege"),
    n(-3, 0x100, "PrivInvalidAdr"),
    n(-3, 0x101, "PrivInvalidLen"),
    n(-2, 0xFFFFFFFF, "FunctionInvalidForQel"),
    n(-1, 0x200, "HardwareError"),
    n(-1, 0x201, "HardwareScomFailure"),
    n(-1, 0xFFFFFFFF, "FunctionInvalidForVorn"),
};

static_assert(kNames.size() == 110);
static_assert(std::is_sorted(kNames.begin(), kNames.end(),
                             [](const HvRcName& a, const HvRcName& b) { return a.code < b.code; }));
static_assert(std::adjacent_find(kNames.begin(), kNames.end(), [](const HvRcName& a, const HvRcName& b) {
                return a.code == b.code;
              }) == kNames.end());

}  // namespace

const char* decodeHvRc(std::uint64_t code) noexcept {
  const auto it = std::lower_bound(kNames.begin(), kNames.end(), code,
                                   [](const HvRcName& entry, std::uint64_t value) { return entry.code < value; });
  return it != kNames.end() && it->code == code ? it->name : "Unknown HvRc";
}

}  // namespace ombrix
