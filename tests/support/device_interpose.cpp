// The device for the agent's own channel code inside this test program: the
// program's open, write and close send the device path and its descriptors
// to the simulator's engine (or to a test's fake), as the preload library
// does for the daemon. Everything else goes on to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

#include "sim/sim_engine.h"
#include "tests/support/device_hooks.h"

namespace ombrix::test {

DeviceHooks& deviceHooks() {
  static DeviceHooks hooks;
  return hooks;
}

}  // namespace ombrix::test

namespace {

using ombrix::test::deviceHooks;

constexpr int kMaxFd = 4096;
std::atomic<bool> gMine[kMaxFd];

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int openDevice(int flags) {
  auto& hooks = deviceHooks();
  int fd;
  if (hooks.fake) {
    fd = ::eventfd(0, (flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0);
  } else {
    fd = ombrix::sim::simOpenDevice(flags);
  }
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    ombrix::sim::simForgetDevice(fd);
    next<int (*)(int)>("close")(fd);
    errno = EMFILE;
    return -1;
  }
  gMine[fd] = true;
  ++hooks.opens;
  ++hooks.openNow;
  return fd;
}

int openAny(const char* symbol, const char* path, int flags, mode_t mode) {
  if (ombrix::sim::simIsDevicePath(path)) return openDevice(flags);
  return next<int (*)(const char*, int, ...)>(symbol)(path, flags, mode);
}

mode_t modeOf(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return openAny("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return openAny("open64", path, flags, mode);
}

ssize_t write(int fd, const void* buffer, size_t length) {
  if (fd >= 0 && fd < kMaxFd && gMine[fd]) {
    auto& hooks = deviceHooks();
    if (hooks.failWrites) {
      errno = EIO;
      return -1;
    }
    if (hooks.fake) {
      if (length != sizeof(ombrix::KEXCMD)) {
        errno = EINVAL;
        return -1;
      }
      hooks.fake(*static_cast<ombrix::KEXCMD*>(const_cast<void*>(buffer)));
      return 0;
    }
    return ombrix::sim::simWriteDevice(fd, buffer, length);
  }
  return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buffer, length);
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFd && gMine[fd].exchange(false)) {
    ombrix::sim::simForgetDevice(fd);
    --deviceHooks().openNow;
  }
  return next<int (*)(int)>("close")(fd);
}

}  // extern "C"
