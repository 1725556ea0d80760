/*
 * Publishes, for each installed core, how far its partition cycle counter grew between two
 * readings of the same hypervisor request. DpurrSampler keeps the two readings in requests_:
 * read() takes a new one, dpurrCompute subtracts the older from it entry by entry, and the result
 * goes into the store that sys_dpurr answers from. Both readings must list the same cores in the
 * same order, or the pass gives nothing to publish.
 */
#include "agent/samplers/dpurr.h"

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler_messages.h"
#include "protocol/wire_records.h"

namespace ombrix {

const SampleKind kDpurrKind = {
    .threadName = "thread_dpurr",
    .handlerName = "sys_dpurr",
    .command = kCmdSysDpurr,
    .store = &g_dpurr,
    .lock = &dpurr_lock,
    .size = kDpurrSize,
    .traceBit = kTraceDpurr,
    .presence = Presence::kCec,
    .capacity = kDpurrMaxEntries,
    .droppedMessage = &msg::kSamplerTooManyCores,
    .headerLabel = "dpurr_response",
    .recordLabel = "dpurr",
    .answer = dpurrAnswer,
    .dump = dumpRecord<S_DPURR, dump_dpurr>,
};

PassOutcome dpurrCompute(const Gpci& previous, const Gpci& current, S_DPURR& work) {
  PassOutcome outcome;
  const GpciElements<TimebaseByProcessorTypeData> prior(previous);
  const GpciElements<TimebaseByProcessorTypeData> latest(current);
  // The loop below pairs the readings by position, so both must have succeeded and have the same
  // length; otherwise publish is not set.
  if (prior.size() != latest.size() || prior.rc() != 0 || latest.rc() != 0) {
    traceIf(kTraceDpurr, "debug- thread_dpurr- core count changed from %d to %d.\n", static_cast<int>(prior.size()),
            static_cast<int>(latest.size()));
    return outcome;
  }
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    const TimebaseByProcessorTypeData& p = prior[i];
    const TimebaseByProcessorTypeData& c = latest[i];
    const std::uint32_t id = c.hwProcessorId.load();
    // Equal lengths do not prove equal cores: with cores 0, 1, 2 before and 0, 2, 3 now, position
    // 1 holds 1 and 2. A fresh outcome is returned, which also forgets the drops noted so far.
    if (p.hwProcessorId.load() != id) {
      traceIf(kTraceDpurr, "debug- thread_dpurr- core id's don't match in the array, prior %d, latest %d.\n",
              static_cast<int>(p.hwProcessorId.load()), static_cast<int>(id));
      return PassOutcome{};
    }
    // Passed over before the room check, so a core that is not installed neither takes an entry
    // nor counts as dropped.
    if (c.currentState == kProcStateNotInstalled) continue;
    if (count == kDpurrMaxEntries) {
      outcome.drop(id);
      continue;
    }
    S_DPURR_ENTRY& e = work.entry[count++];
    e.length.store(sizeof(S_DPURR_ENTRY));
    e.coreId.store(id);
    e.cycles.store(outcome.growth(p.partitionCycles.load(), c.partitionCycles.load()));
  }
  work.head.count.store(count);
  // Measured from the end of one call to the end of the other: ends at 1,000 and 513,000 give
  // 512,000 ticks.
  work.tbdelta.store(current.callEndTb - previous.callEndTb);
  traceIf(kTraceDpurr, "debug- thread_dpurr- pd -dpurr ncores:%u\n", latest.size());
  outcome.publish = true;
  return outcome;
}

std::uint32_t dpurrAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<S_DPURR*>(copy);
  return countedAnswer(record, boundedCount(record.head.count.load(), kDpurrMaxEntries));
}

void dump_dpurr(const S_DPURR& record) {
  PrintBuffer pb(traceFile);
  const std::uint32_t count = boundedCount(record.head.count.load(), kDpurrMaxEntries);
  pb.printf("debug- dump_dpurr- length=[%u] ncores=[%u] timestamp=[%016llX] tbdelta=[%llu]\n",
            record.head.length.load(), count, static_cast<unsigned long long>(record.head.timestamp.load()),
            static_cast<unsigned long long>(record.tbdelta.load()));
  for (std::uint32_t i = 0; i < count; ++i) {
    pb.printf("debug- dump_dpurr- core=[%u] cycles=[%llu]\n", record.entry[i].coreId.load(),
              static_cast<unsigned long long>(record.entry[i].cycles.load()));
  }
}

Reading DpurrSampler::read() { return readSingleRequest(requests_, gpciTimebaseByProcessor, "GPCITIMEBASEBYPROCESSOR"); }

PassOutcome DpurrSampler::compute(std::byte* work) {
  return dpurrCompute(requests_.previous().get(), requests_.current().get(), *reinterpret_cast<S_DPURR*>(work));
}

void DpurrSampler::keepPrevious() { requests_.keepPrevious(); }

void DpurrSampler::publish(const std::byte* work) {
  traceIf(kTraceDpurr, "debug- %s\n", "thread_dpurr- taking dpurr_lock");
  Sampler::publish(work);
  traceIf(kTraceDpurr, "debug- %s\n", "thread_dpurr- returned dpurr_lock");
}

// Ends without a return statement, which holds only as long as samplerThread does not come back.
void* thread_dpurr(void*) { samplerThread<DpurrSampler>(); }

void sys_dpurr(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kDpurrKind); }

}  // namespace ombrix
