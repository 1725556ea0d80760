// morvek-exporter over a system-level agent's list: the probe's target,
// the service discovery document, the agent of a listed partition and the
// probe's time-out under Prometheus's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/exporter_partitions.h"

namespace ombrix::exporter {
namespace {

// Follows a partition from the agent's list to a probe: list entries become discovery groups whose
// target is the partition's number, that text is parsed back into a number, and the entry is
// turned into the settings for a connection. The time limit of a probe is checked separately. The
// list entries come from one helper that gives each a recognisable key, so a test can tell whether
// the key was carried over, held back or leaked.
client::LparEntry entry(std::uint32_t id, const char* host, const char* address, std::uint8_t authentication) {
  client::LparEntry e;
  e.partitionId = id;
  e.hostName = host;
  e.address = address;
  e.authentication = authentication;
  // The bytes run A0, A1, A2 and so on, a pattern that is easy to search for.
  for (std::size_t i = 0; i < e.key.size(); ++i) e.key[i] = static_cast<unsigned char>(0xA0 + i);
  return e;
}

// Just plain decimals from 0 to 1023 pass, without sign, space or leading zero. 4294967299 is 2^32
// + 3 and would turn into partition 3 if it wrapped in 32 bits.
TEST(ExporterPartitions, ProbeTargetsArePartitionIdsAlone) {
  struct Case {
    const char* text;
    int id;  // -1: refused
  };
  const Case cases[] = {{"0", 0},      {"3", 3},      {"1023", 1023}, {"", -1},    {"1024", -1},  {"01", -1},
                        {"00", -1},    {"-1", -1},    {"+3", -1},     {" 3", -1},  {"3 ", -1},    {"3a", -1},
                        {"0x3", -1},   {"99999", -1}, {"4294967299", -1}, {"LPAR3", -1}, {"3.0", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 7777 lies outside the valid range, so it shows that a refused text leaves id untouched.
    std::uint32_t id = 7777;
    EXPECT_EQ(partitionTargetParse(c.text, id), c.id >= 0);
    EXPECT_EQ(id, c.id >= 0 ? static_cast<std::uint32_t>(c.id) : 7777u);
  }
}

TEST(ExporterPartitions, TargetGroupsNameEachPartitionAndNoKey) {
  client::LparList list;
  list.partitions = {entry(3, "LPAR3.EXAMPLE.TEST", "198.18.0.3", kLparAuthSystem),
                     entry(5, "LPAR5\xff", "2001:2::5", kLparAuthPartition)};
  const std::string text = partitionTargetGroups(list);
  const auto groups = nlohmann::json::parse(text);
  ASSERT_EQ(groups.size(), 2u);
  // The whole object is compared, so an additional label would fail the test too.
  EXPECT_EQ(groups[0], nlohmann::json::parse(R"({"targets": ["3"], "labels": {
      "__meta_ombrix_partition_id": "3", "__meta_ombrix_host": "LPAR3.EXAMPLE.TEST",
      "__meta_ombrix_address": "198.18.0.3", "__meta_ombrix_login": "key"}})"));
  // A host name that is not UTF-8 keeps the document valid.
  EXPECT_EQ(groups[1]["labels"]["__meta_ombrix_host"], "LPAR5\xef\xbf\xbd");
  EXPECT_EQ(groups[1]["labels"]["__meta_ombrix_login"], "password");
  // Searches the raw text for the key's first four bytes in hex, wherever they might stand.
  EXPECT_EQ(text.find(client::keyHex(list.partitions[0].key).substr(0, 8)), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(partitionTargetGroups({})), nlohmann::json::array());
}

TEST(ExporterPartitions, AListedPartitionIsReachedAtItsAddressWithItsKey) {
  ViaTarget via;
  via.system.tls.enabled = true;
  via.system.tls.trustFile = "/ca.pem";
  via.system.tls.serverName = "sys.example.test";
  via.partitionPort = "9080";

  const client::LparEntry keyed = entry(3, "LPAR3.EXAMPLE.TEST", "198.18.0.3", kLparAuthSystem);
  const AgentTarget t = partitionAgentTarget(keyed, via);
  EXPECT_EQ(t.name, "LPAR3.EXAMPLE.TEST");
  EXPECT_EQ(t.host, "198.18.0.3");
  EXPECT_EQ(t.port, "9080");
  EXPECT_TRUE(t.tls.enabled);
  EXPECT_EQ(t.tls.trustFile, "/ca.pem");
  // The connection goes to the address, but the certificate is checked against the partition's own
  // host name. The system's server name must not be carried over with its trust file.
  EXPECT_EQ(t.tls.serverName, "LPAR3.EXAMPLE.TEST");
  EXPECT_TRUE(t.key.given);
  EXPECT_TRUE(std::equal(keyed.key.begin(), keyed.key.end(), t.key.bytes.begin()));
  EXPECT_EQ(t.clientType, 1u);
  EXPECT_TRUE(t.user.empty());

  // No listed address: the host name; a partition of password logins: no key.
  const AgentTarget unkeyed = partitionAgentTarget(entry(5, "LPAR5.EXAMPLE.TEST", "", kLparAuthPartition), via);
  EXPECT_EQ(unkeyed.host, "LPAR5.EXAMPLE.TEST");
  // The entry does hold key bytes; its kind of authentication decides that they are not used.
  EXPECT_FALSE(unkeyed.key.given);
}

// The header is in seconds, and a margin of up to 500 ms is kept: "4" gives 4000 - 500 = 3500,
// while "0.2" still leaves 100. The configured time is the upper limit, so "1" with 300 stays 300.
// A header that is zero, negative or not a number leaves the configured time.
TEST(ExporterPartitions, AProbeEndsWithinPrometheusTimeOut) {
  struct Case {
    const char* header;
    int configuredMs;
    int expectedMs;
  };
  const Case cases[] = {{nullptr, 5000, 5000}, {"10", 5000, 5000}, {"4", 5000, 3500}, {"1", 5000, 500},
                        {"0.2", 5000, 100},    {"1", 300, 300},    {"0", 5000, 5000}, {"-1", 5000, 5000},
                        {"abc", 5000, 5000},   {"1s", 5000, 5000}, {"", 5000, 5000},  {"1e9", 5000, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header != nullptr ? c.header : "(none)");
    EXPECT_EQ(probeTimeoutMs(c.header, c.configuredMs), c.expectedMs);
  }
}

}  // namespace
}  // namespace ombrix::exporter
