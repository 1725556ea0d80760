/*
 * Turns two successive hypervisor readings into one record of per-partition differences. The
 * sampler's read fills the current set of requests, and compute passes the previous and current
 * sets to partMetricsCompute. There the instruction arrays come first, because they create the
 * entries and the count that the queueing step then looks up by partition id. Both steps pair the
 * readings position by position, and a mismatch gives up the whole pass. The interface version
 * picks the requests in read and the layouts in compute, so both must test the same limits.
 */
#include "agent/samplers/partmetrics.h"

#include <array>

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_processor.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler_messages.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {

void traceIdsDiffer(std::uint64_t prior, std::uint64_t latest) {
  if (!traceOn(kTracePartmetrics)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- thread_partmetrics- partition ids don't match in the arrays, prior %d, latest %d.\n",
            static_cast<int>(prior), static_cast<int>(latest));
}

void traceCountChanged(std::uint32_t prior, std::uint32_t latest) {
  if (!traceOn(kTracePartmetrics)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- thread_partmetrics- number of partitions changed from %d to %d.\n", static_cast<int>(prior),
            static_cast<int>(latest));
}

// The fields of the two instruction layouts.
std::uint64_t partitionIdOf(const InstCountByPartitionTypeData& e) { return e.partitionId.load(); }
std::uint64_t partitionIdOf(const RunInstByPartitionTypeData& e) { return e.partitionId.load(); }
std::uint64_t instructionsOf(const InstCountByPartitionTypeData& e) { return e.instructionsCompleted.load(); }
std::uint64_t instructionsOf(const RunInstByPartitionTypeData& e) { return e.instructionsCompleted.load(); }
// The cycles come from a different field in each layout: timeCollected here, totalHypervisorCycles
// below. Overload resolution on the element type picks the right one inside instructionEntries.
std::uint64_t cyclesOf(const InstCountByPartitionTypeData& e) { return e.timeCollected.load(); }
std::uint64_t cyclesOf(const RunInstByPartitionTypeData& e) { return e.totalHypervisorCycles.load(); }

// Entries for every partition of the instruction arrays; false when the
// arrays do not line up.
template <typename T>
bool instructionEntries(int version, const Gpci& previous, const Gpci& current, S_PARTMETRICS& work,
                        PassOutcome& outcome, std::uint32_t& maxLpar) {
  const GpciElements<T> prior(previous);
  const GpciElements<T> latest(current);
  // Differences need two complete readings of the same length, so a nonzero return code in either
  // one also ends the pass. The trace shows just the sizes; equal numbers there mean that a return
  // code was the cause.
  if (prior.size() != latest.size() || prior.rc() != 0 || latest.rc() != 0) {
    traceCountChanged(prior.size(), latest.size());
    return false;
  }
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    const std::uint64_t id = partitionIdOf(latest[i]);
    // Elements are paired by position, not searched by id. Prior ids 1, 2, 3 against latest 1, 3,
    // 2 fail at position 1, even though the sizes agree.
    if (partitionIdOf(prior[i]) != id) {
      traceIdsDiffer(partitionIdOf(prior[i]), id);
      return false;
    }
    // This must come before the id is narrowed to 16 bits below: 65537 would be stored as
    // partition 1. It also keeps each stored id within the index table of queueingFields.
    if (id > kPartMetricsMaxLparId) {
      traceIf(kTracePartmetrics, "debug- thread_partmetrics- partition id %d is greater than maximum %d.\n",
              static_cast<int>(id), static_cast<int>(kPartMetricsMaxLparId));
      continue;
    }
    // Ids 0 to 1024 are one more than the record holds.
    if (count == kPartMetricsMaxEntries) {
      // A partition without room is recorded in the outcome and the loop goes on, so the remaining
      // positions are still checked for matching ids.
      outcome.drop(id);
      continue;
    }
    S_PARTMETRICS_ENTRY& e = work.entry[count++];
    e.length.store(sizeof(S_PARTMETRICS_ENTRY));
    e.type.store(kPartMetricsEntryType);
    e.partitionId.store(static_cast<std::uint16_t>(id));
    // A negative version is published as 0, since the field is unsigned and -1 would read as
    // 65535.
    e.interfaceVersion.store(static_cast<std::uint16_t>(version < 0 ? 0 : version));
    e.instructions.store(outcome.growth(instructionsOf(prior[i]), instructionsOf(latest[i])));
    e.cycles.store(outcome.growth(cyclesOf(prior[i]), cyclesOf(latest[i])));
    // Covers stored entries only and serves the trace line in partMetricsCompute.
    if (id > maxLpar) maxLpar = static_cast<std::uint32_t>(id);
  }
  // queueingFields takes its number of entries from here, so the count has to be set before it
  // runs.
  work.head.count.store(count);
  return true;
}

// Adds the queueing differences to the entries; false when the arrays do
// not line up.
bool queueingFields(const Gpci& previous, const Gpci& current, S_PARTMETRICS& work, PassOutcome& outcome) {
  const GpciElements<PartitionHypQueueingTimesTypeData> prior(previous);
  const GpciElements<PartitionHypQueueingTimesTypeData> latest(current);
  if (prior.size() != latest.size() || prior.rc() != 0 || latest.rc() != 0) {
    traceCountChanged(prior.size(), latest.size());
    return false;
  }
  // The first entry of every partition id, found in one step.
  constexpr std::int16_t kNone = -1;
  // Indexed directly by partition id, with one slot more than the highest id because that id is
  // itself valid. An entry index fits 16 bits and leaves -1 free to mean no entry.
  std::array<std::int16_t, kPartMetricsMaxLparId + 1> entryOf;
  entryOf.fill(kNone);
  const std::uint32_t count = work.head.count.load();
  // Walking backwards lets the lowest index win when an id occurs twice: with id 7 in entries 2
  // and 5, slot 7 gets 5 first and then 2. The test precedes the decrement, so a count of 0 ends
  // the loop at once.
  for (std::uint32_t k = count; k-- > 0;) entryOf[work.entry[k].partitionId.load()] = static_cast<std::int16_t>(k);

  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    const PartitionHypQueueingTimesTypeData& p = prior[i];
    const PartitionHypQueueingTimesTypeData& c = latest[i];
    const std::uint16_t id = c.lpIndex.load();
    if (p.lpIndex.load() != id) {
      traceIdsDiffer(p.lpIndex.load(), id);
      return false;
    }
    // The range test has to stand first, as it guards the table lookup after it. A partition that
    // got no instruction entry, for instance because the record was full, is passed over here and
    // the pass continues.
    if (id > kPartMetricsMaxLparId || entryOf[id] == kNone) {
      traceIf(kTracePartmetrics, "debug- morvek- LPAR id %d not found in instcount data.\n", static_cast<int>(id));
      continue;
    }
    S_PARTMETRICS_ENTRY& e = work.entry[entryOf[id]];
    e.tbEntitled.store(outcome.growth(p.tbWaitingForEntitlement.load(), c.tbWaitingForEntitlement.load()));
    e.numEntitles.store(outcome.growth(p.countsWaitingForEntitlement.load(), c.countsWaitingForEntitlement.load()));
    e.tbWaitPhysProc.store(outcome.growth(p.tbWaitingForPhysicalProc.load(), c.tbWaitingForPhysicalProc.load()));
    e.numWaitPhysProc.store(outcome.growth(p.countsWaitingForPhysicalProc.load(),
                                           c.countsWaitingForPhysicalProc.load()));
    e.homeProc.store(outcome.growth(p.homeProcDispatches.load(), c.homeProcDispatches.load()));
    e.homePrimAff.store(outcome.growth(p.homePriAffinityDomainDispatches.load(),
                                       c.homePriAffinityDomainDispatches.load()));
    e.homeSecAff.store(outcome.growth(p.homeSecAffinityDomainDispatches.load(),
                                      c.homeSecAffinityDomainDispatches.load()));
    e.remote.store(outcome.growth(p.remoteDispatches.load(), c.remoteDispatches.load()));
    e.donate.store(outcome.growth(p.dedicatedDonateDispatches.load(), c.dedicatedDonateDispatches.load()));
  }
  return true;
}

}  // namespace

// The store is given as the address of g_pm, not its value, because the buffer is allocated at run
// time. Lock and size must stay those paired with g_pm in the sample store, which recognises a
// record by its mutex.
const SampleKind kPartMetricsKind = {
    .threadName = "thread_partmetrics",
    .handlerName = "sys_partmetrics",
    .command = kCmdSysPartMetrics,
    .store = &g_pm,
    .lock = &partmetrics_lock,
    .size = kPartMetricsSize,
    .traceBit = kTracePartmetrics,
    .presence = Presence::kCec,
    .capacity = kPartMetricsMaxEntries,
    .droppedMessage = &msg::kSamplerLparIdTooLarge,
    .headerLabel = "partmetrics_response",
    .recordLabel = "partmetrics",
    .answer = partMetricsAnswer,
    .dump = dumpRecord<S_PARTMETRICS, dump_partmetrics>,
};

PassOutcome partMetricsCompute(int version, const PartMetricsReading& previous, const PartMetricsReading& current,
                               S_PARTMETRICS& work) {
  PassOutcome outcome;
  std::uint32_t maxLpar = 0;
  // Version 8 and above reads the instruction count layout, lower versions the run-latch one. The
  // choice must agree with the request issued in read, or the elements would be decoded with the
  // wrong layout.
  const bool lined =
      version >= kInstCountMinVersion
          ? instructionEntries<InstCountByPartitionTypeData>(version, previous.instructions, current.instructions,
                                                             work, outcome, maxLpar)
          : instructionEntries<RunInstByPartitionTypeData>(version, previous.instructions, current.instructions, work,
                                                           outcome, maxLpar);
  // A fresh outcome is returned instead of the one in use, so drops noted before the mismatch are
  // not reported. The work record may already be partly filled and is left so.
  if (!lined) return PassOutcome{};
  // Version 6 takes the run-latch instructions plus queueing times, while version 4 skips this
  // step and leaves the queueing fields at the caller's zeros.
  if (version >= kQueueingMinVersion && !queueingFields(previous.queueing, current.queueing, work, outcome)) {
    return PassOutcome{};
  }
  traceIf(kTracePartmetrics, "debug- thread_partmetrics- lpars=[%u] maxLpar=[%u]\n\n", work.head.count.load(), maxLpar);
  outcome.publish = true;
  return outcome;
}

std::uint32_t partMetricsAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<S_PARTMETRICS*>(copy);
  return countedAnswer(record, boundedCount(record.head.count.load(), kPartMetricsMaxEntries));
}

void dump_partmetrics(const S_PARTMETRICS& record) {
  PrintBuffer pb(traceFile);
  // The stored count is bounded before it drives the loop, so the walk cannot pass the end of the
  // entry array.
  const std::uint32_t count = boundedCount(record.head.count.load(), kPartMetricsMaxEntries);
  pb.printf("debug- dump_partmetrics- length=[%u] numlpars=[%u] timestamp=[%016llX]\n", record.head.length.load(),
            count, static_cast<unsigned long long>(record.head.timestamp.load()));
  const auto u = [](const Be64& v) { return static_cast<unsigned long long>(v.load()); };
  for (std::uint32_t i = 0; i < count; ++i) {
    const S_PARTMETRICS_ENTRY& e = record.entry[i];
    pb.printf(
        "debug- dump_partmetrics- lpar=[%u] version=[%u] tb-entitled=[%llu] num-entitles=[%llu] "
        "tb-wait-physproc=[%llu] num-wait-physproc=[%llu] homeProc=[%llu] homePrimAff=[%llu] homeSecAff=[%llu] "
        "remote=[%llu] donate=[%llu] instructions=[%llu] cycles=[%llu]\n",
        e.partitionId.load(), e.interfaceVersion.load(), u(e.tbEntitled), u(e.numEntitles), u(e.tbWaitPhysProc),
        u(e.numWaitPhysProc), u(e.homeProc), u(e.homePrimAff), u(e.homeSecAff), u(e.remote), u(e.donate),
        u(e.instructions), u(e.cycles));
  }
}

PartMetricsSampler::PartMetricsSampler() : PartMetricsSampler(gpciGetHcallInterfaceVersion()) {}

Reading PartMetricsSampler::read() {
  Set& set = sets_.advance();
  // Both requests are reset even when the version leaves the queueing one unissued.
  gpciReset(set.queueing.get());
  gpciReset(set.instructions.get());
  std::uint64_t queueingRc = 0;
  if (version_ >= kQueueingMinVersion) queueingRc = gpciPartitionHypQueueingTimes(set.queueing.get());
  const bool instCount = version_ >= kInstCountMinVersion;
  const std::uint64_t instructionRc =
      instCount ? gpciInstCountByPartition(set.instructions.get()) : gpciRunInstByPartition(set.instructions.get());
  // At most one failure is reported per reading, the queueing one first. The reading still counts
  // as taken; compute is what turns down a set with a nonzero return code.
  if (queueingRc != 0) {
    reportReadingFailed("GPCIPARTITIONHYPQUEUEINGTIMES ", set.queueing.get());
  } else if (instructionRc != 0) {
    reportReadingFailed(instCount ? "GPCIINSTCOUNTBYPARTITION" : "GPCIRUNINSTBYPARTITION", set.instructions.get());
  }
  return Reading::Taken;
}

PassOutcome PartMetricsSampler::compute(std::byte* work) {
  const Set& previous = sets_.previous();
  const Set& current = sets_.current();
  // The braces build readings that only refer to the sampler's own buffers, so nothing is copied
  // and they need not outlive the call.
  return partMetricsCompute(version_, {previous.queueing.get(), previous.instructions.get()},
                            {current.queueing.get(), current.instructions.get()},
                            *reinterpret_cast<S_PARTMETRICS*>(work));
}

void PartMetricsSampler::keepPrevious() { sets_.keepPrevious(); }

void* thread_partmetrics(void*) { samplerThread<PartMetricsSampler>(); }

void sys_partmetrics(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kPartMetricsKind); }

}  // namespace ombrix
