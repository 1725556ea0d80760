// The size of every sample store record, which is also the size of the
// wire record its command sends. Record definitions only: the client uses
// these without the store itself.
#pragma once

#include <cstddef>

namespace ombrix {

inline constexpr std::size_t kSysInfoSize = 27204;
inline constexpr std::size_t kSysHpmcSize = 24592;
inline constexpr std::size_t kDpurrSize = 16408;
inline constexpr std::size_t kBuzSize = 5136;
inline constexpr std::size_t kEcappSize = 49168;
inline constexpr std::size_t kPartMetricsSize = 0x20010;
inline constexpr std::size_t kTcountSize = 40816;
inline constexpr std::size_t kEntstatSize = 3600;
inline constexpr std::size_t kIostatSize = 0x60010;
inline constexpr std::size_t kVmstatSize = 48;

}  // namespace ombrix
