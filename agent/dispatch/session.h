// Client sessions: one thread per accepted connection, serving requests
// until the client goes, a read fails or the agent stops.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>

#include "agent/core/run_state.h"
#include "agent/service/morvek_io.h"
#include "protocol/wire_records.h"

namespace ombrix {

// One accepted connection; made by the listener, owned by its session
// thread once that has started.
struct SessionRecord {
  pthread_t thread{};
  MorvekSocket connection;
  sockaddr_storage peerAddress{};
  std::uint32_t peerAddressLength = 0;
  char peerText[kIpAddrSize] = {};
  MorvekHeader request;
};

// At most this many sessions are open at once; the thread table has a
// slot for each of them beside the agent's own threads. A connection beyond
// it is closed at once.
inline constexpr int kMaxSessions = 512;
// A client that has not logged in this long after connecting (the TLS
// handshake included) is disconnected: 60 seconds; tests lower it.
extern int gLogonDeadlineMs;
// A session ends after this many refused logons.
inline constexpr int kMaxFailedLogons = 3;

// Counts a new session in; false (and nothing counted) when kMaxSessions
// are open. Every admitted session is let go with sessionRelease.
bool sessionAdmit();
void sessionRelease();
int sessionsOpen();

// The session thread; its argument is a SessionRecord made with new, whose
// session was admitted.
void* thread_server(void* argument);

}  // namespace ombrix
