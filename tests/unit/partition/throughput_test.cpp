// Disks and Ethernet interfaces: the records from hand-made readings, the
// limits of the records (said once in the log), and the samplers, which run
// no command before their first pass.
#include <gtest/gtest.h>

#include "agent/core/settings.h"
#include "agent/partition/entstat.h"
#include "agent/partition/iostat.h"
#include "agent/partition/partition_messages.h"
#include "agent/samplers/sample_store.h"
#include "common/paths.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

// Turns successive disk and network counters into rates and shares of a record, then publishes
// them through samplers. pdTakeCount keeps a total and derives difference and rate, the compute
// functions copy what fits into the record and report what they dropped, and each sampler pass
// runs the commands and publishes the result. A sampler's first pass primes its object and returns
// false; publication starts with the second. After a failure the object is created anew and primes
// again.
TEST(ThroughputArithmetic, KilobytesPerSecondOfADisk) {
  // 1024 kilobytes read and nothing written in 2 seconds.
  PdCounter read{}, written{}, both{}, summary{};
  // The first total is taken as a baseline with no interval, so it yields no rate; the next call
  // subtracts it.
  pdTakeCount(read, summary, 0, false, 0.0F);
  // 1024 << 10 is 1048576 bytes; over 2 seconds that makes a rate of 524288 bytes per second.
  pdTakeCount(read, summary, 1024u << 10, true, 2.0F);
  pdTakeCount(written, summary, 0, true, 2.0F);
  pdTakeCount(both, summary, 1024u << 10, true, 2.0F);
  EXPECT_EQ(read.difference, 1048576u);
  EXPECT_EQ(read.rate, 524288u);
  EXPECT_EQ(written.rate, 0u);

  PD_IOSTAT_INT disk{};
  std::snprintf(disk.name, sizeof disk.name, "%s", "sda");
  disk.both = both;
  PD_IOSTAT object{};
  object.disks = &disk;
  object.diskCount = 1;
  auto record = std::make_unique<P_IOSTAT>();
  EXPECT_TRUE(iostatCompute(object, *record).publish);
  ASSERT_EQ(record->head.count.load(), 1u);
  // The record's kilobyte is 1000 bytes: 524288 / 1000 = 524.288. Dividing by 1024 would give 512.
  EXPECT_FLOAT_EQ(record->entry[0].kbps.load(), 524.288F);
  EXPECT_EQ(record->entry[0].type.load(), 11u);
  EXPECT_STREQ(record->entry[0].name, "sda");

  // No elapsed time gives a rate of 0 instead of a division by zero, and a quotient beyond 64 bits
  // stays at the largest value.
  EXPECT_EQ(pdPerSecond(100, 0.0F), 0u);
  EXPECT_EQ(pdPerSecond(~0ULL, 1e-6F), ~0ULL);
}

TEST(ThroughputArithmetic, RecordsHoldTheirFirstEntriesAndDropTheRest) {
  // Five more disks than fit, one of them nameless, so four are dropped.
  std::vector<PD_IOSTAT_INT> disks(kIostatMaxEntries + 5);
  for (std::size_t i = 0; i < disks.size(); ++i) std::snprintf(disks[i].name, sizeof disks[i].name, "d%zu", i);
  disks[3].name[0] = '\0';  // a disk without a name is left out
  PD_IOSTAT iostat{};
  iostat.disks = disks.data();
  iostat.diskCount = disks.size();
  auto disksRecord = std::make_unique<P_IOSTAT>();
  const PassOutcome iostatOutcome = iostatCompute(iostat, *disksRecord);
  EXPECT_EQ(disksRecord->head.count.load(), kIostatMaxEntries);
  EXPECT_EQ(iostatOutcome.dropped, 4u);
  // The number counts from 1 and includes the nameless disk. With index 3 skipped, the record ends
  // with index kIostatMaxEntries; the next index is dropped first, and its number is one higher.
  EXPECT_EQ(iostatOutcome.firstDroppedId, kIostatMaxEntries + 2);
  // Entries close up over the skipped disk, so the position in the record is not the position in
  // the object.
  EXPECT_STREQ(disksRecord->entry[3].name, "d4");

  std::vector<PD_ENTSTAT_INT> interfaces(40);
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    std::snprintf(interfaces[i].name, sizeof interfaces[i].name, "eth%zu", i);
    interfaces[i].sent.difference = i;
    interfaces[i].received.difference = 2 * i;
  }
  PD_ENTSTAT entstat{};
  entstat.interfaces = interfaces.data();
  entstat.interfaceCount = interfaces.size();
  P_ENTSTAT record{};
  const PassOutcome outcome = entstatCompute(entstat, record);
  EXPECT_EQ(record.head.count.load(), 32u);
  EXPECT_EQ(outcome.dropped, 8u);
  // Indexes 0 to 31 fit, so the first one dropped is index 32, number 33 counted from 1.
  EXPECT_EQ(outcome.firstDroppedId, 33u);
  EXPECT_EQ(record.entry[31].s.load(), 31u);
  EXPECT_EQ(record.entry[31].r.load(), 62u);
  EXPECT_EQ(record.entry[31].length.load(), 112u);
  EXPECT_EQ(record.entry[31].type.load(), 10u);
  // The answer's size follows the entry count: 16 + 112 * 32 = 3600 bytes, which the head must
  // state as well.
  EXPECT_EQ(entstatAnswer(reinterpret_cast<std::byte*>(&record)), 16u + 112u * 32u);
  EXPECT_EQ(record.head.length.load(), 16u + 112u * 32u);
}

// The samplers with their figures from the commands.
class ThroughputSamplerTest : public PdTest {
 protected:
  void SetUp() override {
    PdTest::SetUp();
    ASSERT_TRUE(allocateSampleStore());
    runs_ = dir() + "/runs";
    argPartitionData = PartitionData::kCommands;
  }
  void TearDown() override {
    argPartitionData = PartitionData::kKernel;
    freeSampleStore();
    PdTest::TearDown();
  }
  // A command that notes each run.
  void logged(const std::string& name, const std::string& text) const {
    writeFile(dir() + "/" + name + ".out", text);
    // The name goes to the run log before the output is printed, so a test can tell how often a
    // sampler called the command. The output sits in a file of its own, which spares it any shell
    // quoting.
    script(name,
           "echo " + name + " >>" + shellQuote(runs_) + "\ncat " + shellQuote(dir() + "/" + name + ".out") + "\n");
  }
  std::string runs() const { return readFile(runs_); }

 private:
  std::string runs_;
};

TEST_F(ThroughputSamplerTest, DisksFromTheFirstPassOn) {
  logged("iostat", fixture("iostat-sysstat10.txt"));
  IostatSampler sampler;
  // Creating the sampler must not run iostat; the empty run log proves it.
  EXPECT_EQ(runs(), "");
  WorkRecord work(kIostatSize);
  EXPECT_FALSE(sampler.pass(work.get()));
  // One run for one pass: the priming pass does not read twice to obtain a difference.
  EXPECT_EQ(runs(), "iostat\n");
  ASSERT_TRUE(sampler.pass(work.get()));
  const auto& stored = *reinterpret_cast<const P_IOSTAT*>(g_iostat);
  ASSERT_EQ(stored.head.count.load(), 3u);
  EXPECT_STREQ(stored.entry[2].name, "dm-0");
  EXPECT_NE(stored.head.timestamp.load(), 0u);
}

TEST_F(ThroughputSamplerTest, ADiskCommandThatFailsIsSaidOnceAndItsDisksAreGoneUntilItRunsAgain) {
  logged("iostat", fixture("iostat-sysstat10.txt"));
  IostatSampler sampler;
  WorkRecord work(kIostatSize);
  EXPECT_FALSE(sampler.pass(work.get()));
  ASSERT_TRUE(sampler.pass(work.get()));
  // Refers to the live store, not a copy, so the later checks through it see what each pass has
  // put there.
  const auto& stored = *reinterpret_cast<const P_IOSTAT*>(g_iostat);
  ASSERT_EQ(stored.head.count.load(), 3u);

  command("iostat", "", 127);
  for (int pass = 0; pass < 2; ++pass) {
    // A failing pass publishes nothing new but empties the stored record, so old disks are not
    // answered as current ones.
    EXPECT_FALSE(sampler.pass(work.get()));
    EXPECT_EQ(stored.head.count.load(), 0u);  // answered as no data
  }
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Warning - morvek- Error polling the IOSTAT object. rc=000000000000CA24 msg=. [morvek]"}));

  logged("iostat", fixture("iostat-sysstat10.txt"));
  EXPECT_FALSE(sampler.pass(work.get()));  // created again: the reading only primes
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(stored.head.count.load(), 3u);
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(ThroughputSamplerTest, ManyInterfacesAreSaidOnceAndNoneAtAllRetriesSilently) {
  logged("ethtool", fixture("ethtool6-virtual.txt"));
  // With just the loopback there is no Ethernet interface; two passes fail and the second adds no
  // line to the log.
  logged("ifconfig", "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        loop  (Local Loopback)\n");
  EntstatSampler sampler;
  WorkRecord work(kEntstatSize);
  EXPECT_FALSE(sampler.pass(work.get()));
  EXPECT_FALSE(sampler.pass(work.get()));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Warning - morvek- No Ethernet adapters found. Ethernet statistics will not be collected. "
                       "[morvek]"}));

  std::string ifconfig, netDev;
  // Forty interfaces, 8 more than the record holds. Both sources must name the same ones, because
  // the table built from ifconfig is matched with the counter lines by name.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "eth" + std::to_string(i);
    ifconfig += name + ": flags=4163<UP>  mtu 1500\n        ether 0a:0b:0c:0d:0e:0f  (Ethernet)\n\n";
    netDev += name + ": 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
  }
  logged("ifconfig", ifconfig);
  file(kNetDevPath, netDev);
  EXPECT_FALSE(sampler.pass(work.get()));  // the table is built: the reading only primes
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(reinterpret_cast<const P_ENTSTAT*>(g_entstat)->head.count.load(), 32u);
  const auto lines = log();
  // Two lines in all: the earlier one about no adapters and one for the full record, although
  // three passes ran into the limit.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Warning - thread_entstat- Ethernet interface 33 and the ones after it are not reported: the record holds "
            "32 interfaces. [morvek]");
}

}  // namespace
}  // namespace ombrix::test
