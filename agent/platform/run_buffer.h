// The command runner: runs one shell command and collects its standard output
// in a growable buffer, which is then read line by line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrix {

// A command's output. Owned by the caller, who starts from kRunBufferInit and
// frees `buffer` when done (freeRunBuffer, or a ScopedRunBuffer). Running a
// second command into the same value appends to its output.
struct PD_RUN_BUFFER {
  std::int32_t bytesInBuffer;           // output collected
  std::int32_t bytesAllocatedInBuffer;  // size of `buffer`
  std::int32_t maximumBufferSize;       // largest size `buffer` may grow to
  std::uint32_t readPosition;           // next byte the line reader returns
  char* buffer;                         // the output, not NUL-terminated
};

inline constexpr std::int32_t kRunBufferMaximum = 1048576;
inline constexpr std::int32_t kRunBufferFirstAllocation = 16384;
inline constexpr std::int32_t kRunBufferGrowStep = 4096;
inline constexpr std::int32_t kRunBufferLowWater = 1024;  // grow when less is free

inline constexpr PD_RUN_BUFFER kRunBufferInit{0, 0, kRunBufferMaximum, 0, nullptr};

// Result codes of the runner besides 0 and the pclose status.
enum RunResult : int {
  kRunPipeFailed = -1,         // creating or reading the pipe failed
  kRunBufferInconsistent = -2, // the buffer's counters contradict each other
  kRunBufferTooLarge = -3,     // growing would pass the maximum
  kRunNoMemory = -4,           // allocating or growing failed
  kRunBadArgument = -5,        // null command or buffer
};

// Runs command through the shell (as given: the caller quotes any outside
// text with shellQuote) and appends its standard output to rb. Returns 0 or
// the pclose status of the command, or one of the RunResult codes; what was
// read before a failure stays in the buffer.
int runCmdToBuffer(const char* command, PD_RUN_BUFFER* rb);

// Commands this process has run (for measurements).
std::uint64_t runCmdCount() noexcept;

// Copies the next line of rb's output into line (at most size bytes with the
// terminating NUL; the newline is dropped, and a longer line comes in pieces
// on successive calls). Returns line, or null at the end of the output, for a
// null argument, or when size leaves no room for a byte.
char* _fgetsFromRunBuffer(char* line, std::size_t size, PD_RUN_BUFFER* rb);

// Grows rb's buffer by additional bytes (the first allocation is zero-filled
// and at least kRunBufferFirstAllocation bytes). Returns 0 or a RunResult.
int _extendRunBuffer(PD_RUN_BUFFER* rb, std::uint32_t additional);

// Frees rb's buffer and sets it back to kRunBufferInit.
void freeRunBuffer(PD_RUN_BUFFER& rb);

// A PD_RUN_BUFFER that frees its buffer when it goes out of scope.
class ScopedRunBuffer {
 public:
  ScopedRunBuffer() = default;
  ~ScopedRunBuffer() { freeRunBuffer(rb_); }
  ScopedRunBuffer(const ScopedRunBuffer&) = delete;
  ScopedRunBuffer& operator=(const ScopedRunBuffer&) = delete;

  PD_RUN_BUFFER* get() { return &rb_; }
  PD_RUN_BUFFER* operator->() { return &rb_; }

 private:
  PD_RUN_BUFFER rb_ = kRunBufferInit;
};

}  // namespace ombrix
