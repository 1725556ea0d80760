/*
 * Keeps one client count per kind of data, each with its own mutex and condition, so that threads
 * can sleep until a client of their kind arrives.
 */
#include "agent/samplers/presence.h"

#include "common/scoped_lock.h"

namespace ombrix {

std::int32_t cecClientThreads = 0;
pthread_mutex_t cecClientThreadsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cecCondition = PTHREAD_COND_INITIALIZER;

std::int32_t lparClientThreads = 0;
pthread_mutex_t lparClientThreadsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lparCondition = PTHREAD_COND_INITIALIZER;

namespace {

struct Counter {
  std::int32_t& count;
  pthread_mutex_t& lock;
  pthread_cond_t& condition;
};

// The members are references, so a returned Counter acts on the globals themselves.
Counter counter(Presence kind) {
  if (kind == Presence::kCec) return {cecClientThreads, cecClientThreadsLock, cecCondition};
  return {lparClientThreads, lparClientThreadsLock, lparCondition};
}

}  // namespace

void raisePresence(Presence kind) {
  const Counter c = counter(kind);
  ScopedLock held(c.lock);
  // Waiters sleep only at zero, so going from 1 to 2 needs no wake-up.
  if (++c.count == 1) pthread_cond_broadcast(&c.condition);
}

void lowerPresence(Presence kind) {
  const Counter c = counter(kind);
  ScopedLock held(c.lock);
  --c.count;
}

std::int32_t presenceCount(Presence kind) {
  const Counter c = counter(kind);
  ScopedLock held(c.lock);
  return c.count;
}

bool waitForPresence(Presence kind) {
  const Counter c = counter(kind);
  ScopedLock held(c.lock);
  // The count is tested again after each wake-up, which may be spurious or come after the client
  // has left.
  while (c.count == 0) {
    if (pthread_cond_wait(&c.condition, &c.lock) != 0) return false;
  }
  return true;
}

}  // namespace ombrix
