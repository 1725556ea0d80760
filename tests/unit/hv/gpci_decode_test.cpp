/*
 * Turns raw hypervisor answers into typed elements and checks that bytes which cannot be such
 * elements are refused. A request is first filled by a simulated machine or by a scripted
 * FakeHypervisor answer; the views and walkers then read its buffer, elementCount and usedBytes
 * without another call. Several tests change those fields after the call to reach states the
 * engine did not leave. Refusal shows as kGpciBadAnswer in the decoder's own rc, even where the
 * request itself ended with 0.
 */
#include "agent/hv/gpci_decode.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

TEST(GpciNames, StatesAndSpreads) {
  // The index is the code. Codes 0, 1 and 7 have no name of their own, and any such code must
  // still give a printable string.
  const char* states[] = {"Unknown", "Unknown", "GuardedOff", "Unlicensed", "Shared", "Borrowed", "Dedicated", "Unknown"};
  for (std::uint8_t s = 0; s < 8; ++s) EXPECT_STREQ(gpciProcStateName(s), states[s]) << int(s);
  EXPECT_STREQ(gpciProcStateName(0xFF), "Unknown");
  const char* spreads[] = {"Unknown", "ContainPrimary", "ContainSecondary", "SpreadSecondary", "WhereverFits", "Unknown"};
  for (std::uint8_t s = 0; s < 6; ++s) EXPECT_STREQ(gpciSpreadName(s), spreads[s]) << int(s);
}

TEST(GpciNames, BusWidths) {
  EXPECT_EQ(abcBusWidthBytes(0), 8u);
  // Only the two bits of 0x03000000 are clear here. Either of them alone halves the width to 4, as
  // the next two lines show.
  EXPECT_EQ(abcBusWidthBytes(0xFCFFFFFF), 8u);  // every other flag set
  EXPECT_EQ(abcBusWidthBytes(0x01000000), 4u);
  EXPECT_EQ(abcBusWidthBytes(0x02000000), 4u);
  // The same idea one byte lower: the bits left clear are those of 0x00030000.
  EXPECT_EQ(wxyzBusWidthBytes(0xFFFCFFFF), 8u);
  EXPECT_EQ(wxyzBusWidthBytes(0x00010000), 4u);
}

class GpciDecode : public HvTest {
 protected:
  ScopedGpci request;
};

TEST_F(GpciDecode, FixedElementsOfASimulatedAnswer) {
  use(smallMachine("quenby", R"(,"frequencyMHz":{"nominal":4200,"current":4300})"));
  ASSERT_EQ(gpciProcessorFrequency(request.get()), 0u);
  const GpciElements<ProcessorFrequencyTypeData> cores(request.get());
  ASSERT_EQ(cores.rc(), 0u);
  ASSERT_EQ(cores.size(), 16u);
  for (std::uint32_t i = 0; i < cores.size(); ++i) {
    EXPECT_EQ(cores[i].physicalProcessorIndex.load(), i);
    EXPECT_EQ(cores[i].nominalFrequency.load(), 4200u);
  }
  // The same bytes are not another request's elements.
  const GpciElements<ProcessorConfigTypeData> wrong(request.get());
  EXPECT_EQ(wrong.rc(), kGpciBadAnswer);
  EXPECT_TRUE(wrong.empty());
}

TEST_F(GpciDecode, ElementsLargerThanTheRecordAreSteppedBySize) {
  FakeHypervisor hv;
  const std::string two = Bytes(40).u32(0, 7).u32(16, 3000).str() + Bytes(40).u32(0, 8).u32(16, 3100).str();
  // The fields are return code, detailed code, element count, element size, version and data. Two
  // elements of 40 bytes are announced for a record of 32.
  hv.answers = {{0, 0, 2, 40, 3, two}};
  hv.install();
  ASSERT_EQ(gpciProcessorFrequency(request.get()), 0u);
  const GpciElements<ProcessorFrequencyTypeData> cores(request.get());
  ASSERT_EQ(cores.size(), 2u);
  // Element 1 starts at byte 40. Stepping by the record's size would read from byte 32, inside
  // element 0.
  EXPECT_EQ(cores[1].physicalProcessorIndex.load(), 8u);
  EXPECT_EQ(cores[1].nominalFrequency.load(), 3100u);
}

TEST_F(GpciDecode, ViewsRefuseBytesThatCannotBeTheirElements) {
  FakeHypervisor hv;
  hv.answers = {{0, 0, 3, 16, 3, Bytes(48)}};
  hv.install();
  // The engine accepts the answer, because 3 * 16 = 48 bytes agree with its header. Only the typed
  // view knows that its record needs 32 bytes.
  ASSERT_EQ(gpciProcessorFrequency(request.get()), 0u);  // three 16-byte elements
  EXPECT_EQ(GpciElements<ProcessorFrequencyTypeData>(request.get()).rc(), kGpciBadAnswer);
  request->elementCount = 2;  // 48 bytes are not two equal elements of 32 or more
  EXPECT_EQ(GpciElements<ProcessorFrequencyTypeData>(request.get()).rc(), kGpciBadAnswer);
  // Bytes without elements contradict each other and are refused. Once usedBytes is 0 too, the
  // same view is a valid empty one.
  request->elementCount = 0;
  EXPECT_EQ(GpciElements<ProcessorFrequencyTypeData>(request.get()).rc(), kGpciBadAnswer);
  request->usedBytes = 0;
  EXPECT_EQ(GpciElements<ProcessorFrequencyTypeData>(request.get()).rc(), 0u);
}

struct Visited {
  std::uint16_t partition;
  std::vector<std::uint16_t> primaryDomains;
};

// Copies the numbers out of the entries, so the result does not depend on the request's buffer.
// The walk's code comes back through rc, which callers preset to 1 so that a 0 must have come from
// the walk.
std::vector<Visited> visitAll(const Gpci& gpci, std::uint64_t& rc) {
  std::vector<Visited> out;
  rc = gpciForEachAffinityByPartition(gpci, [&](const AffinityByPartitionTypeData& head, AffinityDomainEntries entries) {
    Visited v{head.xPartId.load(), {}};
    for (std::uint16_t i = 0; i < entries.size(); ++i) v.primaryDomains.push_back(entries[i].primaryAffinityDomain.load());
    out.push_back(v);
  });
  return out;
}

TEST_F(GpciDecode, AffinityByPartitionOfASimulatedAnswer) {
  use(smallMachine("marloplus"));
  ASSERT_EQ(gpciAffinityByPartition(request.get()), 0u);
  std::uint64_t rc = 1;
  const auto visited = visitAll(request.get(), rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(visited.size(), 3u);
  std::size_t entries = 0;
  for (std::size_t i = 0; i < visited.size(); ++i) {
    EXPECT_EQ(visited[i].partition, i + 1);
    EXPECT_FALSE(visited[i].primaryDomains.empty());
    entries += visited[i].primaryDomains.size();
  }
  // Each of the three partitions has a 16-byte head, followed by 32 bytes for each of its entries.
  EXPECT_EQ(request->usedBytes, 3 * 16 + entries * 32);
}

TEST_F(GpciDecode, AffinityElementWithoutEntriesIsSixteenBytes) {
  // Partition 4's head at byte 0 has an entry count of 0, partition 5's at byte 16 has a count of
  // 1, and its entry with domain 17 starts at byte 32. Byte 10 of the first head holds the spread,
  // 3.
  const std::string data = Bytes(16).u16(0, 4).u16(14, 32).u8(10, 3).str() + Bytes(16).u16(0, 5).u16(12, 1).u16(14, 32).str() +
                           Bytes(32).u16(0, 17).u32(4, 2).str();
  FakeHypervisor hv;
  // The announced size of 16 covers the head alone. Two elements would make 32 bytes, but the
  // entry brings the data to 64.
  hv.answers = {{0, 0, 2, 16, 3, data}};
  hv.install();
  ASSERT_EQ(gpciAffinityByPartition(request.get()), 0u);
  std::uint64_t rc = 1;
  const auto visited = visitAll(request.get(), rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(visited.size(), 2u);
  EXPECT_EQ(visited[0].partition, 4);
  EXPECT_TRUE(visited[0].primaryDomains.empty());
  EXPECT_EQ(visited[1].partition, 5);
  EXPECT_EQ(visited[1].primaryDomains, std::vector<std::uint16_t>{17});
  EXPECT_STREQ(gpciSpreadName(reinterpret_cast<const AffinityByPartitionTypeData*>(request->buffer)->assignedSpread),
               "SpreadSecondary");
}

TEST_F(GpciDecode, AffinityAnswersThatCannotBeWalked) {
  // The first case announces 16-byte entries where the layout needs 32. In the second, the first
  // head claims nine entries, which version 2 does not carry, so the walk must step from head to
  // head by 16 bytes.
  const struct {
    const char* name;
    std::string data;
    std::uint16_t elements;
    std::uint8_t version;
  } cases[] = {
      {"entries shorter than the layout", Bytes(32).u16(0, 1).u16(12, 1).u16(14, 16), 1, 3},
      {"version 2: heads alone", Bytes(48).u16(12, 9).u16(14, 32), 3, 2},
  };
  {
    FakeHypervisor hv;
    hv.answers = {{0, 0, cases[0].elements, 16, cases[0].version, cases[0].data}};
    hv.install();
    // By its own lengths the element is consistent, 16 + 1 * 16 = 32 bytes, so the engine takes it
    // and the later check has to refuse it.
    ASSERT_EQ(gpciAffinityByPartition(request.get()), 0u);
    EXPECT_EQ(gpciCheckAffinityByPartition(request.get()), kGpciBadAnswer);
    // Claims more bytes than were collected.
    request->usedBytes = 24;
    request->elementCount = 1;
    // Puts the entry length right, so that only the total is wrong: 16 + 32 = 48 bytes against the
    // 24 in use.
    storeBe<std::uint16_t>(request->buffer + 14, 32);
    EXPECT_EQ(gpciCheckAffinityByPartition(request.get()), kGpciBadAnswer);
  }
  {
    ScopedGpci heads;
    FakeHypervisor hv;
    hv.answers = {{0, 0, cases[1].elements, 16, cases[1].version, cases[1].data}};
    hv.install();
    ASSERT_EQ(gpciAffinityByPartition(heads.get()), 0u);
    std::uint64_t rc = 1;
    const auto visited = visitAll(heads.get(), rc);
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(visited.size(), 3u);
    EXPECT_TRUE(visited[0].primaryDomains.empty());
  }
}

TEST(GpciDecodeEntries, EmptyEntry) {
  AffinityDomainEntry entry{};
  EXPECT_TRUE(affinityDomainEntryEmpty(entry));
  // Reserved bytes count too: one that is not zero is enough for the entry to be kept.
  entry.rsvd24[7] = 1;
  EXPECT_FALSE(affinityDomainEntryEmpty(entry));
}

}  // namespace
}  // namespace ombrix::test
