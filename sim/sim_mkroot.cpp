// ombrix-sim mkroot: lays out an OMBRIX_ROOT for one partition of a
// simulated machine: configuration, partition configuration file, system id,
// processor information, counter group files, links to the live network
// statistics and random device, and the empty run-time directories.
#include "sim/sim_mkroot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/paths.h"
#include "device/gpci_records.h"
#include "sim/sim_machine.h"

namespace ombrix::sim {

namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "ombrix-sim mkroot: %s\n", what.c_str());
  return 1;
}

int makeDir(const fs::path& dir) {
  std::error_code ec;
  // The result is judged by ec, because create_directories also returns false when the directory
  // already exists, which is fine here.
  fs::create_directories(dir, ec);
  return ec ? fail(dir.string() + ": " + ec.message()) : 0;
}

int writeFile(const std::string& path, const std::string& text) {
  if (makeDir(fs::path(path).parent_path()) != 0) return 1;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Stream errors stick, so this one test after close covers a failed open, write or final flush.
  // It has to come after close, as buffered text may reach the disk only then.
  return out ? 0 : fail(path + ": cannot be written");
}

int makeLink(const std::string& link, const char* target) {
  if (makeDir(fs::path(link).parent_path()) != 0) return 1;
  std::error_code ec;
  // Makes a second mkroot into the same directory work, since create_symlink fails on an existing
  // name. Only the link goes, not its target. An error here is not tested: whatever could not be
  // removed makes create_symlink fail, and that error is reported.
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  return ec ? fail(link + ": " + ec.message()) : 0;
}

std::string keyValue(const char* key, const std::string& value) { return std::string(key) + "=" + value + "\n"; }
// Integer arguments, the literal 0 included, land here because a conversion between integers is
// preferred to building a string.
std::string keyValue(const char* key, long long value) { return keyValue(key, std::to_string(value)); }

// One memory block in bytes. The type is 64 bits wide because 16 blocks already make 4294967296,
// one more than 32 bits hold; DesMem states the same 16 blocks in megabytes, as 4096.
constexpr long long kLmbBytes = 256LL << 20;

std::string lparcfgText(const Machine& m, const SimPartition& p) {
  std::uint32_t installed = 0;
  // Counts every state from kProcStateShared upwards, so it relies on the numeric order of the
  // state constants. The pool below takes that one state alone and can never exceed this count.
  for (const SimCore& c : m.cores) installed += c.state >= kProcStateShared ? 1 : 0;
  std::uint32_t pool = 0;
  for (const SimCore& c : m.cores) pool += c.state == kProcStateShared ? 1 : 0;
  // Capacities are in hundredths of a processor. Rounding matters: 0.29 * 100 in double is
  // slightly below 29 and would be cut to 28.
  const long long ent = std::llround(p.entitlement * 100);
  std::string t = "lparcfg 1.9\n";
  t += keyValue("serial_number", m.systemId);
  t += keyValue("system_type", "tavix," + std::string(generationName(m.generation)));
  t += keyValue("partition_id", p.id);
  t += keyValue("group", 32768 + p.id);
  t += keyValue("BoundThrds", 1);
  t += keyValue("CapInc", 1);
  t += keyValue("DisWheRotPer", 5120000);
  t += keyValue("MinEntCap", p.shared ? 5 : 100);
  t += keyValue("MinEntCapPerVP", 5);
  t += keyValue("MinMem", 2048);
  t += keyValue("MinProcs", 1);
  t += keyValue("partition_max_entitled_capacity", std::llround(p.maxVirtualProcessors * 100.0));
  // All cores count as potential, whatever their state; system_active_processors below has only
  // the installed ones.
  t += keyValue("system_potential_processors", static_cast<long long>(m.cores.size()));
  t += keyValue("DesEntCap", ent);
  t += keyValue("DesMem", p.memoryLmbs * 256LL);
  t += keyValue("DesProcs", p.virtualProcessors);
  t += keyValue("DesVarCapWt", p.weight);
  t += keyValue("DedDonMode", p.donating ? 1 : 0);
  t += keyValue("partition_entitled_capacity", ent);
  t += keyValue("system_active_processors", installed);
  t += keyValue("pool", 0);
  t += keyValue("pool_capacity", pool * 100LL);
  t += keyValue("pool_idle_time", 0);
  t += keyValue("pool_num_procs", pool);
  t += keyValue("unallocated_capacity_weight", 0);
  t += keyValue("capacity_weight", p.weight);
  t += keyValue("capped", p.capped ? 1 : 0);
  t += keyValue("unallocated_capacity", 0);
  t += keyValue("physical_procs_allocated_to_virtualization", pool);
  t += keyValue("max_proc_entitled_capacity", pool * 100LL);
  t += keyValue("entitled_memory", p.memoryLmbs * kLmbBytes);
  t += keyValue("entitled_memory_group_number", 32768 + p.id);
  t += keyValue("entitled_memory_pool_number", 65535);
  t += keyValue("entitled_memory_weight", 0);
  t += keyValue("unallocated_entitled_memory_weight", 0);
  t += keyValue("unallocated_io_mapping_entitlement", 0);
  t += keyValue("entitled_memory_loan_request", 0);
  t += keyValue("backing_memory", p.memoryLmbs * kLmbBytes);
  t += keyValue("cmo_enabled", 0);
  t += keyValue("dispatches", 0);
  t += keyValue("dispatch_dispersions", 0);
  t += keyValue("purr", 0);
  t += keyValue("partition_active_processors", p.virtualProcessors);
  t += keyValue("partition_potential_processors", p.maxVirtualProcessors);
  t += keyValue("shared_processor_mode", p.shared ? 1 : 0);
  t += keyValue("slb_size", 32);
  return t;
}

std::string field(const char* key, const std::string& value) {
  // snprintf cuts what does not fit, and the newline would go first. With a key of up to 16
  // characters, the value may have 108.
  char line[128];
  std::snprintf(line, sizeof line, "%-16s: %s\n", key, value.c_str());
  return line;
}

std::string cpuinfoText(const Machine& m, const SimPartition& p) {
  const std::string gen(generationName(m.generation));
  // The first core's clock stands for all processors; a machine without cores shows 0.
  const std::uint32_t mhz = m.cores.empty() ? 0 : m.cores.front().currentMHz;
  char clock[32], revision[48];
  std::snprintf(clock, sizeof clock, "%u.000000MHz", mhz);
  // The low two bytes of pvr are printed in decimal, then the whole in hex halves: 0x004e1202
  // gives `18.2 (pvr 004e 1202)`.
  std::snprintf(revision, sizeof revision, "%u.%u (pvr %04x %04x)", (m.pvr >> 8) & 0xFF, m.pvr & 0xFF,
                m.pvr >> 16, m.pvr & 0xFFFF);
  std::string t;
  // One entry per hardware thread: 2 virtual processors with 8 threads each give processors 0 to
  // 15.
  const std::uint32_t cpus = p.virtualProcessors * m.threadsPerCore;
  for (std::uint32_t i = 0; i < cpus; ++i) {
    t += field("processor", std::to_string(i));
    t += field("cpu", gen + ", altivec supported");
    t += field("clock", clock);
    t += field("revision", revision);
    t += "\n";
  }
  t += field("timebase", "512000000");
  t += field("platform", "lpar");
  t += field("model", "tavix," + gen);
  t += field("machine", "CHRP tavix," + gen);
  return t;
}

// Group files with the group names of the agent's installed files, whose
// events are software events that perf stat counts on any Linux machine,
// so that an agent on this machine measures real values.
constexpr const char* kEvents[][2] = {{"CONTEXT_SWITCHES", "cs"}, {"PAGE_FAULTS", "faults"}, {"DUMMY", "dummy"}};
constexpr int kEventCount = static_cast<int>(std::size(kEvents));

// A group's number in the file is its position here, and the order of its events depends on it
// too, so inserting a name renumbers the groups after it.
constexpr const char* kGroups[] = {
    "pm_dlatencies3", "pm_cpi_stack1", "pm_cpi_stack2", "pm_cpi_stack7", "pm_dsource1",    "pm_dsource2",
    "pm_dsource3",    "pm_dsource4",   "pm_dsource5",   "pm_dsource6",   "pm_dsource10",   "pm_dsource12",
    "pm_prefetch2",   "pm_utilization", "pm_branch1"};
constexpr const char* kGroupsQuenby[] = {
    "pm_cpi_stack2", "pm_cpi_stack4", "pm_cpi_stack15", "pm_cpi_stack18", "pm_dsource1",    "pm_dsource4",
    "pm_dsource5",   "pm_dsource6",   "pm_dsource7",    "pm_dsource8",    "pm_utilization", "pm_branch1"};

// Writes the event count, the numbered events, the group count and the numbered groups. N is
// deduced from the array, so the count always matches the list.
template <std::size_t N>
std::string groupFileText(const char* const (&groups)[N]) {
  std::ostringstream t;
  t << kEventCount << "\n";
  for (int e = 0; e < kEventCount; ++e) t << e << " " << kEvents[e][0] << " " << kEvents[e][1] << "\n";
  t << N << "\n";
  for (std::size_t g = 0; g < N; ++g) {
    t << g << " " << groups[g];
    // Six event numbers per group, rotated by the group number: group 0 gets 0 1 2 0 1 2 and group
    // 1 gets 1 2 0 1 2 0. With three events, each group holds every event twice.
    for (std::size_t k = 0; k < 6; ++k) t << " " << (g + k) % kEventCount;
    t << "\n";
  }
  return t.str();
}

}  // namespace

int mkroot(const std::string& dir, const std::string& machinePath, std::uint16_t partition, std::uint16_t port) {
  Machine m;
  std::string error;
  if (loadMachine(machinePath, m, error) != 0) return fail(error);
  const SimPartition* p = m.partition(partition);
  // The machine file and partition are checked before the first directory is made, so a wrong
  // argument leaves the disk untouched.
  if (p == nullptr) return fail("the machine has no partition " + std::to_string(partition));
  if (makeDir(dir) != 0) return 1;
  std::error_code ec;
  // OMBRIX_ROOT gets the absolute form, which stays valid if the working directory changes.
  const fs::path root = fs::absolute(dir, ec);
  if (ec) return fail(dir + ": " + ec.message());
  ::setenv("OMBRIX_ROOT", root.c_str(), 1);

  auto parent = [](std::string_view fixed) { return fs::path(resolvePath(fixed)).parent_path(); };
  std::string systemId = m.systemId;
  // The system id file ends in a NUL byte. It is part of the string's length, so writeFile writes
  // it; m.systemId itself stays without it for lparcfgText.
  systemId.push_back('\0');
  // The steps below collect failures instead of stopping at the first, so one run reports every
  // path that could not be made.
  int rc = 0;
  rc |= writeFile(resolvePath(kConfigPath), "Listen 127.0.0.1 " + std::to_string(port) + "\nSampleInterval 1\n");
  rc |= makeDir(resolvePath(kCertsDir));
  rc |= writeFile(resolvePath(kLparcfgPath), lparcfgText(m, *p));
  rc |= writeFile(resolvePath(kSystemIdPath), systemId);
  rc |= writeFile(resolvePath(kCpuinfoPath), cpuinfoText(m, *p));
  // The file name is appended without a separator, so the resolved directory must end in a slash.
  rc |= writeFile(resolvePath(kCounterGroupDir) + "pmgroups.txt", groupFileText(kGroups));
  rc |= writeFile(resolvePath(kCounterGroupDir) + "pmgroupsQuenby.txt", groupFileText(kGroupsQuenby));
  rc |= makeLink(resolvePath(kNetDevPath), "/proc/net/dev");
  rc |= makeLink(resolvePath(kDiskstatsPath), "/proc/diskstats");
  rc |= makeLink(resolvePath(kSysBlockDir), "/sys/block");
  rc |= makeLink(resolvePath(kSysClassNetDir), "/sys/class/net");
  rc |= makeLink(resolvePath(kUrandomPath), "/dev/urandom");
  rc |= makeDir(parent(kMessageLogPath));
  rc |= makeDir(parent(kPidFilePath));
  rc |= makeDir(parent(kTraceFilePath));
  rc |= makeDir(parent(kDevicePath));
  if (rc != 0) return 1;
  // Copied last, and only if all else succeeded; this is the file runCommand looks for under
  // OMBRIX_ROOT. An older copy is replaced.
  fs::copy_file(machinePath, root / kRootMachineFile, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(machinePath + ": cannot be copied: " + ec.message());
  return 0;
}

}  // namespace ombrix::sim
