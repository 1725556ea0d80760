// morvek-exporter: logs in to one or more agents and serves their records
// as Prometheus metrics on /metrics, on libmicrohttpd. A follower per agent
// reads its samples; a scrape serves what the followers have.
// With --via it serves a system-level agent's partitions instead: their
// list as Prometheus HTTP service discovery on /sd, and one partition's
// metrics per request on /probe, each probe on a thread of a bounded pool
// while the server goes on serving.
#include <microhttpd.h>
#include <netdb.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/exporter_agents.h"
#include "client/exporter_partitions.h"

namespace {

using ombrix::exporter::AgentFollower;
using ombrix::exporter::AgentTarget;
using ombrix::exporter::Exposition;
using ombrix::exporter::MetricInfo;
using ombrix::exporter::MetricType;
using ombrix::exporter::PartitionDirectory;

constexpr const char* kUsage =
    "Usage: morvek-exporter [--web.listen-address HOST:PORT] [--scrape-timeout SECONDS]\n"
    "                       --host HOST --port PORT [--tls [--cafile FILE] [--server-name NAME]]\n"
    "                       (--user USER [--password-file FILE] | --key-file FILE)\n"
    "                       [--client-type N] [--name NAME]\n"
    "       morvek-exporter [--web.listen-address HOST:PORT] [--scrape-timeout SECONDS] --config FILE\n"
    "       morvek-exporter [--web.listen-address HOST:PORT] [--scrape-timeout SECONDS]\n"
    "                       --via HOST:PORT [--port PORT] [--tls [--cafile FILE] [--server-name NAME]]\n"
    "                       --user USER [--password-file FILE] [--list-max-age SECONDS] [--max-probes N]\n"
    "Serves the agents' records as Prometheus metrics on http://HOST:PORT/metrics\n"
    "(default :9447; port 0 takes a free port, printed at the start).\n"
    "The password is the first line of --password-file, else OMBRIX_PASSWORD; a\n"
    "partition key file holds 32 hex digits. --config names several agents, one\n"
    "statement a line:\n"
    "  Agent NAME HOST PORT [tls] [cafile=F] [server-name=N] [user=U]\n"
    "        [password-file=F] [key-file=F] [client-type=N]\n"
    "A scrape waits at most --scrape-timeout seconds (default 5) for an agent; an\n"
    "agent that does not answer in time, or refuses the login, is ombrix_up 0.\n"
    "--via logs in (--user) at the system-level agent on HOST:PORT and serves its\n"
    "partition list as Prometheus HTTP service discovery on /sd: one target per\n"
    "partition, its id, labelled __meta_ombrix_partition_id, __meta_ombrix_host,\n"
    "__meta_ombrix_address and __meta_ombrix_login. /probe?target=ID answers the\n"
    "metrics of partition ID, logged in with the key from the list at its agent\n"
    "(listening on --port, default the port of --via). The list is asked for every\n"
    "half --list-max-age (default 30 s); at most --max-probes probes (default 16)\n"
    "run at once, and one more is answered 503 at once.\n";

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

constexpr MetricInfo kProbesRunning{"ombrix_exporter_probes_running", "Probes under way."};
constexpr MetricInfo kProbesRefused{"ombrix_exporter_probes_refused_total",
                                    "Probes answered 503 because as many as --max-probes were running.",
                                    MetricType::kCounter};

struct Options {
  std::string listen = ":9447";
  int timeoutMs = 5000;
  std::string config;
  AgentTarget agent;
  std::string via;
  std::string partitionPort;
  int listMaxAgeMs = 30000;
  unsigned maxProbes = 16;
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "morvek-exporter: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    const auto milliseconds = [&]() {
      const std::string v = value();
      char* end = nullptr;
      const double secs = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(secs >= 0.001 && secs <= 3600)) usage(a + " needs seconds");
      return static_cast<int>(secs * 1000);
    };
    if (a == "--web.listen-address") {
      o.listen = value();
    } else if (a == "--scrape-timeout") {
      o.timeoutMs = milliseconds();
    } else if (a == "--via") {
      o.via = value();
    } else if (a == "--list-max-age") {
      o.listMaxAgeMs = milliseconds();
    } else if (a == "--max-probes") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 1024) usage("--max-probes needs 1 to 1024");
      o.maxProbes = static_cast<unsigned>(n);
    } else if (a == "--config") {
      o.config = value();
    } else if (a == "--host") {
      o.agent.host = value();
    } else if (a == "--port") {
      o.agent.port = value();
    } else if (a == "--tls") {
      o.agent.tls.enabled = true;
    } else if (a == "--cafile") {
      o.agent.tls.trustFile = value();
    } else if (a == "--server-name") {
      o.agent.tls.serverName = value();
    } else if (a == "--user") {
      o.agent.user = value();
    } else if (a == "--password-file") {
      o.agent.passwordFile = value();
    } else if (a == "--key-file") {
      o.agent.keyFile = value();
    } else if (a == "--client-type") {
      o.agent.clientType = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
    } else if (a == "--name") {
      o.agent.name = value();
    } else if (a == "--password") {
      usage("passwords are never taken from the command line");
    } else if (a == "-h" || a == "--help") {
      usage("");
    } else {
      usage("unknown option " + a);
    }
  }
  if (!o.via.empty()) {
    if (!o.config.empty() || !o.agent.host.empty()) usage("--via names the agents; --config and --host cannot go with it");
    if (o.agent.user.empty() || !o.agent.keyFile.empty()) usage("--via logs in with --user");
    std::string error;
    o.partitionPort = o.agent.port;
    if (ombrix::exporter::exporterSplitAddress(o.via, o.agent.host, o.agent.port, error) != 0) usage(error);
    if (o.partitionPort.empty()) o.partitionPort = o.agent.port;
    if (o.agent.name.empty()) o.agent.name = o.via;
  } else if (o.config.empty()) {
    if (o.agent.host.empty() || o.agent.port.empty()) usage("--host and --port, --config or --via is required");
    if (o.agent.user.empty() && o.agent.keyFile.empty()) usage("--user or --key-file is required");
    if (o.agent.name.empty()) o.agent.name = o.agent.host + ":" + o.agent.port;
  } else if (!o.agent.host.empty()) {
    usage("--config names the agents; --host cannot go with it");
  }
  return o;
}

// Runs the probes on threads of their own, at most as many at once as it
// has threads: the server's thread never waits for an agent.
class ProbePool {
 public:
  explicit ProbePool(unsigned size) {
    for (unsigned i = 0; i < size; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ProbePool() { stop(); }
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  // A place for one probe; false when every thread has one, or stopping.
  bool reserve() {
    const std::lock_guard lock(mutex_);
    if (stopping_ || reserved_ == threads_.size()) return false;
    ++reserved_;
    return true;
  }
  // Probes queued or running.
  std::size_t reserved() {
    const std::lock_guard lock(mutex_);
    return reserved_;
  }
  // Runs a probe in the place reserve() gave.
  void run(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // Runs what is queued, then ends the threads.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      --reserved_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t reserved_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct Server {
  std::vector<std::unique_ptr<AgentFollower>> agents;
  int timeoutMs;
  // With --via: the partitions, and the probes of them.
  std::unique_ptr<PartitionDirectory> directory;
  std::unique_ptr<ProbePool> probes;
  std::atomic<std::uint64_t> probesRefused = 0;
};

// What every agent's follower has, and the exporter's own figures.
std::string metrics(Server& server) {
  Exposition all;
  for (const auto& agent : server.agents) agent->collect(all);
  ombrix::exporter::addProcessMetrics(all);
  return ombrix::exporter::expositionText(all);
}

// One request's answer, kept as the connection's context from its first
// call to its end: a probe fills it on a thread of the pool.
struct Answer {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  const char* type = kTextType;
};

MHD_Result respond(MHD_Connection* connection, Answer& a) {
  MHD_Response* response = MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.type);
  const MHD_Result queued = MHD_queue_response(connection, a.status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result countTarget(void* cls, MHD_ValueKind, const char* key, const char*) {
  if (std::strcmp(key, "target") == 0) ++*static_cast<int*>(cls);
  return MHD_YES;
}

// The partition of /probe?target=ID: exactly one target, a partition id.
bool probeTarget(MHD_Connection* connection, std::uint32_t& id) {
  int targets = 0;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, countTarget, &targets);
  const char* target = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "target");
  return targets == 1 && target != nullptr && ombrix::exporter::partitionTargetParse(target, id);
}

// Starts a probe on the pool, the connection suspended until it is done;
// false (and a 503 answer) when the pool is full.
bool startProbe(Server& server, MHD_Connection* connection, std::uint32_t id, Answer& out) {
  if (!server.probes->reserve()) {
    ++server.probesRefused;
    out.status = MHD_HTTP_SERVICE_UNAVAILABLE;
    out.body = "too many probes at once; try again\n";
    return false;
  }
  const int timeoutMs = ombrix::exporter::probeTimeoutMs(
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds"),
      server.timeoutMs);
  MHD_suspend_connection(connection);
  server.probes->run([&server, connection, id, timeoutMs, &out] {
    Exposition e;
    server.directory->probe(id, timeoutMs, e);
    out.body = ombrix::exporter::expositionText(e);
    out.type = kMetricsType;
    MHD_resume_connection(connection);
  });
  return true;
}

// The exporter's own figures with --via.
std::string listMetrics(Server& server) {
  Exposition e;
  server.directory->addListMetrics(e);
  ombrix::exporter::expositionAdd(e, kProbesRunning, "", static_cast<double>(server.probes->reserved()));
  ombrix::exporter::expositionAdd(e, kProbesRefused, "", static_cast<double>(server.probesRefused.load()));
  return ombrix::exporter::expositionText(e);
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void** context) {
  auto& server = *static_cast<Server*>(cls);
  // Called again once a probe has resumed the connection.
  if (*context != nullptr) return respond(connection, *static_cast<Answer*>(*context));
  auto* a = new Answer;
  *context = a;
  const bool via = server.directory != nullptr;
  std::uint32_t id = 0;
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    a->status = MHD_HTTP_METHOD_NOT_ALLOWED;
    a->body = "GET only\n";
  } else if (via && std::strcmp(url, "/probe") == 0) {
    if (!probeTarget(connection, id)) {
      a->status = MHD_HTTP_BAD_REQUEST;
      a->body = "/probe takes one target, a partition id from 0 to 1023\n";
    } else if (startProbe(server, connection, id, *a)) {
      return MHD_YES;
    }
  } else if (via && std::strcmp(url, "/sd") == 0) {
    if (server.directory->targetGroups(a->body)) {
      a->type = "application/json";
    } else {
      a->status = MHD_HTTP_SERVICE_UNAVAILABLE;
      a->body = "no partition list from the system-level agent within its maximum age\n";
    }
  } else if (std::strcmp(url, "/metrics") == 0) {
    a->body = via ? listMetrics(server) : metrics(server);
    a->type = kMetricsType;
  } else if (std::strcmp(url, "/") == 0) {
    a->body = via ? "morvek-exporter: the partitions are at /sd, their metrics at /probe?target=ID\n"
                  : "morvek-exporter: the agents' metrics are at /metrics\n";
  } else {
    a->status = MHD_HTTP_NOT_FOUND;
    a->body = via ? "not found; the partitions are at /sd, their metrics at /probe?target=ID\n"
                  : "not found; the metrics are at /metrics\n";
  }
  return respond(connection, *a);
}

void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Answer*>(*context);
  *context = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Server server{{}, o.timeoutMs, nullptr, nullptr};
  std::vector<AgentTarget> targets;
  if (!o.via.empty()) {
    server.directory = std::make_unique<PartitionDirectory>(
        ombrix::exporter::ViaTarget{o.agent, o.partitionPort, std::chrono::milliseconds(o.listMaxAgeMs)},
        o.timeoutMs);
    server.probes = std::make_unique<ProbePool>(o.maxProbes);
  } else if (o.config.empty()) {
    targets.push_back(o.agent);
  } else {
    std::ifstream in(o.config);
    std::string error;
    if (!in) usage("cannot read " + o.config);
    if (ombrix::exporter::exporterReadConfig(in, targets, error) != 0) usage(o.config + ": " + error);
  }
  // Every agent's credentials are tried at once: a refusal is said before
  // the exporter serves.
  for (AgentTarget& t : targets) server.agents.push_back(std::make_unique<AgentFollower>(std::move(t), o.timeoutMs));
  for (const auto& agent : server.agents) agent->waitFirstLogin();

  std::string host;
  std::string port;
  std::string error;
  if (ombrix::exporter::exporterSplitAddress(o.listen, host, port, error) != 0) usage(error);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); gai != 0) {
    std::fprintf(stderr, "morvek-exporter: cannot resolve %s: %s\n", o.listen.c_str(), gai_strerror(gai));
    return 1;
  }

  // A TLS write to an agent that went away must fail, not end the exporter.
  signal(SIGPIPE, SIG_IGN);
  // Only this thread takes the stop signals; the server's threads inherit
  // the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // epoll where there is one: Prometheus may keep a connection per
  // partition open.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
  if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  MHD_Daemon* daemon =
      MHD_start_daemon(flags, 0, nullptr, nullptr, answer, &server, MHD_OPTION_SOCK_ADDR, found->ai_addr,
                       MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr,
                       MHD_OPTION_END);
  freeaddrinfo(found);
  if (daemon == nullptr) {
    std::fprintf(stderr, "morvek-exporter: cannot listen on %s: %s\n", o.listen.c_str(), std::strerror(errno));
    return 1;
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  const std::string shown = host.empty() ? "*" : o.listen.substr(0, o.listen.rfind(':'));
  const unsigned boundPort = bound != nullptr ? bound->port : 0u;
  if (!o.via.empty()) {
    std::printf("morvek-exporter: serving the partitions of %s on http://%s:%u/sd and /probe\n", o.via.c_str(),
                shown.c_str(), boundPort);
  } else {
    std::printf("morvek-exporter: serving %zu agent%s on http://%s:%u/metrics\n", server.agents.size(),
                server.agents.size() == 1 ? "" : "s", shown.c_str(), boundPort);
  }
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  // The probes under way end within their time-out and resume their
  // connections; the server stops only with none suspended.
  if (server.probes) server.probes->stop();
  MHD_stop_daemon(daemon);
  std::printf("morvek-exporter: stopped by signal %d\n", received);
  return 0;
}
