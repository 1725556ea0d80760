// morvek-exporter's metrics from hand-made records, the text format as
// promtool reads it, its configuration file and listen address, and the
// Grafana dashboard in data/.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "client/exporter_agents.h"
#include "client/exporter_metrics.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace ombrix::exporter {
namespace {

using namespace std::chrono_literals;

constexpr AgentClock kClock{512e6, 2};  // a 512 MHz timebase, 2-second samples

// Every record's metrics for agent "a", from records whose values make
// round numbers.
Exposition sampleExposition() {
  Exposition e;
  const std::string agent = label("agent", "a");
  client::HpmcSample hpmc;
  hpmc.cores = {{7, 128, 0, 300, 100, 512, 3500}, {9, 0, 0, 0, 0, 0, 0}};
  addRecordMetrics(kHpmcMetrics, hpmc, agent, kClock, e);
  client::DpurrSample dpurr;
  dpurr.tbdelta = 1024;
  dpurr.cores = {{5, 256}};
  addRecordMetrics(kDpurrMetrics, dpurr, agent, kClock, e);
  client::EcappSample ecapp;
  ecapp.partitions = {{3, 200, 150, 25, 0, 50}};
  addRecordMetrics(kEcappMetrics, ecapp, agent, kClock, e);
  client::PartMetricsSample metrics;
  client::PartMetricsPartition p;
  p.partitionId = 4;
  p.tbEntitled = 256000000;
  p.numEntitles = 8;
  p.remote = 10;
  p.instructions = 2000;
  metrics.partitions = {p};
  addRecordMetrics(kPartMetricsMetrics, metrics, agent, kClock, e);
  client::SysInfo sysinfo;
  sysinfo.cores = {{0x20, 0, 0, 2, 33, 4, 3, 1, 3000, 3100, 0, 1}};
  addRecordMetrics(kSysInfoMetrics, sysinfo, agent, kClock, e);
  client::BuzSample buz;
  client::BuzChip chip;
  chip.chipId = 8;
  chip.linkX = 50;
  chip.gxOut1 = 25;
  chip.mc0 = 100;
  buz.chips = {chip};
  addRecordMetrics(kBuzMetrics, buz, agent, kClock, e);
  client::IostatSample iostat;
  iostat.disks = {{"sda", 2}};
  addRecordMetrics(kIostatMetrics, iostat, agent, kClock, e);
  client::EntstatSample entstat;
  entstat.interfaces = {{"eth0", 4096, 1000}};
  addRecordMetrics(kEntstatMetrics, entstat, agent, kClock, e);
  return e;
}

TEST(ExporterMetrics, EachRecordGivesItsSeriesInUnits) {
  const std::string text = expositionText(sampleExposition());
  for (const char* line : {
           "ombrix_core_busy_ratio{agent=\"a\",core=\"7\"} 0.25\n",
           "ombrix_core_instructions_per_cycle{agent=\"a\",core=\"7\"} 3\n",
           "ombrix_core_instructions_per_second{agent=\"a\",core=\"7\"} 3e+08\n",
           "ombrix_core_frequency_hertz{agent=\"a\",core=\"7\"} 3.5e+09\n",
           "ombrix_core_frequency_hertz{agent=\"a\",core=\"9\"} 0\n",
           "ombrix_core_partition_busy_ratio{agent=\"a\",core=\"5\"} 0.25\n",
           "ombrix_partition_entitled_ratio{agent=\"a\",partition=\"3\"} 2\n",
           "ombrix_partition_capped_ratio{agent=\"a\",partition=\"3\"} 1.5\n",
           "ombrix_partition_idle_ratio{agent=\"a\",partition=\"3\"} 0.5\n",
           "ombrix_partition_entitlement_wait_ratio{agent=\"a\",partition=\"4\"} 0.25\n",
           "ombrix_partition_entitlement_waits_per_second{agent=\"a\",partition=\"4\"} 4\n",
           "ombrix_partition_dispatches_per_second{agent=\"a\",partition=\"4\",placement=\"remote\"} 5\n",
           "ombrix_partition_dispatches_per_second{agent=\"a\",partition=\"4\",placement=\"home_processor\"} 0\n",
           "ombrix_partition_instructions_per_second{agent=\"a\",partition=\"4\"} 1000\n",
           "ombrix_core_nominal_frequency_hertz{agent=\"a\",core=\"33\",chip=\"2\",node=\"0\"} 3e+09\n",
           "ombrix_chip_link_utilisation_ratio{agent=\"a\",chip=\"8\",link=\"X\"} 0.5\n",
           "ombrix_chip_link_utilisation_ratio{agent=\"a\",chip=\"8\",link=\"A\"} 0\n",
           "ombrix_chip_io_utilisation_ratio{agent=\"a\",chip=\"8\",controller=\"GX1\",direction=\"out\"} 0.25\n",
           "ombrix_chip_memory_controller_utilisation_ratio{agent=\"a\",chip=\"8\",controller=\"MC0\"} 1\n",
           "ombrix_disk_throughput_bytes_per_second{agent=\"a\",disk=\"sda\"} 2048\n",
           "ombrix_interface_receive_bytes_per_second{agent=\"a\",interface=\"eth0\"} 500\n",
           "ombrix_interface_transmit_bytes_per_second{agent=\"a\",interface=\"eth0\"} 2048\n",
           "# TYPE ombrix_core_busy_ratio gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // A core without ticks or cycles has no ratio rather than a made-up one.
  EXPECT_EQ(text.find("ombrix_core_busy_ratio{agent=\"a\",core=\"9\"}"), std::string::npos);
  EXPECT_EQ(text.find("ombrix_core_instructions_per_cycle{agent=\"a\",core=\"9\"}"), std::string::npos);
}

TEST(ExporterMetrics, AgentsShareTheirFamiliesAndLabelsAreEscaped) {
  Exposition all;
  expositionMerge(all, sampleExposition());
  Exposition other;
  expositionAdd(other, {"ombrix_up", "Up."}, label("agent", "b\"\\\n"), 0);
  expositionAdd(other, {"ombrix_exporter_logins_total", "Logins.", MetricType::kCounter}, label("agent", "b"), 2);
  addRecordMetrics(kDpurrMetrics, client::DpurrSample{0, 512, {{1, 128}}}, label("agent", "b"), kClock, other);
  expositionMerge(all, other);
  const std::string text = expositionText(all);
  const auto help = text.find("# HELP ombrix_core_partition_busy_ratio ");
  ASSERT_NE(help, std::string::npos);
  EXPECT_EQ(text.find("# HELP ombrix_core_partition_busy_ratio ", help + 1), std::string::npos);
  EXPECT_NE(text.find("ombrix_core_partition_busy_ratio{agent=\"a\",core=\"5\"} 0.25\n"
                      "ombrix_core_partition_busy_ratio{agent=\"b\",core=\"1\"} 0.25\n"),
            std::string::npos);
  EXPECT_NE(text.find("ombrix_up{agent=\"b\\\"\\\\\\n\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE ombrix_exporter_logins_total counter\n"), std::string::npos);

  // Prometheus's own check of the text format and its conventions.
  test::TempRoot dir;
  const auto file = dir.path() / "metrics.txt";
  test::writeFile(file, text);
  test::Process check({"/bin/sh", "-c", std::string(OMBRIX_PROMTOOL) + " check metrics < " + file.string()},
                      test::childEnvironment({}), dir.path());
  ASSERT_EQ(check.wait(60s), 0) << check.stdoutText() << check.stderrText();
  EXPECT_EQ(check.stdoutText() + check.stderrText(), "");
}

TEST(ExporterConfig, AgentStatements) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"# agents\n\nAgent cec1 10.0.0.1 9080 user=mon password-file=/p\n", nullptr},
      {"Agent lpar3 lpar3 9443 tls cafile=/ca.pem server-name=lpar3.example.com key-file=/k client-type=1\n", nullptr},
      {"Agent cec1 10.0.0.1\n", "line 1: Agent needs a name, a host and a port"},
      {"\nAgent cec1 h 1 user=u bogus=1\n", "line 2: unknown option bogus=1"},
      {"Agent cec1 h 1 user=\n", "line 1: unknown option user="},
      {"Agent cec1 h 1 client-type=x user=u\n", "line 1: unknown option client-type=x"},
      {"Agent cec1 h 1 tls\n", "line 1: Agent cec1 needs user= or key-file="},
      {"Listen 1\n", "line 1: unknown statement Listen"},
      {"# nothing\n", "no Agent statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    std::vector<AgentTarget> agents;
    std::string error;
    const int rc = exporterReadConfig(in, agents, error);
    if (c.error == nullptr) {
      EXPECT_EQ(rc, 0) << error;
      ASSERT_EQ(agents.size(), 1u);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(error, c.error);
    }
  }
  std::istringstream in("Agent lpar3 lpar3 9443 tls cafile=/ca.pem server-name=n key-file=/k client-type=1\n");
  std::vector<AgentTarget> agents;
  std::string error;
  ASSERT_EQ(exporterReadConfig(in, agents, error), 0);
  const AgentTarget& t = agents[0];
  EXPECT_EQ(t.name + " " + t.host + " " + t.port + " " + t.tls.trustFile + " " + t.tls.serverName + " " + t.keyFile,
            "lpar3 lpar3 9443 /ca.pem n /k");
  EXPECT_TRUE(t.tls.enabled);
  EXPECT_EQ(t.clientType, 1u);
}

TEST(ExporterConfig, ListenAddresses) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;  // nullptr: refused
  };
  const Case cases[] = {{"127.0.0.1:9447", "127.0.0.1", "9447"}, {"[::1]:0", "::1", "0"},
                        {":9447", "", "9447"},                   {"localhost:80", "localhost", "80"},
                        {"127.0.0.1", nullptr, nullptr},         {"host:", nullptr, nullptr},
                        {"host:http", nullptr, nullptr},         {"host:65536", nullptr, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    std::string port;
    std::string error;
    const int rc = exporterSplitAddress(c.text, host, port, error);
    if (c.port == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(rc, 0) << error;
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

// The dashboard loads as Grafana reads a dashboard: its variables, panels
// on the 24-column grid with distinct ids, targets with distinct refIds on
// the Prometheus data source, and every query valid PromQL.
TEST(GrafanaDashboard, LoadsAsADashboardOfValidQueries) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/data/grafana/ombrix-dashboard.json");
  const auto d = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(d.is_discarded());
  EXPECT_TRUE(d["uid"].is_string());
  EXPECT_TRUE(d["title"].is_string());
  EXPECT_GE(d["schemaVersion"].get<int>(), 36);
  std::set<std::string> variables;
  for (const auto& v : d["templating"]["list"]) variables.insert(v["name"].get<std::string>());
  EXPECT_EQ(variables, (std::set<std::string>{"datasource", "agent"}));

  std::set<int> ids;
  std::set<std::string> titles;
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int queries = 0;
  for (const auto& p : d["panels"]) {
    SCOPED_TRACE(p.dump());
    EXPECT_TRUE(ids.insert(p["id"].get<int>()).second);
    const auto& g = p["gridPos"];
    EXPECT_GE(g["x"].get<int>(), 0);
    EXPECT_LE(g["x"].get<int>() + g["w"].get<int>(), 24);
    EXPECT_GT(g["h"].get<int>(), 0);
    titles.insert(p["title"].get<std::string>());
    if (p["type"] == "row") continue;
    EXPECT_EQ(p["datasource"]["uid"], "${datasource}");
    std::set<std::string> refIds;
    for (const auto& t : p["targets"]) {
      EXPECT_TRUE(refIds.insert(t["refId"].get<std::string>()).second);
      std::string expr = t["expr"].get<std::string>();
      for (auto at = expr.find("$agent"); at != std::string::npos; at = expr.find("$agent")) {
        expr.replace(at, 6, ".*");
      }
      rules += "      - record: dashboard:query" + std::to_string(++queries) + "\n        expr: " +
               nlohmann::json(expr).dump() + "\n";
    }
    EXPECT_FALSE(refIds.empty());
  }
  for (const char* view : {"Partition entitlement", "Cores", "Bus utilisation", "Disks and network"}) {
    EXPECT_EQ(titles.count(view), 1u) << view;
  }
  test::TempRoot dir;
  const auto file = dir.path() / "rules.yml";
  test::writeFile(file, rules);
  test::Process check({OMBRIX_PROMTOOL, "check", "rules", file.string()}, test::childEnvironment({}), dir.path());
  ASSERT_EQ(check.wait(60s), 0) << check.stdoutText() << check.stderrText() << rules;
  EXPECT_NE(check.stdoutText().find("SUCCESS: " + std::to_string(queries) + " rules found"), std::string::npos)
      << check.stdoutText();
}

}  // namespace
}  // namespace ombrix::exporter
