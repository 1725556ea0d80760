// Admission of connections: the pools that bound what peers may hold open,
// and the penalties that slow a source address's password guessing down.
//
// Every accepted connection starts in the pre-login pool, which a peer can
// fill without any credential: it is bounded per source address and, past a
// threshold, refuses new connections with a probability that rises to a full
// cap. A connection leaves it for the registration pool when a registration
// (command 27) is entered, or for the logged-in pool when a login succeeds,
// so that connections that never authenticate cannot lock out registered
// partitions or clients.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "agent/core/threads.h"
#include "protocol/registry_records.h"

namespace ombrix {

// Where a session's connection is counted.
enum class Pool : std::uint8_t { kPreLogin, kRegistered, kLoggedIn };

// Pre-login connections from one source address.
inline constexpr int kPreLoginPerAddress = 32;
// Past kPreLoginStart pre-login connections a new one is refused with a
// probability that rises from kPreLoginRate percent to 100 at kPreLoginFull.
inline constexpr int kPreLoginStart = 128;
inline constexpr int kPreLoginRate = 30;
inline constexpr int kPreLoginFull = 512;
// Registration connections held at once: one per partition id.
inline constexpr int kMaxRegistered = static_cast<int>(kLparListSlots);
// Logged-in sessions at once.
inline constexpr int kMaxLoggedIn = 512;
// Sessions open at once, all pools together.
inline constexpr int kMaxSessions = kPreLoginFull + kMaxRegistered + kMaxLoggedIn;
static_assert(kMaxSessions + kOwnThreadRoom <= kMaxChildThreads, "the thread table holds every session's thread");
static_assert(kPreLoginRate >= 0 && kPreLoginRate <= 100 && kPreLoginStart < kPreLoginFull);

// A source address as admission counts it: the address bytes, an IPv4
// address (also as IPv4-mapped IPv6) in the IPv4-mapped form. Any other
// family is the key of zeros.
struct SourceKey {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const SourceKey&) const = default;
};
SourceKey sourceKey(const sockaddr_storage& address);

// Why a connection is not let in.
enum class Refusal : std::uint8_t {
  kNone,
  kAddressFull,   // kPreLoginPerAddress from its source address
  kPreLoginBusy,  // past kPreLoginStart, by the draw
  kPoolFull,      // kPreLoginFull pre-login connections, or the pool moved to is full
};

// The pools' counts. Not locked: its user serialises the calls.
class SessionPools {
 public:
  // A draw in [0, 100), uniform; given so that tests choose it.
  using Draw = std::function<unsigned()>;
  explicit SessionPools(Draw draw) : draw_(std::move(draw)) {}

  // Counts a new connection from source into the pre-login pool, or says
  // why not (nothing counted).
  Refusal admit(const SourceKey& source);
  // Moves a pre-login connection of source to `to`; false (nothing moved)
  // when that pool is full.
  bool move(const SourceKey& source, Pool to);
  void release(const SourceKey& source, Pool from);

  int count(Pool pool) const { return counts_[static_cast<std::size_t>(pool)]; }
  int preLoginFrom(const SourceKey& source) const;
  std::size_t sources() const { return preLogin_.size(); }

 private:
  // Pre-login connections per source; an address with none has no entry,
  // so there are at most kPreLoginFull entries.
  std::map<SourceKey, int> preLogin_;
  std::array<int, 3> counts_{};
  Draw draw_;
};

// A logon that failed makes the next logons from its source address wait:
// the first kFreeLogonFailures cost nothing (a mistyped password), then the
// wait doubles from kFirstPenalty with each failure up to kLongestPenalty.
// The waits of one address follow one another, however many connections it
// has; a logon that would wait longer than kLongestLogonWait is refused
// unchecked. An address is forgotten after a success, or kPenaltyQuiet
// after its last failure.
inline constexpr int kFreeLogonFailures = 3;
inline constexpr std::chrono::seconds kFirstPenalty{1};
inline constexpr std::chrono::seconds kLongestPenalty{60};
inline constexpr std::chrono::seconds kLongestLogonWait{10};
inline constexpr std::chrono::minutes kPenaltyQuiet{10};
// Addresses kept at once; beyond it, the one whose last failure is oldest
// goes.
inline constexpr std::size_t kPenaltySources = 1024;

// Not locked: its user serialises the calls. Time is given by the caller.
class LogonPenalties {
 public:
  using Clock = std::chrono::steady_clock;
  struct Verdict {
    bool refused = false;
    Clock::duration wait{};  // before the check, when not refused
  };

  // A logon from source that is about to be checked: how long it waits
  // first, or that it is refused. A logon let through takes its turn: the
  // next one from source waits for it and its penalty.
  Verdict admit(const SourceKey& source, Clock::time_point now);
  void failed(const SourceKey& source, Clock::time_point now);
  void succeeded(const SourceKey& source) { entries_.erase(source); }

  // The wait between checks after `failures` failures.
  static Clock::duration penaltyAfter(int failures);
  std::size_t sources() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point nextCheck;  // the earliest the next check may start
  };
  void forgetQuiet(Clock::time_point now);

  std::map<SourceKey, Entry> entries_;
};

// The agent's pools and penalties, under one lock.

// Counts an accepted connection from peer into the pre-login pool: kNone,
// or why it is refused, with the figure that refused it in `count`.
Refusal admitSession(const sockaddr_storage& peer, int& count);
// Moves a session's connection from the pre-login pool to `to` and updates
// `pool`; false (nothing changed) when that pool is full. A connection in
// another pool stays there (true).
bool moveSession(const sockaddr_storage& peer, Pool& pool, Pool to);
void releaseSession(const sockaddr_storage& peer, Pool pool);
int sessionsIn(Pool pool);

LogonPenalties::Verdict admitLogon(const sockaddr_storage& peer);
// A checked logon's result: a success forgets the address's penalty.
void logonChecked(const sockaddr_storage& peer, bool success);

}  // namespace ombrix
