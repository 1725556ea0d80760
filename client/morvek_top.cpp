// morvek-top: a full-screen view of one agent, refreshed each interval:
// the busiest cores, the partitions by their use of their entitlement, the
// chips' links and controllers and, at a partition agent, its processor
// time, disks and interfaces. It logs in as morvek-query does, and
// connects again, waiting longer each time, when the connection is lost.
#include <curses.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "client/session_options.h"
#include "client/top_model.h"
#include "client/top_screen.h"

namespace {

using ombrix::client::ExitStatus;
using enum ombrix::client::ExitStatus;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: morvek-top --host HOST --port PORT [options]\n"
    "       morvek-top --via HOST:PORT --partition ID --port PORT --user USER [options]\n"
    "A full-screen view of one agent, refreshed every interval.\n"
    "Options:\n";
constexpr const char* kTopUsage =
    "  -d, --delay SECONDS    refresh every SECONDS (default: the agent's sample\n"
    "                         interval)\n"
    "Keys: Tab or 1-4 switch pane, s or > and < change the sort column, d shows\n"
    "command 24's dedicated cycles instead of 23 on the cores pane, f or space\n"
    "freezes the figures, q quits.\n";

// The longest wait between two attempts to connect again.
constexpr std::chrono::seconds kMaxBackOff{30};

volatile std::sig_atomic_t stopRequested = 0;

[[noreturn]] void usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "morvek-top: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::fputs(ombrix::client::kSessionUsage, stderr);
  std::fputs(kTopUsage, stderr);
  std::exit(problem != nullptr ? kExitUsage : kExitOk);
}

struct Options : ombrix::client::SessionOptions {
  unsigned delaySecs = 0;  // 0: the agent's sample interval
  bool clientTypeGiven = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--client-type") o.clientTypeGiven = true;
    std::string problem;
    if (const auto use = ombrix::client::parseSessionOption(o, argc, argv, i, problem);
        use == ombrix::client::OptionUse::kBad) {
      usage(problem.c_str());
    } else if (use == ombrix::client::OptionUse::kTaken) {
      continue;
    }
    if (a == "-d" || a == "--delay") {
      if (i + 1 >= argc) usage("--delay needs a value");
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || v == 0 || v > 86400) usage("--delay needs a positive number");
      o.delaySecs = static_cast<unsigned>(v);
    } else if (a == "-h" || a == "--help") {
      usage(nullptr);
    } else {
      usage(("unknown option " + std::string(a)).c_str());
    }
  }
  if (const std::string problem = ombrix::client::checkSessionOptions(o); !problem.empty()) usage(problem.c_str());
  return o;
}

// The agent, connected and logged in, or waiting to be connected again.
class Link {
 public:
  explicit Link(const Options& o) : options_(o) {}

  // Connects and logs in; the exit status of a failure, with error set.
  ExitStatus open(std::string& error) {
    connection_.close();
    ombrix::client::Session session;
    const ExitStatus status = ombrix::client::openSession(options_, password_, connection_, session, error);
    if (status != kExitOk) return status;
    std::int32_t rc = 0;
    if (ombrix::client::queryAgentInfo(connection_, session.clientType, rc, info_, error) != 0) return kExitBroken;
    connection_.setTimeout(10000);
    host_ = session.host;
    return kExitOk;
  }

  // At a partition agent the view is a partition client's, whose login
  // starts the partition's samplers; the options (or --via, whose key
  // logon is a partition client's) may already say so.
  bool wantsPartitionClient() const {
    return partitionAgent() && options_.clientType == ombrix::kClientSystemWide && !options_.clientTypeGiven &&
           options_.via.empty();
  }
  void becomePartitionClient() { options_.clientType = ombrix::kClientPartition; }
  bool partitionAgent() const { return std::string_view(ombrix::client::agentTypeName(info_.type)) == "LPAR"; }

  bool fetchPassword() {
    return !ombrix::client::needsPassword(options_) || ombrix::client::fetchPassword(options_, password_);
  }

  ombrix::client::Connection& connection() { return connection_; }
  const ombrix::client::AgentInfo& info() const { return info_; }
  std::string describe() const {
    return host_ + ":" + options_.port + "  " + ombrix::client::agentTypeName(info_.type) + " agent  sample interval " +
           std::to_string(info_.sampleInterval) + " s";
  }

 private:
  Options options_;
  ombrix::client::Password password_;
  ombrix::client::Connection connection_;
  ombrix::client::AgentInfo info_;
  std::string host_;
};

std::string clockTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The curses screen for as long as it lives.
struct Screen {
  Screen() {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
  }
  ~Screen() { endwin(); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
};

void onStop(int) { stopRequested = 1; }

int run(Link& link, std::chrono::seconds delay) {
  using ombrix::top::Pane;
  Screen screen;
  ombrix::top::View view;
  view.pane = link.partitionAgent() ? Pane::kPartition : Pane::kCores;
  view.agent = link.describe();
  bool connected = true;
  auto backOff = std::chrono::seconds{1};
  auto next = Clock::now();  // the next fetch, or the next attempt to connect
  bool dirty = true;
  while (stopRequested == 0) {
    const auto now = Clock::now();
    if (!connected && now >= next) {
      std::string error;
      view.status = "connecting again ...";
      ombrix::top::draw(ombrix::top::layOut(view, LINES, COLS));
      if (link.open(error) == kExitOk) {
        connected = true;
        backOff = std::chrono::seconds{1};
        view.agent = link.describe();
        view.status = "connected again at " + clockTime();
      } else {
        next = Clock::now() + backOff;
        view.status = "connection lost: " + error + "; trying again in " + std::to_string(backOff.count()) + " s";
        backOff = std::min(backOff * 2, std::chrono::seconds{kMaxBackOff});
      }
      dirty = true;
    }
    if (connected && !view.frozen && now >= next) {
      std::string error;
      ombrix::top::PaneData data;
      if (ombrix::top::fetchPane(link.connection(), view.pane, view.dedicated, data, error) != 0) {
        connected = false;
        link.connection().close();
        // At once: the agent may be back already.
        view.status = "connection lost: " + error;
        next = Clock::now();
      } else {
        view.data = std::move(data);
        ombrix::top::applySort(view);
        view.status = view.data.tables.empty() ? "" : "updated " + clockTime();
        next = Clock::now() + delay;
      }
      dirty = true;
    }
    if (dirty) {
      ombrix::top::draw(ombrix::top::layOut(view, LINES, COLS));
      dirty = false;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    timeout(static_cast<int>(std::clamp<long long>(wait, 10, 1000)));
    const int key = getch();
    if (key == ERR) continue;
    dirty = true;
    const auto refetch = [&] { next = connected ? Clock::now() : next; };
    switch (key) {
      case 'q':
      case 'Q':
        return kExitOk;
      case '\t':
        view.pane = static_cast<Pane>((static_cast<int>(view.pane) + 1) % ombrix::top::kPaneCount);
        view.data = {};
        refetch();
        break;
      case '1':
      case '2':
      case '3':
      case '4':
        view.pane = static_cast<Pane>(key - '1');
        view.data = {};
        refetch();
        break;
      case 's':
      case '>':
        ombrix::top::stepSort(view, 1);
        break;
      case '<':
        ombrix::top::stepSort(view, -1);
        break;
      case 'd':
        view.dedicated = !view.dedicated;
        if (view.pane == Pane::kCores) {
          view.data = {};
          refetch();
        }
        break;
      case 'f':
      case ' ':
        view.frozen = !view.frozen;
        refetch();
        break;
      default:  // KEY_RESIZE among them: the next drawing takes the new size
        break;
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  Link link(o);
  // The password is asked for before the screen is taken, once for every
  // later login.
  if (!link.fetchPassword()) {
    std::fprintf(stderr, "morvek-top: no password\n");
    return kExitOther;
  }
  std::string error;
  ExitStatus status = link.open(error);
  if (status == kExitOk && link.wantsPartitionClient()) {
    link.becomePartitionClient();
    status = link.open(error);
  }
  if (status != kExitOk) {
    std::fprintf(stderr, "morvek-top: %s\n", error.c_str());
    return status;
  }
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);
  std::signal(SIGHUP, onStop);
  const unsigned seconds = o.delaySecs != 0 ? o.delaySecs : std::max(link.info().sampleInterval, 1u);
  return run(link, std::chrono::seconds{seconds});
}
