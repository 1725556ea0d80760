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
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "client/decode_samplers.h"
#include "tests/integration/exporter_harness.h"

namespace ombrix::test {
namespace {

// The exporter of a configuration file.
class Exporter : public ExporterProcess {
 public:
  Exporter(const std::string& config, const std::filesystem::path& dir, const std::string& timeout = "1")
      : ExporterProcess({"--scrape-timeout", timeout, "--config", written(dir / "exporter.conf", config)}, dir) {}

 private:
  static std::string written(const std::filesystem::path& file, const std::string& text) {
    writeFile(file, text);
    return file.string();
  }
};

// An agent that answers every request in step, rc 0, but a byte every few
// tenths of a second: the header of the answer, then the record's bytes
// without end. Its header alone takes longer than the exporter's time-out.
class Trickler {
 public:
  Trickler()
      : thread_([this] {
          std::vector<Peer> peers;
          while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 150) == 1) peers.push_back({::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC)});
            for (Peer& peer : peers) trickle(peer);
          }
          for (const Peer& peer : peers) ::close(peer.fd);
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  const std::string& port() const { return listener_.port(); }

 private:
  struct Peer {
    int fd;
    MorvekHeader request{};
    std::size_t requestRead = 0;
    MorvekHeader answer{};
    std::size_t answerSent = 0;
    unsigned rounds = 0;
  };

  // Reads what it can of the request's header and sends one byte of the
  // answer to it once it is whole.
  static void trickle(Peer& peer) {
    auto* request = reinterpret_cast<unsigned char*>(&peer.request);
    while (peer.requestRead < sizeof peer.request) {
      const ssize_t got = ::recv(peer.fd, request + peer.requestRead, sizeof peer.request - peer.requestRead,
                                 MSG_DONTWAIT);
      if (got <= 0) return;
      peer.requestRead += static_cast<std::size_t>(got);
      if (peer.requestRead == sizeof peer.request) {
        peer.answer = makeHeader(peer.request.command.load(), peer.request.tag.load());
      }
    }
    if (++peer.rounds % 4 != 0) return;
    const auto* answer = reinterpret_cast<const unsigned char*>(&peer.answer);
    const char zero = 0;
    const void* next = peer.answerSent < sizeof peer.answer ? static_cast<const void*>(answer + peer.answerSent) : &zero;
    if (::send(peer.fd, next, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++peer.answerSent;
  }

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
                        "\nAgent down 127.0.0.1 " + freePort() + " user=" + kDemoUser + "\nAgent silent 127.0.0.1 " +
                        silent.port() + " user=" + kDemoUser + "\nAgent refused 127.0.0.1 " + agent.port() +
                        " user=" + kDemoUser + " password-file=" + (dir / "wrong-password").string() + "\n",
                    dir);
  ASSERT_FALSE(exporter.port().empty()) << exporter.process().stdoutText() << exporter.process().stderrText();
  // The credentials were tried before the exporter served: a refusal is
  // said at once.
  EXPECT_NE(exporter.process().stderrText().find("morvek-exporter: agent refused is down: login refused (rc "),
            std::string::npos)
      << exporter.process().stderrText();

  const std::vector<std::string> expected = {
      "ombrix_up{agent=\"cec\"} 1\n",
      "ombrix_up{agent=\"down\"} 0\n",
      "ombrix_up{agent=\"silent\"} 0\n",
      "ombrix_up{agent=\"refused\"} 0\n",
      "ombrix_exporter_logins_total{agent=\"cec\"} 1\n",
      "ombrix_login_failures_total{agent=\"cec\"} 0\n",
      "ombrix_login_failures_total{agent=\"down\"} 0\n",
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
      "ombrix_core_busy_seconds_total{agent=\"cec\",core=\"",
      "ombrix_exporter_build_info{version=\"",
      "\nprocess_open_fds ",
      "\nprocess_start_time_seconds "};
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
  const std::string cores = prometheus.queryUntil("count(ombrix_core_busy_seconds_total)", [](const std::string& out) {
    return out.find("=> ") != std::string::npos;
  });
  EXPECT_NE(cores.find("{} => 30 @"), std::string::npos) << cores;
}

// Scrapes serve what the followers have: neither an agent that trickles
// its answers nor a stopped one holds a scrape up, and the scrapes of
// several agents never wait on one another. Each is ombrix_up 0 once its
// session broke or it was silent for the scrape time-out.
TEST(Exporter, NoScrapeWaitsForATricklingOrStoppedAgent) {
  ServiceAgent agent;
  ServiceAgent stopped;
  ASSERT_TRUE(agent.serving());
  ASSERT_TRUE(stopped.serving());
  Trickler trickler;
  const auto dir = agent.root().path();
  // A scrape that waited for an agent would take the whole time-out, 10 s,
  // where each request here gives up after 5.
  Exporter exporter("Agent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser + "\nAgent stopped 127.0.0.1 " +
                        stopped.port() + " user=" + kDemoUser + "\nAgent trickle 127.0.0.1 " + trickler.port() +
                        " user=" + kDemoUser + "\n",
                    dir, "10");
  ASSERT_FALSE(exporter.port().empty());
  exporter.getUntil("/metrics", {"ombrix_up{agent=\"cec\"} 1\n", "ombrix_up{agent=\"stopped\"} 1\n"});

  stopped.agent().process().signal(SIGSTOP);
  std::vector<std::unique_ptr<Process>> scrapes;
  for (int i = 0; i < 10; ++i) scrapes.emplace_back(new Process(exporter.request("/metrics", 5)));
  for (const auto& scrape : scrapes) {
    scrape->wait(60s);
    std::string text;
    EXPECT_EQ(ExporterProcess::status(*scrape, text), 200);
    EXPECT_NE(text.find("ombrix_up{agent=\"cec\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ombrix_up{agent=\"trickle\"} 0\n"), std::string::npos) << text;
  }
  const std::string text = exporter.getUntil("/metrics", {"ombrix_up{agent=\"stopped\"} 0\n"});
  EXPECT_NE(text.find("ombrix_up{agent=\"stopped\"} 0\n"), std::string::npos) << text;
  stopped.agent().process().signal(SIGCONT);
  EXPECT_NE(exporter.process().stderrText().find(
                "morvek-exporter: agent trickle is down: no answer within the scrape time-out\n"),
            std::string::npos)
      << exporter.process().stderrText();
}

// The value of the first series of a metric whose labels start with
// `labels` in an exposition; NaN when there is none.
double valueOf(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series);
  if (at == std::string::npos) return NAN;
  const auto blank = text.find(' ', text.find('}', at));
  return std::strtod(text.c_str() + blank + 1, nullptr);
}

// The counter of every core in an exposition.
std::map<std::string, double> busyByCore(const std::string& text) {
  std::map<std::string, double> busy;
  const std::regex line("\nombrix_core_busy_seconds_total\\{agent=\"cec\",core=\"([0-9]+)\"\\} ([^\n]+)");
  for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m) {
    busy[(*m)[1]] = std::stod((*m)[2]);
  }
  return busy;
}

const std::string kOneSecond = "Listen 127.0.0.1 %PORT%\nSampleInterval 1\n";

// While the agent is stopped it publishes nothing: once it goes on, the
// exporter counts the samples it missed, and no counter makes a jump for
// them (no core busier than the time that passed, no partition given more
// than its entitlement).
TEST(Exporter, SamplesMissedWhileTheAgentIsStoppedAreCountedWithoutAJump) {
  ServiceAgent agent(kOneSecond);
  ASSERT_TRUE(agent.serving());
  Exporter exporter("Agent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser + "\n", agent.root().path());
  ASSERT_FALSE(exporter.port().empty());
  const std::string missed = "ombrix_samples_missed_total{agent=\"cec\",record=\"hpmc\"}";
  const std::string entitled = "ombrix_partition_entitled_processor_seconds_total{agent=\"cec\",partition=\"4\"}";
  const auto before = std::chrono::steady_clock::now();
  const std::string first = exporter.getUntil(
      "/metrics", {"ombrix_up{agent=\"cec\"} 1\n", entitled, "ombrix_core_busy_seconds_total{agent=\"cec\",core=\""});
  const auto busy0 = busyByCore(first);
  ASSERT_FALSE(busy0.empty()) << first;

  agent.agent().process().signal(SIGSTOP);
  const auto stoppedAt = std::chrono::steady_clock::now();
  std::string text;
  // Down after a second of silence; stopped for four intervals at least.
  EXPECT_TRUE(waitUntil(
      [&] {
        exporter.get("/metrics", text);
        return text.find("ombrix_up{agent=\"cec\"} 0\n") != std::string::npos &&
               std::chrono::steady_clock::now() - stoppedAt > 4s;
      },
      60s))
      << text;
  agent.agent().process().signal(SIGCONT);
  EXPECT_TRUE(waitUntil(
      [&] {
        exporter.get("/metrics", text);
        return text.find("ombrix_up{agent=\"cec\"} 1\n") != std::string::npos &&
               valueOf(text, missed) >= valueOf(first, missed) + 3;
      },
      60s))
      << text;
  const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  for (const auto& [core, busy] : busyByCore(text)) {
    SCOPED_TRACE("core " + core);
    ASSERT_TRUE(busy0.contains(core));
    EXPECT_GE(busy, busy0.at(core));
    EXPECT_LE(busy - busy0.at(core), passed);
  }
  // Partition 4 is entitled to four processors.
  EXPECT_NEAR(valueOf(text, "ombrix_partition_entitlement_processors{agent=\"cec\",partition=\"4\"}"), 4, 0.01) << text;
  EXPECT_LE(valueOf(text, entitled) - valueOf(first, entitled), 4 * passed);
}

// The agent's own samples of one command, every one by its timestamp, as
// the test reads them itself.
class SampleReader {
 public:
  explicit SampleReader(const ServiceAgent& agent)
      : connection_(agent.logIn()), thread_([this] {
          while (!stop_) {
            client::HpmcSample sample;
            std::int32_t rc = 0;
            std::string error;
            if (client::queryHpmc(*connection_, rc, sample, error) == 0 && rc == 0) {
              const std::lock_guard lock(mutex_);
              samples_.emplace(sample.timestamp, sample);
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~SampleReader() {
    stop_ = true;
    thread_.join();
  }
  std::map<std::uint64_t, client::HpmcSample> samples() {
    const std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::unique_ptr<client::Connection> connection_;
  std::mutex mutex_;
  std::map<std::uint64_t, client::HpmcSample> samples_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The points (time, value) of a range query's series, by the value of one
// of its labels.
std::map<std::string, std::vector<std::pair<double, double>>> pointsBy(const nlohmann::json& result,
                                                                       const std::string& label) {
  std::map<std::string, std::vector<std::pair<double, double>>> points;
  for (const auto& series : result) {
    auto& list = points[series["metric"].value(label, "")];
    for (const auto& v : series["values"]) list.emplace_back(v[0].get<double>(), std::stod(v[1].get<std::string>()));
  }
  return points;
}

// The agent samples every second and Prometheus scrapes every 15 s:
// rate() over a minute of the busy counters is the agent's own mean busy
// share of the samples that minute's scrapes cover, within 2 %, and the
// counters grew by exactly the samples' busy time.
TEST(Exporter, TheRateOfTheBusyCountersIsTheAgentsOwnMeanOfTheSameSamples) {
  ServiceAgent agent(kOneSecond);
  ASSERT_TRUE(agent.serving());
  SampleReader reader(agent);
  const auto dir = agent.root().path();
  Exporter exporter("Agent cec 127.0.0.1 " + agent.port() + " user=" + kDemoUser + "\n", dir);
  ASSERT_FALSE(exporter.port().empty());
  PrometheusServer prometheus(
      "global:\n  scrape_interval: 15s\n  scrape_timeout: 10s\n"
      "scrape_configs:\n  - job_name: ombrix\n    static_configs:\n"
      "      - targets: ['127.0.0.1:" +
          exporter.port() + "']\n",
      dir);
  // Seven scrapes of the samples' stamps: four windows of a minute to
  // choose from.
  std::vector<std::pair<double, double>> stamps;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto result = prometheus.query("ombrix_sample_timebase_seconds{record=\"hpmc\"}[3m]");
        if (result.is_null() || result.empty()) return false;
        stamps = pointsBy(result, "record")["hpmc"];
        return stamps.size() >= 7;
      },
      240s))
      << prometheus.process().stderrText();
  const auto busy = pointsBy(prometheus.query("ombrix_core_busy_seconds_total[3m]"), "core");
  const auto hz = prometheus.query("ombrix_agent_timebase_frequency_hertz");
  ASSERT_FALSE(hz.is_null() || hz.empty());
  const double timebaseHz = std::stod(hz[0]["value"][1].get<std::string>());
  ASSERT_FALSE(busy.empty());

  // The window ending at the scrape whose samples' span is the nearest to
  // the scrapes' own: the agent's samples come a little more than a second
  // apart, so a window of 45 s of scrapes holds 44 to 46 of them.
  std::size_t last = 3;
  for (std::size_t k = 3; k < stamps.size(); ++k) {
    const auto mismatch = [&](std::size_t end) {
      return std::abs((stamps[end].second - stamps[end - 3].second) - (stamps[end].first - stamps[end - 3].first));
    };
    if (mismatch(k) < mismatch(last)) last = k;
  }
  const std::size_t first = last - 3;
  const double at = stamps[last].first + 0.5;  // (at - 60 s, at] holds the scrapes first to last
  const auto rates = prometheus.query("rate(ombrix_core_busy_seconds_total[1m])", at);
  ASSERT_FALSE(rates.is_null() || rates.empty());

  // The agent's own samples after the first scrape's and up to the last's.
  const auto samples = reader.samples();
  const auto inWindow = [&](std::uint64_t stamp) {
    const double s = static_cast<double>(stamp) / timebaseHz;
    return s > stamps[first].second && s <= stamps[last].second;
  };
  std::size_t count = 0;
  bool contiguous = true;
  std::uint64_t previous = 0;
  for (const auto& [stamp, sample] : samples) {
    if (!inWindow(stamp)) continue;
    contiguous = contiguous && (previous == 0 || static_cast<double>(stamp - previous) / timebaseHz < 1.75);
    previous = stamp;
    ++count;
  }
  ASSERT_GE(count, 40u);
  for (const auto& series : rates) {
    const std::string core = series["metric"]["core"];
    SCOPED_TRACE("core " + core);
    double busyTicks = 0;
    double ticks = 0;
    for (const auto& [stamp, sample] : samples) {
      if (!inWindow(stamp)) continue;
      for (const client::HpmcCore& c : sample.cores) {
        if (std::to_string(c.coreid) != core) continue;
        busyTicks += static_cast<double>(c.hpmc1);
        ticks += static_cast<double>(c.tbTics);
      }
    }
    ASSERT_GT(ticks, 0);
    const double mean = busyTicks / ticks;
    const double rate = std::stod(series["value"][1].get<std::string>());
    EXPECT_NEAR(rate, mean, 0.02 * std::max(mean, 0.01))
        << "over samples " << stamps[first].second << " to " << stamps[last].second;
    // With every sample read by the test too: the counter grew by exactly
    // their busy time.
    const auto& points = busy.at(core);
    const auto value = [&](double time) {
      for (const auto& [t, v] : points) {
        if (t == time) return v;
      }
      return static_cast<double>(NAN);
    };
    if (contiguous) {
      const double grown = value(stamps[last].first) - value(stamps[first].first);
      EXPECT_NEAR(grown, busyTicks / timebaseHz, 1e-6 * std::max(1.0, grown));
    }
  }
}

// Every query of the Grafana dashboard names metrics the exporter serves,
// and its legends labels those metrics have, as the Prometheus that scrapes
// a system-level and a partition agent through it knows them.
TEST(Exporter, EveryDashboardQueryNamesWhatTheExporterServes) {
  ServiceAgent system(kOneSecond);
  ServiceAgent partition(kOneSecond + "SystemLevelAgent cec.example\nClientAuthentication partition\n", {}, {}, 2);
  ASSERT_TRUE(system.serving());
  ASSERT_TRUE(partition.serving());
  const auto dir = system.root().path();
  Exporter exporter("Agent cec 127.0.0.1 " + system.port() + " user=" + kDemoUser + "\nAgent lpar2 127.0.0.1 " +
                        partition.port() + " user=" + kDemoUser + " client-type=1\n",
                    dir);
  ASSERT_FALSE(exporter.port().empty());
  PrometheusServer prometheus(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      "scrape_configs:\n  - job_name: ombrix\n    static_configs:\n"
      "      - targets: ['127.0.0.1:" +
          exporter.port() + "']\n",
      dir);

  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/data/grafana/ombrix-dashboard.json");
  const auto dashboard = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  struct Query {
    std::string panel, expr;
    std::set<std::string> metrics, legendLabels;
  };
  std::vector<Query> queries;
  std::set<std::string> wanted;
  const std::regex metric("\\bombrix_[a-z0-9_]+");
  const std::regex legendLabel("\\{\\{([a-z_]+)\\}\\}");
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      Query q{panel["title"], target["expr"], {}, {}};
      for (std::sregex_iterator m(q.expr.begin(), q.expr.end(), metric), end; m != end; ++m) q.metrics.insert(m->str());
      const std::string legend = target.value("legendFormat", "");
      for (std::sregex_iterator m(legend.begin(), legend.end(), legendLabel), end; m != end; ++m) {
        q.legendLabels.insert((*m)[1]);
      }
      wanted.insert(q.metrics.begin(), q.metrics.end());
      queries.push_back(q);
    }
  }
  ASSERT_GE(queries.size(), 20u);

  // The labels of every series Prometheus has of the exporter's metrics,
  // by metric name, once it has every name the dashboard wants or a minute
  // has passed.
  std::map<std::string, std::set<std::string>> labels;
  waitUntil(
      [&] {
        labels.clear();
        const auto result = prometheus.query("{__name__=~\"ombrix_.+\"}");
        if (result.is_null()) return false;
        for (const auto& series : result) {
          auto& names = labels[series["metric"]["__name__"].get<std::string>()];
          for (const auto& [name, value] : series["metric"].items()) names.insert(name);
        }
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& m) { return labels.contains(m); });
      },
      90s);
  for (const Query& q : queries) {
    SCOPED_TRACE(q.panel + ": " + q.expr);
    std::set<std::string> known;
    for (const std::string& m : q.metrics) {
      EXPECT_TRUE(labels.contains(m)) << m << " is not served";
      if (labels.contains(m)) known.insert(labels[m].begin(), labels[m].end());
    }
    for (const std::string& l : q.legendLabels) EXPECT_TRUE(known.contains(l)) << "the legend's {{" << l << "}}";
    // Prometheus takes the query as the dashboard gives it.
    std::string expr = q.expr;
    for (const auto& [variable, value] :
         {std::pair<std::string, std::string>{"$agent", ".*"}, {"$__rate_interval", "1m"}}) {
      for (auto at = expr.find(variable); at != std::string::npos; at = expr.find(variable)) {
        expr.replace(at, variable.size(), value);
      }
    }
    EXPECT_FALSE(prometheus.query(expr).is_null());
  }
}

}  // namespace
}  // namespace ombrix::test
