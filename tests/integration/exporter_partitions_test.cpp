// morvek-exporter --via over a machine of agents, first on loopback
// addresses under their own host names, then as hosts of their own
// (scripts/cluster.sh): the system-level agent's list as Prometheus service
// discovery, a probe of each partition with its listed key, one probe too
// many answered 503, and a real Prometheus server that discovers and
// scrapes every partition through the one exporter.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/integration/cluster_harness.h"
#include "tests/integration/exporter_harness.h"
#include "tests/integration/registry_harness.h"

namespace ombrix::test {
namespace {

// The value of ombrix_up per instance in promtool's answer.
std::map<std::string, std::string> upByInstance(const std::string& answer) {
  std::map<std::string, std::string> up;
  const std::regex line("ombrix_up\\{[^}]*instance=\"([^\"]+)\"[^}]*\\} => ([0-9]+) @");
  for (std::sregex_iterator m(answer.begin(), answer.end(), line), end; m != end; ++m) up[(*m)[1]] = (*m)[2];
  return up;
}

// The Prometheus configuration that discovers the partitions at an
// exporter and scrapes each through it, as the README shows it.
std::string prometheusConfig(const std::string& exporter) {
  return "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n"
         "  - job_name: ombrix-partitions\n"
         "    metrics_path: /probe\n"
         "    http_sd_configs:\n"
         "      - url: http://" + exporter + "/sd\n"
         "        refresh_interval: 1s\n"
         "    relabel_configs:\n"
         "      - source_labels: [__address__]\n"
         "        target_label: __param_target\n"
         "      - source_labels: [__meta_ombrix_host]\n"
         "        target_label: instance\n"
         "      - source_labels: [__meta_ombrix_partition_id]\n"
         "        target_label: partition_id\n"
         "      - target_label: __address__\n"
         "        replacement: " + exporter + "\n";
}

class ExporterVia : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_.add("sys", "127.0.0.1");
    hosts_.add("lpar3", "127.0.0.2");
    hosts_.add("lpar5", "127.0.0.3");
    // Every agent on one port, each on its own address, as on hosts of
    // their own.
    sys_ = std::make_unique<HostAgent>(hosts_, "sys", "127.0.0.1", 1, "", std::map<std::string, std::string>{}, port_);
    ASSERT_TRUE(sys_->service().serving());
    const std::string registration = "SystemLevelAgent sys" + std::string(kTestDomain) + " " + port_ + "\n";
    lpar3_ = std::make_unique<HostAgent>(hosts_, "lpar3", "127.0.0.2", 3, registration,
                                         std::map<std::string, std::string>{}, port_);
    lpar5_ = std::make_unique<HostAgent>(hosts_, "lpar5", "127.0.0.3", 5, registration,
                                         std::map<std::string, std::string>{}, port_);
    ASSERT_TRUE(lpar3_->logged(lpar3_->registeredWith(*sys_)));
    ASSERT_TRUE(lpar5_->logged(lpar5_->registeredWith(*sys_)));
  }

  std::unique_ptr<ExporterProcess> startExporter(std::vector<std::string> options) const {
    options.insert(options.end(), {"--via", "127.0.0.1:" + port_, "--user", kDemoUser, "--list-max-age", "2"});
    auto exporter = std::make_unique<ExporterProcess>(options, dir_.path());
    EXPECT_FALSE(exporter->port().empty()) << exporter->process().stderrText();
    return exporter;
  }

  Hosts hosts_;
  TempRoot dir_;
  std::string port_ = freePort();
  std::unique_ptr<HostAgent> sys_;
  std::unique_ptr<HostAgent> lpar3_;
  std::unique_ptr<HostAgent> lpar5_;
};

TEST_F(ExporterVia, ServesTheListForDiscoveryAndProbesEachPartitionWithItsKey) {
  const auto exporter = startExporter({"--scrape-timeout", "60", "--max-probes", "1"});

  // One target group per listed partition, with its host name and address;
  // no key anywhere.
  std::string sd;
  ASSERT_TRUE(waitUntil([&] { return exporter->get("/sd", sd) == 200 && nlohmann::json::parse(sd).size() == 3; }, 30s))
      << sd;
  const auto groups = nlohmann::json::parse(sd);
  const HostAgent* agents[] = {sys_.get(), lpar3_.get(), lpar5_.get()};
  const char* ids[] = {"1", "3", "5"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(groups[i]["targets"], nlohmann::json::array({ids[i]}));
    EXPECT_EQ(groups[i]["labels"]["__meta_ombrix_partition_id"], ids[i]);
    EXPECT_EQ(groups[i]["labels"]["__meta_ombrix_host"], agents[i]->hostName());
    EXPECT_EQ(groups[i]["labels"]["__meta_ombrix_address"], agents[i]->address());
    EXPECT_EQ(groups[i]["labels"]["__meta_ombrix_login"], "key");
  }
  for (const client::LparEntry& e : sys_->lparList().partitions) {
    EXPECT_EQ(sd.find(client::keyHex(e.key).substr(0, 8)), std::string::npos);
  }

  // A target is one partition id, nothing else.
  for (const char* query : {"", "?target=", "?target=lpar5", "?target=05", "?target=1024", "?target=-1",
                            "?target=5%20", "?target=5&target=3", "?partition=5"}) {
    SCOPED_TRACE(query);
    std::string body;
    EXPECT_EQ(exporter->get(std::string("/probe") + query, body), 400);
  }
  std::string unlisted;
  EXPECT_EQ(exporter->get("/probe?target=7", unlisted), 200);
  EXPECT_NE(unlisted.find("ombrix_up{agent=\"7\"} 0\n"), std::string::npos) << unlisted;

  // Each partition answers its probe, logged in with its key.
  for (const HostAgent* agent : {lpar3_.get(), lpar5_.get()}) {
    const std::string id = agent == lpar3_.get() ? "3" : "5";
    const std::string up = "ombrix_up{agent=\"" + agent->hostName() + "\"} 1\n";
    const std::string info = "ombrix_agent_info{agent=\"" + agent->hostName() + "\",type=\"LPAR\"";
    const std::string text = exporter->getUntil("/probe?target=" + id, {up, info});
    EXPECT_NE(text.find(up), std::string::npos) << text;
    EXPECT_NE(text.find(info), std::string::npos) << text;
  }

  // While a probe waits for a stopped partition, one more is answered 503
  // at once; once the partition goes on, the waiting probe gets its answer.
  lpar3_->service().agent().process().signal(SIGSTOP);
  Process waiting = exporter->request("/probe?target=3", 90);
  EXPECT_NE(exporter->getUntil("/metrics", {"ombrix_exporter_probes_running 1\n"})
                .find("ombrix_exporter_probes_running 1\n"),
            std::string::npos);
  std::string refused;
  EXPECT_EQ(exporter->get("/probe?target=5", refused), 503) << refused;
  std::string own;
  EXPECT_EQ(exporter->get("/metrics", own), 200);
  EXPECT_NE(own.find("ombrix_exporter_probes_refused_total 1\n"), std::string::npos) << own;
  EXPECT_NE(own.find("ombrix_exporter_partitions 3\n"), std::string::npos) << own;
  lpar3_->service().agent().process().signal(SIGCONT);
  ASSERT_EQ(waiting.wait(120s), 0);
  std::string answer;
  EXPECT_EQ(ExporterProcess::status(waiting, answer), 200);
  EXPECT_NE(answer.find("ombrix_up{agent=\"" + lpar3_->hostName() + "\"} "), std::string::npos) << answer;
}

TEST_F(ExporterVia, APrometheusServerDiscoversAndScrapesEveryPartitionThroughIt) {
  const auto exporter = startExporter({"--scrape-timeout", "5"});
  PrometheusServer prometheus(prometheusConfig("127.0.0.1:" + exporter->port()), dir_.path());
  const std::map<std::string, std::string> allUp = {
      {sys_->hostName(), "1"}, {lpar3_->hostName(), "1"}, {lpar5_->hostName(), "1"}};
  std::string answer =
      prometheus.queryUntil("ombrix_up", [&](const std::string& out) { return upByInstance(out) == allUp; });
  EXPECT_EQ(upByInstance(answer), allUp) << answer << prometheus.process().stderrText();
  EXPECT_NE(answer.find("job=\"ombrix-partitions\", partition_id=\"5\"} => 1 @"), std::string::npos) << answer;

  // A partition agent killed stays listed: it is down.
  lpar5_->service().agent().process().signal(SIGKILL);
  std::map<std::string, std::string> oneDown = allUp;
  oneDown[lpar5_->hostName()] = "0";
  answer = prometheus.queryUntil("ombrix_up", [&](const std::string& out) { return upByInstance(out) == oneDown; });
  EXPECT_EQ(upByInstance(answer), oneDown) << answer;
}

// Prometheus and the exporter in the system-level host, every partition host
// scraped through the exporter, and a host whose link is cut down.
TEST(ExporterCluster, APrometheusInTheSystemHostScrapesEveryPartitionHost) {
  if (const std::string why = Cluster::unavailable(); !why.empty()) {
    GTEST_SKIP() << "needs network namespaces of its own, which this machine cannot make: " << why;
  }
  Cluster cluster(3, false);
  ASSERT_TRUE(cluster.started());
  const std::vector<std::string> inSys = {systemProgram("ip"), "netns", "exec", cluster.sys().netns};
  TempRoot dir;
  ExporterProcess exporter({"--via", cluster.sys().address + ":" + cluster.sys().port, "--user", "demo",
                            "--password-file", cluster.passwordFile(), "--list-max-age", "2"},
                           dir.path(), inSys);
  ASSERT_FALSE(exporter.port().empty()) << exporter.process().stderrText();
  PrometheusServer prometheus(prometheusConfig("127.0.0.1:" + exporter.port()), dir.path(), inSys);

  std::map<std::string, std::string> allUp;
  for (const ClusterHost& h : cluster.hosts()) allUp[h.hostName()] = "1";
  std::string answer =
      prometheus.queryUntil("ombrix_up", [&](const std::string& out) { return upByInstance(out) == allUp; });
  ASSERT_EQ(upByInstance(answer), allUp) << answer << prometheus.process().stderrText()
                                         << exporter.process().stderrText();

  const ClusterHost& cut = cluster.host("lpar3");
  ASSERT_TRUE(cluster.link(cut.name, false));
  std::map<std::string, std::string> oneDown = allUp;
  oneDown[cut.hostName()] = "0";
  answer = prometheus.queryUntil("ombrix_up", [&](const std::string& out) { return upByInstance(out) == oneDown; });
  EXPECT_EQ(upByInstance(answer), oneDown) << answer << exporter.process().stderrText();
  EXPECT_TRUE(cluster.link(cut.name, true));
}

}  // namespace
}  // namespace ombrix::test
