#include "agent/platform/timebase.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "common/paths.h"

namespace ombrix {

namespace {

// The main thread fills the cache at start-up, before the samplers exist.
// The atomics keep a concurrent first call well defined all the same: every
// caller that reads the file stores the same value.
std::atomic<float> tbfreq{kDefaultTimebaseFrequency};
std::atomic<bool> cpuInfoRead{false};

float readCpuinfoTimebase() {
  const std::string path = resolvePath(kCpuinfoPath);
  FILE* cpuinfo = std::fopen(path.c_str(), "re");
  if (cpuinfo == nullptr) return kDefaultTimebaseFrequency;
  float frequency = kDefaultTimebaseFrequency;
  char line[1024];
  unsigned int value = 0;
  while (std::fgets(line, sizeof line, cpuinfo) != nullptr) {
    // The blanks match any run of blanks or tabs, as the kernel pads the key.
    if (std::sscanf(line, "timebase        : %u", &value) == 1) {
      // A zero frequency would turn every rate into a division by zero.
      if (value != 0) frequency = static_cast<float>(value);
      break;
    }
  }
  std::fclose(cpuinfo);
  return frequency;
}

}  // namespace

float getBaseTimebaseFrequency() {
  if (!cpuInfoRead.load(std::memory_order_acquire)) {
    tbfreq.store(readCpuinfoTimebase(), std::memory_order_relaxed);
    cpuInfoRead.store(true, std::memory_order_release);
  }
  return tbfreq.load(std::memory_order_relaxed);
}

void resetTimebaseFrequencyCacheForTests() {
  cpuInfoRead.store(false, std::memory_order_release);
  tbfreq.store(kDefaultTimebaseFrequency, std::memory_order_relaxed);
}

}  // namespace ombrix
