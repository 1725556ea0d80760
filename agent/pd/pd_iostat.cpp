/*
 * Keeps a table of disks with their bytes read and written, fed either from the kernel's counts or
 * from the output of iostat. PD_IOSTAT::read picks the source and wraps it as KernelDisks or
 * CommandDisks, which offer the same each(take) walk, so buildTable, takeTotals and readDisks are
 * written once for both. The table must be built before totals are taken; entries are then matched
 * by position and name. Any difference in the disks makes takeTotals return false, and readDisks
 * runs the reading again with a new table. A failure to read the kernel's counts switches to the
 * command.
 */
#include "agent/pd/pd_iostat.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/pd/pd_text.h"
#include "common/file_ptr.h"
#include "common/paths.h"

namespace ombrix {

namespace {

constexpr const char* kCommand = "iostat -d -k";
constexpr std::size_t kLineSize = 1024;
constexpr std::uint64_t kSectorBytes = 512;

// Checks only the characters, with the comma allowed so that a decimal written as 0,52 passes. It
// does not prove a well-formed number; the two totals that matter also go through pdUnsigned.
bool figure(std::string_view word) { return !word.empty() && word.find_first_not_of("0123456789.,") == word.npos; }

void traceLine(const std::string& title, const char* line) {
  if (!traceOn(kTraceIostat)) return;
  PrintBuffer pb(traceFile);
  traceDump(pb, title.c_str(), line, std::strlen(line));
}

// One disk of a reading from either source, in bytes, and the line that
// gave it.
struct DiskTotals {
  std::string_view name;
  std::uint64_t read;
  std::uint64_t written;
  const char* line;
};

// The disks of one command output, from its start: each(take) calls
// take(disk) for each until it returns false.
struct CommandDisks {
  static constexpr const char* kLine = "iostat line";
  PD_RUN_BUFFER& output;

  // Rewinds before and after the walk, because one output is walked several times: twice by
  // buildTable and once by takeTotals. The name and line handed to take live in the local buffer
  // and are overwritten by the next line, so take must copy what it keeps. Shifting by 10 turns
  // kilobytes into bytes: 3 becomes 3072.
  template <typename Take>
  void each(Take take) const {
    output.readPosition = 0;
    IostatLayout layout;
    IostatDisk disk;
    char line[kLineSize];
    while (_fgetsFromRunBuffer(line, sizeof line, &output) != nullptr) {
      if (!_pdIostatDiskLine(line, layout, disk)) continue;
      if (!take(DiskTotals{disk.name, disk.kbRead << 10, disk.kbWritten << 10, line})) break;
    }
    output.readPosition = 0;
  }
};

// The disks of one reading of the kernel's counts.
struct KernelDisks {
  static constexpr const char* kLine = "diskstats line";
  const std::vector<KernelDisk>& disks;

  template <typename Take>
  void each(Take take) const {
    for (const KernelDisk& d : disks) {
      if (!take(DiskTotals{d.name, d.read, d.written, d.line.c_str()})) return;
    }
  }
};

// Leaves null pointers and a count of 0, so calling it again, or on a table that was never built,
// does nothing.
void freeTable(PD_IOSTAT* object) {
  std::free(object->disks);
  std::free(object->summary);
  object->disks = nullptr;
  object->summary = nullptr;
  object->diskCount = 0;
}

void nameEntry(PD_IOSTAT_INT& entry, std::string_view name) {
  std::snprintf(entry.eyeCatcher, sizeof entry.eyeCatcher, "%s", "PD_IOSTAT_INT");
  entry.inUse = 1;
  copyTextField(entry.name, name);
}

}  // namespace

bool _pdIostatDiskLine(std::string_view line, IostatLayout& layout, IostatDisk& disk) {
  const std::vector<std::string_view> words = pdWords(line);
  if (words.empty()) return false;
  if (words[0] == "Device" || words[0] == "Device:") {
    // Index 0 is the device name, so 0 can mean "column not found". With columns also 0, disk
    // lines are refused until a header with both totals arrives.
    layout = IostatLayout{0, 0, 0};
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Whole words are compared, so the rate column "kB_read/s" is not taken for the total. For
      // "Device tps kB_read/s kB_wrtn/s kB_dscd/s kB_read kB_wrtn kB_dscd" the layout becomes read
      // 5, written 6, columns 8.
      if (words[i] == "kB_read") layout.read = i;
      if (words[i] == "kB_wrtn") layout.written = i;
    }
    // A report without both totals has no disk line this object can use.
    if (layout.read != 0 && layout.written != 0) layout.columns = words.size();
    return false;
  }
  // The exact column count and the figures after the name keep banner lines and other text from
  // passing as disks.
  if (layout.columns == 0 || words.size() != layout.columns) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!figure(words[i])) return false;
  }
  if (!pdUnsigned(words[layout.read], disk.kbRead) || !pdUnsigned(words[layout.written], disk.kbWritten)) return false;
  disk.name = words[0];
  return true;
}

namespace {

// Walks the source twice, first to count the disks and then to name the entries. The old table
// goes first and readingCount returns to 0, so the next totals are a new base and are not compared
// with those of other disks. On failure no table is left.
template <typename Disks>
std::uint64_t buildTable(PD_IOSTAT* object, const Disks& source) {
  traceIf(kTraceIostat, "debug- %s\n", "_pdIostatReallocate-");
  object->readingCount = 0;
  freeTable(object);
  std::uint64_t count = 0;
  source.each([&](const DiskTotals&) {
    ++count;
    return true;
  });
  if (count == 0) {
    traceIf(kTraceIostat, "debug- %s\n", "_pdIostatReallocate- Hmmm! No disks found!!");
    return kIostatNoDisks;
  }
  object->disks = static_cast<PD_IOSTAT_INT*>(std::calloc(count, sizeof(PD_IOSTAT_INT)));
  if (object->disks == nullptr) {
    traceIf(kTraceIostat, "debug- %s\n",
            "_pdIostatReallocate- There was an error allocating space for the PD_IOSTAT_INT array!");
    return kIostatNoMemory;
  }
  object->summary = static_cast<PD_IOSTAT_INT*>(std::calloc(1, sizeof(PD_IOSTAT_INT)));
  if (object->summary == nullptr) {
    traceIf(kTraceIostat, "debug- %s\n",
            "_pdIostatReallocate- There was an error allocating space for the PD_IOSTAT_INT summary!");
    freeTable(object);
    return kIostatNoMemory;
  }
  nameEntry(*object->summary, "SUMMARY");
  std::uint64_t filled = 0;
  source.each([&](const DiskTotals& disk) {
    traceLine(std::string("debug- _pdIostatReallocate- ") + Disks::kLine, disk.line);
    nameEntry(object->disks[filled], disk.name);
    // Ends the walk once the last allocated entry is named, so the second pass cannot write beyond
    // what the first one counted.
    return ++filled < count;
  });
  // Set only once the entries are named: until then a failed build leaves the 0 from freeTable,
  // and no loop or dump runs over missing entries.
  object->diskCount = count;
  return 0;
}

// Needs the table and summary from buildTable. Entries are updated as the walk goes, so when it
// returns false some may already hold the new totals; the table must then be rebuilt, not read on
// with.
template <typename Disks>
bool takeTotals(PD_IOSTAT* object, const Disks& source, float elapsed) {
  const bool compare = object->readingCount != 0;
  PD_IOSTAT_INT& summary = *object->summary;
  // The summary is added up anew in each reading, so what the last one left must go first.
  summary.read = summary.written = summary.both = PdCounter{};

  std::uint64_t n = 0;
  bool changed = false;
  source.each([&](const DiskTotals& disk) {
    traceLine(std::string("debug- _pdIostatReread- ") + Disks::kLine, disk.line);
    // Fits the name to the field before comparing; a name too long for the table would otherwise
    // look like a changed disk in every reading.
    const std::string_view name = pdFittedName(summary.name, disk.name);
    // The bound is tested first, so an additional disk at the end counts as a change without
    // reading past the array.
    if (n >= object->diskCount || name != object->disks[n].name) {
      if (traceOn(kTraceIostat)) {
        PrintBuffer pb(traceFile);
        pb.printf(
            "debug- _pdIostatReread - Found disk name mismatch on iostat interface element [%lu] expected "
            "name=[%s], but found name[%.*s]... reconfiguring...\n",
            static_cast<unsigned long>(n), n < object->diskCount ? object->disks[n].name : "",
            static_cast<int>(name.size()), name.data());
      }
      changed = true;
      return false;
    }
    PD_IOSTAT_INT& entry = object->disks[n++];
    pdTakeCount(entry.read, summary.read, disk.read, compare, elapsed);
    pdTakeCount(entry.written, summary.written, disk.written, compare, elapsed);
    pdTakeCount(entry.both, summary.both, disk.read + disk.written, compare, elapsed);
    return true;
  });
  if (changed) return false;
  // The walk saw no mismatch but ended early: the table's last disks are gone from the source.
  if (n < object->diskCount) {
    traceIf(kTraceIostat,
            "debug- _pdIostatReread - Found disk number mismatch on iostat interface expected disks=[%lu], but found "
            "[%lu]... reconfiguring...\n",
            static_cast<unsigned long>(object->diskCount), static_cast<unsigned long>(n));
    return false;
  }
  pdTableReadingDone(object->readingCount, summary.read, summary.written, summary.both, elapsed);
  return true;
}

// One reading from either source: the table built when it must be, the
// totals taken, or the reading run again with a new table (release first
// lets go of what the source holds).
template <typename Disks, typename Release>
std::uint64_t readDisks(PD_IOSTAT* object, PD_IOSTAT_GUTS* guts, const Disks& source, Release release) {
  if (guts->firstRead != 0) {
    if (const std::uint64_t rc = buildTable(object, source); rc != 0) return rc;
    // Cleared only after a successful build, so a failed one is tried again at the next reading.
    guts->firstRead = 0;
  }
  float elapsed = 0.0F;
  if (object->readingCount != 0) {
    // Ticks are subtracted as integers before the conversion, since a float would lose the low
    // digits of a large timebase. At 512000000 ticks a second, 1024000000 ticks give 2.0 seconds.
    elapsed = static_cast<float>(readTimebase() - object->lastReadTb) / guts->tbFrequency;
    traceIf(kTraceIostat, "debug- _pdIostatReread - elapsed seconds is %f\n", static_cast<double>(elapsed));
  }
  if (takeTotals(object, source, elapsed)) return 0;
  // The source may be empty from here on, so nothing may walk it again; the repeated reading
  // fetches its own.
  release();
  return pdReadWithNewTable(object, guts, "_pdIostatReread - Assert! We're recursing out of control!", kIostatNoDisks);
}

std::string failure(const std::string& path, int error) { return path + ": " + std::strerror(error); }

}  // namespace

// One flag for all PD_IOSTAT objects: a failure seen by one sends the others to the command as
// well.
PdKernelPath gIostatKernelPath{"IOSTAT"};

bool _pdIostatDiskstatsLine(std::string_view line, DiskstatsLine& out) {
  // Columns of the counts, after major, minor and name.
  constexpr std::size_t kFirst = 3;
  // Offsets from kFirst: sectors read are word 5 of the line, counting from 0, and sectors written
  // word 9. kLeast makes 14 words the shortest line accepted.
  constexpr std::size_t kReads = 0, kSectorsRead = 2, kWrites = 4, kSectorsWritten = 6, kDiscards = 11,
                        kFlushes = 15, kLeast = 11;
  const std::vector<std::string_view> words = pdWords(line);
  if (words.size() < kFirst + kLeast) return false;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 2 && !pdUnsigned(words[i], number)) return false;
  }
  const auto count = [&](std::size_t column) {
    std::uint64_t value = 0;
    // Discard and flush columns that the line does not have count as 0, so shorter lines are
    // judged by reads and writes alone.
    if (kFirst + column < words.size()) pdUnsigned(words[kFirst + column], value);
    return value;
  };
  out = DiskstatsLine{};
  // A view into the caller's line, valid only as long as that buffer is unchanged.
  out.name = words[2];
  out.sectorsRead = count(kSectorsRead);
  out.sectorsWritten = count(kSectorsWritten);
  out.used = count(kReads) != 0 || count(kWrites) != 0 || count(kDiscards) != 0 || count(kFlushes) != 0;
  return true;
}

bool _pdIostatKernelDisks(std::vector<KernelDisk>& disks, std::string& reason) {
  disks.clear();
  const std::string blockDir = resolvePath(kSysBlockDir);
  DirPtr dir(::opendir(blockDir.c_str()));
  if (dir == nullptr) {
    reason = failure(blockDir, errno);
    return false;
  }
  std::vector<std::string> devices;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') devices.emplace_back(entry->d_name);
  }
  dir.reset();
  const std::string path = resolvePath(kDiskstatsPath);
  // The "e" opens the file close-on-exec, so a command started meanwhile does not inherit it.
  FilePtr file(std::fopen(path.c_str(), "re"));
  if (file == nullptr) {
    reason = failure(path, errno);
    return false;
  }
  char line[kLineSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    DiskstatsLine counts;
    if (!_pdIostatDiskstatsLine(line, counts) || !counts.used) continue;
    std::string sysName(counts.name);
    // A device that /proc/diskstats calls "cciss/c0d0" is the directory entry "cciss!c0d0", as a
    // file name cannot hold a slash. Partitions such as sda1 have no entry of their own there and
    // drop out below.
    std::replace(sysName.begin(), sysName.end(), '/', '!');
    if (std::find(devices.begin(), devices.end(), sysName) == devices.end()) continue;
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The name is copied because the next line overwrites the buffer it points into. 2048 sectors
    // become 1048576 bytes.
    disks.push_back(KernelDisk{std::string(counts.name), counts.sectorsRead * kSectorBytes,
                               counts.sectorsWritten * kSectorBytes, std::move(text)});
  }
  return true;
}

std::uint64_t _pdIostatReallocate(PD_IOSTAT* object, PD_IOSTAT_GUTS*, PD_RUN_BUFFER& output) {
  return buildTable(object, CommandDisks{output});
}

bool _pdIostatTakeOutput(PD_IOSTAT* object, PD_RUN_BUFFER& output, float elapsed) {
  return takeTotals(object, CommandDisks{output}, elapsed);
}

std::uint64_t PD_IOSTAT::read(PD_IOSTAT* object, PD_IOSTAT_GUTS* guts) {
  traceIf(kTraceIostat, "debug- %s\n", "_pdIostatReread-");
  if (pdKernelPathOn(gIostatKernelPath)) {
    std::vector<KernelDisk> disks;
    std::string reason;
    // Only an unreadable source leads to the command. A readable one without used disks stays on
    // this path and gives no disks as its result.
    if (_pdIostatKernelDisks(disks, reason)) return readDisks(object, guts, KernelDisks{disks}, [] {});
    traceIf(kTraceIostat, "debug- _pdIostatReread- The kernel's disk counts cannot be read: %s\n", reason.c_str());
    pdKernelPathFailed(gIostatKernelPath, reason.c_str());
  }
  ScopedRunBuffer output;
  if (const int rc = runCmdToBuffer(kCommand, output.get()); rc != 0) {
    traceIf(kTraceIostat, "debug- _pdIostatReread- There was an error retrieving disk io information! rc=[%d]\n", rc);
    object->errorNumber = rc;
    return kIostatCommandFailed;
  }
  return readDisks(object, guts, CommandDisks{*output.get()}, [&] { freeRunBuffer(*output.get()); });
}

void PD_IOSTAT::dump(PrintBuffer& pb, const char* title, const PD_IOSTAT* object) {
  pdDumpObject(pb, title, object);
  if (object->disks != nullptr) traceDump(pb, "disks=", object->disks, sizeof(PD_IOSTAT_INT) * object->diskCount);
  if (object->summary != nullptr) traceDump(pb, "summary=", object->summary, sizeof(PD_IOSTAT_INT));
}

std::uint64_t pdIostatNew(PD_IOSTAT** reference) { return pdNew(reference); }
std::uint64_t pdIostatReread(PD_IOSTAT* object) { return pdReread(object); }

std::uint64_t pdIostatDelete(PD_IOSTAT* object) {
  // The table hangs off the public part: released once the object proved
  // to be one.
  if (pdValidate(object) == 0) freeTable(object);
  return pdDelete(object);
}

}  // namespace ombrix
