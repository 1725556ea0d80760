#include "agent/partition/partition.h"

#include "agent/core/settings.h"

namespace ombrix {

namespace {

constexpr SamplerThread kPartitionSamplerThreads[] = {
    {"thread_entstat", kThreadEntstat, thread_entstat, false, false},
    {"thread_iostat", kThreadIostat, thread_iostat, false, false},
    {"thread_tcount", kThreadTcount, thread_tcount, false, false},
    {"thread_vmstat", kThreadVmstat, thread_vmstat, false, false},
};

}  // namespace

std::span<const SamplerThread> partitionSamplerThreads() { return kPartitionSamplerThreads; }

}  // namespace ombrix
