/*
 * Decides which connections and logons may proceed, keyed by source address. The free functions at
 * the end turn the peer address into a key, take the one lock, and call the shared SessionPools or
 * LogonPenalties, which do no locking themselves. An admitted session is counted in one pool at a
 * time: admitSession adds it, moveSession may transfer it, and releaseSession must be called once
 * with the pool it is in then. For logons, admitLogon gives the wait before the check and
 * logonChecked feeds the result back into later waits.
 */
#include "agent/dispatch/admission.h"

#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/scoped_lock.h"

namespace ombrix {

SourceKey sourceKey(const sockaddr_storage& address) {
  SourceKey key;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    key.bytes[10] = 0xFF;
    key.bytes[11] = 0xFF;
    std::memcpy(&key.bytes[12], &v4.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(key.bytes.data(), &v6.sin6_addr, key.bytes.size());
  }
  return key;
}

Refusal SessionPools::admit(const SourceKey& source) {
  const int preLogin = count(Pool::kPreLogin);
  if (preLogin >= kPreLoginFull) return Refusal::kPoolFull;
  if (preLoginFrom(source) >= kPreLoginPerAddress) return Refusal::kAddressFull;
  // At 128 connections the chance is 30 percent, at 320 it is 30 + 70 * 192 / 384 = 65, and at 511
  // integer division gives 99.
  if (preLogin >= kPreLoginStart) {
    // As many percent as the rate at the threshold, rising in a straight
    // line to 100 at the full cap.
    const int percent = kPreLoginRate + (100 - kPreLoginRate) * (preLogin - kPreLoginStart) /
                                            (kPreLoginFull - kPreLoginStart);
    if (static_cast<int>(draw_()) < percent) return Refusal::kPreLoginBusy;
  }
  ++preLogin_[source];
  ++counts_[static_cast<std::size_t>(Pool::kPreLogin)];
  return Refusal::kNone;
}

bool SessionPools::move(const SourceKey& source, Pool to) {
  const int most = to == Pool::kRegistered ? kMaxRegistered : kMaxLoggedIn;
  if (to == Pool::kPreLogin || count(to) >= most) return false;
  // The room was checked first, so a refused move leaves the connection counted in the pre-login
  // pool.
  release(source, Pool::kPreLogin);
  ++counts_[static_cast<std::size_t>(to)];
  return true;
}

// Nothing here stops a count from going below zero; callers must release a connection exactly
// once.
void SessionPools::release(const SourceKey& source, Pool from) {
  --counts_[static_cast<std::size_t>(from)];
  if (from != Pool::kPreLogin) return;
  const auto it = preLogin_.find(source);
  if (it != preLogin_.end() && --it->second == 0) preLogin_.erase(it);
}

int SessionPools::preLoginFrom(const SourceKey& source) const {
  const auto it = preLogin_.find(source);
  return it == preLogin_.end() ? 0 : it->second;
}

// Failures 1 to 3 give no wait, the 4th gives 1 s, the 5th 2 s, the 9th 32 s, and the 10th is cut
// from 64 to 60 s. Capping the doublings also keeps the shift within an int.
LogonPenalties::Clock::duration LogonPenalties::penaltyAfter(int failures) {
  if (failures <= kFreeLogonFailures) return {};
  const int doublings = failures - kFreeLogonFailures - 1;
  // Past this many doublings the longest penalty holds anyway.
  constexpr int kEnough = 16;
  const Clock::duration penalty = kFirstPenalty * (1 << std::min(doublings, kEnough));
  return std::min<Clock::duration>(penalty, kLongestPenalty);
}

void LogonPenalties::forgetQuiet(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.lastFailure >= kPenaltyQuiet; });
}

LogonPenalties::Verdict LogonPenalties::admit(const SourceKey& source, Clock::time_point now) {
  const auto it = entries_.find(source);
  if (it == entries_.end()) return {};
  Entry& e = it->second;
  if (now - e.lastFailure >= kPenaltyQuiet) {
    entries_.erase(it);
    return {};
  }
  const Clock::time_point start = std::max(now, e.nextCheck);
  // A refusal leaves nextCheck alone, so refused attempts do not lengthen the queue. With 6
  // failures (4 s) and nextCheck already past, simultaneous logons wait 0, 4 and 8 s, and the
  // fourth, at 12 s, is refused.
  if (start - now > kLongestLogonWait) return {true, {}};
  e.nextCheck = start + penaltyAfter(e.failures);
  return {false, start - now};
}

void LogonPenalties::failed(const SourceKey& source, Clock::time_point now) {
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    // Quiet entries go first; the oldest is evicted only if that freed no room.
    if (entries_.size() >= kPenaltySources) forgetQuiet(now);
    if (entries_.size() >= kPenaltySources) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailure < b.second.lastFailure;
      }));
    }
    it = entries_.emplace(source, Entry{0, now, now}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  e.lastFailure = now;
  // Logons already let through may have pushed nextCheck further out, and a failure must not pull
  // it back.
  e.nextCheck = std::max(e.nextCheck, now + penaltyAfter(e.failures));
}

namespace {

pthread_mutex_t gAdmissionLock = PTHREAD_MUTEX_INITIALIZER;

// Under gAdmissionLock.
SessionPools& pools() {
  static SessionPools instance([] { return static_cast<unsigned>(arc4random_uniform(100)); });
  return instance;
}

LogonPenalties& penalties() {
  static LogonPenalties instance;
  return instance;
}

// Called under the same lock as the decision, so the figure matches it. On kNone it already
// includes the new connection.
int figureOf(Refusal refusal, const SessionPools& p, const SourceKey& source) {
  return refusal == Refusal::kAddressFull ? p.preLoginFrom(source) : p.count(Pool::kPreLogin);
}

}  // namespace

Refusal admitSession(const sockaddr_storage& peer, int& count) {
  const SourceKey source = sourceKey(peer);
  ScopedLock lock(gAdmissionLock);
  const Refusal refusal = pools().admit(source);
  count = figureOf(refusal, pools(), source);
  return refusal;
}

bool moveSession(const sockaddr_storage& peer, Pool& pool, Pool to) {
  // A session that has already left the pre-login pool is not counted a second time.
  if (pool != Pool::kPreLogin) return true;
  const SourceKey source = sourceKey(peer);
  ScopedLock lock(gAdmissionLock);
  if (!pools().move(source, to)) return false;
  // Updated only on success, so that the later release lowers the right count.
  pool = to;
  return true;
}

void releaseSession(const sockaddr_storage& peer, Pool pool) {
  const SourceKey source = sourceKey(peer);
  ScopedLock lock(gAdmissionLock);
  pools().release(source, pool);
}

int sessionsIn(Pool pool) {
  ScopedLock lock(gAdmissionLock);
  return pools().count(pool);
}

// Returns the wait instead of sleeping, so the lock is not held while the caller waits.
LogonPenalties::Verdict admitLogon(const sockaddr_storage& peer) {
  const SourceKey source = sourceKey(peer);
  ScopedLock lock(gAdmissionLock);
  return penalties().admit(source, LogonPenalties::Clock::now());
}

void logonChecked(const sockaddr_storage& peer, bool success) {
  const SourceKey source = sourceKey(peer);
  ScopedLock lock(gAdmissionLock);
  if (success) {
    penalties().succeeded(source);
  } else {
    penalties().failed(source, LogonPenalties::Clock::now());
  }
}

}  // namespace ombrix
