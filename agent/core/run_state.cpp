/*
 * Defines the run's shared globals with their values before start-up.
 */
#include "agent/core/run_state.h"

namespace ombrix {

std::atomic<std::int32_t> CtrlC{0};
std::atomic<std::int32_t> gActiveListeners{-1};
char gHostName[kHostNameSize] = {};
char gIpAddr[kIpAddrSize] = {};

}  // namespace ombrix
