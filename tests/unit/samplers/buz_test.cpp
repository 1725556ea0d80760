// The bus utilisation sampler: the record built from hand-made objects
// (conversions, chips matched by id, inactive parts, the record's room),
// the answer and the dump, and whole passes against the simulated machine
// (links at the simulated traffic, chips that come, counters that go
// backwards, a memory object with a chip fewer).
#include "agent/samplers/buz.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

#include "agent/core/settings.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler_start.h"
#include "tests/support/bus_machine.h"
#include "tests/support/capture_file.h"
#include "tests/unit/hv/hv_test_util.h"
#include "tests/unit/samplers/readings.h"

namespace ombrix::test {
namespace {

// Three objects as the polls leave them, built by hand.
class HandMadeObjects {
 public:
  // A chip of the fabric link object with the utilisation of A to Z.
  void links(std::uint32_t id, const std::array<float, 7>& utilisation, bool active = true) {
    PD_ABCWXYZ_CHIP& c = linkChips_.emplace_back();
    c.chipId = id;
    c.active = active ? 1 : 0;
    for (int l = 0; l < 7; ++l) c.links[l].utilisation = utilisation[l];
  }
  // A chip of the memory object; a negative busy share: not configured.
  void memory(std::uint32_t id, float mc0, float mc1) {
    // Chips and their controller figures go into two vectors at the same index. The chip's pointer
    // to its figures is left unset until compute(), because a later call can move the figures.
    PD_MC_CHIP& c = mcChips_.emplace_back();
    c.chipId = id;
    c.active = 1;
    c.controllerCount = 2;
    auto& stats = mcStats_.emplace_back();
    for (int k = 0; k < 2; ++k) {
      const float busy = k == 0 ? mc0 : mc1;
      stats[k].active = busy >= 0 ? 1 : 0;
      stats[k].busyPct = busy >= 0 ? busy : 77.0F;  // an inactive one's figures are never taken
    }
  }
  // A chip of the I/O object: address and data shares inbound and outbound
  // of GX0 and GX1; an empty controller is not configured.
  struct Gx {
    // Inbound and outbound shares in percent. A controller counts as configured unless active is
    // given as false; one left at its defaults is configured and idle.
    float inAddr = 0, inData = 0, outAddr = 0, outData = 0;
    bool active = true;
  };
  // Adds a chip and its two controllers in step, as memory() does, with the pointer again left to
  // compute().
  void io(std::uint32_t id, const Gx& gx0, const Gx& gx1) {
    PD_IO_CHIP& c = ioChips_.emplace_back();
    c.chipId = id;
    c.active = 1;
    c.controllerCount = 2;
    auto& controllers = ioStats_.emplace_back();
    for (int k = 0; k < 2; ++k) {
      const Gx& g = k == 0 ? gx0 : gx1;
      controllers[k].active = g.active ? 1 : 0;
      controllers[k].in.addrPct = g.inAddr;
      controllers[k].in.dataPct = g.inData;
      controllers[k].out.addrPct = g.outAddr;
      controllers[k].out.dataPct = g.outData;
    }
  }

  // The record of one pass over the objects.
  PassOutcome compute(S_BUZ& work, float ioBusRate = 8e9F) {
    // The figures no longer move once all chips are added, so the pointers can be set now. They
    // are set afresh on each call, and chips may be added between two calls.
    for (std::size_t i = 0; i < mcChips_.size(); ++i) mcChips_[i].controllers = mcStats_[i].data();
    for (std::size_t i = 0; i < ioChips_.size(); ++i) ioChips_[i].controllers = ioStats_[i].data();
    // The three objects only borrow the vectors' storage and last as long as this call, so the
    // record must not keep pointers into them.
    PD_ABCWXYZ fabric{};
    fabric.chips = linkChips_.data();
    fabric.chipCount = static_cast<std::uint32_t>(linkChips_.size());
    PD_MC memory{};
    memory.chips = mcChips_.data();
    memory.chipCount = static_cast<std::uint32_t>(mcChips_.size());
    PD_IO io{};
    io.chips = ioChips_.data();
    io.chipCount = static_cast<std::uint32_t>(ioChips_.size());
    return buzCompute(fabric, io, memory, ioBusRate, work);
  }

 private:
  std::vector<PD_ABCWXYZ_CHIP> linkChips_;
  std::vector<PD_MC_CHIP> mcChips_;
  std::vector<std::array<PD_MC_STATS, 3>> mcStats_;
  std::vector<PD_IO_CHIP> ioChips_;
  std::vector<std::array<PD_IO_CNTRLR, 3>> ioStats_;
};

// Lists the links in the order A, B, C, W, X, Y, Z, the same order in which
// HandMadeObjects::links() takes them.
std::array<std::uint8_t, 7> linksOf(const S_BUZ_ENTRY& e) {
  return {e.linkA, e.linkB, e.linkC, e.linkW, e.linkX, e.linkY, e.linkZ};
}

TEST(Buz, PercentagesAreClampedThenRounded) {
  const struct {
    float percent;
    std::uint8_t sent;
  } cases[] = {{99.6F, 100},  {99.4F, 99}, {49.5F, 50}, {0.4F, 0}, {0.5F, 1},      {100.0F, 100},
               {250.0F, 100}, {-0.3F, 0},  {-1e30F, 0}, {NAN, 0},  {INFINITY, 100}};
  for (const auto& c : cases) EXPECT_EQ(buzPercent(c.percent), c.sent) << c.percent;
}

// The share is limited to 0 to 100 % and applied to the rate in bytes per second, with 10^6 bytes
// to the megabyte: 12.34 % of 8e9 is 987.2, sent as 987. At 130 % the full 8000 is sent. The whole
// of 1e12 would be 1000000, so the 16-bit field stops at 65535.
TEST(Buz, BandwidthIsTheBusyShareOfTheBusRateInMegabytes) {
  const struct {
    float percent;
    float rate;
    std::uint16_t mbps;
  } cases[] = {{50.0F, 2e9F, 1000},  {50.0F, 8e9F, 4000}, {12.34F, 8e9F, 987},
               {130.0F, 8e9F, 8000}, {-5.0F, 8e9F, 0},    {100.0F, 1e12F, 65535}};
  for (const auto& c : cases) EXPECT_EQ(buzBandwidth(c.percent, c.rate), c.mbps) << c.percent << " " << c.rate;
}

// The memory object decides which chips get an entry and in what order, here 3 and then 1. Links
// and I/O figures are found by chip id, so chip 5, known to the link object only, does not appear,
// and chip 3 keeps zeros for the I/O figures it lacks.
TEST(Buz, EachEntryTakesItsOwnChipsFiguresWhateverTheObjectsOrder) {
  HandMadeObjects o;
  // The link object lists the chips in another order and has one more.
  o.links(1, {11, 12, 13, 14, 15, 16, 17});
  o.links(3, {31, 32, 33, 34, 35, 36, 99.6F});
  o.links(5, {51, 52, 53, 54, 55, 56, 57});
  o.memory(3, 40.2F, -1);
  o.memory(1, 10, 20);
  o.io(1, {20, 30, 5, 5}, {1, 1, 1, 1, false});  // chip 3 has no I/O figures
  auto work = zeroRecord<S_BUZ>();
  const PassOutcome outcome = o.compute(*work, 2e9F);
  ASSERT_TRUE(outcome.publish);
  EXPECT_EQ(outcome.dropped, 0u);
  ASSERT_EQ(work->head.count.load(), 2u);  // the memory object's chips

  const S_BUZ_ENTRY& three = work->entry[0];
  EXPECT_EQ(three.length.load(), 160u);
  EXPECT_EQ(three.type.load(), 5u);
  EXPECT_EQ(three.chipId.load(), 3u);
  EXPECT_EQ(three.fabricLength.load(), 16u);
  EXPECT_EQ(three.fabricKind.load(), 2u);
  EXPECT_EQ(three.ioInLength.load(), 20u);
  EXPECT_EQ(three.ioInKind.load(), 3u);
  EXPECT_EQ(three.ioOutLength.load(), 20u);
  EXPECT_EQ(three.ioOutKind.load(), 3u);
  EXPECT_EQ(three.memoryLength.load(), 12u);
  EXPECT_EQ(three.memoryKind.load(), 4u);
  EXPECT_EQ(linksOf(three), (std::array<std::uint8_t, 7>{31, 32, 33, 34, 35, 36, 100}));
  EXPECT_EQ(three.gxIn0, 0);
  EXPECT_EQ(three.gxIn0Bandwidth.load(), 0);
  EXPECT_EQ(three.mc0, 40);
  EXPECT_EQ(three.mc1, 0);  // not configured

  const S_BUZ_ENTRY& one = work->entry[1];
  EXPECT_EQ(one.chipId.load(), 1u);
  EXPECT_EQ(linksOf(one), (std::array<std::uint8_t, 7>{11, 12, 13, 14, 15, 16, 17}));
  // Address and data shares are added: 20 + 30 = 50 % inbound, which is 1000 MB/s of the 2e9 bus,
  // and 5 + 5 = 10 % outbound, which is 200.
  EXPECT_EQ(one.gxIn0, 50);
  EXPECT_EQ(one.gxIn0Bandwidth.load(), 1000);
  EXPECT_EQ(one.gxOut0, 10);
  EXPECT_EQ(one.gxOut0Bandwidth.load(), 200);
  EXPECT_EQ(one.gxIn1, 0);  // not configured
  EXPECT_EQ(one.gxOut1Bandwidth.load(), 0);
  EXPECT_EQ(one.mc0, 10);
  EXPECT_EQ(one.mc1, 20);
  // The entry is 160 bytes long, and its second half must go out as zeros.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&one);
  for (std::size_t b = 80; b < sizeof one; ++b) EXPECT_EQ(bytes[b], 0) << b;
}

// The chip keeps its entry, since the memory object lists it; only the figures of the inactive
// link record are left out.
TEST(Buz, AnInactiveChipRecordLeavesItsLinksAtZero) {
  HandMadeObjects o;
  o.links(0, {10, 10, 10, 10, 10, 10, 10}, false);
  o.memory(0, 5, 5);
  auto work = zeroRecord<S_BUZ>();
  ASSERT_TRUE(o.compute(*work).publish);
  EXPECT_EQ(linksOf(work->entry[0]), (std::array<std::uint8_t, 7>{}));
  EXPECT_EQ(work->entry[0].mc0, 5);
}

// Chips with memory figures alone are enough to publish. With ids from 100 upwards, the last one
// kept sits at index kBuzMaxEntries - 1 and the two after it are counted as dropped.
TEST(Buz, ChipsBeyondTheRecordsRoomAreDropped) {
  HandMadeObjects o;
  for (std::uint32_t id = 0; id < kBuzMaxEntries + 2; ++id) o.memory(100 + id, 1, 1);
  auto work = zeroRecord<S_BUZ>();
  const PassOutcome outcome = o.compute(*work);
  ASSERT_TRUE(outcome.publish);
  EXPECT_EQ(work->head.count.load(), kBuzMaxEntries);
  EXPECT_EQ(work->entry[kBuzMaxEntries - 1].chipId.load(), 100 + kBuzMaxEntries - 1);
  EXPECT_EQ(outcome.dropped, 2u);
  EXPECT_EQ(outcome.firstDroppedId, 100 + kBuzMaxEntries);
}

TEST(Buz, AnswerAndDump) {
  HandMadeObjects o;
  o.links(3, {10, 20, 30, 40, 50, 60, 70});
  o.memory(3, 25, 26);
  // GX0 inbound is 10 + 10 = 20 %, or 1600 MB/s of the default 8e9, and GX1 inbound 5 %, or 400.
  // Outbound gives 20 % and 1 %, or 1600 and 80. These are the pairs in the dump's line below.
  o.io(3, {10, 10, 20, 0}, {0, 5, 0, 1});
  o.memory(4, -1, -1);  // nothing to show: not dumped
  auto work = zeroRecord<S_BUZ>();
  ASSERT_TRUE(o.compute(*work).publish);
  work->head.timestamp.store(0xABC);
  test::CaptureFile trace;
  FILE* saved = traceFile;
  traceFile = trace.file();
  dump_buz(*work);
  // Put back before the checks, since trace closes its file when the test ends.
  traceFile = saved;
  EXPECT_NE(trace.text().find("dump_buz2- timestamp: 0000000000000ABC\n"
                              "dump_buz2- 03  PB:A 10 B 20 C 30 W 40 X 50 Y 60 Z 70  GX I0: 20/1600 I1:  5/400 "
                              "O0: 20/1600 O1:  1/80  MC0: 25 MC1: 26 \n"),
            std::string::npos)
      << trace.text();
  EXPECT_EQ(trace.text().find("dump_buz2- 04"), std::string::npos);

  // Unlike the dump, the answer keeps chip 4, which has nothing to show: 16 + 2 * 160 = 336 bytes.
  // Only a record without entries answers 0.
  EXPECT_EQ(buzAnswer(reinterpret_cast<std::byte*>(work.get())), 16u + 2 * 160u);
  EXPECT_EQ(work->head.length.load(), 336u);
  auto empty = zeroRecord<S_BUZ>();
  EXPECT_EQ(buzAnswer(reinterpret_cast<std::byte*>(empty.get())), 0u);
}

// Runs whole passes of a BuzSampler against a simulated machine. A test picks the machine with
// use(), creates the sampler, and pauses before each pass so that there is traffic to measure. The
// results are read from the sample store, which is allocated after the base fixture is up and
// freed before it goes down.
class BuzPassTest : public HvLogTest {
 protected:
  void SetUp() override {
    HvLogTest::SetUp();
    ASSERT_TRUE(allocateSampleStore());
  }
  void TearDown() override {
    freeSampleStore();
    HvLogTest::TearDown();
  }
  // Lets the machine's counters move on.
  static void shortPause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  // Views the published record in place, so a reference taken from it shows the next publication
  // too and must not outlive the store.
  static const S_BUZ& store() { return *reinterpret_cast<const S_BUZ*>(g_buz); }

  // Counts the lines that contain the text, not its occurrences within a line.
  int logCount(const std::string& text) const {
    int n = 0;
    for (const std::string& line : log()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(BuzPassTest, TheFirstPassPublishesTheSimulatedTraffic) {
  use(busMachine(4));
  BuzSampler sampler;
  WorkRecord work(kBuzSize);
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  const S_BUZ& s = store();
  ASSERT_EQ(s.head.count.load(), 4u);
  EXPECT_NE(s.head.timestamp.load(), 0u);
  const S_BUZ_ENTRY& chip0 = s.entry[0];
  EXPECT_EQ(chip0.chipId.load(), 0u);
  EXPECT_EQ(chip0.linkA, 100);
  EXPECT_EQ(chip0.linkB, 99);
  EXPECT_GT(chip0.linkC, 0);
  // Links to other nodes are not there; memory and I/O controllers run.
  EXPECT_EQ(chip0.linkW, 0);
  EXPECT_GT(chip0.mc0, 0);
  EXPECT_GT(chip0.gxIn0, 0);
  // 80 MB/s per percent of 8 GB/s, of the share before it was rounded.
  EXPECT_NEAR(chip0.gxIn0Bandwidth.load(), chip0.gxIn0 * 80, 40);
  // Chip 1 lacks parts that chip 0 has: no C link, no second memory controller and no running GX0.
  // Zeros here show that chip 0's figures did not leak into its entry.
  const S_BUZ_ENTRY& chip1 = s.entry[1];
  EXPECT_EQ(chip1.chipId.load(), 1u);
  EXPECT_GT(chip1.linkA, 0);
  EXPECT_EQ(chip1.linkC, 0);
  EXPECT_GT(chip1.mc0, 0);
  EXPECT_EQ(chip1.mc1, 0);
  EXPECT_EQ(chip1.gxIn0, 0);
  EXPECT_EQ(chip1.gxOut0Bandwidth.load(), 0);
  EXPECT_EQ(s.entry[2].chipId.load(), 2u);
  EXPECT_EQ(log().size(), 0u);
}

TEST_F(BuzPassTest, AChipAddedBetweenPassesStopsOnePublication) {
  use(busMachine(4));
  BuzSampler sampler;
  WorkRecord work(kBuzSize);
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  // Kept so that the refused pass can be shown to leave the earlier record in the store untouched.
  const std::uint64_t stamp = store().head.timestamp.load();
  use(busMachine(5));
  shortPause();
  EXPECT_FALSE(sampler.pass(work.get()));
  EXPECT_EQ(store().head.timestamp.load(), stamp);
  // The fifth chip appears in all three objects, and each must report its own failure exactly once
  // rather than the pass stopping at the first.
  for (const char* object : {"Fabricon", "I/O Controller", "Memory Controller"}) {
    EXPECT_EQ(logCount(std::string("Warning - morvek- Error polling the ") + object +
                       " object. rc=0000000000000001 msg=. [morvek]"),
              1)
        << object;
  }
  shortPause();
  // The refused pass has left the five-chip reading as the base, so the next pass has matching
  // readings and publishes all five.
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(store().head.count.load(), 5u);
}

TEST_F(BuzPassTest, CountersThatGoBackwardsAreReportedOnce) {
  // The second and the fourth ABC reading read half the counters: the first
  // two passes each find them going backwards.
  use(busMachine(4, R"(,"faults":[{"kind":"backwards","request":80,"skip":1,"times":1},
                                  {"kind":"backwards","request":80,"skip":3,"times":1}])"));
  BuzSampler sampler;
  WorkRecord work(kBuzSize);
  shortPause();
  EXPECT_FALSE(sampler.pass(work.get()));
  shortPause();
  EXPECT_FALSE(sampler.pass(work.get()));
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(store().head.count.load(), 4u);
  EXPECT_EQ(store().entry[0].linkA, 100);
  // The failed poll is warned of in both passes, while the detailed line about the counter,
  // checked next, is written only the first time.
  EXPECT_EQ(logCount("Warning - morvek- Error polling the Fabricon object. rc=0000000000000001 msg=. [morvek]"), 2);
  EXPECT_EQ(logCount(" - pdAbcwxyzPoll- Assert! ABC chip [0x0000] prior total cycle count ["), 1);
  // The fault is confined to the link object, so the I/O object polled in the same passes reports
  // nothing.
  EXPECT_EQ(logCount("Error polling the I/O Controller"), 0);
}

TEST_F(BuzPassTest, AMemoryObjectWithAChipFewerSendsItsOwnCount) {
  use(busMachine(4, R"(,"faults":[{"kind":"fewerElements","request":128}])"));
  BuzSampler sampler;
  WorkRecord work(kBuzSize);
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  // Three entries, although the link object still has four chips: the count follows the memory
  // object.
  ASSERT_EQ(store().head.count.load(), 3u);
  EXPECT_EQ(store().entry[1].chipId.load(), 1u);
  // Chip 0 has traffic on its C link and chip 1 has none, so a 0 here shows the links were matched
  // by chip.
  EXPECT_EQ(store().entry[1].linkC, 0);  // chip 1's own links
  EXPECT_GT(store().entry[1].linkA, 0);
}

}  // namespace
}  // namespace ombrix::test
