// Helpers for the topology and affinity tests: request objects holding a
// hand-made answer, and a test base with a message log of its own.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/hv/gpci_tools.h"
#include "common/pd_msg.h"
#include "tests/support/temp_root.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {

// A request object that holds `elements` as the collected answer of
// request `type`, as the engine leaves it.
inline void holdAnswer(Gpci& gpci, GpciRequest type, const std::vector<std::string>& elements) {
  gpciRelease(gpci);
  std::string bytes;
  for (const auto& e : elements) bytes += e;
  gpci.request = static_cast<std::uint64_t>(type);
  gpci.elementCount = static_cast<std::uint32_t>(elements.size());
  gpci.usedBytes = static_cast<std::uint32_t>(bytes.size());
  gpci.bufferSize = gpci.usedBytes == 0 ? 16 : gpci.usedBytes;
  gpci.buffer = static_cast<std::uint8_t*>(std::calloc(1, gpci.bufferSize));
  std::memcpy(gpci.buffer, bytes.data(), bytes.size());
}

using SystemTest = HvLogTest;

}  // namespace ombrix::test
