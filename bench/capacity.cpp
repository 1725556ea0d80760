// What one system-level agent holds, by hand (never by the tests): the
// agent under the simulator and pam_wrapper as the tests start it, on
// loopback.
//
//   bench_capacity [--registrations 1024] [--clients 500]
//
// 1. The deepest stack of a session thread: one session asks for every
//    system-wide command on the large machine, and the resident pages of
//    the session threads' stacks are read from /proc/PID/smaps.
// 2. Registrations (command 27) held, one per partition id, each from its
//    own loopback address; then logged-in clients held beside them. The
//    agent's resident memory and threads before and after each, and the
//    resident memory per held registration.
// 3. The time a login takes (99th percentile of 200) while they are held,
//    and again while a peer at 127.0.0.2 holds 2,000 connections that
//    never log in.
// 4. Command 29's round trip with every registration listed (median and
//    99th percentile of 200).
// 5. The agent killed (SIGKILL) and started again in the same root: the
//    registrations come back as partition agents bring them, 30 s after the
//    loss and every 30 s until taken, each from its own address again (one
//    after another, from this process). The time from the restart until
//    all are back.
// Ends with status 0 when everyone was served, 1 otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/dispatch/session.h"
#include "bench/agent_load.h"
#include "client/decode_registry.h"
#include "tests/integration/raw_connection.h"
#include "tests/integration/service_harness.h"

using namespace ombrix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The resident KiB of the biggest session thread stack: in smaps, a
// writable anonymous mapping of a session stack's size right above its
// guard page (4 KiB, no access).
long deepestSessionStackKiB(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  const unsigned long stackBytes = kSessionStackSize;
  constexpr unsigned long kGuard = 4096;
  long deepest = 0;
  unsigned long guardEnd = 0;
  bool inStack = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    unsigned long offset = 0;
    unsigned long inode = 0;
    char device[16] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu", &start, &end, perms, &offset, device, &inode) == 6) {
      const bool anonymous = inode == 0 && line.find('/') == std::string::npos && line.find('[') == std::string::npos;
      inStack = anonymous && std::string_view(perms) == "rw-p" && start == guardEnd && end - start == stackBytes;
      guardEnd = anonymous && std::string_view(perms) == "---p" && end - start == kGuard ? end : 0;
    } else if (inStack && line.rfind("Rss:", 0) == 0) {
      deepest = std::max(deepest, std::strtol(line.c_str() + 4, nullptr, 10));
    }
  }
  return deepest;
}

// Milliseconds of one connect and login from 127.0.0.1; -1 when it failed.
double loginMs(const std::string& port) {
  const auto start = Clock::now();
  std::string error;
  const auto c = bench::openSession("127.0.0.1", port, true, error);
  if (!c) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The 99th percentile of 200 logins, or -1 when one failed.
double loginP99(const std::string& port) {
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const double ms = loginMs(port);
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() * 99 / 100];
}

constexpr int kRoundTrips = 200;
constexpr auto kRegisterRetry = 30s;  // a partition agent's wait between registration attempts

struct ListTimes {
  std::size_t entries = 0;  // 0 when a request failed
  std::size_t bytes = 0;
  double medianMs = 0;
  double p99Ms = 0;
};

// Command 29's round trip, kRoundTrips times on one logged-in session.
ListTimes lparListTimes(client::Connection& c) {
  ListTimes t;
  std::vector<double> times;
  std::vector<unsigned char> record;
  for (int i = 0; i < kRoundTrips; ++i) {
    std::int32_t rc = 1;
    const auto start = Clock::now();
    if (c.requestRecord(kCmdSysLparList, rc, record) != 0 || rc != 0) return t;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  client::LparList list;
  std::string error;
  if (client::decodeLparList(record, list, error) != 0) return t;
  std::sort(times.begin(), times.end());
  t.entries = list.partitions.size();
  t.bytes = record.size();
  t.medianMs = times[times.size() / 2];
  t.p99Ms = times[times.size() * 99 / 100];
  return t;
}

long option(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (name == argv[i]) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int registrations = static_cast<int>(option(argc, argv, "--registrations", kMaxRegistered));
  const int clients = static_cast<int>(option(argc, argv, "--clients", 500));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  test::raiseOwnDescriptorLimit();
  test::ServiceAgent agent("Listen 127.0.0.1 %PORT%\n", {},
                           {{"OMBRIX_SIM_MACHINE", test::Agent::machine("marloplus-large")}});
  if (!agent.serving()) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  const pid_t pid = agent.agent().process().pid();
  const std::string& port = agent.port();
  bool served = true;

  {
    std::string error;
    auto c = bench::openSession("127.0.0.1", port, true, error);
    if (!c) {
      std::fprintf(stderr, "login: %s\n", error.c_str());
      return 1;
    }
    for (const std::uint32_t command : {kCmdSysInfo, kCmdSysHpmc0, kCmdSysDpurr, kCmdSysBuz, kCmdSysEcapp,
                                        kCmdSysLparList, kCmdSysHvMem, kCmdSysVirtProcInfo, kCmdSysPartMetrics}) {
      std::vector<unsigned char> record;
      bench::awaitSample(*c, command, record);
    }
    std::printf("Deepest session thread stack: %ld KiB resident of %zu KiB\n", deepestSessionStackKiB(pid),
                kSessionStackSize / 1024);
  }

  // The agent lists its own partition: every other id up to the count is
  // registered.
  client::AgentInfo info;
  client::LparList own;
  {
    std::string error;
    std::int32_t rc = 1;
    auto c = bench::openSession("127.0.0.1", port, true, error);
    if (!c || client::queryAgentInfo(*c, 0, rc, info, error) != 0 || client::queryLparList(*c, rc, own, error) != 0) {
      return 1;
    }
  }
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 0; id < static_cast<std::uint32_t>(registrations); ++id) {
    if (client::findLpar(own, id) == nullptr) ids.push_back(id);
  }
  const auto registerOne = [&](std::uint32_t id) {
    auto c = std::make_unique<test::RawConnection>(port, test::loopbackSource(static_cast<int>(id)).c_str());
    const S_LPARREG record = test::partitionRecord(id, info);
    return c->exchange(kCmdSysRegister, &record, sizeof record).rc.load() == 0 ? std::move(c) : nullptr;
  };
  std::this_thread::sleep_for(500ms);
  const bench::Resources start = bench::resourcesOf(pid);
  std::vector<std::unique_ptr<test::RawConnection>> held;
  const auto registering = Clock::now();
  for (const std::uint32_t id : ids) {
    held.push_back(registerOne(id));
    if (!held.back()) {
      std::printf("registration %u refused\n", id);
      served = false;
      held.pop_back();
    }
  }
  const double registerSeconds = std::chrono::duration<double>(Clock::now() - registering).count();
  std::this_thread::sleep_for(500ms);
  const bench::Resources registered = bench::resourcesOf(pid);
  std::printf("%zu registrations held (and the agent's own entry) in %.2f s: RSS %ld -> %ld KiB (%.1f KiB each), "
              "threads %d -> %d\n",
              held.size(), registerSeconds, start.residentKiB, registered.residentKiB,
              double(registered.residentKiB - start.residentKiB) / static_cast<double>(held.size()), start.threads,
              registered.threads);

  std::vector<std::unique_ptr<client::Connection>> loggedIn;
  for (int i = 0; i < clients; ++i) {
    std::string error;
    auto c = bench::openSession("127.0.0.1", port, true, error);
    if (!c) {
      std::printf("client %d: %s\n", i, error.c_str());
      served = false;
      break;
    }
    loggedIn.push_back(std::move(c));
  }
  std::this_thread::sleep_for(500ms);
  const bench::Resources all = bench::resourcesOf(pid);
  std::printf("%zu clients logged in beside them: RSS %ld KiB, threads %d, descriptors %d\n", loggedIn.size(),
              all.residentKiB, all.threads, all.descriptors);
  const double heldP99 = loginP99(port);
  std::printf("Login time while held: p99 %.1f ms\n", heldP99);

  std::vector<std::unique_ptr<test::RawConnection>> attack;
  for (int i = 0; i < 2000; ++i) attack.push_back(std::make_unique<test::RawConnection>(port, "127.0.0.2"));
  const double attackP99 = loginP99(port);
  std::printf("Login time with 2,000 pre-login connections from 127.0.0.2: p99 %.1f ms\n", attackP99);

  int answered = 0;
  for (const auto& r : held) answered += r->exchange(kCmdKeepalive).rc.load() == 0 ? 1 : 0;
  for (const auto& c : loggedIn) answered += c->keepalive() == 0 ? 1 : 0;
  std::printf("Keepalives answered: %d of %zu\n", answered, held.size() + loggedIn.size());
  served = served && heldP99 >= 0 && attackP99 >= 0 && answered == static_cast<int>(held.size() + loggedIn.size()) &&
           agent.logCount("Connection from 127.0.0.1 closed") == 0;
  attack.clear();

  std::string error;
  auto lister = bench::openSession("127.0.0.1", port, true, error);
  const ListTimes list = lister ? lparListTimes(*lister) : ListTimes{};
  std::printf("Command 29 with %zu entries (%zu bytes): median %.2f ms, p99 %.2f ms of %d\n", list.entries, list.bytes,
              list.medianMs, list.p99Ms, kRoundTrips);
  served = served && list.entries != 0;

  // Killed as by a crash and started again: the registrations come back as
  // partition agents bring them, each after its 30 s wait from the loss.
  const std::size_t starts = agent.logCount(test::ServiceAgent::kServingLine);
  agent.agent().process().signal(SIGKILL);
  agent.agent().process().wait(30s);
  const auto killed = Clock::now();
  loggedIn.clear();
  lister.reset();
  agent.restart();
  if (!test::waitUntil([&] { return agent.logCount(test::ServiceAgent::kServingLine) > starts; }, 60s)) {
    std::fprintf(stderr, "the agent did not start again\n");
    return 1;
  }
  const auto restarted = Clock::now();
  held.clear();
  std::vector<std::uint32_t> pending = ids;
  double burstSeconds = 0;
  for (int round = 1; !pending.empty() && round <= 10; ++round) {
    std::this_thread::sleep_until(killed + round * kRegisterRetry);
    const auto burst = Clock::now();
    std::vector<std::uint32_t> refused;
    for (const std::uint32_t id : pending) {
      held.push_back(registerOne(id));
      if (!held.back()) {
        held.pop_back();
        refused.push_back(id);
      }
    }
    burstSeconds += std::chrono::duration<double>(Clock::now() - burst).count();
    pending = std::move(refused);
  }
  const double backSeconds = std::chrono::duration<double>(Clock::now() - restarted).count();
  const bench::Resources back = bench::resourcesOf(agent.agent().process().pid());
  auto checker = bench::openSession("127.0.0.1", port, true, error);
  const std::size_t listed = checker ? lparListTimes(*checker).entries : 0;
  std::printf("After a SIGKILL and restart: %zu of %zu registered again %.1f s after the restart (their 30 s wait "
              "from the loss included; registering took %.2f s); %zu entries listed; RSS %ld KiB, threads %d\n",
              held.size(), ids.size(), backSeconds, burstSeconds, listed, back.residentKiB,
              back.threads);
  served = served && pending.empty() && listed == list.entries;
  agent.agent().process().signal(SIGTERM);
  agent.agent().process().wait(30s);
  return served ? 0 : 1;
}
