// Runs the real morvek with a PAM service of its own (pam_wrapper with the
// password-file module and the tests' own module) on free loopback ports,
// and talks to it with the client library.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "client/ombrix_client.h"
#include "tests/integration/agent_harness.h"

namespace ombrix::test {

inline constexpr const char* kDemoUser = "demo";
inline constexpr const char* kDemoPassword = "Sup3r-S3cret";

class ServiceAgent {
 public:
  // config may use %PORT% (a plain listener's port) and %TLSPORT%.
  // env adds to (or overrides) the agent's environment. A partition N lays
  // out the root as ombrix-sim mkroot does for that partition of the
  // agent's machine (partition configuration, counter group files) before
  // the configuration is written; 0 leaves it bare. prepare may add files
  // to the root before the agent starts.
  explicit ServiceAgent(const std::string& config = "Listen 127.0.0.1 %PORT%\n", std::vector<std::string> args = {},
                        const std::map<std::string, std::string>& env = {}, int partition = 0,
                        const std::function<void(const TempRoot&)>& prepare = nullptr)
      : port_(freePort()), tlsPort_(freePort()) {
    if (partition != 0) {
      layOut(partition, env.contains("OMBRIX_SIM_MACHINE") ? env.at("OMBRIX_SIM_MACHINE") : Agent::machine());
    }
    std::string text = config;
    replaceAll(text, "%PORT%", port_);
    replaceAll(text, "%TLSPORT%", tlsPort_);
    root_.writeConfig(text);
    writePamService();
    if (prepare) prepare(root_);
    args_ = std::move(args);
    environment_ = pamEnvironment();
    for (const auto& [name, value] : env) environment_[name] = value;
    start();
  }

  // The agent again, in the same root and on the same ports, once the last
  // one has ended (stopped, or killed as by a crash).
  void restart() {
    agent_.reset();
    start();
  }

  const TempRoot& root() const { return root_; }
  Agent& agent() { return *agent_; }
  const std::string& port() const { return port_; }
  const std::string& tlsPort() const { return tlsPort_; }

  // The line the agent logs each time it starts serving.
  static constexpr const char* kServingLine = "Server running, waiting for clients to request data.";

  bool serving(std::chrono::milliseconds timeout = 30s) const {
    return waitUntil([&] { return logHas(kServingLine); }, timeout);
  }
  bool logHas(const std::string& text) const { return logCount(text) != 0; }
  // The message log's lines that hold the text.
  std::size_t logCount(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : root_.logLines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::unique_ptr<client::Connection> connect(const client::TlsOptions& tls = {}) const {
    auto c = std::make_unique<client::Connection>();
    const int rc = c->open("127.0.0.1", tls.enabled ? tlsPort_ : port_, tls, 30000);
    if (rc != 0) ADD_FAILURE() << "connect: " << c->error();
    return c;
  }

  // A connection of a client of the type (0: system-wide data), logged in
  // as the demo user.
  std::unique_ptr<client::Connection> logIn(std::uint32_t clientType = 0) const {
    return logInAsDemo(connect(), clientType);
  }

  static std::unique_ptr<client::Connection> logInAsDemo(std::unique_ptr<client::Connection> c,
                                                         std::uint32_t clientType = 0) {
    client::AgentInfo info;
    std::int32_t rc = 1;
    std::string error;
    EXPECT_EQ(client::queryAgentInfo(*c, clientType, rc, info, error), 0) << error;
    EXPECT_EQ(c->login(kDemoUser, kDemoPassword, rc), 0) << c->error();
    EXPECT_EQ(rc, 0);
    return c;
  }

  // The environment of pam_wrapper in the agent.
  std::map<std::string, std::string> pamEnvironment() const {
    return {{"PAM_WRAPPER", "1"},
            {"PAM_WRAPPER_SERVICE_DIR", (root_.path() / "pam.d").string()},
            {"UID_WRAPPER_DISABLE_DEEPBIND", "1"},
            {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
            {"ASAN_OPTIONS", withSanitizerOption("ASAN_OPTIONS", "verify_asan_link_order=0")}};
  }

 private:
  static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  void layOut(int partition, const std::string& machine) const {
    Process mkroot({program("ombrix-sim"), "mkroot", root_.path().string(), "--machine", machine, "--partition",
                    std::to_string(partition)},
                   childEnvironment({}), root_.path());
    const auto status = mkroot.wait(30s);
    ASSERT_TRUE(status.has_value() && *status == 0) << mkroot.stderrText();
  }

  void writePamService() const {
    const auto passdb = root_.path() / "passdb";
    writeFile(passdb, std::string(kDemoUser) + ":" + kDemoPassword + ":ombrix\n");
    const std::string stack = std::string("auth requisite ") + OMBRIX_BINARY_DIR + "/lib/pam_ombrix_test.so\n" +
                              "auth required " + OMBRIX_PAM_MATRIX + " passdb=" + passdb.string() + "\n" +
                              "account required " + OMBRIX_PAM_MATRIX + " passdb=" + passdb.string() + "\n";
    writeFile(root_.path() / "pam.d" / "ombrix", stack);
    writeFile(root_.path() / "pam.d" / "other", stack);
  }

  // pam_wrapper serves the agent's logins: its commands must not load it,
  // or each of them would set up (and, as it ends, remove) a PAM directory
  // of its own under /tmp, racing the others for its name.
  void start() { agent_ = std::make_unique<Agent>(root_, args_, environment_, OMBRIX_PAM_WRAPPER); }

  TempRoot root_;
  std::string port_;
  std::string tlsPort_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace ombrix::test
