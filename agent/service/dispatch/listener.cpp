/*
 * Opens the configured listening sockets and waits on them and a control descriptor in one poll. A
 * ready socket goes to startSession, which accepts the connection and passes it in a new record to
 * a session thread. The loop ends on the control descriptor, a stop, a failed poll or the loss of
 * the last usable listener; the Listeners object then closes what was opened.
 */
#include "agent/service/dispatch/listener.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "agent/core/run_state.h"
#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/platform/host.h"
#include "agent/service/morvek_io.h"
#include "agent/service/dispatch/session.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";
constexpr int kMaxAcceptFailures = 3;

struct Listeners {
  MorvekSocket sockets[kMaxListeners];
  pollfd slots[kMaxListeners + 1] = {};
  int failures[kMaxListeners] = {};
  int count = 0;
  SslEnvironment environment;
  int control = -1;

  // Runs when the thread ends, also when it is cancelled.
  ~Listeners() {
    // close is a cancellation point: a cancel acted on halfway would leave the remaining
    // descriptors open.
    const ScopedNoCancel noCancel;
    for (int i = 0; i < count; ++i) sysio_close(sockets[i]);
    if (control >= 0) ::close(control);
  }
};

bool setUp(Listeners& l) {
  for (int i = 0; i < argListeners; ++i) {
    const bool tls = argListenSsl[i] != 0;
    // The first TLS listener creates the context and later ones share it.
    if (tls && l.environment.context == nullptr) {
      const int rc = sysio_ssl_init(l.environment, argSslConfig, kSslServer);
      if (rc != 0) {
        reportWarning(Where{kSource}, msg::kSslEnvFailed, sysio_strerror(rc), rc);
        return false;
      }
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&argListen[i]);
    char text[64];
    ipAddressAndPortString(address, text, sizeof text);
    if (traceOn(kTraceBase)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- thread_listener- Attempting to bind and listen on %s\n", text);
      traceDump(pb, "debug- thread_listener- listen sockaddr", address, argListenLength[i]);
    }
    const int rc = sysio_listen(l.sockets[l.count], address, argListenLength[i], tls ? &l.environment : nullptr);
    if (rc != 0) {
      reportWarning(Where{kSource}, msg::kListenFailed, text, sysio_strerror(rc), rc);
      return false;
    }
    l.slots[l.count] = pollfd{l.sockets[l.count].socket, POLLIN, 0};
    // Counted only once it listens, so the destructor closes just the sockets that were opened.
    ++l.count;
  }
  return true;
}

// Hands an accepted connection to a new session thread. A connection that
// gets no thread is closed at once.
void startSession(const MorvekSocket& listener, Listeners& l, int index) {
  auto* record = new (std::nothrow) SessionRecord;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  MorvekSocket connection;
  const int rc = sysio_accept(listener, connection, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (rc != 0) {
    delete record;
    if (traceOn(kTraceBase)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- morvek- thread_listener- accept failure: %s (%d).\n", sysio_strerror(rc), rc);
    }
    // The third failure in a row retires the listener: poll skips a negative fd, while the socket
    // itself stays open until the thread ends.
    if (++l.failures[index] == kMaxAcceptFailures) {
      l.slots[index].fd = -1;
      l.slots[index].events = 0;
      reportWarning(Where{kSource}, msg::kTooManyAcceptErrors);
      --gActiveListeners;
    }
    return;
  }
  l.failures[index] = 0;
  // Without a record the connection is still accepted and then closed; left in the queue, it would
  // make poll return at once again and again.
  if (record == nullptr) {
    sysio_close(connection);
    return;
  }
  record->connection = connection;
  record->peerAddress = peer;
  record->peerAddressLength = peerLength;
  // Once the thread has started, the record belongs to it and must not be touched here.
  if (startThread(thread_server, record) != 0) {
    sysio_close(record->connection);
    delete record;
  }
}

}  // namespace

void* thread_listener(void* argument) {
  ThreadScope scope("thread_listener");
  Listeners l;
  l.control = static_cast<int*>(argument)[0];

  const bool complete = setUp(l);
  // The control slot directly follows the used listener slots, so poll takes count + 1 entries.
  l.slots[l.count] = pollfd{l.control, POLLIN, 0};
  if (!complete) {
    gActiveListeners = 0;
    return nullptr;
  }
  reportNotice(msg::kServerRunning);
  gActiveListeners = l.count;

  while (true) {
    const int ready = poll(l.slots, static_cast<nfds_t>(l.count + 1), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      reportWarning(Where{kSource}, msg::kListenerPollFailed, std::strerror(error), error);
      break;
    }
    // Looked at before the listeners, so a stop request wins over connections that became ready in
    // the same round.
    if (l.slots[l.count].revents != 0) break;
    for (int i = 0; i < l.count; ++i) {
      if (l.slots[i].fd < 0) continue;
      if (l.slots[i].revents != 0) {
        startSession(l.sockets[i], l, i);
      } else {
        // A round in which the listener was not ready also breaks its run of failures.
        l.failures[i] = 0;
      }
    }
    if (CtrlC != 0 || gActiveListeners == 0) break;
  }
  return nullptr;
}

}  // namespace ombrix
