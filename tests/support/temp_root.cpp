/*
 * Builds a temporary directory that stands in for the file system's root and removes it with the
 * object. at() maps a fixed path into it, and the constructor, writeConfig() and logLines() all
 * find their files that way. The free functions write and read whole files and cut line numbers
 * from reports, while ScopedEnv changes one environment variable for a scope.
 */
#include "tests/support/temp_root.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/paths.h"

namespace ombrix::test {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  // mkdtemp overwrites the X's in place, so it needs this writable string.
  std::string pattern = (fs::temp_directory_path() / "ombrix-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? fs::path(made) : fs::path();
  for (const char* dir : {"etc/opt/tavix/ombrix/certs", "var/log", "var/run", "tmp", "proc", "dev"}) {
    fs::create_directories(path_ / dir);
  }
  // The random device is the real one, as in a root the simulator lays out.
  std::error_code ignored;
  fs::create_symlink("/dev/urandom", at(kUrandomPath), ignored);
  // The interfaces are this machine's own, as in a root the simulator lays
  // out.
  fs::create_directories(at(kNetDevPath).parent_path(), ignored);
  fs::create_symlink("/proc/net/dev", at(kNetDevPath), ignored);
  // What every partition has: its configuration, and the counter group
  // files installed with the agent.
  writeFile(at(kLparcfgPath),
            "lparcfg 1.9\npartition_id=1\ngroup=32769\nCapInc=1\nMinProcs=1\npartition_entitled_capacity=100\n"
            "entitled_memory=4294967296\ncapped=0\npartition_active_processors=1\npartition_potential_processors=2\n"
            "shared_processor_mode=0\n");
  for (const char* groups : {"pmgroups.txt", "pmgroupsQuenby.txt"}) {
    fs::create_directories(at(kCounterGroupDir));
    fs::copy_file(fs::path(OMBRIX_SOURCE_DIR) / "data" / groups, at(kCounterGroupDir) / groups, ignored);
  }
}

TempRoot::~TempRoot() {
  std::error_code ignored;
  // remove_all does not follow symbolic links: the links to /dev/urandom and /proc/net/dev go,
  // their targets stay.
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

fs::path TempRoot::at(std::string_view fixedPath) const {
  // Appending an absolute path would discard path_, hence relative_path(): "/var/log" becomes
  // "var/log" below the root.
  return path_ / fs::path(fixedPath).relative_path();
}

fs::path TempRoot::configPath() const { return at(kConfigPath); }

void TempRoot::writeConfig(const std::string& text) const { writeFile(configPath(), text); }

std::vector<std::string> TempRoot::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(at(kMessageLogPath)));
  // Lines without a time stamp at their start are kept whole.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened reads as empty text, just like an empty one.
  text << in.rdbuf();
  return text.str();
}

std::string withoutLine(const std::string& report) {
  // A final " [name:120]" becomes " [name]", so that comparisons survive shifted line numbers.
  static const std::regex suffix(R"( \[([A-Za-z0-9_]+):\d+\]$)");
  return std::regex_replace(report, suffix, " [$1]");
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells a variable that was unset from one set to an empty value, so that the destructor
  // restores either state. The old value is copied because setenv may invalidate the pointer.
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace ombrix::test
