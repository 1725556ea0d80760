/*
 * Measures processor events in groups of six, one group after the other, and publishes the counts
 * as a snapshot. Creating an object loads the group file into process-wide tables of events and
 * groups and then selects the default groups by name. A reading rebuilds its working data if the
 * selection changed, measures through the kernel's counters or through perf stat, and swaps in a
 * copy of the results. The object's lock covers the group list and the snapshot but not the
 * measuring, which takes time. The tables are replaced by each creation and freed by each
 * deletion, so pointers into them must not be kept across either.
 */
#include "agent/pd/pd_tcount.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hv/gpci_processor.h"
#include "agent/pd/pd_text.h"
#include "agent/platform/micro_sleep.h"
#include "agent/platform/shell_quote.h"
#include "common/file_ptr.h"
#include "common/paths.h"

namespace ombrix {

PdTcountEvent* gTcountEvents = nullptr;
// Counts just the events read completely, so it can be smaller than the number the file announces.
std::int32_t numberOfEvents = 0;
PdTcountGroupInfo* gTcountGroups = nullptr;
// Counts the slots of gTcountGroups. A refused or unread group keeps its slot, zero-filled and
// with an empty name.
std::int32_t numberOfGroups = 0;
// Describes the last load: how many groups were refused, and the name of the first one.
PdTcountRefusedGroups pdTcountRefusedGroups{};
PdKernelPath pdTcountKernelPath{"TCOUNT"};

namespace {

pthread_mutex_t pdTcountTemplateMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr std::size_t kLineSize = 1024;
// Words of an event entry of the group file, and the fewest of a group
// entry that can be read (its number and name).
constexpr std::size_t kEventWords = 3;
constexpr std::size_t kGroupNameWords = 2;

// Pointers and counts are reset together because the lookups test the counts alone; a count left
// behind would send them into freed memory.
void freeTables() {
  std::free(gTcountEvents);
  std::free(gTcountGroups);
  gTcountEvents = nullptr;
  gTcountGroups = nullptr;
  numberOfEvents = 0;
  numberOfGroups = 0;
}

// The group file's words, taken one by one; a word that does not read as
// asked for stays the next one.
class Words {
 public:
  // The words are views, so the text handed in must outlive this object.
  explicit Words(std::string_view text) : words_(pdWords(text)) {}
  std::size_t remaining() const { return words_.size() - next_; }
  std::string_view peek() const { return next_ < words_.size() ? words_[next_] : std::string_view("(end of file)"); }

  // When a number exceeds the maximum, false is returned although value already holds it. Callers
  // have to go by the result; the traces below print the value left behind.
  bool number(std::uint64_t& value, std::uint64_t maximum) {
    if (next_ == words_.size() || !pdUnsigned(words_[next_], value) || value > maximum) return false;
    ++next_;
    return true;
  }
  // A name or code is text: a word with a NUL byte in it would be cut
  // short there, into an empty name or another entry's namesake.
  template <std::size_t N>
  bool text(char (&field)[N]) {
    // A word needs room for its terminating NUL: a field of 16 bytes takes at most 15 characters,
    // and a longer word is rejected rather than cut.
    if (next_ == words_.size() || words_[next_].size() >= N || words_[next_].find('\0') != std::string_view::npos) {
      return false;
    }
    copyTextField(field, words_[next_++]);
    return true;
  }

 private:
  std::vector<std::string_view> words_;
  std::size_t next_ = 0;
};

bool readWhole(const std::string& path, std::string& text) {
  FilePtr file(std::fopen(path.c_str(), "re"));
  if (file == nullptr) return false;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  // fread returns 0 both at the end of the file and on an error, and ferror tells the two apart.
  // After an error, text may hold the part read so far.
  return std::ferror(file.get()) == 0;
}

void refuse(PdTcountGroupInfo& group) {
  traceIf(kTraceTcount,
          "debug- _pdTcountReadGroupInfo- Group %s refers to a number outside the lists of the group file; it is left "
          "out.\n",
          group.name);
  // The name has to be saved before the slot is cleared. Clearing it also hides the group from
  // _pdTcountGetGroupInfoByName, which does not accept an empty name.
  if (pdTcountRefusedGroups.count++ == 0) copyTextField(pdTcountRefusedGroups.first, group.name);
  group = PdTcountGroupInfo{};
}

// Reads the six event numbers of a group and checks its numbers against
// the lists; a group that fails either is refused.
void readGroupEvents(Words& words, PdTcountGroupInfo& group) {
  // The number is later used as an index into gTcountGroups, hence the limit. With 40 slots, 39
  // passes and 40 does not.
  bool inLists = group.number < static_cast<std::uint32_t>(numberOfGroups);
  for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
    std::uint64_t event = 0;
    // Any 64-bit number is accepted at this point, so that one outside the list is still consumed
    // and the words after it keep their places. A word that is no number stays next; the following
    // group then fails on it and the reading of groups ends there.
    if (!words.number(event, std::numeric_limits<std::uint64_t>::max())) {
      traceIf(kTraceTcount, "debug- _pdTcountReadGroupInfo- Failure reading event #%d for group %s!\n",
              static_cast<int>(k), group.name);
      refuse(group);
      return;
    }
    // The number is clamped before it is narrowed: 65537 cast directly to 16 bits would become 1
    // and pass for a listed event.
    const PdTcountEvent* e = _pdTcountGetEventInfoById(event > 0xFFFF ? 0xFFFF : static_cast<unsigned short>(event));
    if (event > 0xFFFF || e == nullptr) {
      inLists = false;
      continue;
    }
    group.events[k] = static_cast<std::uint16_t>(event);
    // Codes are appended behind what the zero-filled field already holds, with a comma before all
    // but the first: r1e and r2 become r1e,r2. This is the list that perf stat receives after -e.
    const std::size_t used = std::strlen(group.eventList);
    std::snprintf(group.eventList + used, sizeof group.eventList - used, "%s%s", k == 0 ? "" : ",", e->code);
  }
  // The refusal waits until all six numbers have been taken, so the next group starts at its own
  // first word.
  if (!inLists) refuse(group);
}

}  // namespace

std::uint64_t _pdTcountReadGroupInfo() {
  traceIf(kTraceTcount, "debug- %s\n", "_pdTcountReadGroupInfo-");
  const std::string path = resolvePath(kCounterGroupDir) + (gpciIsQuenby() ? kGroupFileQuenby : kGroupFile);
  std::string text;
  if (!readWhole(path, text)) {
    // errno is saved first, since the calls that follow may change it before the trace prints it.
    const int error = errno;
    freeTables();
    pdTcountRefusedGroups = PdTcountRefusedGroups{};
    traceIf(kTraceTcount, "debug- _pdTcountReadGroupInfo- Group info file \"%s\" cannot be read: %s.\n", path.c_str(),
            std::strerror(error));
    return kTcountRefused;
  }
  return _pdTcountParseGroupInfo(text);
}

// Loads both tables from the text, events before groups because each group's event numbers are
// checked against the finished event list. The old tables are gone even when this fails. A failure
// before the group entries leaves no groups, while a bad entry further on merely ends the list.
std::uint64_t _pdTcountParseGroupInfo(std::string_view text) {
  freeTables();
  pdTcountRefusedGroups = PdTcountRefusedGroups{};
  Words words(text);
  std::uint64_t n = 0;
  if (!words.number(n, std::numeric_limits<std::int32_t>::max()) || n == 0) {
    traceIf(kTraceTcount, "debug- _pdTcountReadGroupInfo- Failure reading the number of events: %d %s\n",
            static_cast<int>(n), std::string(words.peek()).c_str());
    return kTcountRefused;
  }
  // No more entries than the file has words for.
  const std::size_t eventRoom = std::min<std::size_t>(n, std::max<std::size_t>(1, words.remaining() / kEventWords));
  // An announced 1000 events with 30 words left reserves 10 entries. At least one is reserved,
  // because calloc may return NULL for a size of zero, which would look like a lack of memory.
  gTcountEvents = static_cast<PdTcountEvent*>(std::calloc(eventRoom, sizeof(PdTcountEvent)));
  if (gTcountEvents == nullptr) {
    traceIf(kTraceTcount, "debug- %s\n", "_pdTcountReadGroupInfo- Allocation of event info storage failed!");
    return kTcountNoMemory;
  }
  // Events that were read are the list; group numbers beyond it are refused.
  for (std::size_t i = 0; i < eventRoom; ++i) {
    PdTcountEvent& e = gTcountEvents[i];
    std::uint64_t number = 0;
    if (!words.number(number, 0xFFFF) || !words.text(e.name) || !words.text(e.code)) {
      traceIf(kTraceTcount, "debug- _pdTcountReadGroupInfo- Failure reading the event info for event #%d!\n",
              static_cast<int>(i));
      // The entry may be half filled, so it is cleared and not counted. Reading goes on with the
      // group count at the first word not yet consumed.
      e = PdTcountEvent{};
      break;
    }
    e.number = static_cast<std::uint16_t>(number);
    ++numberOfEvents;
  }

  std::uint64_t g = 0;
  if (!words.number(g, std::numeric_limits<std::int32_t>::max()) || g == 0) {
    traceIf(kTraceTcount, "debug- _pdTcountReadGroupInfo- Failure reading the number of groups: %d %s\n",
            static_cast<int>(g), std::string(words.peek()).c_str());
    // Events without groups are of no use to the lookups by name, so the event table goes too.
    freeTables();
    return kTcountRefused;
  }
  const std::size_t groupRoom = std::min<std::size_t>(g, std::max<std::size_t>(1, words.remaining() / kGroupNameWords));
  gTcountGroups = static_cast<PdTcountGroupInfo*>(std::calloc(groupRoom, sizeof(PdTcountGroupInfo)));
  if (gTcountGroups == nullptr) {
    traceIf(kTraceTcount, "debug- %s\n", "_pdTcountReadGroupInfo- Allocation of group info storage failed!");
    freeTables();
    return kTcountNoMemory;
  }
  // Set before the loop because readGroupEvents checks each group's number against it. From here
  // on it also covers slots that the loop may never fill.
  numberOfGroups = static_cast<std::int32_t>(groupRoom);
  for (std::size_t i = 0; i < groupRoom; ++i) {
    PdTcountGroupInfo& group = gTcountGroups[i];
    std::uint64_t number = 0;
    if (!words.number(number, std::numeric_limits<std::uint32_t>::max()) || !words.text(group.name)) {
      traceIf(kTraceTcount, "debug- _pdTcountReadGroupInfo- Failure reading the group name for group #%d!\n",
              static_cast<int>(i));
      group = PdTcountGroupInfo{};
      // The groups read before this one stay usable, and the load still returns 0.
      break;
    }
    group.number = static_cast<std::uint32_t>(number);
    readGroupEvents(words, group);
  }
  return 0;
}

// Searches in table order, so of two groups with the same name the first is found. The empty name
// is turned away because cleared slots carry it and would otherwise match.
const PdTcountGroupInfo* _pdTcountGetGroupInfoByName(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  for (std::int32_t i = 0; i < numberOfGroups; ++i) {
    if (std::strcmp(gTcountGroups[i].name, name) == 0) return &gTcountGroups[i];
  }
  return nullptr;
}

// The id is a position in the table; the number stored in the entry is not consulted. With no
// table loaded the count is 0 and the result is nullptr.
const PdTcountEvent* _pdTcountGetEventInfoById(unsigned short id) {
  return id < numberOfEvents ? &gTcountEvents[id] : nullptr;
}

// The result follows the convention of return codes: 0 for a known group, 1 for an unknown one.
int _pdTcountValidateGroup(const char* name) { return _pdTcountGetGroupInfoByName(name) != nullptr ? 0 : 1; }

// Relies on pdCreate having set both eye catchers and the private pointer already, since
// pdTcountSetGroups validates the object. The group file has to be loaded before the defaults are
// set, because their names are looked up in it.
std::uint64_t PD_TCOUNT::init(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts) {
  guts->mutex = pdTcountTemplateMutex;
  guts->source = pdKernelPathOn(pdTcountKernelPath) ? PdTcountSource::kKernel : PdTcountSource::kCommands;
  object->sampleSeconds = 0.5F;
  if (const std::uint64_t rc = _pdTcountReadGroupInfo(); rc != 0) return rc;
  const bool quenby = gpciIsQuenby();
  const std::span<const char* const> defaults = quenby ? std::span<const char* const>(DEFAULT_GROUP_LIST_QUENBY)
                                                       : std::span<const char* const>(DEFAULT_GROUP_LIST);
  // The rows are arrays of the exact name size, laid out one after another, which is what lets the
  // vector be passed as an array of names.
  std::vector<std::array<char, kTcountGroupNameSize>> names(defaults.size());
  for (std::size_t i = 0; i < defaults.size(); ++i)
    std::snprintf(names[i].data(), kTcountGroupNameSize, "%s", defaults[i]);
  // The result is not used: if a default name is missing from the file, no default is taken at all
  // and the object starts with an empty group list.
  pdTcountSetGroups(object, static_cast<int>(names.size()),
                    reinterpret_cast<const char(*)[kTcountGroupNameSize]>(names.data()));
  if (traceOn(kTraceTcount)) {
    PrintBuffer pb(traceFile);
    dump(pb, "pdTcountNew- PD_TCOUNT (final)", object);
  }
  return 0;
}

// Rebuilds the working data of the reading from the group list; PD_TCOUNT::read calls it with the
// lock held. Names and numbers are copied, so the results can be labelled without going back to
// the tables.
std::uint64_t _pdTcountGroupInit(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts) {
  traceIf(kTraceTcount, "debug- %s\n", "_pdTcountGroupInit-");
  std::free(guts->groupData);
  guts->groupData = nullptr;
  guts->groupDataCount = 0;
  // Open counters belong to a group by index alone, and openCounters reuses an entry without
  // checking whose it is. Keeping them across a change of the list would credit one group with
  // another's events.
  if (guts->counters != nullptr) guts->counters->groups.clear();
  const std::uint32_t count = object->groupCount;
  // Half a second over five groups gives 0.1 seconds each. The minimum wins when the share would
  // be shorter, so a long list can take more than sampleSeconds in total.
  guts->secondsPerGroup =
      std::max(count != 0 ? object->sampleSeconds / static_cast<float>(count) : object->sampleSeconds,
               kTcountMinSecondsPerGroup);
  guts->groupData =
      static_cast<PdTcountGroupData*>(std::calloc(std::max<std::uint32_t>(count, 1), sizeof(PdTcountGroupData)));
  if (guts->groupData == nullptr) {
    traceIf(kTraceTcount, "debug- %s\n", "_pdTcountGroupInit- Allocation of group data storage failed!");
    return kTcountNoMemory;
  }
  // Set after the allocation succeeded; until then the count is 0 and matches the missing array.
  guts->groupDataCount = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const PdTcountGroupInfo* info = _pdTcountGetGroupInfoByName(object->groupList[i]);
    if (info == nullptr) {
      traceIf(kTraceTcount, "debug- _pdTcountGroupInit- Group info not found for group %s!\n", object->groupList[i]);
      break;
    }
    PdTcountGroupData& group = guts->groupData[i];
    group.number = info->number;
    std::memcpy(group.name, info->name, sizeof group.name);
    for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
      const PdTcountEvent* event = _pdTcountGetEventInfoById(info->events[k]);
      if (event == nullptr) break;
      group.slots[k].eventNumber = event->number;
      std::memcpy(group.slots[k].eventName, event->name, sizeof group.slots[k].eventName);
    }
  }
  return 0;
}

bool _pdTcountCountersBusy(const PD_RUN_BUFFER& output) {
  if (output.buffer == nullptr || output.bytesInBuffer <= 0) return false;
  const std::string_view text(output.buffer, static_cast<std::size_t>(output.bytesInBuffer));
  // perf gives the refused call's error by its number beside its text,
  // which the locale may translate.
  char refused[64];
  // EBUSY is 16 on Linux, which makes the search text end in "returned with 16 (". The parenthesis
  // keeps a longer number that starts with the same digits from matching.
  std::snprintf(refused, sizeof refused, "sys_perf_event_open() syscall returned with %d (", EBUSY);
  return text.find(refused) != std::string_view::npos ||
         text.find("The PMU counters are busy/taken by another profiler.") != std::string_view::npos;
}

// Fills the slots in the order of the output lines, which has to be the order of the group's event
// list. A line such as 4711::r1e gives 4711; a line without a colon, such as a message, takes no
// slot.
void _pdTcountTakeCounts(PD_RUN_BUFFER& output, PdTcountGroupData& group) {
  // Clearing first means that an event without a line shows 0 rather than the count of the reading
  // before.
  for (PdTcountSlot& slot : group.slots) slot.count = 0;
  std::uint32_t slot = 0;
  char line[kLineSize];
  while (_fgetsFromRunBuffer(line, sizeof line, &output) != nullptr) {
    traceIf(kTraceTcount, "debug- _pdTcountReread- Processing %s\n", line);
    char* colon = std::strchr(line, ':');
    if (colon == nullptr || slot == kTcountCountersPerGroup) continue;
    *colon = '\0';
    // Text in place of a number, as perf prints for an event it could not count, converts to 0 and
    // still uses up its slot, so later counts stay with their events.
    group.slots[slot++].count = std::strtoll(line, nullptr, 10);
  }
}

namespace {

// The kernel does not count for the agent: the commands take over.
constexpr std::uint64_t kTcountKernelRefused = 0xCF28;

// One perf stat run per group, counting for the group's share.
std::uint64_t measureWithCommands(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts) {
  for (std::uint32_t i = 0; i < guts->groupDataCount; ++i) {
    PdTcountGroupData& group = guts->groupData[i];
    traceIf(kTraceTcount, "debug- _pdTcountReread- Processing %s\n", group.name);
    // The number indexes a process-wide table that may have been reloaded with fewer groups since
    // the group data was built, so it is checked again.
    if (group.number >= static_cast<std::uint32_t>(numberOfGroups)) continue;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%f", static_cast<double>(guts->secondsPerGroup));
    // The colon chosen with -x is the separator _pdTcountTakeCounts splits at. perf stat writes
    // its counts to standard error, hence the redirection. For a share of 0.1 seconds the command
    // ends in sleep 0.100000 2>&1.
    const std::string command = std::string("perf stat -x : -e ") + shellQuote(gTcountGroups[group.number].eventList) +
                                " sleep " + seconds + " 2>&1";
    traceIf(kTraceTcount, "debug- _pdTcountReread- %s\n", command.c_str());
    ScopedRunBuffer output;
    if (const int rc = runCmdToBuffer(command.c_str(), output.get()); rc != 0) {
      traceIf(kTraceTcount, "debug- _pdTcountReread- There was an error running the perf stat command! rc=[%d]\n", rc);
      // Counters held by another user are told apart from other failures by the error number
      // alone; the code returned is the same. Groups after this one are not measured in this
      // reading.
      object->errorNumber = _pdTcountCountersBusy(*output.get()) ? kTcountCountersInUse : rc;
      return kTcountFailed;
    }
    _pdTcountTakeCounts(*output.get(), group);
  }
  return 0;
}

// A quarter of the descriptors the process may open: the groups' counters
// kept open between readings stay within it, so that the sessions keep
// theirs; a group beyond it is opened for its window alone.
std::size_t keptDescriptorsAllowed() {
  // A limit of 1024 descriptors allows 256. Without a readable or finite limit a fixed 1024 is
  // used, as a quarter of it would mean nothing.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::size_t>(limit.rlim_cur / 4);
}

// Opens the group's counters on the partition's processors, unless they
// are open from an earlier reading.
std::uint64_t openCounters(PD_TCOUNT* object, const PdTcountCounters& counters, const PdTcountGroupInfo& info,
                           PerfCountGroup& group) {
  // A non-empty processor list marks the group as open.
  if (!group.cpus.empty()) return 0;
  std::string_view codes[kTcountCountersPerGroup];
  // The event numbers need no check here, because readGroupEvents kept just the groups whose six
  // events are all in the list.
  for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) codes[k] = gTcountEvents[info.events[k]].code;
  switch (perfCountOpen(group, codes, counters.cpus)) {
    case kPerfCountOk:
      return 0;
    case kPerfCountInUse:
      traceIf(kTraceTcount, "debug- _pdTcountReread- The counters of %s are in use\n", info.name);
      // Counters in use fail this reading alone, and the kernel path stays selected for the next
      // one. A refusal, handled below, makes the caller give that path up.
      object->errorNumber = kTcountCountersInUse;
      return kTcountFailed;
    case kPerfCountRefused:
      break;
  }
  char reason[128];
  std::snprintf(reason, sizeof reason, "perf_event_open: %s, perf_event_paranoid %d", std::strerror(group.error),
                perfCountParanoid());
  traceIf(kTraceTcount, "debug- _pdTcountReread- %s: %s\n", info.name, reason);
  pdKernelPathFailed(pdTcountKernelPath, reason);
  return kTcountKernelRefused;
}

// The kernel's counters, group after group, each for the group's share.
std::uint64_t measureWithKernel(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts) {
  // Created on first use and kept between readings, so that the counters can stay open.
  if (guts->counters == nullptr) {
    guts->counters = new (std::nothrow) PdTcountCounters;
    if (guts->counters == nullptr) return kTcountNoMemory;
  }
  PdTcountCounters& counters = *guts->counters;
  // The processor list is read once and then reused for as long as this set of counters exists.
  if (counters.cpus.empty() && !perfCountOnlineCpus(counters.cpus)) {
    traceIf(kTraceTcount, "debug- %s\n", "_pdTcountReread- The list of online processors cannot be read");
    pdKernelPathFailed(pdTcountKernelPath, "the list of online processors cannot be read");
    return kTcountKernelRefused;
  }
  counters.groups.resize(guts->groupDataCount);
  const std::size_t allowed = keptDescriptorsAllowed();
  std::size_t kept = 0;
  // Converts the share from seconds to microseconds: 0.125 becomes 125000.
  const auto window = static_cast<unsigned long>(static_cast<double>(guts->secondsPerGroup) * 1e6);
  for (std::uint32_t i = 0; i < guts->groupDataCount; ++i) {
    PdTcountGroupData& group = guts->groupData[i];
    traceIf(kTraceTcount, "debug- _pdTcountReread- Processing %s\n", group.name);
    if (group.number >= static_cast<std::uint32_t>(numberOfGroups)) continue;
    PerfCountGroup& open = counters.groups[i];
    if (const std::uint64_t rc = openCounters(object, counters, gTcountGroups[group.number], open); rc != 0) return rc;
    // Counting runs from here to perfCountStop, so the sleep between them is the group's whole
    // measuring window.
    perfCountStart(open);
    micro_sleep(window);
    std::int64_t counts[kTcountCountersPerGroup] = {};
    perfCountStop(open, counts);
    for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) group.slots[k].count = counts[k];
    const std::size_t held = perfCountDescriptors(open);
    // With 256 allowed and groups holding 96 each, the first two stay open with 192 together; the
    // third would make 288 and is closed. A smaller group later in the list can still fit.
    if (kept + held <= allowed) {
      kept += held;
    } else {
      perfCountClose(open);
    }
  }
  return 0;
}

}  // namespace

std::uint64_t PD_TCOUNT::read(PD_TCOUNT* object, PD_TCOUNT_GUTS* guts) {
  traceIf(kTraceTcount, "debug- %s\n", "_pdTcountReread-");
  {
    // pdTcountSetGroups may replace the group list from another thread, so the list is read under
    // the lock. The lock ends with this block, before the measuring begins.
    const PdTcountLock held(object);
    if (guts->firstRead != 0 || guts->groupsChanged != 0) {
      if (const std::uint64_t rc = _pdTcountGroupInit(object, guts); rc != 0) return rc;
      // The flags are cleared after success only, so a failed rebuild is tried again by the next
      // reading. A change made during the measuring sets groupsChanged anew and is not lost.
      guts->firstRead = 0;
      guts->groupsChanged = 0;
    }
  }
  // The measuring works on the group data, which only the reading uses:
  // groups added meanwhile wait for the next reading.
  std::uint64_t result = 0;
  if (guts->source == PdTcountSource::kKernel) {
    result = measureWithKernel(object, guts);
    if (result == kTcountKernelRefused) {
      // Said once in the log: perf stat counts from this reading on.
      guts->source = PdTcountSource::kCommands;
      delete guts->counters;
      guts->counters = nullptr;
    }
  }
  // Tests the source again instead of using an else branch: after a refusal by the kernel the
  // commands measure in this same reading, and their result replaces the refusal code.
  if (guts->source == PdTcountSource::kCommands) result = measureWithCommands(object, guts);
  // The groups measured so far become the snapshot, also after a failure.
  const std::size_t bytes = sizeof(PdTcountGroupData) * std::max<std::uint32_t>(guts->groupDataCount, 1);
  // The copy is made before the lock is taken, so the owner is held up just for the exchange of
  // pointers. If memory runs out, the previous snapshot stays in place.
  auto* snapshot = static_cast<PdTcountGroupData*>(std::malloc(bytes));
  if (snapshot == nullptr) {
    traceIf(kTraceTcount, "debug- %s\n", "_pdTcountReread- Allocation of group data storage failed!");
    return kTcountNoMemory;
  }
  std::memcpy(snapshot, guts->groupData, bytes);
  const PdTcountLock held(object);
  // The old snapshot is freed here, so whoever reads it has to hold the lock for as long as the
  // pointer is in use.
  std::free(object->snapshot);
  object->snapshot = snapshot;
  object->snapshotGroupCount = guts->groupDataCount;
  object->eventsPerGroup = kTcountCountersPerGroup;
  return result;
}

void PD_TCOUNT::dump(PrintBuffer& pb, const char* title, const PD_TCOUNT* object) {
  // Takes the lock itself and so must not be called by code that already holds it; pdReread calls
  // it before and after read, not within.
  const PdTcountLock held(const_cast<PD_TCOUNT*>(object));
  pdDumpObject(pb, title, object);
}

// Creates without measuring: the first counts come with the first pdTcountReread.
std::uint64_t pdTcountNew(PD_TCOUNT** reference) { return pdCreate(reference); }
std::uint64_t pdTcountReread(PD_TCOUNT* object) { return pdReread(object); }

std::uint64_t pdTcountDelete(PD_TCOUNT* object) {
  traceIf(kTraceTcount, "debug- %s\n", "pdTcountDelete");
  if (const std::uint64_t rc = _pdObjectValidate(object, PD_TCOUNT::kInfo.name, PD_TCOUNT::kInfo.gutsName); rc != 0) {
    return rc;
  }
  if (traceOn(kTraceTcount)) {
    PrintBuffer pb(traceFile);
    PD_TCOUNT::dump(pb, "pdTcountDelete- PD_TCOUNT (input)", object);
  }
  // These buffers go first, because _pdObjectDelete frees just the two parts that point to them.
  // It validates once more, so both eye catchers must still be intact at the end. No other thread
  // may be using the object by now.
  std::free(object->snapshot);
  std::free(object->groupList);
  std::free(object->guts->groupData);
  delete object->guts->counters;
  freeTables();
  pthread_mutex_destroy(&object->guts->mutex);
  return _pdObjectDelete(object, PD_TCOUNT::kInfo.name, PD_TCOUNT::kInfo.gutsName);
}

// Adds groups to the list rather than replacing it. The work is done on a new list that is
// exchanged at the end, so one unknown, repeated or surplus name leaves the object as it was. A
// count of 0 keeps the groups but still drops the snapshot.
std::uint64_t pdTcountSetGroups(PD_TCOUNT* object, int count, char const (*names)[kTcountGroupNameSize]) {
  traceIf(kTraceTcount, "debug- pdTcountSetGroups- numGroups=[%d]\n", count);
  if (const std::uint64_t rc = pdValidate(object); rc != 0) return rc;
  if (count < 0 || (count > 0 && names == nullptr)) return kTcountBadArgument;
  if (traceOn(kTraceTcount) && count > 0) {
    PrintBuffer pb(traceFile);
    traceDump(pb, "pdTcountSetGroups- groups", names, kTcountGroupNameSize * static_cast<unsigned long>(count));
  }
  const PdTcountLock held(object);
  // With 3 groups listed and 2 to add there is room for 5, up to the maximum. The listed groups
  // never exceed that maximum, so the copy below fits.
  const std::uint32_t capacity =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(count) + object->groupCount, kTcountMaxGroups);
  auto* list = static_cast<char(*)[kTcountGroupNameSize]>(
      std::calloc(std::max<std::uint32_t>(capacity, 1), kTcountGroupNameSize));
  if (list == nullptr) {
    traceIf(kTraceTcount, "debug- %s\n", "pdTcountSetGroups- Allocation of group list storage failed!");
    return kTcountNoMemory;
  }
  if (object->groupCount != 0) std::memcpy(list, object->groupList, kTcountGroupNameSize * object->groupCount);
  std::uint32_t listed = object->groupCount;
  std::uint64_t result = 0;
  for (int i = 0; i < count && result == 0; ++i) {
    char name[kTcountGroupNameSize];
    // strnlen bounds the read for a name that fills its row without a terminating NUL.
    copyTextField(name, std::string_view(names[i], strnlen(names[i], kTcountGroupNameSize)));
    if (const int invalid = _pdTcountValidateGroup(name); invalid != 0) {
      traceIf(kTraceTcount, "debug- pdTcountSetGroups- _pdTcountValidateGroup failure for group %s, rc=[%016lX]\n",
              name, static_cast<unsigned long>(invalid));
      result = kTcountFailed;
      break;
    }
    // Searches the groups added earlier in this call as well as the old ones. A repeated name and
    // a full list share one code and one trace.
    const bool listedAlready = std::any_of(
        list, list + listed, [&](const char(&known)[kTcountGroupNameSize]) { return std::strcmp(known, name) == 0; });
    if (listedAlready || listed == capacity) {
      traceIf(kTraceTcount, "debug- pdTcountSetGroups- Too many groups (%d)\n", static_cast<int>(listed));
      result = kTcountRefused;
      break;
    }
    std::memcpy(list[listed++], name, kTcountGroupNameSize);
    traceIf(kTraceTcount, "debug- pdTcountSetGroups- Adding group: %s\n", name);
  }
  if (result != 0) {
    std::free(list);
    return result;
  }
  std::free(object->groupList);
  object->groupList = list;
  object->groupCount = listed;
  // The snapshot describes the old list, so it is dropped with it; the owner finds none until the
  // next reading.
  std::free(object->snapshot);
  object->snapshot = nullptr;
  object->snapshotGroupCount = 0;
  object->eventsPerGroup = 0;
  object->guts->groupsChanged = 1;
  return 0;
}

std::uint64_t pdTcountSetSampleSeconds(PD_TCOUNT* object, float seconds) {
  traceIf(kTraceTcount, "debug- pdTcountSetSampleSeconds sampleSeconds=[%f]\n", static_cast<double>(seconds));
  if (const std::uint64_t rc = pdValidate(object); rc != 0) return rc;
  // Written as a negation so that NaN is rejected along with zero and negative values.
  if (!(seconds > 0.0F)) return kTcountBadArgument;
  object->sampleSeconds = seconds;
  return 0;
}

}  // namespace ombrix
