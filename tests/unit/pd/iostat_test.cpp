// PD_IOSTAT: the device report of the traditional and the current iostat,
// hostile lines, and readings through a stand-in iostat whose disks change.
#include <gtest/gtest.h>

#include "agent/pd/pd_iostat.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

struct Disk {
  std::string name;
  std::uint64_t read, written;
  bool operator==(const Disk&) const = default;
};

std::vector<Disk> disks(const std::string& text) {
  std::vector<Disk> out;
  IostatLayout layout;
  IostatDisk disk;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (_pdIostatDiskLine(line, layout, disk)) out.push_back({std::string(disk.name), disk.kbRead, disk.kbWritten});
  }
  return out;
}

TEST(IostatLines, BothReportsGiveTheTotalsByTheirColumnNames) {
  EXPECT_EQ(disks(fixture("iostat-sysstat10.txt")),
            (std::vector<Disk>{{"sda", 1048576, 524288}, {"sdb", 3712, 0}, {"dm-0", 1015808, 524032}}));
  // The current report has the discard columns after the write total, and
  // one more after it: never taken for the write total.
  EXPECT_EQ(disks(fixture("iostat-sysstat12.txt")), (std::vector<Disk>{{"vda", 4052317, 14190964}}));
  const std::string moved =
      "Device tps kB_read/s kB_wrtn/s kB_dscd/s kB_dscd kB_wrtn kB_read\nsdz 1.0 2.0 3.0 4.0 77 66 55\n";
  EXPECT_EQ(disks(moved), (std::vector<Disk>{{"sdz", 55, 66}}));
}

TEST(IostatLines, HostileLinesAreNoDiskLines) {
  const std::string header = "Device: tps kB_read/s kB_wrtn/s kB_read kB_wrtn\n";
  const struct {
    const char* line;
    bool disk;
  } cases[] = {
      {"sda 1.0 2.0 3.0 100 200", true},
      {"sda 1,0 2,0 3,0 100 200", true},  // a decimal comma
      {"sda 1.0 2.0 3.0 100", false},
      {"sda 1.0 2.0 3.0 100 200 300", false},
      {"sda 1.0 2.0 3.0 -100 200", false},
      {"sda 1.0 2.0 3.0 100 2e3", false},
      {"sda 1.0 x 3.0 100 200", false},
      {"sda 1.0 2.0 3.0 100 99999999999999999999999", false},
      {"sda 1.0 2.0 3.0 100.5 200", false},
      {"", false},
      {"Linux 6.1.0 (host) 01/01/26 _x86_64_ (2 CPU)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disks(header + c.line + "\n").size(), c.disk ? 1u : 0u) << c.line;
  }
  // A report without both totals has no disk line.
  EXPECT_TRUE(disks("Device r/s w/s rkB/s wkB/s\nsda 1.0 2.0 3 4\n").empty());
  // Before any header the traditional six columns hold.
  EXPECT_EQ(disks("sda 1.0 2.0 3.0 100 200\n"), (std::vector<Disk>{{"sda", 100, 200}}));
}

class IostatTest : public PdTest {
 protected:
  static std::string report(const std::vector<Disk>& list) {
    std::string text =
        "Linux 6.1.0 (host) \t12/16/26 \t_x86_64_\t(2 CPU)\n\nDevice             tps    kB_read/s    "
        "kB_wrtn/s    kB_dscd/s    kB_read    kB_wrtn    kB_dscd\n";
    for (const Disk& d : list) {
      text += d.name + " 1.00 2.00 3.00 4.00 " + std::to_string(d.read) + " " + std::to_string(d.written) + " 999999\n";
    }
    return text + "\n";
  }
  static std::vector<std::string> names(const PD_IOSTAT* object) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < object->diskCount; ++i) out.emplace_back(object->disks[i].name);
    return out;
  }
};

TEST_F(IostatTest, TheFirstReadingTakesTotalsAndTheNextDifferences) {
  command("iostat", report({{"sda", 100, 10}, {"sdb", 5, 0}}));
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  EXPECT_EQ(object->readingCount, 1u);
  EXPECT_EQ(names(object), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_EQ(object->disks[0].read.total, 100u << 10);
  EXPECT_EQ(object->disks[0].read.difference, 0u);
  EXPECT_EQ(object->summary->both.total, (115u) << 10);

  command("iostat", report({{"sda", 1124, 10}, {"sdb", 5, 7}}));
  ASSERT_EQ(pdIostatReread(object), 0u);
  EXPECT_EQ(object->readingCount, 2u);
  EXPECT_EQ(object->disks[0].read.difference, 1024u << 10);
  EXPECT_EQ(object->disks[0].written.difference, 0u);
  EXPECT_EQ(object->disks[1].written.difference, 7u << 10);
  EXPECT_EQ(object->summary->both.difference, 1031u << 10);
  EXPECT_GT(object->disks[0].both.rate, 0u);
  EXPECT_EQ(object->summary->both.rate, object->summary->read.rate + object->summary->written.rate);
  EXPECT_EQ(pdIostatDelete(object), 0u);
}

TEST_F(IostatTest, ChangedDisksRebuildTheTableOnce) {
  command("iostat", report({{"sda", 100, 10}, {"sdb", 5, 0}}));
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  const struct {
    std::vector<Disk> now;
    std::vector<std::string> names;
  } cases[] = {
      {{{"sda", 200, 10}, {"sdb", 5, 0}, {"sdc", 1, 1}}, {"sda", "sdb", "sdc"}},  // added
      {{{"sda", 300, 10}, {"sdc", 1, 1}}, {"sda", "sdc"}},                        // gone
      {{{"sdc", 1, 1}, {"sda", 300, 10}}, {"sdc", "sda"}},                        // swapped
  };
  for (const auto& c : cases) {
    command("iostat", report(c.now));
    ASSERT_EQ(pdIostatReread(object), 0u);
    EXPECT_EQ(names(object), c.names);
    // The reading that rebuilt the table stores totals only.
    EXPECT_EQ(object->readingCount, 1u);
    EXPECT_EQ(object->disks[0].both.rate, 0u);
  }
  EXPECT_EQ(pdIostatDelete(object), 0u);
}

TEST_F(IostatTest, ARebuildWithoutDisksFails) {
  command("iostat", report({{"sda", 100, 10}}));
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  command("iostat", report({}));
  EXPECT_EQ(pdIostatReread(object), kIostatNoDisks);
  EXPECT_EQ(object->diskCount, 0u);
  EXPECT_EQ(pdIostatDelete(object), 0u);
}

TEST_F(IostatTest, FailuresOfTheCommand) {
  PD_IOSTAT* object = nullptr;
  command("iostat", "no report\n");
  EXPECT_EQ(pdIostatNew(&object), kIostatNoDisks);
  pdIostatDelete(object);
  command("iostat", report({{"sda", 1, 1}}), 3);
  EXPECT_EQ(pdIostatNew(&object), kIostatCommandFailed);
  EXPECT_EQ(object->errorNumber, 3 << 8);
  pdIostatDelete(object);
}

TEST_F(IostatTest, LongNamesAreCutToTheirField) {
  const std::string longName(100, 'd');
  command("iostat", report({{longName, 1, 1}}));
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  EXPECT_EQ(std::string(object->disks[0].name), longName.substr(0, 63));
  // The cut name still matches the next report's line.
  command("iostat", report({{longName, 2, 1}}));
  ASSERT_EQ(pdIostatReread(object), 0u);
  EXPECT_EQ(object->readingCount, 2u);
  EXPECT_EQ(object->disks[0].read.difference, 1024u);
  pdIostatDelete(object);
}

}  // namespace
}  // namespace ombrix::test
