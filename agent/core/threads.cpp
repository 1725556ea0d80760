/*
 * Keeps a table of running child threads so that they can be cancelled and waited for. A
 * ThreadScope enters the calling thread on construction and removes it on destruction;
 * childThreadArray('K') cancels the others listed, and waitForChildThreads polls until the count
 * is zero. The table and its count are used together under children_lock.
 */
#include "agent/core/threads.h"

#include <csignal>
#include <cstring>
#include <thread>

#include "agent/core/trace.h"
#include "common/pd_msg.h"
#include "common/scoped_lock.h"

namespace ombrix {

namespace {
constexpr const char* kSource = "morvek";
}

pthread_t children[kMaxChildThreads] = {};
std::int32_t childThreadCount = 0;
pthread_mutex_t children_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

const pthread_t kNullThread{};

// Compares bytes because pthread_t has no portable null value. Callers test this before
// pthread_equal, which is defined only for valid thread IDs.
bool isNull(const pthread_t& t) { return std::memcmp(&t, &kNullThread, sizeof t) == 0; }

void traceStartEnd(const char* name, const char* what) {
  traceIf(kTraceBase, "morvek- %-25s- %s tid=[%08X]\n", name, what, THREAD_ID());
}

// With children_lock held.
void traceAction(char action, pthread_t self) {
  if (!traceOn(kTraceBase)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- childThreadArray- action=[%c], child=[%08X] childThreadCount=[%d].\n", action, THREAD_ID(self),
            childThreadCount);
}

// Cancels every registered thread but the caller. Its failures are
// collected and reported after the lock is released; the list lives in this
// frame alone, so that the frames of the threads that add and remove
// themselves stay small.
[[gnu::noinline]] void cancelChildThreads(pthread_t self) {
  struct Failure {
    std::uint32_t id;
    int rc;
  };
  Failure failures[kMaxChildThreads];
  int failureCount = 0;
  {
    ScopedLock lock(children_lock);
    traceAction('K', self);
    for (const auto& child : children) {
      if (isNull(child) || pthread_equal(child, self)) continue;
      if (traceOn(kTraceBase)) {
        PrintBuffer pb(traceFile);
        pb.printf("debug- morvek- Attempting to send pthread_cancel to child thread! [%08X]\n\n", THREAD_ID(child));
      }
      // Only requests the cancellation. The lock held here keeps a listed thread from removing
      // itself and ending meanwhile, which would leave its ID invalid.
      const int rc = pthread_cancel(child);
      // Cannot overflow: each slot adds at most one failure, and both arrays have kMaxChildThreads
      // elements.
      if (rc != 0) failures[failureCount++] = {THREAD_ID(child), rc};
    }
  }
  for (int i = 0; i < failureCount; ++i) {
    reportWarning(Where{kSource}, msg::kThreadCancelFailed, failures[i].id, failures[i].rc);
  }
}

}  // namespace

void childThreadArray(char action) {
  const pthread_t self = pthread_self();
  // Handled before the lock below, because cancelChildThreads takes children_lock itself and the
  // mutex is not recursive.
  if (action == 'K') {
    cancelChildThreads(self);
    return;
  }
  // Reports are made after the lock is released: no other lock is taken
  // while the table is held.
  int warnSlot = -1;
  bool noSlot = false;
  bool notFound = false;
  {
    ScopedLock lock(children_lock);
    traceAction(action, self);
    switch (action) {
      case 'A': {
        int freeSlot = -1;
        for (int i = 0; i < kMaxChildThreads; ++i) {
          if (!isNull(children[i]) && pthread_equal(children[i], self)) {
            warnSlot = i;
            break;
          }
          // Only remembers the slot. Removals leave holes, so a thread listed in slot 3 with slot
          // 1 free would be entered twice if the search stopped at 1.
          if (freeSlot < 0 && isNull(children[i])) freeSlot = i;
        }
        if (warnSlot >= 0) break;
        // With a full table the thread runs on unlisted: 'K' does not reach it and
        // waitForChildThreads does not count it.
        if (freeSlot < 0) {
          noSlot = true;
          break;
        }
        children[freeSlot] = self;
        ++childThreadCount;
        if (traceOn(kTraceBase)) {
          PrintBuffer pb(traceFile);
          pb.printf("debug- childThreadArray- ADD Child [%08X] was added to the child array at slot [%d].\n",
                    THREAD_ID(self), freeSlot);
        }
        break;
      }
      case 'R': {
        notFound = true;
        for (auto& child : children) {
          if (!isNull(child) && pthread_equal(child, self)) {
            child = kNullThread;
            --childThreadCount;
            notFound = false;
            break;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  if (warnSlot >= 0) reportWarning(Where{kSource}, msg::kThreadAlreadyInArray, THREAD_ID(self), warnSlot);
  if (noSlot) reportWarning(Where{kSource}, msg::kNoFreeThreadSlot);
  if (notFound) reportWarning(Where{kSource}, msg::kThreadNotInArray, THREAD_ID(self));
}

// Checks the count before the deadline, so a limit of 0 still looks once. The lock is released
// before each sleep so that threads can remove themselves. True means that none is listed, though
// a thread may still be finishing. A listed caller would count itself and wait out the limit.
bool waitForChildThreads(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      ScopedLock lock(children_lock);
      if (childThreadCount == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockThreadSignals(int block) {
  const sigset_t set = terminationSignals();
  // Changes the calling thread's mask only; threads it creates later inherit it. The error comes
  // back as the result, not in errno.
  const int rc = pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  if (rc != 0) reportFatal(Where{kSource}, msg::kSignalBlockFailed, std::strerror(rc));
}

int startThread(void* (*function)(void*), void* argument, std::size_t stackSize) {
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  // A failure here skips the creation but still reaches the destroy call below. Size 0 keeps the
  // default stack.
  if (stackSize != 0) rc = pthread_attr_setstacksize(&attributes, stackSize);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attributes, function, argument);
  pthread_attr_destroy(&attributes);
  // Threads are never joined: let their resources go when they end.
  if (rc == 0) pthread_detach(thread);
  return rc;
}

ThreadScope::ThreadScope(const char* name) : name_(name) {
  traceStartEnd(name_, "Starting");
  blockThreadSignals(1);
  childThreadArray('A');
}

ThreadScope::~ThreadScope() {
  // Declared first so that it outlasts the removal: a cancellation in between could leave a stale
  // entry in the table.
  const ScopedNoCancel noCancel;
  traceStartEnd(name_, "Ending  ");
  childThreadArray('R');
}

}  // namespace ombrix
