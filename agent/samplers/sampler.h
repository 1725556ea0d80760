// The sampler framework: what one kind of system-wide sample is (store
// record, lock, trace bit, handler), the life of a sampler thread, the
// request pairs that alternate between readings, the reports every sampler
// makes, and the command handler that answers from the store.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "agent/core/threads.h"
#include "agent/hv/gpci_tools.h"
#include "agent/samplers/presence.h"
#include "agent/samplers/sample_store.h"
#include "agent/service/morvek_io.h"
#include "common/message.h"

namespace ombrix {

// One kind of sample: its thread and handler names, its store record and
// mutex, the trace bit of its area, and how its record is answered and
// dumped.
struct SampleKind {
  const char* threadName;   // "thread_dpurr"
  const char* handlerName;  // "sys_dpurr"
  std::uint32_t command;
  std::byte** store;
  pthread_mutex_t* lock;
  std::size_t size;
  std::uint32_t traceBit;
  Presence presence;
  // Entries the record has room for, and the warning (id, room) when a
  // machine has more.
  std::uint32_t capacity;
  const MessageDef* droppedMessage;
  const char* headerLabel;  // socket_write labels of the answer
  const char* recordLabel;
  // Turns a copy of the store record into the answer, in place, and returns
  // the number of bytes to send; 0 when there is nothing to send.
  StoreAnswerMaker answer;
  // Dumps a record to the trace.
  void (*dump)(const std::byte* record);
};

// When a reading was taken: the start of a request's last call. A set of
// several requests, or a reading of another kind, has its own readingStamp.
inline std::uint64_t readingStamp(const ScopedGpci& request) noexcept { return request->callStartTb; }

// Two request sets that take readings in turn: the next reading goes into
// the set taken earlier (the first on equal stamps), and the other one
// holds the previous reading.
template <typename Set>
class RequestPair {
 public:
  // The set for the next reading, which becomes the current one.
  Set& advance() noexcept {
    if (!std::exchange(keepPrevious_, false)) current_ = readingStamp(sets_[1]) < readingStamp(sets_[0]) ? 1 : 0;
    return sets_[current_];
  }
  const Set& current() const noexcept { return sets_[current_]; }
  const Set& previous() const noexcept { return sets_[1 - current_]; }

  // The current reading is no base: the next one takes its place and is
  // compared with the previous reading.
  void keepPrevious() noexcept { keepPrevious_ = true; }

 private:
  Set sets_[2];
  int current_ = 0;
  bool keepPrevious_ = false;
};

// What a reading left for the pass.
enum class Reading {
  Taken,         // the pass goes on (a failure was reported; the arithmetic sees it)
  Failed,        // the pass ends and publishes nothing
  PreviousOnly,  // the pass ends, and the reading is the previous one of the next pass
  Lost,          // the source cannot be read for now: the pass ends and the store is emptied, so that
                 // clients get the no-data answer until a sample is published again
};

// A reading of one request: the older request of the pair is reset and
// issued; a failure is reported under the request's upper-case name.
Reading readSingleRequest(RequestPair<ScopedGpci>& pair, std::uint64_t (*request)(Gpci&), const char* requestName);

// The warning for a failed call: the interface's upper-case name, the
// code and the failure's text.
void reportApiFailed(const char* api, std::uint64_t rc, const char* text);

// The warning for a failed reading, with the request's upper-case name.
void reportReadingFailed(const char* requestName, const Gpci& gpci);

// The fatal storage report; the agent ends with status 1.
[[noreturn]] void reportStorageFailed();

// A buffer of fixed size, owned by one thread, zero-filled unless its
// owner overwrites it whole at once; an allocation failure is the fatal
// storage report.
class WorkRecord {
 public:
  enum class Fill { kZero, kOverwritten };
  explicit WorkRecord(std::size_t size, Fill fill = Fill::kZero);
  std::byte* get() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::byte* p) const { std::free(p); }
  };
  std::unique_ptr<std::byte, Free> bytes_;
  std::size_t size_;
};

// What the arithmetic of one pass decided.
struct PassOutcome {
  bool publish = false;
  // A counter of the new reading was below its previous value: a reading
  // gone wrong, or an element that restarted.
  bool backwards = false;
  // Elements left out because the record had no room, and the id of the
  // first of them.
  std::uint32_t dropped = 0;
  std::uint64_t firstDroppedId = 0;

  void drop(std::uint64_t id) noexcept {
    if (dropped++ == 0) firstDroppedId = id;
  }

  // How far a counter went on between two readings: 0 when it went
  // backwards, which would otherwise wrap into an absurd figure.
  std::uint64_t growth(std::uint64_t previous, std::uint64_t current) noexcept {
    if (current >= previous) return current - previous;
    backwards = true;
    return 0;
  }
};

// A sampler's state and its kind-specific steps. The pass itself, the same
// for every kind, is pass().
class Sampler {
 public:
  explicit Sampler(const SampleKind& kind) : kind_(kind) {}
  virtual ~Sampler() = default;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  const SampleKind& kind() const { return kind_; }

  // The pause before each pass: one sampling period.
  virtual void pause();

  // False once the sampler has ended its work; its thread then ends.
  virtual bool running() const { return true; }

  // One sampling pass, after the pause and the wait for clients: zeroes the
  // work record, takes a reading, and computes, stamps, publishes and dumps
  // a sample when the readings line up (on the first pass, what first()
  // makes of the reading alone). True when a sample was published.
  bool pass(std::byte* work);

 protected:
  // Takes a new reading into the older request set and reports failures.
  virtual Reading read() = 0;
  // Fills the work record from the previous and the new reading.
  virtual PassOutcome compute(std::byte* work) = 0;
  // The first reading that was taken has nothing to compare with: by
  // default it only becomes the previous reading.
  virtual PassOutcome first(std::byte* work);
  // Stamps the work record with the time of the sample (the timebase now,
  // in the head of a counted record).
  virtual void stamp(std::byte* work);
  // Copies the work record over the store record.
  virtual void publish(const std::byte* work);
  // The new reading is no base for the next pass (RequestPair::keepPrevious).
  // Samplers whose arithmetic finds counters going backwards
  // (PassOutcome::growth) say here which readings they keep; the others
  // have nothing to do.
  virtual void keepPrevious() {}

 private:
  const SampleKind& kind_;
  bool firstPass_ = true;
  bool droppedReported_ = false;
  // The previous pass kept the reading before its own as the base.
  bool previousKept_ = false;
};

// The loop of a sampler thread: until the stop (or the sampler's end),
// pause, wait for clients of the kind, make a pass.
void samplerLoop(Sampler& sampler, std::byte* work);

// The whole life of a sampler thread of type S (constructed with no
// arguments, its kind in S::kKind); ends the thread with the value 1.
template <typename S>
[[noreturn]] void samplerThread() {
  {
    ThreadScope scope(S::kKind.threadName);
    WorkRecord work(S::kKind.size);
    S sampler;
    samplerLoop(sampler, work.get());
  }
  pthread_exit(reinterpret_cast<void*>(1));
}

// The command handler of a kind: copies the store record, answers rc -30
// with the header alone when it holds nothing, otherwise the header and the
// answer built from the copy.
void sendStoreRecord(const MorvekSocket& s, std::uint32_t tag, const SampleKind& kind);

// The number of entries of a record as far as it has room for them.
inline std::uint32_t boundedCount(std::uint32_t count, std::uint32_t capacity) noexcept {
  return count < capacity ? count : capacity;
}

// Makes a counted record the answer of its first `count` entries: sets its
// length and count and returns the length; 0 (nothing to send) when count
// is 0.
template <typename Record>
std::uint32_t countedAnswer(Record& record, std::uint32_t count) noexcept {
  if (count == 0) return 0;
  const auto length = static_cast<std::uint32_t>(offsetof(Record, entry) + count * sizeof(record.entry[0]));
  record.head.length.store(length);
  record.head.count.store(count);
  return length;
}

// A kind's dump, from the typed dump of its record.
template <typename Record, void (*Dump)(const Record&)>
void dumpRecord(const std::byte* record) {
  Dump(*reinterpret_cast<const Record*>(record));
}

}  // namespace ombrix
