// PD_IOSTAT: the device report of the traditional and the current iostat,
// hostile lines, and readings through a stand-in iostat whose disks change.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "agent/core/settings.h"
#include "agent/pd/pd_iostat.h"
#include "common/paths.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

// Feeds known text to the two sources of disk totals and checks what comes out, first line by line
// through the parsers, then as whole readings through pdIostatNew, pdIostatReread and
// pdIostatDelete. A test writes what a source will say, takes a reading, swaps the text and reads
// again, so the expected differences follow from the two texts. Disk is the plain form in which
// expected and parsed totals are compared. The global argPartitionData picks the source and
// gIostatKernelPath remembers a failed kernel path, so the fixture puts both back after each test.
struct Disk {
  std::string name;
  std::uint64_t read, written;
  bool operator==(const Disk&) const = default;
};

std::vector<Disk> disks(const std::string& text) {
  std::vector<Disk> out;
  // One layout serves the whole text: a header line changes it, and the disk lines below are read
  // by the columns it named. A layout made inside the loop would forget the header before the
  // first disk line.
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
  // Every total stands in an unusual place here. The last three values 77, 66 and 55 belong to
  // kB_dscd, kB_wrtn and kB_read, so a parser that went by position would report 77 or swap the
  // other two.
  const std::string moved =
      "Device tps kB_read/s kB_wrtn/s kB_dscd/s kB_dscd kB_wrtn kB_read\nsdz 1.0 2.0 3.0 4.0 77 66 55\n";
  EXPECT_EQ(disks(moved), (std::vector<Disk>{{"sdz", 55, 66}}));
}

TEST(IostatLines, HostileLinesAreNoDiskLines) {
  const std::string header = "Device: tps kB_read/s kB_wrtn/s kB_read kB_wrtn\n";
  // Each refused disk line differs from the good first one in a single respect: a field too few or
  // too many, a sign, an exponent, a fraction, a value beyond 64 bits, or a rate that is no
  // number. A line is taken whole or not at all.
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
    // The header goes in front of each case because disks() starts with a fresh layout on every
    // call.
    EXPECT_EQ(disks(header + c.line + "\n").size(), c.disk ? 1u : 0u) << c.line;
  }
  // A report without both totals has no disk line.
  EXPECT_TRUE(disks("Device r/s w/s rkB/s wkB/s\nsda 1.0 2.0 3 4\n").empty());
  // Before any header the traditional six columns hold.
  EXPECT_EQ(disks("sda 1.0 2.0 3.0 100 200\n"), (std::vector<Disk>{{"sda", 100, 200}}));
}

class IostatTest : public PdTest {
 protected:
  void SetUp() override {
    PdTest::SetUp();
    argPartitionData = PartitionData::kCommands;
  }
  // Both globals outlive the test object. A failed flag left set would keep later tests in the
  // same process from trying the kernel's files at all.
  void TearDown() override {
    argPartitionData = PartitionData::kKernel;
    gIostatKernelPath.failed = false;
    PdTest::TearDown();
  }
  // Builds a report in the current column order, with the discard total last. Its fixed 999999
  // would show up in a written total if the wrong column were read. An empty list gives the header
  // alone, which is a valid report without disks.
  static std::string report(const std::vector<Disk>& list) {
    std::string text =
        "Linux 6.1.0 (host) \t12/16/26 \t_x86_64_\t(2 CPU)\n\nDevice             tps    kB_read/s    "
        "kB_wrtn/s    kB_dscd/s    kB_read    kB_wrtn    kB_dscd\n";
    for (const Disk& d : list) {
      text += d.name + " 1.00 2.00 3.00 4.00 " + std::to_string(d.read) + " " + std::to_string(d.written) + " 999999\n";
    }
    return text + "\n";
  }
  // Copies the names out, so that the result does not depend on the object's table, which a reread
  // may rebuild.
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
  // The report counts kilobytes and the object bytes, hence the shift by 10: 100 kB become 102400
  // bytes.
  EXPECT_EQ(object->disks[0].read.total, 100u << 10);
  EXPECT_EQ(object->disks[0].read.difference, 0u);
  // The summary adds reads and writes over all disks: 100 + 10 + 5 + 0 = 115 kB.
  EXPECT_EQ(object->summary->both.total, (115u) << 10);

  // The same disks in the same order let the reread compare with the first reading: sda reads 1124
  // - 100 = 1024 kB, sdb writes 7 - 0 = 7 kB, and the summary gets 1024 + 7 = 1031 kB.
  command("iostat", report({{"sda", 1124, 10}, {"sdb", 5, 7}}));
  ASSERT_EQ(pdIostatReread(object), 0u);
  EXPECT_EQ(object->readingCount, 2u);
  EXPECT_EQ(object->disks[0].read.difference, 1024u << 10);
  EXPECT_EQ(object->disks[0].written.difference, 0u);
  EXPECT_EQ(object->disks[1].written.difference, 7u << 10);
  EXPECT_EQ(object->summary->both.difference, 1031u << 10);
  // A rate depends on the time that passed between the two readings, which the test does not
  // control. So only its sign is checked here, and below that the summary's parts add up exactly.
  EXPECT_GT(object->disks[0].both.rate, 0u);
  EXPECT_EQ(object->summary->both.rate, object->summary->read.rate + object->summary->written.rate);
  EXPECT_EQ(pdIostatDelete(object), 0u);
}

TEST_F(IostatTest, ChangedDisksRebuildTheTableOnce) {
  command("iostat", report({{"sda", 100, 10}, {"sdb", 5, 0}}));
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  // The cases build on each other: all use one object, and each starts with the table the case
  // before it left. The last one changes nothing but the order, which is enough to count as a
  // changed table.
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
    // The rebuilt table follows the order of the report, not the order of the old table or of the
    // names.
    EXPECT_EQ(names(object), c.names);
    // The reading that rebuilt the table stores totals only.
    EXPECT_EQ(object->readingCount, 1u);
    // With nothing earlier to compare with, there is no difference and so no rate, although sda's
    // total had grown by 100 kB in the first case.
    EXPECT_EQ(object->disks[0].both.rate, 0u);
  }
  EXPECT_EQ(pdIostatDelete(object), 0u);
}

TEST_F(IostatTest, ARebuildWithoutDisksFails) {
  command("iostat", report({{"sda", 100, 10}}));
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  // The command itself succeeds here and prints a header without disks. The reread notices the
  // change, finds nothing to build a table from and leaves the object empty, but it can still be
  // deleted.
  command("iostat", report({}));
  EXPECT_EQ(pdIostatReread(object), kIostatNoDisks);
  EXPECT_EQ(object->diskCount, 0u);
  EXPECT_EQ(pdIostatDelete(object), 0u);
}

TEST_F(IostatTest, FailuresOfTheCommand) {
  PD_IOSTAT* object = nullptr;
  command("iostat", "no report\n");
  EXPECT_EQ(pdIostatNew(&object), kIostatNoDisks);
  // A failed pdIostatNew still hands out an object that carries the error, so the caller has to
  // delete it as after a success.
  pdIostatDelete(object);
  // The report is good, but the command exits with 3. The exit status outweighs the output, so no
  // disk is taken from a command that failed.
  command("iostat", report({{"sda", 1, 1}}), 3);
  EXPECT_EQ(pdIostatNew(&object), kIostatCommandFailed);
  // The error number is the wait status, which holds the exit code in its second byte: 3 << 8 =
  // 768.
  EXPECT_EQ(object->errorNumber, 3 << 8);
  pdIostatDelete(object);
}

TEST_F(IostatTest, LongNamesAreCutToTheirField) {
  const std::string longName(100, 'd');
  command("iostat", report({{longName, 1, 1}}));
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  // 63 characters and the terminating zero make up the field.
  EXPECT_EQ(std::string(object->disks[0].name), longName.substr(0, 63));
  // The cut name still matches the next report's line.
  command("iostat", report({{longName, 2, 1}}));
  // Comparing the full name of the report with the stored cut one would look like a changed disk
  // and rebuild the table on every reread. The count of 2 shows that the reading was compared: 2 -
  // 1 = 1 kB.
  ASSERT_EQ(pdIostatReread(object), 0u);
  EXPECT_EQ(object->readingCount, 2u);
  EXPECT_EQ(object->disks[0].read.difference, 1024u);
  pdIostatDelete(object);
}

TEST(DiskstatsLines, TheCountsOfEachKernelAndNothingElse) {
  // The expected counts are the name, the sectors read (third count after the name), the sectors
  // written (seventh count) and whether the device was ever used. An idle device is still a valid
  // line: loop0 is taken, with used false. For refused lines the counts stay empty.
  const struct {
    const char* line;
    bool taken;
    DiskstatsLine counts;
  } cases[] = {
      // Linux 4.18 and later: discard counts (never written bytes), used by
      // discards alone.
      {" 254 0 vda 0 0 0 0 0 0 0 0 0 0 0 7 0 4096 0", true, {"vda", 0, 0, true}},
      // Linux 5.5 and later: flush counts, used by flushes alone.
      {" 254 0 vda 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 9 0", true, {"vda", 0, 0, true}},
      {" 254 0 vda 246527 16212 8346826 620924 60609 58587 50644088 449131 0 90192 1117252 68925 88 33311896 45824 "
       "1028 1372",
       true, {"vda", 8346826, 50644088, true}},
      // Before 4.18: eleven counts.
      {"   8  0 sda 5 0 40 1 0 0 0 0 0 1 1", true, {"sda", 40, 0, true}},
      {"   7  0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", true, {"loop0", 0, 0, false}},
      {" 104 0 cciss/c0d0 1 0 8 0 1 0 8 0 0 0 0", true, {"cciss/c0d0", 8, 8, true}},
      // Partitions of old kernels: four counts.
      {"   8  1 sda1 5 40 3 24", false, {}},
      {"   8  0 sda 5 0 40 1 0 0 0 0 0 1", false, {}},
      {"   8  0 sda 5 0 40 1 0 0 0 x 0 1 1", false, {}},
      {"   8  0 sda 5 0 40 1 0 0 0 -1 0 1 1", false, {}},
      {"   8  0 sda 5 0 99999999999999999999 1 0 0 0 0 0 1 1", false, {}},
      {"   x  0 sda 5 0 40 1 0 0 0 0 0 1 1", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    DiskstatsLine out;
    ASSERT_EQ(_pdIostatDiskstatsLine(c.line, out), c.taken) << c.line;
    // What a refused line leaves in out is not part of the check, so a caller must not rely on it.
    if (!c.taken) continue;
    EXPECT_EQ(out.name, c.counts.name) << c.line;
    EXPECT_EQ(out.sectorsRead, c.counts.sectorsRead) << c.line;
    EXPECT_EQ(out.sectorsWritten, c.counts.sectorsWritten) << c.line;
    EXPECT_EQ(out.used, c.counts.used) << c.line;
  }
}

// The kernel's figures in a private root: /proc/diskstats and the devices
// of /sys/block; a stand-in iostat that fails shows that it never runs.
class IostatKernelTest : public IostatTest {
 protected:
  // The base class has just chosen the commands, so the switch to the kernel has to come after its
  // SetUp.
  void SetUp() override {
    IostatTest::SetUp();
    argPartitionData = PartitionData::kKernel;
    command("iostat", "", 1);
  }
  // Empty directories are enough, since the device names are what the tests need from /sys/block.
  // There a slash in a name is written as '!', so cciss!c0d0 stands for cciss/c0d0.
  void devices(std::initializer_list<const char*> names) const {
    for (const char* name : names) std::filesystem::create_directories(dir() + "/sys/block/" + name);
  }
  // A line of fifteen counts with one read and one write completed, so the device counts as used.
  // The 4096 is the discarded sectors and must not turn up among the written ones.
  static std::string line(const std::string& name, std::uint64_t sectorsRead, std::uint64_t sectorsWritten) {
    return " 8 0 " + name + " 1 0 " + std::to_string(sectorsRead) + " 0 1 0 " + std::to_string(sectorsWritten) +
           " 0 0 0 0 0 0 4096 0\n";
  }
};

TEST_F(IostatKernelTest, TheDisksIostatShowsWithTheirBytes) {
  // Each device left out fails for another reason: loop0 is listed but was never used, zram0 is
  // listed but has no diskstats line yet, and dm-0 has counts but is not listed.
  devices({"vda", "loop0", "cciss!c0d0", "zram0"});
  file(kDiskstatsPath, line("vda", 100, 10) + line("vda1", 50, 5) +
                           "   7 0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n" + line("cciss/c0d0", 3, 0) +
                           line("dm-0", 1, 1) + "   8  1 sda1 5 40 3 24\n");
  std::vector<KernelDisk> found;
  std::string reason;
  ASSERT_TRUE(_pdIostatKernelDisks(found, reason));
  std::vector<Disk> seen;
  // A sector of diskstats is 512 bytes whatever the device uses, so vda's 100 sectors read are
  // 51200 bytes.
  for (const KernelDisk& d : found) seen.push_back({d.name, d.read, d.written});
  // No partition, no unused device, none that /sys/block does not list.
  EXPECT_EQ(seen, (std::vector<Disk>{{"vda", 100 * 512, 10 * 512}, {"cciss/c0d0", 3 * 512, 0}}));

  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  EXPECT_EQ(names(object), (std::vector<std::string>{"vda", "cciss/c0d0"}));
  EXPECT_EQ(object->disks[0].read.total, 100u * 512);
  // vda reads 2148 - 100 = 2048 sectors more, which is 1 MiB, and writes one sector more. The
  // lines of loop0, dm-0 and the partitions are gone too, but they never were in the table, so it
  // is not rebuilt.
  file(kDiskstatsPath, line("vda", 2148, 11) + line("cciss/c0d0", 3, 0));
  ASSERT_EQ(pdIostatReread(object), 0u);
  EXPECT_EQ(object->readingCount, 2u);
  EXPECT_EQ(object->disks[0].read.difference, 1024u * 1024);
  EXPECT_EQ(object->disks[0].written.difference, 512u);
  EXPECT_EQ(object->summary->both.difference, 1024u * 1024 + 512);
  // A disk used for the first time joins the table.
  file(kDiskstatsPath, line("vda", 2148, 11) + line("zram0", 1, 0) + line("cciss/c0d0", 3, 0));
  ASSERT_EQ(pdIostatReread(object), 0u);
  // zram0 takes the place it has in diskstats, between the two known disks, and the reading count
  // starts again at 1.
  EXPECT_EQ(names(object), (std::vector<std::string>{"vda", "zram0", "cciss/c0d0"}));
  EXPECT_EQ(object->readingCount, 1u);
  pdIostatDelete(object);
  // A fall back to the command would have left a warning, so an empty log confirms that the kernel
  // gave all these figures.
  EXPECT_TRUE(log().empty());
}

TEST_F(IostatKernelTest, WithoutTheKernelsFilesTheCommandRunsAndTheLogSaysSoOnce) {
  const struct {
    const char* name;
    bool diskstats;
    bool sysBlock;
    const char* missing;
  } cases[] = {
      {"no /proc/diskstats", false, true, "/proc/diskstats"},
      {"no /sys/block", true, false, "/sys/block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the kernel path marked as failed. Without this reset the second case
    // would go straight to the command and log nothing.
    gIostatKernelPath.failed = false;
    std::filesystem::remove_all(dir() + "/proc");
    std::filesystem::remove_all(dir() + "/sys");
    std::filesystem::remove(dir() + "/var/log/ombrix.log");
    // An open log would go on writing to the file just removed. Closing it lets the next warning
    // start a new file that holds this case's lines alone.
    closeLog();
    if (c.diskstats) file(kDiskstatsPath, line("vda", 1, 1));
    if (c.sysBlock) devices({"vda"});
    // sdz exists in the command's report only, so its name tells which source was read.
    command("iostat", report({{"sdz", 100, 10}}));
    // Two objects in a row: the first meets the missing file and logs the warning, the second must
    // find the path already given up and stay silent. The log is compared as a whole, so a second
    // warning would fail the test.
    for (int object = 0; object < 2; ++object) {
      PD_IOSTAT* disks = nullptr;
      ASSERT_EQ(pdIostatNew(&disks), 0u);
      EXPECT_EQ(names(disks), (std::vector<std::string>{"sdz"}));
      pdIostatDelete(disks);
    }
    EXPECT_EQ(log(), (std::vector<std::string>{"Warning - morvek- The IOSTAT figures cannot be read from the kernel (" +
                                               dir() + c.missing +
                                               ": No such file or directory); the commands give them instead. "
                                               "[morvek]"}));
  }
}

TEST_F(IostatKernelTest, TheCommandsSettingRunsTheCommand) {
  devices({"vda"});
  file(kDiskstatsPath, line("vda", 1, 1));
  command("iostat", report({{"sdz", 100, 10}}));
  // The kernel's files are in place and would give vda. Choosing the commands is a setting and not
  // a failure, so nothing is logged.
  argPartitionData = PartitionData::kCommands;
  PD_IOSTAT* object = nullptr;
  ASSERT_EQ(pdIostatNew(&object), 0u);
  EXPECT_EQ(names(object), (std::vector<std::string>{"sdz"}));
  pdIostatDelete(object);
  EXPECT_TRUE(log().empty());
}

// This machine's disks, both ways at once: the command's totals lie
// between two readings of the kernel's, and the disks are the same.
TEST_F(IostatKernelTest, TheKernelAndIostatAgreeOnThisMachine) {
  std::filesystem::remove(bin() + "/iostat");
  std::filesystem::create_directories(dir() + "/proc");
  std::filesystem::create_directories(dir() + "/sys");
  // The links lead out of the private root to the live files, so the counts go on growing while
  // the test runs.
  std::filesystem::create_symlink("/proc/diskstats", dir() + "/proc/diskstats");
  std::filesystem::create_symlink("/sys/block", dir() + "/sys/block");
  PD_IOSTAT* before = nullptr;
  PD_IOSTAT* command = nullptr;
  PD_IOSTAT* after = nullptr;
  ASSERT_EQ(pdIostatNew(&before), 0u);
  // The order of the three readings is what makes the comparison hold: the counters grow, so a
  // total taken in between cannot lie outside the other two.
  argPartitionData = PartitionData::kCommands;
  ASSERT_EQ(pdIostatNew(&command), 0u);
  argPartitionData = PartitionData::kKernel;
  ASSERT_EQ(pdIostatNew(&after), 0u);
  // The loop below uses one index for all three tables, so it may only run once their disks are
  // known to be the same and in the same order.
  ASSERT_EQ(names(command), names(before));
  ASSERT_EQ(names(command), names(after));
  for (std::uint64_t i = 0; i < command->diskCount; ++i) {
    SCOPED_TRACE(command->disks[i].name);
    // The command prints whole kilobytes: half a kilobyte less for an odd
    // number of sectors.
    EXPECT_LE(before->disks[i].read.total, command->disks[i].read.total + 512);
    // No allowance is needed on this side, because cutting to whole kilobytes only makes the
    // command's total smaller. Three sectors are 1536 bytes, printed as 1 kB: 1536 <= 1024 + 512
    // above, and 1024 <= 1536 here.
    EXPECT_LE(command->disks[i].read.total, after->disks[i].read.total);
    EXPECT_LE(before->disks[i].written.total, command->disks[i].written.total + 512);
    EXPECT_LE(command->disks[i].written.total, after->disks[i].written.total);
  }
  for (PD_IOSTAT* object : {before, command, after}) pdIostatDelete(object);
  // A warning here would mean that the kernel path had failed and the command had been compared
  // with itself.
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace ombrix::test
