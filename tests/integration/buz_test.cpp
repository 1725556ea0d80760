// The bus utilisation sampler in the running agent, through the client
// library: every chip of the Marlo and Marlo+ machines, small and large;
// figures that follow the simulated traffic; a chip added while the agent
// runs; a memory controller answer with a chip fewer; objects that cannot be
// created for a while; no sampler on Quenby.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "client/decode_samplers.h"
#include "protocol/wire_records.h"
#include "tests/integration/sampler_harness.h"
#include "tests/support/bus_machine.h"

namespace ombrix::test {
namespace {

using client::BuzChip;
using client::BuzSample;

std::array<std::uint8_t, 7> linksOf(const BuzChip& c) {
  return {c.linkA, c.linkB, c.linkC, c.linkW, c.linkX, c.linkY, c.linkZ};
}

TEST(Buz, EveryChipOfTheMarloMachinesIsServed) {
  struct Case {
    const char* preset;
    std::uint32_t nodes;
    std::uint32_t chipsPerNode;
  };
  for (const Case& c : {Case{"marlo-small", 1, 2}, Case{"marloplus-small", 2, 2}, Case{"marlo-large", 4, 8},
                        Case{"marloplus-large", 4, 8}}) {
    SCOPED_TRACE(c.preset);
    SamplerAgent s(preset(c.preset));
    ASSERT_TRUE(s.agent().serving());
    auto connection = s.logIn();
    BuzSample buz;
    ASSERT_EQ(waitForSample(*connection, buz, client::queryBuz), 0);
    ASSERT_EQ(buz.chips.size(), c.nodes * c.chipsPerNode);
    EXPECT_NE(buz.timestamp, 0u);
    for (std::uint32_t i = 0; i < buz.chips.size(); ++i) {
      const BuzChip& chip = buz.chips[i];
      SCOPED_TRACE(chip.chipId);
      EXPECT_EQ(chip.chipId, i / c.chipsPerNode * 8 + i % c.chipsPerNode);
      // Links to the next chips of the node and to the other nodes, each
      // busy 5 to 45 % give or take its swings; chip 9 of the large
      // machines has link C untrained.
      const auto links = linksOf(chip);
      for (std::uint32_t l = 0; l < 7; ++l) {
        const bool trained = l < 3 ? l < std::min(3u, c.chipsPerNode - 1) : l - 3 < std::min(4u, c.nodes - 1);
        const bool untrained = !trained || (chip.chipId == 9 && l == 2);
        if (untrained) {
          EXPECT_EQ(links[l], 0) << "ABCWXYZ"[l];
        } else {
          EXPECT_GE(links[l], 3) << "ABCWXYZ"[l];
          EXPECT_LE(links[l], 60) << "ABCWXYZ"[l];
        }
      }
      EXPECT_GT(chip.mc0, 0);
      EXPECT_GT(chip.mc1, 0);
      EXPECT_GT(chip.gxIn0, 0);
      EXPECT_GT(chip.gxOut0Bandwidth, 0);
      // GX1 exists on every second chip.
      EXPECT_EQ(chip.gxIn1 > 0, i % 2 == 0);
    }
    EXPECT_FALSE(s.agent().logHas("Error polling"));
    EXPECT_FALSE(s.agent().logHas("not recorded"));
  }
}

TEST(Buz, FiguresFollowTheSimulatedTraffic) {
  SamplerAgent s(busMachine(4), {"-debug", "buz"});
  ASSERT_TRUE(s.agent().serving());
  auto connection = s.logIn();
  BuzSample buz;
  ASSERT_EQ(waitForSample(*connection, buz, client::queryBuz), 0);
  ASSERT_EQ(buz.chips.size(), 4u);
  const BuzChip& chip0 = buz.chips[0];
  EXPECT_EQ(chip0.linkA, 100);
  EXPECT_EQ(chip0.linkB, 99);
  EXPECT_GT(chip0.linkC, 0);
  const BuzChip& chip1 = buz.chips[1];
  EXPECT_EQ(chip1.linkC, 0);
  EXPECT_GT(chip1.linkA, 0);
  EXPECT_EQ(chip1.mc1, 0);
  EXPECT_GT(chip1.mc0, 0);
  EXPECT_EQ(chip1.gxIn0, 0);
  EXPECT_EQ(chip1.gxOut0, 0);
  EXPECT_EQ(chip1.gxIn0Bandwidth, 0);
  EXPECT_GT(chip1.gxIn1, 0);
  // 8 GB/s: 80 MB/s per percent, of the share before it was rounded.
  EXPECT_NEAR(chip1.gxIn1Bandwidth, chip1.gxIn1 * 80, 40);
  EXPECT_TRUE(s.agent().agent().waitForTrace("dump_buz2- 00  PB:A100 B 99"));
  EXPECT_TRUE(s.agent().agent().waitForTrace("debug- thread_buz- bus data copied\n"));
}

TEST(Buz, AChipAddedWhileTheAgentRunsIsServedAfterOnePass) {
  SamplerAgent s(busMachine(3), {"-debug", "buz"});
  ASSERT_TRUE(s.agent().serving());
  auto connection = s.logIn();
  BuzSample buz;
  ASSERT_EQ(waitForSample(*connection, buz, client::queryBuz), 0);
  ASSERT_EQ(buz.chips.size(), 3u);

  s.change(busMachine(4));
  const auto four = [](const BuzSample& b) { return b.chips.size() == 4; };
  ASSERT_EQ(waitForSample<BuzSample>(*connection, buz, client::queryBuz, four), 0);
  EXPECT_EQ(buz.chips[3].chipId, 3u);
  EXPECT_EQ(buz.chips[0].linkA, 100);
  for (const char* object : {"Fabricon", "I/O Controller", "Memory Controller"}) {
    EXPECT_TRUE(s.agent().logHas(std::string("Warning - morvek- Error polling the ") + object +
                                 " object. rc=0000000000000001 msg=."))
        << object;
  }
  const std::string trace = s.agent().agent().trace();
  for (const char* changed : {"PdAbcwxyz", "PdIo", "PdMc"}) {
    EXPECT_NE(trace.find(std::string("debug- morvek - chip count changed for ") + changed + " data.\n"),
              std::string::npos)
        << changed;
  }
  EXPECT_NE(trace.find("debug- pdAbcwxyzPoll- Number of ABC chips changed to 4 from 3"), std::string::npos);
}

TEST(Buz, AMemoryControllerAnswerWithAChipFewerSendsItsCount) {
  SamplerAgent s(busMachine(4, R"(,"faults":[{"kind":"fewerElements","request":128}])"));
  ASSERT_TRUE(s.agent().serving());
  auto connection = s.logIn();
  BuzSample buz;
  ASSERT_EQ(waitForSample(*connection, buz, client::queryBuz), 0);
  ASSERT_EQ(buz.chips.size(), 3u);
  EXPECT_EQ(buz.chips[1].chipId, 1u);
  EXPECT_EQ(buz.chips[1].linkC, 0);  // chip 1's own figures
  EXPECT_EQ(buz.chips[1].mc1, 0);
}

// A bus object that cannot be created from the sampler's start on: the
// agent says so once, answers "no data" for the bus figures and tries again
// on every pass while it serves the rest, and serves the bus figures once
// the fault is gone.
TEST(Buz, AnObjectThatCannotBeCreatedIsSaidOnceAndTriedAgainUntilItCan) {
  const struct {
    const char* fault;
    const char* object;   // in the warning
    const char* creator;  // traced by each try
    const char* why;      // the object's message
  } cases[] = {
      {R"({"kind":"busy","request":"0x50"})", "Fabricon", "pdAbcwxyzNew", "BusyGeneric"},
      // The WXYZ answers list a chip fewer than the ABC ones however often
      // both are fetched again.
      {R"({"kind":"fewerElements","request":"0x60"})", "Fabricon", "pdAbcwxyzNew",
       "rc=[000000000000C020] msg=[pdAbcwxyzPoll- The ABC and WXYZ link data kept listing different numbers of "
       "chips.]"},
      {R"({"kind":"busy","request":"0x80"})", "Memory Controller", "pdMcNew", "BusyGeneric"},
  };
  const std::string machine = preset("marloplus-small");
  for (const auto& f : cases) {
    SCOPED_TRACE(f.fault);
    auto faulty = nlohmann::json::parse(machine);
    faulty["faults"] = nlohmann::json::array({nlohmann::json::parse(f.fault)});
    SamplerAgent s(faulty.dump(), {"-debug", "buz"});
    ASSERT_TRUE(s.agent().serving()) << readFile(s.agent().root().at(kMessageLogPath))
                                     << s.agent().agent().process().stderrText();
    auto connection = s.logIn();
    const std::string creator = std::string("debug- ") + f.creator + "\n";
    const auto tries = [&] {
      const std::string trace = s.agent().agent().trace();
      std::size_t n = 0;
      for (auto at = trace.find(creator); at != std::string::npos; at = trace.find(creator, at + 1)) ++n;
      return n;
    };
    ASSERT_TRUE(waitUntil([&] { return tries() >= 3; }, 30s));

    BuzSample buz;
    std::int32_t rc = 0;
    std::string error;
    ASSERT_EQ(client::queryBuz(*connection, rc, buz, error), 0) << error;
    EXPECT_EQ(rc, kRcNoDataYet);
    client::EcappSample ecapp;
    EXPECT_EQ(waitForSample(*connection, ecapp, client::queryEcapp), 0);
    EXPECT_FALSE(s.agent().agent().process().wait(0ms).has_value());
    const std::string warning = std::string("Warning - morvek- Error creating the ") + f.object + " object. rc=[";
    std::vector<std::string> warnings;
    for (const std::string& line : s.agent().root().logLines()) {
      if (line.find(warning) != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(f.why), std::string::npos) << warnings[0];

    s.change(machine);
    EXPECT_EQ(waitForSample(*connection, buz, client::queryBuz), 0);
    EXPECT_EQ(buz.chips.size(), 4u);
  }
}

TEST(Buz, AQuenbyAgentStartsNoBusSamplerAndHasNoBusData) {
  SamplerAgent s(preset("quenby-small"), {"-debug", "base"});
  ASSERT_TRUE(s.agent().serving());
  ASSERT_TRUE(s.agent().agent().waitForTrace("Background sampling threads started"));
  auto connection = s.logIn();
  client::EcappSample ecapp;
  ASSERT_EQ(waitForSample(*connection, ecapp, client::queryEcapp), 0);
  BuzSample buz;
  std::int32_t rc = 0;
  std::string error;
  ASSERT_EQ(client::queryBuz(*connection, rc, buz, error), 0) << error;
  EXPECT_EQ(rc, kRcNoDataYet);
  EXPECT_EQ(s.agent().agent().trace().find("thread_buz"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::test
