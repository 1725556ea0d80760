// Messages of catalog set 6: the topology object and the records built on
// it.
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_SYSTEM_MESSAGES(X) \
  X(kTopoCoreArrayFailed,   6, 1, "_pdTopoRereadGpci- Error allocating memory for core array.") \
  X(kTopoChipArrayFailed,   6, 2, "_pdTopoRereadGpci- Error allocating memory for chip array.") \
  X(kSysInfoTruncated,      6, 3, "fillSysInfo- The machine has %u chips and %u cores; only the first %u chips and %u cores fit in the system information record.") \
  X(kHvmemTruncated,        6, 4, "get_hvmem- The hypervisor reports %u affinity domains and %u partitions; only the first %u domains and %u partitions of at most %u placements each fit in the memory affinity record.") \
  X(kVirtProcInfoTruncated, 6, 5, "get_virtprocinfo- The hypervisor reports %u partitions with up to %u virtual processors; only the first %u partitions and %u virtual processors of each fit in the virtual processor record.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_SYSTEM_MESSAGES, kSystemMessages)

}  // namespace ombrix::msg
