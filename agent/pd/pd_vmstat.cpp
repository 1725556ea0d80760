/*
 * Works out the calling partition's entitled, capped, uncapped, donated and idle timebase cycles
 * between two readings, by subtracting counters the hypervisor returns. The private part keeps two
 * answer sets: a reading refills the older one and subtracts the other from it. The differences go
 * to the object with the elapsed ticks and seconds, which timeReading can then extend.
 */
#include "agent/pd/pd_vmstat.h"

#include "agent/hv/gpci_decode.h"

namespace ombrix {

namespace {

// The hypervisor's own index for "the partition that asks".
constexpr std::uint64_t kThisPartition = 0xFFFFFFFFFFFFFFFF;

constexpr const char* kNoElement = "_pdVmstatReread- The answer holds no timebase element of this partition";

}  // namespace

// A failed call or an answer without elements returns early: the message is set, while the deltas,
// times and reading count keep their earlier values.
std::uint64_t PD_VMSTAT::read(PD_VMSTAT* object, PD_VMSTAT_GUTS* guts) {
  traceIf(kTraceVmstat, "debug- %s\n", "_pdVmstatReread- ");
  // The set whose last call started earlier takes the new reading; the
  // other one holds the previous reading.
  const bool first = guts->set1.callStartTb < guts->set2.callStartTb;
  // Equal start times make the comparison false, so set 2 is filled; with starts 500 and 900, set
  // 1 is refilled and set 2 serves as the previous reading.
  traceIf(kTraceVmstat, "debug- %s\n",
          first ? "_pdVmstatReread- Using gpci set 1" : "_pdVmstatReread- Using gpci set 2");
  Gpci& latest = first ? guts->set1 : guts->set2;
  const Gpci& previous = first ? guts->set2 : guts->set1;
  gpciReset(latest);
  latest.startIndex = kThisPartition;
  if (const std::uint64_t rc = gpciTimebaseByPartition(latest); rc != 0) {
    traceIf(kTraceVmstat, "debug- %s\n", "_pdVmstatReread- Failuring fetching timebase by partition data");
    object->msg = latest.msg;
    return rc;
  }
  const GpciElements<TimebaseByPartitionTypeData> now(latest);
  if (now.rc() != 0 || now.size() == 0) {
    traceIf(kTraceVmstat, "debug- %s\n", kNoElement);
    object->msg = kNoElement;
    return kGpciBadAnswer;
  }
  if (guts->firstRead != 0) {
    traceIf(kTraceVmstat, "debug- %s\n", "_pdVmstatReread- first-time initializations");
    guts->firstRead = 0;
  }
  const std::uint64_t ticks = gpciElapsedTicks(previous, latest);
  object->ticks = static_cast<float>(ticks);
  object->seconds = object->ticks / guts->tbFrequency;
  // The first successful reading has nothing to subtract from, so it leaves the deltas untouched;
  // they are computed from the second on.
  if (object->readingCount != 0) {
    const GpciElements<TimebaseByPartitionTypeData> before(previous);
    const TimebaseByPartitionTypeData& n = now[0];
    const TimebaseByPartitionTypeData& p = before[0];
    object->entitled = n.entitledTimebaseCycles.load() - p.entitledTimebaseCycles.load();
    object->capped = n.cappedTimebaseCycles.load() - p.cappedTimebaseCycles.load();
    object->uncapped = n.uncappedTimebaseCycles.load() - p.uncappedTimebaseCycles.load();
    object->donated = n.donatedTimebaseCycles.load() - p.donatedTimebaseCycles.load();
    object->idle = n.idleTimebaseCycles.load() - p.idleTimebaseCycles.load();
    if (traceOn(kTraceVmstat)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- _pdVmstatReread- entitled delta = %lu, idle delta = %lu\n",
                static_cast<unsigned long>(object->entitled), static_cast<unsigned long>(object->idle));
      pb.printf("debug- _pdVmstatReread- capped delta = %lld, uncapped delta = %lu, donated delta = %lu\n",
                static_cast<long long>(object->capped), static_cast<unsigned long>(object->uncapped),
                static_cast<unsigned long>(object->donated));
      pb.printf("debug- _pdVmstatReread- ticks=%lu, seconds=%f\n", static_cast<unsigned long>(ticks),
                static_cast<double>(object->seconds));
    }
  }
  ++object->readingCount;
  return 0;
}

// Adds to the ticks that read stored, so it must run after it: read assigns them afresh. Seconds
// are recomputed from the total; at a frequency of 512000000, 1024000000 ticks give 2 seconds.
void PD_VMSTAT::timeReading(PD_VMSTAT* object, std::uint64_t start, std::uint64_t end) {
  object->lastReadTb = end;
  object->ticks += static_cast<float>(end - start);
  object->seconds = object->ticks / object->guts->tbFrequency;
}

// Both sets are released because they swap roles between readings.
void PD_VMSTAT::release(PD_VMSTAT_GUTS* guts) {
  gpciRelease(guts->set1);
  gpciRelease(guts->set2);
}

std::uint64_t pdVmstatNew(PD_VMSTAT** reference) { return pdNew(reference); }
std::uint64_t pdVmstatReread(PD_VMSTAT* object) { return pdReread(object); }
std::uint64_t pdVmstatDelete(PD_VMSTAT* object) { return pdDelete(object); }

}  // namespace ombrix
