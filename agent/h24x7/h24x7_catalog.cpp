/*
 * Holds the process-wide 24x7 catalog and reads its variable-length group and event entries. A
 * lookup takes the read lock; with no catalog installed it drops that lock, has
 * _p24x7_reReadCatalog load one under the write lock, and locks for reading again. Searches and
 * dumps go through walkEntries, which tests an entry with entryInside before handing it to the
 * visitor, because the text accessors follow stored lengths without checks of their own. In an
 * entry the fixed part is followed by name, description and detailed description, and the length
 * field of a text counts its own two bytes.
 */
#include "agent/h24x7/h24x7_catalog.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/trace.h"
#include "agent/hv/kex_tools.h"
#include "device/kexcmd.h"

namespace ombrix {

// Allocated by kget_24x7_catalog and released with std::free; in this file it is replaced only by
// _p24x7_reReadCatalog and H24x7Catalog_discard.
H24x7Catalog* _h24x7Catalog = nullptr;
pthread_rwlock_t h24x7_catalog_lock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

// The catalog lock, held for one scope; released also when the thread is
// cancelled inside it.
class CatalogLock {
 public:
  CatalogLock() = default;
  ~CatalogLock() { unlock(); }
  CatalogLock(const CatalogLock&) = delete;
  CatalogLock& operator=(const CatalogLock&) = delete;
  // True when the lock was taken.
  bool take(bool write) {
    // held_ follows the result, so a failed take is not unlocked later. Call unlock before taking
    // again: take asks for the lock whatever held_ says.
    held_ = (write ? pthread_rwlock_wrlock(&h24x7_catalog_lock) : pthread_rwlock_rdlock(&h24x7_catalog_lock)) == 0;
    return held_;
  }
  void unlock() {
    // Does nothing when the lock is not held, so a caller may unlock early and leave the rest to
    // the destructor.
    if (held_) pthread_rwlock_unlock(&h24x7_catalog_lock);
    held_ = false;
  }

 private:
  bool held_ = false;
};

const std::uint8_t* bytesOf(const void* p) { return static_cast<const std::uint8_t*>(p); }

// Assembled byte by byte, so the field needs no alignment and host byte order does not matter:
// 0x01 0x2C gives 300.
std::uint16_t be16At(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::size_t catalogBytes(const H24x7Catalog* catalog) {
  return std::size_t{catalog->pageCount.load()} * kCatalogPageSize;
}

// Where the text fields of an entry type begin: right after its name
// length field.
template <typename Entry>
constexpr std::size_t kNameAt = sizeof(Entry);

// The length includes its own two bytes, which are the last of the fixed part: a value of 10 means
// 8 bytes of name. The overloads let the templates below serve both entry types.
std::size_t nameFieldLength(const H24x7CatalogGroup* g) { return g->groupNameLength.load(); }
std::size_t nameFieldLength(const H24x7CatalogEvent* e) { return e->eventNameLength.load(); }

// The description field (its u16 length, then the text) follows the name.
template <typename Entry>
const std::uint8_t* descriptionField(const Entry* entry) {
  // Two is subtracted because the length field is already inside sizeof(Entry). With a name length
  // of 10 the description field starts 8 bytes past the fixed part.
  return bytesOf(entry) + kNameAt<Entry> + nameFieldLength(entry) - 2;
}

template <typename Entry>
const std::uint8_t* detailedField(const Entry* entry) {
  const std::uint8_t* description = descriptionField(entry);
  // The description length covers its own field too, so a value of 20 puts the detailed field 20
  // bytes on.
  return description + be16At(description);
}

template <typename Entry>
const char* descriptionText(const Entry* entry) {
  const std::uint8_t* field = descriptionField(entry);
  return be16At(field) < 3 ? nullptr : reinterpret_cast<const char*>(field + 2);
}

template <typename Entry>
const char* detailedText(const Entry* entry) {
  const std::uint8_t* field = detailedField(entry);
  // Only a length of 0 counts as absent. A length of 2 still returns a pointer, to an empty text,
  // so bound any read by the field length.
  return be16At(field) == 0 ? nullptr : reinterpret_cast<const char*>(field + 2);
}

// An entry lies inside when its fixed part, its whole length and its three
// text fields do; its length must also take the walk past the fixed part,
// so that a zero length cannot hold the walk in place.
template <typename Entry>
bool entryInside(const H24x7Catalog* catalog, const Entry* entry) {
  if (catalog == nullptr || entry == nullptr) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(catalog);
  const auto at = reinterpret_cast<std::uintptr_t>(entry);
  const std::size_t size = catalogBytes(catalog);
  // Testing at < begin first keeps the unsigned subtraction from wrapping. Take 2 pages, 8192
  // bytes, and an entry at 8000: room is 192, and a length of 200 is refused below.
  if (at < begin || at - begin > size) return false;
  const std::size_t room = size - (at - begin);
  // The length fields may be read only once the fixed part is known to fit.
  if (room < sizeof(Entry)) return false;
  const std::size_t length = entry->length.load();
  if (length < sizeof(Entry) || length > room) return false;
  const std::size_t name = nameFieldLength(entry);
  // A name length below 2 would wrap the subtraction that follows.
  if (name < 2) return false;
  const std::size_t descriptionAt = kNameAt<Entry> + name - 2;
  // The two length bytes must lie in the pages before they are read; the same holds for the
  // detailed field. The limit is room, the bytes left in the catalog, not the entry's own length.
  if (descriptionAt + 2 > room) return false;
  const std::size_t description = be16At(bytesOf(entry) + descriptionAt);
  if (description < 2) return false;
  const std::size_t detailedAt = descriptionAt + description;
  if (detailedAt + 2 > room) return false;
  const std::size_t detailed = be16At(bytesOf(entry) + detailedAt);
  // 0 stands for no detailed description, while 1 could not even cover the length field.
  return detailed != 1 && detailedAt + detailed <= room;
}

// Walks `count` entries from byte `first` for as long as they lie inside;
// visit returns false to stop.
template <typename Entry, typename Visit>
void walkEntries(const H24x7Catalog* catalog, std::size_t first, std::uint16_t count, Visit visit) {
  // The catalog must not be null here; the callers test it first.
  const std::size_t size = catalogBytes(catalog);
  std::size_t at = first;
  for (std::uint16_t i = 0; i < count && at < size; ++i) {
    const auto* entry = reinterpret_cast<const Entry*>(bytesOf(catalog) + at);
    // An entry that fails ends the walk, since its length is what would lead to the next. One that
    // passes has a length of at least sizeof(Entry), so at grows each round.
    if (!entryInside(catalog, entry) || !visit(*entry, i)) return;
    at += entry->length.load();
  }
}

// The printable length of a text field: up to its first zero or its end.
int textLength(const char* text, std::size_t field) {
  return text == nullptr ? 0 : static_cast<int>(strnlen(text, field));
}

template <typename Entry>
int nameLength(const Entry* entry) {
  return textLength(reinterpret_cast<const char*>(bytesOf(entry) + kNameAt<Entry>), nameFieldLength(entry) - 2);
}

// The mask letters, most significant bit first; a clear bit leaves a zero
// in its place, which ends the text there.
template <std::size_t N>
void maskText(std::uint32_t mask, const char (&letters)[N], char (&text)[N]) {
  // Both arrays have N bytes, the last being the terminator. For the letters "VUCB" a mask of
  // 0xC0000000 gives "VU", while 0xA0000000 sets the first and third letters and prints as "V".
  std::memset(text, 0, N);
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if ((mask & (0x80000000u >> i)) != 0) text[i] = letters[i];
  }
}

const char* domainText(std::uint8_t domain) { return domain == k24x7CatalogDomainChip ? "chip" : "core"; }

template <typename Entry>
void printDescriptions(PrintBuffer& pb, const Entry* entry) {
  // entryInside has made sure that the description length is at least 2, so subtracting 2 cannot
  // wrap; the detailed length may be 0 and is tested first.
  const std::size_t description = be16At(descriptionField(entry));
  const std::size_t detailed = be16At(detailedField(entry));
  const char* text = descriptionText(entry);
  pb.printf("debug- description length %zu, description %.*s\n\n", description,
            textLength(text, description - 2), text != nullptr ? text : "");
  text = detailedText(entry);
  pb.printf("debug- detailed length %zu, detailed description %.*s\n\n", detailed,
            textLength(text, detailed >= 2 ? detailed - 2 : 0), text != nullptr ? text : "");
}

}  // namespace

const H24x7CatalogGroup* H24x7CatalogGroup_getNextGroup(const H24x7CatalogGroup* group) {
  // No bounds check: pass the result to H24x7Catalog_groupInside, and stay within
  // catalogGroupCount, before reading it.
  return reinterpret_cast<const H24x7CatalogGroup*>(bytesOf(group) + group->length.load());
}
const char* H24x7CatalogGroup_getGroupName(const H24x7CatalogGroup* group) {
  return reinterpret_cast<const char*>(bytesOf(group) + kNameAt<H24x7CatalogGroup>);
}
std::uint16_t H24x7CatalogGroup_getGroupDescriptionFieldLength(const H24x7CatalogGroup* group) {
  return be16At(descriptionField(group));
}
const char* H24x7CatalogGroup_getGroupDescription(const H24x7CatalogGroup* group) { return descriptionText(group); }
std::uint16_t H24x7CatalogGroup_getGroupDetailedDescriptionFieldLength(const H24x7CatalogGroup* group) {
  return be16At(detailedField(group));
}
const char* H24x7CatalogGroup_getGroupDetailedDescription(const H24x7CatalogGroup* group) {
  return detailedText(group);
}

const H24x7CatalogEvent* H24x7CatalogEvent_getNextEvent(const H24x7CatalogEvent* event) {
  return reinterpret_cast<const H24x7CatalogEvent*>(bytesOf(event) + event->length.load());
}
const char* H24x7CatalogEvent_getEventName(const H24x7CatalogEvent* event) {
  return reinterpret_cast<const char*>(bytesOf(event) + kNameAt<H24x7CatalogEvent>);
}
std::uint16_t H24x7CatalogEvent_getEventDescriptionFieldLength(const H24x7CatalogEvent* event) {
  return be16At(descriptionField(event));
}
const char* H24x7CatalogEvent_getEventDescription(const H24x7CatalogEvent* event) { return descriptionText(event); }
std::uint16_t H24x7CatalogEvent_getEventDetailedDescriptionFieldLength(const H24x7CatalogEvent* event) {
  return be16At(detailedField(event));
}
const char* H24x7CatalogEvent_getEventDetailedDescription(const H24x7CatalogEvent* event) {
  return detailedText(event);
}

bool H24x7Catalog_groupInside(const H24x7Catalog* catalog, const H24x7CatalogGroup* group) {
  return entryInside(catalog, group);
}
bool H24x7Catalog_eventInside(const H24x7Catalog* catalog, const H24x7CatalogEvent* event) {
  return entryInside(catalog, event);
}

const H24x7CatalogGroup* H24x7Catalog_findGroup(const H24x7Catalog* catalog, const char* name, std::uint16_t* index) {
  if (catalog == nullptr || name == nullptr) return nullptr;
  const std::size_t wanted = std::strlen(name);
  const H24x7CatalogGroup* found = nullptr;
  walkEntries<H24x7CatalogGroup>(
      catalog, std::size_t{catalog->groupPage.load()} * kCatalogPageSize, catalog->catalogGroupCount.load(),
      [&](const H24x7CatalogGroup& group, std::uint16_t i) {
        // Lengths are compared first, so memcmp stays inside the name and a prefix of a longer
        // name does not match.
        if (static_cast<std::size_t>(nameLength(&group)) != wanted ||
            std::memcmp(H24x7CatalogGroup_getGroupName(&group), name, wanted) != 0) {
          return true;
        }
        // Stopping here makes the first of several equal names win; index is written only on a
        // match.
        found = &group;
        if (index != nullptr) *index = i;
        return false;
      });
  return found;
}

void H24x7Catalog_dumpEvents(const H24x7Catalog* catalog) {
  // Takes no lock: _p24x7_reReadCatalog calls this while it holds the write lock, and taking the
  // lock again here would block or fail.
  if (catalog == nullptr || !traceOn(kTrace24x7)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- dump all %d events\n\n", catalog->catalogEventCount.load());
  walkEntries<H24x7CatalogEvent>(
      catalog, std::size_t{catalog->eventPage.load()} * kCatalogPageSize, catalog->catalogEventCount.load(),
      [&](const H24x7CatalogEvent& event, std::uint16_t i) {
        pb.printf("debug- event %d, event name length %d, event name %.*s\n\n", i, event.eventNameLength.load(),
                  nameLength(&event), H24x7CatalogEvent_getEventName(&event));
        printDescriptions(pb, &event);
        char mask[8];
        maskText(event.mask.load(), "VUCBSUH", mask);
        pb.printf("debug- domain %s, dataoffs %d, datasize %d, eventoffs %d, mask %s, prim group %d, group count %d\n",
                  domainText(event.domain), event.dataOffs.load(), event.dataSize.load(), event.eventOffs.load(), mask,
                  event.primaryGroup.load(), event.groupCount.load());
        return true;
      });
}

void H24x7Catalog_dumpGroups(const H24x7Catalog* catalog) {
  if (catalog == nullptr || !traceOn(kTrace24x7)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- dump all %d groups\n\n", catalog->catalogGroupCount.load());
  walkEntries<H24x7CatalogGroup>(
      catalog, std::size_t{catalog->groupPage.load()} * kCatalogPageSize, catalog->catalogGroupCount.load(),
      [&](const H24x7CatalogGroup& group, std::uint16_t i) {
        pb.printf("debug- group %d, group name length %d, group name %.*s\n\n", i, group.groupNameLength.load(),
                  nameLength(&group), H24x7CatalogGroup_getGroupName(&group));
        printDescriptions(pb, &group);
        char mask[5];
        maskText(group.mask.load(), "VUCB", mask);
        pb.printf("debug- domain %s, mask %s, dataOffs %d, dataSize %d, groupSchema %d\n", domainText(group.domain),
                  mask, group.dataOffs.load(), group.dataSize.load(), group.groupSchema);
        int e[16];
        for (int k = 0; k < 16; ++k) e[k] = group.eventIndexes[k].load();
        pb.printf(
            "debug- event count %d, events 1- %d, 2- %d, 3- %d, 4- %d, 5- %d, 6- %d, 7- %d, 8- %d, 9- %d, 10- %d, "
            "11- %d, 12- %d, 13- %d, 14- %d, 15- %d, 16- %d\n",
            group.eventCount, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11], e[12], e[13],
            e[14], e[15]);
        return true;
      });
}

const H24x7CatalogGroup* H24x7Catalog_firstGroup(const H24x7Catalog* catalog) {
  const std::size_t at = std::size_t{catalog->groupPage.load()} * kCatalogPageSize;
  // Only the start is checked. With 2 pages, a groupPage of 2 is byte 8192 and gives null; test
  // any other result with H24x7Catalog_groupInside before reading it.
  return at < catalogBytes(catalog) ? reinterpret_cast<const H24x7CatalogGroup*>(bytesOf(catalog) + at) : nullptr;
}

const H24x7CatalogEvent* H24x7Catalog_firstEvent(const H24x7Catalog* catalog) {
  const std::size_t at = std::size_t{catalog->eventPage.load()} * kCatalogPageSize;
  return at < catalogBytes(catalog) ? reinterpret_cast<const H24x7CatalogEvent*>(bytesOf(catalog) + at) : nullptr;
}

std::uint64_t _p24x7_reReadCatalog() {
  traceIf(kTrace24x7, "debug- %s\n", "_reReadCatalog-");
  CatalogLock lock;
  if (!lock.take(true)) {
    traceIf(kTrace24x7, "debug- _reReadCatalog- Failure taking catalog lock for write rc=[%d]\n", 1);
    return k24x7WriteLockFailed;
  }
  std::uint8_t* pages = nullptr;
  // Read into a separate pointer while the installed copy is still in place; the write lock is
  // held throughout, so lookups wait for the outcome.
  const std::uint64_t rc = kget_24x7_catalog(&pages);
  if (rc != 0) {
    lock.unlock();
    traceIf(kTrace24x7, "debug- _reReadCatalog- Failure reading new catalog rc=[%016lX]\n",
            static_cast<unsigned long>(rc));
    return rc;
  }
  // From here on pointers into the previous copy are invalid, and groups must be looked up again.
  // On the first load the pointer is null and free does nothing.
  std::free(_h24x7Catalog);
  _h24x7Catalog = reinterpret_cast<H24x7Catalog*>(pages);
  H24x7Catalog_dumpEvents(_h24x7Catalog);
  H24x7Catalog_dumpGroups(_h24x7Catalog);
  return 0;
}

std::uint64_t _p24x7_findGroup(const char* groupName, const H24x7CatalogGroup** group, std::uint64_t* version) {
  if (groupName == nullptr || group == nullptr || version == nullptr) return k24x7NullArgument;
  traceIf(kTrace24x7, "debug- _p24x7_findGroup- groupName=[%s]\n", groupName);
  CatalogLock lock;
  if (!lock.take(false)) {
    traceIf(kTrace24x7, "debug- _p24x7_findGroup- Failure taking catalog lock for read rc=[%d]\n", 1);
    return k24x7ReadLockFailed;
  }
  if (_h24x7Catalog == nullptr) {
    // A read lock is never upgraded: let it go, read, and take it again.
    lock.unlock();
    const std::uint64_t rc = _p24x7_reReadCatalog();
    if (rc != 0) {
      traceIf(kTrace24x7, "debug- _p24x7_findGroup- Failure initializing the catalog for the frist time rc=[%016lX]\n",
              static_cast<unsigned long>(rc));
      return rc;
    }
    if (!lock.take(false)) {
      traceIf(kTrace24x7, "debug- _p24x7_findGroup- Failure taking catalog lock for read again rc=[%d]\n", 1);
      return k24x7ReadLockFailed;
    }
  }
  std::uint16_t index = 0;
  const H24x7CatalogGroup* found = H24x7Catalog_findGroup(_h24x7Catalog, groupName, &index);
  // Read under the same lock as the search, so that group and version come from one catalog.
  const std::uint64_t catalogVersion = _h24x7Catalog->catalogVersion.load();
  lock.unlock();
  if (found == nullptr) {
    traceIf(kTrace24x7, "debug- _p24x7_findGroup- Group not found groupName=[%s]\n", groupName);
    return k24x7GroupNotFound;
  }
  *group = found;
  *version = catalogVersion;
  return 0;
}

void H24x7Catalog_discard() {
  CatalogLock lock;
  lock.take(true);
  std::free(_h24x7Catalog);
  _h24x7Catalog = nullptr;
}

}  // namespace ombrix
