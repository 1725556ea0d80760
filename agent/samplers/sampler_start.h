// The start of the sampler threads: which exist, in which order, and which
// run under a thread mask, a mode and a processor.
#pragma once

#include <cstdint>
#include <span>

namespace ombrix {

// A sampler thread as the start-up knows it.
struct SamplerThread {
  const char* name;
  std::uint32_t bit;  // in argThreadListMask
  void* (*function)(void*);
  bool systemWideOnly;
  bool notOnQuenby;
};

// The sampler threads in their start order.
std::span<const SamplerThread> samplerThreads();

// Whether a sampler is started under a thread mask, mode and processor.
bool samplerSelected(const SamplerThread& sampler, std::uint32_t mask, bool partitionMode, bool quenby);

// Starts the sampler threads selected by the thread mask and the mode: the
// table's, then those of `more` (the partition samplers, which live in a
// folder of their own).
void kickOffSamplingThreads(std::span<const SamplerThread> more = {});

}  // namespace ombrix
