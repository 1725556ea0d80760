// The core counter sampler: its arithmetic on hand-made readings of both
// kinds of processor, the copy of the 24x7 groups into a table, and its
// passes against simulated machines, failures included.
#include <gtest/gtest.h>

#include <thread>

#include "agent/core/settings.h"
#include "agent/h24x7/h24x7_catalog.h"
#include "agent/hv/hv_rc_names.h"
#include "agent/samplers/hpmc.h"
#include "agent/samplers/sample_store.h"
#include "tests/unit/hv/hv_test_util.h"
#include "tests/unit/samplers/readings.h"
#include "tests/unit/samplers/store_fixture.h"

namespace ombrix::test {
namespace {

// The bytes of one group's result: a core per id, its words as given.
std::vector<std::uint8_t> groupResult(const std::vector<std::uint16_t>& ids,
                                      const std::function<std::uint64_t(std::size_t core, std::size_t word)>& word,
                                      std::size_t words = 8) {
  // An element is an 8-byte header and then its words of 8 bytes each. With the default 8 words it
  // takes 72 bytes, so two cores need 40 + 2 × 72 = 184 bytes.
  const std::size_t elementBytes = 8 + 8 * words;
  std::vector<std::uint8_t> out(40 + ids.size() * elementBytes, 0);
  out[1] = 1;  // numResults
  // The result's header lies at offset 32 and its elements follow from offset 40. The counts and
  // sizes stored here have to agree with the bytes written in the loop below.
  auto* r = reinterpret_cast<H24x7Result*>(out.data() + 32);
  r->resultCompleteFlag = 1;
  r->numElementsReturned.store(static_cast<std::uint16_t>(ids.size()));
  r->elementDataSize.store(static_cast<std::uint16_t>(8 * words));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::uint8_t* e = out.data() + 40 + i * elementBytes;
    reinterpret_cast<H24x7ResultElement*>(e)->chipOrCoreIndex.store(ids[i]);
    // The callback gets the position i of the core, not its id, so the same words come out
    // whatever ids the caller picks.
    for (std::size_t w = 0; w < words; ++w) storeBe<std::uint64_t>(e + 8 + 8 * w, word(i, w));
  }
  return out;
}

// Keeps the bytes that views() hands over by pointer, so they last as long as the Groups does. A
// temporary Groups lasts to the end of the full expression, which covers a call made within it.
struct Groups {
  std::array<std::vector<std::uint8_t>, kHpmcGroupCount> bytes;
  std::array<H24x7ResultElements, kHpmcGroupCount> views() const {
    std::array<H24x7ResultElements, kHpmcGroupCount> v;
    for (std::size_t g = 0; g < v.size(); ++g) v[g] = H24x7ResultElements(bytes[g].data(), bytes[g].size());
    return v;
  }
};

// Every group's word w of core i holds 1000 × group + 10 × w + i.
Groups fiveGroups(const std::vector<std::uint16_t>& ids) {
  Groups g;
  for (std::size_t k = 0; k < kHpmcGroupCount; ++k) {
    // The value tells where it came from: 2041 is group 2, word 4, core position 1. A field filled
    // from the wrong group, word or core shows up as a wrong digit.
    g.bytes[k] = groupResult(ids, [k](std::size_t i, std::size_t w) { return 1000 * k + 10 * w + i; });
  }
  return g;
}

// Looks at the second core, so each expected value ends in 1. For instance, cycles is 1061 because
// it comes from group 1, word 6.
TEST(HpmcTable, EachGroupsWordsGoToTheirFields) {
  HpmcTable t;
  ASSERT_TRUE(hpmcFillTable(fiveGroups({4, 9}).views(), t));
  ASSERT_EQ(t.count, 2u);
  const HpmcCoreSample& c = t.core[1];
  EXPECT_EQ(c.coreId, 9u);
  EXPECT_EQ(c.purr, 41u);
  EXPECT_EQ(c.purrStamp, 1u);
  EXPECT_EQ(c.instructions, 1041u);
  EXPECT_EQ(c.cycles, 1061u);
  EXPECT_EQ(c.timebase, 1031u);
  EXPECT_EQ(c.purrUser, 2041u);
  EXPECT_EQ(c.purrKernel, 3041u);
  EXPECT_EQ(c.frequency, 4031u);
  EXPECT_EQ(t.dropped.dropped, 0u);
}

TEST(HpmcTable, AGroupInAnotherCoreOrderFails) {
  Groups g = fiveGroups({4, 9});
  // Only this one group lists core 9 before core 4. Matching by position would credit one core
  // with the other's kernel PURR, so the fill has to refuse the whole reading.
  g.bytes[kHpmcPurrKernel] = fiveGroups({9, 4}).bytes[kHpmcPurrKernel];
  HpmcTable t;
  EXPECT_FALSE(hpmcFillTable(g.views(), t));
}

// Of 300 cores the table takes the first 256. The other 300 - 256 = 44 are only counted, and the
// first of them has id 256 because ids equal positions here. The fill still succeeds.
TEST(HpmcTable, CoresBeyondTheRecordAreLeftOutAndCounted) {
  std::vector<std::uint16_t> ids(300);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint16_t>(i);
  HpmcTable t;
  ASSERT_TRUE(hpmcFillTable(fiveGroups(ids).views(), t));
  EXPECT_EQ(t.count, 256u);
  EXPECT_EQ(t.core[255].coreId, 255u);
  EXPECT_EQ(t.dropped.dropped, 44u);
  EXPECT_EQ(t.dropped.firstDroppedId, 256u);
}

// Fills the sample by position: the id, seven counters from base + 1 to base + 7, then the
// frequency in Hz. Reordering the fields of HpmcCoreSample would silently change what the tests
// feed in.
HpmcCoreSample quenbyCore(std::uint32_t id, std::uint64_t base, std::uint32_t hz) {
  return {id, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, hz};
}

TEST(HpmcArithmetic, QuenbyDifferencesOfCountersThatWentBackwardsAreZeroAndTheFrequencyIsCurrent) {
  HpmcTable before, after;
  before.count = after.count = 2;
  // Each counter of core 7 grows by 50 between bases 100 and 150. The frequency is 0 before and
  // 3500000000 Hz after, so the 3500 expected below is the later reading in MHz and no difference.
  before.core[0] = quenbyCore(7, 100, 0);
  after.core[0] = quenbyCore(7, 150, 3500000000u);
  // The first counter falls from 0xFFFFFFFFFFFFFFF1 to 0x11. Plain unsigned subtraction would wrap
  // to 32 here, so the zeros expected below show that the fall was noticed.
  before.core[1] = quenbyCore(8, 0xFFFFFFFFFFFFFFF0ULL, 0);
  after.core[1] = quenbyCore(8, 0x10, 3910000123u);
  auto work = zeroRecord<S_SYSHPMC0>();
  const PassOutcome o = hpmcQuenbyCompute(before, after, *work);
  ASSERT_TRUE(o.publish);
  EXPECT_TRUE(o.backwards);  // the reading is no base for the next pass
  ASSERT_EQ(work->head.count.load(), 2u);
  const S_SYSHPMC0_ENTRY& a = work->entry[0];
  EXPECT_EQ(a.length.load(), 96u);
  EXPECT_EQ(a.coreid.load(), 7u);
  EXPECT_EQ(a.hpmc1.load(), 100u);  // user and kernel together
  EXPECT_EQ(a.hpmc2.load(), 50u);
  EXPECT_EQ(a.instr.load(), 50u);
  EXPECT_EQ(a.cycles.load(), 50u);
  EXPECT_EQ(a.tb_tics.load(), 50u);
  EXPECT_EQ(a.freq.load(), 3500u);
  // Never a difference modulo 2^64: some 1e19 ticks, a busy share of 1e12 %.
  const S_SYSHPMC0_ENTRY& b = work->entry[1];
  EXPECT_EQ(b.coreid.load(), 8u);
  EXPECT_EQ(b.hpmc1.load(), 0u);
  EXPECT_EQ(b.hpmc2.load(), 0u);
  EXPECT_EQ(b.instr.load(), 0u);
  EXPECT_EQ(b.cycles.load(), 0u);
  EXPECT_EQ(b.tb_tics.load(), 0u);
  EXPECT_EQ(b.freq.load(), 3910u);
}

// Tries two mismatches in turn: the same number of cores with different ids (7 and 6), then
// different numbers of cores.
TEST(HpmcArithmetic, QuenbyReadingsThatDoNotLineUpPublishNothing) {
  HpmcTable before, after;
  before.count = after.count = 1;
  before.core[0] = quenbyCore(7, 1, 0);
  after.core[0] = quenbyCore(6, 2, 0);
  auto work = zeroRecord<S_SYSHPMC0>();
  EXPECT_FALSE(hpmcQuenbyCompute(before, after, *work).publish);
  // Makes the ids agree again, so that the count alone is what the second check rejects.
  after.core[0].coreId = 7;
  after.count = 2;
  EXPECT_FALSE(hpmcQuenbyCompute(before, after, *work).publish);
}

// The timebase is passed apart from the base of the four counters, so a core can have a timebase
// of 0, or one that advances while its counters go backwards.
ProcessorCorePurrTypeData purrCore(std::uint32_t hwId, std::uint64_t tb, std::uint64_t base) {
  ProcessorCorePurrTypeData e{};
  e.hwProcId.store(hwId);
  e.timebase.store(tb);
  e.corePurr.store(base + 1);
  e.coreAllThreadsRunCycles.store(base + 2);
  e.coreRunInstructions.store(base + 3);
  e.coreAllThreadsRunCyclesAny.store(base + 4);
  return e;
}

ProcessorFrequencyTypeData frequency(std::uint32_t hwId, std::uint32_t nominal, std::uint32_t current) {
  ProcessorFrequencyTypeData e{};
  e.hwProcId.store(hwId);
  e.nominalFrequency.store(nominal);
  e.currentFrequency.store(current);
  return e;
}

using PurrReading = Reading<ProcessorCorePurrTypeData>;
using FrequencyReading = Reading<ProcessorFrequencyTypeData>;

// Core 1 gains 1600 - 1000 = 600 ticks and 40 - 10 = 30 in each counter. Core 3 gains the same
// ticks while its counters fall, so its timebase difference stays 600 and only the counters become
// 0.
TEST(HpmcArithmetic, CoresWithoutTimebaseAreLeftOutAndFrequenciesMatchById) {
  const PurrReading before({purrCore(1, 1000, 10), purrCore(2, 0, 0), purrCore(3, 1000, 0xFFFFFFFFFFFFFFF0ULL)}, 1, 2);
  const PurrReading after({purrCore(1, 1600, 40), purrCore(2, 0, 0), purrCore(3, 1600, 5)}, 3, 4);
  // Core 2 is not running; 77 is no core of the reading; core 3's nominal
  // frequency is 0.
  const FrequencyReading freq({frequency(77, 3000, 3100), frequency(3, 0, 3900), frequency(1, 3500, 3600)}, 3, 4);
  // Core 1 comes last in the frequency list but first in the PURR reading, so matching by position
  // would give it 3100 instead of 3600. Core 3 gets 0 although its current frequency reads 3900.
  auto work = zeroRecord<S_SYSHPMC0>();
  const PassOutcome o = hpmcGpciCompute(before.gpci(), after.gpci(), freq.gpci(), *work);
  ASSERT_TRUE(o.publish);
  EXPECT_TRUE(o.backwards);
  ASSERT_EQ(work->head.count.load(), 2u);
  const S_SYSHPMC0_ENTRY& a = work->entry[0];
  EXPECT_EQ(a.coreid.load(), 1u);
  EXPECT_EQ(a.hpmc1.load(), 30u);
  EXPECT_EQ(a.hpmc2.load(), 30u);
  EXPECT_EQ(a.instr.load(), 30u);
  EXPECT_EQ(a.cycles.load(), 30u);
  EXPECT_EQ(a.tb_tics.load(), 600u);
  EXPECT_EQ(a.freq.load(), 3600u);
  const S_SYSHPMC0_ENTRY& b = work->entry[1];  // contiguous after the skipped core
  EXPECT_EQ(b.coreid.load(), 3u);
  EXPECT_EQ(b.hpmc1.load(), 0u);  // went backwards: never 6 - (2^64 - 15)
  EXPECT_EQ(b.hpmc2.load(), 0u);
  EXPECT_EQ(b.instr.load(), 0u);
  EXPECT_EQ(b.cycles.load(), 0u);
  EXPECT_EQ(b.tb_tics.load(), 600u);
  EXPECT_EQ(b.freq.load(), 0u);
}

// First the later reading has fewer cores, then it has the same two in another order. Neither can
// be paired by position, so nothing is published.
TEST(HpmcArithmetic, GpciReadingsThatDoNotLineUpPublishNothing) {
  const FrequencyReading freq({}, 0, 0);
  auto work = zeroRecord<S_SYSHPMC0>();
  const PurrReading two({purrCore(1, 10, 0), purrCore(2, 10, 0)}, 1, 2);
  const PurrReading one({purrCore(1, 20, 0)}, 3, 4);
  EXPECT_FALSE(hpmcGpciCompute(two.gpci(), one.gpci(), freq.gpci(), *work).publish);
  const PurrReading swapped({purrCore(2, 20, 0), purrCore(1, 20, 0)}, 3, 4);
  EXPECT_FALSE(hpmcGpciCompute(two.gpci(), swapped.gpci(), freq.gpci(), *work).publish);
}

// The length is 16 bytes of header and 96 for each core, so 3 cores give 304. An empty store gives
// 0, not a bare header, and a count of 5000 is held to the size of the record.
TEST(HpmcAnswer, TheRecordSentHoldsTheStoresCores) {
  auto copy = zeroRecord<S_SYSHPMC0>();
  EXPECT_EQ(hpmcAnswer(reinterpret_cast<std::byte*>(copy.get())), 0u);
  copy->head.count.store(3);
  EXPECT_EQ(hpmcAnswer(reinterpret_cast<std::byte*>(copy.get())), 16u + 3 * 96);
  EXPECT_EQ(copy->head.length.load(), 16u + 3 * 96);
  copy->head.count.store(5000);  // never beyond the record
  EXPECT_EQ(hpmcAnswer(reinterpret_cast<std::byte*>(copy.get())), static_cast<std::uint32_t>(kSysHpmcSize));
}

// Passes against simulated machines.
class HpmcPassTest : public SamplerStoreTest {
 protected:
  static const S_SYSHPMC0& store() { return *reinterpret_cast<const S_SYSHPMC0*>(g_sh); }
  static void shortPause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  // A pass; true when it published.
  bool pass() { return sampler_.pass(work_.get()); }

 private:
  // One sampler serves all passes of a test, also across a change of machine, so the reading of
  // one pass is the base of the next.
  HpmcSampler sampler_;
  WorkRecord work_{kSysHpmcSize};
};

// The extra text goes inside the outer object after its last member, so it has to begin with a
// comma. The topology makes 1 × 2 × 4 = 8 cores.
std::string quenby(const std::string& extra = "") {
  return R"({"generation":"quenby","seed":4,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":8,"share":0.4}],
    "coreOverrides":[{"hwProcId":33,"currentMHz":3500}])" +
         extra + "}";
}

TEST_F(HpmcPassTest, QuenbyPublishesZeroCoresFirstAndThenDifferences) {
  use(quenby());
  ASSERT_TRUE(pass());
  EXPECT_EQ(store().head.count.load(), 8u);
  EXPECT_NE(store().head.timestamp.load(), 0u);
  // The first pass has no earlier reading to subtract, so it lists the cores with zero counts.
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(store().entry[i].instr.load(), 0u) << i;
  shortPause();
  ASSERT_TRUE(pass());
  ASSERT_EQ(store().head.count.load(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    const S_SYSHPMC0_ENTRY& e = store().entry[i];
    EXPECT_GT(e.tb_tics.load(), 0u) << i;
    EXPECT_GT(e.instr.load(), 0u) << i;
    EXPECT_LE(e.hpmc1.load(), e.hpmc2.load()) << i;  // user and kernel are part of all PURR
    // Allows the PURR to exceed the timebase by 2 %: for 1000 ticks up to 1020 pass.
    EXPECT_LE(e.hpmc2.load(), e.tb_tics.load() + e.tb_tics.load() / 50) << i;
  }
  EXPECT_EQ(store().entry[4].coreid.load(), 32u);  // chip 1's first core
  EXPECT_EQ(store().entry[5].coreid.load(), 33u);
  EXPECT_EQ(store().entry[5].freq.load(), 3500u);
}

TEST_F(HpmcPassTest, OtherProcessorsPublishAnEmptyRecordFirstAndFollowACoreThatLeaves) {
  // The text ends inside the "cores" object, so that each use can add members to it before closing
  // both braces.
  const std::string base = R"({"generation":"marloplus","seed":4,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "cores":{"guarded":1)";
  use(base + "}}");
  traceTo(kTraceHpmc);
  ASSERT_TRUE(pass());
  EXPECT_EQ(store().head.count.load(), 0u);
  EXPECT_NE(store().head.timestamp.load(), 0u);
  shortPause();
  ASSERT_TRUE(pass());
  // The seven entries are cores 0 to 3 and 32 to 34, which puts core 34 at index 6.
  ASSERT_EQ(store().head.count.load(), 7u);  // the guarded core runs nothing: left out
  EXPECT_EQ(store().entry[6].coreid.load(), 34u);
  EXPECT_GT(store().entry[6].freq.load(), 3000u);

  use(base + R"(,"remove":[33]}})");
  shortPause();
  // The two readings have different numbers of cores and cannot be subtracted. The new one still
  // becomes the base, which lets the next pass publish.
  EXPECT_FALSE(pass());
  // The trace counts the cores of the reading, the guarded one included, hence 8 to 7 where the
  // published record goes from 7 to 6.
  EXPECT_NE(traced().find("debug- thread_hpmc- number of cores changed from 8 to 7.\n"), std::string::npos);
  shortPause();
  ASSERT_TRUE(pass());
  EXPECT_EQ(store().head.count.load(), 6u);
}

// The fault hits request 145 once, so only the first pass fails, and it logs a single warning.
TEST_F(HpmcPassTest, AFailedFrequencyReadingStillPrimesTheNextPass) {
  use(R"({"generation":"marlo","seed":4,"topology":{"nodes":1,"chipsPerNode":1,"coresPerChip":4},
    "faults":[{"kind":"returnCode","request":145,"code":"0xFFFFFFFC00000007","times":1}]})");
  EXPECT_FALSE(pass());
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0],
            "Warning - morvek- Error polling the Core Clock Frequency object. rc=FFFFFFFC00000007 msg=" +
                std::string(decodeHvRc(0xFFFFFFFC00000007ULL)) + ". [morvek]");
  shortPause();
  ASSERT_TRUE(pass());  // differences over the failed pass's PURR reading
  // The count is the real proof: had the PURR reading been lost, this pass would be a first one
  // and publish an empty record.
  EXPECT_EQ(store().head.count.load(), 4u);
}

TEST_F(HpmcPassTest, QuenbyReadingFailuresAreWarnedAndPublishNothing) {
  struct Case {
    const char* what;
    const char* machine;
    const char* warning;
  };
  const Case cases[] = {
      {"a group missing from the catalog", R"(,"catalog":{"omit":["HPM_CS_PURR_KERNEL"]})",
       "Warning - morvek- Error on P24X7_APPENDGROUPREQUEST API. rc=0000000000011001 msg=HPM_CS_PURR_KERNEL. [morvek]"},
      {"an answer that never completes", R"(,"faults":[{"kind":"emptyPartial","request":"24x7data"}])",
       "Warning - morvek- Error on P24X7_ISSUEREQUESTS API. rc=FFFFFFFC0000001B msg=. [morvek]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use(quenby(c.machine));
    // Drops the catalog held from an earlier machine, so that this case reads its own.
    H24x7Catalog_discard();
    // The log is closed before its file is removed, so each case starts with an empty log and the
    // count of two lines below holds.
    closeLog();
    std::filesystem::remove(dir() + "/var/log/ombrix.log");
    EXPECT_FALSE(pass());
    EXPECT_FALSE(pass());
    // The timestamp is still 0, so neither pass of this case nor of the one before wrote to the
    // store.
    EXPECT_EQ(store().head.timestamp.load(), 0u);
    // Each failed pass warns again: two passes, two lines.
    ASSERT_EQ(log().size(), 2u);
    EXPECT_EQ(log()[0], c.warning);
  }
}

}  // namespace
}  // namespace ombrix::test
