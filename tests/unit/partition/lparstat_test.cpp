// The partition configuration record: saturated fields, flags and name from
// the object, and the warning of a reading that fails.
#include "agent/partition/lparstat.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/paths.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

// Turns lparcfg figures into the published partition record, first through lparstatRecord on a
// hand-filled object, then through get_lparstat, which reads the file, fills the record and logs.
// Wide signed 64-bit values are clamped to the record's unsigned 32 bits: 5000000000 becomes
// 0xFFFFFFFF and -4 becomes 0.
TEST(LparstatRecord, WideValuesSaturateInTheRecord) {
  const struct {
    std::int64_t id, capacity;
    std::uint32_t shared, capped;
    std::uint32_t partNum, entCap, flags;
  } cases[] = {
      {7, 150, 1, 0, 7, 150, kLparShared},
      {5000000000, 9000000000, 0, 1, 0xFFFFFFFF, 0xFFFFFFFF, kLparCapped},
      {-4, -1, 1, 1, 0, 0, kLparShared | kLparCapped},
  };
  for (const auto& c : cases) {
    PD_LPARSTAT object{};
    std::snprintf(object.partitionName, sizeof object.partitionName, "%s", "lpar7");
    object.partitionId = c.id;
    object.entitledCapacity = c.capacity;
    object.entitledMemory = 4294967296;
    object.shared = c.shared;
    object.capped = c.capped;
    P_LPARSTAT record{};
    record.reserved4.store(0xABABABAB);
    // The record starts out dirty, so the checks below show that the conversion clears the
    // reserved word and pads the name with NULs up to its last byte, index 127.
    std::memset(record.part_name, 'x', sizeof record.part_name);
    lparstatRecord(object, record);
    EXPECT_EQ(record.reserved4.load(), 0u);
    EXPECT_EQ(record.length.load(), 0u);
    EXPECT_EQ(record.part_num.load(), c.partNum) << c.id;
    EXPECT_EQ(record.ent_cap.load(), c.entCap) << c.capacity;
    EXPECT_EQ(record.flags.load(), c.flags);
    EXPECT_EQ(record.pool_act_cpus.load(), 0u);
    EXPECT_STREQ(record.part_name, "lpar7");
    EXPECT_EQ(record.part_name[127], '\0');
    EXPECT_NE(record.timestamp.load(), 0u);
  }
}

class GetLparstatTest : public PdTest {};

TEST_F(GetLparstatTest, AFailedReadingWarnsAndLeavesTheRecord) {
  P_LPARSTAT record{};
  record.part_num.store(42);
  // No lparcfg file has been written yet, so the reading fails; the 42 stored beforehand must
  // survive it.
  EXPECT_EQ(get_lparstat(&record), kLparstatReadFailed);
  EXPECT_EQ(record.part_num.load(), 42u);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Warning - morvek- Error constructing lparstat object! rc=[000000000000C624]. [morvek]"}));

  file(kLparcfgPath,
       "partition_id=12\ngroup=1\npartition_entitled_capacity=2000\npartition_active_processors=20\n"
       "partition_potential_processors=40\nMinProcs=1\nCapInc=1\nentitled_memory=68719476736\n"
       "shared_processor_mode=0\ncapped=1\n");
  ASSERT_EQ(get_lparstat(&record), 0u);
  EXPECT_EQ(record.part_num.load(), 12u);
  EXPECT_EQ(record.ent_cap.load(), 2000u);
  // Mode 0 with capped=1 sets the capped flag alone; the two flags are independent bits.
  EXPECT_EQ(record.flags.load(), kLparCapped);
  EXPECT_EQ(record.length.load(), 0u);
}

}  // namespace
}  // namespace ombrix::test
