/*
 * Opens client sessions, waits for a first sample and reads a process's resource use from /proc
 * for the load tools. Failures come back as null, codes or -1, so the caller decides whether to go
 * on.
 */
#include "bench/agent_load.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/integration/service_harness.h"

namespace ombrix::bench {

namespace {

// Uses the error_code overloads, so a directory that is missing or vanishes during the walk gives
// -1 instead of an exception.
int entriesOf(const std::filesystem::path& dir) {
  std::error_code error;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return error ? -1 : n;
}

}  // namespace

std::unique_ptr<client::Connection> openSession(const std::string& host, const std::string& port, bool logIn,
                                                std::string& error, const client::TlsOptions& tls) {
  auto c = std::make_unique<client::Connection>();
  std::int32_t rc = 0;
  if (c->open(host, port, tls, 30000) != 0 || (logIn && c->login(test::kDemoUser, test::kDemoPassword, rc) != 0)) {
    error = c->error();
    return nullptr;
  }
  // Without logIn rc is still 0, so this test concerns logins only.
  if (rc != 0) {
    error = "logon rc " + std::to_string(rc);
    return nullptr;
  }
  return c;
}

int awaitSample(client::Connection& c, std::uint32_t command, std::vector<unsigned char>& record) {
  std::int32_t rc = kRcNoDataYet;
  // 200 tries with 100 ms pauses make the 20 s, request times not counted. Any nonzero rc is
  // retried, while a failed request returns at once.
  for (int tries = 0; tries < 200 && rc != 0; ++tries) {
    if (const int code = c.requestRecord(command, rc, record); code != 0) return code;
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return rc;
}

Resources resourcesOf(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  Resources r;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the 6 characters of "VmRSS:"; strtol skips the blanks and stops at
    // the unit.
    if (line.rfind("VmRSS:", 0) == 0) r.residentKiB = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  r.descriptors = entriesOf(proc / "fd");
  r.threads = entriesOf(proc / "task");
  return r;
}

}  // namespace ombrix::bench
