// The partition samplers: their thread functions, command handlers and
// start table.
#pragma once

#include <span>

#include "agent/partition/entstat.h"
#include "agent/partition/iostat.h"
#include "agent/partition/lparstat.h"
#include "agent/partition/tcount.h"
#include "agent/partition/vmstat.h"
#include "agent/samplers/sampler_start.h"

namespace ombrix {

// The partition sampler threads in their start order (after the
// system-wide ones); they run in both modes.
std::span<const SamplerThread> partitionSamplerThreads();

}  // namespace ombrix
