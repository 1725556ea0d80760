// The samples of the system-wide samplers as a client sees them: asking
// for commands 23, 24, 25, 26 and 33, decoding their records into host
// values, and the records' fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "client/ombrix_client.h"
#include "client/record_fields.h"
#include "protocol/sampler_records.h"

namespace ombrix::client {

// One core's entry in host values. The ratios shown for a core are not stored here but computed
// from these counters on demand.
struct HpmcCore {
  std::uint32_t coreid = 0;
  // hpmc1 over tbTics gives the busy share and instr over cycles the instructions per cycle, so
  // each pair must come from the same entry.
  std::uint64_t hpmc1 = 0, hpmc2 = 0, instr = 0, cycles = 0, tbTics = 0;
  std::uint32_t freq = 0;  // MHz
};
// decodeSample appends the cores in the order of the record's entries; the ranking named by a
// SortKey is not applied while decoding.
struct HpmcSample {
  std::uint64_t timestamp = 0;
  std::vector<HpmcCore> cores;
};

// A core's busy share of the period (its PURR over the timebase ticks) and
// its instructions per cycle; 0 without ticks or cycles.
inline double hpmcBusyPercent(const HpmcCore& c) {
  // The operands become double before the division, which would otherwise drop the fraction:
  // 3,000,000 of 4,000,000 ticks give 75.0. The result is not clamped, so it exceeds 100 when
  // hpmc1 is greater than tbTics.
  return c.tbTics != 0 ? 100.0 * static_cast<double>(c.hpmc1) / static_cast<double>(c.tbTics) : 0.0;
}
inline double hpmcIpc(const HpmcCore& c) {
  // 6,000 instructions in 4,000 cycles give 1.5. The zero test also covers the all-zero entries
  // that the decoder accepts, which would otherwise yield NaN.
  return c.cycles != 0 ? static_cast<double>(c.instr) / static_cast<double>(c.cycles) : 0.0;
}

// One core's entry, whose only figure is a cycle count; cores are ranked by it.
struct DpurrCore {
  std::uint32_t coreId = 0;
  std::uint64_t cycles = 0;
};
struct DpurrSample {
  std::uint64_t timestamp = 0;
  // One value for the whole record, shared by all its cores. It comes from the record's further
  // fields, not from the SampleHead as the timestamp does.
  std::uint64_t tbdelta = 0;
  std::vector<DpurrCore> cores;
};

// Percentages of the period (0 to 100); GX bandwidth in MB/s.
struct BuzChip {
  // Identifies the chip in both the chip table and the I/O controllers' table, so rows of the two
  // can be matched.
  std::uint32_t chipId = 0;
  std::uint8_t linkA = 0, linkB = 0, linkC = 0, linkW = 0, linkX = 0, linkY = 0, linkZ = 0;
  std::uint8_t gxIn0 = 0, gxIn1 = 0;
  // Bandwidths need 16 bits, as MB/s figures can pass the 255 that an 8-bit percentage field
  // holds; their own limit is 65,535.
  std::uint16_t gxIn0Bandwidth = 0, gxIn1Bandwidth = 0;
  std::uint8_t gxOut0 = 0, gxOut1 = 0;
  std::uint16_t gxOut0Bandwidth = 0, gxOut1Bandwidth = 0;
  std::uint8_t mc0 = 0, mc1 = 0;
};
// Holds the chips in record order. Both chip tables draw on these same entries, so the I/O figures
// need no second request.
struct BuzSample {
  std::uint64_t timestamp = 0;
  std::vector<BuzChip> chips;
};

struct EcappPartition {
  std::uint32_t partitionId = 0;
  // capped and uncapped together make up the used share (ecappUsed), which is not stored;
  // entitled, donated and idle stay outside that sum.
  float entitled = 0, capped = 0, uncapped = 0, donated = 0, idle = 0;
};
struct EcappSample {
  std::uint64_t timestamp = 0;
  std::vector<EcappPartition> partitions;
};

// One partition's counters as sent. Whether the waits and dispatches among them mean anything
// depends on interfaceVersion, so read them through queueingFigure when a 0 must not pass for a
// measurement.
struct PartMetricsPartition {
  // The id has 16 bits here but 32 in EcappPartition, so widen this one when matching partitions
  // between the two samples.
  std::uint16_t partitionId = 0;
  std::uint16_t interfaceVersion = 0;
  std::uint64_t tbEntitled = 0, numEntitles = 0, tbWaitPhysProc = 0, numWaitPhysProc = 0;
  // These five counts together form the total that dispatchPercent divides by; a further dispatch
  // kind would have to join that sum as well.
  std::uint64_t homeProc = 0, homePrimAff = 0, homeSecAff = 0, remote = 0, donate = 0;
  // Unlike the waits and dispatches, these two are shown without the interface version test, and
  // instructions is the sort key.
  std::uint64_t instructions = 0, cycles = 0;
};
// Partitions of different interface versions can stand side by side in one sample, so the test for
// queueing data is made for each entry, not once for the sample.
struct PartMetricsSample {
  std::uint64_t timestamp = 0;
  std::vector<PartMetricsPartition> partitions;
};

// A partition's share of its dispatches that were of one kind; 0 without
// dispatches.
inline double dispatchPercent(const PartMetricsPartition& p, std::uint64_t kind) {
  // Each count becomes a double before it is added, so the sum cannot wrap around as a 64-bit
  // integer sum could.
  const double all = static_cast<double>(p.homeProc) + static_cast<double>(p.homePrimAff) +
                     static_cast<double>(p.homeSecAff) + static_cast<double>(p.remote) + static_cast<double>(p.donate);
  // kind must be one of the five counts of the same partition for the result to be a share: with
  // counts 60, 20, 10, 5 and 5, passing homeProc gives 60.0 and remote, the fourth, gives 5.0.
  return all != 0 ? 100.0 * static_cast<double>(kind) / all : 0.0;
}

// Interface versions up to 4 carry no queueing data: the waits and
// dispatches of their entries are absent, not 0.
inline constexpr std::uint16_t kLastVersionWithoutQueueing = 4;
inline bool hasQueueingData(const PartMetricsPartition& p) {
  // The limit itself is excluded: version 4 has no queueing data, version 5 has.
  return p.interfaceVersion > kLastVersionWithoutQueueing;
}
// A queueing figure of an entry, none where the entry has no queueing data.
template <typename T>
std::optional<T> queueingFigure(const PartMetricsPartition& p, T value) {
  // The version decides, not the value: 0 from a version 5 entry stays a real 0, while 17 from a
  // version 4 entry becomes nullopt. The argument is evaluated before this test, so a computed
  // figure must cope with an entry whose counts are all 0, as dispatchPercent does.
  return hasQueueingData(p) ? std::optional<T>(value) : std::nullopt;
}

// A partition's share of the elapsed time that it ran: capped and uncapped.
inline float ecappUsed(const EcappPartition& p) { return p.capped + p.uncapped; }

// busyPercent and ipc name no wire member because they are computed from the decoded core. The
// SortKey repeats the name "busyPercent", so renaming that column means changing both.
inline constexpr std::tuple kHpmcCoreFields{
    Field{"coreId", "core", 6, &HpmcCore::coreid, &S_SYSHPMC0_ENTRY::coreid},
    Computed{"busyPercent", "busy%", 7, hpmcBusyPercent},
    Computed{"ipc", "ipc", 6, hpmcIpc},
    Field{"freq", "MHz", 6, &HpmcCore::freq, &S_SYSHPMC0_ENTRY::freq},
    Field{"hpmc1", nullptr, 0, &HpmcCore::hpmc1, &S_SYSHPMC0_ENTRY::hpmc1},
    Field{"hpmc2", nullptr, 0, &HpmcCore::hpmc2, &S_SYSHPMC0_ENTRY::hpmc2},
    Field{"instr", "instructions", 12, &HpmcCore::instr, &S_SYSHPMC0_ENTRY::instr},
    Field{"cycles", "cycles", 12, &HpmcCore::cycles, &S_SYSHPMC0_ENTRY::cycles},
    Field{"tbTics", "tb-tics", 12, &HpmcCore::tbTics, &S_SYSHPMC0_ENTRY::tb_tics},
    SortKey{"busyPercent"},
};

// decodeSample applies this table to the record's head and then to the record itself; timestamp is
// a member of SampleHead. The core count is taken from the decoded vector, which equals the
// record's count once decoding has succeeded.
inline constexpr std::tuple kHpmcFields{
    Field{"timestamp", nullptr, 0, &HpmcSample::timestamp, &SampleHead::timestamp},
    Computed{"coreCount", nullptr, 0, [](const HpmcSample& s) { return s.cores.size(); }},
    List{"cores", &HpmcSample::cores, &kHpmcCoreFields},
};

// decodeSample receives this table for the entries and kDpurrFields for the record around them.
// The sort key must match a field name here, in this case "cycles".
inline constexpr std::tuple kDpurrCoreFields{
    Field{"coreId", "core", 8, &DpurrCore::coreId, &S_DPURR_ENTRY::coreId},
    Field{"cycles", "cycles", 20, &DpurrCore::cycles, &S_DPURR_ENTRY::cycles},
    SortKey{"cycles"},
};

// The two wire members show why decodeSample makes two passes: timestamp belongs to SampleHead,
// tbdelta to S_DPURR. The list takes the address of kDpurrCoreFields, which therefore has to be
// declared above.
inline constexpr std::tuple kDpurrFields{
    Field{"timestamp", nullptr, 0, &DpurrSample::timestamp, &SampleHead::timestamp},
    Field{"tbDelta", nullptr, 0, &DpurrSample::tbdelta, &S_DPURR::tbdelta},
    Computed{"coreCount", nullptr, 0, [](const DpurrSample& s) { return s.cores.size(); }},
    List{"cores", &DpurrSample::cores, &kDpurrCoreFields},
};

// The chip table shows the fabric links and the memory controllers; the
// I/O controllers have a table of their own (kBuzGxFields), so that each
// fits a terminal's width.
inline constexpr std::tuple kBuzChipFields{
    Field{"chipId", "chip", 4, &BuzChip::chipId, &S_BUZ_ENTRY::chipId},
    Field{"links/a", "A", 3, &BuzChip::linkA, &S_BUZ_ENTRY::linkA},
    Field{"links/b", "B", 3, &BuzChip::linkB, &S_BUZ_ENTRY::linkB},
    Field{"links/c", "C", 3, &BuzChip::linkC, &S_BUZ_ENTRY::linkC},
    Field{"links/w", "W", 3, &BuzChip::linkW, &S_BUZ_ENTRY::linkW},
    Field{"links/x", "X", 3, &BuzChip::linkX, &S_BUZ_ENTRY::linkX},
    Field{"links/y", "Y", 3, &BuzChip::linkY, &S_BUZ_ENTRY::linkY},
    Field{"links/z", "Z", 3, &BuzChip::linkZ, &S_BUZ_ENTRY::linkZ},
    Field{"gxIn/gx0", nullptr, 0, &BuzChip::gxIn0, &S_BUZ_ENTRY::gxIn0},
    Field{"gxIn/gx0Bandwidth", nullptr, 0, &BuzChip::gxIn0Bandwidth, &S_BUZ_ENTRY::gxIn0Bandwidth},
    Field{"gxIn/gx1", nullptr, 0, &BuzChip::gxIn1, &S_BUZ_ENTRY::gxIn1},
    Field{"gxIn/gx1Bandwidth", nullptr, 0, &BuzChip::gxIn1Bandwidth, &S_BUZ_ENTRY::gxIn1Bandwidth},
    Field{"gxOut/gx0", nullptr, 0, &BuzChip::gxOut0, &S_BUZ_ENTRY::gxOut0},
    Field{"gxOut/gx0Bandwidth", nullptr, 0, &BuzChip::gxOut0Bandwidth, &S_BUZ_ENTRY::gxOut0Bandwidth},
    Field{"gxOut/gx1", nullptr, 0, &BuzChip::gxOut1, &S_BUZ_ENTRY::gxOut1},
    Field{"gxOut/gx1Bandwidth", nullptr, 0, &BuzChip::gxOut1Bandwidth, &S_BUZ_ENTRY::gxOut1Bandwidth},
    Gap{2},
    Field{"memory/mc0", "MC0", 3, &BuzChip::mc0, &S_BUZ_ENTRY::mc0},
    Field{"memory/mc1", "MC1", 3, &BuzChip::mc1, &S_BUZ_ENTRY::mc1},
};

// The I/O controllers' columns of the chip entries, for their table alone.
inline constexpr std::tuple kBuzGxFields{
    Computed{nullptr, "chip", 4, [](const BuzChip& c) { return c.chipId; }},
    Computed{nullptr, "in0", 4, [](const BuzChip& c) { return c.gxIn0; }},
    Computed{nullptr, "MB/s", 5, [](const BuzChip& c) { return c.gxIn0Bandwidth; }},
    Computed{nullptr, "in1", 4, [](const BuzChip& c) { return c.gxIn1; }},
    Computed{nullptr, "MB/s", 5, [](const BuzChip& c) { return c.gxIn1Bandwidth; }},
    Computed{nullptr, "out0", 4, [](const BuzChip& c) { return c.gxOut0; }},
    Computed{nullptr, "MB/s", 5, [](const BuzChip& c) { return c.gxOut0Bandwidth; }},
    Computed{nullptr, "out1", 4, [](const BuzChip& c) { return c.gxOut1; }},
    Computed{nullptr, "MB/s", 5, [](const BuzChip& c) { return c.gxOut1Bandwidth; }},
};

// The list refers to kBuzChipFields alone. kBuzGxFields is left out because it repeats values
// already present there, computed from the decoded chip without any wire member.
inline constexpr std::tuple kBuzFields{
    Field{"timestamp", nullptr, 0, &BuzSample::timestamp, &SampleHead::timestamp},
    Computed{"chipCount", nullptr, 0, [](const BuzSample& s) { return s.chips.size(); }},
    List{"chips", &BuzSample::chips, &kBuzChipFields},
};

// Ranked by the share the partitions used, not by what they were entitled to.
inline constexpr std::tuple kEcappPartitionFields{
    Field{"partitionId", "lpar", 6, &EcappPartition::partitionId, &S_ECAPP_ENTRY::partitionId},
    Computed{"used", "used", 9, ecappUsed},
    Field{"entitled", "entitled", 9, &EcappPartition::entitled, &S_ECAPP_ENTRY::entitled},
    Field{"capped", "capped", 9, &EcappPartition::capped, &S_ECAPP_ENTRY::capped},
    Field{"uncapped", "uncapped", 9, &EcappPartition::uncapped, &S_ECAPP_ENTRY::uncapped},
    Field{"donated", "donated", 9, &EcappPartition::donated, &S_ECAPP_ENTRY::donated},
    Field{"idle", "idle", 9, &EcappPartition::idle, &S_ECAPP_ENTRY::idle},
    SortKey{"used"},
};

// The partition count is computed from the vector, so it cannot drift from the list that follows
// it.
inline constexpr std::tuple kEcappFields{
    Field{"timestamp", nullptr, 0, &EcappSample::timestamp, &SampleHead::timestamp},
    Computed{"partitionCount", nullptr, 0, [](const EcappSample& s) { return s.partitions.size(); }},
    List{"partitions", &EcappSample::partitions, &kEcappPartitionFields},
};

// The JSON keeps every count as the agent sent it; the table shows the
// queueing figures as absent ("-") where the entry carries none.
inline constexpr std::tuple kPartMetricsPartitionFields{
    Field{"partitionId", "lpar", 6, &PartMetricsPartition::partitionId, &S_PARTMETRICS_ENTRY::partitionId},
    Field{"interfaceVersion", nullptr, 0, &PartMetricsPartition::interfaceVersion,
          &S_PARTMETRICS_ENTRY::interfaceVersion},
    Field{"tbEntitled", nullptr, 0, &PartMetricsPartition::tbEntitled, &S_PARTMETRICS_ENTRY::tbEntitled},
    Field{"numEntitles", nullptr, 0, &PartMetricsPartition::numEntitles, &S_PARTMETRICS_ENTRY::numEntitles},
    Computed{nullptr, "ent-waits", 9,
             [](const PartMetricsPartition& p) { return queueingFigure(p, p.numEntitles); }},
    Field{"tbWaitPhysProc", nullptr, 0, &PartMetricsPartition::tbWaitPhysProc, &S_PARTMETRICS_ENTRY::tbWaitPhysProc},
    Field{"numWaitPhysProc", nullptr, 0, &PartMetricsPartition::numWaitPhysProc,
          &S_PARTMETRICS_ENTRY::numWaitPhysProc},
    Computed{nullptr, "cpu-waits", 9,
             [](const PartMetricsPartition& p) { return queueingFigure(p, p.numWaitPhysProc); }},
    Field{"homeProc", nullptr, 0, &PartMetricsPartition::homeProc, &S_PARTMETRICS_ENTRY::homeProc},
    Field{"homePrimAff", nullptr, 0, &PartMetricsPartition::homePrimAff, &S_PARTMETRICS_ENTRY::homePrimAff},
    Field{"homeSecAff", nullptr, 0, &PartMetricsPartition::homeSecAff, &S_PARTMETRICS_ENTRY::homeSecAff},
    Field{"remote", nullptr, 0, &PartMetricsPartition::remote, &S_PARTMETRICS_ENTRY::remote},
    Field{"donate", nullptr, 0, &PartMetricsPartition::donate, &S_PARTMETRICS_ENTRY::donate},
    Computed{nullptr, "home%", 7,
             [](const PartMetricsPartition& p) { return queueingFigure(p, dispatchPercent(p, p.homeProc)); }},
    Computed{nullptr, "remote%", 8,
             [](const PartMetricsPartition& p) { return queueingFigure(p, dispatchPercent(p, p.remote)); }},
    Field{"instructions", "instructions", 12, &PartMetricsPartition::instructions,
          &S_PARTMETRICS_ENTRY::instructions},
    Field{"cycles", "cycles", 12, &PartMetricsPartition::cycles, &S_PARTMETRICS_ENTRY::cycles},
    SortKey{"instructions"},
};

// Only the entries' table tells present queueing figures from absent ones; at this level a
// partition counts the same whatever its interface version.
inline constexpr std::tuple kPartMetricsFields{
    Field{"timestamp", nullptr, 0, &PartMetricsSample::timestamp, &SampleHead::timestamp},
    Computed{"partitionCount", nullptr, 0, [](const PartMetricsSample& s) { return s.partitions.size(); }},
    List{"partitions", &PartMetricsSample::partitions, &kPartMetricsPartitionFields},
};

// Each decodes a whole record as the agent sends it; -1 (with the reason)
// when its length, count or entries do not agree.
int decodeHpmc(std::span<const unsigned char> record, HpmcSample& out, std::string& error);
// A record refused for its head leaves out untouched, while a damaged entry leaves the entries
// before it in out, so use out only after a return of 0.
int decodeDpurr(std::span<const unsigned char> record, DpurrSample& out, std::string& error);
int decodeBuz(std::span<const unsigned char> record, BuzSample& out, std::string& error);
int decodeEcapp(std::span<const unsigned char> record, EcappSample& out, std::string& error);
// A wrong length or type word in one partition's entry fails the whole record; an unfamiliar
// interfaceVersion does not, as it is decoded like any other value.
int decodePartMetrics(std::span<const unsigned char> record, PartMetricsSample& out, std::string& error);

// rc -30: no sample yet.
int queryHpmc(Connection& c, std::int32_t& rc, HpmcSample& out, std::string& error);
// Two results need checking: the return value, for the exchange and the decoding, and rc, for the
// agent's own answer. A return of 0 alone does not promise a sample.
int queryDpurr(Connection& c, std::int32_t& rc, DpurrSample& out, std::string& error);
int queryBuz(Connection& c, std::int32_t& rc, BuzSample& out, std::string& error);
int queryEcapp(Connection& c, std::int32_t& rc, EcappSample& out, std::string& error);
int queryPartMetrics(Connection& c, std::int32_t& rc, PartMetricsSample& out, std::string& error);

}  // namespace ombrix::client
