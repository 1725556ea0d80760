/*
 * Turns the partition's disk counters into wire records with a rate per named disk.
 * IostatSampler::read() leaves the creating and rereading of the polling object to
 * PartitionObject, iostatCompute() fills the work record from it, and publish() traces the raw
 * differences before the base class takes the record. Answers to clients start from kIostatKind
 * and use the stored record, not the polling object.
 */
#include "agent/partition/iostat.h"

#include <cstring>

#include "agent/core/trace.h"
#include "agent/partition/partition_messages.h"
#include "agent/samplers/sample_store.h"
#include "protocol/wire_records.h"

namespace ombrix {

const SampleKind kIostatKind = {
    .threadName = "thread_iostat",
    .handlerName = "part_iostat",
    .command = kCmdPartIostat,
    .store = &g_iostat,
    .lock = &iostat_lock,
    .size = kIostatSize,
    .traceBit = kTraceIostat,
    .presence = Presence::kLpar,
    .capacity = kIostatMaxEntries,
    .droppedMessage = &msg::kIostatTooManyDisks,
    .headerLabel = "part_iostat_response",
    .recordLabel = "partiostat",
    .answer = iostatAnswer,
    .dump = dumpRecord<P_IOSTAT, dump_iostat>,
};

// Packs the named disks without gaps, so an entry's index can be lower than the disk's index in
// the object.
PassOutcome iostatCompute(const PD_IOSTAT& object, P_IOSTAT& work) {
  PassOutcome outcome;
  std::uint32_t count = 0;
  for (std::uint64_t i = 0; i < object.diskCount; ++i) {
    const PD_IOSTAT_INT& disk = object.disks[i];
    // Tested before the capacity, so an unnamed disk neither takes an entry nor counts as dropped.
    if (disk.name[0] == '\0') continue;
    if (count == kIostatMaxEntries) {
      // The number is the one-based position in the object, unnamed disks included: if index 1 has
      // no name, the disk at index 2 is still reported as disk 3.
      outcome.drop(i + 1);
      continue;
    }
    P_IOSTAT_ENTRY& e = work.entry[count++];
    e.length.store(sizeof(P_IOSTAT_ENTRY));
    e.type.store(kIostatEntryType);
    // Kilobytes here are thousands of bytes: a rate of 2500000 is stored as 2500.0.
    e.kbps.store(static_cast<float>(disk.both.rate) / 1000.0F);
    std::memcpy(e.name, disk.name, sizeof e.name);
  }
  work.head.count.store(count);
  outcome.publish = true;
  return outcome;
}

std::uint32_t iostatAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<P_IOSTAT*>(copy);
  // The count is bounded before use, so that a wrong one cannot lead past the entry array.
  return countedAnswer(record, boundedCount(record.head.count.load(), kIostatMaxEntries));
}

void dump_iostat(const P_IOSTAT& record) {
  const std::uint32_t count = boundedCount(record.head.count.load(), kIostatMaxEntries);
  PrintBuffer pb(traceFile);
  pb.printf("dump_iostat- timestamp=[%016lX] ndisks=[%u]\n", static_cast<unsigned long>(record.head.timestamp.load()),
            count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const P_IOSTAT_ENTRY& e = record.entry[i];
    pb.printf("dump_iostat- %2d name=[%10s] KB/s=[%10.2f]\n", static_cast<int>(i), e.name,
              static_cast<double>(e.kbps.load()));
  }
}

// Both failure messages are passed because one call covers both cases: without an object it
// creates one and only primes, otherwise it rereads.
Reading IostatSampler::read() { return object_.read("IOSTAT", msg::kPollObjectCreateFailed, msg::kPollObjectFailed); }

PassOutcome IostatSampler::compute(std::byte* work) {
  return iostatCompute(*object_.get(), *reinterpret_cast<P_IOSTAT*>(work));
}

void IostatSampler::publish(const std::byte* work) {
  if (traceOn(kTraceIostat)) {
    const auto& record = *reinterpret_cast<const P_IOSTAT*>(work);
    PrintBuffer pb(traceFile);
    const PD_IOSTAT& object = *object_.get();
    // Walks the object and not the record, so unnamed and dropped disks appear in the trace too.
    for (std::uint64_t i = 0; i < object.diskCount; ++i) {
      const PD_IOSTAT_INT& disk = object.disks[i];
      pb.printf("debug- thread_iostat- %s timestamp=[%016lX] read delta=[%lu] written delta=[%lu]\n", disk.name,
                static_cast<unsigned long>(record.head.timestamp.load()),
                static_cast<unsigned long>(disk.read.difference), static_cast<unsigned long>(disk.written.difference));
    }
  }
  Sampler::publish(work);
}

void* thread_iostat(void*) { samplerThread<IostatSampler>(); }

void part_iostat(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kIostatKind); }

}  // namespace ombrix
