// Runs the real morvek in a private root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace ombrix::test {

using namespace std::chrono_literals;

// This process's sanitizer options (the variable's value) with `option`
// added, for an agent's environment.
inline std::string withSanitizerOption(const char* variable, const std::string& option) {
  const char* old = std::getenv(variable);
  return (old != nullptr && old[0] != '\0' ? std::string(old) + ":" : std::string()) + option;
}

// A loopback port free at the moment of the call (the kernel's choice for
// port 0), for an agent's Listen statement.
inline std::string freePort(const char* address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  socklen_t length = sizeof a;
  std::string port = "0";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = std::to_string(ntohs(a.sin_port));
  }
  ::close(fd);
  return port;
}

// A loopback socket that listens and never accepts by itself: connections
// to it wait in its backlog without an answer.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

class Agent {
 public:
  // ownPreload: libraries loaded into the agent alone; the commands it
  // runs do not load them (tests/support/own_preload.c).
  explicit Agent(const TempRoot& root, std::vector<std::string> options = {},
                 std::map<std::string, std::string> env = {}, const std::string& ownPreload = "")
      : root_(root) {
    std::vector<std::string> argv = {program("morvek")};
    argv.insert(argv.end(), options.begin(), options.end());
    env["OMBRIX_ROOT"] = root.path().string();
    simulate(env);
    if (!ownPreload.empty()) {
      env["LD_PRELOAD"] += ":" + std::string(OMBRIX_BINARY_DIR) + "/lib/libombrix-own-preload.so:" + ownPreload;
    }
    process_ = std::make_unique<Process>(argv, childEnvironment(env), root.path());
  }

  // The machine the agent runs on unless a test names another.
  static std::string machine(const std::string& preset = "marloplus-small") {
    return std::string(OMBRIX_SOURCE_DIR) + "/sim/machines/" + preset + ".json";
  }

  Process& process() { return *process_; }
  std::string trace() const { return readFile(root_.at(kTraceFilePath)); }
  bool waitForTrace(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return waitUntil([&] { return trace().find(text) != std::string::npos; }, timeout);
  }

 private:
  // The agent talks to the simulator's device: the preload library, and a
  // small machine unless the test chose one (an empty name: no machine, so
  // no device). A preloaded library under AddressSanitizer must be allowed
  // to come before the sanitizer's runtime.
  static void simulate(std::map<std::string, std::string>& env) {
    env.try_emplace("OMBRIX_SIM_MACHINE", machine());
    // First in the list, before any other preload a test asks for; last
    // under ThreadSanitizer, where the library brings the sanitizer's runtime
    // into the agent's commands too, and a shell that loads that runtime
    // before pam_wrapper crashes while starting.
    const std::string kexsim = std::string(OMBRIX_BINARY_DIR) + "/lib/libombrix-kexsim.so";
    auto [preload, added] = env.try_emplace("LD_PRELOAD", kexsim);
    if (!added && preload->second.find(kexsim) == std::string::npos) {
      preload->second = std::string_view(OMBRIX_SANITIZE_BUILD) == "tsan" ? preload->second + ":" + kexsim
                                                                           : kexsim + ":" + preload->second;
    }
    if (std::string_view(OMBRIX_SANITIZE_BUILD) == "asan") {
      env.try_emplace("ASAN_OPTIONS", withSanitizerOption("ASAN_OPTIONS", "verify_asan_link_order=0"));
    }
  }

  const TempRoot& root_;
  std::unique_ptr<Process> process_;
};

}  // namespace ombrix::test
