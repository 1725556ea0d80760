// Agents for the samplers' tests: an agent on a machine file of the test's
// own that it may rewrite while the agent runs, its device calls counted,
// and waiting for a sample.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/service_harness.h"

namespace ombrix::test {

inline std::string preset(const std::string& name) { return readFile(Agent::machine(name)); }

// An agent on a machine file of the test's own, counting its device calls.
class SamplerAgent {
 public:
  explicit SamplerAgent(const std::string& machine, std::vector<std::string> args = {}) {
    writeFile(machinePath(), machine);
    agent_ = std::make_unique<ServiceAgent>("Listen 127.0.0.1 %PORT%\nSampleInterval 1\n", std::move(args),
                                            std::map<std::string, std::string>{
                                                {"OMBRIX_SIM_MACHINE", machinePath().string()},
                                                {"OMBRIX_SIM_CALLS", callsPath().string()},
                                            });
  }

  ServiceAgent& agent() { return *agent_; }
  std::filesystem::path machinePath() const { return files_.path() / "machine.json"; }
  std::filesystem::path callsPath() const { return files_.path() / "calls"; }
  std::uint64_t calls() const { return std::strtoull(readFile(callsPath()).c_str(), nullptr, 10); }
  // Rewrites the machine file; the simulator sees the change on its next call.
  void change(const std::string& machine) const {
    const auto temp = files_.path() / "machine.json.new";
    writeFile(temp, machine);
    std::filesystem::rename(temp, machinePath());
  }

  std::unique_ptr<client::Connection> logIn() const { return agent_->logIn(); }

 private:
  TempRoot files_;
  std::unique_ptr<ServiceAgent> agent_;
};

// Asks until the agent has a sample (or the time is up); the rc of the last
// answer.
template <typename Sample>
std::int32_t waitForSample(client::Connection& c, Sample& sample,
                           int (*ask)(client::Connection&, std::int32_t&, Sample&, std::string&),
                           const std::function<bool(const Sample&)>& accept = nullptr,
                           std::chrono::milliseconds timeout = 20s) {
  std::int32_t rc = 0;
  waitUntil(
      [&] {
        std::string error;
        if (ask(c, rc, sample, error) != 0) {
          ADD_FAILURE() << error;
          return true;
        }
        return rc == 0 && (accept == nullptr || accept(sample));
      },
      timeout);
  return rc;
}

}  // namespace ombrix::test
