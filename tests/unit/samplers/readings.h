// Hand-made readings for the samplers' arithmetic: request objects over
// element arrays the test writes, with the calls' start and end timebases.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_tools.h"

namespace ombrix::test {

// Owns the elements and a request object pointing at them, so the arithmetic can be fed without
// any hypervisor call. The Reading must outlive every use of gpci().
template <typename T>
class Reading {
 public:
  Reading(std::vector<T> elements, std::uint64_t start, std::uint64_t end) : elements_(std::move(elements)) {
    // The request number follows from the element type, so a reading cannot be labelled as another
    // kind.
    gpci_.request = static_cast<std::uint64_t>(GpciRecordOf<T>::request);
    gpci_.buffer = reinterpret_cast<std::uint8_t*>(elements_.data());
    gpci_.elementCount = static_cast<std::uint32_t>(elements_.size());
    // The buffer counts as exactly full: used bytes and buffer size are both the elements' total
    // size, and 0 for an empty list.
    gpci_.usedBytes = static_cast<std::uint32_t>(elements_.size() * sizeof(T));
    gpci_.bufferSize = gpci_.usedBytes;
    gpci_.callStartTb = start;
    gpci_.callEndTb = end;
  }
  // A copy's request would still point into the elements of the original, so copying is ruled out.
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  const Gpci& gpci() const { return gpci_; }

 private:
  std::vector<T> elements_;
  Gpci gpci_{};
};

inline TimebaseByPartitionTypeData partition(std::uint64_t id, std::uint64_t entitled, std::uint64_t capped,
                                             std::uint64_t uncapped, std::uint64_t donated, std::uint64_t idle) {
  TimebaseByPartitionTypeData e{};
  e.partitionId.store(id);
  e.entitledTimebaseCycles.store(entitled);
  e.cappedTimebaseCycles.store(capped);
  e.uncappedTimebaseCycles.store(uncapped);
  e.donatedTimebaseCycles.store(donated);
  e.idleTimebaseCycles.store(idle);
  return e;
}

// The state is a single byte and is assigned directly, while the wider fields go through store().
inline TimebaseByProcessorTypeData core(std::uint32_t hwId, std::uint8_t state, std::uint64_t cycles) {
  TimebaseByProcessorTypeData e{};
  e.hwProcessorId.store(hwId);
  e.currentState = state;
  e.partitionCycles.store(cycles);
  return e;
}

inline InstCountByPartitionTypeData instCount(std::uint16_t id, std::uint64_t instructions, std::uint64_t time) {
  InstCountByPartitionTypeData e{};
  e.partitionId.store(id);
  e.instructionsCompleted.store(instructions);
  e.timeCollected.store(time);
  return e;
}

inline RunInstByPartitionTypeData runInst(std::uint64_t id, std::uint64_t instructions, std::uint64_t cycles) {
  RunInstByPartitionTypeData e{};
  e.partitionId.store(id);
  e.instructionsCompleted.store(instructions);
  e.totalHypervisorCycles.store(cycles);
  return e;
}

// The nine queueing counters at base, base + 1, ... base + 8.
inline PartitionHypQueueingTimesTypeData queueing(std::uint16_t id, std::uint64_t base) {
  PartitionHypQueueingTimesTypeData e{};
  e.lpIndex.store(id);
  // The order of this list decides which counter gets which value: with base 100,
  // homeProcDispatches, at index 4, gets 104. Keep the loop's bound equal to its length.
  Be64* fields[] = {&e.tbWaitingForEntitlement,         &e.countsWaitingForEntitlement,
                    &e.tbWaitingForPhysicalProc,        &e.countsWaitingForPhysicalProc,
                    &e.homeProcDispatches,              &e.homePriAffinityDomainDispatches,
                    &e.homeSecAffinityDomainDispatches, &e.remoteDispatches,
                    &e.dedicatedDonateDispatches};
  for (std::uint64_t k = 0; k < 9; ++k) fields[k]->store(base + k);
  return e;
}

// A zero-filled record of a sampler.
template <typename R>
std::unique_ptr<R> zeroRecord() {
  // make_unique value-initialises the record, so a plain struct starts at zero without a memset.
  return std::make_unique<R>();
}

}  // namespace ombrix::test
