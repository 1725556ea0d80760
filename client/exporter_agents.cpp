#include "client/exporter_agents.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>

namespace ombrix::exporter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr MetricInfo kPollDuration{"ombrix_poll_duration_seconds",
                                   "Time the exporter's latest poll of the agent took."};
constexpr MetricInfo kLogins{"ombrix_exporter_logins_total",
                             "Logins to the agent; more than one means its session broke and was made again.",
                             MetricType::kCounter};
constexpr MetricInfo kLoginFailures{"ombrix_login_failures_total", "Logins the agent refused.", MetricType::kCounter};
constexpr MetricInfo kSamplesMissed{"ombrix_samples_missed_total",
                                    "Samples of a record the exporter did not read: the agent was down or slow.",
                                    MetricType::kCounter};
constexpr MetricInfo kRecordSuccess{
    "ombrix_scrape_record_success",
    "1 when the agent's latest answer for the record was a sample or none yet, else 0."};
constexpr MetricInfo kSampleAge{"ombrix_sample_age_seconds",
                                "Age of the agent's latest sample of a record, as the exporter reckons it."};
constexpr MetricInfo kSampleTimebase{"ombrix_sample_timebase_seconds",
                                     "Timebase stamp of the latest sample of a record in the counters."};
constexpr MetricInfo kAgentInfo{"ombrix_agent_info", "The agent's type, operating system and interface version."};
constexpr MetricInfo kSampleInterval{"ombrix_agent_sample_interval_seconds", "The agent's sampling period."};
constexpr MetricInfo kProcessorHz{"ombrix_agent_processor_frequency_hertz", "Processor clock the agent reports."};
constexpr MetricInfo kTimebaseHz{"ombrix_agent_timebase_frequency_hertz", "Timebase frequency of the agent."};

// Polls per sampling interval: a sample is read within a quarter interval
// of its publication.
constexpr int kPollsPerInterval = 4;
// The records of configuration (no samples) are asked every so many polls.
constexpr unsigned kConfigurationEvery = 40;
// The gap between two samples, in periods, from which samples were missed.
constexpr double kMissedAt = 1.75;
// A login may take longer than a poll: PAM delays a refusal by about two
// seconds, and the exporter says a refusal as such.
constexpr int kLoginMs = 5000;
// The start waits no longer than this for the first logins: an agent that
// never answers must not keep the exporter from serving the others.
constexpr int kFirstLoginWaitMs = 10000;
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kLastBackoff = std::chrono::seconds(30);
// The agent's answers for a record that has no sample yet (203 also: its
// counters are in use): the record is there.
constexpr std::int32_t kNoSampleYet = -30;
constexpr std::int32_t kCountersInUse = -31;

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Shuts a connection down once a deadline passes, for as long as it is
// watched: whatever a peer trickles, nothing waits on it beyond the
// deadline, however many reads and writes the work takes. The follower's
// stop cuts it too.
class ConnectionDeadline {
 public:
  ConnectionDeadline(client::Connection& connection, Clock::time_point deadline)
      : watcher_([this, &connection, deadline] {
          std::unique_lock lock(mutex_);
          if (done_.wait_until(lock, deadline, [this] { return finished_; })) return;
          passed_ = true;
          // Again and again: a connection opened just as the deadline
          // passed is cut too.
          do {
            connection.abort();
          } while (!done_.wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; }));
        }) {}
  ~ConnectionDeadline() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    watcher_.join();
  }
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  bool passed() const { return passed_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::atomic<bool> passed_ = false;
  std::thread watcher_;
};

// Which agents a record is asked of.
enum class Kind { kSystem, kPartition, kBoth };

}  // namespace

// What the follower knows of one record.
struct RecordState {
  int success = -1;  // -1: not asked yet
  bool sampled = false;
  std::uint64_t stamp = 0;  // of the latest sample read
  std::uint64_t missed = 0;
  Exposition gauges;  // of the latest sample
};

struct AgentFollower::State {
  AgentSession session;     // the follower's thread's alone
  const std::string agent;  // the agent label

  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  bool stopping = false;
  bool tried = false;  // the first login was tried
  bool loggedIn = false;
  bool backingOff = false;          // waiting to log in again
  Clock::time_point answeredAt;     // the latest login or poll that succeeded
  Clock::time_point lastPollBegan;  // of the latest poll that ended
  std::uint64_t polls = 0;
  double pollSeconds = NAN;
  std::uint64_t logins = 0;
  std::uint64_t loginsRefused = 0;
  client::AgentInfo info;
  double clockOffset = std::numeric_limits<double>::infinity();
  std::uint32_t partition = 0;  // a partition agent's own, from its configuration (202)
  bool partitionKnown = false;
  std::vector<RecordState> records;
  Counters counters;
};

namespace {

using State = AgentFollower::State;

// One poll's state: the deadline, the agent's clocks and what went wrong.
struct Poll {
  State& state;
  Clock::time_point deadline;
  std::string error;
  RecordState& record;
};

// Binds the connection's reads and writes to the time left; ETIMEDOUT once
// it has run out.
int bound(Poll& p) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - Clock::now()).count();
  if (left <= 0) {
    p.error = "no answer within the scrape time-out";
    return ETIMEDOUT;
  }
  p.state.session.connection.setTimeout(static_cast<int>(left));
  return 0;
}

// Whether an answer brought a sample to add, and how long its interval
// was; counts the samples missed before it. Called with the state's lock
// held.
bool newSample(State& s, RecordState& r, std::int32_t rc, std::uint64_t stamp, AgentClock& clock) {
  r.success = rc == 0 || rc == kNoSampleYet || rc == kCountersInUse ? 1 : 0;
  if (rc != 0) return false;
  const SampleStep step = exporterSampleStep(r.sampled, r.stamp, stamp, clock);
  if (!step.fresh) return false;
  r.missed += step.missed;
  clock.sampleSeconds = step.seconds;
  r.sampled = true;
  r.stamp = stamp;
  s.clockOffset = std::min(s.clockOffset, seconds(Clock::now()) - static_cast<double>(stamp) / clock.timebaseHz);
  r.gauges = {};
  return true;
}

AgentClock clockOf(const State& s) { return {s.info.timebaseMhz * 1e6, static_cast<double>(s.info.sampleInterval)}; }

// The labels of a record's series: the agent's, and a partition agent's
// own partition for the records of it alone.
std::string baseLabels(const State& s, bool ownPartition) {
  return ownPartition ? s.agent + "," + label("partition", s.partition) : s.agent;
}

// Asks for one record and adds a new sample of it; 0, or the code of a
// broken session.
template <const auto& table, bool ownPartition = false>
int pollRecord(Poll& p) {
  typename std::remove_cvref_t<decltype(table)>::RecordType record{};
  std::int32_t rc = 0;
  if (const int code = bound(p); code != 0) return code;
  if (const int code = table.query(p.state.session.connection, rc, record, p.error); code != 0) {
    const std::lock_guard lock(p.state.mutex);
    p.record.success = 0;
    return code;
  }
  const std::lock_guard lock(p.state.mutex);
  if constexpr (ownPartition) {
    // Its partition's id comes with its configuration.
    if (!p.state.partitionKnown) return 0;
  }
  AgentClock clock = clockOf(p.state);
  if constexpr (table.timestamp == nullptr) {
    p.record.success = rc == 0 ? 1 : 0;
    if (rc != 0) return 0;
    p.record.gauges = {};
  } else if (!newSample(p.state, p.record, rc, record.*table.timestamp, clock)) {
    return 0;
  }
  addRecordMetrics(table, record, baseLabels(p.state, ownPartition), clock, p.record.gauges, p.state.counters);
  if constexpr (std::is_same_v<decltype(record), client::LparStat>) {
    p.state.partition = record.partNum;
    p.state.partitionKnown = true;
    addLparConfigInfo(record, p.state.agent, p.record.gauges);
  }
  return 0;
}

int pollTcount(Poll& p) {
  client::TcountSample sample;
  std::int32_t rc = 0;
  if (const int code = bound(p); code != 0) return code;
  if (const int code = client::queryTcount(p.state.session.connection, rc, sample, p.error); code != 0) {
    const std::lock_guard lock(p.state.mutex);
    p.record.success = 0;
    return code;
  }
  const std::lock_guard lock(p.state.mutex);
  AgentClock clock = clockOf(p.state);
  if (newSample(p.state, p.record, rc, sample.timestamp, clock))
    addTcountMetrics(sample, p.state.agent, p.state.counters);
  return 0;
}

// Every record the exporter asks for, one row each; a partition agent's
// configuration comes before the records labelled with its partition.
struct RecordRow {
  const char* record;
  Kind kind;
  bool configuration;  // asked every kConfigurationEvery polls
  bool sampled;        // a sampler's, with timestamps
  int (*poll)(Poll&);
};
constexpr RecordRow kRows[] = {
    {"sysinfo", Kind::kSystem, true, false, pollRecord<kSysInfoMetrics>},
    {"lparlist", Kind::kSystem, true, false, pollRecord<kLparListMetrics>},
    {"hpmc", Kind::kSystem, false, true, pollRecord<kHpmcMetrics>},
    {"dpurr", Kind::kSystem, false, true, pollRecord<kDpurrMetrics>},
    {"buz", Kind::kSystem, false, true, pollRecord<kBuzMetrics>},
    {"ecapp", Kind::kSystem, false, true, pollRecord<kEcappMetrics>},
    {"partmetrics", Kind::kSystem, false, true, pollRecord<kPartMetricsMetrics>},
    {"lparstat", Kind::kPartition, true, false, pollRecord<kLparStatMetrics>},
    {"vmstat", Kind::kPartition, false, true, pollRecord<kVmStatMetrics, true>},
    {"tcount", Kind::kPartition, false, true, pollTcount},
    {"entstat", Kind::kBoth, false, true, pollRecord<kEntstatMetrics>},
    {"iostat", Kind::kBoth, false, true, pollRecord<kIostatMetrics>},
};
constexpr std::size_t kRowCount = std::size(kRows);

bool asked(const RecordRow& row, const client::AgentInfo& info) {
  const bool partition = std::string_view(client::agentTypeName(info.type)) == "LPAR";
  return row.kind == Kind::kBoth || (row.kind == Kind::kPartition) == partition;
}

// One poll of every record of the agent's kind; 0 or the code that broke
// the session.
int pollAgent(State& s, Clock::time_point deadline, bool configuration, std::string& error) {
  for (std::size_t i = 0; i < kRowCount; ++i) {
    const RecordRow& row = kRows[i];
    if (!asked(row, s.session.info) || (row.configuration && !configuration)) continue;
    Poll p{s, deadline, {}, s.records[i]};
    if (const int code = row.poll(p); code != 0) {
      error = p.error.empty() ? s.session.connection.error() : p.error;
      return code;
    }
  }
  return 0;
}

}  // namespace

SampleStep exporterSampleStep(bool sampled, std::uint64_t last, std::uint64_t stamp, const AgentClock& clock) {
  SampleStep step;
  if (stamp == 0 || (sampled && stamp == last) || clock.timebaseHz == 0) return step;
  step.fresh = true;
  step.seconds = clock.sampleSeconds;
  if (sampled && stamp > last && clock.sampleSeconds > 0) {
    // An agent sleeps its period after each sample's work, so its samples
    // come a little more than a period apart; one missed makes a gap of
    // two periods or more.
    const double periods = static_cast<double>(stamp - last) / clock.timebaseHz / clock.sampleSeconds;
    if (periods >= kMissedAt) {
      step.missed = static_cast<std::uint64_t>(periods + (2 - kMissedAt)) - 1;
    } else {
      step.seconds = periods * clock.sampleSeconds;
    }
  }
  return step;
}

int exporterLogIn(AgentSession& a, Clock::time_point deadline, std::string& error) {
  const AgentTarget& t = a.target;
  a.loggedIn = false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    error = "no time left to connect";
    return ETIMEDOUT;
  }
  if (const int code = a.connection.open(t.host, t.port, t.tls, static_cast<int>(left)); code != 0) {
    error = (code == -1 ? "TLS refused: " : "") + a.connection.error();
    return code;
  }
  std::int32_t rc = 0;
  if (const int code = client::queryAgentInfo(a.connection, t.clientType, rc, a.info, error); code != 0) return code;
  int code = 0;
  if (t.key.given) {
    code = a.connection.loginWithKey(t.key.bytes, rc);
  } else if (!t.keyFile.empty()) {
    unsigned char key[kAuthKeySize];
    if (!client::readKey(t.keyFile, key)) {
      error = "cannot read a key from " + t.keyFile;
      return -1;
    }
    code = a.connection.loginWithKey(key, rc);
    OPENSSL_cleanse(key, sizeof key);
  } else {
    std::string password;
    if (!t.passwordFile.empty()) {
      if (!client::firstLine(t.passwordFile, password)) {
        error = "cannot read the password file " + t.passwordFile;
        return -1;
      }
    } else if (const char* env = std::getenv("OMBRIX_PASSWORD")) {
      password = env;
    }
    code = a.connection.login(t.user, password, rc);
    OPENSSL_cleanse(password.data(), password.size());
  }
  if (code != 0) {
    error = a.connection.error();
    return code;
  }
  if (rc != 0) {
    ++a.loginsRefused;
    error = "login refused (rc " + std::to_string(rc) + ")";
    return -1;
  }
  a.loggedIn = true;
  ++a.logins;
  return 0;
}

PartitionKey::~PartitionKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

int exporterSession(AgentSession& a, Clock::time_point deadline, std::string& error, const std::function<int()>& work) {
  const auto once = [&] {
    if (!a.loggedIn) {
      if (const int code = exporterLogIn(a, deadline, error); code != 0) return code;
    }
    return work();
  };
  const bool wasLoggedIn = a.loggedIn;
  int code = 0;
  {
    const ConnectionDeadline watch(a.connection, deadline);
    code = once();
    // A session that broke since it was last used (the agent restarted,
    // say) is made again at once.
    if (code != 0 && wasLoggedIn && !watch.passed()) {
      a.connection.close();
      a.loggedIn = false;
      error.clear();
      code = once();
    }
    if (code != 0 && watch.passed()) error = "no answer within the scrape time-out";
  }
  if (code != 0) {
    a.connection.close();
    a.loggedIn = false;
  }
  return code;
}

void exporterReport(AgentSession& a, const std::string& error) {
  if (!error.empty() && error != a.problem) {
    std::fprintf(stderr, "morvek-exporter: agent %s is down: %s\n", a.target.name.c_str(), error.c_str());
  } else if (error.empty() && !a.problem.empty()) {
    std::fprintf(stderr, "morvek-exporter: agent %s is up again\n", a.target.name.c_str());
  }
  a.problem = error;
}

AgentFollower::AgentFollower(AgentTarget target, int timeoutMs)
    : target_(std::move(target)), timeoutMs_(timeoutMs), state_(new State{{}, label("agent", target_.name)}) {
  state_->session.target = target_;
  state_->records.resize(kRowCount);
  thread_ = std::thread([this] { run(); });
}

AgentFollower::~AgentFollower() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->session.connection.abort();
  thread_.join();
}

void AgentFollower::run() {
  State& s = *state_;
  auto backoff = Clock::duration::zero();
  for (unsigned poll = 0;; ++poll) {
    const auto began = Clock::now();
    const bool fresh = !s.session.loggedIn;
    std::string error;
    const int code = exporterSession(
        s.session, began + std::chrono::milliseconds(fresh ? std::max(timeoutMs_, kLoginMs) : timeoutMs_), error, [&] {
          // A new session asks for the configuration at once; its poll has
          // the time-out from the login's end.
          return pollAgent(s,
                           fresh ? Clock::now() + std::chrono::milliseconds(timeoutMs_)
                                 : began + std::chrono::milliseconds(timeoutMs_),
                           fresh || !s.session.loggedIn || poll % kConfigurationEvery == 0, error);
        });
    std::unique_lock lock(s.mutex);
    if (s.stopping) return;
    exporterReport(s.session, code != 0 ? error : "");
    s.tried = true;
    s.loggedIn = s.session.loggedIn;
    s.logins = s.session.logins;
    s.loginsRefused = s.session.loginsRefused;
    if (s.session.loggedIn) s.info = s.session.info;
    if (code == 0) s.answeredAt = Clock::now();
    s.lastPollBegan = began;
    s.pollSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    ++s.polls;
    // A session that cannot be had is tried again later and later.
    backoff = s.loggedIn
                  ? Clock::duration::zero()
                  : std::min<Clock::duration>(kLastBackoff, std::max<Clock::duration>(kFirstBackoff, 2 * backoff));
    s.backingOff = !s.loggedIn;
    s.changed.notify_all();
    const auto period = std::chrono::milliseconds(std::max(1u, s.info.sampleInterval) * 1000 / kPollsPerInterval);
    const auto next = s.loggedIn ? began + period : Clock::now() + backoff;
    if (s.changed.wait_until(lock, next, [&] { return s.stopping; })) return;
    s.backingOff = false;
  }
}

void AgentFollower::waitFirstLogin() {
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::min(std::max(timeoutMs_, kLoginMs), kFirstLoginWaitMs) + 1000);
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, deadline, [this] { return state_->tried || state_->stopping; });
}

void AgentFollower::waitPoll(Clock::time_point since, Clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, deadline, [&] {
    return state_->stopping || state_->backingOff || (state_->polls > 0 && state_->lastPollBegan >= since);
  });
}

void AgentFollower::collect(Exposition& out) {
  const State& s = *state_;
  const std::lock_guard lock(state_->mutex);
  const auto now = Clock::now();
  const bool up = s.loggedIn && now - s.answeredAt <= std::chrono::milliseconds(timeoutMs_);
  expositionAdd(out, kUp, s.agent, up ? 1 : 0);
  expositionAdd(out, kLogins, s.agent, static_cast<double>(s.logins));
  expositionAdd(out, kLoginFailures, s.agent, static_cast<double>(s.loginsRefused));
  if (s.logins == 0) return;
  const AgentClock clock = clockOf(s);
  for (std::size_t i = 0; i < kRowCount; ++i) {
    const RecordRow& row = kRows[i];
    const RecordState& r = s.records[i];
    if (!asked(row, s.info)) continue;
    const std::string labels = s.agent + "," + label("record", row.record);
    if (row.sampled) expositionAdd(out, kSamplesMissed, labels, static_cast<double>(r.missed));
    if (!up) continue;
    if (r.success >= 0) expositionAdd(out, kRecordSuccess, labels, r.success);
    if (r.sampled && clock.timebaseHz != 0) {
      const double stamp = static_cast<double>(r.stamp) / clock.timebaseHz;
      expositionAdd(out, kSampleAge, labels, seconds(now) - stamp - s.clockOffset);
      expositionAdd(out, kSampleTimebase, labels, stamp);
    }
    expositionMerge(out, r.gauges);
  }
  countersExpose(s.counters, out);
  if (!up) return;
  const client::AgentInfo& i = s.info;
  expositionAdd(out, kAgentInfo,
                s.agent + "," + label("type", client::agentTypeName(i.type)) + "," + label("os", client::osName(i.os)) +
                    "," + label("processor", i.proc) + "," + label("version", i.version),
                1);
  expositionAdd(out, kSampleInterval, s.agent, i.sampleInterval);
  expositionAdd(out, kProcessorHz, s.agent, i.mhz * 1e6);
  expositionAdd(out, kTimebaseHz, s.agent, i.timebaseMhz * 1e6);
  expositionAdd(out, kPollDuration, s.agent, s.pollSeconds);
}

int exporterSplitAddress(const std::string& text, std::string& host, std::string& port, std::string& error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    error = "the address " + text + " has no :PORT";
    return -1;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) > 65535) {
    error = "the port of " + text + " is not a port number";
    return -1;
  }
  return 0;
}

int exporterReadConfig(std::istream& in, std::vector<AgentTarget>& agents, std::string& error) {
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword) || keyword[0] == '#') continue;
    const auto fail = [&](const std::string& text) {
      error = "line " + std::to_string(number) + ": " + text;
      return -1;
    };
    if (keyword != "Agent") return fail("unknown statement " + keyword);
    AgentTarget t;
    if (!(words >> t.name >> t.host >> t.port)) return fail("Agent needs a name, a host and a port");
    for (std::string option; words >> option;) {
      const auto eq = option.find('=');
      const std::string name = option.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
      if (option == "tls") {
        t.tls.enabled = true;
      } else if (eq == std::string::npos || value.empty()) {
        return fail("unknown option " + option);
      } else if (name == "cafile") {
        t.tls.trustFile = value;
      } else if (name == "server-name") {
        t.tls.serverName = value;
      } else if (name == "user") {
        t.user = value;
      } else if (name == "password-file") {
        t.passwordFile = value;
      } else if (name == "key-file") {
        t.keyFile = value;
      } else if (name == "client-type" && value.find_first_not_of("0123456789") == std::string::npos &&
                 value.size() < 10) {
        t.clientType = static_cast<std::uint32_t>(std::stoul(value));
      } else {
        return fail("unknown option " + option);
      }
    }
    if (t.user.empty() && t.keyFile.empty()) return fail("Agent " + t.name + " needs user= or key-file=");
    agents.push_back(std::move(t));
  }
  if (agents.empty()) {
    error = "no Agent statement";
    return -1;
  }
  return 0;
}

}  // namespace ombrix::exporter
