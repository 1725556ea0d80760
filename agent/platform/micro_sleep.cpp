/*
 * Sleeps once for a microsecond count converted by microSleepInterval, without retrying.
 */
#include "agent/platform/micro_sleep.h"

namespace ombrix {

int micro_sleep(unsigned long microseconds) {
  const timespec interval = microSleepInterval(microseconds);
  return nanosleep(&interval, nullptr);
}

}  // namespace ombrix
