// morvek-exporter over a whole machine: the partitions that a system-level
// agent lists (command 29) as Prometheus HTTP service discovery targets,
// and the probe of one partition at a time, logged in there with the key
// from the list (the multi-target exporter pattern). The keys stay in the
// exporter's memory: never in an answer, a label or a message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client/decode_registry.h"
#include "client/exporter_agents.h"

namespace ombrix::exporter {

// The system-level agent and how the partitions it lists are reached.
struct ViaTarget {
  AgentTarget system;         // a password login: its list needs one
  std::string partitionPort;  // the port of every partition agent
  std::chrono::milliseconds listMaxAge{30000};
};

// A probe's target: a partition id in decimal, 0 to 1023, with no sign,
// blank or leading zero; false for anything else.
bool partitionTargetParse(std::string_view text, std::uint32_t& id);

// Prometheus HTTP service discovery: one target group per listed
// partition, its target the partition id, labelled
// __meta_ombrix_partition_id, __meta_ombrix_host (the listed host name),
// __meta_ombrix_address and __meta_ombrix_login ("key" or "password").
std::string partitionTargetGroups(const client::LparList& list);

// The agent of a listed partition: at its listed address (its host name
// where it has none) on the partitions' port, with TLS as towards the
// system-level agent and the host name as the certificate's, logged in
// with the listed key as a partition client. The agent label is the host
// name.
AgentTarget partitionAgentTarget(const client::LparEntry& entry, const ViaTarget& via);

// A probe's time-out: the configured one, or less when Prometheus says
// (X-Prometheus-Scrape-Timeout-Seconds) that it gives up sooner, so that
// a partition that does not answer is still ombrix_up 0 in its time.
int probeTimeoutMs(const char* prometheusTimeout, int configuredMs);

// The list, kept no older than its maximum age by a thread of its own, and
// a follower per probed partition, kept between probes: its counters go on
// from one probe to the next.
class PartitionDirectory {
 public:
  PartitionDirectory(ViaTarget via, int timeoutMs);
  ~PartitionDirectory();
  PartitionDirectory(const PartitionDirectory&) = delete;
  PartitionDirectory& operator=(const PartitionDirectory&) = delete;

  // The target groups of the list; false while there is no list younger
  // than its maximum age.
  bool targetGroups(std::string& json);
  // One probe of a partition, in at most timeoutMs: its metrics once its
  // follower has polled it since the probe began (ombrix_up 0 when it does
  // not answer); ombrix_up 0 and no other metric when it is not listed or
  // takes no key.
  void probe(std::uint32_t id, int timeoutMs, Exposition& out);
  // The exporter's own figures of the list.
  void addListMetrics(Exposition& out);

 private:
  struct Slot {
    std::timed_mutex busy;  // one probe of the partition at a time
    std::unique_ptr<AgentFollower> follower;
    AgentSession unkeyed;  // a partition without key logons: its report alone
  };

  void refreshEvery(std::chrono::milliseconds period);
  int refresh(std::string& error);
  // Closes the sessions of partitions that left the list or changed.
  void closeUnlisted();

  ViaTarget via_;
  int timeoutMs_;
  AgentSession system_;  // the refresh thread's alone
  std::string problem_;  // why the list was last not had, reported once

  std::mutex mutex_;  // guards what follows
  client::LparList list_;
  bool listed_ = false;
  std::chrono::steady_clock::time_point listedAt_;
  bool stopping_ = false;
  std::condition_variable wake_;

  std::unique_ptr<Slot[]> slots_;
  std::thread refresher_;
};

}  // namespace ombrix::exporter
