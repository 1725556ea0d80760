/*
 * Decides whether a kind of figures still comes from the kernel, by a failed flag that is set once
 * and not cleared here.
 */
#include "agent/pd/pd_kernel_path.h"

#include "agent/core/settings.h"
#include "common/messages.h"
#include "common/pd_msg.h"

namespace ombrix {

bool pdKernelPathOn(const PdKernelPath& path) {
  return argPartitionData == PartitionData::kKernel && !path.failed.load(std::memory_order_relaxed);
}

void pdKernelPathFailed(PdKernelPath& path, const char* reason) {
  // The exchange lets only one of several concurrent callers log the warning.
  if (path.failed.exchange(true)) return;
  reportWarning(Where{"morvek"}, msg::kKernelDataUnavailable, path.word, reason);
}

}  // namespace ombrix
