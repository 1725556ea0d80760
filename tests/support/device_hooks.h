// The device inside a test program: tests/support/device_interpose.cpp
// sends the program's device calls to the simulator's engine or to a fake
// that a test installs here.
#pragma once

#include <functional>

#include "device/kexcmd.h"

namespace ombrix::test {

struct DeviceHooks {
  // When set, every command goes here instead of to the simulator, and the
  // device opens even without a machine.
  std::function<void(KEXCMD&)> fake;
  bool failWrites = false;  // every write to the device fails with EIO
  int opens = 0;            // device opens so far
  int openNow = 0;          // device descriptors open now
};
DeviceHooks& deviceHooks();

}  // namespace ombrix::test
