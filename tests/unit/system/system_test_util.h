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

class SystemTest : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    std::filesystem::create_directories(dir() + "/var/log");
    closeLog();
  }
  void TearDown() override {
    closeLog();
    HvTest::TearDown();
  }
  static void closeLog() {
    if (logFile != nullptr && logFile != stderr) std::fclose(logFile);
    logFile = nullptr;
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(dir() + "/var/log/ombrix.log");
    for (std::string line; std::getline(in, line);) out.push_back(withoutLine(line.substr(line.find(' ', 11) + 1)));
    return out;
  }
};

}  // namespace ombrix::test
