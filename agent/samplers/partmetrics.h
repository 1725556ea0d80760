// The partition metrics sampler (command 33): per partition, the waits for
// entitlement and for a physical processor, where its virtual processors
// were dispatched and the instructions it completed, over one period.
#pragma once

#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/sampler_records.h"

namespace ombrix {

extern const SampleKind kPartMetricsKind;

// Interface versions that decide the requests: queueing times above 4,
// the instruction count request above 7 (the run-latch one before).
inline constexpr int kQueueingMinVersion = 5;
inline constexpr int kInstCountMinVersion = 8;

// One reading: a queueing-time request and an instruction request.
struct PartMetricsReading {
  const Gpci& queueing;
  const Gpci& instructions;
};

// The arithmetic of one pass for an interface version: two readings in,
// the work record (zero-filled by the caller) out.
PassOutcome partMetricsCompute(int version, const PartMetricsReading& previous, const PartMetricsReading& current,
                               S_PARTMETRICS& work);

// The answer of command 33 from a copy of the store; 0 when it has no entry.
std::uint32_t partMetricsAnswer(std::byte* copy);

void dump_partmetrics(const S_PARTMETRICS& record);

class PartMetricsSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kPartMetricsKind;
  // Reads the interface version, which decides the requests for good.
  PartMetricsSampler();
  explicit PartMetricsSampler(int version) : Sampler(kPartMetricsKind), version_(version) {}

 protected:
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  void keepPrevious() override;

 private:
  // Readings are dated by their instruction request.
  struct Set {
    ScopedGpci queueing;
    ScopedGpci instructions;
    friend std::uint64_t readingStamp(const Set& set) noexcept { return readingStamp(set.instructions); }
  };
  int version_;
  RequestPair<Set> sets_;
};

void* thread_partmetrics(void* argument);
void sys_partmetrics(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
