// PD_ENTSTAT: Ethernet interfaces in the traditional and current ifconfig,
// line speeds from ethtool, /proc/net/dev lines, and readings through
// stand-in commands and a network statistics file of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/core/settings.h"
#include "agent/pd/pd_entstat.h"
#include "agent/platform/scoped_fd.h"
#include "common/paths.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

using Names = std::vector<std::string>;

// Finds the Ethernet interfaces, their line speeds and their byte counters, and turns successive
// readings into differences. The names and speeds come from ifconfig and ethtool or from
// /sys/class/net and the drivers, depending on argPartitionData; the counters come from
// /proc/net/dev in both cases. pdEntstatNew builds the table and takes the first reading,
// pdEntstatReread updates it, and pdEntstatDelete is due even after a failed creation. If the
// table no longer matches the counter lines, a reread rebuilds it once and starts over with a
// first reading.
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
  // The line below the name decides: an "ether" line admits bridges and veth devices alike, while
  // loopback and InfiniBand are left out. The name itself comes without its colon.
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
    // Starts from 7 to tell a speed of 0 from no speed line at all: an unknown, empty or negative
    // speed is found and set to 0, whereas a missing line must leave the 7 alone.
    std::uint64_t speed = 7;
    EXPECT_EQ(_pdEntstatLineSpeed(output.get(), speed), c.found) << c.text;
    EXPECT_EQ(speed, c.found ? c.speed : 7u) << c.text;
  }
}

TEST(EntstatOutputs, NetDevLines) {
  // Four numbers are taken from a line: columns 1 and 3 for bytes and errors received, 9 and 11
  // for those sent. The converted count says how many were obtained before the line ended or a
  // word was not a number: eth2 has ten columns and gives 3, and eth3 stops at the x with 1.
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
    // The two heading lines have no colon after a name and are turned down; there is nothing
    // further to compare.
    if (!c.counters) continue;
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(out.converted, c.converted) << c.line;
    // A line with fewer than four conversions is incomplete, so just its count is checked and its
    // values are left alone.
    if (c.converted < 4) continue;
    EXPECT_EQ(out.received, c.received);
    EXPECT_EQ(out.receiveErrors, c.receiveErrors);
    EXPECT_EQ(out.sent, c.sent);
    EXPECT_EQ(out.sendErrors, c.sendErrors);
  }
}

// Runs the commands path by default, with an ethtool that reports 1000 Mb/s. Each test supplies
// ifconfig and the counter file before it creates an object.
class EntstatTest : public PdTest {
 protected:
  void SetUp() override {
    PdTest::SetUp();
    argPartitionData = PartitionData::kCommands;
    command("ethtool", fixture("ethtool-1000.txt"));
  }
  void TearDown() override {
    argPartitionData = PartitionData::kKernel;
    // The failed mark of the kernel path is shared by the whole process; left set, it would keep
    // the next test away from the kernel's figures.
    gEntstatKernelPath.failed = false;
    PdTest::TearDown();
  }
  static std::vector<std::string> names(const PD_ENTSTAT* object) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < object->interfaceCount; ++i) out.emplace_back(object->interfaces[i].name);
    return out;
  }
  // Writes a counter file from name, bytes received and bytes sent. The loopback line is there in
  // each file and must not reach the table. Errors are fixed at 1 received and 2 sent.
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
  // The errors of both directions are added: 1 received and 2 sent make 3.
  EXPECT_EQ(object->interfaces[0].errors, 3u);
  EXPECT_EQ(object->readingCount, 1u);

  netDev({{"eth0", 3000, 600}, {"eth1", 7, 8}});
  ASSERT_EQ(pdEntstatReread(object), 0u);
  EXPECT_EQ(object->readingCount, 2u);
  // 3000 - 1000 = 2000 received and 600 - 500 = 100 sent, together 2100. With the one byte that
  // eth1 sent, the summary comes to 2101.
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
  // The count is back at 1, which marks a first reading: the new table has no earlier totals to
  // subtract, so its differences are not yet usable.
  EXPECT_EQ(object->readingCount, 1u);
  // eth0 goes, eth1 comes back, and ifconfig lists both: the rebuilt
  // reading does not match either.
  netDev({{"eth1", 7, 7}});
  command("ifconfig", fixture("ifconfig-nettools160.txt"));
  // ifconfig now promises eth0, which the counter file lacks. The rebuilt table fails too, and the
  // reread returns the error instead of rebuilding again.
  EXPECT_EQ(pdEntstatReread(object), kEntstatParseFailed);
  EXPECT_EQ(pdEntstatDelete(object), 0u);
}

TEST_F(EntstatTest, FailuresAndLimits) {
  PD_ENTSTAT* object = nullptr;
  command("ifconfig", "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        loop  (Local Loopback)\n");
  EXPECT_EQ(pdEntstatNew(&object), kEntstatNoEthernet);
  // Creation hands over an object even when it fails, so each failing case here deletes it before
  // the pointer is used again.
  pdEntstatDelete(object);

  command("ifconfig", fixture("ifconfig-nettools210.txt"), 1);
  // The error is the command's wait status, in which exit code 1 stands in the high byte: 1 << 8 =
  // 256.
  EXPECT_EQ(pdEntstatNew(&object), 256u);
  pdEntstatDelete(object);

  command("ifconfig", fixture("ifconfig-nettools210.txt"));
  command("ethtool", fixture("ethtool6-virtual.txt"));
  netDev({{"eth0", 1, 1}});
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  // A speed ethtool does not know is no failure; the interface stays in the table with 0.
  EXPECT_EQ(object->interfaces[0].lineSpeed, 0u);  // still reported
  // The name matches but only two numbers follow, fewer than the four needed, so the line cannot
  // be used.
  file(kNetDevPath, "eth0: 1 2\n");
  EXPECT_EQ(pdEntstatReread(object), kEntstatParseFailed);
  std::filesystem::remove(std::filesystem::path(dir()) / "proc/net/dev");
  EXPECT_EQ(pdEntstatReread(object), kEntstatOpenFailed);
  // The system's error number is kept next to the agent's own code, here for the missing file.
  EXPECT_EQ(object->errorNumber, ENOENT);
  pdEntstatDelete(object);

  // A long name is cut to its field and still found.
  const std::string longName(80, 'e');
  command("ifconfig", longName + ": flags=4163<UP>  mtu 1500\n        ether 0a:0b:0c:0d:0e:0f  (Ethernet)\n");
  netDev({{longName, 5, 5}});
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  // The field holds 63 characters and a NUL. The counter line carries all 80, so the lookup must
  // allow for the cut, and the total of 5 shows that it does.
  EXPECT_EQ(std::string(object->interfaces[0].name), longName.substr(0, 63));
  EXPECT_EQ(object->interfaces[0].received.total, 5u);
  pdEntstatDelete(object);
}

TEST_F(EntstatTest, InterfaceNamesReachEthtoolQuoted) {
  // A quote, a command substitution, a semicolon and a backtick: unquoted, the shell would
  // interpret them and ethtool would get another name.
  const std::string odd = "e'$(id)\";`";
  command("ifconfig", odd + ": flags=4163<UP>  mtu 1500\n        ether 0a:0b:0c:0d:0e:0f  (Ethernet)\n");
  script("ethtool", "printf '%s\\n' \"$1\" >" + shellQuote(dir() + "/asked") + "\n");
  netDev({{odd, 5, 5}});
  PD_ENTSTAT* object = nullptr;
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  EXPECT_EQ(readFile(dir() + "/asked"), odd + "\n");
  pdEntstatDelete(object);
}

TEST(EntstatNames, OrderedAsIfconfigListsThem) {
  // Runs of digits compare as numbers and the rest as characters: eth2 comes before eth10, and
  // eth01 equals eth1. Where one name is the beginning of the other, the shorter comes first.
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"eth2", "eth10", -1}, {"eth10", "eth2", 1},  {"eth0", "eth0", 0},      {"br0", "eth0", -1},
      {"eth", "eth0", -1},   {"eth01", "eth1", 0},  {"a10b2", "a10b10", -1}, {"eth1", "eth1.100", -1},
      {"", "", 0},           {"9", "10", -1},       {"x9y", "x9", 1},
  };
  for (const auto& c : cases) {
    const int order = _pdEntstatNameOrder(c.a, c.b);
    // Reduces the result to its sign, because a comparison function promises no particular size.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " " << c.b;
  }
}

// The kernel's interfaces in a private root: /sys/class/net and
// /proc/net/dev; stand-in commands that fail show that they never run.
class EntstatKernelTest : public EntstatTest {
 protected:
  // The base class has just chosen the commands and a working ethtool; both are replaced here, so
  // the order of the calls matters.
  void SetUp() override {
    EntstatTest::SetUp();
    argPartitionData = PartitionData::kKernel;
    command("ifconfig", "", 1);
    command("ethtool", "", 1);
  }
  // An interface of /sys/class/net: its link type and flags.
  void sysInterface(const std::string& name, int type, const char* flags) const {
    // The two files have different notations, as in the kernel: the type is decimal, the flags are
    // hexadecimal with 0x.
    file(std::string(kSysClassNetDir) + "/" + name + "/type", std::to_string(type) + "\n");
    file(std::string(kSysClassNetDir) + "/" + name + "/flags", std::string(flags) + "\n");
  }
};

TEST_F(EntstatKernelTest, TheInterfacesIfconfigListsWithTheirCounters) {
  // Type 1 is Ethernet and the lowest flag bit means up. 0x1003 has the bit and 0x1002, used for
  // eth3 below, lacks it.
  sysInterface("eth10", 1, "0x1003");
  sysInterface("eth2", 1, "0x1003");
  sysInterface("br0", 1, "0x1003");
  sysInterface("lo", 772, "0x9");        // the loopback
  sysInterface("ib0", 32, "0x1003");     // InfiniBand
  sysInterface("eth3", 1, "0x1002");     // down
  sysInterface("bad", 1, "0xzz");        // unreadable flags
  // Looks like an interface that vanishes between the two reads; it is passed over and the listing
  // still succeeds.
  file(std::string(kSysClassNetDir) + "/gone/type", "1\n");  // no flags left
  std::vector<std::string> found;
  std::string reason;
  ASSERT_TRUE(_pdEntstatKernelNames(found, reason));
  // The order is that of the name comparison, with eth2 before eth10, not the order of creation.
  EXPECT_EQ(found, (std::vector<std::string>{"br0", "eth2", "eth10"}));

  // The lines stand in another order than the table, so counters can only arrive at the right
  // interface by name.
  netDev({{"eth2", 1000, 500}, {"eth10", 7, 7}, {"br0", 1, 2}});
  PD_ENTSTAT* object = nullptr;
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  EXPECT_EQ(names(object), (std::vector<std::string>{"br0", "eth2", "eth10"}));
  // These interfaces exist only in the root: their drivers tell no speed.
  EXPECT_EQ(object->interfaces[1].lineSpeed, 0u);
  EXPECT_EQ(object->interfaces[1].received.total, 1000u);
  netDev({{"eth2", 3000, 600}, {"eth10", 7, 8}, {"br0", 1, 2}});
  ASSERT_EQ(pdEntstatReread(object), 0u);
  EXPECT_EQ(object->interfaces[1].received.difference, 2000u);
  EXPECT_EQ(object->interfaces[2].sent.difference, 1u);
  // An interface that goes away: the table is rebuilt.
  std::filesystem::remove_all(std::filesystem::path(dir()) / "sys/class/net/eth10");
  netDev({{"eth2", 3000, 600}, {"br0", 1, 2}});
  ASSERT_EQ(pdEntstatReread(object), 0u);
  // With eth10 gone from both places the reread succeeds, but as the first reading of a new table.
  EXPECT_EQ(object->readingCount, 1u);
  EXPECT_EQ(names(object), (std::vector<std::string>{"br0", "eth2"}));
  pdEntstatDelete(object);
  // A changed set of interfaces is ordinary; a line here would mean the kernel path had been given
  // up for the commands.
  EXPECT_TRUE(log().empty());

  // No Ethernet interface up: none, as ifconfig finds none.
  std::filesystem::remove_all(std::filesystem::path(dir()) / "sys");
  // The loopback is put back so that /sys/class/net exists. Without the directory the listing
  // would fail, and the commands would be tried instead of reporting that there is no Ethernet.
  sysInterface("lo", 772, "0x9");
  object = nullptr;
  EXPECT_EQ(pdEntstatNew(&object), kEntstatNoEthernet);
  pdEntstatDelete(object);
}

TEST_F(EntstatKernelTest, WithoutSysClassNetTheCommandsRunAndTheLogSaysSoOnce) {
  command("ifconfig", fixture("ifconfig-nettools210.txt"));
  command("ethtool", fixture("ethtool-1000.txt"));
  netDev({{"eth0", 1, 1}});
  // Two objects, one warning: the kernel path is marked as failed for the process, not for the
  // object. No interface was written under sys, so its directory is missing.
  for (int i = 0; i < 2; ++i) {
    PD_ENTSTAT* object = nullptr;
    ASSERT_EQ(pdEntstatNew(&object), 0u);
    EXPECT_EQ(names(object), (std::vector<std::string>{"eth0"}));
    EXPECT_EQ(object->interfaces[0].lineSpeed, 125000000u);
    pdEntstatDelete(object);
  }
  EXPECT_EQ(log(), (std::vector<std::string>{"Warning - morvek- The ENTSTAT figures cannot be read from the kernel (" +
                                             dir() +
                                             "/sys/class/net: No such file or directory); the commands give them "
                                             "instead. [morvek]"}));
}

TEST_F(EntstatKernelTest, TheCommandsSettingRunsTheCommands) {
  // eth9 is known to the kernel's directory alone and eth0 to ifconfig alone, so the names found
  // show which source was asked.
  sysInterface("eth9", 1, "0x1003");
  command("ifconfig", fixture("ifconfig-nettools210.txt"));
  command("ethtool", fixture("ethtool-1000.txt"));
  netDev({{"eth0", 1, 1}, {"eth9", 1, 1}});
  argPartitionData = PartitionData::kCommands;
  PD_ENTSTAT* object = nullptr;
  ASSERT_EQ(pdEntstatNew(&object), 0u);
  EXPECT_EQ(names(object), (std::vector<std::string>{"eth0"}));
  pdEntstatDelete(object);
  EXPECT_TRUE(log().empty());
}

TEST_F(EntstatKernelTest, DriversWithoutASpeedGiveNone) {
  const ScopedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(socket.get(), 0);
  // The loopback's driver has no link settings; a name no interface has.
  for (const char* name : {"lo", "no-such-if"}) {
    std::uint64_t speed = 1;
    std::string reason;
    // The call succeeds with a speed of 0 in both cases. A false would count as a failure of the
    // kernel path, which a driver without link settings is not; the initial 1 shows that the 0 is
    // really written.
    EXPECT_TRUE(_pdEntstatDriverSpeed(socket.get(), name, speed, reason)) << name << ": " << reason;
    EXPECT_EQ(speed, 0u) << name;
  }
}

// This machine's interfaces, both ways at once: the same interfaces and
// line speeds, and the commands' counters between two readings of the
// kernel's.
TEST_F(EntstatKernelTest, TheKernelAndTheCommandsAgreeOnThisMachine) {
  std::filesystem::remove(bin() + "/ifconfig");
  std::filesystem::remove(bin() + "/ethtool");
  std::filesystem::create_directories(dir() + "/proc/net");
  std::filesystem::create_directories(dir() + "/sys/class");
  // Links lead from the private root to the real files, so the kernel path reads this machine
  // through its usual paths.
  std::filesystem::create_symlink("/proc/net/dev", dir() + "/proc/net/dev");
  std::filesystem::create_symlink("/sys/class/net", dir() + "/sys/class/net");
  std::vector<std::string> up;
  std::string reason;
  ASSERT_TRUE(_pdEntstatKernelNames(up, reason)) << reason;
  if (up.empty()) GTEST_SKIP() << "this machine has no Ethernet interface up";
  PD_ENTSTAT* before = nullptr;
  PD_ENTSTAT* commands = nullptr;
  PD_ENTSTAT* after = nullptr;
  // Kernel, commands, kernel, in that order: byte totals grow with time, so the commands' totals
  // must lie between the other two. Equality cannot be asked for while traffic flows.
  ASSERT_EQ(pdEntstatNew(&before), 0u);
  argPartitionData = PartitionData::kCommands;
  ASSERT_EQ(pdEntstatNew(&commands), 0u);
  argPartitionData = PartitionData::kKernel;
  ASSERT_EQ(pdEntstatNew(&after), 0u);
  // Equal names in equal order also mean equal counts, which the loop relies on when it uses one
  // index for the three tables.
  ASSERT_EQ(names(commands), names(before));
  ASSERT_EQ(names(commands), names(after));
  for (std::uint64_t i = 0; i < commands->interfaceCount; ++i) {
    SCOPED_TRACE(commands->interfaces[i].name);
    EXPECT_EQ(before->interfaces[i].lineSpeed, commands->interfaces[i].lineSpeed);
    EXPECT_LE(before->interfaces[i].sent.total, commands->interfaces[i].sent.total);
    EXPECT_LE(commands->interfaces[i].sent.total, after->interfaces[i].sent.total);
    EXPECT_LE(before->interfaces[i].received.total, commands->interfaces[i].received.total);
    EXPECT_LE(commands->interfaces[i].received.total, after->interfaces[i].received.total);
  }
  for (PD_ENTSTAT* object : {before, commands, after}) pdEntstatDelete(object);
  // An empty log shows that the kernel readings did not fall back to the commands; otherwise the
  // comparison would set the commands against themselves.
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace ombrix::test
