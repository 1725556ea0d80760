// RAII for the system's statically initialised POSIX mutexes. The destructor
// also runs when a thread is cancelled while holding the lock (including in
// a condition wait, which returns with the mutex held).
#pragma once

#include <pthread.h>

namespace ombrix {

class ScopedLock {
 public:
  explicit ScopedLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~ScopedLock() { pthread_mutex_unlock(&mutex_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace ombrix
