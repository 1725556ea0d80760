#include "client/record_output.h"

#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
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

// The options of the command being printed; tables printed outside
// runRecordCommand keep every row in the record's order.
const OutputOptions kPlainOutput{};
const OutputOptions* gOutput = &kPlainOutput;

// The place of a text value in a key-value row: the label and its blanks
// come first.
constexpr std::size_t kRowValueWidth = 80 - 25;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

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

// A value element (Field or Computed), as opposed to a list, gap or sort key.
template <typename Element>
concept ValueElement = requires(const Element& f) {
  f.key;
  f.heading;
  f.width;
};

// JSON: each value under its key, each list as an array of objects; an
// absent value is null.
template <typename Fields, typename Host>
json toJson(const Fields& fields, const Host& host);

template <typename T>
json jsonValue(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? json(*value) : json(nullptr);
  } else {
    return value;
  }
}

template <typename Element, typename Host>
void addJson(json& j, const Element& f, const Host& host) {
  if constexpr (ValueElement<Element>) {
    if (f.key != nullptr) j[json::json_pointer(std::string("/") + f.key)] = jsonValue(valueOf(f, host));
  }
}
template <typename Host, typename Entry, typename Fields>
void addJson(json& j, const List<Host, Entry, Fields>& f, const Host& host) {
  json entries = json::array();
  for (const Entry& e : host.*f.entries) entries.push_back(toJson(*f.fields, e));
  j[f.key] = entries;
}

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

// The sample's timebase stamp: the value of the record's "timestamp".
template <typename Fields, typename Host>
std::optional<std::uint64_t> stampOf(const Fields& fields, const Host& host) {
  std::optional<std::uint64_t> stamp;
  const auto look = [&](const auto& f) {
    if constexpr (ValueElement<std::remove_cvref_t<decltype(f)>>) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(valueOf(f, host))>, std::uint64_t>) {
        if (f.key != nullptr && std::string_view(f.key) == "timestamp") stamp = valueOf(f, host);
      }
    }
  };
  std::apply([&](const auto&... f) { (look(f), ...); }, fields);
  return stamp;
}

const char* text(const char* s) { return s; }
const char* text(const std::string& s) { return s.c_str(); }

// Characters of a UTF-8 text (which printable() makes of any).
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(std::string s, int width) {
  const std::size_t w = static_cast<std::size_t>(width < 0 ? -width : width);
  const std::size_t n = codePoints(s);
  if (n >= w) return s;
  return width < 0 ? s + std::string(w - n, ' ') : std::string(w - n, ' ') + s;
}

// A value as a table shows it, in |width| characters (0: as it is).
template <typename T>
std::string cellText(const T& value, Format format, int width) {
  const std::size_t w = static_cast<std::size_t>(width < 0 ? -width : width);
  std::string s;
  if constexpr (IsOptional<T>::value) {
    if (value) return cellText(*value, format, width);
    s = "-";
  } else if constexpr (std::is_floating_point_v<T>) {
    s = fittedNumber(static_cast<double>(value), 2, w != 0 ? w : 64);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_unsigned_v<T>);
    if (format == Format::kHex) {
      char buffer[20];
      std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
      s = std::string(std::max(w, std::strlen(buffer)) - std::strlen(buffer), '0') + buffer;
    } else {
      s = std::to_string(static_cast<unsigned long long>(value));
      if (w != 0 && s.size() > w) s = fittedNumber(static_cast<double>(value), 0, w);
    }
  } else {
    s = w != 0 ? fittedText(text(value), w) : printable(text(value));
  }
  return padded(std::move(s), width);
}

// Tables: every column is a blank and its heading or value in its width; a
// line starts with one blank more.
template <typename Element>
void printHeading(const Element& f) {
  if constexpr (ValueElement<Element>) {
    if (f.heading != nullptr) std::printf(" %s", padded(f.heading, f.width).c_str());
  } else if constexpr (std::is_same_v<Element, Gap>) {
    std::printf("%*s", f.width, "");
  }
}

template <typename Element, typename Host>
void printCell(const Element& f, const Host& host) {
  if constexpr (ValueElement<Element>) {
    if (f.heading != nullptr) std::printf(" %s", cellText(valueOf(f, host), formatOf(f), f.width).c_str());
  } else if constexpr (std::is_same_v<Element, Gap>) {
    printHeading(f);
  }
}

// A record's own fields, one "  label   value" line each.
template <typename Element, typename Host>
void printRow(const Element& f, const Host& host) {
  if constexpr (ValueElement<Element>) {
    if (f.heading == nullptr) return;
    // Texts are cut to the line; numbers show whole.
    using T = std::remove_cvref_t<decltype(valueOf(f, host))>;
    constexpr bool kText = !std::is_arithmetic_v<T> && !IsOptional<T>::value;
    std::string value = cellText(valueOf(f, host), formatOf(f), kText ? -static_cast<int>(kRowValueWidth) : 0);
    value.erase(value.find_last_not_of(' ') + 1);
    std::printf("  %-22s %s\n", f.heading, value.c_str());
  }
}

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
  const TableView& view = gOutput->view;
  if (!view.sortKey.empty()) return view.sortKey;
  std::string key;
  if (view.top != 0) {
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
  if constexpr (ValueElement<Element>) {
    if (f.key == nullptr || key != f.key) return false;
    const auto& value = valueOf(f, e);
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_arithmetic_v<T>) {
      v.number = static_cast<double>(value);
    } else if constexpr (!IsOptional<T>::value) {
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
  const std::size_t top = gOutput->view.top;
  if (top != 0 && rows.size() > top) rows.resize(top);
  return rows;
}

// The line after a table cut by --top.
void printCut(std::size_t shown, std::size_t all) {
  if (shown < all) std::printf(" (%zu of %zu rows)\n", shown, all);
}

// "at 2026-12-17 08:15:02", or the stamp in ticks where the agent's clock is
// not known.
std::string sampleTime(std::uint64_t stamp) {
  if (!gOutput->clock.known()) return "at timebase " + std::to_string(stamp);
  return "at " + localTime(gOutput->clock.seconds(stamp), TimeForm::kDateTime);
}

// With --watch every row of a sample starts with its time.
constexpr int kRowTimeWidth = 8;
bool rowTimes(const std::uint64_t* stamp) {
  return stamp != nullptr && gOutput->rowTimes && gOutput->clock.known();
}
void printTimeHeading(const std::uint64_t* stamp) {
  if (rowTimes(stamp)) std::printf(" %s", padded("time", -kRowTimeWidth).c_str());
}
void printRowTime(const std::uint64_t* stamp) {
  if (rowTimes(stamp)) std::printf(" %s", localTime(gOutput->clock.seconds(*stamp), TimeForm::kTime).c_str());
}

template <typename Fields, typename Entry>
void printTable(const Fields& fields, const std::vector<Entry>& entries, const std::uint64_t* stamp = nullptr) {
  std::printf(" ");
  printTimeHeading(stamp);
  printHeadings(fields);
  std::printf("\n");
  const std::vector<const Entry*> rows = shownRows(fields, entries);
  for (const Entry* e : rows) {
    std::printf(" ");
    printRowTime(stamp);
    printCells(fields, *e);
    std::printf("\n");
  }
  printCut(rows.size(), entries.size());
}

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
  std::printf("Core counters: %zu cores %s\n", s.cores.size(), sampleTime(s.timestamp).c_str());
  printTable(client::kHpmcCoreFields, s.cores, &s.timestamp);
}

// The table adds each core's busy share of the sample's timebase.
void printDpurr(const client::DpurrSample& s) {
  const client::TimebaseClock& clock = gOutput->clock;
  const std::string period = clock.known() ? fittedNumber(static_cast<double>(s.tbdelta) / clock.hz, 2, 12) + " s"
                                           : std::to_string(s.tbdelta) + " ticks";
  std::printf("Dedicated processor cycles: %zu cores over %s, %s\n", s.cores.size(), period.c_str(),
              sampleTime(s.timestamp).c_str());
  std::printf(" ");
  printTimeHeading(&s.timestamp);
  printHeadings(client::kDpurrCoreFields);
  std::printf(" %8s\n", "busy%");
  const std::vector<const client::DpurrCore*> rows = shownRows(client::kDpurrCoreFields, s.cores);
  for (const client::DpurrCore* c : rows) {
    const double busy = s.tbdelta != 0 ? 100.0 * static_cast<double>(c->cycles) / static_cast<double>(s.tbdelta) : 0;
    std::printf(" ");
    printRowTime(&s.timestamp);
    printCells(client::kDpurrCoreFields, *c);
    std::printf(" %s\n", cellText(busy, Format::kDecimal, 8).c_str());
  }
  printCut(rows.size(), s.cores.size());
}

void printBuz(const client::BuzSample& s) {
  std::printf("Bus utilisation: %zu chips %s\n", s.chips.size(), sampleTime(s.timestamp).c_str());
  std::printf("Fabric links and memory controllers (percent busy)\n");
  printTable(client::kBuzChipFields, s.chips, &s.timestamp);
  std::printf("I/O controllers (percent busy; bandwidth in MB/s)\n");
  printTable(client::kBuzGxFields, s.chips, &s.timestamp);
}

void printEcapp(const client::EcappSample& s) {
  std::printf("Entitled capacity (%% of the time): %zu partitions %s\n", s.partitions.size(),
              sampleTime(s.timestamp).c_str());
  printTable(client::kEcappPartitionFields, s.partitions, &s.timestamp);
}

void printPartMetrics(const client::PartMetricsSample& s) {
  std::printf("Partition metrics (one interval): %zu partitions %s\n", s.partitions.size(),
              sampleTime(s.timestamp).c_str());
  printTable(client::kPartMetricsPartitionFields, s.partitions, &s.timestamp);
}

void printLparList(const client::LparList& l) {
  std::printf("Partition list: %zu partitions\n", l.partitions.size());
  printTable(client::kLparEntryFields, l.partitions);
}

void printLparStat(const client::LparStat& l) {
  std::printf("Partition configuration %s\n", sampleTime(l.timestamp).c_str());
  printRows(client::kLparStatFields, l);
}

void printVmStat(const client::VmStat& v) {
  if (v.length == 0) {
    std::printf("Processor time: no sample yet\n");
    return;
  }
  std::printf("Processor time %s (percent of the elapsed time)\n", sampleTime(v.timestamp).c_str());
  printTable(client::kVmStatFields, std::vector<client::VmStat>{v}, &v.timestamp);
}

void printIostat(const client::IostatSample& s) {
  std::printf("Disks: %zu %s\n", s.disks.size(), sampleTime(s.timestamp).c_str());
  printTable(client::kIostatDiskFields, s.disks, &s.timestamp);
}

void printEntstat(const client::EntstatSample& s) {
  std::printf("Ethernet bytes of the last period: %zu interfaces %s\n", s.interfaces.size(),
              sampleTime(s.timestamp).c_str());
  printTable(client::kEntstatInterfaceFields, s.interfaces, &s.timestamp);
}

// One line per group: its name, then its counts in its events' order.
void printTcount(const client::TcountSample& s) {
  std::printf("Counter groups: %zu %s\n ", s.groups.size(), sampleTime(s.timestamp).c_str());
  printTimeHeading(&s.timestamp);
  printHeadings(client::kTcountGroupFields);
  std::printf(" counts\n");
  for (const client::TcountGroup& g : s.groups) {
    std::printf(" ");
    printRowTime(&s.timestamp);
    printCells(client::kTcountGroupFields, g);
    for (const client::TcountCounter& c : g.counters) printCells(client::kTcountCounterFields, c);
    std::printf("\n");
  }
}

// CSV: a table per list of the record (the record itself when it has
// none), a row per entry, or per sub-entry where the entries hold a list;
// each row starts with the sample's time and the record's own values. The
// columns are the JSON keys ("a/b" as "a.b"); a table's header row comes
// once, before its first rows.
std::set<std::string> gCsvHeaded;
bool gCsvPrinted = false;

std::string csvQuoted(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

template <typename T>
std::string csvValue(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? csvValue(*value) : std::string();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return json(value).dump();
  } else {
    return csvQuoted(printable(text(value)));
  }
}

template <typename Fields>
void csvNames(const Fields& fields, std::vector<std::string>& names) {
  const auto add = [&](const auto& f) {
    if constexpr (ValueElement<std::remove_cvref_t<decltype(f)>>) {
      if (f.key == nullptr) return;
      std::string name = f.key;
      std::replace(name.begin(), name.end(), '/', '.');
      names.push_back(name);
    }
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, fields);
}

template <typename Fields, typename Host>
void csvCells(const Fields& fields, const Host& host, std::vector<std::string>& cells) {
  const auto add = [&](const auto& f) {
    if constexpr (ValueElement<std::remove_cvref_t<decltype(f)>>) {
      if (f.key != nullptr) cells.push_back(csvValue(valueOf(f, host)));
    }
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, fields);
}

// The columns of an entry's own list, if it has one.
template <typename Fields>
void csvNestedNames(const Fields& fields, std::vector<std::string>& names) {
  bool done = false;
  const auto add = [&](const auto& f) {
    if constexpr (requires { f.entries; f.fields; }) {
      if (!done) csvNames(*f.fields, names);
      done = true;
    }
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, fields);
}

// The rows of one entry: one, or one per sub-entry (blank sub-entry cells
// when it has none).
template <typename Fields, typename Entry>
void csvEntryRows(const Fields& fields, const Entry& e, std::vector<std::string> cells,
                  std::vector<std::vector<std::string>>& rows) {
  csvCells(fields, e, cells);
  bool nested = false;
  const auto add = [&](const auto& f) {
    if constexpr (requires { f.entries; f.fields; }) {
      if (nested) return;
      nested = true;
      std::vector<std::string> names;
      csvNames(*f.fields, names);
      if ((e.*f.entries).empty()) {
        std::vector<std::string> row = cells;
        row.resize(row.size() + names.size());
        rows.push_back(std::move(row));
      }
      for (const auto& child : e.*f.entries) {
        std::vector<std::string> row = cells;
        csvCells(*f.fields, child, row);
        rows.push_back(std::move(row));
      }
    }
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, fields);
  if (!nested) rows.push_back(std::move(cells));
}

void csvPrint(const std::string& table, const std::vector<std::string>& names,
              const std::vector<std::vector<std::string>>& rows) {
  const auto line = [](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i == 0 ? "" : ",") + cells[i];
    std::printf("%s\n", out.c_str());
  };
  if (gCsvHeaded.insert(table).second) {
    if (gCsvPrinted) std::printf("\n");
    line(names);
  }
  for (const auto& row : rows) line(row);
  gCsvPrinted = true;
}

template <typename Fields, typename Record>
void printCsv(const char* command, const Fields& fields, const Record& record) {
  std::vector<std::string> names;
  std::vector<std::string> cells;
  if (const std::optional<std::uint64_t> stamp = stampOf(fields, record)) {
    names.push_back("time");
    cells.push_back(gOutput->clock.known() ? localTime(gOutput->clock.seconds(*stamp), TimeForm::kIso) : "");
  }
  csvNames(fields, names);
  csvCells(fields, record, cells);
  bool listed = false;
  const auto table = [&](const auto& f) {
    if constexpr (requires { f.entries; f.fields; }) {
      listed = true;
      std::vector<std::string> columns = names;
      csvNames(*f.fields, columns);
      csvNestedNames(*f.fields, columns);
      std::vector<std::vector<std::string>> rows;
      for (const auto& e : record.*f.entries) csvEntryRows(*f.fields, e, cells, rows);
      csvPrint(std::string(command) + "." + f.key, columns, rows);
    }
  };
  std::apply([&](const auto&... f) { (table(f), ...); }, fields);
  if (!listed) csvPrint(command, names, {cells});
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
  void (*csv)(const char* name, const Record&);
  std::optional<std::uint64_t> (*stamp)(const Record&);
};

template <const auto& fields, typename Host>
void csvOf(const char* name, const Host& host) {
  printCsv(name, fields, host);
}
template <const auto& fields, typename Host>
std::optional<std::uint64_t> stampOfRecord(const Host& host) {
  return stampOf(fields, host);
}

// The output of a record described by its fields.
template <typename Record, const auto& fields>
constexpr RecordOutput<Record> output(std::uint32_t command, const char* key, bool sampled,
                                      void (*print)(const Record&)) {
  return {command, key, sampled, print, jsonOf<fields, Record>, csvOf<fields, Record>, stampOfRecord<fields, Record>};
}

constexpr auto kAgentInfo = output<client::AgentInfo, client::kAgentInfoFields>(kCmdKivraInfo, "info", false,
                                                                               printAgentInfo);
constexpr auto kSysInfo = output<client::SysInfo, client::kSysInfoFields>(kCmdSysInfo, "record", false, printSysInfo);
constexpr auto kHvmem = output<client::Hvmem, client::kHvmemFields>(kCmdSysHvMem, "record", false, printHvmem);
constexpr auto kVirtProcInfo = output<client::VirtProcInfo, client::kVirtProcInfoFields>(
    kCmdSysVirtProcInfo, "record", false, printVirtProcInfo);
constexpr auto kHpmc = output<client::HpmcSample, client::kHpmcFields>(kCmdSysHpmc0, "hpmc", true, printHpmc);
constexpr auto kDpurr = output<client::DpurrSample, client::kDpurrFields>(kCmdSysDpurr, "dpurr", true, printDpurr);
constexpr auto kBuz = output<client::BuzSample, client::kBuzFields>(kCmdSysBuz, "buz", true, printBuz);
constexpr auto kEcapp = output<client::EcappSample, client::kEcappFields>(kCmdSysEcapp, "ecapp", true, printEcapp);
constexpr auto kLparList = output<client::LparList, client::kLparListFields>(kCmdSysLparList, "lparlist", false,
                                                                            printLparList);
constexpr auto kPartMetrics = output<client::PartMetricsSample, client::kPartMetricsFields>(
    kCmdSysPartMetrics, "partmetrics", true, printPartMetrics);
constexpr auto kLparStat = output<client::LparStat, client::kLparStatFields>(kCmdPartLparStat, "lparstat", false,
                                                                            printLparStat);
constexpr auto kVmStat = output<client::VmStat, client::kVmStatFields>(kCmdPartVmstat, "vmstat", true, printVmStat);
constexpr auto kIostat = output<client::IostatSample, client::kIostatFields>(kCmdPartIostat, "iostat", true,
                                                                            printIostat);
constexpr auto kEntstat = output<client::EntstatSample, client::kEntstatFields>(kCmdPartEntstat, "entstat", true,
                                                                               printEntstat);
constexpr auto kTcount = output<client::TcountSample, client::kTcountFields>(kCmdPartTcount, "tcount", true,
                                                                            printTcount);

template <typename Record>
void show(const RecordOutput<Record>& output, const char* name, std::int32_t rc, const Record& record,
          json& results) {
  const OutputOptions& o = *gOutput;
  if (o.format == OutputFormat::kJson) {
    json r = {{"command", output.command}, {"rc", rc}};
    if (rc == 0) {
      r[output.key] = output.toJson(record);
      if (const std::optional<std::uint64_t> stamp = output.stamp(record); stamp && o.clock.known()) {
        r[output.key]["time"] = localTime(o.clock.seconds(*stamp), TimeForm::kIso);
      }
    }
    results.push_back(r);
  } else if (rc == 0) {
    if (o.format == OutputFormat::kCsv) {
      output.csv(name, record);
    } else {
      output.print(record);
    }
  } else if (o.format == OutputFormat::kCsv) {
    // Only rows go to a CSV stream; the exit status and standard error say
    // what is missing.
  } else if (output.sampled && rc == kRcNoDataYet && neverSampled(name, o.processor)) {
    std::printf("Command %u: not available on this processor (rc %d)\n", output.command, rc);
  } else if (output.sampled && rc == kRcNoDataYet) {
    std::printf("Command %u: no sample yet (rc %d)\n", output.command, rc);
  } else if (rc == kRcCountersInUse) {
    std::printf("Command %u: the counters are in use (rc %d)\n", output.command, rc);
  } else if (rc == kRcLoginRequired) {
    std::printf("Command %u: login required (rc %d)\n", output.command, rc);
  } else {
    std::printf("Command %u: rc %d\n", output.command, rc);
  }
}

// The data commands have no client type; only command 20 sends one.
template <const auto& output, auto query>
int run(Connection& c, const char* name, std::uint32_t, std::int32_t& rc, json& results, std::string& error) {
  typename std::remove_cvref_t<decltype(output)>::Type record;
  if (const int code = query(c, rc, record, error); code != 0) return code;
  show(output, name, rc, record, results);
  return 0;
}

int runAgentInfo(Connection& c, const char* name, std::uint32_t clientType, std::int32_t& rc, json& results,
                 std::string& error) {
  client::AgentInfo info;
  if (const int code = client::queryAgentInfo(c, clientType, rc, info, error); code != 0) return code;
  show(kAgentInfo, name, rc, info, results);
  return 0;
}

struct RecordCommand {
  const char* name;
  int (*run)(Connection& c, const char* name, std::uint32_t clientType, std::int32_t& rc, json& results,
             std::string& error);
  bool stamped;  // its record carries a timebase stamp
};

constexpr RecordCommand kCommands[] = {
    {"info", runAgentInfo, false},
    {"sysinfo", run<kSysInfo, client::querySysInfo>, false},
    {"hpmc", run<kHpmc, client::queryHpmc>, true},
    {"dpurr", run<kDpurr, client::queryDpurr>, true},
    {"buz", run<kBuz, client::queryBuz>, true},
    {"ecapp", run<kEcapp, client::queryEcapp>, true},
    {"hvmem", run<kHvmem, client::queryHvmem>, false},
    {"virtprocinfo", run<kVirtProcInfo, client::queryVirtProcInfo>, false},
    {"partmetrics", run<kPartMetrics, client::queryPartMetrics>, true},
    {"lparstat", run<kLparStat, client::queryLparStat>, true},
    {"tcount", run<kTcount, client::queryTcount>, true},
    {"entstat", run<kEntstat, client::queryEntstat>, true},
    {"iostat", run<kIostat, client::queryIostat>, true},
    {"vmstat", run<kVmStat, client::queryVmStat>, true},
};

const RecordCommand* find(const std::string& name) {
  for (const RecordCommand& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Sets the options of the command being printed for as long as it lives.
class Printing {
 public:
  explicit Printing(const OutputOptions& options) { gOutput = &options; }
  ~Printing() { gOutput = &kPlainOutput; }
  Printing(const Printing&) = delete;
  Printing& operator=(const Printing&) = delete;
};

}  // namespace

int runLparList(Connection& c, const OutputOptions& options, bool showKeys, std::int32_t& rc, json& results,
                std::string& error) {
  const Printing printing(options);
  client::LparList list;
  if (const int code = client::queryLparList(c, rc, list, error); code != 0) return code;
  show(kLparList, "lparlist", rc, list, results);
  if (options.format == OutputFormat::kJson && showKeys && rc == 0) {
    json& partitions = results.back()[kLparList.key]["partitions"];
    for (std::size_t i = 0; i < list.partitions.size(); ++i) {
      partitions[i]["key"] = client::keyHex(list.partitions[i].key);
    }
  }
  for (auto& e : list.partitions) OPENSSL_cleanse(e.key.data(), e.key.size());
  return 0;
}

bool isRecordCommand(const std::string& name) { return find(name) != nullptr; }

bool hasSampleTime(const std::string& name) {
  const RecordCommand* command = find(name);
  return command != nullptr && command->stamped;
}

bool neverSampled(const std::string& name, std::uint8_t processor) {
  return name == "buz" && processor == client::kProcessorQuenby;
}

int runRecordCommand(Connection& c, const std::string& name, std::uint32_t clientType, const OutputOptions& options,
                     std::int32_t& rc, json& results, std::string& error) {
  const Printing printing(options);
  const RecordCommand* command = find(name);
  return command->run(c, command->name, clientType, rc, results, error);
}

std::string printable(std::string_view text) {
  std::string out;
  const auto escape = [&out](unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
    out += buffer;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, its continuation
    // bytes checked, overlong and surrogate forms refused.
    const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    std::uint32_t point = length == 2 ? c & 0x1Fu : length == 3 ? c & 0x0Fu : c & 0x07u;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3Fu);
    }
    valid = valid && !(length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) &&
            !(length == 4 && (point < 0x10000 || point > 0x10FFFF));
    if (!valid) {
      escape(c);
      ++i;
      continue;
    }
    // The C1 controls (U+0080 to U+009F) act on terminals as the C0 ones do.
    if (point <= 0x9F) {
      for (std::size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string localTime(double epochSeconds, TimeForm form) {
  const double whole = std::floor(epochSeconds);
  const auto t = static_cast<time_t>(whole);
  tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  if (form == TimeForm::kTime) {
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    return buffer;
  }
  if (form == TimeForm::kDateTime) {
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
  }
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string iso = buffer;
  const int millis = std::min(999, static_cast<int>((epochSeconds - whole) * 1000));
  std::snprintf(buffer, sizeof buffer, ".%03d", millis);
  iso += buffer;
  std::strftime(buffer, sizeof buffer, "%z", &local);  // +0100
  const std::string zone = buffer;
  return iso + (zone.size() == 5 ? zone.substr(0, 3) + ":" + zone.substr(3) : zone);
}

std::string fittedNumber(double value, int decimals, std::size_t width) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (std::strlen(buffer) <= width) return buffer;
  // Scaled until at most three digits lead, as people read sizes.
  double scaled = value;
  for (const char suffix : {'k', 'M', 'G', 'T', 'P', 'E'}) {
    scaled /= 1000;
    if (std::fabs(scaled) >= 999.95 && suffix != 'E') continue;
    for (int places = 1; places >= 0; --places) {
      std::snprintf(buffer, sizeof buffer, "%.*f%c", places, scaled, suffix);
      if (std::strlen(buffer) <= width) return buffer;
    }
    break;
  }
  for (int places = 1; places >= 0; --places) {
    std::snprintf(buffer, sizeof buffer, "%.*e", places, value);
    if (std::strlen(buffer) <= width) return buffer;
  }
  return std::string(width, '#');
}

std::string fittedText(std::string_view text, std::size_t width) {
  const std::string shown = printable(text);
  if (codePoints(shown) <= width) return shown;
  std::string cut;
  std::size_t points = 0;
  for (const char c : shown) {
    const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts && ++points > width - 1) break;
    cut += c;
  }
  return cut + "+";
}

}  // namespace ombrix::query
