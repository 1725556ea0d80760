// Counter groups: the timing of a period, the record from a hand-made
// snapshot, hostile command 207 requests, the sampler's passes (counters in
// use, other failures, a missing group file), and groups added by a session
// while the sampler reads and publishes.
#include "agent/partition/tcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "agent/core/settings.h"
#include "agent/samplers/sample_store.h"
#include "common/paths.h"
#include "common/scoped_lock.h"
#include "tests/support/perf_hooks.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

// Takes counter groups from the group file to the published record: a sampler creates the shared
// pdTcount object, each pass reads it through perf or the kernel, computes a P_TCOUNT in a work
// record and publishes it to g_tcount. Sessions change the group list under tcount_access_lock,
// while readers of the published record hold tcount_lock. The timing of a period is in
// microseconds: a period of 5 seconds counts for 2500000 and rests as long, one of 10 counts for
// 3000000 and rests 7000000.
TEST(TcountTiming, HalfThePeriodCountsUpTo3Seconds) {
  const struct {
    std::uint32_t period, counting, rest;
  } cases[] = {{1, 500000, 500000},
               {5, 2500000, 2500000},
               {6, 3000000, 3000000},
               {10, 3000000, 7000000},
               {120, 3000000, 117000000}};
  for (const auto& c : cases) {
    const TcountTiming t = tcountTiming(c.period);
    EXPECT_EQ(t.counting, c.counting) << c.period;
    EXPECT_EQ(t.rest, c.rest) << c.period;
  }
}

TEST(TcountArithmetic, TheRecordFromASnapshot) {
  PdTcountGroupData groups[2]{};
  // This name fills the record's 32 bytes exactly, so the record carries no terminator for it, and
  // a reader has to bound the name by the field size.
  std::snprintf(groups[0].name, sizeof groups[0].name, "%s", "pm_a_group_name_of_exactly_32_ch");
  std::snprintf(groups[1].name, sizeof groups[1].name, "%s", "pm_b");
  for (std::uint32_t k = 0; k < 6; ++k) {
    groups[0].slots[k].count = 100 + k;
    groups[1].slots[k].count = 200 + k;
  }
  PD_TCOUNT object{};
  object.snapshot = groups;
  object.snapshotGroupCount = 2;
  object.eventsPerGroup = 6;
  auto record = std::make_unique<P_TCOUNT>();
  EXPECT_TRUE(tcountCompute(object, *record).publish);
  EXPECT_EQ(record->head.count.load(), 2u);
  // The length covers the 16-byte head and the entries in use, here 16 + 2 * 136 = 288 bytes, not
  // the full capacity of the record.
  EXPECT_EQ(record->head.length.load(), 16u + 2 * 136u);
  EXPECT_EQ(std::string(record->entry[0].name, 32), "pm_a_group_name_of_exactly_32_ch");  // no room for a NUL
  EXPECT_STREQ(record->entry[1].name, "pm_b");
  EXPECT_EQ(record->entry[1].length.load(), 136u);
  EXPECT_EQ(record->entry[1].type.load(), 9u);
  // Slot k of the second group was given 200 + k, so its last counter, k = 5, must hold 205; a
  // mix-up of groups or slots would show another number.
  EXPECT_EQ(record->entry[1].counter[5].count.load(), 205u);
  EXPECT_EQ(record->entry[1].counter[5].length.load(), 16u);
  EXPECT_EQ(record->entry[1].counter[5].type.load(), 8u);
}

// A request record of `length` bytes (its first names, cut to the length).
std::vector<unsigned char> request(std::uint32_t length, std::uint32_t count, std::vector<std::string> names) {
  // Room for the 8-byte head and the given names in 32-byte slots, zeroed so that shorter names
  // end in NUL. The stored length and count are independent of the names, which lets a case claim
  // more than it carries.
  std::vector<unsigned char> r(8 + 32 * names.size(), 0);
  storeBe<std::uint32_t>(r.data(), length);
  storeBe<std::uint32_t>(r.data() + 4, count);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // At most 32 bytes are copied, so a long name cannot run into the next slot; a name of exactly
    // 32 leaves its slot without a NUL.
    std::memcpy(r.data() + 8 + 32 * i, names[i].data(), std::min<std::size_t>(names[i].size(), 32));
  }
  // Cuts or zero-fills to the stated length: 6 leaves less than the 8-byte head, and 8 + 40 with
  // one name leaves a second slot of 8 bytes.
  r.resize(length);
  return r;
}

TEST(SetGroupsRequest, NamesAreReadOnlyWithinTheRecord) {
  const std::string full(32, 'x');
  const struct {
    std::vector<unsigned char> record;
    bool taken;
    std::size_t names;
  } cases[] = {
      {request(8 + 64, 2, {"pm_a", "pm_b"}), true, 2},
      {request(8 + 64, 1, {"pm_a", "pm_b"}), true, 1},
      {request(8, 0, {}), true, 0},
      {request(8 + 64, 3, {"pm_a", "pm_b"}), false, 0},  // counts more than it carries
      {request(8 + 40, 2, {"pm_a"}), false, 0},
      {request(8 + 32, 0xFFFFFFFF, {"pm_a"}), false, 0},
      {request(8 + 64, 2, {"pm_a", full}), false, 0},  // no NUL within 32
      {request(6, 0, {}), false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::array<char, kTcountGroupNameSize>> names;
    // The position in the table identifies a failing case, since the records themselves are
    // unreadable in the output.
    EXPECT_EQ(setGroupsNames(c.record, names), c.taken) << (&c - cases);
    if (c.taken) {
      EXPECT_EQ(names.size(), c.names);
    }
    if (c.taken && !names.empty()) {
      EXPECT_STREQ(names[0].data(), "pm_a");
    }
  }
}

class TcountSamplerTest : public PdTest {
 protected:
  void SetUp() override {
    PdTest::SetUp();
    ASSERT_TRUE(allocateSampleStore());
    file(std::string(kCounterGroupDir) + kGroupFile, readFile(std::string(OMBRIX_SOURCE_DIR) + "/data/pmgroups.txt"));
    script("perf", "echo '5::first'\necho '6::second'\n");
    argPartitionData = PartitionData::kCommands;
  }
  void TearDown() override {
    freeSampleStore();
    // These globals outlive the test. Without the reset, a flag or a failed kernel path left by
    // one test would change the readings of the next.
    g_tcount_unavailable = 0;
    argPartitionData = PartitionData::kKernel;
    pdTcountKernelPath.failed = false;
    PdTest::TearDown();
  }
  // Reads the published record in place without tcount_lock, so it may be used only while no other
  // thread publishes.
  const P_TCOUNT& stored() const { return *reinterpret_cast<const P_TCOUNT*>(g_tcount); }
};

TEST_F(TcountSamplerTest, EveryReadingIsPublishedTheFirstOneToo) {
  {
    TcountSampler sampler;
    ASSERT_TRUE(sampler.running());
    ASSERT_NE(pdTcount, nullptr);
    // Half a second of counting is what the timing table above gives for a period of 1.
    EXPECT_FLOAT_EQ(pdTcount->sampleSeconds, 0.5F);
    WorkRecord work(kTcountSize);
    // Unlike the disk and processor time samplers, this one needs no priming pass, because a
    // reading counts over its own interval.
    ASSERT_TRUE(sampler.pass(work.get()));
    EXPECT_EQ(stored().head.count.load(), 13u);
    // The stamp is the time base of the reading itself, not the moment of publication.
    EXPECT_EQ(stored().head.timestamp.load(), pdTcount->lastReadTb);
    EXPECT_EQ(stored().entry[12].counter[1].count.load(), 6u);
    EXPECT_EQ(g_tcount_unavailable, 0u);
  }
  EXPECT_EQ(pdTcount, nullptr);  // deleted with its sampler
}

TEST_F(TcountSamplerTest, CountersInUseArePublishedAsSuchAndTheSamplerGoesOn) {
  TcountSampler sampler;
  WorkRecord work(kTcountSize);
  // A good reading first, so that the busy pass has 13 published groups to clear.
  ASSERT_TRUE(sampler.pass(work.get()));
  // perf says so on its standard error and ends with status 255.
  script("perf", "cat " + shellQuote(std::string(OMBRIX_FIXTURE_DIR) + "/perf6-stat-busy.txt") + " >&2\nexit 255\n");
  // A busy pass still counts as a publication: it raises the unavailable flag and stores a bare
  // 16-byte head, so readers see no old counts.
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(g_tcount_unavailable, 1u);
  EXPECT_EQ(stored().head.count.load(), 0u);
  EXPECT_EQ(stored().head.length.load(), 16u);
  EXPECT_TRUE(sampler.running());
  script("perf", "echo '7::first'\n");
  // One good reading lowers the flag again and brings the groups back, without a further line in
  // the log.
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(g_tcount_unavailable, 0u);
  EXPECT_EQ(stored().head.count.load(), 13u);
  EXPECT_EQ(log(),
            (std::vector<std::string>{"Warning - thread_tcount- Counters are in use... trying again later. [morvek]"}));
}

// The kernel path: counters in use are published as such and tried again.
TEST_F(TcountSamplerTest, CountersInUseOnTheKernelPath) {
  // A group file has a count of events, the numbered events, a count of groups, and the numbered
  // groups with six event numbers each. Here the list holds one event, context switches, and each
  // group names event 0 in its six slots.
  std::string groups = "1\n0 CONTEXT_SWITCHES cs\n" + std::to_string(std::size(DEFAULT_GROUP_LIST)) + "\n";
  for (std::size_t g = 0; g < std::size(DEFAULT_GROUP_LIST); ++g) {
    groups += std::to_string(g) + " " + DEFAULT_GROUP_LIST[g] + " 0 0 0 0 0 0\n";
  }
  file(std::string(kCounterGroupDir) + kGroupFile, groups);
  argPartitionData = PartitionData::kKernel;
  TcountSampler sampler;
  WorkRecord work(kTcountSize);
  {
    // Makes opening a counter fail with EBUSY until the block ends; the pass after the block meets
    // the real kernel.
    const ScopedPerfOpenError busy(EBUSY);
    ASSERT_TRUE(sampler.pass(work.get()));
  }
  EXPECT_EQ(g_tcount_unavailable, 1u);
  EXPECT_EQ(stored().head.count.load(), 0u);
  EXPECT_TRUE(sampler.running());
  ASSERT_TRUE(sampler.pass(work.get()));
  // A machine that refuses perf_event_open turns the kernel path off, and the counts below would
  // then say nothing about it. The checks above hold regardless, as their error is injected.
  if (!pdKernelPathOn(pdTcountKernelPath)) GTEST_SKIP() << "perf_event_open refused";
  EXPECT_EQ(g_tcount_unavailable, 0u);
  ASSERT_EQ(stored().head.count.load(), std::size(DEFAULT_GROUP_LIST));
  EXPECT_GT(stored().entry[12].counter[5].count.load(), 0u);  // the reading's own sleep
  EXPECT_EQ(log(),
            (std::vector<std::string>{"Warning - thread_tcount- Counters are in use... trying again later. [morvek]"}));
}

TEST_F(TcountSamplerTest, AnyOtherFailureIsSaidOnceAndTriedAgainAtTheNextPass) {
  TcountSampler sampler;
  WorkRecord work(kTcountSize);
  script("perf", "exit 127\n");
  for (int pass = 0; pass < 2; ++pass) {
    // The pass reports true although perf failed: an empty record replaces the old one, and the
    // unavailable flag stays 0, which tells this case from counters in use.
    ASSERT_TRUE(sampler.pass(work.get()));
    EXPECT_TRUE(sampler.running());
    EXPECT_EQ(g_tcount_unavailable, 0u);
    EXPECT_EQ(stored().head.count.load(), 0u);  // no data
  }
  script("perf", "echo '7::first'\n");
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(stored().head.count.load(), 13u);
  EXPECT_EQ(log(), (std::vector<std::string>{"Warning - thread_tcount- Error during performance counter polling. "
                                             "rc=[000000000000CF24] message=. [morvek]"}));
}

TEST_F(TcountSamplerTest, WithoutAGroupFileThereIsNoSampler) {
  // SetUp wrote the group file, and the sampler's constructor loads it, so the removal must come
  // before the sampler is created.
  std::filesystem::remove(std::filesystem::path(dir()) / "opt/tavix/ombrix" / kGroupFile);
  TcountSampler sampler;
  EXPECT_FALSE(sampler.running());
  EXPECT_EQ(pdTcount, nullptr);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Warning - thread_tcount- Failure creating the tcount polling object, message=. [morvek]"}));
}

TEST_F(TcountSamplerTest, RefusedGroupsAreSaidOnce) {
  // Two events allow the numbers 0 and 1, and three groups the numbers 0 to 2. pm_bad refers to
  // event 2 and pm_worse calls itself group 9, so both are left out while pm_ok keeps the sampler
  // running.
  file(std::string(kCounterGroupDir) + kGroupFile,
       "2\n0 A ra\n1 B rb\n3\n0 pm_ok 0 1 0 1 0 1\n1 pm_bad 0 1 2 1 0 1\n9 pm_worse 0 1 0 1 0 1\n");
  TcountSampler sampler;
  EXPECT_TRUE(sampler.running());
  EXPECT_EQ(log(), (std::vector<std::string>{"Warning - thread_tcount- 2 groups of the group file refer to numbers "
                                             "outside its lists and are left out, the first pm_bad. [morvek]"}));
}

// Sessions add groups while the sampler reads and publishes: each added group
// is measured from a later reading on, and nothing uses storage that was
// freed or swapped meanwhile (the ThreadSanitizer and AddressSanitizer
// builds would say so).
TEST_F(TcountSamplerTest, GroupsAddedDuringReadingsAndPublications) {
  constexpr int kAdded = 30;
  std::string groupFile = "1\n0 EV cs\n" + std::to_string(std::size(DEFAULT_GROUP_LIST) + kAdded) + "\n";
  int number = 0;
  // The default groups take the first numbers and the added ones follow on; group lines must be
  // numbered within the announced count.
  for (const char* name : DEFAULT_GROUP_LIST) groupFile += std::to_string(number++) + " " + name + " 0 0 0 0 0 0\n";
  for (int i = 0; i < kAdded; ++i)
    groupFile += std::to_string(number++) + " added" + std::to_string(i) + " 0 0 0 0 0 0\n";
  file(std::string(kCounterGroupDir) + kGroupFile, groupFile);
  // A reading of about 2 ms against a new group roughly every 3 ms makes additions fall into
  // running readings.
  script("perf", "sleep 0.002\necho '5::cs'\n");
  TcountSampler sampler;
  WorkRecord work(kTcountSize);
  std::atomic<bool> done{false};
  std::thread session([&] {
    for (int i = 0; i < kAdded; ++i) {
      char names[1][kTcountGroupNameSize] = {};
      std::snprintf(names[0], sizeof names[0], "added%d", i);
      {
        // The group list belongs to tcount_access_lock; holding it here keeps the change apart
        // from the sampler's own use of pdTcount.
        const ScopedLock held(tcount_access_lock);
        // An EXPECT, not an ASSERT: an ASSERT that fails returns from the lambda before done is
        // set, and the two loops waiting for it would spin forever.
        EXPECT_EQ(pdTcountSetGroups(pdTcount, 1, names), 0u);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    done = true;
  });
  std::thread reader([&] {
    auto copy = std::make_unique<P_TCOUNT>();
    while (!done) {
      // The published record has its own lock, so copying it does not have to wait for a whole
      // reading. It is released after each copy.
      const ScopedLock held(tcount_lock);
      std::memcpy(copy.get(), g_tcount, sizeof(P_TCOUNT));
    }
  });
  while (!done) sampler.pass(work.get());
  // Both threads are joined before the last pass, which makes the unlocked look at the stored
  // record below valid.
  session.join();
  reader.join();
  // One more reading measures the groups added last.
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(stored().head.count.load(), std::size(DEFAULT_GROUP_LIST) + kAdded);
  EXPECT_STREQ(stored().entry[std::size(DEFAULT_GROUP_LIST) + kAdded - 1].name, "added29");
}

}  // namespace
}  // namespace ombrix::test
