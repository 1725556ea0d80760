// morvek-exporter as the tests start it, HTTP requests to it with curl,
// and a real Prometheus server that scrapes it, answering promtool's
// queries. Both listen on loopback and stop with the test.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/service_harness.h"

namespace ombrix::test {

class ExporterProcess {
 public:
  // Starts the exporter on a free loopback port with the options (the
  // password of the demo user in its environment); prefix runs it through
  // another program (ip netns exec NAME).
  ExporterProcess(const std::vector<std::string>& options, const std::filesystem::path& dir,
                  const std::vector<std::string>& prefix = {})
      : dir_(dir), prefix_(prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program("morvek-exporter"));
    argv.insert(argv.end(), {"--web.listen-address", "127.0.0.1:0"});
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Process>(argv, childEnvironment({{"OMBRIX_PASSWORD", kDemoPassword}}), dir);
    const std::regex serving(" on https?://127.0.0.1:([0-9]+)/");
    std::smatch m;
    std::string out;
    waitUntil(
        [&] {
          out = process_->stdoutText();
          return std::regex_search(out, m, serving);
        },
        20s);
    if (!m.empty()) port_ = m[1].str();
  }
  Process& process() { return *process_; }
  const std::string& port() const { return port_; }

  // A GET of the path: the HTTP status (0 when there was no answer within
  // maxSeconds) and the body.
  int get(const std::string& path, std::string& body, int maxSeconds = 30) const {
    Process curl = request(path, maxSeconds);
    curl.wait(std::chrono::seconds(maxSeconds + 30));
    return status(curl, body);
  }
  // A GET that runs while the test goes on; status() reads its answer.
  Process request(const std::string& path, int maxSeconds = 30) const {
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {OMBRIX_CURL, "-sS", "--max-time", std::to_string(maxSeconds), "-w", "\n%{http_code}",
                             "http://127.0.0.1:" + port_ + path});
    return Process(argv, childEnvironment({}), dir_);
  }
  static int status(const Process& curl, std::string& body) {
    const std::string out = curl.stdoutText();
    const auto end = out.rfind('\n');
    body = end == std::string::npos ? "" : out.substr(0, end);
    return end == std::string::npos ? 0 : std::atoi(out.c_str() + end + 1);
  }
  // GETs the path until its body holds every one of `expected`; the last
  // body.
  std::string getUntil(const std::string& path, const std::vector<std::string>& expected) const {
    std::string body;
    waitUntil(
        [&] {
          get(path, body);
          return std::all_of(expected.begin(), expected.end(),
                             [&](const std::string& e) { return body.find(e) != std::string::npos; });
        },
        30s);
    return body;
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> prefix_;
  std::unique_ptr<Process> process_;
  std::string port_;
};

// promtool with the arguments: its exit status and all it wrote.
inline int promtool(const std::vector<std::string>& args, const std::filesystem::path& dir, std::string& out,
                    const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(OMBRIX_PROMTOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, childEnvironment({}), dir);
  const auto status = p.wait(60s);
  out = p.stdoutText() + p.stderrText();
  return status.value_or(-1);
}

class PrometheusServer {
 public:
  // A server of the configuration (YAML) with its data in dir, on a free
  // loopback port; prefix as for the exporter.
  PrometheusServer(const std::string& config, const std::filesystem::path& dir,
                   const std::vector<std::string>& prefix = {})
      : dir_(dir), prefix_(prefix), url_("http://127.0.0.1:" + freePort()) {
    writeFile(dir / "prometheus.yml", config);
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {OMBRIX_PROMETHEUS, "--config.file=" + (dir / "prometheus.yml").string(),
                             "--storage.tsdb.path=" + (dir / "tsdb").string(),
                             "--web.listen-address=" + url_.substr(7), "--log.level=warn"});
    process_ = std::make_unique<Process>(argv, childEnvironment({}), dir);
  }
  ~PrometheusServer() {
    process_->signal(SIGTERM);
    process_->wait(60s);
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;
  Process& process() { return *process_; }

  // Asks the instant query until `holds` says yes for its answer; the
  // last answer.
  std::string queryUntil(const std::string& query, const std::function<bool(const std::string&)>& holds,
                         std::chrono::milliseconds timeout = 60s) const {
    std::string out;
    waitUntil([&] { return promtool({"query", "instant", url_, query}, dir_, out, prefix_) == 0 && holds(out); },
              timeout);
    return out;
  }
  // An instant query at a time (seconds since the epoch; 0: now) through
  // the HTTP API: its result, or null when there was no answer.
  nlohmann::json query(const std::string& query, double time = 0) const {
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {OMBRIX_CURL, "-sS", "--max-time", "30", "--data-urlencode", "query=" + query});
    if (time != 0) argv.insert(argv.end(), {"--data-urlencode", "time=" + std::to_string(time)});
    argv.push_back(url_ + "/api/v1/query");
    Process curl(argv, childEnvironment({}), dir_);
    curl.wait(60s);
    const auto answer = nlohmann::json::parse(curl.stdoutText(), nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return nullptr;
    return answer["data"]["result"];
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> prefix_;
  std::string url_;
  std::unique_ptr<Process> process_;
};

}  // namespace ombrix::test
