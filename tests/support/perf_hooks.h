// The kernel's counters inside a test program: tests/support/perf_interpose.cpp
// lets a test make the program's perf_event_open fail with an error of its
// choice; every other system call goes on to the C library.
#pragma once

#include <atomic>

namespace ombrix::test {

struct PerfHooks {
  std::atomic<int> openError{0};  // when nonzero, perf_event_open fails with this errno
  std::atomic<int> opens{0};      // perf_event_open calls so far
};
PerfHooks& perfHooks();

// Sets the error of perf_event_open for a scope.
class ScopedPerfOpenError {
 public:
  explicit ScopedPerfOpenError(int error) { perfHooks().openError = error; }
  ~ScopedPerfOpenError() { perfHooks().openError = 0; }
  ScopedPerfOpenError(const ScopedPerfOpenError&) = delete;
  ScopedPerfOpenError& operator=(const ScopedPerfOpenError&) = delete;
};

}  // namespace ombrix::test
