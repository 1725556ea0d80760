/*
 * Samples per-core performance counters through one of two hypervisor interfaces and publishes
 * their growth over a period. read() asks gpciIsQuenby() and keeps the answer in quenby_:
 * readGroups() fills a table from one 24x7 request per group, readRequests() takes a counter
 * reading and a frequency reading. compute() then compares the previous and the current reading
 * with the function for that interface, and both functions fill the same kind of record. Both pair
 * cores by position and give up the pass when the ids differ. sys_hpmc0 answers from the store
 * named by kHpmcKind.
 */
#include "agent/samplers/hpmc.h"

#include <optional>

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_processor.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler_messages.h"
#include "common/pd_msg.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";
constexpr std::uint32_t kHzPerMHz = 1000000;

// dump_hpmc0 takes a count beside the record; this gives the sample kind a function of the record
// bytes alone, with the count bounded.
void dumpHpmc(const std::byte* record) {
  const auto& r = *reinterpret_cast<const S_SYSHPMC0*>(record);
  dump_hpmc0(r, boundedCount(r.head.count.load(), kSysHpmcMaxEntries));
}

// The 24x7 request of one group: every physical core.
constexpr std::int32_t kAllCores = -1;

// The %lX formats take an unsigned long, whatever type std::uint64_t is on the platform.
unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

const SampleKind kHpmcKind = {
    .threadName = "thread_hpmc",
    .handlerName = "sys_hpmc0- ",
    .command = kCmdSysHpmc0,
    .store = &g_sh,
    .lock = &hpmc_lock,
    .size = kSysHpmcSize,
    .traceBit = kTraceHpmc,
    .presence = Presence::kCec,
    .capacity = kSysHpmcMaxEntries,
    .droppedMessage = &msg::kSamplerTooManyCores,
    .headerLabel = "hpmc_response",
    .recordLabel = "hpmc",
    .answer = hpmcAnswer,
    .dump = dumpHpmc,
};

// The PURR group sets the list of cores; the other groups add their words at the same positions.
// On false the table may be partly filled, and the reading must not be used.
bool hpmcFillTable(const std::array<H24x7ResultElements, kHpmcGroupCount>& groups, HpmcTable& table) {
  const H24x7ResultElements& purr = groups[kHpmcPurr];
  table.count = 0;
  table.dropped = PassOutcome{};
  for (std::size_t i = 0; i < purr.size(); ++i) {
    // Cores past the table's room are not stored, only noted in table.dropped, which
    // hpmcQuenbyCompute and first() carry into their outcome.
    if (i >= table.core.size()) {
      table.dropped.drop(purr.chipOrCoreIndex(i));
      continue;
    }
    HpmcCoreSample& core = table.core[i];
    core.coreId = purr.chipOrCoreIndex(i);
    core.purr = purr.word(i, 4);
    core.purrStamp = purr.word(i, 0);
    ++table.count;
  }
  for (int g = kHpmcInst; g < kHpmcGroupCount; ++g) {
    const H24x7ResultElements& group = groups[g];
    // A group with fewer cores leaves the rest of the table as it was.
    const std::size_t n = std::min<std::size_t>(group.size(), table.count);
    for (std::size_t i = 0; i < n; ++i) {
      HpmcCoreSample& core = table.core[i];
      // The groups are separate requests, so their core lists can differ. With cores 0, 1, 2 in
      // the PURR group and 0, 2 here, position 1 shows 2 against 1 and the whole interval is given
      // up.
      if (group.chipOrCoreIndex(i) != core.coreId) {
        traceIf(kTraceHpmc, "debug- %s\n", "thread_hpmc- core id's changed, skipping interval.");
        return false;
      }
      switch (g) {
        case kHpmcInst:
          core.instructions = group.word(i, 4);
          core.cycles = group.word(i, 6);
          core.timebase = group.word(i, 3);
          break;
        case kHpmcPurrUser: core.purrUser = group.word(i, 4); break;
        case kHpmcPurrKernel: core.purrKernel = group.word(i, 4); break;
        case kHpmc32MHz: core.frequency = static_cast<std::uint32_t>(group.word(i, 3)); break;
      }
    }
  }
  return true;
}

PassOutcome hpmcQuenbyCompute(const HpmcTable& previous, const HpmcTable& current, S_SYSHPMC0& work) {
  PassOutcome outcome = current.dropped;
  // Positions past the previous reading's cores hold no core to compare.
  if (previous.count != current.count) {
    traceIf(kTraceHpmc, "debug- %s\n", "thread_hpmc- core id's don't match, skipping interval.");
    return PassOutcome{};
  }
  std::optional<PrintBuffer> pb;
  if (traceOn(kTraceHpmc)) pb.emplace(traceFile);
  for (std::uint32_t i = 0; i < current.count; ++i) {
    const HpmcCoreSample& p = previous.core[i];
    const HpmcCoreSample& c = current.core[i];
    if (p.coreId != c.coreId) {
      // The buffer is ended before traceIf() writes, so the two are not at work on the trace file
      // at once.
      pb.reset();
      traceIf(kTraceHpmc, "debug- %s\n", "thread_hpmc- core id's don't match, skipping interval.");
      return PassOutcome{};
    }
    // The entry index equals the table index here, which is in range as long as the table has no
    // more room than the record.
    S_SYSHPMC0_ENTRY& e = work.entry[i];
    e.length.store(sizeof(S_SYSHPMC0_ENTRY));
    e.coreid.store(c.coreId);
    // The two parts are added before the comparison: 100 + 20 before and 130 + 25 now give a
    // growth of 155 - 120 = 35.
    e.hpmc1.store(outcome.growth(p.purrUser + p.purrKernel, c.purrUser + c.purrKernel));
    e.hpmc2.store(outcome.growth(p.purr, c.purr));
    e.instr.store(outcome.growth(p.instructions, c.instructions));
    e.cycles.store(outcome.growth(p.cycles, c.cycles));
    e.tb_tics.store(outcome.growth(p.timebase, c.timebase));
    // A level, not a counter: the latest reading is taken as it is and cut to whole MHz, so
    // 3,500,000,000 gives 3500.
    e.freq.store(c.frequency / kHzPerMHz);
    if (pb) {
      pb->printf("debug- thread_hpmc- [%2u] hpmc1=[%016lX] hpmc2=[%016lX]\n", i, ul(e.hpmc1.load()), ul(e.hpmc2.load()));
      pb->printf("debug- thread_hpmc- instr=[%016lX] cycles=[%016lX] tb_tics=[%016lX] frequency=%d\n",
                 ul(e.instr.load()), ul(e.cycles.load()), ul(e.tb_tics.load()), static_cast<int>(e.freq.load()));
    }
  }
  work.head.count.store(current.count);
  outcome.publish = true;
  return outcome;
}

PassOutcome hpmcGpciCompute(const Gpci& previous, const Gpci& current, const Gpci& frequency, S_SYSHPMC0& work) {
  PassOutcome outcome;
  const GpciElements<ProcessorCorePurrTypeData> prior(previous);
  const GpciElements<ProcessorCorePurrTypeData> latest(current);
  if (prior.size() != latest.size() || prior.rc() != 0 || latest.rc() != 0) {
    traceIf(kTraceHpmc, "debug- thread_hpmc- number of cores changed from %d to %d.\n", static_cast<int>(prior.size()),
            static_cast<int>(latest.size()));
    return outcome;
  }
  std::optional<PrintBuffer> pb;
  if (traceOn(kTraceHpmc)) pb.emplace(traceFile);
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < latest.size(); ++i) {
    const ProcessorCorePurrTypeData& p = prior[i];
    const ProcessorCorePurrTypeData& c = latest[i];
    const std::uint32_t id = c.hwProcId.load();
    if (p.hwProcId.load() != id) {
      pb.reset();
      traceIf(kTraceHpmc, "debug- thread_hpmc- core ids do not match in arrays, prior %d, latest %d.\n",
              static_cast<int>(p.hwProcId.load()), static_cast<int>(id));
      return PassOutcome{};
    }
    // A core that does not run has no timebase of its own.
    if (c.timebase.load() == 0) continue;
    if (count == kSysHpmcMaxEntries) {
      outcome.drop(id);
      continue;
    }
    // Indexed by count and not by i, so that skipped cores leave no gap: if the first of three
    // cores has no timebase, position 1 fills entry 0.
    S_SYSHPMC0_ENTRY& e = work.entry[count];
    e.length.store(sizeof(S_SYSHPMC0_ENTRY));
    e.coreid.store(id);
    e.hpmc1.store(outcome.growth(p.corePurr.load(), c.corePurr.load()));
    e.hpmc2.store(outcome.growth(p.coreAllThreadsRunCycles.load(), c.coreAllThreadsRunCycles.load()));
    e.instr.store(outcome.growth(p.coreRunInstructions.load(), c.coreRunInstructions.load()));
    e.cycles.store(outcome.growth(p.coreAllThreadsRunCyclesAny.load(), c.coreAllThreadsRunCyclesAny.load()));
    e.tb_tics.store(outcome.growth(p.timebase.load(), c.timebase.load()));
    if (pb) {
      pb->printf("debug- thread_hpmc- [%2u] hpmc1=[%016lX] hpmc2=[%016lX]\n", count, ul(e.hpmc1.load()),
                 ul(e.hpmc2.load()));
      pb->printf("debug- thread_hpmc- instr=[%016lX] cycles=[%016lX] tb_tics=[%016lX]\n", ul(e.instr.load()),
                 ul(e.cycles.load()), ul(e.tb_tics.load()));
    }
    ++count;
  }
  const GpciElements<ProcessorFrequencyTypeData> frequencies(frequency);
  for (std::uint32_t f = 0; f < frequencies.size(); ++f) {
    const ProcessorFrequencyTypeData& el = frequencies[f];
    // With either field zero the element is passed over, and the core's entry keeps the freq it
    // had.
    if (el.nominalFrequency.load() == 0 || el.currentFrequency.load() == 0) continue;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Frequencies are matched by core id, as cores may have been skipped above and positions
      // need not agree. Ids are taken to be unique: the search stops at the first match.
      if (work.entry[i].coreid.load() != el.hwProcId.load()) continue;
      // Stored as read, with no division, unlike on the Quenby path.
      work.entry[i].freq.store(el.currentFrequency.load());
      if (pb) pb->printf("debug- thread_hpmc- [%2u] freq=%u\n", i, el.currentFrequency.load());
      break;
    }
  }
  work.head.count.store(count);
  outcome.publish = true;
  return outcome;
}

std::uint32_t hpmcAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<S_SYSHPMC0*>(copy);
  return countedAnswer(record, boundedCount(record.head.count.load(), kSysHpmcMaxEntries));
}

void dump_hpmc0(const S_SYSHPMC0& record, std::uint32_t count) {
  PrintBuffer pb(traceFile);
  pb.printf("dump_hpmc0- timestamp=[%016lX]\n", ul(record.head.timestamp.load()));
  for (std::uint32_t i = 0; i < count && i < kSysHpmcMaxEntries; ++i) {
    const S_SYSHPMC0_ENTRY& e = record.entry[i];
    // Judged by instructions and cycles alone: an entry with other figures is still left out when
    // both of these are zero.
    if (e.instr.load() == 0 && e.cycles.load() == 0) continue;
    pb.printf(
        "dump_hpmc0- [%2u] coreid=%u hpmc1=[%016lX] hpmc2=[%016lX] instr=[%016lX] cycles=[%016lX] tb_tics=[%016lX] "
        "freq=%u\n",
        i, e.coreid.load(), ul(e.hpmc1.load()), ul(e.hpmc2.load()), ul(e.instr.load()), ul(e.cycles.load()),
        ul(e.tb_tics.load()), e.freq.load());
  }
  pb.printf("\n");
}

Reading HpmcSampler::read() {
  // Asked anew on each pass; first(), compute() and keepPrevious() follow the same flag, so that
  // they work on the kind of reading just taken.
  quenby_ = gpciIsQuenby();
  return quenby_ ? readGroups() : readRequests();
}

Reading HpmcSampler::readGroups() {
  HpmcTable& table = tables_.advance();
  // All requests are built before the first is issued, which keeps the issuing calls close
  // together, so that the groups' counters cover nearly the same period.
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    P24x7& object = groups_[g].get();
    p24x7_Clear(object);
    const std::uint64_t rc = p24x7_AppendGroupRequest2(&object, kHpmcGroupNames[g],
                                                       static_cast<std::int32_t>(H24x7Domain::PhysicalCore), 0,
                                                       kAllCores, 0, 0);
    if (rc != 0) {
      reportApiFailed("P24X7_APPENDGROUPREQUEST", rc, kHpmcGroupNames[g]);
      return Reading::Failed;
    }
  }
  std::array<H24x7ResultElements, kHpmcGroupCount> results{};
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const std::uint64_t rc = p24x7_IssueRequests(&groups_[g].get());
    if (rc != 0) {
      reportApiFailed("P24X7_ISSUEREQUESTS", rc, "");
      return Reading::Failed;
    }
    results[g] = p24x7_resultElements(groups_[g].get());
  }
  return hpmcFillTable(results, table) ? Reading::Taken : Reading::Failed;
}

Reading HpmcSampler::readRequests() {
  Gpci& purr = purr_.advance().get();
  gpciReset(purr);
  if (gpciProcessorCorePurr(purr) != 0) {
    reportReadingFailed("GPCIPROCESSORCOREPURR", purr);
    return Reading::Failed;
  }
  // One object is enough here, not a pair: the frequency is used as it stands and never
  // subtracted.
  Gpci& frequency = frequency_.get();
  gpciReset(frequency);
  if (gpciProcessorFrequency(frequency) != 0) {
    reportWarning(Where{kSource}, msg::kHpmcFrequencyFailed, ul(frequency.rc),
                  frequency.msg != nullptr ? frequency.msg : "");
    // PreviousOnly and not Failed: the counters above were read, and only the frequencies are
    // lacking.
    return Reading::PreviousOnly;
  }
  return Reading::Taken;
}

PassOutcome HpmcSampler::first(std::byte* work) {
  // The first reading is published at once: on a Quenby processor one
  // zero entry per core, elsewhere no entry at all.
  PassOutcome outcome;
  if (quenby_) {
    outcome = tables_.current().dropped;
    reinterpret_cast<S_SYSHPMC0*>(work)->head.count.store(tables_.current().count);
  }
  outcome.publish = true;
  return outcome;
}

PassOutcome HpmcSampler::compute(std::byte* work) {
  auto& record = *reinterpret_cast<S_SYSHPMC0*>(work);
  if (quenby_) return hpmcQuenbyCompute(tables_.previous(), tables_.current(), record);
  return hpmcGpciCompute(purr_.previous().get(), purr_.current().get(), frequency_.get(), record);
}

// Touches only the pair that read() advanced; the other belongs to the interface not in use.
void HpmcSampler::keepPrevious() {
  if (quenby_) {
    tables_.keepPrevious();
  } else {
    purr_.keepPrevious();
  }
}

// With no return statement of its own, this depends on samplerThread not coming back.
void* thread_hpmc(void*) { samplerThread<HpmcSampler>(); }

void sys_hpmc0(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kHpmcKind); }

}  // namespace ombrix
