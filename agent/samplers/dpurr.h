// The dedicated processor cycles sampler (command 24): per physical core,
// the timebase cycles of the partition running on it over one period.
#pragma once

#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/sampler_records.h"

namespace ombrix {

extern const SampleKind kDpurrKind;

// The arithmetic of one pass: two TimebaseByProcessor readings in, the work
// record (zero-filled by the caller) out.
PassOutcome dpurrCompute(const Gpci& previous, const Gpci& current, S_DPURR& work);

// The answer of command 24 from a copy of the store; 0 when it has no core.
std::uint32_t dpurrAnswer(std::byte* copy);

void dump_dpurr(const S_DPURR& record);

class DpurrSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kDpurrKind;
  DpurrSampler() : Sampler(kDpurrKind) {}

 protected:
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  void publish(const std::byte* work) override;
  void keepPrevious() override;

 private:
  RequestPair<ScopedGpci> requests_;
};

void* thread_dpurr(void* argument);
void sys_dpurr(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
