// Client sessions: one thread per accepted connection, serving requests
// until the client goes, a read fails or the agent stops.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>

#include "agent/core/run_state.h"
#include "agent/service/morvek_io.h"
#include "agent/service/wire_records.h"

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

// The session thread; its argument is a SessionRecord made with new.
void* thread_server(void* argument);

}  // namespace ombrix
