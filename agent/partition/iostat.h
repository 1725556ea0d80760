// The disk throughput sampler (command 205): per disk of the partition,
// the bytes read and written per second over the last period.
#pragma once

#include "agent/partition/partition_reading.h"
#include "agent/pd/pd_iostat.h"
#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/partition_records.h"

namespace ombrix {

extern const SampleKind kIostatKind;

// The arithmetic of one pass: the object's named disks, as many as the
// record holds (the rest dropped), with their total rates in kilobytes.
PassOutcome iostatCompute(const PD_IOSTAT& object, P_IOSTAT& work);

// The answer of command 205 from a copy of the store; 0 without disks.
std::uint32_t iostatAnswer(std::byte* copy);

void dump_iostat(const P_IOSTAT& record);

// Creates its object (which runs the command) once a partition client is
// there, and again after a failure.
class IostatSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kIostatKind;
  IostatSampler() : Sampler(kIostatKind) {}

 protected:
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  void publish(const std::byte* work) override;

 private:
  PartitionObject<PD_IOSTAT, pdIostatDelete> object_;
};

void* thread_iostat(void* argument);
void part_iostat(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
