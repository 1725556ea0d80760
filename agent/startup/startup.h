// The start-up's own steps: this host's identity, the choice of mode and
// the signal thread that starts the stop.
#pragma once

#include <sys/resource.h>

#include <string_view>

#include "agent/core/run_state.h"

namespace ombrix {

// True when a system-level agent entry names this host: equal names, or,
// when exactly one of the two carries a domain, its part before the first
// "." equals the other.
bool sameHost(std::string_view hostName, std::string_view entry);

// Clears partition mode and the system-level agent entries when this host
// is itself one of them.
void chooseMode();

// Learns this partition's fully qualified host name (upper case) and
// address into gHostName and gIpAddr; both stay empty when unknown.
void findHostNameAndAddress();

void* thread_signalhandler(void* argument);

// Open files the agent needs: a descriptor for each session it admits
// (kMaxSessions) and room for its own files, listeners, registration and
// counter descriptors.
rlim_t descriptorsNeeded();

// The soft limit of open files that serves `needed` under `limit`: raised
// towards it as far as the hard limit allows, never lowered. tooLow tells
// whether the hard limit is below `needed`.
rlim_t descriptorSoftLimit(const rlimit& limit, rlim_t needed, bool& tooLow);

// Raises the soft limit of open files as far as the sessions need, up to
// the hard limit; warns when the hard limit is below that.
void raiseDescriptorLimit();

// This agent's own registration record (gLparSelf): the partition number
// of gLparStatData, the agent information, the ClientAuthentication
// setting, the key, the host name and the address. Made after the agent
// information and the partition configuration.
void fillLparSelf();

// Partition mode: one registration thread per system-level agent, each
// with its end of a socket pair whose other end the main thread keeps.
void startRegistrationThreads();

// Closes the main thread's end of every registration pair: the threads
// deregister and end.
void stopRegistrationThreads();

}  // namespace ombrix
