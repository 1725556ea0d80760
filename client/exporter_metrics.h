// morvek-exporter's metrics: the agent's records as Prometheus metrics and
// the text format that Prometheus scrapes.
//
// Every record is one table entry (RecordMetrics): how to ask for it, its
// sample timestamp, its entries with their labels, and the metrics of each
// entry. The agent's records carry the differences and percentages of one
// sampling interval, never running totals; the exporter reads every sample
// and adds each interval's figure into a counter (MetricType::kCounter:
// the metric's value is the interval's increment), so that rate() over
// any scrape interval is right. What is a level (a frequency, an
// entitlement, a configuration) stays a gauge with its unit in its name.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/decode_partition.h"
#include "client/decode_registry.h"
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

// `name="value"`, the value escaped for the text format. A value that is
// not UTF-8 (an agent's text is bytes of no declared encoding) has each
// byte that does not belong to a valid sequence replaced by U+FFFD.
std::string label(const char* name, std::string_view value);
std::string label(const char* name, std::uint64_t value);

// Adds a sample of metric m with the labels (the text between the braces,
// empty for none); a NaN value (a rate without its divisor) is left out.
void expositionAdd(Exposition& e, const MetricInfo& m, const std::string& labels, double value);
// Appends the samples of `from` to their families in `into`.
void expositionMerge(Exposition& into, const Exposition& from);
// The text format: HELP and TYPE, then the family's samples.
std::string expositionText(const Exposition& e);

// Running totals, series by series in the order first added.
struct CounterSeries {
  MetricInfo info;
  std::string labels;
  double value = 0;
};
struct Counters {
  std::vector<CounterSeries> series;
  std::unordered_map<std::string, std::size_t> index;  // name{labels -> series
};
// Adds an increment to a series (made at 0 when new); a negative or NaN
// increment adds nothing, so that a counter never goes back.
void countersAdd(Counters& c, const MetricInfo& m, const std::string& labels, double increment);
void countersExpose(const Counters& c, Exposition& out);

// The exporter's own figures: ombrix_exporter_build_info and the process_*
// metrics of the running process, from /proc/self.
void addProcessMetrics(Exposition& out);

// What a value may need besides its record: the agent's timebase (command
// 20) and the length of the interval the sample stands for.
struct AgentClock {
  double timebaseHz = 0;
  double sampleSeconds = 0;
};

inline double ratio(double part, double whole) { return whole != 0 ? part / whole : NAN; }
// Timebase ticks, in seconds.
inline double tickSeconds(std::uint64_t ticks, const AgentClock& k) {
  return ratio(static_cast<double>(ticks), k.timebaseHz);
}
// A percentage of the interval (100 = one processor, or the whole
// resource, for all of it), in seconds of it.
inline double percentSeconds(double percent, const AgentClock& k) { return percent / 100.0 * k.sampleSeconds; }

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
  const char* record;  // its label in the record's own metrics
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
// `base` (the agent's label text), the entry and the metric's own labels:
// the gauges to `gauges`, the interval's increments to `counters`.
template <typename Table>
void addRecordMetrics(const Table& table, const typename Table::RecordType& record, const std::string& base,
                      const AgentClock& clock, Exposition& gauges, Counters& counters) {
  for (const auto& entry : table.entries(record)) {
    const std::string entryLabels = table.labels(entry);
    const std::string labels = entryLabels.empty() ? base : base + "," + entryLabels;
    for (const auto& m : table.metrics) {
      const std::string all = *m.labels == '\0' ? labels : labels + "," + m.labels;
      const double value = m.value(record, entry, clock);
      if (m.info.type == MetricType::kCounter) {
        countersAdd(counters, m.info, all, value);
      } else {
        expositionAdd(gauges, m.info, all, value);
      }
    }
  }
}

// Command 203's counts, one counter per group and event (the event's
// place in its group: the record names no events).
inline constexpr MetricInfo kGroupEvents{
    "ombrix_group_events_total", "Events the partition's counter group counted, by its place in the group.",
    MetricType::kCounter};
void addTcountMetrics(const client::TcountSample& sample, const std::string& base, Counters& counters);

template <typename Record>
std::span<const Record> itself(const Record& r) {
  return {&r, 1};
}
template <typename Record>
std::string noLabels(const Record&) {
  return {};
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

// Command 23: per core, over each sample interval.
inline constexpr RecordMetrics kHpmcMetrics{
    "hpmc",
    client::queryHpmc,
    &client::HpmcSample::timestamp,
    [](const client::HpmcSample& s) { return std::span<const client::HpmcCore>(s.cores); },
    [](const client::HpmcCore& c) { return label("core", c.coreid); },
    std::to_array<EntryMetric<client::HpmcSample, client::HpmcCore>>({
        {{"ombrix_core_busy_seconds_total", "Time the core's processor utilisation counter ran.", MetricType::kCounter},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock& k) {
           return tickSeconds(c.hpmc1, k);
         }},
        {{"ombrix_core_instructions_total", "Instructions the core completed.", MetricType::kCounter},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock&) {
           return static_cast<double>(c.instr);
         }},
        {{"ombrix_core_cycles_total", "Cycles the core ran.", MetricType::kCounter},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock&) {
           return static_cast<double>(c.cycles);
         }},
        {{"ombrix_core_frequency_hertz", "Current clock frequency of the core."},
         "",
         [](const client::HpmcSample&, const client::HpmcCore& c, const AgentClock&) { return c.freq * 1e6; }},
    })};

// Command 24: the time the partition on each dedicated core ran.
inline constexpr RecordMetrics kDpurrMetrics{
    "dpurr",
    client::queryDpurr,
    &client::DpurrSample::timestamp,
    [](const client::DpurrSample& s) { return std::span<const client::DpurrCore>(s.cores); },
    [](const client::DpurrCore& c) { return label("core", c.coreId); },
    std::to_array<EntryMetric<client::DpurrSample, client::DpurrCore>>({
        {{"ombrix_core_partition_busy_seconds_total", "Time the partition on the dedicated core ran.",
          MetricType::kCounter},
         "",
         [](const client::DpurrSample&, const client::DpurrCore& c, const AgentClock& k) {
           return tickSeconds(c.cycles, k);
         }},
    })};

// Command 25: per chip, how long its links and controllers were busy
// (Marlo and Marlo+ machines).
#define OMBRIX_BUSY(name, labels, field)                                              \
  {                                                                                   \
    {name, "", MetricType::kCounter}, labels,                                         \
        [](const client::BuzSample&, const client::BuzChip& c, const AgentClock& k) { \
          return percentSeconds(c.field, k);                                          \
        }                                                                             \
  }
inline constexpr RecordMetrics kBuzMetrics{
    "buz",
    client::queryBuz,
    &client::BuzSample::timestamp,
    [](const client::BuzSample& s) { return std::span<const client::BuzChip>(s.chips); },
    [](const client::BuzChip& c) { return label("chip", c.chipId); },
    std::to_array<EntryMetric<client::BuzSample, client::BuzChip>>({
        {{"ombrix_chip_link_busy_seconds_total", "Time the chip's fabric link was busy.", MetricType::kCounter},
         "link=\"A\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock& k) {
           return percentSeconds(c.linkA, k);
         }},
        OMBRIX_BUSY("ombrix_chip_link_busy_seconds_total", "link=\"B\"", linkB),
        OMBRIX_BUSY("ombrix_chip_link_busy_seconds_total", "link=\"C\"", linkC),
        OMBRIX_BUSY("ombrix_chip_link_busy_seconds_total", "link=\"W\"", linkW),
        OMBRIX_BUSY("ombrix_chip_link_busy_seconds_total", "link=\"X\"", linkX),
        OMBRIX_BUSY("ombrix_chip_link_busy_seconds_total", "link=\"Y\"", linkY),
        OMBRIX_BUSY("ombrix_chip_link_busy_seconds_total", "link=\"Z\"", linkZ),
        {{"ombrix_chip_io_busy_seconds_total", "Time the chip's I/O (GX) bus controller was busy, by direction.",
          MetricType::kCounter},
         "controller=\"GX0\",direction=\"in\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock& k) {
           return percentSeconds(c.gxIn0, k);
         }},
        OMBRIX_BUSY("ombrix_chip_io_busy_seconds_total", "controller=\"GX1\",direction=\"in\"", gxIn1),
        OMBRIX_BUSY("ombrix_chip_io_busy_seconds_total", "controller=\"GX0\",direction=\"out\"", gxOut0),
        OMBRIX_BUSY("ombrix_chip_io_busy_seconds_total", "controller=\"GX1\",direction=\"out\"", gxOut1),
        {{"ombrix_chip_memory_controller_busy_seconds_total", "Time the chip's memory controller was busy.",
          MetricType::kCounter},
         "controller=\"MC0\"",
         [](const client::BuzSample&, const client::BuzChip& c, const AgentClock& k) {
           return percentSeconds(c.mc0, k);
         }},
        OMBRIX_BUSY("ombrix_chip_memory_controller_busy_seconds_total", "controller=\"MC1\"", mc1),
    })};
#undef OMBRIX_BUSY

// Command 205: per disk; KB/s over the interval.
inline constexpr RecordMetrics kIostatMetrics{
    "iostat",
    client::queryIostat,
    &client::IostatSample::timestamp,
    [](const client::IostatSample& s) { return std::span<const client::IostatDisk>(s.disks); },
    [](const client::IostatDisk& d) { return label("disk", d.name); },
    std::to_array<EntryMetric<client::IostatSample, client::IostatDisk>>({
        {{"ombrix_disk_bytes_total", "Bytes the disk read and wrote.", MetricType::kCounter},
         "",
         [](const client::IostatSample&, const client::IostatDisk& d, const AgentClock& k) {
           return static_cast<double>(d.kbps) * 1024.0 * k.sampleSeconds;
         }},
    })};

// Command 204: per Ethernet interface, the bytes of the interval.
inline constexpr RecordMetrics kEntstatMetrics{
    "entstat",
    client::queryEntstat,
    &client::EntstatSample::timestamp,
    [](const client::EntstatSample& s) { return std::span<const client::EntstatInterface>(s.interfaces); },
    [](const client::EntstatInterface& i) { return label("interface", i.name); },
    std::to_array<EntryMetric<client::EntstatSample, client::EntstatInterface>>({
        {{"ombrix_interface_receive_bytes_total", "Bytes the interface received.", MetricType::kCounter},
         "",
         [](const client::EntstatSample&, const client::EntstatInterface& i, const AgentClock&) {
           return static_cast<double>(i.received);
         }},
        {{"ombrix_interface_transmit_bytes_total", "Bytes the interface sent.", MetricType::kCounter},
         "",
         [](const client::EntstatSample&, const client::EntstatInterface& i, const AgentClock&) {
           return static_cast<double>(i.sent);
         }},
    })};

// The processor time of a partition: percentages of the interval, 100 =
// one processor's worth (command 26 per partition, 206 for the agent's
// own).
inline constexpr MetricInfo kEntitledSeconds{"ombrix_partition_entitled_processor_seconds_total",
                                             "Processor time the partition was entitled to.", MetricType::kCounter};
inline constexpr MetricInfo kCappedSeconds{"ombrix_partition_capped_processor_seconds_total",
                                           "Processor time the partition used within its entitlement.",
                                           MetricType::kCounter};
inline constexpr MetricInfo kUncappedSeconds{"ombrix_partition_uncapped_processor_seconds_total",
                                             "Processor time the partition used beyond its entitlement.",
                                             MetricType::kCounter};
inline constexpr MetricInfo kDonatedSeconds{"ombrix_partition_donated_processor_seconds_total",
                                            "Processor time the partition donated.", MetricType::kCounter};
inline constexpr MetricInfo kIdleSeconds{"ombrix_partition_idle_processor_seconds_total",
                                         "Entitled processor time the partition left idle.", MetricType::kCounter};
inline constexpr MetricInfo kEntitlement{"ombrix_partition_entitlement_processors",
                                         "Processors the partition is entitled to."};

// Command 26: every partition of the machine.
inline constexpr RecordMetrics kEcappMetrics{
    "ecapp",
    client::queryEcapp,
    &client::EcappSample::timestamp,
    [](const client::EcappSample& s) { return std::span<const client::EcappPartition>(s.partitions); },
    [](const client::EcappPartition& p) { return label("partition", p.partitionId); },
    std::to_array<EntryMetric<client::EcappSample, client::EcappPartition>>({
        {kEntitledSeconds, "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock& k) {
           return percentSeconds(p.entitled, k);
         }},
        {kCappedSeconds, "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock& k) {
           return percentSeconds(p.capped, k);
         }},
        {kUncappedSeconds, "",
         [](const client::EcappSample&, const client::EcappPartition& p, const AgentClock& k) {
           return percentSeconds(p.uncapped, k);
         }},
        {kDonatedSeconds, "",
         [](const client::EcappSample&, const client::EcappPartition& p,
            const AgentClock& k) { return percentSeconds(p.donated, k); }},
        {kIdleSeconds, "",
         [](const client::EcappSample&, const client::EcappPartition& p,
            const AgentClock& k) { return percentSeconds(p.idle, k); }},
        {kEntitlement, "",
         [](const client::EcappSample&, const client::EcappPartition& p,
            const AgentClock&) { return p.entitled / 100.0; }},
    })};

// Command 206: the partition agent's own partition (its id is the
// caller's label).
inline constexpr RecordMetrics kVmStatMetrics{
    "vmstat",
    client::queryVmStat,
    &client::VmStat::timestamp,
    itself<client::VmStat>,
    noLabels<client::VmStat>,
    std::to_array<EntryMetric<client::VmStat, client::VmStat>>({
        {kEntitledSeconds, "",
         [](const client::VmStat& v, const client::VmStat&, const AgentClock& k) {
           return percentSeconds(v.entitled, k);
         }},
        {kCappedSeconds, "",
         [](const client::VmStat& v, const client::VmStat&, const AgentClock& k) {
           return percentSeconds(v.capped, k);
         }},
        {kUncappedSeconds, "",
         [](const client::VmStat& v, const client::VmStat&, const AgentClock& k) {
           return percentSeconds(v.uncapped, k);
         }},
        {kDonatedSeconds, "",
         [](const client::VmStat& v, const client::VmStat&,
            const AgentClock& k) { return percentSeconds(v.donated, k); }},
        {kIdleSeconds, "",
         [](const client::VmStat& v, const client::VmStat&, const AgentClock& k) { return percentSeconds(v.idle, k); }},
    })};

// Command 202: the partition agent's configuration.
inline constexpr RecordMetrics kLparStatMetrics{
    "lparstat",
    client::queryLparStat,
    nullptr,
    itself<client::LparStat>,
    [](const client::LparStat& l) { return label("partition", l.partNum); },
    std::to_array<EntryMetric<client::LparStat, client::LparStat>>({
        {kEntitlement, "",
         [](const client::LparStat& l, const client::LparStat&, const AgentClock&) { return l.entCap / 100.0; }},
        {{"ombrix_partition_pool_processors", "Active processors in the partition's shared processor pool."},
         "",
         [](const client::LparStat& l, const client::LparStat&, const AgentClock&) {
           return static_cast<double>(l.poolActCpus);
         }},
    })};
// ombrix_partition_config_info: the partition's name, processors (shared
// or dedicated) and capping as labels.
void addLparConfigInfo(const client::LparStat& l, const std::string& base, Exposition& gauges);

// Command 29: the partitions registered with a system-level agent; never
// their keys.
inline constexpr RecordMetrics kLparListMetrics{
    "lparlist",
    client::queryLparList,
    nullptr,
    [](const client::LparList& l) { return std::span<const client::LparEntry>(l.partitions); },
    [](const client::LparEntry& e) { return label("partition", e.partitionId) + "," + label("host", e.hostName); },
    std::to_array<EntryMetric<client::LparList, client::LparEntry>>({
        {{"ombrix_partition_info", "A partition registered with the system-level agent, and its host name."},
         "",
         [](const client::LparList&, const client::LparEntry&, const AgentClock&) { return 1.0; }},
    })};

// Command 33: per partition, the waits, dispatches, instructions and
// cycles of the interval.
#define OMBRIX_COUNT(name, labels, field)                                                                \
  {                                                                                                      \
    {name, "", MetricType::kCounter}, labels,                                                            \
        [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock&) { \
          return static_cast<double>(p.field);                                                           \
        }                                                                                                \
  }
inline constexpr RecordMetrics kPartMetricsMetrics{
    "partmetrics",
    client::queryPartMetrics,
    &client::PartMetricsSample::timestamp,
    [](const client::PartMetricsSample& s) { return std::span<const client::PartMetricsPartition>(s.partitions); },
    [](const client::PartMetricsPartition& p) { return label("partition", p.partitionId); },
    std::to_array<EntryMetric<client::PartMetricsSample, client::PartMetricsPartition>>({
        {{"ombrix_partition_entitlement_wait_seconds_total", "Time the partition waited for its entitlement.",
          MetricType::kCounter},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return tickSeconds(p.tbEntitled, k);
         }},
        {{"ombrix_partition_entitlement_waits_total", "Waits of the partition for its entitlement.",
          MetricType::kCounter},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock&) {
           return static_cast<double>(p.numEntitles);
         }},
        {{"ombrix_partition_processor_wait_seconds_total", "Time the partition waited for a physical processor.",
          MetricType::kCounter},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock& k) {
           return tickSeconds(p.tbWaitPhysProc, k);
         }},
        {{"ombrix_partition_processor_waits_total", "Waits of the partition for a physical processor.",
          MetricType::kCounter},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock&) {
           return static_cast<double>(p.numWaitPhysProc);
         }},
        {{"ombrix_partition_dispatches_total", "Dispatches of the partition's virtual processors, by placement.",
          MetricType::kCounter},
         "placement=\"home_processor\"",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock&) {
           return static_cast<double>(p.homeProc);
         }},
        OMBRIX_COUNT("ombrix_partition_dispatches_total", "placement=\"home_primary_domain\"", homePrimAff),
        OMBRIX_COUNT("ombrix_partition_dispatches_total", "placement=\"home_secondary_domain\"", homeSecAff),
        OMBRIX_COUNT("ombrix_partition_dispatches_total", "placement=\"remote\"", remote),
        OMBRIX_COUNT("ombrix_partition_dispatches_total", "placement=\"donate\"", donate),
        {{"ombrix_partition_instructions_total", "Instructions the partition completed.", MetricType::kCounter},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock&) {
           return static_cast<double>(p.instructions);
         }},
        {{"ombrix_partition_cycles_total", "Instruction cycles the partition counted.", MetricType::kCounter},
         "",
         [](const client::PartMetricsSample&, const client::PartMetricsPartition& p, const AgentClock&) {
           return static_cast<double>(p.cycles);
         }},
    })};
#undef OMBRIX_COUNT

}  // namespace ombrix::exporter
