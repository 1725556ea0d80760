// The connection and login options that morvek-query and morvek-top share,
// and the connect-and-login sequence they stand for: a password or key
// login at one agent, or (--via) a login at the system-level agent that
// takes the partition's address and key from its list, then a key login at
// the partition agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/decode_registry.h"
#include "client/ombrix_client.h"

namespace ombrix::client {

// The clients' exit statuses, one per cause of failure.
enum ExitStatus : int {
  kExitOk = 0,
  kExitOther = 1,
  kExitUsage = 2,
  kExitConnect = 3,
  kExitTls = 4,
  kExitLogin = 5,
  kExitNoSample = 6,
  kExitRefused = 7,
  kExitBroken = 8,
};

struct SessionOptions {
  std::string host;
  std::string port;
  TlsOptions tls;
  std::string user;
  std::string passwordFile;
  std::string keyFile;
  std::uint32_t clientType = 0;
  std::string via;
  std::optional<std::uint32_t> partition;
  // Bounds the connect, the TLS handshake and each request as a whole.
  int timeoutMs = 10000;
};

inline constexpr const char* kSessionUsage =
    "  --tls                  connect with TLS and check the agent's certificate\n"
    "  --cafile FILE          trusted certificates (PEM) for --tls\n"
    "  --server-name NAME     name the certificate must carry (default: HOST)\n"
    "  --user USER            log in as USER before the commands\n"
    "  --password-file FILE   the password is the first line of FILE\n"
    "                         (else OMBRIX_PASSWORD, else a prompt)\n"
    "  --key-file FILE        log in with a partition key (32 hex digits)\n"
    "  --client-type N        client type sent with command 20 (0 system-wide)\n"
    "  --via HOST:PORT        log in (--user) at the system-level agent there, take\n"
    "                         the partition's address and key from its list and log\n"
    "                         in with the key at the partition agent (its --port; its\n"
    "                         listed address unless --host is given)\n"
    "  --partition ID         the partition for --via\n";

enum class OptionUse { kNotMine, kTaken, kBad };

// Takes argv[i] (and its value, advancing i) when it is a connection or
// login option; kBad with problem set for a missing value or a password
// on the command line.
OptionUse parseSessionOption(SessionOptions& o, int argc, char** argv, int& i, std::string& problem);
// What is missing or wrong in the options as a whole; empty when nothing.
std::string checkSessionOptions(const SessionOptions& o);

// The password, read when a login first needs it and wiped at the end.
struct Password {
  std::string text;
  bool known = false;
  Password() = default;
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password();
};
// From --password-file, else OMBRIX_PASSWORD, else a prompt on the
// terminal; read once. False when it cannot be read.
bool fetchPassword(const SessionOptions& o, Password& password);
// True when a login of these options takes a password.
bool needsPassword(const SessionOptions& o);

// The agent's answer to a login, in words.
const char* loginText(std::int32_t rc);

// What the connect-and-login found on the way.
struct Session {
  // The agent connected to, and the client type its commands carry (a key
  // logon through --via is a partition client's).
  std::string host;
  std::uint32_t clientType = 0;
  // --via: the partition's entry in the list, its key wiped.
  std::optional<LparEntry> partition;
  // The connection to that agent was made.
  bool connected = false;
  // The agent's answer to the login, when one was sent and answered.
  std::optional<std::int32_t> loginRc;
  // The agent's command 20, asked for before the login.
  AgentInfo info;
};

// Connects c as the options say and logs in when they name a user or a key
// (command 20 with the client type first, so that the agent knows it).
// Returns kExitOk, or the status of the failure with error set; a login the
// agent refused is kExitLogin with session.loginRc its answer.
ExitStatus openSession(const SessionOptions& o, Password& password, Connection& c, Session& session,
                       std::string& error);

}  // namespace ombrix::client
