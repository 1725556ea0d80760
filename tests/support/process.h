// Test support: runs a program of the build as a child process with its
// output captured, and waits for conditions without fixed sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::test {

// A program of this build, e.g. program("morvek").
std::string program(const std::string& name);

// The environment a child of the tests gets: this process's environment
// with the given variables set (NLSPATH points at the built catalog).
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& set);

class Process {
 public:
  // Starts argv[0] with the environment; standard output and error go to
  // files in outputDir.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& outputDir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int sig) const;
  // The exit status (WEXITSTATUS) once the process has exited, or nothing
  // when it is still running after the timeout (or was killed by a signal:
  // then -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Polls cond every 20 ms until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace ombrix::test
