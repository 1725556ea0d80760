// morvek-top as a person uses it: in a terminal of tmux of a fixed size,
// keys typed with send-keys and the screen read with capture-pane, against
// agents on the simulator that are killed and started again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/integration/sampler_harness.h"

namespace ombrix::test {
namespace {

// A tmux server of the test's own (its own socket), whose windows run
// programs in terminals of a fixed size; killed with the object.
class Tmux {
 public:
  explicit Tmux(std::map<std::string, std::string> env) : env_(std::move(env)) {
    static std::atomic<int> count{0};
    socket_ = "ombrix-top-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    // A window whose program ended stays, to be read and asked for its status.
    writeFile(dir_.path() / "tmux.conf", "set -g remain-on-exit on\nset -g status off\n");
  }
  ~Tmux() { run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux with the arguments; its exit status, its output in out.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::vector<std::string> argv = {OMBRIX_TMUX, "-L", socket_, "-f", (dir_.path() / "tmux.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, childEnvironment(env_), dir_.path());
    const auto status = p.wait(30s);
    if (out != nullptr) *out = p.stdoutText();
    return status.value_or(-1);
  }

  // The first window (named `name`) starts a tmux server with a terminal
  // of columns × rows; each further one joins it.
  void open(const std::string& name, const std::vector<std::string>& command, int columns = 100, int rows = 30) {
    std::vector<std::string> args;
    if (!started_) {
      args = {"new-session", "-d", "-s", "top", "-n", name, "-x", std::to_string(columns), "-y", std::to_string(rows)};
      started_ = true;
    } else {
      args = {"new-window", "-d", "-t", "top", "-n", name};
    }
    args.insert(args.end(), command.begin(), command.end());
    ASSERT_EQ(run(args), 0);
  }

  std::string screen(const std::string& window) const {
    std::string out;
    run({"capture-pane", "-p", "-t", "top:" + window}, &out);
    return out;
  }
  void keys(const std::string& window, const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "top:" + window};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(run(args), 0);
  }
  void resize(const std::string& window, int columns, int rows) const {
    EXPECT_EQ(run({"resize-window", "-t", "top:" + window, "-x", std::to_string(columns), "-y", std::to_string(rows)}),
              0);
  }
  // "dead status" of the window's program once it ended, else "0 ".
  std::string ended(const std::string& window) const {
    std::string out;
    run({"display-message", "-p", "-t", "top:" + window, "#{pane_dead} #{pane_dead_status}"}, &out);
    return out.substr(0, out.find('\n'));
  }

  // Waits (generously) until the window's screen satisfies cond; the last
  // screen read.
  std::string waitFor(const std::string& window, const std::function<bool(const std::string&)>& cond,
                      std::chrono::milliseconds timeout = 90s) const {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      text = screen(window);
      if (cond(text) || std::chrono::steady_clock::now() > end) return text;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string waitFor(const std::string& window, const std::string& text,
                      std::chrono::milliseconds timeout = 90s) const {
    return waitFor(
        window, [&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
  }

 private:
  std::map<std::string, std::string> env_;
  TempRoot dir_;
  std::string socket_;
  bool started_ = false;
};

std::vector<std::string> lines(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Rows of figures: a number, then a percentage.
bool hasRows(const std::string& screen, int wanted = 3) {
  static const std::regex row("^ +[0-9]+ +[0-9]+\\.[0-9]( |$).*");
  int n = 0;
  for (const auto& line : lines(screen)) n += std::regex_match(line, row) ? 1 : 0;
  return n >= wanted;
}

std::vector<std::string> topCommand(const std::string& port) {
  return {program("morvek-top"), "--host", "127.0.0.1", "--port", port, "--user", kDemoUser};
}

constexpr const char* kCoresTitle = "Busiest cores (command 23), by busy%";
constexpr const char* kHelp = "Tab/1-4 pane  s/</> sort  d 23/24  f/space freeze  q quit";

// A system-level agent on the small machine, its bus sampler off so that
// the chips never have a sample.
TEST(MorvekTop, PanesKeysResizeFreezeAndALostAgent) {
  SamplerAgent s(preset("marloplus-small"), {"-nothreads", "buz"});
  ASSERT_TRUE(s.agent().serving());
  Tmux tmux(std::map<std::string, std::string>{{"OMBRIX_PASSWORD", kDemoPassword}});
  tmux.open("main", topCommand(s.agent().port()));

  // The cores pane first, the busiest 24 of 32 on a 30-line terminal.
  // Each wait is for the whole of what is then checked: tmux may show a
  // screen while its program is still drawing it.
  std::string screen = tmux.waitFor("main", [](const std::string& t) {
    const auto l = lines(t);
    return hasRows(t, 24) && l.size() == 30 && l[29] == kHelp && l[2].starts_with("updated ");
  });
  auto shown = lines(screen);
  ASSERT_EQ(shown.size(), 30u) << screen;
  EXPECT_TRUE(shown[0].starts_with("morvek-top  127.0.0.1:" + s.agent().port() + "  CEC agent")) << screen;
  EXPECT_EQ(shown[1], "[1 cores]  2 partitions   3 chips   4 partition") << screen;
  EXPECT_TRUE(shown[2].starts_with("updated ")) << screen;
  EXPECT_TRUE(shown[3].starts_with(std::string(kCoresTitle) + " (24 of ")) << screen;
  EXPECT_EQ(shown[4], "  core  busy%   ipc   MHz instructions       cycles") << screen;
  EXPECT_EQ(shown[29], kHelp) << screen;

  // Each pane by its key; the chips have no sample.
  struct Switch {
    std::vector<std::string> keys;
    const char* shows;
    bool statusLine;    // shows is the whole status line
    const char* hides;  // what the pane before left, gone
  };
  const Switch switches[] = {
      {{"2"}, "Partitions by entitlement use (commands 26 and 33), by use/ent%", false, kCoresTitle},
      {{"Tab"}, "command 25: no sample yet", true, "use/ent%"},
      {{"Tab"}, "Processor time of the partition (commands 202 and 206)", false, "command 25"},
      {{"Tab"}, kCoresTitle, false, "Processor time"},
      {{"d"}, "Busiest cores by dedicated cycles (command 24), by busy%", false, "instructions"},
      {{"d"}, kCoresTitle, false, "dedicated"},
      {{"s"}, "Busiest cores (command 23), by ipc", false, "by busy%"},
      {{">"}, "Busiest cores (command 23), by MHz", false, "by ipc"},
      {{"<", "<"}, kCoresTitle, false, "by MHz"},
  };
  for (const Switch& k : switches) {
    SCOPED_TRACE(k.shows);
    tmux.keys("main", k.keys);
    screen = tmux.waitFor("main", [&](const std::string& t) {
      return t.find(k.shows) != std::string::npos && t.find(k.hides) == std::string::npos &&
             (!k.statusLine || lines(t).at(2) == k.shows);
    });
    EXPECT_NE(screen.find(k.shows), std::string::npos) << screen;
    EXPECT_EQ(screen.find(k.hides), std::string::npos) << screen;
    if (k.statusLine) {
      EXPECT_EQ(lines(screen).at(2), k.shows) << screen;
    }
  }

  // A smaller terminal: everything redrawn within it, the rows cut.
  tmux.resize("main", 60, 15);
  screen = tmux.waitFor("main", [](const std::string& t) {
    const auto l = lines(t);
    return t.find("(9 of ") != std::string::npos && l.size() == 15 && l[14] == std::string(kHelp).substr(0, 59) &&
           hasRows(t, 9);
  });
  shown = lines(screen);
  ASSERT_EQ(shown.size(), 15u) << screen;
  for (const auto& line : shown) EXPECT_LE(line.size(), 60u) << screen;
  EXPECT_TRUE(shown[3].starts_with(std::string(kCoresTitle) + " (9 of ")) << screen;
  EXPECT_EQ(shown[14], std::string(kHelp).substr(0, 59));
  EXPECT_TRUE(hasRows(screen, 9)) << screen;
  tmux.resize("main", 100, 30);
  screen = tmux.waitFor("main", [](const std::string& t) {
    const auto l = lines(t);
    return t.find("(24 of ") != std::string::npos && l.size() == 30 && l[29] == kHelp;
  });
  EXPECT_EQ(lines(screen).size(), 30u) << screen;

  // Frozen, the view keeps its figures while another notices the agent
  // gone and has tried to reach it again.
  tmux.open("watch", topCommand(s.agent().port()));
  tmux.waitFor("watch", [](const std::string& t) { return hasRows(t); });
  tmux.keys("main", {"f"});
  tmux.waitFor("main", "[frozen]");
  s.agent().agent().process().signal(SIGKILL);
  ASSERT_TRUE(s.agent().agent().process().wait(30s).has_value());
  screen = tmux.waitFor("watch", "; trying again in 2 s");
  EXPECT_NE(screen.find("connection lost: "), std::string::npos) << screen;
  screen = tmux.screen("main");
  EXPECT_EQ(screen.find("connection lost"), std::string::npos) << screen;
  EXPECT_TRUE(hasRows(screen, 24)) << screen;
  tmux.keys("main", {"Space"});
  screen = tmux.waitFor("main", "connection lost: ");
  EXPECT_EQ(lines(screen)[0].find("[frozen]"), std::string::npos) << screen;

  // The agent back: both views connect again and show figures again.
  s.agent().restart();
  for (const char* window : {"main", "watch"}) {
    screen = tmux.waitFor(window,
                          [](const std::string& t) { return t.find("updated ") != std::string::npos && hasRows(t); });
    EXPECT_TRUE(hasRows(screen)) << window << "\n" << screen;
    EXPECT_EQ(screen.find("connection lost"), std::string::npos) << window << "\n" << screen;
  }

  tmux.keys("main", {"q"});
  EXPECT_TRUE(waitUntil([&] { return tmux.ended("main") == "1 0"; }, 30s)) << tmux.ended("main");
}

// A partition agent: the partition's own pane first, as a client of
// partition data, whose login starts its samplers.
TEST(MorvekTop, APartitionAgentsProcessorTimeDisksAndInterfaces) {
  ServiceAgent agent(
      "Listen 127.0.0.1 %PORT%\nSampleInterval 1\nSystemLevelAgent cec.example\nClientAuthentication partition\n", {},
      {{"PATH", std::string(OMBRIX_FIXTURE_DIR) + "/bin:" + std::getenv("PATH")}}, 2);
  ASSERT_TRUE(agent.serving());
  Tmux tmux(std::map<std::string, std::string>{{"OMBRIX_PASSWORD", kDemoPassword}});
  tmux.open("main", topCommand(agent.port()));
  const std::string screen = tmux.waitFor("main", [](const std::string& t) {
    return t.find("Processor time of the partition (commands 202 and 206)") != std::string::npos &&
           t.find("Disks (command 205)") != std::string::npos && t.find("updated ") != std::string::npos &&
           t.find("\ndisk                         KB/s\n") != std::string::npos && lines(t).size() == 30;
  });
  const auto shown = lines(screen);
  ASSERT_GE(shown.size(), 8u) << screen;
  EXPECT_TRUE(shown[0].find("LPAR agent") != std::string::npos) << screen;
  EXPECT_EQ(shown[1], " 1 cores   2 partitions   3 chips  [4 partition]") << screen;
  EXPECT_EQ(shown[4], "partition             lpar ent procs   ent% capped% uncap% donated%  idle%") << screen;
  EXPECT_NE(screen.find("\ndisk                         KB/s\n"), std::string::npos) << screen;
  // The system-wide panes are not this agent's.
  tmux.keys("main", {"1"});
  EXPECT_NE(tmux.waitFor("main", "command 23: ").find("command 23: "), std::string::npos);
}

}  // namespace
}  // namespace ombrix::test
