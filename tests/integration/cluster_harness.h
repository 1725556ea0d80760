// A partitioned machine of hosts made by scripts/cluster.sh: a system-level
// host and partition hosts, each a network namespace with its own host
// name, /etc/hosts, root and agent. Clients run inside a host's namespace,
// as a person logged in on that host would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace ombrix::test {

using namespace std::chrono_literals;

inline constexpr const char* kClusterDomain = ".ombrix.test";

// A program of the system by its name, found on PATH or in the
// administrator's directories.
inline std::string systemProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

struct ClusterHost {
  std::string name;  // the short host name: sys, lpar2, ...
  std::string netns;
  std::string address;
  std::string port;
  std::string pid;

  // The partition: 1 for the system-level host, N for lparN.
  std::uint32_t partition() const {
    return name == "sys" ? 1u : static_cast<std::uint32_t>(std::stoul(name.substr(4)));
  }
  // As the agent names itself: the fully qualified name in upper case.
  std::string hostName() const {
    std::string upper = name + kClusterDomain;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
  }
};

class Cluster {
 public:
  // Why namespaces cannot be made here; empty when they can.
  static std::string unavailable() {
    TempRoot out;
    Process check({tool(), "check"}, childEnvironment({}), out.path());
    const auto status = check.wait(30s);
    if (status == 0) return {};
    return check.stdoutText().empty() ? "scripts/cluster.sh check failed" : check.stdoutText();
  }

  // Lays out a system-level host and `partitions` partition hosts.
  Cluster(int partitions, bool ipv6, const std::string& machine = "marloplus-small") {
    std::vector<std::string> args = {
        "--machine",    std::string(OMBRIX_SOURCE_DIR) + "/sim/machines/" + machine + ".json",
        "--partitions", std::to_string(partitions),
        "--build",      OMBRIX_BINARY_DIR};
    if (ipv6) args.push_back("--ipv6");
    std::string out;
    started_ = run("start", args, &out) == 0;
    if (started_) hosts_ = parse(out);
  }
  ~Cluster() { stop(); }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool started() const { return started_ && !hosts_.empty(); }
  const std::vector<ClusterHost>& hosts() const { return hosts_; }
  const ClusterHost& sys() const { return hosts_.front(); }
  const ClusterHost& host(const std::string& name) const {
    for (const auto& h : hosts_) {
      if (h.name == name) return h;
    }
    ADD_FAILURE() << "no host " << name;
    return hosts_.front();
  }
  std::string dir() const { return (root_.path() / "cluster").string(); }
  std::string passwordFile() const { return dir() + "/password"; }

  // The tool's command on this cluster; its exit status (nothing when it
  // did not end in time), its standard output in `out`.
  std::optional<int> run(const std::string& command, std::vector<std::string> args = {},
                         std::string* out = nullptr) const {
    args.insert(args.begin(), {tool(), command, dir()});
    Process p(args, childEnvironment({}), root_.path());
    const auto status = p.wait(240s);
    if (out != nullptr) *out = p.stdoutText();
    if (status != 0) std::cerr << "cluster.sh " << command << ": " << p.stderrText();
    return status;
  }
  bool stop() const { return run("stop") == 0; }
  // The prefix of every name this cluster makes.
  std::string prefix() const {
    std::string out;
    run("prefix", {}, &out);
    return out.substr(0, out.find('\n'));
  }
  // SIGKILL to a host's agent, and its end.
  bool kill(const std::string& name) const { return run("kill", {name, "KILL"}) == 0; }
  // Starts a host's agent again; serving when it returns.
  bool restart(const std::string& name) {
    std::string out;
    if (run("restart", {name}, &out) != 0) return false;
    const auto line = parse(out);
    for (auto& h : hosts_) {
      if (!line.empty() && h.name == line.front().name) h = line.front();
    }
    return !line.empty();
  }
  bool link(const std::string& name, bool up) const { return run("link", {name, up ? "up" : "down"}) == 0; }

  // A command in a host's network namespace; its exit status (nothing when
  // it did not end in time), its standard output and error.
  std::optional<int> in(const ClusterHost& host, const std::vector<std::string>& argv, std::string* out = nullptr,
                        std::string* err = nullptr, std::chrono::milliseconds timeout = 60s) const {
    std::vector<std::string> command = {systemProgram("ip"), "netns", "exec", host.netns};
    command.insert(command.end(), argv.begin(), argv.end());
    Process p(command, childEnvironment({}), root_.path());
    const auto status = p.wait(timeout);
    if (out != nullptr) *out = p.stdoutText();
    if (err != nullptr) *err = p.stderrText();
    return status;
  }
  // morvek-query --json in the host `from`, as the demo user; its document
  // (with "status" added).
  nlohmann::json query(const ClusterHost& from, std::vector<std::string> args) const {
    args.insert(args.begin(), {program("morvek-query"), "--user", "demo", "--password-file", passwordFile(), "--json"});
    std::string out, err;
    const auto status = in(from, args, &out, &err);
    auto document = nlohmann::json::parse(out, nullptr, false);
    if (!document.is_object()) document = {{"output", out}};
    document["status"] = status.value_or(-1);
    document["stderr"] = err;
    return document;
  }
  // Command 29 at the system-level agent, keys included: its partitions.
  nlohmann::json list(const ClusterHost& from) const {
    auto document =
        query(from, {"--host", "sys" + std::string(kClusterDomain), "--port", sys().port, "--show-keys", "lparlist"});
    EXPECT_EQ(document["status"], 0) << document.dump();
    auto partitions = document["results"][0]["lparlist"]["partitions"];
    return partitions.is_array() ? partitions : nlohmann::json::array();
  }
  // A key logon at a partition with the key from the system-level agent's
  // list, by a client in the host `from`.
  nlohmann::json via(const ClusterHost& from, const ClusterHost& at) const {
    return query(from, {"--via", "sys" + std::string(kClusterDomain) + ":" + sys().port, "--partition",
                        std::to_string(at.partition()), "--port", at.port, "info"});
  }

  std::string log(const std::string& name) const { return readFile(dir() + "/root/" + name + "/var/log/ombrix.log"); }
  std::size_t logCount(const std::string& name, const std::string& text) const {
    const std::string all = log(name);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  bool logged(const std::string& name, const std::string& text, std::size_t times,
              std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return logCount(name, text) >= times; }, timeout);
  }
  // Notice 90 of a partition agent.
  std::string registered(const ClusterHost& partition) const {
    return "Host " + partition.hostName() + " successfully registered with morvek server " + sys().hostName() + ".";
  }

 private:
  static std::string tool() { return std::string(OMBRIX_SOURCE_DIR) + "/scripts/cluster.sh"; }

  static std::vector<ClusterHost> parse(const std::string& out) {
    std::vector<ClusterHost> hosts;
    std::istringstream lines(out);
    ClusterHost h;
    while (lines >> h.name >> h.netns >> h.address >> h.port >> h.pid) hosts.push_back(h);
    return hosts;
  }

  TempRoot root_;
  bool started_ = false;
  std::vector<ClusterHost> hosts_;
};

}  // namespace ombrix::test
