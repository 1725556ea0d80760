#include "agent/samplers/sample_store.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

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
  pthread_mutex_t* lock;
};

// In allocation order.
const StoreSlot kStore[] = {
    {&gSysInfo, kSysInfoSize, &sysinfo_lock},       {&g_sh, kSysHpmcSize, &hpmc_lock},
    {&g_dpurr, kDpurrSize, &dpurr_lock},            {&g_buz, kBuzSize, &buz_lock},
    {&g_ecapp, kEcappSize, &ecapp_lock},            {&g_pm, kPartMetricsSize, &partmetrics_lock},
    {&g_tcount, kTcountSize, &tcount_lock},         {&g_entstat, kEntstatSize, &entstat_lock},
    {&g_iostat, kIostatSize, &iostat_lock},         {&g_vm, kVmstatSize, &vmstat_lock},
};
constexpr std::size_t kSlots = std::size(kStore);

// The answer made from each record's latest publication, under the record's
// mutex; empty until a request asks for it. Never destroyed: a thread that
// ends the process runs the exit handlers while others may still answer.
StoreAnswer* const gAnswers = new StoreAnswer[kSlots];

// The slot of a store record, known by its mutex (its pointer may be
// changing under another mutex), or kSlots for a buffer of nobody's.
std::size_t slotOf(const pthread_mutex_t& lock, const std::byte* store) {
  std::size_t i = 0;
  while (i < kSlots && kStore[i].lock != &lock) ++i;
  return i < kSlots && *kStore[i].record == store ? i : kSlots;
}

StoreAnswer makeAnswer(const std::byte* store, std::size_t size, StoreAnswerMaker make) {
  std::shared_ptr<std::byte> copy(static_cast<std::byte*>(std::malloc(size)), std::free);
  if (copy == nullptr) return {};
  std::memcpy(copy.get(), store, size);
  const std::uint32_t length = make(copy.get());
  return {std::move(copy), length};
}

}  // namespace

bool allocateSampleStore() {
  for (const auto& slot : kStore) {
    *slot.record = static_cast<std::byte*>(std::calloc(1, slot.size));
    if (*slot.record == nullptr) return false;
  }
  return true;
}

void freeSampleStore() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::free(*kStore[i].record);
    *kStore[i].record = nullptr;
    gAnswers[i] = {};
  }
}

void storePublish(std::byte* store, pthread_mutex_t& lock, const void* work, std::size_t size) {
  ScopedLock held(lock);
  std::memcpy(store, work, size);
  if (const std::size_t slot = slotOf(lock, store); slot < kSlots) gAnswers[slot] = {};
}

StoreAnswer storeAnswer(const std::byte* store, pthread_mutex_t& lock, std::size_t size, StoreAnswerMaker make) {
  ScopedLock held(lock);
  const std::size_t slot = slotOf(lock, store);
  if (slot == kSlots) return makeAnswer(store, size, make);
  StoreAnswer& answer = gAnswers[slot];
  if (answer.bytes == nullptr) answer = makeAnswer(store, size, make);
  return answer;
}

}  // namespace ombrix
