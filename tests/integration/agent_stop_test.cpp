// The stop of a busy agent: every trace area on, logged-in sessions asking
// without pause (the samplers' records and the commands that go to the
// device themselves), others idle in their read, the samplers passing on
// the simulated machine. The busy ones end at the flag, the idle ones at
// the cancel, whose unwinding runs their destructors: every stop must end
// in order with status 0.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "protocol/wire_records.h"
#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

constexpr const char* kEveryTraceArea =
    "kernel,lparstat,gpci,client,ecapp,hpmc,dpurr,buz,vmstat,entstat,iostat,tcount,lparreg,base,hvmem,"
    "virtprocinfo,partmetrics,TOPO,24X7";
constexpr int kSessions = 4;
constexpr int kIdleSessions = 2;
constexpr int kStops = 3;
constexpr unsigned kRequestsEach = 20;

// The samplers' records, then commands that go to the device themselves.
constexpr std::uint32_t kCommands[] = {kCmdSysDpurr, kCmdSysEcapp,  kCmdSysPartMetrics,
                                       kCmdSysInfo,  kCmdSysHvMem, kCmdSysVirtProcInfo};

// A logged-in session asking in turn until its connection ends.
struct BusyClient {
  std::unique_ptr<client::Connection> connection;
  std::atomic<unsigned> requests{0};
  std::atomic<unsigned> samples{0};  // ecapp answers with a sample
  std::thread thread;

  void run() {
    std::vector<unsigned char> record;
    for (std::size_t i = 0;; ++i) {
      const std::uint32_t command = kCommands[i % std::size(kCommands)];
      std::int32_t rc = 0;
      if (connection->requestRecord(command, rc, record) != 0) return;
      if (command == kCmdSysEcapp && rc == 0) ++samples;
      ++requests;
    }
  }
};

TEST(AgentStop, BusyAgentStopsInOrderEveryTime) {
  for (int stop = 0; stop < kStops; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop + 1));
    ServiceAgent s("Listen 127.0.0.1 %PORT%\nSampleInterval 1\n", {"-debug", kEveryTraceArea, "-v"});
    ASSERT_TRUE(s.serving());

    BusyClient clients[kSessions];
    for (BusyClient& c : clients) c.connection = s.logIn();
    std::unique_ptr<client::Connection> idle[kIdleSessions];
    for (auto& c : idle) c = s.logIn();
    ASSERT_FALSE(HasFailure());
    for (BusyClient& c : clients) c.thread = std::thread([&c] { c.run(); });

    // Every session busy, and the samplers have published.
    const bool busy = waitUntil(
        [&] {
          unsigned samples = 0;
          for (const BusyClient& c : clients) {
            if (c.requests < kRequestsEach) return false;
            samples += c.samples;
          }
          return samples > 0;
        },
        60s);
    s.agent().process().signal(SIGTERM);
    const auto status = s.agent().process().wait(60s);
    for (BusyClient& c : clients) c.thread.join();
    ASSERT_TRUE(busy);
    ASSERT_EQ(status, 0) << s.agent().process().stderrText();

    const std::string trace = s.agent().trace();
    const auto at = [&](const std::string& text) { return trace.find(text); };
    ASSERT_NE(at("[15] signal received!"), std::string::npos);
    ASSERT_NE(at("Termination in progress! CtrlC=[1]"), std::string::npos);
    const auto cancel = at("Attempting to send pthread_cancel to child thread!");
    ASSERT_NE(cancel, std::string::npos);
    // The idle sessions (two requests each) end in the cancel's unwinding.
    int idleEnded = 0;
    for (auto p = trace.find("[      2] Thread Ending\n", cancel); p != std::string::npos;
         p = trace.find("[      2] Thread Ending\n", p + 1)) {
      ++idleEnded;
    }
    EXPECT_EQ(idleEnded, kIdleSessions);
    ASSERT_NE(trace.rfind(" - done\n"), std::string::npos);
    EXPECT_LT(at("signal received!"), at("Termination in progress!"));
    EXPECT_LT(at("Termination in progress!"), trace.rfind(" - done\n"));
    EXPECT_TRUE(s.logHas("Server running, waiting for clients to request data."));
  }
}

}  // namespace
}  // namespace ombrix::test
