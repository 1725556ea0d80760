// Two `iostat -d -k` outputs, a reading apart, through the disk table: a
// table built from an output matches it, the next output either matches
// too (totals, differences and summary add up) or rebuilds a table that
// matches it, and the record carries the disks within its room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/partition/iostat.h"
#include "agent/pd/pd_iostat.h"
#include "fuzz/text_fuzz.h"

using namespace ombrix;

namespace {

// The summary holds the sums of the entries (wrapping as they do).
void checkSummary(const PD_IOSTAT& object) {
  PdCounter read{}, written{}, both{};
  for (std::uint64_t i = 0; i < object.diskCount; ++i) {
    const PD_IOSTAT_INT& disk = object.disks[i];
    if (disk.both.total != disk.read.total + disk.written.total) std::abort();
    read.total += disk.read.total;
    written.total += disk.written.total;
    both.difference += disk.both.difference;
  }
  const PD_IOSTAT_INT& summary = *object.summary;
  if (summary.read.total != read.total || summary.written.total != written.total ||
      summary.both.difference != both.difference) {
    std::abort();
  }
}

void checkRecord(const PD_IOSTAT& object) {
  static P_IOSTAT* record = new P_IOSTAT{};
  const PassOutcome outcome = iostatCompute(object, *record);
  const std::uint64_t kept = object.diskCount < kIostatMaxEntries ? object.diskCount : kIostatMaxEntries;
  if (!outcome.publish || record->head.count.load() != kept || outcome.dropped != object.diskCount - kept) std::abort();
  for (std::uint32_t i = 0; i < kept; ++i) {
    const P_IOSTAT_ENTRY& e = record->entry[i];
    if (e.length.load() != sizeof e || e.type.load() != kIostatEntryType) std::abort();
    if (std::memchr(e.name, '\0', sizeof e.name) == nullptr || std::strcmp(e.name, object.disks[i].name) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::traceIntoNothing(kTraceIostat);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxText) return -1;
  const auto [first, second] = fuzz::textParts<2>(fuzz::textOf(data, size));
  fuzz::FuzzOutput before(first), after(second);
  PD_IOSTAT* object = nullptr;
  if (pdCreate(&object) != 0) std::abort();
  PD_IOSTAT_GUTS* guts = object->guts;
  if (_pdIostatReallocate(object, guts, before.get()) == 0) {
    if (object->diskCount == 0 || !_pdIostatTakeOutput(object, before.get(), 0.0F) || object->readingCount != 1) {
      std::abort();
    }
    checkSummary(*object);
    std::vector<std::uint64_t> totals(object->diskCount);
    for (std::uint64_t i = 0; i < object->diskCount; ++i) totals[i] = object->disks[i].both.total;
    if (_pdIostatTakeOutput(object, after.get(), 2.0F)) {
      if (object->readingCount != 2) std::abort();
      for (std::uint64_t i = 0; i < object->diskCount; ++i) {
        if (object->disks[i].both.difference != object->disks[i].both.total - totals[i]) std::abort();
      }
      checkSummary(*object);
    } else if (_pdIostatReallocate(object, guts, after.get()) == 0 &&
               !_pdIostatTakeOutput(object, after.get(), 0.0F)) {
      std::abort();
    }
    if (object->diskCount != 0) checkRecord(*object);
  }
  if (pdIostatDelete(object) != 0) std::abort();
  return 0;
}
