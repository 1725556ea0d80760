// Client sessions: one thread per accepted connection, serving requests
// until the client goes, a read fails or the agent stops.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>

#include "agent/core/run_state.h"
#include "agent/dispatch/admission.h"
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
  // The pool the connection is counted in (admission.h).
  Pool pool = Pool::kPreLogin;
};

// A session thread's stack: what the deepest command handler and a PAM
// stack need, with room to spare, also under the sanitizers. Thousands of
// sessions may be open, most of them asleep in a read.
inline constexpr std::size_t kSessionStackSize = 256 * 1024;
// A client that has not logged in this long after connecting (the TLS
// handshake included) is disconnected: 60 seconds; tests lower it.
extern int gLogonDeadlineMs;
// A session ends after this many refused logons.
inline constexpr int kMaxFailedLogons = 3;

// A registration (command 27) was entered on the session's connection: the
// partition agent holds it with keepalives and never logs in. It moves to
// the registration pool, and the logon deadline no longer holds for it;
// with that pool full it stays as it was.
void sessionRegistered(SessionRecord& record);

// The session thread; its argument is a SessionRecord made with new, whose
// connection was admitted (admitSession) into record->pool.
void* thread_server(void* argument);

}  // namespace ombrix
