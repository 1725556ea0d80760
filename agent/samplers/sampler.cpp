#include "agent/samplers/sampler.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "agent/core/run_state.h"
#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "agent/platform/timebase.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler_messages.h"
#include "agent/service/morvek_tools.h"
#include "common/pd_msg.h"
#include "protocol/sampler_records.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {
constexpr const char* kSource = "morvek";
}  // namespace

void reportApiFailed(const char* api, std::uint64_t rc, const char* text) {
  reportWarning(Where{kSource}, msg::kApiFailed, api, static_cast<unsigned long>(rc), text != nullptr ? text : "");
}

void reportReadingFailed(const char* requestName, const Gpci& gpci) { reportApiFailed(requestName, gpci.rc, gpci.msg); }

Reading readSingleRequest(RequestPair<ScopedGpci>& pair, std::uint64_t (*request)(Gpci&), const char* requestName) {
  Gpci& gpci = pair.advance().get();
  gpciReset(gpci);
  if (request(gpci) != 0) reportReadingFailed(requestName, gpci);
  return Reading::Taken;
}

void reportStorageFailed() { reportFatal(Where{kSource}, msg::kStorageAllocFailed); }

WorkRecord::WorkRecord(std::size_t size, Fill fill)
    : bytes_(static_cast<std::byte*>(fill == Fill::kZero ? std::calloc(1, size) : std::malloc(size))), size_(size) {
  if (bytes_ == nullptr) reportStorageFailed();
}

void Sampler::pause() { sleep(argSamplePeriodSecs); }

PassOutcome Sampler::first(std::byte*) { return PassOutcome{}; }

bool Sampler::pass(std::byte* work) {
  std::memset(work, 0, kind_.size);
  switch (read()) {
    case Reading::Taken:
      break;
    case Reading::Failed:
      return false;
    case Reading::PreviousOnly:
      firstPass_ = false;
      return false;
    case Reading::Lost:
      storePublish(*kind_.store, *kind_.lock, work, kind_.size);
      return false;
  }
  const bool firstPass = std::exchange(firstPass_, false);
  const PassOutcome outcome = firstPass ? first(work) : compute(work);
  // A reading with a counter that went backwards is no base: measured from
  // it, the next pass would show the whole fall again as growth. The next
  // reading is compared with the last good one instead, once: when it is
  // still below that one, the counter restarted, and it becomes the base.
  if (outcome.backwards && !previousKept_) {
    keepPrevious();
    previousKept_ = true;
  } else {
    previousKept_ = false;
  }
  // A machine with more elements than the record has room for would say so
  // on every pass: the log hears it once.
  if (outcome.dropped != 0 && !droppedReported_) {
    droppedReported_ = true;
    reportWarning(Where{kSource}, *kind_.droppedMessage, static_cast<int>(outcome.firstDroppedId),
                  static_cast<int>(kind_.capacity));
  }
  if (!outcome.publish) return false;
  stamp(work);
  publish(work);
  if (traceOn(kind_.traceBit)) kind_.dump(work);
  return true;
}

void Sampler::stamp(std::byte* work) { reinterpret_cast<SampleHead*>(work)->timestamp.store(readTimebase()); }

void Sampler::publish(const std::byte* work) { storePublish(*kind_.store, *kind_.lock, work, kind_.size); }

void samplerLoop(Sampler& sampler, std::byte* work) {
  while (CtrlC == 0 && sampler.running()) {
    sampler.pause();
    if (!waitForPresence(sampler.kind().presence)) break;
    sampler.pass(work);
  }
}

void sendStoreRecord(const MorvekSocket& s, std::uint32_t tag, const SampleKind& kind) {
  traceIf(kTraceClient, "debug- %s\n", kind.handlerName);
  MorvekHeader header = makeHeader(kind.command, tag);
  const StoreAnswer answer = storeAnswer(*kind.store, *kind.lock, kind.size, kind.answer);
  if (answer.bytes == nullptr) reportStorageFailed();
  if (answer.length == 0) {
    header.rc.store(kRcNoDataYet);
    socket_write(s, &header, sizeof header, kind.headerLabel);
    return;
  }
  socket_write2(s, &header, sizeof header, kind.headerLabel, answer.bytes.get(), answer.length, kind.recordLabel);
  if (traceOn(kTraceClient | kind.traceBit)) kind.dump(answer.bytes.get());
}

}  // namespace ombrix
