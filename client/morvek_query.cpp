// morvek-query: asks a running agent for its records and prints them as a
// table or as JSON. The password comes from a file, OMBRIX_PASSWORD or a
// prompt, never from the command line.
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/decode_partition.h"
#include "client/ombrix_client.h"
#include "client/record_output.h"

namespace {

using nlohmann::json;
using ombrix::client::AgentInfo;
using ombrix::client::Connection;

constexpr const char* kUsage =
    "Usage: morvek-query --host HOST --port PORT [options] [COMMAND ...]\n"
    "Commands (default: info):\n"
    "  info            the agent-information record (command 20)\n"
    "  keepalive       a keepalive round trip (command 900)\n"
    "  sysinfo         the machine's chips and cores (command 22)\n"
    "  hvmem           affinity domains and partition placement (command 30)\n"
    "  virtprocinfo    home processors of the virtual processors (command 31)\n"
    "  raw CODE        any command code; prints the response header\n"
    "  dpurr           dedicated processor cycles per core (command 24)\n"
    "  ecapp           entitled capacity per partition (command 26)\n"
    "  partmetrics     partition metrics (command 33)\n"
    "  lparstat        the partition's configuration (command 202)\n"
    "  tcount          counter groups of the partition (command 203)\n"
    "  entstat         Ethernet bytes sent and received (command 204)\n"
    "  iostat          disk throughput (command 205)\n"
    "  vmstat          processor time of the partition (command 206)\n"
    "  setgroups NAME...  adds counter groups (command 207); takes the remaining words\n";
constexpr const char* kOptionsUsage =
    "Options:\n"
    "  --tls                  connect with TLS and check the agent's certificate\n"
    "  --cafile FILE          trusted certificates (PEM) for --tls\n"
    "  --server-name NAME     name the certificate must carry (default: HOST)\n"
    "  --user USER            log in as USER before the commands\n"
    "  --password-file FILE   the password is the first line of FILE\n"
    "                         (else OMBRIX_PASSWORD, else a prompt)\n"
    "  --key-file FILE        log in with a partition key (32 hex digits)\n"
    "  --client-type N        client type sent with command 20 (0 system-wide)\n"
    "  --json                 print JSON instead of tables\n"
    "  --watch N              repeat the commands every N seconds until interrupted\n"
    "                         (with --json one JSON document per line and round)\n"
    "  --count K              with --watch, stop after K rounds\n";

struct Options {
  std::string host;
  std::string port;
  ombrix::client::TlsOptions tls;
  std::string user;
  std::string passwordFile;
  std::string keyFile;
  std::uint32_t clientType = 0;
  bool json = false;
  unsigned watchSecs = 0;
  unsigned long rounds = 0;  // 0: until interrupted
  std::vector<std::string> commands;
};

[[noreturn]] void usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "morvek-query: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::fputs(kOptionsUsage, stderr);
  std::exit(2);
}

unsigned positive(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v == 0 || v > 86400 * 365) usage((option + " needs a positive number").c_str());
  return static_cast<unsigned>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--host")
      o.host = value();
    else if (a == "--port")
      o.port = value();
    else if (a == "--tls")
      o.tls.enabled = true;
    else if (a == "--cafile")
      o.tls.trustFile = value();
    else if (a == "--server-name")
      o.tls.serverName = value();
    else if (a == "--user")
      o.user = value();
    else if (a == "--password-file")
      o.passwordFile = value();
    else if (a == "--key-file")
      o.keyFile = value();
    else if (a == "--client-type")
      o.clientType = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
    else if (a == "--json")
      o.json = true;
    else if (a == "--watch")
      o.watchSecs = positive(a, value());
    else if (a == "--count")
      o.rounds = positive(a, value());
    else if (a == "--password")
      usage("passwords are never taken from the command line");
    else if (a == "-h" || a == "--help")
      usage(nullptr);
    else if (!a.empty() && a[0] == '-')
      usage(("unknown option " + a).c_str());
    else
      o.commands.push_back(a);
  }
  if (o.host.empty() || o.port.empty()) usage("--host and --port are required");
  if (o.commands.empty()) o.commands.push_back("info");
  return o;
}

// Reads the first line of a file; false when it cannot be read.
bool firstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool promptPassword(std::string& password) {
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios old{};
  const bool isTty = tcgetattr(fileno(tty), &old) == 0;
  if (isTty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  char buffer[512] = {};
  const bool ok = std::fgets(buffer, sizeof buffer, tty) != nullptr;
  if (isTty) tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fputs("\n", tty);
  std::fclose(tty);
  password = buffer;
  OPENSSL_cleanse(buffer, sizeof buffer);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return ok;
}

bool readPassword(const Options& o, std::string& password) {
  if (!o.passwordFile.empty()) return firstLine(o.passwordFile, password);
  if (const char* env = std::getenv("OMBRIX_PASSWORD")) {
    password = env;
    return true;
  }
  return promptPassword(password);
}

bool readKey(const std::string& path, unsigned char (&key)[ombrix::kAuthKeySize]) {
  std::string hex;
  if (!firstLine(path, hex) || hex.size() != 2 * ombrix::kAuthKeySize) return false;
  for (std::size_t i = 0; i < ombrix::kAuthKeySize; ++i) {
    char* end = nullptr;
    const std::string pair = hex.substr(2 * i, 2);
    key[i] = static_cast<unsigned char>(std::strtoul(pair.c_str(), &end, 16));
    if (end != pair.c_str() + 2) return false;
  }
  OPENSSL_cleanse(hex.data(), hex.size());
  return true;
}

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

int failed(const Options& o, json& out, const std::string& text) {
  if (o.json) {
    out["error"] = text;
    std::cout << out.dump(2) << "\n";
  }
  std::fprintf(stderr, "morvek-query: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  json out = json::object();
  Connection c;
  if (c.open(o.host, o.port, o.tls) != 0) return failed(o, out, c.error());
  if (o.tls.enabled) out["tls"] = c.tlsVersion();

  // Command 20 first when a login follows, so that the agent knows the
  // client's type.
  const bool login = !o.user.empty() || !o.keyFile.empty();
  if (login) {
    AgentInfo info;
    std::int32_t rc = 0;
    std::string error;
    if (ombrix::client::queryAgentInfo(c, o.clientType, rc, info, error) != 0) return failed(o, out, error);
    std::int32_t loginRc = 0;
    int code = 0;
    if (!o.keyFile.empty()) {
      unsigned char key[ombrix::kAuthKeySize];
      if (!readKey(o.keyFile, key)) return failed(o, out, "cannot read a key from " + o.keyFile);
      code = c.loginWithKey(key, loginRc);
      OPENSSL_cleanse(key, sizeof key);
    } else {
      std::string password;
      if (!readPassword(o, password)) return failed(o, out, "no password");
      code = c.login(o.user, password, loginRc);
      OPENSSL_cleanse(password.data(), password.size());
    }
    if (code != 0) return failed(o, out, c.error());
    out["login"] = {{"rc", loginRc}, {"text", loginText(loginRc)}};
    if (!o.json) std::printf("Login: %s (rc %d)\n", loginText(loginRc), loginRc);
    if (loginRc != 0) {
      if (o.json) std::cout << out.dump(2) << "\n";
      return 1;
    }
  }

  for (unsigned long round = 1;; ++round) {
    json results = json::array();
    for (std::size_t k = 0; k < o.commands.size(); ++k) {
      const std::string& command = o.commands[k];
      if (ombrix::query::isRecordCommand(command)) {
        std::string error;
        if (ombrix::query::runRecordCommand(c, command, o.clientType, o.json, results, error) != 0) {
          return failed(o, out, error);
        }
      } else if (command == "keepalive") {
        if (c.keepalive(900) != 0) return failed(o, out, c.error());
        if (o.json)
          results.push_back({{"command", 900}, {"rc", 0}});
        else
          std::printf("Keepalive: answered\n");
      } else if (command == "setgroups") {
        const std::vector<std::string> names(o.commands.begin() + static_cast<std::ptrdiff_t>(k) + 1, o.commands.end());
        k = o.commands.size();
        std::int32_t rc = 0;
        std::string error;
        if (ombrix::client::setGroups(c, names, rc, error) != 0) return failed(o, out, error);
        if (o.json) {
          results.push_back({{"command", ombrix::kCmdPartSetGroups}, {"rc", rc}, {"groups", names}});
        } else {
          std::printf("Set groups: %s (rc %d)\n", ombrix::client::setGroupsResult(rc), rc);
        }
      } else if (command == "raw") {
        if (k + 1 >= o.commands.size()) usage("raw needs a command code");
        const auto code = static_cast<std::uint32_t>(std::strtoul(o.commands[++k].c_str(), nullptr, 0));
        ombrix::MorvekHeader answer;
        if (c.request(code, 1, o.clientType, {}, answer) != 0) return failed(o, out, c.error());
        json h = {{"length", answer.length.load()},
                  {"command", answer.command.load()},
                  {"tag", answer.tag.load()},
                  {"rc", answer.rc.load()},
                  {"clientType", answer.clientType.load()},
                  {"reserved", answer.reserved.load()}};
        if (o.json) {
          results.push_back({{"command", code}, {"rc", answer.rc.load()}, {"header", h}});
        } else {
          std::printf("Command %u: length %u, tag %u, rc %d\n", code, answer.length.load(), answer.tag.load(),
                      answer.rc.load());
        }
      } else {
        usage(("unknown command " + command).c_str());
      }
    }
    if (o.json) {
      out["results"] = results;
      if (o.watchSecs != 0) out["round"] = round;
      std::cout << out.dump(o.watchSecs != 0 ? -1 : 2) << std::endl;
    }
    if (o.watchSecs == 0 || round == o.rounds) break;
    std::fflush(stdout);
    sleep(o.watchSecs);
  }
  return 0;
}
