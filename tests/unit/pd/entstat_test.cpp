// PD_ENTSTAT: Ethernet interfaces in the traditional and current ifconfig,
// line speeds from ethtool, /proc/net/dev lines, and readings through
// stand-in commands and a network statistics file of the test's own.
#include <gtest/gtest.h>

#include "agent/pd/pd_entstat.h"
#include "common/paths.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

using Names = std::vector<std::string>;

TEST(EntstatOutputs, EthernetInterfacesOfBothIfconfigForms) {
  Output old(fixture("ifconfig-nettools160.txt"));
  EXPECT_EQ(_pdEntstatEthernetNames(old.get()), (Names{"eth0", "eth1"}));  // no alias, no loopback
  Output current(fixture("ifconfig-nettools210.txt"));
  EXPECT_EQ(_pdEntstatEthernetNames(current.get()), (Names{"eth0"}));
  Output mixed(
      "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n        ether 02:42:ac:11:00:01  txqueuelen 0  "
      "(Ethernet)\n\nlo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        loop  txqueuelen 1000  (Local "
      "Loopback)\n\nib0: flags=4163<UP>  mtu 2044\n        infiniband 80:00  txqueuelen 256  (InfiniBand)\n\n"
      "veth1: flags=4163<UP>  mtu 1500\n        ether 0a:0b:0c:0d:0e:0f  (Ethernet)\n");
  EXPECT_EQ(_pdEntstatEthernetNames(mixed.get()), (Names{"br0", "veth1"}));
  Output none("lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        loop  txqueuelen 1000  (Local Loopback)\n");
  EXPECT_TRUE(_pdEntstatEthernetNames(none.get()).empty());
}

TEST(EntstatOutputs, LineSpeeds) {
  const struct {
    std::string text;
    bool found;
    std::uint64_t speed;
  } cases[] = {
      {fixture("ethtool-1000.txt"), true, 125000000},
      {fixture("ethtool6-virtual.txt"), true, 0},  // "Speed: Unknown!"
      {"Settings for x:\n\tSpeed: \n", true, 0},
      {"Settings for x:\n\tSpeed: -10Mb/s\n", true, 0},
      // Beyond 64 bits of bits per second (and beyond a long): the largest.
      {"Settings for x:\n\tSpeed: 77777777777777Mb/s\n", true, UINT64_MAX >> 3},
      {"Settings for x:\n\tSpeed: 99999999999999999999Mb/s\n", true, UINT64_MAX >> 3},
      {"Settings for lo:\n\tLink detected: yes\n", false, 0},
  };
  for (const auto& c : cases) {
    Output output(c.text);
    std::uint64_t speed = 7;
    EXPECT_EQ(_pdEntstatLineSpeed(output.get(), speed), c.found) << c.text;
    EXPECT_EQ(speed, c.found ? c.speed : 7u) << c.text;
  }
}

TEST(EntstatOutputs, NetDevLines) {
  const struct {
    const char* line;
    bool counters;
    const char* name;
    int converted;
    std::uint64_t received, receiveErrors, sent, sendErrors;
  } cases[] = {
      {"  eth0: 20356506     592    3    0    0     0          0         0    40719     472    4    0    0     0       "
       "0  "
       "        0",
       true, "eth0", 4, 20356506, 3, 40719, 4},
      {"eth1:123 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", true, "eth1", 4, 123, 5, 11, 13},  // glued to the colon
      {"eth2: 1 2 3 4 5 6 7 8 9 10", true, "eth2", 3, 1, 3, 9, 0},
      {"eth3: 1 2 x 4", true, "eth3", 1, 1, 0, 0, 0},
      {"eth4:", true, "eth4", 0, 0, 0, 0, 0},
      {"eth5: 18446744073709551615 0 0 0 0 0 0 0 1 0 0", true, "eth5", 4, 18446744073709551615u, 0, 1, 0},
      {"Inter-|   Receive                 |  Transmit", false, "", 0, 0, 0, 0, 0},
      {" face |bytes    packets errs drop", false, "", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    NetDevLine out;
    ASSERT_EQ(_pdEntstatNetDevLine(c.line, out), c.counters) << c.line;
    if (!c.counters) continue;
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(out.converted, c.converted) << c.line;
    if (c.converted < 4) continue;
    EXPECT_EQ(out.received, c.received);
    EXPECT_EQ(out.receiveErrors, c.receiveErrors);
    EXPECT_EQ(out.sent, c.sent);
    EXPECT_EQ(out.sendErrors, c.sendErrors);
  }
}

class EntstatTest : public PdTest {
 protected:
  void SetUp() override {
    PdTest::SetUp();
    command("ethtool", fixture("ethtool-1000.txt"));
  }
  void netDev(const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& lines) const {
    std::string text =
        "Inter-|   Receive    |  Transmit\n face |bytes    packets errs drop fifo frame compressed "
        "multicast|bytes    packets errs drop fifo colls carrier compressed\n";
    text += "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n";
    for (const auto& [name, received, sent] : lines) {
      text += name + ": " + std::to_string(received) + " 10 1 0 0 0 0 0 " + std::to_string(sent) + " 20 2 0 0 0 0 0\n";
    }
    file(kNetDevPath, text);
  }
};

TEST_F(EntstatTest, TheFirstReadingTakesCountersAndTheNextDifferences) {
  command("ifconfig", fixture("ifconfig-nettools160.txt"));
  netDev({{"eth0", 1000, 500}, {"eth1", 7, 7}});
  PD_ENTSTAT* object = nullptr;
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  ASSERT_EQ(object->interfaceCount, 2u);
  EXPECT_STREQ(object->interfaces[0].name, "eth0");
  EXPECT_EQ(object->interfaces[0].lineSpeed, 125000000u);
  EXPECT_EQ(object->interfaces[0].received.total, 1000u);
  EXPECT_EQ(object->interfaces[0].errors, 3u);
  EXPECT_EQ(object->readingCount, 1u);

  netDev({{"eth0", 3000, 600}, {"eth1", 7, 8}});
  ASSERT_EQ(pdEntstatReread(object), 0u);
  EXPECT_EQ(object->readingCount, 2u);
  EXPECT_EQ(object->interfaces[0].received.difference, 2000u);
  EXPECT_EQ(object->interfaces[0].sent.difference, 100u);
  EXPECT_EQ(object->interfaces[0].both.difference, 2100u);
  EXPECT_EQ(object->interfaces[1].sent.difference, 1u);
  EXPECT_EQ(object->summary->both.difference, 2101u);
  EXPECT_GT(object->interfaces[0].utilisation, 0.0F);
  EXPECT_EQ(pdEntstatDelete(object), 0u);
}

TEST_F(EntstatTest, AnInterfaceGoneRebuildsTheTableOnce) {
  command("ifconfig", fixture("ifconfig-nettools160.txt"));
  netDev({{"eth0", 1000, 500}, {"eth1", 7, 7}});
  PD_ENTSTAT* object = nullptr;
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  // The kernel drops eth1 and so does ifconfig: one rebuild.
  netDev({{"eth0", 2000, 500}});
  command("ifconfig", fixture("ifconfig-nettools210.txt"));
  ASSERT_EQ(pdEntstatReread(object), 0u);
  EXPECT_EQ(object->interfaceCount, 1u);
  EXPECT_EQ(object->readingCount, 1u);
  // eth0 goes, eth1 comes back, and ifconfig lists both: the rebuilt
  // reading does not match either.
  netDev({{"eth1", 7, 7}});
  command("ifconfig", fixture("ifconfig-nettools160.txt"));
  EXPECT_EQ(pdEntstatReread(object), kEntstatParseFailed);
  EXPECT_EQ(pdEntstatDelete(object), 0u);
}

TEST_F(EntstatTest, FailuresAndLimits) {
  PD_ENTSTAT* object = nullptr;
  command("ifconfig", "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        loop  (Local Loopback)\n");
  EXPECT_EQ(pdEntstatNew(&object), kEntstatNoEthernet);
  pdEntstatDelete(object);

  command("ifconfig", fixture("ifconfig-nettools210.txt"), 1);
  EXPECT_EQ(pdEntstatNew(&object), 256u);
  pdEntstatDelete(object);

  command("ifconfig", fixture("ifconfig-nettools210.txt"));
  command("ethtool", fixture("ethtool6-virtual.txt"));
  netDev({{"eth0", 1, 1}});
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  EXPECT_EQ(object->interfaces[0].lineSpeed, 0u);  // still reported
  file(kNetDevPath, "eth0: 1 2\n");
  EXPECT_EQ(pdEntstatReread(object), kEntstatParseFailed);
  std::filesystem::remove(std::filesystem::path(dir()) / "proc/net/dev");
  EXPECT_EQ(pdEntstatReread(object), kEntstatOpenFailed);
  EXPECT_EQ(object->errorNumber, ENOENT);
  pdEntstatDelete(object);

  // A long name is cut to its field and still found.
  const std::string longName(80, 'e');
  command("ifconfig", longName + ": flags=4163<UP>  mtu 1500\n        ether 0a:0b:0c:0d:0e:0f  (Ethernet)\n");
  netDev({{longName, 5, 5}});
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  EXPECT_EQ(std::string(object->interfaces[0].name), longName.substr(0, 63));
  EXPECT_EQ(object->interfaces[0].received.total, 5u);
  pdEntstatDelete(object);
}

TEST_F(EntstatTest, InterfaceNamesReachEthtoolQuoted) {
  const std::string odd = "e'$(id)\";`";
  command("ifconfig", odd + ": flags=4163<UP>  mtu 1500\n        ether 0a:0b:0c:0d:0e:0f  (Ethernet)\n");
  script("ethtool", "printf '%s\\n' \"$1\" >" + shellQuote(dir() + "/asked") + "\n");
  netDev({{odd, 5, 5}});
  PD_ENTSTAT* object = nullptr;
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  EXPECT_EQ(readFile(dir() + "/asked"), odd + "\n");
  pdEntstatDelete(object);
}

}  // namespace
}  // namespace ombrix::test
