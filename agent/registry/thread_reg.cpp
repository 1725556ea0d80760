#include "agent/registry/thread_reg.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/core/run_state.h"
#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/registry/lpar_list.h"
#include "agent/registry/registry_messages.h"
#include "agent/service/morvek_io.h"
#include "agent/service/morvek_tools.h"
#include "common/pd_msg.h"
#include "protocol/wire_records.h"

namespace ombrix {

RegistrationHooks gRegHooks{::poll, [](std::size_t size) { return std::calloc(1, size); }};

int regWatchPeer(int socket) {
  const struct {
    int level;
    int name;
    int value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, kRegPeerWatch.idleS},
      {IPPROTO_TCP, TCP_KEEPINTVL, kRegPeerWatch.intervalS},
      {IPPROTO_TCP, TCP_KEEPCNT, kRegPeerWatch.probes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kRegPeerWatch.userTimeoutMs)},
  };
  for (const auto& o : options) {
    if (setsockopt(socket, o.level, o.name, &o.value, sizeof o.value) != 0) return errno;
  }
  return 0;
}

namespace {

constexpr const char* kSource = "morvek";
constexpr const char* kThreadName = "thread_reg";

// The problems of a pass, by their message numbers; one already logged last
// is only traced when it comes again.
enum Problem : int {
  kNoProblem = 0,
  kProblemConnect = 22,
  kProblemSend = 23,
  kProblemReceive = 24,
  kProblemRefused = 25,
  kProblemResolve = 73,
  kProblemHandshake = 75,
  kRegisteredNotice = 90,
};

// What ends a wait.
enum class Wake { kConnectionClosed, kStopping, kFailed };

// One registration thread's own state; its destructor ends the thread's
// work in order, also when the thread is cancelled.
struct Registration {
  std::string host;
  std::string port;
  bool tls = false;
  int channel = -1;
  S_LPARREG* record = nullptr;
  MorvekSocket connection;
  SslEnvironment environment;
  int lastProblem = kNoProblem;

  ~Registration() {
    const ScopedNoCancel noCancel;
    sysio_close(connection);
    sysio_ssl_close(environment);
    if (record != nullptr) {
      OPENSSL_cleanse(record, sizeof *record);
      std::free(record);
    }
    if (channel >= 0) ::close(channel);
  }

  // True when the problem was the last one logged (it is traced only).
  bool repeated(int problem) {
    if (lastProblem == problem) return true;
    lastProblem = problem;
    return false;
  }
};

// Logs a problem of a pass: its warning, or only its trace when it was the
// last problem logged.
template <typename... Args>
void logProblem(Registration& r, int problem, Where at, const MessageDef& warning, const char* traceFormat,
                Args... args) {
  if (r.repeated(problem)) {
    traceIf(kTraceLparreg, traceFormat, args...);
  } else {
    reportWarning(at, warning, args...);
  }
}

std::string firstListenerPort() {
  const auto& address = argListen[0];
  const std::uint16_t port = address.ss_family == AF_INET6
                                 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                 : reinterpret_cast<const sockaddr_in&>(address).sin_port;
  char text[8];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(ntohs(port)));
  return text;
}

void pollFailed(int rc) { reportWarning(Where{kSource}, msg::kRegPollFailed, kThreadName, rc, errno); }

// The wait between passes: the channel alone, for 30 s. Only a time-out
// lets the next pass go on.
bool waitToRetry(const Registration& r) {
  pollfd channel{r.channel, POLLIN, 0};
  const int rc = gRegHooks.poll(&channel, 1, kRegRetryMs);
  if (rc < 0) pollFailed(rc);
  return rc == 0;
}

int sendCommand(const Registration& r, std::uint32_t command) {
  const MorvekHeader request = makeHeader(command, 0);
  const int rc = sysio_send(r.connection, &request, sizeof request);
  return rc != 0 ? rc : sysio_send(r.connection, r.record, sizeof *r.record);
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Resolves and connects, each address in the resolver's order; false after
// a problem (logged).
bool connect(Registration& r) {
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(r.host.c_str(), r.port.c_str(), &hints, &found);
  const std::unique_ptr<addrinfo, AddrInfoFree> addresses(resolved == 0 ? found : nullptr);
  if (resolved != 0 || found == nullptr) {
    logProblem(r, kProblemResolve, Where{kSource}, msg::kRegResolveFailed,
               "debug- thread_reg- Unable to resolve address of host %s and port %s, rc %d.\n", r.host.c_str(),
               r.port.c_str(), resolved);
    return false;
  }
  int rc = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (traceOn(kTraceLparreg)) {
      PrintBuffer pb(traceFile);
      traceDump(pb, "debug- thread_reg- Connecting...", a->ai_addr, a->ai_addrlen);
    }
    rc = sysio_connect(r.connection, a->ai_addr, a->ai_addrlen, r.tls ? &r.environment : nullptr);
    if (rc == 0) {
      // Without the watch the connection still works; a dead peer is then
      // noticed only when a keepalive goes unanswered.
      const int watch = regWatchPeer(r.connection.socket);
      if (watch != 0) {
        traceIf(kTraceLparreg, "debug- thread_reg- No keepalive watch: %s (%d).\n", std::strerror(watch), watch);
      }
      return true;
    }
  }
  logProblem(r, kProblemConnect, Where{kSource}, msg::kRegConnectFailed,
             "debug- thread_reg- Error connecting to server %s on port %s: %s (%d).\n", r.host.c_str(),
             r.port.c_str(), sysio_strerror(rc), rc);
  return false;
}

// One registration: handshake, command 27 and its answer. False after a
// problem (logged, the connection closed); otherwise the agent's rc.
bool registerOnce(Registration& r, std::int32_t& answer) {
  int rc = sysio_handshake(r.connection, r.tls ? r.host.c_str() : nullptr);
  if (rc != 0) {
    if (r.repeated(kProblemHandshake)) {
      traceIf(kTraceLparreg, "debug- thread_reg- Error on SSL handshake: %s (%d).\n", sysio_strerror(rc), rc);
    } else {
      reportWarning(Where{kSource}, msg::kHandshakeFailed, r.host.c_str(), sysio_strerror(rc), rc);
    }
    sysio_close(r.connection);
    return false;
  }
  rc = sendCommand(r, kCmdSysRegister);
  if (rc != 0) {
    logProblem(r, kProblemSend, Where{kSource}, msg::kRegSendFailed,
               "debug- morvek- Error sending register command: %s (%d).\n", sysio_strerror(rc), rc);
    sysio_close(r.connection);
    return false;
  }
  MorvekHeader response;
  rc = sysio_recv(r.connection, &response, sizeof response);
  if (rc != 0) {
    logProblem(r, kProblemReceive, Where{kSource}, msg::kRegReceiveFailed,
               "debug- morvek- Error receiving register response: %s (%d).\n", sysio_strerror(rc), rc);
    sysio_close(r.connection);
    return false;
  }
  answer = response.rc.load();
  return true;
}

// Registered: keepalives every 180 s until the connection or the channel
// wakes the thread.
Wake stayRegistered(Registration& r) {
  while (true) {
    pollfd fds[2] = {{r.channel, POLLIN, 0}, {r.connection.socket, POLLIN, 0}};
    const int rc = gRegHooks.poll(fds, 2, kRegKeepaliveMs);
    if (rc < 0) {
      pollFailed(rc);
      return Wake::kFailed;
    }
    if (rc == 0) {
      keepalive(r.connection);
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      sysio_close(r.connection);
      traceIf(kTraceLparreg, "debug- %s\n", "thread_reg- Registration connection to primary morvek has closed.");
      return Wake::kConnectionClosed;
    }
    if (fds[0].revents != 0) return Wake::kStopping;
    sysio_close(r.connection);
    return Wake::kConnectionClosed;
  }
}

void deregister(const Registration& r) {
  traceIf(kTraceLparreg, "debug- %s\n", "thread_reg- Deregistering this host.");
  int rc = sendCommand(r, kCmdSysUnregister);
  if (rc != 0) {
    traceIf(kTraceLparreg, "debug- thread_reg- Error sending deregister command: %s (%d).\n", sysio_strerror(rc), rc);
    return;
  }
  MorvekHeader response;
  rc = sysio_recv(r.connection, &response, sizeof response);
  if (rc != 0) {
    traceIf(kTraceLparreg, "debug- thread_reg- Error receiving deregister response: %s (%d).\n", sysio_strerror(rc),
            rc);
  }
}

void run(Registration& r) {
  r.record = static_cast<S_LPARREG*>(gRegHooks.allocate(sizeof(S_LPARREG)));
  if (r.record == nullptr) {
    // Without its record the thread has nothing to send: this agent stays
    // unregistered there and runs on.
    reportWarning(Where{kSource}, msg::kStorageAllocFailed);
    return;
  }
  *r.record = gLparSelf;
  r.record->length.store(sizeof(S_LPARREG));
  if (gHostName[0] == '\0') {
    reportWarning(Where{kSource}, msg::kRegNoHostName);
    return;
  }
  if (r.port.empty()) {
    r.port = firstListenerPort();
    r.tls = argListenSsl[0] != 0;
  }
  if (r.tls) {
    const int rc = sysio_ssl_init(r.environment, argSslConfig, kSslClient);
    if (rc != 0) {
      reportWarning(Where{kSource}, msg::kRegSslFailed, sysio_strerror(rc), rc);
      return;
    }
  }
  for (bool first = true;; first = false) {
    if (CtrlC != 0) return;
    if (!first && !waitToRetry(r)) return;
    std::int32_t answer = 0;
    if (!connect(r) || !registerOnce(r, answer)) continue;
    if (answer != 0) {
      // A refusal can pass: an entry held by this partition's former
      // address is given up once that connection is found dead.
      logProblem(r, kProblemRefused, Where{kSource}, msg::kRegRefused,
                 "debug- morvek- Error registering this host %s with server %s on port %s, rc %d.\n", gHostName,
                 r.host.c_str(), r.port.c_str(), answer);
      sysio_close(r.connection);
      continue;
    }
    reportNotice(msg::kRegistered, gHostName, r.host.c_str());
    r.lastProblem = kRegisteredNotice;
    switch (stayRegistered(r)) {
      case Wake::kStopping:
        deregister(r);
        return;
      case Wake::kFailed:
        return;
      case Wake::kConnectionClosed:
        break;
    }
  }
}

}  // namespace

void* thread_reg(void* argument) {
  ThreadScope scope(kThreadName);
  const auto& entry = *static_cast<const PrimaryMorvek*>(argument);
  Registration r;
  r.host = entry.host;
  r.port = entry.port.value_or("");
  r.tls = entry.ssl != 0;
  r.channel = entry.channel;
  run(r);
  return reinterpret_cast<void*>(1);
}

}  // namespace ombrix
