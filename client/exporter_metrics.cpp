/*
 * Builds metrics as Prometheus exposition text. Samples are rendered to text as they are added and
 * gathered by metric family, so that the final text has one HELP and TYPE header above all samples
 * of a name. Counters take another path: increments build up in a Counters object that outlives a
 * single exposition, and its totals are then copied into one. Process metrics are read from /proc
 * and system calls on each call, and a value that cannot be read travels as NaN, which drops its
 * sample.
 */
#include "client/exporter_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace ombrix::exporter {

namespace {

// The shortest text that reads back as the same double.
std::string number(double value) {
  // to_chars would write "inf", while the exposition format spells it +Inf. Finite values take the
  // shortest form, so 1000000 becomes 1e+06; 32 bytes hold any double in that form.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc{} ? std::string(text, end) : "NaN";
}

// Finds the family by the text of its name, or appends an empty one, so families keep the order of
// first use. The first MetricInfo seen for a name supplies its help and type. Callers use the
// reference at once, before another family is added.
Family& familyOf(Exposition& e, const MetricInfo& m) {
  for (Family& f : e.families) {
    if (std::string_view(f.info.name) == m.name) return f;
  }
  return e.families.emplace_back(Family{m, {}});
}

const char* typeName(MetricType t) { return t == MetricType::kCounter ? "counter" : "gauge"; }

// The length of the valid UTF-8 sequence at the start of text, 0 when it
// does not start with one (no overlong forms, surrogates or values past
// U+10FFFF).
std::size_t utf8Sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range allowed for the second byte, narrowed below for four leads: E0 and F0 to shut out
  // overlong forms, ED surrogates, F4 values past U+10FFFF. The text must not be empty, since its
  // first byte is read unchecked.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

// Writes name="value" with backslash, quote and newline escaped, as the format requires. The name
// goes in as it stands.
std::string label(const char* name, std::string_view value) {
  std::string text = std::string(name) + "=\"";
  while (!value.empty()) {
    const std::size_t length = utf8Sequence(value);
    const char c = value.front();
    if (length == 0) {
      // U+FFFD stands in for one bad byte, and the scan resumes at the next. A value ending in the
      // cut sequence E2 82 thus yields two replacement characters.
      text += "\xEF\xBF\xBD";
    } else if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text.append(value.substr(0, length));
    }
    value.remove_prefix(length == 0 ? 1 : length);
  }
  return text + "\"";
}

std::string label(const char* name, std::uint64_t value) { return label(name, std::to_string(value)); }

void expositionAdd(Exposition& e, const MetricInfo& m, const std::string& labels, double value) {
  // Callers pass NaN for a reading they could not get. Returning before familyOf also keeps a
  // family without samples from being created here.
  if (std::isnan(value)) return;
  Family& f = familyOf(e, m);
  f.samples += m.name;
  if (!labels.empty()) f.samples += "{" + labels + "}";
  f.samples += " " + number(value) + "\n";
}

void expositionMerge(Exposition& into, const Exposition& from) {
  // Samples are joined as text without comparing labels, so a series present in both expositions
  // appears twice.
  for (const Family& f : from.families) familyOf(into, f.info).samples += f.samples;
}

std::string expositionText(const Exposition& e) {
  std::string text;
  for (const Family& f : e.families) {
    text += std::string("# HELP ") + f.info.name + " " + f.info.help + "\n";
    text += std::string("# TYPE ") + f.info.name + " " + typeName(f.info.type) + "\n";
    text += f.samples;
  }
  return text;
}

void countersAdd(Counters& c, const MetricInfo& m, const std::string& labels, double increment) {
  const std::string key = std::string(m.name) + "{" + labels;
  // The index maps a key to a position in series, not to a pointer, so it stays right when series
  // grows. The size taken here is the position the push below fills.
  auto [at, added] = c.index.try_emplace(key, c.series.size());
  if (added) c.series.push_back({m, labels, 0});
  // A new series is kept even with a zero increment, so it is exposed as 0 from the start.
  // Negative and NaN increments are ignored, so a total never falls.
  if (increment > 0) c.series[at->second].value += increment;
}

void countersExpose(const Counters& c, Exposition& out) {
  for (const CounterSeries& s : c.series) expositionAdd(out, s.info, s.labels, s.value);
}

void addTcountMetrics(const client::TcountSample& sample, const std::string& base, Counters& counters) {
  for (const client::TcountGroup& g : sample.groups) {
    for (std::size_t i = 0; i < g.counters.size(); ++i) {
      // The count is added to the running total, so passing the same sample twice counts it twice.
      // The base must hold at least one label, as a comma follows it; the event label is the
      // counter's index in its group.
      countersAdd(counters, kGroupEvents, base + "," + label("group", g.name) + "," + label("event", i),
                  static_cast<double>(g.counters[i].count));
    }
  }
}

void addLparConfigInfo(const client::LparStat& l, const std::string& base, Exposition& gauges) {
  static constexpr MetricInfo kConfigInfo{"ombrix_partition_config_info",
                                          "The partition's name, processors (shared or dedicated) and capping."};
  // The information is in the labels; the value is always 1.
  expositionAdd(gauges, kConfigInfo,
                base + "," + label("partition", l.partNum) + "," + label("name", l.partName) + "," +
                    label("processors", client::lparSharing(l.flags)) + "," +
                    label("capping", client::lparCapping(l.flags)),
                1);
}

namespace {

constexpr MetricInfo kBuildInfo{"ombrix_exporter_build_info", "The exporter's version; always 1."};
constexpr MetricInfo kCpuSeconds{"process_cpu_seconds_total", "User and system CPU time the process spent.",
                                 MetricType::kCounter};
constexpr MetricInfo kResident{"process_resident_memory_bytes", "Resident memory of the process."};
constexpr MetricInfo kVirtual{"process_virtual_memory_bytes", "Virtual memory of the process."};
constexpr MetricInfo kOpenFds{"process_open_fds", "Open file descriptors of the process."};
constexpr MetricInfo kMaxFds{"process_max_fds", "Most file descriptors the process may open."};
constexpr MetricInfo kStartTime{"process_start_time_seconds", "Start of the process since the Unix epoch."};

// The system's boot time, seconds since the epoch (btime of /proc/stat).
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string word;
  // Stays NaN when the file cannot be opened or has no btime word.
  double btime = NAN;
  while (in >> word) {
    if (word == "btime") {
      in >> btime;
      break;
    }
  }
  return btime;
}

double openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return NAN;
  double count = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // less the descriptor of the listing itself
}

}  // namespace

void addProcessMetrics(Exposition& out) {
  expositionAdd(out, kBuildInfo, label("version", OMBRIX_VERSION), 1);
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks: field 3 on.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    // Searching for the last parenthesis copes with a command name that contains one itself.
    // Adding 2 skips it and the blank after it, so f[0] is field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Field n of stat(5) is f[n - 3].
    if (f.size() > 21) {
      // Fields 14 and 15, user and system time, are in clock ticks: 250 and 50 at 100 ticks a
      // second give 3 seconds.
      expositionAdd(out, kCpuSeconds, "", (std::stod(f[11]) + std::stod(f[12])) / tick);
      expositionAdd(out, kVirtual, "", std::stod(f[20]));
      // Field 24 counts pages, unlike the virtual size above, which is already in bytes.
      expositionAdd(out, kResident, "", std::stod(f[21]) * page);
      // Field 22 is the start in ticks after boot. If the boot time is NaN the sum is too, and the
      // sample is left out.
      expositionAdd(out, kStartTime, "", bootTime() + std::stod(f[19]) / tick);
    }
  }
  expositionAdd(out, kOpenFds, "", openDescriptors());
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) expositionAdd(out, kMaxFds, "", static_cast<double>(limit.rlim_cur));
}

}  // namespace ombrix::exporter
