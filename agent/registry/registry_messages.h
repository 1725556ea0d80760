// Messages of the partition list and the registration client (catalog set
// 2).
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_REGISTRY_MESSAGES(X) \
  X(kLparIdTooLarge,        2, 20, "morvek- Error adding partition %u, the maximum of %u was exceeded.") \
  X(kLparIdReplaced,        2, 21, "morvek- Adding partition id %u, name %s; partition %s was registered with that id.") \
  X(kRegConnectFailed,      2, 22, "thread_reg- Error connecting to server %s on port %s: %s (%d).") \
  X(kRegSendFailed,         2, 23, "morvek- Error sending register command: %s (%d).") \
  X(kRegReceiveFailed,      2, 24, "morvek- Error receiving register response: %s (%d).") \
  X(kRegRefused,            2, 25, "morvek- Error registering this host %s with server %s on port %s, rc %d.") \
  X(kLparCountMismatch,     2, 27, "morvek- lpar count mismatch. copied=%d, number=%d.") \
  X(kRegNoHostName,         2, 42, "morvek- Unable to register a partition without a host name.") \
  X(kRegSslFailed,          2, 72, "thread_reg- Error initializing SSL: %s (%d).") \
  X(kRegResolveFailed,      2, 73, "thread_reg- Unable to resolve address of host %s and port %s, rc %d.") \
  X(kRegPollFailed,         2, 115, "%s- poll failure, rc = %d, errno = %d.") \
  X(kRegistered,            2, 90, "Host %s successfully registered with morvek server %s.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_REGISTRY_MESSAGES, kRegistryMessages)

}  // namespace ombrix::msg
