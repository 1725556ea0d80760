// The bus utilisation sampler (command 25): per chip, how busy its fabric
// links, I/O controllers and memory controllers were over one period, from
// the three bus polling objects the thread owns.
#pragma once

#include <cstdint>

#include "agent/pd/pd_abcwxyz.h"
#include "agent/pd/pd_io.h"
#include "agent/pd/pd_mc.h"
#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/sampler_records.h"

namespace ombrix {

extern const SampleKind kBuzKind;

// A percentage as the record holds it: clamped to 0..100 (a wrapped or
// unguarded difference never becomes more), then rounded.
std::uint8_t buzPercent(float percent);

// The bandwidth in MB/s of an I/O direction busy `percent` of a bus of
// ioBusRate bytes per second.
std::uint16_t buzBandwidth(float percent, float ioBusRate);

// The arithmetic of one pass: the three objects' latest results in, the work
// record (zero-filled by the caller) out. One entry per chip of the memory
// controller object, in its order, with the fabric and I/O figures of the
// same chip found by its id; chips beyond the record's room are dropped.
PassOutcome buzCompute(const PD_ABCWXYZ& fabric, const PD_IO& io, const PD_MC& memory, float ioBusRate, S_BUZ& work);

// The answer of command 25 from a copy of the store; 0 when it has no chip.
std::uint32_t buzAnswer(std::byte* copy);

// Traces the entries whose figures are not all zero.
void dump_buz(const S_BUZ& record);

// One of the sampler's three objects (null while it cannot be created), and
// whether a counter of it that went backwards was reported: once for the
// thread's life, however often the object is created again; and whether a
// failure to create it was, since it was last created.
template <typename T>
struct BuzObject {
  T* object = nullptr;
  bool backwardsReported = false;
  bool createFailureReported = false;
};

class BuzSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kBuzKind;
  // Reads the period and the I/O bus rate and creates the three objects,
  // whose first polls prime them.
  BuzSampler();
  ~BuzSampler() override;

  // One period, read at the start; 0 counts as 1 second.
  void pause() override;

 protected:
  // Polls the three objects; an object whose chips changed is created
  // again. While an object cannot be created, the store is empty and each
  // pass tries again.
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  // The objects were primed when they were created: the first pass already
  // has a period to show.
  PassOutcome first(std::byte* work) override { return compute(work); }
  void publish(const std::byte* work) override;

 private:
  bool complete() const;

  unsigned period_;
  float ioBusRate_;
  BuzObject<PD_ABCWXYZ> fabric_;
  BuzObject<PD_MC> memory_;
  BuzObject<PD_IO> io_;
};

void* thread_buz(void* argument);
void sys_buz(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
