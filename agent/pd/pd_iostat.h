// PD_IOSTAT: the partition's disks as `iostat -d -k` lists them, with the
// bytes read and written since the previous reading and their rates, taken
// from the kernel's /proc/diskstats or from the command's output. The disk
// table is rebuilt whenever the disks change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/trace.h"
#include "agent/pd/pd_kernel_path.h"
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

// The disks' source: /proc/diskstats (and /sys/block) while it works,
// else the command.
extern PdKernelPath gIostatKernelPath;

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

// One line of /proc/diskstats: major and minor number, the device name, and
// the kernel's counts (11 before Linux 4.18, 15 with the discard counts, 17
// with the flush counts). Sectors are 512 bytes whatever the device's own
// sector size. A device was used when reads, writes, discards or flushes
// completed: never-used devices are left out as iostat leaves them out. The
// discard counts are never written bytes.
struct DiskstatsLine {
  std::string_view name;
  std::uint64_t sectorsRead = 0;
  std::uint64_t sectorsWritten = 0;
  bool used = false;
};
// False for anything else (the four counts of partitions on old kernels).
bool _pdIostatDiskstatsLine(std::string_view line, DiskstatsLine& out);

// One disk as the kernel counts it: its name, bytes read and written, and
// the line it came from.
struct KernelDisk {
  std::string name;
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  std::string line;
};

// The disks iostat shows by default, in /proc/diskstats order: whole
// devices (those /sys/block lists, real or virtual, with a '/' of the name
// as '!'), no partitions, none that was never used. False, with the path and
// the system's error in reason, when either cannot be read.
bool _pdIostatKernelDisks(std::vector<KernelDisk>& disks, std::string& reason);

}  // namespace ombrix
