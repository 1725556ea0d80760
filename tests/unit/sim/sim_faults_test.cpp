// Faults, the call clock and runtime changes from the machine file, determinism, the device
// protocol's edges and concurrent callers.
#include <cerrno>
#include <thread>

#include "sim/sim_machine.h"
#include "tests/unit/sim/sim_test_util.h"

namespace ombrix::sim::test {
namespace {

class SimFaults : public ::testing::Test {
 protected:
  MachineFile file;
  // The extra text lands between two members of the JSON object, so it must start with its own
  // comma or be empty. The two partitions are why an undisturbed 0x20 request returns two elements
  // below.
  void machineWith(const std::string& faults, const std::string& extra = "") {
    file.write(R"({"generation":"quenby","seed":9,"partitions":[{"id":1,"entitlement":1},{"id":2,"entitlement":1}])" +
               extra + R"(,"faults":[)" + faults + "]}");
  }
};

TEST_F(SimFaults, AnswersAsTheFaultSays) {
  // A fault names its request as a number, a hex string or "any". The one set on 48 leaves request
  // 0x20, which is 32, alone, so that row sees a normal answer. fewerElements leaves one element
  // without a count and none with a count of 5, so the number returned stops at zero.
  const struct {
    const char* fault;
    std::uint32_t type;
    std::uint64_t rc;
    int returned, version, elementSize;
  } cases[] = {
      {R"({"kind":"returnCode","request":32,"code":"0xFFFFFFFC00000004"})", 0x20, hv::ParmInvalidParm4, 0, 6, 48},
      {R"({"kind":"busy","request":"0x10"})", 0x10, hv::BusyGeneric, 0, 6, 48},
      {R"({"kind":"busy","request":"any","code":"0x000026AC0000000A"})", 0x94, hv::LongBusyOrder1msec, 0, 6, 48},
      {R"({"kind":"emptyPartial","request":32})", 0x20, hv::PrivBufferTooSmall, 0, 6, 48},
      {R"({"kind":"oversize","request":32,"count":100,"elementSize":48})", 0x20, hv::Success, 100, 3, 48},
      {R"({"kind":"busy","request":48})", 0x20, hv::Success, 2, 6, 48},
      {R"({"kind":"fewerElements","request":128})", 0x80, hv::Success, 1, 6, 80},
      {R"({"kind":"fewerElements","request":128,"count":5})", 0x80, hv::Success, 0, 6, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    machineWith(c.fault);
    GpciCall call;
    EXPECT_EQ(call.call(c.type, 0), c.rc);
    EXPECT_EQ(call.returned(), c.returned);
    // The version and element size are checked on error rows too, since the answer's header is
    // filled in even when the code is not Success.
    EXPECT_EQ(call.version(), c.version);
    EXPECT_EQ(call.parms().xOutCounterValueElementSize.load(), c.elementSize);
  }
}

TEST_F(SimFaults, SkipAndTimesBoundTheFault) {
  machineWith(R"({"kind":"busy","request":32,"skip":1,"times":2})");
  GpciCall c;
  // skip lets the first call through, times then spends itself on calls two and three, and from
  // the fourth on the machine answers normally.
  const std::uint64_t expected[] = {0, hv::BusyGeneric, hv::BusyGeneric, 0, 0};
  for (std::uint64_t rc : expected) EXPECT_EQ(c.call(0x20, 0), rc);
}

TEST_F(SimFaults, CountersGoBackwardsOnlyUnderTheFault) {
  machineWith(R"({"kind":"backwards","request":32,"skip":2,"times":1})");
  GpciCall c;
  std::uint64_t idle[4];
  // With two calls skipped, the fault hits the third. idle[2] must drop below idle[1], while
  // idle[3] must be back at or above it: the setback does not last. The other comparisons allow
  // equality because two calls may see the same time.
  for (auto& v : idle) {
    ASSERT_EQ(c.call(0x20, 0), 0u);
    v = loadBe<std::uint64_t>(c.data() + 40);
  }
  EXPECT_LE(idle[0], idle[1]);
  EXPECT_LT(idle[2], idle[1]);
  EXPECT_LE(idle[1], idle[3]);
}

TEST_F(SimFaults, TwentyFourBySevenAndCatalogFaults) {
  // Both data faults match the first data call, and the one listed first wins. Once its single use
  // is spent, the second, which has no limit, answers with its code. The catalog fault counts its
  // own calls apart from these.
  machineWith(R"({"kind":"returnCode","request":"24x7catalog","code":"0xFFFFFFF600000400","times":1},
                 {"kind":"emptyPartial","request":"24x7data","times":1},
                 {"kind":"returnCode","request":"24x7data","code":"0x0000000100000600"})");
  std::vector<std::uint8_t> page(kCatalogPageSize);
  EXPECT_EQ(readCatalogPage(page.data(), 0, 0), hv::AuthGeneric);
  EXPECT_EQ(readCatalogPage(page.data(), 0, 0), 0u);
  H24x7Call c;
  c.set(H24x7Domain::PhysicalCore, 0, 64);
  EXPECT_EQ(c.call(), hv::PrivBufferTooSmall);
  EXPECT_EQ(c.head().numResults, 0);
  EXPECT_EQ(c.call(), hv::BusyGeneric);
}

TEST_F(SimFaults, MissingDeviceFailsTheOpen) {
  // The missing device can be stated as a property of the machine or as a fault, and both must
  // look the same to the opener.
  const char* cases[] = {R"({"generation":"quenby","deviceMissing":true})",
                         R"({"generation":"quenby","faults":[{"kind":"deviceMissing"}]})"};
  for (const char* json : cases) {
    file.write(json);
    // Cleared so that ENOENT can come only from the open below.
    errno = 0;
    EXPECT_EQ(simOpenDevice(O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    GpciCall c;
    EXPECT_EQ(c.call(0x10, 0), 0x0000030000000000ULL);  // as the agent combines it
  }
  ::unsetenv("OMBRIX_SIM_MACHINE");
  // With the variable gone, the reload finds no machine described, and the open fails as for a
  // missing device.
  simReload();
  EXPECT_EQ(simOpenDevice(O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimFaults, DeviceTakesOnlyWholeCommandBlocks) {
  file.preset("marlo-small");
  const int fd = simOpenDevice(O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(simIsDeviceFd(fd));
  KEXCMD cmd{};
  cmd.command.store(kKexCmdHcall);
  // A length of 71 is refused with EINVAL, while the same block written at its full size is taken
  // further down.
  EXPECT_EQ(simWriteDevice(fd, &cmd, 71), -1);
  EXPECT_EQ(errno, EINVAL);
  cmd.command.store(9);
  EXPECT_EQ(simWriteDevice(fd, &cmd, sizeof cmd), -1);
  cmd.command.store(kKexCmdHcall);
  cmd.token.store(kTokenPerfCounterInfo);
  EXPECT_EQ(simWriteDevice(fd, &cmd, sizeof cmd), 0);  // no buffer: the call's own code
  // Two results are kept apart: the write returns 0 because the block was accepted, and the call's
  // own failure is in cmd.rc.
  EXPECT_EQ(cmd.rc.load(), static_cast<std::uint64_t>(-3));
  // Forgotten before the close, because the system may give the number to another file as soon as
  // it is free.
  simForgetDevice(fd);
  ::close(fd);
  EXPECT_FALSE(simIsDeviceFd(fd));
}

TEST_F(SimFaults, RewrittenMachineFileChangesTheAnswers) {
  // The object is left open on purpose: each use appends further members and the closing brace.
  // The topology gives 1 x 2 x 4 = 8 cores.
  const std::string base = R"({"generation":"marlo","seed":4,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2},{"id":2,"entitlement":1}])";
  file.write(base + "}");
  const std::uint64_t t0 = 2'000'000'000'000ULL;
  simSetClock(t0);
  const Collected before = collect(0x20);
  const Collected cores = collect(0x10);
  ASSERT_EQ(before.elements.size(), 2u);
  ASSERT_EQ(cores.elements.size(), 8u);

  struct Change {
    const char* json;
    std::uint32_t type;
    std::size_t count;
  };
  // A second "partitions" member replaces the one in base, giving 3. Removing core 33 leaves 8 - 1
  // = 7, which shows that 33 is an id and not a position in the list. Six cores on chip 1 beside
  // four on chip 0 make 10.
  const Change changes[] = {
      {R"(,"partitions":[{"id":1,"mode":"dedicated","entitlement":2},{"id":2,"entitlement":1},{"id":3,"entitlement":0.5,"share":1.4}]})", 0x20, 3},
      {R"(,"cores":{"remove":[33]}})", 0x10, 7},
      {R"(,"chips":[{"id":1,"cores":6}]})", 0x94, 10},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.json);
    // Each change is applied to base again, so the changes do not add up.
    file.write(base + c.json);
    EXPECT_EQ(collect(c.type).elements.size(), c.count);
  }
  // Partition 2 survived every change: its counters carried on.
  simSetClock(t0 + 512'000'000);
  const Collected after = collect(0x20);
  // Compares the five 8-byte counters at offsets 8 to 40 of partition 2, the second element. None
  // may fall, although the machine was reloaded several times in between.
  for (std::size_t off = 8; off < 48; off += 8) {
    EXPECT_GE(loadBe<std::uint64_t>(after.elements[1].data() + off), loadBe<std::uint64_t>(before.elements[1].data() + off)) << off;
  }

  file.write(base + R"(,"cores":{"order":"reverse"}})");
  const Collected reversed = collect(0x10);
  // The word at byte 8 moves with the core, so the first element now matches the last of the eight
  // read earlier. The word at byte 44 is 0 for the element that now comes first.
  EXPECT_EQ(loadBe<std::uint32_t>(reversed.elements[0].data() + 8), loadBe<std::uint32_t>(cores.elements[7].data() + 8));
  EXPECT_EQ(loadBe<std::uint32_t>(reversed.elements[0].data() + 44), 0u);

  file.write(base + R"(,"chips":[{"id":0,"untrainedLinks":["A"],"memoryControllers":[true,false]}]})");
  GpciCall g;
  ASSERT_EQ(g.call(0x50, 0), 0u);
  // An untrained link carries a marker value in place of its idle count, so a reader must test for
  // it before doing arithmetic.
  EXPECT_EQ(loadBe<std::uint64_t>(g.data() + 24), kLinkUntrained);
  ASSERT_EQ(g.call(0x80, 0), 0u);
  const auto* mc = reinterpret_cast<const BusMCLinksByChipTypeData*>(g.data());
  EXPECT_NE(mc->mc[0].totalCycles.load(), 0u);
  EXPECT_EQ(mc->mc[1].totalCycles.load(), 0u);
}

TEST_F(SimFaults, BadMachineFileKeepsThePreviousMachine) {
  file.preset("marlo-small");
  // Written directly rather than through file.write, so that the test makes the reload itself and
  // can look at its result. The temporary stream is destroyed at the end of the statement, which
  // flushes the text before simReload reads it.
  std::ofstream(file.path()) << R"({"generation":"quenby","partitions":[{"id":1,"entitlement":99}]})";
  std::string error;
  EXPECT_EQ(simReload(&error), 0);
  GpciCall c;
  ASSERT_EQ(c.call(0x10, 0xFFFFFFFF), 0u);
  // This is the marlo processor version. A quenby machine reports 0x004B0201, so the refused file
  // has changed nothing.
  EXPECT_EQ(loadBe<std::uint32_t>(c.data() + 32), 0x003F0201u);
  const struct {
    // The message is a fragment to look for in the error text, so that each error names the
    // offending member or value.
    const char* json;
    const char* message;
  } bad[] = {{"[1,2]", "not a JSON object"},
             {R"({"generation":"zeta"})", "generation"},
             {R"({"partitions":[{"id":1,"mode":"odd"}]})", "mode"},
             {R"({"faults":[{"kind":"melt"}]})", "melt"},
             {R"({"partitions":[{"id":1,"entitlement":3,"virtualProcessors":1}]})", "per virtual processor"}};
  for (const auto& b : bad) {
    Machine m;
    EXPECT_EQ(parseMachine(b.json, m, error), 1) << b.json;
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
  }
}

// A fixed seed and time give the same bytes, whenever the file was loaded;
// another seed gives other counts.
TEST_F(SimFaults, TheCallClockMovesWithTheCallsOfItsRequest) {
  const std::string base = R"({"generation":"marlo","seed":4,"topology":{"nodes":1,"chipsPerNode":1,"coresPerChip":2})";
  const auto timebaseOf = [](const Collected& c) {
    // at(0) throws on an empty answer, so the test fails there instead of reading past the end.
    return reinterpret_cast<const ProcessorCorePurrTypeData*>(c.elements.at(0).data())->timebase.load();
  };
  const std::uint64_t start = 1'000'000'000'000ULL;
  // Time moves one step after two 0x94 calls. Two cores fit in one answer, so each reading is one
  // call: readings one and two see start, three and four see one step more, and the fifth sees two
  // steps.
  file.write(base + R"(,"clock":{"start":1000000000000,"step":512000000,"request":"0x94","every":2}})");
  std::vector<Collected> readings;
  for (int k = 0; k < 5; ++k) {
    readings.push_back(collect(0x94));
    collect(0x91);  // other requests see the time of the last reading
  }
  const std::uint64_t expected[] = {start, start, start + 512'000'000, start + 512'000'000, start + 1'024'000'000};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(timebaseOf(readings[k]), expected[k]) << k;

  // The counters are those of the same machine at that time.
  file.write(base + "}");
  simSetClock(start + 1'024'000'000);
  // The whole elements are compared, which shows that the counters depend on the time reached and
  // not on how many calls led there.
  EXPECT_EQ(collect(0x94).elements, readings[4].elements);

  // Refused are a start of zero, an interval of zero, an unknown request name and a clock that is
  // not an object.
  for (const char* bad : {R"({"start":0})", R"({"start":5,"every":0})", R"({"start":5,"request":"nothing"})", "7"}) {
    SCOPED_TRACE(bad);
    Machine m;
    std::string error;
    EXPECT_EQ(parseMachine(base + R"(,"clock":)" + bad + "}", m, error), 1);
    EXPECT_NE(error.find("clock"), std::string::npos) << error;
  }
}

TEST_F(SimFaults, AnswersArePureFunctionsOfSeedAndTime) {
  const std::uint64_t t = 3'000'000'000'000ULL;
  // Loads the machine, fixes the time and joins the bytes of several request types, so a single
  // comparison covers them all.
  auto snapshot = [&](const std::string& machine) {
    file.write(machine);
    simSetClock(t);
    std::vector<std::uint8_t> all;
    for (std::uint32_t type : {0x10u, 0x20u, 0x50u, 0x80u, 0x94u, 0xE0u}) {
      for (const auto& e : collect(type).elements) all.insert(all.end(), e.begin(), e.end());
    }
    return all;
  };
  const std::string small = readText(presetPath("marloplus-small"));
  const auto a = snapshot(small);
  simSetClock(t + 1);
  // The clock and the machine are both changed between the snapshots, so state carried over from
  // either would make a and b differ.
  file.write(R"({"generation":"quenby"})");
  const auto b = snapshot(small);
  EXPECT_EQ(a, b);
  std::string reseeded = small;
  // Changes the first "202" in the preset's text, so the seed has to be the first place where
  // these digits occur. If they were missing, replace would throw.
  reseeded.replace(reseeded.find("202"), 3, "203");
  EXPECT_NE(snapshot(reseeded), a);
}

TEST_F(SimFaults, ConcurrentCallersGetWholeAnswers) {
  file.preset("quenby-large");
  const std::uint64_t before = simCallCount();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even threads read the longer list and odd ones the shorter, so a mix-up between
        // simultaneous answers would show as a wrong element count.
        const std::uint32_t type = t % 2 == 0 ? 0xE0 : 0x10;
        if (collect(type).elements.size() != (type == 0xE0 ? 1024u : 256u)) ++bad;
        H24x7Call c;
        c.set(H24x7Domain::PhysicalCore, 0, 64);
        // The data of 256 cores does not fit in one answer, so the partial code is the right one
        // here.
        if (c.call() != hv::PrivBufferTooSmall) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Four threads read 0xE0 lists at 21 calls each and four read 0x10 lists at 4 calls: 4 x 20 x 21
  // + 4 x 20 x 4 = 2000. The 160 24x7 calls bring it to 2160. An exact match shows that no call
  // was lost from the count.
  EXPECT_EQ(simCallCount() - before, 8u * 20u * (4u * 1u + 21u) / 2u + 8u * 20u);
}

}  // namespace
}  // namespace ombrix::sim::test
