/*
 * Keeps a system-level agent's partition list fresh on a background thread, turns it into service
 * discovery JSON, and answers probes of single partitions. A refresh fetches the list without
 * holding the mutex, swaps it in under the mutex, then closes followers whose partition left or
 * changed. A probe copies its target out of the list, takes that partition's slot and reuses or
 * makes the follower there. The mutex guards the list and the stop flag, while each slot's own
 * lock guards its follower.
 */
#include "client/exporter_partitions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

namespace ombrix::exporter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr MetricInfo kListed{"ombrix_exporter_partitions", "Partitions in the system-level agent's list."};
constexpr MetricInfo kListAge{"ombrix_exporter_list_age_seconds",
                              "Time since the partition list was last had from the system-level agent."};

// What a probe needs of Prometheus's time-out: a margin for its answer to
// reach Prometheus, at most half of it.
constexpr int kAnswerMarginMs = 500;

// OPENSSL_cleanse is used because a plain memset of memory about to be freed may be optimised
// away.
void wipeKeys(client::LparList& list) {
  for (client::LparEntry& e : list.partitions) OPENSSL_cleanse(e.key.data(), e.key.size());
}

// Whether a session made for `a` may serve `b`: the same agent and key.
bool sameAgent(const AgentTarget& a, const AgentTarget& b) {
  // The other TLS settings and the client type are not compared: partitionAgentTarget takes them
  // from via_ or a constant, so they are equal for every target of one directory.
  return a.name == b.name && a.host == b.host && a.port == b.port && a.tls.serverName == b.tls.serverName &&
         a.key == b.key;
}

}  // namespace

bool partitionTargetParse(std::string_view text, std::uint32_t& id) {
  // One spelling per partition: "0" passes, "07" does not. Four characters at most also means the
  // value cannot overflow.
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text.front() == '0')) return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so "12a" leaves end short of the text and is refused.
  // The upper bound is also the length of slots_, which probe indexes by id.
  if (ec != std::errc{} || end != text.data() + text.size() || value >= kLparListSlots) return false;
  id = value;
  return true;
}

std::string partitionTargetGroups(const client::LparList& list) {
  nlohmann::json groups = nlohmann::json::array();
  for (const client::LparEntry& e : list.partitions) {
    const std::string id = std::to_string(e.partitionId);
    groups.push_back({{"targets", nlohmann::json::array({id})},
                      {"labels",
                       {{"__meta_ombrix_partition_id", id},
                        {"__meta_ombrix_host", e.hostName},
                        {"__meta_ombrix_address", e.address},
                        {"__meta_ombrix_login", client::loginMethodName(e.authentication)}}}});
  }
  // The agents' texts are bytes of no declared encoding: a byte that is
  // not UTF-8 becomes U+FFFD, and the document stays valid.
  return groups.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

AgentTarget partitionAgentTarget(const client::LparEntry& entry, const ViaTarget& via) {
  AgentTarget t;
  t.name = entry.hostName;
  t.host = entry.address.empty() ? entry.hostName : entry.address;
  t.port = via.partitionPort;
  t.tls = via.system.tls;
  t.tls.serverName = entry.hostName;
  if (entry.authentication == kLparAuthSystem) {
    std::copy(entry.key.begin(), entry.key.end(), t.key.bytes.begin());
    t.key.given = true;
  }
  // A key logon is a partition client's.
  t.clientType = kClientPartition;
  return t;
}

int probeTimeoutMs(const char* prometheusTimeout, int configuredMs) {
  if (prometheusTimeout == nullptr) return configuredMs;
  char* end = nullptr;
  const double seconds = std::strtod(prometheusTimeout, &end);
  // Written as a negated range so that NaN, which fails every comparison, falls back to the
  // configured time-out too.
  if (end == prometheusTimeout || *end != '\0' || !(seconds > 0 && seconds <= 3600)) return configuredMs;
  const int ms = static_cast<int>(seconds * 1000);
  // "10" gives max(9500, 5000) = 9500 ms and "0.5" gives max(0, 250) = 250 ms; the configured
  // time-out still caps both.
  return std::min(configuredMs, std::max(ms - kAnswerMarginMs, ms / 2));
}

PartitionDirectory::PartitionDirectory(ViaTarget via, int timeoutMs)
    : via_(std::move(via)), timeoutMs_(timeoutMs), slots_(std::make_unique<Slot[]>(kLparListSlots)) {
  system_.target = via_.system;
  // Started last, since the thread uses the slots and the list at once. Refreshing at half the
  // maximum age leaves the other half for a slow refresh.
  refresher_ = std::thread([this] { refreshEvery(via_.listMaxAge / 2); });
}

PartitionDirectory::~PartitionDirectory() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined after the mutex is released, because the thread needs it to see stopping_, and before
  // the wipe, because a running refresh may still replace list_.
  refresher_.join();
  wipeKeys(list_);
}

void PartitionDirectory::refreshEvery(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The request to the agent runs unlocked, so probes and discovery go on with the old list
    // meanwhile.
    lock.unlock();
    std::string error;
    exporterReport(system_, refresh(error) == 0 ? "" : error);
    lock.lock();
    wake_.wait_for(lock, period, [this] { return stopping_; });
  }
}

int PartitionDirectory::refresh(std::string& error) {
  client::LparList list;
  const int code =
      exporterSession(system_, Clock::now() + std::chrono::milliseconds(timeoutMs_), error, [&] {
        std::int32_t rc = 0;
        if (const int asked = client::queryLparList(system_.connection, rc, list, error); asked != 0) return asked;
        if (rc != 0) {
          error = "the partition list was refused (rc " + std::to_string(rc) + ")";
          return -1;
        }
        return 0;
      });
  if (code == 0) {
    const std::lock_guard lock(mutex_);
    std::swap(list_, list);
    listed_ = true;
    listedAt_ = Clock::now();
  }
  // After a success this holds the previous list, after a failure whatever was decoded; either way
  // its keys are wiped before it is freed. A failure leaves list_ and listedAt_ as they were.
  wipeKeys(list);
  if (code == 0) closeUnlisted();
  return code;
}

void PartitionDirectory::closeUnlisted() {
  for (std::uint32_t id = 0; id < kLparListSlots; ++id) {
    Slot& slot = slots_[id];
    // A slot in use is looked at again by the next refresh.
    std::unique_lock busy(slot.busy, std::try_to_lock);
    if (!busy.owns_lock() || !slot.follower) continue;
    std::optional<AgentTarget> listed;
    {
      // Taken while the slot is held. probe releases mutex_ before it waits for a slot, and that
      // order keeps the two from deadlocking.
      const std::lock_guard lock(mutex_);
      if (const client::LparEntry* e = client::findLpar(list_, id)) listed = partitionAgentTarget(*e, via_);
    }
    if (!listed || !sameAgent(*listed, slot.follower->target())) slot.follower.reset();
  }
}

bool PartitionDirectory::targetGroups(std::string& json) {
  const std::lock_guard lock(mutex_);
  if (!listed_ || Clock::now() - listedAt_ > via_.listMaxAge) return false;
  json = partitionTargetGroups(list_);
  return true;
}

void PartitionDirectory::addListMetrics(Exposition& out) {
  const std::lock_guard lock(mutex_);
  if (!listed_) return;
  expositionAdd(out, kListed, "", static_cast<double>(list_.partitions.size()));
  expositionAdd(out, kListAge, "", std::chrono::duration<double>(Clock::now() - listedAt_).count());
}

void PartitionDirectory::probe(std::uint32_t id, int timeoutMs, Exposition& out) {
  const auto began = Clock::now();
  const auto deadline = began + std::chrono::milliseconds(timeoutMs);
  std::optional<AgentTarget> target;
  {
    // The list's age is not checked here, unlike in targetGroups: a probe goes on with the last
    // list had.
    const std::lock_guard lock(mutex_);
    if (const client::LparEntry* e = client::findLpar(list_, id)) target = partitionAgentTarget(*e, via_);
  }
  if (!target) {
    expositionAdd(out, kUp, label("agent", std::to_string(id)), 0);
    return;
  }
  Slot& slot = slots_[id];
  std::unique_lock busy(slot.busy, std::defer_lock);
  // Waiting for another probe of the same partition counts against this probe's deadline.
  if (!busy.try_lock_until(deadline)) {
    expositionAdd(out, kUp, label("agent", target->name), 0);
    return;
  }
  if (!target->key.given) {
    slot.follower.reset();
    slot.unkeyed.target = *target;
    exporterReport(slot.unkeyed, "partition " + std::to_string(id) + " takes password logins, not keys");
    expositionAdd(out, kUp, label("agent", target->name), 0);
    return;
  }
  slot.unkeyed.problem.clear();
  if (!slot.follower || !sameAgent(slot.follower->target(), *target)) {
    // The old follower is destroyed before its successor is built, so a slot never has two at
    // once.
    slot.follower.reset();
    // The follower outlives this probe, so it gets the configured time-out, not this probe's
    // shorter one.
    slot.follower = std::make_unique<AgentFollower>(std::move(*target), timeoutMs_);
  }
  slot.follower->waitPoll(began, deadline);
  slot.follower->collect(out);
}

}  // namespace ombrix::exporter
