// What the disk and interface objects share: cumulative counts with their
// differences and rates, and a table of entries that is rebuilt, at most
// once within a reading, when the system's list no longer matches it.
#pragma once

#include <cstdint>

#include "agent/core/trace.h"
#include "agent/pd/pd_object.h"

namespace ombrix {

// Bytes per second from a difference over a period, as the rate fields of
// the partition objects hold them: 0 for a period of no length, the largest
// value for a rate beyond the field.
std::uint64_t pdPerSecond(std::uint64_t difference, float seconds);

// A figure of no less than 0 as a whole 64-bit count, cut to its whole
// part; the largest count for a figure beyond it.
std::uint64_t pdWholeCount(double figure);

// A cumulative count of the disk and interface objects: its latest total,
// the difference from the total before, and that difference per second.
struct PdCounter {
  std::uint64_t total;
  std::uint64_t difference;
  std::uint64_t rate;
};

// Takes a new total into a count; with `compare` (a previous total exists)
// also its difference (wrapping) and rate. The summary adds the total and
// the difference.
inline void pdTakeCount(PdCounter& count, PdCounter& summary, std::uint64_t value, bool compare, float seconds) {
  if (compare) {
    count.difference = value - count.total;
    count.rate = pdPerSecond(count.difference, seconds);
    summary.difference += count.difference;
  }
  count.total = value;
  summary.total += value;
}

// The end of a reading that matched the table: the first one since the
// table was built holds totals only; a later one makes the summary's rates
// (each direction's differences per second, and their sum).
inline void pdTableReadingDone(std::uint32_t& readingCount, PdCounter& one, PdCounter& other, PdCounter& both,
                               float seconds) {
  if (readingCount++ == 0) return;
  one.rate = pdPerSecond(one.difference, seconds);
  other.rate = pdPerSecond(other.difference, seconds);
  both.rate = one.rate + other.rate;
}

// The private part of both (PD_IOSTAT_GUTS, PD_ENTSTAT_GUTS).
struct PdTableGuts {
  char eyeCatcher[kPdPartitionGutsEyeCatcherSize];
  std::uint32_t firstRead;  // 1: build the table before the next reading
  std::int32_t rebuildDepth;
  float tbFrequency;
};

// The list no longer matches the table: the reading runs again with a new
// table, once. A change found within that reading fails with `failure`,
// traced as `assertion` under the type's bit.
template <typename T>
std::uint64_t pdReadWithNewTable(T* object, PdTableGuts* guts, const char* assertion, std::uint64_t failure) {
  if (guts->rebuildDepth > 0) {
    traceIf(T::kInfo.traceBit, "debug- %s\n", assertion);
    return failure;
  }
  guts->firstRead = 1;
  ++guts->rebuildDepth;
  const std::uint64_t rc = T::read(object, guts);
  --guts->rebuildDepth;
  return rc;
}

}  // namespace ombrix
