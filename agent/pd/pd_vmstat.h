// PD_VMSTAT: the partition's own timebase-by-partition counters, read in
// turns into two request sets, and the cycle differences between the two
// latest readings.
#pragma once

#include <cstdint>

#include "agent/core/trace.h"
#include "agent/hv/gpci_tools.h"
#include "agent/pd/pd_object.h"

namespace ombrix {

struct PD_VMSTAT_GUTS {
  char eyeCatcher[kPdPartitionGutsEyeCatcherSize];  // "PD_VMSTAT_GUTS"
  std::uint32_t firstRead;
  float tbFrequency;
  Gpci set1;
  Gpci set2;
};

struct PD_VMSTAT {
  static constexpr PdTypeInfo kInfo{"PD_VMSTAT", "PD_VMSTAT_GUTS", "Vmstat", 0xC8, kTraceVmstat, true};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;  // the failed request's message
  std::int64_t errorNumber;
  std::uint64_t createTb;
  std::uint64_t lastReadTb;
  // Timebase ticks between the two latest readings, plus the duration of
  // the latest one; and in seconds.
  float ticks;
  float seconds;
  std::uint32_t readingCount;
  // Cycle differences between the two latest readings.
  std::uint64_t entitled;
  std::uint64_t capped;
  std::uint64_t uncapped;
  std::uint64_t donated;
  std::uint64_t idle;
  PD_VMSTAT_GUTS* guts;

  static std::uint64_t init(PD_VMSTAT*, PD_VMSTAT_GUTS*) { return 0; }
  static std::uint64_t read(PD_VMSTAT* object, PD_VMSTAT_GUTS* guts);
  static void timeReading(PD_VMSTAT* object, std::uint64_t start, std::uint64_t end);
  static void release(PD_VMSTAT_GUTS* guts);
  static void dump(PrintBuffer& pb, const char* title, const PD_VMSTAT* object) { pdDumpObject(pb, title, object); }
};

std::uint64_t pdVmstatNew(PD_VMSTAT** reference);
std::uint64_t pdVmstatReread(PD_VMSTAT* object);
std::uint64_t pdVmstatDelete(PD_VMSTAT* object);

}  // namespace ombrix
