// Messages of catalog set 3: the counter-information engine and the
// interface check.
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_GPCI_MESSAGES(X) \
  X(kGpciSizeTooLarge,        3, 1, "Gpci_tools- storage size allocation too large") \
  X(kGpciReallocFailed,       3, 2, "Gpci_tools- storage reallocation failed") \
  X(kGpciAllocFailed,         3, 3, "Gpci_tools- storage allocation failed") \
  X(kGpciValidationError,     3, 4, "Gpci_tools- storage validation error") \
  X(kGpciStatusFailed,        3, 5, "Gpci_tools- Error in GPCIGETINTERFACESTATUS") \
  X(kGpciNotSupported,        3, 6, "Gpci_tools- Server does not support the required interfaces. Firmware version 7.7 or greater is required.") \
  X(kGpciNotEnabled,          3, 7, "Gpci_tools- Server does not have the required interfaces enabled. Use the 'tallyGate -perfData TRUE' ordax macro invocation to enable them.") \
  X(kGpciNotAuthorized,       3, 8, "Gpci_tools- Partition is not authorized to collect system-wide performance metrics. Enable the 'Allow performance information collection' partition property using the Helmstation.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_GPCI_MESSAGES, kGpciMessages)

}  // namespace ombrix::msg
