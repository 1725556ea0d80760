// Soak runs of the real agent, by hand (never by the tests): the agent
// under the simulator and pam_wrapper as the tests start it, everything on
// loopback. Each scenario prints its figures and its goals, and ends with
// status 0 when every goal held, 1 when one did not (2: bad arguments).
//
//   soak sessions [--sessions 500] [--seconds 600]
//       logged-in sessions on a system-wide agent on the large machine,
//       each asking for data commands every second
//   soak cycles [--cycles 10000]
//       connect / log in / drop, mixed with drops in the middle of a record
//       and TLS handshakes that stop half-way
//   soak stops [--stops 100]
//       traced agents under load, stopped by SIGTERM
//   soak registry [--seconds 3600]
//       a system-level agent and two registered partition agents, with
//       clients coming and going
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/agent_load.h"
#include "client/decode_partition.h"
#include "client/decode_registry.h"
#include "client/decode_samplers.h"
#include "client/decode_system.h"
#include "tests/integration/registry_harness.h"
#include "tests/support/tls_keys.h"

using namespace ombrix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLargeMachine = "marloplus-large";
// The resident size is flat when the highest sample of the last quarter of
// the run is at most this much above the sample that ends the first quarter
// (the warm-up).
constexpr double kGrowthAllowed = 0.05;
// Sessions that ended reach the agent's descriptors and threads within this.
constexpr auto kQuietWithin = 90s;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Goals with their outcome, printed as they are checked.
class Goals {
 public:
  // A missed goal is remembered for good: held_ can go from true to false but not back, so later
  // goals that hold do not hide it.
  void check(bool held, const std::string& text) {
    std::printf("  %-6s %s\n", held ? "held" : "MISSED", text.c_str());
    held_ = held_ && held;
  }
  // The value returned here becomes the exit status of the program, also when a scenario gives up
  // early after a failed check.
  int status(const char* scenario) const {
    std::printf("soak %s: %s\n", scenario, held_ ? "every goal held" : "a goal was missed");
    return held_ ? 0 : 1;
  }

 private:
  bool held_ = true;
};

// Faults seen by the clients: counted, the first few kept to be shown.
class Faults {
 public:
  // The count is atomic and raised outside the lock, so count() needs no lock. Texts stop being
  // kept after ten, which bounds the memory of a run that goes wrong throughout: 25 faults give a
  // count of 25 and ten printed lines.
  void add(const std::string& text) {
    ++count_;
    const std::lock_guard<std::mutex> held(lock_);
    if (first_.size() < 10) first_.push_back(text);
  }
  long count() const { return count_; }
  void print() const {
    const std::lock_guard<std::mutex> held(lock_);
    for (const auto& text : first_) std::printf("    fault: %s\n", text.c_str());
  }

 private:
  std::atomic<long> count_{0};
  mutable std::mutex lock_;
  std::vector<std::string> first_;
};

// An agent's resources sampled in a thread of its own at a fixed period.
class ResourceLog {
 public:
  // The loop samples before it waits, so there is at least one sample even when stop() comes at
  // once. The lock is held while sampling and given up only inside wait_for, so stop() waits for a
  // sample in progress and its flag cannot slip past unseen; the notification then ends the wait
  // without sitting out the period.
  ResourceLog(pid_t pid, std::chrono::milliseconds period)
      : thread_([this, pid, period] {
          std::unique_lock<std::mutex> held(lock_);
          do {
            samples_.push_back(bench::resourcesOf(pid));
          } while (!wake_.wait_for(held, period, [this] { return stop_; }));
        }) {}
  ~ResourceLog() { stop(); }
  // May be called more than once: the scenarios stop the log themselves before they read it, and
  // the destructor calls it again. The joinable test makes the second call harmless.
  void stop() {
    {
      const std::lock_guard<std::mutex> held(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Once stopped.
  const std::vector<bench::Resources>& samples() const { return samples_; }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<bench::Resources> samples_;
  // Declared last on purpose: members are constructed in the order of their declaration, and the
  // thread uses the lock, the condition, the flag and the samples as soon as it starts.
  std::thread thread_;
};

// The resident size over a run: quarter by quarter, and the flatness rule.
void checkFlat(Goals& goals, const std::string& who, const std::vector<bench::Resources>& samples) {
  const std::size_t n = samples.size();
  // Eight samples give each quarter two. A run too short for that counts as a missed goal, not as
  // a pass; at the registry scenario's period of 5 s, eight samples take at least 35 s.
  if (n < 8) {
    goals.check(false, who + ": too few resident-size samples (" + std::to_string(n) + ")");
    return;
  }
  long quarterMax[4] = {};
  for (std::size_t i = 0; i < n; ++i) {
    // Maps a sample to its quarter by integer division: with n = 10, samples 0 to 2 fall in
    // quarter 0, 3 and 4 in 1, 5 to 7 in 2, 8 and 9 in 3.
    long& q = quarterMax[std::min<std::size_t>(3, 4 * i / n)];
    q = std::max(q, samples[i].residentKiB);
  }
  // With 10 samples this is sample 2, the last of the first quarter. Growth is measured from here,
  // so what the agent allocates while it warms up does not count against it.
  const long afterWarmUp = samples[n / 4].residentKiB;
  const long lastMax = quarterMax[3];
  std::printf("  %s RSS KiB: start %ld, after warm-up %ld, maxima by quarter %ld %ld %ld %ld, end %ld\n", who.c_str(),
              samples.front().residentKiB, afterWarmUp, quarterMax[0], quarterMax[1], quarterMax[2], quarterMax[3],
              samples.back().residentKiB);
  char text[200];
  std::snprintf(text, sizeof text,
                "%s RSS flat: last-quarter max %ld KiB is %+.1f%% of %ld KiB after warm-up (at most %+.0f%%)",
                who.c_str(), lastMax, 100.0 * (lastMax - afterWarmUp) / afterWarmUp, afterWarmUp, 100 * kGrowthAllowed);
  // For example, with 20000 KiB after the warm-up, a last-quarter maximum of 20900 KiB (+4.5%)
  // holds and one of 21100 KiB (+5.5%) misses. The maximum is used and not the final sample, so a
  // peak that has gone down again by the end still counts.
  goals.check(lastMax <= afterWarmUp * (1 + kGrowthAllowed), text);
}

// Waits until the agent's descriptors and threads are down to `start`; what
// it has then.
bench::Resources quiet(pid_t pid, const bench::Resources& start) {
  // A timeout is not reported here: the caller gets the latest reading, still above the start, and
  // the comparison in checkBack or at the registry's quiet points turns it into a missed goal.
  bench::Resources now;
  test::waitUntil(
      [&] {
        now = bench::resourcesOf(pid);
        return now.descriptors <= start.descriptors && now.threads <= start.threads;
      },
      kQuietWithin);
  return now;
}

// Asks for equality, where quiet() is content with the start or less, so ending below the start
// misses as well. The start must therefore be read when no client session is open: a session
// counted in it would be gone at the end.
void checkBack(Goals& goals, const std::string& who, const bench::Resources& start, const bench::Resources& end) {
  goals.check(end.descriptors == start.descriptors, who + " descriptors back: " + std::to_string(start.descriptors) +
                                                        " at the start, " + std::to_string(end.descriptors) + " after");
  goals.check(end.threads == start.threads, who + " threads back: " + std::to_string(start.threads) +
                                                " at the start, " + std::to_string(end.threads) + " after");
}

// Options: "--name value" pairs after the scenario.
struct Options {
  std::map<std::string, long> values;
  // A value that was given is positive, since parseOptions refuses the rest, so callers may divide
  // by it or use it as a count.
  long get(const std::string& name, long fallback) const {
    const auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
  }
};

// False for a name the scenario does not know or a value that is not a
// positive number.
bool parseOptions(int argc, char** argv, std::span<const char* const> known, Options& options) {
  // Takes two arguments per step, from argv[2] on: in "soak cycles --cycles 500 --workers 4" i is
  // 2, then 4, and stops at argc = 6. A name without a value after it is refused by the i + 1
  // test.
  for (int i = 2; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const bool isKnown = std::ranges::any_of(known, [&](const char* name) { return option.substr(2) == name; });
    if (!option.starts_with("--") || !isKnown || i + 1 >= argc) return false;
    char* end = nullptr;
    const long value = std::strtol(argv[i + 1], &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end at the x and is
    // refused; an empty value gives 0 and is refused by the sign test.
    if (*end != '\0' || value <= 0) return false;
    // An option given twice keeps its last value.
    options.values[std::string(option.substr(2))] = value;
  }
  return true;
}

// An answer header that echoes the request with rc 0; -1 with the reason
// otherwise.
int echoed(const MorvekHeader& answer, std::uint32_t command, std::uint32_t tag, std::string& error) {
  // The tag is what shows an answer that belongs to an earlier request: the command alone would
  // match when the same one is asked again.
  if (answer.command.load() == command && answer.tag.load() == tag && answer.rc.load() == 0) return 0;
  error = "command " + std::to_string(command) + " tag " + std::to_string(tag) + " answered with command " +
          std::to_string(answer.command.load()) + " tag " + std::to_string(answer.tag.load()) + " rc " +
          std::to_string(answer.rc.load());
  return -1;
}

// Sends a data command and decodes its record with the client library.
template <typename Record, int (*Decode)(std::span<const unsigned char>, Record&, std::string&)>
int askRecord(client::Connection& c, std::uint32_t command, std::uint32_t tag, std::string& error) {
  MorvekHeader answer;
  std::vector<unsigned char> record;
  int code = c.request(command, tag, 0, {}, answer);
  // Returns at once with the reason echoed() wrote, before the code below would replace it with
  // the connection's own text. The record is then left unread, so the connection must not be used
  // for another request.
  if (code == 0 && echoed(answer, command, tag, error) != 0) return -1;
  if (code == 0) code = c.readRecord(record);
  if (code != 0) {
    error = "command " + std::to_string(command) + ": " + c.error();
    return code;
  }
  Record decoded;
  // Receiving the bytes is not enough: a record that the client library cannot decode is a fault
  // too. Decode is a template argument, so each kind of record becomes a plain function that fits
  // the table of Ask entries.
  if (Decode(record, decoded, error) != 0) {
    error = "command " + std::to_string(command) + ": " + error;
    return -1;
  }
  return 0;
}

// The command and tag are not used, because queryAgentInfo builds its own request; they are there
// so that the function fits Ask::ask.
int askAgentInfo(client::Connection& c, std::uint32_t, std::uint32_t, std::string& error) {
  client::AgentInfo info;
  std::int32_t rc = 0;
  if (const int code = client::queryAgentInfo(c, 0, rc, info, error); code != 0) return code;
  if (rc == 0) return 0;
  error = "command 20: rc " + std::to_string(rc);
  return -1;
}

int askKeepalive(client::Connection& c, std::uint32_t command, std::uint32_t tag, std::string& error) {
  MorvekHeader answer;
  if (const int code = c.request(command, tag, 0, {}, answer); code != 0) {
    error = "command 900: " + c.error();
    return code;
  }
  return echoed(answer, command, tag, error);
}

// A command with the function that sends it and checks its answer. The function returns 0 for a
// good answer; after anything else the caller reads the error text and gives up the connection.
struct Ask {
  std::uint32_t command;
  int (*ask)(client::Connection&, std::uint32_t command, std::uint32_t tag, std::string& error);
};

// =====================================================================
// sessions

// What every session asks for each second: the large sample records, then
// small answers.
constexpr Ask kEverySecond[] = {
    {kCmdSysEcapp, askRecord<client::EcappSample, client::decodeEcapp>},
    {kCmdSysPartMetrics, askRecord<client::PartMetricsSample, client::decodePartMetrics>},
    {kCmdSysDpurr, askRecord<client::DpurrSample, client::decodeDpurr>},
    {kCmdSysBuz, askRecord<client::BuzSample, client::decodeBuz>},
    {kCmdKivraInfo, askAgentInfo},
    {kCmdKeepalive, askKeepalive},
};

struct SessionsRun {
  std::string port;
  int sessions = 0;
  // Neither time point is atomic. The main thread writes both before it sets begun, and the
  // sessions read them only after they have seen begun set, which is what orders the accesses;
  // setting begun first would be a data race.
  Clock::time_point go;
  Clock::time_point end;
  // Set once go and end are, when every session has tried its logon.
  std::atomic<bool> begun{false};
  std::atomic<int> arrived{0};
  std::atomic<int> refused{0};
  std::atomic<long> answers{0};
  std::atomic<long> rounds{0};
  std::atomic<long> lateRounds{0};
  Faults faults;
  // Guards roundMs, which each session appends to once, at its end, so the lock does not disturb
  // the rounds being timed.
  std::mutex lock;
  std::vector<float> roundMs;
};

void runSession(SessionsRun& run, int index) {
  std::string error;
  auto c = bench::openSession("127.0.0.1", run.port, true, error);
  // Counted before the outcome is looked at: soakSessions waits for this number before it starts
  // the next client, and a refused session that did not count would hold it up until its timeout.
  ++run.arrived;
  if (!c) {
    ++run.refused;
    run.faults.add("session " + std::to_string(index) + " refused: " + error);
    return;
  }
  while (!run.begun) std::this_thread::sleep_for(10ms);
  std::vector<float> took;
  // Raised for each request over the whole life of the session, also across a new connection, so
  // that echoed() can tell one answer from the next.
  std::uint32_t tag = 0;
  // The sessions' rounds are spread over the second.
  auto next = run.go + std::chrono::milliseconds(1000L * index / run.sessions);
  // With 500 sessions, session 250 has its first round 500 ms after go and session 1 after 2 ms;
  // each then keeps its place in the second, because next moves on by whole seconds and not from
  // the time a round ended.
  while (next < run.end) {
    std::this_thread::sleep_until(next);
    const auto started = Clock::now();
    for (const Ask& a : kEverySecond) {
      if (a.ask(*c, a.command, ++tag, error) != 0) {
        run.faults.add("session " + std::to_string(index) + ": " + error);
        // The stream may be out of step: the session starts afresh.
        c = bench::openSession("127.0.0.1", run.port, true, error);
        if (!c) {
          ++run.refused;
          run.faults.add("session " + std::to_string(index) + " refused: " + error);
          return;
        }
        // Leaves the rest of this round's commands unasked. The round still counts below, and its
        // time includes opening the new connection.
        break;
      }
      ++run.answers;
    }
    ++run.rounds;
    took.push_back(std::chrono::duration<float, std::milli>(Clock::now() - started).count());
    next += 1s;
    // Rounds that were missed are dropped, not made up for. If a round due at 0 s ends at 2.3 s,
    // next goes from 1 to 3: one late round is counted, the rounds of seconds 1 and 2 never run,
    // and the total stays below the planned number.
    if (Clock::now() > next) {
      ++run.lateRounds;
      while (next < Clock::now()) next += 1s;
    }
  }
  const std::lock_guard<std::mutex> held(run.lock);
  run.roundMs.insert(run.roundMs.end(), took.begin(), took.end());
}

// Starts the agent, waits for a first sample of each kind, reads the agent's resources with no
// session open, logs the clients in, lets them all run for the given time, and compares the
// resources again once their sessions have ended.
int soakSessions(const Options& options) {
  const int sessions = static_cast<int>(options.get("sessions", 500));
  const long seconds = options.get("seconds", 600);
  std::printf("soak sessions: %d logged-in sessions for %ld s on %s, each asking every second for", sessions, seconds,
              kLargeMachine);
  for (const Ask& a : kEverySecond) std::printf(" %u", a.command);
  std::printf("\n");
  test::ServiceAgent agent("Listen 127.0.0.1 %PORT%\nSampleInterval 1\n", {},
                           {{"OMBRIX_SIM_MACHINE", test::Agent::machine(kLargeMachine)}});
  Goals goals;
  if (!agent.serving()) {
    goals.check(false, "the agent started");
    return goals.status("sessions");
  }
  const pid_t pid = agent.agent().process().pid();

  // Every sampler has published once, and its session has ended.
  const int threadsBefore = bench::resourcesOf(pid).threads;
  {
    std::string error;
    auto watcher = bench::openSession("127.0.0.1", agent.port(), true, error);
    std::vector<unsigned char> record;
    for (const Ask& a : kEverySecond) {
      // Only the samplers' commands have to be waited for; the agent information and the keepalive
      // are answered without a sample.
      const bool sampled = a.command != kCmdKivraInfo && a.command != kCmdKeepalive;
      if (!watcher || !sampled) continue;
      if (bench::awaitSample(*watcher, a.command, record) != 0) {
        // An empty watcher marks the failure: the remaining commands are skipped and the check
        // after the loop reports it.
        watcher.reset();
      } else {
        std::printf("  command %u: a record of %zu bytes\n", a.command, record.size());
      }
    }
    if (!watcher) {
      goals.check(false, "the samplers published: " + error);
      return goals.status("sessions");
    }
  }
  // The baseline is read after the watcher's session has gone. If it were still counted, the end
  // of the run would come out lower and checkBack would miss.
  test::waitUntil([&] { return bench::resourcesOf(pid).threads <= threadsBefore; }, kQuietWithin);
  const bench::Resources start = bench::resourcesOf(pid);

  SessionsRun run;
  run.port = agent.port();
  run.sessions = sessions;
  ResourceLog log(pid, 1s);
  const auto loggingIn = Clock::now();
  std::vector<std::thread> threads;
  // The clients come one after the other: all from one address at once,
  // they would be more than it may have before login.
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] { runSession(run, i); });
    // Session i has tried its logon once arrived exceeds i. A logon that takes longer than 30 s
    // does not stop the run: the next client starts anyway, and the wait after the loop gives the
    // stragglers more time.
    test::waitUntil([&] { return run.arrived > i; }, 30s);
  }
  test::waitUntil([&] { return run.arrived == sessions; }, 300s);
  const double logonSeconds = secondsSince(loggingIn);
  // The sessions are logged in but wait for begun, so this shows what open sessions cost before
  // any of them asks for data.
  const bench::Resources loaded = bench::resourcesOf(pid);
  // The second of notice lets the sessions, which look at begun every 10 ms, all wake before the
  // first round is due.
  run.go = Clock::now() + 1s;
  run.end = run.go + std::chrono::seconds(seconds);
  run.begun = true;
  for (auto& t : threads) t.join();
  // Stopped before the wait for quiet, so that the last quarter holds no samples taken after the
  // sessions ended. The samples may be read only after this, as the thread is still adding to them
  // until then.
  log.stop();
  const bench::Resources end = quiet(pid, start);

  std::vector<float>& ms = run.roundMs;
  std::sort(ms.begin(), ms.end());
  // Needs ms sorted. With 1000 rounds, q = 0.5 gives index 500 and q = 0.99 index 990; q = 1.0
  // would give 1000, one past the end, and is held to 999.
  const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  int peakDescriptors = 0;
  int peakThreads = 0;
  for (const auto& s : log.samples()) {
    peakDescriptors = std::max(peakDescriptors, s.descriptors);
    peakThreads = std::max(peakThreads, s.threads);
  }
  std::printf("  %d sessions logged in within %.1f s (agent then: %d threads, %d descriptors, %ld KiB)\n", sessions,
              logonSeconds, loaded.threads, loaded.descriptors, loaded.residentKiB);
  std::printf("  rounds: %ld of %ld planned, %ld late (a round that ended after the next one was due)\n",
              run.rounds.load(), sessions * seconds, run.lateRounds.load());
  std::printf("  round time ms: median %.1f, 99th percentile %.1f, max %.1f\n", at(0.5), at(0.99), at(1.0));
  std::printf("  answers: %ld whole and decoded, %ld faults\n", run.answers.load(), run.faults.count());
  std::printf("  agent peaks: %d threads, %d descriptors\n", peakThreads, peakDescriptors);
  run.faults.print();
  // Counts the refused reconnections after a fault as well as the first logons; each of them is
  // also in the faults.
  goals.check(run.refused == 0, "no session refused (" + std::to_string(run.refused.load()) + ")");
  // The second condition keeps a run in which nothing was asked from passing for lack of faults.
  goals.check(run.faults.count() == 0 && run.answers > 0,
              "every answer whole and well-formed (" + std::to_string(run.faults.count()) + " faults)");
  checkFlat(goals, "agent", log.samples());
  checkBack(goals, "agent", start, end);
  agent.agent().process().signal(SIGTERM);
  // When the agent has not ended within the 60 s, wait() gives an empty result, which is not equal
  // to 0, so a hung agent misses this goal.
  goals.check(agent.agent().process().wait(60s) == 0, "the agent stopped with status 0");
  return goals.status("sessions");
}

// =====================================================================
// cycles

enum class Cycle { kPlain, kTls, kDropInAnswer, kTlsDropInAnswer, kDropInLogon, kHalfHello, kHelloThenDrop };
// Indexed by the value of a Cycle, so the order must be that of the enumeration. The number of
// names also sizes the counters per kind: a new kind needs its name here.
constexpr const char* kCycleNames[] = {"connect, log in, drop",
                                       "TLS connect, log in, drop",
                                       "128 requests for command 33, drop in the middle of the answers",
                                       "TLS, 128 requests for command 26, drop in the middle of the answers",
                                       "drop in the middle of a logon record",
                                       "TLS handshake: half a ClientHello, then drop",
                                       "TLS handshake: ClientHello, the server's first bytes, then drop"};
// Cycle i is of kind kCycleMix[i % 10].
constexpr Cycle kCycleMix[] = {
    Cycle::kPlain,       Cycle::kTls,   Cycle::kDropInAnswer,    Cycle::kPlain,         Cycle::kHalfHello,
    Cycle::kDropInLogon, Cycle::kPlain, Cycle::kTlsDropInAnswer, Cycle::kHelloThenDrop, Cycle::kTls};

// Requests sent at once by a cycle that drops in the middle of an answer.
constexpr std::size_t kDropAfterRequests = 128;

// Shared by the workers. The ports, TLS options and ClientHello are set before the workers start
// and only read by them; done is changed under the lock.
struct CyclesRun {
  std::string port;
  std::string tlsPort;
  client::TlsOptions tls;
  std::vector<unsigned char> clientHello;
  // The number of the next cycle to hand out. It carries on from the warm-up to the main phase, so
  // that the two together make up the requested number of cycles.
  std::atomic<long> next{0};
  long done[std::size(kCycleNames)] = {};
  std::mutex lock;
  Faults faults;
};

// A TLS ClientHello as a client of this build's library makes it.
std::vector<unsigned char> clientHello() {
  // Works without a server: the TLS library writes to memory instead of a socket, and the bytes
  // waiting there after the first handshake step are the ClientHello.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Hands both BIOs to the SSL object, which frees them with itself; freeing them here too would
  // be a double free.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // Cannot complete, as no server answers: it writes the ClientHello and then reports that it
  // wants to read. That is expected, so the result is not looked at.
  SSL_do_handshake(ssl);
  std::vector<unsigned char> hello(BIO_ctrl_pending(out));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// One cycle; empty, or what went wrong.
std::string cycle(CyclesRun& run, Cycle kind, std::uint32_t tag) {
  // The drop is the destructor of c: each return after the connection is open closes it, at
  // whatever point of the protocol the cycle has reached.
  std::string error;
  const bool tls = kind == Cycle::kTls || kind == Cycle::kTlsDropInAnswer;
  const bool logIn = kind != Cycle::kDropInLogon && kind != Cycle::kHalfHello && kind != Cycle::kHelloThenDrop;
  // The two handshake cycles go to the TLS listener but open the connection without TLS options,
  // since they send the bytes of the ClientHello themselves.
  const bool tlsPort = tls || kind == Cycle::kHalfHello || kind == Cycle::kHelloThenDrop;
  auto c = bench::openSession("127.0.0.1", tlsPort ? run.tlsPort : run.port, logIn, error,
                              tls ? run.tls : client::TlsOptions{});
  if (!c) return error;
  switch (kind) {
    case Cycle::kPlain:
    case Cycle::kTls:
      return "";
    case Cycle::kDropInAnswer:
    case Cycle::kTlsDropInAnswer: {
      // More answers asked for at once than the socket buffers hold: the
      // agent is still writing one of them when the connection goes.
      const std::uint32_t command = kind == Cycle::kDropInAnswer ? kCmdSysPartMetrics : kCmdSysEcapp;
      const std::vector<MorvekHeader> requests(kDropAfterRequests, makeHeader(command, tag));
      MorvekHeader answer;
      unsigned char part[1024];
      // Reads one answer header and the first 1024 bytes of its record, which proves that the
      // agent has begun to send; the other 127 answers are not read at all. The tests run in order
      // and stop at the first failure.
      if (c->sendAll(requests.data(), requests.size() * sizeof(MorvekHeader)) != 0 ||
          c->recvAll(&answer, sizeof answer) != 0 || echoed(answer, command, tag, error) != 0 ||
          c->recvAll(part, sizeof part) != 0) {
        // Of these steps only echoed() fills error; when a send or a receive failed it is empty
        // and the reason is the connection's.
        return error.empty() ? c->error() : error;
      }
      return "";
    }
    case Cycle::kDropInLogon: {
      const MorvekHeader header = makeHeader(kCmdLogin, tag);
      const auto record = client::passwordLogonRecord(test::kDemoUser, test::kDemoPassword);
      // The whole header but only half of the logon record it announces, so the connection goes
      // while the agent still has the rest to read.
      if (c->sendAll(&header, sizeof header) != 0 || c->sendAll(record.data(), record.size() / 2) != 0) {
        return c->error();
      }
      return "";
    }
    case Cycle::kHalfHello:
      return c->sendAll(run.clientHello.data(), run.clientHello.size() / 2) != 0 ? c->error() : "";
    case Cycle::kHelloThenDrop: {
      // The head of the server's first record: the handshake is under way.
      unsigned char head[5];
      // Five bytes are the length of a TLS record header, and its first byte is the content type:
      // 22 for a handshake record. An alert, with which a server turns a hello down, has type 21
      // and counts as a fault.
      if (c->sendAll(run.clientHello.data(), run.clientHello.size()) != 0 || c->recvAll(head, sizeof head) != 0) {
        return c->error();
      }
      return head[0] == 22 ? "" : "the server's first record is not a handshake record";
    }
  }
  // No kind gets here, as each case returns; a new kind without a case would pass as a success.
  return "";
}

void cycleWorker(CyclesRun& run, long until) {
  // Counted locally and added up once under the lock at the end, so the workers do not contend for
  // it in every cycle.
  long done[std::size(kCycleNames)] = {};
  // The atomic increment gives each number to one worker only. A worker ends when it draws a
  // number that is not below until, so every worker draws one number too many.
  for (long i; (i = run.next++) < until;) {
    // Of 10000 cycles 3000 are plain, 2000 TLS and 1000 of each of the other five kinds. The last
    // kind to appear has place 8 in the mix, so fewer than nine cycles leave a kind out.
    const Cycle kind = kCycleMix[i % std::size(kCycleMix)];
    const std::string error = cycle(run, kind, static_cast<std::uint32_t>(i));
    if (!error.empty()) run.faults.add("cycle " + std::to_string(i) + " (" + kCycleNames[int(kind)] + "): " + error);
    ++done[int(kind)];
  }
  const std::lock_guard<std::mutex> held(run.lock);
  for (std::size_t k = 0; k < std::size(done); ++k) run.done[k] += done[k];
}

// The cycles up to `until` by `workers` threads at once.
void runCycles(CyclesRun& run, long until, int workers) {
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back([&] { cycleWorker(run, until); });
  for (auto& t : threads) t.join();
  // Takes back the numbers drawn in excess: 8 workers with until = 1000 leave next at 1008, and
  // without this the next phase would skip cycles 1000 to 1007.
  run.next = until;
}

int soakCycles(const Options& options) {
  const long cycles = options.get("cycles", 10000);
  // A tenth of the cycles, but at least one and never more than there are: 10000 gives 1000, and 5
  // gives 1.
  const long warmUp = std::min(cycles, std::max(1L, cycles / 10));
  const int workers = static_cast<int>(options.get("workers", 8));
  std::printf("soak cycles: %ld cycles, %d at a time, on %s with a plain and a TLS listener\n", cycles, workers,
              kLargeMachine);
  Goals goals;
  test::TempRoot keysDir;
  test::TlsKeys keys;
  if (!test::makeTlsKeys(keysDir.path(), "soak-pass", "ombrix agent", keys)) {
    goals.check(false, "the test keys were made (openssl)");
    return goals.status("cycles");
  }
  test::ServiceAgent agent("Listen 127.0.0.1 %TLSPORT% ssl\nListen 127.0.0.1 %PORT%\nSampleInterval 1\nKeyringFile " +
                               keys.keyFile.string() + "\nKeyringPassword " + keys.password + "\nCertificateLabel " +
                               keys.label + "\n",
                           {}, {{"OMBRIX_SIM_MACHINE", test::Agent::machine(kLargeMachine)}});
  if (!agent.serving()) {
    goals.check(false, "the agent started");
    return goals.status("cycles");
  }
  const pid_t pid = agent.agent().process().pid();
  CyclesRun run;
  run.port = agent.port();
  run.tlsPort = agent.tlsPort();
  run.tls = {true, keys.caPem.string(), ""};
  run.clientHello = clientHello();

  // A session of its own keeps the samplers publishing (the answers the
  // cycles drop in the middle of); it comes and goes with each phase.
  std::string error;
  // Opens a session and waits for a sample of both kinds that the cycles drop in the middle of.
  // The result is empty when the session or a sample could not be had.
  const auto watcher = [&] {
    auto c = bench::openSession("127.0.0.1", run.port, true, error);
    std::vector<unsigned char> record;
    if (c && (bench::awaitSample(*c, kCmdSysPartMetrics, record) != 0 ||
              bench::awaitSample(*c, kCmdSysEcapp, record) != 0)) {
      c.reset();
    }
    return c;
  };
  const int threadsBefore = bench::resourcesOf(pid).threads;
  // The session returned here is a temporary and ends with the condition, so only its
  // after-effects have to be waited for before the baseline is read.
  if (!watcher()) {
    goals.check(false, "the samplers published: " + error);
    return goals.status("cycles");
  }
  test::waitUntil([&] { return bench::resourcesOf(pid).threads <= threadsBefore; }, kQuietWithin);
  const bench::Resources start = bench::resourcesOf(pid);

  const auto began = Clock::now();
  auto keeper = watcher();
  runCycles(run, warmUp, workers);
  // The keeper must go before quiet(): its own session would hold the descriptors above the start
  // until the wait ran out.
  keeper.reset();
  // The memory goal compares with this reading and not with the start, because an allocator may
  // keep memory it has once obtained; growth after the warm-up is what would show a leak.
  // Descriptors and threads are held to the start itself.
  const bench::Resources settled = quiet(pid, start);
  keeper = watcher();
  runCycles(run, cycles, workers);
  keeper.reset();
  // Includes the wait for quiet between the phases, so the rate printed from it is somewhat lower
  // than that of the cycles alone.
  const double took = secondsSince(began);
  const bench::Resources end = quiet(pid, start);

  std::printf("  %ld cycles in %.0f s (%.0f per second)\n", cycles, took, cycles / took);
  for (std::size_t k = 0; k < std::size(kCycleNames); ++k) std::printf("    %6ld  %s\n", run.done[k], kCycleNames[k]);
  std::printf("  agent at the start: %d descriptors, %d threads, %ld KiB\n", start.descriptors, start.threads,
              start.residentKiB);
  std::printf("  agent after %ld cycles (the allocator settled): %d descriptors, %d threads, %ld KiB\n", warmUp,
              settled.descriptors, settled.threads, settled.residentKiB);
  std::printf("  agent after %ld cycles: %d descriptors, %d threads, %ld KiB\n", cycles, end.descriptors, end.threads,
              end.residentKiB);
  run.faults.print();
  goals.check(run.faults.count() == 0,
              "every cycle went as its kind says (" + std::to_string(run.faults.count()) + " faults)");
  checkBack(goals, "agent", start, end);
  char text[200];
  std::snprintf(text, sizeof text,
                "agent RSS back: %ld KiB after all cycles is %+.1f%% of %ld KiB after %ld (at most %+.0f%%)",
                end.residentKiB, 100.0 * (end.residentKiB - settled.residentKiB) / settled.residentKiB,
                settled.residentKiB, warmUp, 100 * kGrowthAllowed);
  goals.check(end.residentKiB <= settled.residentKiB * (1 + kGrowthAllowed), text);
  agent.agent().process().signal(SIGTERM);
  goals.check(agent.agent().process().wait(60s) == 0, "the agent stopped with status 0");
  return goals.status("cycles");
}

// =====================================================================
// stops

// What the busy sessions ask for in turn: the samplers' records and the
// commands that go to the device themselves.
constexpr std::uint32_t kBusyCommands[] = {kCmdSysEcapp, kCmdSysPartMetrics, kCmdSysDpurr,
                                           kCmdSysInfo,  kCmdSysHvMem,       kCmdSysVirtProcInfo};
// The busy sessions take the first places in the vector of sessions and get a thread each; the
// idle ones after them stay logged in and silent, so that a stop also has to end sessions that are
// sending nothing.
constexpr int kBusySessions = 8;
constexpr int kIdleSessions = 2;

// The agent's final trace line (main.cpp's stop).
const std::regex kDoneLine(R"(^morvek- \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - done$)");

// Skips empty lines, so a blank line after the final trace line does not matter. A trace without
// any text gives an empty string, which kDoneLine does not match.
std::string lastLine(const std::string& text) {
  std::istringstream in(text);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

int soakStops(const Options& options) {
  const long stops = options.get("stops", 100);
  std::printf("soak stops: %ld stops by SIGTERM of a traced agent (-d) on %s, %d sessions asking, %d idle\n", stops,
              kLargeMachine, kBusySessions, kIdleSessions);
  Goals goals;
  Faults faults;
  // A fixed seed, so every run draws the same series of delays before the stops.
  std::mt19937 random(20240601);
  long unstarted = 0;
  long refused = 0;
  long clean = 0;
  long hung = 0;
  long doneLines = 0;
  long requests = 0;
  std::vector<double> stopSeconds;
  // Each stop has an agent, sessions and threads of its own, all gone at the end of the pass
  // through the loop, so one stop cannot influence the next.
  for (long n = 1; n <= stops; ++n) {
    test::ServiceAgent agent("Listen 127.0.0.1 %PORT%\nSampleInterval 1\n", {"-d"},
                             {{"OMBRIX_SIM_MACHINE", test::Agent::machine(kLargeMachine)}});
    const std::string which = "stop " + std::to_string(n);
    if (!agent.serving()) {
      ++unstarted;
      faults.add(which + ": the agent did not start");
      // No time is recorded for an agent that did not start; the stop still counts in the total,
      // so the goals on the status and on the done line miss too.
      continue;
    }
    std::atomic<long> asked{0};
    std::atomic<long> samples{0};
    std::vector<std::unique_ptr<client::Connection>> sessions;
    std::string error;
    for (int i = 0; i < kBusySessions + kIdleSessions; ++i) {
      auto c = bench::openSession("127.0.0.1", agent.port(), true, error);
      if (!c) {
        ++refused;
        faults.add(which + ": session refused: " + error);
      }
      // A refused session is stored as an empty pointer, which keeps the places: 0 to 7 are busy,
      // 8 and 9 idle. The loop below passes over the empty ones.
      sessions.push_back(std::move(c));
    }
    std::vector<std::thread> busy;
    for (int i = 0; i < kBusySessions; ++i) {
      if (!sessions[std::size_t(i)]) continue;
      // The thread gets a plain pointer; the vector keeps ownership and outlives the thread, which
      // is joined in the same pass through the loop.
      busy.emplace_back([&, c = sessions[std::size_t(i)].get()] {
        std::vector<unsigned char> record;
        for (std::size_t k = 0;; ++k) {
          const std::uint32_t command = kBusyCommands[k % std::size(kBusyCommands)];
          std::int32_t rc = 0;
          // The only way out of the loop: the thread asks without pause until its connection
          // fails, which the end of the agent brings about. An answer with another rc is counted
          // as asked and does not end it.
          if (c->requestRecord(command, rc, record) != 0) return;
          if (rc == 0 && command == kCmdSysEcapp) ++samples;
          ++asked;
        }
      });
    }
    // Samplers and sessions at work, then the stop at a moment of its own.
    test::waitUntil([&] { return samples > 0 && asked > 20 * kBusySessions; }, 60s);
    // By now the first sample has been had and more than 160 requests (20 for each of 8 sessions)
    // were answered, or 60 s have passed. The delay of 0 to 999 ms makes the signal fall at
    // varying points of the one-second sampling interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    const auto signalled = Clock::now();
    agent.agent().process().signal(SIGTERM);
    auto status = agent.agent().process().wait(60s);
    stopSeconds.push_back(secondsSince(signalled));
    if (!status) {
      // A hung agent has to be killed before the join below: its sessions could stay open, and
      // their threads would then never leave their loops. The empty status is kept, so the stop is
      // still counted as hung.
      agent.agent().process().signal(SIGKILL);
      agent.agent().process().wait(10s);
    }
    for (auto& t : busy) t.join();
    requests += asked;
    // Read only after the agent has ended, when nothing more can be added to the trace.
    const std::string last = lastLine(agent.agent().trace());
    const bool done = std::regex_match(last, kDoneLine);
    if (!status) {
      ++hung;
      faults.add(which + ": still running 60 s after SIGTERM");
    } else if (*status != 0) {
      faults.add(which + ": status " + std::to_string(*status) + ": " + agent.agent().process().stderrText());
    } else {
      ++clean;
    }
    if (done) {
      ++doneLines;
    } else {
      faults.add(which + ": the trace ends with \"" + last + "\"");
    }
    if (n % 10 == 0) {
      std::printf("  %ld stops: %ld with status 0, %ld done lines\n", n, clean, doneLines);
    }
  }
  std::sort(stopSeconds.begin(), stopSeconds.end());
  double total = 0;
  for (double s : stopSeconds) total += s;
  if (!stopSeconds.empty()) {
    // The time of a hung agent is in these figures too, as the 60 s that were waited for it.
    std::printf("  SIGTERM to exit, s: min %.2f, mean %.2f, max %.2f; %ld requests answered before the stops\n",
                stopSeconds.front(), total / stopSeconds.size(), stopSeconds.back(), requests);
  }
  faults.print();
  goals.check(clean == stops,
              "every stop ended with status 0 (" + std::to_string(clean) + " of " + std::to_string(stops) + ")");
  goals.check(hung == 0, "no agent hung (" + std::to_string(hung) + ")");
  goals.check(unstarted == 0 && refused == 0, "every agent started (" + std::to_string(unstarted) +
                                                  " did not), every session logged in (" + std::to_string(refused) +
                                                  " refused)");
  goals.check(doneLines == stops, "every trace ends with \"morvek- <time> - done\" (" + std::to_string(doneLines) +
                                      " of " + std::to_string(stops) + ")");
  return goals.status("stops");
}

// =====================================================================
// registry

struct RegistryRun {
  // The order matters: checkList compares entry i of the list with agent i, and registryClient
  // takes the key for agent i from the same place.
  const test::HostAgent* agents[3] = {};  // the system-level agent, then the partitions
  Clock::time_point end;
  std::atomic<bool> paused{false};
  std::atomic<long> lists{0};
  std::atomic<long> incomplete{0};
  std::atomic<long> clients{0};
  // Guards lastList, which the lister replaces while the client threads read keys from it.
  std::mutex keyLock;
  client::LparList lastList;
  Faults faults;
};

// The list at the system-level agent through the client; false (a fault
// noted) when it cannot be had or lacks an agent.
bool checkList(RegistryRun& run) {
  const test::HostAgent& sys = *run.agents[0];
  std::string error;
  auto c = bench::openSession(sys.address(), sys.port(), true, error);
  client::LparList list;
  std::int32_t rc = 1;
  if (!c || client::queryLparList(*c, rc, list, error) != 0 || rc != 0) {
    run.faults.add("command 29: rc " + std::to_string(rc) + " " + error);
    return false;
  }
  ++run.lists;
  // The size is compared first, which also keeps the index into agents within its three entries;
  // the loop then ends at the first entry whose host name or address differs.
  bool whole = list.partitions.size() == std::size(run.agents);
  for (std::size_t i = 0; whole && i < list.partitions.size(); ++i) {
    whole = list.partitions[i].hostName == run.agents[i]->hostName() &&
            list.partitions[i].address == run.agents[i]->address();
  }
  if (!whole) {
    ++run.incomplete;
    std::string ids;
    for (auto id : test::idsOf(list)) ids += " " + std::to_string(id);
    run.faults.add("the list holds partitions" + ids);
    return false;
  }
  const std::lock_guard<std::mutex> held(run.keyLock);
  // Only a whole list is stored, so once a check has succeeded lastList has an entry for every
  // agent, and a later incomplete list does not take the keys away from the clients.
  run.lastList = list;
  return true;
}

// One client: at the system-level agent or a partition, logged in (by key
// at a partition) for a command and a while, or gone before any logon.
void registryClient(RegistryRun& run, std::mt19937& random) {
  // Draws one of the three agents and one of four kinds: a quarter of the clients only connect and
  // go, a quarter stay for a while after their command, and the other half leave directly after
  // it.
  const std::size_t at = random() % std::size(run.agents);
  const test::HostAgent& agent = *run.agents[at];
  const unsigned kind = random() % 4;
  std::string error;
  ++run.clients;
  if (kind == 0) {
    if (!bench::openSession(agent.address(), agent.port(), false, error)) run.faults.add("connect: " + error);
    return;
  }
  std::unique_ptr<client::Connection> c;
  std::int32_t rc = 1;
  if (at == 0) {
    c = bench::openSession(agent.address(), agent.port(), true, error);
    client::SysInfo info;
    if (c && (client::querySysInfo(*c, rc, info, error) != 0 || rc != 0)) {
      run.faults.add("command 22: rc " + std::to_string(rc) + " " + error);
    }
  } else {
    client::LparEntry entry;
    {
      // Copies the entry under the lock and then lets go, so that the connection and logon below
      // do not hold up the lister or the other clients.
      const std::lock_guard<std::mutex> held(run.keyLock);
      entry = run.lastList.partitions[at];
    }
    c = bench::openSession(agent.address(), agent.port(), false, error);
    client::AgentInfo info;
    client::LparStat stat;
    // Asks for the agent information, then logs on with the key, then asks for command 202; the
    // chain ends at the first step that fails, so a client reports one fault here and not one for
    // each later step.
    if (c && client::queryAgentInfo(*c, 1, rc, info, error) != 0) {
      run.faults.add(agent.hostName() + " command 20: " + error);
    } else if (c && (c->loginWithKey(entry.key, rc) != 0 || rc != 0)) {
      run.faults.add(agent.hostName() + " key logon: rc " + std::to_string(rc) + " " + c->error());
    } else if (c && (client::queryLparStat(*c, rc, stat, error) != 0 || rc != 0)) {
      run.faults.add(agent.hostName() + " command 202: rc " + std::to_string(rc) + " " + error);
    }
  }
  // Reached with an empty c from both branches, whose tests all begin with c, so a refused
  // connection is reported here and only once.
  if (!c) {
    run.faults.add(agent.hostName() + ": " + error);
    return;
  }
  // Some stay a while.
  if (kind == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20000));
    // Shows that the session outlived up to 20 s without a request. A client whose command failed
    // above gets here as well and may report a second fault.
    if (c->keepalive() != 0) run.faults.add(agent.hostName() + " keepalive: " + c->error());
  }
}

// Starts the system-level agent and the partitions registered with it, then runs three activities
// side by side: the client threads, a thread that checks the list, and this thread, which pauses
// the others at intervals to read the agents' resources.
int soakRegistry(const Options& options) {
  const long seconds = options.get("seconds", 3600);
  const int clientThreads = static_cast<int>(options.get("clients", 4));
  // Every minute the clients pause and the agents' descriptors and threads
  // are read once their sessions have ended.
  const auto period = std::chrono::seconds(std::min(60L, std::max(10L, seconds / 8)));
  std::printf(
      "soak registry: a system-level agent and two registered partition agents for %ld s, %d clients at "
      "a time, the list checked every 5 s, quiet points every %ld s\n",
      seconds, clientThreads, static_cast<long>(period.count()));
  Goals goals;
  test::Hosts hosts;
  hosts.add("sys", "127.0.1.1");
  hosts.add("lpar3", "127.0.1.2");
  hosts.add("lpar5", "127.0.1.3");
  test::HostAgent sys(hosts, "sys", "127.0.1.1", 1);
  if (!sys.service().serving()) {
    goals.check(false, "the system-level agent started");
    return goals.status("registry");
  }
  // Holds the port of the running system-level agent, which is why that agent is started, and
  // known to be serving, before the partition agents are made.
  const std::string registerWith = "SystemLevelAgent sys" + std::string(test::kTestDomain) + " " + sys.port() + "\n";
  // Their clients log in by key, never through PAM. Left on, pam_wrapper
  // would start again in every command they run (iostat, perf stat): each
  // takes one of the few /tmp/pam.X directories, and under load one now and
  // then fails and ends its command with status 1, which ends the agent.
  const std::map<std::string, std::string> noPam = {{"PAM_WRAPPER", "0"}};
  test::HostAgent lpar3(hosts, "lpar3", "127.0.1.2", 3, registerWith, noPam);
  test::HostAgent lpar5(hosts, "lpar5", "127.0.1.3", 5, registerWith, noPam);
  if (!lpar3.logged(lpar3.registeredWith(sys), 1, 60s) || !lpar5.logged(lpar5.registeredWith(sys), 1, 60s)) {
    goals.check(false, "both partitions registered");
    return goals.status("registry");
  }
  RegistryRun run;
  run.agents[0] = &sys;
  run.agents[1] = &lpar3;
  run.agents[2] = &lpar5;
  // Each agent before any client: the registration connections are all
  // its sessions.
  const char* names[] = {"sys", "lpar3", "lpar5"};
  pid_t pids[3];
  bench::Resources start[3];
  for (int i = 0; i < 3; ++i) {
    pids[i] = run.agents[i]->service().agent().process().pid();
    start[i] = bench::resourcesOf(pids[i]);
  }
  // Must succeed before any client thread starts: it fills lastList, from which the clients take
  // their keys by index.
  if (!checkList(run)) {
    run.faults.print();
    goals.check(false, "the list holds all three agents at the start");
    return goals.status("registry");
  }
  std::vector<std::unique_ptr<ResourceLog>> logs;
  for (const pid_t pid : pids) logs.push_back(std::make_unique<ResourceLog>(pid, 5s));

  const auto began = Clock::now();
  run.end = began + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clientThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a generator of its own, as one shared between threads would be a data
      // race; the seeds 1000, 1001 and so on give the threads different but repeatable draws.
      std::mt19937 random(static_cast<unsigned>(1000 + t));
      while (Clock::now() < run.end) {
        // Looked at only between clients, so a client that is staying a while finishes first. Its
        // stay of less than 20 s fits well within the 90 s that quiet() allows.
        if (run.paused) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
        registryClient(run, random);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
      }
    });
  }
  std::thread lister([&] {
    while (Clock::now() < run.end) {
      if (!run.paused) checkList(run);
      std::this_thread::sleep_for(5s);
    }
  });
  // Quiet points: the descriptors and threads of each agent with no client
  // session, as time passed.
  std::vector<std::pair<double, bench::Resources>> quietPoints[3];
  // The period is an eighth of the run, held between 10 and 60 s: 3600 s gives 60, 240 s gives 30,
  // and 40 s gives 10. The first quiet point comes one period after the start, and none begins at
  // or after the end.
  for (auto next = began + period; next < run.end; next += period) {
    std::this_thread::sleep_until(next);
    run.paused = true;
    // The pause lasts until all three agents have been read, one after the other; clients let in
    // earlier would disturb the readings of the later agents.
    for (int i = 0; i < 3; ++i) quietPoints[i].emplace_back(secondsSince(began), quiet(pids[i], start[i]));
    run.paused = false;
    std::printf("  %5.0f s: %ld clients, %ld lists (%ld incomplete), %ld faults\n", secondsSince(began),
                run.clients.load(), run.lists.load(), run.incomplete.load(), run.faults.count());
  }
  for (auto& t : threads) t.join();
  lister.join();
  // One more check when the client threads and the lister are done, so a registration lost after
  // the lister's last look is still noticed.
  const bool finalList = checkList(run);
  for (auto& log : logs) log->stop();

  std::printf("  %ld clients, %ld lists checked, %ld incomplete, %ld faults\n", run.clients.load(), run.lists.load(),
              run.incomplete.load(), run.faults.count());
  run.faults.print();
  goals.check(run.incomplete == 0 && finalList,
              "no lost registration: every list (" + std::to_string(run.lists) + ") held sys, lpar3 and lpar5");
  goals.check(run.faults.count() == 0, "every client was served (" + std::to_string(run.faults.count()) + " faults)");
  for (int i = 0; i < 3; ++i) {
    const std::string who = names[i];
    checkFlat(goals, who, logs[std::size_t(i)]->samples());
    // Starting from 0 means that only growth is recorded: with 20 descriptors at the start,
    // readings of 19 and 22 give 2 and miss the goal, while 19 alone gives 0 and holds. Falling
    // below the start is accepted here, unlike in checkBack.
    int grownDescriptors = 0;
    int grownThreads = 0;
    std::printf("  %s at quiet points (descriptors/threads):", names[i]);
    for (const auto& [at, r] : quietPoints[i]) {
      std::printf(" %d/%d", r.descriptors, r.threads);
      grownDescriptors = std::max(grownDescriptors, r.descriptors - start[i].descriptors);
      grownThreads = std::max(grownThreads, r.threads - start[i].threads);
    }
    std::printf("\n");
    goals.check(grownDescriptors <= 0 && grownThreads <= 0,
                who + " descriptors and threads at every quiet point at most the start's " +
                    std::to_string(start[i].descriptors) + "/" + std::to_string(start[i].threads));
  }
  // A registration connection is held for the whole run by keepalives:
  // one notice 90 each.
  for (const test::HostAgent* lpar : {&lpar3, &lpar5}) {
    const std::size_t times = lpar->logCount(lpar->registeredWith(sys));
    // A connection that was lost and made again would leave a second notice in the partition's
    // log, even if every list happened to be whole.
    goals.check(times == 1,
                lpar->hostName() + "'s registration connection held: registered " + std::to_string(times) + " time(s)");
  }
  // The partitions are stopped first, so the agent they are registered with is still there while
  // they shut down.
  for (test::HostAgent* agent : {&lpar3, &lpar5, &sys}) {
    goals.check(agent->stop() == 0, agent->hostName() + " stopped with status 0");
  }
  return goals.status("registry");
}

struct Scenario {
  const char* name;
  int (*run)(const Options&);
  // A scenario with one option leaves the second pointer null, and main then passes on a span of
  // one; parseOptions would otherwise compare a name with a null pointer.
  const char* options[2];
};
constexpr Scenario kScenarios[] = {
    {"sessions", soakSessions, {"sessions", "seconds"}},
    {"cycles", soakCycles, {"cycles", "workers"}},
    {"stops", soakStops, {"stops"}},
    {"registry", soakRegistry, {"seconds", "clients"}},
};

}  // namespace

int main(int argc, char** argv) {
  // A write to a session the agent ended fails instead of ending the tool.
  std::signal(SIGPIPE, SIG_IGN);
  // Figures show as they come, also in a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const Scenario& s : kScenarios) {
    Options options;
    const std::span<const char* const> known(s.options, s.options[1] != nullptr ? 2 : 1);
    // When the name matches but the options do not parse, the loop goes on; no other scenario has
    // that name, so it ends at the usage text and status 2.
    if (argc >= 2 && s.name == std::string_view(argv[1]) && parseOptions(argc, argv, known, options)) {
      return s.run(options);
    }
  }
  std::fprintf(stderr,
               "usage: soak sessions [--sessions N] [--seconds S]\n"
               "       soak cycles [--cycles N] [--workers N]\n"
               "       soak stops [--stops N]\n"
               "       soak registry [--seconds S] [--clients N]\n");
  return 2;
}
