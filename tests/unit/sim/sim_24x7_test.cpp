// The 24x7 catalog and data calls.
#include "tests/unit/sim/sim_test_util.h"

namespace ombrix::sim::test {
namespace {

// gtest builds a new fixture for each test, so the machine file written by one test is not the
// object used by the next.
class Sim24x7 : public ::testing::Test {
 protected:
  MachineFile file;
};

TEST_F(Sim24x7, CatalogListsTheGroupsWithNamesAndDescriptions) {
  file.preset("quenby-small");
  const auto catalog = readCatalog();
  ASSERT_FALSE(catalog.empty());
  const auto* h = reinterpret_cast<const H24x7CatalogHeader*>(catalog.data());
  EXPECT_GT(h->pageCount.load(), 2u);
  EXPECT_EQ(h->catalogVersion.load(), 1u);
  // These groups must be listed under a domain other than chip, as the tests below fetch several
  // of them per core.
  for (const char* name : {"HPM_CS_PURR", "HPM_INST", "HPM_CS_PURR_USER", "HPM_CS_PURR_KERNEL", "HPM_CS_32MHZ_CYC"}) {
    SCOPED_TRACE(name);
    const H24x7CatalogGroup* g = findGroup(catalog, name);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g->domain, k24x7CatalogDomainChip);
    // 32 bytes are four 8-byte words, the least that lets word 3 be read, as the frequency test
    // does.
    EXPECT_GE(g->dataSize.load(), 32);
    const auto* name0 = reinterpret_cast<const std::uint8_t*>(g) + sizeof(H24x7CatalogGroup);
    // The name follows the fixed part of the group, and groupNameLength counts two bytes more than
    // the name's own space. A length of 10 therefore puts the description length at offset 8 from
    // name0.
    const std::uint16_t descLen = loadBe<std::uint16_t>(name0 + g->groupNameLength.load() - 2);
    EXPECT_GT(descLen, 3);
  }
  // Lookup takes the whole name and minds case: neither a prefix of HPM_INST nor its lower-case
  // form may match.
  EXPECT_EQ(findGroup(catalog, "HPM_INS"), nullptr);
  EXPECT_EQ(findGroup(catalog, "hpm_inst"), nullptr);
  // Every event points at its group's data.
  const std::uint8_t* e = catalog.data() + h->eventPage.load() * kCatalogPageSize;
  for (unsigned i = 0; i < h->catalogEventCount.load(); ++i) {
    const auto* ev = reinterpret_cast<const H24x7CatalogEvent*>(e);
    // Events vary in length and the walk steps by this field, so a bad length must stop the test
    // before the pointer moves to a wrong place.
    ASSERT_GT(ev->length.load(), sizeof(H24x7CatalogEvent));
    EXPECT_LT(ev->eventOffs.load(), ev->dataSize.load());
    e += ev->length.load();
  }
}

TEST_F(Sim24x7, PagesAfterTheFirstNeedTheCurrentVersion) {
  file.write(R"({"generation":"quenby","catalog":{"version":7}})");
  std::vector<std::uint8_t> page(kCatalogPageSize);
  // Page 0 accepts version 0 or the current version, here 7, so a reader can start without knowing
  // it. Page 1 accepts 7 but refuses 0, and page 2 refuses 6. Page 300 with the right version
  // fails on the page parameter instead.
  const struct {
    std::uint64_t page, version, rc;
  } cases[] = {{0, 0, 0}, {0, 7, 0}, {1, 7, 0}, {1, 0, hv::ParmInvalidParm3}, {2, 6, hv::ParmInvalidParm3},
               {0, 8, hv::ParmInvalidParm3}, {300, 7, hv::ParmInvalidParm2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page << "/" << c.version);
    EXPECT_EQ(readCatalogPage(page.data(), c.page, c.version), c.rc);
  }
  // A reader holding version 7 is turned away once the catalog is at 8, so it cannot mix pages of
  // two catalogs.
  file.write(R"({"generation":"quenby","catalog":{"version":8}})");
  EXPECT_EQ(readCatalogPage(page.data(), 1, 7), hv::ParmInvalidParm3);
  EXPECT_EQ(readCatalogPage(page.data(), 1, 8), 0u);
}

// The catalog moves on during the first two passes; the third pass reads
// it whole with the version page 0 then shows.
TEST_F(Sim24x7, CatalogChangingDuringARead) {
  file.write(R"({"generation":"quenby","faults":[{"kind":"catalogVersionChange","times":2}]})");
  std::vector<std::uint8_t> page(kCatalogPageSize);
  std::uint64_t versions[3];
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_EQ(readCatalogPage(page.data(), 0, 0), 0u);
    versions[pass] = loadBe<std::uint64_t>(page.data() + 8);
    // Pass 0 reads version 1 and finds the catalog at 2 when it asks for page 1; pass 1 reads 2
    // and finds 3. The fault is then used up, so pass 2 reads 3 and page 1 agrees.
    EXPECT_EQ(readCatalogPage(page.data(), 1, versions[pass]), pass < 2 ? hv::ParmInvalidParm3 : 0u);
  }
  EXPECT_EQ(versions[0], 1u);
  EXPECT_EQ(versions[1], 2u);
  EXPECT_EQ(versions[2], 3u);
}

// indexes[i] and words[i] belong to the same element; calls counts the requests it took to gather
// them.
struct Fetched {
  int calls = 0;
  std::vector<std::uint16_t> indexes;
  std::vector<std::vector<std::uint64_t>> words;
};

// Fetches a group for all chips or cores, continuing partial answers.
Fetched fetchAll(H24x7Domain domain, const H24x7CatalogGroup& g) {
  Fetched f;
  H24x7Call c;
  std::uint16_t first = 0;
  // The cap of 20 calls turns an answer that never completes into a wrong count instead of a hang.
  for (; f.calls < 20;) {
    c.set(domain, g.dataOffs.load(), g.dataSize.load(), first);
    const std::uint64_t rc = c.call();
    ++f.calls;
    // The checks here are EXPECTs because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(rc == 0 || rc == hv::PrivBufferTooSmall) << std::hex << rc;
    EXPECT_EQ(c.head().numResults, 1);
    EXPECT_EQ(c.head().failingReqIndex, 0);
    const unsigned n = c.first().numElementsReturned.load();
    for (unsigned i = 0; i < n; ++i) {
      const auto* e = reinterpret_cast<const H24x7ResultElement*>(c.element(i));
      f.indexes.push_back(e->chipOrCoreIndex.load());
      std::vector<std::uint64_t> w(g.dataSize.load() / 8);
      // The data follows an 8-byte element head, so word k starts at byte 8 + 8k: word 3 is at
      // byte 32.
      for (std::size_t k = 0; k < w.size(); ++k) w[k] = loadBe<std::uint64_t>(c.element(i) + 8 + 8 * k);
      f.words.push_back(w);
    }
    // A complete answer must come with code 0. A partial one must come with PrivBufferTooSmall and
    // at least one element, or the next start index could not move forward.
    if (c.first().resultCompleteFlag != 0) {
      EXPECT_EQ(rc, 0u);
      break;
    }
    EXPECT_EQ(rc, hv::PrivBufferTooSmall);
    EXPECT_GT(n, 0u);
    // The next request starts one past the last index received: after core 99 it asks from 100.
    first = static_cast<std::uint16_t>(f.indexes.back() + 1);
  }
  return f;
}

TEST_F(Sim24x7, PartialResultsContinueFromTheNextCore) {
  file.preset("quenby-large");
  const auto catalog = readCatalog();
  const H24x7CatalogGroup* inst = findGroup(catalog, "HPM_INST");
  ASSERT_NE(inst, nullptr);
  const Fetched f = fetchAll(H24x7Domain::PhysicalCore, *inst);
  ASSERT_EQ(f.indexes.size(), 256u);
  // 40 bytes of the result buffer precede the elements, and each element costs its data plus an
  // 8-byte head. The call count is rounded up: if 100 fitted, 256 cores would take (256 + 99) /
  // 100 = 3 calls.
  const std::size_t perCall = (k24x7ResultBufferSize - 40) / (8 + inst->dataSize.load());
  EXPECT_EQ(f.calls, static_cast<int>((256 + perCall - 1) / perCall));
  EXPECT_TRUE(std::is_sorted(f.indexes.begin(), f.indexes.end()));
  // Sorted and without equal neighbours means strictly ascending, so no core was delivered twice
  // where one call ends and the next begins.
  EXPECT_EQ(std::adjacent_find(f.indexes.begin(), f.indexes.end()), f.indexes.end());
  for (const auto& w : f.words) {
    EXPECT_GT(w[3], 0u);      // timebase
    // Allows at most about three instructions a cycle.
    EXPECT_GE(w[6], w[4] / 3);  // cycles against instructions
  }
  const H24x7CatalogGroup* mem = findGroup(catalog, "HPM_MEM_RDWR");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->domain, k24x7CatalogDomainChip);
  const Fetched chips = fetchAll(H24x7Domain::PhysicalChip, *mem);
  EXPECT_EQ(chips.indexes.size(), 32u);
  EXPECT_EQ(chips.calls, 1);
}

TEST_F(Sim24x7, FrequencyAndPurrWordsReadAsTheSamplerExpects) {
  file.preset("quenby-small");
  const auto catalog = readCatalog();
  const std::uint64_t t0 = 4'000'000'000'000ULL, dt = 512'000'000ULL * 10;
  // The clock is fixed before each round of readings, so the groups of a round share one time and
  // the differences span exactly dt.
  simSetClock(t0);
  const auto freq = fetchAll(H24x7Domain::PhysicalCore, *findGroup(catalog, "HPM_CS_32MHZ_CYC"));
  const auto purr0 = fetchAll(H24x7Domain::PhysicalCore, *findGroup(catalog, "HPM_CS_PURR"));
  const auto user0 = fetchAll(H24x7Domain::PhysicalCore, *findGroup(catalog, "HPM_CS_PURR_USER"));
  simSetClock(t0 + dt);
  const auto purr1 = fetchAll(H24x7Domain::PhysicalCore, *findGroup(catalog, "HPM_CS_PURR"));
  const auto user1 = fetchAll(H24x7Domain::PhysicalCore, *findGroup(catalog, "HPM_CS_PURR_USER"));
  ASSERT_EQ(freq.indexes.size(), 32u);
  for (std::size_t i = 0; i < freq.indexes.size(); ++i) {
    // The frequency is in the low 32 bits of word 3, in Hz: 3,900,000,000 reads as 3900 MHz.
    EXPECT_NEAR(static_cast<double>(freq.words[i][3] & 0xFFFFFFFF) / 1e6, 3900, 80);
    EXPECT_EQ(purr0.words[i][0], t0);
    EXPECT_GT(purr1.words[i][4], purr0.words[i][4]);
    // A core cannot be charged more than the time that passed, and the user share must stay below
    // the core's total.
    EXPECT_LE(purr1.words[i][4] - purr0.words[i][4], dt);
    EXPECT_LT(user1.words[i][4] - user0.words[i][4], purr1.words[i][4] - purr0.words[i][4]);
  }
}

TEST_F(Sim24x7, RejectsMalformedRequests) {
  file.preset("quenby-small");
  H24x7Call c;
  // The refusals share the main code -4 and differ in the detail, which tells a bad domain, a bad
  // data size and a bad leading byte apart.
  c.set(H24x7Domain::VirtualHomeCore, 0, 64);
  EXPECT_EQ(c.call(), hvCombine(-4, 0x4));
  c.set(H24x7Domain::PhysicalCore, 0, 4064);
  EXPECT_EQ(c.call(), hvCombine(-4, 0x6));
  c.set(H24x7Domain::PhysicalCore, 0, 64);
  // Changed after set() has filled in the request, so this byte is what makes it invalid.
  c.request[0] = 2;
  EXPECT_EQ(c.call(), hvCombine(-4, 0x1));
  // Asking for no elements is not an error: the call succeeds and returns zero of them.
  c.set(H24x7Domain::PhysicalCore, 0, 64, 0, 0);
  EXPECT_EQ(c.call(), 0u);
  EXPECT_EQ(c.first().numElementsReturned.load(), 0);
}

}  // namespace
}  // namespace ombrix::sim::test
