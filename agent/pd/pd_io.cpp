/*
 * Turns two readings of the GX counters into each count's share of the bus cycles, by chip,
 * controller and direction. The static hooks of PD_IO divide the work: initChip marks the
 * controllers that take part, forward compares the two readings of those, and take stores latest
 * counts, differences and shares. Tables of member pointers stand in for a written-out block per
 * count and direction, so a count's position ties together its source, its target and its report
 * name. The remaining functions hand over to the shared pd templates.
 */
#include "agent/pd/pd_io.h"

#include <iterator>

#include "agent/pd/pd_bus_messages.h"
#include "agent/pd/pd_controller.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "pd_io";
constexpr const char* kGutsCorrupted = "pd io private data corruption- bogus eye-catcher";

// The five counts of a direction record: latest, difference, and share of
// the bus cycles.
struct DirectionCount {
  std::uint64_t PD_IO_DIRECTION::*latest;
  std::uint64_t PD_IO_DIRECTION::*delta;
  float PD_IO_DIRECTION::*pct;
};
// The order is a contract with kGxDirections, whose counts and names are matched to this table by
// index alone: position 3 is retries in all of them. A count added or moved here needs the same
// change there, for both directions and both controllers.
constexpr DirectionCount kDirectionCounts[] = {
    {&PD_IO_DIRECTION::addrCycles, &PD_IO_DIRECTION::addrDelta, &PD_IO_DIRECTION::addrPct},
    {&PD_IO_DIRECTION::dataCycles, &PD_IO_DIRECTION::dataDelta, &PD_IO_DIRECTION::dataPct},
    {&PD_IO_DIRECTION::busCycles, &PD_IO_DIRECTION::busDelta, &PD_IO_DIRECTION::busPct},
    {&PD_IO_DIRECTION::retries, &PD_IO_DIRECTION::retriesDelta, &PD_IO_DIRECTION::retriesPct},
    {&PD_IO_DIRECTION::totalCycles, &PD_IO_DIRECTION::totalDelta, &PD_IO_DIRECTION::totalPct},
};
constexpr std::size_t kCounts = std::size(kDirectionCounts);

// A direction: its record in a controller record, the same five counts in
// the hypervisor's record, and their names in the reports of each
// controller.
struct GxDirection {
  PD_IO_DIRECTION PD_IO_CNTRLR::*side;
  Be64 BusGXCounters::*counts[kCounts];
  const char* names[kPdControllerCount][kCounts];
};
constexpr GxDirection kGxDirections[] = {
    {&PD_IO_CNTRLR::in,
     {&BusGXCounters::inAddrCycles, &BusGXCounters::inDataCycles, &BusGXCounters::inBusCycles,
      &BusGXCounters::inRetries, &BusGXCounters::inTotalCycles},
     {{"GX0 in addr cycles", "GX0 in data cycles", "GX0 in bus cycles", "GX0 in retries", "GX0 in total cycles"},
      {"GX1 in addr cycles", "GX1 in data cycles", "GX1 in bus cycles", "GX1 in retries", "GX1 in total cycles"}}},
    {&PD_IO_CNTRLR::out,
     {&BusGXCounters::outAddrCycles, &BusGXCounters::outDataCycles, &BusGXCounters::outBusCycles,
      &BusGXCounters::outRetries, &BusGXCounters::outTotalCycles},
     {{"GX0 out addr cycles", "GX0 out data cycles", "GX0 out bus cycles", "GX0 out retries", "GX0 out total cycles"},
      {"GX1 out addr cycles", "GX1 out data cycles", "GX1 out bus cycles", "GX1 out retries", "GX1 out total cycles"}}},
};

}  // namespace

// Decides which controllers forward and take look at, since both skip those whose active is 0. The
// flag is only set here, not cleared, and the two counters are only raised, so the records must
// start zeroed.
void PD_IO::initChip(PD_IO* object, PD_IO_CHIP& chip, const Element& e) {
  for (int k = 0; k < kPdControllerCount; ++k) {
    if (e.gx[k].inTotalCycles.load() == 0) continue;
    chip.controllers[k].active = 1;
    ++chip.activeControllers;
    ++object->activeControllers;
  }
}

// Returns false at the first count that pdForward refuses, without looking at the later ones.
// Inactive controllers are not compared.
bool PD_IO::forward(PD_IO* object, const PD_IO_CHIP& chip, const Element& prior, const Element& latest,
                    std::uint32_t position) {
  for (int k = 0; k < kPdControllerCount; ++k) {
    if (chip.controllers[k].active == 0) continue;
    for (const GxDirection& d : kGxDirections) {
      for (std::size_t n = 0; n < kCounts; ++n) {
        if (!pdForward(object->backwards, msg::kIoCounterBackwards, kSource, d.names[k][n], position,
                       (prior.gx[k].*d.counts[n]).load(), (latest.gx[k].*d.counts[n]).load())) {
          return false;
        }
      }
    }
  }
  return true;
}

// With no prior reading only the latest counts are stored; differences, shares and sums stay as
// they are.
void PD_IO::take(PD_IO* object, PD_IO_CHIP& chip, const Element* prior, const Element& latest, std::uint32_t) {
  for (int k = 0; k < kPdControllerCount; ++k) {
    PD_IO_CNTRLR& controller = chip.controllers[k];
    if (controller.active == 0) continue;
    for (const GxDirection& d : kGxDirections) {
      PD_IO_DIRECTION& s = controller.*d.side;
      for (std::size_t n = 0; n < kCounts; ++n) {
        const DirectionCount& c = kDirectionCounts[n];
        s.*c.latest = (latest.gx[k].*d.counts[n]).load();
        // The subtraction is unsigned: a latest count below the prior one would wrap to a huge
        // difference. The comparison in forward is what rules that out.
        if (prior != nullptr) s.*c.delta = s.*c.latest - (prior->gx[k].*d.counts[n]).load();
      }
      // A period without bus cycles keeps the shares it had.
      if (prior == nullptr || s.busDelta == 0) continue;
      // A second loop, because every share divides by busDelta, which the first loop fills only at
      // its third count. The sums add percentages, not cycles: two controllers with inbound bus
      // cycles add 200 to the chip's inbound busPct in one period.
      for (const DirectionCount& c : kDirectionCounts) {
        // For example, an addrDelta of 50 against a busDelta of 200 gives 25.0. The division is
        // done in double and narrowed only at the end, as a float cannot hold large counts
        // exactly.
        s.*c.pct = static_cast<float>(static_cast<double>(s.*c.delta) / static_cast<double>(s.busDelta) * 100.0);
        (chip.total->*d.side).*c.pct += s.*c.pct;
        (object->total->*d.side).*c.pct += s.*c.pct;
      }
    }
  }
}

void PD_IO::traceReadings(const Gpci& prior, const Gpci& latest) {
  if (!traceOn(kTraceBuz)) return;
  PrintBuffer pb(traceFile);
  pdTraceBusReading<Element>(pb, "Prior GPCI", prior, decodeBusGXLinksByChip);
  pdTraceBusReading<Element>(pb, "Latest GPCI", latest, decodeBusGXLinksByChip);
}

std::uint64_t PD_IO::init(PD_IO* object, PD_IO_GUTS*) { return pdControllerInit(object); }

std::uint64_t PD_IO::read(PD_IO* object, PD_IO_GUTS* guts) { return pdControllerRead(object, guts); }

std::uint64_t PD_IO::validate(PD_IO* object, const char* operation) {
  return pdControllerValidate(object, "_validatePdIoObjects", operation, kGutsCorrupted);
}

void PD_IO::releaseResults(PD_IO* object) { pdControllerRelease(object); }

void PD_IO::release(PD_IO_GUTS* guts) { pdControllerReleaseRequests(guts); }

void PD_IO::dump(PrintBuffer& pb, const char* title, const PD_IO* object) { pdControllerDump(pb, title, object); }

std::uint64_t pdIoNew(PD_IO** reference, int mode) { return pdNewInMode(reference, mode, kPdIoBadMode); }

std::uint64_t pdIoPoll(PD_IO* object) { return pdReread(object); }

std::uint64_t pdIoDelete(PD_IO* object) { return pdDelete(object); }

}  // namespace ombrix
