/*
 * Holds steps the main thread runs at start-up, and the thread that begins the stop. The host name
 * is found first, since the choice of mode compares it with the configured primaries and the
 * agent's own record copies it. In partition mode each primary gets a registration thread tied to
 * the main thread by a socket pair, whose kept ends are closed at the stop. The signal thread sets
 * CtrlC, which the main loop polls, and later cancels the threads still registered.
 */
#include "agent/startup/startup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>

#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/dispatch/admission.h"
#include "agent/dispatch/kivra_info.h"
#include "agent/dispatch/login.h"
#include "agent/partition/lparstat.h"
#include "agent/platform/host.h"
#include "agent/platform/run_buffer.h"
#include "agent/registry/lpar_list.h"
#include "agent/registry/thread_reg.h"
#include "common/pd_msg.h"
#include "common/text_field.h"

#if defined(__SANITIZE_ADDRESS__)
// The stop's cancel unwinds threads without returning through their frames;
// with the frames' variables kept off the real stack, the destructors run on
// that unwinding find no stale AddressSanitizer marks there.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";

// Beside the sessions' connections: the message log, the trace, the
// process-id file, listeners, registration connections, counter
// descriptors, commands' pipes.
constexpr rlim_t kOwnDescriptors = 512;

// The main thread's ends of the registration pairs; -1 where none exists.
int registrationChannels[kMaxPrimaryMorveks] = {-1, -1};

}  // namespace

// When just one name has a domain, only the part before its first dot counts: "NODE1" matches
// "NODE1.LAB", but "NODE1.LAB" doesn't match "NODE1.TEST". Case matters, and gHostName is in upper
// case, so an entry must be too.
bool sameHost(std::string_view hostName, std::string_view entry) {
  const bool hostDotted = hostName.find('.') != std::string_view::npos;
  const bool entryDotted = entry.find('.') != std::string_view::npos;
  if (hostDotted == entryDotted) return hostName == entry;
  const std::string_view shortName = hostDotted ? entry : hostName;
  const std::string_view dotted = hostDotted ? hostName : entry;
  return dotted.substr(0, dotted.find('.')) == shortName;
}

// A host that finds itself among the primaries can't register with itself: it drops the list and
// runs system-wide. The return is needed, as the list being walked has just been cleared.
void chooseMode() {
  if (argPartitionMode == 0 || argPrimaryMorveks == 0) return;
  for (std::uint32_t i = 0; i < argPrimaryMorveks; ++i) {
    if (sameHost(gHostName, argPrimaryMorvek[i].host)) {
      clearPrimaryMorveks();
      argPartitionMode = 0;
      return;
    }
  }
}

// Both fields go out whole in the registration record: each holds its
// text and zeros after it.
void findHostNameAndAddress() {
  std::memset(gHostName, 0, sizeof gHostName);
  getHostName(gHostName, kHostNameSize);
  // Only a name without a domain is looked up again. If the command fails or gives an empty line,
  // the short name stays.
  if (gHostName[0] != '\0' && std::strchr(gHostName, '.') == nullptr) {
    ScopedRunBuffer output;
    const int rc = runCmdToBuffer("hostname --fqdn", output.get());
    char line[kHostNameSize];
    if (rc != 0) {
      traceIf(kTraceBase, "debug- morvek- There was an error retrieving the fully-qualified host name! rc=[%d]\n", rc);
    } else if (_fgetsFromRunBuffer(line, sizeof line, output.get()) == nullptr) {
      traceIf(kTraceBase, "debug- %s\n", "morvek- There was an error retrieving the fully-qualified host name!");
    } else if (line[0] != '\0') {
      copyTextField(gHostName, line);
    }
  }
  // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
  // char may hold.
  for (char* p = gHostName; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  if (gHostName[0] == '\0') traceIf(kTraceBase, "debug- %s\n", "morvek- Unable to determine this partition's host name!");

  std::memset(gIpAddr, 0, sizeof gIpAddr);
  getHostIpAddress(gHostName, gIpAddr, kIpAddrSize);
  if (gIpAddr[0] == '\0') traceIf(kTraceBase, "debug- %s\n", "morvek- Unable to determine this partition's ip address!");
}

// Relies on main having blocked the termination signals before starting threads: they inherit the
// mask, so the signal stays pending for this sigwait. A failed sigwait also ends the agent, since
// no later signal would be taken.
void* thread_signalhandler(void*) {
  ThreadScope scope("thread_signalhandler");
  const sigset_t set = terminationSignals();
  int signal = 0;
  const int rc = sigwait(&set, &signal);
  if (rc != 0) {
    reportWarning(Where{kSource}, msg::kSigwaitFailed, std::strerror(rc));
  } else {
    if (traceOn(kTraceBase)) {
      char stamp[32];
      PrintBuffer pb(traceFile);
      pb.printf("debug- \nmorvek- %s - [%d] signal received!\n\n\n", timestamp(stamp), signal);
      pb.printf("debug- \n\nmorvek- %s - Interrupted by user...\n\n\n", timestamp(stamp));
    }
  }
  // The thread stays registered (the cancel passes over its caller), so
  // that the stop waits for its last trace line too.
  CtrlC = 1;
  // Gives the threads two seconds to end by themselves after the flag before the rest are
  // cancelled.
  sleep(2);
  childThreadArray('K');
  return nullptr;
}

rlim_t descriptorsNeeded() { return static_cast<rlim_t>(kMaxSessions) + kOwnDescriptors; }

// Never goes below the current soft limit. With 1500 needed, soft 1024 and hard 4096 give 1500; a
// hard limit of 1200 gives 1200 and sets tooLow; a soft limit of 2000 stays.
rlim_t descriptorSoftLimit(const rlimit& limit, rlim_t needed, bool& tooLow) {
  tooLow = limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return limit.rlim_cur;
  return tooLow ? limit.rlim_max : needed;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t needed = descriptorsNeeded();
  bool tooLow = false;
  const rlim_t soft = descriptorSoftLimit(limit, needed, tooLow);
  if (soft != limit.rlim_cur) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      traceIf(kTraceBase, "debug- morvek- Limit of open files raised from %lu to %lu.\n", static_cast<unsigned long>(before),
              static_cast<unsigned long>(soft));
    }
  }
  // Reported whether or not the soft limit was changed, because the hard limit alone decides it.
  if (tooLow) {
    reportWarning(Where{kSource}, msg::kDescriptorLimitLow, static_cast<unsigned long>(limit.rlim_max),
                  static_cast<unsigned long>(needed), kMaxSessions);
  }
}

// Copies values prepared elsewhere, so partition data, version information, key, host name and
// address must all be in place before it runs.
void fillLparSelf() {
  S_LPARREG& self = gLparSelf;
  self = S_LPARREG{};
  self.length.store(sizeof self);
  self.partitionId = gLparStatData.part_num;
  self.version = gKivraInfo.version;
  self.os = gKivraInfo.os;
  self.type = gKivraInfo.type;
  self.proc = gKivraInfo.proc;
  self.authentication = static_cast<std::uint8_t>(argLparClientAuthentication);
  std::memcpy(self.key, gAuthenticationKey, sizeof self.key);
  copyTextField(self.hostName, fieldText(gHostName));
  copyTextField(self.address, fieldText(gIpAddr));
}

void startRegistrationThreads() {
  if (argPartitionMode == 0) return;
  for (std::uint32_t i = 0; i < argPrimaryMorveks; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) continue;
    // Set before the thread starts, because the thread is handed this entry. The entry must
    // outlive the thread, so the stop clears the list only once the threads have gone.
    argPrimaryMorvek[i].channel = pair[0];
    registrationChannels[i] = pair[1];
    if (startThread(thread_reg, &argPrimaryMorvek[i]) != 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      argPrimaryMorvek[i].channel = registrationChannels[i] = -1;
    }
  }
}

// Closing the main thread's end is what a registration thread can notice on its own end. Each slot
// returns to -1, so a second call closes nothing.
void stopRegistrationThreads() {
  for (int& channel : registrationChannels) {
    if (channel >= 0) ::close(channel);
    channel = -1;
  }
}

}  // namespace ombrix
