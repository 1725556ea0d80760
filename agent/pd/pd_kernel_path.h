// Where a partition object takes its figures from. The kernel path (files,
// ioctls, counters read directly) is taken when the configuration asks for
// it (PartitionData kernel, the default) and until it fails once on this
// machine; from then on the commands give that kind's figures for the rest
// of the run, and the log has said so once.
#pragma once

#include <atomic>

namespace ombrix {

struct PdKernelPath {
  const char* word;  // names the figures in the log: "IOSTAT"
  std::atomic<bool> failed = false;
};

// True while the object should read the kernel.
bool pdKernelPathOn(const PdKernelPath& path);

// The kernel path cannot work here (reason: what failed, with the system's
// error text): the first call logs it; every later object of the kind runs
// the commands.
void pdKernelPathFailed(PdKernelPath& path, const char* reason);

}  // namespace ombrix
