#include "client/record_output.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <type_traits>

#include "client/decode_partition.h"
#include "client/decode_registry.h"
#include "client/decode_samplers.h"
#include "client/decode_system.h"

namespace ombrix::query {
namespace {

using client::Computed;
using client::Connection;
using client::Field;
using client::Format;
using client::Gap;
using client::List;
using client::SortKey;
using nlohmann::json;

// The view of the command being printed; tables printed outside
// runRecordCommand keep every row in the record's order.
const TableView kWholeTable{};
const TableView* gView = &kWholeTable;

// The value of a Field or a Computed element.
template <typename Host, typename T, typename Wire, typename W>
const T& valueOf(const Field<Host, T, Wire, W>& f, const Host& host) {
  return host.*f.host;
}
template <typename Fn, typename Host>
auto valueOf(const Computed<Fn>& f, const Host& host) {
  return f.value(host);
}

template <typename Element>
Format formatOf(const Element& f) {
  if constexpr (requires { f.format; }) {
    return f.format;
  } else {
    return Format::kDecimal;
  }
}

// JSON: each value under its key, each list as an array of objects.
template <typename Fields, typename Host>
json toJson(const Fields& fields, const Host& host);

template <typename Element, typename Host>
void addJson(json& j, const Element& f, const Host& host) {
  if (f.key != nullptr) j[json::json_pointer(std::string("/") + f.key)] = valueOf(f, host);
}
template <typename Host, typename Entry, typename Fields>
void addJson(json& j, const List<Host, Entry, Fields>& f, const Host& host) {
  json entries = json::array();
  for (const Entry& e : host.*f.entries) entries.push_back(toJson(*f.fields, e));
  j[f.key] = entries;
}
template <typename Host>
void addJson(json&, const Gap&, const Host&) {}
template <typename Host>
void addJson(json&, const SortKey&, const Host&) {}

template <typename Fields, typename Host>
json toJson(const Fields& fields, const Host& host) {
  json j = json::object();
  std::apply([&](const auto&... f) { (addJson(j, f, host), ...); }, fields);
  return j;
}

template <const auto& fields, typename Host>
json jsonOf(const Host& host) {
  return toJson(fields, host);
}

// Tables: every column is a blank and its heading or value in its width; a
// line starts with one blank more.
const char* text(const char* s) { return s; }
const char* text(const std::string& s) { return s.c_str(); }

template <typename T>
void printValue(int width, const T& value, Format format) {
  if constexpr (std::is_floating_point_v<T>) {
    std::printf(" %*.2f", width, static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_unsigned_v<T>);
    std::printf(format == Format::kHex ? " %0*llX" : " %*llu", width, static_cast<unsigned long long>(value));
  } else {
    std::printf(" %*s", width, text(value));
  }
}

template <typename Element>
void printHeading(const Element& f) {
  if (f.heading != nullptr) std::printf(" %*s", f.width, f.heading);
}
template <typename Host, typename Entry, typename Fields>
void printHeading(const List<Host, Entry, Fields>&) {}
void printHeading(const Gap& g) { std::printf("%*s", g.width, ""); }

template <typename Element, typename Host>
void printCell(const Element& f, const Host& host) {
  if (f.heading != nullptr) printValue(f.width, valueOf(f, host), formatOf(f));
}
template <typename Host, typename Entry, typename Fields>
void printCell(const List<Host, Entry, Fields>&, const Host&) {}
template <typename Host>
void printCell(const Gap& g, const Host&) {
  printHeading(g);
}
void printHeading(const SortKey&) {}
template <typename Host>
void printCell(const SortKey&, const Host&) {}

// A record's own fields, one "  label   value" line each.
template <typename Element, typename Host>
void printRow(const Element& f, const Host& host) {
  if (f.heading == nullptr) return;
  std::printf("  %-22s", f.heading);
  printValue(0, valueOf(f, host), formatOf(f));
  std::printf("\n");
}
template <typename Host, typename Entry, typename Fields>
void printRow(const List<Host, Entry, Fields>&, const Host&) {}
template <typename Host>
void printRow(const SortKey&, const Host&) {}

template <typename Fields>
void printHeadings(const Fields& fields) {
  std::apply([](const auto&... f) { (printHeading(f), ...); }, fields);
}

template <typename Fields, typename Host>
void printCells(const Fields& fields, const Host& host) {
  std::apply([&](const auto&... f) { (printCell(f, host), ...); }, fields);
}

template <typename Fields, typename Host>
void printRows(const Fields& fields, const Host& host) {
  std::apply([&](const auto&... f) { (printRow(f, host), ...); }, fields);
}

template <typename Element>
std::string sortKeyOf(const Element&, const std::string& found) {
  return found;
}
std::string sortKeyOf(const SortKey& k, const std::string&) { return k.key; }

// The column to sort by: the view's, else with --top the table's own.
template <typename Fields>
std::string sortColumn(const Fields& fields) {
  if (!gView->sortKey.empty()) return gView->sortKey;
  std::string key;
  if (gView->top != 0) {
    std::apply([&](const auto&... f) { ((key = sortKeyOf(f, key)), ...); }, fields);
  }
  return key;
}

// An entry's value in the column `key`: numbers first, busiest first, then
// texts in order. False when the table has no such column.
struct SortValue {
  double number = 0;
  std::string text;
  bool operator<(const SortValue& o) const { return number != o.number ? number > o.number : text < o.text; }
};
template <typename Element, typename Entry>
bool sortValueOf(const Element& f, const Entry& e, const std::string& key, SortValue& v) {
  if constexpr (requires { f.key; f.heading; }) {
    if (f.key == nullptr || key != f.key) return false;
    const auto& value = valueOf(f, e);
    if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(value)>>) {
      v.number = static_cast<double>(value);
    } else {
      v.text = text(value);
    }
    return true;
  } else {
    return false;
  }
}

// The rows a table shows, in the view's order.
template <typename Fields, typename Entry>
std::vector<const Entry*> shownRows(const Fields& fields, const std::vector<Entry>& entries) {
  std::vector<const Entry*> rows;
  for (const Entry& e : entries) rows.push_back(&e);
  const std::string key = sortColumn(fields);
  if (!key.empty() && !entries.empty()) {
    std::vector<SortValue> values(entries.size());
    bool found = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::apply([&](const auto&... f) { found = (sortValueOf(f, entries[i], key, values[i]) || ...); }, fields);
    }
    if (found) {
      std::vector<std::size_t> order(entries.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
      for (std::size_t i = 0; i < order.size(); ++i) rows[i] = &entries[order[i]];
    } else {
      std::fprintf(stderr, "morvek-query: this table has no column %s; its rows stay in the agent's order\n",
                   key.c_str());
    }
  }
  if (gView->top != 0 && rows.size() > gView->top) rows.resize(gView->top);
  return rows;
}

// The line after a table cut by --top.
void printCut(std::size_t shown, std::size_t all) {
  if (shown < all) std::printf(" (%zu of %zu rows)\n", shown, all);
}

template <typename Fields, typename Entry>
void printTable(const Fields& fields, const std::vector<Entry>& entries) {
  std::printf(" ");
  printHeadings(fields);
  std::printf("\n");
  const std::vector<const Entry*> rows = shownRows(fields, entries);
  for (const Entry* e : rows) {
    std::printf(" ");
    printCells(fields, *e);
    std::printf("\n");
  }
  printCut(rows.size(), entries.size());
}

unsigned long long u(std::uint64_t v) { return v; }

void printAgentInfo(const client::AgentInfo& i) {
  std::printf("Agent information\n");
  printRows(client::kAgentInfoFields, i);
}

void printSysInfo(const client::SysInfo& s) {
  std::printf("System information\n");
  printRows(client::kSysInfoFields, s);
  std::printf("Chips (link ends: a b c nodes, w x y z chips; attached buses)\n");
  printTable(client::kSysChipFields, s.chips);
  std::printf("Cores\n");
  printTable(client::kSysCoreFields, s.cores);
}

void printHvmem(const client::Hvmem& h) {
  std::printf("Affinity domains\n");
  printTable(client::kHvmemDomainFields, h.domains);
  std::printf("Partition placement\n");
  printTable(client::kHvmemLparFields, h.lpars);
}

// One line per virtual processor, after its partition's columns.
void printVirtProcInfo(const client::VirtProcInfo& v) {
  std::printf("Virtual processors\n ");
  printHeadings(client::kVirtProcLparFields);
  printHeadings(client::kVirtProcFields);
  std::printf("\n");
  for (const client::VirtProcLpar& l : v.lpars) {
    for (const client::VirtProc& p : l.virtProcs) {
      std::printf(" ");
      printCells(client::kVirtProcLparFields, l);
      printCells(client::kVirtProcFields, p);
      std::printf("\n");
    }
  }
}

void printHpmc(const client::HpmcSample& s) {
  std::printf("Core counters: %zu cores, timestamp %llu\n", s.cores.size(), u(s.timestamp));
  printTable(client::kHpmcCoreFields, s.cores);
}

// The table adds each core's busy share of the sample's timebase.
void printDpurr(const client::DpurrSample& s) {
  std::printf("Dedicated processor cycles: %zu cores over %llu ticks, at %llu\n", s.cores.size(), u(s.tbdelta),
              u(s.timestamp));
  std::printf(" ");
  printHeadings(client::kDpurrCoreFields);
  std::printf(" %8s\n", "busy%");
  const std::vector<const client::DpurrCore*> rows = shownRows(client::kDpurrCoreFields, s.cores);
  for (const client::DpurrCore* c : rows) {
    const double busy = s.tbdelta != 0 ? 100.0 * static_cast<double>(c->cycles) / static_cast<double>(s.tbdelta) : 0;
    std::printf(" ");
    printCells(client::kDpurrCoreFields, *c);
    std::printf(" %8.2f\n", busy);
  }
  printCut(rows.size(), s.cores.size());
}

void printBuz(const client::BuzSample& s) {
  std::printf("Bus utilisation: %zu chips, timestamp %llu (percent busy; GX bandwidth in MB/s)\n", s.chips.size(),
              u(s.timestamp));
  printTable(client::kBuzChipFields, s.chips);
}

void printEcapp(const client::EcappSample& s) {
  std::printf("Entitled capacity: %zu partitions, %% of the elapsed time, at %llu\n", s.partitions.size(),
              u(s.timestamp));
  printTable(client::kEcappPartitionFields, s.partitions);
}

void printPartMetrics(const client::PartMetricsSample& s) {
  std::printf("Partition metrics: %zu partitions, counts of one interval, at %llu\n", s.partitions.size(),
              u(s.timestamp));
  printTable(client::kPartMetricsPartitionFields, s.partitions);
}

void printLparList(const client::LparList& l) {
  std::printf("Partition list: %zu partitions\n", l.partitions.size());
  printTable(client::kLparEntryFields, l.partitions);
}

void printLparStat(const client::LparStat& l) {
  std::printf("Partition configuration\n");
  printRows(client::kLparStatFields, l);
}

void printVmStat(const client::VmStat& v) {
  if (v.length == 0) {
    std::printf("Processor time: no sample yet\n");
    return;
  }
  std::printf("Processor time: timestamp %llu (percent of the elapsed time)\n", u(v.timestamp));
  printTable(client::kVmStatFields, std::vector<client::VmStat>{v});
}

void printIostat(const client::IostatSample& s) {
  std::printf("Disks: %zu, timestamp %llu\n", s.disks.size(), u(s.timestamp));
  printTable(client::kIostatDiskFields, s.disks);
}

void printEntstat(const client::EntstatSample& s) {
  std::printf("Ethernet interfaces: %zu, timestamp %llu (bytes over the last period)\n", s.interfaces.size(),
              u(s.timestamp));
  printTable(client::kEntstatInterfaceFields, s.interfaces);
}

// One line per group: its name, then its counts in its events' order.
void printTcount(const client::TcountSample& s) {
  std::printf("Counter groups: %zu, timestamp %llu\n ", s.groups.size(), u(s.timestamp));
  printHeadings(client::kTcountGroupFields);
  std::printf(" counts\n");
  for (const client::TcountGroup& g : s.groups) {
    std::printf(" ");
    printCells(client::kTcountGroupFields, g);
    for (const client::TcountCounter& c : g.counters) printCells(client::kTcountCounterFields, c);
    std::printf("\n");
  }
}

// How morvek-query shows the answer to one record command.
template <typename Record>
struct RecordOutput {
  using Type = Record;
  std::uint32_t command;
  const char* key;  // of the record in the command's JSON result
  bool sampled;     // a sampler's record: rc -30 means no sample yet
  void (*print)(const Record&);
  json (*toJson)(const Record&);
};

constexpr RecordOutput<client::AgentInfo> kAgentInfo{kCmdKivraInfo, "info", false, printAgentInfo,
                                                     jsonOf<client::kAgentInfoFields>};
constexpr RecordOutput<client::SysInfo> kSysInfo{kCmdSysInfo, "record", false, printSysInfo,
                                                 jsonOf<client::kSysInfoFields>};
constexpr RecordOutput<client::Hvmem> kHvmem{kCmdSysHvMem, "record", false, printHvmem, jsonOf<client::kHvmemFields>};
constexpr RecordOutput<client::VirtProcInfo> kVirtProcInfo{kCmdSysVirtProcInfo, "record", false, printVirtProcInfo,
                                                           jsonOf<client::kVirtProcInfoFields>};
constexpr RecordOutput<client::HpmcSample> kHpmc{kCmdSysHpmc0, "hpmc", true, printHpmc, jsonOf<client::kHpmcFields>};
constexpr RecordOutput<client::DpurrSample> kDpurr{kCmdSysDpurr, "dpurr", true, printDpurr,
                                                   jsonOf<client::kDpurrFields>};
constexpr RecordOutput<client::BuzSample> kBuz{kCmdSysBuz, "buz", true, printBuz, jsonOf<client::kBuzFields>};
constexpr RecordOutput<client::EcappSample> kEcapp{kCmdSysEcapp, "ecapp", true, printEcapp,
                                                   jsonOf<client::kEcappFields>};
constexpr RecordOutput<client::LparList> kLparList{kCmdSysLparList, "lparlist", false, printLparList,
                                                   jsonOf<client::kLparListFields>};
constexpr RecordOutput<client::PartMetricsSample> kPartMetrics{kCmdSysPartMetrics, "partmetrics", true,
                                                               printPartMetrics, jsonOf<client::kPartMetricsFields>};
constexpr RecordOutput<client::LparStat> kLparStat{kCmdPartLparStat, "lparstat", false, printLparStat,
                                                   jsonOf<client::kLparStatFields>};
constexpr RecordOutput<client::VmStat> kVmStat{kCmdPartVmstat, "vmstat", true, printVmStat,
                                               jsonOf<client::kVmStatFields>};
constexpr RecordOutput<client::IostatSample> kIostat{kCmdPartIostat, "iostat", true, printIostat,
                                                     jsonOf<client::kIostatFields>};
constexpr RecordOutput<client::EntstatSample> kEntstat{kCmdPartEntstat, "entstat", true, printEntstat,
                                                       jsonOf<client::kEntstatFields>};
constexpr RecordOutput<client::TcountSample> kTcount{kCmdPartTcount, "tcount", true, printTcount,
                                                     jsonOf<client::kTcountFields>};

template <typename Record>
void show(const RecordOutput<Record>& output, std::int32_t rc, const Record& record, bool asJson, json& results) {
  if (asJson) {
    json r = {{"command", output.command}, {"rc", rc}};
    if (rc == 0) r[output.key] = output.toJson(record);
    results.push_back(r);
  } else if (rc == 0) {
    output.print(record);
  } else if (output.sampled && rc == kRcNoDataYet) {
    std::printf("Command %u: no sample yet (rc %d)\n", output.command, rc);
  } else if (rc == kRcCountersInUse) {
    std::printf("Command %u: the counters are in use (rc %d)\n", output.command, rc);
  } else {
    std::printf("Command %u: rc %d\n", output.command, rc);
  }
}

// The data commands have no client type; only command 20 sends one.
template <const auto& output, auto query>
int run(Connection& c, std::uint32_t, bool asJson, std::int32_t& rc, json& results, std::string& error) {
  typename std::remove_cvref_t<decltype(output)>::Type record;
  if (const int code = query(c, rc, record, error); code != 0) return code;
  show(output, rc, record, asJson, results);
  return 0;
}

int runAgentInfo(Connection& c, std::uint32_t clientType, bool asJson, std::int32_t& rc, json& results,
                 std::string& error) {
  client::AgentInfo info;
  if (const int code = client::queryAgentInfo(c, clientType, rc, info, error); code != 0) return code;
  show(kAgentInfo, rc, info, asJson, results);
  return 0;
}

struct RecordCommand {
  const char* name;
  int (*run)(Connection& c, std::uint32_t clientType, bool asJson, std::int32_t& rc, json& results,
             std::string& error);
};

constexpr RecordCommand kCommands[] = {
    {"info", runAgentInfo},
    {"sysinfo", run<kSysInfo, client::querySysInfo>},
    {"hpmc", run<kHpmc, client::queryHpmc>},
    {"dpurr", run<kDpurr, client::queryDpurr>},
    {"buz", run<kBuz, client::queryBuz>},
    {"ecapp", run<kEcapp, client::queryEcapp>},
    {"hvmem", run<kHvmem, client::queryHvmem>},
    {"virtprocinfo", run<kVirtProcInfo, client::queryVirtProcInfo>},
    {"partmetrics", run<kPartMetrics, client::queryPartMetrics>},
    {"lparstat", run<kLparStat, client::queryLparStat>},
    {"tcount", run<kTcount, client::queryTcount>},
    {"entstat", run<kEntstat, client::queryEntstat>},
    {"iostat", run<kIostat, client::queryIostat>},
    {"vmstat", run<kVmStat, client::queryVmStat>},
};

const RecordCommand* find(const std::string& name) {
  for (const RecordCommand& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace

int runLparList(Connection& c, bool asJson, bool showKeys, json& results, std::string& error) {
  client::LparList list;
  std::int32_t rc = 0;
  if (const int code = client::queryLparList(c, rc, list, error); code != 0) return code;
  show(kLparList, rc, list, asJson, results);
  if (asJson && showKeys && rc == 0) {
    json& partitions = results.back()[kLparList.key]["partitions"];
    for (std::size_t i = 0; i < list.partitions.size(); ++i) {
      partitions[i]["key"] = client::keyHex(list.partitions[i].key);
    }
  }
  return 0;
}

bool isRecordCommand(const std::string& name) { return find(name) != nullptr; }

int runRecordCommand(Connection& c, const std::string& name, std::uint32_t clientType, bool asJson,
                     const TableView& view, std::int32_t& rc, json& results, std::string& error) {
  gView = &view;
  const int code = find(name)->run(c, clientType, asJson, rc, results, error);
  gView = &kWholeTable;
  return code;
}

}  // namespace ombrix::query
