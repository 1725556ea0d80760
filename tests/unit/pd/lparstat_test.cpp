// PD_LPARSTAT: the attribute lookup of every type, and readings of
// partition configuration files, among them one of a partition of more
// memory than 32 bits hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/pd/pd_lparstat.h"
#include "common/paths.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

// Builds the text of a partition configuration file and checks how it is read, first key by key
// through _pdLparstatReadAttribute, then as a whole through pdLparstatNew. The tests vary the text
// by leaving out the capped line, changing a mode or pushing a key beyond the part that is read. A
// reading that fails still hands out an object with the error and whatever was found, so each test
// deletes its object in either case.
std::string lparcfg(const std::string& extra = "", const std::string& capped = "capped=0\n") {
  return "lparcfg 1.9\nserial_number=TVX,4A12345\npartition_id=7\ngroup=32775\nCapInc=1\nMinProcs=1\n"
         "partition_entitled_capacity=150\nentitled_memory=4294967296\nentitled_memory_group_number=32775\n" +
         capped + "partition_active_processors=2\npartition_potential_processors=4\nshared_processor_mode=1\n" + extra;
}

TEST(LparstatAttribute, EachTypeConvertsWhatFollowsTheKey) {
  const char* text = "a=-12\nb=3000000000\nc=-3000000000\nname=lpar7 rest\nratio=1.25\nmask=ff00\nbad=x\n";
  std::int64_t d = 0;
  EXPECT_EQ(_pdLparstatReadAttribute(text, "a=", 'd', &d), 0);
  EXPECT_EQ(d, -12);
  EXPECT_EQ(_pdLparstatReadAttribute(text, "b=", 'd', &d), 0);
  EXPECT_EQ(d, 3000000000);
  std::int32_t w = 0;
  EXPECT_EQ(_pdLparstatReadAttribute(text, "b=", 'w', &w), 0);
  EXPECT_EQ(w, INT32_MAX);  // saturates instead of wrapping
  EXPECT_EQ(_pdLparstatReadAttribute(text, "c=", 'w', &w), 0);
  EXPECT_EQ(w, INT32_MIN);
  char s[33] = {};
  // A string value ends at the first white space, so " rest" is not taken.
  EXPECT_EQ(_pdLparstatReadAttribute(text, "name=", 's', s), 0);
  EXPECT_STREQ(s, "lpar7");
  float f = 0;
  EXPECT_EQ(_pdLparstatReadAttribute(text, "ratio=", 'f', &f), 0);
  EXPECT_FLOAT_EQ(f, 1.25F);
  unsigned long x = 0;
  EXPECT_EQ(_pdLparstatReadAttribute(text, "mask=", 'x', &x), 0);
  EXPECT_EQ(x, 0xFF00u);

  // A missing key, a value that does not convert and an unknown type letter all give the same
  // answer 1, so a caller cannot tell them apart.
  EXPECT_EQ(_pdLparstatReadAttribute(text, "missing=", 'd', &d), 1);
  EXPECT_EQ(_pdLparstatReadAttribute(text, "bad=", 'd', &d), 1);
  EXPECT_EQ(_pdLparstatReadAttribute(text, "a=", 'q', &d), 1);
  // A plain substring search: "a=" is found first inside "data=".
  const char* nested = "data=5\na=6\n";
  EXPECT_EQ(_pdLparstatReadAttribute(nested, "a=", 'd', &d), 0);
  EXPECT_EQ(d, 5);
}

class LparstatTest : public PdTest {
 protected:
  std::uint64_t read(PD_LPARSTAT*& object) { return pdLparstatNew(&object); }
};

TEST_F(LparstatTest, ReadsThePartitionAndItsHostName) {
  file(kLparcfgPath, lparcfg());
  PD_LPARSTAT* object = nullptr;
  ASSERT_EQ(read(object), 0u);
  char host[64] = {};
  ::gethostname(host, sizeof host);
  // The expected name ends at the first dot of the host name and has at most 31 characters, so the
  // test holds on a machine with a long or a qualified name.
  const std::string shortName = std::string(host).substr(0, std::min<std::size_t>(std::strcspn(host, "."), 31));
  EXPECT_EQ(object->partitionName, shortName);
  EXPECT_EQ(object->hostName, shortName);
  EXPECT_EQ(object->partitionId, 7);
  EXPECT_EQ(object->group, 32775);
  EXPECT_EQ(object->entitledCapacity, 150);
  EXPECT_EQ(object->activeProcessors, 2);
  EXPECT_EQ(object->potentialProcessors, 4);
  EXPECT_EQ(object->minProcs, 1);
  EXPECT_EQ(object->capInc, 1);
  EXPECT_EQ(object->entitledMemory, 4294967296);  // 4 GiB does not wrap
  EXPECT_EQ(object->shared, 1u);
  EXPECT_EQ(object->sharedCopy, 1u);
  EXPECT_EQ(object->capped, 0u);
  EXPECT_EQ(object->donating, 0u);
  EXPECT_EQ(pdLparstatDelete(object), 0u);
}

TEST_F(LparstatTest, OnlyTheLowestBitOfTheModesCounts) {
  // Values above 1 show that the bit is tested and not the number: 3 is binary 11 and gives 1,
  // while 2 is binary 10 and gives 0.
  const struct {
    const char* shared;
    const char* capped;
    std::uint32_t sharedFlag, cappedFlag;
  } cases[] = {{"1", "0", 1, 0}, {"0", "1", 0, 1}, {"3", "2", 1, 0}, {"2", "3", 0, 1}};
  for (const auto& c : cases) {
    std::string text = lparcfg("", std::string("capped=") + c.capped + "\n");
    // 23 is the length of "shared_processor_mode=1", so the key and its old value are replaced
    // together.
    text.replace(text.find("shared_processor_mode=1"), 23, std::string("shared_processor_mode=") + c.shared);
    file(kLparcfgPath, text);
    PD_LPARSTAT* object = nullptr;
    ASSERT_EQ(read(object), 0u);
    EXPECT_EQ(object->shared, c.sharedFlag) << c.shared;
    EXPECT_EQ(object->capped, c.cappedFlag) << c.capped;
    pdLparstatDelete(object);
  }
}

TEST_F(LparstatTest, AMissingKeyFailsTheReadingButKeepsWhatWasFound) {
  file(kLparcfgPath, lparcfg("", ""));
  PD_LPARSTAT* object = nullptr;
  EXPECT_EQ(read(object), kLparstatParseFailed);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->partitionId, 7);
  // The shared mode stands after the place of the missing key in the file, so one failed lookup
  // does not cost the values behind it.
  EXPECT_EQ(object->shared, 1u);
  pdLparstatDelete(object);

  // Only the first 4096 bytes are searched.
  std::string far = lparcfg("", "");
  // Fills the text up to exactly the size that is read. The key appended after it is in the file
  // but out of reach, so it counts as missing.
  far.append(kLparcfgReadSize - far.size(), '#');
  file(kLparcfgPath, far + "\ncapped=1\n");
  EXPECT_EQ(read(object), kLparstatParseFailed);
  pdLparstatDelete(object);
}

TEST_F(LparstatTest, AMissingFileKeepsErrno) {
  PD_LPARSTAT* object = nullptr;
  EXPECT_EQ(read(object), kLparstatReadFailed);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->errorNumber, ENOENT);
  pdLparstatDelete(object);

  file(kLparcfgPath, "");
  // An empty file can be opened, yet it counts as a failed read and not as a failed parse.
  EXPECT_EQ(read(object), kLparstatReadFailed);
  pdLparstatDelete(object);
}

}  // namespace
}  // namespace ombrix::test
