// PD_IOSTAT: the partition's disks as `iostat -d -k` lists them, with the
// kilobytes read and written since the previous reading and their rates.
// The disk table is rebuilt whenever the command's disks change.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/core/trace.h"
#include "agent/pd/pd_object.h"
#include "agent/pd/pd_table.h"
#include "agent/pd/pd_text.h"
#include "agent/platform/run_buffer.h"

namespace ombrix {

// One disk, or the summary of them all.
struct PD_IOSTAT_INT {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_IOSTAT_INT"
  std::uint32_t inUse;
  char name[kPdDeviceNameSize];  // "SUMMARY" in the summary
  PdCounter read;                // bytes
  PdCounter written;             // bytes
  PdCounter both;                // bytes read and written
};

// Its private part: eye catcher "PD_IOSTAT_GUTS".
using PD_IOSTAT_GUTS = PdTableGuts;

struct PD_IOSTAT {
  static constexpr PdTypeInfo kInfo{"PD_IOSTAT", "PD_IOSTAT_GUTS", "Iostat", 0xCA, kTraceIostat, true};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;           // never set
  std::int64_t errorNumber;  // the command runner's result of a failed run
  std::uint64_t createTb;
  std::uint64_t lastReadTb;
  std::uint64_t readTimeTb;
  float readSeconds;
  std::uint32_t readingCount;  // since the table was built
  std::uint64_t diskCount;
  PD_IOSTAT_INT* disks;
  PD_IOSTAT_INT* summary;
  PD_IOSTAT_GUTS* guts;

  static std::uint64_t init(PD_IOSTAT*, PD_IOSTAT_GUTS*) { return 0; }
  static std::uint64_t read(PD_IOSTAT* object, PD_IOSTAT_GUTS* guts);
  static void release(PD_IOSTAT_GUTS*) {}
  static void dump(PrintBuffer& pb, const char* title, const PD_IOSTAT* object);
};

// Codes of the family.
inline constexpr std::uint64_t kIostatNoMemory = 0xCA10;
inline constexpr std::uint64_t kIostatNoDisks = 0xCA20;
inline constexpr std::uint64_t kIostatCommandFailed = 0xCA24;

std::uint64_t pdIostatNew(PD_IOSTAT** reference);
std::uint64_t pdIostatReread(PD_IOSTAT* object);
// Also frees the disk table and the summary.
std::uint64_t pdIostatDelete(PD_IOSTAT* object);

// Where the device report keeps its cumulative kilobytes read and written.
// A header line ("Device" or "Device:" and the column names) names them
// ("kB_read", "kB_wrtn"), so that columns around them (the discard
// figures of current versions) change nothing; before any header, the six
// columns of the traditional report.
struct IostatLayout {
  std::size_t columns = 6;
  std::size_t read = 4;
  std::size_t written = 5;
};

struct IostatDisk {
  std::string_view name;
  std::uint64_t kbRead = 0;
  std::uint64_t kbWritten = 0;
};

// Reads one line of the command's output: a header sets the layout, a disk
// line (the device name, then numbers in every column) fills disk. True for
// a disk line.
bool _pdIostatDiskLine(std::string_view line, IostatLayout& layout, IostatDisk& disk);

// Builds the disk table from one output of the command.
std::uint64_t _pdIostatReallocate(PD_IOSTAT* object, PD_IOSTAT_GUTS* guts, PD_RUN_BUFFER& output);

// Takes the totals of one output of the command into the disk table (which
// _pdIostatReallocate built), and with a previous reading (elapsed seconds since it) their differences and
// rates. False, traced, when the output's disks no longer match the table
// in number, order or names: the table wants rebuilding.
bool _pdIostatTakeOutput(PD_IOSTAT* object, PD_RUN_BUFFER& output, float elapsed);

}  // namespace ombrix
