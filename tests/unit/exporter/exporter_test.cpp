// morvek-exporter's metrics from hand-made records, the text format as
// promtool reads it (also with label values that are not UTF-8), the
// counters and the samples they add, its configuration file and listen
// address, and the Grafana dashboard in data/.
#include <gtest/gtest.h>

#include <cmath>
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

// At this rate 128,000,000 ticks are 0.25 s, and a level of 50 percent held over one interval is 1
// s of busy time.
constexpr AgentClock kClock{512e6, 2};  // a 512 MHz timebase, a 2-second interval

// Every record's metrics for agent "a", from records whose values make
// round numbers: the gauges, and the counters after the same sample was
// added twice.
Exposition sampleExposition() {
  Exposition e;
  // Lives outside the loop so that its sums carry over from the first round to the second, while
  // the exposition starts afresh each time.
  Counters counters;
  const std::string agent = label("agent", "a");
  for (int twice = 0; twice < 2; ++twice) {
    // Drops the gauges of the first round. Without this each gauge series would be added a second
    // time beside its earlier value.
    e = {};
    client::HpmcSample hpmc;
    // Core 7 is busy for 128,000,000 ticks, 0.25 s a round and 0.5 s after both. Its last field,
    // 3500, is in MHz and comes out as 3.5e+09 hertz. Core 9 is all zeros, to show that an idle
    // core still gets its series.
    hpmc.cores = {{7, 128000000, 0, 300, 100, 512000000, 3500}, {9, 0, 0, 0, 0, 0, 0}};
    addRecordMetrics(kHpmcMetrics, hpmc, agent, kClock, e, counters);
    client::DpurrSample dpurr;
    dpurr.tbdelta = 1024;
    dpurr.cores = {{5, 256000000}};
    addRecordMetrics(kDpurrMetrics, dpurr, agent, kClock, e, counters);
    client::EcappSample ecapp;
    // Shares are in hundredths of a processor: 400 is 4 processors, which over a 2-second interval
    // make 8 processor-seconds a round and 16 after two. The final 50 is the idle share, giving 2.
    ecapp.partitions = {{3, 400, 150, 25, 0, 50}};
    addRecordMetrics(kEcappMetrics, ecapp, agent, kClock, e, counters);
    client::PartMetricsSample metrics;
    client::PartMetricsPartition p;
    p.partitionId = 4;
    p.tbEntitled = 256000000;
    p.numEntitles = 8;
    p.remote = 10;
    p.instructions = 2000;
    metrics.partitions = {p};
    addRecordMetrics(kPartMetricsMetrics, metrics, agent, kClock, e, counters);
    client::SysInfo sysinfo;
    sysinfo.cores = {{0x20, 0, 0, 2, 33, 4, 3, 1, 3000, 3100, 0, 1}};
    addRecordMetrics(kSysInfoMetrics, sysinfo, agent, kClock, e, counters);
    client::BuzSample buz;
    client::BuzChip chip;
    chip.chipId = 8;
    // Percentages of the interval: 50 of 2 s is 1 s a round, so link X ends at 2, GX1 out at 1 and
    // MC0 at 4.
    chip.linkX = 50;
    chip.gxOut1 = 25;
    chip.mc0 = 100;
    buz.chips = {chip};
    addRecordMetrics(kBuzMetrics, buz, agent, kClock, e, counters);
    client::IostatSample iostat;
    // The rate is in units of 1024 bytes a second: 2 * 1024 * 2 s is 4096 bytes a round and 8192
    // after both.
    iostat.disks = {{"sda", 2}};
    addRecordMetrics(kIostatMetrics, iostat, agent, kClock, e, counters);
    client::EntstatSample entstat;
    // These are byte counts for the interval, not rates, with the transmitted bytes first: 4096
    // and 1000 double to 8192 sent and 2000 received.
    entstat.interfaces = {{"eth0", 4096, 1000}};
    addRecordMetrics(kEntstatMetrics, entstat, agent, kClock, e, counters);
    client::VmStat vmstat;
    vmstat.entitled = 50;
    vmstat.capped = 25;
    vmstat.timestamp = 1;
    // The partition label is joined to the agent label by the caller. Its number 6 is also that of
    // the LparStat record below, so both records describe the same partition.
    addRecordMetrics(kVmStatMetrics, vmstat, agent + "," + label("partition", 6), kClock, e, counters);
    client::LparStat lparstat;
    lparstat.partNum = 6;
    // Shared is the only flag set, which is why the info series reads processors="shared" and
    // capping="uncapped".
    lparstat.flags = kLparShared;
    lparstat.entCap = 150;
    lparstat.poolActCpus = 8;
    lparstat.partName = "lpar6";
    addRecordMetrics(kLparStatMetrics, lparstat, agent, kClock, e, counters);
    addLparConfigInfo(lparstat, agent, e);
    client::LparList list;
    client::LparEntry entry;
    entry.partitionId = 6;
    entry.hostName = "lpar6.example.test";
    // A recognisable key, so that the test can look for it in the text and show that it is not
    // exported.
    entry.key.fill(0xAB);
    list.partitions = {entry};
    addRecordMetrics(kLparListMetrics, list, agent, kClock, e, counters);
    client::TcountSample tcount;
    tcount.groups = {{"pm_basic", {{10}, {0}, {7}}}};
    // Event counts go to the counters alone, so this call takes no exposition. They reach the text
    // through countersExpose.
    addTcountMetrics(tcount, agent, counters);
  }
  // Called once, after the last round, so that each counter series appears a single time with the
  // sum of both samples.
  countersExpose(counters, e);
  return e;
}

TEST(ExporterMetrics, EachRecordGivesItsSeriesInUnits) {
  const std::string text = expositionText(sampleExposition());
  // The line end in each sample string pins the end of the value: "0.5\n" would not match 0.55.
  // Counters show twice the amount of one sample, gauges the amount itself.
  for (const char* line : {
           "ombrix_core_busy_seconds_total{agent=\"a\",core=\"7\"} 0.5\n",
           "ombrix_core_busy_seconds_total{agent=\"a\",core=\"9\"} 0\n",
           "ombrix_core_instructions_total{agent=\"a\",core=\"7\"} 600\n",
           "ombrix_core_cycles_total{agent=\"a\",core=\"7\"} 200\n",
           "ombrix_core_frequency_hertz{agent=\"a\",core=\"7\"} 3.5e+09\n",
           "ombrix_core_partition_busy_seconds_total{agent=\"a\",core=\"5\"} 1\n",
           "ombrix_partition_entitled_processor_seconds_total{agent=\"a\",partition=\"3\"} 16\n",
           "ombrix_partition_capped_processor_seconds_total{agent=\"a\",partition=\"3\"} 6\n",
           "ombrix_partition_idle_processor_seconds_total{agent=\"a\",partition=\"3\"} 2\n",
           "ombrix_partition_entitlement_processors{agent=\"a\",partition=\"3\"} 4\n",
           "ombrix_partition_entitlement_wait_seconds_total{agent=\"a\",partition=\"4\"} 1\n",
           "ombrix_partition_entitlement_waits_total{agent=\"a\",partition=\"4\"} 16\n",
           "ombrix_partition_dispatches_total{agent=\"a\",partition=\"4\",placement=\"remote\"} 20\n",
           "ombrix_partition_dispatches_total{agent=\"a\",partition=\"4\",placement=\"home_processor\"} 0\n",
           "ombrix_partition_instructions_total{agent=\"a\",partition=\"4\"} 4000\n",
           "ombrix_core_nominal_frequency_hertz{agent=\"a\",core=\"33\",chip=\"2\",node=\"0\"} 3e+09\n",
           "ombrix_chip_link_busy_seconds_total{agent=\"a\",chip=\"8\",link=\"X\"} 2\n",
           "ombrix_chip_link_busy_seconds_total{agent=\"a\",chip=\"8\",link=\"A\"} 0\n",
           "ombrix_chip_io_busy_seconds_total{agent=\"a\",chip=\"8\",controller=\"GX1\",direction=\"out\"} 1\n",
           "ombrix_chip_memory_controller_busy_seconds_total{agent=\"a\",chip=\"8\",controller=\"MC0\"} 4\n",
           "ombrix_disk_bytes_total{agent=\"a\",disk=\"sda\"} 8192\n",
           "ombrix_interface_receive_bytes_total{agent=\"a\",interface=\"eth0\"} 2000\n",
           "ombrix_interface_transmit_bytes_total{agent=\"a\",interface=\"eth0\"} 8192\n",
           "ombrix_partition_entitled_processor_seconds_total{agent=\"a\",partition=\"6\"} 2\n",
           "ombrix_partition_capped_processor_seconds_total{agent=\"a\",partition=\"6\"} 1\n",
           "ombrix_partition_entitlement_processors{agent=\"a\",partition=\"6\"} 1.5\n",
           "ombrix_partition_pool_processors{agent=\"a\",partition=\"6\"} 8\n",
           "ombrix_partition_config_info{agent=\"a\",partition=\"6\",name=\"lpar6\",processors=\"shared\","
           "capping=\"uncapped\"} 1\n",
           "ombrix_partition_info{agent=\"a\",partition=\"6\",host=\"lpar6.example.test\"} 1\n",
           "ombrix_group_events_total{agent=\"a\",group=\"pm_basic\",event=\"0\"} 20\n",
           "ombrix_group_events_total{agent=\"a\",group=\"pm_basic\",event=\"2\"} 14\n",
           "# TYPE ombrix_core_busy_seconds_total counter\n",
           "# TYPE ombrix_core_frequency_hertz gauge\n",
           "# TYPE ombrix_partition_entitlement_processors gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Levels are gauges of the latest sample, never added up; no key.
  EXPECT_EQ(text.find("ombrix_core_frequency_hertz{agent=\"a\",core=\"7\"} 7e+09"), std::string::npos);
  // Looks for the key bytes both raw and, on the next line, as lower-case hexadecimal digits.
  EXPECT_EQ(text.find("\xAB"), std::string::npos);
  EXPECT_EQ(text.find("abab"), std::string::npos);
  // Every ratio is a share of 0 to 1.
  EXPECT_EQ(text.find("_ratio"), std::string::npos);
}

TEST(ExporterMetrics, CountersNeverGoBack) {
  Counters c;
  const MetricInfo m{"x_total", "X.", MetricType::kCounter};
  // Only 2.0 and 0.5 raise the sum, which gives 2.5. The NaN has to be dropped, since adding it
  // once would leave the sum NaN for good.
  for (const double increment : {2.0, -1.0, static_cast<double>(NAN), 0.0, 0.5})
    countersAdd(c, m, "a=\"1\"", increment);
  // A refused first increment still creates the series, at 0.
  countersAdd(c, m, "a=\"2\"", -3);
  Exposition e;
  countersExpose(c, e);
  EXPECT_EQ(expositionText(e), "# HELP x_total X.\n# TYPE x_total counter\nx_total{a=\"1\"} 2.5\nx_total{a=\"2\"} 0\n");
}

// The timestamps of successive samples of a record: none read twice,
// missed ones counted, and the interval each new one stands for.
TEST(ExporterMetrics, SampleStepsCountTheMissedSamples) {
  struct Case {
    const char* what;
    // Tells "no sample yet" apart from a last timestamp of 0. A stamp of 0 before the first sample
    // is not fresh.
    bool sampled;
    std::uint64_t last, stamp;
    bool fresh;
    std::uint64_t missed;
    double seconds;
  };
  constexpr std::uint64_t s = 512000000;  // one second of timebase
  // The expected misses are the elapsed time in intervals, rounded to the nearest with halves
  // going down, less one: 3.5 s is 1.75 intervals, so 2 and one missed, while 9 s is 4.5, so 4 and
  // three missed. With none missed, a later sample stands for the whole elapsed time, 3 s for the
  // late one. After a miss, or when the clock has gone back, it stands for one interval of 2 s.
  const Case cases[] = {
      {"the first sample", false, 0, 10 * s, true, 0, 2},
      {"the record before its first sample", false, 0, 0, false, 0, 0},
      {"the same sample again", true, 10 * s, 10 * s, false, 0, 0},
      {"the next sample", true, 10 * s, 12 * s, true, 0, 2},
      {"a late next sample", true, 10 * s, 10 * s + 3 * s, true, 0, 3},
      {"one sample missed", true, 10 * s, 14 * s, true, 1, 2},
      {"one missed, its neighbours early", true, 10 * s, 13 * s + s / 2, true, 1, 2},
      {"three missed", true, 10 * s, 18 * s + s / 4, true, 3, 2},
      {"three missed, late", true, 10 * s, 19 * s, true, 3, 2},
      {"a restarted agent's older clock", true, 10 * s, 4 * s, true, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SampleStep step = exporterSampleStep(c.sampled, c.last, c.stamp, kClock);
    EXPECT_EQ(step.fresh, c.fresh);
    EXPECT_EQ(step.missed, c.missed);
    // The length of a step is checked for a fresh sample only, so the seconds in the other rows
    // carry no meaning.
    if (c.fresh) {
      EXPECT_DOUBLE_EQ(step.seconds, c.seconds);
    }
  }
}

// The text format as promtool reads it.
void expectPromtoolClean(const std::string& text) {
  test::TempRoot dir;
  const auto file = dir.path() / "metrics.txt";
  test::writeFile(file, text);
  // promtool check metrics reads standard input, so a shell is used for the redirection.
  test::Process check({"/bin/sh", "-c", std::string(OMBRIX_PROMTOOL) + " check metrics < " + file.string()},
                      test::childEnvironment({}), dir.path());
  // A failed ASSERT leaves this helper but not the test that called it, so tests call it as their
  // last step.
  ASSERT_EQ(check.wait(60s), 0) << check.stdoutText() << check.stderrText() << text;
  // Success alone is not enough: any remark that promtool prints fails the test too.
  EXPECT_EQ(check.stdoutText() + check.stderrText(), "") << text;
}

TEST(ExporterMetrics, AgentsShareTheirFamiliesAndLabelsAreEscaped) {
  Exposition all;
  expositionMerge(all, sampleExposition());
  Exposition other;
  Counters counters;
  // The agent name holds a quote, a backslash and a line end, the three characters that the text
  // format requires to be escaped in a label value.
  expositionAdd(other, {"ombrix_up", "Up."}, label("agent", "b\"\\\n"), 0);
  expositionAdd(other, {"ombrix_exporter_logins_total", "Logins.", MetricType::kCounter}, label("agent", "b"), 2);
  // These counters are not exposed, so agent b contributes only the gauges of this record.
  addRecordMetrics(kHpmcMetrics, client::HpmcSample{0, {{1, 0, 0, 0, 0, 0, 4000}}}, label("agent", "b"), kClock, other,
                   counters);
  expositionMerge(all, other);
  const std::string text = expositionText(all);
  const auto help = text.find("# HELP ombrix_core_frequency_hertz ");
  // Must stop the test here: npos + 1 wraps to 0, and the search below would then start again from
  // the beginning.
  ASSERT_NE(help, std::string::npos);
  EXPECT_EQ(text.find("# HELP ombrix_core_frequency_hertz ", help + 1), std::string::npos);
  // One search string holds both lines, so it matches only when agent b's series directly follows
  // agent a's last one, within the same family.
  EXPECT_NE(text.find("ombrix_core_frequency_hertz{agent=\"a\",core=\"9\"} 0\n"
                      "ombrix_core_frequency_hertz{agent=\"b\",core=\"1\"} 4e+09\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ombrix_up{agent=\"b\\\"\\\\\\n\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE ombrix_exporter_logins_total counter\n"), std::string::npos);
  expectPromtoolClean(text);
}

// A hostile agent's names that are not UTF-8: each byte outside a valid
// sequence becomes U+FFFD, valid sequences stay, and promtool reads the
// exposition.
TEST(ExporterMetrics, LabelValuesThatAreNotUtf8AreReplaced) {
  // The three UTF-8 bytes of U+FFFD.
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string value;
    std::string shown;
  };
  // Replacement goes byte by byte, so an invalid three-byte sequence gives three marks, and a
  // sequence cut short by "(" gives one mark and keeps the "(". The literal "a\xFF" is split
  // before the b because a hexadecimal escape would take the b as another digit.
  const Case cases[] = {
      {"eth0", "eth0"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},            // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a four-byte sequence
      {"a\xFF"
       "b",
       "a" + bad + "b"},                            // never a lead byte
      {"\xC3", bad},                                // cut short at the end
      {"\xC3(", bad + "("},                         // cut short before a byte
      {"\xC0\xAF", bad + bad},                      // overlong '/'
      {"\xE0\x80\xAF", bad + bad + bad},            // overlong, three bytes
      {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // past U+10FFFF
      {"\x80\x80", bad + bad},                      // continuations alone
      {"q\"\xFE\\", "q\\\"" + bad + "\\\\"},        // escapes beside it
  };
  Exposition e;
  int n = 0;
  for (const Case& c : cases) {
    // Prints the value with its bytes escaped, so that a failure message stays readable.
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(label("disk", c.value), "disk=\"" + c.shown + "\"");
    // The number keeps the series distinct. Without it "\xC0\xAF" and "\x80\x80" would both show
    // as two marks, and the exposition would hold the same series twice.
    expositionAdd(e, kIostatMetrics.metrics[0].info,
                  label("agent", "a") + "," + label("disk", c.value + std::to_string(++n)), 1);
  }
  expectPromtoolClean(expositionText(e));
}

TEST(ExporterMetrics, TheProcessAndBuildFigures) {
  Exposition e;
  addProcessMetrics(e);
  const std::string text = expositionText(e);
  for (const char* name :
       {"ombrix_exporter_build_info{version=\"", "process_cpu_seconds_total ", "process_resident_memory_bytes ",
        "process_virtual_memory_bytes ", "process_open_fds ", "process_max_fds ", "process_start_time_seconds "}) {
    // The line end in front ties the name to the start of a sample line, so a HELP or TYPE line
    // does not satisfy the search.
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << text;
  }
  // The process started before now and after the machine did.
  const auto at = text.find("\nprocess_start_time_seconds ");
  ASSERT_NE(at, std::string::npos);
  // 28 is the length of the search string: the line end, the 26 characters of the name and the
  // blank.
  const double start = std::stod(text.substr(at + 28));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The extra second allows for rounding between the two clocks. The lower bound of a year would
  // catch a start time counted from boot instead of from the epoch.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600 * 24 * 365);
  expectPromtoolClean(text);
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
  // Joining the fields lets one comparison show which option went to the wrong place.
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
  // Brackets around an IPv6 address are removed, which keeps its own colons apart from the one
  // before the port. The host may be empty and the port 0, but the port must be present, numeric
  // and at most 65535.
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
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception, which the next line turns into a test failure.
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
  // The queries are collected as recording rules in a promtool rule file, so that a single run
  // checks the syntax of them all.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int queries = 0;
  for (const auto& p : d["panels"]) {
    SCOPED_TRACE(p.dump());
    // insert reports false in second when the id is already there, which is how duplicates are
    // found.
    EXPECT_TRUE(ids.insert(p["id"].get<int>()).second);
    const auto& g = p["gridPos"];
    EXPECT_GE(g["x"].get<int>(), 0);
    // The right edge counts, not the start alone: a panel at 12 may be at most 12 wide.
    EXPECT_LE(g["x"].get<int>() + g["w"].get<int>(), 24);
    EXPECT_GT(g["h"].get<int>(), 0);
    titles.insert(p["title"].get<std::string>());
    // A row is a heading without queries, so only its id, position and title are checked.
    if (p["type"] == "row") continue;
    EXPECT_EQ(p["datasource"]["uid"], "${datasource}");
    // Created anew for each panel, because a refId has to be distinct only within its own panel.
    std::set<std::string> refIds;
    for (const auto& t : p["targets"]) {
      EXPECT_TRUE(refIds.insert(t["refId"].get<std::string>()).second);
      std::string expr = t["expr"].get<std::string>();
      // Grafana fills in these variables before it sends a query, and promtool would refuse
      // "$__rate_interval" as a duration. Neither replacement contains its variable, so the inner
      // loop comes to an end.
      for (const auto& [variable, value] :
           {std::pair<std::string, std::string>{"$agent", ".*"}, {"$__rate_interval", "1m"}}) {
        for (auto at = expr.find(variable); at != std::string::npos; at = expr.find(variable)) {
          expr.replace(at, variable.size(), value);
        }
      }
      // dump puts the expression in double quotes and escapes the quotes inside it, which YAML
      // reads back unchanged. The running number makes each rule name unique.
      rules += "      - record: dashboard:query" + std::to_string(++queries) + "\n        expr: " +
               nlohmann::json(expr).dump() + "\n";
    }
    EXPECT_FALSE(refIds.empty());
  }
  for (const char* view :
       {"Partition entitlement", "Cores", "Bus utilisation", "Disks and network", "Partition agents"}) {
    EXPECT_EQ(titles.count(view), 1u) << view;
  }
  test::TempRoot dir;
  const auto file = dir.path() / "rules.yml";
  test::writeFile(file, rules);
  test::Process check({OMBRIX_PROMTOOL, "check", "rules", file.string()}, test::childEnvironment({}), dir.path());
  ASSERT_EQ(check.wait(60s), 0) << check.stdoutText() << check.stderrText() << rules;
  // The count has to match as well, which shows that promtool read every collected query as a rule
  // of its own.
  EXPECT_NE(check.stdoutText().find("SUCCESS: " + std::to_string(queries) + " rules found"), std::string::npos)
      << check.stdoutText();
}

}  // namespace
}  // namespace ombrix::exporter
