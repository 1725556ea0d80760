/*
 * Speaks the agent's wire protocol to a real running agent and checks its answers, return codes,
 * log lines and survival of bad input. The lower layer sends raw headers and compares all six
 * words of the answer; above it, logons and queries go through the client library, and the last
 * tests run morvek-query and a second agent as processes. Return codes belong to a session's
 * state: a query with a client type comes before a logon that depends on that type, and a
 * command's code then shows whether the session is logged in. Log and trace lines are written by
 * another process, so most checks on them wait first.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>

#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

using client::Connection;

// Sets the length after makeHeader has built the rest, so a test can announce a length that is
// wrong, such as 10 or 25 for a header of 24 bytes.
MorvekHeader header(std::uint32_t length, std::uint32_t command, std::uint32_t tag, std::int32_t rc,
                    std::uint32_t word4, std::uint32_t word5) {
  MorvekHeader h = makeHeader(command, tag, rc, word4, word5);
  h.length.store(length);
  return h;
}

// The header's six words as plain numbers, so that one EXPECT_EQ compares a whole answer and a
// mismatch in any word fails the test.
struct Words {
  std::uint32_t length, command, tag;
  std::int32_t rc;
  std::uint32_t word4, word5;
  bool operator==(const Words&) const = default;
};
Words words(const MorvekHeader& h) {
  return {h.length.load(), h.command.load(), h.tag.load(), h.rc.load(), h.clientType.load(), h.reserved.load()};
}
// GoogleTest prints both sides of a failed comparison through this operator; without it the words
// would show as raw bytes.
std::ostream& operator<<(std::ostream& o, const Words& w) {
  return o << "{" << w.length << "," << w.command << "," << w.tag << "," << w.rc << "," << w.word4 << ","
           << w.word5 << "}";
}

// Reads just the answer's header. A body that follows stays in the stream, and the caller must
// read it before the next round trip or that body would be taken for a header. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Words roundTrip(Connection& c, const MorvekHeader& request) {
  MorvekHeader answer;
  EXPECT_EQ(c.sendAll(&request, sizeof request), 0);
  EXPECT_EQ(c.recvAll(&answer, sizeof answer), 0) << c.error();
  return words(answer);
}

// Two results are kept apart: login's own return value says whether the exchange worked, rc what
// the agent decided. rc starts at 99, so a logon that got no answer cannot pass for an accepted
// one.
std::int32_t logIn(Connection& c, const std::string& user, const std::string& password,
                   std::uint8_t method = kLogonLocal) {
  std::int32_t rc = 99;
  EXPECT_EQ(c.login(user, password, rc, method), 0) << c.error();
  return rc;
}

// GoogleTest makes a new fixture object for each test, so each test has its own agent, root and
// ports. If the agent does not come to serve, the ASSERT in SetUp keeps the test body from
// running.
class Service : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.serving()); }
  ServiceAgent agent_;
};

TEST_F(Service, SessionAnswersAsTheProtocolSays) {
  auto c = agent_.connect();
  // Without a logon these commands get -20, while 900 is answered even then and comes back word
  // for word, including the rc of 5 that the request carried.
  EXPECT_EQ(roundTrip(*c, header(24, 22, 3, 0, 0, 0)), (Words{24, 22, 3, -20, 0, 0}));
  EXPECT_EQ(roundTrip(*c, header(24, 29, 4, 0, 0, 0)), (Words{24, 29, 4, -20, 0, 0}));
  EXPECT_EQ(roundTrip(*c, header(24, 900, 7, 5, 6, 8)), (Words{24, 900, 7, 5, 6, 8}));

  // Command 20 before a login; a short length word still means a whole header.
  KIVRA_INFO info;
  // The request announces 10 bytes but all 24 are sent. The answer's length word is 24 again, and
  // the info record follows it as a separate body, read next.
  EXPECT_EQ(roundTrip(*c, header(10, 20, 9, 0, 0, 0)), (Words{24, 20, 9, 0, 0, 0}));
  ASSERT_EQ(c->recvAll(&info, sizeof info), 0);
  client::AgentInfo decoded;
  std::string error;
  ASSERT_EQ(client::decodeAgentInfo({reinterpret_cast<const unsigned char*>(&info), sizeof info}, decoded, error), 0)
      << error;
  EXPECT_EQ(decoded.length, 64u);
  EXPECT_EQ(decoded.version, 2u);
  EXPECT_EQ(decoded.os, 1);
  EXPECT_EQ(decoded.type, 0);
  EXPECT_EQ(decoded.timebaseMhz, 512u);
  EXPECT_EQ(decoded.sampleInterval, 1u);

  ASSERT_EQ(logIn(*c, kDemoUser, kDemoPassword), 0);
  // The same session now answers -1 instead of -20: the logon is accepted, the command is not. The
  // request's last two words still come back, but its rc of 3 is replaced.
  EXPECT_EQ(roundTrip(*c, header(24, 201, 11, 0, 4, 5)), (Words{24, 201, 11, -1, 4, 5}));
  EXPECT_EQ(roundTrip(*c, header(24, 999, 12, 3, 6, 7)), (Words{24, 999, 12, -1, 6, 7}));

  // A header announcing 25 bytes ends the session.
  const MorvekHeader tooLong = header(25, 900, 1, 0, 0, 0);
  ASSERT_EQ(c->sendAll(&tooLong, sizeof tooLong), 0);
  MorvekHeader none;
  EXPECT_EQ(c->recvAll(&none, sizeof none), 107);
  ASSERT_TRUE(waitUntil([&] { return agent_.logHas("Error reading command packet from 127.0.0.1:"); }, 10s));
  EXPECT_TRUE(agent_.logHas("(75)."));
}

TEST_F(Service, LoginResults) {
  const struct {
    const char* user;
    const char* password;
    std::int32_t rc;
  } cases[] = {
      {kDemoUser, kDemoPassword, 0}, {kDemoUser, "wrong-password", -24}, {"ghost", "whatever", -23},
      {"expired", "whatever", -25},  {"stale", "whatever", -25},          {"tired", "whatever", -25},
      {"broken", "whatever", -21},
  };
  // A connection each: a session ends after three refused logons.
  for (const auto& k : cases) {
    auto fresh = agent_.connect();
    EXPECT_EQ(logIn(*fresh, k.user, k.password), k.rc) << k.user;
  }

  // Logged in, then a failing login logs the session out again.
  auto c = agent_.connect();
  ASSERT_EQ(logIn(*c, kDemoUser, kDemoPassword), 0);
  // An unsupported command serves as a probe of the session's state: -1 while it is logged in, -20
  // once it is not.
  EXPECT_EQ(roundTrip(*c, header(24, 999, 1, 0, 0, 0)).rc, -1);
  EXPECT_EQ(logIn(*c, kDemoUser, "nope"), -24);
  EXPECT_EQ(roundTrip(*c, header(24, 999, 1, 0, 0, 0)).rc, -20);

  // A client of system-wide data is checked through PAM whatever its
  // method byte says.
  EXPECT_EQ(logIn(*c, kDemoUser, kDemoPassword, kLogonPrimary), 0);
}

TEST_F(Service, PartitionClientsUnderSystemAuthentication) {
  auto c = agent_.connect();
  client::AgentInfo info;
  std::int32_t rc = 0;
  std::string error;
  // The client type 1 sent here makes the session a partition client's; with type 0 the same
  // password logon would be accepted.
  ASSERT_EQ(client::queryAgentInfo(*c, 1, rc, info, error), 0) << error;
  EXPECT_EQ(logIn(*c, kDemoUser, kDemoPassword, kLogonLocal), -22);
  // The client learns rc -22; the log names the method this agent takes.
  ASSERT_TRUE(waitUntil(
      [&] {
        return agent_.logHas("Warning - Logon from 127.0.0.1 refused: this agent takes key logons from partition "
                             "clients (ClientAuthentication system).");
      },
      10s));
  const unsigned char guess[kAuthKeySize] = {};
  ASSERT_EQ(c->loginWithKey(guess, rc), 0);
  EXPECT_EQ(rc, -21);
}

// The log answers who looked: each session's logon once, with its user and
// address, never the password.
TEST_F(Service, EachSessionsLogonIsLoggedOnce) {
  const std::string loggedOn = "User demo logged on from 127.0.0.1.";
  auto c = agent_.connect();
  ASSERT_EQ(logIn(*c, kDemoUser, kDemoPassword), 0);
  // Three logons in two sessions, two by c and one by d, must give two lines, so the repeated
  // logon adds none.
  ASSERT_EQ(logIn(*c, kDemoUser, kDemoPassword), 0);
  EXPECT_EQ(c->keepalive(), 0);
  auto d = agent_.logIn();
  ASSERT_TRUE(waitUntil([&] { return agent_.logCount(loggedOn) == 2; }, 10s));
  // Each logon's line came before the answer to the session's next request.
  EXPECT_EQ(c->keepalive(), 0);
  EXPECT_EQ(d->keepalive(), 0);
  EXPECT_EQ(agent_.logCount(loggedOn), 2u);
  EXPECT_EQ(agent_.logCount(kDemoPassword), 0u);
}

TEST(ServicePartition, PartitionAuthenticationChecksPasswords) {
  ServiceAgent agent("Listen 127.0.0.1 %PORT%\nClientAuthentication partition\n");
  ASSERT_TRUE(agent.serving());
  auto c = agent.connect();
  client::AgentInfo info;
  std::int32_t rc = 0;
  std::string error;
  ASSERT_EQ(client::queryAgentInfo(*c, 7, rc, info, error), 0) << error;
  const unsigned char key[kAuthKeySize] = {};
  // The refused key logon leaves the session usable: the password logon below succeeds on the same
  // connection.
  ASSERT_EQ(c->loginWithKey(key, rc), 0);
  EXPECT_EQ(rc, -22);
  EXPECT_EQ(logIn(*c, kDemoUser, kDemoPassword, kLogonLocal), 0);
  EXPECT_TRUE(agent.logHas("Warning - Logon from 127.0.0.1 refused: this agent takes user and password logons from "
                           "partition clients (ClientAuthentication partition)."));
}

TEST_F(Service, BadInputEndsOnlyItsOwnSession) {
  // Logged in before any bad input is sent and asked again after all of it, this session shows
  // that the others' failures did not reach it.
  auto steady = agent_.connect();
  ASSERT_EQ(logIn(*steady, kDemoUser, kDemoPassword), 0);

  const auto loginHeader = header(24, 21, 1, 0, 0, 0);
  // Turns each number into four big-endian bytes, so raw({8, 0}) is eight bytes long and its first
  // word announces a length of 8.
  const auto raw = [](std::initializer_list<std::uint32_t> ws) {
    std::vector<unsigned char> out;
    for (auto w : ws) {
      unsigned char b[4];
      storeBe<std::uint32_t>(b, w);
      out.insert(out.end(), b, b + 4);
    }
    return out;
  };
  // A logon record announcing 4 GiB, or lengths below the record's fixed
  // part: -1, and the session ends, out of step with its client.
  std::vector<unsigned char> huge = raw({0xFFFFFFFFu});
  // Growing the vector keeps the four length bytes in front and fills the rest, so the agent is
  // sent kMaxLogonRecord bytes, far fewer than the length announces.
  huge.resize(kMaxLogonRecord, 'A');
  for (const auto& record : {huge, raw({8, 0}), raw({0}), raw({3}), raw({20, 0, 0, 0, 0})}) {
    auto c = agent_.connect();
    ASSERT_EQ(c->sendAll(&loginHeader, sizeof loginHeader), 0);
    ASSERT_EQ(c->sendAll(record.data(), record.size()), 0);
    MorvekHeader answer;
    ASSERT_EQ(c->recvAll(&answer, sizeof answer), 0);
    EXPECT_EQ(answer.rc.load(), -1);
    // The answer of -1 alone would not show that the session is over; a keepalive that fails does.
    EXPECT_NE(c->keepalive(), 0);
  }
  {
    // Truncated record, then gone; half a header, then gone.
    auto c = agent_.connect();
    // Announces 100 bytes but holds four words, 16 bytes, so the connection closes while the
    // record is still incomplete.
    const auto record = raw({100, 0, 4, 4});
    ASSERT_EQ(c->sendAll(&loginHeader, sizeof loginHeader), 0);
    ASSERT_EQ(c->sendAll(record.data(), record.size()), 0);
    c->close();
    auto d = agent_.connect();
    ASSERT_EQ(d->sendAll(&loginHeader, 10), 0);
    d->close();
  }
  {
    // 200 connections opened and dropped at once.
    std::vector<std::unique_ptr<Connection>> many;
    for (int i = 0; i < 200; ++i) many.push_back(agent_.connect());
    for (auto& c : many) {
      const auto garbage = raw({0xDEADBEEF, 0x01020304});
      // The result is ignored on purpose: the agent may already have ended this connection, and
      // then the send can fail.
      c->sendAll(garbage.data(), garbage.size());
    }
    many.clear();
  }
  EXPECT_EQ(steady->keepalive(), 0);
  // The agent kept this address's share of them before login and ended the
  // rest at once; a connection gets in again once that share has ended.
  std::unique_ptr<Connection> fresh;
  // Calls login directly because the logIn helper would record a test failure for every refused
  // try. Each try opens its new connection before the assignment drops the previous one.
  ASSERT_TRUE(waitUntil(
      [&] {
        // Refused at once while the share is still taken: no failure yet.
        fresh = agent_.connect();
        std::int32_t logonRc = 99;
        return fresh->login(kDemoUser, kDemoPassword, logonRc, kLogonLocal) == 0 && logonRc == 0;
      },
      20s));
  client::AgentInfo info;
  std::int32_t rc = -99;
  std::string error;
  EXPECT_EQ(client::queryAgentInfo(*fresh, 0, rc, info, error), 0) << error;
  EXPECT_EQ(rc, 0);
  // A wait of 0 ms that yields no status means the agent's process is still running.
  EXPECT_FALSE(agent_.agent().process().wait(0ms).has_value());
}

TEST(ServiceTrace, CredentialsNeverReachTheTrace) {
  ServiceAgent agent("Listen 127.0.0.1 %PORT%\n", {"-d", "-v"});
  ASSERT_TRUE(agent.serving());
  auto c = agent.connect();
  EXPECT_EQ(logIn(*c, kDemoUser, kDemoPassword), 0);
  // A refused password must stay out of the trace just as an accepted one must, so both are
  // searched for below.
  EXPECT_EQ(logIn(*c, kDemoUser, "An0ther-Secret"), -24);
  client::AgentInfo info;
  std::int32_t rc = 0;
  std::string error;
  ASSERT_EQ(client::queryAgentInfo(*c, 1, rc, info, error), 0) << error;
  const unsigned char key[kAuthKeySize] = {0x4B, 0x45, 0x59, 0x21, 0x4B, 0x45, 0x59, 0x21,
                                           0x4B, 0x45, 0x59, 0x21, 0x4B, 0x45, 0x59, 0x21};
  ASSERT_EQ(c->loginWithKey(key, rc), 0);
  c->close();
  // Waits for the trace of the session's end, so that what the logons traced is already there when
  // the text is collected.
  ASSERT_TRUE(agent.agent().waitForTrace("Connection Ended by EOF"));

  const std::string trace = agent.agent().trace() + agent.agent().process().stdoutText() +
                            readFile(agent.root().at(kMessageLogPath));
  // Guards the searches below, which would all succeed on an empty trace.
  EXPECT_NE(trace.find("sys_login- logon length"), std::string::npos) << "the login was traced";
  for (const std::string& secret : {std::string(kDemoPassword), std::string("An0ther-Secret")}) {
    const std::string encoded =
        client::base64Encode({reinterpret_cast<const unsigned char*>(secret.data()), secret.size()});
    EXPECT_EQ(trace.find(secret), std::string::npos);
    EXPECT_EQ(trace.find(encoded), std::string::npos);
    // Eight base64 characters carry the first six bytes of the password, so this also finds a copy
    // that was cut short after them.
    EXPECT_EQ(trace.find(encoded.substr(0, 8)), std::string::npos);
  }
  // The key is looked for as characters and as hex digits. Its four bytes repeat, so a fragment of
  // the key is enough to be found.
  EXPECT_EQ(trace.find("KEY!"), std::string::npos);
  EXPECT_EQ(trace.find("4B455921"), std::string::npos);
}

TEST_F(Service, MorvekQueryPrintsTablesAndJson) {
  const auto passwordFile = agent_.root().path() / "password";
  writeFile(passwordFile, std::string(kDemoPassword) + "\n");
  // Waits for the program to end before returning, so the callers' wait(0ms) just fetches the exit
  // status. The process is returned whole because its output is read afterwards.
  const auto run = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {program("morvek-query"), "--host", "127.0.0.1", "--port", agent_.port()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(argv, childEnvironment(env), agent_.root().path());
    EXPECT_TRUE(p->wait(30s).has_value());
    return p;
  };
  auto table = run({"-v", "--user", kDemoUser, "--password-file", passwordFile.string()});
  EXPECT_EQ(table->wait(0ms), 0);
  EXPECT_NE(table->stdoutText().find("Login: logged in (rc 0)"), std::string::npos);
  EXPECT_NE(table->stdoutText().find("timebase MHz           512"), std::string::npos);
  EXPECT_NE(table->stdoutText().find("agent type             CEC (0)"), std::string::npos);

  auto json = run({"--json", "--user", kDemoUser, "info", "keepalive", "raw", "999"},
                  {{"OMBRIX_PASSWORD", kDemoPassword}});
  // Command 999 is refused (rc -1): status 7, as for any command.
  EXPECT_EQ(json->wait(0ms), 7);
  const auto parsed = nlohmann::json::parse(json->stdoutText());
  EXPECT_EQ(parsed["login"]["rc"], 0);
  EXPECT_EQ(parsed["results"][0]["info"]["version"], 2);
  EXPECT_EQ(parsed["results"][0]["info"]["typeName"], "CEC");
  EXPECT_EQ(parsed["results"][1]["command"], 900);
  EXPECT_EQ(parsed["results"][2]["rc"], -1);

  auto refused = run({"--json", "--user", kDemoUser}, {{"OMBRIX_PASSWORD", "wrong"}});
  // A refused logon has a status of its own, 5, and the JSON is still printed with the agent's rc
  // in it.
  EXPECT_EQ(refused->wait(0ms), 5);
  EXPECT_EQ(nlohmann::json::parse(refused->stdoutText())["login"]["rc"], -24);

  auto onCommandLine = run({"--user", kDemoUser, "--password", kDemoPassword});
  // The password is the right one, yet given as an argument it ends the program with status 2, not
  // with the 5 of a refused logon.
  EXPECT_EQ(onCommandLine->wait(0ms), 2);
}

// An agent that cannot serve ends with a failure status.
TEST(ServiceListener, PortInUseStopsTheAgent) {
  ServiceAgent first;
  ASSERT_TRUE(first.serving());
  // The configuration names the first agent's port instead of %PORT%, so the address is sure to be
  // taken while first lives.
  ServiceAgent second("Listen 127.0.0.1 " + first.port() + "\n");
  // wait gives an optional, so an agent still running after 30 s fails this check just as a wrong
  // status does.
  ASSERT_EQ(second.agent().process().wait(30s), 1);
  bool found = false;
  for (const auto& line : second.root().logLines()) {
    found = found || withoutLine(line) == "Warning - Error creating a socket server on 127.0.0.1:" + first.port() +
                                              ": Address already in use (98). [morvek]";
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(second.logHas("Server running"));
}

}  // namespace
}  // namespace ombrix::test
