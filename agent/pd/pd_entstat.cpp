/*
 * Turns the kernel's per-device byte and error counters into counts, rates and line utilisation
 * for the Ethernet interfaces, with a summary entry beside them. The first reading builds the
 * table: names and line speeds come from /sys/class/net and driver requests, or from parsed
 * ifconfig and ethtool output when that path is off or fails. A reading then matches the lines of
 * /proc/net/dev to table entries by name, and starts over with a new table when the number matched
 * differs from the table's size. A rebuild sets readingCount to 0, so the reading after it
 * compares with nothing.
 */
#include "agent/pd/pd_entstat.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/platform/scoped_fd.h"
#include "agent/platform/shell_quote.h"
#include "common/file_ptr.h"
#include "common/paths.h"

namespace ombrix {

namespace {

constexpr const char* kIfconfig = "ifconfig";
constexpr std::size_t kLineSize = 255;
// Its data() goes to strstr, which needs the terminating zero; that holds because the view covers
// a whole string literal.
constexpr std::string_view kSpeed = "Speed: ";

// Leaves null pointers and a zero count behind, so it may run again on the same object, as when a
// rebuild fails and the object is deleted later.
void freeTable(PD_ENTSTAT* object) {
  std::free(object->interfaces);
  std::free(object->summary);
  object->interfaces = nullptr;
  object->summary = nullptr;
  object->interfaceCount = 0;
}

void nameEntry(PD_ENTSTAT_INT& entry, std::string_view name) {
  std::snprintf(entry.eyeCatcher, sizeof entry.eyeCatcher, "%s", "PD_ENTSTAT_INT");
  entry.inUse = 1;
  copyTextField(entry.name, name);
}

// Cuts the name to what a table entry can hold before looking for duplicates, so names that agree
// in their first kPdDeviceNameSize - 1 characters become one entry. Empty names and aliases, which
// contain a ':', are dropped.
void addInterface(std::vector<std::string>& names, std::string_view name) {
  if (name.empty() || name.find(':') != name.npos) return;
  const std::string fitted(name.substr(0, kPdDeviceNameSize - 1));
  for (const std::string& known : names) {
    if (known == fitted) return;
  }
  names.push_back(fitted);
}

// A number in a small file of /sys (decimal, or hexadecimal with 0x).
bool sysNumber(const std::string& path, std::uint64_t& value) {
  FilePtr file(std::fopen(path.c_str(), "re"));
  char text[32] = {};
  if (file == nullptr || std::fgets(text, sizeof text, file.get()) == nullptr) return false;
  // strtoull reports overflow only through errno, so errno is cleared first. Base 0 accepts both
  // notations: "0x1003" gives 4099 and "1" gives 1. Text after the number other than a line end
  // makes the file invalid.
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && (*end == '\n' || *end == '\0');
}

// The end of the run of digits that starts at from; returns from itself when there is no digit,
// which is how the caller tells that no number begins there.
std::size_t digitsEnd(std::string_view s, std::size_t from) {
  while (from < s.size() && std::isdigit(static_cast<unsigned char>(s[from])) != 0) ++from;
  return from;
}

// The interfaces and their drivers' line speeds from the kernel; false, with
// the reason, when the kernel path cannot work here.
bool kernelInterfaces(std::vector<std::string>& names, std::vector<std::uint64_t>& speeds, std::string& reason) {
  if (!_pdEntstatKernelNames(names, reason)) return false;
  speeds.clear();
  // No interfaces is an answer, not a failure: the caller then reports kEntstatNoEthernet and does
  // not try the commands.
  if (names.empty()) return true;
  // The driver requests are ioctls and need a socket to be issued on; nothing is sent through it.
  const ScopedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    reason = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  for (const std::string& name : names) {
    std::uint64_t speed = 0;
    // One refused request gives up the kernel path for all interfaces. names and speeds may then
    // be partly filled; the caller replaces the names and ignores the speeds. On success speeds[i]
    // belongs to names[i].
    if (!_pdEntstatDriverSpeed(socket.get(), name.c_str(), speed, reason)) return false;
    traceIf(kTraceEntstat, "debug- _pdEntstatReallocate- %s line speed [%lu] bytes per second from its driver\n",
            name.c_str(), static_cast<unsigned long>(speed));
    speeds.push_back(speed);
  }
  return true;
}

PD_ENTSTAT_INT* findInterface(PD_ENTSTAT* object, std::string_view name) {
  // The table holds cut names, so the name looked up is cut the same way; otherwise a long name
  // would not be found.
  const std::string_view fitted = name.substr(0, kPdDeviceNameSize - 1);
  for (std::uint64_t i = 0; i < object->interfaceCount; ++i) {
    if (fitted == object->interfaces[i].name) return &object->interfaces[i];
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> _pdEntstatEthernetNames(PD_RUN_BUFFER& output) {
  std::vector<std::string> names;
  std::string block;  // the interface whose lines follow
  char line[kLineSize];
  // Reads from the start wherever an earlier reader stopped, and rewinds again at the end for the
  // next one.
  output.readPosition = 0;
  while (_fgetsFromRunBuffer(line, sizeof line, &output) != nullptr) {
    const std::string_view text(line);
    const std::vector<std::string_view> words = pdWords(text);
    if (words.empty()) continue;
    if (text.find(":Ethernet") != text.npos) {
      // In this form an alias shows up as "eth0:1" in the first word, and addInterface drops it.
      addInterface(names, words[0]);
    } else if (text[0] != ' ' && text[0] != '\t') {
      // A new block: "eth0: flags=..." names its interface with a ':'.
      std::string_view name = words[0];
      if (name.back() == ':') name.remove_suffix(1);
      // Copied into a string because name points into line, which the next read overwrites. For
      // "eth0: flags=..." the block is "eth0"; for an alias, "eth0:1: flags=...", it is "eth0:1",
      // which addInterface drops later.
      block = name;
    } else if (!block.empty() && text.find("(Ethernet)") != text.npos) {
      addInterface(names, block);
    }
  }
  output.readPosition = 0;
  return names;
}

bool _pdEntstatLineSpeed(PD_RUN_BUFFER& output, std::uint64_t& bytesPerSecond) {
  char line[kLineSize];
  output.readPosition = 0;
  while (_fgetsFromRunBuffer(line, sizeof line, &output) != nullptr) {
    const char* speed = std::strstr(line, kSpeed.data());
    if (speed == nullptr) continue;
    char* end = nullptr;
    const long megabits = std::strtol(speed + kSpeed.size(), &end, 10);
    bytesPerSecond = 0;
    // The number ends where the unit begins: "Speed: 1000Mb/s" gives 1000 megabits, that is
    // 1,000,000,000 bits or 125,000,000 bytes per second. The product is formed in double, so a
    // huge number cannot overflow an integer before pdWholeCount converts it.
    if (end != speed + kSpeed.size() && megabits > 0) {
      bytesPerSecond = pdWholeCount(static_cast<double>(megabits) * 1000000.0) >> 3;
    } else {
      traceIf(kTraceEntstat, "debug- _pdEntstatInterfaceSpeed- Failure parsing ethernet line speed! [%s]\n", line);
    }
    return true;
  }
  // bytesPerSecond is left as it was here, unlike for a speed line without a number, which sets it
  // to 0.
  return false;
}

// Returns true for a line with a ':' even if numbers are missing; the caller must check that
// converted is 4. out.name points into line and is valid only as long as that text is.
bool _pdEntstatNetDevLine(std::string_view line, NetDevLine& out) {
  const std::size_t colon = line.find(':');
  if (colon == line.npos) return false;
  out = NetDevLine{};
  const std::vector<std::string_view> first = pdWords(line);
  // The first word may run on into the first counter, as in "eth0:1500", so it is cut at the ':'
  // and the columns are taken from behind the ':' instead of from the second word.
  out.name = first[0].substr(0, first[0].find(':'));
  const std::vector<std::string_view> columns = pdWords(line.substr(colon + 1));
  struct Wanted {
    std::size_t column;
    std::uint64_t NetDevLine::*value;
  };
  // Must stay in ascending column order, since column only moves forward below. For "eth0: 1500 10
  // 0 0 0 0 0 0 900 8 1" the four values are received 1500, receive errors 0, sent 900 and
  // transmit errors 1.
  constexpr Wanted kWanted[] = {{0, &NetDevLine::received},
                                {2, &NetDevLine::receiveErrors},
                                {8, &NetDevLine::sent},
                                {10, &NetDevLine::sendErrors}};
  std::size_t column = 0;
  for (const Wanted& w : kWanted) {
    // Every column up to the wanted one must be a number.
    for (; column <= w.column; ++column) {
      std::uint64_t value = 0;
      if (column >= columns.size() || !pdUnsigned(columns[column], value)) return true;
      if (column == w.column) out.*w.value = value;
    }
    ++out.converted;
  }
  return true;
}

PdKernelPath gEntstatKernelPath{"ENTSTAT"};

// Walks both names together, comparing runs of digits as numbers and all else byte by byte. For
// "eth2" and "eth10" the letters match, then one digit against two puts eth2 first. Names that
// differ only in leading zeros, such as "eth02" and "eth2", compare as 0.
int _pdEntstatNameOrder(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t endA = digitsEnd(a, i);
    const std::size_t endB = digitsEnd(b, j);
    if (endA != i && endB != j) {
      // Runs of digits compare as numbers: fewer significant digits first.
      std::string_view numberA = a.substr(i, endA - i);
      std::string_view numberB = b.substr(j, endB - j);
      // A run of zeros only has no other digit to find; min turns that result into the whole
      // length, leaving an empty number that sorts before all others. Comparing lengths and then
      // text also works for numbers too long for an integer.
      numberA.remove_prefix(std::min(numberA.find_first_not_of('0'), numberA.size()));
      numberB.remove_prefix(std::min(numberB.find_first_not_of('0'), numberB.size()));
      if (numberA.size() != numberB.size()) return numberA.size() < numberB.size() ? -1 : 1;
      if (const int c = numberA.compare(numberB); c != 0) return c;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one name is used up here: the one with text left sorts last, and 0 means that both
  // ended.
  return static_cast<int>(i < a.size()) - static_cast<int>(j < b.size());
}

bool _pdEntstatKernelNames(std::vector<std::string>& names, std::string& reason) {
  names.clear();
  const std::string dir = resolvePath(kSysClassNetDir);
  DirPtr listing(::opendir(dir.c_str()));
  if (listing == nullptr) {
    reason = dir + ": " + std::strerror(errno);
    return false;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    // An interface that went away meanwhile has no files left.
    if (!sysNumber(dir + "/" + name + "/type", type) || !sysNumber(dir + "/" + name + "/flags", flags)) continue;
    if (type == ARPHRD_ETHER && (flags & IFF_UP) != 0) addInterface(names, name);
  }
  // readdir promises no order. Names that _pdEntstatNameOrder holds equal, such as "eth01" and
  // "eth1", are ordered by their text, so the result does not depend on the directory.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int order = _pdEntstatNameOrder(a, b);
    return order < 0 || (order == 0 && a < b);
  });
  return true;
}

bool _pdEntstatDriverSpeed(int socket, const char* name, std::uint64_t& bytesPerSecond, std::string& reason) {
  bytesPerSecond = 0;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
  // The link settings, with room for the largest link mode masks (three of
  // at most 127 words): the first request learns the driver's mask size.
  constexpr std::size_t kMaskWords = 3 * 127;
  alignas(ethtool_link_settings) std::byte link[sizeof(ethtool_link_settings) + kMaskWords * sizeof(std::uint32_t)] = {};
  auto* settings = reinterpret_cast<ethtool_link_settings*>(link);
  settings->cmd = ETHTOOL_GLINKSETTINGS;
  request.ifr_data = reinterpret_cast<char*>(link);
  int rc = ::ioctl(socket, SIOCETHTOOL, &request);
  // A request whose mask size does not suit is answered with the right size as a negative number
  // and no settings. An answer of -4 is thus sent back as 4, and only the second reply carries the
  // speed. The size is a signed byte, so it cannot exceed the 127 words that the buffer allows for
  // each mask.
  if (rc == 0 && settings->link_mode_masks_nwords < 0) {
    settings->cmd = ETHTOOL_GLINKSETTINGS;
    settings->link_mode_masks_nwords = static_cast<std::int8_t>(-settings->link_mode_masks_nwords);
    rc = ::ioctl(socket, SIOCETHTOOL, &request);
  }
  std::uint32_t megabits = rc == 0 ? settings->speed : 0;
  if (rc != 0 && errno == EOPNOTSUPP) {
    // Drivers without link settings may still have the older request.
    ethtool_cmd legacy{};
    legacy.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&legacy);
    rc = ::ioctl(socket, SIOCETHTOOL, &request);
    if (rc == 0) megabits = ethtool_cmd_speed(&legacy);
  }
  // rc and errno belong to the last request made, which is the older one if that was tried. Only a
  // lack of permission counts as failure, because the commands may then do better.
  if (rc != 0 && (errno == EPERM || errno == EACCES)) {
    reason = std::string("SIOCETHTOOL ") + request.ifr_name + ": " + std::strerror(errno);
    return false;
  }
  // Any other refusal (no such request, no such device) leaves the speed
  // unknown, as "Speed: Unknown!" does.
  if (megabits != 0 && megabits != static_cast<std::uint32_t>(SPEED_UNKNOWN)) {
    bytesPerSecond = pdWholeCount(static_cast<double>(megabits) * 1000000.0) >> 3;
  }
  return true;
}

// An output without a speed line still returns 0 and leaves lineSpeed alone, which is 0 in a newly
// built table. Only a failing command is an error.
std::uint64_t _pdEntstatInterfaceSpeed(PD_ENTSTAT*, PD_ENTSTAT_GUTS*, PD_ENTSTAT_INT* entry) {
  traceIf(kTraceEntstat, "debug- %s\n", "_pdEntstatInterfaceSpeed-");
  // The name becomes part of a command line, so it is quoted to remain a single argument.
  const std::string command = "ethtool " + shellQuote(entry->name);
  ScopedRunBuffer output;
  if (const int rc = runCmdToBuffer(command.c_str(), output.get()); rc != 0) {
    traceIf(kTraceEntstat,
            "debug- _pdEntstatInterfaceSpeed- Failing return code from runCmdToBuffer( \"%s\" ) rc=[%d]\n",
            command.c_str(), rc);
    // Widened with its sign: a result of -1 becomes a code with all 64 bits set.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(rc));
  }
  if (!_pdEntstatLineSpeed(*output.get(), entry->lineSpeed)) {
    traceIf(kTraceEntstat, "debug- _pdEntstatInterfaceSpeed- Ethernet line speed not found using command [%s]!\n",
            command.c_str());
  }
  return 0;
}

std::uint64_t _pdEntstatReallocate(PD_ENTSTAT* object, PD_ENTSTAT_GUTS* guts) {
  traceIf(kTraceEntstat, "debug- %s\n", "_pdEntstatReallocate-");
  // Entries of a new table hold no earlier counts, so the next reading must not compare. The old
  // table goes before the new one is sought, so a failure to find interfaces leaves the object
  // without a table.
  object->readingCount = 0;
  freeTable(object);
  std::vector<std::string> names;
  std::vector<std::uint64_t> speeds;  // from the drivers; none from the commands
  bool fromKernel = false;
  if (pdKernelPathOn(gEntstatKernelPath)) {
    std::string reason;
    fromKernel = kernelInterfaces(names, speeds, reason);
    if (!fromKernel) {
      traceIf(kTraceEntstat, "debug- _pdEntstatReallocate- The kernel's interfaces cannot be read: %s\n",
              reason.c_str());
      pdKernelPathFailed(gEntstatKernelPath, reason.c_str());
    }
  }
  if (!fromKernel) {
    ScopedRunBuffer output;
    if (const int rc = runCmdToBuffer(kIfconfig, output.get()); rc != 0) {
      traceIf(kTraceEntstat,
              "debug- _pdEntstatReallocate- Failing return code from runCmdToBuffer( \"%s\" ) rc=[%d]\n", kIfconfig,
              rc);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(rc));
    }
    // Replaces whatever names a kernel attempt collected before it failed.
    names = _pdEntstatEthernetNames(*output.get());
  }
  if (names.empty()) {
    traceIf(kTraceEntstat, "debug- %s\n", "_pdEntstatReallocate- Hmmm! No ethernet interfaces found!!");
    return kEntstatNoEthernet;
  }
  // calloc matters here: a speed, rate or utilisation that is not filled in later reads as 0.
  object->interfaces = static_cast<PD_ENTSTAT_INT*>(std::calloc(names.size(), sizeof(PD_ENTSTAT_INT)));
  if (object->interfaces == nullptr) {
    traceIf(kTraceEntstat, "debug- %s\n",
            "_pdEntstatReallocate- There was an error allocating space for the PD_ENTSTAT_INT array!");
    return kEntstatNoMemory;
  }
  object->summary = static_cast<PD_ENTSTAT_INT*>(std::calloc(1, sizeof(PD_ENTSTAT_INT)));
  if (object->summary == nullptr) {
    traceIf(kTraceEntstat, "debug- %s\n",
            "_pdEntstatReallocate- There was an error allocating space for the PD_ENTSTAT_INT summary!");
    freeTable(object);
    return kEntstatNoMemory;
  }
  nameEntry(*object->summary, "SUMMARY");
  // Set only once both allocations have succeeded, so the count does not promise entries that do
  // not exist.
  object->interfaceCount = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    nameEntry(object->interfaces[i], names[i]);
    if (fromKernel) {
      object->interfaces[i].lineSpeed = speeds[i];
    } else if (const std::uint64_t rc = _pdEntstatInterfaceSpeed(object, guts, &object->interfaces[i]); rc != 0) {
      // The table stays, with the speeds of the remaining entries unset. On a first reading
      // firstRead is still set, so the next reading builds the table again.
      return rc;
    }
  }
  if (traceOn(kTraceEntstat)) {
    PrintBuffer pb(traceFile);
    PD_ENTSTAT::dump(pb, "_pdEntstatReallocate- PD_ENTSTAT (output)", object);
  }
  return 0;
}

std::uint64_t PD_ENTSTAT::read(PD_ENTSTAT* object, PD_ENTSTAT_GUTS* guts) {
  traceIf(kTraceEntstat, "debug- %s\n", "_pdEntstatReread-");
  if (guts->firstRead != 0) {
    if (const std::uint64_t rc = _pdEntstatReallocate(object, guts); rc != 0) return rc;
    // Cleared only after a successful build; the code below relies on it, as it uses the summary
    // without a null check.
    guts->firstRead = 0;
  }
  const std::string path = resolvePath(kNetDevPath);
  FilePtr file(std::fopen(path.c_str(), "re"));
  if (file == nullptr) {
    // Saved at once, because the tracing calls could change errno before it is stored.
    const int error = errno;
    traceIf(kTraceEntstat, "debug- _pdEntstatReread- There was an error opening file [%s] for read! errno=[%d] [%s]\n",
            path.c_str(), error, std::strerror(error));
    object->errorNumber = error;
    return kEntstatOpenFailed;
  }
  const bool compare = object->readingCount != 0;
  // Timebase ticks since the previous reading divided by the ticks per second. Without a previous
  // reading it is 0 and must not be used as a divisor.
  const float elapsed = compare ? static_cast<float>(readTimebase() - object->lastReadTb) / guts->tbFrequency : 0.0F;
  PD_ENTSTAT_INT& summary = *object->summary;
  // The byte totals start from zero because every matched line is handed to them again below.
  summary.sent = summary.received = summary.both = PdCounter{};
  std::uint64_t updated = 0;
  char line[kLineSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    NetDevLine counters;
    if (!_pdEntstatNetDevLine(line, counters)) continue;
    PD_ENTSTAT_INT* entry = findInterface(object, counters.name);
    if (entry == nullptr) {
      traceIf(kTraceEntstat, "debug- _pdEntstatReread - OS netowrk interface name not found! Expected name=[%.*s]\n",
              static_cast<int>(counters.name.size()), counters.name.data());
      // Lines of devices outside the table, such as the loopback, are skipped and do not count as
      // updated.
      continue;
    }
    if (counters.converted < 4) {
      traceIf(kTraceEntstat,
              "debug- _pdEntstatReread - Failure scanning for metrics on line [%s] only [%d] metrics scanned\n", line,
              counters.converted);
      return kEntstatParseFailed;
    }
    pdTakeCount(entry->sent, summary.sent, counters.sent, compare, elapsed);
    pdTakeCount(entry->received, summary.received, counters.received, compare, elapsed);
    pdTakeCount(entry->both, summary.both, counters.sent + counters.received, compare, elapsed);
    // An unknown line speed would be a division by zero. Both directions count against the one
    // speed: at 125,000,000 bytes per second, a combined rate of 25,000,000 gives 20 percent, and
    // full traffic both ways gives 200.
    if (compare && entry->lineSpeed != 0) {
      entry->utilisation = static_cast<float>(entry->both.rate) / static_cast<float>(entry->lineSpeed) * 100.0F;
    }
    entry->errors = static_cast<std::uint32_t>(counters.receiveErrors + counters.sendErrors);
    summary.errors += entry->errors;
    ++updated;
  }
  file.reset();
  // An entry whose interface has left the list gets no line, so fewer entries are updated than the
  // table has. With eth0 and eth1 in the table and only eth0 listed, 1 differs from 2 and the
  // table is rebuilt.
  if (updated != object->interfaceCount) {
    traceIf(kTraceEntstat,
            "debug- _pdEntstatReread - Configuration change discovered! Interfaces updated [%d] but interfaces in "
            "configuration [%d]... reconfiguring...\n",
            static_cast<int>(updated), static_cast<int>(object->interfaceCount));
    return pdReadWithNewTable(object, guts, "_pdEntstatReread - Assert! We're recursing out of control!",
                              kEntstatParseFailed);
  }
  // The early returns above bypass this step, so a reading that broke off or went on to a new
  // table does not complete its totals here.
  pdTableReadingDone(object->readingCount, summary.sent, summary.received, summary.both, elapsed);
  return 0;
}

void PD_ENTSTAT::dump(PrintBuffer& pb, const char* title, const PD_ENTSTAT* object) {
  pdDumpObject(pb, title, object);
  // Both pointers are null before the first reading and after a failed rebuild, hence the tests.
  if (object->interfaces != nullptr) {
    traceDump(pb, "interfaces=", object->interfaces, sizeof(PD_ENTSTAT_INT) * object->interfaceCount);
  }
  if (object->summary != nullptr) traceDump(pb, "summary=", object->summary, sizeof(PD_ENTSTAT_INT));
}

std::uint64_t pdEntstatNew(PD_ENTSTAT** reference) { return pdNew(reference); }
std::uint64_t pdEntstatReread(PD_ENTSTAT* object) { return pdReread(object); }

std::uint64_t pdEntstatDelete(PD_ENTSTAT* object) {
  // The table must go before pdDelete, because the release hook is given only the private part and
  // cannot reach it. An object that fails validation is not touched here; pdDelete supplies the
  // result in either case.
  if (pdValidate(object) == 0) freeTable(object);
  return pdDelete(object);
}

}  // namespace ombrix
