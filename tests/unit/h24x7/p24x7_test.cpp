// The 24x7 request object against the simulated machine and against a fake
// hypervisor: appending and issuing, the estimate, the limits, partial
// answers continued to the whole result, calls that keep failing, and
// answers that claim more than they hold.
#include <gtest/gtest.h>

#include "agent/h24x7/p24x7_tools.h"
#include "tests/unit/h24x7/catalog_builder.h"
#include "tests/unit/h24x7/h24x7_test_util.h"

namespace ombrix::test {
namespace {

constexpr std::int32_t kCore = static_cast<std::int32_t>(H24x7Domain::PhysicalCore);

class P24x7Test : public H24x7Test {
 protected:
  P24x7& object() { return scoped_.get(); }
  // The first 0 and the -1 go out as firstChipOrCore 0 and chipOrCoreCount 0xFFFF, which is how a
  // request names every core from the first one on.
  std::uint64_t appendAllCores(const char* group) { return p24x7_AppendGroupRequest2(&object(), group, kCore, 0, -1, 0, 0); }

 private:
  ScopedP24x7 scoped_;
};

// Writes a result of `count` elements for cores first, first + 1, ... with
// word 0 of each element's data holding its core index.
std::int64_t answerElements(std::uint8_t* result, std::uint16_t first, std::uint16_t count, std::uint16_t dataSize,
                            bool complete) {
  // Lays out the answer by hand: a 32-byte buffer header, an 8-byte result header, then the
  // elements from byte 40. It relies on a zeroed result buffer and does not check the size, so the
  // caller must keep 40 + count * (8 + dataSize) within the 4096 bytes.
  auto* head = reinterpret_cast<H24x7ResultBuffer*>(result);
  head->interfaceVersion = 1;
  head->numResults = 1;
  auto* r = reinterpret_cast<H24x7Result*>(result + sizeof(H24x7ResultBuffer));
  r->resultCompleteFlag = complete ? 1 : 0;
  r->numElementsReturned.store(count);
  r->elementDataSize.store(dataSize);
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each element is an 8-byte header followed by its data. With dataSize 8, element 2 starts at
    // 40 + 2 * 16 = 72.
    std::uint8_t* e = result + 40 + std::size_t{i} * (8 + dataSize);
    reinterpret_cast<H24x7ResultElement*>(e)->chipOrCoreIndex.store(static_cast<std::uint16_t>(first + i));
    storeBe<std::uint64_t>(e + 8, first + i);
  }
  if (complete) return 0;
  // A partial answer is told by both codes together, -4 as the return code and 0x1B as the
  // detailed one. A cleared complete flag without them is not continued.
  head->detailedRc.store(0x1B);
  return -4;
}

const H24x7Request& firstRequest(const std::vector<std::uint8_t>& buffer) {
  return *reinterpret_cast<const H24x7Request*>(buffer.data() + sizeof(H24x7RequestBuffer));
}

TEST_F(P24x7Test, AGroupOfAllCoresIsFetchedWholeOverSeveralCalls) {
  // 2 nodes × 8 chips × 8 cores: 128 elements of 72 bytes need three calls.
  use(R"({"generation":"quenby","seed":3,"topology":{"nodes":2,"chipsPerNode":8,"coresPerChip":8}})");
  ASSERT_EQ(appendAllCores("HPM_CS_PURR"), 0u);
  const std::uint64_t before = calls();
  ASSERT_EQ(p24x7_IssueRequests(&object()), 0u);
  // One answer has 4096 - 40 = 4056 bytes for elements, room for 56 of 72 bytes, so the cores
  // arrive as 56 + 56 + 16.
  EXPECT_EQ(calls() - before, 3u);
  const H24x7ResultElements elements = p24x7_resultElements(object());
  ASSERT_EQ(elements.size(), 128u);
  const auto* result = H24x7ResultBuffer_getFirstResult(p24x7_getResultBuffer(&object()));
  // The three answers are joined under one result header, whose count and complete flag must
  // describe the joined result and not the last answer alone.
  EXPECT_EQ(result->numElementsReturned.load(), 128u);
  EXPECT_EQ(result->resultCompleteFlag, 1u);
  // The headers are counted once, not once for each call: 32 + 8 + 9216 = 9256 bytes.
  EXPECT_EQ(object().resultBytes, static_cast<std::int32_t>(32 + 8 + 128 * 72));
  // Hardware ids are chip id × 32 + core, in ascending order, none twice.
  for (std::size_t i = 1; i < elements.size(); ++i) EXPECT_LT(elements.chipOrCoreIndex(i - 1), elements.chipOrCoreIndex(i));
  EXPECT_EQ(elements.chipOrCoreIndex(127), (15u * 32) + 7);
  EXPECT_GT(elements.word(5, 0), 0u);  // the PURR stamp: a timebase
  // A 72-byte element holds 64 bytes of data, words 0 to 7, so word 8 is the first one outside and
  // reads as 0.
  EXPECT_EQ(elements.word(5, 8), 0u);  // past the element's data

  // The next sample reuses the object after a clear.
  p24x7_Clear(object());
  EXPECT_EQ(object().requestCount, 0);
  ASSERT_EQ(appendAllCores("HPM_CS_PURR"), 0u);
  ASSERT_EQ(p24x7_IssueRequests(&object()), 0u);
  EXPECT_EQ(p24x7_resultElements(object()).size(), 128u);
}

TEST_F(P24x7Test, ThePartialAnswerIsContinuedFromTheCoreAfterTheLastOneReceived) {
  CatalogBuilder b;
  b.group({.name = "G", .dataOffs = 0x8000, .dataSize = 8});
  fakeDevice(b.build(), [this](const std::uint8_t* request, std::uint8_t* result) {
    // The request follows the 16-byte header of the request buffer.
    const auto& r = *reinterpret_cast<const H24x7Request*>(request + 16);
    const std::uint16_t first = r.firstChipOrCore.load();
    // The fake raises dataCalls before it asks this function, so the first call sees 1. It gets
    // ten elements marked partial, and the second gets five that complete the result.
    return answerElements(result, first, dataCalls == 1 ? 10 : 5, 8, dataCalls > 1);
  });
  ASSERT_EQ(appendAllCores("G"), 0u);
  ASSERT_EQ(p24x7_IssueRequests(&object()), 0u);
  ASSERT_EQ(requests.size(), 2u);
  const H24x7Request& first = firstRequest(requests[0]);
  EXPECT_EQ(first.dataOffset.load(), 0x8000u);  // a 16-bit offset with its top bit set, unchanged
  EXPECT_EQ(first.dataSize.load(), 8u);
  EXPECT_EQ(first.chipOrCoreCount.load(), 0xFFFFu);
  EXPECT_EQ(first.firstChipOrCore.load(), 0u);
  // The first answer ended with core 9, so the second request starts at 10.
  EXPECT_EQ(firstRequest(requests[1]).firstChipOrCore.load(), 10u);
  const H24x7ResultElements elements = p24x7_resultElements(object());
  ASSERT_EQ(elements.size(), 15u);
  // Words 0 to 14 in a row show that the second answer was placed right behind the first, with no
  // header or gap between them.
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(elements.word(i, 0), i);
}

// A complete answer that comes with a partial return code is asked for
// again from the same core; the repeated answer replaces it, so that the
// result holds exactly the elements its header counts.
TEST_F(P24x7Test, ACompleteAnswerAskedForAgainIsReplacedByTheRepeatedOne) {
  CatalogBuilder b;
  b.group({.name = "G", .dataSize = 8});
  fakeDevice(b.build(), [this](const std::uint8_t*, std::uint8_t* result) {
    if (dataCalls > 1) return answerElements(result, 0, 5, 8, true);
    answerElements(result, 0, 10, 8, true);
    reinterpret_cast<H24x7ResultBuffer*>(result)->detailedRc.store(0x1B);
    // The complete flag is set, yet the codes say partial. The codes win, and a second call is
    // made.
    return std::int64_t{-4};
  });
  ASSERT_EQ(appendAllCores("G"), 0u);
  ASSERT_EQ(p24x7_IssueRequests(&object()), 0u);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(firstRequest(requests[1]).firstChipOrCore.load(), 0u);
  // 120 bytes in all. Had the first ten elements been kept, their 160 bytes would be counted here
  // as well.
  EXPECT_EQ(object().resultBytes, 32 + 8 + 5 * 16);
  const auto* result = H24x7ResultBuffer_getFirstResult(p24x7_getResultBuffer(&object()));
  EXPECT_EQ(result->numElementsReturned.load(), 5u);
  const H24x7ResultElements elements = p24x7_resultElements(object());
  ASSERT_EQ(elements.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(elements.word(i, 0), i);
}

TEST_F(P24x7Test, TheEstimateSizesTheResultBufferBeforeTheCall) {
  CatalogBuilder b;
  b.group({.name = "G48", .dataSize = 48});
  fakeDevice(b.build(), [](const std::uint8_t*, std::uint8_t* result) { return answerElements(result, 0, 1, 48, true); });
  ASSERT_EQ(appendAllCores("G48"), 0u);
  ASSERT_EQ(p24x7_IssueRequests(&object()), 0u);
  // 32 + 56 * 5 + 8 = 320 bytes, with 8 bytes of header added to each element's 48. The single
  // element that arrives needs only 96, so the capacity checked below comes from the estimate and
  // not from the answer.
  EXPECT_EQ(object().guts->resultEstimate, 32 + (48 + 8) * 5 + 8);
  EXPECT_EQ(object().resultCapacity, 320);
}

TEST_F(P24x7Test, RequestLimits) {
  use(smallMachine("quenby"));
  for (int i = 0; i < kP24x7MaxRequests; ++i) ASSERT_EQ(appendAllCores("HPM_INST"), 0u) << i;
  // The append over the limit is refused without disturbing the requests already held, as the
  // unchanged count shows.
  EXPECT_EQ(appendAllCores("HPM_INST"), k24x7TooManyRequests);
  EXPECT_EQ(object().requestCount, kP24x7MaxRequests);

  // An issue carries one request: two fail before any call.
  P24x7 two{};
  ASSERT_EQ(p24x7_AppendGroupRequest2(&two, "HPM_INST", kCore, 0, -1, 0, 0), 0u);
  ASSERT_EQ(p24x7_AppendGroupRequest2(&two, "HPM_CS_PURR", kCore, 0, -1, 0, 0), 0u);
  // Counted after the appends, so that calls made on their behalf do not blur the check that
  // issuing makes none.
  const std::uint64_t before = calls();
  EXPECT_EQ(p24x7_IssueRequests(&two), k24x7TooManyRequests);
  EXPECT_EQ(calls(), before);
  p24x7_Release(two);

  EXPECT_EQ(p24x7_AppendGroupRequest2(nullptr, "HPM_INST", kCore, 0, -1, 0, 0), k24x7Unusable);
  P24x7 missing{};
  EXPECT_EQ(p24x7_AppendGroupRequest2(&missing, "NO_SUCH_GROUP", kCore, 0, -1, 0, 0), k24x7GroupNotFound);
  // A failed append adds no request, but the object has its private data by then, which the next
  // line damages.
  EXPECT_EQ(missing.requestCount, 0);
  // Six bytes take the terminating zero along with the five letters.
  std::memcpy(missing.guts->eyeCatcher, "Bogus", 6);
  EXPECT_EQ(p24x7_IssueRequests(&missing), k24x7BadEyeCatcher);
  EXPECT_EQ(missing.rc, k24x7BadEyeCatcher);
  p24x7_Release(missing);
}

TEST_F(P24x7Test, CallsThatNeverSucceedEndAfterFiftyOne) {
  struct Case {
    const char* what;
    const char* fault;
    std::uint64_t rc;
  };
  const Case cases[] = {
      {"another code", R"({"kind":"returnCode","request":"24x7data","code":"0xFFFFFFFE00000007"})", 0xFFFFFFFE00000007ULL},
      {"a partial answer that never completes", R"({"kind":"emptyPartial","request":"24x7data"})", k24x7PartialHvRc},
  };
  for (const Case& c : cases) {
    // The fault is spliced into the machine's description, so both cases run on the same small
    // machine and differ only in how its data calls fail.
    use(smallMachine("quenby", std::string(R"(,"faults":[)") + c.fault + "]"));
    P24x7 o{};
    ASSERT_EQ(p24x7_AppendGroupRequest2(&o, "HPM_INST", kCore, 0, -1, 0, 0), 0u);
    const std::uint64_t before = calls();
    EXPECT_EQ(p24x7_IssueRequests(&o), c.rc) << c.what;
    // The first call and fifty repeats, after which the last return code is handed to the caller.
    EXPECT_EQ(calls() - before, 51u) << c.what;
    EXPECT_EQ(p24x7_resultElements(o).size(), 0u) << c.what;
    p24x7_Release(o);
    // The fixture discards the catalog only between tests. Here each round sets up a machine of
    // its own and must not start with the previous one's copy.
    H24x7Catalog_discard();
  }
}

// Answers that claim more than they hold, or that cannot be continued, add
// nothing and are no success.
TEST_F(P24x7Test, AnswersThatCannotBeTakenAddNothing) {
  struct Case {
    const char* what;
    std::function<std::int64_t(std::uint8_t*)> answer;
    std::uint64_t rc;
    int calls;
  };
  const Case cases[] = {
      {"more elements than the call buffer holds",
       [](std::uint8_t* r) {
         answerElements(r, 0, 5, 64, true);
         // Byte 34 is the element count, 2 bytes into the result header at 32. A thousand elements
         // of 72 bytes would take 72000 bytes, far more than the 4056 there are.
         storeBe<std::uint16_t>(r + 34, 1000);
         return std::int64_t{0};
       },
       k24x7Unusable, 1},
      {"a complete answer without a result",
       [](std::uint8_t* r) {
         // Nothing but the first byte is set, so numResults stays 0 in the zeroed buffer.
         r[0] = 1;
         return std::int64_t{0};
       },
       k24x7Unusable, 1},
      {"an incomplete answer with return code 0",
       [](std::uint8_t* r) {
         answerElements(r, 0, 3, 64, false);
         // With the detailed code cleared and return code 0, nothing marks the answer as partial,
         // so it ends the issue at once instead of being asked for again.
         reinterpret_cast<H24x7ResultBuffer*>(r)->detailedRc.store(0);
         return std::int64_t{0};
       },
       k24x7Unusable, 1},
      {"an incomplete answer that stopped at a later request",
       [](std::uint8_t* r) {
         const std::int64_t rc = answerElements(r, 0, 3, 64, false);
         // Only one request was sent, at index 0, so index 1 gives no place to continue from. The
         // codes still say partial, which is why this case is repeated up to the limit of 51 calls
         // while the others stop after one.
         reinterpret_cast<H24x7ResultBuffer*>(r)->failingReqIndex = 1;
         return rc;
       },
       k24x7PartialHvRc, 51},
  };
  for (const Case& c : cases) {
    CatalogBuilder b;
    b.group({.name = "G", .dataSize = 64});
    // The counter belongs to the fixture and would otherwise run on from one case to the next.
    dataCalls = 0;
    fakeDevice(b.build(), [&c](const std::uint8_t*, std::uint8_t* result) { return c.answer(result); });
    P24x7 o{};
    ASSERT_EQ(p24x7_AppendGroupRequest2(&o, "G", kCore, 0, -1, 0, 0), 0u);
    EXPECT_EQ(p24x7_IssueRequests(&o), c.rc) << c.what;
    EXPECT_EQ(dataCalls, c.calls) << c.what;
    // Only the 32-byte buffer header is left, so not even an empty result header was taken over.
    EXPECT_EQ(o.resultBytes, 32) << c.what;
    EXPECT_EQ(p24x7_resultElements(o).size(), 0u) << c.what;
    p24x7_Release(o);
    H24x7Catalog_discard();
  }
}

TEST_F(P24x7Test, ANewerCatalogRefreshesTheRequestsOffsets) {
  CatalogBuilder first;
  first.version(1).group({.name = "G", .dataOffs = 64, .dataSize = 8});
  fakeDevice(first.build(), [](const std::uint8_t*, std::uint8_t* r) { return answerElements(r, 0, 1, 8, true); });
  ASSERT_EQ(appendAllCores("G"), 0u);
  ASSERT_EQ(p24x7_IssueRequests(&object()), 0u);
  EXPECT_EQ(firstRequest(requests.back()).dataOffset.load(), 64u);

  CatalogBuilder second;
  // G gets a new offset and also moves to second place, so a position remembered from version 1
  // would now lead to OTHER.
  second.version(2).group({.name = "OTHER"}).group({.name = "G", .dataOffs = 128, .dataSize = 8});
  fakeDevice(second.build(), [](const std::uint8_t*, std::uint8_t* r) { return answerElements(r, 0, 1, 8, true); });
  ASSERT_EQ(_p24x7_reReadCatalog(), 0u);
  // Nothing is appended again: the issue itself must notice that the catalog is newer than the one
  // the request was built from, and send offset 128 instead of 64.
  ASSERT_EQ(p24x7_IssueRequests(&object()), 0u);
  EXPECT_EQ(firstRequest(requests.back()).dataOffset.load(), 128u);
  EXPECT_EQ(object().guts->catalogVersion, 2u);
}

}  // namespace
}  // namespace ombrix::test
