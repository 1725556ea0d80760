// A sleep measured in microseconds.
#pragma once

#include <ctime>

namespace ombrix {

// The nanosleep interval for a number of microseconds: whole seconds and the
// remaining microseconds in nanoseconds.
constexpr timespec microSleepInterval(unsigned long microseconds) {
  return timespec{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000 * 1000)};
}

// One nanosleep of the given length; returns its result (-1 when a signal
// cut it short).
int micro_sleep(unsigned long microseconds);

}  // namespace ombrix
