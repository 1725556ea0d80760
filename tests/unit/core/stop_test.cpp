// The stop's cancel of registered threads that are busy in destructors doing
// I/O (trace blocks, thread ends, device and connection closes) must let
// the process end normally. Each case runs in a forked child, so that an
// abort shows as the child's status instead of ending the test program.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include "agent/core/run_state.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/dispatch/listener.h"
#include "agent/dispatch/session.h"
#include "agent/hv/kex_tools.h"
#include "agent/startup/startup.h"
#include "common/paths.h"
#include "common/scoped_lock.h"
#include "tests/support/capture_file.h"
#include "tests/support/process.h"
#include "tests/unit/core/core_fixture.h"

namespace ombrix::test {
namespace {

using Progress = std::atomic<unsigned>;

// Loops that only the cancel ends, registered for their whole life. The
// trace loop waits nowhere else: it offers the pending cancel a place of
// its own, as the agent's loops do where they wait.
void* traceLoop(void* progress) {
  ThreadScope scope("test_trace");
  for (;;) {
    traceIf(kTraceBase, "debug- %s\n", "test- tracing");
    ++*static_cast<Progress*>(progress);
    pthread_testcancel();
  }
}

void* deviceLoop(void* progress) {
  ThreadScope scope("test_device");
  for (;;) {
    KEXCMD cmd{};
    kex_linux_cmd(cmd);
    ++*static_cast<Progress*>(progress);
  }
}

// Loops of whole threads' lives, registered while each life lasts: a
// session whose client has gone, a listener whose stop has come. The
// cancel may fall between two lives; the flag ends the loop then.
void* sessionLoop(void* progress) {
  while (CtrlC == 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    ::close(pair[1]);
    auto* record = new SessionRecord;
    record->connection.socket = pair[0];
    int figure = 0;
    if (admitSession(record->peerAddress, figure) != Refusal::kNone) return nullptr;
    thread_server(record);
    ++*static_cast<Progress*>(progress);
  }
  return nullptr;
}

void* listenerLoop(void* progress) {
  while (CtrlC == 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    ::close(pair[1]);
    thread_listener(pair);
    ++*static_cast<Progress*>(progress);
  }
  return nullptr;
}

struct Loop {
  void* (*function)(void*);
  bool endless;
};

constexpr Loop kTrace{traceLoop, true};
constexpr Loop kDevice{deviceLoop, true};
constexpr Loop kSession{sessionLoop, false};
constexpr Loop kListener{listenerLoop, false};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer never unwinds its own bookkeeping of a blocking call such
// as poll: a thread cancelled there goes on with its locks unseen, and races
// are reported that are not there. Those loops run under the other builds.
constexpr bool kPollCancelTracked = false;
#else
constexpr bool kPollCancelTracked = true;
#endif

constexpr int kThreads = 4;
constexpr unsigned kTurns = 50;
// Where the cancel finds a thread is chance: without the guards, one stop of
// the untraced loops meets a destructor most times, twenty all but always.
constexpr int kStops = 20;

// One stop as the signal thread makes it, of threads that have each gone
// round a few times: the flag, then the cancel of every registered thread.
// False when a thread could not start or an endless one was not cancelled.
bool stopWhileBusy(const Loop (&loops)[kThreads]) {
  CtrlC = 0;
  Progress progress[kThreads] = {};
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    if (pthread_create(&threads[i], nullptr, loops[i].function, &progress[i]) != 0) return false;
  }
  for (const Progress& p : progress) {
    while (p < kTurns) sched_yield();
  }
  CtrlC = 1;
  childThreadArray('K');
  bool ok = true;
  for (int i = 0; i < kThreads; ++i) {
    void* result = nullptr;
    if (pthread_join(threads[i], &result) != 0 || (loops[i].endless && result != PTHREAD_CANCELED)) ok = false;
  }
  return ok;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class StopTest : public CoreTest {};

TEST_F(StopTest, CancelOfThreadsInDestructorsEndsNormally) {
  // The device is a plain file here: every command opens, writes and closes it.
  writeFile(root.at(kDevicePath), "");
  // Untraced, the loops' own destructors do most of their waiting.
  const struct {
    const char* name;
    std::uint32_t debug;
    Loop loops[kThreads];
    bool waitsInPoll;
  } cases[] = {
      {"trace blocks", ~0u, {kTrace, kTrace, kTrace, kTrace}, false},
      {"device commands", 0, {kDevice, kDevice, kDevice, kDevice}, false},
      {"sessions", 0, {kSession, kSession, kSession, kSession}, true},
      {"listeners", 0, {kListener, kListener, kListener, kListener}, true},
      {"all, traced", ~0u, {kTrace, kDevice, kSession, kListener}, true},
  };
  for (const auto& c : cases) {
    if (c.waitsInPoll && !kPollCancelTracked) continue;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      argDebug = c.debug;
      openTraceFile();
      for (int i = 0; i < kStops; ++i) {
        if (!stopWhileBusy(c.loops)) _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << c.name << ": the stop hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << describe(status);
  }
}

// A thread that holds its cancel off until it is let go.
void* stubbornLoop(void* letGo) {
  ThreadScope scope("test_stubborn");
  {
    const ScopedNoCancel noCancel;
    while (!static_cast<std::atomic<bool>*>(letGo)->load()) sched_yield();
  }
  pthread_testcancel();
  return nullptr;
}

// The stop frees the shared data only once every cancelled thread has gone,
// and not while one holds its cancel off.
TEST_F(StopTest, WaitForChildThreadsSeesEveryThreadGo) {
  std::atomic<bool> letGo = false;
  Progress progress = 0;
  pthread_t busy;
  pthread_t stubborn;
  ASSERT_EQ(pthread_create(&busy, nullptr, traceLoop, &progress), 0);
  ASSERT_EQ(pthread_create(&stubborn, nullptr, stubbornLoop, &letGo), 0);
  while (progress == 0) sched_yield();
  ASSERT_TRUE(waitUntil([] {
    ScopedLock lock(children_lock);
    return childThreadCount == 2;
  }, std::chrono::seconds(30)));

  childThreadArray('K');
  EXPECT_FALSE(waitForChildThreads(std::chrono::milliseconds(200)));
  letGo = true;
  EXPECT_TRUE(waitForChildThreads(std::chrono::seconds(30)));
  EXPECT_EQ(childThreadCount, 0);
  pthread_join(busy, nullptr);
  pthread_join(stubborn, nullptr);
}

// The signal thread traces its end after its cancel of the others: the
// stop's wait covers that line too, so that the stop's own last line comes
// after it.
TEST_F(StopTest, TheStopWaitsForTheSignalThreadsEnd) {
  CaptureFile trace;
  FILE* const saved = traceFile;
  traceFile = trace.file();
  argDebug = kTraceBase;
  CtrlC = 0;
  pthread_t signals;
  ASSERT_EQ(pthread_create(&signals, nullptr, thread_signalhandler, nullptr), 0);
  // Registered once it has blocked the signals: only then may one be sent.
  ASSERT_TRUE(waitUntil(
      [] {
        ScopedLock lock(children_lock);
        return childThreadCount == 1;
      },
      std::chrono::seconds(30)));
  pthread_kill(signals, SIGTERM);
  ASSERT_TRUE(waitUntil([] { return CtrlC != 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitForChildThreads(std::chrono::seconds(30)));
  traceIf(kTraceBase, "debug- %s\n", "test- stopped");
  pthread_join(signals, nullptr);
  traceFile = saved;
  argDebug = 0;

  const std::string text = trace.text();
  const auto ending = text.find("thread_signalhandler     - Ending");
  ASSERT_NE(ending, std::string::npos) << text;
  EXPECT_LT(ending, text.find("test- stopped")) << text;
}

}  // namespace
}  // namespace ombrix::test
