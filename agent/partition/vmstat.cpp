/*
 * Turns the cycle differences held by a PD_VMSTAT object into percentages of its elapsed ticks and
 * offers them to clients as a P_VMSTAT record. On the sampler thread, read() brings the object up
 * to date, compute() fills a work record from it and stamp() adds the timebase. Command 206 goes
 * through kVmstatKind, which names the store, its lock and the record size, so a client gets the
 * stored sample rather than a fresh reading.
 */
#include "agent/partition/vmstat.h"

#include "agent/core/trace.h"
#include "agent/partition/partition_messages.h"
#include "agent/platform/timebase.h"
#include "agent/samplers/sample_store.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {

// Converts to float before dividing, so the fraction survives: 128 cycles over 512 ticks give
// 25.0.
float percent(std::uint64_t cycles, float ticks) { return static_cast<float>(cycles) / ticks * 100.0F; }

}  // namespace

const SampleKind kVmstatKind = {
    .threadName = "thread_vmstat",
    .handlerName = "part_vmstat",
    .command = kCmdPartVmstat,
    .store = &g_vm,
    .lock = &vmstat_lock,
    .size = kVmstatSize,
    .traceBit = kTraceVmstat,
    .presence = Presence::kLpar,
    .capacity = 0,
    .droppedMessage = nullptr,
    .headerLabel = "part_vmstat_response",
    .recordLabel = "partvmstat",
    .answer = vmstatAnswer,
    .dump = dumpRecord<P_VMSTAT, dump_vmstat>,
};

PassOutcome vmstatCompute(const PD_VMSTAT& object, P_VMSTAT& work) {
  work.length.store(sizeof(P_VMSTAT));
  work.ent_pct.store(percent(object.entitled, object.ticks));
  work.capped_pct.store(percent(object.capped, object.ticks));
  work.uncapped_pct.store(percent(object.uncapped, object.ticks));
  work.donated_pct.store(percent(object.donated, object.ticks));
  work.idle_pct.store(percent(object.idle, object.ticks));
  // No condition holds a pass back: each computed record is published.
  PassOutcome outcome;
  outcome.publish = true;
  return outcome;
}

// The size is fixed and the copy goes out unaltered.
std::uint32_t vmstatAnswer(std::byte*) { return sizeof(P_VMSTAT); }

void dump_vmstat(const P_VMSTAT& record) {
  PrintBuffer pb(traceFile);
  pb.printf(
      "debug- dump_vmstat- timestamp=[%016lX] ent=[%.3f] capped=[%.3f] uncapped=[%.3f] donated=[%.3f] idle=[%.3f]\n",
      static_cast<unsigned long>(record.timestamp.load()), static_cast<double>(record.ent_pct.load()),
      static_cast<double>(record.capped_pct.load()), static_cast<double>(record.uncapped_pct.load()),
      static_cast<double>(record.donated_pct.load()), static_cast<double>(record.idle_pct.load()));
}

Reading VmstatSampler::read() { return object_.read("VMSTAT", msg::kVmstatCreateFailed, msg::kVmstatPollFailed); }

// Dereferences object_, so read() must have created the object first.
PassOutcome VmstatSampler::compute(std::byte* work) {
  return vmstatCompute(*object_.get(), *reinterpret_cast<P_VMSTAT*>(work));
}

void VmstatSampler::stamp(std::byte* work) { reinterpret_cast<P_VMSTAT*>(work)->timestamp.store(readTimebase()); }

void* thread_vmstat(void*) { samplerThread<VmstatSampler>(); }

void part_vmstat(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kVmstatKind); }

}  // namespace ombrix
