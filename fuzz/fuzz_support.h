// What the fuzz targets share: a scratch folder for parsers that read files,
// and the agent's reports kept off the terminal while the fuzzer runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ombrix::fuzz {

// A private folder (in /dev/shm, else /tmp), removed with everything in it
// at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes bytes to a new file name inside the folder (replacing any
  // earlier one) and returns its path.
  std::string put(const std::string& name, std::span<const uint8_t> bytes) const;

 private:
  std::string path_;
};

// The fuzzer's bytes as a span.
inline std::span<const uint8_t> bytesOf(const uint8_t* data, size_t size) { return {data, size}; }

}  // namespace ombrix::fuzz
