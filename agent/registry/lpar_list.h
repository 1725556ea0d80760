// The partition list: the partition agents registered with this agent
// (commands 27 and 28), served to logged-in clients with their addresses
// and login keys (command 29).
//
// Trust: registering is open to anyone who reaches a listener, as partition
// agents register before any login. A deregistration is honoured only from
// the address the entry was registered from, so that nobody else can take
// a partition off the list. The list carries keys: it never reaches a trace
// or the log, only its partition ids and host names do.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "agent/service/morvek_io.h"
#include "protocol/registry_records.h"

namespace ombrix {

// Made by lpar_init_list, freed by lpar_free_list; guarded by
// lparlist_lock.
extern S_LPARLIST* lpar_list;
extern pthread_mutex_t lparlist_lock;

// This agent's own registration record: what its registration threads send
// and what a system-wide agent enters for itself. Filled by the main thread
// before any other thread starts, read-only afterwards.
extern S_LPARREG gLparSelf;

// Makes the empty list; a failed allocation is fatal.
void lpar_init_list();
void lpar_free_list();

// Enters or replaces one partition; 0, or 0xFFFFFFFF for an id of 1024 or
// more (warning 20). Replacing an entry of another host name is warning 21.
std::uint32_t lpar_add(const char* hostName, std::uint32_t partitionId, std::uint32_t version, std::uint8_t os,
                       std::uint8_t type, std::uint8_t proc, std::uint8_t authentication, const unsigned char* key,
                       const char* address);

// Removes the partition with that id and host name; 0, or -1 when no slot
// matched.
int lpar_remove(const char* hostName, std::uint32_t partitionId);

// A system-wide agent's own entry, from gLparSelf.
void lparAddSelf();

// Commands 27, 28 (served without login) and 29. sys_register returns the rc
// it answered with (0: the registration was entered).
std::int32_t sys_register(const MorvekSocket& s, std::uint32_t tag);
void sys_unregister(const MorvekSocket& s, std::uint32_t tag);
void sys_lparlist(const MorvekSocket& s, std::uint32_t tag);

// Traces the partition ids and host names of a list (never its keys).
void dump_lparlist(const S_LPARLIST* list);

}  // namespace ombrix
