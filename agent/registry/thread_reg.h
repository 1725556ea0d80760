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

// The kernel's watch over a registration connection, on both sides: a peer
// that falls silent (a cut link, a host powered off) fails the connection
// within one keepalive period of its last traffic, so that the partition
// agent registers again and the system-level agent lets the connection go.
// Probes start after half a period of silence, the rest of the half is
// split between the probes and the wait after the last one; the user
// time-out ends the connection at that same point, and also bounds the
// retransmission of data the peer never acknowledges.
struct RegPeerWatch {
  int idleS;
  int intervalS;
  int probes;
  unsigned userTimeoutMs;
};
inline constexpr RegPeerWatch kRegPeerWatch = [] {
  constexpr int kProbes = 3;
  RegPeerWatch w{kRegKeepaliveMs / 2000, kRegKeepaliveMs / 2000 / (kProbes + 1), kProbes, 0};
  w.userTimeoutMs = static_cast<unsigned>(w.idleS + w.probes * w.intervalS) * 1000u;
  return w;
}();
static_assert(kRegPeerWatch.userTimeoutMs < static_cast<unsigned>(kRegKeepaliveMs));

// Puts the watch on a connected TCP socket; 0, or the errno of the first
// option refused (a socket of another kind refuses them).
int regWatchPeer(int socket);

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
