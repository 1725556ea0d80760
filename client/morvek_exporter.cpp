// morvek-exporter: logs in to one or more agents and serves their records
// as Prometheus metrics on /metrics, on libmicrohttpd. A follower per agent
// reads its samples; a scrape serves what the followers have.
// With --via it serves a system-level agent's partitions instead: their
// list as Prometheus HTTP service discovery on /sd, and one partition's
// metrics per request on /probe. The HTTP side is client/exporter_http.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/exporter_agents.h"
#include "client/exporter_http.h"
#include "client/exporter_log.h"
#include "client/exporter_partitions.h"

namespace {

using ombrix::exporter::AgentFollower;
using ombrix::exporter::AgentTarget;
using ombrix::exporter::Exposition;
using ombrix::exporter::HttpReply;
using ombrix::exporter::HttpRequest;
using ombrix::exporter::HttpRoute;
using ombrix::exporter::HttpServer;
using ombrix::exporter::LogLevel;
using ombrix::exporter::MetricInfo;
using ombrix::exporter::MetricType;
using ombrix::exporter::PartitionDirectory;

// Goes to stderr after a wrong option and to stdout for --help. Option names and several defaults
// are written here a second time, so a change in Options or parse needs one here too.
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
    "run at once, and one more is answered 503 at once.\n"
    "The HTTP side, with either:\n"
    "  --web.telemetry-path PATH   the metrics' path (default /metrics)\n"
    "  --web.config.file FILE      HTTPS and basic auth (tls_server_config,\n"
    "                              basic_auth_users with bcrypt hashes)\n"
    "  --web.max-requests N        scrapes at once (default 16); one more is 503\n"
    "  --web.max-connections N     connections at once (default 512); past it the\n"
    "                              oldest one waiting for its client is closed\n"
    "  --web.max-connections-per-address N   (default 64)\n"
    "  --web.request-timeout SECONDS   a request's whole time to come in and its\n"
    "                              answer's to go out (default 10)\n"
    "  --log.level LEVEL           debug, info (default), warn or error\n"
    "  --version, --help\n"
    "Every option takes its value as --option VALUE or --option=VALUE.\n";

// Shown only with --via, where the HTTP server's running and refused counts stand for probes.
constexpr MetricInfo kProbesRunning{"ombrix_exporter_probes_running", "Probes under way."};
constexpr MetricInfo kProbesRefused{"ombrix_exporter_probes_refused_total",
                                    "Probes answered 503 because as many as --max-probes were running.",
                                    MetricType::kCounter};

// What the command line asks for. The agents come from exactly one of three places: agent alone
// (--host), the file in config, or the system-level agent in via; parse refuses the mixtures.
struct Options {
  ombrix::exporter::HttpOptions http;
  std::string webConfig;
  std::string telemetryPath = "/metrics";
  unsigned maxRequests = 16;
  LogLevel logLevel = LogLevel::kInfo;
  int timeoutMs = 5000;
  std::string config;
  // With --host the one agent to follow; with --via the login at the system-level agent, its host
  // and port then taken from via.
  AgentTarget agent;
  std::string via;
  // Used with --via only: the port on which the partitions' agents listen, kept as text like the
  // other ports.
  std::string partitionPort;
  int listMaxAgeMs = 30000;
  unsigned maxProbes = 16;
};

// Ends the process with status 2. std::exit does not destroy main's locals, so this is for the
// time before the followers exist; the calls in parse and those for the --config file all come
// earlier.
[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "morvek-exporter: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// Status 1 when the text could not be written, for example to a full disk, so that a script
// notices.
[[noreturn]] void say(const char* text) {
  std::fputs(text, stdout);
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

// Works in two stages: the loop stores each option, the last one winning when a value is given
// twice, and the checks after it look at the combinations, so the order of options does not
// matter. It returns only with a usable set; whatever is wrong ends in usage.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // --option=VALUE as well as --option VALUE.
    std::string given;
    bool inlined = false;
    // Cuts at the first '=' only: "--config=a=b" is the option --config with the value "a=b". From
    // here on a is the bare option name in both forms.
    if (const auto equals = a.find('='); a.starts_with("--") && equals != std::string::npos) {
      given = a.substr(equals + 1);
      a.resize(equals);
      inlined = true;
    }
    // Moves i past the argument it takes, so a branch must call it just once. The next argument is
    // taken whatever it looks like: "--user --tls" makes "--tls" the user.
    const auto value = [&]() -> std::string {
      if (inlined) return given;
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    // Without this, "--tls=no" would switch TLS on.
    const auto flag = [&] {
      if (inlined) usage(a + " takes no value");
    };
    const auto count = [&](unsigned most) {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // The sign is checked by hand because strtoul accepts "-1" and wraps it to a huge number.
      // *end refuses trailing text such as "16x", and a number too large for strtoul comes back as
      // the greatest unsigned long, which is above most.
      if (v.empty() || v[0] == '-' || *end != '\0' || n < 1 || n > most) {
        usage(a + " needs 1 to " + std::to_string(most));
      }
      return static_cast<unsigned>(n);
    };
    const auto milliseconds = [&]() {
      const std::string v = value();
      char* end = nullptr;
      const double secs = std::strtod(v.c_str(), &end);
      // Written as a negated range so that "nan", which strtod accepts and which fails every
      // comparison, is refused too. The limits keep the result between 1 and 3600000, well inside
      // an int: "2.5" gives 2500.
      if (v.empty() || *end != '\0' || !(secs >= 0.001 && secs <= 3600)) usage(a + " needs seconds");
      return static_cast<int>(secs * 1000);
    };
    if (a == "--web.listen-address") {
      o.http.listen = value();
    } else if (a == "--web.telemetry-path") {
      o.telemetryPath = value();
      // "/" belongs to the landing page, whose links also need something left once the leading
      // slash is cut off.
      if (!o.telemetryPath.starts_with("/") || o.telemetryPath == "/") usage("--web.telemetry-path needs a path below /");
    } else if (a == "--web.config.file") {
      o.webConfig = value();
    } else if (a == "--web.max-requests") {
      o.maxRequests = count(1024);
    } else if (a == "--web.max-connections") {
      o.http.maxConnections = count(65536);
    } else if (a == "--web.max-connections-per-address") {
      o.http.maxConnectionsPerAddress = count(65536);
    } else if (a == "--web.request-timeout") {
      o.http.requestTimeout = std::chrono::milliseconds(milliseconds());
    } else if (a == "--log.level") {
      if (!ombrix::exporter::logLevelParse(value(), o.logLevel)) usage("--log.level is debug, info, warn or error");
    } else if (a == "--scrape-timeout") {
      o.timeoutMs = milliseconds();
    } else if (a == "--via") {
      o.via = value();
    } else if (a == "--list-max-age") {
      o.listMaxAgeMs = milliseconds();
    } else if (a == "--max-probes") {
      o.maxProbes = count(1024);
    } else if (a == "--config") {
      o.config = value();
    } else if (a == "--host") {
      o.agent.host = value();
    } else if (a == "--port") {
      o.agent.port = value();
    } else if (a == "--tls") {
      flag();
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
      // The '=' form has been cut apart by now, so --password=X ends here as well and X is not
      // repeated in the message.
      usage("passwords are never taken from the command line");
    } else if (a == "-h" || a == "--help") {
      flag();
      say(kUsage);
    } else if (a == "--version") {
      flag();
      // OMBRIX_VERSION must be a string literal, as it is joined with its neighbours at compile
      // time.
      say("morvek-exporter (Ombrix) " OMBRIX_VERSION "\n");
    } else {
      usage("unknown option " + a);
    }
  }
  if (!o.via.empty()) {
    if (!o.config.empty() || !o.agent.host.empty()) usage("--via names the agents; --config and --host cannot go with it");
    if (o.agent.user.empty() || !o.agent.keyFile.empty()) usage("--via logs in with --user");
    std::string error;
    // --port must be saved before the split below overwrites agent.port. "--via sys:9000 --port
    // 9100" logs in at sys on 9000 and looks for the partitions' agents on 9100; without --port
    // both are 9000.
    o.partitionPort = o.agent.port;
    if (ombrix::exporter::exporterSplitAddress(o.via, o.agent.host, o.agent.port, error) != 0) usage(error);
    if (o.partitionPort.empty()) o.partitionPort = o.agent.port;
    if (o.agent.name.empty()) o.agent.name = o.via;
  } else if (o.config.empty()) {
    if (o.agent.host.empty() || o.agent.port.empty()) usage("--host and --port, --config or --via is required");
    if (o.agent.user.empty() && o.agent.keyFile.empty()) usage("--user or --key-file is required");
    // An agent without a name of its own goes by its address, such as "db1:9000".
    if (o.agent.name.empty()) o.agent.name = o.agent.host + ":" + o.agent.port;
  } else if (!o.agent.host.empty()) {
    usage("--config names the agents; --host cannot go with it");
  }
  // Read here, so that a wrong web configuration ends the start before any agent is contacted.
  if (!o.webConfig.empty()) {
    std::string error;
    if (ombrix::exporter::webConfigRead(o.webConfig, o.http.web, error) != 0) usage(error);
  }
  // The same HTTP setting carries either limit: --max-requests style options do not mix, and with
  // --via it is --max-probes that counts.
  o.http.workers = o.via.empty() ? o.maxRequests : o.maxProbes;
  return o;
}

// Shared by main and the route handlers. Members are destroyed in reverse order, so http, whose
// handlers use the agents and the directory, goes first and must stay last in this list.
struct Server {
  std::vector<std::unique_ptr<AgentFollower>> agents;
  int timeoutMs = 0;
  // With --via: the partitions, and the probes of them.
  std::unique_ptr<PartitionDirectory> directory;
  HttpServer http;
};

// What every agent's follower has, and the exporter's own figures.
std::string metrics(Server& server) {
  Exposition all;
  for (const auto& agent : server.agents) agent->collect(all);
  ombrix::exporter::addProcessMetrics(all);
  return ombrix::exporter::expositionText(all);
}

// The partition of /probe?target=ID: exactly one target, a partition id.
bool probeTarget(const HttpRequest& request, std::uint32_t& id) {
  const auto isTarget = [](const auto& argument) { return argument.first == "target"; };
  const auto target = std::find_if(request.arguments.begin(), request.arguments.end(), isTarget);
  // The count comes first: with no target at all the iterator is the end and must not be read.
  // "target=1&target=2" is refused rather than one of them picked.
  return std::count_if(request.arguments.begin(), request.arguments.end(), isTarget) == 1 &&
         ombrix::exporter::partitionTargetParse(target->second, id);
}

void probe(Server& server, const HttpRequest& request, HttpReply& reply) {
  std::uint32_t id = 0;
  if (!probeTarget(request, id)) {
    reply.status = 400;
    reply.body = "/probe takes one target, a partition id from 0 to 1023\n";
    return;
  }
  // A request without a scrape timeout passes null, and the --scrape-timeout value goes along in
  // either case.
  const int timeoutMs = ombrix::exporter::probeTimeoutMs(
      request.scrapeTimeout.empty() ? nullptr : request.scrapeTimeout.c_str(), server.timeoutMs);
  Exposition e;
  // Nothing is returned to look at here: how the probe went can show only in what it added to e.
  server.directory->probe(id, timeoutMs, e);
  reply.body = ombrix::exporter::expositionText(e);
  reply.type = ombrix::exporter::kMetricsType;
}

// The exporter's own figures with --via.
std::string listMetrics(Server& server) {
  Exposition e;
  server.directory->addListMetrics(e);
  ombrix::exporter::expositionAdd(e, kProbesRunning, "", static_cast<double>(server.http.running()));
  ombrix::exporter::expositionAdd(e, kProbesRefused, "", static_cast<double>(server.http.refused()));
  return ombrix::exporter::expositionText(e);
}

// The lines of a Prometheus scrape configuration for this exporter, as the
// landing page shows them.
std::string scrapeConfig(const Options& o, unsigned port) {
  const bool via = !o.via.empty();
  std::string text = "scrape_configs:\n  - job_name: ombrix\n";
  if (via) text += "    metrics_path: /probe\n";
  // Prometheus asks for /metrics by default, so the line is needed only for another path.
  if (!via && o.telemetryPath != "/metrics") text += "    metrics_path: " + o.telemetryPath + "\n";
  if (o.http.web.tls.enabled()) text += "    scheme: https\n    tls_config:\n      ca_file: ca.pem\n";
  // Shows the first user in the map's sorted order: with "ops" and "adm" configured it is "adm".
  if (!o.http.web.users.empty()) {
    text += "    basic_auth:\n      username: " + o.http.web.users.begin()->first +
            "\n      password_file: password\n";
  }
  const std::string address = "EXPORTER:" + std::to_string(port);
  // Prometheus puts every target from /sd, here a partition id, into __address__. The first rule
  // copies it into the target parameter and the second points the scrape at the exporter, so
  // partition 7 is asked for as /probe?target=7.
  if (via) {
    text += std::string("    http_sd_configs:\n      - url: ") + (o.http.web.tls.enabled() ? "https" : "http") + "://" +
            address + "/sd\n    relabel_configs:\n      - source_labels: [__address__]\n"
            "        target_label: __param_target\n      - target_label: __address__\n        replacement: " +
            address + "\n";
  } else {
    text += "    static_configs:\n      - targets: ['" + address + "']\n";
  }
  return text;
}

// The handlers keep references to server and o, so both must outlive the HTTP server; in main they
// are locals that last until the return. server.directory must be set before the call, since it
// decides here which routes exist.
std::vector<HttpRoute> routes(Server& server, const Options& o) {
  std::vector<HttpRoute> r;
  const bool via = server.directory != nullptr;
  if (via) {
    // The flag is true for one route in each mode, the one that gathers the agents' records:
    // /probe with --via, the telemetry path without.
    r.push_back({"/probe", true, [&server](const HttpRequest& q, HttpReply& a) { probe(server, q, a); }});
    r.push_back({"/sd", false, [&server](const HttpRequest&, HttpReply& a) {
                   // targetGroups writes the JSON straight into the body; when it answers false,
                   // the body is replaced by the message.
                   if (server.directory->targetGroups(a.body)) {
                     a.type = "application/json";
                   } else {
                     a.status = 503;
                     a.body = "no partition list from the system-level agent within its maximum age\n";
                   }
                 }});
  }
  // With --via this path carries the exporter's own figures only; the partitions' metrics are at
  // /probe.
  r.push_back({o.telemetryPath, !via, [&server, via](const HttpRequest&, HttpReply& a) {
                 a.body = via ? listMetrics(server) : metrics(server);
                 a.type = ombrix::exporter::kMetricsType;
               }});
  // The port is asked for at each request and not when the routes are built: they are made before
  // the server starts, and with port 0 the real number is known only after that.
  r.push_back({"/", false, [&server, &o, via](const HttpRequest&, HttpReply& a) {
                 std::vector<ombrix::exporter::LandingLink> links;
                 if (via) {
                   // Relative links, hence the cut: "/metrics" becomes "metrics". parse has made
                   // sure that the path starts with a slash and has more behind it.
                   links = {{"sd", "Partitions (service discovery)"},
                            {"probe?target=1", "Metrics of a partition: /probe?target=ID"},
                            {o.telemetryPath.substr(1), "The exporter's own metrics"}};
                 } else {
                   links = {{o.telemetryPath.substr(1), "Metrics"}};
                 }
                 a.body = ombrix::exporter::httpLandingPage(
                     "morvek-exporter",
                     via ? "The partitions of " + o.via + " as Prometheus targets."
                         : "The records of " + std::to_string(server.agents.size()) + " Ombrix agent" +
                               (server.agents.size() == 1 ? "" : "s") + " as Prometheus metrics.",
                     links, scrapeConfig(o, server.http.port()));
                 a.type = ombrix::exporter::kHtmlType;
               }});
  return r;
}

// How long a stop waits for the agents' side to end.
constexpr auto kAgentsStopWait = std::chrono::seconds(3);

// The agents' side ends: the list of partitions and every session.
void stopAgents(Server& server) {
  // Call this only after the HTTP side has fully stopped: the handlers use the directory and the
  // agents without a lock.
  server.directory.reset();
  server.agents.clear();
}

}  // namespace

int main(int argc, char** argv) {
  // Stays alive until main returns, because the landing page's handler reads it at each request.
  Options o = parse(argc, argv);
  ombrix::exporter::logSetLevel(o.logLevel);
  Server server;
  server.timeoutMs = o.timeoutMs;
  std::vector<AgentTarget> targets;
  if (!o.via.empty()) {
    // Made before routes is called, which takes a directory that is set as the sign of --via.
    server.directory = std::make_unique<PartitionDirectory>(
        ombrix::exporter::ViaTarget{o.agent, o.partitionPort, std::chrono::milliseconds(o.listMaxAgeMs)},
        o.timeoutMs);
  } else if (o.config.empty()) {
    targets.push_back(o.agent);
  } else {
    std::ifstream in(o.config);
    std::string error;
    if (!in) usage("cannot read " + o.config);
    if (ombrix::exporter::exporterReadConfig(in, targets, error) != 0) usage(o.config + ": " + error);
  }
  // A TLS write to an agent that went away must fail, not end the exporter.
  signal(SIGPIPE, SIG_IGN);
  // Only this thread takes the stop signals; the followers' and the server's
  // threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Every agent's credentials are tried at once: a refusal is said before
  // the exporter serves.
  for (AgentTarget& t : targets) server.agents.push_back(std::make_unique<AgentFollower>(std::move(t), o.timeoutMs));
  // A second loop, so that every follower exists before the first wait and one slow agent does not
  // delay the making of the next. With --via there are no targets and both loops do nothing.
  for (const auto& agent : server.agents) agent->waitFirstLogin();

  // Must be set before start, which is given o.http.
  o.http.notFound = !o.via.empty() ? "not found; the partitions are at /sd, their metrics at /probe?target=ID\n"
                                   : "not found; the metrics are at " + o.telemetryPath + "\n";

  std::string error;
  if (server.http.start(o.http, routes(server, o), error) != 0) {
    ombrix::exporter::exporterLog(LogLevel::kError, "%s", error.c_str());
    return 1;
  }
  const std::string& listen = o.http.listen;
  const std::string shown = listen.starts_with(":") ? "*" : listen.substr(0, listen.rfind(':'));
  const char* scheme = server.http.tls() ? "https" : "http";
  if (!o.via.empty()) {
    std::printf("morvek-exporter: serving the partitions of %s on %s://%s:%u/sd and /probe\n", o.via.c_str(), scheme,
                shown.c_str(), server.http.port());
  } else {
    std::printf("morvek-exporter: serving %zu agent%s on %s://%s:%u%s\n", server.agents.size(),
                server.agents.size() == 1 ? "" : "s", scheme, shown.c_str(), server.http.port(),
                o.telemetryPath.c_str());
  }
  // Into a pipe or a file stdout is buffered in full, and without the flush the line, with the
  // port that was chosen, would not appear while the exporter runs.
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  // Nothing waits for an agent that does not answer: a scrape still under
  // way after a moment is left behind, and the process ends without it.
  const bool ended = server.http.stop(std::chrono::seconds(1));
  std::printf("morvek-exporter: stopped by signal %d\n", received);
  // _exit below does not flush stdio, so the message has to go out now.
  std::fflush(stdout);
  // Leaves without running destructors, because a handler still under way may be using server.
  if (!ended) _exit(0);
  // A follower remaking its session may wait for its connect to give up;
  // the stop does not wait for that.
  std::promise<void> agentsStopped;
  std::future<void> stopped = agentsStopped.get_future();
  // The teardown runs on its own thread so that main can limit the wait; the promise tells when it
  // is done.
  std::thread stopper([&] {
    stopAgents(server);
    agentsStopped.set_value();
  });
  // Returning here instead would destroy a std::thread that is not joined, which calls
  // std::terminate, and would destroy server while stopAgents still works on it.
  if (stopped.wait_for(kAgentsStopWait) != std::future_status::ready) _exit(0);
  // The promise is set just before the thread ends, so this wait is short; after it server holds
  // no agents and can be destroyed.
  stopper.join();
  return 0;
}
