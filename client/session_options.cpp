/*
 * Reads connection and login options from the command line, checks them as a set, then connects
 * and logs in. openSession relies on checkSessionOptions having passed, since the --via path
 * splits HOST:PORT and reads the partition number without testing them again. On that path
 * keyFromList logs in with the password over a connection of its own, and the list entry it copies
 * out supplies the address, certificate name and key for the second connection. Buffers that held
 * a password or key are overwritten once used.
 */
#include "client/session_options.h"

#include <openssl/crypto.h>
#include <termios.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ombrix::client {

namespace {

// A whole number of 32 bits in the base (0: as C writes it), nothing else.
bool number32(const char* text, int base, std::uint32_t& n) {
  // strtoull reports overflow only through errno, so errno is cleared first. The value is compared
  // as 64 bits before the cast: 4294967296 is refused instead of becoming 0. "12x" fails because
  // end stops at the x, and the empty string needs its own test because end then points at the
  // terminator too. n is left alone on failure.
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, base);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFULL) return false;
  n = static_cast<std::uint32_t>(v);
  return true;
}

// A TCP port in decimal, 1 to 65535.
bool isPort(const std::string& text) {
  // strtoull would skip a leading blank or plus sign, so the first character must be a digit:
  // "+80" and " 80" are refused, as are "0" and "65536".
  std::uint32_t n = 0;
  return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && number32(text.c_str(), 10, n) &&
         n >= 1 && n <= 65535;
}

}  // namespace

OptionUse parseSessionOption(SessionOptions& o, int argc, char** argv, int& i, std::string& problem) {
  const std::string a = argv[i];
  // Points at the field that receives the value. It stays null for an option without a text value,
  // which the tests below use to tell the kinds apart.
  std::string* text = nullptr;
  if (a == "--host")
    text = &o.host;
  else if (a == "--port")
    text = &o.port;
  else if (a == "--cafile")
    text = &o.tls.trustFile;
  else if (a == "--server-name")
    text = &o.tls.serverName;
  else if (a == "--user")
    text = &o.user;
  else if (a == "--password-file")
    text = &o.passwordFile;
  else if (a == "--key-file")
    text = &o.keyFile;
  else if (a == "--via")
    text = &o.via;
  if (a == "--tls") {
    o.tls.enabled = true;
    return OptionUse::kTaken;
  }
  // Recognized only to be refused with its own message: arguments can be seen in the system's
  // process list.
  if (a == "--password") {
    problem = "passwords are never taken from the command line";
    return OptionUse::kBad;
  }
  const bool number = a == "--client-type" || a == "--partition";
  // Decided before i moves, so an option of the caller's own is still at argv[i].
  if (text == nullptr && !number) return OptionUse::kNotMine;
  if (i + 1 >= argc) {
    problem = a + " needs a value";
    return OptionUse::kBad;
  }
  // i is left on the value, not after it: with --port at 3 it ends at 4, and the caller's loop
  // steps on to 5.
  const char* value = argv[++i];
  if (text != nullptr) {
    *text = value;
    return OptionUse::kTaken;
  }
  std::uint32_t n = 0;
  // Base 0 lets a client type be written as 0x10; a partition is decimal, so "010" is 10 and not
  // 8.
  if (!number32(value, a == "--client-type" ? 0 : 10, n)) {
    problem = a + " needs a number";
    return OptionUse::kBad;
  }
  if (a == "--client-type")
    o.clientType = n;
  else
    o.partition = n;
  return OptionUse::kTaken;
}

std::string checkSessionOptions(const SessionOptions& o) {
  if (!o.via.empty()) {
    if (!o.partition || o.user.empty() || o.port.empty()) return "--via needs --partition, --user and --port";
    // The last colon separates the port, so a host that contains colons stays whole:
    // "fe80::1:7000" gives port 7000.
    const auto colon = o.via.rfind(':');
    if (colon == std::string::npos || !isPort(o.via.substr(colon + 1))) return "--via needs HOST:PORT";
  } else if (o.host.empty() || o.port.empty()) {
    return "--host and --port are required";
  }
  // Both branches above have refused an empty port. With --via this is the partition agent's port,
  // while --host may be missing because openSession fills it from the list.
  if (!isPort(o.port)) return "--port needs a port number (1 to 65535)";
  return {};
}

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimized
// away.
Password::~Password() { OPENSSL_cleanse(text.data(), text.size()); }

namespace {

// Talks to the controlling terminal directly, so it works with stdin and stdout redirected and the
// prompt stays out of the output. Without such a terminal it fails. An empty line counts as an
// empty password; end of input returns false.
bool promptPassword(std::string& password) {
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios old{};
  const bool isTty = tcgetattr(fileno(tty), &old) == 0;
  if (isTty) {
    termios quiet = old;
    // Only the echo is turned off, so line editing works as before. TCSAFLUSH also discards what
    // was typed ahead of the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  char buffer[512] = {};
  const bool ok = std::fgets(buffer, sizeof buffer, tty) != nullptr;
  // Restored whether or not the read succeeded; otherwise the user's shell would be left without
  // echo.
  if (isTty) tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fputs("\n", tty);
  std::fclose(tty);
  password = buffer;
  OPENSSL_cleanse(buffer, sizeof buffer);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return ok;
}

// --via: logs in at the system-level agent and takes the partition's host
// name, address and key from its list; the exit status of a failure.
ExitStatus keyFromList(const SessionOptions& o, Password& password, LparEntry& partition, std::string& error) {
  const auto colon = o.via.rfind(':');
  const std::string host = o.via.substr(0, colon);
  TlsOptions tls = o.tls;
  // --server-name is meant for the partition agent's certificate, so the system-level agent is
  // checked without it.
  tls.serverName.clear();
  Connection c;
  if (c.open(host, o.via.substr(colon + 1), tls, o.timeoutMs) != 0) {
    error = c.error();
    return kExitConnect;
  }
  c.setRequestTimeout(o.timeoutMs);
  AgentInfo info;
  std::int32_t rc = 0;
  if (queryAgentInfo(c, 0, rc, info, error) != 0) return kExitBroken;
  // Fetched only once the agent has answered, so nobody is prompted for an agent that cannot be
  // reached.
  if (!fetchPassword(o, password)) {
    error = "no password";
    return kExitOther;
  }
  // code tells whether the exchange itself worked, rc what the agent answered; they lead to
  // different exit statuses.
  const int code = c.login(o.user, password.text, rc);
  if (code != 0 || rc != 0) {
    error = code != 0 ? c.error() : "login at " + o.via + ": " + loginText(rc) + " (rc " + std::to_string(rc) + ")";
    return code != 0 ? kExitBroken : kExitLogin;
  }
  LparList list;
  if (queryLparList(c, rc, list, error) != 0) return kExitBroken;
  const LparEntry* entry = rc == 0 ? findLpar(list, *o.partition) : nullptr;
  // The entry must be copied before the next line wipes the keys of the whole list. The messages
  // below use only its other fields.
  if (entry != nullptr && entry->authentication == kLparAuthSystem) partition = *entry;
  for (auto& e : list.partitions) OPENSSL_cleanse(e.key.data(), e.key.size());
  if (rc != 0) {
    error = "partition list of " + o.via + ": rc " + std::to_string(rc);
  } else if (entry == nullptr) {
    error = "partition " + std::to_string(*o.partition) + " is not in the list of " + o.via;
  } else if (entry->authentication != kLparAuthSystem) {
    error = "partition " + std::to_string(*o.partition) + " takes password logins, not keys";
  }
  // The status follows from error alone, so the caller must pass it in empty.
  return error.empty() ? kExitOk : kExitRefused;
}

}  // namespace

bool fetchPassword(const SessionOptions& o, Password& password) {
  if (password.known) return true;
  // The first source that is present decides: an unreadable file does not fall back to the
  // environment, and a variable set to nothing is an empty password.
  if (!o.passwordFile.empty()) {
    password.known = firstLine(o.passwordFile, password.text);
  } else if (const char* env = std::getenv("OMBRIX_PASSWORD")) {
    password.text = env;
    password.known = true;
  } else {
    password.known = promptPassword(password.text);
  }
  return password.known;
}

// Mirrors the order in openSession: --via always logs in with the password first, while otherwise
// a key file wins over --user.
bool needsPassword(const SessionOptions& o) { return !o.via.empty() || (!o.user.empty() && o.keyFile.empty()); }

const char* loginText(std::int32_t rc) {
  switch (rc) {
    case 0:
      return "logged in";
    case -1:
      return "malformed logon record";
    case -21:
      return "refused";
    case -22:
      return "wrong logon method";
    case -23:
      return "unknown user";
    case -24:
      return "authentication failed";
    case -25:
      return "account or password expired";
    default:
      return "refused";
  }
}

ExitStatus openSession(const SessionOptions& o, Password& password, Connection& c, Session& session,
                       std::string& error) {
  session = Session{};
  session.host = o.host;
  session.clientType = o.clientType;
  TlsOptions tls = o.tls;
  // The key from the list lives until the login, and is wiped however this ends.
  struct WipedEntry {
    LparEntry entry;
    ~WipedEntry() { OPENSSL_cleanse(entry.key.data(), entry.key.size()); }
  } listed;
  LparEntry& partition = listed.entry;
  if (!o.via.empty()) {
    if (const ExitStatus status = keyFromList(o, password, partition, error); status != kExitOk) return status;
    // An explicit --host wins, then the listed address, then the host name. The certificate is
    // still checked against the host name, even when connecting by address.
    if (session.host.empty()) session.host = partition.address.empty() ? partition.hostName : partition.address;
    if (tls.serverName.empty()) tls.serverName = partition.hostName;
    // A key logon is a partition client's.
    if (session.clientType == kClientSystemWide) session.clientType = kClientPartition;
    session.partition = partition;
    // Wipes only the copy handed to the caller; partition.key is still needed for the login below.
    OPENSSL_cleanse(session.partition->key.data(), session.partition->key.size());
  }
  // The connection layer answers -1 for a TLS failure, an errno value for
  // a connection that could not be made.
  if (const int code = c.open(session.host, o.port, tls, o.timeoutMs); code == -1) {
    error = "TLS refused: " + c.error();
    return kExitTls;
  } else if (code != 0) {
    error = c.error();
    return kExitConnect;
  }
  session.connected = true;
  c.setRequestTimeout(o.timeoutMs);
  // Without a user or key the connection is the whole job, and session.loginRc stays unset.
  if (o.user.empty() && o.keyFile.empty()) return kExitOk;

  std::int32_t rc = 0;
  if (queryAgentInfo(c, session.clientType, rc, session.info, error) != 0) return kExitBroken;
  std::int32_t loginRc = 0;
  int code = 0;
  if (!o.via.empty()) {
    code = c.loginWithKey(partition.key, loginRc);
  } else if (!o.keyFile.empty()) {
    unsigned char key[kAuthKeySize];
    if (!readKey(o.keyFile, key)) {
      error = "cannot read a key from " + o.keyFile;
      return kExitOther;
    }
    code = c.loginWithKey(key, loginRc);
    OPENSSL_cleanse(key, sizeof key);
  } else {
    if (!fetchPassword(o, password)) {
      error = "no password";
      return kExitOther;
    }
    code = c.login(o.user, password.text, loginRc);
  }
  if (code != 0) {
    error = c.error();
    return kExitBroken;
  }
  // Stored before it is tested, so the caller also sees the answer of a refused login.
  session.loginRc = loginRc;
  if (loginRc != 0) {
    error = std::string("login failed: ") + loginText(loginRc) + " (rc " + std::to_string(loginRc) + ")";
    return kExitLogin;
  }
  return kExitOk;
}

}  // namespace ombrix::client
