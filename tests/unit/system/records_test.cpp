/*
 * Feeds hand-made topology data, a temporary serial number file and raw hypervisor answers to the
 * functions that fill fixed-capacity records, then reads the results back. Inputs that exceed a
 * record's capacity must keep the leading entries and report the cut, through a return value, a
 * count structure or a logged warning. The element helpers write answer bytes at fixed offsets, so
 * those offsets and the expected record lengths have to change together with the layouts. Most
 * tests walk a table of cases and name the current one with a scoped trace.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/system/affinity.h"
#include "agent/system/sys_info.h"
#include "tests/unit/system/system_test_util.h"

namespace ombrix::test {
namespace {

class Records : public SystemTest {};

TEST_F(Records, SystemInformationKeepsWhatTheRecordHolds) {
  // The record holds 32 chips and 256 cores. Going over either limit alone sets the result: 33
  // chips with 10 cores is truncated although the cores fit.
  const struct {
    std::uint32_t chips, cores, keptChips, keptCores;
    bool truncated;
  } cases[] = {{2, 24, 2, 24, false}, {32, 256, 32, 256, false}, {40, 300, 32, 256, true}, {33, 10, 32, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chips << "/" << c.cores);
    std::vector<PD_TOPO_CHIP> chips(c.chips);
    std::vector<PD_TOPO_CORE> cores(c.cores);
    for (std::uint32_t i = 0; i < c.chips; ++i) chips[i] = PD_TOPO_CHIP{.hwChipId = i, .hwNodeId = i / 8,
                                                                          .linkFlags = kTopoMc0 | kTopoPhb0,
                                                                          .abcBusWidth = 8};
    for (std::uint32_t i = 0; i < c.cores; ++i) cores[i] = PD_TOPO_CORE{.hwProcId = 1000 + i, .state = 4};
    PD_TOPO topo{};
    topo.chipCount = c.chips;
    topo.coreCount = c.cores;
    topo.nodeCount = 5;
    topo.threadsPerCore = 6;
    topo.mode = 'P';
    topo.chips = chips.data();
    topo.cores = cores.data();
    auto record = std::make_unique<S_SYSINFO>();
    EXPECT_EQ(buildSysInfo(topo, *record), c.truncated);
    EXPECT_EQ(record->header.nchips.load(), c.keptChips);
    EXPECT_EQ(record->header.ncores.load(), c.keptCores);
    // Threads are counted for kept cores only: 300 cores at 6 threads give 6 * 256 = 1536, not
    // 1800.
    EXPECT_EQ(record->header.npcpus.load(), 6 * c.keptCores);
    EXPECT_EQ(record->header.nnodes.load(), 5u);
    // Looking at the last kept slot shows that the leading entries survive in order: of 40 chips,
    // slot 31 must hold chip 31.
    const S_SYSINFO_CHIP& last = record->chips[c.keptChips - 1];
    EXPECT_EQ(last.physicalId.load(), c.keptChips - 1);
    EXPECT_EQ(last.length.load(), 112u);
    EXPECT_EQ(last.busFlags.load(), kBusMc0 | kBusPhb0);
    EXPECT_EQ(last.abcWidth, 8);
    // The input sets no width but the ABC one, so the others must stay zero.
    EXPECT_EQ(last.gxWidth + last.mcWidth + last.phbWidth, 0);
    EXPECT_EQ(record->cores[c.keptCores - 1].coreId.load(), 1000 + c.keptCores - 1);
    EXPECT_EQ(record->cores[c.keptCores - 1].type.load(), 2u);
  }
  // The wire length grows by 92 bytes per core: 292 + 24 * 92 = 2500.
  EXPECT_EQ(sysInfoWireLength(2, 24), 2500u);
  EXPECT_EQ(sysInfoWireLength(2, 0), 292u);  // where the first core record starts
}

TEST_F(Records, SerialNumberIsTheFirstLineCutTo31Characters) {
  const struct {
    const char* content;  // nullptr: no file
    bool read;
    std::string serial;
  } cases[] = {{"TVX,4A12345", true, "TVX,4A12345"},
               {"first\nsecond\n", true, "first"},
               {"0123456789012345678901234567890123456789", true, "0123456789012345678901234567890"},
               {"", true, ""},
               {nullptr, false, "previous"}};
  const auto path = std::filesystem::path(dir()) / "proc/device-tree/system-id";
  std::filesystem::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    // The file of the previous case must go first, or the case without a file would read it.
    std::filesystem::remove(path);
    if (c.content != nullptr) writeFile(path, c.content);
    // The preset text tells the two empty-looking outcomes apart: an empty file overwrites it with
    // an empty string, a missing file leaves it as it was.
    char serial[32] = "previous";
    EXPECT_EQ(readSerialNumber(serial), c.read);
    EXPECT_EQ(std::string(serial), c.serial);
    EXPECT_EQ(serial[31], '\0');
  }
}

std::string vpElement(std::uint16_t lpar, std::uint16_t vp, std::uint16_t home) {
  // The two coarser home numbers come from integer division: home 100 gives 100 / 8 = 12 and 100 /
  // 64 = 1.
  return Bytes(32).u16(0, lpar).u16(2, vp).u16(16, home).u16(18, home / 8).u16(20, home / 64);
}

TEST_F(Records, VirtualProcessorGroupsFollowRunsOfPartitions) {
  const struct {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> runs;  // partition, virtual processors
    // The length is 16 bytes of header, 48 per group and 32 per virtual processor. Runs of 3 and 1
    // give 16 + 2 * 48 + 4 * 32 = 240. A group ends when the partition number changes, so 1, 2, 1
    // makes three groups, and a group keeps at most 256 processors.
    std::uint32_t numlpars, length, lastGroupVps;
    bool truncated;
  } cases[] = {
      {{{1, 3}, {2, 1}}, 2, 240, 1, false},
      {{{7, 300}}, 1, 16 + 48 + 32 * 256, 256, true},
      {{{1, 1}, {2, 1}, {1, 1}}, 3, 16 + 3 * 80, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::string> elements;
    for (const auto& [lpar, count] : c.runs) {
      for (std::uint16_t v = 0; v < count; ++v) elements.push_back(vpElement(lpar, v, 100 + v));
    }
    ScopedGpci answer;
    holdAnswer(answer.get(), GpciRequest::AffinityByVirtualProc, elements);
    std::vector<std::byte> buffer(kVirtProcInfoBufferSize);
    AffinityCounts counts;
    ASSERT_EQ(buildVirtProcInfo(answer.get(), buffer, counts), 0u);
    const auto& header = *reinterpret_cast<const S_VIRTPROCINFO*>(buffer.data());
    EXPECT_EQ(header.numlpars.load(), c.numlpars);
    EXPECT_EQ(header.length.load(), c.length);
    EXPECT_EQ(counts.truncated, c.truncated);
    const auto& first = *reinterpret_cast<const S_VIRTPROC_LPAR*>(buffer.data() + 16);
    EXPECT_EQ(first.lparId.load(), c.runs[0].first);
    // The first processor entry follows the 16-byte header and the 48-byte head of the first
    // group.
    const auto& vp = *reinterpret_cast<const S_VIRTPROC*>(buffer.data() + 16 + 48);
    EXPECT_EQ(vp.homeProcessor.load(), 100u);
    EXPECT_EQ(vp.type.load(), 15u);
  }
  // 1025 partitions: the first 1024 groups.
  std::vector<std::string> many;
  for (std::uint16_t p = 1; p <= 1025; ++p) many.push_back(vpElement(p, 0, 1));
  ScopedGpci answer;
  holdAnswer(answer.get(), GpciRequest::AffinityByVirtualProc, many);
  std::vector<std::byte> buffer(kVirtProcInfoBufferSize);
  AffinityCounts counts;
  ASSERT_EQ(buildVirtProcInfo(answer.get(), buffer, counts), 0u);
  EXPECT_EQ(reinterpret_cast<const S_VIRTPROCINFO*>(buffer.data())->numlpars.load(), 1024u);
  // The counts report what the answer contained, while the record header reports what was kept.
  EXPECT_EQ(counts.lpars, 1025u);
  EXPECT_TRUE(counts.truncated);
}

std::string domainElement(std::uint16_t chip, std::uint16_t node) {
  return Bytes(48).u16(0, chip).u16(2, node).u32(4, 800).u32(8, 100).u32(12, 200).u32(16, 1024).u32(20, 512)
      .u32(24, 3);
}
std::string partitionElement(std::uint16_t lpar, std::uint16_t entries) {
  // Elements vary in size: a 16-byte head plus 32 bytes per placement, so a partition with none is
  // just the head.
  Bytes head(16 + 32 * entries);
  head.u16(0, lpar).u16(8, 2).u8(10, 3).u8(11, 90).u16(12, entries).u16(14, 32);
  for (std::uint16_t k = 0; k < entries; ++k) head.u16(16 + 32 * k, k).u16(18 + 32 * k, 0).u32(20 + 32 * k, 2)
      .u32(24 + 32 * k, 64);
  return head;
}

TEST_F(Records, MemoryAffinityFromTheHypervisorsAnswers) {
  const struct {
    std::string name;
    std::vector<FakeAnswer> answers;  // domain call, then partition call
    std::int32_t numDomain, numHvmem;
    // Each part adds to the length: 16 for the header, 48 per domain, 32 per partition and 48 per
    // placement. The first case gives 16 + 96 + 128 + 32 + 80 = 352; the second counts 32 of its
    // 33 domains and placements.
    std::uint32_t length;
    std::string warning;
  } cases[] = {
      {"placements and an empty partition",
       {{0, 0, 2, 48, 3, domainElement(0, 0) + domainElement(1, 0)},
        {0, 0, 3, 0, 3, partitionElement(1, 2) + partitionElement(2, 0) + partitionElement(3, 1)}},
       2, 3, 16 + 96 + (32 + 96) + 32 + (32 + 48), ""},
      {"33 domains and 33 placements",
       {{0, 0, 33, 48, 3, [] { std::string s; for (int i = 0; i < 33; ++i) s += domainElement(i, 0); return s; }()},
        {0, 0, 1, 0, 3, partitionElement(9, 33)}},
       32, 1, 16 + 32 * 48 + 32 + 32 * 48,
       "Warning - get_hvmem- The hypervisor reports 33 affinity domains and 1 partitions; only the first 32 domains "
       "and 1 partitions of at most 32 placements each fit in the memory affinity record. [pd_topo]"},
      {"domain request refused",
       {{-4, 0, 0, 0, 3, ""}, {0, 0, 1, 0, 3, partitionElement(1, 1)}},
       0, 0, 0,
       "Warning - morvek- Error on GPCIAFFINITYBYDOMAIN API. rc=FFFFFFFC00000000 msg=Unknown HvRc. [pd_topo]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below count log lines, so each case has to begin without messages left by the one
    // before.
    closeLog();
    std::filesystem::remove(dir() + "/var/log/ombrix.log");
    FakeHypervisor fake{c.answers, {}};
    fake.install();
    std::vector<std::byte> buffer(kHvmemBufferSize);
    get_hvmem(buffer);
    const auto& header = *reinterpret_cast<const S_HVMEM*>(buffer.data());
    EXPECT_EQ(header.num_domain.load(), static_cast<std::uint32_t>(c.numDomain));
    EXPECT_EQ(header.num_hvmem.load(), static_cast<std::uint32_t>(c.numHvmem));
    EXPECT_EQ(header.length.load(), c.length);
    // The refused domain request leaves no partition to inspect, even though its partition answer
    // is valid.
    if (c.numHvmem > 0) {
      // Partitions start after the kept domains, not the reported ones: with 33 reported, the
      // offset is 16 + 48 * 32 = 1552.
      const auto& lpar = *reinterpret_cast<const S_HVMEM_LPAR*>(buffer.data() + 16 + 48 * c.numDomain);
      EXPECT_EQ(lpar.type.load(), 13u);
      EXPECT_EQ(lpar.spread, 3);
      EXPECT_EQ(lpar.score, 90);
    }
    const auto lines = log();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // A fatal check, because the next line indexes the first entry.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}

}  // namespace
}  // namespace ombrix::test
