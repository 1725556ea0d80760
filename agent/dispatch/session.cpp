#include "agent/dispatch/session.h"

#include <cstdarg>
#include <chrono>
#include <memory>
#include <string>

#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/dispatch/command_table.h"
#include "agent/dispatch/kivra_info.h"
#include "agent/dispatch/login.h"
#include "agent/platform/host.h"
#include "agent/registry/lpar_list.h"
#include "agent/samplers/presence.h"
#include "agent/service/morvek_tools.h"
#include "common/pd_msg.h"

namespace ombrix {

int gLogonDeadlineMs = 60000;

namespace {

constexpr const char* kSource = "morvek";
constexpr std::uint32_t kProgressEvery = 500;

// Session state held by the thread; its destructor closes the connection
// and lowers the presence counter, also when the thread is cancelled.
struct Session {
  std::unique_ptr<SessionRecord> record;
  std::uint32_t requests = 0;
  std::uint32_t threadId = THREAD_ID();
  bool loggedIn = false;
  // The user whose logon was logged: a session is logged once per user.
  std::string user;
  int failedLogons = 0;
  bool counted = false;
  Presence counter = Presence::kCec;
  std::uint32_t clientType = 0;
  // The agent ended the session right after an answer, while the peer may
  // still be sending: its bytes are read until it ends too, so that the
  // answer is not lost to a reset. Not while the agent stops.
  bool endedAfterAnswer = false;

  ~Session() {
    const ScopedNoCancel noCancel;
    lparConnectionEnds(record->connection);
    sysio_finish(record->connection, endedAfterAnswer && CtrlC == 0 ? kLingerMs : 0);
    if (counted) lowerPresence(counter);
    releaseSession(record->peerAddress, record->pool);
    trace("Thread Ending\n");
  }

  // "morvek- <time> - thread-server- [<tid>] [<count>] <text>"
  void trace(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    if (!traceOn(kTraceClient)) return;
    char stamp[32];
    PrintBuffer pb(traceFile);
    pb.printf("morvek- %s - thread-server- [%08X] [%7u] ", timestamp(stamp), threadId, requests);
    va_list args;
    va_start(args, format);
    pb.vprintf(format, args);
    va_end(args);
  }

  const MorvekSocket& connection() const { return record->connection; }
};

void answerHeader(const Session& session, const MorvekHeader& header, const char* label) {
  socket_write(session.connection(), &header, sizeof header, label);
}

// False when the session must end.
bool login(Session& session, std::uint32_t tag) {
  SessionRecord& record = *session.record;
  // A client that could not be counted in is refused, not told it is in.
  const bool noRoom = record.pool == Pool::kPreLogin && sessionsIn(Pool::kLoggedIn) >= kMaxLoggedIn;
  std::string user;
  const int outcome =
      sys_login(record.connection, tag, session.clientType, record.peerText, &record.peerAddress, noRoom, &user);
  if (noRoom && outcome == kLoginRefused) {
    reportWarningLimited(Where{kSource}, record.peerText, msg::kSessionLimit, record.peerText, kMaxLoggedIn);
    return false;
  }
  if (outcome == kLoginOutOfStep) {
    reportWarningLimited(Where{kSource}, record.peerText, msg::kSessionEnded, record.peerText,
                         "its logon record was malformed");
    return false;
  }
  if (outcome == kLoginRefused) {
    // A refused logon logs a logged-in session out.
    session.loggedIn = false;
    if (++session.failedLogons < kMaxFailedLogons) return true;
    reportWarningLimited(Where{kSource}, record.peerText, msg::kSessionEnded, record.peerText,
                         "too many failed logons");
    return false;
  }
  if (!moveSession(record.peerAddress, record.pool, Pool::kLoggedIn)) {
    reportWarningLimited(Where{kSource}, record.peerText, msg::kSessionLimit, record.peerText, kMaxLoggedIn);
    return false;
  }
  session.loggedIn = true;
  // The log answers who looked: each session's logon, never the secret.
  if (user != session.user) {
    reportNotice(msg::kLogonSucceeded, user.c_str(), record.peerText);
    session.user = user;
  }
  record.connection.deadline = {};
  if (!session.counted) {
    session.counter = presenceOf(session.clientType);
    raisePresence(session.counter);
    session.counted = true;
  }
  return true;
}

// False when the session must end.
bool dispatch(Session& session, const MorvekHeader& request) {
  const std::uint32_t command = request.command.load();
  const std::uint32_t tag = request.tag.load();
  if (!session.loggedIn && commandNeedsLogin(command)) {
    answerHeader(session, makeHeader(command, tag, kRcLoginRequired), "error response");
    return true;
  }
  switch (command) {
    case kCmdKivraInfo:
      kivra_info(session.connection(), tag);
      session.clientType = request.clientType.load();
      return true;
    case kCmdLogin:
      return login(session, tag);
    case kCmdSysRegister:
      // Only a registration entered exempts its connection from the logon
      // deadline.
      if (sys_register(session.connection(), tag) == kRcOk) sessionRegistered(*session.record);
      return true;
    case kCmdSysUnregister: {
      // Its registration taken back, a connection that has not logged in is
      // held to the deadline again.
      MorvekSocket& connection = session.record->connection;
      if (sys_unregister(connection, tag) == kRcOk && !session.loggedIn &&
          connection.deadline == std::chrono::steady_clock::time_point{}) {
        connection.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gLogonDeadlineMs);
      }
      return true;
    }
    case kCmdKeepalive: {
      const std::uint32_t length = request.length.load();
      socket_write(session.connection(), &request, length < kHeaderSize ? length : kHeaderSize, "keepalive response");
      return true;
    }
    default:
      break;
  }
  const CommandEntry* entry = findCommand(command);
  if (entry != nullptr && entry->handler != nullptr) {
    entry->handler(session.connection(), tag);
    return true;
  }
  session.trace("Cmd=[%3u] UNKNOWN COMMAND!\n", command);
  MorvekHeader answer = request;
  answer.length.store(kHeaderSize);
  answer.rc.store(kRcUnknownOrMalformed);
  answerHeader(session, answer, "thread_server- Unsupported Command");
  return true;
}

void serve(Session& session) {
  SessionRecord& record = *session.record;
  ipAddressString(reinterpret_cast<const sockaddr*>(&record.peerAddress), record.peerText, sizeof record.peerText);
  session.trace("Thread starting... Client IP: [%s]\n", record.peerText);

  record.connection.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gLogonDeadlineMs);
  int rc = sysio_handshake(record.connection);
  if (rc != 0) {
    reportWarningLimited(Where{kSource}, record.peerText, msg::kHandshakeFailed, record.peerText, sysio_strerror(rc),
                         rc);
    return;
  }
  while (true) {
    rc = socket_read(record.connection, &record.request, sizeof record.request);
    if (rc == kEndOfStream) {
      session.trace("Connection Ended by EOF\n");
      return;
    }
    if (rc != 0) {
      session.trace("thread_server- Error reading morvek command packet: %s (%d)\n", sysio_strerror(rc), rc);
      reportWarningLimited(Where{kSource}, record.peerText, msg::kCommandReadFailed, record.peerText,
                           sysio_strerror(rc), rc);
      return;
    }
    ++session.requests;
    const std::uint32_t command = record.request.command.load();
    if (argVerbose != 0) {
      session.trace("Cmd=[%3u] %s\n", command, morvekXlateCmd(static_cast<int>(command)));
    } else if (session.requests % kProgressEvery == 0) {
      session.trace("Another 500 commands processed\n");
    }
    if (!dispatch(session, record.request)) {
      session.endedAfterAnswer = true;
      return;
    }
    if (argVerbose != 0) session.trace("DONE\n");
    if (argPartitionMode != 0 && command < 200) {
      session.trace("WARNING! System-wide command sent to partition mode morvek\n");
    }
    if (CtrlC != 0) return;
  }
}

}  // namespace

void sessionRegistered(SessionRecord& record) {
  if (moveSession(record.peerAddress, record.pool, Pool::kRegistered)) record.connection.deadline = {};
}

void* thread_server(void* argument) {
  ThreadScope scope("thread_server");
  Session session;
  session.record.reset(static_cast<SessionRecord*>(argument));
  session.record->thread = pthread_self();
  serve(session);
  return nullptr;
}

}  // namespace ombrix
