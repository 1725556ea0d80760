// A descriptor closed when its owner goes out of scope, with cancellation
// held off while it closes (close is a cancellation point).
#pragma once

#include <unistd.h>

#include "agent/core/threads.h"

namespace ombrix {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    const ScopedNoCancel noCancel;
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ombrix
