// The partition list: the partition agents registered with this agent
// (commands 27 and 28), served to logged-in clients with their addresses
// and login keys (command 29).
//
// Trust: registering is open to anyone who reaches a listener, as partition
// agents register before any login. What limits it:
// - A registration's address is an IPv4 or IPv6 address in text form (it
//   may differ from the connection's source: NAT, several interfaces).
// - A connection registers one partition id: that id again, no other.
// - The connection an entry was registered over holds it while it lasts:
//   the entry is replaced or deregistered only from the address it was
//   registered from (its origin). A newer registration from the origin
//   takes it over and the older connection is ended, so each id has one
//   live registration connection. Once that connection is gone, any
//   registration replaces the entry (a partition that moved to another
//   address keeps working); a deregistration is honoured only from the
//   origin, always.
// Entries have no time limit: an entry stays when its connection ends. The
// list carries keys: it never reaches a trace or the log, only its
// partition ids and host names do.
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

// Commands 27, 28 (served without login) and 29. sys_register and
// sys_unregister return the rc they answered with (0: the registration was
// entered, or the entry removed). A registration taken puts the kernel's
// keepalive watch on the connection (regWatchPeer).
std::int32_t sys_register(const MorvekSocket& s, std::uint32_t tag);
std::int32_t sys_unregister(const MorvekSocket& s, std::uint32_t tag);
void sys_lparlist(const MorvekSocket& s, std::uint32_t tag);

// A connection that registered is about to be closed: the entry it holds
// (which stays) is no longer held. Its owner calls it before closing the
// descriptor, as another session may end the connection meanwhile.
void lparConnectionEnds(const MorvekSocket& s);

// Traces the partition ids and host names of a list (never its keys).
void dump_lparlist(const S_LPARLIST* list);

}  // namespace ombrix
