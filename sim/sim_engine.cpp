// The engine: the loaded machine (re-read when its file changes), the
// device's descriptors, faults, the clock and the call counter.
#include "sim/sim_engine.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/paths.h"
#include "common/timebase_clock.h"
#include "device/gpci_records.h"
#include "device/hv_codes.h"
#include "sim/sim_internal.h"

namespace ombrix::sim {

namespace {

// The machine file is looked at no more often than this (about 2 ms).
constexpr std::uint64_t kCheckIntervalTb = 1024000;
// Size of the table indexed by descriptor number, so the highest descriptor the device can have is
// 65535.
constexpr int kMaxDeviceFd = 65536;
constexpr std::size_t kMaxResultLength = 65536;
constexpr std::size_t kCallsFileSize = 32;

// Identity of the machine file as last loaded. Device and inode catch a file replaced by rename,
// size and the nanosecond mtime catch one rewritten in place. The default size of -1 matches no
// real file, so a cleared stamp compares unequal to whatever stat returns.
struct FileStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};

  bool same(const FileStamp& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// State shared by the whole process. `lock` guards machine, loaded, lastError and callerFile;
// `callsLock` guards the mapping of the call count. The atomics are read without either lock. A
// `clock` of 0 means that time runs from the monotonic timebase.
struct Engine {
  std::mutex lock;
  std::shared_ptr<const Machine> machine;
  FileStamp loaded;
  std::string lastError;
  std::atomic<std::uint64_t> lastCheck{0};
  std::atomic<bool> everChecked{false};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> clock{0};
  std::mutex callsLock;
  std::atomic<bool> callsTried{false};
  char* callsMap = nullptr;  // set once, under callsLock, before callsTried's readers can see it
  // The partition the process runs in: the one whose configuration file
  // its root holds (0 when there is none), read again when the root moves.
  std::string callerFile;
  std::atomic<std::uint16_t> caller{0};
};

// Never destroyed: threads of the process may call until it ends.
Engine& engine() {
  static Engine* e = new Engine;
  return *e;
}

// One flag per descriptor number, nonzero while that number is an open device. Static storage
// starts them at zero.
std::atomic<std::uint8_t> gDeviceFds[kMaxDeviceFd];
// Number of flags set, so that the test on an ordinary descriptor can end at one load while no
// device is open.
std::atomic<int> gOpenDevices{0};

// The partition_id of a partition configuration file; 0 without one.
std::uint16_t partitionOf(const std::string& lparcfg) {
  // The "e" mode opens the file close-on-exec, so a child started by another thread doesn't
  // inherit it.
  FILE* file = std::fopen(lparcfg.c_str(), "re");
  if (file == nullptr) return 0;
  char line[256];
  unsigned long id = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "partition_id=%lu", &id) == 1) break;
  }
  std::fclose(file);
  // An id that doesn't fit 16 bits counts as none instead of being cut: 65537 gives 0, not
  // partition 1.
  return id <= 0xFFFF ? static_cast<std::uint16_t>(id) : 0;
}

// Caller holds the lock.
void checkCallerLocked(Engine& e) {
  // Only the resolved path is compared, so new contents under the same path go unnoticed until
  // simReload clears callerFile.
  std::string file = resolvePath(kLparcfgPath);
  if (file == e.callerFile) return;
  e.caller.store(partitionOf(file), std::memory_order_relaxed);
  e.callerFile = std::move(file);
}

// Looks at the machine file and loads it when it changed. Caller holds the lock.
void checkMachineLocked(Engine& e) {
  checkCallerLocked(e);
  const char* env = std::getenv("OMBRIX_SIM_MACHINE");
  // Without a machine file the stamp is cleared along with the machine, so naming the same
  // unchanged file later loads it afresh.
  if (env == nullptr || env[0] == '\0') {
    e.machine.reset();
    e.loaded = FileStamp{};
    return;
  }
  FileStamp stamp;
  stamp.path = env;
  struct stat st {};
  if (::stat(env, &st) != 0) {
    e.machine.reset();
    e.loaded = FileStamp{};
    return;
  }
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  // An equal stamp alone isn't enough. After a failed load from another path, machine is null
  // while `loaded` still describes the old file; going back to that file must load it again.
  if (e.machine != nullptr && stamp.same(e.loaded)) return;
  auto next = std::make_shared<Machine>();
  std::string error;
  if (loadMachine(stamp.path, *next, error) != 0) {
    // A file caught half-written keeps the previous machine of that path
    // until the next look; another path has no machine.
    if (stamp.path != e.loaded.path) e.machine.reset();
    // A broken file is parsed again at each look, because `loaded` isn't updated on failure. The
    // message is printed only when it differs from the last one, which keeps stderr from filling
    // up.
    if (error != e.lastError) std::fprintf(stderr, "ombrix-sim: %s\n", error.c_str());
    e.lastError = error;
    return;
  }
  // Anchoring needs both machines and must come before the swap: `next` is still private and
  // writable here, while after the next line other threads can hold it as const.
  anchorCounters(e.machine.get(), *next, simNow());
  e.machine = std::move(next);
  e.loaded = stamp;
  e.lastError.clear();
}

// Gives the caller its own reference, so a command in progress keeps one consistent machine even
// when another thread loads a new one. The first call looks at the file whatever the clock says,
// as everChecked starts out false.
std::shared_ptr<const Machine> currentMachine() {
  Engine& e = engine();
  const std::uint64_t now = monotonicTimebase();
  const std::uint64_t last = e.lastCheck.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(e.lock);
  if (!e.everChecked.load(std::memory_order_relaxed) || now - last >= kCheckIntervalTb) {
    e.lastCheck.store(now, std::memory_order_relaxed);
    e.everChecked.store(true, std::memory_order_relaxed);
    checkMachineLocked(e);
  }
  return e.machine;
}

// Returns null when no file is named or a step fails; publishCalls then gives up for the life of
// the process. The file is given its size before it is mapped, since storing to a page beyond the
// end of a file raises SIGBUS. The mapping outlives the closed descriptor.
char* mapCallsFile() {
  const char* path = std::getenv("OMBRIX_SIM_CALLS");
  if (path == nullptr || path[0] == '\0') return nullptr;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  void* map = MAP_FAILED;
  if (::ftruncate(fd, kCallsFileSize) == 0) map = ::mmap(nullptr, kCallsFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return map != MAP_FAILED ? static_cast<char*>(map) : nullptr;
}

// Shows this process's count in the file named by OMBRIX_SIM_CALLS at its
// first call.
void publishCalls(Engine& e, std::uint64_t count) {
  // Lets a process without a count file skip the lock. The acquire pairs with the release store
  // below: whoever sees callsTried set also sees the final callsMap.
  if (e.callsTried.load(std::memory_order_acquire) && e.callsMap == nullptr) return;
  std::lock_guard<std::mutex> guard(e.callsLock);
  if (!e.callsTried.load(std::memory_order_relaxed)) {
    e.callsMap = mapCallsFile();
    e.callsTried.store(true, std::memory_order_release);
  }
  if (e.callsMap == nullptr) return;
  char text[kCallsFileSize + 1];
  std::snprintf(text, sizeof text, "%20llu\n", static_cast<unsigned long long>(count));
  std::memcpy(e.callsMap, text, kCallsFileSize);
}

// Keeps the bit pattern of a negative code in the unsigned rc field: -2 becomes
// 0xFFFFFFFFFFFFFFFE.
std::uint64_t asRcWord(std::int64_t returnCode) { return static_cast<std::uint64_t>(returnCode); }

// What a command asks for, as faults and the call clock name it.
std::uint32_t targetOf(const KEXCMD& cmd, const std::uint8_t* buffer, std::uint64_t length) {
  // A hypervisor call is told apart by the counter request number in its buffer, which is read
  // only once the length shows that the parameter block fits.
  switch (cmd.command.load()) {
    case kKexCmdHcall:
      if (buffer == nullptr || length < sizeof(PerformanceDataInfoParms)) return kTarget24x7Catalog;
      return reinterpret_cast<const PerformanceDataInfoParms*>(buffer)->xInCounterRequest.load();
    case kKexCmd24x7Data: return kTarget24x7Data;
    default: return kTarget24x7Catalog;
  }
}

// The time a command sees: the machine's call clock, when it has one.
std::uint64_t timeOf(const Machine& m, std::uint32_t target) {
  const SimCallClock& c = m.callClock;
  if (!c.set) return simNow();
  std::uint64_t k = m.clockCalls.load(std::memory_order_relaxed);
  if (targetMatches(c.target, target)) {
    // fetch_add returns the count before this call, so the first matching call sees exactly
    // `start`.
    k = m.clockCalls.fetch_add(1, std::memory_order_relaxed);
  } else if (k > 0) {
    // A command that doesn't match leaves the clock alone and sees the time of the last matching
    // call, whose count was one less than the stored one.
    --k;
  }
  // The division comes first, so time moves in whole steps. With every = 3 and step = 100, calls 0
  // to 2 see start, calls 3 to 5 see start + 100.
  return c.start + k / c.every * c.step;
}

}  // namespace

// Returns the first fault in list order that is due for the target, or null. A fault stays quiet
// for `skip` matching calls and then applies `times` times, or without end when `times` is
// negative. With skip = 2 and times = 1, only the third matching call gets it.
const SimFault* takeFault(const Machine& m, std::uint32_t target) {
  const SimFault* applies = nullptr;
  for (std::size_t i = 0; i < m.faults.size(); ++i) {
    const SimFault& f = m.faults[i];
    if (!targetMatches(f.target, target)) continue;
    // Counted before the tests below, and also when an earlier fault has already been chosen, so
    // each fault's window depends on matching calls alone and not on its neighbours.
    const std::uint64_t seen = m.faultSeen[i].fetch_add(1, std::memory_order_relaxed);
    if (applies != nullptr || seen < f.skip) continue;
    if (f.times >= 0 && seen - f.skip >= static_cast<std::uint64_t>(f.times)) continue;
    applies = &f;
  }
  return applies;
}

bool simIsDevicePath(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  // Cheap test first: every open in the process passes here.
  const std::size_t len = std::strlen(path);
  constexpr std::string_view kName = "/ombrix";
  if (len < kName.size() || std::memcmp(path + len - kName.size(), kName.data(), kName.size()) != 0) return false;
  // The suffix only filters; the path must equal the resolved device path in full, so another file
  // of that name elsewhere isn't taken for the device.
  return resolvePath(kDevicePath) == path;
}

// Opens the device as an eventfd, which reserves a real descriptor number that the kernel gives to
// no other file while it is open. Without a machine, or with one whose device is missing, it fails
// with ENOENT like an absent file.
int simOpenDevice(int flags) {
  const auto m = currentMachine();
  if (m == nullptr || m->deviceMissing) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::eventfd(0, (flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  if (fd >= kMaxDeviceFd) {
    ::close(fd);
    // Set after the close, which could itself change errno.
    errno = EMFILE;
    return -1;
  }
  gDeviceFds[fd].store(1, std::memory_order_release);
  gOpenDevices.fetch_add(1, std::memory_order_release);
  return fd;
}

bool simIsDeviceFd(int fd) noexcept {
  if (gOpenDevices.load(std::memory_order_acquire) == 0) return false;
  return fd >= 0 && fd < kMaxDeviceFd && gDeviceFds[fd].load(std::memory_order_acquire) != 0;
}

// To be called when a descriptor is closed; otherwise a later file given the same number would
// pass for the device. Descriptors that aren't devices are ignored.
void simForgetDevice(int fd) noexcept {
  if (fd < 0 || fd >= kMaxDeviceFd) return;
  // The plain load spares ordinary descriptors a write to the shared table. The exchange lets just
  // one of two racing callers see the flag set, so the open count drops once.
  if (gDeviceFds[fd].load(std::memory_order_acquire) != 0 && gDeviceFds[fd].exchange(0, std::memory_order_acq_rel) != 0) {
    gOpenDevices.fetch_sub(1, std::memory_order_release);
  }
}

// Failures of the write itself, such as a wrong descriptor, block size or command, set errno and
// return -1. Once the command is run the result is 0, and how it went is found in the block's rc.
ssize_t simWriteDevice(int fd, const void* buffer, std::size_t length) {
  if (!simIsDeviceFd(fd)) {
    errno = EBADF;
    return -1;
  }
  if (length != sizeof(KEXCMD) || buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The block is the writer's own: the result goes back into it, as the
  // kernel extension stores it.
  auto* cmd = static_cast<KEXCMD*>(const_cast<void*>(buffer));
  const std::uint64_t command = cmd->command.load();
  if (command != kKexCmdHcall && command != kKexCmd24x7CatalogPage && command != kKexCmd24x7Data) {
    errno = EINVAL;
    return -1;
  }
  simExecute(*cmd);
  return 0;
}

void simExecute(KEXCMD& cmd) {
  Engine& e = engine();
  // Counted before the machine is looked up, so a command that finds no machine counts too.
  publishCalls(e, e.calls.fetch_add(1, std::memory_order_relaxed) + 1);
  const auto m = currentMachine();
  if (m == nullptr) {
    cmd.rc.store(hv::NotAvailable);
    return;
  }
  const std::uint64_t command = cmd.command.load();
  const std::uint64_t token = cmd.token.load();
  auto* buffer = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
  const std::uint64_t length = cmd.length.load();
  // Taken once, so the whole command sees a single time. A matching call moves the call clock even
  // when its token or buffer is refused below.
  const std::uint64_t now = timeOf(*m, targetOf(cmd, buffer, length));
  constexpr std::int64_t kFunction = -2;  // no such hypervisor function
  switch (command) {
    case kKexCmdHcall:
      if (token != kTokenPerfCounterInfo) {
        cmd.rc.store(asRcWord(kFunction));
      } else if (buffer == nullptr) {
        cmd.rc.store(asRcWord(hvReturnCode(hv::PrivInvalidAdr)));
      } else {
        // The length comes from the caller and is cut to the size of a hypervisor call buffer
        // before gpciCall sees it.
        cmd.rc.store(asRcWord(gpciCall(*m, buffer, std::min<std::uint64_t>(length, kHcallBufferSize), now,
                                       e.caller.load(std::memory_order_relaxed))));
      }
      return;
    case kKexCmd24x7CatalogPage:
      if (token != kToken24x7CatalogPage) {
        cmd.rc.store(hvCombine(kFunction, 0));
      } else if (buffer == nullptr) {
        cmd.rc.store(hv::PrivInvalidAdr);
      } else {
        cmd.rc.store(catalogPage(*m, buffer, length, cmd.catalogPage.load(), cmd.catalogVersion.load()));
      }
      return;
    case kKexCmd24x7Data: {
      const auto* request = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(cmd.request.load()));
      // The length shares its word with other bits, which the mask removes.
      const std::uint64_t requestLength = cmd.requestLength.load() & kKexRequestLengthMask;
      if (token != kToken24x7Data) {
        cmd.rc.store(asRcWord(kFunction));
      } else if (buffer == nullptr || request == nullptr) {
        cmd.rc.store(asRcWord(hvReturnCode(hv::PrivInvalidAdr)));
      } else {
        cmd.rc.store(asRcWord(h24x7Data(*m, request, std::min<std::uint64_t>(requestLength, 4096), buffer,
                                        std::min<std::uint64_t>(length, kMaxResultLength), now)));
      }
      return;
    }
    default:
      cmd.rc.store(asRcWord(kFunction));
  }
}

std::uint64_t simCallCount() noexcept { return engine().calls.load(std::memory_order_relaxed); }

// Because 0 stands for no fixed clock, a simulated time of 0 can't be set; simSetClock(0) returns
// to the running timebase.
std::uint64_t simNow() noexcept {
  const std::uint64_t fixed = engine().clock.load(std::memory_order_relaxed);
  return fixed != 0 ? fixed : monotonicTimebase();
}

void simSetClock(std::uint64_t timebase) noexcept { engine().clock.store(timebase, std::memory_order_relaxed); }

// Looks at the file at once, without waiting for the check interval, and restarts that interval.
// Clearing callerFile makes the partition be read again even when its path is the same.
int simReload(std::string* error) {
  Engine& e = engine();
  std::lock_guard<std::mutex> guard(e.lock);
  e.callerFile.clear();
  e.lastCheck.store(monotonicTimebase(), std::memory_order_relaxed);
  e.everChecked.store(true, std::memory_order_relaxed);
  checkMachineLocked(e);
  if (e.machine != nullptr) return 0;
  if (error != nullptr) *error = e.lastError.empty() ? "no machine (OMBRIX_SIM_MACHINE)" : e.lastError;
  return 1;
}

}  // namespace ombrix::sim
