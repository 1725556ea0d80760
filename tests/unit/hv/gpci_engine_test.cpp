/*
 * Runs counter requests through a Gpci object and checks what the engine leaves in it. An answer
 * marked partial leads to another call that starts after the last element received, and the
 * elements of all calls are gathered in one growing buffer. The counts, byte total and first and
 * last indexes describe that whole collection, not the last answer. Simulated machines give
 * realistic answers, while FakeHypervisor replays scripted ones and records each parameter block
 * in asked. An object used for a second sample is reset in between.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "agent/hv/gpci_tools.h"
#include "device/hv_codes.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

// 192 cores: 84 processor elements fit in one answer, so three calls.
const std::string kManyCores = R"({"generation":"quenby","seed":3,"topology":{"nodes":2,"chipsPerNode":4,"coresPerChip":24},
  "partitions":[{"id":1,"entitlement":4,"virtualProcessors":8}]})";

class GpciEngine : public HvTest {
 protected:
  ScopedGpci request;
};

TEST_F(GpciEngine, AnswerInOneCall) {
  use(smallMachine("quenby"));
  ASSERT_EQ(gpciTimebaseByProcessor(request.get()), 0u);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(request->request, 0x10u);
  EXPECT_EQ(request->rc, 0u);
  EXPECT_EQ(request->msg, nullptr);
  EXPECT_EQ(request->elementCount, 16u);
  // 768 bytes, which fit in the first step of the buffer.
  EXPECT_EQ(request->usedBytes, 16u * 48);
  EXPECT_EQ(request->bufferSize, kGpciBufferStep);
  EXPECT_EQ(request->firstIndex, 0u);
  EXPECT_EQ(request->lastIndex, 15u);
  EXPECT_GT(request->callTimeTb, 0u);
  // With a single call the total is simply end minus start. The time adds up over calls and
  // survives a reset, as ReuseAfterReset shows.
  EXPECT_EQ(request->callTimeTb, request->callEndTb - request->callStartTb);
}

TEST_F(GpciEngine, AnswerOfThreeCallsLiesBackToBack) {
  use(kManyCores);
  traceTo(kTraceGpci);
  ASSERT_EQ(gpciTimebaseByProcessor(request.get()), 0u);
  // An answer has 4064 bytes of data, room for 84 elements of 48 bytes, so the cores arrive as 84
  // + 84 + 24.
  EXPECT_EQ(calls(), 3u);
  ASSERT_EQ(request->elementCount, 192u);
  EXPECT_EQ(request->usedBytes, 192u * 48);
  EXPECT_EQ(request->bufferSize, 3 * kGpciBufferStep);
  for (std::uint32_t i = 0; i < 192; ++i) {
    const auto& e = reinterpret_cast<const TimebaseByProcessorTypeData*>(request->buffer)[i];
    // Indexes without a gap or a repeat show that each answer was copied right behind the one
    // before it.
    ASSERT_EQ(e.physProcIndex.load(), i);
  }
  EXPECT_EQ(request->firstIndex, 0u);
  EXPECT_EQ(request->lastIndex, 191u);
  const std::string trace = traced();
  // The first answer ended at index 83 and the second at 167, so the calls continue at 84 and 168.
  EXPECT_NE(trace.find("continuing at xInOutStartIndex=[84] xInOutSecondaryIndex=[0]"), std::string::npos);
  EXPECT_NE(trace.find("continuing at xInOutStartIndex=[168] xInOutSecondaryIndex=[0]"), std::string::npos);
}

TEST_F(GpciEngine, VirtualProcessorListContinuesBySecondaryIndex) {
  use(R"({"generation":"quenby","seed":5,"topology":{"nodes":1,"chipsPerNode":4,"coresPerChip":8},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2},
                  {"id":7,"entitlement":10,"virtualProcessors":200,"share":0.5},
                  {"id":9,"entitlement":1,"virtualProcessors":3}]})");
  traceTo(kTraceGpci);
  ASSERT_EQ(gpciAffinityByVirtualProc(request.get()), 0u);
  EXPECT_EQ(calls(), 2u);
  // 2 + 200 + 3 virtual processors of partitions 1, 7 and 9.
  ASSERT_EQ(request->elementCount, 205u);
  // The set drops repeated pairs, so 205 keys for 205 elements mean that none was fetched twice at
  // the seam between the calls.
  std::set<std::pair<int, int>> keys;
  for (std::uint32_t i = 0; i < request->elementCount; ++i) {
    const auto& e = reinterpret_cast<const AffinityByVirtualProcTypeData*>(request->buffer)[i];
    keys.emplace(e.lpIndex.load(), e.virtualProcessorIndex.load());
  }
  EXPECT_EQ(keys.size(), 205u);
  // 127 elements fit in one answer: the second call asks again for
  // partition 7, from the virtual processor after the last one received.
  EXPECT_NE(traced().find("continuing at xInOutStartIndex=[7] xInOutSecondaryIndex=[125]"), std::string::npos);
  EXPECT_EQ(request->firstIndex, 1u);
  EXPECT_EQ(request->firstSecondaryIndex, 0u);
  EXPECT_EQ(request->lastIndex, 9u);
  EXPECT_EQ(request->lastSecondaryIndex, 2u);
}

TEST_F(GpciEngine, VirtualProcessorContinuation) {
  const struct {
    std::uint16_t lp, vp;            // last element of the first answer
    std::uint32_t nextStart;
    // In the first case virtual processor 3 of partition 5 is followed by 4 of the same partition.
    // In the second, 0xFFFF plus one would wrap to 0 and fetch partition 5 all over again, so the
    // engine must go on to partition 6 with secondary index 0.
    std::uint16_t nextSecondary;
  } cases[] = {{5, 3, 5, 4}, {5, 0xFFFF, 6, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vp);
    FakeHypervisor hv;
    // A version 2 answer announces element size 0, so the engine has to use the size it knows for
    // the request, here 32 bytes.
    hv.answers = {{-4, 0x1B, 1, 0, 2, Bytes(32).u16(0, c.lp).u16(2, c.vp)}, {0, 0, 1, 0, 2, Bytes(32).u16(0, 8)}};
    hv.install();
    ScopedGpci vp;
    ASSERT_EQ(gpciAffinityByVirtualProc(vp.get()), 0u);
    ASSERT_EQ(hv.asked.size(), 2u);
    EXPECT_EQ(hv.asked[1].xInOutStartIndex.load(), c.nextStart);
    EXPECT_EQ(hv.asked[1].xInOutSecondaryIndex.load(), c.nextSecondary);
    EXPECT_EQ(vp->elementCount, 2u);
  }
}

TEST_F(GpciEngine, AffinityByPartitionElementsAreWalkedByTheirLengths) {
  // Partition 3 with two domain entries, partition 4 with none; then 9.
  const std::string first = Bytes(16).u16(0, 3).u16(12, 2).u16(14, 32).str() + std::string(64, '\x01') +
                            Bytes(16).u16(0, 4).u16(14, 32).str();
  FakeHypervisor hv;
  hv.answers = {{-4, 0x1B, 2, 16, 3, first}, {0, 0, 1, 16, 3, Bytes(16).u16(0, 9)}};
  hv.install();
  ASSERT_EQ(gpciAffinityByPartition(request.get()), 0u);
  ASSERT_EQ(hv.asked.size(), 2u);
  // One past partition 4, the last one of the first answer.
  EXPECT_EQ(hv.asked[1].xInOutStartIndex.load(), 5u);
  EXPECT_EQ(request->elementCount, 3u);
  EXPECT_EQ(request->usedBytes, 16u + 64 + 16 + 16);
  EXPECT_EQ(request->firstIndex, 3u);
  EXPECT_EQ(request->lastIndex, 9u);
}

TEST_F(GpciEngine, CapabilitiesCannotBeContinued) {
  FakeHypervisor hv;
  // The one element is well formed, but the codes say that more is waiting. This request has no
  // index to go on from, so a second call would only bring the same answer.
  hv.answers = {{-4, 0x1B, 1, 16, 6, Bytes(16).u32(0, 0x01C00000)}};
  hv.install();
  traceTo(kTraceGpci);
  EXPECT_EQ(gpciSystemPerfCapabilities(request.get()), kGpciBadAnswer);
  EXPECT_EQ(request->rc, kGpciBadAnswer);
  EXPECT_EQ(request->msg, nullptr);
  EXPECT_EQ(hv.asked.size(), 1u);
  EXPECT_NE(traced().find("_getPerformanceCounterInfo- Ouch! PrivBufferTooSmall can't be returned for "
                          "SystemPerfCapabilitiesType!"),
            std::string::npos);
}

TEST_F(GpciEngine, UnknownTypeCannotBeContinued) {
  FakeHypervisor hv;
  hv.answers = {{-4, 0x1B, 2, 0, 2, Bytes(16)}};
  hv.install();
  traceTo(kTraceGpci);
  // Called below the table to reach the continuation code with a type it does not know. The two
  // elements are already counted by then, so elementCount stays 2 although the request fails.
  EXPECT_EQ(_getPerformanceCounterInfo(0x99, request.get(), 8), kGpciBadAnswer);
  EXPECT_EQ(request->elementCount, 2u);
  EXPECT_NE(traced().find("_getPerformanceCounterInfo- Unrecognized counterValue!"), std::string::npos);
  // Through the table, a code without a row is refused before any call.
  EXPECT_EQ(gpciRunRequest(0x99, request.get()), kGpciBadAnswer);
  // Still the one call made by the direct use above.
  EXPECT_EQ(hv.asked.size(), 1u);
}

TEST_F(GpciEngine, OversizeVersion3AnswerIsRefused) {
  use(smallMachine("quenby", R"(,"faults":[{"kind":"oversize","request":16,"count":100,"elementSize":48}])"));
  traceTo(kTraceGpci);
  EXPECT_EQ(gpciTimebaseByProcessor(request.get()), kGpciBadAnswer);
  EXPECT_EQ(request->rc, kGpciBadAnswer);
  // 100 * 48 = 4800 bytes cannot lie in a data area of 4064. The size is checked before anything
  // is taken over, so no element is counted.
  EXPECT_EQ(request->elementCount, 0u);
  EXPECT_EQ(calls(), 1u);
  EXPECT_NE(traced().find("debug- _getPerformanceCounterInfo- ASSERT! Ordax returned more data than is possible: "
                          "xOutReturnedValues=[100] xOutCounterValueElementSize=[48] ordaxResponseLength=[4800] "
                          "maxOrdaxResponseLength=[4064]\n"),
            std::string::npos);
}

TEST_F(GpciEngine, EmptyPartialAnswerEndsWithoutMessage) {
  use(smallMachine("marloplus", R"(,"faults":[{"kind":"emptyPartial","request":32}])"));
  traceTo(kTraceGpci);
  // Without an element there is no last index to continue after, and asking again from the same
  // place might never end. The hypervisor's own code is returned after one call, with no message
  // set.
  EXPECT_EQ(gpciTimebaseByPartition(request.get()), hv::PrivBufferTooSmall);
  EXPECT_EQ(request->msg, nullptr);
  EXPECT_EQ(request->elementCount, 0u);
  EXPECT_EQ(calls(), 1u);
  EXPECT_NE(traced().find("_getPerformanceCounterInfo- ASSERT! hvRc=PrivBufferTooSmall, but xOutReturnedValues == 0 "
                          "too"),
            std::string::npos);
}

// Answers that claim more than the call buffer holds, or elements that cannot
// be what they say: refused with 0xC020, nothing read or written outside the
// buffers (the sanitizers watch), and no endless calling.
TEST_F(GpciEngine, ImpossibleAnswersAreRefused) {
  const std::uint32_t k10 = 0x10, kB1 = 0xB1;
  // The limit is the 4064-byte data area. 1000 elements of 48 bytes exceed it, while 84 make 4032
  // and fit. Two hundred domain entries need 16 + 200 * 32 = 6416 bytes. An entry of 4040 puts the
  // next head at 4056, where 16 bytes end at 4072; one of 4048 ends exactly at 4064 and is
  // accepted. The version 2 heads also claim 200 entries, which are ignored.
  const struct {
    const char* name;
    std::uint32_t type;
    FakeAnswer answer;
    std::uint64_t rc;
    std::uint32_t elements;
  } cases[] = {
      {"version 2 count beyond the data area", k10, {0, 0, 1000, 0, 2, ""}, kGpciBadAnswer, 0},
      {"version 2 count of a full answer", k10, {0, 0, 84, 0, 2, ""}, 0, 84},
      {"version 3 element size beyond", k10, {0, 0, 2, 4000, 3, ""}, kGpciBadAnswer, 0},
      {"element size 0", k10, {0, 0, 5, 0, 3, ""}, 0, 0},
      {"element size 0, more waiting", k10, {-4, 0x1B, 5, 0, 3, ""}, hv::PrivBufferTooSmall, 0},
      {"element too short for its index", k10, {0, 0, 4, 8, 3, ""}, kGpciBadAnswer, 0},
      {"domain entries past the data", kB1, {0, 0, 1, 16, 3, Bytes(16).u16(12, 200).u16(14, 32)}, kGpciBadAnswer, 0},
      {"head past the data", kB1, {0, 0, 2, 16, 3, Bytes(16).u16(12, 1).u16(14, 4040)}, kGpciBadAnswer, 0},
      {"entries up to the end", kB1, {0, 0, 1, 16, 3, Bytes(16).u16(12, 1).u16(14, 4048)}, 0, 1},
      {"version 2 affinity heads", kB1, {0, 0, 3, 16, 2, Bytes(16).u16(12, 200).u16(14, 32)}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHypervisor hv;
    hv.answers = {c.answer};
    hv.install();
    ScopedGpci one;
    EXPECT_EQ(gpciRunRequest(c.type, one.get()), c.rc);
    EXPECT_EQ(one->elementCount, c.elements);
    EXPECT_LE(one->usedBytes, one->bufferSize);
    // Whatever the outcome, a single call: even the partial answer without usable elements is not
    // asked for again.
    EXPECT_EQ(hv.asked.size(), 1u);
  }
}

TEST_F(GpciEngine, CorruptedEyeCatcherStopsBeforeAnyCall) {
  use(smallMachine("quenby"));
  ASSERT_EQ(gpciProcessorConfig(request.get()), 0u);
  // The first request has to succeed so that there is private data to damage.
  request->guts->eyeCatcher[0] = 'X';
  EXPECT_EQ(gpciProcessorConfig(request.get()), kGpciValidationError);
  EXPECT_STREQ(request->msg, "Gpci_tools- storage validation error");
  // Still the count from the first request, so the second one stopped before the device was
  // reached.
  EXPECT_EQ(calls(), 1u);
}

TEST_F(GpciEngine, MissingDeviceShowsTheShiftedChannelCode) {
  // No machine was set up, so the call cannot get through. The channel's code stands in the upper
  // half of the result: 0x300 shifted left by 32 bits.
  EXPECT_EQ(gpciTimebaseByPartition(request.get()), 0x0000030000000000ULL);
  EXPECT_STREQ(request->msg, "Unknown HvRc");
  // The failed attempt must not leave a device handle open.
  EXPECT_EQ(deviceHooks().openNow, 0);
}

TEST_F(GpciEngine, FailedCallKeepsWhatEarlierCallsCollected) {
  // Cuts the closing brace off the description so that the faults can be added as one more member,
  // and closes it again at the end. With skip 1 the first call succeeds and the second fails.
  use(kManyCores.substr(0, kManyCores.size() - 1) + R"(,"faults":[{"kind":"returnCode","request":16,"skip":1,"code":)" +
      std::to_string(hv::HardwareError) + "}]}");
  EXPECT_EQ(gpciTimebaseByProcessor(request.get()), hv::HardwareError);
  EXPECT_STREQ(request->msg, "HardwareError");
  // The 84 elements of the first call stay readable, and the indexes describe just these, although
  // the request as a whole reports the error.
  EXPECT_EQ(request->elementCount, 84u);
  EXPECT_EQ(request->firstIndex, 0u);
  EXPECT_EQ(request->lastIndex, 83u);
}

TEST_F(GpciEngine, ReuseAfterReset) {
  use(smallMachine("marlo"));
  ASSERT_EQ(gpciProcessorCorePurr(request.get()), 0u);
  const std::uint8_t* buffer = request->buffer;
  const std::uint32_t size = request->bufferSize;
  const std::uint64_t firstTime = request->callTimeTb;
  request->startIndex = 5;
  // Clears the inputs and results and zeroes the buffer's bytes, but keeps the allocation and the
  // call time collected so far.
  gpciReset(request.get());
  EXPECT_EQ(request->startIndex, 0u);
  EXPECT_EQ(request->elementCount, 0u);
  EXPECT_EQ(request->usedBytes, 0u);
  EXPECT_EQ(request->buffer, buffer);
  EXPECT_EQ(request->bufferSize, size);
  for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ(request->buffer[i], 0) << i;
  EXPECT_EQ(request->callTimeTb, firstTime);
  ASSERT_EQ(gpciProcessorCorePurr(request.get()), 0u);
  EXPECT_EQ(request->elementCount, 16u);
  // The second sample fits in the memory kept from the first, so nothing had to grow.
  EXPECT_EQ(request->bufferSize, size);
  EXPECT_GT(request->callTimeTb, firstTime);
}

TEST_F(GpciEngine, BufferStopsGrowingPastOneMebibyte) {
  use(smallMachine("quenby"));
  const struct {
    std::uint32_t size;
    std::uint64_t rc;
  } cases[] = {{kGpciBufferLimit, 0}, {kGpciBufferLimit + kGpciBufferStep, kGpciSizeTooLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ScopedGpci big;
    // The test does not free this memory: it belongs to the object from here on.
    big->buffer = static_cast<std::uint8_t*>(std::calloc(1, c.size));
    big->bufferSize = c.size;
    // Only 16 bytes are left, too few for a single 48-byte element, so the engine has to enlarge
    // the buffer before it can store the answer.
    big->usedBytes = c.size - 16;
    EXPECT_EQ(gpciTimebaseByProcessor(big.get()), c.rc);
    if (c.rc == 0) {
      // The limit is compared with the size before growing. A buffer of exactly the limit may
      // therefore grow by one more step, and the next attempt after that is refused.
      EXPECT_EQ(big->bufferSize, c.size + kGpciBufferStep);
    } else {
      EXPECT_STREQ(big->msg, "Gpci_tools- storage size allocation too large");
      EXPECT_EQ(big->bufferSize, c.size);
    }
  }
}

TEST_F(GpciEngine, InconsistentObjectIsNotUsed) {
  use(smallMachine("quenby"));
  request->usedBytes = 100;  // more than the empty buffer holds
  EXPECT_EQ(gpciTimebaseByProcessor(request.get()), kGpciValidationError);
  EXPECT_EQ(calls(), 0u);
  // Puts the object back into a consistent state before it is released at the end of the test.
  request->usedBytes = 0;
}

TEST_F(GpciEngine, TracesTheParameterBlockFieldByField) {
  use(smallMachine("quenby"));
  traceTo(kTraceGpci);
  // 0x1FFFFFFFF is cut to 0xFFFFFFFF, the value expected in the traced xInOutStartIndex.
  request->startIndex = 0x1FFFFFFFF;  // only the low 32 bits are sent
  ASSERT_EQ(gpciProcessorFrequency(request.get()), 0u);
  const std::string trace = traced();
  for (const char* line : {"PerformanceDataInfoParms before call\n", "PerformanceDataInfoParms after call\n",
                           "debug-   0x00 xInCounterRequest           =[0x00000091]\n",
                           "debug-   0x04 xInOutStartIndex            =[0xFFFFFFFF]\n",
                           "debug-   0x08 xInOutSecondaryIndex        =[0x0000]\n",
                           "debug-   0x0A xOutReturnedValues          =[16]\n",
                           "debug-   0x0C xOutDetailedRc              =[0x00000000]\n",
                           "debug-   0x10 xOutCounterValueElementSize =[32]\n",
                           "debug-   0x12 xInPerfDataVersion          =[8]\n",
                           "debug-   0x13 xOutPerfDataVersion         =[6]\n",
                           "copied 16 elements, 512 bytes, to buffer offset 0\n", "\ninput Gpci\n",
                           "\noutput Gpci\n", "\nbuffer\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

TEST_F(GpciEngine, ReleaseLeavesAFreshObject) {
  use(smallMachine("quenby"));
  Gpci plain{};
  ASSERT_EQ(gpciTimebaseByPartition(plain), 0u);
  ASSERT_NE(plain.guts, nullptr);
  // Frees the private data alone and sets the pointer to null, which is what makes the second call
  // below harmless.
  _deleteGpciPrivateData(plain);
  EXPECT_EQ(plain.guts, nullptr);
  _deleteGpciPrivateData(plain);  // nothing left to free
  gpciRelease(plain);
  EXPECT_EQ(plain.buffer, nullptr);
  EXPECT_EQ(plain.bufferSize, 0u);
  // A released object can be used again without further setup. Three elements, not six, show that
  // nothing of the first request was left in it.
  ASSERT_EQ(gpciTimebaseByPartition(plain), 0u);
  EXPECT_EQ(plain.elementCount, 3u);
  gpciRelease(plain);
}

}  // namespace
}  // namespace ombrix::test
