/*
 * Turns the growth of per-partition counters between two readings into percentages of the time
 * that passed, and publishes them. EcappSampler holds the readings in requests_; read() takes a
 * new one, and ecappCompute pairs the two by position and writes the entries. The published record
 * keeps partitions without activity; ecappAnswer filters them out only in the copy made for an
 * answer. A pass is published only if both readings succeeded, list the same partitions in the
 * same order and lie apart in time.
 */
#include "agent/samplers/ecapp.h"

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler_messages.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {

// The share of the elapsed time that a counter grew by.
float percent(PassOutcome& outcome, std::uint64_t before, std::uint64_t now, float elapsed) {
  // A counter that grew by 128 in 512 ticks gives 128 * 100 / 512 = 25. elapsed must not be 0;
  // ecappCompute checks that before its loop.
  return static_cast<float>(static_cast<float>(outcome.growth(before, now)) * 100.0 / elapsed);
}

}  // namespace

const SampleKind kEcappKind = {
    .threadName = "thread_ecapp",
    .handlerName = "sys_ecapp",
    .command = kCmdSysEcapp,
    .store = &g_ecapp,
    .lock = &ecapp_lock,
    .size = kEcappSize,
    .traceBit = kTraceEcapp,
    .presence = Presence::kCec,
    .capacity = kEcappMaxEntries,
    .droppedMessage = &msg::kSamplerLparIdTooLarge,
    .headerLabel = "ecapp_response",
    .recordLabel = "ecapp",
    .answer = ecappAnswer,
    .dump = dumpRecord<S_ECAPP, dump_ecapp>,
};

float ecappElapsed(const Gpci& previous, const Gpci& current) noexcept {
  return static_cast<float>(gpciElapsedTicks(previous, current));
}

PassOutcome ecappCompute(const Gpci& previous, const Gpci& current, S_ECAPP& work) {
  PassOutcome outcome;
  const GpciElements<TimebaseByPartitionTypeData> prior(previous);
  const GpciElements<TimebaseByPartitionTypeData> latest(current);
  // prior[i] and latest[i] are compared as the same partition, so lists of different lengths
  // cannot be used.
  if (prior.size() != latest.size() || prior.rc() != 0 || latest.rc() != 0) {
    traceIf(kTraceEcapp, "debug- thread_ecapp- number of partitions changed from %d to %d.\n",
            static_cast<int>(prior.size()), static_cast<int>(latest.size()));
    return outcome;
  }
  const float elapsed = ecappElapsed(previous, current);
  // Two readings at the same instant have no elapsed time to divide by.
  if (elapsed == 0.0F) return outcome;
  std::uint32_t count = 0;
  std::uint32_t maxLpar = 0;
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    const TimebaseByPartitionTypeData& p = prior[i];
    const TimebaseByPartitionTypeData& c = latest[i];
    const std::uint64_t id = c.partitionId.load();
    // A partition that went while another came leaves the length equal but can shift the ids, so
    // each pair is checked. The entries already written are of no use then, and the outcome starts
    // empty again.
    if (p.partitionId.load() != id) {
      traceIf(kTraceEcapp, "debug- thread_ecapp- partition ids don't match in the arrays, prior %d, latest %d.\n",
              static_cast<int>(p.partitionId.load()), static_cast<int>(id));
      return PassOutcome{};
    }
    if (count == kEcappMaxEntries) {
      outcome.drop(id);
      continue;
    }
    S_ECAPP_ENTRY& e = work.entry[count++];
    e.length.store(sizeof(S_ECAPP_ENTRY));
    e.type.store(kEcappEntryType);
    e.partitionId.store(static_cast<std::uint32_t>(id));
    e.entitled.store(percent(outcome, p.entitledTimebaseCycles.load(), c.entitledTimebaseCycles.load(), elapsed));
    e.capped.store(percent(outcome, p.cappedTimebaseCycles.load(), c.cappedTimebaseCycles.load(), elapsed));
    e.uncapped.store(percent(outcome, p.uncappedTimebaseCycles.load(), c.uncappedTimebaseCycles.load(), elapsed));
    e.donated.store(percent(outcome, p.donatedTimebaseCycles.load(), c.donatedTimebaseCycles.load(), elapsed));
    e.idle.store(percent(outcome, p.idleTimebaseCycles.load(), c.idleTimebaseCycles.load(), elapsed));
    if (static_cast<std::uint32_t>(id) > maxLpar) maxLpar = static_cast<std::uint32_t>(id);
  }
  work.head.count.store(count);
  traceIf(kTraceEcapp, "debug- thread_ecapp- pd -ecapp lpars=[%u] maxLpar=[%u]\n\n", count, maxLpar);
  outcome.publish = true;
  return outcome;
}

std::uint32_t ecappAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<S_ECAPP*>(copy);
  const std::uint32_t stored = boundedCount(record.head.count.load(), kEcappMaxEntries);
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < stored; ++i) {
    const S_ECAPP_ENTRY& e = record.entry[i];
    // Donated and idle time do not count here: a partition that was only idle is in the store but
    // left out of the answer.
    if (e.entitled.load() == 0.0F && e.capped.load() == 0.0F && e.uncapped.load() == 0.0F) continue;
    // Closes the gaps in place. count never passes i, so no entry is overwritten before it has
    // been read: if entry 1 of 0, 1, 2 is empty, entry 2 moves to position 1 and count ends at 2.
    if (count != i) record.entry[count] = e;
    ++count;
  }
  return countedAnswer(record, count);
}

void dump_ecapp(const S_ECAPP& record) {
  PrintBuffer pb(traceFile);
  const std::uint32_t count = boundedCount(record.head.count.load(), kEcappMaxEntries);
  pb.printf("debug- dump_ecapp- length=[%u] count=[%u] timestamp=[%016llX]\n", record.head.length.load(), count,
            static_cast<unsigned long long>(record.head.timestamp.load()));
  for (std::uint32_t i = 0; i < count; ++i) {
    const S_ECAPP_ENTRY& e = record.entry[i];
    const float en = e.entitled.load(), c = e.capped.load(), u = e.uncapped.load(), idle = e.idle.load();
    // Idle time does count here, unlike in ecappAnswer, so the trace can show partitions that the
    // answer leaves out.
    if (en == 0.0F && c == 0.0F && u == 0.0F && idle == 0.0F) continue;
    pb.printf("debug- dump_ecapp- lpar=[%u] e=[%.3f] c=[%.3f] u=[%.3f] donated=[%.3f] i=[%.3f]\n",
              e.partitionId.load(), en, c, u, e.donated.load(), idle);
  }
}

Reading EcappSampler::read() { return readSingleRequest(requests_, gpciTimebaseByPartition, "GPCITIMEBASEBYPARTITION "); }

PassOutcome EcappSampler::compute(std::byte* work) {
  return ecappCompute(requests_.previous().get(), requests_.current().get(), *reinterpret_cast<S_ECAPP*>(work));
}

void EcappSampler::keepPrevious() { requests_.keepPrevious(); }

// The missing return statement is sound only while samplerThread does not come back.
void* thread_ecapp(void*) { samplerThread<EcappSampler>(); }

void sys_ecapp(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kEcappKind); }

}  // namespace ombrix
