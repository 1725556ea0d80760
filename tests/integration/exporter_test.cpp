// morvek-exporter against real agents: its /metrics as promtool checks it,
// agents that are down or silent reported as down within the time-out, a
// session made again after the agent restarts, and a real Prometheus server
// that scrapes the exporter and answers a query for the agent's metrics.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

class Exporter {
 public:
  Exporter(const std::string& config, const std::filesystem::path& dir) {
    writeFile(dir / "exporter.conf", config);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{program("morvek-exporter"), "--web.listen-address", "127.0.0.1:0",
                                 "--scrape-timeout", "1", "--config", (dir / "exporter.conf").string()},
        childEnvironment({{"OMBRIX_PASSWORD", kDemoPassword}}), dir);
    const std::regex serving("serving [0-9]+ agents? on (http://127.0.0.1:([0-9]+))/metrics\n");
    std::smatch m;
    std::string out;
    waitUntil(
        [&] {
          out = process_->stdoutText();
          return std::regex_search(out, m, serving);
        },
        20s);
    if (!m.empty()) {
      url_ = m[1].str();
      port_ = m[2].str();
    }
  }
  Process& process() { return *process_; }
  const std::string& port() const { return port_; }

  // One scrape of /metrics; its body, or "" when the request failed.
  std::string scrape(const std::filesystem::path& dir) const {
    Process curl({OMBRIX_CURL, "-sSf", "--max-time", "30", url_ + "/metrics"}, childEnvironment({}), dir);
    return curl.wait(60s) == 0 ? curl.stdoutText() : "";
  }
  // Scrapes until the text holds every one of `expected`; the last scrape.
  std::string scrapeUntil(const std::filesystem::path& dir, const std::vector<std::string>& expected) const {
    std::string text;
    waitUntil(
        [&] {
          text = scrape(dir);
          return std::all_of(expected.begin(), expected.end(),
                             [&](const std::string& e) { return text.find(e) != std::string::npos; });
        },
        30s);
    return text;
  }

 private:
  std::unique_ptr<Process> process_;
  std::string url_;
  std::string port_;
};

int promtool(const std::vector<std::string>& args, const std::filesystem::path& dir, std::string& out) {
  std::vector<std::string> argv = {OMBRIX_PROMTOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, childEnvironment({}), dir);
  const auto status = p.wait(60s);
  out = p.stdoutText() + p.stderrText();
  return status.value_or(-1);
}

TEST(Exporter, ServesTheAgentsAndReportsTheOnesThatAreDown) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  LoopbackListener silent;
  const auto dir = agent.root().path();
  Exporter exporter("# three agents\nAgent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser +
                        "\nAgent down 127.0.0.1 " + freePort() + " user=" + kDemoUser +
                        "\nAgent silent 127.0.0.1 " + silent.port() + " user=" + kDemoUser + "\n",
                    dir);
  ASSERT_FALSE(exporter.port().empty()) << exporter.process().stdoutText() << exporter.process().stderrText();

  const std::vector<std::string> expected = {"ombrix_up{agent=\"cec\"} 1\n", "ombrix_up{agent=\"down\"} 0\n",
                           "ombrix_up{agent=\"silent\"} 0\n", "ombrix_exporter_logins_total{agent=\"cec\"} 1\n",
                           "ombrix_partition_entitled_ratio{agent=\"cec\",partition=\"1\"} ",
                           "ombrix_core_partition_busy_ratio{agent=\"cec\",core=\"",
                           "ombrix_sample_age_seconds{agent=\"cec\",record=\"hpmc\"} ",
                           "ombrix_agent_info{agent=\"cec\",type=\"CEC\",os=\"Linux\",",
                           "ombrix_core_busy_ratio{agent=\"cec\",core=\""};
  // The samplers publish one or two intervals after the exporter's login.
  const std::string text = exporter.scrapeUntil(dir, expected);
  for (const std::string& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("ombrix_core_busy_ratio{agent=\"silent\""), std::string::npos);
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
  exporter.scrapeUntil(dir.path(), {"ombrix_up{agent=\"cec\"} 1\n"});

  first->agent().process().signal(SIGTERM);
  ASSERT_TRUE(first->agent().process().wait(30s).has_value());
  first.reset();
  EXPECT_NE(exporter.scrapeUntil(dir.path(), {"ombrix_up{agent=\"cec\"} 0\n"}).find("ombrix_up{agent=\"cec\"} 0\n"),
            std::string::npos);
  ServiceAgent second("Listen 127.0.0.1 " + port + "\n");
  ASSERT_TRUE(second.serving());
  const std::string text = exporter.scrapeUntil(dir.path(), {"ombrix_up{agent=\"cec\"} 1\n"});
  EXPECT_NE(text.find("ombrix_exporter_logins_total{agent=\"cec\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(exporter.process().stderrText().find("morvek-exporter: agent cec is up again\n"), std::string::npos);
}

TEST(Exporter, APrometheusServerScrapesItAndAnswersForTheAgent) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  const auto dir = agent.root().path();
  Exporter exporter("Agent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser + "\n", dir);
  ASSERT_FALSE(exporter.port().empty());

  const std::string prometheusPort = freePort();
  writeFile(dir / "prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                    "scrape_configs:\n  - job_name: ombrix\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" +
                                        exporter.port() + "']\n");
  Process prometheus({OMBRIX_PROMETHEUS, "--config.file=" + (dir / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir / "tsdb").string(),
                      "--web.listen-address=127.0.0.1:" + prometheusPort, "--log.level=warn"},
                     childEnvironment({}), dir);
  const std::string server = "http://127.0.0.1:" + prometheusPort;
  std::string up;
  waitUntil([&] { return promtool({"query", "instant", server, "ombrix_up"}, dir, up) == 0 &&
                         up.find("=> 1 @") != std::string::npos; },
            60s);
  EXPECT_NE(up.find("ombrix_up{agent=\"cec\", instance=\"127.0.0.1:" + exporter.port() + "\", job=\"ombrix\"} => 1 @"),
            std::string::npos)
      << up << prometheus.stderrText();
  std::string cores;
  waitUntil([&] { return promtool({"query", "instant", server, "count(ombrix_core_busy_ratio)"}, dir, cores) == 0 &&
                         cores.find("=> ") != std::string::npos; },
            60s);
  EXPECT_NE(cores.find("{} => 30 @"), std::string::npos) << cores;
  prometheus.signal(SIGTERM);
  EXPECT_TRUE(prometheus.wait(60s).has_value());
}

}  // namespace
}  // namespace ombrix::test
