// The entitled capacity sampler (command 26): per-partition timebase
// counters turned into percentages of the elapsed time.
#pragma once

#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/sampler_records.h"

namespace ombrix {

extern const SampleKind kEcappKind;

// The mean of the distances between the two calls' starts and ends, in
// timebase ticks, as a float.
float ecappElapsed(const Gpci& previous, const Gpci& current) noexcept;

// The arithmetic of one pass: two TimebaseByPartition readings in, the work
// record (zero-filled by the caller) out. Nothing is published when the
// readings do not line up.
PassOutcome ecappCompute(const Gpci& previous, const Gpci& current, S_ECAPP& work);

// The answer of command 26 from a copy of the store, in place: only the
// partitions with entitled, capped or uncapped time; 0 when none.
std::uint32_t ecappAnswer(std::byte* copy);

// Traces the entries whose e, c, u and i are not all zero.
void dump_ecapp(const S_ECAPP& record);

class EcappSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kEcappKind;
  EcappSampler() : Sampler(kEcappKind) {}

 protected:
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  void keepPrevious() override;

 private:
  RequestPair<ScopedGpci> requests_;
};

void* thread_ecapp(void* argument);
void sys_ecapp(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
