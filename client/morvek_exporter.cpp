// morvek-exporter: logs in to one or more agents and serves their records
// as Prometheus metrics on /metrics, on libmicrohttpd. Each scrape asks the
// agents (side by side) for their records within the scrape time-out.
#include <microhttpd.h>
#include <netdb.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/exporter_agents.h"

namespace {

using ombrix::exporter::AgentSession;
using ombrix::exporter::AgentTarget;
using ombrix::exporter::Exposition;

constexpr const char* kUsage =
    "Usage: morvek-exporter [--web.listen-address HOST:PORT] [--scrape-timeout SECONDS]\n"
    "                       --host HOST --port PORT [--tls [--cafile FILE] [--server-name NAME]]\n"
    "                       (--user USER [--password-file FILE] | --key-file FILE)\n"
    "                       [--client-type N] [--name NAME]\n"
    "       morvek-exporter [--web.listen-address HOST:PORT] [--scrape-timeout SECONDS] --config FILE\n"
    "Serves the agents' records as Prometheus metrics on http://HOST:PORT/metrics\n"
    "(default :9447; port 0 takes a free port, printed at the start).\n"
    "The password is the first line of --password-file, else OMBRIX_PASSWORD; a\n"
    "partition key file holds 32 hex digits. --config names several agents, one\n"
    "statement a line:\n"
    "  Agent NAME HOST PORT [tls] [cafile=F] [server-name=N] [user=U]\n"
    "        [password-file=F] [key-file=F] [client-type=N]\n"
    "A scrape waits at most --scrape-timeout seconds (default 5) for an agent; an\n"
    "agent that does not answer in time, or refuses the login, is ombrix_up 0.\n";

struct Options {
  std::string listen = ":9447";
  int timeoutMs = 5000;
  std::string config;
  AgentTarget agent;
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
    if (a == "--web.listen-address") {
      o.listen = value();
    } else if (a == "--scrape-timeout") {
      const std::string v = value();
      char* end = nullptr;
      const double secs = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(secs > 0 && secs <= 3600)) usage("--scrape-timeout needs seconds");
      o.timeoutMs = static_cast<int>(secs * 1000);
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
  if (o.config.empty()) {
    if (o.agent.host.empty() || o.agent.port.empty()) usage("--host and --port, or --config, are required");
    if (o.agent.user.empty() && o.agent.keyFile.empty()) usage("--user or --key-file is required");
    if (o.agent.name.empty()) o.agent.name = o.agent.host + ":" + o.agent.port;
  } else if (!o.agent.host.empty()) {
    usage("--config names the agents; --host cannot go with it");
  }
  return o;
}

struct Server {
  std::vector<std::unique_ptr<AgentSession>> agents;
  int timeoutMs;
};

// Scrapes every agent, each in a thread of its own.
std::string metrics(Server& server) {
  std::vector<Exposition> parts(server.agents.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < server.agents.size(); ++i) {
    threads.emplace_back(
        [&, i] { ombrix::exporter::exporterScrape(*server.agents[i], server.timeoutMs, parts[i]); });
  }
  for (std::thread& t : threads) t.join();
  Exposition all;
  for (const Exposition& part : parts) ombrix::exporter::expositionMerge(all, part);
  return ombrix::exporter::expositionText(all);
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
  auto& server = *static_cast<Server*>(cls);
  unsigned status = MHD_HTTP_OK;
  std::string body;
  const char* type = "text/plain; charset=utf-8";
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    body = "GET only\n";
  } else if (std::strcmp(url, "/metrics") == 0) {
    body = metrics(server);
    type = "text/plain; version=0.0.4; charset=utf-8";
  } else if (std::strcmp(url, "/") == 0) {
    body = "morvek-exporter: the agents' metrics are at /metrics\n";
  } else {
    status = MHD_HTTP_NOT_FOUND;
    body = "not found; the metrics are at /metrics\n";
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Server server{{}, o.timeoutMs};
  std::vector<AgentTarget> targets;
  if (o.config.empty()) {
    targets.push_back(o.agent);
  } else {
    std::ifstream in(o.config);
    std::string error;
    if (!in) usage("cannot read " + o.config);
    if (ombrix::exporter::exporterReadConfig(in, targets, error) != 0) usage(o.config + ": " + error);
  }
  for (AgentTarget& t : targets) {
    server.agents.push_back(std::make_unique<AgentSession>());
    server.agents.back()->target = std::move(t);
  }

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

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, &server, MHD_OPTION_SOCK_ADDR,
                                        found->ai_addr, MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_END);
  freeaddrinfo(found);
  if (daemon == nullptr) {
    std::fprintf(stderr, "morvek-exporter: cannot listen on %s: %s\n", o.listen.c_str(), std::strerror(errno));
    return 1;
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  const std::string shown = host.empty() ? "*" : o.listen.substr(0, o.listen.rfind(':'));
  std::printf("morvek-exporter: serving %zu agent%s on http://%s:%u/metrics\n", server.agents.size(),
              server.agents.size() == 1 ? "" : "s", shown.c_str(), bound != nullptr ? bound->port : 0u);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  MHD_stop_daemon(daemon);
  std::printf("morvek-exporter: stopped by signal %d\n", received);
  return 0;
}
