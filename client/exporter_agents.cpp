#include "client/exporter_agents.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace ombrix::exporter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr MetricInfo kScrapeDuration{"ombrix_scrape_duration_seconds", "Time the scrape of the agent took."};
constexpr MetricInfo kLogins{"ombrix_exporter_logins_total",
                             "Logins to the agent; more than one means its session broke and was made again.",
                             MetricType::kCounter};
constexpr MetricInfo kSampleAge{"ombrix_sample_age_seconds",
                                "Age of the agent's latest sample of a record, as the exporter reckons it."};
constexpr MetricInfo kAgentInfo{"ombrix_agent_info", "The agent's type, operating system and interface version."};
constexpr MetricInfo kSampleInterval{"ombrix_agent_sample_interval_seconds", "The agent's sampling period."};
constexpr MetricInfo kProcessorHz{"ombrix_agent_processor_frequency_hertz", "Processor clock the agent reports."};
constexpr MetricInfo kTimebaseHz{"ombrix_agent_timebase_frequency_hertz", "Timebase frequency of the agent."};

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Shuts a connection down once a deadline passes, for as long as it is
// watched: whatever a peer trickles, nothing waits on it beyond the
// deadline, however many reads and writes the work takes.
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

// One scrape's state: the deadline and where its samples go.
struct Scrape {
  AgentSession& session;
  Clock::time_point deadline;
  std::string agent;  // the agent label
  Exposition& out;
  std::string error;

  std::string labels(const std::string& more) const { return more.empty() ? agent : agent + "," + more; }
};

// Binds the connection's reads and writes to the time left; ETIMEDOUT once
// it has run out.
int bound(Scrape& s) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - Clock::now()).count();
  if (left <= 0) {
    s.error = "no answer within the scrape time-out";
    return ETIMEDOUT;
  }
  s.session.connection.setTimeout(static_cast<int>(left));
  return 0;
}

// Asks for one record and adds its metrics; 0, or the code of a broken
// session. Another answer than rc 0 (no sample yet) adds nothing.
template <const auto& table>
int scrapeRecord(Scrape& s, const AgentClock& clock) {
  typename std::remove_cvref_t<decltype(table)>::RecordType record;
  std::int32_t rc = 0;
  if (const int code = bound(s); code != 0) return code;
  if (const int code = table.query(s.session.connection, rc, record, s.error); code != 0) return code;
  if (rc != 0) return 0;
  if (table.timestamp != nullptr && clock.timebaseHz != 0) {
    const double now = seconds(Clock::now());
    const double stamp = static_cast<double>(record.*table.timestamp) / clock.timebaseHz;
    s.session.clockOffset = std::min(s.session.clockOffset, now - stamp);
    expositionAdd(s.out, kSampleAge, s.labels(label("record", table.record)), now - stamp - s.session.clockOffset);
  }
  addRecordMetrics(table, record, s.agent, clock, s.out);
  return 0;
}

// Every record the exporter asks for, one row each.
using ScrapeRecord = int (*)(Scrape&, const AgentClock&);
constexpr ScrapeRecord kRecords[] = {
    scrapeRecord<kSysInfoMetrics>, scrapeRecord<kHpmcMetrics>,        scrapeRecord<kDpurrMetrics>,
    scrapeRecord<kBuzMetrics>,     scrapeRecord<kEcappMetrics>,       scrapeRecord<kPartMetricsMetrics>,
    scrapeRecord<kEntstatMetrics>, scrapeRecord<kIostatMetrics>,
};

// The agent's own figures, from its command 20 at the login.
void addAgentInfo(Scrape& s) {
  const client::AgentInfo& i = s.session.info;
  expositionAdd(s.out, kAgentInfo,
                s.labels(label("type", client::agentTypeName(i.type)) + "," + label("os", client::osName(i.os)) +
                         "," + label("processor", i.proc) + "," + label("version", i.version)),
                1);
  expositionAdd(s.out, kSampleInterval, s.agent, i.sampleInterval);
  expositionAdd(s.out, kProcessorHz, s.agent, i.mhz * 1e6);
  expositionAdd(s.out, kTimebaseHz, s.agent, i.timebaseMhz * 1e6);
}

// Asks for every record on the session; 0 or the code that broke it.
int scrapeSession(Scrape& s) {
  const AgentClock clock{s.session.info.timebaseMhz * 1e6, static_cast<double>(s.session.info.sampleInterval)};
  for (const ScrapeRecord scrape : kRecords) {
    if (const int code = scrape(s, clock); code != 0) return code;
  }
  addAgentInfo(s);
  return 0;
}

}  // namespace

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
    error = "login refused (rc " + std::to_string(rc) + ")";
    return -1;
  }
  a.loggedIn = true;
  ++a.logins;
  a.clockOffset = std::numeric_limits<double>::infinity();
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

void exporterScrape(AgentSession& a, int timeoutMs, Exposition& out) {
  const auto start = Clock::now();
  Exposition samples;
  Scrape s{a, start + std::chrono::milliseconds(timeoutMs), label("agent", a.target.name), samples, {}};
  const int code = exporterSession(a, s.deadline, s.error, [&] {
    samples = {};
    return scrapeSession(s);
  });
  if (code != 0) samples = {};
  exporterReport(a, code != 0 ? s.error : "");
  expositionAdd(out, kUp, s.agent, code == 0 ? 1 : 0);
  expositionMerge(out, samples);
  expositionAdd(out, kLogins, s.agent, static_cast<double>(a.logins));
  expositionAdd(out, kScrapeDuration, s.agent, std::chrono::duration<double>(Clock::now() - start).count());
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
