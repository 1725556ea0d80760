/*
 * Turns two successive hypervisor readings into the differences and percentages of each memory
 * controller. Creation and polling go through the object templates to pdControllerRead, and the
 * hooks here supply the part specific to this element type. One table, kMcCounters, ties each
 * count in the hypervisor's record to its total and its difference, so checking and taking walk
 * the same four counts. The active flag set in initChip decides whether the later steps touch a
 * controller.
 */
#include "agent/pd/pd_mc.h"

#include "agent/pd/pd_bus_messages.h"
#include "agent/pd/pd_controller.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "pd_mc";

// The four counts of a controller: in the hypervisor's record, in the
// statistics record, and as the reports name them.
struct McCounter {
  Be64 BusMCCounters::*count;
  std::uint64_t PD_MC_STATS::*latest;
  std::uint64_t PD_MC_STATS::*delta;
  const char* names[kPdControllerCount];
};
constexpr McCounter kMcCounters[] = {
    {&BusMCCounters::frames, &PD_MC_STATS::frames, &PD_MC_STATS::framesDelta, {"MC0 frames", "MC1 frames"}},
    {&BusMCCounters::reads, &PD_MC_STATS::reads, &PD_MC_STATS::readsDelta, {"MC0 reads", "MC1 reads"}},
    {&BusMCCounters::writes, &PD_MC_STATS::writes, &PD_MC_STATS::writesDelta, {"MC0 writes", "MC1 writes"}},
    {&BusMCCounters::totalCycles, &PD_MC_STATS::totalCycles, &PD_MC_STATS::cyclesDelta, {"MC0 cycles", "MC1 cycles"}},
};

void addShares(PD_MC_STATS& sum, const PD_MC_STATS& s) {
  sum.framesPct += s.framesPct;
  sum.readsPct += s.readsPct;
  sum.writesPct += s.writesPct;
  sum.busyPct += s.busyPct;
}

}  // namespace

void PD_MC::initChip(PD_MC*, PD_MC_CHIP& chip, const Element& e) {
  // A controller that shows no cycles here counts as absent; forward and take skip it for as long
  // as the flag stays 0.
  for (int k = 0; k < kPdControllerCount; ++k) chip.controllers[k].active = e.mc[k].totalCycles.load() != 0 ? 1 : 0;
}

bool PD_MC::forward(PD_MC* object, const PD_MC_CHIP& chip, const Element& prior, const Element& latest,
                    std::uint32_t position) {
  for (int k = 0; k < kPdControllerCount; ++k) {
    if (chip.controllers[k].active == 0) continue;
    for (const McCounter& c : kMcCounters) {
      // The first count that fails ends the walk. No total has been overwritten by then, since
      // storing is left to take.
      if (!pdForward(object->backwards, msg::kMcCounterBackwards, kSource, c.names[k], position,
                     (prior.mc[k].*c.count).load(), (latest.mc[k].*c.count).load())) {
        return false;
      }
    }
  }
  return true;
}

void PD_MC::take(PD_MC* object, PD_MC_CHIP& chip, const Element* prior, const Element& latest, std::uint32_t position) {
  for (int k = 0; k < kPdControllerCount; ++k) {
    PD_MC_STATS& s = chip.controllers[k];
    if (s.active == 0) continue;
    for (const McCounter& c : kMcCounters) {
      s.*c.latest = (latest.mc[k].*c.count).load();
      if (prior != nullptr) s.*c.delta = s.*c.latest - (prior->mc[k].*c.count).load();
    }
    if (prior == nullptr) continue;
    // Frames are the divisor of the shares below, so a period without any is reported and adds
    // nothing to the sums.
    if (s.framesDelta == 0) {
      reportWarning(Where{kSource}, msg::kMcFramesDeltaZero, static_cast<int>(position), k);
      continue;
    }
    const double frames = static_cast<double>(s.framesDelta);
    s.framesPct = 100.0F;
    // With 200 frames, 50 reads and 30 writes, the shares are 25, 15 and 40 percent.
    s.readsPct = static_cast<float>(static_cast<double>(s.readsDelta) / frames * 100.0);
    s.writesPct = static_cast<float>(static_cast<double>(s.writesDelta) / frames * 100.0);
    s.busyPct = static_cast<float>(static_cast<double>(s.readsDelta + s.writesDelta) / frames * 100.0);
    // Both sums take percentages, not counts: a chip whose two controllers both saw frames gains
    // 200 in framesPct from one poll.
    addShares(*chip.total, s);
    addShares(*object->total, s);
  }
}

void PD_MC::traceReadings(const Gpci& prior, const Gpci& latest) {
  if (!traceOn(kTraceBuz)) return;
  PrintBuffer pb(traceFile);
  pdTraceBusReading<Element>(pb, "Prior GPCI", prior, decodeBusMCLinksByChip);
  pdTraceBusReading<Element>(pb, "Latest GPCI", latest, decodeBusMCLinksByChip);
}

std::uint64_t PD_MC::init(PD_MC* object, PD_MC_GUTS*) { return pdControllerInit(object); }

std::uint64_t PD_MC::read(PD_MC* object, PD_MC_GUTS* guts) { return pdControllerRead(object, guts); }

std::uint64_t PD_MC::validate(PD_MC* object, const char* operation) {
  return pdControllerValidate(object, "_validatePdMcObjects", operation, catalogText(msg::kMcValidationError));
}

void PD_MC::releaseResults(PD_MC* object) { pdControllerRelease(object); }

void PD_MC::release(PD_MC_GUTS* guts) { pdControllerReleaseRequests(guts); }

void PD_MC::dump(PrintBuffer& pb, const char* title, const PD_MC* object) { pdControllerDump(pb, title, object); }

// A mode of 1 gives 0xF018 and leaves the reference untouched. When creation succeeds but the
// first reading fails, the reference already holds the object, and the owner still has to delete
// it.
std::uint64_t pdMcNew(PD_MC** reference, int mode) { return pdNewInMode(reference, mode, kPdMcBadMode); }

std::uint64_t pdMcPoll(PD_MC* object) { return pdReread(object); }

std::uint64_t pdMcDelete(PD_MC* object) { return pdDelete(object); }

}  // namespace ombrix
