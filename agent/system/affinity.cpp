/*
 * Answers two client commands by asking the hypervisor afresh on each call and packing the reply
 * into one flat record. A handler allocates a zero-filled buffer, a get_ function sends the
 * requests and hands the answers to a build function, and the handler then sends the result. The
 * builders lay the parts back to back and the dump functions walk them with the same steps, so a
 * change of layout has to be made on both sides. Failures travel through the buffer alone: an
 * untouched one has zero counts, which the handler turns into kRcNoDataYet. The only state kept
 * between requests is the pair of flags that limit the truncation warnings.
 */
#include "agent/system/affinity.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "agent/service/morvek_tools.h"
#include "agent/system/system_messages.h"
#include "common/pd_msg.h"
#include "protocol/wire_records.h"

namespace ombrix {
namespace {

constexpr const char* kSource = "pd_topo";

// A machine larger than a record is reported once per run and record.
std::atomic<bool> hvmemTruncationReported{false};
std::atomic<bool> virtProcTruncationReported{false};

// A view of the buffer in place, not a copy. The offset is taken as given, without a range check:
// the builders' caps on domains, partitions and their entries are what bound it.
template <typename T>
T& at(std::span<std::byte> buffer, std::size_t offset) {
  return *reinterpret_cast<T*>(buffer.data() + offset);
}

// A Gpci without a message text gives an empty string, so the last insert is not a null pointer.
// The result is void, which lets callers report and leave in one return statement.
void warnApi(const char* request, const Gpci& gpci, std::uint64_t rc) {
  reportWarning(Where{kSource}, msg::kApiFailed, request, static_cast<unsigned long>(rc),
                gpci.msg != nullptr ? gpci.msg : "");
}

// The storage comes from calloc, so it has to go back through free and not through delete.
struct FreeDeleter {
  void operator()(std::byte* p) const { std::free(p); }
};
using AnswerBuffer = std::unique_ptr<std::byte, FreeDeleter>;

// The zero fill is part of the contract: buildVirtProcInfo counts numVirtProcs up from what the
// buffer holds, and after a failed request the handlers read their counts from a buffer nobody
// wrote to.
AnswerBuffer allocateAnswer(std::size_t size) {
  AnswerBuffer buffer(static_cast<std::byte*>(std::calloc(1, size)));
  if (buffer == nullptr) reportFatal(Where{"morvek"}, msg::kStorageAllocFailed);
  return buffer;
}

// Sends the header and, with rc 0, the record whose length is its first
// word.
void answer(const MorvekSocket& s, std::uint32_t command, std::uint32_t tag, std::int32_t rc, const std::byte* record,
            const char* headerLabel, const char* recordLabel) {
  const MorvekHeader response = makeHeader(command, tag, rc);
  // With a nonzero rc the header goes out alone and the record is not read, so its length word may
  // still be 0.
  if (rc != 0) {
    socket_write(s, &response, sizeof response, headerLabel);
    return;
  }
  // The number of bytes sent is the big-endian length the builder stored, not the size of the
  // buffer, so the length must be the record's first field and final by now.
  socket_write2(s, &response, sizeof response, headerLabel, record, loadBe<std::uint32_t>(record), recordLabel);
}

}  // namespace

// Layout: the header, the domains, then each partition followed directly by its own placements.
// Both answers are checked before the first write, so an error leaves buffer and counts unchanged.
std::uint64_t buildHvmem(const Gpci& domains, const Gpci& partitions, std::span<std::byte> buffer,
                         AffinityCounts& counts) {
  const GpciElements<AffinityByDomainTypeData> domainElements(domains);
  if (domainElements.rc() != 0) return domainElements.rc();
  if (const std::uint64_t rc = gpciCheckAffinityByPartition(partitions); rc != 0) return rc;

  counts = AffinityCounts{};
  // The header's place is reserved now and filled in last, when the final offset and both counts
  // are known.
  auto& header = at<S_HVMEM>(buffer, 0);
  std::size_t offset = sizeof(S_HVMEM);
  std::uint32_t numDomain = 0;
  counts.domains = domainElements.size();
  // The loop ends at the cap while counts.domains keeps the full number reported; the difference
  // between the two is what later shows the truncation.
  for (std::uint32_t i = 0; i < domainElements.size() && numDomain < kHvmemMaxDomains; ++i, ++numDomain) {
    const AffinityByDomainTypeData& e = domainElements[i];
    auto& d = at<S_HVMEM_DOMAIN>(buffer, offset);
    d.length.store(sizeof d);
    d.type.store(kHvmemDomainType);
    d.primaryDomain.store(e.primaryAffinityDomain.load());
    d.secondaryDomain.store(e.secondaryAffinityDomain.load());
    d.procTotalUnits.store(e.processorTotalUnits.load());
    d.procDedicatedUnitsFree.store(e.processorDedicatedUnitsFree.load());
    d.procSharedUnitsFree.store(e.processorSharedUnitsFree.load());
    d.memoryTotalLmbs.store(e.memoryTotal.load());
    d.memoryFreeLmbs.store(e.memoryFree.load());
    d.numLpars.store(e.numLpsInDomain.load());
    offset += sizeof d;
  }

  std::uint32_t numHvmem = 0;
  // The walk visits every partition even when the record is full, so the counts describe the whole
  // machine and not just the part that fitted.
  gpciForEachAffinityByPartition(partitions, [&](const AffinityByPartitionTypeData& head,
                                                 const AffinityDomainEntries& entries) {
    ++counts.lpars;
    if (entries.size() > counts.mostPerLpar) counts.mostPerLpar = entries.size();
    // Leaves the lambda for this partition only. The two counts above are already updated, so a
    // partition that is left out still adds to lpars and can still set mostPerLpar.
    if (numHvmem == kHvmemMaxLpars) return;
    // The clamped number is used for the length, for numDomains and for the loop below; if they
    // differed, a reader would lose its place at the next partition.
    const std::uint16_t n = entries.size() < kHvmemMaxPlacements ? entries.size() : kHvmemMaxPlacements;
    auto& lpar = at<S_HVMEM_LPAR>(buffer, offset);
    // A partition's length covers its placements too: with 3 placements it is sizeof lpar plus
    // three times the size of a placement. A domain's length covers just itself.
    lpar.length.store(static_cast<std::uint32_t>(sizeof lpar + sizeof(S_HVMEM_PLACEMENT) * n));
    lpar.type.store(kHvmemLparType);
    lpar.lparId.store(head.xPartId.load());
    lpar.assignmentOrder.store(head.assignmentOrder.load());
    lpar.numDomains.store(n);
    lpar.spread = head.assignedSpread;
    lpar.score = head.affinityScore;
    offset += sizeof lpar;
    for (std::uint16_t k = 0; k < n; ++k) {
      const AffinityDomainEntry& e = entries[k];
      auto& p = at<S_HVMEM_PLACEMENT>(buffer, offset);
      p.length.store(sizeof p);
      p.type.store(kHvmemPlacementType);
      p.primaryDomain.store(e.primaryAffinityDomain.load());
      p.secondaryDomain.store(e.secondaryAffinityDomain.load());
      p.dedicatedProcUnits.store(e.dedicatedProcUnitsAllocated.load());
      p.memUnitsDefault.store(e.dedicatedMemUnitsDefault.load());
      p.memUnitsRes1.store(e.dedicatedMemUnitsRes1.load());
      p.memUnitsRes2.store(e.dedicatedMemUnitsRes2.load());
      p.memUnits16GbPages.store(e.dedicatedMemUnits16GbPages.load());
      offset += sizeof p;
    }
    ++numHvmem;
  });
  header.length.store(static_cast<std::uint32_t>(offset));
  header.num_domain.store(numDomain);
  header.num_hvmem.store(numHvmem);
  // Any one of the three caps is enough. If 5 partitions were reported and 4 written, 5 > 4 sets
  // the flag even when domains and placements all fitted.
  counts.truncated = counts.domains > numDomain || counts.lpars > numHvmem || counts.mostPerLpar > kHvmemMaxPlacements;
  return 0;
}

// Turns a flat list of virtual processors into groups, one for each run of neighbours with the
// same lpIndex. The grouping relies on a partition's elements being adjacent: indexes 1, 1, 2, 1
// would give three groups and a partition count of 3.
std::uint64_t buildVirtProcInfo(const Gpci& virtualProcessors, std::span<std::byte> buffer, AffinityCounts& counts) {
  const GpciElements<AffinityByVirtualProcTypeData> elements(virtualProcessors);
  if (elements.rc() != 0) return elements.rc();

  counts = AffinityCounts{};
  std::size_t offset = sizeof(S_VIRTPROCINFO);
  std::uint32_t numLpars = 0;
  S_VIRTPROC_LPAR* group = nullptr;  // the open group, null when its run is left out
  std::uint32_t inRun = 0;           // virtual processors of the current run
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    const AffinityByVirtualProcTypeData& e = elements[i];
    // The test for i == 0 comes first, so the element before the list is not read.
    if (i == 0 || e.lpIndex.load() != elements[i - 1].lpIndex.load()) {
      ++counts.lpars;
      inRun = 0;
      // Cleared at each change of partition, so that processors of a partition beyond the cap are
      // not added to the group before it.
      group = nullptr;
      if (numLpars < kVirtProcMaxLpars) {
        group = &at<S_VIRTPROC_LPAR>(buffer, offset);
        group->length.store(sizeof(S_VIRTPROC_LPAR));
        group->type.store(kVirtProcLparType);
        group->lparId.store(e.lpIndex.load());
        offset += sizeof(S_VIRTPROC_LPAR);
        ++numLpars;
      }
    }
    ++inRun;
    if (inRun > counts.mostPerLpar) counts.mostPerLpar = inRun;
    // Processors that don't fit are skipped after being counted. The loop goes on, since a later
    // partition may still have room and the counts need the whole list.
    if (group == nullptr || inRun > kVirtProcMaxPerLpar) continue;
    auto& vp = at<S_VIRTPROC>(buffer, offset);
    vp.length.store(sizeof vp);
    vp.type.store(kVirtProcType);
    vp.virtProcIndex.store(e.virtualProcessorIndex.load());
    vp.homeProcessor.store(e.homeProcessor.load());
    vp.homePrimaryDomain.store(e.homePrimaryAffinityDomain.load());
    vp.homeSecondaryDomain.store(e.homeSecondaryAffinityDomain.load());
    offset += sizeof vp;
    // The group was written before its size was known, so its length and number grow with each
    // processor. The pointer stays good because the buffer does not move.
    group->length.store(group->length.load() + static_cast<std::uint32_t>(sizeof vp));
    group->numVirtProcs.store(group->numVirtProcs.load() + 1);
  }
  // Also filled for an empty list: the length is then the size of the header alone and numlpars is
  // 0.
  auto& header = at<S_VIRTPROCINFO>(buffer, 0);
  header.length.store(static_cast<std::uint32_t>(offset));
  header.numlpars.store(numLpars);
  counts.truncated = counts.lpars > numLpars || counts.mostPerLpar > kVirtProcMaxPerLpar;
  return 0;
}

// Both requests are made before either result is looked at. When both fail, only the domain
// request is reported.
void get_hvmem(std::span<std::byte> buffer) {
  ScopedGpci domains;
  ScopedGpci partitions;
  const std::uint64_t domainRc = gpciAffinityByDomain(domains.get());
  const std::uint64_t partitionRc = gpciAffinityByPartition(partitions.get());
  if (domainRc != 0) return warnApi("GPCIAFFINITYBYDOMAIN", domains.get(), domainRc);
  if (partitionRc != 0) return warnApi("GPCIAFFINITYBYPARTITION", partitions.get(), partitionRc);

  AffinityCounts counts;
  if (const std::uint64_t rc = buildHvmem(domains.get(), partitions.get(), buffer, counts); rc != 0) {
    // The engine accepted an answer that is not a list of elements.
    const bool domainsBad = GpciElements<AffinityByDomainTypeData>(domains.get()).rc() != 0;
    // The code from buildHvmem does not tell which answer it refused, so the domain answer is
    // checked again. If that one is sound, the partition answer was the cause.
    return warnApi(domainsBad ? "GPCIAFFINITYBYDOMAIN" : "GPCIAFFINITYBYPARTITION",
                   domainsBad ? domains.get() : partitions.get(), rc);
  }
  // The exchange runs only for a truncated record, so a complete one does not use up the warning.
  // When two threads get here together, one of them sees false and reports.
  if (counts.truncated && !hvmemTruncationReported.exchange(true)) {
    const auto& h = at<S_HVMEM>(buffer, 0);
    reportWarning(Where{kSource}, msg::kHvmemTruncated, counts.domains, counts.lpars, h.num_domain.load(),
                  h.num_hvmem.load(), kHvmemMaxPlacements);
  }
}

// Same course as get_hvmem with a single request, so a refused answer can be blamed on it without
// a second check.
void get_virtprocinfo(std::span<std::byte> buffer) {
  ScopedGpci request;
  const std::uint64_t requestRc = gpciAffinityByVirtualProc(request.get());
  if (requestRc != 0) return warnApi("GPCIAFFINITYBYVIRTUALPROC", request.get(), requestRc);

  AffinityCounts counts;
  if (const std::uint64_t rc = buildVirtProcInfo(request.get(), buffer, counts); rc != 0) {
    return warnApi("GPCIAFFINITYBYVIRTUALPROC", request.get(), rc);
  }
  if (counts.truncated && !virtProcTruncationReported.exchange(true)) {
    // Gives what was found beside what was kept: partitions reported and the largest processor
    // count, then partitions written and the cap for each.
    reportWarning(Where{kSource}, msg::kVirtProcInfoTruncated, counts.lpars, counts.mostPerLpar,
                  at<S_VIRTPROCINFO>(buffer, 0).numlpars.load(), kVirtProcMaxPerLpar);
  }
}

void sys_hvmem(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", "sys_hvmem");
  AnswerBuffer buffer = allocateAnswer(kHvmemBufferSize);
  get_hvmem({buffer.get(), kHvmemBufferSize});
  const auto* record = reinterpret_cast<const S_HVMEM*>(buffer.get());
  // Both counts must be zero. A record with domains but no partitions is still sent as kRcOk.
  const bool empty = record->num_domain.load() == 0 && record->num_hvmem.load() == 0;
  answer(s, kCmdSysHvMem, tag, empty ? kRcNoDataYet : kRcOk, buffer.get(), "hvmem_response", "hvmem");
  // The dump comes after the sending, while the buffer is still owned here. An empty record is
  // dumped as well; its zero counts keep the loops from running.
  if (traceOn(kTraceClient | kTraceHvmem)) dump_hvmem(record);
}

void sys_virtprocinfo(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", "sys_virtprocinfo");
  AnswerBuffer buffer = allocateAnswer(kVirtProcInfoBufferSize);
  get_virtprocinfo({buffer.get(), kVirtProcInfoBufferSize});
  const auto* record = reinterpret_cast<const S_VIRTPROCINFO*>(buffer.get());
  // A failed request and an answer without elements look alike here and both end as kRcNoDataYet.
  // In the second case the header has a length, but numlpars is 0 in both.
  const bool empty = record->numlpars.load() == 0;
  answer(s, kCmdSysVirtProcInfo, tag, empty ? kRcNoDataYet : kRcOk, buffer.get(), "virtprocinfo_response",
         "virtprocinfo");
  if (traceOn(kTraceClient | kTraceVirtprocinfo)) dump_virtprocinfo(record);
}

// Finds each part by adding up the sizes of those before it, in the builder's order: one offset
// runs through the domains and goes on into the partitions.
void dump_hvmem(const S_HVMEM* record) {
  PrintBuffer pb(traceFile);
  const auto* bytes = reinterpret_cast<const std::byte*>(record);
  pb.printf("dump_hvmem:  length: %u\n", record->length.load());
  pb.printf("dump_hvmem:  num_domain: %u\n", record->num_domain.load());
  pb.printf("dump_hvmem:  num_hvmem: %u\n", record->num_hvmem.load());
  std::size_t offset = sizeof *record;
  for (std::uint32_t i = 0; i < record->num_domain.load(); ++i, offset += sizeof(S_HVMEM_DOMAIN)) {
    const auto& d = *reinterpret_cast<const S_HVMEM_DOMAIN*>(bytes + offset);
    pb.printf("dump_hvmem:  domain[%u]: chip: %u node: %u proc total: %u ded free: %u shared free: %u "
              "mem total: %u mem free: %u lpars: %u\n",
              i, d.primaryDomain.load(), d.secondaryDomain.load(), d.procTotalUnits.load(),
              d.procDedicatedUnitsFree.load(), d.procSharedUnitsFree.load(), d.memoryTotalLmbs.load(),
              d.memoryFreeLmbs.load(), d.numLpars.load());
  }
  for (std::uint32_t i = 0; i < record->num_hvmem.load(); ++i) {
    const auto& l = *reinterpret_cast<const S_HVMEM_LPAR*>(bytes + offset);
    pb.printf("dump_hvmem:  lpar[%u]: id: %u order: %u domains: %u spread: %u score: %u\n", i, l.lparId.load(),
              l.assignmentOrder.load(), l.numDomains.load(), l.spread, l.score);
    offset += sizeof l;
    // numDomains is the clamped number the builder stored, so the offset moves over exactly the
    // placements written and ends at the next partition.
    for (std::uint16_t k = 0; k < l.numDomains.load(); ++k, offset += sizeof(S_HVMEM_PLACEMENT)) {
      const auto& p = *reinterpret_cast<const S_HVMEM_PLACEMENT*>(bytes + offset);
      pb.printf("dump_hvmem:    placement[%u]: chip: %u node: %u ded proc: %u mem default: %u res1: %u res2: %u "
                "16GB pages: %u\n",
                k, p.primaryDomain.load(), p.secondaryDomain.load(), p.dedicatedProcUnits.load(),
                p.memUnitsDefault.load(), p.memUnitsRes1.load(), p.memUnitsRes2.load(), p.memUnits16GbPages.load());
    }
  }
}

// Steps by the sizes of the structures and by the stored counts; the length fields are printed but
// do not steer the walk.
void dump_virtprocinfo(const S_VIRTPROCINFO* record) {
  PrintBuffer pb(traceFile);
  const auto* bytes = reinterpret_cast<const std::byte*>(record);
  pb.printf("dump_virtprocinfo:  length: %u\n", record->length.load());
  pb.printf("dump_virtprocinfo:  numlpars: %u\n", record->numlpars.load());
  std::size_t offset = sizeof *record;
  for (std::uint32_t i = 0; i < record->numlpars.load(); ++i) {
    const auto& g = *reinterpret_cast<const S_VIRTPROC_LPAR*>(bytes + offset);
    pb.printf("dump_virtprocinfo:  lpar[%u]: id: %u virtual processors: %u\n", i, g.lparId.load(),
              g.numVirtProcs.load());
    offset += sizeof g;
    // Uses the group's own count, which leaves out processors beyond the cap, so the offset ends
    // at the next group.
    for (std::uint32_t k = 0; k < g.numVirtProcs.load(); ++k, offset += sizeof(S_VIRTPROC)) {
      const auto& v = *reinterpret_cast<const S_VIRTPROC*>(bytes + offset);
      pb.printf("dump_virtprocinfo:    vp[%u]: index: %u home processor: %u chip: %u node: %u\n", k,
                v.virtProcIndex.load(), v.homeProcessor.load(), v.homePrimaryDomain.load(),
                v.homeSecondaryDomain.load());
    }
  }
}

}  // namespace ombrix
