// The agent's run as every thread sees it: the stop flag that every loop
// polls, the count of listening sockets, and this partition's identity.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ombrix {

inline constexpr std::size_t kHostNameSize = 64;
inline constexpr std::size_t kIpAddrSize = 46;

// Set once by whoever starts the stop; every loop of the agent checks it.
extern std::atomic<std::int32_t> CtrlC;
// Listening sockets still served; -1 until the listener has set up.
extern std::atomic<std::int32_t> gActiveListeners;
// Filled by the main thread at start-up, only read afterwards.
extern char gHostName[kHostNameSize];
extern char gIpAddr[kIpAddrSize];

}  // namespace ombrix
