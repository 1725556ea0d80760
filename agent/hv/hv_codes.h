// Combined hypervisor return codes: the call's return code (signed 32-bit)
// in the upper half, the detailed return code in the lower half. These are
// the values the agent compares against and the platform answers with.
#pragma once

#include <cstdint>

namespace ombrix {

constexpr std::uint64_t hvCombine(std::int32_t returnCode, std::uint32_t detailedRc) noexcept {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(returnCode)) << 32) | detailedRc;
}
constexpr std::int32_t hvReturnCode(std::uint64_t code) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(code >> 32));
}
constexpr std::uint32_t hvDetailedRc(std::uint64_t code) noexcept {
  return static_cast<std::uint32_t>(code & 0xFFFFFFFFu);
}

namespace hv {

inline constexpr std::uint64_t Success = 0;
inline constexpr std::uint64_t BusyGeneric = hvCombine(1, 0x600);
inline constexpr std::uint64_t BusyPartiallyCleared = hvCombine(1, 0x601);
inline constexpr std::uint64_t NotAvailable = hvCombine(3, 0x300);
inline constexpr std::uint64_t InUse = hvCombine(3, 0x301);
inline constexpr std::uint64_t Partial = hvCombine(5, 0xFFFE);
inline constexpr std::uint64_t LongBusyOrder1msec = hvCombine(9900, 0xA);
inline constexpr std::uint64_t LongBusyOrder10msec = hvCombine(9901, 0xA);
inline constexpr std::uint64_t LongBusyOrder100msec = hvCombine(9902, 0xA);
inline constexpr std::uint64_t LongBusyOrder1sec = hvCombine(9903, 0xA);
inline constexpr std::uint64_t LongBusyOrder10sec = hvCombine(9904, 0xA);
inline constexpr std::uint64_t LongBusyOrder100sec = hvCombine(9905, 0xA);
inline constexpr std::uint64_t HardwareError = hvCombine(-1, 0x200);
inline constexpr std::uint64_t FunctionInvalidForVorn = hvCombine(-1, 0xFFFFFFFF);
inline constexpr std::uint64_t FunctionInvalidForQel = hvCombine(-2, 0xFFFFFFFF);
inline constexpr std::uint64_t Privilege = hvCombine(-3, 0x0);
inline constexpr std::uint64_t PrivInvalidAdr = hvCombine(-3, 0x100);
inline constexpr std::uint64_t PrivInvalidLen = hvCombine(-3, 0x101);
inline constexpr std::uint64_t ParmInvalidParm1 = hvCombine(-4, 0x1);
inline constexpr std::uint64_t ParmInvalidParm2 = hvCombine(-4, 0x2);
inline constexpr std::uint64_t ParmInvalidParm3 = hvCombine(-4, 0x3);
inline constexpr std::uint64_t ParmInvalidParm4 = hvCombine(-4, 0x4);
inline constexpr std::uint64_t ParmRsvdFieldNotZero = hvCombine(-4, 0xC);
inline constexpr std::uint64_t ParmInvalidIndex = hvCombine(-4, 0xD);
inline constexpr std::uint64_t PrivBufferTooSmall = hvCombine(-4, 0x1B);
inline constexpr std::uint64_t NotAvailableParm = hvCombine(-4, 0x300);
inline constexpr std::uint64_t AuthGeneric = hvCombine(-10, 0x400);

}  // namespace hv

// The detailed code of a partial 24x7 answer, also compared on its own.
inline constexpr std::uint32_t k24x7DetailedBufferFull = 0x1B;

}  // namespace ombrix
