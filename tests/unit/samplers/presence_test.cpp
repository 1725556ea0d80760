/*
 * Checks that the first client wakes a thread waiting for one, and that the two presence counts
 * rise and return to zero independently.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/samplers/presence.h"

namespace ombrix::test {
namespace {

TEST(Presence, FirstClientWakesTheWaitingSamplerAndCountsAreKeptApart) {
  bool woke = false;
  std::thread sampler([&] {
    // The count is tested under the lock before waiting, so a client raised before this thread
    // gets here is not missed.
    pthread_mutex_lock(&cecClientThreadsLock);
    while (cecClientThreads == 0) pthread_cond_wait(&cecCondition, &cecClientThreadsLock);
    woke = true;
    pthread_mutex_unlock(&cecClientThreadsLock);
  });
  raisePresence(presenceOf(0));
  sampler.join();
  EXPECT_TRUE(woke);
  raisePresence(Presence::kCec);
  raisePresence(presenceOf(3));
  EXPECT_EQ(presenceCount(Presence::kCec), 2);
  EXPECT_EQ(presenceCount(Presence::kLpar), 1);
  lowerPresence(Presence::kCec);
  lowerPresence(Presence::kCec);
  lowerPresence(Presence::kLpar);
  EXPECT_EQ(presenceCount(Presence::kCec), 0);
  EXPECT_EQ(presenceCount(Presence::kLpar), 0);
}

}  // namespace
}  // namespace ombrix::test
