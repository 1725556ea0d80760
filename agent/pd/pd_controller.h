// The reading that the two controller objects (PD_MC, PD_IO) share: two
// request sets in turn, one fetch, the chip records of the first reading,
// the checks that a later reading lines up with the previous one, and the
// timing. What a controller's counts mean is the type's own:
//   T::Element                       the hypervisor's per-chip record
//   T::kReader, T::kTaker            names in the traces ("pdMcPoll", "_pdMcPoll")
//   T::kFetchFailure                 traced when the request fails
//   T::kChipName, T::kStatsName      eye catchers of the chip and controller records
//   T::initChip(object, chip, e)     which controllers of a chip the first reading shows
//   T::forward(object, chip, p, e, i) false when a counter went backwards
//   T::take(object, chip, p, e, i)   the latest counts (p: the previous element,
//                                    nullptr at the first reading)
//   T::traceReadings(prior, latest)  the two readings, when they do not line up
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "agent/pd/pd_bus.h"

namespace ombrix {

// A chip record of the first reading, with its controller records and
// sums.
template <typename T, typename Chip>
std::uint64_t pdControllerChip(T* object, Chip& chip, const typename T::Element& e) {
  using Stats = std::remove_pointer_t<decltype(chip.controllers)>;
  pdSetEyeCatcher(chip.eyeCatcher, T::kChipName);
  chip.active = 1;
  chip.chipId = e.hwChipId.load();
  chip.controllerCount = kPdControllerCount;
  chip.controllers = static_cast<Stats*>(std::calloc(kPdControllerCount + 1, sizeof(Stats)));
  if (chip.controllers == nullptr) return pdCode(T::kInfo, kPdNoMemory);
  chip.total = chip.controllers + kPdControllerCount;
  pdSetEyeCatcher(chip.total->eyeCatcher, (std::string(T::kStatsName) + " TOC").c_str());
  for (int k = 0; k < kPdControllerCount; ++k) {
    std::snprintf(chip.controllers[k].eyeCatcher, sizeof chip.controllers[k].eyeCatcher, "%s %d", T::kStatsName, k);
  }
  T::initChip(object, chip, e);
  return 0;
}

template <typename T>
std::uint64_t pdControllerRead(T* object, std::remove_pointer_t<decltype(T{}.guts)>* guts) {
  using E = typename T::Element;
  using Chip = std::remove_pointer_t<decltype(T{}.chips)>;
  object->backwards = PdBackwards{};
  const int next = pdNextSet(guts->gpci[0], guts->gpci[1]);
  traceIf(kTraceBuz, "debug- %s- Using gpci set %d\n", T::kReader, next + 1);
  Gpci& latestGpci = guts->gpci[next];
  const Gpci& priorGpci = guts->gpci[1 - next];
  if (const std::uint64_t rc = pdBusFetch<E>(latestGpci, object->msg, T::kFetchFailure); rc != 0) {
    // The set holds no reading: the next poll takes it again, and the
    // previous reading stays the one to compare with.
    latestGpci.callStartTb = 0;
    return rc;
  }
  const GpciElements<E> latest(latestGpci);
  const GpciElements<E> prior(priorGpci);
  const bool first = guts->firstRead != 0;
  if (first) {
    traceIf(kTraceBuz, "debug- %s- first-time initializations\n", T::kReader);
    object->firstTb = latestGpci.callStartTb;
    object->chips = static_cast<Chip*>(std::calloc(latest.size() == 0 ? 1 : latest.size(), sizeof(Chip)));
    if (object->chips == nullptr) return pdCode(T::kInfo, kPdNoMemory);
    for (std::uint32_t i = 0; i < latest.size(); ++i) {
      ++object->chipCount;
      if (const std::uint64_t rc = pdControllerChip(object, object->chips[i], latest[i]); rc != 0) return rc;
    }
  } else if (latest.size() != prior.size()) {
    traceIf(kTraceBuz, "debug- %s- Number of chips changed to %d from %d.\n", T::kReader,
            static_cast<int>(latest.size()), static_cast<int>(prior.size()));
    return 1;
  }
  // Every chip known, at the position it had, and no counter backwards:
  // otherwise the object stays as it was and is to be created again.
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    const std::uint32_t id = latest[i].hwChipId.load();
    const Chip* chip = pdFindChip(object->chips, object->chipCount, id);
    if (chip == nullptr) {
      traceIf(kTraceBuz, "debug- %s- Active chips changed, chip %d is new.\n", T::kTaker, static_cast<int>(id));
      return 1;
    }
    if (first) continue;
    if (prior[i].hwChipId.load() != id) {
      traceIf(kTraceBuz, "debug- %s- Chip at position %u changed from %u to %u.\n", T::kTaker, i,
              prior[i].hwChipId.load(), id);
      return 1;
    }
    if (!T::forward(object, *chip, prior[i], latest[i], i)) {
      T::traceReadings(priorGpci, latestGpci);
      return 1;
    }
  }
  object->latestTb = latestGpci.callEndTb;
  object->elapsedTb = object->latestTb - object->firstTb;
  object->elapsedSecs = static_cast<float>(object->elapsedTb) / guts->tbFrequency;
  if (!first) ++object->pollCount;
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    Chip& chip = *pdFindChip(object->chips, object->chipCount, latest[i].hwChipId.load());
    T::take(object, chip, first ? nullptr : &prior[i], latest[i], i);
  }
  guts->firstRead = 0;
  return 0;
}

// The object's sums, made with the object.
template <typename T>
std::uint64_t pdControllerInit(T* object) {
  using Stats = std::remove_pointer_t<decltype(object->total)>;
  object->total = static_cast<Stats*>(std::calloc(1, sizeof(Stats)));
  if (object->total == nullptr) return pdCode(T::kInfo, kPdNoMemory);
  pdSetEyeCatcher(object->total->eyeCatcher, (std::string(T::kStatsName) + " TOT").c_str());
  return 0;
}

// Releases the private part's request objects.
template <typename G>
void pdControllerReleaseRequests(G* guts) {
  for (Gpci& gpci : guts->gpci) gpciRelease(gpci);
}

// Frees the chip records with their controller records and the object's
// sums.
template <typename T>
void pdControllerRelease(T* object) {
  for (std::uint32_t i = 0; i < object->chipCount; ++i) std::free(object->chips[i].controllers);
  std::free(object->chips);
  std::free(object->total);
  object->chips = nullptr;
  object->chipCount = 0;
  object->total = nullptr;
}

// The dump hook: the object, its chip records and its sums.
template <typename T>
void pdControllerDump(PrintBuffer& pb, const char* title, const T* object) {
  pdDumpObject(pb, title, object);
  if (object->chips != nullptr) traceDump(pb, "chips=", object->chips, sizeof object->chips[0] * object->chipCount);
  if (object->total != nullptr) traceDump(pb, "totals=", object->total, sizeof *object->total);
}

}  // namespace ombrix
