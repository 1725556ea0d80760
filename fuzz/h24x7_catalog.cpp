// The 24x7 catalog read through the device from pages the fuzzer shapes,
// then searched, walked with the entry accessors and dumped: every entry
// the walk accepts lies inside the copy with its name and texts, and every
// name it meets is found again by the search, at its first occurrence.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/h24x7/h24x7_catalog.h"
#include "device/hv_codes.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/hv_fuzz.h"

namespace ombrix::fuzz {
namespace {

// Names looked up again per walk: the search starts from the first entry
// each time.
constexpr std::uint16_t kLookups = 32;

// The catalog the device serves: page 0 is the header the fuzzer gave
// (the rest of the page zero), the pages after it the fuzzer's bytes,
// zero-filled beyond them.
struct CatalogPages {
  std::array<std::uint8_t, kCatalogPageSize> page0{};
  std::span<const std::uint8_t> pages;
  bool changeOnce = false;  // page 1 answers "catalog changed" once

  void answer(KEXCMD& cmd) {
    if (cmd.command.load() != kKexCmd24x7CatalogPage || cmd.token.load() != kToken24x7CatalogPage ||
        cmd.length.load() != kCatalogPageSize || cmd.buffer.load() == 0) {
      std::abort();
    }
    auto* out = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
    const std::uint64_t page = cmd.catalogPage.load();
    // Pages after the first are read for the version page 0 announced.
    const std::uint64_t version = page == 0 ? 0 : loadBe<std::uint64_t>(page0.data() + 8);
    if (cmd.catalogVersion.load() != version) std::abort();
    cmd.rc.store(0);
    if (page == 0) {
      std::memcpy(out, page0.data(), kCatalogPageSize);
      return;
    }
    if (page == 1 && changeOnce) {
      changeOnce = false;
      cmd.rc.store(hv::ParmInvalidParm3);
      return;
    }
    std::memset(out, 0, kCatalogPageSize);
    const std::size_t at = (page - 1) * kCatalogPageSize;
    if (at < pages.size()) {
      const std::size_t n = std::min(kCatalogPageSize, pages.size() - at);
      std::memcpy(out, pages.data() + at, n);
    }
  }
};

CatalogPages served;

const std::uint8_t* bytePtr(const void* p) { return static_cast<const std::uint8_t*>(p); }

// A text of `field` bytes (a length field counting its own two bytes) at
// `text` lies inside [.., end); null texts have no bytes.
void checkText(const char* text, std::size_t field, const std::uint8_t* end) {
  if (text == nullptr) return;
  check(field >= 2 && bytePtr(text) + (field - 2) <= end);
  touch(text, field - 2);
}

std::string nameOf(const char* name, std::size_t field) { return std::string(name, strnlen(name, field - 2)); }

// The search finds `name` at or before position i, with that very name.
void findAgain(const H24x7Catalog* catalog, const std::string& name, std::uint16_t i, const void* entry) {
  std::uint16_t index = 0xFFFF;
  const H24x7CatalogGroup* found = H24x7Catalog_findGroup(catalog, name.c_str(), &index);
  check(found != nullptr && index <= i);
  check(nameOf(H24x7CatalogGroup_getGroupName(found), found->groupNameLength.load()) == name);
  if (index == i) check(found == entry);
}

// The parts an entry's accessors give: its name and two descriptions lie
// inside the copy, a text is null exactly when its length says there is
// none, and the next entry lies after this one, inside the copy.
struct EntryParts {
  const char* name;
  std::size_t nameField;
  std::uint16_t description;
  const char* descriptionText;
  std::uint16_t detailed;
  const char* detailedText;
  const void* entry;
  const void* next;
};

void checkEntry(const EntryParts& e, const std::uint8_t* end) {
  checkText(e.name, e.nameField, end);
  checkText(e.descriptionText, e.description, end);
  check((e.descriptionText == nullptr) == (e.description < 3));
  checkText(e.detailedText, e.detailed, end);
  check((e.detailedText == nullptr) == (e.detailed == 0));
  check(bytePtr(e.next) > bytePtr(e.entry) && bytePtr(e.next) <= end);
}

void walkGroups(const H24x7Catalog* catalog, const std::uint8_t* end) {
  const H24x7CatalogGroup* g = H24x7Catalog_firstGroup(catalog);
  for (std::uint16_t i = 0; i < catalog->catalogGroupCount.load() && H24x7Catalog_groupInside(catalog, g); ++i) {
    const EntryParts parts{H24x7CatalogGroup_getGroupName(g),
                           g->groupNameLength.load(),
                           H24x7CatalogGroup_getGroupDescriptionFieldLength(g),
                           H24x7CatalogGroup_getGroupDescription(g),
                           H24x7CatalogGroup_getGroupDetailedDescriptionFieldLength(g),
                           H24x7CatalogGroup_getGroupDetailedDescription(g),
                           g,
                           H24x7CatalogGroup_getNextGroup(g)};
    checkEntry(parts, end);
    if (i < kLookups) findAgain(catalog, nameOf(parts.name, parts.nameField), i, g);
    g = H24x7CatalogGroup_getNextGroup(g);
  }
}

void walkEvents(const H24x7Catalog* catalog, const std::uint8_t* end) {
  const H24x7CatalogEvent* e = H24x7Catalog_firstEvent(catalog);
  for (std::uint16_t i = 0; i < catalog->catalogEventCount.load() && H24x7Catalog_eventInside(catalog, e); ++i) {
    checkEntry({H24x7CatalogEvent_getEventName(e), e->eventNameLength.load(),
                H24x7CatalogEvent_getEventDescriptionFieldLength(e), H24x7CatalogEvent_getEventDescription(e),
                H24x7CatalogEvent_getEventDetailedDescriptionFieldLength(e),
                H24x7CatalogEvent_getEventDetailedDescription(e), e, H24x7CatalogEvent_getNextEvent(e)},
               end);
    e = H24x7CatalogEvent_getNextEvent(e);
  }
}

}  // namespace

// The device serves the pages of the current input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietAgent();
  test::deviceHooks().fake = [](KEXCMD& cmd) { served.answer(cmd); };
  return 0;
}

// Input: a flags byte, the 88-byte header of page 0, a name (u8 length and
// its bytes) to look up, then the pages from page 1 on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(bytesOf(data, size));
  const std::uint8_t flags = in.u8();
  served.page0.fill(0);
  const auto header = in.take(sizeof(H24x7CatalogHeader));
  std::memcpy(served.page0.data(), header.data(), header.size());
  const auto nameBytes = in.take(in.u8());
  const std::string name(nameBytes.begin(), nameBytes.end());
  served.pages = in.rest();
  served.changeOnce = (flags & 0x02) != 0;
  argDebug = (flags & 0x01) != 0 ? kTrace24x7 : 0;

  // The first lookup reads the catalog (and dumps it when traced).
  const H24x7CatalogGroup* group = nullptr;
  std::uint64_t version = 0;
  const std::uint64_t rc = _p24x7_findGroup(name.c_str(), &group, &version);
  const H24x7Catalog* catalog = _h24x7Catalog;
  if (catalog == nullptr) {
    check(rc != 0 && group == nullptr);
  } else {
    const std::uint32_t pages = catalog->pageCount.load();
    check(pages >= 1 && pages <= kCatalogMaxPages && pages == loadBe<std::uint32_t>(served.page0.data() + 4));
    const std::uint8_t* end = bytePtr(catalog) + std::size_t{pages} * kCatalogPageSize;
    if (rc == 0) {
      check(version == catalog->catalogVersion.load() && H24x7Catalog_groupInside(catalog, group));
      check(nameOf(H24x7CatalogGroup_getGroupName(group), group->groupNameLength.load()) == name.c_str());
    } else {
      check(rc == k24x7GroupNotFound && group == nullptr);
    }
    walkGroups(catalog, end);
    walkEvents(catalog, end);
  }

  H24x7Catalog_discard();
  argDebug = 0;
  return 0;
}

}  // namespace ombrix::fuzz
