// Readers of a store record that a sampler keeps publishing each get one
// whole sample, never a mix of two: directly through storeAnswer and through
// the command handler over a connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/samplers/sample_store.h"
#include "agent/samplers/samplers.h"
#include "protocol/wire_records.h"

namespace ombrix::test {
namespace {

// A complete dpurr sample whose every value is n.
void fillSample(S_DPURR& r, std::uint32_t n) {
  // The count covers the whole entry array, so a reader that trusts it compares every entry that
  // was filled.
  r.head.count.store(kDpurrMaxEntries);
  r.head.timestamp.store(n);
  r.tbdelta.store(n);
  for (S_DPURR_ENTRY& e : r.entry) {
    // The length is the same in each sample, so it cannot tell two samples apart and whole()
    // leaves it out.
    e.length.store(sizeof e);
    e.coreId.store(n);
    e.cycles.store(n);
  }
}

// True when every value of the record is the same sample number.
bool whole(const S_DPURR& r, std::uint32_t count) {
  // The timestamp is the reference for all other values: a copy with timestamp 7 and one entry
  // still holding 6 is a mix. With a count of 0 only the timestamp and tbdelta are compared.
  const std::uint64_t n = r.head.timestamp.load();
  if (r.tbdelta.load() != n) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.entry[i].coreId.load() != n || r.entry[i].cycles.load() != n) return false;
  }
  return true;
}

// A test that calls startPublisher must call stopPublisher before it ends: TearDown frees the
// store the thread writes to, and destroying a std::thread that is still joinable terminates the
// process.
class StoreConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(allocateSampleStore()); }
  void TearDown() override { freeSampleStore(); }

  // Publishes samples 1, 2, ... until told to stop.
  void startPublisher() {
    publisher_ = std::thread([this] {
      auto work = std::make_unique<S_DPURR>();
      for (std::uint32_t n = 1; !stop_; ++n) {
        fillSample(*work, n);
        storePublish(g_dpurr, dpurr_lock, work.get(), kDpurrSize);
        // Set after storePublish returns, so the wait below ends with sample 1 already published
        // and readers never start on an empty store.
        published_ = n;
      }
    });
    while (published_ < 1) std::this_thread::yield();
  }
  void stopPublisher() {
    // The flag goes up before the join, which would otherwise wait forever; the loop tests it
    // between samples, so the last one is published in full.
    stop_ = true;
    publisher_.join();
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> published_{0};
  std::thread publisher_;
};

TEST_F(StoreConcurrencyTest, CopiesAreWholeSamples) {
  startPublisher();
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // The record itself is the answer: what the copy under the mutex holds.
      const StoreAnswerMaker whole_record = [](std::byte*) { return static_cast<std::uint32_t>(kDpurrSize); };
      for (int i = 0; i < 300; ++i) {
        const StoreAnswer copy = storeAnswer(g_dpurr, dpurr_lock, kDpurrSize, whole_record);
        // A missing answer counts as torn too, since a sample was published before the readers
        // began; testing it first also keeps whole() off a null pointer.
        if (copy.bytes == nullptr || !whole(*reinterpret_cast<const S_DPURR*>(copy.bytes.get()), kDpurrMaxEntries)) {
          ++torn;
        }
      }
    });
  }
  // Readers finish before the publisher is told to stop, so their copies compete with new samples
  // to the end.
  for (auto& t : readers) t.join();
  stopPublisher();
  EXPECT_EQ(torn, 0);
}

// Reads exactly n bytes; false at the end of the stream.
bool readAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    // A stream may hand over fewer bytes than asked: of 24 wanted, 10 may come first and the loop
    // then asks for 14.
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

TEST_F(StoreConcurrencyTest, TwoClientsOfTheHandlerEachReceiveWholeSamples) {
  startPublisher();
  std::atomic<int> torn{0}, answers{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      MorvekSocket agentSide;
      agentSide.socket = fds[0];
      // Answers are written on a thread of their own, because a full socket buffer would block the
      // handler until this client reads.
      std::thread handler([&] {
        // Tags differ between clients as well as requests: client 0 uses 0 to 99, client 1 uses
        // 1000 to 1099.
        for (int i = 0; i < 100; ++i) sys_dpurr(agentSide, static_cast<std::uint32_t>(c * 1000 + i));
      });
      auto record = std::make_unique<S_DPURR>();
      for (int i = 0; i < 100; ++i) {
        MorvekHeader h;
        ASSERT_TRUE(readAll(fds[1], &h, sizeof h));
        ASSERT_EQ(h.rc.load(), 0);
        ASSERT_EQ(h.command.load(), kCmdSysDpurr);
        ASSERT_EQ(h.tag.load(), static_cast<std::uint32_t>(c * 1000 + i));
        // The record's first 4 bytes are its length, which is checked before it decides how much
        // more is read into the buffer.
        ASSERT_TRUE(readAll(fds[1], record.get(), 4));
        const std::uint32_t length = record->head.length.load();
        ASSERT_EQ(length, 24u + 64 * kDpurrMaxEntries);
        ASSERT_TRUE(readAll(fds[1], reinterpret_cast<unsigned char*>(record.get()) + 4, length - 4));
        if (!whole(*record, record->head.count.load())) ++torn;
        ++answers;
      }
      handler.join();
      ::close(fds[0]);
      ::close(fds[1]);
    });
  }
  for (auto& t : clients) t.join();
  stopPublisher();
  // A failed ASSERT leaves just its own thread's lambda, so the full 2 * 100 shows that both
  // clients got through all their requests.
  EXPECT_EQ(answers, 200);
  EXPECT_EQ(torn, 0);
}

TEST_F(StoreConcurrencyTest, AnEmptyStoreAnswersNoDataWithTheHeaderAlone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  MorvekSocket agentSide;
  agentSide.socket = fds[0];
  // All three answers are written before any is read, so the commands below must stand in this
  // same order.
  for (const auto handler : {sys_dpurr, sys_ecapp, sys_partmetrics}) handler(agentSide, 9);
  ::shutdown(fds[0], SHUT_WR);
  const std::uint32_t commands[] = {kCmdSysDpurr, kCmdSysEcapp, kCmdSysPartMetrics};
  for (const std::uint32_t command : commands) {
    MorvekHeader h;
    ASSERT_TRUE(readAll(fds[1], &h, sizeof h));
    EXPECT_EQ(h.length.load(), 24u);
    EXPECT_EQ(h.command.load(), command);
    EXPECT_EQ(h.tag.load(), 9u);
    EXPECT_EQ(h.rc.load(), kRcNoDataYet);
  }
  char extra;
  EXPECT_EQ(::read(fds[1], &extra, 1), 0);  // nothing after the headers
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ombrix::test
