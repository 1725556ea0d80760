// Records as wide as an agent can send them: the largest numbers each field
// holds and the longest names, for every record command; and the builders
// of the sample records the tests of morvek-query answer with.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

#include "protocol/partition_records.h"
#include "protocol/registry_records.h"
#include "protocol/sampler_records.h"
#include "protocol/system_records.h"
#include "tests/unit/client/scripted_agent.h"

namespace ombrix::test {

// Also a switch: hpmcRecord and partMetricsRecord compare their counts with this value and, on a
// match, widen the narrower fields such as ids too.
inline constexpr std::uint64_t kMost64 = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t kMost32 = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint16_t kMost16 = std::numeric_limits<std::uint16_t>::max();
// A stamp one hour of a 512 MHz timebase before the fake agent's now.
inline constexpr std::uint64_t kHourAgo = FakeAgent::kNow - 3600ULL * 512'000'000ULL;

// The element type of the record's entry array, with the array bound removed. Wire must have an
// array member called entry.
template <typename Wire>
using EntryOf = std::remove_extent_t<decltype(Wire::entry)>;

// A counted sample record of `count` entries, each made by fill(entry, i),
// stamped `stamp`.
template <typename Wire, typename Fill>
Bytes sampleRecord(std::size_t count, std::uint64_t stamp, Fill fill) {
  // Counted from where the entries start and not from sizeof(Wire), so the declared bound of the
  // array plays no part. A count of 0 gives just the part before the entries.
  const std::size_t length = offsetof(Wire, entry) + count * sizeof(EntryOf<Wire>);
  // The zero fill matters: what fill leaves alone goes out as 0, and names copied in short of
  // their field's end are terminated by it.
  Bytes bytes(length, 0);
  // Wire has to begin with the fields of SampleHead. Fields a record has beyond these, such as
  // tbdelta in S_DPURR, are the caller's to set afterwards.
  auto& head = *reinterpret_cast<SampleHead*>(bytes.data());
  head.length.store(static_cast<std::uint32_t>(length));
  head.count.store(static_cast<std::uint32_t>(count));
  head.timestamp.store(stamp);
  for (std::size_t i = 0; i < count; ++i) {
    auto& e = *reinterpret_cast<EntryOf<Wire>*>(bytes.data() + offsetof(Wire, entry) + i * sizeof(EntryOf<Wire>));
    // Stored before fill runs, so that a fill can replace it. The entry's type is left to fill, as
    // it differs by record.
    e.length.store(sizeof e);
    fill(e, i);
  }
  return bytes;
}

// A name of `length` characters, for a field of that many or more.
inline std::string longName(char first, std::size_t length) {
  // length must be at least 1, since the first character is overwritten: longName('e', 63) is an
  // 'e' and 62 times 'x'.
  std::string name(length, 'x');
  name[0] = first;
  return name;
}

// Every counter gets the same value, so hpmc1 equals tb_tics and instr equals cycles. With kMost64
// the core id and frequency go to their 32-bit maximum as well, and all entries share one id; with
// other counts the ids run from 0 and the frequency is 4000.
inline Bytes hpmcRecord(std::size_t count, std::uint64_t stamp, std::uint64_t counts) {
  return sampleRecord<S_SYSHPMC0>(count, stamp, [&](S_SYSHPMC0_ENTRY& e, std::size_t i) {
    e.coreid.store(counts == kMost64 ? kMost32 : static_cast<std::uint32_t>(i));
    e.hpmc1.store(counts);
    e.hpmc2.store(counts);
    e.instr.store(counts);
    e.cycles.store(counts);
    e.tb_tics.store(counts);
    e.freq.store(counts == kMost64 ? kMost32 : 4000);
  });
}

// All entries are alike, chip id included. The fabric, I/O and memory parts inside an entry each
// carry their own length and kind, which are set here to the protocol's constants while the
// figures take their largest values.
inline Bytes buzRecord(std::size_t count, std::uint64_t stamp) {
  return sampleRecord<S_BUZ>(count, stamp, [](S_BUZ_ENTRY& e, std::size_t) {
    e.type.store(kBuzEntryType);
    e.chipId.store(kMost32);
    e.fabricLength.store(kBuzFabricLength);
    e.fabricKind.store(kBuzFabricKind);
    e.ioInLength.store(kBuzIoLength);
    e.ioInKind.store(kBuzIoKind);
    e.ioOutLength.store(kBuzIoLength);
    e.ioOutKind.store(kBuzIoKind);
    e.memoryLength.store(kBuzMemoryLength);
    e.memoryKind.store(kBuzMemoryKind);
    for (std::uint8_t* u : {&e.linkA, &e.linkB, &e.linkC, &e.linkW, &e.linkX, &e.linkY, &e.linkZ, &e.gxIn0, &e.gxIn1,
                            &e.gxOut0, &e.gxOut1, &e.mc0, &e.mc1}) {
      *u = 255;
    }
    for (Be16* b : {&e.gxIn0Bandwidth, &e.gxIn1Bandwidth, &e.gxOut0Bandwidth, &e.gxOut1Bandwidth}) b->store(kMost16);
  });
}

// Partitions whose used share (capped + uncapped) falls while their
// entitlement rises, from `used` down.
inline Bytes ecappRecord(std::size_t count, std::uint64_t stamp, float used) {
  // A used value above 1e6 selects the widest form, in which every float is that value. Below it,
  // used = 8 gives entry 0 an entitlement of 10 and 4 + 4 used, entry 1 an entitlement of 11 and
  // 3.5 + 3.5. A count above used + 1 would make the shares negative.
  return sampleRecord<S_ECAPP>(count, stamp, [&](S_ECAPP_ENTRY& e, std::size_t i) {
    e.type.store(kEcappEntryType);
    e.partitionId.store(static_cast<std::uint32_t>(i + 1));
    const auto k = static_cast<float>(i);
    e.entitled.store(used > 1e6F ? used : 10 + k);
    e.capped.store(used > 1e6F ? used : (used - k) / 2);
    e.uncapped.store(used > 1e6F ? used : (used - k) / 2);
    e.donated.store(used > 1e6F ? used : 0);
    e.idle.store(used > 1e6F ? used : 1);
  });
}

// Entries of interface version `version`, every count `counts`.
inline Bytes partMetricsRecord(std::size_t count, std::uint64_t stamp, std::uint16_t version, std::uint64_t counts) {
  // The version is only stored: all eleven counts are filled in whatever it says. Partition ids
  // are 16 bits wide here and run from 1, or are all 65535 when counts is kMost64.
  return sampleRecord<S_PARTMETRICS>(count, stamp, [&](S_PARTMETRICS_ENTRY& e, std::size_t i) {
    e.type.store(kPartMetricsEntryType);
    e.partitionId.store(counts == kMost64 ? kMost16 : static_cast<std::uint16_t>(i + 1));
    e.interfaceVersion.store(version);
    for (Be64* c : {&e.tbEntitled, &e.numEntitles, &e.tbWaitPhysProc, &e.numWaitPhysProc, &e.homeProc,
                    &e.homePrimAff, &e.homeSecAff, &e.remote, &e.donate, &e.instructions, &e.cycles}) {
      c->store(counts);
    }
  });
}

// Partition entries with the given host names and addresses.
inline Bytes lparListRecord(const std::vector<std::pair<std::string, std::string>>& hosts) {
  // The entries follow the head without gaps, in the order of hosts, and an empty list gives a
  // head with a count of 0.
  const auto n = static_cast<std::uint32_t>(hosts.size());
  Bytes bytes(lparListLength(n), 0);
  auto& head = *reinterpret_cast<S_LPARLIST_HEAD*>(bytes.data());
  head.length.store(lparListLength(n));
  head.nlpars.store(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto& e = *reinterpret_cast<S_LPARREG*>(bytes.data() + sizeof(S_LPARLIST_HEAD) + i * sizeof(S_LPARREG));
    e.length.store(sizeof e);
    e.partitionId.store(kMost32);
    e.proc = 255;
    e.authentication = kLparAuthPartition;
    // Names are cut to the field and no terminator is added. A shorter one ends at the zero fill,
    // while one as long as the field has no zero after it within the field.
    std::memcpy(e.hostName, hosts[i].first.data(), std::min(hosts[i].first.size(), sizeof e.hostName));
    std::memcpy(e.address, hosts[i].second.data(), std::min(hosts[i].second.size(), sizeof e.address));
  }
  return bytes;
}

// One chip and one core behind the header, in that order; each is found by adding the sizes of
// what precedes it.
inline Bytes sysInfoRecord() {
  Bytes bytes(sysInfoWireLength(1, 1), 0);
  auto& h = *reinterpret_cast<S_SYSINFO_HEADER*>(bytes.data());
  h.length.store(static_cast<std::uint32_t>(bytes.size()));
  for (Be32* w : {&h.nnodes, &h.npcpus, &h.maxChipIndex}) w->store(kMost32);
  // These two counts describe the entries that follow and must agree with sysInfoWireLength(1, 1)
  // above, so they stay 1 while the other numbers take their maximum.
  h.nchips.store(1);
  h.ncores.store(1);
  // The last byte of the field keeps its zero and ends the string.
  std::memset(h.serial, 'S', sizeof h.serial - 1);
  auto& chip = *reinterpret_cast<S_SYSINFO_CHIP*>(bytes.data() + sizeof h);
  chip.length.store(sizeof chip);
  chip.type.store(kSysInfoChipType);
  for (Be32* w : {&chip.physicalId, &chip.hardwareId, &chip.fabricId, &chip.nodeId, &chip.busFlags}) w->store(kMost32);
  for (std::uint8_t* u : {&chip.abcWidth, &chip.wxyzWidth, &chip.aEndpoint, &chip.bEndpoint, &chip.cEndpoint,
                          &chip.wEndpoint, &chip.xEndpoint, &chip.yEndpoint, &chip.zEndpoint}) {
    *u = 255;
  }
  auto& core = *reinterpret_cast<S_SYSINFO_CORE*>(bytes.data() + sizeof h + sizeof chip);
  core.length.store(sizeof core);
  core.type.store(kSysInfoCoreType);
  for (Be32* w : {&core.pir, &core.nodeId, &core.moduleId, &core.chipId, &core.coreId, &core.logicalId, &core.lparId,
                  &core.nominalMhz, &core.currentMhz, &core.primaryDomain, &core.secondaryDomain}) {
    w->store(kMost32);
  }
  core.state.store(0);
  return bytes;
}

// Laid out as header, one domain, one partition, then that partition's three placements. The
// counts in the header and numDomains in the partition have to match this, so they are real while
// the remaining numbers are as large as their fields allow.
inline Bytes hvmemRecord() {
  constexpr std::size_t kPlacements = 3;
  Bytes bytes(sizeof(S_HVMEM) + sizeof(S_HVMEM_DOMAIN) + sizeof(S_HVMEM_LPAR) + kPlacements * sizeof(S_HVMEM_PLACEMENT),
              0);
  auto& h = *reinterpret_cast<S_HVMEM*>(bytes.data());
  h.length.store(static_cast<std::uint32_t>(bytes.size()));
  h.num_domain.store(1);
  h.num_hvmem.store(1);
  auto& d = *reinterpret_cast<S_HVMEM_DOMAIN*>(bytes.data() + sizeof h);
  d.length.store(sizeof d);
  d.type.store(kHvmemDomainType);
  d.primaryDomain.store(kMost16);
  d.secondaryDomain.store(kMost16);
  for (Be32* w : {&d.procTotalUnits, &d.procDedicatedUnitsFree, &d.procSharedUnitsFree, &d.memoryTotalLmbs,
                  &d.memoryFreeLmbs, &d.numLpars}) {
    w->store(kMost32);
  }
  auto& l = *reinterpret_cast<S_HVMEM_LPAR*>(bytes.data() + sizeof h + sizeof d);
  // The partition's length takes in its placements, unlike the domain's, which covers the domain
  // alone. A reader that steps by length thus passes over the placements as well.
  l.length.store(static_cast<std::uint32_t>(sizeof l + kPlacements * sizeof(S_HVMEM_PLACEMENT)));
  l.type.store(kHvmemLparType);
  l.lparId.store(kMost16);
  l.assignmentOrder.store(kMost16);
  l.numDomains.store(kPlacements);
  l.spread = 255;
  l.score = 255;
  for (std::size_t i = 0; i < kPlacements; ++i) {
    // Placement i starts after the header, the domain and the partition, plus i placements.
    auto& p = *reinterpret_cast<S_HVMEM_PLACEMENT*>(bytes.data() + sizeof h + sizeof d + sizeof l +
                                                    i * sizeof(S_HVMEM_PLACEMENT));
    p.length.store(sizeof p);
    p.type.store(kHvmemPlacementType);
    p.primaryDomain.store(kMost16);
    p.secondaryDomain.store(kMost16);
    for (Be32* w : {&p.dedicatedProcUnits, &p.memUnitsDefault, &p.memUnitsRes1, &p.memUnitsRes2,
                    &p.memUnits16GbPages}) {
      w->store(kMost32);
    }
  }
  return bytes;
}

// Header, one partition and its one virtual processor. As in hvmemRecord, the partition's length
// includes what is nested in it, and the two counts stay at 1 to match the bytes.
inline Bytes virtProcInfoRecord() {
  Bytes bytes(sizeof(S_VIRTPROCINFO) + sizeof(S_VIRTPROC_LPAR) + sizeof(S_VIRTPROC), 0);
  auto& h = *reinterpret_cast<S_VIRTPROCINFO*>(bytes.data());
  h.length.store(static_cast<std::uint32_t>(bytes.size()));
  h.numlpars.store(1);
  auto& l = *reinterpret_cast<S_VIRTPROC_LPAR*>(bytes.data() + sizeof h);
  l.length.store(sizeof l + sizeof(S_VIRTPROC));
  l.type.store(kVirtProcLparType);
  l.lparId.store(kMost16);
  l.numVirtProcs.store(1);
  auto& p = *reinterpret_cast<S_VIRTPROC*>(bytes.data() + sizeof h + sizeof l);
  p.length.store(sizeof p);
  p.type.store(kVirtProcType);
  for (Be16* w : {&p.virtProcIndex, &p.homeProcessor, &p.homePrimaryDomain, &p.homeSecondaryDomain}) {
    w->store(kMost16);
  }
  return bytes;
}

// Stamped with the fake agent's now, where the other stamped records in wideRecords are an hour
// old. A name too long is cut so that the last byte of the zeroed field still ends it.
inline Bytes lparStatRecord(const std::string& name) {
  P_LPARSTAT stat{};
  stat.length.store(sizeof stat);
  stat.timestamp.store(FakeAgent::kNow);
  for (Be32* w : {&stat.part_num, &stat.flags, &stat.ent_cap, &stat.pool_act_cpus}) w->store(kMost32);
  std::memcpy(stat.part_name, name.data(), std::min(name.size(), sizeof stat.part_name - 1));
  return bytesOf(stat);
}

inline Bytes vmStatRecord() {
  P_VMSTAT v{};
  v.length.store(sizeof v);
  // 3e38 is close to the largest float, about 3.4e38, yet finite. Two of them added in single
  // precision would overflow to infinity.
  for (BeFloat* f : {&v.ent_pct, &v.capped_pct, &v.uncapped_pct, &v.donated_pct, &v.idle_pct}) f->store(3e38F);
  v.timestamp.store(kHourAgo);
  return bytesOf(v);
}

// Both entries have the same name and rate, so neither can be told apart from the other by its
// contents. The name is cut to leave the terminating zero.
inline Bytes iostatRecord(const std::string& name) {
  return sampleRecord<P_IOSTAT>(2, kHourAgo, [&](P_IOSTAT_ENTRY& e, std::size_t) {
    e.type.store(kIostatEntryType);
    e.kbps.store(3e38F);
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name - 1));
  });
}

inline Bytes entstatRecord(const std::string& name) {
  return sampleRecord<P_ENTSTAT>(2, kHourAgo, [&](P_ENTSTAT_ENTRY& e, std::size_t) {
    e.type.store(kEntstatEntryType);
    // Both counts are at the 64-bit maximum, so adding them in 64 bits wraps round to one less
    // than that maximum.
    e.s.store(kMost64);
    e.r.store(kMost64);
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name - 1));
  });
}

inline Bytes tcountRecord() {
  return sampleRecord<P_TCOUNT>(2, kHourAgo, [](P_TCOUNT_GROUP& g, std::size_t) {
    g.type.store(kTcountGroupType);
    // The name fills its field to the last byte with no terminator, so a reader has to stop at the
    // field's size.
    std::memset(g.name, 'g', sizeof g.name);
    for (P_TCOUNT_COUNTER& c : g.counter) {
      // sampleRecord sets only the group's own length; the counters nested in the group need
      // theirs here.
      c.length.store(sizeof c);
      c.type.store(kTcountCounterType);
      c.count.store(kMost64);
    }
  });
}

inline Bytes dpurrRecord() {
  Bytes bytes = sampleRecord<S_DPURR>(2, kHourAgo, [](S_DPURR_ENTRY& e, std::size_t) {
    e.coreId.store(kMost32);
    e.cycles.store(kMost64);
  });
  // Set after sampleRecord, which writes only the fields of SampleHead. At 512 MHz this is one
  // second of ticks, far fewer than the cycles above, so the busy share comes out at about 3.6e12
  // %.
  reinterpret_cast<S_DPURR*>(bytes.data())->tbdelta.store(512'000'000);
  return bytes;
}

// Every record command's record at its widest.
inline std::map<std::uint32_t, Reply> wideRecords() {
  // One character short of the size, so the copy in lparListRecord leaves room for a zero.
  // FakeAgent looks in this table before its own defaults: the kCmdPartLparStat record here
  // replaces its default one, while kCmdKivraInfo and kCmdLogin, which are not listed, keep
  // theirs.
  const std::string host = longName('h', kLparHostNameSize - 1);
  return {
      {kCmdSysInfo, {0, sysInfoRecord()}},
      {kCmdSysHpmc0, {0, hpmcRecord(3, kHourAgo, kMost64)}},
      {kCmdSysDpurr, {0, dpurrRecord()}},
      {kCmdSysBuz, {0, buzRecord(2, kHourAgo)}},
      {kCmdSysEcapp, {0, ecappRecord(2, kHourAgo, 3e38F)}},
      {kCmdSysLparList, {0, lparListRecord({{host, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}})}},
      {kCmdSysHvMem, {0, hvmemRecord()}},
      {kCmdSysVirtProcInfo, {0, virtProcInfoRecord()}},
      {kCmdSysPartMetrics, {0, partMetricsRecord(2, kHourAgo, 8, kMost64)}},
      {kCmdPartLparStat, {0, lparStatRecord(longName('p', 127))}},
      {kCmdPartTcount, {0, tcountRecord()}},
      {kCmdPartEntstat, {0, entstatRecord(longName('e', 63))}},
      {kCmdPartIostat, {0, iostatRecord(longName('d', 63))}},
      {kCmdPartVmstat, {0, vmStatRecord()}},
  };
}

}  // namespace ombrix::test
