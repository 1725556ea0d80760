// PD_TCOUNT: the group files installed with the agent, hostile group
// files, perf stat outputs old and new, the addition of groups, readings
// through a stand-in perf, and readings of the kernel's counters, compared
// with perf stat's.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <thread>

#include "agent/core/settings.h"
#include "agent/pd/pd_tcount.h"
#include "common/paths.h"
#include "tests/support/perf_hooks.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

using Names = std::vector<std::array<char, kTcountGroupNameSize>>;

// The array starts zeroed and snprintf cuts a name that is too long, so each entry ends in a NUL.
Names names(std::initializer_list<const char*> list) {
  Names out;
  for (const char* n : list) {
    std::array<char, kTcountGroupNameSize> name{};
    std::snprintf(name.data(), name.size(), "%s", n);
    out.push_back(name);
  }
  return out;
}

// The vector's elements are plain char arrays lying one after another, so its storage can be
// passed as the C array of fixed-size names that pdTcountSetGroups takes.
std::uint64_t setGroups(PD_TCOUNT* object, const Names& list) {
  return pdTcountSetGroups(object, static_cast<int>(list.size()),
                           reinterpret_cast<const char(*)[kTcountGroupNameSize]>(list.data()));
}

// Lists the groups chosen for measuring, which exist before any reading; the groups of the last
// reading are in the snapshot.
std::vector<std::string> measured(const PD_TCOUNT* object) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < object->groupCount; ++i) out.emplace_back(object->groupList[i]);
  return out;
}

class TcountTest : public PdTest {
 protected:
  // Replaces the whole file under the test's root. The new text takes effect when the file is next
  // read, by _pdTcountReadGroupInfo or by pdTcountNew, so it has to be written before either call.
  void groupFile(const std::string& text) const { file(std::string(kCounterGroupDir) + kGroupFile, text); }
};

TEST_F(TcountTest, TheInstalledGroupFilesHoldTheDefaultGroups) {
  const struct {
    const char* file;
    std::span<const char* const> defaults;
  } cases[] = {{"pmgroups.txt", DEFAULT_GROUP_LIST}, {"pmgroupsQuenby.txt", DEFAULT_GROUP_LIST_QUENBY}};
  for (const auto& c : cases) {
    // Both files go to the same path in turn, so the second read also has to replace the tables
    // left by the first.
    groupFile(readFile(std::string(OMBRIX_SOURCE_DIR) + "/data/" + c.file));
    ASSERT_EQ(_pdTcountReadGroupInfo(), 0u) << c.file;
    EXPECT_EQ(pdTcountRefusedGroups.count, 0u) << c.file;
    for (const char* name : c.defaults) {
      const PdTcountGroupInfo* group = _pdTcountGetGroupInfoByName(name);
      ASSERT_NE(group, nullptr) << c.file << " " << name;
      // Five commas mean six events, one for each slot of a group.
      EXPECT_EQ(std::count(group->eventList, group->eventList + std::strlen(group->eventList), ','), 5) << name;
    }
  }
}

TEST_F(TcountTest, GroupsReferringOutsideTheListsAreLeftOut) {
  // The text holds a count of events, then a number, name and code for each, then a count of
  // groups, then a number, name and six event numbers for each. With 3 events the valid event
  // numbers are 0 to 2, and with 5 groups the valid group numbers are 0 to 4. So farEvent fails on
  // its 3, hugeEvent on its 70000 and farGroup on its own 7.
  groupFile(
      "3\n0 EV_A ra\n1 EV_B rb\n2 EV_C rc\n"
      "5\n0 good 0 1 2 0 1 2\n1 farEvent 0 1 2 3 1 2\n7 farGroup 0 1 2 0 1 2\n3 hugeEvent 0 70000 2 0 1 2\n"
      "4 last 2 1 0 2 1 0\n");
  ASSERT_EQ(_pdTcountReadGroupInfo(), 0u);
  EXPECT_EQ(numberOfEvents, 3);
  // The number of groups stays as the file gives it, although three were left out. The entries
  // they leave behind must not be found by name, which is why the empty name is tried below too.
  EXPECT_EQ(numberOfGroups, 5);
  EXPECT_EQ(pdTcountRefusedGroups.count, 3u);
  EXPECT_STREQ(pdTcountRefusedGroups.first, "farEvent");
  ASSERT_NE(_pdTcountGetGroupInfoByName("good"), nullptr);
  // The list holds the events' codes in the order of the group's line: 2 1 0 2 1 0 becomes
  // rc,rb,ra,rc,rb,ra.
  EXPECT_STREQ(_pdTcountGetGroupInfoByName("good")->eventList, "ra,rb,rc,ra,rb,rc");
  EXPECT_STREQ(_pdTcountGetGroupInfoByName("last")->eventList, "rc,rb,ra,rc,rb,ra");
  for (const char* refused : {"farEvent", "farGroup", "hugeEvent", ""}) {
    EXPECT_EQ(_pdTcountValidateGroup(refused), 1) << refused;
  }
  EXPECT_EQ(_pdTcountGetEventInfoById(2)->number, 2);
  EXPECT_EQ(_pdTcountGetEventInfoById(3), nullptr);
}

TEST_F(TcountTest, HostileGroupFiles) {
  using namespace std::string_literals;
  // A refused file must leave both counts at 0, even when the case before it filled the tables.
  // The s suffix on some texts keeps what follows an embedded NUL, which a plain literal would
  // lose on its way into std::string.
  const struct {
    std::string text;
    std::uint64_t rc;
    int events, groups;
    bool found;  // group "g"
  } cases[] = {
      {"", kTcountRefused, 0, 0, false},
      {"0\n", kTcountRefused, 0, 0, false},
      {"-2\n", kTcountRefused, 0, 0, false},
      {"1\n0 EV rx\n", kTcountRefused, 0, 0, false},  // no group count
      {"4000000000\n0 EV rx\n1\n0 g 0 0 0 0 0 0\n", kTcountRefused, 0, 0, false},
      // Counts beyond the entries the file holds allocate no more than them.
      {"2000000000\n0 EV rx\n", kTcountRefused, 0, 0, false},
      {"1\n0 EV rx\n1000000000\n0 g 0 0 0 0 0 0\n", 0, 1, 4, true},
      {"1\n0 EV codeIsTooLong\n1\n0 g 0 0 0 0 0 0\n", kTcountRefused, 0, 0, false},
      {"1\n0 EV rx\n2\n0 g 0 0 x 0 0 0\n1 h 0 0 0 0 0 0\n", 0, 1, 2, false},
      {"1\n0 EV rx\n1\n0 aGroupNameOfMoreThanThirtyNineCharacters 0 0 0 0 0 0\n", 0, 1, 1, false},
      // A NUL byte in a name or code is no text: the entry is not read.
      {"1\n0 EV rx\n2\n0 \0x 0 0 0 0 0 0\n1 g 0 0 0 0 0 0\n"s, 0, 1, 2, false},
      {"1\n0 EV rx\n2\n0 g\0x 0 0 0 0 0 0\n1 g 0 0 0 0 0 0\n"s, 0, 1, 2, false},
      {"1\n0 EV r\0x\n1\n0 g 0 0 0 0 0 0\n"s, kTcountRefused, 0, 0, false},
  };
  for (const auto& c : cases) {
    groupFile(c.text);
    EXPECT_EQ(_pdTcountReadGroupInfo(), c.rc) << c.text;
    EXPECT_EQ(numberOfEvents, c.events) << c.text;
    EXPECT_EQ(numberOfGroups, c.groups) << c.text;
    EXPECT_EQ(_pdTcountGetGroupInfoByName("g") != nullptr, c.found) << c.text;
  }
  std::filesystem::remove(std::filesystem::path(dir()) / std::filesystem::path(kCounterGroupDir).relative_path() /
                          kGroupFile);
  // A file that is not there gets the same answer as an empty one.
  EXPECT_EQ(_pdTcountReadGroupInfo(), kTcountRefused);
}

TEST(TcountOutputs, CountsOfOldAndNewPerfOutputs) {
  // A line with a colon takes the next slot even when no number stands before the colon, and then
  // counts 0; a line without a colon takes none. So the third text gives 12345, 0, 7, and the
  // remaining slots are 0. A number too large for the type stops at INT64_MAX.
  const struct {
    std::string text;
    std::vector<std::int64_t> counts;
  } cases[] = {
      {fixture("perf3-stat.txt"), {3725891, 1928374, 0, 883120, 12993, 4471}},
      {fixture("perf6-stat.txt"), {1, 75, 0, 0, 0, 0}},  // "<not supported>" is 0
      {"12345:x\nnot a number:y\n\nno colon here\n7:z\n", {12345, 0, 7, 0, 0, 0}},
      {"1:a\n2:b\n3:c\n4:d\n5:e\n6:f\n7:g\n8:h\n", {1, 2, 3, 4, 5, 6}},  // beyond the six slots: left out
      {"99999999999999999999999:a\n", {INT64_MAX, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Output output(c.text);
    PdTcountGroupData group{};
    // Starting from -1 shows that slots the output never reaches are set to 0 and not merely left
    // alone.
    for (PdTcountSlot& slot : group.slots) slot.count = -1;
    _pdTcountTakeCounts(output.get(), group);
    std::vector<std::int64_t> counts;
    for (const PdTcountSlot& slot : group.slots) counts.push_back(slot.count);
    EXPECT_EQ(counts, c.counts) << c.text;
  }
}

// Only counters held by somebody else are to be reported as busy. An error with another cause,
// such as the invalid argument below, a good output and an empty one are not.
TEST(TcountOutputs, CountersInUseAsPerfSaysIt) {
  const struct {
    std::string text;
    bool busy;
  } cases[] = {
      {fixture("perf3-stat-busy.txt"), true},
      {fixture("perf6-stat-busy.txt"), true},
      {"Error:\nThe PMU counters are busy/taken by another profiler.\n"
       "We found oprofile daemon running, please stop it and try again.\n",
       true},
      {"Error:\nThe sys_perf_event_open() syscall returned with 22 (Invalid argument) for event (r1e).\n", false},
      {fixture("perf6-stat.txt"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    Output output(c.text);
    EXPECT_EQ(_pdTcountCountersBusy(output.get()), c.busy) << c.text;
  }
}

// Objects that count with perf stat, unless a test chooses the kernel.
class TcountObjectTest : public TcountTest {
 protected:
  // The base class goes first because it makes the root that groupFile() writes into.
  void SetUp() override {
    TcountTest::SetUp();
    groupFile(readFile(std::string(OMBRIX_SOURCE_DIR) + "/data/pmgroups.txt"));
    argPartitionData = PartitionData::kCommands;
  }
  // Runs after a failed assertion too, so the object is still freed. The mode and the failed flag
  // are globals: a kernel path that one test saw refused would otherwise stay off for the tests
  // after it.
  void TearDown() override {
    if (object_ != nullptr) {
      EXPECT_EQ(pdTcountDelete(object_), 0u);
    }
    argPartitionData = PartitionData::kKernel;
    pdTcountKernelPath.failed = false;
    TcountTest::TearDown();
  }
  // Freed by TearDown(); a test that deletes it earlier has to set it to null.
  PD_TCOUNT* object_ = nullptr;
};

TEST_F(TcountObjectTest, NewSetsTheDefaultGroupsAndReadsNothing) {
  ASSERT_EQ(pdTcountNew(&object_), 0u);
  EXPECT_EQ(measured(object_), std::vector<std::string>(std::begin(DEFAULT_GROUP_LIST), std::end(DEFAULT_GROUP_LIST)));
  EXPECT_FLOAT_EQ(object_->sampleSeconds, 0.5F);
  // There are no figures until the first pdTcountReread.
  EXPECT_EQ(object_->snapshotGroupCount, 0u);
  EXPECT_EQ(object_->lastReadTb, 0u);
  EXPECT_EQ(pdTcountSetSampleSeconds(object_, 0.0F), kTcountBadArgument);
  EXPECT_EQ(pdTcountSetSampleSeconds(object_, 3.0F), 0u);
  EXPECT_FLOAT_EQ(object_->sampleSeconds, 3.0F);
}

// Each refused list begins with pm_utilization, which is valid and new, so adding names one by one
// would leave it behind and change the comparison with before. An unknown name gives
// kTcountFailed, a duplicate kTcountRefused, whether it repeats a group already set or one in the
// same list. The 13 defaults and the 2 groups added at last make 15.
TEST_F(TcountObjectTest, GroupsAreAddedAllOrNone) {
  ASSERT_EQ(pdTcountNew(&object_), 0u);
  const auto before = measured(object_);
  EXPECT_EQ(setGroups(object_, names({"pm_utilization", "pm_cpi_stack2"})), kTcountRefused);  // a duplicate
  EXPECT_EQ(setGroups(object_, names({"pm_utilization", "pm_nosuch"})), kTcountFailed);
  EXPECT_EQ(setGroups(object_, names({"pm_utilization", "pm_utilization"})), kTcountRefused);
  EXPECT_EQ(measured(object_), before);
  EXPECT_EQ(setGroups(object_, names({"pm_utilization", "pm_branch1"})), 0u);
  EXPECT_EQ(object_->groupCount, 15u);
  EXPECT_EQ(measured(object_).back(), "pm_branch1");
  EXPECT_EQ(object_->guts->groupsChanged, 1u);
}

// The file defines 400 groups, so all names used here exist and only the limit can refuse them. A
// list of 301 is refused whole, 300 fit, and then not even one more does.
TEST_F(TcountObjectTest, NoMoreThan300Groups) {
  std::string text = "1\n0 EV rx\n400\n";
  for (int g = 0; g < 400; ++g) text += std::to_string(g) + " g" + std::to_string(g) + " 0 0 0 0 0 0\n";
  groupFile(text);
  ASSERT_EQ(pdTcountNew(&object_), 0u);
  EXPECT_EQ(object_->groupCount, 0u);  // none of the defaults exists here
  Names list;
  for (int g = 0; g < 301; ++g) {
    std::array<char, kTcountGroupNameSize> name{};
    std::snprintf(name.data(), name.size(), "g%d", g);
    list.push_back(name);
  }
  EXPECT_EQ(setGroups(object_, list), kTcountRefused);
  EXPECT_EQ(object_->groupCount, 0u);
  list.pop_back();
  EXPECT_EQ(setGroups(object_, list), 0u);
  EXPECT_EQ(object_->groupCount, 300u);
  EXPECT_EQ(setGroups(object_, names({"g300"})), kTcountRefused);
}

TEST_F(TcountObjectTest, AReadingRunsPerfOncePerGroupWithItsQuotedEvents) {
  script("perf", "printf '%s\\n' \"$*\" >>" + shellQuote(dir() + "/asked") +
                     "\necho '11::first'; echo '<not supported>::second'; echo '33::third'\n");
  ASSERT_EQ(pdTcountNew(&object_), 0u);
  ASSERT_EQ(setGroups(object_, names({"pm_utilization"})), 0u);
  ASSERT_EQ(pdTcountReread(object_), 0u);
  EXPECT_EQ(object_->snapshotGroupCount, 14u);
  EXPECT_EQ(object_->eventsPerGroup, 6u);
  EXPECT_NE(object_->lastReadTb, 0u);
  const PdTcountGroupData& last = object_->snapshot[13];
  // The added group follows the 13 defaults, hence index 13. An unsupported event keeps its place
  // with a count of 0, so 33 stays in the third slot.
  EXPECT_STREQ(last.name, "pm_utilization");
  EXPECT_EQ(last.slots[0].count, 11);
  EXPECT_EQ(last.slots[1].count, 0);
  EXPECT_EQ(last.slots[2].count, 33);
  EXPECT_STREQ(last.slots[0].eventName, "PM_CYC");
  const std::string asked = readFile(dir() + "/asked");
  // One line stands for one run, so 14 lines match the 14 groups. An even share would be 0.5 / 14,
  // about 0.036 s, so the sleep asked for is 0.1 s instead.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 14);
  // 0.5 s over 14 groups is below the least time a group gets.
  EXPECT_NE(asked.find("stat -x : -e r1e,r2,r600f4,r500fa,r4d05e,r400f6 sleep 0.100000\n"), std::string::npos) << asked;
}

TEST_F(TcountObjectTest, AFailedRunKeepsTheGroupsMeasuredSoFar) {
  const std::string counter = dir() + "/runs";
  // Each run is a new shell, so the run number is kept in a file. Runs 1 and 2 print their number
  // as the count, and from the third on the script exits with 2.
  script("perf", "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n >" + counter +
                     "\nif [ $n -ge 3 ]; then exit 2; fi\necho \"$n::ev\"\n");
  ASSERT_EQ(pdTcountNew(&object_), 0u);
  EXPECT_EQ(pdTcountReread(object_), kTcountFailed);
  // This is the wait status, which holds the exit code in its second byte: 2 << 8 is 512.
  EXPECT_EQ(object_->errorNumber, 2 << 8);
  // The snapshot still lists all 13 groups; the one whose run failed has zeros.
  ASSERT_EQ(object_->snapshotGroupCount, 13u);
  EXPECT_EQ(object_->snapshot[0].slots[0].count, 1);
  EXPECT_EQ(object_->snapshot[1].slots[0].count, 2);
  EXPECT_EQ(object_->snapshot[2].slots[0].count, 0);
}

// Software events that every Linux kernel counts, and a raw code of the
// processor, in groups of six as the simulator lays them out.
constexpr const char* kSoftwareGroups =
    "4\n0 CONTEXT_SWITCHES cs\n1 PAGE_FAULTS faults\n2 DUMMY dummy\n3 PM_CYC r1e\n"
    "2\n0 pm_soft 0 1 2 0 1 2\n1 pm_mixed 1 3 0 2 3 1\n";

// Page faults on some processor of the partition until the end of its
// scope: a workload for the counters to see.
class Faulting {
 public:
  Faulting()
      : thread_([this] {
          const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
          while (!done_) {
            // A new mapping in each round has no pages behind it yet, so the writes fault again.
            // Writing through volatile keeps the compiler from dropping stores that nobody reads.
            void* area = ::mmap(nullptr, 16 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (area == MAP_FAILED) continue;
            for (std::size_t offset = 0; offset < 16 * page; offset += page) static_cast<volatile char*>(area)[offset] = 1;
            ::munmap(area, 16 * page);
          }
        }) {}
  ~Faulting() {
    // Has to come before the join, which would otherwise wait for a loop that never ends.
    done_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ so that it is initialised before the thread starts to read it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Per event name of the snapshot: whether any group counted it above 0.
std::map<std::string, bool> countedEvents(const PD_TCOUNT* object) {
  std::map<std::string, bool> counted;
  for (std::uint32_t i = 0; i < object->snapshotGroupCount; ++i) {
    // An event may stand in several slots and groups, and one count above 0 is enough. Events that
    // never counted are still entered, as false, so two maps are equal only if they name the same
    // events.
    for (const PdTcountSlot& slot : object->snapshot[i].slots) counted[slot.eventName] |= slot.count > 0;
  }
  return counted;
}

class TcountKernelTest : public TcountObjectTest {
 protected:
  void SetUp() override {
    TcountObjectTest::SetUp();
    // Replaces the file that the base class wrote, and does so before create(), because
    // pdTcountNew reads it. None of the default groups is in it, so the object measures just
    // pm_soft and pm_mixed, in that order.
    groupFile(kSoftwareGroups);
    argPartitionData = PartitionData::kKernel;
    create();
  }
  void create() {
    ASSERT_EQ(pdTcountNew(&object_), 0u);
    ASSERT_EQ(setGroups(object_, names({"pm_soft", "pm_mixed"})), 0u);
  }
  // A reading while this process faults pages; false when the kernel
  // refused to count for this test (no privilege) and perf stat counted.
  bool read() {
    // Lives until read() returns, so the faults go on for the whole reading.
    const Faulting workload;
    // Succeeds on either path, since a refused kernel makes the reading fall back to perf stat.
    // Only the flag returned below tells which one counted.
    EXPECT_EQ(pdTcountReread(object_), 0u);
    return pdKernelPathOn(pdTcountKernelPath);
  }
  // Where this sysfs entry is absent, PM_CYC has to read 0; where it exists, the test expects
  // nothing of its count.
  bool hasProcessorCounters() const { return std::filesystem::exists("/sys/bus/event_source/devices/cpu"); }
};

TEST_F(TcountKernelTest, TheKernelCountsEveryGroupAndNoCommandRuns) {
  // Would leave a file behind if it ran, a second proof beside the count of commands.
  script("perf", "echo run >>" + shellQuote(dir() + "/asked") + "\n");
  const std::uint64_t runs = runCmdCount();
  if (!read()) GTEST_SKIP() << "perf_event_open refused";
  EXPECT_EQ(runCmdCount(), runs);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/asked"));
  ASSERT_EQ(object_->snapshotGroupCount, 2u);
  EXPECT_STREQ(object_->snapshot[1].name, "pm_mixed");
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (const PdTcountSlot& slot : object_->snapshot[i].slots) {
      const std::string event = slot.eventName;
      // The reading sleeps through each group's window: a switch at least.
      if (event == "CONTEXT_SWITCHES") {
        EXPECT_GT(slot.count, 0) << i;
      } else if (event == "DUMMY" || (event == "PM_CYC" && !hasProcessorCounters())) {
        EXPECT_EQ(slot.count, 0) << i << " " << event;  // never counts, or not supported
      }
    }
  }
  // Asked of the snapshot as a whole: it is enough that one slot saw a fault.
  EXPECT_TRUE(countedEvents(object_)["PAGE_FAULTS"]);
  // The counters stay open: the next reading counts afresh.
  ASSERT_TRUE(read());
  EXPECT_TRUE(countedEvents(object_)["CONTEXT_SWITCHES"]);
  EXPECT_EQ(runCmdCount(), runs);
  EXPECT_TRUE(log().empty());
}

// perf stat counts its own command, the kernel path every processor of
// the partition: the counts differ, but both count the same events.
TEST_F(TcountKernelTest, BothPathsCountTheSameEvents) {
  if (!read()) GTEST_SKIP() << "perf_event_open refused";
  // A copy with its own strings, so it outlasts the object deleted next.
  const std::map<std::string, bool> kernel = countedEvents(object_);
  ASSERT_EQ(pdTcountDelete(object_), 0u);
  object_ = nullptr;
  groupFile(kSoftwareGroups);
  argPartitionData = PartitionData::kCommands;
  create();
  const std::uint64_t runs = runCmdCount();
  ASSERT_EQ(pdTcountReread(object_), 0u);
  // One perf run for each of the two groups.
  EXPECT_EQ(runCmdCount(), runs + 2);
  const std::map<std::string, bool> commands = countedEvents(object_);
  EXPECT_EQ(kernel, commands);
  // at() and not [], which cannot be used on a const map.
  EXPECT_TRUE(kernel.at("CONTEXT_SWITCHES"));
  EXPECT_TRUE(kernel.at("PAGE_FAULTS"));
  EXPECT_FALSE(kernel.at("DUMMY"));
}

TEST_F(TcountKernelTest, CountersInUseThenAKernelThatRefusesOnce) {
  {
    const ScopedPerfOpenError busy(EBUSY);
    // Counters in use fail this reading only: there is no fallback to perf, the kernel path stays
    // on and nothing is logged.
    EXPECT_EQ(pdTcountReread(object_), kTcountFailed);
    EXPECT_EQ(object_->errorNumber, kTcountCountersInUse);
  }
  EXPECT_TRUE(pdKernelPathOn(pdTcountKernelPath));
  EXPECT_TRUE(log().empty());
  script("perf", "echo run >>" + shellQuote(dir() + "/asked") + "\necho '4::cs'\n");
  {
    const ScopedPerfOpenError refused(EACCES);
    // Missing permission is handled the other way: the reading succeeds through perf stat, and the
    // kernel path is switched off.
    ASSERT_EQ(pdTcountReread(object_), 0u);
  }
  EXPECT_FALSE(pdKernelPathOn(pdTcountKernelPath));
  EXPECT_EQ(object_->snapshot[1].slots[0].count, 4);
  // perf stat from now on; the log said so once.
  ASSERT_EQ(pdTcountReread(object_), 0u);
  // The second reading ran after the forced error had ended and still used perf, so the switch is
  // lasting. Two readings of two groups make four runs.
  EXPECT_EQ(readFile(dir() + "/asked"), "run\nrun\nrun\nrun\n");
  ASSERT_EQ(log().size(), 1u);
  // rfind with position 0 tests for a prefix. The text after it depends on the machine's setting,
  // so it is not compared.
  EXPECT_EQ(log()[0].rfind("Warning - morvek- The TCOUNT figures cannot be read from the kernel (perf_event_open: "
                           "Permission denied, perf_event_paranoid ",
                           0),
            0u)
      << log()[0];
}

// Needs no root or group file, hence no fixture. The code is the one that the shared object
// functions give for null.
TEST(TcountObject, NullAndDamagedObjects) {
  EXPECT_EQ(pdTcountNew(nullptr), 0xCF14u);
  EXPECT_EQ(pdTcountDelete(nullptr), 0xCF14u);
  EXPECT_EQ(pdTcountReread(nullptr), 0xCF14u);
  EXPECT_EQ(pdTcountSetGroups(nullptr, 0, nullptr), 0xCF14u);
}

}  // namespace
}  // namespace ombrix::test
