// Test support: a private OMBRIX_ROOT laid out in a temporary directory (with
// the files every partition has: its configuration, partition 1's, and the
// installed counter group files), and small file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the root, given as the absolute path it stands for.
  std::filesystem::path at(std::string_view fixedPath) const;
  std::filesystem::path configPath() const;
  void writeConfig(const std::string& text) const;
  // Message-log lines with their timestamps removed.
  std::vector<std::string> logLines() const;

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);

// Drops the " [source:line]" suffix of a report, keeping "[source]", so that
// tests do not depend on line numbers.
std::string withoutLine(const std::string& report);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

}  // namespace ombrix::test
