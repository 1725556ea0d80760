// morvek-query: asks a running agent for its records and prints them as a
// table or as JSON. The password comes from a file, OMBRIX_PASSWORD or a
// prompt, never from the command line.
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/decode_partition.h"
#include "client/decode_registry.h"
#include "client/ombrix_client.h"
#include "client/record_output.h"

namespace {

using nlohmann::json;
using ombrix::client::AgentInfo;
using ombrix::client::Connection;

constexpr const char* kUsage =
    "Usage: morvek-query --host HOST --port PORT [options] [COMMAND ...]\n"
    "       morvek-query --via HOST:PORT --partition ID --port PORT --user USER [options] [COMMAND ...]\n"
    "Commands (default: info):\n"
    "  info            the agent-information record (command 20)\n"
    "  keepalive       a keepalive round trip (command 900)\n"
    "  sysinfo         the machine's chips and cores (command 22)\n"
    "  hvmem           affinity domains and partition placement (command 30)\n"
    "  virtprocinfo    home processors of the virtual processors (command 31)\n"
    "  raw CODE        any command code; prints the response header\n"
    "  hpmc            core counters: busy share, instructions per cycle, MHz (command 23)\n"
    "  dpurr           dedicated processor cycles per core (command 24)\n"
    "  buz             bus utilisation per chip: fabric links, I/O and memory controllers (command 25)\n"
    "  ecapp           entitled capacity per partition (command 26)\n"
    "  partmetrics     partition metrics (command 33)\n"
    "  lparlist        the partition agents registered here (command 29)\n"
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
    "  --show-keys            with --json, lparlist shows the partitions' login keys\n"
    "  --via HOST:PORT        log in (--user) at the system-level agent there, take\n"
    "                         the partition's address and key from its list and log\n"
    "                         in with the key at the partition agent (its --port; its\n"
    "                         listed address unless --host is given)\n"
    "  --partition ID         the partition for --via\n"
    "  --watch N              repeat the commands every N seconds until interrupted\n"
    "                         (with --json one JSON document per line and round)\n"
    "  --count K              with --watch, stop after K rounds\n"
    "  --sort KEY             sort table rows by the column whose JSON key is KEY,\n"
    "                         largest first (busyPercent, entitled, cycles, ...)\n"
    "  --top N                show only the first N rows of each table (without\n"
    "                         --sort: the busiest cores or partitions)\n";

// One exit status per cause of failure, listed by --help and the man page.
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
constexpr struct {
  ExitStatus status;
  const char* meaning;
} kExitStatuses[] = {
    {kExitOk, "every command answered"},
    {kExitOther, "the password or key file cannot be read"},
    {kExitUsage, "wrong usage"},
    {kExitConnect, "cannot connect: unknown host, refused, unreachable or timed out"},
    {kExitTls, "TLS refused: the handshake or the certificate check failed"},
    {kExitLogin, "login failed: the agent refused the user, password or key"},
    {kExitNoSample, "no sample yet: a sampler has not published its first sample"},
    {kExitRefused, "the agent refused a command (another rc)"},
    {kExitBroken, "the connection broke or an answer could not be read"},
};

struct Options {
  std::string host;
  std::string port;
  ombrix::client::TlsOptions tls;
  std::string user;
  std::string passwordFile;
  std::string keyFile;
  std::uint32_t clientType = 0;
  bool json = false;
  bool csv = false;
  bool showKeys = false;
  bool verbose = false;
  unsigned waitSecs = 0;
  int timeoutMs = 10000;
  std::string via;
  std::optional<std::uint32_t> partition;
  unsigned watchSecs = 0;
  unsigned long rounds = 0;  // 0: until interrupted
  ombrix::query::TableView view;
  std::vector<std::string> commands;
};

[[noreturn]] void usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "morvek-query: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::fputs(kOptionsUsage, stderr);
  std::fputs("Exit status:\n", stderr);
  for (const auto& e : kExitStatuses) std::fprintf(stderr, "  %d  %s\n", e.status, e.meaning);
  std::exit(kExitUsage);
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
    else if (a == "--show-keys")
      o.showKeys = true;
    else if (a == "--via")
      o.via = value();
    else if (a == "--partition")
      o.partition = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--watch")
      o.watchSecs = positive(a, value());
    else if (a == "--count")
      o.rounds = positive(a, value());
    else if (a == "--sort")
      o.view.sortKey = value();
    else if (a == "--top")
      o.view.top = positive(a, value());
    else if (a == "--password")
      usage("passwords are never taken from the command line");
    else if (a == "-h" || a == "--help")
      usage(nullptr);
    else if (!a.empty() && a[0] == '-')
      usage(("unknown option " + a).c_str());
    else
      o.commands.push_back(a);
  }
  if (!o.via.empty()) {
    if (!o.partition || o.user.empty() || o.port.empty()) usage("--via needs --partition, --user and --port");
    if (o.via.rfind(':') == std::string::npos) usage("--via needs HOST:PORT");
  } else if (o.host.empty() || o.port.empty()) {
    usage("--host and --port are required");
  }
  if (o.commands.empty()) o.commands.push_back("info");
  return o;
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
  if (!o.passwordFile.empty()) return ombrix::client::firstLine(o.passwordFile, password);
  if (const char* env = std::getenv("OMBRIX_PASSWORD")) {
    password = env;
    return true;
  }
  return promptPassword(password);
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

// --via: logs in at the system-level agent and takes the partition's host
// name, address and key from its list; the exit status of a failure.
ExitStatus keyFromList(const Options& o, ombrix::client::LparEntry& partition, std::string& error) {
  const auto colon = o.via.rfind(':');
  const std::string host = o.via.substr(0, colon);
  ombrix::client::TlsOptions tls = o.tls;
  tls.serverName.clear();
  Connection c;
  if (c.open(host, o.via.substr(colon + 1), tls) != 0) {
    error = c.error();
    return kExitConnect;
  }
  AgentInfo info;
  std::int32_t rc = 0;
  if (ombrix::client::queryAgentInfo(c, 0, rc, info, error) != 0) return kExitBroken;
  std::string password;
  if (!readPassword(o, password)) {
    error = "no password";
    return kExitOther;
  }
  const int code = c.login(o.user, password, rc);
  OPENSSL_cleanse(password.data(), password.size());
  if (code != 0 || rc != 0) {
    error = code != 0 ? c.error() : "login at " + o.via + ": " + loginText(rc) + " (rc " + std::to_string(rc) + ")";
    return code != 0 ? kExitBroken : kExitLogin;
  }
  ombrix::client::LparList list;
  if (ombrix::client::queryLparList(c, rc, list, error) != 0) return kExitBroken;
  const ombrix::client::LparEntry* entry = rc == 0 ? ombrix::client::findLpar(list, *o.partition) : nullptr;
  if (entry != nullptr && entry->authentication == ombrix::kLparAuthSystem) partition = *entry;
  for (auto& e : list.partitions) OPENSSL_cleanse(e.key.data(), e.key.size());
  if (rc != 0) {
    error = "partition list of " + o.via + ": rc " + std::to_string(rc);
  } else if (entry == nullptr) {
    error = "partition " + std::to_string(*o.partition) + " is not in the list of " + o.via;
  } else if (entry->authentication != ombrix::kLparAuthSystem) {
    error = "partition " + std::to_string(*o.partition) + " takes password logins, not keys";
  }
  return error.empty() ? kExitOk : kExitRefused;
}

// The agent's texts are bytes of no declared encoding: a byte that is not
// UTF-8 becomes U+FFFD, so that the document stays valid JSON and its
// figures readable.
std::string jsonText(const json& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

int failed(const Options& o, json& out, const std::string& text, ExitStatus status) {
  if (o.json) {
    out["error"] = text;
    std::cout << jsonText(out, 2) << "\n";
  }
  std::fprintf(stderr, "morvek-query: %s\n", text.c_str());
  return status;
}

// The first problem of a round, which its exit status tells.
struct RoundStatus {
  ExitStatus status = kExitOk;
  std::string problem;
  void note(ExitStatus s, const std::string& text) {
    if (status != kExitOk) return;
    status = s;
    problem = text;
  }
};


// What the agent's answer rc means for the exit status of a command.
void noteAnswer(RoundStatus& status, const std::string& command, std::int32_t rc, std::uint8_t processor) {
  if (rc == ombrix::kRcOk) return;
  if (rc == ombrix::kRcNoDataYet && ombrix::query::neverSampled(command, processor)) {
    status.note(kExitRefused, command + ": not available on this processor");
  } else if (rc == ombrix::kRcNoDataYet) {
    status.note(kExitNoSample,
                "no sample yet for " + command + " (the first comes one sample interval after a client logs in)");
  } else if (rc == ombrix::kRcLoginRequired) {
    status.note(kExitRefused, command + ": login required (rc " + std::to_string(rc) + "; give --user or --key-file)");
  } else {
    status.note(kExitRefused, "the agent refused " + command + " (rc " + std::to_string(rc) + ")");
  }
}

// The sampled records of the commands, asked for until each has a first
// sample or the time is up: their answers are not shown.
int waitForSamples(const Options& o, Connection& c, const ombrix::query::OutputOptions& output, std::string& error) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.waitSecs);
  ombrix::query::OutputOptions quiet = output;
  quiet.format = ombrix::query::OutputFormat::kJson;
  for (const std::string& command : o.commands) {
    if (!ombrix::query::isRecordCommand(command) || ombrix::query::neverSampled(command, output.processor)) continue;
    for (;;) {
      json scratch = json::array();
      std::int32_t rc = 0;
      if (const int code = ombrix::query::runRecordCommand(c, command, o.clientType, quiet, rc, scratch, error);
          code != 0) {
        return code;
      }
      if (rc != ombrix::kRcNoDataYet || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::seconds(1), until - std::chrono::steady_clock::now()));
    }
  }
  return 0;
}

// Runs the commands, once or each --watch interval; the exit status of the
// last round's first problem.
int runRounds(const Options& o, Connection& c, const AgentInfo* info, json& out) {
  ombrix::query::OutputOptions output;
  output.format = o.json  ? ombrix::query::OutputFormat::kJson
                  : o.csv ? ombrix::query::OutputFormat::kCsv
                          : ombrix::query::OutputFormat::kTable;
  output.view = o.view;
  output.rowTimes = o.watchSecs != 0;
  if (info != nullptr) output.processor = info->proc;
  // The clock of the samples' stamps needs the timebase's frequency
  // (command 20 before the login) and a stamped record to show.
  const bool stamped =
      info != nullptr && std::any_of(o.commands.begin(), o.commands.end(), ombrix::query::hasSampleTime);
  if (o.waitSecs != 0) {
    std::string error;
    if (waitForSamples(o, c, output, error) != 0) return failed(o, out, error, kExitBroken);
  }
  RoundStatus status;
  for (unsigned long round = 1;; ++round) {
    status = RoundStatus{};
    json results = json::array();
    if (stamped) {
      std::int32_t rc = 0;
      std::string error;
      if (ombrix::client::queryTimebaseClock(c, info->timebaseMhz, rc, output.clock, error) != 0) {
        return failed(o, out, error, kExitBroken);
      }
    }
    for (std::size_t k = 0; k < o.commands.size(); ++k) {
      const std::string& command = o.commands[k];
      std::int32_t rc = 0;
      std::string error;
      if (command == "lparlist") {
        if (ombrix::query::runLparList(c, output, o.showKeys, rc, results, error) != 0) {
          return failed(o, out, error, kExitBroken);
        }
      } else if (ombrix::query::isRecordCommand(command)) {
        if (ombrix::query::runRecordCommand(c, command, o.clientType, output, rc, results, error) != 0) {
          return failed(o, out, error, kExitBroken);
        }
      } else if (command == "keepalive") {
        if (c.keepalive(ombrix::kCmdKeepalive) != 0) return failed(o, out, c.error(), kExitBroken);
        if (o.json) {
          results.push_back({{"command", ombrix::kCmdKeepalive}, {"rc", 0}});
        } else if (!o.csv) {
          std::printf("Keepalive: answered\n");
        }
      } else if (command == "setgroups") {
        const std::vector<std::string> names(o.commands.begin() + static_cast<std::ptrdiff_t>(k) + 1, o.commands.end());
        k = o.commands.size();
        if (ombrix::client::setGroups(c, names, rc, error) != 0) return failed(o, out, error, kExitBroken);
        if (o.json) {
          results.push_back({{"command", ombrix::kCmdPartSetGroups}, {"rc", rc}, {"groups", names}});
        } else if (!o.csv) {
          std::printf("Set groups: %s (rc %d)\n", ombrix::client::setGroupsResult(rc), rc);
        }
      } else if (command == "raw") {
        const auto code = static_cast<std::uint32_t>(std::strtoul(o.commands[++k].c_str(), nullptr, 0));
        ombrix::MorvekHeader answer;
        if (c.request(code, 1, o.clientType, {}, answer) != 0) return failed(o, out, c.error(), kExitBroken);
        rc = answer.rc.load();
        json h = {{"length", answer.length.load()},
                  {"command", answer.command.load()},
                  {"tag", answer.tag.load()},
                  {"rc", rc},
                  {"clientType", answer.clientType.load()},
                  {"reserved", answer.reserved.load()}};
        if (o.json) {
          results.push_back({{"command", code}, {"rc", rc}, {"header", h}});
        } else if (!o.csv) {
          std::printf("Command %u: length %u, tag %u, rc %d\n", code, answer.length.load(), answer.tag.load(), rc);
        }
      }
      // Nothing comes unasked: bytes beyond an answer put every later one
      // out of step.
      if (const std::size_t extra = c.unreadBytes(); extra != 0) {
        return failed(o, out,
                      "out of step: " + std::to_string(extra) + " bytes beyond the agent's answer to " + command,
                      kExitBroken);
      }
      noteAnswer(status, command, rc, output.processor);
    }
    if (o.json) {
      out["results"] = results;
      if (o.watchSecs != 0) out["round"] = round;
      std::cout << jsonText(out, o.watchSecs != 0 ? -1 : 2) << std::endl;
    }
    if (o.watchSecs == 0 || round == o.rounds) break;
    std::fflush(stdout);
    sleep(o.watchSecs);
  }
  // The exit status tells the last round's first problem.
  if (status.status != kExitOk) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvek-query: %s\n", status.problem.c_str());
  }
  return status.status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  json out = json::object();
  ombrix::client::LparEntry partition;
  if (!o.via.empty()) {
    std::string error;
    if (const ExitStatus status = keyFromList(o, partition, error); status != kExitOk) {
      return failed(o, out, error, status);
    }
    if (o.host.empty()) o.host = partition.address.empty() ? partition.hostName : partition.address;
    if (o.tls.serverName.empty()) o.tls.serverName = partition.hostName;
    // A key logon is a partition client's.
    if (o.clientType == ombrix::kClientSystemWide) o.clientType = ombrix::kClientPartition;
    out["via"] = {{"agent", o.via}, {"partition", partition.partitionId}, {"hostName", partition.hostName},
                  {"address", o.host}};
    if (!o.json) {
      std::printf("Partition %u: %s at %s (key from the list of %s)\n", partition.partitionId,
                  partition.hostName.c_str(), o.host.c_str(), o.via.c_str());
    }
  }
  Connection c;
  // The connection layer answers -1 for a TLS failure, an errno value for
  // a connection that could not be made.
  if (const int code = c.open(o.host, o.port, o.tls); code == -1) {
    return failed(o, out, "TLS refused: " + c.error(), kExitTls);
  } else if (code != 0) {
    return failed(o, out, c.error(), kExitConnect);
  }
  if (o.tls.enabled) out["tls"] = c.tlsVersion();

  // Command 20 first when a login follows, so that the agent knows the
  // client's type.
  const bool login = !o.user.empty() || !o.keyFile.empty();
  AgentInfo info;
  if (login) {
    std::int32_t rc = 0;
    std::string error;
    if (ombrix::client::queryAgentInfo(c, o.clientType, rc, info, error) != 0) {
      return failed(o, out, error, kExitBroken);
    }
    std::int32_t loginRc = 0;
    int code = 0;
    if (!o.via.empty()) {
      code = c.loginWithKey(partition.key, loginRc);
      OPENSSL_cleanse(partition.key.data(), partition.key.size());
    } else if (!o.keyFile.empty()) {
      unsigned char key[ombrix::kAuthKeySize];
      if (!ombrix::client::readKey(o.keyFile, key)) {
        return failed(o, out, "cannot read a key from " + o.keyFile, kExitOther);
      }
      code = c.loginWithKey(key, loginRc);
      OPENSSL_cleanse(key, sizeof key);
    } else {
      std::string password;
      if (!readPassword(o, password)) return failed(o, out, "no password", kExitOther);
      code = c.login(o.user, password, loginRc);
      OPENSSL_cleanse(password.data(), password.size());
    }
    if (code != 0) return failed(o, out, c.error(), kExitBroken);
    out["login"] = {{"rc", loginRc}, {"text", loginText(loginRc)}};
    if (!o.json) std::printf("Login: %s (rc %d)\n", loginText(loginRc), loginRc);
    if (loginRc != 0) {
      if (o.json) std::cout << jsonText(out, 2) << "\n";
      std::fprintf(stderr, "morvek-query: login failed: %s (rc %d)\n", loginText(loginRc), loginRc);
      return kExitLogin;
    }
  }

  const int status = runRounds(o, c, login ? &info : nullptr, out);
  return status;
}
