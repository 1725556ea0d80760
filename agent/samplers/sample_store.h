// The sample store: one record per kind of periodic data, each behind its own
// mutex, always holding the latest complete sample in its wire layout. The
// main thread allocates the records before any other thread starts and frees
// them after the stop; each is written by one sampler and read by handlers,
// one whole-record copy at a time. A command's answer is made from a record
// once per publication and shared by every request until the next one.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/store_sizes.h"

namespace ombrix {

extern std::byte* gSysInfo;
extern std::byte* g_sh;
extern std::byte* g_dpurr;
extern std::byte* g_buz;
extern std::byte* g_ecapp;
extern std::byte* g_pm;
extern std::byte* g_tcount;
extern std::byte* g_entstat;
extern std::byte* g_iostat;
extern std::byte* g_vm;

extern pthread_mutex_t sysinfo_lock;
extern pthread_mutex_t hpmc_lock;
extern pthread_mutex_t dpurr_lock;
extern pthread_mutex_t buz_lock;
extern pthread_mutex_t ecapp_lock;
extern pthread_mutex_t partmetrics_lock;
extern pthread_mutex_t tcount_lock;
extern pthread_mutex_t entstat_lock;
extern pthread_mutex_t iostat_lock;
extern pthread_mutex_t vmstat_lock;

// Allocates every record zero-filled, in store order; false when one
// allocation failed (those made are kept for freeSampleStore).
bool allocateSampleStore();
void freeSampleStore();

// Copies a complete work record over the store record under its mutex.
void storePublish(std::byte* store, pthread_mutex_t& lock, const void* work, std::size_t size);

// A command's answer made from a store record: `length` bytes of `bytes`
// (0: nothing to send yet). Never changed once made.
struct StoreAnswer {
  std::shared_ptr<const std::byte> bytes;  // nullptr: no memory for it
  std::uint32_t length = 0;
};

// Turns a copy of a store record into the answer, in place, and returns
// its length (0 when there is nothing to send).
using StoreAnswerMaker = std::uint32_t (*)(std::byte* copy);

// The answer `make` turns the record into: made from a copy of the record's
// latest publication the first time it is asked for, then shared. Every
// answer of one publication comes from the same `make`.
StoreAnswer storeAnswer(const std::byte* store, pthread_mutex_t& lock, std::size_t size, StoreAnswerMaker make);

}  // namespace ombrix
