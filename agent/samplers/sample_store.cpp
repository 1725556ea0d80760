#include "agent/samplers/sample_store.h"

#include <cstdlib>
#include <cstring>

#include "common/scoped_lock.h"

namespace ombrix {

std::byte* gSysInfo = nullptr;
std::byte* g_sh = nullptr;
std::byte* g_dpurr = nullptr;
std::byte* g_buz = nullptr;
std::byte* g_ecapp = nullptr;
std::byte* g_pm = nullptr;
std::byte* g_tcount = nullptr;
std::byte* g_entstat = nullptr;
std::byte* g_iostat = nullptr;
std::byte* g_vm = nullptr;

pthread_mutex_t sysinfo_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t hpmc_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t dpurr_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t buz_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t ecapp_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t partmetrics_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t tcount_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t entstat_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t iostat_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t vmstat_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

struct StoreSlot {
  std::byte** record;
  std::size_t size;
};

// In allocation order.
const StoreSlot kStore[] = {
    {&gSysInfo, kSysInfoSize}, {&g_sh, kSysHpmcSize},     {&g_dpurr, kDpurrSize},     {&g_buz, kBuzSize},
    {&g_ecapp, kEcappSize},    {&g_pm, kPartMetricsSize}, {&g_tcount, kTcountSize},   {&g_entstat, kEntstatSize},
    {&g_iostat, kIostatSize},  {&g_vm, kVmstatSize},
};

}  // namespace

bool allocateSampleStore() {
  for (const auto& slot : kStore) {
    *slot.record = static_cast<std::byte*>(std::calloc(1, slot.size));
    if (*slot.record == nullptr) return false;
  }
  return true;
}

void freeSampleStore() {
  for (const auto& slot : kStore) {
    std::free(*slot.record);
    *slot.record = nullptr;
  }
}

void storePublish(std::byte* store, pthread_mutex_t& lock, const void* work, std::size_t size) {
  ScopedLock held(lock);
  std::memcpy(store, work, size);
}

void storeCopy(const std::byte* store, pthread_mutex_t& lock, void* copy, std::size_t size) {
  ScopedLock held(lock);
  std::memcpy(copy, store, size);
}

}  // namespace ombrix
