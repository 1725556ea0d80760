/*
 * Starts child programs with posix_spawn, sends their output to files and reaps them by polling.
 * The constructor keeps the child's pid, or -1 when the spawn fails. wait() stores the decoded
 * status once waitpid has reaped the child; from then on signal() and the destructor leave the pid
 * alone, since the system may have given it to another process.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "tests/support/temp_root.h"

extern char** environ;

namespace ombrix::test {

namespace fs = std::filesystem;

std::string program(const std::string& name) { return std::string(OMBRIX_BINARY_DIR) + "/bin/" + name; }

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& set) {
  // Keyed by name, so each later assignment replaces an earlier one: an NLSPATH in set wins over
  // the built catalog's, which wins over the inherited one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["NLSPATH"] = std::string(OMBRIX_BINARY_DIR) + "/share/nls/%N";
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const fs::path& outputDir) {
  // The counter keeps the files of several children apart when they share an outputDir.
  static int serial = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
  out_ = outputDir / ("stdout-" + tag);
  err_ = outputDir / ("stderr-" + tag);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // The child starts with no blocked signals, whatever the test thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  // The arrays borrow the strings of argv and env, which outlive the call, and end in the null
  // pointer that posix_spawn needs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so argv[0] has to be a path.
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  waitUntil(
      [this] {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
          // An exit with 3 is stored as 3, a death by SIGKILL (9) as -9.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          return true;
        }
        return false;
      },
      timeout);
  return status_;
}

std::string Process::stdoutText() const { return readFile(out_); }
std::string Process::stderrText() const { return readFile(err_); }

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the deadline, so even a zero timeout tests it once.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::test
