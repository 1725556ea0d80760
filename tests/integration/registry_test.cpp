// Partition agents register with a system-level agent, on loopback
// addresses under their own host names; clients read the list there and
// log in at the partitions with its keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/pd_msg.h"
#include "tests/integration/registry_harness.h"
#include "tests/support/tls_keys.h"

namespace ombrix::test {
namespace {

// A SystemLevelAgent statement naming an agent of the hosts file.
std::string registerWith(const std::string& name, const std::string& port, const char* tls = "") {
  return "SystemLevelAgent " + name + kTestDomain + " " + port + tls + "\n";
}

// A peer of the agent `at`, connected from the loopback address `from`,
// that sends registration commands as any program can.
class PeerAt {
 public:
  PeerAt(const char* from, const HostAgent& at) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(at.port())));
    inet_pton(AF_INET, at.address().c_str(), &target.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  }
  ~PeerAt() { ::close(fd_); }
  PeerAt(const PeerAt&) = delete;
  PeerAt& operator=(const PeerAt&) = delete;

  // Command 27 or 28 with the record: the agent's rc, 1 when none came.
  std::int32_t command(std::uint32_t code, const S_LPARREG& record) const {
    // Header and record in one piece: two small writes would wait for a
    // delayed acknowledgement each time.
    struct {
      MorvekHeader header;
      S_LPARREG record;
    } request{makeHeader(code, 5), record};
    MorvekHeader answer{};
    if (connected_ && ::send(fd_, &request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
        ::recv(fd_, &answer, sizeof answer, MSG_WAITALL) == sizeof answer) {
      return answer.rc.load();
    }
    return 1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// What a third party at `from` gets for command 28 with a listed entry.
std::int32_t unregisterFrom(const char* from, const HostAgent& at, const S_LPARREG& record) {
  return PeerAt(from, at).command(kCmdSysUnregister, record);
}

// The registration record of a listed partition, as anyone who reads the
// list can make it.
S_LPARREG recordOf(const client::LparEntry& e) {
  S_LPARREG r{};
  r.length.store(sizeof r);
  r.partitionId.store(e.partitionId);
  r.version.store(e.version);
  r.os = e.os;
  r.type = e.type;
  r.proc = e.proc;
  r.authentication = e.authentication;
  std::memcpy(r.hostName, e.hostName.data(), e.hostName.size());
  std::memcpy(r.address, e.address.data(), e.address.size());
  return r;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_.add("sys", "127.0.0.1");
    hosts_.add("lpar3", "127.0.0.2");
    hosts_.add("lpar5", "127.0.0.3");
  }
  Hosts hosts_;
};

TEST_F(Registry, PartitionsRegisterAndClientsLogInWithTheListedKeys) {
  HostAgent sys(hosts_, "sys", "127.0.0.1", 1);
  ASSERT_TRUE(sys.service().serving());
  HostAgent lpar3(hosts_, "lpar3", "127.0.0.2", 3, registerWith("sys", sys.port()));
  HostAgent lpar5(hosts_, "lpar5", "127.0.0.3", 5, registerWith("sys", sys.port()));
  ASSERT_TRUE(lpar3.logged(lpar3.registeredWith(sys)));
  ASSERT_TRUE(lpar5.logged(lpar5.registeredWith(sys)));
  EXPECT_EQ(lpar5.logCount(" - running in partition server mode."), 1u);

  const client::LparList list = sys.lparList();
  ASSERT_EQ(idsOf(list), (std::vector<std::uint32_t>{1, 3, 5}));
  const HostAgent* agents[] = {&sys, &lpar3, &lpar5};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.partitions[i].hostName, agents[i]->hostName());
    EXPECT_EQ(list.partitions[i].address, agents[i]->address());
    EXPECT_EQ(list.partitions[i].authentication, kLparAuthSystem);
  }
  EXPECT_EQ(list.partitions[0].type, 0u);
  EXPECT_EQ(list.partitions[2].type, 1u);

  // The key from the list logs a partition client in at partition 5; any
  // other key does not.
  const client::LparEntry& five = list.partitions[2];
  EXPECT_EQ(lpar5.keyLogIn(five.key), 0);
  EXPECT_EQ(lpar5.keyLogIn(list.partitions[1].key), -21);
  auto wrong = five.key;
  wrong[0] ^= 1;
  EXPECT_EQ(lpar5.keyLogIn(wrong), -21);

  // morvek-query takes the key from the list itself; the key shows in its
  // JSON only when asked for.
  writeFile(sys.service().root().path() / "password", std::string(kDemoPassword) + "\n");
  const std::string passwordFile = (sys.service().root().path() / "password").string();
  Process via({program("morvek-query"), "--via", "127.0.0.1:" + sys.port(), "--partition", "5", "--port", lpar5.port(),
               "--user", kDemoUser, "--password-file", passwordFile, "--json", "info"},
              childEnvironment({}), sys.service().root().path());
  ASSERT_EQ(via.wait(30s), 0) << via.stderrText();
  const auto answer = nlohmann::json::parse(via.stdoutText());
  EXPECT_EQ(answer["login"]["rc"], 0);
  EXPECT_EQ(answer["via"]["address"], "127.0.0.3");
  EXPECT_EQ(answer["results"][0]["info"]["type"], 1);
  for (const bool show : {false, true}) {
    std::vector<std::string> argv = {program("morvek-query"), "--host", "127.0.0.1",   "--port", sys.port(),
                                     "--user",                kDemoUser, "--password-file", passwordFile, "--json"};
    if (show) argv.push_back("--show-keys");
    argv.push_back("lparlist");
    Process p(argv, childEnvironment({}), sys.service().root().path());
    ASSERT_EQ(p.wait(30s), 0) << p.stderrText();
    const auto partitions = nlohmann::json::parse(p.stdoutText())["results"][0]["lparlist"]["partitions"];
    ASSERT_EQ(partitions.size(), 3u);
    EXPECT_EQ(partitions[2].contains("key"), show);
    if (show) {
      EXPECT_EQ(partitions[2]["key"], client::keyHex(five.key));
    }
  }

  // The table: every partition, never a key.
  Process table({program("morvek-query"), "--host", "127.0.0.1", "--port", sys.port(), "--user", kDemoUser,
                 "--password-file", passwordFile, "lparlist"},
                childEnvironment({}), sys.service().root().path());
  ASSERT_EQ(table.wait(30s), 0) << table.stderrText();
  EXPECT_NE(table.stdoutText().find("Partition list: 3 partitions"), std::string::npos) << table.stdoutText();
  EXPECT_EQ(table.stdoutText().find(client::keyHex(five.key)), std::string::npos);

  // A partition agent that stops deregisters; nobody else can take an
  // entry off the list.
  ASSERT_EQ(lpar5.stop(), 0);
  EXPECT_EQ(idsOf(sys.lparList()), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(unregisterFrom("127.0.0.4", sys, recordOf(list.partitions[1])), -1);
  EXPECT_EQ(unregisterFrom("127.0.0.4", sys, recordOf(list.partitions[0])), -1);
  EXPECT_EQ(idsOf(sys.lparList()), (std::vector<std::uint32_t>{1, 3}));
  // Keys never reach the log or the trace, on either side.
  for (const HostAgent* agent : agents) {
    const std::string hex = client::keyHex(five.key);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string files = readFile(agent->service().root().at(kMessageLogPath)) + agent->service().agent().trace();
    EXPECT_EQ(files.find(hex.substr(0, 8)), std::string::npos);
    EXPECT_EQ(files.find(upper.substr(0, 8)), std::string::npos);
  }
}

// The system-level agent is down when the partition agents start, comes up,
// then restarts: each partition agent warns once and registers whenever it
// can, within the 30 s between attempts.
TEST_F(Registry, PartitionsRegisterWhenTheSystemLevelAgentComesUpAndAfterItRestarts) {
  const std::string sysPort = freePort("127.0.0.1");
  HostAgent lpar3(hosts_, "lpar3", "127.0.0.2", 3, registerWith("sys", sysPort));
  HostAgent lpar5(hosts_, "lpar5", "127.0.0.3", 5, registerWith("sys", sysPort));
  const std::string refused = "thread_reg- Error connecting to server SYS.EXAMPLE.TEST on port " + sysPort;
  ASSERT_TRUE(lpar3.logged(refused));
  ASSERT_TRUE(lpar5.logged(refused));

  HostAgent sys(hosts_, "sys", "127.0.0.1", 1, "", {}, sysPort);
  ASSERT_TRUE(lpar3.logged(lpar3.registeredWith(sys), 1, 45s));
  ASSERT_TRUE(lpar5.logged(lpar5.registeredWith(sys), 1, 45s));
  EXPECT_EQ(lpar3.logCount(refused), 1u);
  EXPECT_EQ(lpar5.logCount(refused), 1u);
  EXPECT_EQ(idsOf(sys.lparList()), (std::vector<std::uint32_t>{1, 3, 5}));

  ASSERT_EQ(sys.stop(), 0);
  sys.start();
  ASSERT_TRUE(lpar3.logged(lpar3.registeredWith(sys), 2, 45s));
  ASSERT_TRUE(lpar5.logged(lpar5.registeredWith(sys), 2, 45s));
  EXPECT_EQ(idsOf(sys.lparList()), (std::vector<std::uint32_t>{1, 3, 5}));
}

TEST_F(Registry, RegistersOverTlsOnlyWithTheNamedCertificate) {
  TempRoot keysDir;
  TlsKeys keys;
  ASSERT_TRUE(makeTlsKeys(keysDir.path(), "p12-pass", "ombrix agent", keys, "DNS:sys.example.test"));
  hosts_.add("alias", "127.0.0.1");
  const std::string keyring =
      "KeyringFile " + keys.keyFile.string() + "\nKeyringPassword " + keys.password + "\n";
  const std::string tlsPort = freePort("127.0.0.1");
  HostAgent sys(hosts_, "sys", "127.0.0.1", 1,
                "Listen 127.0.0.1 " + tlsPort + " ssl\n" + keyring + "CertificateLabel " + keys.label + "\n");
  ASSERT_TRUE(sys.service().serving());
  HostAgent lpar3(hosts_, "lpar3", "127.0.0.2", 3, registerWith("sys", tlsPort, " ssl") + keyring);
  // The certificate does not name the host registered with.
  HostAgent lpar5(hosts_, "lpar5", "127.0.0.3", 5, registerWith("alias", tlsPort, " ssl") + keyring);
  EXPECT_TRUE(lpar3.logged(lpar3.registeredWith(sys)));
  EXPECT_TRUE(lpar5.logged("Warning - Error on SSL handshake with ALIAS.EXAMPLE.TEST: certificate verify failed"));
  EXPECT_EQ(idsOf(sys.lparList()), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(Registry, RefusedRegistrationsAreNotTriedAgain) {
  hosts_.add("lpar7", "127.0.0.4");
  hosts_.add("lpar8", "127.0.0.5");
  HostAgent sys(hosts_, "sys", "127.0.0.1", 1);
  ASSERT_TRUE(sys.service().serving());
  // Another processor generation, a partition id beyond the list, and a
  // registration at a partition agent.
  HostAgent quenby(hosts_, "lpar3", "127.0.0.2", 3, registerWith("sys", sys.port()),
                   {{"OMBRIX_SIM_MACHINE", Agent::machine("quenby-small")}});
  HostAgent beyond(hosts_, "lpar5", "127.0.0.3", 1024, registerWith("sys", sys.port()));
  ASSERT_TRUE(beyond.service().serving());
  HostAgent atPartition(hosts_, "lpar7", "127.0.0.4", 7, registerWith("lpar5", beyond.port()));
  const auto refusedBy = [](const HostAgent& from, const HostAgent& at) {
    return "Warning - morvek- Error registering this host " + from.hostName() + " with server " + at.hostName() +
           " on port " + at.port() + ", rc -1.";
  };
  EXPECT_TRUE(quenby.logged(refusedBy(quenby, sys)));
  EXPECT_TRUE(beyond.logged(refusedBy(beyond, sys)));
  EXPECT_TRUE(atPartition.logged(refusedBy(atPartition, beyond)));
  EXPECT_TRUE(sys.logged("Warning - morvek- Error adding partition 1024, the maximum of 1024 was exceeded."));
  EXPECT_EQ(idsOf(sys.lparList()), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(beyond.lparList().partitions.empty());
}

// A third party re-registers a live partition's id and name from its own
// address with its own key, then deregisters it from there: both are
// refused, and clients keep the partition's own address and key. A
// partition agent killed and started again takes its entry back without a
// warning.
TEST_F(Registry, ALivePartitionsEntryCannotBeTakenOver) {
  HostAgent sys(hosts_, "sys", "127.0.0.1", 1);
  ASSERT_TRUE(sys.service().serving());
  HostAgent lpar5(hosts_, "lpar5", "127.0.0.3", 5, registerWith("sys", sys.port()));
  ASSERT_TRUE(lpar5.logged(lpar5.registeredWith(sys)));
  const client::LparEntry listed = sys.lparList().partitions.at(1);
  ASSERT_EQ(listed.partitionId, 5u);

  S_LPARREG hijack = recordOf(listed);
  std::memset(hijack.key, 0x3C, sizeof hijack.key);
  std::memset(hijack.address, 0, sizeof hijack.address);
  std::memcpy(hijack.address, "127.0.0.4", 9);
  const PeerAt thief("127.0.0.4", sys);
  EXPECT_EQ(thief.command(kCmdSysRegister, hijack), -1);
  EXPECT_EQ(thief.command(kCmdSysUnregister, hijack), -1);
  const client::LparList after = sys.lparList();
  ASSERT_EQ(idsOf(after), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(after.partitions[1].address, "127.0.0.3");
  EXPECT_EQ(after.partitions[1].key, listed.key);
  EXPECT_EQ(lpar5.keyLogIn(after.partitions[1].key), 0);

  lpar5.service().agent().process().signal(SIGKILL);
  ASSERT_TRUE(lpar5.service().agent().process().wait(30s).has_value());
  lpar5.start();
  ASSERT_TRUE(lpar5.logged(lpar5.registeredWith(sys)));
  const client::LparList restarted = sys.lparList();
  ASSERT_EQ(idsOf(restarted), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(restarted.partitions[1].address, "127.0.0.3");
  EXPECT_EQ(lpar5.keyLogIn(restarted.partitions[1].key), 0);
  EXPECT_EQ(sys.logCount("Adding partition id"), 0u);
}

// Registrations that cause warnings, over and over from one peer, make a
// line or two, not a line each.
TEST_F(Registry, WarningsCausedByRegistrationsAreRateLimited) {
  HostAgent sys(hosts_, "sys", "127.0.0.1", 1);
  ASSERT_TRUE(sys.service().serving());
  // A partition agent's record, of the agent's own version and processor.
  S_LPARREG record = recordOf(sys.lparList().partitions.at(0));
  record.type = 1;
  std::memset(record.address, 0, sizeof record.address);
  std::memcpy(record.address, "127.0.0.4", 9);
  const PeerAt peer("127.0.0.4", sys);
  constexpr int kTimes = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTimes; ++i) {
    std::memset(record.hostName, 0, sizeof record.hostName);
    record.partitionId.store(kLparListSlots + static_cast<std::uint32_t>(i));
    ASSERT_EQ(peer.command(kCmdSysRegister, record), -1);
    record.partitionId.store(7);
    std::memcpy(record.hostName, i % 2 == 0 ? "LPAR7A" : "LPAR7B", 6);
    ASSERT_EQ(peer.command(kCmdSysRegister, record), 0);
  }
  // Each burst of 10 s logs its first warning, and a line with the count
  // of the rest when it ends.
  const auto bursts = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) /
                          std::chrono::seconds(kReportBurstSeconds) + 1;
  for (const char* warning : {"Error adding partition", "Adding partition id 7"}) {
    SCOPED_TRACE(warning);
    EXPECT_GE(sys.logCount(warning), 1u);
    EXPECT_LE(sys.logCount(warning), 2u * static_cast<std::size_t>(bursts));
  }
}

// The partition id comes from the one reading of the partition
// configuration: the start-up's trace and the agent's own entry in the list
// say the same, also when that reading fails for want of a key (partition
// 0 then).
TEST(RegistryIdentity, TheTraceAndTheListGiveThePartitionIdOfTheOneReading) {
  const struct {
    const char* name;
    bool capped;
    std::uint32_t id;
  } cases[] = {{"whole configuration", true, 6}, {"without capped=", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceAgent agent("Listen 127.0.0.1 %PORT%\n", {"-debug", "base"}, {}, 0, [&](const TempRoot& root) {
      std::string lparcfg = readFile(root.at(kLparcfgPath));
      lparcfg.replace(lparcfg.find("partition_id=1\n"), 15, "partition_id=6\n");
      if (!c.capped) lparcfg.erase(lparcfg.find("\ncapped=0\n"), 9);
      writeFile(root.at(kLparcfgPath), lparcfg);
    });
    ASSERT_TRUE(agent.agent().waitForTrace("Ready..."));
    EXPECT_NE(agent.agent().trace().find("debug- morvek- Partition ID:   " + std::to_string(c.id) + "\n"),
              std::string::npos);
    const auto session = agent.logIn();
    std::int32_t rc = 1;
    std::string error;
    client::LparList list;
    ASSERT_EQ(client::queryLparList(*session, rc, list, error), 0) << error;
    EXPECT_EQ(idsOf(list), std::vector<std::uint32_t>{c.id});
  }
}

}  // namespace
}  // namespace ombrix::test
