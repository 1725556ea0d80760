// morvek-exporter's agents: the options of each, its session (kept open,
// made again when it breaks) and the follower that reads every sample the
// agent publishes into the agent's counters. A scrape serves what the
// followers have and never waits for an agent: one that cannot be reached,
// refuses the login or falls silent for the scrape time-out is ombrix_up 0,
// never a failed scrape.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/exporter_metrics.h"
#include "client/ombrix_client.h"

namespace ombrix::exporter {

inline constexpr MetricInfo kUp{
    "ombrix_up", "1 while the session with the agent is logged in and answered within the scrape time-out."};

// A partition's login key from a system-level agent's list, held in memory
// and wiped wherever a copy of it goes.
struct PartitionKey {
  std::array<unsigned char, kAuthKeySize> bytes{};
  bool given = false;

  PartitionKey() = default;
  PartitionKey(const PartitionKey&) = default;
  PartitionKey& operator=(const PartitionKey&) = default;
  ~PartitionKey();
  bool operator==(const PartitionKey&) const = default;
};

struct AgentTarget {
  std::string name;  // the agent label; HOST:PORT unless named
  std::string host;
  std::string port;
  client::TlsOptions tls;
  std::string user;
  std::string passwordFile;  // first line; else OMBRIX_PASSWORD
  std::string keyFile;       // a partition key, 32 hex digits: logs in with the key instead
  PartitionKey key;          // or the key itself
  std::uint32_t clientType = 0;
};

struct AgentSession {
  AgentTarget target;
  client::Connection connection;
  bool loggedIn = false;
  client::AgentInfo info;
  std::uint64_t logins = 0;
  std::uint64_t loginsRefused = 0;
  std::string problem;  // why the agent was last down, reported once
};

// Connects, sends command 20 and logs in, by the deadline; 0, or the code
// with error saying why.
int exporterLogIn(AgentSession& s, std::chrono::steady_clock::time_point deadline, std::string& error);

// Runs work on the session by the deadline, logged in first when it is
// not; a session that broke since it was last used is made again once.
// Nothing waits beyond the deadline. 0, or the code with error saying why
// (a session that failed is closed).
int exporterSession(AgentSession& s, std::chrono::steady_clock::time_point deadline, std::string& error,
                    const std::function<int()>& work);
// Says on standard error that the agent is down and why (error), or up
// again (error empty), once per change.
void exporterReport(AgentSession& s, const std::string& error);

// What a sample's timestamp says, beside the last one read of its record:
// whether it is new (neither read already nor the zeros of a record before
// its first sample), how many samples were missed between them (a gap of
// more than one sampling period: the agent was down or slow) and the
// length of its interval: the gap itself when none was missed, else the
// agent's period, so that no counter makes a jump for the missed ones.
struct SampleStep {
  bool fresh = false;
  std::uint64_t missed = 0;
  double seconds = 0;
};
SampleStep exporterSampleStep(bool sampled, std::uint64_t last, std::uint64_t stamp, const AgentClock& clock);

// An agent followed by a thread of its own: logged in (again after a
// failure, backing off from 1 to 30 s so that a refusing agent costs PAM's
// failure delay that rarely), it asks for the agent's records a few times
// per sampling interval, each poll within the time-out, and adds every new
// sample (by its timestamp, none twice) into the agent's counters.
class AgentFollower {
 public:
  AgentFollower(AgentTarget target, int timeoutMs);
  ~AgentFollower();
  AgentFollower(const AgentFollower&) = delete;
  AgentFollower& operator=(const AgentFollower&) = delete;

  const AgentTarget& target() const { return target_; }
  // Waits until the first login has been tried (and a refusal said on
  // standard error), at most as long as a login may take and never more
  // than some seconds.
  void waitFirstLogin();
  // Waits until a poll that began at `since` or later has ended, or the
  // follower is backing off from a failed login; at most until the deadline.
  void waitPoll(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point deadline);
  // The agent's metrics as they are now: ombrix_up, the counters, the
  // latest samples' gauges and the follower's own figures.
  void collect(Exposition& out);

  struct State;

 private:
  void run();

  const AgentTarget target_;
  const int timeoutMs_;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// The agents of a configuration file, one statement a line:
//   Agent NAME HOST PORT [tls] [cafile=F] [server-name=N] [user=U]
//         [password-file=F] [key-file=F] [client-type=N]
// "#" starts a comment line. 0, or -1 with error naming the line.
int exporterReadConfig(std::istream& in, std::vector<AgentTarget>& agents, std::string& error);

// HOST:PORT, [V6-ADDRESS]:PORT or :PORT (every address). 0 or -1 with error.
int exporterSplitAddress(const std::string& text, std::string& host, std::string& port, std::string& error);

}  // namespace ombrix::exporter
