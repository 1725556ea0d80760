// morvek-exporter's metrics: the agent's records as Prometheus metrics and
// the text format that Prometheus scrapes.
//
// Every record is one table entry (RecordMetrics): how to ask for it, its
// sample timestamp, its entries with their labels, and the metrics of each
// entry. The agent's records carry per-interval differences and
// percentages, never running totals, so their metrics are gauges: ratios
// (1 = the whole elapsed time, or one processor's worth of it), rates per
// second over the agent's sample interval, and hertz.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/decode_partition.h"
#include "client/decode_samplers.h"
#include "client/decode_system.h"
#include "client/ombrix_client.h"

namespace ombrix::exporter {

enum class MetricType { kGauge, kCounter };

struct MetricInfo {
  const char* name;
  const char* help;
  MetricType type = MetricType::kGauge;
};

// The samples of every metric, family by family in the order first seen,
// ready to be written out.
struct Family {
  MetricInfo info;
  std::string samples;  // whole lines
};
struct Exposition {
  std::vector<Family> families;
};

// `name="value"`, the value escaped for the text format.
std::string label(const char* name, std::string_view value);
std::string label(const char* name, std::uint64_t value);

// Adds a sample of metric m with the labels (the text between the braces,
// empty for none); a NaN value (a rate without its divisor) is left out.
void expositionAdd(Exposition& e, const MetricInfo& m, const std::string& labels, double value);
// Appends the samples of `from` to their families in `into`.
void expositionMerge(Exposition& into, const Exposition& from);
// The text format: HELP and TYPE, then the family's samples.
std::string expositionText(const Exposition& e);

// What a value may need besides its record: the agent's clocks (command 20).
struct AgentClock {
  double timebaseHz = 0;
  double sampleSeconds = 0;
};

inline double ratio(double part, double whole) { return whole != 0 ? part / whole : NAN; }
// A count of the last sample interval, per second.
inline double perSecond(std::uint64_t count, const AgentClock& k) {
  return ratio(static_cast<double>(count), k.sampleSeconds);
}
// Timebase ticks of the last sample interval, per second of it.
inline double ticksPerSecond(std::uint64_t ticks, const AgentClock& k) {
  return ratio(ratio(static_cast<double>(ticks), k.timebaseHz), k.sampleSeconds);
}

// One metric of each entry of a record.
template <typename Record, typename Entry>
struct EntryMetric {
  MetricInfo info;
  const char* labels;  // this metric's own labels after the entry's, "" for none
  double (*value)(const Record&, const Entry&, const AgentClock&);
};

// A record and its metrics. A record without entries is its own single
// entry (entries returns it, labels "").
template <typename Record, typename Entry, std::size_t N>
struct RecordMetrics {
  using RecordType = Record;
  const char* record;  // its label in ombrix_sample_age_seconds
  int (*query)(client::Connection&, std::int32_t&, Record&, std::string&);
  std::uint64_t Record::*timestamp;  // nullptr: not a sample of a sampler
  std::span<const Entry> (*entries)(const Record&);
  std::string (*labels)(const Entry&);
  std::array<EntryMetric<Record, Entry>, N> metrics;
};
template <typename Record, typename Entry, std::size_t N, typename Stamp, typename Entries, typename Labels>
RecordMetrics(const char*, int (*)(client::Connection&, std::int32_t&, Record&, std::string&), Stamp, Entries, Labels,
              std::array<EntryMetric<Record, Entry>, N>) -> RecordMetrics<Record, Entry, N>;

// Adds the metrics of every entry of a record, each series labelled with
// the agent (its label text), the entry and the metric's own labels.
template <typename Table>
void addRecordMetrics(const Table& table, const typename Table::RecordType& record, const std::string& agent,
                      const AgentClock& clock, Exposition& out) {
  for (const auto& entry : table.entries(record)) {
    const std::string entryLabels = table.labels(entry);
    const std::string labels = entryLabels.empty() ? agent : agent + "," + entryLabels;
    for (const auto& m : table.metrics) {
      expositionAdd(out, m.info, *m.labels == '\0' ? labels : labels + "," + m.labels, m.value(record, entry, clock));
    }
  }
}

// Command 22: the cores of the machine.
inline constexpr RecordMetrics kSysInfoMetrics{
    "sysinfo",
    client::querySysInfo,
    nullptr,
    [](const client::SysInfo& s) { return std::span<const client::SysCore>(s.cores); },
    [](const client::SysCore& c) {
      return label("core", c.coreId) + "," + label("chip", c.chipId) + "," + label("node", c.nodeId);
    },
    std::to_array<EntryMetric<client::SysInfo, client::SysCore>>({
        {{"ombrix_core_nominal_frequency_hertz", "Nominal clock frequency of the core."},
         "",
         [](const client::SysInfo&, const client::SysCore& c, const AgentClock&) { return c.nominalMhz * 1e6; }},
    })};

// Command 23: per core, over the last sample interval.
inline constexpr RecordMetrics kHpmcMetrics{
    "hpmc",
    client::queryHpmc,
    &client::HpmcSample::timestamp,
    [](const client::HpmcSample& s) { return std::span<const client::HpmcCore>(s.cores); },
    [](const client::HpmcCore& c) { return label("core", c.coreid); },
    std::to_array<EntryMetric<client::HpmcSample, client::HpmcCore>>({
        {{"ombrix_core_busy_ratio", "Share of the core's timebase ticks its processor utilisation counter ran."},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock&) {
           return ratio(static_cast<double>(c.hpmc1), static_cast<double>(c.tbTics));
         }},
        {{"ombrix_core_instructions_per_cycle", "Instructions the core completed per cycle it ran."},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock&) {
           return ratio(static_cast<double>(c.instr), static_cast<double>(c.cycles));
         }},
        {{"ombrix_core_instructions_per_second", "Instructions the core completed per second."},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock& k) {
           return ratio(static_cast<double>(c.instr), ratio(static_cast<double>(c.tbTics), k.timebaseHz));
         }},
        {{"ombrix_core_frequency_hertz", "Current clock frequency of the core."},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock&) { return c.freq * 1e6; }},
    })};

// Command 24: the cycles of the partition running on each dedicated core.
inline constexpr RecordMetrics kDpurrMetrics{
    "dpurr",
    client::queryDpurr,
    &client::DpurrSample::timestamp,
    [](const client::DpurrSample& s) { return std::span<const client::DpurrCore>(s.cores); },
    [](const client::DpurrCore& c) { return label("core", c.coreId); },
    std::to_array<EntryMetric<client::DpurrSample, client::DpurrCore>>({
        {{"ombrix_core_partition_busy_ratio", "Share of the elapsed timebase the partition on the core ran."},
         "",
         [](const client::DpurrSample& s, const client::DpurrCore& c, const AgentClock&) {
           return ratio(static_cast<double>(c.cycles), static_cast<double>(s.tbdelta));
         }},
    })};

// Command 25: per chip, how busy its links and controllers were (Marlo and
// Marlo+ machines).
inline constexpr RecordMetrics kBuzMetrics{
    "buz",
    client::queryBuz,
    &client::BuzSample::timestamp,
    [](const client::BuzSample& s) { return std::span<const client::BuzChip>(s.chips); },
    [](const client::BuzChip& c) { return label("chip", c.chipId); },
    std::to_array<EntryMetric<client::BuzSample, client::BuzChip>>({
        {{"ombrix_chip_link_utilisation_ratio", "How busy the chip's fabric link was over the last sample interval."},
         "link=\"A\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.linkA / 100.0; }},
        {{"ombrix_chip_link_utilisation_ratio", ""},
         "link=\"B\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.linkB / 100.0; }},
        {{"ombrix_chip_link_utilisation_ratio", ""},
         "link=\"C\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.linkC / 100.0; }},
        {{"ombrix_chip_link_utilisation_ratio", ""},
         "link=\"W\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.linkW / 100.0; }},
        {{"ombrix_chip_link_utilisation_ratio", ""},
         "link=\"X\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.linkX / 100.0; }},
        {{"ombrix_chip_link_utilisation_ratio", ""},
         "link=\"Y\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.linkY / 100.0; }},
        {{"ombrix_chip_link_utilisation_ratio", ""},
         "link=\"Z\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.linkZ / 100.0; }},
        {{"ombrix_chip_io_utilisation_ratio", "How busy the chip's I/O controller was, by direction."},
         "controller=\"GX0\",direction=\"in\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.gxIn0 / 100.0; }},
        {{"ombrix_chip_io_utilisation_ratio", ""},
         "controller=\"GX1\",direction=\"in\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.gxIn1 / 100.0; }},
        {{"ombrix_chip_io_utilisation_ratio", ""},
         "controller=\"GX0\",direction=\"out\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.gxOut0 / 100.0; }},
        {{"ombrix_chip_io_utilisation_ratio", ""},
         "controller=\"GX1\",direction=\"out\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.gxOut1 / 100.0; }},
        {{"ombrix_chip_memory_controller_utilisation_ratio", "How busy the chip's memory controller was."},
         "controller=\"MC0\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.mc0 / 100.0; }},
        {{"ombrix_chip_memory_controller_utilisation_ratio", ""},
         "controller=\"MC1\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock&) { return c.mc1 / 100.0; }},
    })};

// Command 205 (partition clients): per disk, over the last sample interval.
inline constexpr RecordMetrics kIostatMetrics{
    "iostat",
    client::queryIostat,
    &client::IostatSample::timestamp,
    [](const client::IostatSample& s) { return std::span<const client::IostatDisk>(s.disks); },
    [](const client::IostatDisk& d) { return label("disk", d.name); },
    std::to_array<EntryMetric<client::IostatSample, client::IostatDisk>>({
        {{"ombrix_disk_throughput_bytes_per_second", "Bytes the disk read and wrote per second."},
         "",
         [](const client::IostatSample&, const client::IostatDisk& d, const AgentClock&) {
           return static_cast<double>(d.kbps) * 1024.0;
         }},
    })};

// Command 204 (partition clients): per Ethernet interface, the bytes of the
// last sample interval per second of it.
inline constexpr RecordMetrics kEntstatMetrics{
    "entstat",
    client::queryEntstat,
    &client::EntstatSample::timestamp,
    [](const client::EntstatSample& s) { return std::span<const client::EntstatInterface>(s.interfaces); },
    [](const client::EntstatInterface& i) { return label("interface", i.name); },
    std::to_array<EntryMetric<client::EntstatSample, client::EntstatInterface>>({
        {{"ombrix_interface_receive_bytes_per_second", "Bytes the interface received per second."},
         "",
         [](const client::EntstatSample&, const client::EntstatInterface& i, const AgentClock& k) {
           return perSecond(i.received, k);
         }},
        {{"ombrix_interface_transmit_bytes_per_second", "Bytes the interface sent per second."},
         "",
         [](const client::EntstatSample&, const client::EntstatInterface& i, const AgentClock& k) {
           return perSecond(i.sent, k);
         }},
    })};

// Command 26: shares of the elapsed time, 1 = one processor's worth.
inline constexpr RecordMetrics kEcappMetrics{
    "ecapp",
    client::queryEcapp,
    &client::EcappSample::timestamp,
    [](const client::EcappSample& s) { return std::span<const client::EcappPartition>(s.partitions); },
    [](const client::EcappPartition& p) { return label("partition", p.partitionId); },
    std::to_array<EntryMetric<client::EcappSample, client::EcappPartition>>({
        {{"ombrix_partition_entitled_ratio", "Processor time the partition is entitled to, per elapsed time."},
         "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock&) {
           return p.entitled / 100.0;
         }},
        {{"ombrix_partition_capped_ratio", "Processor time the partition used within its entitlement."},
         "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock&) {
           return p.capped / 100.0;
         }},
        {{"ombrix_partition_uncapped_ratio", "Processor time the partition used beyond its entitlement."},
         "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock&) {
           return p.uncapped / 100.0;
         }},
        {{"ombrix_partition_donated_ratio", "Processor time the partition donated."},
         "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock&) {
           return p.donated / 100.0;
         }},
        {{"ombrix_partition_idle_ratio", "Entitled processor time the partition left idle."},
         "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock&) {
           return p.idle / 100.0;
         }},
    })};

// Command 33: per partition, per second of the last sample interval.
inline constexpr RecordMetrics kPartMetricsMetrics{
    "partmetrics",
    client::queryPartMetrics,
    &client::PartMetricsSample::timestamp,
    [](const client::PartMetricsSample& s) { return std::span<const client::PartMetricsPartition>(s.partitions); },
    [](const client::PartMetricsPartition& p) { return label("partition", p.partitionId); },
    std::to_array<EntryMetric<client::PartMetricsSample, client::PartMetricsPartition>>({
        {{"ombrix_partition_entitlement_wait_ratio", "Time the partition waited for its entitlement, per second."},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return ticksPerSecond(p.tbEntitled, k);
         }},
        {{"ombrix_partition_entitlement_waits_per_second", "Waits of the partition for its entitlement."},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.numEntitles, k);
         }},
        {{"ombrix_partition_processor_wait_ratio", "Time the partition waited for a physical processor, per second."},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return ticksPerSecond(p.tbWaitPhysProc, k);
         }},
        {{"ombrix_partition_processor_waits_per_second", "Waits of the partition for a physical processor."},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.numWaitPhysProc, k);
         }},
        {{"ombrix_partition_dispatches_per_second", "Dispatches of the partition's virtual processors, by placement."},
         "placement=\"home_processor\"",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.homeProc, k);
         }},
        {{"ombrix_partition_dispatches_per_second", ""},
         "placement=\"home_primary_domain\"",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.homePrimAff, k);
         }},
        {{"ombrix_partition_dispatches_per_second", ""},
         "placement=\"home_secondary_domain\"",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.homeSecAff, k);
         }},
        {{"ombrix_partition_dispatches_per_second", ""},
         "placement=\"remote\"",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.remote, k);
         }},
        {{"ombrix_partition_dispatches_per_second", ""},
         "placement=\"donate\"",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.donate, k);
         }},
        {{"ombrix_partition_instructions_per_second", "Instructions the partition completed."},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.instructions, k);
         }},
        {{"ombrix_partition_cycles_per_second", "Instruction cycles the partition counted."},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return perSecond(p.cycles, k);
         }},
    })};

}  // namespace ombrix::exporter
