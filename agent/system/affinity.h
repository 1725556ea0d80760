// Commands 30 and 31: how processors and memory are spread over the
// affinity domains and how the partitions and their virtual processors are
// placed on them. Asked of the hypervisor for every request; no store.
#pragma once

#include <cstdint>
#include <span>

#include "agent/hv/gpci_tools.h"
#include "agent/service/morvek_io.h"
#include "protocol/system_records.h"

namespace ombrix {

// What a builder found and what the record could hold.
struct AffinityCounts {
  std::uint32_t domains = 0;       // domains reported (S_HVMEM)
  std::uint32_t lpars = 0;         // partitions reported
  std::uint32_t mostPerLpar = 0;   // most placements / virtual processors of one partition
  bool truncated = false;          // something was left out
};

// Fills a zero-filled buffer of kHvmemBufferSize bytes from the answers of
// AffinityByDomain and AffinityByPartition. Returns 0, or kGpciBadAnswer
// when the partition answer is not a walkable list (the buffer is then
// left as it was).
std::uint64_t buildHvmem(const Gpci& domains, const Gpci& partitions, std::span<std::byte> buffer,
                         AffinityCounts& counts);

// Fills a zero-filled buffer of kVirtProcInfoBufferSize bytes from the
// answer of AffinityByVirtualProc. Returns 0 or kGpciBadAnswer.
std::uint64_t buildVirtProcInfo(const Gpci& virtualProcessors, std::span<std::byte> buffer, AffinityCounts& counts);

// Request and build; a failed request is reported as a warning and leaves
// the buffer untouched.
void get_hvmem(std::span<std::byte> buffer);
void get_virtprocinfo(std::span<std::byte> buffer);

// The handlers of commands 30 and 31.
void sys_hvmem(const MorvekSocket& s, std::uint32_t tag);
void sys_virtprocinfo(const MorvekSocket& s, std::uint32_t tag);

void dump_hvmem(const S_HVMEM* record);
void dump_virtprocinfo(const S_VIRTPROCINFO* record);

}  // namespace ombrix
