#include "agent/platform/run_buffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/trace.h"

namespace ombrix {

namespace {

std::atomic<std::uint64_t> gRuns{0};

// Close-on-exec keeps our end of the pipe out of the commands other threads
// start meanwhile. Held open by such a command, it would keep a command that
// we stopped reading (buffer full) blocked in its writes, and pclose waiting
// for it.
#if defined(__GLIBC__)
constexpr const char* kPopenMode = "re";
#else
constexpr const char* kPopenMode = "r";
#endif

bool consistent(const PD_RUN_BUFFER& rb) {
  return rb.bytesInBuffer >= 0 && rb.bytesAllocatedInBuffer >= 0 && rb.maximumBufferSize >= 0 &&
         rb.bytesInBuffer <= rb.bytesAllocatedInBuffer && rb.bytesAllocatedInBuffer <= rb.maximumBufferSize &&
         (rb.buffer == nullptr) == (rb.bytesAllocatedInBuffer == 0) &&
         rb.readPosition <= static_cast<std::uint32_t>(rb.bytesInBuffer);
}

void traceOutcome(const PD_RUN_BUFFER& rb, std::int32_t bytesRead, int rc) {
  PrintBuffer pb(traceFile);
  pb.printf("debug- runCmdToBuffer- bytes read=[%d] rc=[%d]\n", bytesRead, rc);
  if (rb.bytesInBuffer > 0) {
    traceDump(pb, "runCmdToBuffer- output", rb.buffer, static_cast<unsigned long>(rb.bytesInBuffer));
  }
}

}  // namespace

int _extendRunBuffer(PD_RUN_BUFFER* rb, std::uint32_t additional) {
  if (rb == nullptr) return kRunBadArgument;
  if (!consistent(*rb)) return kRunBufferInconsistent;
  // A first allocation is at least kRunBufferFirstAllocation bytes.
  const std::int64_t wanted =
      rb->buffer == nullptr ? std::max<std::int64_t>(additional, kRunBufferFirstAllocation)
                            : static_cast<std::int64_t>(rb->bytesAllocatedInBuffer) + additional;
  if (wanted > rb->maximumBufferSize) {
    traceIf(kTraceBase, "debug- _extendRunBuffer- buffer extension of [%u] butes would exceed maximum [%u]!\n",
            additional, static_cast<unsigned>(rb->maximumBufferSize));
    return kRunBufferTooLarge;
  }
  if (rb->buffer == nullptr) {
    char* fresh = static_cast<char*>(std::calloc(static_cast<std::size_t>(wanted), 1));
    if (fresh == nullptr) return kRunNoMemory;
    rb->buffer = fresh;
    rb->bytesAllocatedInBuffer = static_cast<std::int32_t>(wanted);
    return 0;
  }
  char* grown = static_cast<char*>(std::realloc(rb->buffer, static_cast<std::size_t>(wanted)));
  if (grown == nullptr) return kRunNoMemory;
  rb->buffer = grown;
  rb->bytesAllocatedInBuffer = static_cast<std::int32_t>(wanted);
  return 0;
}

int runCmdToBuffer(const char* command, PD_RUN_BUFFER* rb) {
  traceIf(kTraceBase, "debug- runCmdToBuffer- cmd=[%s]\n", command != nullptr ? command : "(null)");
  if (command == nullptr || rb == nullptr) return kRunBadArgument;
  if (!consistent(*rb)) return kRunBufferInconsistent;

  FILE* pipe = popen(command, kPopenMode);
  if (pipe == nullptr) return kRunPipeFailed;
  gRuns.fetch_add(1, std::memory_order_relaxed);

  const std::int32_t before = rb->bytesInBuffer;
  int rc = 0;
  while (!std::feof(pipe)) {
    if (rb->bytesAllocatedInBuffer - rb->bytesInBuffer < kRunBufferLowWater) {
      rc = _extendRunBuffer(rb, kRunBufferGrowStep);
      if (rc != 0) break;
    }
    const std::size_t room = static_cast<std::size_t>(rb->bytesAllocatedInBuffer - rb->bytesInBuffer);
    const std::size_t got = std::fread(rb->buffer + rb->bytesInBuffer, 1, room, pipe);
    rb->bytesInBuffer += static_cast<std::int32_t>(got);
    if (std::ferror(pipe)) {
      rc = kRunPipeFailed;
      break;
    }
  }

  if (rc != 0) {
    pclose(pipe);
  } else {
    // pclose waits for this command's child alone. It fails with ECHILD only
    // when that child was reaped elsewhere (SIGCHLD ignored, say); the output
    // is complete all the same.
    rc = pclose(pipe);
    if (rc == -1 && errno == ECHILD) {
      rc = 0;
      traceIf(kTraceBase, "debug- runCmdToBuffer- Ignorning failing pclose return code\n");
    }
  }

  if (traceOn(kTraceBase)) traceOutcome(*rb, rb->bytesInBuffer - before, rc);
  return rc;
}

char* _fgetsFromRunBuffer(char* line, std::size_t size, PD_RUN_BUFFER* rb) {
  // A size of 1 holds no byte: returning "" without moving on would make the
  // caller's read loop spin for ever.
  if (line == nullptr || rb == nullptr || size < 2 || !consistent(*rb)) return nullptr;
  const std::uint32_t end = static_cast<std::uint32_t>(rb->bytesInBuffer);
  if (rb->readPosition >= end) return nullptr;

  const std::uint32_t start = rb->readPosition;
  std::size_t copied = 0;
  while (copied < size - 1 && rb->readPosition < end) {
    const char c = rb->buffer[rb->readPosition++];
    if (c == '\n') break;
    line[copied++] = c;
  }
  line[copied] = '\0';

  traceIf(kTraceBase, "debug- _fgetsFromRunBuffer- copied [%u] bytes\n", rb->readPosition - start);
  return line;
}

std::uint64_t runCmdCount() noexcept { return gRuns.load(std::memory_order_relaxed); }

void freeRunBuffer(PD_RUN_BUFFER& rb) {
  std::free(rb.buffer);
  rb = kRunBufferInit;
}

}  // namespace ombrix
