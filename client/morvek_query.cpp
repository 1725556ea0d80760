// morvek-query: asks a running agent for its records and prints them as a
// table or as JSON. The password comes from a file, OMBRIX_PASSWORD or a
// prompt, never from the command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/decode_partition.h"
#include "client/decode_registry.h"
#include "client/ombrix_client.h"
#include "client/record_output.h"
#include "client/session_options.h"

namespace {

using nlohmann::json;
using ombrix::client::Connection;
using ombrix::client::ExitStatus;
using enum ombrix::client::ExitStatus;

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
    "  --json                 print JSON instead of tables\n"
    "  --show-keys            with --json, lparlist shows the partitions' login keys\n"
    "  --watch N              repeat the commands every N seconds until interrupted\n"
    "                         (with --json one JSON document per line and round)\n"
    "  --count K              with --watch, stop after K rounds\n"
    "  --sort KEY             sort table rows by the column whose JSON key is KEY,\n"
    "                         largest first (busyPercent, entitled, cycles, ...)\n"
    "  --top N                show only the first N rows of each table (without\n"
    "                         --sort: the busiest cores or partitions)\n";

// The exit statuses, listed by --help and the man page.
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

struct Options : ombrix::client::SessionOptions {
  bool json = false;
  bool showKeys = false;
  unsigned watchSecs = 0;
  unsigned long rounds = 0;  // 0: until interrupted
  ombrix::query::TableView view;
  std::vector<std::string> commands;
};

[[noreturn]] void usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "morvek-query: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::fputs("Options:\n", stderr);
  std::fputs(ombrix::client::kSessionUsage, stderr);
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
    std::string problem;
    if (const auto use = ombrix::client::parseSessionOption(o, argc, argv, i, problem);
        use == ombrix::client::OptionUse::kBad) {
      usage(problem.c_str());
    } else if (use == ombrix::client::OptionUse::kTaken) {
      continue;
    }
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--json")
      o.json = true;
    else if (a == "--show-keys")
      o.showKeys = true;
    else if (a == "--watch")
      o.watchSecs = positive(a, value());
    else if (a == "--count")
      o.rounds = positive(a, value());
    else if (a == "--sort")
      o.view.sortKey = value();
    else if (a == "--top")
      o.view.top = positive(a, value());
    else if (a == "-h" || a == "--help")
      usage(nullptr);
    else if (!a.empty() && a[0] == '-')
      usage(("unknown option " + a).c_str());
    else
      o.commands.push_back(a);
  }
  if (const std::string problem = ombrix::client::checkSessionOptions(o); !problem.empty()) usage(problem.c_str());
  if (o.commands.empty()) o.commands.push_back("info");
  return o;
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

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  json out = json::object();
  Connection c;
  ombrix::client::Session session;
  std::string error;
  ExitStatus opened = kExitOk;
  {
    ombrix::client::Password password;
    opened = ombrix::client::openSession(o, password, c, session, error);
  }
  if (const auto& partition = session.partition) {
    out["via"] = {{"agent", o.via}, {"partition", partition->partitionId}, {"hostName", partition->hostName},
                  {"address", session.host}};
    if (!o.json) {
      std::printf("Partition %u: %s at %s (key from the list of %s)\n", partition->partitionId,
                  partition->hostName.c_str(), session.host.c_str(), o.via.c_str());
    }
  }
  if (o.tls.enabled && session.connected) out["tls"] = c.tlsVersion();
  if (const auto loginRc = session.loginRc) {
    out["login"] = {{"rc", *loginRc}, {"text", ombrix::client::loginText(*loginRc)}};
    if (!o.json) std::printf("Login: %s (rc %d)\n", ombrix::client::loginText(*loginRc), *loginRc);
    if (*loginRc != 0) {
      if (o.json) std::cout << jsonText(out, 2) << "\n";
      std::fprintf(stderr, "morvek-query: %s\n", error.c_str());
      return kExitLogin;
    }
  }
  if (opened != kExitOk) return failed(o, out, error, opened);
  o.clientType = session.clientType;

  RoundStatus status;
  for (unsigned long round = 1;; ++round) {
    status = RoundStatus{};
    json results = json::array();
    for (std::size_t k = 0; k < o.commands.size(); ++k) {
      const std::string& command = o.commands[k];
      if (command == "lparlist") {
        std::string error;
        if (ombrix::query::runLparList(c, o.json, o.showKeys, results, error) != 0) {
          return failed(o, out, error, kExitBroken);
        }
      } else if (ombrix::query::isRecordCommand(command)) {
        std::string error;
        std::int32_t rc = 0;
        if (ombrix::query::runRecordCommand(c, command, o.clientType, o.json, o.view, rc, results, error) != 0) {
          return failed(o, out, error, kExitBroken);
        }
        if (rc == ombrix::kRcNoDataYet) {
          status.note(kExitNoSample, "no sample yet for " + command +
                                         " (the first comes one sample interval after a client logs in)");
        } else if (rc != 0) {
          status.note(kExitRefused, "the agent refused " + command + " (rc " + std::to_string(rc) + ")");
        }
      } else if (command == "keepalive") {
        if (c.keepalive(900) != 0) return failed(o, out, c.error(), kExitBroken);
        if (o.json)
          results.push_back({{"command", 900}, {"rc", 0}});
        else
          std::printf("Keepalive: answered\n");
      } else if (command == "setgroups") {
        const std::vector<std::string> names(o.commands.begin() + static_cast<std::ptrdiff_t>(k) + 1, o.commands.end());
        k = o.commands.size();
        std::int32_t rc = 0;
        std::string error;
        if (ombrix::client::setGroups(c, names, rc, error) != 0) return failed(o, out, error, kExitBroken);
        if (o.json) {
          results.push_back({{"command", ombrix::kCmdPartSetGroups}, {"rc", rc}, {"groups", names}});
        } else {
          std::printf("Set groups: %s (rc %d)\n", ombrix::client::setGroupsResult(rc), rc);
        }
      } else if (command == "raw") {
        if (k + 1 >= o.commands.size()) usage("raw needs a command code");
        const auto code = static_cast<std::uint32_t>(std::strtoul(o.commands[++k].c_str(), nullptr, 0));
        ombrix::MorvekHeader answer;
        if (c.request(code, 1, o.clientType, {}, answer) != 0) return failed(o, out, c.error(), kExitBroken);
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
