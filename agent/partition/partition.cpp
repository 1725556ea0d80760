/*
 * Lists the partition's sampler threads with their start bits and functions, for the code that
 * starts them.
 */
#include "agent/partition/partition.h"

#include "agent/core/settings.h"

namespace ombrix {

namespace {

// The order of the rows is the start order.
constexpr SamplerThread kPartitionSamplerThreads[] = {
    {.name = "thread_entstat", .bit = kThreadEntstat, .function = thread_entstat,
     .systemWideOnly = false, .notOnQuenby = false},
    {.name = "thread_iostat", .bit = kThreadIostat, .function = thread_iostat,
     .systemWideOnly = false, .notOnQuenby = false},
    {.name = "thread_tcount", .bit = kThreadTcount, .function = thread_tcount,
     .systemWideOnly = false, .notOnQuenby = false},
    {.name = "thread_vmstat", .bit = kThreadVmstat, .function = thread_vmstat,
     .systemWideOnly = false, .notOnQuenby = false},
};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const SamplerThread> partitionSamplerThreads() { return kPartitionSamplerThreads; }

}  // namespace ombrix
