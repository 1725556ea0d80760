/*
 * Samples performance counter groups, answers requests for them and lets a client choose the
 * groups. TcountSampler owns the one polling object: read() keeps the result code, compute() turns
 * it into a filled or an empty record, and publish() stores that with the unavailable flag. Two
 * locks split the work: tcount_access_lock covers the life of pdTcount against part_setgroups(),
 * and tcount_lock covers the stored record and its flag.
 */
#include "agent/partition/tcount.h"

#include <algorithm>
#include <cstring>

#include "agent/core/run_state.h"
#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "agent/partition/partition_messages.h"
#include "agent/platform/micro_sleep.h"
#include "agent/samplers/sample_store.h"
#include "agent/service/morvek_tools.h"
#include "common/pd_msg.h"
#include "common/scoped_lock.h"
#include "protocol/wire_records.h"

namespace ombrix {

// Null until a TcountSampler has set its object up, and null again after its destructor. Setting,
// deleting and changing the groups are done under tcount_access_lock.
PD_TCOUNT* pdTcount = nullptr;
pthread_mutex_t tcount_access_lock = PTHREAD_MUTEX_INITIALIZER;
// Belongs to the record in g_tcount: both are written and read under tcount_lock, so that they
// describe the same pass.
std::uint32_t g_tcount_unavailable = 0;

namespace {

constexpr const char* kSource = "morvek";
constexpr std::uint32_t kMicros = 1000000;
// Periods from this long on count for a fixed time.
constexpr std::uint32_t kLongPeriodMicros = 6000000;
constexpr std::uint32_t kLongCountingMicros = 3000000;

std::uint32_t tcountAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<P_TCOUNT*>(copy);
  return countedAnswer(record, boundedCount(record.head.count.load(), kTcountMaxGroups));
}

}  // namespace

const SampleKind kTcountKind = {
    .threadName = "thread_tcount",
    .handlerName = "part_tcount",
    .command = kCmdPartTcount,
    .store = &g_tcount,
    .lock = &tcount_lock,
    .size = kTcountSize,
    .traceBit = kTraceTcount,
    .presence = Presence::kLpar,
    .capacity = kTcountMaxGroups,
    .droppedMessage = nullptr,
    .headerLabel = "part_tcount_response",
    .recordLabel = "parttcount",
    .answer = tcountAnswer,
    .dump = dumpRecord<P_TCOUNT, dump_tcount>,
};

// Splits a period into counting and resting. 2 seconds give 1000000 and 1000000 microseconds, 10
// seconds give 3000000 and 7000000. At exactly 6 seconds both rules give 3000000, so there is no
// jump.
TcountTiming tcountTiming(std::uint32_t periodSeconds) {
  const std::uint32_t period = periodSeconds * kMicros;
  const std::uint32_t counting = period < kLongPeriodMicros ? period / 2 : kLongCountingMicros;
  return {counting, period - counting};
}

PassOutcome tcountCompute(const PD_TCOUNT& object, P_TCOUNT& work) {
  PassOutcome outcome;
  // Bounded by the record's array as well as by the object's groups; when the object has fewer
  // events, the remaining counters of an entry are not written.
  const std::uint32_t counters = std::min<std::uint32_t>(object.eventsPerGroup, kTcountCountersPerGroup);
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < object.snapshotGroupCount; ++i) {
    const PdTcountGroupData& group = object.snapshot[i];
    if (count == kTcountMaxGroups) {
      outcome.drop(i + 1);
      continue;
    }
    P_TCOUNT_GROUP& e = work.entry[count++];
    e.length.store(sizeof(P_TCOUNT_GROUP));
    e.type.store(kTcountGroupType);
    // A name that fills the field is stored without a terminator, so readers must bound it as
    // dump_tcount() does.
    std::memcpy(e.name, group.name, strnlen(group.name, sizeof e.name));
    for (std::uint32_t k = 0; k < counters; ++k) {
      e.counter[k].length.store(sizeof(P_TCOUNT_COUNTER));
      e.counter[k].type.store(kTcountCounterType);
      e.counter[k].count.store(static_cast<std::uint64_t>(group.slots[k].count));
    }
  }
  work.head.count.store(count);
  // Covers the header and the filled groups only, not the whole array.
  work.head.length.store(static_cast<std::uint32_t>(offsetof(P_TCOUNT, entry) + count * sizeof(P_TCOUNT_GROUP)));
  outcome.publish = true;
  return outcome;
}

// Checks the client's request before any name is used. A count of 0 is accepted and gives an empty
// list; after a false return the list may be partly filled and must not be used.
bool setGroupsNames(std::span<const unsigned char> request,
                    std::vector<std::array<char, kTcountGroupNameSize>>& names) {
  constexpr std::size_t kNames = offsetof(P_SETGROUPS, names);
  // Must come before the subtraction below, which would wrap around for a shorter request.
  if (request.size() < kNames) return false;
  const std::uint32_t count = loadBe<std::uint32_t>(request.data() + offsetof(P_SETGROUPS, count));
  // Only whole names count: the division ignores a partial one at the end. With room for 3 names,
  // a count of 4 is refused.
  const std::size_t carried = (request.size() - kNames) / kSetGroupsNameSize;
  if (count > carried || count > kTcountMaxGroups) return false;
  // Zero-fills the names, so copying just the characters leaves zeros behind them.
  names.assign(count, {});
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* name = reinterpret_cast<const char*>(request.data() + kNames + i * kSetGroupsNameSize);
    const std::size_t size = strnlen(name, kSetGroupsNameSize);
    // strnlen() returns the full size only when it finds no terminator, so such a name is refused
    // and not cut.
    if (size == kSetGroupsNameSize) return false;
    std::memcpy(names[i].data(), name, size);
  }
  return true;
}

void dump_tcount(const P_TCOUNT& record) {
  const std::uint32_t count = boundedCount(record.head.count.load(), kTcountMaxGroups);
  PrintBuffer pb(traceFile);
  pb.printf("dump_tcount- timestamp=[%016lX] ng=[%u]\n", static_cast<unsigned long>(record.head.timestamp.load()),
            count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const P_TCOUNT_GROUP& e = record.entry[i];
    pb.printf("dump_tcount- [%u] Group %.*s\n", i, static_cast<int>(strnlen(e.name, sizeof e.name)), e.name);
    for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
      pb.printf("dump_tcount-     [%u] count=[%20lu]\n", k, static_cast<unsigned long>(e.counter[k].count.load()));
    }
  }
}

TcountSampler::TcountSampler() : Sampler(kTcountKind) {
  PD_TCOUNT* object = nullptr;
  if (pdTcountNew(&object) != 0) {
    // The text is read from the object, so the report comes before the delete.
    reportWarning(Where{kSource}, msg::kTcountCreateFailed,
                  object != nullptr && object->msg != nullptr ? object->msg : "");
    if (object != nullptr) pdTcountDelete(object);
    return;
  }
  if (pdTcountRefusedGroups.count != 0) {
    reportWarning(Where{kSource}, msg::kTcountGroupsRefused, pdTcountRefusedGroups.count, pdTcountRefusedGroups.first);
  }
  const TcountTiming timing = tcountTiming(argSamplePeriodSecs);
  // The object is told the counting part only, in seconds: 1.0 for a period of 2 seconds. The rest
  // is slept in pause().
  pdTcountSetSampleSeconds(object, static_cast<float>(timing.counting) / static_cast<float>(kMicros));
  restMicros_ = timing.rest;
  // Taken only after the object is fully set up, so part_setgroups() sees either null or an object
  // ready for use.
  const ScopedLock held(tcount_access_lock);
  pdTcount = object;
  running_ = true;
}

TcountSampler::~TcountSampler() {
  // Waits for a group change in progress, so the object is not deleted under part_setgroups().
  const ScopedLock held(tcount_access_lock);
  if (pdTcount != nullptr) pdTcountDelete(pdTcount);
  pdTcount = nullptr;
}

// Sleeps in steps of at most a second, so that a stop request is noticed between them: 2500000
// becomes 1000000, 1000000 and 500000.
void TcountSampler::pause() {
  for (std::uint32_t left = pauseMicros_; left > 0 && CtrlC == 0;) {
    const std::uint32_t step = std::min(left, kMicros);
    micro_sleep(step);
    left -= step;
  }
}

Reading TcountSampler::read() {
  result_ = pdTcountReread(pdTcount);
  // Tested before the result, so a reading that ends during shutdown causes no warning.
  if (CtrlC != 0) return Reading::Failed;
  // The error number is looked at only together with kTcountFailed. This one failure is temporary:
  // it sets a pause of its own and leaves running_ as it is, while other failures clear running_.
  unavailable_ = result_ == kTcountFailed && pdTcount->errorNumber == kCountersInUse;
  if (result_ == 0) {
    pauseMicros_ = restMicros_;
  } else if (unavailable_) {
    reportWarning(Where{kSource}, msg::kTcountCountersInUse);
    pauseMicros_ = kCountersInUsePauseMicros;
  } else {
    reportWarning(Where{kSource}, msg::kTcountPollFailed, static_cast<unsigned long>(result_),
                  pdTcount->msg != nullptr ? pdTcount->msg : "");
    running_ = false;
  }
  // Taken even after a failed reading, so that compute() can make an empty record and publish()
  // can pass on unavailable_.
  return Reading::Taken;
}

PassOutcome TcountSampler::compute(std::byte* work) {
  auto& record = *reinterpret_cast<P_TCOUNT*>(work);
  if (result_ != 0) {
    // The length of a record without groups: just the part before the first entry.
    record.head.length.store(offsetof(P_TCOUNT, entry));
    PassOutcome outcome;
    outcome.publish = true;
    return outcome;
  }
  // Held until tcountCompute() has returned, so the group count and the snapshot are read under
  // one hold.
  const PdTcountLock held(pdTcount);
  return tcountCompute(*pdTcount, record);
}

void TcountSampler::stamp(std::byte* work) {
  // Uses the time the object noted for its last reading.
  reinterpret_cast<P_TCOUNT*>(work)->head.timestamp.store(pdTcount->lastReadTb);
}

// Replaces the base class's publish() because the flag has to change under the same hold of the
// lock as the record.
void TcountSampler::publish(const std::byte* work) {
  const ScopedLock held(tcount_lock);
  std::memcpy(g_tcount, work, kTcountSize);
  g_tcount_unavailable = unavailable_ ? 1 : 0;
}

void* thread_tcount(void*) { samplerThread<TcountSampler>(); }

// Does its own sending instead of calling sendStoreRecord(), because it must tell counters in use
// from no data yet.
void part_tcount(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", kTcountKind.handlerName);
  MorvekHeader header = makeHeader(kCmdPartTcount, tag);
  const WorkRecord copy(kTcountSize);
  bool unavailable = false;
  {
    // Held for the copy only, so a slow client does not block the sampler during the socket write.
    const ScopedLock held(tcount_lock);
    std::memcpy(copy.get(), g_tcount, kTcountSize);
    unavailable = g_tcount_unavailable != 0;
  }
  // The flag wins over the record: while counters are in use, the client gets that code and no
  // data.
  const std::uint32_t length = unavailable ? 0 : tcountAnswer(copy.get());
  if (length == 0) {
    header.rc.store(unavailable ? kRcCountersInUse : kRcNoDataYet);
    socket_write(s, &header, sizeof header, kTcountKind.headerLabel);
    return;
  }
  socket_write2(s, &header, sizeof header, kTcountKind.headerLabel, copy.get(), length, kTcountKind.recordLabel);
  if (traceOn(kTraceClient | kTraceTcount)) kTcountKind.dump(copy.get());
}

void part_setgroups(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", "part_setgroups");
  // Stays the answer when the read fails, the names are refused or there is no polling object.
  std::int32_t rc = kRcUnknownOrMalformed;
  ReadRecord request;
  const int read = socket_readv(s, request, sizeof(P_SETGROUPS), offsetof(P_SETGROUPS, names));
  std::vector<std::array<char, kTcountGroupNameSize>> names;
  if (read != 0) {
    traceIf(kTraceClient, "debug- part_setgroups- Error reading SETGROUPS request: %s (%d)\n", sysio_strerror(read),
            read);
  } else if (!setGroupsNames({request.data(), loadBe<std::uint32_t>(request.data())}, names)) {
    traceIf(kTraceClient, "debug- %s\n", "part_setgroups- The request's group names do not fit its record");
  } else {
    // Keeps the sampler's destructor from deleting the object during the call.
    const ScopedLock held(tcount_access_lock);
    if (pdTcount != nullptr) {
      const std::uint64_t result =
          pdTcountSetGroups(pdTcount, static_cast<int>(names.size()),
                            reinterpret_cast<const char(*)[kTcountGroupNameSize]>(names.data()));
      // Only the low 32 bits of the result reach the client.
      rc = static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
    }
  }
  const MorvekHeader header = makeHeader(kCmdPartSetGroups, tag, rc);
  socket_write(s, &header, sizeof header, "part_setgroups");
}

}  // namespace ombrix
