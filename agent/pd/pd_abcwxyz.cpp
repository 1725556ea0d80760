/*
 * Measures how busy each chip's links were by subtracting two hypervisor readings of idle and
 * total cycles. Two sets of requests alternate, so the previous reading stays intact while the
 * next one is fetched. The first read allocates the chip records, settles which links are trained
 * and gives no utilisation. Later reads check that chips and counters line up with the previous
 * reading, then store the differences per chip and summed over the machine. A result of 1 means
 * that the readings do not match and the object has to be created anew.
 */
#include "agent/pd/pd_abcwxyz.h"

#include <cstdlib>

#include "agent/pd/pd_bus_messages.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "pd_abcwxyz";
// The position in this string is the link's index in every links, trained and linkPresent array.
constexpr const char* kLetters = "ABCWXYZ";

std::uint64_t abcwxyzCode(std::uint64_t reason) { return pdCode(PD_ABCWXYZ::kInfo, reason); }

// The two link groups: where their links lie among the seven and in their
// hypervisor element.
template <typename E>
struct LinkGroup;

template <>
struct LinkGroup<BusABCLinksByChipTypeData> {
  static constexpr const char* kName = "ABC";
  static constexpr int kFirst = 0;
  // Member pointers let one template walk either element type; their order must follow kLetters
  // from kFirst on.
  static constexpr Be64 BusABCLinksByChipTypeData::*kIdle[] = {&BusABCLinksByChipTypeData::idleCyclesA,
                                                               &BusABCLinksByChipTypeData::idleCyclesB,
                                                               &BusABCLinksByChipTypeData::idleCyclesC};
};

template <>
struct LinkGroup<BusWXYZLinksByChipTypeData> {
  static constexpr const char* kName = "WXYZ";
  // WXYZ follows the three ABC links: its entry 1 is link 3 + 1 = 4, and kLetters[4] is 'X'.
  static constexpr int kFirst = 3;
  static constexpr Be64 BusWXYZLinksByChipTypeData::*kIdle[] = {
      &BusWXYZLinksByChipTypeData::idleCyclesW, &BusWXYZLinksByChipTypeData::idleCyclesX,
      &BusWXYZLinksByChipTypeData::idleCyclesY, &BusWXYZLinksByChipTypeData::idleCyclesZ};
};

PD_ABCWXYZ_CHIP* findChip(PD_ABCWXYZ* object, std::uint32_t chipId) {
  return pdFindChip(object->chips, object->chipCount, chipId);
}

// A link's utilisation over its differences, and its running sum and
// average over the polls.
void takeUtilisation(PD_ABCWXYZ_LINK& link, std::uint64_t pollCount) {
  // Busy is what idle leaves over: 250 idle of 1000 cycles give (1 - 0.25) * 100 = 75. A link
  // without new cycles counts as 0, which also avoids dividing by zero.
  link.utilisation =
      link.cycleDelta == 0
          ? 0.0F
          : static_cast<float>((1.0 - static_cast<double>(link.idleDelta) / static_cast<double>(link.cycleDelta)) *
                               100.0);
  link.utilisationSum += link.utilisation;
  // pollCount must be at least 1 here, so read() raises it before any utilisation is taken. A poll
  // that skipped this link still counts, as if it had been 0 percent busy.
  link.utilisationAvg = link.utilisationSum / static_cast<float>(pollCount);
}

// First reading: the group's letters and which links are trained.
template <typename E>
void initLinks(PD_ABCWXYZ* object, PD_ABCWXYZ_CHIP& chip, const E& e) {
  using G = LinkGroup<E>;
  for (std::size_t l = 0; l < std::size(G::kIdle); ++l) {
    const int k = G::kFirst + static_cast<int>(l);
    chip.links[k].letter = static_cast<std::uint8_t>(kLetters[k]);
    // Decided once, in the first reading; a link that trains later stays ignored until the object
    // is re-created.
    chip.trained[k] = (e.*G::kIdle[l]).load() != kLinkUntrained ? 1 : 0;
    object->linkPresent[k] |= chip.trained[k];
  }
}

std::uint64_t initChips(PD_ABCWXYZ* object, const GpciElements<BusABCLinksByChipTypeData>& abc,
                        const GpciElements<BusWXYZLinksByChipTypeData>& wxyz) {
  traceIf(kTraceBuz, "debug- %s\n", "pdAbcwxyzPoll- first-time initializations");
  // At least one record is requested because calloc may return null for a size of zero, which
  // would pass for a lack of memory. The zeroed memory also leaves links untrained until initLinks
  // marks them.
  object->chips = static_cast<PD_ABCWXYZ_CHIP*>(std::calloc(abc.size() == 0 ? 1 : abc.size(), sizeof(PD_ABCWXYZ_CHIP)));
  if (object->chips == nullptr) return abcwxyzCode(kPdNoMemory);
  object->chipCount = abc.size();
  for (int k = 0; k < kPdLinkCount; ++k) object->links[k].letter = static_cast<std::uint8_t>(kLetters[k]);
  for (std::uint32_t i = 0; i < abc.size(); ++i) {
    PD_ABCWXYZ_CHIP& chip = object->chips[i];
    pdSetEyeCatcher(chip.eyeCatcher, "PD_ABCWXYZ_CHIP");
    chip.active = 1;
    chip.chipId = abc[i].hwChipId.load();
    initLinks(object, chip, abc[i]);
  }
  for (std::uint32_t i = 0; i < wxyz.size(); ++i) {
    PD_ABCWXYZ_CHIP* chip = findChip(object, wxyz[i].hwChipId.load());
    // fetch() compared only the number of chips, so the two lists can still name different ones.
    // The chip records come from the ABC list alone, and a WXYZ chip outside it has nowhere to go.
    if (chip == nullptr) {
      traceIf(kTraceBuz, "debug- pdAbcwxyzPoll- Chip id mismatch from ABC to WXYZ, WXYZ chip %d not in ABC list.\n",
              static_cast<int>(wxyz[i].hwChipId.load()));
      return 1;
    }
    initLinks(object, *chip, wxyz[i]);
  }
  return 0;
}

// Whether the group's readings line up: the same chip at every position,
// and no count of a trained link below its previous value.
template <typename E>
bool linedUp(PD_ABCWXYZ* object, const GpciElements<E>& prior, const GpciElements<E>& latest) {
  using G = LinkGroup<E>;
  // Indexes both readings by the latest one's size, so the caller must have found the sizes equal
  // first.
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    const std::uint32_t id = latest[i].hwChipId.load();
    if (prior[i].hwChipId.load() != id) {
      traceIf(kTraceBuz, "debug- pdAbcwxyzPoll- %s chip at position %u changed from %u to %u.\n", G::kName, i,
              prior[i].hwChipId.load(), id);
      return false;
    }
    const PD_ABCWXYZ_CHIP* chip = findChip(object, id);
    if (chip == nullptr) continue;
    // The total is shared by the group's links, so it is checked once per chip, before the idle
    // counts.
    if (!pdForward(object->backwards, msg::kAbcTotalBackwards, kSource, G::kName, i, prior[i].totalLinkCycles.load(),
                   latest[i].totalLinkCycles.load())) {
      return false;
    }
    for (std::size_t l = 0; l < std::size(G::kIdle); ++l) {
      const std::uint64_t before = (prior[i].*G::kIdle[l]).load();
      const std::uint64_t now = (latest[i].*G::kIdle[l]).load();
      // All ones is the highest value there is, so a link going from that marker to a real count
      // would look like a counter running backwards.
      if (chip->trained[G::kFirst + l] == 0 || before == kLinkUntrained || now == kLinkUntrained) continue;
      if (!pdForward(object->backwards, msg::kAbcLinkBackwards, kSource, G::kName, i, before, now)) return false;
    }
  }
  return true;
}

// Takes the group's latest counts into the chip records and the summing
// record and, after the first poll, their differences and utilisations.
// A link that stopped counting since (reads all ones) has no utilisation.
template <typename E>
void takeLinks(PD_ABCWXYZ* object, PD_ABCWXYZ_CHIP& summing, const GpciElements<E>& prior,
               const GpciElements<E>& latest, bool first) {
  using G = LinkGroup<E>;
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    // Looked up by chip id, not position, because the WXYZ list need not have the order of the ABC
    // list that built the records.
    PD_ABCWXYZ_CHIP* chip = findChip(object, latest[i].hwChipId.load());
    if (chip == nullptr) continue;
    const std::uint64_t total = latest[i].totalLinkCycles.load();
    for (std::size_t l = 0; l < std::size(G::kIdle); ++l) {
      const int k = G::kFirst + static_cast<int>(l);
      if (chip->trained[k] == 0) continue;
      PD_ABCWXYZ_LINK& link = chip->links[k];
      PD_ABCWXYZ_LINK& sum = summing.links[k];
      const std::uint64_t idle = (latest[i].*G::kIdle[l]).load();
      // At the first poll the prior set holds no reading, so its elements must not be touched.
      const std::uint64_t priorIdle = first ? 0 : (prior[i].*G::kIdle[l]).load();
      // Leaving before the sums are touched keeps the marker out of the machine-wide figures. The
      // link's own counts and differences stay as they were; only its utilisation drops to 0.
      if (idle == kLinkUntrained || priorIdle == kLinkUntrained) {
        link.utilisation = 0;
        continue;
      }
      link.idleCycles = idle;
      link.totalCycles = total;
      sum.idleCycles += idle;
      sum.totalCycles += total;
      // The first reading leaves latest counts only, as there is nothing to subtract from.
      if (first) continue;
      const std::uint64_t priorTotal = prior[i].totalLinkCycles.load();
      // With total going from 1000 to 3000 and idle from 400 to 900, the differences are 2000 and
      // 500, and the link was 75 percent busy.
      link.cycleDelta = total - priorTotal;
      link.idleDelta = idle - priorIdle;
      sum.cycleDelta += link.cycleDelta;
      sum.idleDelta += link.idleDelta;
      takeUtilisation(link, object->pollCount);
      if (traceOn(kTraceBuz)) {
        PrintBuffer pb(traceFile);
        pb.printf("debug- latestlink=[%016lX] priorlink=[%016lX] deltalink=[%016lX]\n", idle, priorIdle,
                  link.idleDelta);
        pb.printf("debug- latestcycl=[%016lX] priorcycl=[%016lX] deltacycl=[%016lX]\n", total, priorTotal,
                  link.cycleDelta);
      }
    }
  }
}

// The previous and the latest readings, for the trace of a poll that does
// not line up.
void traceReadings(const Gpci& priorAbc, const Gpci& latestAbc, const Gpci& priorWxyz, const Gpci& latestWxyz) {
  if (!traceOn(kTraceBuz)) return;
  PrintBuffer pb(traceFile);
  pdTraceBusReading<BusABCLinksByChipTypeData>(pb, "Prior GPCI", priorAbc, decodeBusABCLinksByChip);
  pdTraceBusReading<BusABCLinksByChipTypeData>(pb, "Latest GPCI", latestAbc, decodeBusABCLinksByChip);
  pdTraceBusReading<BusWXYZLinksByChipTypeData>(pb, "Prior GPCI", priorWxyz, decodeBusWXYZLinksByChip);
  pdTraceBusReading<BusWXYZLinksByChipTypeData>(pb, "Latest GPCI", latestWxyz, decodeBusWXYZLinksByChip);
}

// Fetches the ABC and the WXYZ reading until both list as many chips (a
// chip that comes or goes between the two calls), a few times at most.
std::uint64_t fetch(PD_ABCWXYZ* object, Gpci& abc, Gpci& wxyz) {
  // Both readings are fetched again on a mismatch, since a new one of either alone could again
  // straddle the change. The third unequal pair ends the loop with an error code.
  for (int attempt = 1;; ++attempt) {
    if (const std::uint64_t rc = pdBusFetch<BusABCLinksByChipTypeData>(
            abc, object->msg, "pdAbcwxyzPoll- Failuring fetching Fabricon ABC link data");
        rc != 0) {
      return rc;
    }
    if (const std::uint64_t rc = pdBusFetch<BusWXYZLinksByChipTypeData>(
            wxyz, object->msg, "pdAbcwxyzPoll- Failuring fetching Fabricon WXYZ link data");
        rc != 0) {
      return rc;
    }
    if (abc.elementCount == wxyz.elementCount) return 0;
    if (attempt == kPdFetchAttempts) {
      object->msg = catalogText(msg::kAbcChipCountsDiffer);
      traceIf(kTraceBuz, "debug- %s\n", object->msg);
      return abcwxyzCode(kPdParseFailed);
    }
  }
}

}  // namespace

std::uint64_t PD_ABCWXYZ::init(PD_ABCWXYZ*, PD_ABCWXYZ_GUTS* guts) {
  for (PD_ABCWXYZ_CHIP& summing : guts->summing) pdSetEyeCatcher(summing.eyeCatcher, "PD_ABCWXYZ_CHIP");
  return 0;
}

std::uint64_t PD_ABCWXYZ::read(PD_ABCWXYZ* object, PD_ABCWXYZ_GUTS* guts) {
  // Cleared first, so that a later report concerns this poll only.
  object->backwards = PdBackwards{};
  // The ABC start times choose for both groups, which keeps ABC and WXYZ of one poll in the same
  // set. With both at 0 the choice is set 1, then 0, then 1 again, as the older start time loses
  // its place.
  const int next = pdNextSet(guts->abc[0], guts->abc[1]);
  traceIf(kTraceBuz, "debug- pdAbcwxyzPoll- Using gpci set %d\n", next + 1);
  Gpci& latestAbc = guts->abc[next];
  Gpci& latestWxyz = guts->wxyz[next];
  const Gpci& priorAbc = guts->abc[1 - next];
  const Gpci& priorWxyz = guts->wxyz[1 - next];
  if (const std::uint64_t rc = fetch(object, latestAbc, latestWxyz); rc != 0) {
    // The set holds no reading: the next poll takes it again, and the
    // previous reading stays the one to compare with.
    latestAbc.callStartTb = 0;
    return rc;
  }
  const GpciElements<BusABCLinksByChipTypeData> abc(latestAbc);
  const GpciElements<BusWXYZLinksByChipTypeData> wxyz(latestWxyz);
  const GpciElements<BusABCLinksByChipTypeData> abcBefore(priorAbc);
  const GpciElements<BusWXYZLinksByChipTypeData> wxyzBefore(priorWxyz);
  const bool first = guts->firstRead != 0;
  if (first) {
    if (const std::uint64_t rc = initChips(object, abc, wxyz); rc != 0) return rc;
    object->firstTb = latestAbc.callStartTb;
  } else {
    // Must come before linedUp(), which reads the prior elements at the latest ones' positions.
    if (abc.size() != abcBefore.size() || wxyz.size() != wxyzBefore.size()) {
      traceIf(kTraceBuz,
              "debug- pdAbcwxyzPoll- Number of ABC chips changed to %d from %d or WXYZ chips changed from %d to %d.\n",
              static_cast<int>(abc.size()), static_cast<int>(abcBefore.size()), static_cast<int>(wxyz.size()),
              static_cast<int>(wxyzBefore.size()));
      return 1;
    }
    // A failure returns before pollCount, the times or any link figures change, so the object
    // still shows the last good poll.
    if (!linedUp(object, abcBefore, abc) || !linedUp(object, wxyzBefore, wxyz)) {
      traceReadings(priorAbc, latestAbc, priorWxyz, latestWxyz);
      return 1;
    }
  }
  object->latestTb = latestWxyz.callEndTb;
  object->elapsedTb = latestAbc.callEndTb - object->firstTb;
  object->elapsedSecs = static_cast<float>(object->elapsedTb) / guts->tbFrequency;
  // Raised before takeLinks(), which divides by it; the first poll with differences therefore
  // divides by 1.
  if (!first) ++object->pollCount;
  PD_ABCWXYZ_CHIP& summing = guts->summing[next];
  // takeLinks() adds to these sums, so what this set gathered two readings ago has to go first.
  for (PD_ABCWXYZ_LINK& link : summing.links) link = PD_ABCWXYZ_LINK{};
  takeLinks(object, summing, abcBefore, abc, first);
  takeLinks(object, summing, wxyzBefore, wxyz, first);
  // Cleared only here, after the chip records and the first counts are in place.
  if (first) {
    guts->firstRead = 0;
    return 0;
  }
  // The machine-wide figure comes from summed cycles, not from averaging chip percentages. One
  // chip with 100 idle of 1000 cycles and another with 3000 of 3000 give 3100 of 4000, so 22.5
  // percent busy, where the mean would be 45.
  for (int k = 0; k < kPdLinkCount; ++k) {
    if (object->linkPresent[k] == 0) continue;
    PD_ABCWXYZ_LINK& link = object->links[k];
    const PD_ABCWXYZ_LINK& sum = summing.links[k];
    // Copied field by field because the letter and the running utilisation sum live in the
    // object's link and must last from poll to poll.
    link.idleCycles = sum.idleCycles;
    link.totalCycles = sum.totalCycles;
    link.idleDelta = sum.idleDelta;
    link.cycleDelta = sum.cycleDelta;
    takeUtilisation(link, object->pollCount);
  }
  return 0;
}

std::uint64_t PD_ABCWXYZ::validate(PD_ABCWXYZ* object, const char* operation) { return pdValidate(object, operation); }

void PD_ABCWXYZ::releaseResults(PD_ABCWXYZ* object) {
  std::free(object->chips);
  // The null pointer and zero count keep dump() and findChip() from using freed records.
  object->chips = nullptr;
  object->chipCount = 0;
}

void PD_ABCWXYZ::release(PD_ABCWXYZ_GUTS* guts) {
  // Both sets are released, whichever took the last reading.
  for (Gpci& gpci : guts->abc) gpciRelease(gpci);
  for (Gpci& gpci : guts->wxyz) gpciRelease(gpci);
}

void PD_ABCWXYZ::dump(PrintBuffer& pb, const char* title, const PD_ABCWXYZ* object) {
  pdDumpObject(pb, title, object);
  if (object->chips != nullptr) traceDump(pb, "chips=", object->chips, sizeof(PD_ABCWXYZ_CHIP) * object->chipCount);
}

std::uint64_t pdAbcwxyzNew(PD_ABCWXYZ** reference, int mode) { return pdNewInMode(reference, mode, kPdAbcwxyzBadMode); }

std::uint64_t pdAbcwxyzPoll(PD_ABCWXYZ* object) { return pdReread(object); }

std::uint64_t pdAbcwxyzDelete(PD_ABCWXYZ* object) { return pdDelete(object); }

}  // namespace ombrix
