// Thread housekeeping: the child-thread table in which every thread but the
// main one registers, signal blocking, and the start and end of a thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ombrix {

// Room for the agent's own threads (signal, listener, samplers,
// registration) beside the sessions.
inline constexpr int kOwnThreadRoom = 88;
// Room for every session the listener admits (2048, the pools of
// agent/dispatch/admission.h together) beside the agent's own threads, so
// that the stop can cancel each of them.
inline constexpr int kMaxChildThreads = 2048 + kOwnThreadRoom;

extern pthread_t children[kMaxChildThreads];
extern std::int32_t childThreadCount;
extern pthread_mutex_t children_lock;

// 'A' adds the calling thread, 'R' removes it, 'K' cancels every other
// registered thread.
void childThreadArray(char action);

// Waits until no thread is registered any more, or the time is up; whether
// every one has gone. A thread removes itself as its last touch of shared
// data, so once this is true that data may go.
bool waitForChildThreads(std::chrono::milliseconds limit);

// SIGHUP, SIGINT, SIGQUIT and SIGTERM: the signals that stop the agent.
sigset_t terminationSignals();

// Blocks (block != 0) or unblocks SIGHUP, SIGINT, SIGQUIT and SIGTERM in the
// calling thread. A failure is fatal.
void blockThreadSignals(int block);

// Starts a detached thread, with a stack of stackSize bytes or the default
// one (0); returns the pthread code.
int startThread(void* (*function)(void*), void* argument, std::size_t stackSize = 0);

// Holds off cancellation for its life and then restores the state found; a
// cancel asked for meanwhile waits for the thread's next cancellation point.
// Every destructor that reaches one (write, close, fflush, poll, ...) takes
// a ScopedNoCancel first: a cancel acted on inside a destructor would unwind
// through its noexcept frame and abort the process.
class ScopedNoCancel {
 public:
  ScopedNoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~ScopedNoCancel() { pthread_setcancelstate(previous_, nullptr); }
  ScopedNoCancel(const ScopedNoCancel&) = delete;
  ScopedNoCancel& operator=(const ScopedNoCancel&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Marks a thread's life: the constructor traces the start line, then blocks
// the termination signals and registers the thread; the destructor (also
// run when the thread is cancelled) traces the end line, then removes it.
class ThreadScope {
 public:
  explicit ThreadScope(const char* name);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  const char* name_;
};

}  // namespace ombrix
