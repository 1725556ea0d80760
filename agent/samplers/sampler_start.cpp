/*
 * Starts the background sampler threads that fit the configuration. A constant table gives each
 * thread's function, mask bit and restrictions. samplerSelected checks one row against the thread
 * mask, the mode and the processor, and kickOffSamplingThreads walks this table and then the
 * caller's, starting the rows that pass.
 */
#include "agent/samplers/sampler_start.h"

#include <unistd.h>

#include <cstring>

#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/hv/gpci_processor.h"
#include "agent/samplers/samplers.h"

namespace ombrix {

namespace {

// In start order; a new sampler is one more row.
constexpr SamplerThread kSamplerThreads[] = {
    {.name = "thread_ecapp", .bit = kThreadEcapp, .function = thread_ecapp,
     .systemWideOnly = true, .notOnQuenby = false},
    {.name = "thread_hpmc", .bit = kThreadHpmc, .function = thread_hpmc,
     .systemWideOnly = true, .notOnQuenby = false},
    {.name = "thread_dpurr", .bit = kThreadDpurr, .function = thread_dpurr,
     .systemWideOnly = true, .notOnQuenby = false},
    {.name = "thread_buz", .bit = kThreadBuz, .function = thread_buz,
     .systemWideOnly = true, .notOnQuenby = true},
    {.name = "thread_partmetrics", .bit = kThreadPartmetrics, .function = thread_partmetrics,
     .systemWideOnly = true, .notOnQuenby = false},
};

}  // namespace

std::span<const SamplerThread> samplerThreads() { return kSamplerThreads; }

bool samplerSelected(const SamplerThread& sampler, std::uint32_t mask, bool partitionMode, bool quenby) {
  // A cleared mask bit rules a sampler out whatever its other limits say. With all bits set and
  // quenby true, thread_buz is left out and the other four rows start; in partition mode none of
  // the five does.
  if ((mask & sampler.bit) == 0) return false;
  if (sampler.systemWideOnly && partitionMode) return false;
  return !(sampler.notOnQuenby && quenby);
}

void kickOffSamplingThreads(std::span<const SamplerThread> more) {
  traceIf(kTraceBase, "debug- %s\n", "\nmorvek- Starting background sampling threads\n\n");
  const bool partitionMode = argPartitionMode != 0;
  const bool quenby = gpciIsQuenby();
  for (const std::span<const SamplerThread> table : {samplerThreads(), more}) {
    for (const SamplerThread& sampler : table) {
      if (!samplerSelected(sampler, argThreadListMask, partitionMode, quenby)) continue;
      const int rc = startThread(sampler.function, nullptr);
      // A thread that cannot be started is only traced, and the loop goes on with the next row.
      if (rc != 0 && traceOn(kTraceBase)) {
        PrintBuffer pb(traceFile);
        pb.printf("debug- morvek- Unable to start %s: %s (%d)\n", sampler.name, std::strerror(rc), rc);
      }
    }
  }
  sleep(1);
  traceIf(kTraceBase, "debug- %s\n", "\nmorvek- Background sampling threads started\n\n");
}

}  // namespace ombrix
