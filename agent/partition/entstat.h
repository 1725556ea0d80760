// The Ethernet throughput sampler (command 204): per Ethernet interface of
// the partition, the bytes sent and received over the last period.
#pragma once

#include "agent/partition/partition_reading.h"
#include "agent/pd/pd_entstat.h"
#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/partition_records.h"

namespace ombrix {

extern const SampleKind kEntstatKind;

// The arithmetic of one pass: the object's interfaces, as many as the
// record holds (the rest dropped), with their differences.
PassOutcome entstatCompute(const PD_ENTSTAT& object, P_ENTSTAT& work);

// The answer of command 204 from a copy of the store; 0 without interfaces.
std::uint32_t entstatAnswer(std::byte* copy);

void dump_entstat(const P_ENTSTAT& record);

// Creates its object (which runs ifconfig and ethtool) once a partition
// client is there, and again after a failure. Without Ethernet interfaces
// it says so once and tries again on every pass.
class EntstatSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kEntstatKind;
  EntstatSampler() : Sampler(kEntstatKind) {}

 protected:
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  void publish(const std::byte* work) override;

 private:
  PartitionObject<PD_ENTSTAT, pdEntstatDelete> object_;
};

void* thread_entstat(void* argument);
void part_entstat(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
