/*
 * Tests how the sysio calls set up TLS environments and run handshakes over them. One set of key
 * files is made for the whole suite, and config() turns it into a valid configuration that a test
 * spoils or changes in one place. Environments come from sysio_ssl_init; sockets are tied to them
 * before sysio_handshake, and sysio_close ends the session. Where both ends must handshake, the
 * client runs on a second thread, because each end waits for the other's messages.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <thread>

#include "agent/service/morvek_io.h"
#include "tests/support/temp_root.h"
#include "tests/support/tls_keys.h"
#include "tests/unit/service/service_fixture.h"

namespace ombrix::test {
namespace {

// The key material is static because gtest runs the suite setup once, without a fixture object.
// Its outcome is kept in ok_ and asserted in SetUp, where a fatal failure stops the body of the
// test from running.
class TlsEnvironment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempRoot;
    ok_ = makeTlsKeys(root_->path() / "keys", "p12-secret", "agent cert", keys_);
  }
  static void TearDownTestSuite() { delete root_; }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the key material"; }

  // Returns a new copy each time, so a test can change one field without touching the shared keys
  // or another test's configuration.
  MorvekSslConfig config() const {
    MorvekSslConfig c;
    c.keyringFile = keys_.keyFile.string();
    c.keyringPassword = keys_.password;
    c.certificateLabel = keys_.label;
    return c;
  }

  static TempRoot* root_;
  static TlsKeys keys_;
  static bool ok_;
};
TempRoot* TlsEnvironment::root_ = nullptr;
TlsKeys TlsEnvironment::keys_;
bool TlsEnvironment::ok_ = false;

TEST_F(TlsEnvironment, BuildsFromPasswordOrStashAndOnlyOnce) {
  SslEnvironment server;
  ASSERT_EQ(sysio_ssl_init(server, config(), kSslServer), 0);
  SSL_CTX* const first = server.context;
  EXPECT_EQ(sysio_ssl_init(server, config(), kSslServer), 0);
  // Comparing the pointers shows that the second call succeeded by keeping the context, not by
  // building another one in its place.
  EXPECT_EQ(server.context, first);

  // The stash file's first line is the password; a configured password
  // wins over a stash file.
  writeFile(root_->path() / "stash", keys_.password + "\nsecond line\n");
  MorvekSslConfig stash = config();
  // With the password cleared, the stash file is the one source left for it.
  stash.keyringPassword.reset();
  stash.stashFile = (root_->path() / "stash").string();
  SslEnvironment fromStash;
  EXPECT_EQ(sysio_ssl_init(fromStash, stash, kSslServer), 0);
  MorvekSslConfig both = config();
  // Nothing in this test writes this path. Success therefore shows that the stash is not needed
  // once a password is configured.
  both.stashFile = (root_->path() / "missing-stash").string();
  SslEnvironment fromBoth;
  EXPECT_EQ(sysio_ssl_init(fromBoth, both, kSslServer), 0);
}

TEST_F(TlsEnvironment, FailuresLeaveNoEnvironment) {
  // Each row starts from the valid configuration and breaks one field, so a failure can be put
  // down to that field. systemError separates files that cannot be opened, reported as the
  // positive errno ENOENT, from refusals reported as a negative code.
  const struct {
    const char* what;
    MorvekSslConfig config;
    int side;
    bool systemError;
  } cases[] = {
      {"missing key file", [&] { auto c = config(); c.keyringFile = "/nonexistent/keys.p12"; return c; }(), kSslServer, true},
      {"wrong password", [&] { auto c = config(); c.keyringPassword = "wrong"; return c; }(), kSslServer, false},
      {"unknown label", [&] { auto c = config(); c.certificateLabel = "other cert"; return c; }(), kSslServer, false},
      {"bad cipher list", [&] { auto c = config(); c.tlsV12 = "NO-SUCH-CIPHER"; return c; }(), kSslServer, false},
      {"missing stash", [&] { auto c = config(); c.keyringPassword.reset(); c.stashFile = "/nonexistent"; return c; }(),
       kSslServer, true},
  };
  for (const auto& c : cases) {
    SslEnvironment env;
    const int rc = sysio_ssl_init(env, c.config, c.side);
    if (c.systemError) {
      EXPECT_EQ(rc, ENOENT) << c.what;
    } else {
      EXPECT_LT(rc, 0) << c.what;
    }
    // The context must stay null after either kind of failure, since a caller could otherwise take
    // a half-built environment for a usable one.
    EXPECT_EQ(env.context, nullptr) << c.what;
  }
  // A label is given to server environments only.
  auto clientConfig = config();
  // The same label makes the server case above fail, so success here shows that the client side
  // does not look it up.
  clientConfig.certificateLabel = "other cert";
  SslEnvironment client;
  EXPECT_EQ(sysio_ssl_init(client, clientConfig, kSslClient), 0);
}

// Runs a server handshake on one end of a socket pair and a client
// handshake on the other; returns both codes.
std::pair<int, int> handshake(const SslEnvironment& serverEnv, const SslEnvironment& clientEnv, const char* host) {
  SocketPair p;
  MorvekSocket client;
  client.socket = p.peer;
  sysio_use_environment(client, &clientEnv);
  // The descriptor now belongs to client, and sysio_close(client) ends it below. Leaving it in
  // p.peer too would give it two holders.
  p.peer = -1;
  sysio_use_environment(p.agent, &serverEnv);
  int clientRc = 0;
  // Run one after the other on a single thread, the first handshake would wait for an answer that
  // nobody sends. clientRc is written by this thread and read after join(), which orders the two
  // accesses.
  std::thread peer([&] { clientRc = sysio_handshake(client, host); });
  const int serverRc = sysio_handshake(p.agent);
  peer.join();
  // A zero from both ends is backed up by real traffic: five bytes cross, the last is compared,
  // and closing the client must reach the agent as kEndOfStream rather than as an error.
  if (serverRc == 0 && clientRc == 0) {
    const unsigned char ping[5] = {1, 2, 3, 4, 5};
    unsigned char got[5] = {};
    EXPECT_EQ(sysio_send(client, ping, 5), 0);
    EXPECT_EQ(sysio_recv(p.agent, got, 5), 0);
    EXPECT_EQ(got[4], 5);
    sysio_close(client);
    EXPECT_EQ(sysio_recv(p.agent, got, 5), kEndOfStream);
  } else {
    sysio_close(client);
  }
  return {serverRc, clientRc};
}

TEST_F(TlsEnvironment, HandshakesAndChecksTheServerName) {
  SslEnvironment server;
  SslEnvironment client;
  ASSERT_EQ(sysio_ssl_init(server, config(), kSslServer), 0);
  ASSERT_EQ(sysio_ssl_init(client, config(), kSslClient), 0);
  EXPECT_EQ(handshake(server, client, "127.0.0.1"), std::make_pair(0, 0));
  EXPECT_EQ(handshake(server, client, "localhost"), std::make_pair(0, 0));
  const auto wrongName = handshake(server, client, "agent.example");
  EXPECT_NE(wrongName.first, 0);
  // The client is the side that checks the name, so its code must be negative. For the server, any
  // nonzero code will do.
  EXPECT_LT(wrongName.second, 0);
}

TEST_F(TlsEnvironment, SwitchedOffVersionLeavesTls13) {
  auto serverConfig = config();
  // The client still offers a TLS 1.2 cipher, so the handshake can succeed only by settling on the
  // newer version.
  serverConfig.tlsV12 = "none";
  auto clientConfig = config();
  clientConfig.tlsV12 = "ECDHE-RSA-AES128-GCM-SHA256";
  SslEnvironment server;
  ASSERT_EQ(sysio_ssl_init(server, serverConfig, kSslServer), 0);
  SslEnvironment client;
  ASSERT_EQ(sysio_ssl_init(client, clientConfig, kSslClient), 0);
  // TLS 1.3 stays available.
  EXPECT_EQ(handshake(server, client, "127.0.0.1"), std::make_pair(0, 0));
}

TEST_F(TlsEnvironment, SilentOrGarblingPeerEndsTheHandshake) {
  SslEnvironment server;
  ASSERT_EQ(sysio_ssl_init(server, config(), kSslServer), 0);
  // The timeout is a global, so it is put back after the first block. The checks in between are
  // EXPECTs, which do not return early, so the restoring line is reached even when one fails.
  const int saved = gSysioTimeoutMs;
  gSysioTimeoutMs = 100;
  {
    SocketPair p;
    sysio_use_environment(p.agent, &server);
    EXPECT_EQ(sysio_handshake(p.agent), kTimedOut);
    // A timed-out handshake leaves its secure socket in place. It is sysio_close that releases it
    // and resets both fields.
    EXPECT_NE(p.agent.secureSocket, nullptr);
    sysio_close(p.agent);
    EXPECT_EQ(p.agent.secureSocket, nullptr);
    EXPECT_EQ(p.agent.socket, -1);
  }
  gSysioTimeoutMs = saved;
  {
    SocketPair p;
    sysio_use_environment(p.agent, &server);
    // Plain text arrives where a TLS record is due, so the handshake fails on content and does not
    // wait for the timeout.
    p.send(bytesOf("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_LT(sysio_handshake(p.agent), 0);
  }
  {
    SocketPair p;
    sysio_use_environment(p.agent, &server);
    p.closePeer();
    EXPECT_NE(sysio_handshake(p.agent), 0);
  }
}

// The listener thread may end, and release its environment, while a
// session it accepted has yet to make its secure socket.
TEST_F(TlsEnvironment, AnAcceptedConnectionOutlivesItsListenersEnvironment) {
  // Held by pointer so that the environment can be destroyed in the middle of the test, while the
  // accepted socket lives on.
  auto listenerEnv = std::make_unique<SslEnvironment>();
  ASSERT_EQ(sysio_ssl_init(*listenerEnv, config(), kSslServer), 0);
  SslEnvironment clientEnv;
  ASSERT_EQ(sysio_ssl_init(clientEnv, config(), kSslClient), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MorvekSocket listener;
  ASSERT_EQ(sysio_listen(listener, reinterpret_cast<sockaddr*>(&address), sizeof address, listenerEnv.get()), 0);
  socklen_t length = sizeof address;
  // The port was left at zero, so the system picked a free one. Reading the address back gives
  // sysio_connect the real port.
  ASSERT_EQ(getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  MorvekSocket client;
  // This can return before sysio_accept is called, because the system completes TCP connections to
  // a listening socket by itself. The TLS handshake is a separate, later step.
  ASSERT_EQ(sysio_connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address, &clientEnv), 0);
  MorvekSocket accepted;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ASSERT_EQ(sysio_accept(listener, accepted, reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);

  sysio_close(listener);
  // The environment must go before either handshake starts; released later, it would no longer
  // test that the accepted socket keeps what it needs.
  listenerEnv.reset();
  int clientRc = -1;
  std::thread clientSide([&] { clientRc = sysio_handshake(client, "127.0.0.1"); });
  EXPECT_EQ(sysio_handshake(accepted), 0);
  clientSide.join();
  EXPECT_EQ(clientRc, 0);
  sysio_close(accepted);
  sysio_close(client);
  EXPECT_EQ(accepted.environment, nullptr);
}

}  // namespace
}  // namespace ombrix::test
