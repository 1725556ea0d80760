// Combined hypervisor return codes: the call's return code (signed 32-bit)
// in the upper half, the detailed return code in the lower half. These are
// the values the agent compares against and the platform answers with.
#pragma once

#include <cstdint>

namespace ombrix {

// Packs both codes into one unsigned 64-bit value that hvReturnCode and hvDetailedRc take apart
// again without loss. For example, return code -4 with detailed code 0x1B gives
// 0xFFFFFFFC0000001B, and 5 with 0xFFFE gives 0x000000050000FFFE.
constexpr std::uint64_t hvCombine(std::int32_t returnCode, std::uint32_t detailedRc) noexcept {
  // The return code must be widened to 64 bits before the shift, because shifting a 32-bit value
  // by 32 is undefined. The detailed code is unsigned, so it widens with zeros and even 0xFFFFFFFF
  // leaves the upper half alone: with -2 the result is 0xFFFFFFFEFFFFFFFF.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(returnCode)) << 32) | detailedRc;
}
// Gives back the signed return code, so callers can compare it with negative numbers although the
// combined value itself is unsigned and never below zero.
constexpr std::int32_t hvReturnCode(std::uint64_t code) noexcept {
  // The shift fills with zeros, so the upper half fits 32 bits exactly. The signed cast then
  // restores the sign: 0xFFFFFFFC becomes -4, while 0x26AC stays 9900.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(code >> 32));
}
// The result does not identify a failure by itself, since several return codes share a detailed
// code: 0xFFFE goes with 5 as well as with -64. Compare the whole combined value unless the
// detailed code alone is meant, as with k24x7DetailedBufferFull.
constexpr std::uint32_t hvDetailedRc(std::uint64_t code) noexcept {
  // The mask drops the return code, so 0xFFFFFFFC0000001B yields 0x1B.
  return static_cast<std::uint32_t>(code & 0xFFFFFFFFu);
}

// Every combined code with a name: name, return code, detailed code, in the
// order of the unsigned 64-bit value (non-negative return codes first, then
// the negative ones from -74 up to -1).
#define OMBRIX_HV_RC_LIST(X) \
  X(Success, 0, 0x0) \
  X(BusyGeneric, 1, 0x600) \
  X(BusyPartiallyCleared, 1, 0x601) \
  X(NotAvailable, 3, 0x300) \
  X(InUse, 3, 0x301) \
  X(ConstrainedGeneric, 4, 0x800) \
  X(ConstrainedByDedicated, 4, 0x801) \
  X(ConstrainedByNoCfgCapacity, 4, 0x802) \
  X(ConstrainedByCfgCapacity, 4, 0x803) \
  X(ConstrainedByReqCapacity, 4, 0x804) \
  X(ConstrainedByCapped, 4, 0x805) \
  X(ConstrainedByNoWeight, 4, 0x806) \
  X(ConstrainedByWeight, 4, 0x807) \
  X(ConstrainedByInteract, 4, 0x808) \
  X(Partial, 5, 0xFFFE) \
  X(InProgressGeneric, 14, 0xFFFE) \
  X(PendingGeneric, 17, 0x900) \
  X(PendingBound, 17, 0x901) \
  X(PendingDedicated, 17, 0x902) \
  X(PendingShared, 17, 0x903) \
  X(PendingSystem, 17, 0x904) \
  X(PendingOverdue, 17, 0x905) \
  X(ContinueGeneric, 18, 0xA00) \
  X(PageFaultEncountered, 18, 0xFFFE) \
  X(LongBusyOrder1msec, 9900, 0xA) \
  X(LongBusyOrder10msec, 9901, 0xA) \
  X(LongBusyOrder100msec, 9902, 0xA) \
  X(LongBusyOrder1sec, 9903, 0xA) \
  X(LongBusyOrder10sec, 9904, 0xA) \
  X(LongBusyOrder100sec, 9905, 0xA) \
  X(CopHw, -74, 0xFFFE) \
  X(OpMode, -73, 0xFFFE) \
  X(SgList, -72, 0xFFFE) \
  X(NotActive, -71, 0xFFFE) \
  X(BadData, -70, 0xFFFE) \
  X(Interrupt, -69, 0xFFFE) \
  X(Overlap, -68, 0xFFFE) \
  X(Unsupported, -67, 0xFFFE) \
  X(TooBig, -64, 0xFFFE) \
  X(NoopGeneric, -63, 0xFFFE) \
  X(Parm9InvalidParm9, -62, 0x9) \
  X(Parm8InvalidParm8, -61, 0x8) \
  X(Parm7InvalidParm7, -60, 0x7) \
  X(Parm6InvalidParm6, -59, 0x6) \
  X(Parm5InvalidParm5, -58, 0x5) \
  X(Parm4InvalidParm4, -57, 0x4) \
  X(Parm3InvalidParm3, -56, 0x3) \
  X(Parm2InvalidParm2, -55, 0x2) \
  X(AbortedGeneric, -54, 0xFFFE) \
  X(NotEnoughResources, -44, 0xFFFE) \
  X(MemLengthParm, -27, 0xFFFE) \
  X(ServiceTypeParm, -23, 0xFFFE) \
  X(ResourceHandleParm, -18, 0x1C) \
  X(ResGeneric, -16, 0x500) \
  X(ResInvalidState, -16, 0x501) \
  X(ResInvalidThreadState, -16, 0x502) \
  X(ResInvalidGiqState, -16, 0x503) \
  X(ResInvalidXiveState, -16, 0x504) \
  X(ResInvalidCpprState, -16, 0x505) \
  X(ResInvalidConferState, -16, 0x506) \
  X(ResInvalidLpQueueState, -16, 0x507) \
  X(ResInvalidLpStackState, -16, 0x508) \
  X(ResInvalidLpPacaState, -16, 0x509) \
  X(ResInvalidLpDtlbState, -16, 0x50A) \
  X(ResInvalidLpSlbsbState, -16, 0x50B) \
  X(ResInvalidEntitledState, -16, 0x50C) \
  X(ResInvalidCppr, -16, 0x50D) \
  X(ResHpteLocated, -16, 0x50E) \
  X(ResTceLocated, -16, 0x50F) \
  X(ResInvalidNxRequestState, -16, 0x510) \
  X(ResDataOverflow, -16, 0x511) \
  X(ResDataUnderflow, -16, 0x512) \
  X(AuthGeneric, -10, 0x400) \
  X(AuthInvalidIfHlmManaged, -10, 0x401) \
  X(AuthReadOnly, -10, 0x402) \
  X(AuthAssetProtection, -10, 0x403) \
  X(AuthSystemPartitioned, -10, 0x404) \
  X(NoMem, -9, 0x700) \
  X(BadModeGeneric, -5, 0xFFFE) \
  X(ParmInvalidParm1, -4, 0x1) \
  X(ParmInvalidParm2, -4, 0x2) \
  X(ParmInvalidParm3, -4, 0x3) \
  X(ParmInvalidParm4, -4, 0x4) \
  X(ParmInvalidParm5, -4, 0x5) \
  X(ParmInvalidParm6, -4, 0x6) \
  X(ParmInvalidParm7, -4, 0x7) \
  X(ParmInvalidParm8, -4, 0x8) \
  X(ParmInvalidParm9, -4, 0x9) \
  X(ParmRsvdFieldNotZero, -4, 0xC) \
  X(ParmInvalidIndex, -4, 0xD) \
  X(ParmInvalidParm10, -4, 0x10) \
  X(ParmInvalidParm11, -4, 0x11) \
  X(ParmInvalidParm12, -4, 0x12) \
  X(ParmInvalidParm13, -4, 0x13) \
  X(ParmInvalidParm14, -4, 0x14) \
  X(ParmInvalidParm15, -4, 0x15) \
  X(ParmInvalidParm16, -4, 0x16) \
  X(ParmInvalidParm17, -4, 0x17) \
  X(ParmInvalidPvrList, -4, 0x1A) \
  X(PrivBufferTooSmall, -4, 0x1B) \
  X(ParmInvalidAlignmentParm1, -4, 0x1D) \
  X(ParmInvalidAlignmentParm2, -4, 0x1E) \
  X(NotAvailableParm, -4, 0x300) \
  X(Privilege, -3, 0x0) \
  X(PrivInvalidAdr, -3, 0x100) \
  X(PrivInvalidLen, -3, 0x101) \
  X(FunctionInvalidForQel, -2, 0xFFFFFFFF) \
  X(HardwareError, -1, 0x200) \
  X(HardwareScomFailure, -1, 0x201) \
  X(FunctionInvalidForVorn, -1, 0xFFFFFFFF)

namespace hv {

// Turns one row of the list into a constant. The semicolon belongs to the macro because the rows
// have no separator between them. Being constexpr, the values can serve as case labels, and inline
// lets several source files include this header and share one definition.
#define OMBRIX_HV_RC_CONSTANT(name, returnCode, detailedRc) \
  inline constexpr std::uint64_t name = hvCombine(returnCode, detailedRc);
// Expanded inside namespace hv, so that short names such as Success and Partial are reached as
// hv::Success and hv::Partial. A name used twice in the list fails to compile here, but two names
// with the same value do not. Only the row macro is undefined afterwards; the list stays available
// for other expansions.
OMBRIX_HV_RC_LIST(OMBRIX_HV_RC_CONSTANT)
#undef OMBRIX_HV_RC_CONSTANT

}  // namespace hv

// The detailed code of a partial 24x7 answer, also compared on its own.
inline constexpr std::uint32_t k24x7DetailedBufferFull = 0x1B;

}  // namespace ombrix
