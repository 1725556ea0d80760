// morvek-exporter's HTTP side as clients see it: its flags, bad methods and
// paths, gzip and the landing page; HTTPS and basic auth with a real
// Prometheus scraping; hundreds of clients that trickle, read nothing or
// send oversized headers while real scrapes still get through; and a stop
// in the middle of a scrape. The agent it serves does not answer: these
// tests are about the HTTP side alone.
#include <gtest/gtest.h>

#include <crypt.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/integration/exporter_harness.h"
#include "tests/integration/raw_connection.h"
#include "tests/support/tls_keys.h"

namespace ombrix::test {
namespace {

// An exporter of one agent that is down, with the options.
std::unique_ptr<ExporterProcess> downAgentExporter(const std::vector<std::string>& options,
                                                   const std::filesystem::path& dir,
                                                   const std::string& agentPort = freePort()) {
  std::vector<std::string> all = {"--host", "127.0.0.1", "--port", agentPort, "--user", kDemoUser};
  all.insert(all.end(), options.begin(), options.end());
  auto exporter = std::make_unique<ExporterProcess>(all, dir);
  EXPECT_FALSE(exporter->port().empty()) << exporter->process().stdoutText() << exporter->process().stderrText();
  return exporter;
}

struct CurlAnswer {
  int exit = -1;
  int status = 0;  // 0: no HTTP answer
  std::string headers;
  std::string body;
};

// curl with the arguments and the URL: its exit status, the answer's
// status, headers and body.
CurlAnswer curl(const std::vector<std::string>& args, const std::string& url, const std::filesystem::path& dir) {
  static std::atomic<int> n = 0;
  const std::string tag = std::to_string(++n);
  const auto headers = dir / ("curl" + tag + ".headers");
  const auto body = dir / ("curl" + tag + ".body");
  std::vector<std::string> argv = {OMBRIX_CURL, "-sS", "--max-time", "20", "-D", headers.string(), "-o",
                                   body.string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Process p(argv, childEnvironment({}), dir);
  CurlAnswer a;
  a.exit = p.wait(60s).value_or(-1);
  a.status = std::atoi(p.stdoutText().c_str());
  const auto read = [](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  a.headers = read(headers);
  a.body = read(body);
  return a;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ExporterHttp, TakesFlagsEitherWayAndTellsItsVersionAndHelpOnStandardOutput) {
  TempRoot dir;
  for (const char* option : {"--version", "--help"}) {
    SCOPED_TRACE(option);
    Process p({program("morvek-exporter"), option}, childEnvironment({}), dir.path());
    EXPECT_EQ(p.wait(30s), 0);
    EXPECT_EQ(p.stderrText(), "");
    EXPECT_TRUE(has(p.stdoutText(), std::string(option) == "--version" ? "morvek-exporter (Ombrix) 1."
                                                                          : "--web.telemetry-path PATH"))
        << p.stdoutText();
  }
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--log.level", "loud"}, "morvek-exporter: --log.level is debug, info, warn or error\n"},
      {{"--tls=yes"}, "morvek-exporter: --tls takes no value\n"},
      {{"--web.max-connections=0"}, "morvek-exporter: --web.max-connections needs 1 to 65536\n"},
      {{"--web.telemetry-path", "metrics"}, "morvek-exporter: --web.telemetry-path needs a path below /\n"},
      {{"--web.config.file=/nowhere/web.yml"}, "morvek-exporter: cannot read /nowhere/web.yml\n"},
      {{"--password=x"}, "morvek-exporter: passwords are never taken from the command line\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.error);
    std::vector<std::string> argv = {program("morvek-exporter")};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", "1", "--user", kDemoUser});
    Process p(argv, childEnvironment({}), dir.path());
    EXPECT_EQ(p.wait(30s), 2);
    EXPECT_EQ(p.stderrText().substr(0, r.error.size()), r.error);
    EXPECT_EQ(p.stdoutText(), "");
  }

  // --option=VALUE; the metrics on their own path; warnings only.
  const auto exporter = downAgentExporter(
      {"--web.telemetry-path=/ombrix", "--scrape-timeout=1", "--log.level=warn", "--web.max-requests=2"}, dir.path());
  EXPECT_TRUE(has(exporter->process().stdoutText(), ":" + exporter->port() + "/ombrix\n"))
      << exporter->process().stdoutText();
  std::string body;
  EXPECT_EQ(exporter->get("/ombrix", body), 200);
  EXPECT_TRUE(has(body, "ombrix_up{agent=\"127.0.0.1:")) << body;
  EXPECT_EQ(exporter->get("/metrics", body), 404);
  EXPECT_EQ(body, "not found; the metrics are at /ombrix\n");
}

TEST(ExporterHttp, RefusesBadMethodsAndPathsGzipsForWhoAsksAndHasALandingPage) {
  TempRoot dir;
  const auto exporter = downAgentExporter({"--scrape-timeout", "1"}, dir.path());
  const std::string url = "http://127.0.0.1:" + exporter->port();
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    const CurlAnswer a = curl({"-X", method, "--data", "x=1"}, url + "/metrics", dir.path());
    EXPECT_EQ(a.status, 405);
    EXPECT_TRUE(has(a.headers, "Allow: GET, HEAD\r\n")) << a.headers;
  }
  for (const char* path : {"/nope", "/metrics/", "/metricsx", "/index.html", "/sd", "/probe?target=1"}) {
    SCOPED_TRACE(path);
    const CurlAnswer a = curl({}, url + path, dir.path());
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "not found; the metrics are at /metrics\n");
  }
  EXPECT_EQ(curl({"-I"}, url + "/metrics", dir.path()).status, 200);

  // gzip when asked, and only then.
  const CurlAnswer packed = curl({"-H", "Accept-Encoding: gzip"}, url + "/metrics", dir.path());
  EXPECT_EQ(packed.status, 200);
  EXPECT_TRUE(has(packed.headers, "Content-Encoding: gzip\r\n")) << packed.headers;
  ASSERT_GE(packed.body.size(), 2u);
  EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
  const CurlAnswer unpacked = curl({"--compressed"}, url + "/metrics", dir.path());
  EXPECT_TRUE(has(unpacked.body, "# TYPE ombrix_up gauge\n")) << unpacked.body;
  const CurlAnswer plain = curl({}, url + "/metrics", dir.path());
  EXPECT_FALSE(has(plain.headers, "Content-Encoding")) << plain.headers;
  EXPECT_TRUE(has(plain.body, "# TYPE ombrix_up gauge\n")) << plain.body;

  const CurlAnswer landing = curl({}, url + "/", dir.path());
  EXPECT_EQ(landing.status, 200);
  EXPECT_TRUE(has(landing.headers, "Content-Type: text/html; charset=utf-8\r\n")) << landing.headers;
  EXPECT_TRUE(has(landing.body, "<a href=\"metrics\">")) << landing.body;
  EXPECT_TRUE(has(landing.body, "<a href=\"#configuration\">")) << landing.body;
  EXPECT_TRUE(has(landing.body, "scrape_configs:\n  - job_name: ombrix\n")) << landing.body;
  EXPECT_TRUE(has(landing.body, "      - targets: ['EXPORTER:" + exporter->port() + "']\n")) << landing.body;
}

// A bcrypt hash of the password (the lowest cost: the test is quick).
std::string bcrypt(const std::string& password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt.data(), static_cast<int>(salt.size()));
  crypt_data data{};
  return crypt_r(password.c_str(), salt.data(), &data);
}

TEST(ExporterHttp, PrometheusScrapesItOverHttpsWithBasicAuth) {
  TempRoot dir;
  TlsKeys keys;
  ASSERT_TRUE(makeTlsKeys(dir.path() / "tls", "pw", "exporter", keys));
  writeFile(dir.path() / "web.yml", "tls_server_config:\n  cert_file: tls/server.pem\n  key_file: tls/server.key\n"
                                    "basic_auth_users:\n  prometheus: " + bcrypt("scrape-secret") + "\n");
  const auto exporter =
      downAgentExporter({"--scrape-timeout", "1", "--web.config.file", (dir.path() / "web.yml").string()}, dir.path());
  ASSERT_TRUE(has(exporter->process().stdoutText(), "on https://127.0.0.1:")) << exporter->process().stdoutText();
  const std::string url = "https://127.0.0.1:" + exporter->port() + "/metrics";
  const std::string ca = keys.caPem.string();

  const CurlAnswer none = curl({"--cacert", ca}, url, dir.path());
  EXPECT_EQ(none.status, 401);
  EXPECT_TRUE(has(none.headers, "WWW-Authenticate: Basic realm=\"morvek-exporter\"")) << none.headers;
  EXPECT_EQ(curl({"--cacert", ca, "-u", "prometheus:wrong"}, url, dir.path()).status, 401);
  EXPECT_EQ(curl({"--cacert", ca, "-u", "nobody:scrape-secret"}, url, dir.path()).status, 401);
  const CurlAnswer right = curl({"--cacert", ca, "-u", "prometheus:scrape-secret"}, url, dir.path());
  EXPECT_EQ(right.status, 200);
  EXPECT_TRUE(has(right.body, "# TYPE ombrix_up gauge\n")) << right.body;
  // Plain HTTP to the TLS port gets no answer.
  const CurlAnswer plain = curl({}, "http://127.0.0.1:" + exporter->port() + "/metrics", dir.path());
  EXPECT_NE(plain.exit, 0);
  EXPECT_EQ(plain.status, 0);

  writeFile(dir.path() / "password", "scrape-secret\n");
  const std::string job = "    scheme: https\n    tls_config:\n      ca_file: " + ca +
                          "\n    static_configs:\n      - targets: ['127.0.0.1:" + exporter->port() + "']\n";
  PrometheusServer prometheus("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                              "  - job_name: ombrix\n    basic_auth:\n      username: prometheus\n"
                              "      password_file: " + (dir.path() / "password").string() + "\n" + job +
                                  "  - job_name: wrong\n    basic_auth:\n      username: prometheus\n"
                                  "      password: guess\n" + job,
                              dir.path());
  const std::string up = prometheus.queryUntil("up", [](const std::string& out) {
    return has(out, "job=\"ombrix\"} => 1 @") && has(out, "job=\"wrong\"} => 0 @");
  });
  EXPECT_TRUE(has(up, "up{instance=\"127.0.0.1:" + exporter->port() + "\", job=\"ombrix\"} => 1 @"))
      << up << prometheus.process().stderrText();
  EXPECT_TRUE(has(up, "up{instance=\"127.0.0.1:" + exporter->port() + "\", job=\"wrong\"} => 0 @")) << up;
  const std::string scraped = prometheus.queryUntil(
      "ombrix_up", [](const std::string& out) { return has(out, "job=\"ombrix\"} => 0 @"); });
  EXPECT_TRUE(has(scraped, "ombrix_up{agent=\"127.0.0.1:")) << scraped;
  EXPECT_FALSE(has(scraped, "job=\"wrong\"")) << scraped;
}

// With client_ca_file, a client shows a certificate of that CA or is
// answered 403.
TEST(ExporterHttp, AsksForAClientCertificateOfItsClientCa) {
  TempRoot dir;
  TlsKeys keys;
  ASSERT_TRUE(makeTlsKeys(dir.path() / "tls", "pw", "exporter", keys));
  // A client certificate of the same CA, and one of no CA.
  Process openssl({"/bin/sh", "-c",
                   "cd '" + (dir.path() / "tls").string() + "' && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client "
                   "&& openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem "
                   "-days 2 && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
                   "-subj /CN=self"},
                  childEnvironment({}), dir.path());
  ASSERT_EQ(openssl.wait(60s), 0) << openssl.stderrText();
  writeFile(dir.path() / "web.yml", "tls_server_config:\n  cert_file: tls/server.pem\n  key_file: tls/server.key\n"
                                    "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: tls/ca.pem\n");
  const auto exporter =
      downAgentExporter({"--scrape-timeout", "1", "--web.config.file", (dir.path() / "web.yml").string()}, dir.path());
  const std::string url = "https://127.0.0.1:" + exporter->port() + "/metrics";
  const std::string tls = (dir.path() / "tls").string();
  const CurlAnswer signed_ = curl({"--cacert", keys.caPem.string(), "--cert", tls + "/client.pem", "--key",
                                   tls + "/client.key"},
                                  url, dir.path());
  EXPECT_EQ(signed_.status, 200);
  EXPECT_TRUE(has(signed_.body, "# TYPE ombrix_up gauge\n")) << signed_.body;
  const CurlAnswer self = curl({"--cacert", keys.caPem.string(), "--cert", tls + "/self.pem", "--key",
                                tls + "/self.key"},
                               url, dir.path());
  EXPECT_EQ(self.status, 403);
  const CurlAnswer none = curl({"--cacert", keys.caPem.string()}, url, dir.path());
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.body, "a client certificate is needed\n");
}

// Clients that hold connections to the exporter, each from its own source
// address, in one of three ways, and connect again as soon as the exporter
// closes theirs. One thread drives them all.
class Crowd {
 public:
  enum class Manner { kTrickle, kNoRead, kOversized };
  struct Member {
    std::string source;
    Manner manner;
  };

  Crowd(const std::string& port, std::vector<Member> members) : port_(port), members_(members.size()) {
    for (std::size_t i = 0; i < members.size(); ++i) members_[i].member = std::move(members[i]);
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Members of the manner that connected at least once, and that the
  // exporter closed at least once.
  std::size_t connected(Manner m) const { return count(m, &State::connects); }
  std::size_t closed(Manner m) const { return count(m, &State::closes); }
  std::size_t size(Manner m) const {
    return static_cast<std::size_t>(std::count_if(members_.begin(), members_.end(),
                                                  [&](const State& s) { return s.member.manner == m; }));
  }
  std::uint64_t closes() const {
    std::uint64_t n = 0;
    for (const State& s : members_) n += s.closes;
    return n;
  }
  // The first answer line each oversized request got (empty: none).
  std::vector<std::string> oversizedAnswers() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const State& s : members_) {
      if (s.member.manner == Manner::kOversized) out.push_back(s.answer);
    }
    return out;
  }

 private:
  struct State {
    Member member;
    std::unique_ptr<RawConnection> connection;
    std::atomic<std::uint64_t> connects = 0;
    std::atomic<std::uint64_t> closes = 0;
    std::string answer;
  };

  std::size_t count(Manner m, std::atomic<std::uint64_t> State::*field) const {
    return static_cast<std::size_t>(std::count_if(members_.begin(), members_.end(), [&](const State& s) {
      return s.member.manner == m && (s.*field).load() > 0;
    }));
  }

  void closedByExporter(State& s) {
    if (s.member.manner == Manner::kOversized) {
      std::array<char, 64> line{};
      const ssize_t n = ::recv(s.connection->fd, line.data(), line.size() - 1, MSG_DONTWAIT);
      const std::lock_guard lock(mutex_);
      if (n > 0 && s.answer.empty()) s.answer = std::string(line.data(), static_cast<std::size_t>(n)).substr(0, 12);
    }
    s.connection.reset();
    ++s.closes;
  }

  void run() {
    const std::string oversized = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n";
    std::vector<pollfd> polled;
    std::vector<State*> owners;
    while (!stop_) {
      polled.clear();
      owners.clear();
      for (State& s : members_) {
        if (!s.connection) {
          s.connection = std::make_unique<RawConnection>(port_, s.member.source.c_str());
          if (s.connection->fd < 0) {
            s.connection.reset();
            continue;
          }
          ++s.connects;
          const std::string first = s.member.manner == Manner::kTrickle  ? "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "
                                    : s.member.manner == Manner::kNoRead ? "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                                                                         : oversized;
          if (s.connection->sendAll(first.data(), first.size()) != 0) {
            closedByExporter(s);
            continue;
          }
          // Reads nothing: what the exporter answers stays in a small buffer.
          const int small = 4096;
          ::setsockopt(s.connection->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        polled.push_back({s.connection->fd, POLLRDHUP, 0});
        owners.push_back(&s);
      }
      ::poll(polled.data(), polled.size(), 200);
      for (std::size_t i = 0; i < polled.size(); ++i) {
        State& s = *owners[i];
        const char byte = 'a';
        if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
            (s.member.manner == Manner::kTrickle && ::send(s.connection->fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)) {
          closedByExporter(s);
        }
      }
    }
  }

  std::string port_;
  std::vector<State> members_;
  mutable std::mutex mutex_;  // guards the answers
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A figure of /proc/PID/status ("Threads", "VmRSS"), 0 when not found.
long processStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// 300 clients that send a header byte now and then, 100 that send a whole
// request and read nothing, 10 with oversized headers, each from its own
// address, and 20 more trickling from one address: real scrapes from yet
// another address are all served, every held connection is closed at its
// deadline (or refused, past the bound of its address), and the exporter's
// threads stay few.
TEST(ExporterHttp, ServesScrapesWhileHundredsOfClientsTrickleReadNothingOrSendTooMuch) {
  raiseOwnDescriptorLimit();
  {
    const char* maxConnections = "512";
    TempRoot dir;
    const auto exporter = downAgentExporter({"--scrape-timeout", "1", "--web.request-timeout", "2",
                                             "--web.max-connections", maxConnections,
                                             "--web.max-connections-per-address", "8"},
                                            dir.path());
    using Manner = Crowd::Manner;
    std::vector<Crowd::Member> members;
    for (int i = 0; i < 300; ++i) members.push_back({loopbackSource(i), Manner::kTrickle});
    for (int i = 300; i < 400; ++i) members.push_back({loopbackSource(i), Manner::kNoRead});
    for (int i = 400; i < 410; ++i) members.push_back({loopbackSource(i), Manner::kOversized});
    for (int i = 0; i < 20; ++i) members.push_back({"127.2.0.1", Manner::kTrickle});
    Crowd crowd(exporter->port(), members);
    ASSERT_TRUE(waitUntil([&] { return crowd.connected(Manner::kTrickle) == 320 && crowd.connected(Manner::kNoRead) == 100; },
                          60s));

    int served = 0;
    long threads = 0;
    long rss = 0;
    for (int i = 0; i < 10; ++i) {
      std::string body;
      if (exporter->get("/metrics", body, 10) == 200 && has(body, "ombrix_up{")) ++served;
      threads = std::max(threads, processStatus(exporter->process().pid(), "Threads"));
      rss = std::max(rss, processStatus(exporter->process().pid(), "VmRSS"));
    }
    EXPECT_EQ(served, 10);
    // Four server threads, 16 workers, the deadline's, the main thread and
    // the sanitizer's own: not one per client.
    EXPECT_LE(threads, 32);
    // Some tens of megabytes under the sanitizer, whatever the crowd.
    EXPECT_LT(rss, 300 * 1024);
    EXPECT_TRUE(waitUntil([&] {
      return crowd.closed(Manner::kTrickle) == 320 && crowd.closed(Manner::kNoRead) == 100 &&
             crowd.closed(Manner::kOversized) == 10;
    }, 60s))
        << crowd.closed(Manner::kTrickle) << " trickling and " << crowd.closed(Manner::kNoRead)
        << " not reading were closed";
    for (const std::string& answer : crowd.oversizedAnswers()) EXPECT_EQ(answer.substr(0, 10), "HTTP/1.1 4") << answer;
    std::printf("%s connections allowed: %d of 10 scrapes served, %zu clients held on, %llu connections closed, "
                "%ld threads, %ld kB resident\n",
                maxConnections, served, members.size(), static_cast<unsigned long long>(crowd.closes()), threads, rss);
  }
}

// SIGTERM ends the exporter at once, also while a scrape is under way and
// its follower waits for an agent that never answers; meanwhile the landing
// page is answered.
TEST(ExporterHttp, StopsAtOnceInTheMiddleOfAScrape) {
  TempRoot dir;
  LoopbackListener silent;
  const auto exporter = downAgentExporter({"--scrape-timeout", "60"}, dir.path(), silent.port());
  Process scrape = exporter->request("/metrics", 90);
  // The scrape is under way once the exporter's connection waits at the
  // agent's door.
  ASSERT_TRUE(waitUntil(
      [&] {
        pollfd p{silent.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      },
      30s));
  std::string body;
  EXPECT_EQ(exporter->get("/", body, 10), 200);
  exporter->process().signal(SIGTERM);
  // The scrape would hold it 60 s.
  EXPECT_EQ(exporter->process().wait(15s), 0) << exporter->process().stderrText();
  EXPECT_TRUE(has(exporter->process().stdoutText(), "morvek-exporter: stopped by signal 15\n"));
  scrape.wait(30s);
}

}  // namespace
}  // namespace ombrix::test
