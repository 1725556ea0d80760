#include "agent/dispatch/listener.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "agent/core/run_state.h"
#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/dispatch/admission.h"
#include "agent/dispatch/session.h"
#include "agent/platform/host.h"
#include "agent/service/morvek_io.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";
constexpr int kMaxAcceptFailures = 3;
// A listener that found no descriptor or memory for a connection rests this
// long, doubling up to the longest while the shortage lasts.
constexpr int kFirstRestMs = 100;
constexpr int kLongestRestMs = 2000;

using Clock = std::chrono::steady_clock;

struct Listeners {
  MorvekSocket sockets[kMaxListeners];
  pollfd slots[kMaxListeners + 1] = {};
  int failures[kMaxListeners] = {};
  bool off[kMaxListeners] = {};
  Clock::time_point restUntil[kMaxListeners] = {};
  int restMs[kMaxListeners] = {};
  int count = 0;
  SslEnvironment environment;
  int control = -1;

  // Runs when the thread ends, also when it is cancelled.
  ~Listeners() {
    const ScopedNoCancel noCancel;
    for (int i = 0; i < count; ++i) sysio_close(sockets[i]);
    if (control >= 0) ::close(control);
  }
};

bool setUp(Listeners& l) {
  for (int i = 0; i < argListeners; ++i) {
    const bool tls = argListenSsl[i] != 0;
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
    ++l.count;
  }
  return true;
}

// Out of descriptors or memory: the shortage passes when connections end.
bool shortage(int rc) { return rc == EMFILE || rc == ENFILE || rc == ENOBUFS || rc == ENOMEM; }

// The connection went away before it was taken, or a signal came: nothing
// is wrong with the listener.
bool harmless(int rc) { return rc == ECONNABORTED || rc == EINTR || rc == EAGAIN || rc == EWOULDBLOCK; }

void rest(Listeners& l, int index) {
  l.restMs[index] = l.restMs[index] == 0 ? kFirstRestMs : std::min(2 * l.restMs[index], kLongestRestMs);
  l.restUntil[index] = Clock::now() + std::chrono::milliseconds(l.restMs[index]);
}

// Hands an accepted connection to a new session thread. A connection that
// gets no thread, or that admission refuses (too many pre-login connections
// from its address or in all), is ended at once:
// what its peer already sent is dropped, so that it sees the end of the
// stream rather than a reset, and the listener waits for nothing.
void startSession(const MorvekSocket& listener, Listeners& l, int index) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  MorvekSocket connection;
  const int rc = sysio_accept(listener, connection, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (rc != 0) {
    if (traceOn(kTraceBase)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- morvek- thread_listener- accept failure: %s (%d).\n", sysio_strerror(rc), rc);
    }
    if (harmless(rc)) return;
    if (shortage(rc)) {
      reportWarningLimited(Where{kSource}, kNoPeer, msg::kAcceptPaused, sysio_strerror(rc), rc);
      rest(l, index);
      return;
    }
    if (++l.failures[index] == kMaxAcceptFailures) {
      l.off[index] = true;
      reportWarning(Where{kSource}, msg::kTooManyAcceptErrors);
      --gActiveListeners;
    }
    return;
  }
  l.failures[index] = 0;
  l.restMs[index] = 0;
  int figure = 0;
  if (admitSession(peer, figure) != Refusal::kNone) {
    char text[kIpAddrSize];
    ipAddressString(reinterpret_cast<const sockaddr*>(&peer), text, sizeof text);
    reportWarningLimited(Where{kSource}, text, msg::kSessionLimit, text, figure);
    sysio_finish(connection, 0);
    return;
  }
  auto* record = new (std::nothrow) SessionRecord;
  if (record == nullptr) {
    sysio_finish(connection, 0);
    releaseSession(peer, Pool::kPreLogin);
    return;
  }
  record->connection = connection;
  record->peerAddress = peer;
  record->peerAddressLength = peerLength;
  if (startThread(thread_server, record, kSessionStackSize) != 0) {
    sysio_finish(record->connection, 0);
    delete record;
    releaseSession(peer, Pool::kPreLogin);
  }
}

// Arms the poll slots (a resting or switched-off listener is left out) and
// returns the poll time-out: until the first rest ends, or none.
int armSlots(Listeners& l) {
  const Clock::time_point now = Clock::now();
  int timeout = -1;
  for (int i = 0; i < l.count; ++i) {
    const bool resting = l.restUntil[i] > now;
    l.slots[i].fd = l.off[i] || resting ? -1 : l.sockets[i].socket;
    if (resting && !l.off[i]) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(l.restUntil[i] - now).count() + 1;
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
  }
  return timeout;
}

}  // namespace

void* thread_listener(void* argument) {
  ThreadScope scope("thread_listener");
  Listeners l;
  l.control = static_cast<int*>(argument)[0];

  const bool complete = setUp(l);
  l.slots[l.count] = pollfd{l.control, POLLIN, 0};
  if (!complete) {
    gActiveListeners = 0;
    return nullptr;
  }
  reportNotice(msg::kServerRunning);
  gActiveListeners = l.count;

  while (true) {
    const int ready = poll(l.slots, static_cast<nfds_t>(l.count + 1), armSlots(l));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      reportWarning(Where{kSource}, msg::kListenerPollFailed, std::strerror(error), error);
      break;
    }
    if (l.slots[l.count].revents != 0) break;
    for (int i = 0; i < l.count; ++i) {
      if (l.slots[i].fd < 0) continue;
      if ((l.slots[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        startSession(l.sockets[i], l, i);
      } else {
        l.failures[i] = 0;
      }
    }
    if (CtrlC != 0 || gActiveListeners == 0) break;
  }
  return nullptr;
}

}  // namespace ombrix
