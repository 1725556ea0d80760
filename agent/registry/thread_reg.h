// The registration client: one thread per SystemLevelAgent entry registers
// this partition agent with that system-level agent (command 27), keeps the
// connection alive (command 900 every 180 s), registers again 30 s after a
// break and deregisters (command 28) when the agent stops.
#pragma once

#include <poll.h>

#include <cstddef>

namespace ombrix {

inline constexpr int kRegRetryMs = 30000;
inline constexpr int kRegKeepaliveMs = 180000;

// How a registration thread waits and takes memory: poll() with the time-outs
// above, and the heap. Tests put in their own, to drive the waits rather than
// sit them out.
struct RegistrationHooks {
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
  void* (*allocate)(std::size_t size);
};
extern RegistrationHooks gRegHooks;

// Thread entry; the argument is the PrimaryMorvek entry, whose channel is
// the thread's end of a socket pair: the main thread closes the other end
// to stop it. Ends with the value 1.
void* thread_reg(void* entry);

}  // namespace ombrix
