// The 24x7 counter facility: the catalog pages built from the machine's
// groups, the page reads with their version rule, and the data call for the
// physical chip and core domains with partial answers.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "device/gpci_records.h"
#include "device/h24x7_records.h"
#include "device/hv_codes.h"
#include "sim/sim_internal.h"

namespace ombrix::sim {

namespace {

// Detailed codes of a rejected 24x7 request (return code -4).
constexpr std::uint32_t k24x7BadInterfaceVersion = 0x1;
// Covers both a request shorter than its header and one too short for the number of requests it
// announces.
constexpr std::uint32_t k24x7BadRequestLength = 0x2;
constexpr std::uint32_t k24x7BadDomain = 0x4;
// The size is zero or the offset lies above 0xFFFF.
constexpr std::uint32_t k24x7BadDataRange = 0x5;
constexpr std::uint32_t k24x7ElementTooLarge = 0x6;

// Goes into the mask of each event and group that buildCatalog writes.
constexpr std::uint32_t kMaskValid = 0x80000000;

// The data of one element must fit a result buffer of the usual size.
constexpr std::size_t kMaxElementData =
    k24x7ResultBufferSize - sizeof(H24x7ResultBuffer) - sizeof(H24x7Result) - sizeof(H24x7ResultElement);

// Appends a u16 length (counting itself) and the text with its terminating zero.
void putText(std::vector<std::uint8_t>& out, const std::string& text) {
  // The old end is kept as an offset, not a pointer, because the resize may move the bytes. "MC0
  // reads" has 9 characters, so its length field holds 2 + 9 + 1 = 12 and the vector grows by 12
  // bytes.
  const std::size_t at = out.size();
  out.resize(at + 2 + text.size() + 1, 0);
  storeBe<std::uint16_t>(out.data() + at, static_cast<std::uint16_t>(2 + text.size() + 1));
  std::memcpy(out.data() + at + 2, text.data(), text.size());
}

// Rounds the size up to a multiple of align, which must not be 0, and fills with zeros: with align
// 8, 45 bytes become 48 and 48 stay 48.
void padTo(std::vector<std::uint8_t>& v, std::size_t align) { v.resize((v.size() + align - 1) / align * align, 0); }

}  // namespace

// Built-in 24x7 groups: the five core groups the core counter sampler reads
// and two chip groups.
void addBuiltinGroups(Machine& m) {
  auto word = [](WordSource s, std::uint16_t i, const char* ev, const char* desc) {
    return SimGroupWord{s, i, ev, desc};
  };
  const auto G = WordSource::Generic;
  const auto T = WordSource::Timebase;
  const auto C = WordSource::CoreCounter;
  const auto H = WordSource::ChipCounter;
  // The position of a word in its list is its place in the counter data: buildCatalog publishes it
  // as byte offset 8 * position and domainWord looks it up by the same position. Inserting or
  // reordering words therefore moves the counters that follow.
  m.groups.push_back({"HPM_CS_PURR", "Core PURR counts", "Processor utilisation counts of the core and its time stamp", false, 0, 0,
                      {word(T, 0, "PM_CS_PURR_STAMP", "Timebase when the group was read"),
                       word(C, kCcRunCyclesAny, "PM_CS_RUN_CYC", "Cycles any thread of the core ran"),
                       word(C, kCcIdlePurr, "PM_CS_IDLE_PURR", "PURR counts of the idle threads"),
                       word(T, 0, "PM_CS_TB", "Timebase"),
                       word(C, kCcPurr, "PM_CS_PURR", "PURR counts of all threads"),
                       word(G, 0, "PM_CS_SPURR", "Scaled PURR counts"),
                       word(G, 0, "PM_CS_DISP_HELD", "Cycles dispatch was held"),
                       word(G, 0, "PM_CS_SMT_SWITCH", "Thread mode switches")}});
  m.groups.push_back({"HPM_INST", "Instructions and cycles", "Instructions completed, cycles run and the timebase of the core", false, 0, 0,
                      {word(G, 0, "PM_INST_DISP", "Instructions dispatched"),
                       word(G, 0, "PM_FLOP_CMPL", "Floating-point operations completed"),
                       word(G, 0, "PM_LD_CMPL", "Loads completed"),
                       word(T, 0, "PM_INST_TB", "Timebase"),
                       word(C, kCcInstructions, "PM_INST_CMPL", "Instructions completed"),
                       word(G, 0, "PM_BR_CMPL", "Branches completed"),
                       word(C, kCcRunCycles, "PM_RUN_CYC", "Cycles run"),
                       word(G, 0, "PM_ST_CMPL", "Stores completed")}});
  // Two groups of one shape that differ in name and core counter. The event names are built from
  // the counter's name, as in PM_CS_PURR_USER_CYC; the temporary strings behind c_str() last until
  // the push_back is done.
  for (auto [name, idx, ev, what] : {std::tuple{"HPM_CS_PURR_USER", kCcPurrUser, "PM_CS_PURR_USER", "user"},
                                     std::tuple{"HPM_CS_PURR_KERNEL", kCcPurrKernel, "PM_CS_PURR_KERNEL", "kernel"}}) {
    m.groups.push_back({name, std::string("Core PURR counts in ") + what + " state",
                        std::string("PURR counts of the threads while they ran in ") + what + " state", false, 0, 0,
                        {word(G, 0, (std::string(ev) + "_CYC").c_str(), "Cycles in this state"),
                         word(G, 0, (std::string(ev) + "_INST").c_str(), "Instructions in this state"),
                         word(G, 0, (std::string(ev) + "_DISP").c_str(), "Dispatches in this state"),
                         word(T, 0, (std::string(ev) + "_TB").c_str(), "Timebase"),
                         word(C, idx, ev, "PURR counts in this state"),
                         word(G, 0, (std::string(ev) + "_SPURR").c_str(), "Scaled PURR counts in this state")}});
  }
  m.groups.push_back({"HPM_CS_32MHZ_CYC", "32 MHz cycles and core frequency", "Cycles of the 32 MHz reference clock and the current core frequency in Hz", false, 0, 0,
                      {word(WordSource::Timebase32, 0, "PM_32MHZ_CYC", "Cycles of the 32 MHz reference clock"),
                       word(G, 0, "PM_32MHZ_IDLE_CYC", "Reference cycles with the core idle"),
                       word(T, 0, "PM_32MHZ_TB", "Timebase"),
                       word(WordSource::Frequency, 0, "PM_CORE_FREQ", "Current core frequency in Hz")}});
  // buildRates lays out four counters per memory controller, with frames at 0, reads at 1 and
  // writes at 2, so the reads of MC1 are at kChMc + 4 + 1 = kChMc + 5.
  m.groups.push_back({"HPM_MEM_RDWR", "Memory controller reads and writes", "Reads, writes and frames of the chip's memory controllers", true, 0, 0,
                      {word(T, 0, "PM_MEM_TB", "Timebase"),
                       word(H, kChMc + 1, "PM_MC0_RD", "MC0 reads"),
                       word(H, kChMc + 2, "PM_MC0_WR", "MC0 writes"),
                       word(H, kChMc + 5, "PM_MC1_RD", "MC1 reads"),
                       word(H, kChMc + 6, "PM_MC1_WR", "MC1 writes"),
                       word(H, kChMc + 0, "PM_MC0_FRAMES", "MC0 frames")}});
  m.groups.push_back({"HPM_FABRIC_XLINK", "Fabric links to other nodes", "Link cycles and idle cycles of the W, X, Y and Z links", true, 0, 0,
                      {word(T, 0, "PM_XLINK_TB", "Timebase"),
                       word(H, kChTotalWxyz, "PM_XLINK_CYC", "Link clock cycles"),
                       word(H, kChIdleW, "PM_XLINK_W_IDLE", "Idle cycles of link W"),
                       word(H, kChIdleW + 1, "PM_XLINK_X_IDLE", "Idle cycles of link X"),
                       word(H, kChIdleW + 2, "PM_XLINK_Y_IDLE", "Idle cycles of link Y"),
                       word(H, kChIdleW + 3, "PM_XLINK_Z_IDLE", "Idle cycles of link Z")}});
}

// Builds the whole image from m.groups: a header page, then the event pages, then the group pages.
// Events and groups grow side by side in two buffers, because a group entry lists the catalog-wide
// indexes of its events and the page numbers are known only once both are finished. Offsets and
// sizes are copied from the groups as they stand, so they must be set before this runs, and a
// change to the groups needs a new build.
void buildCatalog(Machine& m) {
  std::vector<std::uint8_t> events, groups;
  std::uint16_t eventCount = 0;
  for (std::size_t g = 0; g < m.groups.size(); ++g) {
    const SimGroup& grp = m.groups[g];
    std::vector<std::uint8_t> entry(sizeof(H24x7CatalogGroup), 0);
    for (std::size_t w = 0; w < grp.words.size(); ++w) {
      const SimGroupWord& word = grp.words[w];
      std::vector<std::uint8_t> ev(sizeof(H24x7CatalogEvent), 0);
      // Valid only until the resize below, which may move the bytes; the length is therefore
      // stored at the end through a fresh cast.
      auto* e = reinterpret_cast<H24x7CatalogEvent*>(ev.data());
      e->domain = grp.chipDomain ? k24x7CatalogDomainChip : 2;
      e->dataOffs.store(grp.dataOffs);
      e->dataSize.store(grp.dataSize);
      // Bytes from the start of the group: its third word is at 16.
      e->eventOffs.store(static_cast<std::uint16_t>(8 * w));
      e->mask.store(kMaskValid);
      e->primaryGroup.store(static_cast<std::uint16_t>(g));
      e->groupCount.store(1);
      // Counts the length field itself and the terminating zero, as putText does: PM_CS_TB gives 2
      // + 8 + 1 = 11. The field is already part of the fixed record, so only the text and its zero
      // are appended.
      e->eventNameLength.store(static_cast<std::uint16_t>(2 + word.event.size() + 1));
      ev.resize(ev.size() + word.event.size() + 1, 0);
      std::memcpy(ev.data() + sizeof(H24x7CatalogEvent), word.event.data(), word.event.size());
      putText(ev, word.description.empty() ? word.event + " of group " + grp.name : word.description);
      putText(ev, "Counter " + std::to_string(w) + " of the " + grp.name + " group.");
      padTo(ev, 8);
      // Stored after the padding, so that the length leads from one entry to the next, 8-byte
      // aligned one.
      reinterpret_cast<H24x7CatalogEvent*>(ev.data())->length.store(static_cast<std::uint16_t>(ev.size()));
      events.insert(events.end(), ev.begin(), ev.end());
      // A group entry has room for 16 indexes. Further words still get their event and still count
      // in eventCount, which runs on across groups: after a first group of 8 words, the next one
      // starts at index 8.
      if (w < 16) reinterpret_cast<H24x7CatalogGroup*>(entry.data())->eventIndexes[w].store(eventCount);
      ++eventCount;
    }
    auto* ge = reinterpret_cast<H24x7CatalogGroup*>(entry.data());
    ge->mask.store(kMaskValid);
    ge->domain = grp.chipDomain ? k24x7CatalogDomainChip : 2;
    ge->dataOffs.store(grp.dataOffs);
    ge->dataSize.store(grp.dataSize);
    ge->groupSchema = 1;
    // Cut at 16 to agree with the indexes filled in above.
    ge->eventCount = static_cast<std::uint8_t>(std::min<std::size_t>(grp.words.size(), 16));
    ge->groupNameLength.store(static_cast<std::uint16_t>(2 + grp.name.size() + 1));
    entry.resize(entry.size() + grp.name.size() + 1, 0);
    std::memcpy(entry.data() + sizeof(H24x7CatalogGroup), grp.name.data(), grp.name.size());
    putText(entry, grp.description);
    putText(entry, grp.detailed);
    padTo(entry, 8);
    reinterpret_cast<H24x7CatalogGroup*>(entry.data())->length.store(static_cast<std::uint16_t>(entry.size()));
    groups.insert(groups.end(), entry.begin(), entry.end());
  }
  // Rounds up to whole pages: one byte over a page takes two, and no events at all take none.
  const std::size_t eventPages = (events.size() + kCatalogPageSize - 1) / kCatalogPageSize;
  const std::size_t groupPages = (groups.size() + kCatalogPageSize - 1) / kCatalogPageSize;
  const std::size_t pages = 1 + eventPages + groupPages;
  // The zero fill also serves as the unused tail of the last event page and the last group page.
  m.catalog.assign(pages * kCatalogPageSize, 0);
  auto* h = reinterpret_cast<H24x7CatalogHeader*>(m.catalog.data());
  std::memcpy(h->rsvd0, "24x7", 4);
  h->pageCount.store(static_cast<std::uint32_t>(pages));
  h->catalogVersion.store(m.catalogVersion);
  h->eventPage.store(1);
  h->catalogEventCount.store(eventCount);
  // Page 0 is the header, so with 3 event pages the groups start at page 4.
  h->groupPage.store(static_cast<std::uint16_t>(1 + eventPages));
  h->catalogGroupCount.store(static_cast<std::uint16_t>(m.groups.size()));
  std::copy(events.begin(), events.end(), m.catalog.begin() + kCatalogPageSize);
  std::copy(groups.begin(), groups.end(), m.catalog.begin() + (1 + eventPages) * kCatalogPageSize);
}

// Copies one page out and returns a hypervisor code. The version is checked before the index, so a
// stale version is reported even when the page does not exist either.
std::uint64_t catalogPage(const Machine& m, std::uint8_t* page, std::size_t length, std::uint64_t index,
                          std::uint64_t version) {
  if (length < kCatalogPageSize) return hv::PrivInvalidLen;
  const SimFault* fault = takeFault(m, kTarget24x7Catalog);
  if (fault != nullptr && fault->kind == FaultKind::ReturnCode) return fault->code;
  // The catalog moves on between the reads of one pass.
  if (index > 0 && takeFault(m, kTarget24x7CatalogLaterPage) != nullptr) {
    // Raised before the current version is worked out, so this very read, still carrying the old
    // version, is the first to be refused.
    m.catalogBumps.fetch_add(1, std::memory_order_relaxed);
  }
  const std::uint64_t current = m.catalogVersion + m.catalogBumps.load(std::memory_order_relaxed);
  // Only page 0 with version 0 skips the check, which is how a reader learns the version. At
  // current version 7, page 2 with version 7 is served, while page 2 with version 6 and page 0
  // with version 6 are refused.
  if (!(index == 0 && version == 0) && version != current) return hv::ParmInvalidParm3;
  const std::size_t pages = m.catalog.size() / kCatalogPageSize;
  if (index >= pages) return hv::ParmInvalidParm2;
  std::memcpy(page, m.catalog.data() + index * kCatalogPageSize, kCatalogPageSize);
  // The stored image keeps the version it was built with; only the copy handed out shows the
  // bumps.
  if (index == 0) reinterpret_cast<H24x7CatalogHeader*>(page)->catalogVersion.store(current);
  return hv::Success;
}

namespace {

// What stays the same throughout one data call. One time for all elements keeps their counters
// comparable. It refers to the machine and must not outlive the call.
struct DataContext {
  const Machine& m;
  std::uint64_t now;
  bool backwards;
};

// Where one word of the requested range comes from: its group (null
// outside every group) and its place in the group.
struct WordPlan {
  // Points into the machine's group list, which must not change while the plan is in use.
  const SimGroup* group = nullptr;
  std::size_t word = 0;
};

// Turns a word number of the domain's data into a group and a place in it. With a group at offset
// 64 and 64 bytes long, word 10 is byte 80 and gives place 2. domainWord uses the place unchecked,
// so a group's dataSize must not exceed 8 bytes per word it lists.
WordPlan planWord(const Machine& m, bool chipDomain, std::uint32_t word) {
  const std::uint32_t byte = word * 8;
  for (const SimGroup& g : m.groups) {
    if (g.chipDomain == chipDomain && byte >= g.dataOffs && byte < g.dataOffs + g.dataSize) {
      return {&g, (byte - g.dataOffs) / 8u};
    }
  }
  return {};
}

// One 64-bit word of a domain's counter data for one chip or core.
std::uint64_t domainWord(const DataContext& cx, bool chipDomain, std::size_t element, const WordPlan& plan,
                         const CounterSet::Point& p) {
  // Gaps between the groups read as zero and are no error.
  if (plan.group == nullptr) return 0;
  const Machine& m = cx.m;
  const SimGroupWord& gw = plan.group->words[plan.word];
  // The element is a position in m.cores or m.chips, not a hardware id.
  const SimCore* core = chipDomain ? nullptr : &m.cores[element];
  const SimChip& chip = chipDomain ? m.chips[element] : m.chips[core->chip];
  const CounterSet& set = chipDomain ? chip.counters : core->counters;
  switch (gw.source) {
    case WordSource::Timebase: return cx.now;
    // The model's timebase runs at 512 MHz, and 512 / 16 gives the 32 MHz clock.
    case WordSource::Timebase32: return cx.now / 16;
    case WordSource::Frequency: return core != nullptr && core->state >= kProcStateShared ? core->currentMHz * 1000000ULL : 0;
    case WordSource::CoreCounter: return core != nullptr ? faulted(set.value(gw.index, p), cx.backwards) : 0;
    case WordSource::ChipCounter: {
      // The idle counters lie in two runs, three from kChIdleA and four from kChIdleW.
      const bool idle = (gw.index >= kChIdleA && gw.index < kChIdleA + 3) || (gw.index >= kChIdleW && gw.index < kChIdleW + 4);
      if (idle) {
        // Links 0 to 2 belong to the first run and 3 to 6 to the second, so kChIdleW + 2 is link
        // 5. The comparison relies on kChTotalWxyz lying between the two runs.
        const int link = gw.index < kChTotalWxyz ? gw.index - kChIdleA : 3 + gw.index - kChIdleW;
        // buildRates gives an untrained link no idle rate, so its counter would only stand still;
        // all ones mark it instead.
        if (!chip.links[link].trained) return 0xFFFFFFFFFFFFFFFFULL;
      }
      return faulted(set.value(gw.index, p), cx.backwards);
    }
    case WordSource::Generic: {
      const std::uint64_t id = chipDomain ? chip.hwChipId : core->hwProcId;
      // Seed, group name, place and hardware id fix the start and pace of the count, so it is the
      // same at each read. Renaming a group or moving a word gives other values.
      const std::uint64_t h = hashOf(m.seed, plan.group->nameHash, plan.word, id);
      // Counts of their own that grow with what the core or chip does.
      const std::size_t busiest = chipDomain ? std::size_t{kChTotalAbc} : std::size_t{kCcPurr};
      // The growth since the counters were anchored, when the value was v0. A factor of 0.5 and a
      // growth of 1000 add 500 to the word's start.
      const double work = static_cast<double>(set.value(busiest, p) - set.c[busiest].v0);
      const double x = hashUnit(h, 0.01, 3.0) * work;
      return faulted((mix64(h) >> 28) + static_cast<std::uint64_t>(x), cx.backwards);
    }
  }
  return 0;
}

}  // namespace

// Fills the result front to back: the buffer header, then for each request a result header
// followed by its elements, with `used` marking the end of what is written. Returns 0 when all
// requests are answered in full, -4 for a rejected request, and otherwise the code of a fault or
// of a full buffer. The results counted in numResults stay in place on a partial answer.
std::int64_t h24x7Data(const Machine& m, const std::uint8_t* request, std::size_t requestLength,
                       std::uint8_t* result, std::size_t resultLength, std::uint64_t now) {
  if (resultLength < sizeof(H24x7ResultBuffer)) return hvReturnCode(hv::PrivInvalidLen);
  // The header counts and the failing index rely on starting from zero.
  std::memset(result, 0, resultLength);
  auto* head = reinterpret_cast<H24x7ResultBuffer*>(result);
  head->interfaceVersion = k24x7InterfaceVersion;
  head->cecConfigInstanceId.store(m.configInstance);
  // Worked out as in catalogPage, so a caller can tell when the catalog it holds no longer matches
  // the data.
  head->catalogVersionNumber.store(m.catalogVersion + m.catalogBumps.load(std::memory_order_relaxed));
  auto reject = [&](std::uint32_t detailed, std::size_t index) {
    head->detailedRc.store(detailed);
    head->failingReqIndex = static_cast<std::uint8_t>(index);
    return static_cast<std::int64_t>(-4);
  };
  if (requestLength < sizeof(H24x7RequestBuffer)) return reject(k24x7BadRequestLength, 0);
  const auto* reqHead = reinterpret_cast<const H24x7RequestBuffer*>(request);
  if (reqHead->interfaceVersion != k24x7InterfaceVersion) return reject(k24x7BadInterfaceVersion, 0);
  const std::size_t n = reqHead->numRequests;
  // Must come before the loop, which reads the n request records without further length checks.
  if (sizeof(H24x7RequestBuffer) + n * sizeof(H24x7Request) > requestLength) return reject(k24x7BadRequestLength, 0);

  const SimFault* fault = takeFault(m, kTarget24x7Data);
  if (fault != nullptr && fault->kind == FaultKind::ReturnCode) {
    head->detailedRc.store(hvDetailedRc(fault->code));
    return hvReturnCode(fault->code);
  }
  // Looks like a full buffer, but numResults is still 0, so the caller gets a partial answer with
  // nothing in it.
  if (fault != nullptr && fault->kind == FaultKind::EmptyPartial) {
    head->detailedRc.store(k24x7DetailedBufferFull);
    return hvReturnCode(hv::PrivBufferTooSmall);
  }
  const DataContext cx{m, now, fault != nullptr && fault->kind == FaultKind::Backwards};

  std::size_t used = sizeof(H24x7ResultBuffer);
  for (std::size_t r = 0; r < n; ++r) {
    const auto* req = reinterpret_cast<const H24x7Request*>(request + sizeof(H24x7RequestBuffer) + r * sizeof(H24x7Request));
    const auto domain = static_cast<H24x7Domain>(req->performanceDomain);
    if (domain != H24x7Domain::PhysicalChip && domain != H24x7Domain::PhysicalCore) return reject(k24x7BadDomain, r);
    const bool chipDomain = domain == H24x7Domain::PhysicalChip;
    const std::uint32_t offset = req->dataOffset.load();
    const std::uint16_t size = req->dataSize.load();
    // The bound on the offset also keeps offset + size, at most 65535 + 65535, far from
    // overflowing 32 bits in the word arithmetic below.
    if (size == 0 || offset > 0xFFFF) return reject(k24x7BadDataRange, r);
    const std::size_t elementBytes = sizeof(H24x7ResultElement) + size;
    // An element above the maximum would not fit the scratch array, so it is refused for any
    // request. One that merely does not fit this buffer is refused only for the first request,
    // where no retry with the same buffer could help; later ones end in a partial answer.
    if (size > kMaxElementData || (used + sizeof(H24x7Result) + elementBytes > resultLength && r == 0)) {
      return reject(k24x7ElementTooLarge, r);
    }
    // No room even for the result header: numResults stays at r, and the failing index names the
    // first request without a result.
    if (used + sizeof(H24x7Result) > resultLength) {
      head->failingReqIndex = static_cast<std::uint8_t>(r);
      head->detailedRc.store(k24x7DetailedBufferFull);
      return hvReturnCode(hv::PrivBufferTooSmall);
    }
    auto* res = reinterpret_cast<H24x7Result*>(result + used);
    res->resultIndex = static_cast<std::uint8_t>(r);
    res->elementDataSize.store(size);
    used += sizeof(H24x7Result);
    // Raised as soon as the header is in place, so that each early return below leaves a correct
    // count.
    head->numResults = static_cast<std::uint8_t>(r + 1);

    const std::uint32_t first = req->firstChipOrCore.load();
    const std::uint16_t count = req->chipOrCoreCount.load();
    // First 4 and count 2 select the ids 4 and 5.
    const std::uint32_t last = count == k24x7All ? 0xFFFFFFFF : first + count;  // exclusive
    const std::size_t total = chipDomain ? m.chips.size() : m.coresById.size();
    // Cores are walked through coresById and chips in their stored order. The search for the first
    // id and the stop at the last both need the ids to ascend.
    auto indexOf = [&](std::size_t k) {
      return chipDomain ? m.chips[k].hwChipId : m.cores[m.coresById[k]].hwProcId;
    };
    std::size_t k = 0;
    while (k < total && indexOf(k) < first) ++k;
    std::uint16_t returned = 0;
    const std::uint32_t firstWord = offset / 8;
    // The range need not be aligned. Offset 12 and size 8 give first word 1 and (12 + 8 + 7) / 8 -
    // 1 = 2 words, bytes 8 to 23, of which the copy below takes 8 bytes from position 4.
    const std::uint32_t words = (offset + size + 7) / 8 - firstWord;
    // The two extra words make room for a partly used word at either end of the range.
    std::uint64_t scratch[kMaxElementData / 8 + 2];
    WordPlan plan[kMaxElementData / 8 + 2];
    // The plan depends only on the range, so the groups are searched once per request and not
    // again for each element.
    for (std::uint32_t w = 0; w < words; ++w) plan[w] = planWord(m, chipDomain, firstWord + w);
    bool complete = true;
    for (; k < total && indexOf(k) < last; ++k) {
      // Checked before anything is written, so the buffer holds whole elements only.
      if (used + elementBytes > resultLength) {
        complete = false;
        break;
      }
      const std::size_t element = chipDomain ? k : m.coresById[k];
      auto* el = reinterpret_cast<H24x7ResultElement*>(result + used);
      el->chipOrCoreIndex.store(static_cast<std::uint16_t>(indexOf(k)));
      // One point serves all words of the element, so related counters belong to the same moment.
      const CounterSet::Point p = (chipDomain ? m.chips[element].counters : m.cores[element].counters).at(m.lines, now);
      for (std::uint32_t w = 0; w < words; ++w) {
        // Words are stored big-endian before the copy, so that a range starting inside a word
        // picks up the right bytes: from position 4 it begins with the low half.
        storeBe<std::uint64_t>(&scratch[w], domainWord(cx, chipDomain, element, plan[w], p));
      }
      std::memcpy(result + used + sizeof(H24x7ResultElement), reinterpret_cast<std::uint8_t*>(scratch) + offset % 8, size);
      used += elementBytes;
      ++returned;
    }
    // May be 0 with the result complete, when no chip or core has an id in the range.
    res->numElementsReturned.store(returned);
    res->resultCompleteFlag = complete ? 1 : 0;
    // Unlike the case without room for a header, numResults includes this request here. Its
    // element count tells how far it got, and the requests after it have no result.
    if (!complete) {
      head->failingReqIndex = static_cast<std::uint8_t>(r);
      head->detailedRc.store(k24x7DetailedBufferFull);
      return hvReturnCode(hv::PrivBufferTooSmall);
    }
  }
  return 0;
}

}  // namespace ombrix::sim
