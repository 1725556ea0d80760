// Messages of the partition samplers: catalog set 2 for the agent's own
// texts, set 9 for the limits of the partition records and group files.
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_PARTITION_MESSAGES(X) \
  X(kLparstatFailed,           2, 26, "morvek- Error constructing lparstat object! rc=[%016lX].") \
  X(kVmstatCreateFailed,       2, 39, "morvek- Error creating the %s polling object. rc=%016lX, msg=%s.") \
  X(kPollObjectCreateFailed,   2, 39, "morvek- Error creating the %s polling object. rc=%016lX msg=%s.") \
  X(kVmstatPollFailed,         2, 40, "thread_vmstat- Failure polling the %s object. rc=[%016lX] msg=[%s].") \
  X(kPollObjectFailed,         2, 40, "morvek- Error polling the %s object. rc=%016lX msg=%s.") \
  X(kTcountCreateFailed,       2, 43, "thread_tcount- Failure creating the tcount polling object, message=%s.") \
  X(kTcountCountersInUse,      2, 44, "thread_tcount- Counters are in use... trying again later.") \
  X(kTcountPollFailed,         2, 45, "thread_tcount- Error during performance counter polling. rc=[%016lX] message=%s.") \
  X(kNoEthernetAdapters,       2, 97, "morvek- No Ethernet adapters found. Ethernet statistics will not be collected.") \
  X(kIostatTooManyDisks,       9,  1, "thread_iostat- Disk %d and the ones after it are not reported: the record holds %d disks.") \
  X(kEntstatTooManyInterfaces, 9,  2, "thread_entstat- Ethernet interface %d and the ones after it are not reported: the record holds %d interfaces.") \
  X(kTcountGroupsRefused,      9,  3, "thread_tcount- %u groups of the group file refer to numbers outside its lists and are left out, the first %s.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_PARTITION_MESSAGES, kPartitionMessages)

}  // namespace ombrix::msg
