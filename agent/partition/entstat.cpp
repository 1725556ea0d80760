/*
 * Turns the partition's Ethernet counters into wire records. EntstatSampler::read() creates or
 * rereads the polling object, entstatCompute() copies the interfaces' differences into a work
 * record, and publish() passes that record to the base class. The command handler never touches
 * the polling object: it names only kEntstatKind, which carries the store, its lock and the answer
 * function.
 */
#include "agent/partition/entstat.h"

#include <cstring>

#include "agent/core/trace.h"
#include "agent/partition/partition_messages.h"
#include "agent/samplers/sample_store.h"
#include "protocol/wire_records.h"

namespace ombrix {

// Ties the sampling side to the answering side: both use this one description, so the store, its
// lock, its size and the record type in the callbacks must agree.
const SampleKind kEntstatKind = {
    .threadName = "thread_entstat",
    .handlerName = "part_entstat",
    .command = kCmdPartEntstat,
    .store = &g_entstat,
    .lock = &entstat_lock,
    .size = kEntstatSize,
    .traceBit = kTraceEntstat,
    .presence = Presence::kLpar,
    .capacity = kEntstatMaxEntries,
    .droppedMessage = &msg::kEntstatTooManyInterfaces,
    .headerLabel = "part_entstat_response",
    .recordLabel = "partentstat",
    .answer = entstatAnswer,
    .dump = dumpRecord<P_ENTSTAT, dump_entstat>,
};

PassOutcome entstatCompute(const PD_ENTSTAT& object, P_ENTSTAT& work) {
  PassOutcome outcome;
  std::uint32_t count = 0;
  for (std::uint64_t i = 0; i < object.interfaceCount; ++i) {
    const PD_ENTSTAT_INT& ifc = object.interfaces[i];
    // Once the record is full, the loop goes on only to report what is left out. The number is
    // one-based: index 4 is reported as interface 5.
    if (count == kEntstatMaxEntries) {
      outcome.drop(i + 1);
      continue;
    }
    P_ENTSTAT_ENTRY& e = work.entry[count++];
    e.length.store(sizeof(P_ENTSTAT_ENTRY));
    e.type.store(kEntstatEntryType);
    e.s.store(ifc.sent.difference);
    e.r.store(ifc.received.difference);
    std::memcpy(e.name, ifc.name, sizeof e.name);
  }
  // Stored last because only now is the number of filled entries known; it stays 0 when the object
  // has no interfaces.
  work.head.count.store(count);
  outcome.publish = true;
  return outcome;
}

std::uint32_t entstatAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<P_ENTSTAT*>(copy);
  return countedAnswer(record, boundedCount(record.head.count.load(), kEntstatMaxEntries));
}

void dump_entstat(const P_ENTSTAT& record) {
  const std::uint32_t count = boundedCount(record.head.count.load(), kEntstatMaxEntries);
  PrintBuffer pb(traceFile);
  pb.printf("dump_entstat- timestamp=[%016lX] nifs=[%u]\n", static_cast<unsigned long>(record.head.timestamp.load()),
            count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const P_ENTSTAT_ENTRY& e = record.entry[i];
    pb.printf("dump_entstat- [%2u] %8s s=%12lu r=%12lu\n", i, e.name, static_cast<unsigned long>(e.s.load()),
              static_cast<unsigned long>(e.r.load()));
  }
}

// Creation is handled here instead of through object_.read(), because a machine without Ethernet
// gets its own message. fail() deletes the object, so the next pass comes back to create().
Reading EntstatSampler::read() {
  if (object_.get() != nullptr) return object_.reread("ENTSTAT", msg::kPollObjectFailed);
  const std::uint64_t rc = object_.create();
  if (rc == 0) return Reading::PreviousOnly;
  if (rc == kEntstatNoEthernet) return object_.fail(msg::kNoEthernetAdapters);
  return object_.fail(msg::kPollObjectCreateFailed, "ENTSTAT ", static_cast<unsigned long>(rc), object_.message());
}

// Needs the object that read() left in place; after Reading::Lost the pointer is null.
PassOutcome EntstatSampler::compute(std::byte* work) {
  return entstatCompute(*object_.get(), *reinterpret_cast<P_ENTSTAT*>(work));
}

void EntstatSampler::publish(const std::byte* work) {
  if (traceOn(kTraceEntstat)) {
    const auto& record = *reinterpret_cast<const P_ENTSTAT*>(work);
    PrintBuffer pb(traceFile);
    const PD_ENTSTAT& object = *object_.get();
    // The trace shows running totals, and also the interfaces that found no room in the record.
    for (std::uint64_t i = 0; i < object.interfaceCount; ++i) {
      const PD_ENTSTAT_INT& ifc = object.interfaces[i];
      pb.printf("debug- thread_entstat- %s timestamp=[%016lX] sent=[%lu] received=[%lu]\n", ifc.name,
                static_cast<unsigned long>(record.head.timestamp.load()), static_cast<unsigned long>(ifc.sent.total),
                static_cast<unsigned long>(ifc.received.total));
    }
  }
  Sampler::publish(work);
}

// Relies on samplerThread() not returning, as there is no return value here.
void* thread_entstat(void*) { samplerThread<EntstatSampler>(); }

void part_entstat(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kEntstatKind); }

}  // namespace ombrix
