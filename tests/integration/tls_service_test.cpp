/*
 * Checks the agent's TLS listener with real handshakes, made by the project's own client and by
 * openssl s_client. The suite creates one set of keys, tlsConfig writes them into a configuration
 * with a TLS and a plain listener, and the tests vary the TLS 1.2 setting. A last case starts the
 * agent with a missing key file and expects it to exit.
 */
#include <gtest/gtest.h>

#include "tests/integration/service_harness.h"
#include "tests/support/tls_keys.h"

namespace ombrix::test {
namespace {

class TlsService : public ::testing::Test {
 protected:
  // Keys are made once for the suite, and their files lie under keysRoot_, which must last until
  // the final test. A failure is kept in ok_, which the tests assert first.
  static void SetUpTestSuite() {
    keysRoot_ = new TempRoot;
    ok_ = makeTlsKeys(keysRoot_->path(), "p12-pass", "ombrix agent", keys_);
  }
  static void TearDownTestSuite() { delete keysRoot_; }

  // The extra text goes last and brings its own line end.
  std::string tlsConfig(const std::string& extra) const {
    return "Listen 127.0.0.1 %TLSPORT% ssl\nListen 127.0.0.1 %PORT%\nKeyringFile " + keys_.keyFile.string() +
           "\nKeyringPassword " + keys_.password + "\nCertificateLabel " + keys_.label + "\n" + extra;
  }
  client::TlsOptions trusted() const { return {true, keys_.caPem.string(), ""}; }

  // openssl s_client against the TLS listener; its exit status.
  int sClient(const ServiceAgent& agent, const std::string& version) const {
    // Without -verify_return_error s_client would carry on after a failed certificate check. A run
    // that has not ended after 30 seconds yields -100.
    Process p({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + agent.tlsPort(), version, "-CAfile",
               keys_.caPem.string(), "-verify_return_error"},
              childEnvironment({}), agent.root().path());
    return p.wait(30s).value_or(-100);
  }

  static TempRoot* keysRoot_;
  static TlsKeys keys_;
  static bool ok_;
};
TempRoot* TlsService::keysRoot_ = nullptr;
TlsKeys TlsService::keys_;
bool TlsService::ok_ = false;

TEST_F(TlsService, ClientsHandshakeAndSwitchedOffVersionIsRefused) {
  ASSERT_TRUE(ok_);
  ServiceAgent agent(tlsConfig("TLSV12 none\n"));
  ASSERT_TRUE(agent.serving());

  auto c = agent.connect(trusted());
  ASSERT_TRUE(c->isOpen());
  EXPECT_EQ(c->tlsVersion(), "TLSv1.3");
  std::int32_t rc = 0;
  ASSERT_EQ(c->login(kDemoUser, kDemoPassword, rc), 0);
  EXPECT_EQ(rc, 0);
  client::AgentInfo info;
  std::string error;
  ASSERT_EQ(client::queryAgentInfo(*c, 0, rc, info, error), 0) << error;
  EXPECT_EQ(info.version, 2u);

  // The two runs differ in nothing but the protocol version, and the first shows that the
  // certificate is accepted.
  EXPECT_EQ(sClient(agent, "-tls1_3"), 0);
  EXPECT_NE(sClient(agent, "-tls1_2"), 0);

  // Without the test CA the agent's certificate is not trusted.
  client::Connection untrusted;
  EXPECT_NE(untrusted.open("127.0.0.1", agent.tlsPort(), {true, "", ""}, 30000), 0);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  // Garbage on the TLS listener ends that session only.
  client::Connection garbage;
  // Opened without TLS options, so the bytes go out unencrypted where a handshake is expected.
  ASSERT_EQ(garbage.open("127.0.0.1", agent.tlsPort()), 0);
  ASSERT_EQ(garbage.sendAll("GET / HTTP/1.0\r\n\r\n", 18), 0);
  // The client gets no signal of the logged error, so the log is polled. Afterwards the older TLS
  // session and a new plain one must both still answer.
  ASSERT_TRUE(waitUntil([&] { return agent.logHas("Error on SSL handshake with 127.0.0.1: "); }, 10s));
  EXPECT_EQ(c->keepalive(), 0);
  auto plain = agent.connect();
  EXPECT_EQ(plain->keepalive(), 0);
}

TEST_F(TlsService, TlsTwelveWithACipherList) {
  ASSERT_TRUE(ok_);
  // An ECDHE-RSA suite needs an RSA certificate, so this case also depends on the kind of key the
  // suite creates.
  ServiceAgent agent(tlsConfig("TLSV12 ECDHE-RSA-AES128-GCM-SHA256\n"));
  ASSERT_TRUE(agent.serving());
  EXPECT_EQ(sClient(agent, "-tls1_2"), 0);
}

TEST_F(TlsService, UnreadableKeyFileStopsTheAgent) {
  ASSERT_TRUE(ok_);
  ServiceAgent agent("Listen 127.0.0.1 %TLSPORT% ssl\nKeyringFile missing.p12\nKeyringPassword x\n");
  // The log is read after the exit, when no more lines can come. A timeout gives no value, which
  // does not equal 1 and fails too.
  ASSERT_EQ(agent.agent().process().wait(30s), 1);
  bool found = false;
  for (const auto& line : agent.root().logLines()) {
    found = found || withoutLine(line) ==
                         "Warning - Error initializing SSL environment: No such file or directory (2). [morvek]";
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(agent.logHas("Server running"));
}

}  // namespace
}  // namespace ombrix::test
