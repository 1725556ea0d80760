// The core counter sampler (command 23): per physical core, its PURR,
// instructions, cycles and timebase over one period and its current clock
// frequency. On a Quenby processor the counters come from five 24x7 groups,
// elsewhere from the counter-information requests for core PURR and
// frequency; the processor is looked at anew on every pass.
#pragma once

#include <array>
#include <cstdint>

#include "agent/h24x7/p24x7_tools.h"
#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/sampler_records.h"

namespace ombrix {

extern const SampleKind kHpmcKind;

// The 24x7 groups of one Quenby reading, in the order they are issued.
enum HpmcGroup { kHpmcPurr, kHpmcInst, kHpmcPurrUser, kHpmcPurrKernel, kHpmc32MHz, kHpmcGroupCount };
inline constexpr std::array<const char*, kHpmcGroupCount> kHpmcGroupNames = {
    "HPM_CS_PURR", "HPM_INST", "HPM_CS_PURR_USER", "HPM_CS_PURR_KERNEL", "HPM_CS_32MHZ_CYC"};

// One core of a Quenby reading.
struct HpmcCoreSample {
  std::uint32_t coreId;  // the element's chipOrCoreIndex
  std::uint64_t purr;
  std::uint64_t purrUser;
  std::uint64_t purrKernel;
  std::uint64_t cycles;
  std::uint64_t instructions;
  std::uint64_t purrStamp;
  std::uint64_t timebase;
  std::uint32_t frequency;  // Hz, low 32 bits
};

// A Quenby reading: the cores of "HPM_CS_PURR" in its order, as far as the
// record has room, and the cores left out.
struct HpmcTable {
  std::array<HpmcCoreSample, kSysHpmcMaxEntries> core{};
  std::uint32_t count = 0;
  PassOutcome dropped;
};

// Readings are dated by the first core's PURR stamp.
inline std::uint64_t readingStamp(const HpmcTable& table) noexcept { return table.core[0].purrStamp; }

// Copies the five groups' results into a table. False, with the table
// partly filled, when a group's core at some position is not the core of
// "HPM_CS_PURR" there.
bool hpmcFillTable(const std::array<H24x7ResultElements, kHpmcGroupCount>& groups, HpmcTable& table);

// The arithmetic of a pass on each kind of processor: the previous and the
// new reading in, the work record (zero-filled by the caller) out.
PassOutcome hpmcQuenbyCompute(const HpmcTable& previous, const HpmcTable& current, S_SYSHPMC0& work);
PassOutcome hpmcGpciCompute(const Gpci& previous, const Gpci& current, const Gpci& frequency, S_SYSHPMC0& work);

// The answer of command 23 from a copy of the store; 0 when it has no core.
std::uint32_t hpmcAnswer(std::byte* copy);

void dump_hpmc0(const S_SYSHPMC0& record, std::uint32_t count);

class HpmcSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kHpmcKind;
  HpmcSampler() : Sampler(kHpmcKind) {}

 protected:
  Reading read() override;
  PassOutcome compute(std::byte* work) override;
  PassOutcome first(std::byte* work) override;
  void keepPrevious() override;

 private:
  Reading readGroups();
  Reading readRequests();

  bool quenby_ = false;  // the processor of the latest reading
  std::array<ScopedP24x7, kHpmcGroupCount> groups_;
  RequestPair<HpmcTable> tables_;
  RequestPair<ScopedGpci> purr_;
  ScopedGpci frequency_;
};

void* thread_hpmc(void* argument);
void sys_hpmc0(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
