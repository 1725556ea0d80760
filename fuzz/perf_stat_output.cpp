// `perf stat -x :` output of one group through the counters-in-use check,
// the count reader and the record: the check finds only perf's own words
// for counters in use, counts fill only the group's six slots (the events
// named there stay), a slot without a line with a ':' is 0, and the
// record's entry carries the slots' counts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/partition/tcount.h"
#include "agent/pd/pd_tcount.h"
#include "fuzz/text_fuzz.h"

using namespace ombrix;

namespace {

constexpr char kGroupName[] = "pm_fuzz";
constexpr std::int64_t kStale = 0x5A5A5A5A;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::traceIntoNothing(kTraceTcount);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxText) return -1;
  const std::string_view text = fuzz::textOf(data, size);
  fuzz::FuzzOutput output(text);
  PdTcountGroupData group{};
  std::memcpy(group.name, kGroupName, sizeof kGroupName);
  for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
    group.slots[k] = PdTcountSlot{kStale, static_cast<std::uint16_t>(k), "PM_EVENT"};
  }
  if (_pdTcountCountersBusy(output.get()) && text.find("syscall returned with 16 (") == std::string_view::npos &&
      text.find("counters are busy/taken") == std::string_view::npos) {
    std::abort();
  }
  _pdTcountTakeCounts(output.get(), group);

  const auto colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
  std::size_t counted = 0;
  for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
    const PdTcountSlot& slot = group.slots[k];
    if (slot.eventNumber != k || std::strcmp(slot.eventName, "PM_EVENT") != 0) std::abort();
    if (slot.count != 0) ++counted;
  }
  if (counted > colons) std::abort();

  static P_TCOUNT* record = new P_TCOUNT{};
  PD_TCOUNT object{};
  object.snapshot = &group;
  object.snapshotGroupCount = 1;
  object.eventsPerGroup = kTcountCountersPerGroup;
  const PassOutcome outcome = tcountCompute(object, *record);
  const P_TCOUNT_GROUP& entry = record->entry[0];
  if (!outcome.publish || record->head.count.load() != 1 ||
      record->head.length.load() != sizeof(SampleHead) + sizeof(P_TCOUNT_GROUP) ||
      std::strncmp(entry.name, kGroupName, sizeof entry.name) != 0) {
    std::abort();
  }
  for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
    if (entry.counter[k].count.load() != static_cast<std::uint64_t>(group.slots[k].count)) std::abort();
  }
  return 0;
}
