// Round trips per second of the keepalive (900) and the agent-information
// command (20) against the real agent (on the simulated machine, under
// pam_wrapper, as the tests run it) over loopback, with 1, 4 and 16
// concurrent clients; the same load against a minimal echo server in a
// process of its own that answers a 24-byte header with itself (the
// machine's ceiling); the bytes per second of the data commands 26 and 33
// on the large machine against a plain sender of answers of the same sizes;
// and the agent's resident memory with 100 idle logged-in sessions and
// after many short ones.
//
// Usage: bench_service [seconds per run, default 2]; each figure is a
// median of five rounds, after a warm-up run; in each round the ceiling and
// the agent run back to back, and a ratio is the median of the rounds'.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_load.h"
#include "tests/integration/service_harness.h"

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

// The machine's ceiling: a server with one thread per connection that
// answers each 24-byte request with the request itself (an empty answer)
// or with the same prepared bytes every time. It runs in a process of its
// own, as the agent does, so that both pay for switching between the
// client's process and the server's.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<unsigned char> answer = {}) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = std::to_string(ntohs(a.sin_port));
    listen(fd_, SOMAXCONN);
    acceptor_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        const int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~LoopbackServer() {
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  const std::string& port() const { return port_; }

 private:
  void serve(int c) const {
    unsigned char request[24];
    while (true) {
      std::size_t got = 0;
      while (got < sizeof request) {
        const ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        got += static_cast<std::size_t>(n);
      }
      const unsigned char* out = answer_.empty() ? request : answer_.data();
      const std::size_t size = answer_.empty() ? sizeof request : answer_.size();
      if (::send(c, out, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        ::close(c);
        return;
      }
    }
  }

  std::vector<unsigned char> answer_;
  int fd_ = -1;
  std::string port_;
  std::thread acceptor_;
};

// The server side of a LoopbackServer child: "--serve [ANSWER-FILE]" serves
// until its standard input closes, once it has written its port.
int serveLoopback(const char* answerFile) {
  std::vector<unsigned char> answer;
  if (answerFile != nullptr) {
    std::ifstream in(answerFile, std::ios::binary);
    answer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const LoopbackServer server(std::move(answer));
  std::printf("%s\n", server.port().c_str());
  std::fflush(stdout);
  char ignored;
  while (::read(STDIN_FILENO, &ignored, 1) > 0) {
  }
  return 0;
}

// A LoopbackServer in a child process of this program.
class LoopbackProcess {
 public:
  explicit LoopbackProcess(const std::vector<unsigned char>& answer = {}) {
    std::string answerFile;
    if (!answer.empty()) {
      answerFile = std::filesystem::temp_directory_path() / ("bench-answer-" + std::to_string(::getpid()));
      std::ofstream(answerFile, std::ios::binary).write(reinterpret_cast<const char*>(answer.data()),
                                                        static_cast<std::streamsize>(answer.size()));
    }
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      const char* self = "/proc/self/exe";
      if (answerFile.empty()) {
        ::execl(self, self, "--serve", static_cast<char*>(nullptr));
      } else {
        ::execl(self, self, "--serve", answerFile.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    char text[16] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof text) {
      const ssize_t n = ::read(fromChild[0], text + got, 1);
      if (n <= 0 || text[got] == '\n') break;
      ++got;
    }
    text[got] = 0;
    ::close(fromChild[0]);
    port_ = text;
    if (!answerFile.empty()) std::filesystem::remove(answerFile);
  }
  ~LoopbackProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LoopbackProcess(const LoopbackProcess&) = delete;
  LoopbackProcess& operator=(const LoopbackProcess&) = delete;
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string port_;
};

enum class Load { kKeepalive, kAgentInfo, kRecord };

// Round trips per second of `clients` connections, each looping for the
// given time; with kRecord, bytes per second of the answers to `command`
// (the connections log in first when `logIn`).
double roundTrips(const std::string& port, int clients, Load load, std::chrono::milliseconds duration,
                  std::uint32_t command = 0, bool logIn = false) {
  std::vector<std::unique_ptr<client::Connection>> connections;
  for (int i = 0; i < clients; ++i) {
    std::string error;
    auto c = bench::openSession("127.0.0.1", port, logIn, error);
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", error.c_str());
      return 0;
    }
    connections.push_back(std::move(c));
  }
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      client::Connection& c = *connections[static_cast<std::size_t>(i)];
      while (!go) std::this_thread::yield();
      std::uint64_t n = 0;
      while (!stop) {
        if (load == Load::kKeepalive) {
          if (c.keepalive(static_cast<std::uint32_t>(n)) != 0) break;
          ++n;
        } else if (load == Load::kAgentInfo) {
          client::AgentInfo info;
          std::int32_t rc = 0;
          std::string error;
          if (client::queryAgentInfo(c, 0, rc, info, error) != 0 || rc != 0) break;
          ++n;
        } else {
          std::int32_t rc = 0;
          std::vector<unsigned char> record;
          if (c.requestRecord(command, rc, record) != 0 || rc != 0) break;
          n += sizeof(MorvekHeader) + record.size();
        }
      }
      counts[static_cast<std::size_t>(i)] = n;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t total = 0;
  for (auto n : counts) total += n;
  return static_cast<double>(total) / seconds;
}

// One load of roundTrips: where, what, and whether the connections log in.
struct Run {
  std::string port;
  Load load;
  std::uint32_t command = 0;
  bool logIn = false;
};

// The figures of a set of runs whose first is the ceiling: the median of
// each run's figures, and the median of each run's ratios to the ceiling.
struct Figures {
  std::vector<double> medians;
  std::vector<double> ratios;
};

constexpr int kRounds = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// kRounds rounds of the runs, each round the ceiling and then the others
// back to back: a spell in which a shared 2-core machine runs slow (it
// halves a figure now and then) touches both sides of a ratio alike. Each
// ratio is taken within its round.
Figures pairedRuns(const std::vector<Run>& runs, int clients, std::chrono::milliseconds duration) {
  std::vector<std::vector<double>> figures(runs.size());
  std::vector<std::vector<double>> ratios(runs.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Run& r = runs[i];
      figures[i].push_back(roundTrips(r.port, clients, r.load, duration, r.command, r.logIn));
      ratios[i].push_back(figures[0].back() > 0 ? figures[i].back() / figures[0].back() : 0);
    }
  }
  Figures out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out.medians.push_back(median(figures[i]));
    out.ratios.push_back(median(ratios[i]));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serveLoopback(argc > 2 ? argv[2] : nullptr);
  const auto duration = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
  // The agent on the simulated machine under pam_wrapper, as the tests run it.
  test::ServiceAgent agent;
  if (!agent.serving()) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  const std::string& port = agent.port();
  const LoopbackProcess echo;

  // The first run after start-up is slow whatever the server: warm up.
  roundTrips(echo.port(), 4, Load::kKeepalive, duration);
  roundTrips(port, 4, Load::kKeepalive, duration);
  std::printf("Round trips per second over loopback, medians of %d rounds of %.1f s runs; each ratio is the median\n"
              "of the ratios within a round\n",
              kRounds, duration.count() / 1000.0);
  std::printf("%-8s %14s %14s %14s %10s %10s\n", "clients", "echo (24 B)", "keepalive 900", "command 20",
              "900/echo", "20/echo");
  const std::vector<Run> roundTripRuns = {
      {echo.port(), Load::kKeepalive}, {port, Load::kKeepalive}, {port, Load::kAgentInfo}};
  for (int clients : {1, 4, 16}) {
    const Figures f = pairedRuns(roundTripRuns, clients, duration);
    std::printf("%-8d %14.0f %14.0f %14.0f %9.0f%% %9.0f%%\n", clients, f.medians[0], f.medians[1], f.medians[2],
                100 * f.ratios[1], 100 * f.ratios[2]);
  }

  // The data commands on the large machine, once each has a sample.
  test::ServiceAgent large("Listen 127.0.0.1 %PORT%\nSampleInterval 1\n", {},
                           {{"OMBRIX_SIM_MACHINE", test::Agent::machine("marloplus-large")}});
  if (!large.serving()) {
    std::fprintf(stderr, "the agent on the large machine did not start\n");
    return 1;
  }
  auto watcher = large.logIn();
  bool warmedUp = false;
  std::printf("\nData commands on the large machine, MB/s over loopback\n");
  std::printf("%-8s %8s %10s %14s %14s %10s\n", "clients", "command", "bytes", "plain sender", "agent", "agent/plain");
  for (const std::uint32_t command : {26u, 33u}) {
    std::vector<unsigned char> record;
    if (bench::awaitSample(*watcher, command, record) != 0) return 1;
    MorvekHeader header{};
    header.length.store(sizeof header);
    header.command.store(command);
    std::vector<unsigned char> answer(reinterpret_cast<unsigned char*>(&header),
                                      reinterpret_cast<unsigned char*>(&header) + sizeof header);
    answer.insert(answer.end(), record.begin(), record.end());
    const LoopbackProcess plain(answer);
    if (!warmedUp) {
      roundTrips(plain.port(), 4, Load::kRecord, duration, command);
      roundTrips(large.port(), 4, Load::kRecord, duration, command, true);
      warmedUp = true;
    }
    const std::vector<Run> dataRuns = {{plain.port(), Load::kRecord, command},
                                       {large.port(), Load::kRecord, command, true}};
    for (int clients : {1, 4, 16}) {
      const Figures f = pairedRuns(dataRuns, clients, duration);
      std::printf("%-8d %8u %10zu %14.1f %14.1f %9.0f%%\n", clients, command, answer.size(), f.medians[0] / 1e6,
                  f.medians[1] / 1e6, 100 * f.ratios[1]);
    }
  }
  watcher.reset();
  large.agent().process().signal(SIGTERM);
  large.agent().process().wait(30s);

  const pid_t pid = agent.agent().process().pid();
  const long before = bench::resourcesOf(pid).residentKiB;
  std::vector<std::unique_ptr<client::Connection>> idle;
  for (int i = 0; i < 100; ++i) {
    std::string error;
    auto c = bench::openSession("127.0.0.1", port, true, error);
    if (!c) {
      std::fprintf(stderr, "login %d failed: %s\n", i, error.c_str());
      return 1;
    }
    idle.push_back(std::move(c));
  }
  std::this_thread::sleep_for(200ms);
  const long after = bench::resourcesOf(pid).residentKiB;
  std::printf("\nAgent resident memory: %ld KiB before, %ld KiB with 100 idle logged-in sessions "
              "(%.1f KiB per session)\n",
              before, after, (after - before) / 100.0);
  idle.clear();

  // Many short sessions, 16 at a time: the memory they leave behind.
  std::vector<std::thread> churn;
  for (int t = 0; t < 16; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        std::string error;
        const auto c = bench::openSession("127.0.0.1", port, true, error);
        if (!c) break;
        c->keepalive();
      }
    });
  }
  for (auto& t : churn) t.join();
  std::this_thread::sleep_for(500ms);
  std::printf("Agent resident memory after 960 short sessions, 16 at a time: %ld KiB\n",
              bench::resourcesOf(pid).residentKiB);
  agent.agent().process().signal(SIGTERM);
  agent.agent().process().wait(30s);
  return 0;
}
