// The processor-time sampler (command 206): the shares of the elapsed time
// that the partition was entitled to, used within and beyond its cap,
// donated and left idle.
#pragma once

#include "agent/partition/partition_reading.h"
#include "agent/pd/pd_vmstat.h"
#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/partition_records.h"

namespace ombrix {

extern const SampleKind kVmstatKind;

// The arithmetic of one pass: the object's latest cycle differences over
// its ticks, in percent.
PassOutcome vmstatCompute(const PD_VMSTAT& object, P_VMSTAT& work);

// The answer of command 206: the record as the store holds it, zeros
// before the first sample.
std::uint32_t vmstatAnswer(std::byte* copy);

void dump_vmstat(const P_VMSTAT& record);

// Creates its object (which takes the first reading) once a partition
// client is there, so that nothing is asked of the hypervisor before, and
// again after a failure.
class VmstatSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kVmstatKind;
  VmstatSampler() : Sampler(kVmstatKind) {}

 protected:
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  void stamp(std::byte* work) override;

 private:
  PartitionObject<PD_VMSTAT, pdVmstatDelete> object_;
};

void* thread_vmstat(void* argument);
void part_vmstat(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
