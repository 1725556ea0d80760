// The bus polling objects (fabric links, memory controllers, I/O
// controllers) on hand-made readings: a fake hypervisor answers each request
// type with the elements a test queues, so that every difference, every
// counter that goes backwards and every chip that moves is the test's own.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <vector>

#include "agent/hv/hv_rc_names.h"
#include "agent/pd/pd_abcwxyz.h"
#include "agent/pd/pd_bus_messages.h"
#include "agent/pd/pd_io.h"
#include "agent/pd/pd_mc.h"
#include "device/hv_codes.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

// Drives the three kinds of polling object through their whole life without a hypervisor. The
// fixture hooks the device call: a test queues the elements of each reading, the object's New or
// Poll asks for them by request type, and answer() copies them into the caller's buffer. New takes
// the reading to compare with, and each Poll works out shares from the differences to the last
// good one. A poll returns 0 for a good reading, 1 when the readings cannot be compared and a new
// object is needed, and other codes for failures. Answers must be queued before the call that
// fetches them.
constexpr std::uint64_t U = kLinkUntrained;

// A chip's link counts: the total and the idle count of A to Z.
struct LinkChip {
  std::uint32_t id;
  std::uint64_t total;
  // Positions 0 to 2 are the links A, B and C, positions 3 to 6 are W, X, Y and Z. abcOf and
  // wxyzOf each pick their part by these positions.
  std::array<std::uint64_t, 7> idle;
};

// A memory controller's frames, reads, writes and cycles.
using McCounts = std::array<std::uint64_t, 4>;
// An I/O controller's ten counts in the hypervisor's order: address, data,
// retries, bus and total cycles inbound, then outbound.
using GxCounts = std::array<std::uint64_t, 10>;

class BusObjectTest : public HvLogTest {
 protected:
  void SetUp() override {
    HvLogTest::SetUp();
    // Every device call now ends in answer(), in this process, with the queues of this fixture.
    deviceHooks().fake = [this](KEXCMD& cmd) { answer(cmd); };
  }

  // Queues one answer of the element type: each answers one call, but the
  // last keeps answering until another is queued.
  template <typename T>
  void queue(const std::vector<T>& elements) {
    Answer a;
    a.count = static_cast<std::uint16_t>(elements.size());
    a.size = sizeof(T);
    a.data.assign(reinterpret_cast<const char*>(elements.data()), elements.size() * sizeof(T));
    // The element type alone decides which request the answer belongs to, so a test cannot queue
    // elements under the wrong type.
    push(static_cast<std::uint32_t>(GpciRecordOf<T>::request), a);
  }
  // An answer without elements that carries only the combined code.
  void fail(GpciRequest type, std::uint64_t code) { push(static_cast<std::uint32_t>(type), Answer{code}); }
  int callsOf(GpciRequest type) { return calls_[static_cast<std::uint32_t>(type)]; }

  // Both halves of a chip carry the same chip id and total cycles, as the object fetches them in
  // two calls and has to match them up again.
  static std::vector<BusABCLinksByChipTypeData> abcOf(const std::vector<LinkChip>& chips) {
    std::vector<BusABCLinksByChipTypeData> abc(chips.size());
    for (std::size_t i = 0; i < chips.size(); ++i) {
      abc[i].hwChipId.store(chips[i].id);
      abc[i].totalLinkCycles.store(chips[i].total);
      abc[i].idleCyclesA.store(chips[i].idle[0]);
      abc[i].idleCyclesB.store(chips[i].idle[1]);
      abc[i].idleCyclesC.store(chips[i].idle[2]);
    }
    return abc;
  }
  static std::vector<BusWXYZLinksByChipTypeData> wxyzOf(const std::vector<LinkChip>& chips) {
    std::vector<BusWXYZLinksByChipTypeData> wxyz(chips.size());
    for (std::size_t i = 0; i < chips.size(); ++i) {
      wxyz[i].hwChipId.store(chips[i].id);
      wxyz[i].totalLinkCycles.store(chips[i].total);
      wxyz[i].idleCyclesW.store(chips[i].idle[3]);
      wxyz[i].idleCyclesX.store(chips[i].idle[4]);
      wxyz[i].idleCyclesY.store(chips[i].idle[5]);
      wxyz[i].idleCyclesZ.store(chips[i].idle[6]);
    }
    return wxyz;
  }
  // The ABC and the WXYZ answer of the same chips.
  void links(const std::vector<LinkChip>& chips) {
    // The two answers go into separate queues, so their order here does not matter. Both are
    // needed, because one link reading makes both calls.
    queue(abcOf(chips));
    queue(wxyzOf(chips));
  }

  static BusMCLinksByChipTypeData mcChip(std::uint32_t id, const McCounts& mc0, const McCounts& mc1) {
    BusMCLinksByChipTypeData e{};
    e.hwChipId.store(id);
    for (int k = 0; k < 2; ++k) {
      const McCounts& c = k == 0 ? mc0 : mc1;
      e.mc[k].frames.store(c[0]);
      e.mc[k].reads.store(c[1]);
      e.mc[k].writes.store(c[2]);
      e.mc[k].totalCycles.store(c[3]);
    }
    return e;
  }

  static BusGXLinksByChipTypeData gxChip(std::uint32_t id, const GxCounts& gx0, const GxCounts& gx1) {
    BusGXLinksByChipTypeData e{};
    e.hwChipId.store(id);
    for (int k = 0; k < 2; ++k) {
      // The pointers stand in the order of GxCounts, so count w of a test goes to the word at w.
      // Changing either order alone would silently move counts to the wrong field.
      Be64* words[] = {&e.gx[k].inAddrCycles,  &e.gx[k].inDataCycles,  &e.gx[k].inRetries,     &e.gx[k].inBusCycles,
                       &e.gx[k].inTotalCycles, &e.gx[k].outAddrCycles, &e.gx[k].outDataCycles, &e.gx[k].outRetries,
                       &e.gx[k].outBusCycles,  &e.gx[k].outTotalCycles};
      for (int w = 0; w < 10; ++w) words[w]->store((k == 0 ? gx0 : gx1)[w]);
    }
    return e;
  }

  bool logHas(const std::string& text) const {
    for (const std::string& line : log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Counts the lines that hold the text, not its occurrences within a line.
  int logCount(const std::string& text) const {
    int n = 0;
    for (const std::string& line : log()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  struct Answer {
    std::uint64_t code = 0;  // combined: the return code above the detailed one
    std::string data;
    std::uint16_t count = 0;
    std::uint16_t size = 0;
    // Tells an answer that was already given, and only repeats, from one still waiting for its
    // call.
    bool used = false;
  };

  void push(std::uint32_t type, const Answer& a) {
    std::deque<Answer>& queued = answers_[type];
    // A lone answer that was already given makes room for the new one. One not yet used stays, so
    // a test can queue several in a row and have them given in turn.
    if (queued.size() == 1 && queued.front().used) queued.pop_front();
    queued.push_back(a);
  }

  void answer(KEXCMD& cmd) {
    auto* buffer = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
    auto& parms = *reinterpret_cast<PerformanceDataInfoParms*>(buffer);
    const std::uint32_t type = parms.xInCounterRequest.load();
    // Counted before the queue is looked at, so callsOf() also includes a call that had no answer.
    ++calls_[type];
    std::deque<Answer>& queued = answers_[type];
    // A failed check leaves the function here, with the command not filled in.
    ASSERT_FALSE(queued.empty()) << "no answer for request type " << type;
    queued.front().used = true;
    // A copy, because the next line may remove the queued answer while its data is still needed.
    const Answer a = queued.front();
    if (queued.size() > 1) queued.pop_front();
    // The combined code is split as the real interface does it: the low 32 bits are the detailed
    // code in the buffer, the high 32 bits the return code of the command.
    parms.xOutDetailedRc.store(static_cast<std::uint32_t>(a.code));
    parms.xOutReturnedValues.store(a.count);
    parms.xOutCounterValueElementSize.store(a.size);
    parms.xOutPerfDataVersion = 2;
    // The elements follow directly behind the parameters in the same buffer.
    std::memcpy(buffer + sizeof parms, a.data.data(), a.data.size());
    cmd.rc.store(a.code >> 32);
  }

  std::map<std::uint32_t, std::deque<Answer>> answers_;
  std::map<std::uint32_t, int> calls_;
};

// Two chips; chip 1's link C is not trained.
const std::vector<LinkChip> kLinksFirst = {
    {0, 10000, {5000, 5000, 5000, 5000, 5000, 5000, 5000}},
    {1, 20000, {100, 200, U, 300, 400, 500, 600}},
};
// One period later: chip 0 ran 1000 cycles, chip 1 none.
const std::vector<LinkChip> kLinksSecond = {
    {0, 11000, {5250, 5004, 5006, 6000, 5000, 5500, 5999}},
    {1, 20000, {100, 200, U, 300, 400, 500, 600}},
};

TEST_F(BusObjectTest, LinkUtilisationFollowsTheIdleShareOfTheCycles) {
  links(kLinksFirst);
  PD_ABCWXYZ* o = nullptr;
  ASSERT_EQ(pdAbcwxyzNew(&o, 0), 0u);
  ASSERT_EQ(o->chipCount, 2u);
  EXPECT_STREQ(o->chips[1].eyeCatcher, "PD_ABCWXYZ_CHIP");
  EXPECT_EQ(o->chips[1].chipId, 1u);
  EXPECT_EQ(o->chips[1].trained[2], 0);
  EXPECT_EQ(o->chips[1].trained[3], 1);
  for (const PD_ABCWXYZ_LINK& link : o->chips[0].links) EXPECT_EQ(link.utilisation, 0.0F);  // primed only
  // pdAbcwxyzNew has fetched a reading, but it only serves as the base and does not count as a
  // poll.
  EXPECT_EQ(o->pollCount, 0u);

  links(kLinksSecond);
  ASSERT_EQ(pdAbcwxyzPoll(o), 0u);
  EXPECT_EQ(o->pollCount, 1u);
  const PD_ABCWXYZ_CHIP& chip0 = o->chips[0];
  // Each value is 100 * (1 - idle / 1000). Link B was idle for 4 cycles, giving 99.6; W for all
  // 1000, giving 0; X for none, giving 100; and Z for 999, giving 0.1.
  const float expected[] = {75.0F, 99.6F, 99.4F, 0.0F, 100.0F, 50.0F, 0.1F};
  for (int l = 0; l < kPdLinkCount; ++l) {
    EXPECT_EQ(chip0.links[l].letter, "ABCWXYZ"[l]);
    EXPECT_NEAR(chip0.links[l].utilisation, expected[l], 1e-4) << "ABCWXYZ"[l];
    EXPECT_EQ(chip0.links[l].cycleDelta, 1000u);
  }
  EXPECT_EQ(chip0.links[0].idleDelta, 250u);
  EXPECT_FLOAT_EQ(chip0.links[0].utilisationAvg, 75.0F);
  // No cycles on chip 1: no utilisation; its untrained link never counts.
  for (const PD_ABCWXYZ_LINK& link : o->chips[1].links) EXPECT_EQ(link.utilisation, 0.0F);
  // The marker of an untrained link is not kept as a count. Treated as idle cycles, it would swamp
  // any sum it went into.
  EXPECT_EQ(o->chips[1].links[2].idleCycles, 0u);
  EXPECT_EQ(o->chips[1].links[2].totalCycles, 0u);
  // The machine-wide sums: 250 idle of 1000 cycles on link A.
  EXPECT_EQ(o->links[0].cycleDelta, 1000u);
  // Chip 1 adds nothing to these sums, as none of its counts moved between the two readings.
  EXPECT_EQ(o->links[0].idleDelta, 250u);
  EXPECT_FLOAT_EQ(o->links[0].utilisation, 75.0F);
  // A link counts as present in the machine if one chip has it trained, so chip 1's missing link C
  // does not hide it.
  EXPECT_EQ(o->linkPresent[2], 1);  // chip 0's link C
  EXPECT_EQ(pdAbcwxyzDelete(o), 0u);
}

// A third reading that does not line up with the second: the poll answers 1
// and the object keeps what it had.
TEST_F(BusObjectTest, LinkReadingsThatDoNotLineUpAskForANewObject) {
  // The third reading, followed by what the object must record about it. A null message stands for
  // readings whose chips differ, where no counter is to blame.
  struct Case {
    const char* name;
    std::vector<LinkChip> third;
    const MessageDef* message;
    const char* counter;
    std::uint32_t position;
    std::uint64_t prior;
    std::uint64_t latest;
  };
  const Case cases[] = {
      {"total backwards",
       {{0, 12000, {5500, 5004, 5006, 6000, 5000, 5500, 5999}}, {1, 19000, {100, 200, U, 300, 400, 500, 600}}},
       &msg::kAbcTotalBackwards,
       "ABC",
       1,
       20000,
       19000},
      {"link backwards",
       {{0, 12000, {5500, 5004, 5006, 6000, 5000, 5500, 5990}}, {1, 20000, {100, 200, U, 300, 400, 500, 600}}},
       &msg::kAbcLinkBackwards,
       "WXYZ",
       0,
       5999,
       5990},
      {"chips reordered",
       {{1, 20000, {100, 200, U, 300, 400, 500, 600}}, {0, 12000, {5500, 5004, 5006, 6000, 5000, 5500, 5999}}},
       nullptr,
       nullptr,
       0,
       0,
       0},
      {"a chip fewer", {{0, 12000, {5500, 5004, 5006, 6000, 5000, 5500, 5999}}}, nullptr, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a new object through two good readings, so that the third one is compared
    // with a known state.
    links(kLinksFirst);
    PD_ABCWXYZ* o = nullptr;
    ASSERT_EQ(pdAbcwxyzNew(&o, 0), 0u);
    links(kLinksSecond);
    ASSERT_EQ(pdAbcwxyzPoll(o), 0u);
    links(c.third);
    EXPECT_EQ(pdAbcwxyzPoll(o), 1u);
    // The rejected reading does not count as a poll, and the chips and shares of the second
    // reading stay in place for the caller.
    EXPECT_EQ(o->pollCount, 1u);
    EXPECT_EQ(o->chipCount, 2u);
    EXPECT_FLOAT_EQ(o->chips[0].links[0].utilisation, 75.0F);
    // Only a counter that went backwards leaves a message. For reordered or missing chips the
    // return value 1 is all the caller gets.
    EXPECT_EQ(o->backwards.message, c.message);
    if (c.message != nullptr) {
      EXPECT_STREQ(o->backwards.counter, c.counter);
      EXPECT_STREQ(o->backwards.source, "pd_abcwxyz");
      EXPECT_EQ(o->backwards.position, c.position);
      EXPECT_EQ(o->backwards.prior, c.prior);
      EXPECT_EQ(o->backwards.latest, c.latest);
    }
    EXPECT_EQ(pdAbcwxyzDelete(o), 0u);
  }
}

TEST_F(BusObjectTest, ACounterThatWentBackwardsIsReportedAsAWarning) {
  // The record a poll would leave in the object, filled in by hand. In the log the counts appear
  // in hexadecimal: 20000 is 4E20 and 19000 is 4A38.
  const PdBackwards backwards{&msg::kAbcTotalBackwards, "pd_abcwxyz", "ABC", 1, 20000, 19000};
  pdReportBackwards(backwards);
  EXPECT_TRUE(logHas("Warning - "));
  EXPECT_TRUE(
      logHas(" - pdAbcwxyzPoll- Assert! ABC chip [0x0001] prior total cycle count [0000000000004E20] is "
             "larger than the latest total cycle count [0000000000004A38]."));
}

TEST_F(BusObjectTest, TheTwoLinkReadingsAreFetchedAgainWhileTheirChipsDiffer) {
  // A chip goes between the ABC and the WXYZ call, once.
  const std::vector<LinkChip> three = {kLinksFirst[0], kLinksFirst[1], {2, 5, {1, 1, 1, 1, 1, 1, 1}}};
  // The first round pairs three ABC chips with two WXYZ chips and is thrown away. The second takes
  // the next ABC answer and the repeated WXYZ answer, which now match, so two ABC calls are made.
  queue(abcOf(three));
  queue(abcOf(kLinksFirst));
  queue(wxyzOf(kLinksFirst));
  PD_ABCWXYZ* o = nullptr;
  ASSERT_EQ(pdAbcwxyzNew(&o, 0), 0u);
  EXPECT_EQ(o->chipCount, 2u);
  EXPECT_EQ(callsOf(GpciRequest::BusABCLinksByChip), 2);
  EXPECT_EQ(pdAbcwxyzDelete(o), 0u);
}

TEST_F(BusObjectTest, LinkReadingsThatKeepDifferingFailThePoll) {
  std::vector<BusABCLinksByChipTypeData> abc(2);
  // The other ids stay zero, so ABC reports the chips 0 and 1 while WXYZ reports chip 0 alone, in
  // every round.
  abc[1].hwChipId.store(1);
  queue(abc);
  queue(std::vector<BusWXYZLinksByChipTypeData>(1));
  PD_ABCWXYZ* o = nullptr;
  EXPECT_EQ(pdAbcwxyzNew(&o, 0), 0xC020u);
  // The object is handed out although New failed, because its msg holds the reason. The caller
  // still has to delete it.
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->msg, msg::kAbcChipCountsDiffer.text);
  // Every attempt fetches both halves again. Fetching one half alone could pair counts from
  // different moments.
  EXPECT_EQ(callsOf(GpciRequest::BusABCLinksByChip), kPdFetchAttempts);
  EXPECT_EQ(callsOf(GpciRequest::BusWXYZLinksByChip), kPdFetchAttempts);
  EXPECT_EQ(pdAbcwxyzDelete(o), 0u);
}

TEST_F(BusObjectTest, AFailedFetchKeepsThePreviousReadingToCompareWith) {
  links(kLinksFirst);
  PD_ABCWXYZ* o = nullptr;
  ASSERT_EQ(pdAbcwxyzNew(&o, 0), 0u);
  links(kLinksSecond);
  ASSERT_EQ(pdAbcwxyzPoll(o), 0u);
  // Only the ABC request fails. The code comes back from the poll unchanged and its decoded name
  // goes to msg.
  fail(GpciRequest::BusABCLinksByChip, hv::BusyGeneric);
  EXPECT_EQ(pdAbcwxyzPoll(o), hv::BusyGeneric);
  EXPECT_STREQ(o->msg, decodeHvRc(hv::BusyGeneric));
  // The next reading is compared with the second one.
  links({{0, 11500, {5300, 5004, 5006, 6000, 5000, 5500, 5999}}, kLinksSecond[1]});
  ASSERT_EQ(pdAbcwxyzPoll(o), 0u);
  // 11500 - 11000 = 500 cycles, of which 5300 - 5250 = 50 were idle, which gives 90%. Compared
  // with the first reading it would be 1500 cycles, so the failed fetch has not disturbed the
  // second one.
  EXPECT_EQ(o->chips[0].links[0].cycleDelta, 500u);
  EXPECT_FLOAT_EQ(o->chips[0].links[0].utilisation, 90.0F);
  EXPECT_EQ(pdAbcwxyzDelete(o), 0u);
}

TEST_F(BusObjectTest, MemoryControllerSharesOfTheFrames) {
  // MC1 of chip 0 is not configured in the first reading.
  queue(std::vector{mcChip(0, {1000, 100, 100, 50}, {0, 0, 0, 0}), mcChip(4, {10, 1, 1, 9}, {10, 2, 2, 9})});
  PD_MC* o = nullptr;
  ASSERT_EQ(pdMcNew(&o, 0), 0u);
  ASSERT_EQ(o->chipCount, 2u);
  EXPECT_STREQ(o->chips[0].eyeCatcher, "PD_MC_CHIP");
  EXPECT_STREQ(o->chips[0].controllers[1].eyeCatcher, "PD_MC_STATS 1");
  EXPECT_STREQ(o->chips[0].total->eyeCatcher, "PD_MC_STATS TOC");
  EXPECT_STREQ(o->total->eyeCatcher, "PD_MC_STATS TOT");
  // A controller whose counts are all zero in the first reading is marked inactive for the life of
  // the object, even if it counts later.
  EXPECT_EQ(o->chips[0].controllers[1].active, 0u);

  queue(
      std::vector{mcChip(0, {2000, 400, 200, 90}, {500, 400, 100, 80}), mcChip(4, {1010, 501, 1, 19}, {20, 7, 3, 19})});
  ASSERT_EQ(pdMcPoll(o), 0u);
  const PD_MC_STATS& mc0 = o->chips[0].controllers[0];
  EXPECT_EQ(mc0.framesDelta, 1000u);
  EXPECT_FLOAT_EQ(mc0.framesPct, 100.0F);
  // The shares are parts of the frames counted in the period: 400 - 100 = 300 reads and 200 - 100
  // = 100 writes of 1000 frames, together 40% busy.
  EXPECT_FLOAT_EQ(mc0.readsPct, 30.0F);
  EXPECT_FLOAT_EQ(mc0.writesPct, 10.0F);
  EXPECT_FLOAT_EQ(mc0.busyPct, 40.0F);
  EXPECT_EQ(o->chips[0].controllers[1].busyPct, 0.0F);  // never configured at the start
  EXPECT_FLOAT_EQ(o->chips[1].controllers[0].busyPct, 50.0F);
  // 5 reads and 1 write in 10 frames: small counts weigh as much as large ones, since every
  // controller is measured against its own frames.
  EXPECT_FLOAT_EQ(o->chips[1].controllers[1].busyPct, 60.0F);
  EXPECT_FLOAT_EQ(o->chips[0].total->busyPct, 40.0F);
  // Totals add the shares of the controllers and do not average them, so they can pass 100: 50 +
  // 60 = 110 for chip 4, and 40 + 110 = 150 for the machine.
  EXPECT_FLOAT_EQ(o->chips[1].total->busyPct, 110.0F);
  EXPECT_FLOAT_EQ(o->total->busyPct, 150.0F);
  EXPECT_EQ(log().size(), 0u);

  // The same frames again on chip 0's MC0: a warning, and its shares stay.
  queue(std::vector{mcChip(0, {2000, 400, 200, 99}, {500, 400, 100, 80}),
                    mcChip(4, {1020, 502, 1, 29}, {30, 12, 4, 29})});
  ASSERT_EQ(pdMcPoll(o), 0u);
  // Without new frames there is nothing to divide by, so the shares of the period before remain.
  EXPECT_FLOAT_EQ(o->chips[0].controllers[0].busyPct, 40.0F);
  EXPECT_EQ(logCount("Warning - pdMcPoll- frames delta on chip=0 controller=0 is 0. [pd_mc]"), 1);
  EXPECT_EQ(pdMcDelete(o), 0u);
}

TEST_F(BusObjectTest, ControllerReadingsThatDoNotLineUpAskForANewObject) {
  struct Case {
    // One table covers both kinds of controller, and io picks the object to drive. A null counter
    // makes the third reading swap a chip instead of turning a counter back.
    const char* name;
    bool io;
    const char* counter;  // nullptr: no counter went backwards
  };
  const GxCounts gx{10, 10, 1, 100, 100, 10, 10, 1, 100, 100};
  const GxCounts gxLater{20, 20, 1, 200, 200, 20, 20, 1, 200, 200};
  const GxCounts gxThird{30, 30, 1, 300, 300, 30, 30, 1, 300, 300};
  // Equal to gxThird but for the outbound bus cycles, which fall from 200 to 150. All other counts
  // go on as expected, so only this one can be named.
  const GxCounts gxOutBusBack{30, 30, 1, 300, 300, 30, 30, 1, 150, 300};
  for (const Case& c :
       {Case{"memory: a new chip", false, nullptr}, Case{"memory: reads backwards", false, "MC0 reads"},
        Case{"I/O: a new chip", true, nullptr}, Case{"I/O: bus cycles backwards", true, "GX0 out bus cycles"}}) {
    SCOPED_TRACE(c.name);
    const bool newChip = c.counter == nullptr;
    if (c.io) {
      queue(std::vector{gxChip(0, gx, {}), gxChip(1, gx, gx)});
      PD_IO* o = nullptr;
      ASSERT_EQ(pdIoNew(&o, 0), 0u);
      queue(std::vector{gxChip(0, gxLater, {}), gxChip(1, gxLater, gxLater)});
      ASSERT_EQ(pdIoPoll(o), 0u);
      // One line builds both variants: either chip 7 stands where chip 1 was, or the ids match and
      // chip 0 has the count that went back.
      queue(std::vector{gxChip(0, newChip ? gxThird : gxOutBusBack, {}), gxChip(newChip ? 7 : 1, gxThird, gxThird)});
      EXPECT_EQ(pdIoPoll(o), 1u);
      EXPECT_EQ(o->pollCount, 1u);
      // Two null pointers count as equal for EXPECT_STREQ, so this also checks that no counter is
      // named for a new chip.
      EXPECT_STREQ(o->backwards.counter, c.counter);
      EXPECT_STREQ(o->backwards.source, newChip ? nullptr : "pd_io");
      EXPECT_EQ(pdIoDelete(o), 0u);
    } else {
      queue(std::vector{mcChip(0, {10, 1, 1, 9}, {}), mcChip(1, {10, 1, 1, 9}, {})});
      PD_MC* o = nullptr;
      ASSERT_EQ(pdMcNew(&o, 0), 0u);
      queue(std::vector{mcChip(0, {20, 5, 1, 19}, {}), mcChip(1, {20, 5, 1, 19}, {})});
      ASSERT_EQ(pdMcPoll(o), 0u);
      queue(std::vector{mcChip(0, {30, newChip ? 6u : 4u, 1, 29}, {}), mcChip(newChip ? 7 : 1, {30, 6, 1, 29}, {})});
      EXPECT_EQ(pdMcPoll(o), 1u);
      // The second reading gave 5 - 1 = 4 reads in 10 frames, so 40%. With the new chip, working
      // out chip 0 from the third one would give 1 read in 10 frames, so 10%, and show that a
      // rejected reading had been used.
      EXPECT_FLOAT_EQ(o->chips[0].controllers[0].readsPct, 40.0F);  // as before
      EXPECT_STREQ(o->backwards.counter, c.counter);
      EXPECT_EQ(o->backwards.message, newChip ? nullptr : &msg::kMcCounterBackwards);
      EXPECT_EQ(pdMcDelete(o), 0u);
    }
  }
}

TEST_F(BusObjectTest, IoControllerSharesOfTheBusCycles) {
  // GX1 of chip 0 counts no inbound cycles at the start: it stays inactive
  // even though its outbound counts move.
  queue(std::vector{gxChip(0, {0, 0, 0, 0, 50, 0, 0, 0, 0, 50}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 90})});
  PD_IO* o = nullptr;
  ASSERT_EQ(pdIoNew(&o, 0), 0u);
  // One of the two controllers counts as active: GX0 has 50 inbound total cycles, GX1 has none.
  EXPECT_EQ(o->activeControllers, 1u);
  EXPECT_EQ(o->chips[0].activeControllers, 1u);
  EXPECT_STREQ(o->chips[0].controllers[1].eyeCatcher, "PD_IO_CNTRLR 1");
  // These two names fill their field to the last byte and have no terminating zero. They have to
  // be compared by length, while the shorter ones above can be compared as C strings.
  EXPECT_EQ(std::string(o->chips[0].total->eyeCatcher, kPdEyeCatcherSize), "PD_IO_CNTRLR TOC");
  EXPECT_EQ(std::string(o->total->eyeCatcher, kPdEyeCatcherSize), "PD_IO_CNTRLR TOT");

  queue(std::vector{gxChip(0, {200, 300, 7, 1000, 1050, 100, 100, 0, 500, 550}, {9, 9, 0, 9, 0, 9, 9, 0, 9, 99})});
  ASSERT_EQ(pdIoPoll(o), 0u);
  // This reference is used again after the next poll, so the test relies on polls updating the
  // chips in place.
  const PD_IO_CNTRLR& gx0 = o->chips[0].controllers[0];
  // Address, data and retries are measured against the bus cycles of their own direction: inbound
  // 200, 300 and 7 of 1000, outbound 100 and 100 of 500. The bus share is measured against the
  // total cycles, 1000 of 1050 - 50.
  EXPECT_FLOAT_EQ(gx0.in.addrPct, 20.0F);
  EXPECT_FLOAT_EQ(gx0.in.dataPct, 30.0F);
  EXPECT_FLOAT_EQ(gx0.in.busPct, 100.0F);
  EXPECT_FLOAT_EQ(gx0.in.retriesPct, 0.7F);
  EXPECT_EQ(gx0.in.busCycles, 1000u);
  EXPECT_EQ(gx0.in.retries, 7u);
  EXPECT_FLOAT_EQ(gx0.out.addrPct, 20.0F);
  EXPECT_FLOAT_EQ(gx0.out.dataPct, 20.0F);
  EXPECT_EQ(o->chips[0].controllers[1].in.addrPct, 0.0F);
  EXPECT_EQ(o->chips[0].controllers[1].out.addrPct, 0.0F);
  // GX1 is inactive and adds nothing, so the totals of the chip and of the machine equal the
  // shares of GX0.
  EXPECT_FLOAT_EQ(o->chips[0].total->in.dataPct, 30.0F);
  EXPECT_FLOAT_EQ(o->total->out.addrPct, 20.0F);

  // A period without bus cycles keeps the shares, without a warning.
  queue(std::vector{gxChip(0, {200, 300, 7, 1000, 1100, 100, 100, 0, 500, 600}, {9, 9, 0, 9, 0, 9, 9, 0, 9, 99})});
  ASSERT_EQ(pdIoPoll(o), 0u);
  EXPECT_FLOAT_EQ(gx0.in.addrPct, 20.0F);
  // The bus cycles stand at 1000 in both readings while the total cycles go on, so the difference
  // is 0 and the shares above are not worked out anew.
  EXPECT_EQ(gx0.in.busDelta, 0u);
  EXPECT_EQ(log().size(), 0u);
  EXPECT_EQ(pdIoDelete(o), 0u);
}

TEST_F(BusObjectTest, InvalidObjectsAndModesAreRefused) {
  traceTo(kTraceBuz);
  EXPECT_EQ(pdAbcwxyzPoll(nullptr), 0xC014u);
  EXPECT_EQ(pdAbcwxyzDelete(nullptr), 0xC014u);
  PD_ABCWXYZ* fabric = nullptr;
  EXPECT_EQ(pdAbcwxyzNew(&fabric, 1), 0xC018u);
  EXPECT_EQ(pdMcPoll(nullptr), 0xF016u);
  EXPECT_EQ(pdMcDelete(nullptr), 0xF016u);
  PD_MC* memory = nullptr;
  EXPECT_EQ(pdMcNew(&memory, 2), 0xF018u);
  EXPECT_EQ(pdIoPoll(nullptr), 0xC216u);
  EXPECT_EQ(pdIoDelete(nullptr), 0xC216u);
  PD_IO* io = nullptr;
  EXPECT_EQ(pdIoNew(&io, 1), 0xC21Au);
  // Bad arguments are refused before the hypervisor is asked, so no request of the three types was
  // made up to here.
  EXPECT_EQ(callsOf(GpciRequest::BusABCLinksByChip) + callsOf(GpciRequest::BusMCLinksByChip) +
                callsOf(GpciRequest::BusGXLinksByChip),
            0);

  // A damaged private part: the code, the message, and nothing freed.
  queue(std::vector{mcChip(0, {10, 1, 1, 9}, {})});
  ASSERT_EQ(pdMcNew(&memory, 0), 0u);
  memory->guts->eyeCatcher[0] = '?';
  EXPECT_EQ(pdMcPoll(memory), 0xF016u);
  EXPECT_STREQ(memory->msg, "Object validation error");
  // Delete checks the object as well and frees nothing if the check fails. That is why the test
  // can repair the byte and delete the same object with success.
  EXPECT_EQ(pdMcDelete(memory), 0xF016u);
  memory->guts->eyeCatcher[0] = 'P';
  EXPECT_EQ(pdMcDelete(memory), 0u);

  queue(std::vector{gxChip(0, {}, {})});
  ASSERT_EQ(pdIoNew(&io, 0), 0u);
  io->guts->eyeCatcher[3] = '?';
  EXPECT_EQ(pdIoPoll(io), 0xC216u);
  EXPECT_STREQ(io->msg, "pd io private data corruption- bogus eye-catcher");
  io->guts->eyeCatcher[3] = 'I';
  EXPECT_EQ(pdIoDelete(io), 0u);

  links(kLinksFirst);
  ASSERT_EQ(pdAbcwxyzNew(&fabric, 0), 0u);
  // This time the public eye-catcher is damaged. The fabric object has one code for a null
  // pointer, 0xC014, and another for a corrupted object, 0xC016, where the memory object above
  // gives 0xF016 for both.
  fabric->eyeCatcher[0] = 'Q';
  EXPECT_EQ(pdAbcwxyzPoll(fabric), 0xC016u);
  fabric->eyeCatcher[0] = 'P';
  EXPECT_EQ(pdAbcwxyzDelete(fabric), 0u);

  const std::string text = traced();
  // Checks only that each text occurs somewhere in the trace. Their order and number are left
  // open.
  for (const char* expected : {
           "debug- pdAbcwxyzPoll- Caller passed a NULL 'this' pointer\n",
           "debug- pdAbcwxyzDelete- Caller passed a NULL 'this' pointer\n",
           "debug- pdAbcwxyzPoll- Caller's 'this' pointer appears to be corrupted [QD_ABCWXYZ]\n",
           "debug- pdAbcwxyzNew- Caller passed a bogus modeFlag\n",
           "debug- _validatePdMcObjects- object pointer is NULL\n",
           "debug- pdMcPoll- Caller passed an invalid object pointer\n",
           "debug- _validatePdMcObjects- object guts eye catcher is corrupted\n",
           "debug- _validatePdIoObjects- object guts eye catcher is corrupted\n",
           "debug- pdIoPoll- Caller passed an invalid object pointer\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

TEST_F(BusObjectTest, PollsTraceTheirSetsObjectsAndReadings) {
  links(kLinksFirst);
  PD_ABCWXYZ* o = nullptr;
  ASSERT_EQ(pdAbcwxyzNew(&o, 0), 0u);
  // Switched on after New, so the trace holds only the two polls and the delete.
  traceTo(kTraceBuz);
  links(kLinksSecond);
  ASSERT_EQ(pdAbcwxyzPoll(o), 0u);
  // Chip 0's total falls from 11000 to 9000, so this poll takes the path of a reading that cannot
  // be compared.
  links({{0, 9000, {5250, 5004, 5006, 6000, 5000, 5500, 5999}}, kLinksSecond[1]});
  ASSERT_EQ(pdAbcwxyzPoll(o), 1u);
  EXPECT_EQ(pdAbcwxyzDelete(o), 0u);
  const std::string text = traced();
  // The figures are those of chip 0's link A in the first poll: 1482 - 1388 = FA hexadecimal is
  // 5250 - 5000 = 250 idle cycles, and 2AF8 - 2710 = 3E8 is 11000 - 10000 = 1000 cycles.
  for (const char* expected : {
           "debug- pdAbcwxyzPoll\n",
           "debug- pdAbcwxyzPoll- Using gpci set 1\n",
           "debug- pdAbcwxyzPoll- Using gpci set 2\n",
           "\npdAbcwxyzPoll- PD_ABCWXYZ (input)\n\nPD_ABCWXYZ=\n",
           "\npdAbcwxyzPoll- PD_ABCWXYZ (output)\n",
           "\nchips=\n",
           "debug- latestlink=[0000000000001482] priorlink=[0000000000001388] deltalink=[00000000000000FA]\n",
           "debug- latestcycl=[0000000000002AF8] priorcycl=[0000000000002710] deltacycl=[00000000000003E8]\n",
           "\nPrior GPCI\n",
           "\nLatest GPCI\n",
           "  HW Chip Id ............. 0x00000001\n",
           "  Idle Cycles C .......... 0xFFFFFFFFFFFFFFFF *UNTRAINED*\n",
           "debug- pdAbcwxyzDelete\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace ombrix::test
