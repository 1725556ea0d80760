// Presence counters: how many logged-in clients of system-wide data and of
// partition data are connected. Samplers wait on the conditions while their
// kind of client is absent; a session raises its counter once, on its first
// successful login, and lowers it when it ends.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "protocol/wire_records.h"

namespace ombrix {

extern std::int32_t cecClientThreads;
extern pthread_mutex_t cecClientThreadsLock;
extern pthread_cond_t cecCondition;

extern std::int32_t lparClientThreads;
extern pthread_mutex_t lparClientThreadsLock;
extern pthread_cond_t lparCondition;

// Client type as command 20 gives it: 0 system-wide data, else partition.
enum class Presence { kCec, kLpar };
inline Presence presenceOf(std::uint32_t clientType) { return clientType == kClientSystemWide ? Presence::kCec : Presence::kLpar; }

// Adds one client; the condition is broadcast (with the mutex held) when
// the count goes from 0 to 1.
void raisePresence(Presence kind);
// Removes one client; no signal.
void lowerPresence(Presence kind);
// The current count, read under the mutex.
std::int32_t presenceCount(Presence kind);

// Blocks while no client of the kind is logged in; false when a wait
// failed. A cancellation during the wait releases the mutex.
bool waitForPresence(Presence kind);

}  // namespace ombrix
