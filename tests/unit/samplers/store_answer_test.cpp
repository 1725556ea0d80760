// A command's answer is made from a store record once per publication and
// shared until the next one: never made again for the same publication,
// never stale after a new one.
#include <gtest/gtest.h>

#include <cstring>

#include "agent/samplers/sample_store.h"

namespace ombrix::test {
namespace {

int gMade = 0;

// The answer of a record whose first byte is its sample number: that byte
// doubled, and nothing when it is 0.
std::uint32_t doubledFirstByte(std::byte* copy) {
  ++gMade;
  copy[0] = static_cast<std::byte>(2 * static_cast<int>(copy[0]));
  return copy[0] == std::byte{0} ? 0 : 1;
}

class StoreAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allocateSampleStore());
    gMade = 0;
  }
  void TearDown() override { freeSampleStore(); }

  void publish(unsigned char n) {
    unsigned char work[kVmstatSize] = {n};
    storePublish(g_vm, vmstat_lock, work, sizeof work);
  }
  StoreAnswer answer() { return storeAnswer(g_vm, vmstat_lock, kVmstatSize, doubledFirstByte); }
};

TEST_F(StoreAnswerTest, IsMadeOncePerPublicationAndFollowsEveryNewOne) {
  EXPECT_EQ(answer().length, 0u) << "nothing published yet";
  EXPECT_EQ(answer().length, 0u);
  EXPECT_EQ(gMade, 1);

  publish(3);
  const StoreAnswer first = answer();
  const StoreAnswer again = answer();
  ASSERT_EQ(first.length, 1u);
  EXPECT_EQ(first.bytes.get()[0], std::byte{6});
  EXPECT_EQ(again.bytes, first.bytes) << "the same publication shares one answer";
  EXPECT_EQ(gMade, 2);
  EXPECT_EQ(g_vm[0], std::byte{3}) << "the store record itself is never changed";

  publish(5);
  const StoreAnswer second = answer();
  EXPECT_EQ(second.bytes.get()[0], std::byte{10});
  EXPECT_EQ(first.bytes.get()[0], std::byte{6}) << "an answer being sent outlives the next publication";
  EXPECT_EQ(gMade, 3);
}

TEST_F(StoreAnswerTest, ABufferOutsideTheStoreIsAnsweredFromEachCopy) {
  std::byte own[8] = {std::byte{4}};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  EXPECT_EQ(storeAnswer(own, lock, sizeof own, doubledFirstByte).bytes.get()[0], std::byte{8});
  own[0] = std::byte{7};
  EXPECT_EQ(storeAnswer(own, lock, sizeof own, doubledFirstByte).bytes.get()[0], std::byte{14});
  EXPECT_EQ(gMade, 2);
}

}  // namespace
}  // namespace ombrix::test
