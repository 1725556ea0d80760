// The 24x7 catalog: the search by name on hand-made catalogs, hostile
// entries that must end a walk inside the copy, the accessors and the
// trace, and the first read through the device.
#include <gtest/gtest.h>

#include "agent/h24x7/h24x7_catalog.h"
#include "tests/unit/h24x7/catalog_builder.h"
#include "tests/unit/h24x7/h24x7_test_util.h"

namespace ombrix::test {
namespace {

// Tests the catalog walk from two sides: directly on the builder's bytes, viewed as a catalog
// without a copy, and through _p24x7_findGroup, which reads the catalog from a device at first use
// and keeps it in _h24x7Catalog. For damage, a whole catalog is built first and then overwritten
// at the reported offsets. Pointers found in it lead into the vector, which must stay alive and
// keep its size while they are used. The trace tests switch tracing on before the call whose
// output they search.
const H24x7Catalog* asCatalog(const std::vector<std::uint8_t>& bytes) {
  return reinterpret_cast<const H24x7Catalog*>(bytes.data());
}

// The order fixes the indexes 0, 1 and 2 that the search is expected to report.
CatalogBuilder threeGroups() {
  CatalogBuilder b;
  b.group({.name = "HPM_CS_PURR"}).group({.name = "HPM_INST"}).group({.name = "PADDED", .nameField = 16});
  return b;
}

TEST(CatalogSearch, NamesMatchExactlyAndWholly) {
  // The builder is kept in a variable because build() stores the offsets in it, and they are
  // compared below.
  auto b = threeGroups();
  const auto bytes = b.build();
  struct Case {
    const char* name;
    int index;  // -1: not found
  };
  const Case cases[] = {
      {"HPM_CS_PURR", 0}, {"HPM_INST", 1},  {"PADDED", 2},      // a name field longer than its name
      {"HPM_INS", -1},    {"HPM_INSTX", -1}, {"hpm_inst", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    // 99 is none of the three indexes, so a search that finds the group but does not write its
    // index is noticed.
    std::uint16_t index = 99;
    const H24x7CatalogGroup* g = H24x7Catalog_findGroup(asCatalog(bytes), c.name, &index);
    if (c.index < 0) {
      EXPECT_EQ(g, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
    // The result must point into the bytes passed in, at the entry's very start.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(g) - bytes.data(), static_cast<std::ptrdiff_t>(b.groupOffsets[c.index]));
  }
}

TEST(CatalogSearch, ACatalogWithoutGroupsFindsNothing) {
  CatalogBuilder b;
  const auto bytes = b.build();
  std::uint16_t index = 0;
  EXPECT_EQ(H24x7Catalog_findGroup(asCatalog(bytes), "HPM_INST", &index), nullptr);
}

// Each case breaks the first group entry or the header; the walk must stop
// inside the copy, so the group behind the damage is not found.
TEST(CatalogSearch, AnEntryThatWouldLeaveTheCopyEndsTheWalk) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&, std::size_t first)> breakIt;
  };
  // Writes big-endian, the byte order of the catalog's length fields.
  auto u16At = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { storeBe<std::uint16_t>(&b[at], v); };
  // Within an entry, 0 is its length, 48 the name's length and 50 the name. FIRST_GROUP and its
  // zero take 12 bytes, so the description's length is at 50 + 12. In the header, byte 4 starts
  // the page count and byte 80 the group page. Without events the groups are on page 1, so a page
  // count of 1 leaves them outside.
  const Case cases[] = {
      {"zero length", [&](auto& b, std::size_t f) { u16At(b, f, 0); }},
      {"length shorter than the fixed part", [&](auto& b, std::size_t f) { u16At(b, f, 10); }},
      {"length beyond the copy", [&](auto& b, std::size_t f) { u16At(b, f, 0xFFFF); }},
      {"name length of 0", [&](auto& b, std::size_t f) { u16At(b, f + 48, 0); }},
      {"name running past the copy", [&](auto& b, std::size_t f) { u16At(b, f + 48, 0xFFF0); }},
      {"description length of 1", [&](auto& b, std::size_t f) { u16At(b, f + 50 + 12, 1); }},
      {"group page past the pages", [&](auto& b, std::size_t) { u16At(b, 80, 200); }},
      {"page count smaller than the group page", [&](auto& b, std::size_t) { storeBe<std::uint32_t>(&b[4], 1); }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that the damage of one does not add to the next.
    CatalogBuilder builder;
    builder.group({.name = "FIRST_GROUP"}).group({.name = "TARGET"});
    auto bytes = builder.build();
    // Confirms the layout the fixed offsets rest on: if the name no longer starts at 50, the cases
    // would break other bytes than they say.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&bytes[builder.groupOffsets[0] + 50])), "FIRST_GROUP");
    c.breakIt(bytes, builder.groupOffsets[0]);
    std::uint16_t index = 0;
    // TARGET itself is intact, so not finding it shows that the walk ended at the damage.
    EXPECT_EQ(H24x7Catalog_findGroup(asCatalog(bytes), "TARGET", &index), nullptr) << c.what;
  }
}

TEST(CatalogSearch, ACountBeyondTheEntriesStopsAtTheEmptyBytesAfterThem) {
  CatalogBuilder b;
  b.group({.name = "ONLY"});
  auto bytes = b.build();
  // Byte 84 holds the group count. It promises 60000 entries where one exists; the zeros after
  // that one read as a length of 0, which ends the walk long before the count does.
  storeBe<std::uint16_t>(&bytes[84], 60000);
  std::uint16_t index = 0;
  EXPECT_EQ(H24x7Catalog_findGroup(asCatalog(bytes), "MISSING", &index), nullptr);
  EXPECT_NE(H24x7Catalog_findGroup(asCatalog(bytes), "ONLY", &index), nullptr);
}

TEST(CatalogAccessors, DescriptionsAndTheNextEntry) {
  CatalogBuilder b;
  b.group({.name = "A", .description = "", .detailed = "the details"}).group({.name = "B", .description = "two"});
  const auto bytes = b.build();
  const auto* a = reinterpret_cast<const H24x7CatalogGroup*>(&bytes[b.groupOffsets[0]]);
  // Checked first because the accessors below get just the entry: they follow its lengths and have
  // no catalog to measure them against.
  ASSERT_TRUE(H24x7Catalog_groupInside(asCatalog(bytes), a));
  EXPECT_STREQ(H24x7CatalogGroup_getGroupName(a), "A");
  EXPECT_EQ(H24x7CatalogGroup_getGroupDescriptionFieldLength(a), 3);  // its length, its zero
  EXPECT_STREQ(H24x7CatalogGroup_getGroupDescription(a), "");
  EXPECT_STREQ(H24x7CatalogGroup_getGroupDetailedDescription(a), "the details");
  // The next entry is found through the length of this one, so it must land on the second offset
  // the builder reported.
  const H24x7CatalogGroup* next = H24x7CatalogGroup_getNextGroup(a);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(next) - bytes.data(), static_cast<std::ptrdiff_t>(b.groupOffsets[1]));
  EXPECT_STREQ(H24x7CatalogGroup_getGroupDescription(next), "two");
}

class CatalogTrace : public H24x7Test {};

TEST_F(CatalogTrace, EveryEntryWithItsMaskLetters) {
  CatalogBuilder b;
  b.group({.name = "VALID_USED", .mask = 0xC0000000}).group({.name = "NOT_VALID", .mask = 0x40000000});
  // A mask prints one letter for each bit from the top: 0xFE000000 has seven set and gives all of
  // VUCBSUH, 0xC0000000 has two and gives VU.
  b.event("PM_RUN", 0xFE000000).event("PM_NONE", 0);
  const auto bytes = b.build();
  traceTo(kTrace24x7);
  H24x7Catalog_dumpEvents(asCatalog(bytes));
  H24x7Catalog_dumpGroups(asCatalog(bytes));
  const std::string t = traced();
  EXPECT_NE(t.find("debug- dump all 2 events\n\n"), std::string::npos);
  // The printed lengths are the stored ones, with the two length bytes and the zero: 2 + 6 + 1 = 9
  // for PM_RUN, and 2 + 8 + 1 = 11 for "an event" below.
  EXPECT_NE(t.find("debug- event 0, event name length 9, event name PM_RUN\n\n"), std::string::npos);
  EXPECT_NE(t.find("mask VUCBSUH, prim group 0"), std::string::npos);
  EXPECT_NE(t.find("debug- description length 11, description an event\n\n"), std::string::npos);
  EXPECT_NE(t.find("debug- dump all 2 groups\n\n"), std::string::npos);
  EXPECT_NE(t.find("debug- group 1, group name length 12, group name NOT_VALID\n\n"), std::string::npos);
  EXPECT_NE(t.find("debug- domain core, mask VU, dataOffs 0, dataSize 64, groupSchema 0\n"), std::string::npos);
  // A clear bit 31 leaves a zero in the first position: an empty mask text.
  EXPECT_NE(t.find("debug- domain core, mask , dataOffs"), std::string::npos);
}

TEST_F(CatalogTrace, TheDumpStopsAtAnEntryThatWouldLeaveTheCopy) {
  CatalogBuilder b;
  b.group({.name = "GOOD"}).group({.name = "BROKEN"}).group({.name = "UNREACHED"});
  auto bytes = b.build();
  // Breaks the name length of the second entry and leaves its name readable, so a dump that
  // printed before checking would show BROKEN.
  storeBe<std::uint16_t>(&bytes[b.groupOffsets[1] + 48], 0x7000);
  traceTo(kTrace24x7);
  H24x7Catalog_dumpGroups(asCatalog(bytes));
  const std::string t = traced();
  EXPECT_NE(t.find("group name GOOD"), std::string::npos);
  EXPECT_EQ(t.find("BROKEN"), std::string::npos);
  // The third entry is intact, but the dump does not skip over a damaged one to reach it.
  EXPECT_EQ(t.find("UNREACHED"), std::string::npos);
}

class CatalogLookup : public H24x7Test {};

TEST_F(CatalogLookup, TheFirstLookupReadsTheCatalogAndLaterOnesUseTheCopy) {
  // Version 7 is set here so that the version returned by the lookup can be told from a default.
  use(smallMachine("quenby", R"(,"catalog":{"version":7})"));
  const H24x7CatalogGroup* group = nullptr;
  std::uint64_t version = 0;
  ASSERT_EQ(_p24x7_findGroup("HPM_INST", &group, &version), 0u);
  EXPECT_EQ(version, 7u);
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(H24x7CatalogGroup_getGroupName(group), "HPM_INST");
  EXPECT_EQ(version, _h24x7Catalog->catalogVersion.load());
  // Taken after the first lookup. The count must stay the same below for a group that is found and
  // also for one that is not: a miss does not read the catalog again.
  const std::uint64_t afterFirst = calls();
  EXPECT_GT(afterFirst, 1u);  // page 0 and the pages after it
  EXPECT_EQ(_p24x7_findGroup("HPM_CS_PURR", &group, &version), 0u);
  EXPECT_EQ(_p24x7_findGroup("hpm_inst", &group, &version), k24x7GroupNotFound);
  EXPECT_EQ(calls(), afterFirst);
  // A null name or a null place for the result gets its own code, even with the catalog already in
  // memory.
  EXPECT_EQ(_p24x7_findGroup(nullptr, &group, &version), k24x7NullArgument);
  EXPECT_EQ(_p24x7_findGroup("HPM_INST", nullptr, &version), k24x7NullArgument);
}

TEST_F(CatalogLookup, AFailedFirstReadIsTriedAgainByTheNextLookup) {
  use(smallMachine("quenby",
                   R"(,"faults":[{"kind":"returnCode","request":"24x7catalog","code":"0xFFFFFFFE00000000","times":1}])"));
  const H24x7CatalogGroup* group = nullptr;
  std::uint64_t version = 0;
  // The device's code reaches the caller unchanged. The fault is set to happen once, so the second
  // lookup meets a working device.
  EXPECT_EQ(_p24x7_findGroup("HPM_INST", &group, &version), 0xFFFFFFFE00000000ULL);
  EXPECT_EQ(group, nullptr);
  // A failed read must leave no catalog behind, as a copy kept here would stop the next lookup
  // from reading again.
  EXPECT_EQ(_h24x7Catalog, nullptr);
  EXPECT_EQ(_p24x7_findGroup("HPM_INST", &group, &version), 0u);
  EXPECT_NE(group, nullptr);
}

TEST_F(CatalogLookup, AHostileCatalogFromTheDeviceFindsNothingBeyondTheDamage) {
  CatalogBuilder b;
  b.group({.name = "FIRST"}).group({.name = "SECOND"});
  auto bytes = b.build();
  // The name of the first entry stays intact, yet FIRST is not found either: an entry is checked
  // before its name is compared.
  storeBe<std::uint16_t>(&bytes[b.groupOffsets[0]], 0);  // a zero length
  fakeDevice(bytes);
  traceTo(kTrace24x7);  // the read dumps the catalog too
  const H24x7CatalogGroup* group = nullptr;
  std::uint64_t version = 0;
  EXPECT_EQ(_p24x7_findGroup("SECOND", &group, &version), k24x7GroupNotFound);
  EXPECT_EQ(_p24x7_findGroup("FIRST", &group, &version), k24x7GroupNotFound);
  // The number of groups in this line comes from the header, which is undamaged, so it says 2
  // although the walk gets past neither.
  EXPECT_NE(traced().find("debug- dump all 2 groups"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::test
