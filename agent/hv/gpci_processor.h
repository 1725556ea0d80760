// Processor identification and the hypervisor interface status, as the
// hypervisor reports them. Both are read once by the main thread at
// start-up and only read from the cache afterwards.
#pragma once

#include <cstdint>

namespace ombrix {

using GpciInterfaceStatus = std::uint32_t;

inline constexpr GpciInterfaceStatus kGpciInterfaceSupported = 0x40000000;
inline constexpr GpciInterfaceStatus kGpciInterfaceEnabled = 0x20000000;
inline constexpr GpciInterfaceStatus kGpciInterfaceAuthorised = 0x10000000;
// What every agent needs, and what a system-wide agent needs.
inline constexpr GpciInterfaceStatus kGpciInterfacesRequired = kGpciInterfaceSupported | kGpciInterfaceEnabled;
inline constexpr GpciInterfaceStatus kGpciSystemWideRequired = kGpciInterfacesRequired | kGpciInterfaceAuthorised;

// Processor generations by the PVR's version field.
inline constexpr std::uint32_t kPvrVersionMask = 0x00FF0000;
inline constexpr std::uint32_t kPvrMarlo = 0x003F0000;
inline constexpr std::uint32_t kPvrMarloPlus = 0x004A0000;
inline constexpr std::uint32_t kPvrQuenby = 0x004B0000;
inline constexpr std::uint32_t kPvrQuenbyAlt = 0x004D0000;

// Above this interface version the hypervisor offers the interfaces.
inline constexpr int kGpciMinInterfaceVersion = 2;

extern std::uint32_t gpciProcVersionReg;
extern bool gpciPvrAlreadyRead;
extern GpciInterfaceStatus gpciInterfaceStatus;
extern bool gpciInterfaceStatusAlreadyRead;

// The PVR of the first installed processor, cached after a successful
// read; 0 when none was found (nothing is cached then).
std::uint32_t gpciReadPvr();

bool gpciIsQuenby();
bool gpciIsMarloPlus();
bool gpciIsMarlo();
bool gpciIsMarloOrMarloPlus();

// The interface version (the data layout version returned with the
// capabilities element), or -1 when the request fails. Not cached.
std::int32_t gpciGetHcallInterfaceVersion();

// Stores the interface status bits and returns 0, or returns the failing
// request's code without storing (kGpciNoInterfaceVersion when the call
// succeeded without a capabilities element).
std::uint64_t gpciGetInterfaceStatus(GpciInterfaceStatus* status);

// Null when every required bit is present; otherwise the text (set 3) of
// the first missing condition, or of a failed status read.
const char* reportInterfaceStatus(GpciInterfaceStatus required);

// For unit tests only: forgets the cached PVR and interface status.
void gpciResetCachesForTests();

}  // namespace ombrix
