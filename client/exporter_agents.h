// morvek-exporter's agents: the options of each, its session (kept open
// between scrapes, made again when it breaks) and one scrape of it within a
// time-out. An agent that cannot be reached or refuses the login is down:
// ombrix_up 0 and no further metric, never a failed scrape.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <string>
#include <vector>

#include "client/exporter_metrics.h"
#include "client/ombrix_client.h"

namespace ombrix::exporter {

inline constexpr MetricInfo kUp{"ombrix_up", "1 when the agent answered the scrape with its login in place, else 0."};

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
  // The least difference seen between the exporter's clock and a sample's
  // timebase stamp (seconds): a sample's age is its stamp's distance from
  // the freshest sample's, plus the time since that one was seen.
  double clockOffset = std::numeric_limits<double>::infinity();
  std::uint64_t logins = 0;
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

// One scrape of the agent: its metrics, ombrix_up and the scrape's
// duration, in at most timeoutMs, all of it.
void exporterScrape(AgentSession& s, int timeoutMs, Exposition& out);

// The agents of a configuration file, one statement a line:
//   Agent NAME HOST PORT [tls] [cafile=F] [server-name=N] [user=U]
//         [password-file=F] [key-file=F] [client-type=N]
// "#" starts a comment line. 0, or -1 with error naming the line.
int exporterReadConfig(std::istream& in, std::vector<AgentTarget>& agents, std::string& error);

// HOST:PORT, [V6-ADDRESS]:PORT or :PORT (every address). 0 or -1 with error.
int exporterSplitAddress(const std::string& text, std::string& host, std::string& port, std::string& error);

}  // namespace ombrix::exporter
