// The performance-counter-information call as the agent's engine drives it.
#include <algorithm>
#include <set>

#include "tests/support/temp_root.h"
#include "tests/unit/sim/sim_test_util.h"

namespace ombrix::sim::test {
namespace {

// The machine belongs to the fixture and each test loads its own, so tests do not depend on the
// order they run in.
class SimGpci : public ::testing::Test {
 protected:
  MachineFile file;
};

struct ContinuationCase {
  std::uint32_t type;
  std::size_t expected;  // elements on the large machine
};

// Every fixed-length type on the largest machine: whole elements only, each
// further call starting after the last index received, indexes ascending.
TEST_F(SimGpci, ContinuesEveryTypeAcrossCallsByIndex) {
  file.preset("marlo-large");
  // The counts follow what a type is indexed by on this machine: 256 for cores, 1024 for
  // partitions and 32 for chips.
  const ContinuationCase cases[] = {
      {0x10, 256}, {0x20, 1024}, {0x30, 1024}, {0x50, 32}, {0x60, 32}, {0x70, 32}, {0x80, 32},
      {0x90, 256}, {0x91, 256},  {0x94, 256},  {0xB0, 32}, {0xD0, 32}, {0xE0, 1024}, {0x100, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const GpciRequestInfo* info = gpciRequestInfo(c.type);
    const Collected got = collect(c.type);
    EXPECT_EQ(got.rc, hv::Success);
    ASSERT_EQ(got.elements.size(), c.expected);
    // Integer division drops the part of the data area that cannot hold a whole element. If 84
    // fitted, 256 elements would take (256 + 83) / 84 = 4 calls.
    const std::size_t perCall = kHcallDataAreaSize / info->elementLength;
    EXPECT_EQ(got.calls, static_cast<int>((c.expected + perCall - 1) / perCall));
    // The last call is left out because it may carry fewer elements. Writing the bound as i + 1
    // also keeps it from wrapping when there were no calls.
    for (std::size_t i = 0; i + 1 < got.perCall.size(); ++i) EXPECT_EQ(got.perCall[i], perCall);
    for (std::size_t i = 1; i < got.elements.size(); ++i) {
      // Strictly ascending indexes rule out both an element sent twice and one sent out of order.
      // Where the index lies depends on the type, so it is read through info.
      EXPECT_LT(gpciLoadIndex(got.elements[i - 1].data(), info->index), gpciLoadIndex(got.elements[i].data(), info->index));
    }
  }
}

TEST_F(SimGpci, StartIndexSelectsTheFirstElementAtOrAfterIt) {
  file.preset("quenby-small");
  GpciCall c;
  // A start in a gap moves up to the next element, as 0xD0 from 2 gives 8, and a start past the
  // end gives none. 0x10000 and 0x10006 must not be cut to 16 bits, or they would select 0 and 6.
  // All ones gives the first element in both rows that use it.
  const struct {
    std::uint32_t type, start;
    std::uint64_t firstIndex;  // ~0: no element
  } cases[] = {
      {0x20, 0, 1}, {0x20, 3, 3}, {0x20, 0xFFFFFFFF, 1}, {0x20, 7, ~0ULL}, {0x20, 0x10000, ~0ULL},
      {0x10, 0xFFFFFFFF, 0}, {0x10, 5, 5}, {0xD0, 2, 8}, {0xE0, 6, 6}, {0x100, 0x10006, ~0ULL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.type << " from " << k.start);
    // A start beyond the last element is still a success, so a caller has to look at the count as
    // well as the code.
    ASSERT_EQ(c.call(k.type, k.start), hv::Success);
    if (k.firstIndex == ~0ULL) {
      EXPECT_EQ(c.returned(), 0);
    } else {
      ASSERT_GT(c.returned(), 0);
      EXPECT_EQ(gpciLoadIndex(c.data(), gpciRequestInfo(k.type)->index), k.firstIndex);
    }
  }
}

// A process in a root laid out for partition N is that partition: the start
// index all ones asks for its own timebase-by-partition element, which it
// may read even without the authority for system-wide data.
TEST_F(SimGpci, APartitionReadsItsOwnTimebaseByPartition) {
  const std::string partitions = R"("partitions":[{"id":1},{"id":3,"entitlement":0.5},{"id":4}])";
  const std::string unauthorised = R"({"generation":"quenby","allowedPerfData":false,)" + partitions + "}";
  const std::string authorised = R"({"generation":"quenby",)" + partitions + "}";
  // Row by row: partition 3 reads its own element even without authority but is refused the whole
  // list, unless authorised. Partition 99 is not on this machine, so its own read succeeds with no
  // element. Without a partition configuration there is no own element to grant, and both calls
  // are refused. The json members are references, so the strings above must outlive the table.
  const struct {
    const char* lparcfg;
    const std::string& json;
    std::uint64_t ownRc;
    int ownElements;
    std::uint64_t allRc;
  } cases[] = {
      {"partition_id=3\n", unauthorised, hv::Success, 1, hv::Privilege},
      {"partition_id=3\n", authorised, hv::Success, 1, hv::Success},
      {"partition_id=99\n", unauthorised, hv::Success, 0, hv::Privilege},
      {nullptr, unauthorised, hv::Privilege, 0, hv::Privilege},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.lparcfg != nullptr ? k.lparcfg : "no partition configuration");
    // The row's position in the table names its directory, so the row without an lparcfg cannot
    // find one left by an earlier row.
    const std::string root = file.dir() + "/root" + std::to_string(&k - cases);
    std::filesystem::create_directories(root + "/proc/ppc64");
    if (k.lparcfg != nullptr) std::ofstream(root + "/proc/ppc64/lparcfg") << "lparcfg 1.9\n" << k.lparcfg;
    const ombrix::test::ScopedEnv inRoot("OMBRIX_ROOT", root);
    file.write(k.json);
    GpciCall c;
    EXPECT_EQ(c.call(0x20, 0xFFFFFFFF), k.ownRc);
    EXPECT_EQ(c.returned(), k.ownElements);
    if (c.returned() == 1) {
      // The element must be that of partition 3 itself and not just the first in the list, which
      // would be partition 1.
      EXPECT_EQ(gpciLoadIndex(c.data(), gpciRequestInfo(0x20)->index), 3u);
    }
    EXPECT_EQ(c.call(0x20, 0), k.allRc);
  }
}

// A partition with more virtual processors than one answer holds: the
// engine asks again for the same partition from the next secondary index.
TEST_F(SimGpci, VirtualProcessorsContinueBySecondaryIndex) {
  // Partition 7 alone has 200 virtual processors, enough to make the first answer end inside its
  // list. Partitions 1 and 9 add 2 and 3, for a total of 205.
  file.write(R"({"generation":"quenby","seed":5,"topology":{"nodes":1,"chipsPerNode":4,"coresPerChip":8},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2},
                  {"id":7,"entitlement":10,"virtualProcessors":200,"share":0.5},
                  {"id":9,"entitlement":1,"virtualProcessors":3}]})");
  const Collected got = collect(0xA0);
  ASSERT_EQ(got.rc, hv::Success);
  ASSERT_EQ(got.elements.size(), 2u + 200u + 3u);
  EXPECT_EQ(got.calls, 2);
  EXPECT_EQ(got.perCall[0], kHcallDataAreaSize / 32);
  std::vector<std::pair<int, int>> keys;
  // The key is the partition at byte 0 followed by the virtual processor at byte 2, the order in
  // which the list is sorted.
  for (const auto& e : got.elements) keys.emplace_back(loadBe<std::uint16_t>(e.data()), loadBe<std::uint16_t>(e.data() + 2));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // A set drops duplicates, so equal sizes show that nothing was repeated where the second call
  // took over.
  EXPECT_EQ(std::set(keys.begin(), keys.end()).size(), keys.size());
  // Positions 0 and 1 belong to partition 1, so partition 7 fills positions 2 to 201 with its
  // processors 0 to 199.
  EXPECT_EQ(keys[2], std::make_pair(7, 0));
  EXPECT_EQ(keys[201], std::make_pair(7, 199));

  GpciCall c;  // asked inside the list of partition 7
  ASSERT_EQ(c.call(0xA0, 7, 150), hv::Success);
  // Processors 150 to 199 of partition 7 make 50, and partition 9 adds its 3. The secondary index
  // applies to the starting partition alone, or partition 9 would have been skipped.
  EXPECT_EQ(c.returned(), 50 + 3);
  EXPECT_EQ(loadBe<std::uint16_t>(c.data() + 2), 150);
}

// Variable-length affinity elements from version 3 on, heads alone up to 2.
TEST_F(SimGpci, AffinityByPartitionLengthsFollowTheVersion) {
  file.preset("quenby-large");
  const Collected v8 = collect(0xB1);
  ASSERT_EQ(v8.rc, hv::Success);
  ASSERT_EQ(v8.elements.size(), 1024u);
  EXPECT_GT(v8.calls, 1);
  std::size_t withTwo = 0;
  for (const auto& e : v8.elements) {
    const auto* h = reinterpret_cast<const AffinityByPartitionTypeData*>(e.data());
    EXPECT_EQ(h->xAffDomainElementSize.load(), 32);
    EXPECT_GE(h->xNumAffDomainElements.load(), 1);
    // An element is a 16-byte head and 32 bytes for each domain, so one with two domains takes 80
    // bytes. A reader has to step by this length and not by a fixed size.
    EXPECT_EQ(e.size(), 16u + 32u * h->xNumAffDomainElements.load());
    withTwo += h->xNumAffDomainElements.load() == 2;
  }
  // Without at least one element of two domains, the test would not have shown that lengths vary.
  EXPECT_GT(withTwo, 0u);
  // Whole elements only: no answer splits one.
  const Collected v2 = collect(0xB1, 2);
  ASSERT_EQ(v2.elements.size(), 1024u);
  // Heads alone fit 254 to a call, so 1024 of them take 1277 / 254 = 5 calls.
  EXPECT_EQ(v2.calls, (1024 + 253) / 254);
  for (const auto& e : v2.elements) EXPECT_EQ(loadBe<std::uint16_t>(e.data() + 12), 0);
}

TEST_F(SimGpci, DataVersionIsTheLowerOfAskedAndInterface) {
  const struct {
    int interfaceVersion, asked, returned;
  } cases[] = {{6, 8, 6}, {6, 3, 3}, {6, 0, 1}, {2, 8, 2}, {9, 8, 8}};
  // Asking for 8 from an interface at 6 gives 6, and asking for 3 gives 3. Asking for 0 is treated
  // as asking for 1. The element size stays at 48 throughout.
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.interfaceVersion << "/" << k.asked);
    file.write(R"({"generation":"quenby","interfaceVersion":)" + std::to_string(k.interfaceVersion) + "}");
    GpciCall c;
    ASSERT_EQ(c.call(0x20, 0, 0, static_cast<std::uint8_t>(k.asked)), hv::Success);
    EXPECT_EQ(c.version(), k.returned);
    EXPECT_EQ(c.parms().xOutCounterValueElementSize.load(), 48);
  }
}

TEST_F(SimGpci, CapabilitiesCarryFlagsAndInterfaceVersion) {
  // Withdrawing the performance data authority clears 0x01000000, and withdrawing the expanded
  // requests clears 0x00400000. Without an explicit interfaceVersion a marlo machine answers 3 and
  // a quenby one 6.
  const struct {
    const char* json;
    std::uint32_t flags;
    int version;
  } cases[] = {
      {R"({"generation":"marlo"})", 0x01C00000, 3},
      {R"({"generation":"quenby","allowedPerfData":false})", 0x00C00000, 6},
      {R"({"generation":"quenby","expandedRequestsValid":false,"interfaceVersion":2})", 0x01800000, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.json);
    file.write(k.json);
    GpciCall c;
    ASSERT_EQ(c.call(0x40, 0xFFFFFFFF), hv::Success);
    EXPECT_EQ(c.returned(), 1);
    EXPECT_EQ(loadBe<std::uint32_t>(c.data()), k.flags);
    EXPECT_EQ(c.version(), k.version);
  }
}

TEST_F(SimGpci, RefusesWhatThePlatformRefuses) {
  file.write(R"({"generation":"quenby","allowedPerfData":false,"expandedRequestsValid":false})");
  GpciCall c;
  EXPECT_EQ(c.call(0x10, 0xFFFFFFFF), hv::Success);  // the processor version stays readable
  EXPECT_EQ(c.call(0x20, 0), hv::Privilege);
  EXPECT_EQ(c.call(0x12, 0), hv::NotAvailableParm);
  // The authority is back and the expanded requests are still off, which separates the two
  // refusals: 0x94 is not available, while 0x80 now answers.
  file.write(R"({"generation":"quenby","expandedRequestsValid":false})");
  EXPECT_EQ(c.call(0x94, 0), hv::NotAvailableParm);
  EXPECT_EQ(c.call(0x80, 0), hv::Success);
  // Its result is not looked at; the call leaves a valid request in the buffer for the next line
  // to alter.
  c.call(0x20, 0);
  c.buffer[0x14] = 1;  // reserved byte
  KEXCMD cmd{};
  cmd.command.store(kKexCmdHcall);
  cmd.token.store(kTokenPerfCounterInfo);
  cmd.length.store(kHcallBufferSize);
  // The block is built by hand and sent straight to the device, so the altered byte goes out as it
  // stands.
  cmd.buffer.store(addressOf(c.buffer));
  // The main code goes in the upper 32 bits and the detail from the answer in the lower 32, giving
  // the combined form that the hv constants use.
  EXPECT_EQ(deviceCommand(cmd) << 32 | c.parms().xOutDetailedRc.load(), hv::ParmRsvdFieldNotZero);
  cmd.token.store(0xF0AA);
  // An unknown token is refused by the main code alone, with no detail to combine.
  EXPECT_EQ(deviceCommand(cmd), static_cast<std::uint64_t>(-2));
}

// What the readers rely on: the PVR in every installed processor, owners
// and states of dedicated cores, untrained links, frequencies.
TEST_F(SimGpci, ElementsDescribeTheMachine) {
  file.preset("quenby-large");
  const Collected procs = collect(0x10);
  ASSERT_EQ(procs.elements.size(), 256u);
  std::size_t dedicated = 0, guarded = 0;
  for (const auto& e : procs.elements) {
    const auto* p = reinterpret_cast<const TimebaseByProcessorTypeData*>(e.data());
    EXPECT_EQ(p->processorVersion.load(), 0x004B0201u);
    dedicated += p->currentState == kProcStateDedicated;
    guarded += p->currentState == kProcStateGuardedOff;
    // Ties the two fields together in both directions: a dedicated core must name an owner, and a
    // core in another state must not.
    EXPECT_EQ(p->currentOwningPart.load() == kNoOwningPartition, p->currentState != kProcStateDedicated);
  }
  // One group of 4 dedicated cores and 15 groups of 2 make 34.
  EXPECT_EQ(dedicated, 4u + 15u * 2u);
  EXPECT_EQ(guarded, 1u);
  const Collected abc = collect(0x50);
  const auto* chip9 = reinterpret_cast<const BusABCLinksByChipTypeData*>(abc.elements[9].data());
  EXPECT_EQ(chip9->hwChipId.load(), 9u);
  EXPECT_EQ(chip9->idleCyclesC.load(), kLinkUntrained);
  // The marker must stay with link C. Link A of the same chip keeps a real idle count, below its
  // total.
  EXPECT_NE(chip9->idleCyclesA.load(), kLinkUntrained);
  EXPECT_LT(chip9->idleCyclesA.load(), chip9->totalLinkCycles.load());
  const Collected freq = collect(0x91);
  for (const auto& e : freq.elements) {
    const auto* f = reinterpret_cast<const ProcessorFrequencyTypeData*>(e.data());
    // Cores reporting a nominal frequency of 0 are passed over, as they have no running speed to
    // compare.
    if (f->nominalFrequency.load() != 0) {
      EXPECT_NEAR(f->currentFrequency.load(), 3900, 80);
    }
  }
}

// Proportions over one interval: entitled cycles at the entitlement,
// dedicated cores at their owner's share, cycles at the core frequency.
TEST_F(SimGpci, CountersAdvanceInPlausibleProportions) {
  file.preset("marlo-small");
  // The interval is 60 x 512,000,000 = 30,720,000,000 ticks. Dividing a counter's growth by it
  // gives a number of processors.
  const std::uint64_t t0 = 1'000'000'000'000ULL, dt = 512'000'000ULL * 60;
  simSetClock(t0);
  const Collected p0 = collect(0x20), c0 = collect(0x94);
  simSetClock(t0 + dt);
  const Collected p1 = collect(0x20), c1 = collect(0x94);
  // Subtracts as integers and converts afterwards, so large counter values do not lose their low
  // digits in a double.
  auto delta = [](const Collected& a, const Collected& b, std::size_t i, std::size_t off) {
    return static_cast<double>(loadBe<std::uint64_t>(b.elements[i].data() + off) - loadBe<std::uint64_t>(a.elements[i].data() + off));
  };
  // Partition 2: entitlement 1.5 at share 0.8, all of it within its
  // entitlement; partition 3 (entitlement 2 at share 1.3) runs beyond it.
  EXPECT_NEAR(delta(p0, p1, 1, 8) / dt, 1.5, 1e-6);
  EXPECT_NEAR(delta(p0, p1, 1, 16) / dt, 1.5 * 0.8, 0.15);
  // What partition 2 used, about 1.2, and what it left idle, about 0.3, must add up to its
  // entitlement of 1.5. The sum is held to a much tighter bound than the parts, which may vary.
  EXPECT_NEAR((delta(p0, p1, 1, 16) + delta(p0, p1, 1, 40)) / dt, 1.5, 1e-6);
  EXPECT_EQ(delta(p0, p1, 1, 24), 0);
  // Entitled use stops at 2.0, and the 0.6 wanted beyond it is counted separately at byte 24.
  EXPECT_NEAR(delta(p0, p1, 2, 16) / dt, 2.0, 1e-6);
  EXPECT_NEAR(delta(p0, p1, 2, 24) / dt, 2.0 * 0.3, 0.15);
  // Core 0 belongs to partition 1 (dedicated, share 0.35).
  EXPECT_NEAR(delta(c0, c1, 0, 24) / dt, 0.35, 0.05);
  EXPECT_EQ(delta(c0, c1, 0, 16), static_cast<double>(dt));
  // Cycles per tick used, times 0.512 GHz for the ticks, gives the frequency: about 7.54 x 0.512 =
  // 3.86.
  const double ghz = delta(c0, c1, 0, 32) / delta(c0, c1, 0, 24) * 0.512;
  EXPECT_NEAR(ghz, 3.86, 0.1);
}

// A steady link is busy at exactly its utilisation, up to all the time; a
// swinging one keeps room above its mean for the swings.
TEST_F(SimGpci, SteadyLinksAreBusyAtExactlyTheirUtilisation) {
  // A and B are steady and C is not, so a single chip shows both kinds. B is set above 1 to reach
  // the upper limit.
  file.write(R"({"generation":"marlo","topology":{"nodes":1,"chipsPerNode":4},
    "chips":[{"id":0,"steadyLinks":["A","B"],"linkUtilisation":{"A":0.996,"B":1.5,"C":0.9}}]})");
  const std::uint64_t t0 = 1'000'000'000'000ULL, dt = 512'000'000ULL;
  simSetClock(t0);
  const Collected a = collect(0x50);
  simSetClock(t0 + dt);
  const Collected b = collect(0x50);
  // Works on the growth between the two readings, with the total at byte 16 and the idle count of
  // the chosen link at off. An idle growth of 2,048,000 in a total of 512,000,000 gives 1 - 0.004
  // = 0.996.
  const auto busy = [&](std::size_t off) {
    const double total = static_cast<double>(loadBe<std::uint64_t>(b.elements[0].data() + 16) -
                                              loadBe<std::uint64_t>(a.elements[0].data() + 16));
    const double idle = static_cast<double>(loadBe<std::uint64_t>(b.elements[0].data() + off) -
                                             loadBe<std::uint64_t>(a.elements[0].data() + off));
    return 1 - idle / total;
  };
  EXPECT_NEAR(busy(24), 0.996, 1e-6);
  // The 1.5 asked for is held at 1: the idle count stands still but does not run backwards.
  EXPECT_NEAR(busy(32), 1.0, 1e-6);
  EXPECT_LT(busy(40), 0.98);  // swinging, at a mean of 0.75
}

}  // namespace
}  // namespace ombrix::sim::test
