// The registration client against a scripted system-level agent: the test
// plays the peer, and drives the thread's 30 s and 180 s waits through its
// own poll instead of sitting them out.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "agent/registry/thread_reg.h"
#include "common/paths.h"
#include "tests/support/capture_file.h"
#include "tests/support/process.h"
#include "tests/unit/core/core_fixture.h"
#include "tests/unit/registry/registry_test_util.h"

namespace ombrix::test {
namespace {

using namespace std::chrono_literals;

// The thread's waits: each is recorded with its time-out and ends when the
// test says so (a time-out), or as soon as a watched descriptor is ready.
struct Waits {
  // The registration thread, inside drivenPoll, and the test thread both use these fields, so they
  // are read and changed under this lock while the thread runs.
  std::mutex lock;
  // One time-out per wait begun, in order. Its size is what waiting(n) compares with n.
  std::vector<int> timeouts;
  // The keepalive watch on the connection of each wait while registered.
  std::vector<Watch> watched;
  // Time-outs granted but not yet used. Each ends one wait, and one given early stays until a wait
  // finds no descriptor ready.
  int ticks = 0;
  bool fail = false;
};
// drivenPoll is a free function and reaches the running fixture's Waits through this pointer.
// SetUp sets it before a thread starts, and TearDown clears it only after the join.
Waits* waits = nullptr;

// Records the wait, then polls the real descriptors in slices of 10 ms and looks for a failure or
// a tick between slices. The time-out asked for is only recorded, so a 180 s wait lasts until the
// test calls tick(). The lock is released before the loop, or tick() could not get in.
int drivenPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  {
    std::lock_guard held(waits->lock);
    waits->timeouts.push_back(timeoutMs);
    // A second descriptor is the connection to the peer, which is polled beside the channel only
    // while registered.
    if (count == 2) waits->watched.push_back(watchOf(fds[1].fd));
  }
  while (true) {
    const int rc = ::poll(fds, count, 10);
    // A ready descriptor or a real poll error goes before a tick, which then stays for a later
    // wait.
    if (rc != 0) return rc;
    std::lock_guard held(waits->lock);
    if (waits->fail) {
      errno = EBADF;
      return -1;
    }
    if (waits->ticks > 0) {
      --waits->ticks;
      return 0;
    }
  }
}

void* noMemory(std::size_t) { return nullptr; }

// Runs thread_reg on its own thread while the test thread plays both the peer, through peer_ and
// serve(), and the main thread, through the other end of the entry's channel. A test steps the
// thread by waiting(n) followed by tick(), a command served, or stop().
class ThreadReg : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    waits = &waits_;
    gRegHooks.poll = drivenPoll;
    std::strcpy(gHostName, "LPAR5.EXAMPLE.TEST");
    // Built after gHostName is set, because the record copies the name. serve() later compares
    // what arrives with this record byte for byte.
    gLparSelf = lparRecord(5, gHostName, "127.0.0.3");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    entry_.host = "127.0.0.1";
    entry_.port = peer_.portText();
    entry_.channel = pair[0];
    mainEnd_ = pair[1];
  }
  // The thread must be stopped and joined before the hooks, the Waits pointer and the trace file
  // are put back, since it uses them until it ends. This also covers a test that left early on a
  // failed assertion.
  void TearDown() override {
    stop();
    if (thread_.joinable()) thread_.join();
    gRegHooks = saved_;
    waits = nullptr;
    gHostName[0] = '\0';
    traceFile = stderr;
    CoreTest::TearDown();
  }

  void start() { thread_ = std::thread([this] { thread_reg(&entry_); }); }
  // What the main thread does at the stop.
  void stop() {
    // Closing this end makes the thread's end of the channel readable, which ends a wait without a
    // tick. The -1 lets TearDown call stop() again without closing a descriptor number since
    // reused.
    if (mainEnd_ >= 0) ::close(mainEnd_);
    mainEnd_ = -1;
  }
  // Joins without a time limit, so a thread that fails to end hangs the test. It may be called
  // once per start(): joining a thread already joined throws.
  bool ended() {
    thread_.join();
    return true;
  }

  std::vector<int> timeouts() {
    std::lock_guard held(waits_.lock);
    return waits_.timeouts;
  }
  // Waits until the thread has begun its n-th wait.
  bool waiting(std::size_t n) {
    return waitUntil([&] { return timeouts().size() >= n; }, 20s);
  }
  void tick() {
    std::lock_guard held(waits_.lock);
    ++waits_.ticks;
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& line : root.logLines()) out.push_back(withoutLine(line));
    return out;
  }
  // Polls the log because the thread writes it meanwhile. It accepts more than the wanted number
  // of lines, so tests compare reports() where the exact number matters.
  bool logged(const std::string& text, std::size_t times = 1) const {
    return waitUntil(
        [&] {
          std::size_t n = 0;
          for (const auto& r : reports()) n += r == text ? 1 : 0;
          return n >= times;
        },
        20s);
  }
  std::string registered() const {
    return "Host LPAR5.EXAMPLE.TEST successfully registered with morvek server 127.0.0.1.";
  }

  // Serves one command of the thread on connection fd: checks the header's
  // command and the record that follows (none for a keepalive), answers rc.
  static void serve(int fd, std::uint32_t command, std::int32_t rc = 0) {
    MorvekHeader request{};
    ASSERT_TRUE(readAll(fd, &request, sizeof request));
    ASSERT_EQ(request.command.load(), command);
    if (command != kCmdKeepalive) {
      S_LPARREG record{};
      ASSERT_TRUE(readAll(fd, &record, sizeof record));
      EXPECT_EQ(std::memcmp(&record, &gLparSelf, sizeof record), 0);
    }
    const MorvekHeader answer = makeHeader(command, request.tag.load(), rc);
    ASSERT_TRUE(writeAll(fd, &answer, sizeof answer));
  }

  // The cases of that test are lambdas that reach protected members through a ThreadReg reference,
  // which a derived test class may not do without friendship.
  friend class ThreadReg_EndsAfterOneWarning_Test;

  CaptureFile trace_;
  Waits waits_;
  RegistrationHooks saved_ = gRegHooks;
  Listener peer_;
  PrimaryMorvek entry_;
  int mainEnd_ = -1;
  std::thread thread_;
};

TEST_F(ThreadReg, RegistersKeepsAliveAndDeregistersAtTheStop) {
  traceFile = trace_.file();
  argDebug = 0xFFFFFFFF;
  start();
  const int fd = peer_.accept();
  ASSERT_GE(fd, 0);
  serve(fd, kCmdSysRegister);
  EXPECT_TRUE(logged(registered()));
  // Each tick lets one keepalive wait run out, and the thread must then send a keepalive on the
  // same connection.
  for (std::size_t wait = 1; wait <= 2; ++wait) {
    ASSERT_TRUE(waiting(wait));
    tick();
    serve(fd, kCmdKeepalive);
  }
  // Stopping only once the third wait has begun makes the channel, not a tick, end it; hence three
  // time-outs but two keepalives.
  ASSERT_TRUE(waiting(3));
  stop();
  serve(fd, kCmdSysUnregister);
  EXPECT_TRUE(ended());
  EXPECT_EQ(timeouts(), (std::vector<int>{kRegKeepaliveMs, kRegKeepaliveMs, kRegKeepaliveMs}));
  {
    // The kernel watches the connection too: a silent peer fails it within
    // one keepalive period.
    std::lock_guard held(waits_.lock);
    EXPECT_EQ(waits_.watched, std::vector<Watch>(3, kRegWatch));
  }
  EXPECT_EQ(reports(), std::vector<std::string>{registered()});
  ::close(fd);
  const std::string text = trace_.text();
  EXPECT_NE(text.find("debug- thread_reg- Connecting...\n"), std::string::npos);
  EXPECT_NE(text.find("debug- thread_reg- Deregistering this host.\n"), std::string::npos);
  EXPECT_NE(text.find("- Ending   tid=["), std::string::npos);
  // The record's key is filled with 0xA5 bytes, so with each debug bit on, a key dumped as hex
  // would show one of these patterns.
  for (const char* key : {"A5A5", "a5a5", "A5 A5", "a5 a5"}) EXPECT_EQ(text.find(key), std::string::npos) << key;
}

TEST_F(ThreadReg, RegistersAgainThirtySecondsAfterTheConnectionBreaks) {
  start();
  int fd = peer_.accept();
  serve(fd, kCmdSysRegister);
  ASSERT_TRUE(waiting(1));
  ::close(fd);
  // The closed connection ends the first wait without a tick. The second must be the retry wait,
  // with no new connection pending until it runs out.
  ASSERT_TRUE(waiting(2));
  EXPECT_EQ(timeouts().back(), kRegRetryMs);
  EXPECT_FALSE(peer_.pending());
  tick();
  fd = peer_.accept();
  serve(fd, kCmdSysRegister);
  EXPECT_TRUE(logged(registered(), 2));
  ASSERT_TRUE(waiting(3));
  stop();
  serve(fd, kCmdSysUnregister);
  EXPECT_TRUE(ended());
  ::close(fd);
}

TEST_F(ThreadReg, AnAgentDownAtTheStartIsWarnedOfOnceThenRegisteredWith) {
  traceFile = trace_.file();
  argDebug = kTraceLparreg;
  // Bound but not listening: the port is held, yet connecting to it is refused with errno 111.
  Listener down(false);
  entry_.port = down.portText();
  start();
  const std::string refused =
      "thread_reg- Error connecting to server 127.0.0.1 on port " + *entry_.port + ": Connection refused (111).";
  EXPECT_TRUE(logged("Warning - " + refused + " [morvek]"));
  ASSERT_TRUE(waiting(1));
  tick();
  // The second wait shows that a second attempt has failed as well. The exact comparison of
  // reports() below then proves that it added no second warning.
  ASSERT_TRUE(waiting(2));
  EXPECT_NE(trace_.text().find("debug- " + refused + "\n"), std::string::npos);
  down.listen();
  tick();
  const int fd = down.accept();
  serve(fd, kCmdSysRegister);
  EXPECT_TRUE(logged(registered()));
  EXPECT_EQ(reports(), (std::vector<std::string>{"Warning - " + refused + " [morvek]", registered()}));
  ASSERT_TRUE(waiting(3));
  EXPECT_EQ(timeouts(), (std::vector<int>{kRegRetryMs, kRegRetryMs, kRegKeepaliveMs}));
  ::close(fd);
}

TEST_F(ThreadReg, StoppedWhileUnregisteredSendsNothing) {
  Listener down(false);
  entry_.port = down.portText();
  start();
  ASSERT_TRUE(waiting(1));
  stop();
  EXPECT_TRUE(ended());
  down.listen();
  EXPECT_FALSE(down.pending());
}

// A refusal is warned of once and tried again after the retry wait: the
// entry may be held by this partition's former address until that
// connection is found dead.
TEST_F(ThreadReg, ARefusedRegistrationIsWarnedOfOnceAndTriedAgain) {
  const std::string refused = "Warning - morvek- Error registering this host LPAR5.EXAMPLE.TEST with server 127.0.0.1 "
                              "on port " + *entry_.port + ", rc -1. [morvek]";
  start();
  for (int pass = 1; pass <= 2; ++pass) {
    const int fd = peer_.accept();
    serve(fd, kCmdSysRegister, -1);
    ASSERT_TRUE(waiting(pass));
    EXPECT_EQ(timeouts().back(), kRegRetryMs);
    ::close(fd);
    tick();
  }
  const int fd = peer_.accept();
  serve(fd, kCmdSysRegister);
  EXPECT_TRUE(logged(registered()));
  EXPECT_EQ(reports(), (std::vector<std::string>{refused, registered()}));
  ASSERT_TRUE(waiting(3));
  stop();
  serve(fd, kCmdSysUnregister);
  EXPECT_TRUE(ended());
  ::close(fd);
}

TEST_F(ThreadReg, AnEntryWithoutPortUsesTheFirstListener) {
  entry_.port.reset();
  // The entry has no port of its own, so the connection can reach peer_ only through the port
  // placed in the first listener's address.
  sockaddr_in listen = loopback("127.0.0.1", peer_.port());
  std::memcpy(&argListen[0], &listen, sizeof listen);
  argListenSsl[0] = 0;
  start();
  const int fd = peer_.accept();
  serve(fd, kCmdSysRegister);
  EXPECT_TRUE(logged(registered()));
  ::close(fd);
}

TEST_F(ThreadReg, AnUnresolvableNameIsWarnedOfOnce) {
  entry_.host = "bad..name";
  start();
  const std::string warning = "Warning - thread_reg- Unable to resolve address of host bad..name and port " +
                              *entry_.port + ", rc -2. [morvek]";
  EXPECT_TRUE(logged(warning));
  for (std::size_t wait = 1; wait <= 2; ++wait) {
    ASSERT_TRUE(waiting(wait));
    tick();
  }
  ASSERT_TRUE(waiting(3));
  EXPECT_EQ(reports(), std::vector<std::string>{warning});
}

// The thread ends for good, this agent unregistered there, after one
// warning.
TEST_F(ThreadReg, EndsAfterOneWarning) {
  const struct {
    const char* name;
    // Brings about the failure. It runs after the defaults are restored and before the thread
    // starts, so it needs no lock.
    std::function<void(ThreadReg&)> set;
    std::string report;
  } cases[] = {
      {"no memory for the record", [](ThreadReg&) { gRegHooks.allocate = noMemory; },
       "Warning - morvek- storage allocation failed. [morvek]"},
      {"no host name", [](ThreadReg&) { gHostName[0] = '\0'; },
       "Warning - morvek- Unable to register a partition without a host name. [morvek]"},
      {"no TLS environment",
       [](ThreadReg& t) {
         t.entry_.ssl = 1;
         argSslConfig.keyringFile = (t.root.path() / "missing.p12").string();
         argSslConfig.keyringPassword = "secret";
       },
       "Warning - thread_reg- Error initializing SSL: No such file or directory (2). [morvek]"},
      {"poll fails",
       [](ThreadReg& t) {
         // Static, because the port must stay bound and refusing after this lambda returns, while
         // the thread runs.
         static Listener down(false);
         t.entry_.port = down.portText();
         waits->fail = true;
       },
       "Warning - thread_reg- poll failure, rc = -1, errno = 9. [morvek]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closeMessageLog();
    std::filesystem::remove(root.at(kMessageLogPath));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Closes the main end of the previous pair before mainEnd_ is overwritten below.
    stop();
    entry_ = PrimaryMorvek{};
    entry_.host = "127.0.0.1";
    entry_.port = peer_.portText();
    entry_.channel = pair[0];
    mainEnd_ = pair[1];
    gRegHooks = saved_;
    gRegHooks.poll = drivenPoll;
    waits_.fail = false;
    argSslConfig = MorvekSslConfig{};
    std::strcpy(gHostName, "LPAR5.EXAMPLE.TEST");
    c.set(*this);
    start();
    EXPECT_TRUE(ended());
    const auto log = reports();
    ASSERT_FALSE(log.empty());
    // Only the last line is compared, since an earlier warning may precede it: the poll case first
    // has its connection refused.
    EXPECT_EQ(log.back(), c.report);
    EXPECT_FALSE(peer_.pending());
  }
}

}  // namespace
}  // namespace ombrix::test
