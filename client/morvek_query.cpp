// morvek-query: asks a running agent for its records and prints them as a
// table, JSON or CSV. The password comes from a file, OMBRIX_PASSWORD or a
// prompt, never from the command line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/decode_partition.h"
#include "client/decode_registry.h"
#include "client/ombrix_client.h"
#include "client/record_output.h"
#include "client/session_options.h"

namespace {

using nlohmann::json;
using ombrix::client::AgentInfo;
using ombrix::client::Connection;
using ombrix::client::ExitStatus;
using enum ombrix::client::ExitStatus;

constexpr const char* kUsage =
    "Usage: morvek-query --host HOST --port PORT [options] [COMMAND ...]\n"
    "       morvek-query --via HOST:PORT --partition ID --port PORT --user USER\n"
    "                    [options] [COMMAND ...]\n"
    "Commands (default: info):\n"
    "  info            the agent-information record (command 20)\n"
    "  keepalive       a keepalive round trip (command 900)\n"
    "  sysinfo         the machine's chips and cores (command 22)\n"
    "  hvmem           affinity domains and partition placement (command 30)\n"
    "  virtprocinfo    home processors of the virtual processors (command 31)\n"
    "  raw CODE        any command code; prints the response header\n"
    "  hpmc            core counters: busy share, instructions per cycle, MHz (23)\n"
    "  dpurr           dedicated processor cycles per core (command 24)\n"
    "  buz             bus utilisation per chip: links, I/O and memory (command 25)\n"
    "  ecapp           entitled capacity per partition (command 26)\n"
    "  partmetrics     partition metrics (command 33)\n"
    "  lparlist        the partition agents registered here (command 29)\n"
    "  lparstat        the partition's configuration (command 202)\n"
    "  tcount          counter groups of the partition (command 203)\n"
    "  entstat         Ethernet bytes sent and received (command 204)\n"
    "  iostat          disk throughput (command 205)\n"
    "  vmstat          processor time of the partition (command 206)\n"
    "  setgroups NAME...  adds counter groups (command 207); takes the remaining\n"
    "                  words\n";
constexpr const char* kOptionsUsage =
    "  --timeout SECONDS      the time a request may take, whole (default 10)\n"
    "  --json                 print JSON instead of tables\n"
    "  --csv                  print CSV instead of tables: one header row a table\n"
    "  --show-keys            with --json, lparlist shows the partitions' login keys\n"
    "  --watch N              repeat the commands every N seconds until interrupted\n"
    "                         (with --json one JSON document per line and round)\n"
    "  --count K              with --watch, stop after K rounds\n"
    "  --wait SECONDS         wait that long at most for the first samples\n"
    "  --sort KEY             sort table rows by the column whose JSON key is KEY,\n"
    "                         largest first (busyPercent, used, cycles, ...)\n"
    "  --top N                show only the first N rows of each table (without\n"
    "                         --sort: the busiest cores or partitions)\n"
    "  -v, --verbose          say also what went well (the login)\n"
    "  -h, --help             this text\n"
    "  --version              the version\n";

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
    {kExitRefused, "the agent refused a command, or what it asks for is not available"},
    {kExitBroken, "the connection broke, or an answer was unreadable, out of step or late"},
};

// Zero stands for "not given" in the numeric fields declared here. positive() refuses 0, so a
// value from the command line cannot be mistaken for the default.
struct Options : ombrix::client::SessionOptions {
  bool json = false;
  bool csv = false;
  bool showKeys = false;
  bool verbose = false;
  unsigned watchSecs = 0;
  unsigned long rounds = 0;  // 0: until interrupted
  unsigned waitSecs = 0;
  ombrix::query::TableView view;
  // The words left after the options, operands included: "raw 20 info" makes three entries.
  std::vector<std::string> commands;
};

// A mistake of usage: one line, found before anything is sent.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "morvek-query: %s (morvek-query --help shows the usage)\n", problem.c_str());
  std::exit(kExitUsage);
}

[[noreturn]] void help() {
  std::fputs(kUsage, stdout);
  std::fputs("Options:\n", stdout);
  std::fputs(ombrix::client::kSessionUsage, stdout);
  std::fputs(kOptionsUsage, stdout);
  std::fputs("Exit status:\n", stdout);
  for (const auto& e : kExitStatuses) std::printf("  %d  %s\n", e.status, e.meaning);
  std::exit(kExitOk);
}

// Reads a whole decimal number from 1 to 31536000 (365 days in seconds) or ends the program
// through usage(). The bound makes the cast lossless, and "-1" fails it too, because strtoul wraps
// it to a huge value.
unsigned positive(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // The end pointer has to reach the terminator: "30s" stops at the s and is refused.
  if (text.empty() || *end != '\0' || v == 0 || v > 86400 * 365) usage(option + " needs a positive number");
  return static_cast<unsigned>(v);
}

// The commands as they will run: each known, raw with its code.
void checkCommands(const std::vector<std::string>& commands) {
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const std::string& command = commands[k];
    if (command == "setgroups") return;  // the rest are group names
    if (command == "raw") {
      char* end = nullptr;
      // The tests run in this order so that end is set before it is read. Base 0 accepts 0x14 as
      // well as 20; runRounds() converts the word again with the same base and relies on this
      // check.
      if (k + 1 >= commands.size() || commands[k + 1].empty() ||
          (std::strtoul(commands[k + 1].c_str(), &end, 0), *end != '\0')) {
        usage("raw needs a command code");
      }
      ++k;
    } else if (command != "lparlist" && command != "keepalive" && !ombrix::query::isRecordCommand(command)) {
      usage("unknown command " + command);
    }
  }
}

// Reads the words in order, so --help or --version acts at once if nothing before it was wrong.
// What depends on several options is checked after the loop, when their order no longer matters.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string problem;
    if (const auto use = ombrix::client::parseSessionOption(o, argc, argv, i, problem);
        use == ombrix::client::OptionUse::kBad) {
      usage(problem);
    } else if (use == ombrix::client::OptionUse::kTaken) {
      continue;
    }
    const std::string a = argv[i];
    // Moves i onto the value, so that the loop does not read it again as an option. Each call
    // takes one more word.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    // --timeout is capped before it is turned into milliseconds: 86400 s give 86400000, which fits
    // an int, while 31536000, the most positive() lets through, would overflow when multiplied by
    // 1000.
    if (a == "--json")
      o.json = true;
    else if (a == "--csv")
      o.csv = true;
    else if (a == "--show-keys")
      o.showKeys = true;
    else if (a == "--watch")
      o.watchSecs = positive(a, value());
    else if (a == "--count")
      o.rounds = positive(a, value());
    else if (a == "--wait")
      o.waitSecs = positive(a, value());
    else if (a == "--timeout")
      o.timeoutMs = static_cast<int>(std::min(positive(a, value()), 86400u) * 1000);
    else if (a == "--sort")
      o.view.sortKey = value();
    else if (a == "--top")
      o.view.top = positive(a, value());
    else if (a == "-v" || a == "--verbose")
      o.verbose = true;
    else if (a == "-h" || a == "--help")
      help();
    else if (a == "--version") {
      std::printf("morvek-query (Ombrix) %s\n", OMBRIX_VERSION);
      std::exit(kExitOk);
    } else if (!a.empty() && a[0] == '-')
      usage("unknown option " + a);
    else
      o.commands.push_back(a);
  }
  if (o.json && o.csv) usage("--json and --csv exclude each other");
  if (const std::string problem = ombrix::client::checkSessionOptions(o); !problem.empty()) usage(problem);
  if (o.commands.empty()) o.commands.push_back("info");
  checkCommands(o.commands);
  return o;
}

// The agent's texts are bytes of no declared encoding: a byte that is not
// UTF-8 becomes U+FFFD, so that the document stays valid JSON and its
// figures readable.
std::string jsonText(const json& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

// Reports a failure that ends the run and hands status back for the caller to return. With --json,
// out keeps what it has gathered so far, such as the via or login entry, and gains the error.
int failed(const Options& o, json& out, const std::string& text, ExitStatus status) {
  if (o.json) {
    out["error"] = text;
    std::cout << jsonText(out, 2) << "\n";
  }
  std::fprintf(stderr, "morvek-query: %s\n", ombrix::query::printable(text).c_str());
  return status;
}

// The first problem of a round, which its exit status tells.
struct RoundStatus {
  ExitStatus status = kExitOk;
  std::string problem;
  // Later problems are dropped: if lparstat has no sample yet and a following command is refused,
  // the status stays kExitNoSample.
  void note(ExitStatus s, const std::string& text) {
    if (status != kExitOk) return;
    status = s;
    problem = text;
  }
};

// What the agent's answer rc means for the exit status of a command.
void noteAnswer(RoundStatus& status, const std::string& command, std::int32_t rc, std::uint8_t processor) {
  if (rc == ombrix::kRcOk) return;
  // Has to come before the plain no-data case: both carry the same rc, but here waiting would not
  // help, so the status is kExitRefused.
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
  // One deadline covers the commands together: with --wait 10, a first command that takes 7 s
  // leaves 3 s for the rest. The steady clock keeps it independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.waitSecs);
  ombrix::query::OutputOptions quiet = output;
  // The JSON format collects answers in scratch, which is discarded, so the polling prints nothing
  // whatever format was chosen.
  quiet.format = ombrix::query::OutputFormat::kJson;
  for (const std::string& command : o.commands) {
    if (!ombrix::query::isRecordCommand(command) || ombrix::query::neverSampled(command, output.processor)) continue;
    for (;;) {
      json scratch = json::array();
      std::int32_t rc = 0;
      // code tells whether the exchange worked, rc what the agent answered. A failed exchange ends
      // the whole wait, a refusal just this command's; runRounds() asks again and reports it.
      if (const int code = ombrix::query::runRecordCommand(c, command, o.clientType, quiet, rc, scratch, error);
          code != 0) {
        return code;
      }
      // The time is checked after asking, so a command is asked once even when an earlier one used
      // up the wait.
      if (rc != ombrix::kRcNoDataYet || std::chrono::steady_clock::now() >= until) break;
      // With 0.4 s left this sleeps 0.4 s, not a second, and the loop then asks one last time.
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
  // Lives outside the loop so that the last round's status is still there at the end; the reset in
  // each round keeps an earlier problem from outliving it.
  RoundStatus status;
  // Counts from 1, so rounds == 0 matches no round and the loop goes on. With --count 3, the third
  // round breaks before it sleeps.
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
    // An index, not a range loop: raw and setgroups take the words after them and move k past
    // these.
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
        // rc stays 0 here, so noteAnswer() has nothing to report; a keepalive that fails ends the
        // run instead.
        if (c.keepalive(ombrix::kCmdKeepalive) != 0) return failed(o, out, c.error(), kExitBroken);
        if (o.json) {
          results.push_back({{"command", ombrix::kCmdKeepalive}, {"rc", 0}});
        } else if (!o.csv) {
          std::printf("Keepalive: answered\n");
        }
      } else if (command == "setgroups") {
        // For "info setgroups A B" k is 1, so the range starts at index 2 and gives A and B.
        const std::vector<std::string> names(o.commands.begin() + static_cast<std::ptrdiff_t>(k) + 1, o.commands.end());
        // Ends the command loop after this pass, since no word is left. The reference command
        // still names the setgroups element for the messages below.
        k = o.commands.size();
        if (ombrix::client::setGroups(c, names, rc, error) != 0) return failed(o, out, error, kExitBroken);
        if (o.json) {
          results.push_back({{"command", ombrix::kCmdPartSetGroups}, {"rc", rc}, {"groups", names}});
        } else if (!o.csv) {
          std::printf("Set groups: %s (rc %d)\n", ombrix::client::setGroupsResult(rc), rc);
        }
      } else if (command == "raw") {
        // The increment moves k onto the code, which checkCommands() has found present and
        // numeric; command still refers to the word raw.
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
      // Replaces the previous round's array, so the document does not grow, while the entries
      // main() put in out are repeated.
      out["results"] = results;
      if (o.watchSecs != 0) out["round"] = round;
      // An indent of -1 makes dump() write a single line for --watch. endl flushes, so that a
      // reader on a pipe sees each round as it ends.
      std::cout << jsonText(out, o.watchSecs != 0 ? -1 : 2) << std::endl;
    }
    if (o.watchSecs == 0 || round == o.rounds) break;
    // printf output to a pipe or file is buffered in blocks; without the flush a table could stay
    // hidden for several intervals.
    std::fflush(stdout);
    sleep(o.watchSecs);
  }
  // The exit status tells the last round's first problem.
  if (status.status != kExitOk) {
    // Pushes the tables out first, so that the message follows them when both streams go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "morvek-query: %s\n", status.problem.c_str());
  }
  return status.status;
}

}  // namespace

// Opens the session, records in out what was learnt about it and hands over to runRounds(). out is
// filled before opened is checked, so that an error document still tells how far the opening got.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  json out = json::object();
  Connection c;
  ombrix::client::Session session;
  std::string error;
  ExitStatus opened = kExitOk;
  {
    // The inner block ends the password's life once openSession() returns, before the first
    // command runs.
    ombrix::client::Password password;
    opened = ombrix::client::openSession(o, password, c, session, error);
  }
  if (const auto& partition = session.partition) {
    out["via"] = {{"agent", o.via}, {"partition", partition->partitionId}, {"hostName", partition->hostName},
                  {"address", session.host}};
    if (o.verbose && !o.json) {
      std::printf("Partition %u: %s at %s (key from the list of %s)\n", partition->partitionId,
                  ombrix::query::printable(partition->hostName).c_str(),
                  ombrix::query::printable(session.host).c_str(), ombrix::query::printable(o.via).c_str());
    }
  }
  if (o.tls.enabled && session.connected) out["tls"] = c.tlsVersion();
  // loginRc is optional: this asks whether there is a result at all, the test of *loginRc below
  // whether it is a refusal.
  if (const auto loginRc = session.loginRc) {
    out["login"] = {{"rc", *loginRc}, {"text", ombrix::client::loginText(*loginRc)}};
    if (o.verbose && !o.json) std::printf("Login: %s (rc %d)\n", ombrix::client::loginText(*loginRc), *loginRc);
    // A refused login is dealt with before the general check of opened, so its document carries
    // the login entry and no error entry.
    if (*loginRc != 0) {
      if (o.json) std::cout << jsonText(out, 2) << "\n";
      std::fprintf(stderr, "morvek-query: %s\n", error.c_str());
      return kExitLogin;
    }
  }
  if (opened != kExitOk) return failed(o, out, error, opened);
  // The commands have to go out with the client type of the opened session, which may differ from
  // the one in the options; o is const, hence the copy.
  Options run = o;
  run.clientType = session.clientType;
  return runRounds(run, c, session.loginRc ? &session.info : nullptr, out);
}
