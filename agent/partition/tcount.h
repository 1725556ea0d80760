// The counter-group sampler (command 203) and the addition of groups by
// clients (command 207).
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/pd/pd_tcount.h"
#include "agent/samplers/sampler.h"
#include "agent/service/morvek_io.h"
#include "protocol/partition_records.h"

namespace ombrix {

extern const SampleKind kTcountKind;

// The agent's one counter-group object, or null; guarded against deletion
// by tcount_access_lock while a session adds groups to it.
extern PD_TCOUNT* pdTcount;
extern pthread_mutex_t tcount_access_lock;
// The last reading found the counters in use; guarded with g_tcount by
// tcount_lock.
extern std::uint32_t g_tcount_unavailable;

inline constexpr std::uint32_t kCountersInUsePauseMicros = 5000000;

// How a sampling period is spent: counting (the whole reading), then
// resting; microseconds.
struct TcountTiming {
  std::uint32_t counting;
  std::uint32_t rest;
};
TcountTiming tcountTiming(std::uint32_t periodSeconds);

// The record from the object's snapshot (the caller holds the object's
// lock): its groups, as many as the record holds, and their counts.
PassOutcome tcountCompute(const PD_TCOUNT& object, P_TCOUNT& work);

// The group names of a command 207 request record (P_SETGROUPS, cut to
// its length word) as the object takes them; false, with nothing read past
// the record, when it counts more names than it carries or a name has no
// NUL within its field.
bool setGroupsNames(std::span<const unsigned char> request, std::vector<std::array<char, kTcountGroupNameSize>>& names);

void dump_tcount(const P_TCOUNT& record);

// Creates the object when its thread starts (it reads the group file; no
// command runs). A reading lasts its counting time and the rest follows it;
// counters in use make it try again 5 seconds later, any other failure ends
// it, leaving the last sample in the store.
class TcountSampler : public Sampler {
 public:
  static constexpr const SampleKind& kKind = kTcountKind;
  TcountSampler();
  ~TcountSampler() override;

  void pause() override;
  bool running() const override { return running_; }

 protected:
  Reading read() override;
  // Every reading is published, the first one too.
  PassOutcome first(std::byte* work) override { return compute(work); }
  PassOutcome compute(std::byte* work) override;
  void stamp(std::byte* work) override;
  void publish(const std::byte* work) override;

 private:
  bool running_ = false;
  std::uint64_t result_ = 0;  // of the last reading
  bool unavailable_ = false;
  std::uint32_t restMicros_ = 0;
  std::uint32_t pauseMicros_ = 0;  // before the next reading
};

void* thread_tcount(void* argument);
void part_tcount(const MorvekSocket& s, std::uint32_t tag);
void part_setgroups(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
