// Several agents side by side on one machine, as on separate partitions:
// each in its own root with its own partition number, listening on its own
// loopback address, with its own host name through nss_wrapper and a hosts
// file that names every agent. Nothing is looked up beyond that file.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "client/decode_registry.h"
#include "tests/integration/service_harness.h"

namespace ombrix::test {

inline constexpr const char* kTestDomain = ".example.test";

// The hosts file: every name, short and with the domain, at its address;
// also as an IPv4-mapped IPv6 address, which the agent's own address
// lookup (IPv6 with mapped IPv4 results) asks for.
class Hosts {
 public:
  void add(const std::string& name, const std::string& address) {
    const std::string names = " " + name + kTestDomain + " " + name + "\n";
    text_ += address + names + "::ffff:" + address + names;
    writeFile(path(), text_);
  }
  std::filesystem::path path() const { return dir_.path() / "hosts"; }

 private:
  TempRoot dir_;
  std::string text_;
};

class HostAgent {
 public:
  // name: the short host name; config adds to the Listen statement; env
  // adds to the agent's environment; port: the listener's, a free one when
  // empty.
  HostAgent(const Hosts& hosts, std::string name, std::string address, std::uint32_t partition,
            std::string config = "", std::map<std::string, std::string> env = {}, const std::string& port = "")
      : hosts_(hosts),
        name_(std::move(name)),
        address_(std::move(address)),
        partition_(partition),
        port_(port.empty() ? freePort(address_.c_str()) : port),
        config_(std::move(config)),
        env_(std::move(env)) {
    start();
  }

  // Starts the agent afresh, in a new root, on the same address and port.
  void start() {
    auto env = env_;
    // The agent's commands (hostname --fqdn) answer from the hosts file too.
    env["LD_PRELOAD"] = OMBRIX_NSS_WRAPPER;
    env["NSS_WRAPPER_HOSTS"] = hosts_.path().string();
    env["NSS_WRAPPER_HOSTNAME"] = name_;
    if (std::string_view(OMBRIX_SANITIZE_BUILD) != "") env["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1";
    if (std::string_view(OMBRIX_SANITIZE_BUILD) == "tsan") {
      // nss_wrapper unlocks its own mutexes in ways ThreadSanitizer reports.
      env["TSAN_OPTIONS"] = withSanitizerOption(
          "TSAN_OPTIONS", std::string("suppressions=") + OMBRIX_SOURCE_DIR + "/tests/integration/nss_wrapper.tsan");
    }
    const std::string id = "partition_id=" + std::to_string(partition_);
    agent_.reset();
    agent_ = std::make_unique<ServiceAgent>("Listen " + address_ + " " + port_ + "\n" + config_,
                                            std::vector<std::string>{"-debug", "base,lparreg"}, env, 0,
                                            [&](const TempRoot& root) {
                                              // The root's partition configuration, for this partition.
                                              std::string lparcfg = readFile(root.at(kLparcfgPath));
                                              lparcfg.replace(lparcfg.find("partition_id=1"), 14, id);
                                              writeFile(root.at(kLparcfgPath), lparcfg);
                                            });
  }
  // SIGTERM; the exit status.
  std::optional<int> stop() {
    agent_->agent().process().signal(SIGTERM);
    return agent_->agent().process().wait(30s);
  }

  ServiceAgent& service() const { return *agent_; }
  const std::string& address() const { return address_; }
  const std::string& port() const { return port_; }
  // As the agent names itself: the fully qualified name in upper case.
  std::string hostName() const {
    std::string upper = name_ + kTestDomain;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }

  std::size_t logCount(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : agent_->root().logLines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool logged(const std::string& text, std::size_t times = 1, std::chrono::milliseconds timeout = 20s) const {
    return waitUntil([&] { return logCount(text) >= times; }, timeout);
  }
  // Notice 90, the registration with the system-level agent `with`.
  std::string registeredWith(const HostAgent& with) const {
    return "Host " + hostName() + " successfully registered with morvek server " + with.hostName() + ".";
  }

  std::unique_ptr<client::Connection> connect() const {
    auto c = std::make_unique<client::Connection>();
    if (c->open(address_, port_, {}, 30000) != 0) ADD_FAILURE() << "connect: " << c->error();
    return c;
  }
  // Command 29 of a logged-in client of system-wide data.
  client::LparList lparList() const {
    auto c = ServiceAgent::logInAsDemo(connect());
    std::int32_t rc = 1;
    std::string error;
    client::LparList list;
    EXPECT_EQ(client::queryLparList(*c, rc, list, error), 0) << error;
    EXPECT_EQ(rc, 0);
    return list;
  }
  // A key logon of a client of partition data; the agent's rc.
  std::int32_t keyLogIn(std::span<const unsigned char, kLparKeySize> key) const {
    auto c = connect();
    client::AgentInfo info;
    std::int32_t rc = 1;
    std::string error;
    EXPECT_EQ(client::queryAgentInfo(*c, 1, rc, info, error), 0) << error;
    EXPECT_EQ(c->loginWithKey(key, rc), 0) << c->error();
    return rc;
  }

 private:
  const Hosts& hosts_;
  std::string name_;
  std::string address_;
  std::uint32_t partition_;
  std::string port_;
  std::string config_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServiceAgent> agent_;
};

// The partition ids of a list, in its order.
inline std::vector<std::uint32_t> idsOf(const client::LparList& list) {
  std::vector<std::uint32_t> ids;
  for (const auto& e : list.partitions) ids.push_back(e.partitionId);
  return ids;
}

}  // namespace ombrix::test
