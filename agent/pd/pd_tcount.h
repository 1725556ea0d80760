// PD_TCOUNT: the processor's counter groups measured for the partition,
// group after group, each for its share of the sample seconds: by default
// with perf_event_open on the partition's processors, or by `perf stat`, one
// run per group. The groups and events known come from the
// group file of the processor generation; the measured ones are a default
// list plus the groups that clients add. Unlike the other partition objects
// it is shared: clients add groups from their sessions while its sampler
// reads, so its private part holds a mutex.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/core/trace.h"
#include "agent/pd/pd_kernel_path.h"
#include "agent/pd/pd_object.h"
#include "agent/platform/perf_count.h"
#include "agent/platform/run_buffer.h"
#include "common/scoped_lock.h"
#include "protocol/tcount_limits.h"

namespace ombrix {

inline constexpr std::size_t kTcountEventNameSize = 70;
inline constexpr std::size_t kTcountEventCodeSize = 8;
inline constexpr std::size_t kTcountGroupNameSize = 40;
inline constexpr std::size_t kTcountEventListSize = 56;
inline constexpr float kTcountMinSecondsPerGroup = 0.1F;

// The group files, under kCounterGroupDir.
inline constexpr const char* kGroupFileQuenby = "pmgroupsQuenby.txt";
inline constexpr const char* kGroupFile = "pmgroups.txt";

inline constexpr const char* DEFAULT_GROUP_LIST_QUENBY[] = {
    "pm_cpi_stack2", "pm_cpi_stack4", "pm_cpi_stack15", "pm_cpi_stack18", "pm_dsource1",    "pm_dsource4",
    "pm_dsource5",   "pm_dsource6",   "pm_dsource7",    "pm_dsource8",    "pm_utilization",
};
inline constexpr const char* DEFAULT_GROUP_LIST[] = {
    "pm_dlatencies3", "pm_cpi_stack1", "pm_cpi_stack2", "pm_cpi_stack7", "pm_dsource1",  "pm_dsource2",  "pm_dsource3",
    "pm_dsource4",    "pm_dsource5",   "pm_dsource6",   "pm_dsource10",  "pm_dsource12", "pm_prefetch2",
};

// An event of the group file: its name, and the code perf stat -e takes.
struct PdTcountEvent {
  std::uint16_t number;
  char name[kTcountEventNameSize];
  char code[kTcountEventCodeSize];
};

// A group of the group file. A group the file refers wrongly (a number
// outside its lists) keeps its place with an empty name: it is never found.
struct PdTcountGroupInfo {
  std::uint32_t number;
  char name[kTcountGroupNameSize];
  std::uint16_t events[kTcountCountersPerGroup];
  char eventList[kTcountEventListSize];  // the codes joined with ","
};

// One measured group: its counts in its events' order.
struct PdTcountSlot {
  std::int64_t count;
  std::uint16_t eventNumber;
  char eventName[kTcountEventNameSize];
};
struct PdTcountGroupData {
  std::uint32_t number;
  char name[kTcountGroupNameSize];
  PdTcountSlot slots[kTcountCountersPerGroup];
};

// Where the counts come from.
enum class PdTcountSource : std::uint32_t {
  kCommands,  // a perf stat run per group and reading
  kKernel,    // the kernel's counters, opened once and kept
};

// The kernel's counters of the measured groups, in group-data order.
struct PdTcountCounters {
  std::vector<int> cpus;
  std::vector<PerfCountGroup> groups;
};

struct PD_TCOUNT_GUTS {
  char eyeCatcher[kPdPartitionGutsEyeCatcherSize];  // "PD_TCOUNT_GUTS"
  std::uint32_t firstRead;
  float tbFrequency;
  std::uint32_t groupsChanged;  // the group list changed since the group data was built
  // Guards the group list, the groups-changed flag and the snapshot.
  pthread_mutex_t mutex;
  // The reading's own: the groups being measured.
  PdTcountGroupData* groupData;
  std::uint32_t groupDataCount;
  float secondsPerGroup;
  PdTcountSource source;       // from the setting at creation
  PdTcountCounters* counters;  // the kernel path's, made on its first reading
};

struct PD_TCOUNT {
  static constexpr PdTypeInfo kInfo{"PD_TCOUNT", "PD_TCOUNT_GUTS", "Tcount", 0xCF, kTraceTcount, true, "Reread",
                                    nullptr, true};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;           // never set
  // The command runner's result of the last failed perf stat, or
  // kTcountCountersInUse for counters in use on either path.
  std::int64_t errorNumber;
  std::uint64_t createTb;
  std::uint64_t lastReadTb;  // the published timestamp
  std::uint64_t readTimeTb;
  float readSeconds;
  PD_TCOUNT_GUTS* guts;
  float sampleSeconds;  // counting time of a whole reading
  std::uint32_t groupCount;
  char (*groupList)[kTcountGroupNameSize];  // in measuring order
  std::uint32_t snapshotGroupCount;
  std::uint32_t eventsPerGroup;
  PdTcountGroupData* snapshot;  // the groups as the last reading left them

  static std::uint64_t init(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts);
  static std::uint64_t read(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts);
  static void release(PD_TCOUNT_GUTS*) {}
  static void dump(PrintBuffer& pb, const char* title, const PD_TCOUNT* object);
};
static_assert(offsetof(PD_TCOUNT, guts) == offsetof(PdObjectHeader, guts));

// Codes of the family.
inline constexpr std::uint64_t kTcountNoMemory = 0xCF10;
inline constexpr std::uint64_t kTcountBadArgument = 0xCF14;
inline constexpr std::uint64_t kTcountRefused = 0xCF20;
inline constexpr std::uint64_t kTcountFailed = 0xCF24;
// The error number of a reading that found the counters in use: perf
// stat's words for it, or EBUSY from the kernel.
inline constexpr std::int64_t kTcountCountersInUse = 38;

// The group file's tables, read by pdTcountNew and freed by
// pdTcountDelete.
extern PdTcountEvent* gTcountEvents;
extern std::int32_t numberOfEvents;
extern PdTcountGroupInfo* gTcountGroups;
extern std::int32_t numberOfGroups;

// The groups of the group file last read that referred to numbers outside
// its lists and were left out: how many, and the first one's name.
struct PdTcountRefusedGroups {
  std::uint32_t count;
  char first[kTcountGroupNameSize];
};
extern PdTcountRefusedGroups pdTcountRefusedGroups;

// Creates the object: reads the group file and sets the default groups of
// the processor. Takes no reading.
std::uint64_t pdTcountNew(PD_TCOUNT** reference);
std::uint64_t pdTcountReread(PD_TCOUNT* object);
std::uint64_t pdTcountDelete(PD_TCOUNT* object);
// Adds groups to the measured list, all or none: 0xCF24 for a name the
// group file lacks, 0xCF20 for one already measured or beyond 300 groups.
std::uint64_t pdTcountSetGroups(PD_TCOUNT* object, int count, char const (*names)[kTcountGroupNameSize]);
// 0xCF14 (and no change) for 0 or less.
std::uint64_t pdTcountSetSampleSeconds(PD_TCOUNT* object, float seconds);
// The kernel path of the counter groups: an object counts with the kernel
// when the setting asks for it and the kernel has never refused to count for
// the agent; a refusal is logged once and the reading goes on with perf stat.
extern PdKernelPath pdTcountKernelPath;

// Holds the object's mutex: its snapshot and group list stay as they are
// meanwhile.
class PdTcountLock {
 public:
  explicit PdTcountLock(PD_TCOUNT* object) : held_(object->guts->mutex) {}

 private:
  ScopedLock held_;
};

// Reads the group file of the processor into the tables (through
// _pdTcountParseGroupInfo); 0xCF20 when it cannot be read.
std::uint64_t _pdTcountReadGroupInfo();
// Replaces the tables (and pdTcountRefusedGroups) by those of a group
// file's text: 0, 0xCF20 for a text without events or groups, 0xCF10.
std::uint64_t _pdTcountParseGroupInfo(std::string_view text);
const PdTcountGroupInfo* _pdTcountGetGroupInfoByName(const char* name);
const PdTcountEvent* _pdTcountGetEventInfoById(unsigned short id);
int _pdTcountValidateGroup(const char* name);
// Builds the group data from the group list; the caller holds the mutex.
std::uint64_t _pdTcountGroupInit(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts);

// Whether a perf stat output says that the counters are in use: the kernel
// refused an event with EBUSY, or another profiler holds them.
bool _pdTcountCountersBusy(const PD_RUN_BUFFER& output);

// Takes the counts of one perf stat output (perf stat -x :) into a group's
// slots in line order: the number before the first ':' of each line that
// has one (0 when it is no number, as "<not supported>"). Lines beyond
// the slots are left out.
void _pdTcountTakeCounts(PD_RUN_BUFFER& output, PdTcountGroupData& group);

}  // namespace ombrix
