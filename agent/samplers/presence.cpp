#include "agent/samplers/presence.h"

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

Counter counter(Presence kind) {
  if (kind == Presence::kCec) return {cecClientThreads, cecClientThreadsLock, cecCondition};
  return {lparClientThreads, lparClientThreadsLock, lparCondition};
}

// Holds a mutex; the destructor also runs when the thread is cancelled in a
// condition wait (which returns with the mutex held).
struct Held {
  explicit Held(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Held() { pthread_mutex_unlock(&m_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  pthread_mutex_t& m_;
};

}  // namespace

void raisePresence(Presence kind) {
  const Counter c = counter(kind);
  pthread_mutex_lock(&c.lock);
  if (++c.count == 1) pthread_cond_broadcast(&c.condition);
  pthread_mutex_unlock(&c.lock);
}

void lowerPresence(Presence kind) {
  const Counter c = counter(kind);
  pthread_mutex_lock(&c.lock);
  --c.count;
  pthread_mutex_unlock(&c.lock);
}

std::int32_t presenceCount(Presence kind) {
  const Counter c = counter(kind);
  pthread_mutex_lock(&c.lock);
  const std::int32_t n = c.count;
  pthread_mutex_unlock(&c.lock);
  return n;
}

bool waitForPresence(Presence kind) {
  const Counter c = counter(kind);
  Held held(c.lock);
  while (c.count == 0) {
    if (pthread_cond_wait(&c.condition, &c.lock) != 0) return false;
  }
  return true;
}

}  // namespace ombrix
