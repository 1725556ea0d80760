#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ombrix::fuzz {

// In memory where the machine has it: a file written for every input must
// not wait for the disk.
ScratchDir::ScratchDir() {
  char inMemory[] = "/dev/shm/ombrix-fuzz-XXXXXX";
  char onDisk[] = "/tmp/ombrix-fuzz-XXXXXX";
  const char* made = ::mkdtemp(inMemory);
  if (made == nullptr) made = ::mkdtemp(onDisk);
  if (made == nullptr) std::abort();
  path_ = made;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::put(const std::string& name, std::span<const uint8_t> bytes) const {
  const std::string file = path_ + "/" + name;
  // A new file each time: one truncated and rewritten is flushed to the disk
  // at its close.
  ::unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return file;
}

}  // namespace ombrix::fuzz
