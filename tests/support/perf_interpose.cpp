// The program's syscall(), for perf_event_open: it fails with the error a
// test set in perfHooks(), or goes on to the C library's syscall().
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>

#include "tests/support/perf_hooks.h"

namespace ombrix::test {

PerfHooks& perfHooks() {
  static PerfHooks hooks;
  return hooks;
}

}  // namespace ombrix::test

extern "C" long syscall(long number, ...) {
  using Syscall = long (*)(long, ...);
  static const auto next = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  // Every Linux system call takes at most six arguments, passed as words.
  va_list list;
  va_start(list, number);
  long a[6];
  for (long& word : a) word = va_arg(list, long);
  va_end(list);
  if (number == SYS_perf_event_open) {
    auto& hooks = ombrix::test::perfHooks();
    ++hooks.opens;
    if (const int error = hooks.openError.load(); error != 0) {
      errno = error;
      return -1;
    }
  }
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
