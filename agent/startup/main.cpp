// morvek: start-up in a fixed order, the wait for the stop flag, and the
// orderly stop.
#include <fcntl.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/core/command_line.h"
#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/dispatch/kivra_info.h"
#include "agent/dispatch/listener.h"
#include "agent/dispatch/login.h"
#include "agent/hv/gpci_processor.h"
#include "agent/hv/processor.h"
#include "agent/partition/partition.h"
#include "agent/platform/micro_sleep.h"
#include "agent/registry/lpar_list.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler_start.h"
#include "agent/startup/startup.h"
#include "agent/system/sys_info.h"
#include "common/paths.h"
#include "common/pd_msg.h"

using namespace ombrix;

namespace {

constexpr const char* kSource = "morvek";
constexpr const char* kProductLevel = "Ombrix R1E1D2";

// The process-id file stays open for the whole run; -1 when it could not be
// created.
int writePidFile() {
  const std::string path = resolvePath(kPidFilePath);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  const std::string text = std::to_string(getpid()) + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the process-id file at an orderly stop, unless another agent has
// written its own id there since: that one still runs and owns it.
void removePidFile() {
  const std::string path = resolvePath(kPidFilePath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got > 0 && std::string(text, static_cast<std::size_t>(got)) == std::to_string(getpid()) + "\n") {
    ::unlink(path.c_str());
  }
}

// Under systemd (which sets these for the processes of its units), the
// message log goes to the journal as well.
bool underSystemd() { return std::getenv("INVOCATION_ID") != nullptr || std::getenv("JOURNAL_STREAM") != nullptr; }

// Every argument with one blank after each. Taken before the arguments are
// read: reading splits their keyword lists in place.
std::string commandText(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) text.append(argv[i]).push_back(' ');
  return text;
}

void printBanner(const std::string& command) {
  std::printf("\n%s %s (%s)\n", kProductLevel, OMBRIX_BUILD_DATE, OMBRIX_BUILD_TIME);
  std::printf("Command: %s\n\n", command.c_str());
  std::fflush(stdout);
}

void traceReportText(const std::string& text) {
  if (argDebug != 0) {
    PrintBuffer pb(traceFile);
    pb.printf("%s", text.c_str());
  }
}

// The listener's control channel: the listener watches the first end, the
// main thread closes the second at the stop.
int listenerPair[2] = {-1, -1};

void startListener() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listenerPair) != 0) {
    listenerPair[0] = listenerPair[1] = -1;
  }
  // Without a listener nothing is served: stop as if none could be set up.
  if (startThread(thread_listener, listenerPair) != 0) gActiveListeners = 0;
  micro_sleep(100000);
}

// How long the stop waits for the cancelled threads to go: the signal
// thread's two seconds before its cancel, and time for each thread to reach
// a cancellation point.
constexpr std::chrono::seconds kThreadsGoneWait{10};

// status: 0 after a stop by signal, 1 when the agent could not serve.
[[noreturn]] void stop(int pidFile, int status) {
  char stamp[32];
  if (traceOn(kTraceBase)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- morvek- %s - Termination in progress! CtrlC=[%d]\n\n\n", timestamp(stamp), CtrlC.load());
  }
  if (listenerPair[1] >= 0) ::close(listenerPair[1]);
  stopRegistrationThreads();
  // The signal thread cancels whatever is still registered two seconds
  // after the flag. The shared data goes once every thread has gone; one
  // that outlives the wait may still use it, so it stays to the exit.
  if (waitForChildThreads(kThreadsGoneWait)) {
    freeSampleStore();
    lpar_free_list();
    clearPrimaryMorveks();
    argSslConfig = MorvekSslConfig{};
  } else {
    traceIf(kTraceBase, "debug- %s\n", "morvek- Threads still running at the stop; their data stays to the exit.");
  }
  // The stop ends every burst of limited warnings: their counts are logged.
  endReportBursts(true);
  traceIf(kTraceBase, "debug- \nmorvek- %s - done\n\n", timestamp(stamp));
  if (pidFile >= 0) {
    removePidFile();
    ::close(pidFile);
  }
  std::exit(status);
}

}  // namespace

// Glibc gives each thread that allocates an arena of its own; with a thread
// per session, memory would grow with the number of sessions ever open at
// once and stay there.
constexpr int kMallocArenas = 4;
// A command's answer is built in a copy of its store record (up to some
// 400 KiB): below this size the copy comes from the arena instead of a
// fresh mapping whose pages are faulted in again for every request.
constexpr int kMallocMapThreshold = 1 << 20;
// Freeing such a copy must not hand the arena's top back to the kernel
// either (the default keeps 128 KiB), or the next copy faults its pages in
// again; twice the mapping threshold, as glibc's own tuning would choose.
constexpr int kMallocTrimThreshold = 2 * kMallocMapThreshold;

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
  argDebug = 0;
  // Neither a check of the configuration nor the version starts anything:
  // no process-id file, trace or log of a running agent's is touched.
  switch (argsMode(argc, argv)) {
    case ArgsMode::kVersion:
      std::fputs(kVersionLine, stdout);
      return 0;
    case ArgsMode::kCheck:
      return checkConfiguration(argc, argv);
    case ArgsMode::kRun:
      break;
  }
  if (underSystemd()) logToSystemLog();
  const int pidFile = writePidFile();
  openTraceFile();
  setReportTracer(traceReportText);

  // The processor and the hypervisor's interfaces, before the configuration:
  // without them nothing else matters.
  if (!gpciIsMarloOrMarloPlus() && !gpciIsQuenby()) reportFatal(Where{kSource}, msg::kUnsupportedProcessor);
  if (const char* missing = reportInterfaceStatus(kGpciInterfacesRequired)) {
    reportFatal(Where{kSource}, msg::kInterfaceCheckFailed, missing);
  }

  if (!allocateSampleStore()) reportFatal(Where{kSource}, msg::kStorageAllocFailed);

  const std::string command = commandText(argc, argv);
  parseArgs(argc, argv);
  if (argDebug != 0) printBanner(command);
  raiseDescriptorLimit();

  findHostNameAndAddress();
  chooseMode();
  if (argPartitionMode == 0) {
    if (const char* missing = reportInterfaceStatus(kGpciSystemWideRequired)) {
      reportFatal(Where{kSource}, msg::kInterfaceCheckFailed, missing);
    }
  }

  if (argLparClientAuthentication == 0) genAuthenticationKey();
  fillKivraInfo(getBaseCpuFrequency(), gpciIsQuenby() ? 8 : 7);
  if (argPartitionMode == 0) fillSysInfoAtStartUp();
  traceIf(kTraceBase, "debug- morvek- interface version=[%u] os=[%s]\n\n", gKivraInfo.version.load(), "Linux");
  get_lparstat(&gLparStatData);
  fillLparSelf();
  lpar_init_list();

  if (argPartitionMode != 0) {
    reportNotice(msg::kPartitionMode, gHostName);
  } else {
    reportNotice(msg::kSystemWideMode, gHostName);
    lparAddSelf();
  }

  blockThreadSignals(1);
  traceIf(kTraceBase, "morvek- %-25s- Starting tid=[%08X]\n", "main", THREAD_ID());
  if (startThread(thread_signalhandler, nullptr) != 0) {
    // Nobody would ever take the blocked signals: let them end the agent.
    blockThreadSignals(0);
  }
  micro_sleep(100000);
  kickOffSamplingThreads(partitionSamplerThreads());
  startRegistrationThreads();
  startListener();

  if (traceOn(kTraceBase)) {
    char stamp[32];
    PrintBuffer pb(traceFile);
    pb.printf("debug- morvek- Sample rate:    %u seconds\n\n", argSamplePeriodSecs);
    pb.printf("debug- morvek- Partition name: %.*s\n\n",
              static_cast<int>(strnlen(gLparStatData.part_name, sizeof gLparStatData.part_name)),
              gLparStatData.part_name);
    pb.printf("debug- morvek- Partition ID:   %u\n\n", gLparStatData.part_num.load());
    pb.printf("debug- \nmorvek- %s - Ready...\n\n", timestamp(stamp));
  }

  int status = 0;
  while (CtrlC == 0) {
    micro_sleep(100000);
    endReportBursts();
    if (gActiveListeners == 0 && CtrlC == 0) {
      traceIf(kTraceBase, "debug- %s\n", "morvek- no remaining listeners, raising SIGINT\n");
      // Nothing can be served any more: that is no success.
      status = 1;
      CtrlC = 1;
      // A process-directed signal: the signal thread's sigwait takes it,
      // where raise() would leave it pending on the blocked main thread.
      kill(getpid(), SIGINT);
    }
  }
  stop(pidFile, status);
}
