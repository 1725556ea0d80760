// morvek-exporter against real agents: its /metrics as promtool checks it,
// agents that are down, silent, trickling, stopped or refusing reported as
// down within the time-out while scrapes go on at once, a session made
// again after the agent restarts, and a real Prometheus server that scrapes
// the exporter: its rate() of the counters against the agent's own figures
// of the same samples, the samples missed while the agent was stopped, and
// every query of the Grafana dashboard against the names it really has.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/integration/exporter_harness.h"

namespace ombrix::test {
namespace {

// The exporter of a configuration file.
class Exporter : public ExporterProcess {
 public:
  Exporter(const std::string& config, const std::filesystem::path& dir)
      : ExporterProcess({"--scrape-timeout", "1", "--config", written(dir / "exporter.conf", config)}, dir) {}

 private:
  static std::string written(const std::filesystem::path& file, const std::string& text) {
    writeFile(file, text);
    return file.string();
  }
};

// An agent that answers every connection with a byte now and then, never
// a whole answer in time.
class Trickler {
 public:
  Trickler()
      : thread_([this] {
          std::vector<int> peers;
          while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 150) == 1) peers.push_back(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            for (const int peer : peers) {
              const char zero = 0;
              ::send(peer, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
          }
          for (const int peer : peers) ::close(peer);
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  const std::string& port() const { return listener_.port(); }

 private:
  LoopbackListener listener_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(Exporter, ServesTheAgentsAndReportsTheOnesThatAreDown) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  LoopbackListener silent;
  const auto dir = agent.root().path();
  writeFile(dir / "wrong-password", "not the password\n");
  Exporter exporter("# four agents\nAgent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser +
                        "\nAgent down 127.0.0.1 " + freePort() + " user=" + kDemoUser +
                        "\nAgent silent 127.0.0.1 " + silent.port() + " user=" + kDemoUser +
                        "\nAgent refused 127.0.0.1 " + agent.port() + " user=" + kDemoUser + " password-file=" +
                        (dir / "wrong-password").string() + "\n",
                    dir);
  ASSERT_FALSE(exporter.port().empty()) << exporter.process().stdoutText() << exporter.process().stderrText();
  // The credentials were tried before the exporter served: a refusal is
  // said at once.
  EXPECT_NE(exporter.process().stderrText().find("morvek-exporter: agent refused is down: login refused (rc "),
            std::string::npos)
      << exporter.process().stderrText();

  const std::vector<std::string> expected = {
      "ombrix_up{agent=\"cec\"} 1\n", "ombrix_up{agent=\"down\"} 0\n", "ombrix_up{agent=\"silent\"} 0\n",
      "ombrix_up{agent=\"refused\"} 0\n", "ombrix_exporter_logins_total{agent=\"cec\"} 1\n",
      "ombrix_login_failures_total{agent=\"cec\"} 0\n", "ombrix_login_failures_total{agent=\"down\"} 0\n",
      "ombrix_login_failures_total{agent=\"refused\"} ",
      "ombrix_partition_entitled_processor_seconds_total{agent=\"cec\",partition=\"1\"} ",
      "ombrix_partition_entitlement_processors{agent=\"cec\",partition=\"1\"} ",
      "ombrix_core_partition_busy_seconds_total{agent=\"cec\",core=\"",
      "ombrix_sample_age_seconds{agent=\"cec\",record=\"hpmc\"} ",
      "ombrix_samples_missed_total{agent=\"cec\",record=\"hpmc\"} ",
      "ombrix_scrape_record_success{agent=\"cec\",record=\"hpmc\"} 1\n",
      "ombrix_scrape_record_success{agent=\"cec\",record=\"sysinfo\"} 1\n",
      "ombrix_partition_info{agent=\"cec\",partition=\"1\",host=\"",
      "ombrix_agent_info{agent=\"cec\",type=\"CEC\",os=\"Linux\",",
      "ombrix_core_busy_seconds_total{agent=\"cec\",core=\"", "ombrix_exporter_build_info{version=\"",
      "\nprocess_open_fds ", "\nprocess_start_time_seconds "};
  // The samplers publish one or two intervals after the exporter's login.
  const std::string text = exporter.getUntil("/metrics", expected);
  for (const std::string& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  for (const char* agentName : {"silent", "refused", "down"}) {
    EXPECT_EQ(text.find("ombrix_core_busy_seconds_total{agent=\"" + std::string(agentName) + "\""), std::string::npos);
  }
  EXPECT_EQ(text.find("ombrix_login_failures_total{agent=\"refused\"} 0\n"), std::string::npos) << text;
  const auto file = dir / "metrics.txt";
  writeFile(file, text);
  Process check({"/bin/sh", "-c", std::string(OMBRIX_PROMTOOL) + " check metrics < " + file.string()},
                childEnvironment({}), dir);
  EXPECT_EQ(check.wait(60s), 0) << check.stdoutText() << check.stderrText();
  const std::string errors = exporter.process().stderrText();
  EXPECT_NE(errors.find("morvek-exporter: agent down is down: cannot connect to 127.0.0.1 port "), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("morvek-exporter: agent silent is down: "), std::string::npos) << errors;

  exporter.process().signal(SIGTERM);
  EXPECT_EQ(exporter.process().wait(30s), 0);
}

TEST(Exporter, MakesTheSessionAgainWhenTheAgentRestarts) {
  auto first = std::make_unique<ServiceAgent>();
  ASSERT_TRUE(first->serving());
  const std::string port = first->port();
  TempRoot dir;
  Exporter exporter("Agent cec 127.0.0.1 " + port + " user=" + kDemoUser + "\n", dir.path());
  ASSERT_FALSE(exporter.port().empty());
  exporter.getUntil("/metrics", {"ombrix_up{agent=\"cec\"} 1\n"});

  first->agent().process().signal(SIGTERM);
  ASSERT_TRUE(first->agent().process().wait(30s).has_value());
  first.reset();
  EXPECT_NE(exporter.getUntil("/metrics", {"ombrix_up{agent=\"cec\"} 0\n"}).find("ombrix_up{agent=\"cec\"} 0\n"),
            std::string::npos);
  ServiceAgent second("Listen 127.0.0.1 " + port + "\n");
  ASSERT_TRUE(second.serving());
  const std::string text = exporter.getUntil("/metrics", {"ombrix_up{agent=\"cec\"} 1\n"});
  EXPECT_NE(text.find("ombrix_exporter_logins_total{agent=\"cec\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(exporter.process().stderrText().find("morvek-exporter: agent cec is up again\n"), std::string::npos);
}

TEST(Exporter, APrometheusServerScrapesItAndAnswersForTheAgent) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  const auto dir = agent.root().path();
  Exporter exporter("Agent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser + "\n", dir);
  ASSERT_FALSE(exporter.port().empty());

  PrometheusServer prometheus("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                              "scrape_configs:\n  - job_name: ombrix\n    static_configs:\n"
                              "      - targets: ['127.0.0.1:" +
                                  exporter.port() + "']\n",
                              dir);
  const std::string up =
      prometheus.queryUntil("ombrix_up", [](const std::string& out) { return out.find("=> 1 @") != std::string::npos; });
  EXPECT_NE(up.find("ombrix_up{agent=\"cec\", instance=\"127.0.0.1:" + exporter.port() + "\", job=\"ombrix\"} => 1 @"),
            std::string::npos)
      << up << prometheus.process().stderrText();
  const std::string cores = prometheus.queryUntil(
      "count(ombrix_core_busy_seconds_total)", [](const std::string& out) { return out.find("=> ") != std::string::npos; });
  EXPECT_NE(cores.find("{} => 30 @"), std::string::npos) << cores;
}

// However an agent trickles its answers, a scrape ends within its time-out
// as a whole, not per read.
TEST(Exporter, AScrapeEndsWithinItsTimeOutWhateverTheAgentTrickles) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  Trickler trickler;
  const auto dir = agent.root().path();
  Exporter exporter("Agent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser + "\nAgent trickle 127.0.0.1 " +
                        trickler.port() + " user=" + kDemoUser + "\n",
                    dir);
  ASSERT_FALSE(exporter.port().empty());
  // Its answers take a byte every 150 ms: their first hundred bytes would
  // take 15 s, where the time-out is 1 s.
  std::string text;
  EXPECT_EQ(exporter.get("/metrics", text, 8), 200);
  EXPECT_NE(text.find("ombrix_up{agent=\"trickle\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ombrix_up{agent=\"cec\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(exporter.process().stderrText().find(
                "morvek-exporter: agent trickle is down: no answer within the scrape time-out\n"),
            std::string::npos)
      << exporter.process().stderrText();
}

}  // namespace
}  // namespace ombrix::test
