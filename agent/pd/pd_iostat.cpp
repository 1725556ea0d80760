#include "agent/pd/pd_iostat.h"

#include <cstdlib>
#include <cstring>

#include "agent/pd/pd_text.h"

namespace ombrix {

namespace {

constexpr const char* kCommand = "iostat -d -k";
constexpr std::size_t kLineSize = 1024;

bool figure(std::string_view word) { return !word.empty() && word.find_first_not_of("0123456789.,") == word.npos; }

void traceLine(const char* title, const char* line) {
  if (!traceOn(kTraceIostat)) return;
  PrintBuffer pb(traceFile);
  traceDump(pb, title, line, std::strlen(line));
}

// Calls take(disk, line) for each disk line of an output, from its start,
// until it returns false.
template <typename Take>
void forEachDisk(PD_RUN_BUFFER& output, Take take) {
  output.readPosition = 0;
  IostatLayout layout;
  IostatDisk disk;
  char line[kLineSize];
  while (_fgetsFromRunBuffer(line, sizeof line, &output) != nullptr) {
    if (_pdIostatDiskLine(line, layout, disk) && !take(disk, line)) return;
  }
}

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
    layout = IostatLayout{0, 0, 0};
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "kB_read") layout.read = i;
      if (words[i] == "kB_wrtn") layout.written = i;
    }
    // A report without both totals has no disk line this object can use.
    if (layout.read != 0 && layout.written != 0) layout.columns = words.size();
    return false;
  }
  if (layout.columns == 0 || words.size() != layout.columns) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!figure(words[i])) return false;
  }
  if (!pdUnsigned(words[layout.read], disk.kbRead) || !pdUnsigned(words[layout.written], disk.kbWritten)) return false;
  disk.name = words[0];
  return true;
}

std::uint64_t _pdIostatReallocate(PD_IOSTAT* object, PD_IOSTAT_GUTS*, PD_RUN_BUFFER& output) {
  traceIf(kTraceIostat, "debug- %s\n", "_pdIostatReallocate-");
  object->readingCount = 0;
  freeTable(object);
  std::uint64_t count = 0;
  forEachDisk(output, [&](const IostatDisk&, const char*) {
    ++count;
    return true;
  });
  output.readPosition = 0;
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
  forEachDisk(output, [&](const IostatDisk& disk, const char* line) {
    traceLine("debug- _pdIostatReallocate- iostat line", line);
    nameEntry(object->disks[filled], disk.name);
    return ++filled < count;
  });
  object->diskCount = count;
  output.readPosition = 0;
  return 0;
}

std::uint64_t PD_IOSTAT::read(PD_IOSTAT* object, PD_IOSTAT_GUTS* guts) {
  traceIf(kTraceIostat, "debug- %s\n", "_pdIostatReread-");
  ScopedRunBuffer output;
  if (const int rc = runCmdToBuffer(kCommand, output.get()); rc != 0) {
    traceIf(kTraceIostat, "debug- _pdIostatReread- There was an error retrieving disk io information! rc=[%d]\n", rc);
    object->errorNumber = rc;
    return kIostatCommandFailed;
  }
  if (guts->firstRead != 0) {
    if (const std::uint64_t rc = _pdIostatReallocate(object, guts, *output.get()); rc != 0) return rc;
    guts->firstRead = 0;
  }
  float elapsed = 0.0F;
  if (object->readingCount != 0) {
    elapsed = static_cast<float>(readTimebase() - object->lastReadTb) / guts->tbFrequency;
    traceIf(kTraceIostat, "debug- _pdIostatReread - elapsed seconds is %f\n", static_cast<double>(elapsed));
  }
  if (_pdIostatTakeOutput(object, *output.get(), elapsed)) return 0;
  freeRunBuffer(*output.get());
  return pdReadWithNewTable(object, guts, "_pdIostatReread - Assert! We're recursing out of control!", kIostatNoDisks);
}

bool _pdIostatTakeOutput(PD_IOSTAT* object, PD_RUN_BUFFER& output, float elapsed) {
  const bool compare = object->readingCount != 0;
  PD_IOSTAT_INT& summary = *object->summary;
  summary.read = summary.written = summary.both = PdCounter{};

  std::uint64_t n = 0;
  bool changed = false;
  forEachDisk(output, [&](const IostatDisk& disk, const char* line) {
    traceLine("debug- _pdIostatReread- iostat line", line);
    const std::string_view name = pdFittedName(summary.name, disk.name);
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
    const std::uint64_t read = disk.kbRead << 10;
    const std::uint64_t written = disk.kbWritten << 10;
    pdTakeCount(entry.read, summary.read, read, compare, elapsed);
    pdTakeCount(entry.written, summary.written, written, compare, elapsed);
    pdTakeCount(entry.both, summary.both, read + written, compare, elapsed);
    return true;
  });
  if (changed) return false;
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
