// The samplers' arithmetic on hand-made readings, and the answers the
// handlers build from a store copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "agent/samplers/dpurr.h"
#include "agent/samplers/ecapp.h"
#include "agent/samplers/partmetrics.h"
#include "tests/unit/samplers/readings.h"

namespace ombrix::test {
namespace {

using PartitionReading = Reading<TimebaseByPartitionTypeData>;
using CoreReading = Reading<TimebaseByProcessorTypeData>;

// The starts lie 6000 - 5000 = 1000 ticks apart and the ends 6300 - 5100 = 1200, so the mean is
// 1100. The partition lists are empty because only the two times of each reading count here.
TEST(Ecapp, ElapsedTimeIsTheMeanOfTheStartAndEndDistances) {
  const PartitionReading before({}, 5000, 5100);
  const PartitionReading after({}, 6000, 6300);
  EXPECT_EQ(ecappElapsed(before.gpci(), after.gpci()), 1100.0F);
}

TEST(Ecapp, PercentagesOfTheElapsedTimeAndZeroForACounterThatWentBackwards) {
  // Elapsed 1100 ticks. Partition 9's counters but the entitled one went
  // backwards: each of those shares is 0, never a wrapped difference.
  const PartitionReading before({partition(3, 1000, 2000, 3000, 4000, 5000), partition(9, 100, 900, 900, 50, 70)},
                                5000, 5100);
  const PartitionReading after({partition(3, 1550, 2275, 3110, 4011, 5220), partition(9, 1200, 800, 800, 10, 20)},
                               6000, 6300);
  // The compute functions fill a record the caller provides; each test hands in a zeroed one, so a
  // field left unwritten reads as 0.
  auto work = zeroRecord<S_ECAPP>();
  const PassOutcome o = ecappCompute(before.gpci(), after.gpci(), *work);
  ASSERT_TRUE(o.publish);
  EXPECT_TRUE(o.backwards);  // the reading is no base for the next pass
  ASSERT_EQ(work->head.count.load(), 2u);
  // Partition 3 over 1100 ticks: entitled 550 gives 50 %, capped 275 gives 25 %, uncapped 110
  // gives 10 %, donated 11 gives 1 % and idle 220 gives 20 %.
  const S_ECAPP_ENTRY& a = work->entry[0];
  EXPECT_EQ(a.length.load(), 48u);
  EXPECT_EQ(a.type.load(), 6u);
  EXPECT_EQ(a.partitionId.load(), 3u);
  EXPECT_FLOAT_EQ(a.entitled.load(), 50.0F);
  EXPECT_FLOAT_EQ(a.capped.load(), 25.0F);
  EXPECT_FLOAT_EQ(a.uncapped.load(), 10.0F);
  EXPECT_FLOAT_EQ(a.donated.load(), 1.0F);
  EXPECT_FLOAT_EQ(a.idle.load(), 20.0F);
  const S_ECAPP_ENTRY& b = work->entry[1];
  // Entitled went from 100 to 1200, which is the whole 1100 ticks. One counter going backwards
  // zeroes its own share and leaves the partition's other shares alone.
  EXPECT_FLOAT_EQ(b.entitled.load(), 100.0F);
  EXPECT_EQ(b.capped.load(), 0.0F);
  EXPECT_EQ(b.uncapped.load(), 0.0F);
  EXPECT_EQ(b.donated.load(), 0.0F);
  EXPECT_EQ(b.idle.load(), 0.0F);
}

// Entries of the two readings are paired by position, so both the number of partitions and the id
// at each position must agree. The first pair differs in number (2 against 3), the second only in
// the id at position two (2 against 4). Either way there is no sound difference to take and
// publish stays false.
TEST(Ecapp, ReadingsThatDoNotLineUpPublishNothing) {
  const PartitionReading two({partition(1, 0, 0, 0, 0, 0), partition(2, 0, 0, 0, 0, 0)}, 0, 10);
  const PartitionReading three({partition(1, 5, 0, 0, 0, 0), partition(2, 5, 0, 0, 0, 0), partition(3, 5, 0, 0, 0, 0)},
                               100, 110);
  const PartitionReading moved({partition(1, 5, 0, 0, 0, 0), partition(4, 5, 0, 0, 0, 0)}, 100, 110);
  auto work = zeroRecord<S_ECAPP>();
  EXPECT_FALSE(ecappCompute(two.gpci(), three.gpci(), *work).publish);
  EXPECT_FALSE(ecappCompute(two.gpci(), moved.gpci(), *work).publish);
}

// Running out of room is no failure: the pass still publishes, and the outcome tells how many
// partitions were left out and which came first. Ids start at 1 here, so the last one kept equals
// kEcappMaxEntries and the first one dropped is one more.
TEST(Ecapp, AMachineWithMorePartitionsThanRoomKeepsTheFirst) {
  std::vector<TimebaseByPartitionTypeData> before, after;
  for (std::uint64_t id = 1; id <= kEcappMaxEntries + 5; ++id) {
    before.push_back(partition(id, 0, 0, 0, 0, 0));
    after.push_back(partition(id, 100, 50, 0, 0, 50));
  }
  const PartitionReading b(before, 0, 100);
  const PartitionReading a(after, 100, 200);
  auto work = zeroRecord<S_ECAPP>();
  const PassOutcome o = ecappCompute(b.gpci(), a.gpci(), *work);
  EXPECT_TRUE(o.publish);
  EXPECT_EQ(work->head.count.load(), kEcappMaxEntries);
  EXPECT_EQ(work->entry[kEcappMaxEntries - 1].partitionId.load(), kEcappMaxEntries);
  EXPECT_EQ(o.dropped, 5u);
  EXPECT_EQ(o.firstDroppedId, kEcappMaxEntries + 1);
}

// The answer is built in place: partitions with only donated or idle time are removed, the rest
// move up in their old order, and count and length are rewritten to match. The caller must
// therefore pass a copy it may change, not the store itself.
TEST(Ecapp, AnswerKeepsPartitionsWithEntitledCappedOrUncappedTime) {
  auto copy = zeroRecord<S_ECAPP>();
  // Columns are entitled, capped, uncapped, donated and idle. Rows one and three have nothing in
  // the first three columns, so ids 1 and 3 go and ids 2, 4 and 5 remain.
  const float values[][5] = {{0, 0, 0, 0, 40}, {10, 0, 0, 0, 0}, {0, 0, 0, 7, 9}, {0, 0, 3, 0, 0}, {0, 2, 0, 0, 0}};
  for (std::uint32_t i = 0; i < 5; ++i) {
    S_ECAPP_ENTRY& e = copy->entry[i];
    e.partitionId.store(i + 1);
    e.entitled.store(values[i][0]);
    e.capped.store(values[i][1]);
    e.uncapped.store(values[i][2]);
    e.donated.store(values[i][3]);
    e.idle.store(values[i][4]);
  }
  copy->head.count.store(5);
  copy->head.timestamp.store(77);
  const std::uint32_t length = ecappAnswer(reinterpret_cast<std::byte*>(copy.get()));
  // A 16-byte head and three entries of 48 bytes make 160.
  EXPECT_EQ(length, 16u + 3 * 48);
  EXPECT_EQ(copy->head.length.load(), length);
  EXPECT_EQ(copy->head.count.load(), 3u);
  EXPECT_EQ(copy->head.timestamp.load(), 77u);
  EXPECT_EQ(copy->entry[0].partitionId.load(), 2u);
  EXPECT_EQ(copy->entry[1].partitionId.load(), 4u);
  EXPECT_EQ(copy->entry[2].partitionId.load(), 5u);

  auto idleOnly = zeroRecord<S_ECAPP>();
  idleOnly->entry[0].idle.store(50);
  idleOnly->head.count.store(1);
  // When no partition is left the length is 0, not that of a bare head.
  EXPECT_EQ(ecappAnswer(reinterpret_cast<std::byte*>(idleOnly.get())), 0u);
}

// Cores not installed get no entry, so positions in the record and in the reading part company
// after core 101. The length follows from the entries kept: a 24-byte head and 6 times 64 bytes
// make 408.
TEST(Dpurr, EightCoresTwoNotInstalledGiveSixEntriesOf408Bytes) {
  std::vector<TimebaseByProcessorTypeData> before, after;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint8_t state = i == 2 || i == 6 ? kProcStateNotInstalled : kProcStateDedicated;
    before.push_back(core(100 + i, state, 1000 * i));
    // Core i advances by 10 * i cycles, so a difference taken from the wrong core would show as a
    // wrong number.
    after.push_back(core(100 + i, state, 1000 * i + 10 * i));
  }
  after[7] = core(107, kProcStateDedicated, 5);  // went backwards
  const CoreReading b(before, 40, 60);
  const CoreReading a(after, 1040, 1090);
  auto work = zeroRecord<S_DPURR>();
  const PassOutcome o = dpurrCompute(b.gpci(), a.gpci(), *work);
  ASSERT_TRUE(o.publish);
  EXPECT_TRUE(o.backwards);
  EXPECT_EQ(work->head.count.load(), 6u);
  // From the end at 60 to the end at 1090. The starts lie only 1000 apart, and unlike Ecapp no
  // mean is taken.
  EXPECT_EQ(work->tbdelta.load(), 1030u);  // between the ends of the calls
  const std::uint32_t ids[] = {100, 101, 103, 104, 105, 107};
  for (std::uint32_t k = 0; k < 6; ++k) {
    EXPECT_EQ(work->entry[k].length.load(), 64u);
    EXPECT_EQ(work->entry[k].coreId.load(), ids[k]);
  }
  // Entry 3 is core 104, whose i is 4: 4040 - 4000 = 40.
  EXPECT_EQ(work->entry[3].cycles.load(), 40u);
  // Core 107 fell from 7000 to 5. It keeps its entry with 0 cycles, while the outcome's backwards
  // flag is set.
  EXPECT_EQ(work->entry[5].cycles.load(), 0u);  // never a wrapped difference
  EXPECT_EQ(dpurrAnswer(reinterpret_cast<std::byte*>(work.get())), 408u);
  EXPECT_EQ(work->head.length.load(), 408u);
}

// The swapped reading has the same cores in another order and the added one has a core more. Both
// are refused, since entries are paired by position. The record then still holds no entry, and its
// answer has length 0.
TEST(Dpurr, ACoreMovedOrAddedPublishesNothingAndAnEmptyStoreAnswersNothing) {
  const CoreReading b({core(1, 6, 0), core(2, 6, 0)}, 0, 10);
  const CoreReading swapped({core(2, 6, 5), core(1, 6, 5)}, 100, 110);
  const CoreReading added({core(1, 6, 5), core(2, 6, 5), core(3, 6, 5)}, 100, 110);
  auto work = zeroRecord<S_DPURR>();
  EXPECT_FALSE(dpurrCompute(b.gpci(), swapped.gpci(), *work).publish);
  EXPECT_FALSE(dpurrCompute(b.gpci(), added.gpci(), *work).publish);
  EXPECT_EQ(dpurrAnswer(reinterpret_cast<std::byte*>(work.get())), 0u);
}

// Both readings are built from the same cores, so each difference is 0. That must not count as
// backwards, which is meant for a counter that fell. Ids start at 0 here, so the first core
// dropped has the id kDpurrMaxEntries itself.
TEST(Dpurr, AMachineWithMoreCoresThanRoomKeepsTheFirst) {
  std::vector<TimebaseByProcessorTypeData> cores;
  for (std::uint32_t i = 0; i < kDpurrMaxEntries + 3; ++i) cores.push_back(core(i, kProcStateShared, i));
  const CoreReading b(cores, 0, 10);
  const CoreReading a(cores, 100, 110);
  auto work = zeroRecord<S_DPURR>();
  const PassOutcome o = dpurrCompute(b.gpci(), a.gpci(), *work);
  EXPECT_TRUE(o.publish);
  EXPECT_FALSE(o.backwards);  // counters that stood still
  EXPECT_EQ(work->head.count.load(), kDpurrMaxEntries);
  EXPECT_EQ(o.dropped, 3u);
  EXPECT_EQ(o.firstDroppedId, kDpurrMaxEntries);
  EXPECT_EQ(dpurrAnswer(reinterpret_cast<std::byte*>(work.get())), 24u + 64 * kDpurrMaxEntries);
}

using QueueReading = Reading<PartitionHypQueueingTimesTypeData>;

// Gives the nine queueing fields by index, 0 to 8, so that a test can check them in a loop. A
// larger index would read past the array.
std::uint64_t queueField(const S_PARTMETRICS_ENTRY& e, int k) {
  const Be64* fields[] = {&e.tbEntitled, &e.numEntitles, &e.tbWaitPhysProc, &e.numWaitPhysProc, &e.homeProc,
                          &e.homePrimAff, &e.homeSecAff,  &e.remote,         &e.donate};
  return fields[k]->load();
}

TEST(PartMetrics, Version4CarriesRunLatchCountsAndNoQueueingData) {
  const Reading<RunInstByPartitionTypeData> b({runInst(1, 1000, 50), runInst(2, 500, 70)}, 0, 10);
  const Reading<RunInstByPartitionTypeData> a({runInst(1, 4000, 90), runInst(2, 400, 70)}, 100, 110);
  const QueueReading none({}, 0, 0);
  auto work = zeroRecord<S_PARTMETRICS>();
  // Each pair holds the queueing reading first and the instruction reading second. Interface
  // version 4 takes run latch counts as the second; with no queueing elements on either side the
  // two lengths still agree, so the pass is published.
  const PassOutcome o = partMetricsCompute(4, {none.gpci(), b.gpci()}, {none.gpci(), a.gpci()}, *work);
  ASSERT_TRUE(o.publish);
  EXPECT_TRUE(o.backwards);
  ASSERT_EQ(work->head.count.load(), 2u);
  const S_PARTMETRICS_ENTRY& e = work->entry[0];
  EXPECT_EQ(e.length.load(), 128u);
  EXPECT_EQ(e.type.load(), 17u);
  EXPECT_EQ(e.partitionId.load(), 1u);
  EXPECT_EQ(e.interfaceVersion.load(), 4u);
  // Partition 1 goes from 1000 to 4000 instructions and from 50 to 90 cycles. Partition 2 falls
  // from 500 to 400 instructions, which alone sets the backwards flag.
  EXPECT_EQ(e.instructions.load(), 3000u);
  EXPECT_EQ(e.cycles.load(), 40u);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(queueField(e, k), 0u);
  // Backwards and unchanged counters give 0.
  EXPECT_EQ(work->entry[1].instructions.load(), 0u);
  EXPECT_EQ(work->entry[1].cycles.load(), 0u);
}

// The instruction reading decides which partitions get an entry, and queueing data is looked up by
// partition id. The positions differ on purpose: the second queueing element belongs to partition
// 3, the second instruction element to partition 2.
TEST(PartMetrics, Version8CarriesInstructionCountsAndQueueingDifferences) {
  const Reading<InstCountByPartitionTypeData> b({instCount(1, 10, 100), instCount(2, 10, 100), instCount(3, 10, 100)},
                                                0, 10);
  const Reading<InstCountByPartitionTypeData> a({instCount(1, 30, 150), instCount(2, 40, 160), instCount(3, 50, 170)},
                                                100, 110);
  // Partition 7 has queueing data but no instruction entry; partition 3's
  // queueing counters went backwards.
  const QueueReading qb({queueing(1, 100), queueing(3, 500), queueing(7, 0)}, 0, 10);
  const QueueReading qa({queueing(1, 110), queueing(3, 400), queueing(7, 50)}, 100, 110);
  auto work = zeroRecord<S_PARTMETRICS>();
  const PassOutcome o = partMetricsCompute(8, {qb.gpci(), b.gpci()}, {qa.gpci(), a.gpci()}, *work);
  ASSERT_TRUE(o.publish);
  EXPECT_TRUE(o.backwards);
  // Partitions 1, 2 and 3. Partition 7 is left out without stopping the pass.
  ASSERT_EQ(work->head.count.load(), 3u);
  EXPECT_EQ(work->entry[0].interfaceVersion.load(), 8u);
  EXPECT_EQ(work->entry[0].instructions.load(), 20u);
  EXPECT_EQ(work->entry[0].cycles.load(), 50u);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(queueField(work->entry[0], k), 10u) << k;
    EXPECT_EQ(queueField(work->entry[1], k), 0u) << k;  // no queueing element for 2
    EXPECT_EQ(queueField(work->entry[2], k), 0u) << k;  // backwards
  }
  // 50 - 10 = 40: queueing counters that went backwards do not cost the partition its instruction
  // figures.
  EXPECT_EQ(work->entry[2].instructions.load(), 40u);
}

// The first refused reading has one element more, the second has another id in second place. The
// last pass shows that an id above the limit, here 2000, is passed over without spoiling the rest.
TEST(PartMetrics, MismatchesPublishNothingAndLargeIdsAreSkipped) {
  const QueueReading none({}, 0, 0);
  const Reading<InstCountByPartitionTypeData> b({instCount(1, 0, 0), instCount(2000, 0, 0)}, 0, 10);
  const Reading<InstCountByPartitionTypeData> a({instCount(1, 9, 9), instCount(2000, 9, 9)}, 100, 110);
  const Reading<InstCountByPartitionTypeData> added({instCount(1, 9, 9), instCount(2, 9, 9), instCount(2000, 9, 9)},
                                                    100, 110);
  const Reading<InstCountByPartitionTypeData> other({instCount(1, 9, 9), instCount(3, 9, 9)}, 100, 110);
  auto work = zeroRecord<S_PARTMETRICS>();
  EXPECT_FALSE(partMetricsCompute(8, {none.gpci(), b.gpci()}, {none.gpci(), added.gpci()}, *work).publish);
  EXPECT_FALSE(partMetricsCompute(8, {none.gpci(), b.gpci()}, {none.gpci(), other.gpci()}, *work).publish);
  // Queueing arrays of different lengths publish nothing either.
  const QueueReading q1({queueing(1, 0)}, 0, 10);
  // Zeroed again so that the counts checked below come from the last computation alone, not from
  // what a refused one may have written.
  std::memset(static_cast<void*>(work.get()), 0, sizeof *work);
  EXPECT_FALSE(partMetricsCompute(8, {none.gpci(), b.gpci()}, {q1.gpci(), a.gpci()}, *work).publish);
  std::memset(static_cast<void*>(work.get()), 0, sizeof *work);
  EXPECT_TRUE(partMetricsCompute(8, {none.gpci(), b.gpci()}, {none.gpci(), a.gpci()}, *work).publish);
  EXPECT_EQ(work->head.count.load(), 1u);
  // One entry is left: a 16-byte head and 128 bytes.
  EXPECT_EQ(partMetricsAnswer(reinterpret_cast<std::byte*>(work.get())), 16u + 128);
}

// The ids 0 to 1024 are 1025 partitions for 1024 entries. The highest id is itself within the
// limit, so it is reported as dropped for want of room, not skipped as too large.
TEST(PartMetrics, IdsZeroTo1024AreOneMoreThanTheRecordHolds) {
  std::vector<InstCountByPartitionTypeData> all;
  // The bound is included, hence the loop's "<=".
  for (std::uint32_t id = 0; id <= kPartMetricsMaxLparId; ++id) all.push_back(instCount(static_cast<std::uint16_t>(id), 0, 0));
  const Reading<InstCountByPartitionTypeData> b(all, 0, 10);
  const Reading<InstCountByPartitionTypeData> a(all, 100, 110);
  const QueueReading none({}, 0, 0);
  auto work = zeroRecord<S_PARTMETRICS>();
  const PassOutcome o = partMetricsCompute(8, {none.gpci(), b.gpci()}, {none.gpci(), a.gpci()}, *work);
  EXPECT_TRUE(o.publish);
  EXPECT_EQ(work->head.count.load(), kPartMetricsMaxEntries);
  EXPECT_EQ(o.dropped, 1u);
  EXPECT_EQ(o.firstDroppedId, kPartMetricsMaxLparId);
}

}  // namespace
}  // namespace ombrix::test
