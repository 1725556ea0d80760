// Runs the real morvek in a private root.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace ombrix::test {

using namespace std::chrono_literals;

class Agent {
 public:
  explicit Agent(const TempRoot& root, std::vector<std::string> options = {},
                 std::map<std::string, std::string> env = {})
      : root_(root) {
    std::vector<std::string> argv = {program("morvek")};
    argv.insert(argv.end(), options.begin(), options.end());
    env["OMBRIX_ROOT"] = root.path().string();
    process_ = std::make_unique<Process>(argv, childEnvironment(env), root.path());
  }

  Process& process() { return *process_; }
  std::string trace() const { return readFile(root_.at(kTraceFilePath)); }
  bool waitForTrace(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return waitUntil([&] { return trace().find(text) != std::string::npos; }, timeout);
  }

 private:
  const TempRoot& root_;
  std::unique_ptr<Process> process_;
};

}  // namespace ombrix::test
