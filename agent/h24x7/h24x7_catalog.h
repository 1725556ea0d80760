// The agent's one copy of the 24x7 catalog: read from the hypervisor on
// first use, guarded by a read-write lock, searched for groups by name, and
// walked entry by entry for the trace. Every walk stays inside the copy's
// pages: an entry that would leave them ends the walk.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "device/h24x7_records.h"

namespace ombrix {

// The catalog copy: page 0, which starts with the header, and the pages
// that follow it, pageCount × 4096 bytes in all.
using H24x7Catalog = H24x7CatalogHeader;

// The installed copy (null until the first successful read) and its lock.
extern H24x7Catalog* _h24x7Catalog;
extern pthread_rwlock_t h24x7_catalog_lock;

// Codes of the catalog.
inline constexpr std::uint64_t k24x7NullArgument = 0xCF14;
inline constexpr std::uint64_t k24x7ReadLockFailed = 0x2001;
inline constexpr std::uint64_t k24x7WriteLockFailed = 0x3001;
inline constexpr std::uint64_t k24x7GroupNotFound = 0x11001;

// Reads a fresh catalog and installs it in place of the previous one, which
// is freed. On failure the previous copy stays and the reader's code is
// returned.
std::uint64_t _p24x7_reReadCatalog();

// Finds a group by its exact name, reading the catalog first when there is
// none. On success *group points into the installed copy and *version holds
// its catalogVersion.
std::uint64_t _p24x7_findGroup(const char* groupName, const H24x7CatalogGroup** group, std::uint64_t* version);

// The first group entry named exactly `name` (same length, same bytes) and
// its 0-based position among the group entries; null when there is none.
// The caller holds the read lock.
const H24x7CatalogGroup* H24x7Catalog_findGroup(const H24x7Catalog* catalog, const char* name, std::uint16_t* index);

// Traces every event entry, or every group entry, under the 24x7 trace bit.
void H24x7Catalog_dumpEvents(const H24x7Catalog* catalog);
void H24x7Catalog_dumpGroups(const H24x7Catalog* catalog);

// Frees the installed copy; the next lookup reads the catalog again.
void H24x7Catalog_discard();

// Entry accessors: plain arithmetic on an entry that lies inside its
// catalog (H24x7Catalog_groupInside / H24x7Catalog_eventInside).
const H24x7CatalogGroup* H24x7CatalogGroup_getNextGroup(const H24x7CatalogGroup* group);
const char* H24x7CatalogGroup_getGroupName(const H24x7CatalogGroup* group);
std::uint16_t H24x7CatalogGroup_getGroupDescriptionFieldLength(const H24x7CatalogGroup* group);
const char* H24x7CatalogGroup_getGroupDescription(const H24x7CatalogGroup* group);
std::uint16_t H24x7CatalogGroup_getGroupDetailedDescriptionFieldLength(const H24x7CatalogGroup* group);
const char* H24x7CatalogGroup_getGroupDetailedDescription(const H24x7CatalogGroup* group);

const H24x7CatalogEvent* H24x7CatalogEvent_getNextEvent(const H24x7CatalogEvent* event);
const char* H24x7CatalogEvent_getEventName(const H24x7CatalogEvent* event);
std::uint16_t H24x7CatalogEvent_getEventDescriptionFieldLength(const H24x7CatalogEvent* event);
const char* H24x7CatalogEvent_getEventDescription(const H24x7CatalogEvent* event);
std::uint16_t H24x7CatalogEvent_getEventDetailedDescriptionFieldLength(const H24x7CatalogEvent* event);
const char* H24x7CatalogEvent_getEventDetailedDescription(const H24x7CatalogEvent* event);

// Whether an entry, with its name and both descriptions, lies inside the
// catalog's pages and has a length that moves the walk past its fixed part.
bool H24x7Catalog_groupInside(const H24x7Catalog* catalog, const H24x7CatalogGroup* group);
bool H24x7Catalog_eventInside(const H24x7Catalog* catalog, const H24x7CatalogEvent* event);

// The first group or event entry (from groupPage or eventPage), or null
// when that page lies outside the catalog.
const H24x7CatalogGroup* H24x7Catalog_firstGroup(const H24x7Catalog* catalog);
const H24x7CatalogEvent* H24x7Catalog_firstEvent(const H24x7Catalog* catalog);

}  // namespace ombrix
