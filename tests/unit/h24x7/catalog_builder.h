// Hand-made 24x7 catalogs: a header page, the event entries from page 1 and
// the group entries from the page after them, each entry with its name and
// two descriptions. Tests break them afterwards through the byte offsets
// the builder reports.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/h24x7_records.h"
#include "device/kexcmd.h"

namespace ombrix::test {

// Turns specs into the bytes of a catalog. The builder's setters collect events and groups and
// return the builder for chaining; build() then writes each entry into its own buffer, joins them
// into an event run and a group run, rounds both up to whole pages and fills in the header last,
// since its page numbers depend on those sizes. The reported offsets belong to the latest build()
// and do not follow groups added later.
struct CatalogGroupSpec {
  std::string name;
  std::uint16_t dataOffs = 0;
  std::uint16_t dataSize = 64;
  std::uint32_t mask = 0x80000000;
  std::string description = "a group";
  std::string detailed = "a group, in detail";
  std::size_t nameField = 0;  // bytes of the name field; 0: the name and its zero
};

class CatalogBuilder {
 public:
  CatalogBuilder& version(std::uint64_t v) {
    version_ = v;
    return *this;
  }
  CatalogBuilder& group(CatalogGroupSpec g) {
    groups_.push_back(std::move(g));
    return *this;
  }
  CatalogBuilder& event(const std::string& name, std::uint32_t mask) {
    events_.push_back({name, mask});
    return *this;
  }

  // The catalog's bytes, page 0 first.
  std::vector<std::uint8_t> build() {
    // Lets build() run more than once without keeping the offsets of the run before.
    groupOffsets.clear();
    std::vector<std::uint8_t> events;
    for (const auto& [name, mask] : events_) {
      std::vector<std::uint8_t> e(sizeof(H24x7CatalogEvent), 0);
      auto* head = reinterpret_cast<H24x7CatalogEvent*>(e.data());
      head->domain = 2;
      head->mask.store(mask);
      // The length counts its own two bytes and the closing zero: PM_RUN gives 2 + 6 + 1 = 9.
      head->eventNameLength.store(static_cast<std::uint16_t>(2 + name.size() + 1));
      appendBytes(e, name, name.size() + 1);
      text(e, "an event");
      text(e, "an event, in detail");
      // Cast again instead of using head: the appends above may have moved the buffer, which
      // leaves head dangling. The total length is known only now.
      reinterpret_cast<H24x7CatalogEvent*>(e.data())->length.store(static_cast<std::uint16_t>(e.size()));
      events.insert(events.end(), e.begin(), e.end());
    }
    std::vector<std::uint8_t> groups;
    for (const CatalogGroupSpec& g : groups_) {
      std::vector<std::uint8_t> e(sizeof(H24x7CatalogGroup), 0);
      auto* head = reinterpret_cast<H24x7CatalogGroup*>(e.data());
      head->mask.store(g.mask);
      head->domain = 2;
      head->dataOffs.store(g.dataOffs);
      head->dataSize.store(g.dataSize);
      head->eventCount = 1;
      // A field wider than the name is filled with zeros: PADDED in 16 bytes has ten of them, and
      // its stored length is 18.
      const std::size_t field = g.nameField != 0 ? g.nameField : g.name.size() + 1;
      head->groupNameLength.store(static_cast<std::uint16_t>(2 + field));
      appendBytes(e, g.name, field);
      text(e, g.description);
      text(e, g.detailed);
      reinterpret_cast<H24x7CatalogGroup*>(e.data())->length.store(static_cast<std::uint16_t>(e.size()));
      // Counted from the start of the group run for now; the page offset is added once the number
      // of event pages is known.
      groupOffsets.push_back(groups.size());
      groups.insert(groups.end(), e.begin(), e.end());
    }
    const std::size_t eventPages = (events.size() + kCatalogPageSize - 1) / kCatalogPageSize;
    // Even without groups one page is kept, so that the header's group page exists. Events may
    // take none, and then groupPage is 1.
    const std::size_t groupPages = std::max<std::size_t>(1, (groups.size() + kCatalogPageSize - 1) / kCatalogPageSize);
    groupPage = 1 + eventPages;
    // The zero fill matters: after the last entry a walk reads a length of 0 and can stop there.
    std::vector<std::uint8_t> out((groupPage + groupPages) * kCatalogPageSize, 0);
    auto* h = reinterpret_cast<H24x7CatalogHeader*>(out.data());
    h->pageCount.store(static_cast<std::uint32_t>(out.size() / kCatalogPageSize));
    h->catalogVersion.store(version_);
    // Stays 1 without events too; it then names the same page as the groups, with an event count
    // of 0.
    h->eventPage.store(1);
    h->catalogEventCount.store(static_cast<std::uint16_t>(events_.size()));
    h->groupPage.store(static_cast<std::uint16_t>(groupPage));
    h->catalogGroupCount.store(static_cast<std::uint16_t>(groups_.size()));
    std::copy(events.begin(), events.end(), out.begin() + kCatalogPageSize);
    std::copy(groups.begin(), groups.end(), out.begin() + groupPage * kCatalogPageSize);
    for (std::size_t& o : groupOffsets) o += groupPage * kCatalogPageSize;
    return out;
  }

  // Filled by build(): where each group entry starts in the catalog.
  std::vector<std::size_t> groupOffsets;
  std::size_t groupPage = 0;

 private:
  static void appendBytes(std::vector<std::uint8_t>& e, const std::string& s, std::size_t field) {
    const std::size_t at = e.size();
    e.resize(at + field, 0);
    // Copies no more than the field holds. A field shorter than the name cuts it and leaves no
    // closing zero.
    std::memcpy(e.data() + at, s.data(), std::min(s.size(), field));
  }
  // A u16 length counting itself, then the text and its zero.
  static void text(std::vector<std::uint8_t>& e, const std::string& s) {
    const std::size_t at = e.size();
    e.resize(at + 2, 0);
    storeBe<std::uint16_t>(e.data() + at, static_cast<std::uint16_t>(2 + s.size() + 1));
    appendBytes(e, s, s.size() + 1);
  }

  std::uint64_t version_ = 1;
  std::vector<CatalogGroupSpec> groups_;
  std::vector<std::pair<std::string, std::uint32_t>> events_;
};

}  // namespace ombrix::test
