// The agent's run: the stop flag and the globals every thread polls, the
// signal thread, the sampler start and the choice of mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace ombrix {

inline constexpr std::size_t kHostNameSize = 64;
inline constexpr std::size_t kIpAddrSize = 46;

// Set once by whoever starts the stop; every loop of the agent checks it.
extern std::atomic<std::int32_t> CtrlC;
extern std::atomic<std::int32_t> userInterrupted;
// Listening sockets still served; -1 until the listener has set up.
extern std::atomic<std::int32_t> gActiveListeners;
extern char gHostName[kHostNameSize];
extern char gIpAddr[kIpAddrSize];

// True when a system-level agent entry names this host: equal names, or,
// when exactly one of the two carries a domain, its part before the first
// "." equals the other.
bool sameHost(std::string_view hostName, std::string_view entry);

// Clears partition mode and the system-level agent entries when this host
// is itself one of them.
void chooseMode();

// Learns this partition's fully qualified host name (upper case) and
// address into gHostName and gIpAddr; both stay empty when unknown.
void findHostNameAndAddress();

void* thread_signalhandler(void* argument);

// A sampler thread as the start-up knows it.
struct SamplerThread {
  const char* name;
  std::uint32_t bit;  // in argThreadListMask
  void* (*function)(void*);
  bool systemWideOnly;
  bool notOnQuenby;
};

// The sampler threads in their start order.
std::span<const SamplerThread> samplerThreads();

// Whether a sampler is started under a thread mask, mode and processor.
bool samplerSelected(const SamplerThread& sampler, std::uint32_t mask, bool partitionMode, bool quenby);

// Starts the sampler threads selected by the thread mask and the mode.
void kickOffSamplingThreads();

}  // namespace ombrix
