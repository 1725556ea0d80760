// ombrix-sim mkroot, and the preload library serving the device to a
// process that uses the C library's own open, write and close.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "tests/unit/sim/sim_test_util.h"

// The fortified entry points, declared by the C library only for fortified builds.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __openat64_2(int dirfd, const char* path, int flags);

namespace ombrix::sim::test {
namespace {

namespace fs = std::filesystem;

// The build directory comes in as a macro, so the tests run the ombrix-sim of their own build and
// not one found on PATH.
const std::string kSim = std::string(OMBRIX_BINARY_DIR) + "/bin/ombrix-sim";

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// std::system returns a wait status, not an exit code: a command that exits with 1 arrives as 256
// and leaves here as 1. A child ended by a signal gives -1, which matches neither 0 nor 1.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SimPreload : public ::testing::Test {
 protected:
  // Must stay ahead of root, whose initialiser reads scratch.dir(), because members are built in
  // declaration order. At the end remove_all deletes the root's symbolic links without following
  // them into /proc and /sys.
  MachineFile scratch;  // its directory holds the root
  std::string root = scratch.dir() + "/root";
};

TEST_F(SimPreload, MkrootLaysOutThePartitionsRoot) {
  ASSERT_EQ(shell(kSim + " mkroot " + root + " --machine " + presetPath("quenby-small") + " --partition 3 --port 7777"), 0);
  EXPECT_EQ(readText(root + "/etc/opt/tavix/ombrix/ombrix.conf"), "Listen 127.0.0.1 7777\nSampleInterval 1\n");
  const std::string lparcfg = readText(root + "/proc/ppc64/lparcfg");
  // The leading newline ties each key to the start of a line. Entries that also end in a newline
  // pin the value, such as 600 for partition 3; those ending in = only ask that the key is there.
  for (const char* key : {"\npartition_id=3\n", "\ngroup=", "\npartition_entitled_capacity=600\n",
                          "\npartition_active_processors=6\n", "\npartition_potential_processors=", "\nMinProcs=",
                          "\nCapInc=", "\nentitled_memory=", "\nshared_processor_mode=0\n", "\ncapped=0\n"}) {
    EXPECT_NE(lparcfg.find(key), std::string::npos) << key;
  }
  const std::string id = readText(root + "/proc/device-tree/system-id");
  // back() needs a character to read, so an empty file stops the test here. The id ends in a NUL,
  // as device-tree strings do, and holds no newline.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.back(), '\0');
  EXPECT_EQ(id.find('\n'), std::string::npos);
  EXPECT_NE(readText(root + "/proc/cpuinfo").find("\ntimebase        : 512000000\n"), std::string::npos);
  for (const char* live : {"/proc/net/dev", "/proc/diskstats", "/sys/block", "/sys/class/net", "/dev/urandom"}) {
    EXPECT_EQ(fs::read_symlink(root + live), live);
  }
  EXPECT_FALSE(fs::exists(root + "/dev/ombrix"));
  for (const char* dir : {"/var/log", "/var/run", "/tmp", "/etc/opt/tavix/ombrix/certs"}) EXPECT_TRUE(fs::is_directory(root + dir)) << dir;
  // The group files name the agent's groups with events perf counts on any
  // machine.
  for (const char* groups : {"/opt/tavix/ombrix/pmgroupsQuenby.txt", "/opt/tavix/ombrix/pmgroups.txt"}) {
    const std::string text = readText(root + groups);
    EXPECT_NE(text.find(" pm_utilization "), std::string::npos) << groups;
    std::istringstream in(text);
    int events = 0;
    in >> events;
    // The first number is the count of events that follow. A failed read leaves it at 0, and the
    // loop below would then pass without checking one code.
    ASSERT_GT(events, 0) << groups;
    for (int e = 0; e < events; ++e) {
      std::string number, name, code;
      in >> number >> name >> code;
      EXPECT_TRUE(code == "cs" || code == "faults" || code == "dummy") << groups << " " << code;
    }
  }
  EXPECT_NE(readText(root + "/opt/tavix/ombrix/pmgroups.txt").find(" pm_dlatencies3 "), std::string::npos);
  EXPECT_EQ(readText(root + "/sim-machine.json"), readText(presetPath("quenby-small")));
  EXPECT_NE(shell(kSim + " mkroot " + root + " --machine " + presetPath("quenby-small") + " --partition 99 2>/dev/null"), 0);
}

// The child half runs in a process started by ombrix-sim run.
TEST(SimPreloadChild, OpensWritesAndClosesTheDevice) {
  // ServesTheDeviceToAnotherProcess sets the variable for its child, so a plain run of the test
  // program skips this half.
  if (std::getenv("OMBRIX_SIM_PRELOAD_CHILD") == nullptr) GTEST_SKIP() << "runs under ombrix-sim run";
  const std::string path = resolvePath(kDevicePath);
  alignas(8) std::uint8_t buffer[kHcallBufferSize];
  // All five are opened before the first write, so five device descriptors are live at once and
  // each has to answer for itself. One write on each makes the 5 calls that the parent test
  // expects.
  int fds[] = {::open(path.c_str(), O_RDWR), ::open64(path.c_str(), O_RDWR), ::openat(AT_FDCWD, path.c_str(), O_RDWR),
               __open_2(path.c_str(), O_RDWR), __openat64_2(AT_FDCWD, path.c_str(), O_RDWR)};
  for (int fd : fds) {
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::memset(buffer, 0, sizeof buffer);
    auto* parms = reinterpret_cast<PerformanceDataInfoParms*>(buffer);
    parms->xInCounterRequest.store(0x10);
    parms->xInOutStartIndex.store(0xFFFFFFFF);
    parms->xInPerfDataVersion = kGpciPerfDataVersion;
    KEXCMD cmd{};
    cmd.command.store(kKexCmdHcall);
    cmd.token.store(kTokenPerfCounterInfo);
    cmd.length.store(sizeof buffer);
    cmd.buffer.store(addressOf(buffer));
    // Success is 0 here, not the byte count a regular file would report; the command's own result
    // comes back in cmd.rc.
    ASSERT_EQ(::write(fd, &cmd, sizeof cmd), 0);
    EXPECT_EQ(cmd.rc.load(), 0u);
    EXPECT_EQ(parms->xOutReturnedValues.load(), 32);
    EXPECT_EQ(loadBe<std::uint32_t>(buffer + 32 + 32), 0x004B0201u);
    EXPECT_EQ(::close(fd), 0);
  }
  // Other files pass straight through.
  const int other = ::open(resolvePath(kCpuinfoPath).c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  char text[9] = {};
  EXPECT_EQ(::read(other, text, 8), 8);
  EXPECT_EQ(::close(other), 0);
  EXPECT_STREQ(text, "processo");
}

TEST_F(SimPreload, ServesTheDeviceToAnotherProcess) {
  ASSERT_EQ(shell(kSim + " mkroot " + root + " --machine " + presetPath("quenby-small")), 0);
  const std::string env = "OMBRIX_ROOT=" + root + " OMBRIX_SIM_CALLS=" + root + "/calls OMBRIX_SIM_PRELOAD_CHILD=1 ";
  EXPECT_EQ(shell(env + kSim + " run -- " + selfPath() + " --gtest_filter=SimPreloadChild.* >" + root + "/child.log 2>&1"), 0)
      << readText(root + "/child.log");
  // A skipped child would exit with 0 too, so the exit code alone does not show that the device
  // was used; the log has to count one passed test.
  EXPECT_NE(readText(root + "/child.log").find("[  PASSED  ] 1 test"), std::string::npos) << readText(root + "/child.log");
  EXPECT_EQ(std::strtoull(readText(root + "/calls").c_str(), nullptr, 10), 5u);
  // A process that never opens the device makes no call and reads nothing.
  EXPECT_EQ(shell("OMBRIX_ROOT=" + root + " OMBRIX_SIM_CALLS=" + root + "/idle " + kSim + " run -- /bin/sh -c 'cat " + root +
                  "/proc/cpuinfo >/dev/null'"), 0);
  EXPECT_FALSE(fs::exists(root + "/idle"));
  // /bin/true would exit with 0, so the 1 comes from the launcher, which refuses a machine file
  // that does not exist.
  EXPECT_EQ(shell(kSim + " run --machine " + root + "/missing.json -- /bin/true 2>/dev/null"), 1);
}

}  // namespace
}  // namespace ombrix::sim::test
