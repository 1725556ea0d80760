// ombrix-sim: lays out a root for the agent (mkroot) and runs a command on
// the simulated machine (run).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/sim_machine.h"
#include "sim/sim_mkroot.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: ombrix-sim mkroot DIR --machine FILE [--partition N] [--port P]\n"
    "       ombrix-sim run [--machine FILE] -- CMD [ARGS...]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Accepts a decimal only when the whole text is consumed, so empty text, `12x` and values above
// max fail. errno is cleared first because strtoul sets it on overflow but does not reset it on
// success. out is overwritten even on failure, so a caller must not go on with it.
bool number(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return text[0] != '\0' && *end == '\0' && errno == 0 && out <= max;
}

// The preload library beside this program: <prefix>/bin/ombrix-sim and
// <prefix>/lib/libombrix-kexsim.so.
std::string preloadPath() {
  std::error_code ec;
  // The kernel's link names the running binary even when argv[0] is a bare name found through
  // PATH. An error gives an empty string, which runCommand reports as a missing library.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path().parent_path() / "lib" / "libombrix-kexsim.so").string();
}

int runCommand(int argc, char** argv) {
  std::string machine;
  int i = 0;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) {
      machine = argv[++i];
    } else {
      return usage();
    }
  }
  // Catches both a missing `--` (i equals argc) and one with nothing after it.
  if (i + 1 >= argc) return usage();
  char** command = argv + i + 1;
  if (machine.empty()) {
    const char* root = std::getenv("OMBRIX_ROOT");
    const char* env = std::getenv("OMBRIX_SIM_MACHINE");
    // A variable set to the empty string counts as unset. The root's copy wins over
    // OMBRIX_SIM_MACHINE, which an enclosing run may have left in the environment.
    if (root != nullptr && root[0] != '\0') {
      machine = (fs::path(root) / ombrix::sim::kRootMachineFile).string();
    } else if (env != nullptr && env[0] != '\0') {
      machine = env;
    } else {
      std::fputs("ombrix-sim run: give --machine FILE, or set OMBRIX_ROOT to a root made by mkroot\n", stderr);
      return 2;
    }
  }
  std::error_code ec;
  machine = fs::absolute(machine, ec).string();
  ombrix::sim::Machine m;
  std::string error;
  // Loaded only to report a bad file before the command starts; m is not used afterwards.
  if (ombrix::sim::loadMachine(machine, m, error) != 0) {
    std::fprintf(stderr, "ombrix-sim run: %s\n", error.c_str());
    return 1;
  }
  const std::string preload = preloadPath();
  if (preload.empty() || ::access(preload.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "ombrix-sim run: preload library not found at %s\n", preload.c_str());
    return 1;
  }
  // This library goes ahead of the inherited ones, which are kept after a colon.
  std::string ldPreload = preload;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && old[0] != '\0') ldPreload += std::string(":") + old;
  // AddressSanitizer can abort at startup when a preloaded library comes before its runtime; this
  // option turns that check off. An inherited setting of the same option is left alone, while
  // `detect_leaks=0` becomes `detect_leaks=0:verify_asan_link_order=0`.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && old[0] != '\0') {
    asan = std::strstr(old, "verify_asan_link_order") != nullptr ? std::string(old) : std::string(old) + ":" + asan;
  }
  ::setenv("LD_PRELOAD", ldPreload.c_str(), 1);
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  ::setenv("OMBRIX_SIM_MACHINE", machine.c_str(), 1);
  ::execvp(command[0], command);
  // Reached only when execvp fails, since success replaces this process. 127 is the status shells
  // give for a command not found.
  std::fprintf(stderr, "ombrix-sim run: %s: %s\n", command[0], std::strerror(errno));
  return 127;
}

int mkrootCommand(int argc, char** argv) {
  if (argc < 1 || argv[0][0] == '-') return usage();
  const std::string dir = argv[0];
  std::string machine;
  unsigned long partition = 1, port = ombrix::sim::kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--machine") == 0 && hasValue) {
      machine = argv[++i];
    } else if (std::strcmp(argv[i], "--partition") == 0 && hasValue) {
      // Partition ids end at 65534 and ports at 65535, and 0 is refused for both, so the casts to
      // 16 bits below lose nothing.
      if (!number(argv[++i], 0xFFFE, partition) || partition == 0) return usage();
    } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
      if (!number(argv[++i], 65535, port) || port == 0) return usage();
    } else {
      return usage();
    }
  }
  if (machine.empty()) return usage();
  return ombrix::sim::mkroot(dir, machine, static_cast<std::uint16_t>(partition), static_cast<std::uint16_t>(port));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "mkroot") == 0) return mkrootCommand(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "run") == 0) return runCommand(argc - 2, argv + 2);
  return usage();
}
